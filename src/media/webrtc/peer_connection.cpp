// The peer connection over one webrtcbin pipeline.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/rtp/rtp.h>
#include <gst/sdp/sdp.h>
#include <nlohmann/json.hpp>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <nice/agent.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <random>

#include "media/abs_capture_time.hpp"
#include "media/webrtc/internal.hpp"
#include "rt/runtime.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace teleop::media {
using namespace webrtc;

namespace webrtc {
namespace {

constexpr std::string_view kMidUri = "urn:ietf:params:rtp-hdrext:sdes:mid";
constexpr std::string_view kTwccUri = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
constexpr guint kAbsCaptureTimeId = 7;

RtcAdapterError rtc_error(std::string text) { return RtcAdapterError{RtcAdapterError::Rtc, std::move(text)}; }

// What a GStreamer callback holds of its peer connection.
using WeakPc = std::weak_ptr<PcShared>;
void delete_weak_pc(gpointer d, GClosure*) { delete static_cast<WeakPc*>(d); }
void delete_weak_pc_plain(gpointer d) { delete static_cast<WeakPc*>(d); }

template <class F>
gulong connect(gpointer instance, const char* signal, F* fn, const std::shared_ptr<PcShared>& pc) {
  return g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(fn), new WeakPc(pc), delete_weak_pc,
                               static_cast<GConnectFlags>(0));
}

std::string sdp_text(const GstSDPMessage* msg) {
  gchar* t = gst_sdp_message_as_text(msg);
  std::string s = t != nullptr ? t : "";
  g_free(t);
  return s;
}

// A parsed description (owned), or the parser's complaint.
struct SdpMessage {
  GstSDPMessage* msg = nullptr;
  SdpMessage() = default;
  explicit SdpMessage(GstSDPMessage* m) : msg(m) {}
  SdpMessage(SdpMessage&& o) noexcept : msg(std::exchange(o.msg, nullptr)) {}
  SdpMessage& operator=(SdpMessage&&) = delete;
  ~SdpMessage() {
    if (msg != nullptr) gst_sdp_message_free(msg);
  }
};

std::expected<SdpMessage, std::string> parse_sdp(const std::string& text) {
  if (text.empty()) return std::unexpected(std::string("empty SDP"));
  GstSDPMessage* msg = nullptr;
  gst_sdp_message_new(&msg);
  SdpMessage out(msg);
  const auto r = gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()),
                                              static_cast<guint>(text.size()), msg);
  if (r != GST_SDP_OK) return std::unexpected(fmt::format("cannot parse the SDP (GstSDPResult {})", int(r)));
  // The parser skips what it does not know, so a text without a single SDP
  // line parses to nothing; webrtcbin would then fail far from the cause.
  if (gst_sdp_message_get_version(msg) == nullptr || gst_sdp_message_get_origin(msg)->sess_id == nullptr) {
    return std::unexpected(std::string("not an SDP description: no v= or o= line"));
  }
  return out;
}

std::string description_sdp(GstElement* webrtc, const char* property) {
  GstWebRTCSessionDescription* d = nullptr;
  g_object_get(webrtc, property, &d, nullptr);
  if (d == nullptr) return {};
  std::string s = sdp_text(d->sdp);
  gst_webrtc_session_description_free(d);
  return s;
}

const char* media_attr(const GstSDPMedia* m, const char* key) { return gst_sdp_media_get_attribute_val(m, key); }

std::optional<std::string> mid_of_mline(GstElement* webrtc, guint mline) {
  for (const char* prop : {"local-description", "remote-description"}) {
    GstWebRTCSessionDescription* d = nullptr;
    g_object_get(webrtc, prop, &d, nullptr);
    if (d == nullptr) continue;
    std::optional<std::string> mid;
    if (mline < gst_sdp_message_medias_len(d->sdp)) {
      if (const char* v = media_attr(gst_sdp_message_get_media(d->sdp, mline), "mid")) mid = v;
    }
    gst_webrtc_session_description_free(d);
    if (mid) return mid;
  }
  return std::nullopt;
}

std::optional<guint> mline_of_mid(GstElement* webrtc, const std::string& mid) {
  for (const char* prop : {"remote-description", "local-description"}) {
    GstWebRTCSessionDescription* d = nullptr;
    g_object_get(webrtc, prop, &d, nullptr);
    if (d == nullptr) continue;
    std::optional<guint> found;
    for (guint i = 0; i < gst_sdp_message_medias_len(d->sdp); ++i) {
      const char* v = media_attr(gst_sdp_message_get_media(d->sdp, i), "mid");
      if (v != nullptr && mid == v) {
        found = i;
        break;
      }
    }
    gst_webrtc_session_description_free(d);
    if (found) return found;
  }
  return std::nullopt;
}

