// The camera side of the hosted transport: publishing a camera as a VP8
// producer, the sink its frames are pushed into, the writer that puts the
// encoded frames on the track, pinned bitrates and keyframe requests.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <span>
#include <utility>

#include "hosted/tarnwick_transport_internal.hpp"
#include "image/image.hpp"
#include "sdk/meeting/participant.hpp"

namespace teleop::hosted {

namespace {

using namespace std::chrono_literals;

// A keyframe request waits this long at most for the room's answer, so a
// wedged room cannot pile up request tasks.
constexpr auto kKeyframeAnswerLimit = kPublishAnswerLimit;

std::atomic<bool> g_hold_writers{false};

// Parks a writer while a test holds them, before it takes an item, so what
// is pushed meanwhile stays in the queue.
rt::Task<void> while_held() {
  while (g_hold_writers.load(std::memory_order_acquire)) {
    auto pause = rt::sleep(1ms);
    co_await std::move(pause);
  }
}

// A frame that found no room: counted and reported. One that was to be a
// keyframe (or that the receiver can no longer do without) hands the request
// on to the next frame encoded.
TransportResult drop_frame(const std::string& label, media::CodecTrack& track, std::atomic<std::uint64_t>& drops,
                           bool keyframe_owed) {
  if (keyframe_owed) track.sample_track()->sinks->keyframe_requested.store(true, std::memory_order_relaxed);
  const std::uint64_t dropped = drops.fetch_add(1, std::memory_order_relaxed) + 1;
  return std::unexpected(TransportError::failed(fmt::format("{}: write queue full ({} dropped)", label, dropped)));
}

}  // namespace

// ------------------------------------------------------------ publishing

std::expected<std::shared_ptr<transport::CameraSink>, TransportError> TarnwickTransport::publish_camera(
    std::string_view label, std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
  // A track that cannot be built (a frame rate of 0 among them) is refused
  // before anything reaches the room.
  auto built = media::CodecTrack::create(width, height, fps);
  if (!built) return std::unexpected(TransportError::failed(built.error().message()));
  std::shared_ptr<media::CodecTrack> track = std::move(*built);
  std::string name(label);

  auto producing = meeting->room_client->publish_video_track(track->sample_track(), name);
  auto bounded = tarnwick_transport::with_deadline(fmt::format("publishing camera {}", name),
                                                   tarnwick_transport::join_timeout(), std::move(producing));
  auto ran = runtime->block_on(std::move(bounded));
  if (!ran) return std::unexpected(tarnwick_transport::internal_failure(ran.error()));
  if (!*ran) return std::unexpected(std::move(ran->error()));
  auto& produced = **ran;
  if (!produced) return std::unexpected(TransportError::failed(produced.error().display()));
  const std::string producer_id = (*produced)->id;
  if (producer_id.empty()) return std::unexpected(TransportError::no_producer(name));

  {
    auto g = lock_shared(*shared);
    if (!g) return std::unexpected(std::move(g.error()));
    // A label published again points at its newest producer and track; the
    // earlier producer is closed only at leave.
    (*g)->camera_producers[name] = producer_id;
    (*g)->camera_tracks[name] = track;
  }

  auto [sender, receiver] = rt::mpsc<CameraItem>(kCameraQueue);
  runtime->spawn(tarnwick_transport::camera_writer_task(std::move(receiver), track));
  return std::make_shared<TarnwickCameraSink>(std::move(name), std::move(track), std::move(sender), width, height);
}

TransportResult TarnwickTransport::set_bitrate(std::string_view label, std::uint32_t kbps) {
  std::shared_ptr<media::CodecTrack> track;
  {
    auto g = lock_shared(*shared);
    if (!g) return std::unexpected(std::move(g.error()));
    const auto it = (*g)->camera_tracks.find(std::string(label));
    if (it != (*g)->camera_tracks.end()) track = it->second;
  }
  if (!track) return std::unexpected(TransportError::no_producer(std::string(label)));
  // Waits for an encode in progress on the camera's thread, never for the room.
  auto set = track->set_bitrate(kbps);
  if (!set) return std::unexpected(TransportError::failed(set.error().message()));
  util::log::info(kLogTarget, "camera {}: encoder pinned to {} kbps", label, kbps);
  return {};
}

void TarnwickTransport::request_keyframe(std::string_view track_id) {
  runtime->spawn(tarnwick_transport::request_keyframe(meeting, std::string(track_id)));
}

// ------------------------------------------------------------ the sink

TarnwickCameraSink::TarnwickCameraSink(std::string label, std::shared_ptr<media::CodecTrack> track,
                                       rt::MpscSender<CameraItem> queue, std::uint32_t width, std::uint32_t height)
    : label_(std::move(label)), track_(std::move(track)), queue_(std::move(queue)), width_(width), height_(height) {}

std::string TarnwickCameraSink::label() const { return label_; }

TransportResult TarnwickCameraSink::push(const transport::PublishFrame& frame) {
  // Room is looked for before any work: a frame encoded and then dropped
  // would leave the receiver's decoder without its reference until the next
  // keyframe. This thread is the queue's only sender, so room seen here is
  // still there when the frame is queued.
  if (queue_.free_slots() == 0) return drop_frame(label_, *track_, *drops_, frame.keyframe);

  const auto t0 = std::chrono::steady_clock::now();
  auto pixels = image::jpeg_to_i420(frame.pixels);
  if (!pixels) return std::unexpected(TransportError::decode(pixels.error().message()));
  if (pixels->width != width_ || pixels->height != height_) {
    return std::unexpected(TransportError::failed(fmt::format("{}: frame is {}x{} but the camera was published as {}x{}",
                                                              label_, pixels->width, pixels->height, width_, height_)));
  }
  std::span<const std::uint8_t> i420;
  if (pixels->bytes) i420 = *pixels->bytes;
  auto encoded = track_->encode(i420, frame.pts_us, frame.keyframe);
  if (!encoded) return std::unexpected(TransportError::failed(encoded.error().message()));
  const auto spent = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0);
  encode_ns_->fetch_add(static_cast<std::uint64_t>(spent.count()), std::memory_order_relaxed);
  encodes_->fetch_add(1, std::memory_order_relaxed);
  if (encoded->empty()) return {};  // the rate control skipped it

