#pragma once
// What the adapter's files share: the GStreamer process state, handler
// slots, a peer connection's shared state and the data-channel and sender
// adapters.
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>
#include <gst/rtp/rtp.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/rtcp_diagnostic.hpp"
#include "media/webrtc/webrtc.hpp"
#include "rt/oneshot.hpp"

namespace teleop::media::webrtc {

using Strand = rt::asio::strand<rt::asio::any_io_executor>;

// gst_init once and the "teleop-gst" thread with its GMainLoop; false with
// a text when GStreamer cannot start.
std::optional<std::string> ensure_gst();
GMainContext* gst_context();
// The first of these elements GStreamer does not have, as the Rtc error
// naming its Debian package.
std::optional<RtcAdapterError> missing_element();
// Sets the pipeline to NULL and drops it on the blocking pool, never on the
// calling thread (which may be a GStreamer or runtime thread).
void teardown_later(GstElement* pipeline);

// One registered handler; the forwarder copies it under the lock and calls
// it outside, on the peer connection's strand.
template <class... A>
class HandlerSlot {
 public:
  using Fn = std::function<void(A...)>;
  void set(Fn f) {
    auto next = std::make_shared<const Fn>(std::move(f));
    std::shared_ptr<const Fn> old;
    std::lock_guard<std::mutex> lock(m_);
    old = std::exchange(fn_, std::move(next));
  }
  std::shared_ptr<const Fn> get() const {
    std::lock_guard<std::mutex> lock(m_);
    return fn_;
  }

 private:
  mutable std::mutex m_;
  std::shared_ptr<const Fn> fn_;
};

// A bounded queue of received RTCP compound packets for one sender's drain
// task; the oldest give way when nobody reads.
struct RtcpQueue {
  static constexpr std::size_t kCapacity = 64;
  std::mutex m;
  std::deque<std::vector<std::uint8_t>> packets;
  bool ended = false;
  std::string end_text;
  rt::detail::Wakeup wake;
  void push(std::vector<std::uint8_t> p);
  void end(std::string text);
  // A packet, or the reason the queue ended.
  rt::Task<std::expected<std::vector<std::uint8_t>, std::string>> read();
};

// The outcome of a webrtcbin promise, copied in its change function.
struct Reply {
  std::string sdp;  // create-offer / create-answer
  std::shared_ptr<GstStructure> stats;  // get-stats: the whole reply
};
using PendingSender = rt::OneshotSender<RtcResult<Reply>>;

struct PcShared {
  PcShared(std::shared_ptr<void> keep_runtime, Strand s)
      : keep(std::move(keep_runtime)),
        strand(std::move(s)),
        gate(&rt::detail::wake_gate(rt::asio::query(strand, rt::asio::execution::context))) {}
  ~PcShared();

  // The runtime's context outlives the strand made on it: the last holder
  // may let go after the runtime shut down (a teardown on the blocking pool).
  std::shared_ptr<void> keep;
  Strand strand;
  rt::detail::WakeGate* gate;  // the strand's context's
  GstElement* pipeline = nullptr;  // owned; handed to teardown_later
  GstElement* webrtc = nullptr;    // inside the pipeline
  GSource* bus_watch = nullptr;

  HandlerSlot<std::optional<RtcIceCandidate>> ice_slot;
  HandlerSlot<RtcTrackEvent> track_slot;
  HandlerSlot<std::shared_ptr<RtcDataChannel>> channel_slot;
  HandlerSlot<PeerConnectionState> state_slot;
  HandlerSlot<IceConnectionState> ice_state_slot;

  std::atomic<PeerConnectionState> state{PeerConnectionState::New};
  std::atomic<IceConnectionState> ice_state{IceConnectionState::New};

  std::mutex m;  // guards everything below
  std::map<std::uint64_t, PendingSender> pending;
  std::uint64_t next_pending = 1;
  std::optional<std::string> failure;  // a pipeline error: later operations fail with it
  bool closed = false;
  std::map<std::string, std::shared_ptr<RemoteRtpTrack>> tracks_by_mid;  // from descriptions
  std::map<std::string, std::shared_ptr<RemoteRtpTrack>> latch;           // bound at pad-added
  std::vector<std::shared_ptr<RtcpQueue>> rtcp_queues;
  std::vector<std::pair<GstWebRTCRTPTransceiver*, GstElement*>> mid_extensions;  // refs held
  // The SSRCs this end sends on, pinned by add_track, with their track.
  struct LocalSsrc {
    std::string track_id;
    MediaKind kind = MediaKind::Video;
  };
  std::map<std::uint32_t, LocalSsrc> local_ssrcs;
  // The channel last made on each negotiated id (a reference held): a new
  // channel on the id waits for it to close.
  std::map<guint, GstWebRTCDataChannel*> negotiated_channels;

  // Every RTCP compound the RTP session receives passes it first.
  RtcpDiagnosticInterceptor rtcp_diagnostic;