std::optional<std::string> ufrag_of(const std::string& candidate) {
  const auto at = candidate.find(" ufrag ");
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + 7;
  const auto end = candidate.find(' ', start);
  return candidate.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

RtcTransceiverDirection direction_of(GstWebRTCRTPTransceiverDirection d) {
  switch (d) {
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV: return RtcTransceiverDirection::Sendrecv;
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY: return RtcTransceiverDirection::Sendonly;
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY: return RtcTransceiverDirection::Recvonly;
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE: return RtcTransceiverDirection::Inactive;
    default: return RtcTransceiverDirection::Unspecified;  // webrtcbin's "none"
  }
}

PeerConnectionState pc_state_of(int s) {
  return s >= 0 && s <= 5 ? static_cast<PeerConnectionState>(s) : PeerConnectionState::Unspecified;
}
IceConnectionState ice_state_of(int s) {
  return s >= 0 && s <= 6 ? static_cast<IceConnectionState>(s) : IceConnectionState::Unspecified;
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

std::optional<std::string> mid_of(GstWebRTCRTPTransceiver* t) {
  gchar* mid = nullptr;
  g_object_get(t, "mid", &mid, nullptr);
  if (mid == nullptr) return std::nullopt;
  std::string s = mid;
  g_free(mid);
  return s;
}

// webrtcbin's RTP session turns a PLI or FIR for a local SSRC into an
// upstream force-key-unit event, which the payloader passes on to the
// source: that is where the encoder learns of it.
GstPadProbeReturn on_source_event(GstPad*, GstPadProbeInfo* info, gpointer d) {
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  if (ev != nullptr && GST_EVENT_TYPE(ev) == GST_EVENT_CUSTOM_UPSTREAM) {
    const GstStructure* st = gst_event_get_structure(ev);
    if (st != nullptr && gst_structure_has_name(st, "GstForceKeyUnit")) {
      if (auto sinks = static_cast<std::weak_ptr<SampleSinks>*>(d)->lock()) sinks->keyframe_requested.store(true);
    }
  }
  return GST_PAD_PROBE_OK;
}

void watch_keyframe_requests(GstElement* src, const std::shared_ptr<SampleSinks>& sinks) {
  GstPad* pad = gst_element_get_static_pad(src, "src");
  if (pad == nullptr) return;
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_source_event, new std::weak_ptr<SampleSinks>(sinks),
                    [](gpointer p) { delete static_cast<std::weak_ptr<SampleSinks>*>(p); });
  gst_object_unref(pad);
}

// The RTCP hook: every compound that reaches the RTP session, decrypted,
// passes the peer connection's diagnostic interceptor and goes on unchanged.
GstPadProbeReturn on_rtcp_in(GstPad*, GstPadProbeInfo* info, gpointer d) {
  auto pc = static_cast<WeakPc*>(d)->lock();
  if (!pc) return GST_PAD_PROBE_OK;
  auto observe = [&](GstBuffer* buf) {
    GstMapInfo map;
    if (buf == nullptr || !gst_buffer_map(buf, &map, GST_MAP_READ)) return;
    pc->rtcp_diagnostic.observe({map.data, map.size});
    gst_buffer_unmap(buf, &map);
  };
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    observe(GST_PAD_PROBE_INFO_BUFFER(info));
  } else if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; list != nullptr && i < gst_buffer_list_length(list); ++i) observe(gst_buffer_list_get(list, i));
  }
  return GST_PAD_PROBE_OK;
}

void hook_rtcp_pad(GstPad* pad, const std::shared_ptr<PcShared>& pc) {
  gchar* name = gst_pad_get_name(pad);
  const bool rtcp_in = name != nullptr && g_str_has_prefix(name, "recv_rtcp_sink_");
  g_free(name);
  if (!rtcp_in) return;
  gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    on_rtcp_in, new WeakPc(pc), delete_weak_pc_plain);
}

void on_rtpbin_pad_cb(GstElement*, GstPad* pad, gpointer d) {
  if (auto pc = static_cast<WeakPc*>(d)->lock()) hook_rtcp_pad(pad, pc);
}

void hook_rtcp(GstElement* webrtc, const std::shared_ptr<PcShared>& pc) {
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin");
  if (rtpbin == nullptr) {
    log::warn(kWebrtcTarget, "webrtcbin has no rtpbin: RTCP diagnostics are off for this peer connection");
    return;
  }
  connect(rtpbin, "pad-added", on_rtpbin_pad_cb, pc);
  GstIterator* it = gst_element_iterate_sink_pads(rtpbin);
  GValue v = G_VALUE_INIT;
  while (gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
    hook_rtcp_pad(GST_PAD(g_value_get_object(&v)), pc);
    g_value_reset(&v);
  }
  g_value_unset(&v);
  gst_iterator_free(it);
  gst_object_unref(rtpbin);
}

// ---- forwarders: copy, post to the strand, return ----