  auto queued = queue_.try_send(CameraItem{std::move(*encoded), frame.capture_ntp});
  // Only a second pusher could have taken the room; the encoded frame is
  // lost then, so the next one must not lean on it.
  if (!queued) return drop_frame(label_, *track_, *drops_, true);
  return {};
}

double TarnwickCameraSink::encode_ms() const {
  const auto total = encode_ns_->load(std::memory_order_relaxed);
  const auto count = encodes_->load(std::memory_order_relaxed);
  return static_cast<double>(total) / static_cast<double>(count > 0 ? count : 1) / 1e6;
}

namespace tarnwick_transport {

// ------------------------------------------------------------ the writer

rt::Task<void> camera_writer_task(rt::MpscReceiver<CameraItem> queue, std::shared_ptr<media::CodecTrack> track) {
  for (;;) {
    if (g_hold_writers.load(std::memory_order_acquire)) {
      auto holding = while_held();
      co_await std::move(holding);
    }
    auto receiving = queue.recv();
    auto item = co_await std::move(receiving);
    // None: the sink is gone and what it queued has been written.
    if (!item) co_return;
    if (item->bytes.empty()) continue;
    write_camera_sample(*track, *item);
  }
}

void write_camera_sample(media::CodecTrack& track, const CameraItem& item) {
  // A throw would end the writer, and every later push would then find the
  // queue full: one lost sample is the better outcome.
  try {
    auto written = track.write_sample(item.bytes, item.capture_ntp);
    if (!written) util::log::debug(kLogTarget, "camera write failed: {}", written.error().message());
  } catch (const std::exception& e) {
    util::log::debug(kLogTarget, "camera write failed: {}", e.what());
  }
}

// ------------------------------------------------------------ keyframes

rt::Task<void> request_keyframe(std::shared_ptr<sdk::Meeting> meeting, std::string track_id) {
  std::vector<std::shared_ptr<sdk::Participant>> participants;
  {
    auto reading = meeting->participants.read();
    auto map = co_await std::move(reading);
    participants.reserve(map->size());
    for (const auto& [id, participant] : *map) participants.push_back(participant);
  }
  for (const auto& participant : participants) {
    sdk::SharedStream stream;
    {
      auto reading = participant->streams.read();
      auto streams = co_await std::move(reading);
      for (const auto& [key, s] : *streams) {
        if (s && s->id == track_id) {
          stream = s;
          break;
        }
      }
    }
    if (!stream) continue;
    if (!stream->consumer_id || !stream->room_client) co_return;
    nlohmann::json data = {{"consumerId", *stream->consumer_id}};
    auto asking = stream->room_client->request(sdk::RequestMethod::RequestConsumerKeyFrame, std::move(data));
    auto bounded = rt::timeout(std::move(asking), kKeyframeAnswerLimit);
    auto answered = co_await std::move(bounded);
    if (!answered) {
      util::log::debug(kLogTarget, "keyframe request for {} did not go out: no answer within {}s", track_id,
                       kKeyframeAnswerLimit.count());
    } else if (!*answered) {
      util::log::debug(kLogTarget, "keyframe request for {} did not go out: {}", track_id, answered->error().display());
    }
    co_return;
  }
}

}  // namespace tarnwick_transport

namespace testing {
void hold_camera_writers(bool hold) { g_hold_writers.store(hold, std::memory_order_release); }
}  // namespace testing

}  // namespace teleop::hosted
