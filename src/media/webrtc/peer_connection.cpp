// The peer connection over one webrtcbin pipeline.
#include <fmt/format.h>
#include <gst/app/gstappsrc.h>
#include <gst/rtp/rtp.h>

#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>

#include "media/webrtc/internal.hpp"
#include "media/webrtc/promise_internal.hpp"
#include "media/webrtc/sdp_internal.hpp"
#include "media/webrtc/signals_internal.hpp"
#include "rt/runtime.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"

namespace teleop::media {
using namespace webrtc;

namespace webrtc {
namespace {

constexpr guint kAbsCaptureTimeId = 7;

RtcTransceiverDirection direction_of(GstWebRTCRTPTransceiverDirection d) {
  switch (d) {
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV: return RtcTransceiverDirection::Sendrecv;
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY: return RtcTransceiverDirection::Sendonly;
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY: return RtcTransceiverDirection::Recvonly;
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE: return RtcTransceiverDirection::Inactive;
    default: return RtcTransceiverDirection::Unspecified;  // webrtcbin's "none"
  }
}

// Every transceiver of the peer connection, each with a reference.
std::vector<GstWebRTCRTPTransceiver*> list_transceivers(GstElement* webrtc) {
  GArray* arr = nullptr;
  g_signal_emit_by_name(webrtc, "get-transceivers", &arr);
  std::vector<GstWebRTCRTPTransceiver*> out;
  if (arr == nullptr) return out;
  for (guint i = 0; i < arr->len; ++i) {
    auto* t = g_array_index(arr, GstWebRTCRTPTransceiver*, i);
    out.push_back(GST_WEBRTC_RTP_TRANSCEIVER(gst_object_ref(t)));
  }
  g_array_unref(arr);
  return out;
}

// The streams each way of the SCTP association GStreamer's sctp elements set
// up: a negotiated channel on id 1023 carries messages, one on 1024 opens
// and then fails on its first send.
constexpr guint kSctpStreams = 1024;

// webrtcbin 1.22 leaves its SCTP transport's "max-channels" at 0 once the
// transport exists, and refuses (a GLib critical) any negotiated id above
// it: a stream id the SFU frees and hands to the next announcement could
// never be opened again, so a returning peer would not be heard on it. The
// transport's class answers that property through the hook below, which
// reports the association's streams only on a thread that is asking
// webrtcbin for a channel the adapter has checked; every other read, and
// every other property, gets webrtcbin's own answer.
thread_local guint t_channels_for_create = 0;
std::atomic<GObjectGetPropertyFunc> g_transport_get_property{nullptr};
std::atomic<GObjectClass*> g_hooked_transport_class{nullptr};

void transport_get_property(GObject* object, guint id, GValue* value, GParamSpec* spec) {
  if (t_channels_for_create != 0 && G_VALUE_HOLDS_UINT(value) && std::strcmp(spec->name, "max-channels") == 0) {
    g_value_set_uint(value, t_channels_for_create);
    return;
  }
  g_transport_get_property.load(std::memory_order_acquire)(object, id, value, spec);
}

// Hooks the transport's class once per process; false for a transport of
// another class than the one hooked.
bool hook_transport_channels(GObject* sctp) {
  static std::once_flag once;
  std::call_once(once, [sctp] {
    GObjectClass* klass = G_OBJECT_GET_CLASS(sctp);
    if (klass->get_property == nullptr) return;
    g_transport_get_property.store(klass->get_property, std::memory_order_release);
    g_hooked_transport_class.store(klass, std::memory_order_release);
    // webrtcbin's threads read the slot without a lock: one aligned store,
    // they call either function.
    __atomic_store_n(&klass->get_property, &transport_get_property, __ATOMIC_RELEASE);
  });
  return G_OBJECT_GET_CLASS(sctp) == g_hooked_transport_class.load(std::memory_order_acquire);
}

// What the SCTP transport allows a negotiated channel: nothing to check
// while there is no transport (webrtcbin checks nothing then either).
struct ChannelRoom {
  guint channels = 0;  // ids below this (up to it, for a count the transport reports)
  bool hooked = false;
};
std::optional<ChannelRoom> sctp_channel_room(GstElement* webrtc) {
  GObject* sctp = nullptr;
  g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
  if (sctp == nullptr) return std::nullopt;
  ChannelRoom room;
  g_object_get(sctp, "max-channels", &room.channels, nullptr);
  if (room.channels == 0 && hook_transport_channels(sctp)) room = {kSctpStreams, true};
  g_object_unref(sctp);
  return room;
}

// A stream id is free again only once both ends have reset it: until then
// webrtcbin keeps the old channel and refuses a new one on its id. The
// far end's reset of its side can come well after the id was handed out
// again (an SCTP stack resets one request at a time, and retransmits a
// request that crossed one of ours only after its timeout).
constexpr auto kReopenLimit = std::chrono::seconds(10);

GstWebRTCDataChannelState ready_state_of(GstWebRTCDataChannel* c) {
  GstWebRTCDataChannelState s = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(c, "ready-state", &s, nullptr);
  return s;
}

// Told once the channel it watches has closed.
struct ClosedWatch {
  std::mutex m;
  std::optional<rt::OneshotSender<bool>> closed;
};
void on_ready_state_cb(GObject* object, GParamSpec*, gpointer d) {
  if (ready_state_of(GST_WEBRTC_DATA_CHANNEL(object)) != GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) return;
  auto& watch = **static_cast<std::shared_ptr<ClosedWatch>*>(d);
  std::optional<rt::OneshotSender<bool>> tell;
  {
    std::lock_guard<std::mutex> lock(watch.m);
    tell.swap(watch.closed);
  }
  if (tell) (void)std::move(*tell).send(true);
}
void delete_watch(gpointer d, GClosure*) { delete static_cast<std::shared_ptr<ClosedWatch>*>(d); }

// Waits, up to kReopenLimit, for the channel last made on `id` to close
// when it is closing; nothing to wait for otherwise. Its handler
// runs after webrtcbin's own, which lets go of the channel.
rt::Task<bool> previous_channel_closed(std::shared_ptr<PcShared> pc, guint id) {
  GstWebRTCDataChannel* previous = nullptr;
  {
    std::lock_guard<std::mutex> lock(pc->m);
    if (auto it = pc->negotiated_channels.find(id); it != pc->negotiated_channels.end()) {
      previous = GST_WEBRTC_DATA_CHANNEL(g_object_ref(it->second));
    }
  }
  if (previous == nullptr) co_return true;
  auto [tell, told] = rt::oneshot<bool>();
  auto watch = std::make_shared<ClosedWatch>();
  watch->closed.emplace(std::move(tell));
  // Let go of however the wait ends, an abandoned one included.
  struct Watching {
    GstWebRTCDataChannel* channel;
    gulong handler;
    ~Watching() {
      g_signal_handler_disconnect(channel, handler);
      g_object_unref(channel);
    }
  } watching{previous, g_signal_connect_data(previous, "notify::ready-state", G_CALLBACK(on_ready_state_cb),
                                             new std::shared_ptr<ClosedWatch>(watch), delete_watch,
                                             static_cast<GConnectFlags>(0))};
  // Only a closing channel ends by itself: one still open or connecting
  // is the caller's, and webrtcbin refuses the new one at once as before.
  if (ready_state_of(previous) != GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING) co_return true;
  util::log::debug(kWebrtcTarget, "data channel id {} is still closing: the new one waits for it", id);
  auto waited = co_await rt::timeout(told.recv(), kReopenLimit);
  co_return waited.has_value() && waited->has_value();
}

// Tells each sender's mid extension the mid its transceiver now has.
void note_sender_mids(const std::shared_ptr<PcShared>& pc) {
  std::vector<std::pair<GstWebRTCRTPTransceiver*, GstElement*>> pairs;
  {
    std::lock_guard<std::mutex> lock(pc->m);
    pairs = pc->mid_extensions;
    for (auto& [t, e] : pairs) {
      gst_object_ref(t);
      gst_object_ref(e);
    }
  }
  for (auto& [t, e] : pairs) {
    if (auto mid = mid_of(t)) g_object_set(e, "mid", mid->c_str(), nullptr);
    gst_object_unref(t);
    gst_object_unref(e);
  }
}

rt::Task<void> rtcp_drain(std::shared_ptr<RtcpQueue> queue, MediaKind kind) {
  for (;;) {
    auto r = co_await queue->read();
    if (!r) {
      util::log::info(kWebrtcTarget, "[rtcp-drain] sender ({}) read loop ended: {}", kind.debug_name(), r.error());
      co_return;
    }
  }
}

}  // namespace

PcShared::~PcShared() {
  for (auto& [t, e] : mid_extensions) {
    gst_object_unref(t);
    gst_object_unref(e);
  }
  for (auto& [id, channel] : negotiated_channels) g_object_unref(channel);
}

}  // namespace webrtc

// ---- WebRtcPeerConnection ----

WebRtcPeerConnection::WebRtcPeerConnection(std::shared_ptr<PcShared> shared)
    : id_(util::uuid_v4()), shared_(std::move(shared)) {}

WebRtcPeerConnection::~WebRtcPeerConnection() {
  shared_->fail_all("the peer connection closed", true);
  if (shared_->bus_watch != nullptr) {
    g_source_destroy(shared_->bus_watch);
    g_source_unref(shared_->bus_watch);
    shared_->bus_watch = nullptr;
  }
  // Only scheduled: this may run on a GStreamer or runtime thread.
  teardown_later(std::exchange(shared_->pipeline, nullptr));
}

RtcTask<SessionDescription> WebRtcPeerConnection::create_offer() { return create_description(SdpType::Offer); }

RtcTask<SessionDescription> WebRtcPeerConnection::create_answer() { return create_description(SdpType::Answer); }

RtcTask<SessionDescription> WebRtcPeerConnection::create_description(SdpType type) {
  const bool offer = type == SdpType::Offer;
  auto op = run_promise(shared_, offer ? "offer" : "answer", [w = shared_->webrtc, offer](GstPromise* p) {
    g_signal_emit_by_name(w, offer ? "create-offer" : "create-answer", nullptr, p);
  });
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(r.error());
  co_return SessionDescription{type, std::move(r->sdp)};
}

RtcTask<void> WebRtcPeerConnection::set_local_description(SessionDescription desc) {
  return set_description(std::move(desc), false);
}

RtcTask<void> WebRtcPeerConnection::set_remote_description(SessionDescription desc) {
  return set_description(std::move(desc), true);
}

RtcTask<void> WebRtcPeerConnection::set_description(SessionDescription desc, bool remote) {
  GstWebRTCSDPType type = GST_WEBRTC_SDP_TYPE_OFFER;
  switch (desc.sdp_type) {
    case SdpType::Offer: type = GST_WEBRTC_SDP_TYPE_OFFER; break;
    case SdpType::Answer: type = GST_WEBRTC_SDP_TYPE_ANSWER; break;
    case SdpType::Pranswer: type = GST_WEBRTC_SDP_TYPE_PRANSWER; break;
    case SdpType::Rollback:
      co_return std::unexpected(RtcAdapterError{RtcAdapterError::Sdp, "rollback SDP type not supported"});
  }
  auto parsed = parse_sdp(desc.sdp);
  if (!parsed) co_return std::unexpected(RtcAdapterError{RtcAdapterError::Sdp, parsed.error()});
  // webrtcbin copies the description; ours goes whether or not it was handed over.
  std::shared_ptr<GstWebRTCSessionDescription> d(
      gst_webrtc_session_description_new(type, std::exchange(parsed->msg, nullptr)), gst_webrtc_session_description_free);
  auto pc = shared_;
  auto emit = [w = pc->webrtc, d, remote](GstPromise* p) {
    g_signal_emit_by_name(w, remote ? "set-remote-description" : "set-local-description", d.get(), p);
  };
  d.reset();
  // A named task: GCC 12 destroys a lambda temporary inside a co_await twice.
  auto op = run_promise(pc, nullptr, std::move(emit));
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(r.error());
  note_remote_tracks(pc);
  note_sender_mids(pc);
  co_return RtcResult<void>{};
}

RtcTask<std::shared_ptr<RtcRtpSender>> WebRtcPeerConnection::add_track(std::shared_ptr<RtcLocalTrack> track,
                                                                        std::vector<std::string>) {
  auto any = track->as_any();
  auto* const* local = std::any_cast<WebRtcLocalTrack*>(&any);
  if (local == nullptr || *local == nullptr) {
    co_return std::unexpected(
        RtcAdapterError{RtcAdapterError::TypeMismatch, "add_track: track must be a WebRtcLocalTrack"});
  }
  const MediaKind kind = (*local)->kind();
  const auto& sample = (*local)->track();
  const bool vp8 = sample->mime_type == "video/VP8" || sample->mime_type == "video/vp8";
  const bool opus = sample->mime_type == "audio/opus";
  if (!vp8 && !opus) {
    co_return std::unexpected(RtcAdapterError{
        RtcAdapterError::NotSupported, fmt::format("add_track: {} tracks are not supported", sample->mime_type)});
  }
  {
    std::lock_guard<std::mutex> lock(shared_->m);
    if (shared_->failure) co_return std::unexpected(rtc_error(*shared_->failure));
    if (shared_->closed) co_return std::unexpected(rtc_error("the peer connection is closed"));
  }
  std::uint32_t ssrc = 0;
  while (ssrc == 0) {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&ssrc), sizeof ssrc) != 1) ssrc = std::random_device{}();
  }
  const int pt = vp8 ? 96 : 111;
  GstElement* src = gst_element_factory_make("appsrc", nullptr);
  GstElement* pay = gst_element_factory_make(vp8 ? "rtpvp8pay" : "rtpopuspay", nullptr);
  GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
  GstCaps* src_caps = gst_caps_from_string(vp8 ? "video/x-vp8" : "audio/x-opus, channel-mapping-family=(int)0");
  g_object_set(src, "caps", src_caps, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", FALSE, nullptr);
  gst_caps_unref(src_caps);
  g_object_set(pay, "pt", pt, "ssrc", ssrc, nullptr);
  // Header extensions on the payloader: the mid (told once known) and the
  // transport-wide sequence number.
  GstRTPHeaderExtension* mid_ext = gst_rtp_header_extension_create_from_uri(std::string(kMidUri).c_str());
  GstRTPHeaderExtension* twcc_ext = gst_rtp_header_extension_create_from_uri(std::string(kTwccUri).c_str());
  if (mid_ext != nullptr) {
    gst_rtp_header_extension_set_id(mid_ext, 1);
    g_signal_emit_by_name(pay, "add-extension", mid_ext);
  }
  if (twcc_ext != nullptr) {
    gst_rtp_header_extension_set_id(twcc_ext, 3);
    g_signal_emit_by_name(pay, "add-extension", twcc_ext);
    gst_object_unref(twcc_ext);
  }
  if (vp8) {
    GstRTPHeaderExtension* capture_ext = make_abs_capture_time_extension();
    gst_rtp_header_extension_set_id(capture_ext, kAbsCaptureTimeId);
    g_signal_emit_by_name(pay, "add-extension", capture_ext);
    gst_object_unref(capture_ext);
  }
  GstCaps* rtp_caps = codec_preferences(kind, ssrc);
  g_object_set(filter, "caps", rtp_caps, nullptr);
  gst_bin_add_many(GST_BIN(shared_->pipeline), src, pay, filter, nullptr);
  gst_element_link_many(src, pay, filter, nullptr);
  GstPad* sinkpad = gst_element_request_pad_simple(shared_->webrtc, "sink_%u");
  GstWebRTCRTPTransceiver* trans = nullptr;
  if (sinkpad != nullptr) {
    g_object_get(sinkpad, "transceiver", &trans, nullptr);
    // The far end learns the track's stream id from the msid webrtcbin writes.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(sinkpad), "msid") != nullptr) {
      g_object_set(sinkpad, "msid", sample->stream_id.c_str(), nullptr);
    }
  }
  if (sinkpad == nullptr || trans == nullptr) {
    gst_caps_unref(rtp_caps);
    if (mid_ext != nullptr) gst_object_unref(mid_ext);
    if (sinkpad != nullptr) gst_object_unref(sinkpad);
    co_return std::unexpected(rtc_error("webrtcbin gave no sink pad for the track"));
  }
  g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences", rtp_caps,
               nullptr);
  if (kind == MediaKind::Video) g_object_set(trans, "do-nack", TRUE, nullptr);
  gst_caps_unref(rtp_caps);
  GstPad* srcpad = gst_element_get_static_pad(filter, "src");
  const auto linked = gst_pad_link(srcpad, sinkpad);
  gst_object_unref(srcpad);
  gst_object_unref(sinkpad);
  if (linked != GST_PAD_LINK_OK) {
    if (mid_ext != nullptr) gst_object_unref(mid_ext);
    gst_object_unref(trans);
    co_return std::unexpected(rtc_error(fmt::format("cannot link the track to webrtcbin ({})", int(linked))));
  }
  gst_element_sync_state_with_parent(src);
  gst_element_sync_state_with_parent(pay);
  gst_element_sync_state_with_parent(filter);
  auto queue = std::make_shared<RtcpQueue>();
  {
    std::lock_guard<std::mutex> lock(shared_->m);
    if (mid_ext != nullptr) {
      shared_->mid_extensions.emplace_back(GST_WEBRTC_RTP_TRANSCEIVER(gst_object_ref(trans)), GST_ELEMENT(mid_ext));
    }
    shared_->rtcp_queues.push_back(queue);
    shared_->local_ssrcs[ssrc] = PcShared::LocalSsrc{sample->id, kind};
  }
  watch_keyframe_requests(src, sample->sinks);
  {
    auto binding = std::make_shared<SampleBinding>(src, trans, shared_);
    std::lock_guard<std::mutex> lock(sample->sinks->m);
    sample->sinks->bindings.push_back(std::move(binding));
  }
  auto ex = co_await rt::asio::this_coro::executor;
  rt::spawn_detached(ex, rtcp_drain(queue, kind));
  auto sender = std::make_shared<WebRtcRtpSender>(trans, kind);
  gst_object_unref(trans);
  co_return sender;
}