void on_ice_candidate_cb(GstElement*, guint mline, gchar* candidate, gpointer d) {
  auto pc = static_cast<WeakPc*>(d)->lock();
  if (!pc) return;
  pc->post([weak = WeakPc(pc), mline, c = std::string(candidate != nullptr ? candidate : "")] {
    auto pc = weak.lock();
    if (!pc) return;
    RtcIceCandidate cand;
    cand.candidate = c.starts_with("a=") ? c.substr(2) : c;
    cand.sdp_mline_index = static_cast<std::uint16_t>(mline);
    cand.sdp_mid = mid_of_mline(pc->webrtc, mline);
    cand.username_fragment = ufrag_of(cand.candidate);
    if (auto h = pc->ice_slot.get()) (*h)(std::move(cand));
  });
}

void on_gathering_cb(GObject* obj, GParamSpec*, gpointer d) {
  auto pc = static_cast<WeakPc*>(d)->lock();
  if (!pc) return;
  GstWebRTCICEGatheringState s = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(obj, "ice-gathering-state", &s, nullptr);
  if (s != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  pc->post([weak = WeakPc(pc)] {
    auto pc = weak.lock();
    if (!pc) return;
    if (auto h = pc->ice_slot.get()) (*h)(std::nullopt);
  });
}

void on_state_cb(GObject* obj, GParamSpec*, gpointer d) {
  auto pc = static_cast<WeakPc*>(d)->lock();
  if (!pc) return;
  GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(obj, "connection-state", &s, nullptr);
  const auto v = pc_state_of(static_cast<int>(s));
  pc->state.store(v);
  pc->post([weak = WeakPc(pc), v] {
    auto pc = weak.lock();
    if (!pc) return;
    if (auto h = pc->state_slot.get()) (*h)(v);
  });
}

void on_ice_state_cb(GObject* obj, GParamSpec*, gpointer d) {
  auto pc = static_cast<WeakPc*>(d)->lock();
  if (!pc) return;
  GstWebRTCICEConnectionState s = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
  g_object_get(obj, "ice-connection-state", &s, nullptr);
  const auto v = ice_state_of(static_cast<int>(s));
  if (pc->ice_state.exchange(v) == v) return;
  pc->post([weak = WeakPc(pc), v] {
    auto pc = weak.lock();
    if (!pc) return;
    if (auto h = pc->ice_state_slot.get()) (*h)(v);
  });
}

// webrtcbin 1.22 never moves its ice-connection-state off "new", so the
// state comes from libnice's component states: connecting is checking,
// connected and ready are connected.
void on_component_state_cb(NiceAgent*, guint, guint, guint state, gpointer d) {
  auto pc = static_cast<WeakPc*>(d)->lock();
  if (!pc) return;
  IceConnectionState v = IceConnectionState::New;
  switch (state) {
    case NICE_COMPONENT_STATE_CONNECTING: v = IceConnectionState::Checking; break;
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY: v = IceConnectionState::Connected; break;
    case NICE_COMPONENT_STATE_FAILED: v = IceConnectionState::Failed; break;
    case NICE_COMPONENT_STATE_DISCONNECTED: {
      const auto was = pc->ice_state.load();
      if (was != IceConnectionState::Connected && was != IceConnectionState::Completed) return;
      v = IceConnectionState::Disconnected;
      break;
    }
    default: return;
  }
  if (pc->ice_state.exchange(v) == v) return;
  pc->post([weak = WeakPc(pc), v] {
    auto pc = weak.lock();
    if (!pc) return;
    if (auto h = pc->ice_state_slot.get()) (*h)(v);
  });
}

void on_data_channel_cb(GstElement*, GstWebRTCDataChannel* channel, gpointer d) {
  auto pc = static_cast<WeakPc*>(d)->lock();
  if (!pc) return;
  // The core is made here, before any message can arrive on the channel.
  auto core = DcCore::of(channel, *pc);
  g_object_ref(channel);
  pc->post([weak = WeakPc(pc), core = std::move(core), channel] {
    auto dc = std::make_shared<WebRtcDataChannel>(core);
    g_object_unref(channel);
    auto pc = weak.lock();
    if (!pc) return;
    if (auto h = pc->channel_slot.get()) (*h)(std::move(dc));
  });
}

// Synchronous by necessity: the preferences must be on the transceiver
// before webrtcbin writes the answer. Setting properties does not wait.
void on_new_transceiver_cb(GstElement*, GstWebRTCRTPTransceiver* t, gpointer) {
  GstWebRTCKind kind = GST_WEBRTC_KIND_UNKNOWN;
  g_object_get(t, "kind", &kind, nullptr);
  GstCaps* prefs = nullptr;
  g_object_get(t, "codec-preferences", &prefs, nullptr);
  if (prefs != nullptr) {  // set by add_track
    gst_caps_unref(prefs);
    return;
  }
  if (kind == GST_WEBRTC_KIND_UNKNOWN) return;
  const MediaKind k = kind == GST_WEBRTC_KIND_AUDIO ? MediaKind::Audio : MediaKind::Video;
  GstCaps* caps = codec_preferences(k, std::nullopt);
  // A receiving transceiver takes the offerer's payload types: an SFU
  // numbers them its own way, and with ours fixed here the answer would
  // reject its section.
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) gst_structure_remove_field(gst_caps_get_structure(caps, i), "payload");
  g_object_set(t, "codec-preferences", caps, nullptr);
  gst_caps_unref(caps);
  // No retransmission requests on receipt: with the zero-latency jitter
  // buffer a packet it would wait for is declared lost at once, and then
  // dropped as too late when it comes a moment after. The sample builder
  // reorders by itself.
  g_object_set(t, "do-nack", FALSE, nullptr);
}

