// The GStreamer signal handlers of a peer connection.
#include <fmt/format.h>
#include <gst/app/gstappsink.h>

#include <openssl/crypto.h>

#include "media/webrtc/sdp_internal.hpp"
#include "media/webrtc/signals_internal.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"

namespace teleop::media::webrtc {
namespace {

PeerConnectionState pc_state_of(int s) {
  return s >= 0 && s <= 5 ? static_cast<PeerConnectionState>(s) : PeerConnectionState::Unspecified;
}
IceConnectionState ice_state_of(int s) {
  return s >= 0 && s <= 6 ? static_cast<IceConnectionState>(s) : IceConnectionState::Unspecified;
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

}  // namespace

void delete_weak_pc(gpointer d, GClosure*) { delete static_cast<WeakPc*>(d); }
void delete_weak_pc_plain(gpointer d) { delete static_cast<WeakPc*>(d); }

void watch_keyframe_requests(GstElement* src, const std::shared_ptr<SampleSinks>& sinks) {
  GstPad* pad = gst_element_get_static_pad(src, "src");
  if (pad == nullptr) return;
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_source_event, new std::weak_ptr<SampleSinks>(sinks),
                    [](gpointer p) { delete static_cast<std::weak_ptr<SampleSinks>*>(p); });
  gst_object_unref(pad);
}

void hook_rtcp(GstElement* webrtc, const std::shared_ptr<PcShared>& pc) {
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin");
  if (rtpbin == nullptr) {
    util::log::warn(kWebrtcTarget, "webrtcbin has no rtpbin: RTCP diagnostics are off for this peer connection");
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

// Hands `value` to one of the connection's handler slots on its own thread,
// if the connection is still alive by then.
template <class T>
void post_to_slot(const std::shared_ptr<PcShared>& pc, HandlerSlot<T> PcShared::*slot, T value) {
  pc->post([weak = WeakPc(pc), slot, value = std::move(value)]() mutable {
    auto live = weak.lock();
    if (!live) return;
    if (auto h = (live.get()->*slot).get()) (*h)(std::move(value));
  });
}

void on_ice_candidate_cb(GstElement*, guint mline, gchar* candidate, gpointer d) {
  auto pc = static_cast<WeakPc*>(d)->lock();
  if (!pc) return;
  pc->post([weak = WeakPc(pc), mline, c = std::string(candidate != nullptr ? candidate : "")] {
    auto live = weak.lock();
    if (!live) return;
    RtcIceCandidate cand;
    cand.candidate = c.starts_with("a=") ? c.substr(2) : c;
    cand.sdp_mline_index = static_cast<std::uint16_t>(mline);
    cand.sdp_mid = mid_of_mline(live->webrtc, mline);
    cand.username_fragment = ufrag_of(cand.candidate);
    if (auto h = live->ice_slot.get()) (*h)(std::move(cand));
  });
}

void on_gathering_cb(GObject* obj, GParamSpec*, gpointer d) {
  auto pc = static_cast<WeakPc*>(d)->lock();
  if (!pc) return;
  GstWebRTCICEGatheringState s = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(obj, "ice-gathering-state", &s, nullptr);
  if (s != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  post_to_slot(pc, &PcShared::ice_slot, std::optional<RtcIceCandidate>());
}

void on_state_cb(GObject* obj, GParamSpec*, gpointer d) {
  auto pc = static_cast<WeakPc*>(d)->lock();
  if (!pc) return;
  GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(obj, "connection-state", &s, nullptr);
  const auto v = pc_state_of(static_cast<int>(s));
  pc->state.store(v);
  post_to_slot(pc, &PcShared::state_slot, v);
}

void on_ice_state_cb(GObject* obj, GParamSpec*, gpointer d) {
  auto pc = static_cast<WeakPc*>(d)->lock();
  if (!pc) return;
  GstWebRTCICEConnectionState s = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
  g_object_get(obj, "ice-connection-state", &s, nullptr);
  const auto v = ice_state_of(static_cast<int>(s));
  if (pc->ice_state.exchange(v) == v) return;
  post_to_slot(pc, &PcShared::ice_state_slot, v);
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
  post_to_slot(pc, &PcShared::ice_state_slot, v);
}

void on_data_channel_cb(GstElement*, GstWebRTCDataChannel* channel, gpointer d) {
  auto pc = static_cast<WeakPc*>(d)->lock();
  if (!pc) return;
  // The core is made here, before any message can arrive on the channel.
  auto core = DcCore::of(channel, *pc);
  // The reference is dropped with the handler, run or not: a handler that a
  // runtime's teardown destroys unrun must not keep the channel, and through
  // its core the runtime, alive.
  std::shared_ptr<GstWebRTCDataChannel> held(static_cast<GstWebRTCDataChannel*>(g_object_ref(channel)),
                                             [](GstWebRTCDataChannel* c) { g_object_unref(c); });
  pc->post([weak = WeakPc(pc), core = std::move(core), held = std::move(held)]() mutable {
    auto dc = std::make_shared<WebRtcDataChannel>(core);
    held.reset();
    auto live = weak.lock();
    if (!live) return;
    if (auto h = live->channel_slot.get()) (*h)(std::move(dc));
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

namespace {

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

}  // namespace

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
  util::log::info(kWebrtcTarget, "on_track fired: kind={} mid={} ssrc={} rid={}", track->kind().text(),
            mid ? fmt::format("Some(\"{}\")", *mid) : std::string("None"), track->ssrc().value_or(0), "");
  pc->post([weak = WeakPc(pc), track, mid] {
    auto live = weak.lock();
    if (!live) return;
    if (mid) {
      std::lock_guard<std::mutex> lock(live->m);
      live->latch[*mid] = track;
    }
    if (auto h = live->track_slot.get()) {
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
  util::log::error(kWebrtcTarget, "pipeline error from {}: {} ({})", GST_OBJECT_NAME(GST_MESSAGE_SRC(msg)), text,
             dbg != nullptr ? dbg : "");
  if (err != nullptr) g_error_free(err);
  g_free(dbg);
  if (pc) pc->fail_all(text, false);
  return TRUE;
}

}  // namespace teleop::media::webrtc
