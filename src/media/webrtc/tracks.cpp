// Local and remote tracks and the RTP sender.
#include <fmt/format.h>
#include <gst/app/gstappsrc.h>

#include "media/webrtc/internal.hpp"

#if defined(__SANITIZE_THREAD__)
// Hooks from the ThreadSanitizer runtime, declared only in sanitizer builds so that other builds
// need no such symbols.
extern "C" void AnnotateIgnoreWritesBegin(const char* file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char* file, int line);
#endif

namespace teleop::media {
using namespace webrtc;

namespace {

// A new buffer's header comes from GLib's slice allocator, which passes
// blocks freed on a streaming thread to this one through locks
// ThreadSanitizer does not see; the free's own write can then no longer be
// told apart from a race with ours. Nothing else holds the buffer yet, so
// its builds leave these two writes out of the check.
void stamp_buffer(GstBuffer* buf, GstClockTime pts, GstClockTime duration) {
#if defined(__SANITIZE_THREAD__)
  AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
#endif
  GST_BUFFER_PTS(buf) = pts;
  GST_BUFFER_DURATION(buf) = duration;
#if defined(__SANITIZE_THREAD__)
  AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
#endif
}

}  // namespace

// The SampleTrack is shared, so every sender made from this local track reaches the same sinks.
std::shared_ptr<RtcLocalTrack> WebRtcLocalTrack::make(std::shared_ptr<SampleTrack> track, MediaKind kind) {
  return std::make_shared<WebRtcLocalTrack>(std::move(track), kind);
}

RemoteRtpTrack::RemoteRtpTrack(std::string id, std::string stream_id, MediaKind kind,
                               std::optional<std::uint32_t> ssrc)
    : id_(std::move(id)), stream_id_(std::move(stream_id)), kind_(kind), ssrc_(ssrc) {}

// After end(), packets are discarded. With 512 queued, a 513th pushes out the oldest and dropped_
// becomes 1, so a stalled reader loses old packets rather than blocking GStreamer's thread.
void RemoteRtpTrack::push(std::vector<std::uint8_t> packet) {
  std::lock_guard<std::mutex> lock(m_);
  if (ended_) return;
  if (queue_.size() >= kCapacity) {
    queue_.pop_front();
    ++dropped_;
  }
  queue_.push_back(std::move(packet));
  wake_.wake();
}

// ended_ is set under the same mutex as the queue, so a reader woken here still drains every
// queued packet before seeing the end.
void RemoteRtpTrack::end() {
  std::lock_guard<std::mutex> lock(m_);
  ended_ = true;
  wake_.wake();
}

std::uint64_t RemoteRtpTrack::dropped() const {
  std::lock_guard<std::mutex> lock(m_);
  return dropped_;
}

rt::Task<std::optional<std::vector<std::uint8_t>>> RemoteRtpTrack::read_rtp() {
  using R = std::optional<std::vector<std::uint8_t>>;
  // The predicate's outer nullopt means keep waiting, while an R holding nullopt is the end of the
  // track. Queued packets are checked before ended_.
  co_return co_await rt::detail::wait_until(m_, wake_, [this]() -> std::optional<R> {
    if (!queue_.empty()) {
      R r(std::move(queue_.front()));
      queue_.pop_front();
      return r;
    }
    if (ended_) return R(std::nullopt);
    return std::nullopt;
  });
}

std::string WebRtcRemoteTrack::debug() const {
  // Braces are doubled because fmt treats single ones as placeholders. An unknown SSRC prints as
  // 0.
  return fmt::format("WebRtcRemoteTrack {{ inner: RemoteRtpTrack {{ kind: {}, ssrc: {} }}, cached_id: \"{}\", "
                     "cached_stream_id: \"{}\" }}",
                     inner_->kind().debug_name(), inner_->ssrc().value_or(0), cached_id_, cached_stream_id_);
}

namespace webrtc {

// Both GStreamer objects get their own reference, released in the destructor. The peer connection
// is held weakly so that a track's bindings do not keep it alive.
SampleBinding::SampleBinding(GstElement* src, GstWebRTCRTPTransceiver* t, std::weak_ptr<PcShared> owner)
    : appsrc(GST_ELEMENT(gst_object_ref(src))),
      transceiver(GST_WEBRTC_RTP_TRANSCEIVER(gst_object_ref(t))),
      pc(std::move(owner)) {}

SampleBinding::~SampleBinding() {
  gst_object_unref(appsrc);
  gst_object_unref(transceiver);
}

bool SampleBinding::sending() const {
  // A destroyed, closed or failed peer connection never sends. The lock is dropped before querying
  // GObject.
  auto owner = pc.lock();
  if (!owner) return false;
  {
    std::lock_guard<std::mutex> lock(owner->m);
    if (owner->closed || owner->failure) return false;
  }
  GstWebRTCRTPTransceiverDirection d = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_NONE;
  // Before negotiation completes, current-direction stays NONE, so nothing is written until a send
  // direction is agreed.
  g_object_get(transceiver, "current-direction", &d, nullptr);
  return d == GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY || d == GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV;
}

}  // namespace webrtc

std::expected<void, std::string> write_sample(SampleTrack& track, std::span<const std::uint8_t> data,
                                              std::chrono::nanoseconds duration,
                                              std::optional<std::uint64_t> capture_ntp) {
  std::vector<std::shared_ptr<SampleBinding>> bindings;
  std::uint64_t index = 0;
  {
    std::lock_guard<std::mutex> lock(track.sinks->m);
    // A binding whose peer connection is gone never sends again.
    std::erase_if(track.sinks->bindings, [](const auto& b) { return b->pc.expired(); });
    // The list is copied so that sending(), which takes each peer connection's lock, runs without
    // the sinks lock held.
    bindings = track.sinks->bindings;
  }
  std::erase_if(bindings, [](const auto& b) { return !b->sending(); });
  // With no sender, written does not advance, so the first sample actually sent gets time 0.
  if (bindings.empty()) return {};
  {
    std::lock_guard<std::mutex> lock(track.sinks->m);
    index = track.sinks->written++;
  }
  // Both the duration and GstClockTime are nanoseconds. With a duration of 33,333,333 ns and index
  // 3, the PTS is 99,999,999.
  const auto step = static_cast<GstClockTime>(duration.count());
  for (const auto& b : bindings) {
    // gst_app_src_push_buffer takes ownership of the buffer, so each binding needs its own copy.
    GstBuffer* buf = gst_buffer_new_memdup(data.data(), data.size());
    stamp_buffer(buf, step * index, step);
    if (capture_ntp) gst_buffer_add_reference_timestamp_meta(buf, ntp_reference_caps(), *capture_ntp, GST_CLOCK_TIME_NONE);
    const GstFlowReturn r = gst_app_src_push_buffer(GST_APP_SRC(b->appsrc), buf);
    // The first failure returns at once, so later bindings miss this sample, although its index is
    // already used.
    if (r != GST_FLOW_OK) return std::unexpected(std::string(gst_flow_get_name(r)));
  }
  return {};
}

// The transceiver is referenced for the sender's lifetime and released in the destructor.
WebRtcRtpSender::WebRtcRtpSender(GstWebRTCRTPTransceiver* t, MediaKind kind)
    : transceiver_(GST_WEBRTC_RTP_TRANSCEIVER(gst_object_ref(t))), kind_(kind) {}

WebRtcRtpSender::~WebRtcRtpSender() { gst_object_unref(transceiver_); }

RtcTask<void> WebRtcRtpSender::add_encoding(std::shared_ptr<RtcLocalTrack> track) {
  auto any = track->as_any();
  auto* const* local = std::any_cast<WebRtcLocalTrack*>(&any);
  // The type is checked first, so a foreign track reports TypeMismatch, and only a matching one
  // reaches NotSupported.
  if (local == nullptr || *local == nullptr) {
    co_return std::unexpected(
        RtcAdapterError{RtcAdapterError::TypeMismatch, "add_encoding: track must be a WebRtcLocalTrack"});
  }
  // webrtcbin 1.22 has no way to add an encoding to a sender.
  co_return std::unexpected(RtcAdapterError{RtcAdapterError::NotSupported,
                                            "add_encoding: simulcast layers are not supported by this WebRTC stack"});
}

// Since add_encoding never succeeds, a sender always has its single encoding.
rt::Task<std::size_t> WebRtcRtpSender::encoding_count() { co_return 1; }

}  // namespace teleop::media