GstFlowReturn on_rtp_sample(GstAppSink* sink, gpointer d) {
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (sample == nullptr) return GST_FLOW_EOS;
  auto track = static_cast<std::weak_ptr<RemoteRtpTrack>*>(d)->lock();
  GstBuffer* buf = gst_sample_get_buffer(sample);
  if (track && buf != nullptr) {
    GstMapInfo map;
    if (gst_buffer_map(buf, &map, GST_MAP_READ)) {
      track->push(std::vector<std::uint8_t>(map.data, map.data + map.size));
      gst_buffer_unmap(buf, &map);
    }
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

void on_pad_added_cb(GstElement* webrtc, GstPad* pad, gpointer d) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  auto pc = static_cast<WeakPc*>(d)->lock();
  if (!pc) return;
  GstWebRTCRTPTransceiver* t = nullptr;
  g_object_get(pad, "transceiver", &t, nullptr);
  std::optional<std::string> mid;
  if (t != nullptr) {
    mid = mid_of(t);
    gst_object_unref(t);
  }
  std::shared_ptr<RemoteRtpTrack> track;
  {
    std::lock_guard<std::mutex> lock(pc->m);
    if (mid) {
      if (auto it = pc->tracks_by_mid.find(*mid); it != pc->tracks_by_mid.end()) track = it->second;
    }
  }
  if (!track) {
    GstCaps* caps = gst_pad_get_current_caps(pad);
    MediaKind kind = MediaKind::Video;
    if (caps != nullptr) {
      const char* media = gst_structure_get_string(gst_caps_get_structure(caps, 0), "media");
      if (media != nullptr) kind = MediaKind::from_name(media);
      gst_caps_unref(caps);
    }
    track = std::make_shared<RemoteRtpTrack>(util::uuid_v4(), util::uuid_v4(), kind, std::nullopt);
  }
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  GstAppSinkCallbacks cbs{};
  cbs.new_sample = on_rtp_sample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cbs, new std::weak_ptr<RemoteRtpTrack>(track),
                             [](gpointer p) { delete static_cast<std::weak_ptr<RemoteRtpTrack>*>(p); });
  GstElement* parent = GST_ELEMENT(gst_element_get_parent(webrtc));
  if (parent != nullptr) {
    gst_bin_add(GST_BIN(parent), sink);
    gst_element_sync_state_with_parent(sink);
    GstPad* sinkpad = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, sinkpad);
    gst_object_unref(sinkpad);
    gst_object_unref(parent);
  } else {
    gst_object_unref(sink);
  }
  log::info(kWebrtcTarget, "on_track fired: kind={} mid={} ssrc={} rid={}", track->kind().text(),
            mid ? fmt::format("Some(\"{}\")", *mid) : std::string("None"), track->ssrc().value_or(0), "");
  pc->post([weak = WeakPc(pc), track, mid] {
    auto pc = weak.lock();
    if (!pc) return;
    if (mid) {
      std::lock_guard<std::mutex> lock(pc->m);
      pc->latch[*mid] = track;
    }
    if (auto h = pc->track_slot.get()) {
      (*h)(RtcTrackEvent{{track->stream_id()}, std::make_shared<WebRtcRemoteTrack>(track), mid});
    }
  });
}

// Runs on the thread that posts. A streaming thread that leaves its task
// goes back to GStreamer's pool, and the DTLS elements left OpenSSL state on
// it. The pool lets such a thread exit at any moment, also while the process
// exits, when OpenSSL's exit handler frees every thread's state that it
// still lists: the thread's own destructor then frees it a second time.
// Dropped here, nothing of it is left to either.
GstBusSyncReply on_bus_sync(GstBus*, GstMessage* msg, gpointer) {
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_STREAM_STATUS) {
    GstStreamStatusType type{};
    GstElement* owner = nullptr;
    gst_message_parse_stream_status(msg, &type, &owner);
    if (type == GST_STREAM_STATUS_TYPE_LEAVE) OPENSSL_thread_stop();
  }
  return GST_BUS_PASS;
}