  // Registers a waiting operation; absent when the peer connection already
  // failed or closed (the text says why).
  std::expected<std::pair<std::uint64_t, rt::OneshotReceiver<RtcResult<Reply>>>, std::string> wait_slot();
  void complete(std::uint64_t id, RtcResult<Reply> r);
  // Fails every waiting operation and ends the track and RTCP queues.
  void fail_all(const std::string& text, bool closing);
  // Posts `fn` to the strand from a GStreamer thread; once the runtime's
  // teardown began `fn` is dropped at once, so it must hold the connection
  // weakly.
  template <class F>
  void post(F fn) {
    rt::detail::post_from_outside(*gate, strand, std::move(fn));
  }
};

// One webrtcbin data channel's handlers, kept on the channel object so that
// every wrapper of it shares them.
struct DcCore {
  DcCore(GstWebRTCDataChannel* c, std::shared_ptr<void> keep_runtime, Strand s, rt::detail::WakeGate* g);
  ~DcCore();
  GstWebRTCDataChannel* channel;  // not held here (the channel owns its core); each handle holds it
  std::shared_ptr<void> keep;     // as in PcShared, declared before the strand
  Strand strand;
  rt::detail::WakeGate* gate;  // as in PcShared: posts go through it
  HandlerSlot<RtcDataChannelMessage> message_slot;
  HandlerSlot<> open_slot;
  HandlerSlot<> close_slot;
  std::atomic<bool> opened_fired{false};
  // Messages that arrived while no message handler was set, kept for the
  // first one (a peer may send as soon as the channel opens); touched only
  // on the strand.
  static constexpr std::size_t kEarlyCapacity = 256;
  std::deque<RtcDataChannelMessage> early;
  bool early_overflow_logged = false;
  // The channel's core, made (and its signals connected) on first use.
  static std::shared_ptr<DcCore> of(GstWebRTCDataChannel* c, const PcShared& pc);
};

class WebRtcDataChannel final : public RtcDataChannel {
 public:
  // Holds a reference on the channel: webrtcbin lets go of a channel once it
  // closes, and a handle must still read its state and refuse sends then.
  explicit WebRtcDataChannel(std::shared_ptr<DcCore> core) : core_(std::move(core)) { g_object_ref(core_->channel); }
  ~WebRtcDataChannel() override { g_object_unref(core_->channel); }
  WebRtcDataChannel(const WebRtcDataChannel&) = delete;
  WebRtcDataChannel& operator=(const WebRtcDataChannel&) = delete;
  std::string label() const override;
  DataChannelState ready_state() const override;
  RtcTask<void> send(std::vector<std::uint8_t> data) override;
  RtcTask<void> send_text(std::string text) override;
  void on_message(std::function<void(RtcDataChannelMessage)> handler) override;
  void on_open(std::function<void()> handler) override;
  void on_close(std::function<void()> handler) override;
  // webrtcbin's close: the stream is reset, the far end's channel closes and
  // later sends on this one fail.
  RtcTask<void> close() override;

 private:
  std::shared_ptr<DcCore> core_;
};

class WebRtcRtpSender final : public RtcRtpSender {
 public:
  WebRtcRtpSender(GstWebRTCRTPTransceiver* t, MediaKind kind);
  ~WebRtcRtpSender() override;
  std::optional<std::string> mid() const override { return std::nullopt; }
  MediaKind kind() const override { return kind_; }
  RtcTask<void> add_encoding(std::shared_ptr<RtcLocalTrack> track) override;
  rt::Task<std::size_t> encoding_count() override;

 private:
  GstWebRTCRTPTransceiver* transceiver_;  // ref held
  MediaKind kind_;
};

// One sender's source of a sample track: the appsrc add_track made and the
// transceiver whose direction says whether it sends.
struct SampleBinding {
  SampleBinding(GstElement* src, GstWebRTCRTPTransceiver* t, std::weak_ptr<PcShared> owner);
  ~SampleBinding();
  SampleBinding(const SampleBinding&) = delete;
  SampleBinding& operator=(const SampleBinding&) = delete;
  // False once the peer connection is gone or closed, or while the
  // negotiated direction does not send.
  bool sending() const;
  GstElement* appsrc;                   // ref held
  GstWebRTCRTPTransceiver* transceiver;  // ref held
  std::weak_ptr<PcShared> pc;
};

// The absolute-capture-time extension for a payloader: it writes the NTP
// stamp that a buffer carries as a reference-timestamp meta with caps
// `ntp_reference_caps()` on every packet made from that buffer; a buffer
// without one gets no element.
GstRTPHeaderExtension* make_abs_capture_time_extension();
GstCaps* ntp_reference_caps();  // shared, not to be unreferenced

// The neutral report of webrtcbin's get-stats reply. What webrtcbin leaves
// out is filled from what the peer connection knows: the track and kind of
// an SSRC from its own senders and the remote description, the codec from
// the negotiated payload types.
stats::Report report_from_gst(PcShared& pc, const GstStructure* reply);

// Caps naming the codecs, feedback and header extensions a transceiver of
// this kind negotiates; without the extmap entries webrtcbin's answers drop
// a=extmap.
GstCaps* codec_preferences(MediaKind kind, std::optional<std::uint32_t> ssrc);

}  // namespace teleop::media::webrtc