RtcTask<std::shared_ptr<RtcDataChannel>> WebRtcPeerConnection::create_data_channel(
    std::string label, std::optional<RtcDataChannelInit> init) {
  {
    std::lock_guard<std::mutex> lock(shared_->m);
    if (shared_->failure) co_return std::unexpected(rtc_error(*shared_->failure));
    if (shared_->closed) co_return std::unexpected(rtc_error("the peer connection is closed"));
  }
  // webrtcbin asserts (a GLib critical) and makes nothing for an id past its
  // transport's channel count: refused here, by name, before it is asked.
  guint channels_for_create = 0;
  if (init && init->negotiated) {
    if (const auto room = sctp_channel_room(shared_->webrtc)) {
      const guint id = *init->negotiated;
      if (room->hooked ? id >= room->channels : id > room->channels) {
        co_return std::unexpected(rtc_error(fmt::format(
            "data channel \"{}\": id {} is past the SCTP transport's {} channels", label, id, room->channels)));
      }
      if (room->hooked) channels_for_create = room->channels;
    }
    auto waiting = previous_channel_closed(shared_, *init->negotiated);
    const bool free = co_await std::move(waiting);
    if (!free) {
      co_return std::unexpected(rtc_error(fmt::format("data channel \"{}\": id {} is still closing after {} s", label,
                                                      *init->negotiated, kReopenLimit.count())));
    }
  }
  GstStructure* opts = gst_structure_new_empty("data-channel-opts");
  if (init) {
    if (init->ordered) gst_structure_set(opts, "ordered", G_TYPE_BOOLEAN, gboolean(*init->ordered), nullptr);
    if (init->max_packet_life_time) {
      gst_structure_set(opts, "max-packet-lifetime", G_TYPE_INT, int(*init->max_packet_life_time), nullptr);
    }
    if (init->max_retransmits) gst_structure_set(opts, "max-retransmits", G_TYPE_INT, int(*init->max_retransmits), nullptr);
    if (init->protocol) gst_structure_set(opts, "protocol", G_TYPE_STRING, init->protocol->c_str(), nullptr);
    if (init->negotiated) {
      gst_structure_set(opts, "negotiated", G_TYPE_BOOLEAN, TRUE, "id", G_TYPE_INT, int(*init->negotiated), nullptr);
    }
  }
  GstWebRTCDataChannel* channel = nullptr;
  // The action signal runs on this thread, so only its own read sees the count.
  t_channels_for_create = channels_for_create;
  g_signal_emit_by_name(shared_->webrtc, "create-data-channel", label.c_str(), opts, &channel);
  t_channels_for_create = 0;
  gst_structure_free(opts);
  if (channel == nullptr) {
    co_return std::unexpected(rtc_error(fmt::format("webrtcbin refused the data channel \"{}\"", label)));
  }
  if (init && init->negotiated) {
    std::lock_guard<std::mutex> lock(shared_->m);
    auto& last = shared_->negotiated_channels[*init->negotiated];
    if (last != nullptr) g_object_unref(last);
    last = GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel));
  }
  auto core = DcCore::of(channel, *shared_);
  g_object_unref(channel);
  co_return std::make_shared<WebRtcDataChannel>(std::move(core));
}

