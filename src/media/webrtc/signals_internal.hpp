#pragma once
// The GStreamer signal handlers of a peer connection. Each holds its peer
// connection weakly, copies what the signal gives and posts to the strand:
// none waits on the thread GStreamer calls it on.
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <memory>

#include "media/webrtc/internal.hpp"

namespace teleop::media::webrtc {

// What a GStreamer callback holds of its peer connection.
using WeakPc = std::weak_ptr<PcShared>;
void delete_weak_pc(gpointer d, GClosure*);
void delete_weak_pc_plain(gpointer d);

template <class F>
gulong connect(gpointer instance, const char* signal, F* fn, const std::shared_ptr<PcShared>& pc) {
  return g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(fn), new WeakPc(pc), delete_weak_pc,
                               static_cast<GConnectFlags>(0));
}

// Upstream key-unit requests reaching a sender's source set the track's
// keyframe_requested flag.
void watch_keyframe_requests(GstElement* src, const std::shared_ptr<SampleSinks>& sinks);
// Every RTCP compound webrtcbin's RTP session receives passes the peer
// connection's diagnostic interceptor.
void hook_rtcp(GstElement* webrtc, const std::shared_ptr<PcShared>& pc);

// webrtcbin's signals.
void on_ice_candidate_cb(GstElement*, guint mline, gchar* candidate, gpointer d);
void on_gathering_cb(GObject* obj, GParamSpec*, gpointer d);
void on_state_cb(GObject* obj, GParamSpec*, gpointer d);
void on_ice_state_cb(GObject* obj, GParamSpec*, gpointer d);
void on_data_channel_cb(GstElement*, GstWebRTCDataChannel* channel, gpointer d);
void on_new_transceiver_cb(GstElement*, GstWebRTCRTPTransceiver* t, gpointer);
void on_pad_added_cb(GstElement* webrtc, GstPad* pad, gpointer d);
// libnice's, for the ICE connection state webrtcbin does not move.
void on_component_state_cb(NiceAgent*, guint, guint, guint state, gpointer d);
// The pipeline's bus.
GstBusSyncReply on_bus_sync(GstBus*, GstMessage* msg, gpointer);
gboolean on_bus_cb(GstBus*, GstMessage* msg, gpointer d);

}  // namespace teleop::media::webrtc