gboolean on_bus_cb(GstBus*, GstMessage* msg, gpointer d) {
  if (GST_MESSAGE_TYPE(msg) != GST_MESSAGE_ERROR) return TRUE;
  auto pc = static_cast<WeakPc*>(d)->lock();
  GError* err = nullptr;
  gchar* dbg = nullptr;
  gst_message_parse_error(msg, &err, &dbg);
  std::string text = err != nullptr ? err->message : "unknown pipeline error";
  log::error(kWebrtcTarget, "pipeline error from {}: {} ({})", GST_OBJECT_NAME(GST_MESSAGE_SRC(msg)), text,
             dbg != nullptr ? dbg : "");
  if (err != nullptr) g_error_free(err);
  g_free(dbg);
  if (pc) pc->fail_all(text, false);
  return TRUE;
}

// libnice leaves loopback out, and once any address is added it uses only
// the added ones: so add the configured addresses, or every IPv4 address of
// every interface that is up, loopback included, and a service on 127.0.0.1
// stays reachable.
void add_local_addresses(GstElement* webrtc, const std::shared_ptr<PcShared>& pc,
                         const std::vector<std::string>& only) {
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (ice == nullptr) return;
  NiceAgent* agent = nullptr;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr) {
    g_object_get(ice, "agent", &agent, nullptr);
  }
  gst_object_unref(ice);
  if (agent == nullptr) return;
  if (!only.empty()) {
    // UPnP discovery multicasts on every interface, whatever ICE offers.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp") != nullptr) {
      g_object_set(agent, "upnp", FALSE, nullptr);
    }
    for (const std::string& a : only) {
      NiceAddress addr;
      nice_address_init(&addr);
      // Checked by parse_ice_addresses already.
      if (nice_address_set_from_string(&addr, a.c_str()) != FALSE) nice_agent_add_local_address(agent, &addr);
    }
  } else if (ifaddrs* ifs = nullptr; getifaddrs(&ifs) == 0) {
    for (ifaddrs* i = ifs; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_UP) == 0) continue;
      NiceAddress addr;
      nice_address_init(&addr);
      nice_address_set_from_sockaddr(&addr, i->ifa_addr);
      nice_agent_add_local_address(agent, &addr);
    }
    freeifaddrs(ifs);
  }
  connect(agent, "component-state-changed", on_component_state_cb, pc);
  g_object_unref(agent);
}

// The channel count of the peer connection's SCTP transport, or none while
// it has none.
std::optional<guint> sctp_max_channels(GstElement* webrtc) {
  GObject* sctp = nullptr;
  g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
  if (sctp == nullptr) return std::nullopt;
  guint most = 0;
  g_object_get(sctp, "max-channels", &most, nullptr);
  g_object_unref(sctp);
  return most;
}

std::string percent_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

void apply_ice_servers(GstElement* webrtc, const std::vector<IceServerConfig>& servers) {
  bool stun_set = false;
  for (const auto& s : servers) {
    for (const auto& url : s.urls) {
      if (url.starts_with("stun:") && !stun_set) {
        const std::string v = "stun://" + url.substr(5);
        g_object_set(webrtc, "stun-server", v.c_str(), nullptr);
        stun_set = true;
      } else if (url.starts_with("turn:") || url.starts_with("turns:")) {
        const auto colon = url.find(':');
        const std::string v = url.substr(0, colon) + "://" + percent_encode(s.username) + ":" +
                              percent_encode(s.credential) + "@" + url.substr(colon + 1);
        gboolean ok = FALSE;
        g_signal_emit_by_name(webrtc, "add-turn-server", v.c_str(), &ok);
        if (ok == FALSE) log::warn(kWebrtcTarget, "webrtcbin refused the TURN server {}", url);
      }
    }
  }
}

// The promise field that asks for the whole reply (statistics).
constexpr const char* kStatsReply = "stats";

struct PromiseCtx {
  WeakPc pc;
  std::uint64_t id;
  const char* field;  // the reply's description field, or null
};

void on_promise(GstPromise* p, gpointer d) {
  auto* ctx = static_cast<PromiseCtx*>(d);
  auto pc = ctx->pc.lock();
  if (!pc) return;
  const GstStructure* reply = gst_promise_get_reply(p);
  RtcResult<Reply> r = Reply{};
  GError* err = nullptr;
  if (reply != nullptr && gst_structure_has_field(reply, "error") &&
      gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr) && err != nullptr) {
    r = std::unexpected(rtc_error(err->message));
    g_error_free(err);
  } else if (ctx->field == kStatsReply) {
    if (reply != nullptr) r->stats = std::shared_ptr<GstStructure>(gst_structure_copy(reply), gst_structure_free);
  } else if (ctx->field != nullptr) {
    GstWebRTCSessionDescription* desc = nullptr;
    if (reply != nullptr) {
      gst_structure_get(reply, ctx->field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
    }
    if (desc == nullptr) {
      r = std::unexpected(rtc_error(fmt::format("webrtcbin gave no {}", ctx->field)));
    } else {
      r->sdp = sdp_text(desc->sdp);
      gst_webrtc_session_description_free(desc);
    }
  }
  pc->complete(ctx->id, std::move(r));
}