RtcTask<void> WebRtcPeerConnection::add_ice_candidate(RtcIceCandidate candidate) {
  {
    std::lock_guard<std::mutex> lock(shared_->m);
    if (shared_->failure) co_return std::unexpected(rtc_error(*shared_->failure));
    if (shared_->closed) co_return std::unexpected(rtc_error("the peer connection is closed"));
  }
  // An empty candidate marks the end of the far end's candidates; webrtcbin
  // needs nothing for it.
  if (candidate.candidate.empty()) co_return RtcResult<void>{};
  std::optional<guint> mline;
  if (candidate.sdp_mline_index) mline = *candidate.sdp_mline_index;
  if (!mline && candidate.sdp_mid) mline = mline_of_mid(shared_->webrtc, *candidate.sdp_mid);
  if (!mline) {
    co_return std::unexpected(rtc_error(fmt::format("no media section for the candidate (mid {})",
                                                    candidate.sdp_mid.value_or("absent"))));
  }
  std::string text = candidate.candidate;
  if (!text.starts_with("candidate:") && !text.starts_with("a=")) text = "candidate:" + text;
  g_signal_emit_by_name(shared_->webrtc, "add-ice-candidate", *mline, text.c_str());
  co_return RtcResult<void>{};
}

void WebRtcPeerConnection::on_ice_candidate(std::function<void(std::optional<RtcIceCandidate>)> handler) {
  shared_->ice_slot.set(std::move(handler));
}
void WebRtcPeerConnection::on_track(std::function<void(RtcTrackEvent)> handler) {
  shared_->track_slot.set(std::move(handler));
}
void WebRtcPeerConnection::on_data_channel(std::function<void(std::shared_ptr<RtcDataChannel>)> handler) {
  shared_->channel_slot.set(std::move(handler));
}
void WebRtcPeerConnection::on_peer_connection_state_change(std::function<void(PeerConnectionState)> handler) {
  shared_->state_slot.set(std::move(handler));
}
void WebRtcPeerConnection::on_ice_connection_state_change(std::function<void(IceConnectionState)> handler) {
  shared_->ice_state_slot.set(std::move(handler));
}

