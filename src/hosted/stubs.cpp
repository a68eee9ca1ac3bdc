// Placeholder bodies, so the layer links while its parts are written. Each
// group goes when its owner's file lands.
#include "hosted/tarnwick_transport_internal.hpp"

namespace teleop::hosted {

namespace {
TransportError unbuilt() { return TransportError::other("not built yet"); }
}  // namespace

// ---- hmedia: cameras and remote video
std::expected<std::shared_ptr<transport::CameraSink>, TransportError> TarnwickTransport::publish_camera(
    std::string_view, std::uint32_t, std::uint32_t, std::uint32_t) {
  return std::unexpected(unbuilt());
}
TransportResult TarnwickTransport::set_bitrate(std::string_view, std::uint32_t) { return std::unexpected(unbuilt()); }
void TarnwickTransport::request_keyframe(std::string_view) {}
std::shared_ptr<transport::TransportSink> TarnwickTransport::sink() const { return take_sink(*shared); }

TarnwickCameraSink::TarnwickCameraSink(std::string label, std::shared_ptr<media::CodecTrack> track,
                                       rt::MpscSender<CameraItem> queue, std::uint32_t width, std::uint32_t height)
    : label_(std::move(label)), track_(std::move(track)), queue_(std::move(queue)), width_(width), height_(height) {}
std::string TarnwickCameraSink::label() const { return label_; }
TransportResult TarnwickCameraSink::push(const transport::PublishFrame&) { return std::unexpected(unbuilt()); }
double TarnwickCameraSink::encode_ms() const { return 0.0; }

namespace tarnwick_transport {
rt::Task<void> camera_writer_task(rt::MpscReceiver<CameraItem>, std::shared_ptr<media::CodecTrack>) { co_return; }
void write_camera_sample(media::CodecTrack&, const CameraItem&) {}
rt::Task<void> request_keyframe(std::shared_ptr<sdk::Meeting>, std::string) { co_return; }
void on_remote_stream(const std::shared_ptr<TarnwickTransport>&, std::string, sdk::SharedStream) {}
rt::Task<void> video_reader_task(VideoReader) { co_return; }
rt::Task<void> discard_video_task(std::shared_ptr<media::RemoteRtpTrack>, std::shared_ptr<std::atomic<bool>>,
                                  rt::CancellationToken) {
  co_return;
}
}  // namespace tarnwick_transport

namespace testing {
void hold_camera_writers(bool) {}
void fail_next_decoder() {}
}  // namespace testing

}  // namespace teleop::hosted