void drop_promise_ctx(gpointer d) {
  auto* ctx = static_cast<PromiseCtx*>(d);
  // A promise webrtcbin dropped unanswered still ends the wait.
  if (auto pc = ctx->pc.lock()) pc->complete(ctx->id, std::unexpected(rtc_error("webrtcbin dropped the operation")));
  delete ctx;
}

// Runs one webrtcbin operation that answers through a promise.
template <class Emit>
RtcTask<Reply> run_promise(std::shared_ptr<PcShared> pc, const char* field, Emit emit) {
  auto slot = pc->wait_slot();
  if (!slot) co_return std::unexpected(rtc_error(slot.error()));
  auto& [id, rx] = *slot;
  GstPromise* p = gst_promise_new_with_change_func(on_promise, new PromiseCtx{pc, id, field}, drop_promise_ctx);
  emit(p);
  gst_promise_unref(p);
  auto r = co_await rx.recv();
  if (!r) co_return std::unexpected(rtc_error("the peer connection closed"));
  co_return std::move(*r);
}

// Makes the receiving tracks a description announces, keyed by mid: ids
// from a=msid, the kind from the m-line, the SSRC from a=ssrc.
void note_remote_tracks(const std::shared_ptr<PcShared>& pc) {
  const std::string text = description_sdp(pc->webrtc, "remote-description");
  auto parsed = parse_sdp(text);
  if (!parsed) return;
  GstSDPMessage* msg = parsed->msg;
  std::lock_guard<std::mutex> lock(pc->m);
  for (guint i = 0; i < gst_sdp_message_medias_len(msg); ++i) {
    const GstSDPMedia* m = gst_sdp_message_get_media(msg, i);
    const std::string media = gst_sdp_media_get_media(m) != nullptr ? gst_sdp_media_get_media(m) : "";
    if (media != "audio" && media != "video") continue;
    const char* mid = media_attr(m, "mid");
    if (mid == nullptr || pc->tracks_by_mid.contains(mid)) continue;
    // The far end must send on it for this end to receive.
    if (media_attr(m, "recvonly") != nullptr || media_attr(m, "inactive") != nullptr) continue;
    std::string stream_id = util::uuid_v4();
    std::string track_id = util::uuid_v4();
    if (const char* msid = media_attr(m, "msid")) {
      std::string s = msid;
      const auto sp = s.find(' ');
      stream_id = s.substr(0, sp);
      if (sp != std::string::npos) track_id = s.substr(sp + 1);
    }
    // "a=ssrc:<ssrc> msid:<stream> <track>" stands in for a missing a=msid.
    std::optional<std::uint32_t> ssrc;
    if (const char* a = media_attr(m, "ssrc")) {
      char* end = nullptr;
      const unsigned long v = std::strtoul(a, &end, 10);
      if (end != a) ssrc = static_cast<std::uint32_t>(v);
      const std::string line = a;
      if (const auto at = line.find(" msid:"); at != std::string::npos && media_attr(m, "msid") == nullptr) {
        const std::string ids = line.substr(at + 6);
        const auto sp = ids.find(' ');
        stream_id = ids.substr(0, sp);
        if (sp != std::string::npos) track_id = ids.substr(sp + 1);
      }
    }
    pc->tracks_by_mid.emplace(mid, std::make_shared<RemoteRtpTrack>(track_id, stream_id, MediaKind::from_name(media), ssrc));
  }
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
      log::info(kWebrtcTarget, "[rtcp-drain] sender ({}) read loop ended: {}", kind.debug_name(), r.error());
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
}

std::expected<std::pair<std::uint64_t, rt::OneshotReceiver<RtcResult<Reply>>>, std::string> PcShared::wait_slot() {
  auto [tx, rx] = rt::oneshot<RtcResult<Reply>>();
  std::lock_guard<std::mutex> lock(m);
  if (failure) return std::unexpected(*failure);
  if (closed) return std::unexpected(std::string("the peer connection is closed"));
  const auto id = next_pending++;
  pending.emplace(id, std::move(tx));
  return std::pair{id, std::move(rx)};
}

void PcShared::complete(std::uint64_t id, RtcResult<Reply> r) {
  std::optional<PendingSender> tx;
  {
    std::lock_guard<std::mutex> lock(m);
    auto it = pending.find(id);
    if (it == pending.end()) return;
    tx.emplace(std::move(it->second));
    pending.erase(it);
  }
  (void)std::move(*tx).send(std::move(r));
}

void PcShared::fail_all(const std::string& text, bool closing) {
  std::map<std::uint64_t, PendingSender> waiting;
  std::vector<std::shared_ptr<RemoteRtpTrack>> tracks;
  std::vector<std::shared_ptr<RtcpQueue>> queues;
  {
    std::lock_guard<std::mutex> lock(m);
    if (closing) {
      closed = true;
    } else if (!failure) {
      failure = text;
    }
    waiting.swap(pending);
    if (closing) {
      for (auto& [mid, t] : tracks_by_mid) tracks.push_back(t);
      for (auto& [mid, t] : latch) tracks.push_back(t);
      queues.swap(rtcp_queues);
    }
  }
  for (auto& [id, tx] : waiting) (void)std::move(tx).send(std::unexpected(rtc_error(text)));
  for (auto& t : tracks) t->end();
  for (auto& q : queues) q->end(text);
}

}  // namespace webrtc