rt::Task<std::vector<RtcTransceiverInfo>> WebRtcPeerConnection::transceivers() {
  std::vector<RtcTransceiverInfo> out;
  for (auto* t : list_transceivers(shared_->webrtc)) {
    GstWebRTCRTPTransceiverDirection d = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_NONE;
    g_object_get(t, "direction", &d, nullptr);
    out.push_back(RtcTransceiverInfo{mid_of(t), direction_of(d)});
    gst_object_unref(t);
  }
  co_return out;
}

std::chrono::milliseconds receiver_track_pause(std::size_t check) {
  std::chrono::milliseconds p{5};
  for (std::size_t i = 0; i < check && p < std::chrono::milliseconds{200}; ++i) p *= 2;
  return std::min(p, std::chrono::milliseconds{200});
}

rt::Task<std::optional<std::shared_ptr<RtcRemoteTrack>>> WebRtcPeerConnection::get_receiver_track_by_mid(
    std::string mid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (std::size_t check = 0;; ++check) {
    std::shared_ptr<RemoteRtpTrack> found;
    const char* where = "receiver.tracks ready";
    {
      std::lock_guard<std::mutex> lock(shared_->m);
      if (auto it = shared_->tracks_by_mid.find(mid); it != shared_->tracks_by_mid.end()) {
        found = it->second;
      } else if (auto l = shared_->latch.find(mid); l != shared_->latch.end()) {
        found = l->second;
        where = "on_track latch ready";
      }
    }
    if (found) {
      util::log::debug(kWebrtcTarget, "get_receiver_track_by_mid({}): {}", mid, where);
      co_return std::make_shared<WebRtcRemoteTrack>(std::move(found));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      util::log::warn(kWebrtcTarget, "get_receiver_track_by_mid({}): deadline exceeded — no receiver track allocated", mid);
      co_return std::nullopt;
    }
    // The last pause ends at the deadline rather than up to 200 ms past it.
    co_await rt::sleep(std::min<std::chrono::steady_clock::duration>(receiver_track_pause(check),
                                                                     deadline - std::chrono::steady_clock::now()));
  }
}

