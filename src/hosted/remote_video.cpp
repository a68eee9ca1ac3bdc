// Remote cameras: each remote video stream is offered to the sink once; a
// wanted one gets a reader that decodes its RTP packets and hands each frame
// on with its sender's capture instant, an unwanted one a task that reads
// and drops its packets.
#include <algorithm>
#include <atomic>
#include <utility>

#include "hosted/tarnwick_transport_internal.hpp"
#include "media/webrtc/webrtc.hpp"

namespace teleop::hosted {

namespace {

std::atomic<bool> g_fail_next_decoder{false};

constexpr std::string_view kUnnamedCamera = "an unnamed camera";

std::expected<std::unique_ptr<media::RemoteVideo>, std::string> start_decoder(
    std::shared_ptr<media::RemoteRtpTrack> track, bool stamped, std::uint8_t extension_id) {
  if (g_fail_next_decoder.exchange(false, std::memory_order_acq_rel)) {
    return std::unexpected(std::string("VP8 decoder init failed: refused for a test"));
  }
  auto video = media::RemoteVideo::create(std::move(track), stamped, extension_id);
  if (!video) return std::unexpected(video.error().message());
  return std::move(*video);
}

// The sink of a reader's transport; none when either is gone.
std::shared_ptr<transport::TransportSink> sink_of(const std::shared_ptr<SharedState>& shared) {
  return shared ? take_sink(*shared) : nullptr;
}

// The track's next packet, or none once it ended or `stop` was cancelled.
// A read that finds the race decided takes nothing.
rt::Task<std::optional<std::vector<std::uint8_t>>> next_packet(media::RemoteRtpTrack& track,
                                                               const rt::CancellationToken& stop) {
  using namespace rt::asio::experimental::awaitable_operators;
  if (stop.is_cancelled()) co_return std::nullopt;
  auto race = track.read_rtp() || stop.cancelled();
  auto stranded = rt::on_strand(std::move(race));
  auto r = co_await std::move(stranded);
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

transport::RemoteFrame to_remote_frame(media::RemoteVideoFrame frame, const std::string& track_id) {
  transport::RemoteFrame out;
  out.capture_ntp = frame.capture_ntp;
  out.track_id = track_id;
  // The decoder's own buffer becomes the shared one: no copy of the picture.
  out.pixels = image::FramePixels::i420(std::make_shared<const std::vector<std::uint8_t>>(std::move(frame.i420)),
                                        frame.width, frame.height);
  out.packets_lost = frame.packets_lost;
  out.rtp_timestamp = frame.rtp_timestamp;
  out.keyframe = frame.keyframe;
  return out;
}

}  // namespace

std::shared_ptr<transport::TransportSink> TarnwickTransport::sink() const { return take_sink(*shared); }

namespace tarnwick_transport {

void on_remote_stream(const std::shared_ptr<TarnwickTransport>& transport, std::string participant_id,
                      sdk::SharedStream stream) {
  if (!transport || !stream || stream->kind != media::MediaKind::Video) return;
  // The stream's reader ends with the transport's leave or with this token.
  rt::CancellationToken stop = transport->stop.child();
  {
    auto g = lock_shared(*transport->shared);
    if (!g) return;
    // Marked before any sink call, so a second enable racing with this one
    // finds the id and does nothing.
    if ((*g)->announced_tracks.contains(stream->id)) return;
    if (!(*g)->sink) {
      auto& pending = (*g)->pending_streams;
      const bool queued = std::any_of(pending.begin(), pending.end(),
                                      [&](const auto& entry) { return entry.second->id == stream->id; });
      if (!queued) pending.emplace_back(std::move(participant_id), std::move(stream));
      return;
    }
    (*g)->announced_tracks.emplace(stream->id, SeenStream{false, stop});
  }

  transport::RemoteTrack track{stream->id, std::move(participant_id), stream->label(), stream->producer_id,
                               stream->abs_capture_time};
  const std::string_view name = track.label ? std::string_view(*track.label) : kUnnamedCamera;
  if (!track.timestamped) {
    util::log::warn(kLogTarget,
                    "video from \"{}\" carries no capture timestamps, so its frames cannot be lined up with the "
                    "robot's joint readings",
                    name);
  }

  auto sink = transport->sink();
  const bool wanted = sink && sink->wants_track(track);
  auto remote = stream->remote_track();
  if (!remote) return;  // nothing to read: the id stays seen, unannounced
  if (!wanted) {
    transport->runtime->spawn(discard_video_task(std::move(remote), transport->left_shared, std::move(stop)));
    return;
  }

  // The decoder is started before the track is announced: a camera that
  // cannot be decoded is never offered, and its packets are still drained.
  auto video = start_decoder(remote, stream->abs_capture_time, stream->abs_capture_time_id);
  if (!video) {
    util::log::error(kLogTarget, "could not start the video decoder for \"{}\"; that camera will not appear", name);
    util::log::debug(kLogTarget, "VP8 decoder init failed for track {}", track.track_id);
    transport->runtime->spawn(discard_video_task(std::move(remote), transport->left_shared, std::move(stop)));
    return;
  }

  {
    auto g = lock_shared(*transport->shared);
    if (!g) return;
    // Disabled meanwhile (its token cancelled, its entry gone or replaced):
    // not announced, so no removal is owed for it.
    const auto it = (*g)->announced_tracks.find(track.track_id);
    if (it == (*g)->announced_tracks.end() || stop.is_cancelled()) return;
    it->second.announced = true;
  }
  sink->on_track(track);
  transport->runtime->spawn(video_reader_task(VideoReader{std::move(track.track_id), std::move(track.label),
                                                          std::move(*video), transport->left_shared, transport,
                                                          std::move(stop)}));
}

rt::Task<void> video_reader_task(VideoReader reader) {
  media::RemoteVideo& video = *reader.video;
  const std::shared_ptr<media::RemoteRtpTrack> track = video.track();
  // Only the shared state is kept: a reader never holds the transport, whose
  // last reference must not go on one of its own runtime's workers.
  std::shared_ptr<SharedState> shared;
  if (auto t = reader.transport.lock()) shared = t->shared;
  // The flag and the token are looked at when the reader starts and after
  // each delivered frame; between two frames it reads on, and a cancelled
  // token also ends a read that waits.
  bool at_top = true;
  // A reader that ends by a throw still tells the sink its track is gone.
  try {
    for (;;) {
      if (at_top && (reader.left_shared->load(std::memory_order_acquire) || reader.stop.is_cancelled())) break;
      at_top = false;
      // Every decoded frame goes out before the next packet is read.
      if (auto frame = video.pop_frames()) {
        auto sink = sink_of(shared);
        if (!sink) co_return;  // no sink to deliver to, nor to tell
        sink->on_video(to_remote_frame(std::move(*frame), reader.track_id));
        at_top = true;
        continue;
      }
      if (!track) break;
      auto reading = next_packet(*track, reader.stop);
      auto packet = co_await std::move(reading);
      if (!packet) break;
      video.push_rtp(*packet);
    }
  } catch (const std::exception& e) {
    util::log::debug(kLogTarget, "video reader of {} ended: {}", reader.track_id, e.what());
  }
  if (auto sink = sink_of(shared)) sink->on_track_removed(reader.track_id);
}

rt::Task<void> discard_video_task(std::shared_ptr<media::RemoteRtpTrack> track,
                                  std::shared_ptr<std::atomic<bool>> left_shared, rt::CancellationToken stop) {
  while (track && !left_shared->load(std::memory_order_acquire)) {
    auto reading = next_packet(*track, stop);
    auto packet = co_await std::move(reading);
    if (!packet) co_return;
  }
}

}  // namespace tarnwick_transport

namespace testing {
void fail_next_decoder() { g_fail_next_decoder.store(true, std::memory_order_release); }
}  // namespace testing

}  // namespace teleop::hosted