// ---- WebRtcApi ----

namespace {

bool is_ip_address(const std::string& text) {
  in6_addr scratch{};
  return inet_pton(AF_INET, text.c_str(), &scratch) == 1 || inet_pton(AF_INET6, text.c_str(), &scratch) == 1;
}

std::string not_an_address(const std::string& text) {
  return fmt::format("\"{}\" is not an IP address", util::lossy_utf8(text));
}

}  // namespace

std::expected<std::vector<std::string>, std::string> parse_ice_addresses(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.front())) != 0) entry.remove_prefix(1);
    while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.back())) != 0) entry.remove_suffix(1);
    if (entry.empty()) continue;
    std::string text(entry);
    if (!is_ip_address(text)) return std::unexpected(not_an_address(text));
    out.push_back(std::move(text));
  }
  return out;
}

RtcTask<std::shared_ptr<RtcPeerConnection>> WebRtcApi::create_peer_connection(RtcPeerConnectionConfig config) {
  std::vector<std::string> ice_addresses;
  if (ice_addresses_) {
    // An address libnice cannot take would leave it every interface.
    for (const std::string& a : *ice_addresses_) {
      if (!is_ip_address(a)) co_return std::unexpected(rtc_error("ICE address " + not_an_address(a)));
    }
    ice_addresses = *ice_addresses_;
  } else if (const char* env = std::getenv(kIceAddressesEnv)) {
    auto parsed = parse_ice_addresses(env);
    // A list that cannot be read must not widen to every interface.
    if (!parsed) co_return std::unexpected(rtc_error(fmt::format("{}: {}", kIceAddressesEnv, parsed.error())));
    ice_addresses = std::move(*parsed);
  }
  if (auto f = ensure_gst()) co_return std::unexpected(rtc_error(*f));
  if (auto m = missing_element()) co_return std::unexpected(*m);
  auto ex = co_await rt::asio::this_coro::executor;
  auto pc = std::make_shared<PcShared>(rt::detail::current_runtime_keepalive(), rt::asio::make_strand(ex));
  pc->pipeline = gst_pipeline_new(nullptr);
  pc->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (pc->pipeline == nullptr || pc->webrtc == nullptr) {
    if (pc->webrtc != nullptr) gst_object_unref(pc->webrtc);
    teardown_later(std::exchange(pc->pipeline, nullptr));
    co_return std::unexpected(rtc_error("cannot make a webrtcbin pipeline"));
  }
  // The sample builder above reorders by itself; webrtcbin's default 200 ms
  // jitter buffer would be the whole first-frame delay.
  g_object_set(pc->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", 0u, nullptr);
  gst_bin_add(GST_BIN(pc->pipeline), pc->webrtc);
  apply_ice_servers(pc->webrtc, config.ice_servers);
  add_local_addresses(pc->webrtc, pc, ice_addresses);

  connect(pc->webrtc, "on-ice-candidate", on_ice_candidate_cb, pc);
  connect(pc->webrtc, "pad-added", on_pad_added_cb, pc);
  connect(pc->webrtc, "on-data-channel", on_data_channel_cb, pc);
  connect(pc->webrtc, "notify::connection-state", on_state_cb, pc);
  connect(pc->webrtc, "notify::ice-connection-state", on_ice_state_cb, pc);
  connect(pc->webrtc, "notify::ice-gathering-state", on_gathering_cb, pc);
  connect(pc->webrtc, "on-new-transceiver", on_new_transceiver_cb, pc);
  hook_rtcp(pc->webrtc, pc);

  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pc->pipeline));
  gst_bus_set_sync_handler(bus, on_bus_sync, nullptr, nullptr);
  pc->bus_watch = gst_bus_create_watch(bus);
  g_source_set_callback(pc->bus_watch, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(on_bus_cb)), new WeakPc(pc),
                        delete_weak_pc_plain);
  g_source_attach(pc->bus_watch, gst_context());
  gst_object_unref(bus);

  auto started = co_await rt::spawn_blocking([p = pc->pipeline] { return gst_element_set_state(p, GST_STATE_PLAYING); });
  if (started == GST_STATE_CHANGE_FAILURE) {
    std::string why = "webrtcbin would not start";
    {
      std::lock_guard<std::mutex> lock(pc->m);
      if (pc->failure) why = *pc->failure;
    }
    WebRtcPeerConnection dropped(pc);  // tears the pipeline down
    co_return std::unexpected(rtc_error(why));
  }
  co_return std::make_shared<WebRtcPeerConnection>(std::move(pc));
}

