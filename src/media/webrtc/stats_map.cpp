// webrtcbin's statistics, read into the neutral report.
#include <gst/sdp/sdp.h>

#include <cstdlib>
#include <set>

#include "media/webrtc/internal.hpp"

namespace teleop::media::webrtc {
namespace {

// An absent field, or one that is not a string, reads as the empty string, which the callers treat
// as not reported: a codec without a MIME type is dropped, and an empty kind is filled in from a
// known track.
std::string text_of(const GstStructure* st, const char* field) {
  const char* v = gst_structure_get_string(st, field);
  return v != nullptr ? v : "";
}

// webrtcbin stores counters under different GValue types, so each of the five numeric types is
// accepted and converted with static_cast. An absent field or any other type yields T{}, which is
// zero, so a missing counter cannot be told apart from a real zero.
template <class T>
T number_of(const GstStructure* st, const char* field) {
  const GValue* v = gst_structure_get_value(st, field);
  if (v == nullptr) return T{};
  if (G_VALUE_HOLDS_UINT64(v)) return static_cast<T>(g_value_get_uint64(v));
  if (G_VALUE_HOLDS_INT64(v)) return static_cast<T>(g_value_get_int64(v));
  if (G_VALUE_HOLDS_UINT(v)) return static_cast<T>(g_value_get_uint(v));
  if (G_VALUE_HOLDS_INT(v)) return static_cast<T>(g_value_get_int(v));
  if (G_VALUE_HOLDS_DOUBLE(v)) return static_cast<T>(g_value_get_double(v));
  return T{};
}

// Unlike number_of, an absent field gives nullopt rather than 0, so a round-trip time that was not
// measured stays distinguishable from one of zero seconds.
std::optional<double> seconds_of(const GstStructure* st, const char* field) {
  double d = 0;
  if (!gst_structure_get_double(st, field, &d)) return std::nullopt;
  return d;
}

// The negotiated primary codec of each media section ("video/VP8"): the
// encoding of its first payload type.
std::vector<std::string> negotiated_codecs(GstElement* webrtc) {
  std::vector<std::string> out;
  GstWebRTCSessionDescription* d = nullptr;
  // g_object_get hands out a copy of the boxed description that the caller owns, which is why it
  // is freed before returning. Before a local description is set, the result is empty.
  g_object_get(webrtc, "local-description", &d, nullptr);
  if (d == nullptr) return out;
  for (guint i = 0; i < gst_sdp_message_medias_len(d->sdp); ++i) {
    const GstSDPMedia* m = gst_sdp_message_get_media(d->sdp, i);
    const char* media = gst_sdp_media_get_media(m);
    // A section with no payload types has no primary codec, and data sections are filtered out
    // just below.
    if (media == nullptr || gst_sdp_media_formats_len(m) == 0) continue;
    const std::string kind = media;
    if (kind != "audio" && kind != "video") continue;
    // The first format listed is the preferred payload type, for example "96".
    const std::string pt = gst_sdp_media_get_format(m, 0);
    for (guint k = 0;; ++k) {
      const char* map = gst_sdp_media_get_attribute_val_n(m, "rtpmap", k);
      if (map == nullptr) break;
      const std::string line = map;  // "96 VP8/90000"
      const auto sp = line.find(' ');
      // For "96 VP8/90000", sp is 2 and substr(0, 2) is "96", so this line describes the primary
      // payload type.
      if (sp == std::string::npos || line.substr(0, sp) != pt) continue;
      // With '/' at 6, the length is 6 - 2 - 1 = 3, giving "VP8". Without a '/', npos makes the
      // length huge, and the rest of the line is taken.
      const std::string enc = line.substr(sp + 1, line.find('/', sp + 1) - sp - 1);
      out.push_back(kind + "/" + enc);
      // Only the first matching rtpmap counts. A section whose payload type has no rtpmap line
      // contributes nothing.
      break;
    }
  }
  gst_webrtc_session_description_free(d);
  return out;
}

}  // namespace

// The SSRC maps are copied under pc.m and the lock is released before parsing, so the walk over
// GStreamer structures never holds the peer connection's mutex.
stats::Report report_from_gst(PcShared& pc, const GstStructure* reply) {
  using stats::Entry;
  using stats::EntryType;
  std::map<std::uint32_t, PcShared::LocalSsrc> local;
  std::map<std::uint32_t, PcShared::LocalSsrc> remote;
  {
    std::lock_guard<std::mutex> lock(pc.m);
    local = pc.local_ssrcs;
    // emplace keeps the first track seen for an SSRC, so an entry in tracks_by_mid wins over one
    // in latch.
    for (const auto* tracks : {&pc.tracks_by_mid, &pc.latch}) {
      for (const auto& [mid, t] : *tracks) {
        if (t->ssrc()) remote.emplace(*t->ssrc(), PcShared::LocalSsrc{t->id(), t->kind()});
      }
    }
  }
  stats::Report report;
  const int n = gst_structure_n_fields(reply);
  for (int i = 0; i < n; ++i) {
    // Each field of the reply is one stats object held as a nested structure, and its name is the
    // stats type. Any other value is skipped.
    const GValue* v = gst_structure_get_value(reply, gst_structure_nth_field_name(reply, i));
    if (v == nullptr || !GST_VALUE_HOLDS_STRUCTURE(v)) continue;
    const GstStructure* st = gst_value_get_structure(v);
    const std::string type = gst_structure_get_name(st);
    Entry e;
    // An absent SSRC becomes 0, which matches no known track.
    e.ssrc = number_of<std::uint32_t>(st, "ssrc");
    e.kind = text_of(st, "kind");
    if (type == "codec") {
      e.type = EntryType::Codec;
      e.mime_type = text_of(st, "mime-type");
      if (e.mime_type.empty()) continue;
    } else if (type == "inbound-rtp") {
      e.type = EntryType::InboundRtp;
      e.packets = number_of<std::uint64_t>(st, "packets-received");
      e.bytes = number_of<std::uint64_t>(st, "bytes-received");
      auto known = remote.find(e.ssrc);
      // webrtcbin also lists the far end's RTCP-only source: nothing was received on it.
      if (known == remote.end() && e.packets == 0) continue;
      if (known != remote.end()) {
        e.track_id = known->second.track_id;
        if (e.kind.empty()) e.kind = std::string(known->second.kind.text());
      }
    } else if (type == "outbound-rtp") {
      // Only the SSRCs this end sends on; webrtcbin lists its receive-only source too.
      auto known = local.find(e.ssrc);
      if (known == local.end()) continue;
      e.type = EntryType::OutboundRtp;
      e.packets = number_of<std::uint64_t>(st, "packets-sent");
      e.bytes = number_of<std::uint64_t>(st, "bytes-sent");
      e.track_id = known->second.track_id;
      if (e.kind.empty()) e.kind = std::string(known->second.kind.text());
      if (const char* rid = gst_structure_get_string(st, "rid")) e.rid = rid;
    } else if (type == "remote-inbound-rtp") {
      e.type = EntryType::RemoteInboundRtp;
      e.round_trip_time = seconds_of(st, "round-trip-time");
      e.packets_lost = number_of<std::int64_t>(st, "packets-lost");
      e.fraction_lost = number_of<double>(st, "fraction-lost");
      if (e.kind.empty()) {
        // A remote-inbound entry is the far end's report on a stream this end sends, so its SSRC
        // is looked up among the local ones.
        if (auto known = local.find(e.ssrc); known != local.end()) e.kind = std::string(known->second.kind.text());
      }
    } else if (type == "remote-outbound-rtp") {
      e.type = EntryType::RemoteOutboundRtp;
      e.round_trip_time = seconds_of(st, "round-trip-time");
    } else if (type == "candidate-pair") {
      // webrtcbin 1.22 reports no round-trip time here; a later one may.
      e.type = EntryType::CandidatePair;
      e.round_trip_time = seconds_of(st, "current-round-trip-time");
      gboolean nominated = FALSE;
      // nominated keeps its default unless webrtcbin reports the field.
      if (gst_structure_get_boolean(st, "nominated", &nominated)) e.nominated = nominated != FALSE;
    } else {
      // Stats types not listed above (transport, candidates and others) are left out of the
      // report.
      continue;
    }
    report.push_back(std::move(e));
  }
  // Codecs webrtcbin leaves without a MIME type come from the negotiation;
  // the reduction keeps the first codec of each kind, so these only fill gaps.
  for (auto& mime : negotiated_codecs(pc.webrtc)) {
    Entry e;
    e.type = EntryType::Codec;
    e.mime_type = std::move(mime);
    report.push_back(std::move(e));
  }
  return report;
}

}  // namespace teleop::media::webrtc