PeerConnectionState WebRtcPeerConnection::connection_state() const {
  {
    std::lock_guard<std::mutex> lock(shared_->m);
    if (shared_->closed) return PeerConnectionState::Closed;
  }
  return shared_->state.load();
}

IceConnectionState WebRtcPeerConnection::ice_connection_state() const {
  {
    std::lock_guard<std::mutex> lock(shared_->m);
    if (shared_->closed) return IceConnectionState::Closed;
  }
  return shared_->ice_state.load();
}

rt::Task<void> WebRtcPeerConnection::close() {
  shared_->fail_all("the peer connection closed", true);
  // Stopping the pipeline waits for its threads: never on a runtime worker.
  co_await rt::spawn_blocking([p = shared_->pipeline] {
    if (p != nullptr) gst_element_set_state(p, GST_STATE_NULL);
  });
}

void* WebRtcPeerConnection::native_element() const { return shared_->webrtc; }

rt::Task<stats::Report> WebRtcPeerConnection::stats_report() {
  auto op = run_promise(shared_, kStatsReply, [w = shared_->webrtc](GstPromise* p) {
    g_signal_emit_by_name(w, "get-stats", nullptr, p);
  });
  auto r = co_await std::move(op);
  // A closed or failed peer connection has nothing to report.
  if (!r || !r->stats) co_return stats::Report{};
  co_return report_from_gst(*shared_, r->stats.get());
}

RtcTask<RtcTransportSummary> WebRtcPeerConnection::get_rtt() {
  auto report = co_await stats_report();
  co_return stats::reduce_rtt(report);
}

RtcTask<std::vector<RtcStreamStats>> WebRtcPeerConnection::get_stats() {
  auto report = co_await stats_report();
  co_return stats::reduce_stats(report, stats::epoch_ms_now());
}

}  // namespace teleop::media