std::optional<nlohmann::json> WebRtcApi::rtp_capabilities() const { return local_rtp_capabilities(); }

nlohmann::json local_rtp_capabilities() {
  using nlohmann::json;
  const json video_fb = json::array({json{{"type", "goog-remb"}}, json{{"type", "transport-cc"}},
                                     json{{"type", "ccm"}, {"parameter", "fir"}}, json{{"type", "nack"}}});
  json codecs = json::array();
  codecs.push_back(json{{"mimeType", "audio/opus"},
                        {"clockRate", 48000},
                        {"channels", 2},
                        {"preferredPayloadType", 111},
                        {"parameters", json{{"minptime", 10}, {"useinbandfec", 1}}},
                        {"rtcpFeedback", json::array({json{{"type", "transport-cc"}}})}});
  codecs.push_back(json{{"mimeType", "video/VP8"}, {"clockRate", 90000}, {"preferredPayloadType", 96},
                        {"rtcpFeedback", video_fb}});
  codecs.push_back(json{{"mimeType", "video/H264"},
                        {"clockRate", 90000},
                        {"preferredPayloadType", 125},
                        {"parameters", json{{"level-asymmetry-allowed", 1},
                                            {"packetization-mode", 1},
                                            {"profile-level-id", "42e01f"}}},
                        {"rtcpFeedback", video_fb}});
  auto ext = [](const char* kind, std::string_view uri, int id) {
    return json{{"kind", kind}, {"uri", uri}, {"preferredId", id}, {"preferredEncrypt", false},
                {"direction", "sendrecv"}};
  };
  json exts = json::array({ext("audio", kMidUri, 1), ext("video", kMidUri, 1), ext("video", kAbsCaptureTimeUri, 7)});
  return json{{"codecs", std::move(codecs)}, {"headerExtensions", std::move(exts)}};
}

GstCaps* webrtc::codec_preferences(MediaKind kind, std::optional<std::uint32_t> ssrc) {
  const std::string fb =
      "rtcp-fb-nack=(boolean)true, rtcp-fb-nack-pli=(boolean)true, rtcp-fb-ccm-fir=(boolean)true, "
      "rtcp-fb-goog-remb=(boolean)true, rtcp-fb-transport-cc=(boolean)true";
  const std::string ssrc_field = ssrc ? fmt::format(", ssrc=(uint){}", *ssrc) : std::string();
  std::string text;
  if (kind == MediaKind::Audio) {
    text = fmt::format(
        "application/x-rtp, media=(string)audio, encoding-name=(string)OPUS, payload=(int)111, "
        "clock-rate=(int)48000, encoding-params=(string)2, minptime=(string)10, useinbandfec=(string)1, "
        "rtcp-fb-transport-cc=(boolean)true, extmap-1=(string){}, extmap-3=(string){}{}",
        kMidUri, kTwccUri, ssrc_field);
  } else {
    const std::string ext = fmt::format("extmap-1=(string){}, extmap-3=(string){}, extmap-7=(string){}", kMidUri,
                                        kTwccUri, kAbsCaptureTimeUri);
    text = fmt::format(
        "application/x-rtp, media=(string)video, encoding-name=(string)VP8, payload=(int)96, "
        "clock-rate=(int)90000, {}, {}{}",
        fb, ext, ssrc_field);
    if (!ssrc) {
      text += fmt::format(
          "; application/x-rtp, media=(string)video, encoding-name=(string)H264, payload=(int)125, "
          "clock-rate=(int)90000, level-asymmetry-allowed=(string)1, packetization-mode=(string)1, "
          "profile-level-id=(string)42e01f, {}, {}",
          fb, ext);
    }
  }
  return gst_caps_from_string(text.c_str());
}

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
  rt::asio::co_spawn(ex, rtcp_drain(queue, kind), rt::asio::detached);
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
  // webrtcbin asserts (a GLib critical) and makes nothing for an id past the
  // SCTP transport's channel count, which it leaves at 0 once the transport
  // exists: refused here, by name, before it is asked.
  if (init && init->negotiated) {
    if (const auto most = sctp_max_channels(shared_->webrtc); most && *init->negotiated > *most) {
      co_return std::unexpected(rtc_error(fmt::format(
          "data channel \"{}\": id {} is past the SCTP transport's {} channels", label, *init->negotiated, *most)));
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
  g_signal_emit_by_name(shared_->webrtc, "create-data-channel", label.c_str(), opts, &channel);
  gst_structure_free(opts);
  if (channel == nullptr) {
    co_return std::unexpected(rtc_error(fmt::format("webrtcbin refused the data channel \"{}\"", label)));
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
      log::debug(kWebrtcTarget, "get_receiver_track_by_mid({}): {}", mid, where);
      co_return std::make_shared<WebRtcRemoteTrack>(std::move(found));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      log::warn(kWebrtcTarget, "get_receiver_track_by_mid({}): deadline exceeded — no receiver track allocated", mid);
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
