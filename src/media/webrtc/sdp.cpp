// Session descriptions: parsing, the mids they give, the tracks they
// announce, and what this end offers in them.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "media/abs_capture_time.hpp"
#include "media/webrtc/sdp_internal.hpp"
#include "util/uuid.hpp"

namespace teleop::media {
using namespace webrtc;

namespace webrtc {
namespace {

// Returns an empty string when the property is unset, which parse_sdp then rejects.
std::string description_sdp(GstElement* webrtc, const char* property) {
  GstWebRTCSessionDescription* d = nullptr;
  g_object_get(webrtc, property, &d, nullptr);
  if (d == nullptr) return {};
  std::string s = sdp_text(d->sdp);
  gst_webrtc_session_description_free(d);
  return s;
}

const char* media_attr(const GstSDPMedia* m, const char* key) { return gst_sdp_media_get_attribute_val(m, key); }

}  // namespace

// A null text from GStreamer gives an empty string.
std::string sdp_text(const GstSDPMessage* msg) {
  gchar* t = gst_sdp_message_as_text(msg);
  std::string s = t != nullptr ? t : "";
  g_free(t);
  return s;
}

// The message is owned by `out` from creation, so every early return frees it.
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

// Looks in the local description first, then the remote one. A description that is unset, has too
// few m-lines, or has no a=mid at that index falls through to the next.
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

// Looks in the remote description first. Within one description, the first m-line whose a=mid
// equals `mid` is taken.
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

// Seven is the length of " ufrag ". For "... typ host ufrag abcd generation 0", start points at
// "abcd" and the next space ends it, giving "abcd". When ufrag is the last token, the rest of the
// line is taken.
std::optional<std::string> ufrag_of(const std::string& candidate) {
  const auto at = candidate.find(" ufrag ");
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + 7;
  const auto end = candidate.find(' ', start);
  return candidate.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// webrtcbin leaves the mid null until one is assigned, which gives nullopt.
std::optional<std::string> mid_of(GstWebRTCRTPTransceiver* t) {
  gchar* mid = nullptr;
  g_object_get(t, "mid", &mid, nullptr);
  if (mid == nullptr) return std::nullopt;
  std::string s = mid;
  g_free(mid);
  return s;
}

// Makes the receiving tracks a description announces, keyed by mid: ids
// from a=msid, the kind from the m-line, the SSRC from a=ssrc.
void note_remote_tracks(const std::shared_ptr<PcShared>& pc) {
  // An unset or unparsable remote description adds no tracks.
  const std::string text = description_sdp(pc->webrtc, "remote-description");
  auto parsed = parse_sdp(text);
  if (!parsed) return;
  GstSDPMessage* msg = parsed->msg;
  // The lock is held across the whole loop, so tracks_by_mid is filled in one step.
  std::lock_guard<std::mutex> lock(pc->m);
  for (guint i = 0; i < gst_sdp_message_medias_len(msg); ++i) {
    const GstSDPMedia* m = gst_sdp_message_get_media(msg, i);
    const std::string media = gst_sdp_media_get_media(m) != nullptr ? gst_sdp_media_get_media(m) : "";
    if (media != "audio" && media != "video") continue;
    const char* mid = media_attr(m, "mid");
    // A mid already known keeps its existing track object across renegotiation.
    if (mid == nullptr || pc->tracks_by_mid.contains(mid)) continue;
    // The far end must send on it for this end to receive.
    if (media_attr(m, "recvonly") != nullptr || media_attr(m, "inactive") != nullptr) continue;
    // Random ids serve when neither a=msid nor a=ssrc's msid names them.
    std::string stream_id = util::uuid_v4();
    std::string track_id = util::uuid_v4();
    // The a=msid value is "<stream> <track>", split at the first space. Without a space, the whole
    // value is the stream id and the random track id stays.
    if (const char* msid = media_attr(m, "msid")) {
      std::string s = msid;
      const auto sp = s.find(' ');
      stream_id = s.substr(0, sp);
      if (sp != std::string::npos) track_id = s.substr(sp + 1);
    }
    // "a=ssrc:<ssrc> msid:<stream> <track>" stands in for a missing a=msid.
    std::optional<std::uint32_t> ssrc;
    // Only the first a=ssrc attribute is read. A value with no leading digits leaves the SSRC
    // unset.
    if (const char* a = media_attr(m, "ssrc")) {
      char* end = nullptr;
      const unsigned long v = std::strtoul(a, &end, 10);
      if (end != a) ssrc = static_cast<std::uint32_t>(v);
      const std::string line = a;
      // Six is the length of " msid:". For "1234 msid:s1 t1", the SSRC is 1234, the stream is "s1"
      // and the track is "t1". This is used only when there is no a=msid line.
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

}  // namespace webrtc

// Payload types 111, 96 and 125 and header extension ids 1 and 7 match those that
// codec_preferences puts in its caps.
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
  // Every extension is offered unencrypted in both directions.
  auto ext = [](const char* kind, std::string_view uri, int id) {
    return json{{"kind", kind}, {"uri", uri}, {"preferredId", id}, {"preferredEncrypt", false},
                {"direction", "sendrecv"}};
  };
  // The mid extension takes id 1 for both audio and video. The capture-time extension, id 7, is
  // listed for video only.
  json exts = json::array({ext("audio", kMidUri, 1), ext("video", kMidUri, 1), ext("video", kAbsCaptureTimeUri, 7)});
  return json{{"codecs", std::move(codecs)}, {"headerExtensions", std::move(exts)}};
}

// Audio gets one Opus structure. Video gets VP8, and H264 as a second structure only when no SSRC
// is given.
GstCaps* webrtc::codec_preferences(MediaKind kind, std::optional<std::uint32_t> ssrc) {
  const std::string fb =
      "rtcp-fb-nack=(boolean)true, rtcp-fb-nack-pli=(boolean)true, rtcp-fb-ccm-fir=(boolean)true, "
      "rtcp-fb-goog-remb=(boolean)true, rtcp-fb-transport-cc=(boolean)true";
  // For example, SSRC 1234 appends ", ssrc=(uint)1234" to the last structure.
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
    // With an SSRC, the caps hold VP8 alone, so the SSRC is bound to a single codec.
    if (!ssrc) {
      text += fmt::format(
          "; application/x-rtp, media=(string)video, encoding-name=(string)H264, payload=(int)125, "
          "clock-rate=(int)90000, level-asymmetry-allowed=(string)1, packetization-mode=(string)1, "
          "profile-level-id=(string)42e01f, {}, {}",
          fb, ext);
    }
  }
  // The caller owns the returned caps; on_new_transceiver_cb unrefs them after setting them.
  return gst_caps_from_string(text.c_str());
}

}  // namespace teleop::media
