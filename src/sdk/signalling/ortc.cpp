/*
 * Pairs local and router RTP capabilities. get_extended_rtp_capabilities walks the local codecs
 * and pairs each non-retransmission codec with the first router codec that match_codecs accepts
 * strictly. For each pair it records both payload types and each side's retransmission codec as
 * find_rtx_codec finds it, then pairs header extensions by URI. get_recv_rtp_capabilities rewrites
 * that result in the router's numbering through append_recv_codecs. default_rtp_capabilities
 * supplies the local table when the adapter reports none.
 */
#include "sdk/signalling/ortc.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace teleop::sdk::ortc {
namespace {

// ASCII-only folding, so mime comparisons do not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// E.g. "video/RTX" and "audio/rtx" both count.
bool is_rtx(const RtpCodecCapability& c) { return lower(c.mimeType).ends_with("/rtx"); }

// A parameter that is a JSON integer of 0 or more.
std::optional<std::uint64_t> non_negative_integer(const std::optional<RtpCodecParameters>& params,
                                                  std::string_view name) {
  if (!params) return std::nullopt;
  const auto it = params->find(name);
  if (it == params->end()) return std::nullopt;
  const nlohmann::json& v = it->second;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // A string such as "96" or a float reads as absent.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::string_view profile_level_id(const RtpCodecCapability& c) {
  if (c.parameters) {
    const auto it = c.parameters->find("profile-level-id");
    if (it != c.parameters->end() && it->second.is_string()) return it->second.get_ref<const std::string&>();
  }
  // An H264 codec without a string profile-level-id gets this value, so two such codecs compare as
  // equal profiles.
  return "42e01f";
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

RtcpFeedback feedback(std::string type, std::optional<std::string> parameter = std::nullopt) {
  return RtcpFeedback{std::move(type), std::move(parameter)};
}

std::vector<RtcpFeedback> video_feedback() {
  return {feedback("goog-remb"), feedback("transport-cc"), feedback("ccm", "fir"), feedback("nack")};
}

}  // namespace

RtpCapabilities default_rtp_capabilities() {
  RtpCapabilities caps;
  // No retransmission codecs are listed, so with this table localRtxPayloadType stays empty and
  // append_recv_codecs adds no retransmission entries.
  caps.codecs.push_back(RtpCodecCapability{"audio/opus", 48000, 2u, std::uint8_t{111},
                                           RtpCodecParameters{{"minptime", 10}, {"useinbandfec", 1}},
                                           std::vector<RtcpFeedback>{feedback("transport-cc")}});
  caps.codecs.push_back(RtpCodecCapability{"video/VP8", 90000, std::nullopt, std::uint8_t{96}, std::nullopt,
                                           video_feedback()});
  caps.codecs.push_back(RtpCodecCapability{
      "video/H264", 90000, std::nullopt, std::uint8_t{125},
      RtpCodecParameters{{"level-asymmetry-allowed", 1}, {"packetization-mode", 1}, {"profile-level-id", "42e01f"}},
      video_feedback()});
  // Both entries share one URI and id. Since extensions pair by URI only, each takes the first
  // router entry with that URI.
  for (const char* kind : {"audio", "video"}) {
    caps.headerExtensions.push_back(RtpHeaderExtension{kind, "urn:ietf:params:rtp-hdrext:sdes:mid", std::uint16_t{1},
                                                       false, "sendrecv"});
  }
  return caps;
}

bool match_codecs(const RtpCodecCapability& a, const RtpCodecCapability& b, bool strict) {
  const std::string mime = lower(a.mimeType);
  if (mime != lower(b.mimeType)) return false;
  if (a.clockRate != b.clockRate) return false;
  // E.g. opus with no channels matches opus with 2 but not opus with 1.
  if (mime == "audio/opus" && a.channels.value_or(2) != b.channels.value_or(2)) return false;
  if (!strict) return true;
  if (mime == "video/h264" || mime == "video/avc") {
    const auto pa = parse_h264_profile_level_id(profile_level_id(a));
    const auto pb = parse_h264_profile_level_id(profile_level_id(b));
    // A profile that does not parse on either side skips the profile test. An absent packetization
    // mode counts as 0, so mode 1 against none is a mismatch.
    if (pa && pb && pa->profile_idc != pb->profile_idc) return false;
    if (non_negative_integer(a.parameters, "packetization-mode").value_or(0) !=
        non_negative_integer(b.parameters, "packetization-mode").value_or(0))
      return false;
  }
  return true;
}

std::optional<H264ProfileLevelId> parse_h264_profile_level_id(std::string_view text) {
  while (const std::size_t n = util::space_length_at(text, 0)) text.remove_prefix(n);
  if (text.size() < 6) return std::nullopt;
  std::uint8_t bytes[3];
  for (std::size_t i = 0; i < 3; ++i) {
    const int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return H264ProfileLevelId{bytes[0], bytes[1], bytes[2]};
}

const RtpCodecCapability* find_rtx_codec(std::span<const RtpCodecCapability> codecs, std::uint8_t payload_type) {
  for (const auto& c : codecs) {
    if (!is_rtx(c)) continue;
    // Only the low eight bits of "apt" are compared: a payload type never
    // exceeds 127, and a router that says otherwise is matched as it always was.
    const auto apt = non_negative_integer(c.parameters, "apt");
    if (apt && static_cast<std::uint8_t>(*apt & 0xFF) == payload_type) return &c;
  }
  return nullptr;
}

ExtendedRtpCapabilities get_extended_rtp_capabilities(const RtpCapabilities& local, const RtpCapabilities& remote) {
  ExtendedRtpCapabilities out;
  for (const auto& lc : local.codecs) {
    // Retransmission codecs are never paired on their own; they are attached to the codec whose
    // payload type their apt names.
    if (is_rtx(lc)) continue;
    // The first match in the router's order wins, and several local codecs may pair with the same
    // router codec.
    const auto rc = std::find_if(remote.codecs.begin(), remote.codecs.end(), [&](const RtpCodecCapability& r) {
      return !is_rtx(r) && match_codecs(lc, r, true);
    });
    if (rc == remote.codecs.end()) continue;
    ExtendedCodec e;
    // Any mime type not starting with audio/, whatever its letter case, is video.
    e.kind = lower(lc.mimeType).starts_with("audio/") ? "audio" : "video";
    e.mimeType = lc.mimeType;
    e.clockRate = lc.clockRate;
    e.channels = lc.channels;
    e.localPayloadType = lc.preferredPayloadType.value_or(96);
    e.remotePayloadType = rc->preferredPayloadType.value_or(96);
    e.localParameters = lc.parameters;
    e.remoteParameters = rc->parameters;
    // Feedback is kept in local order, and only when both sides have a list; an entry must equal a
    // router entry in type and parameter.
    if (lc.rtcpFeedback && rc->rtcpFeedback) {
      for (const auto& f : *lc.rtcpFeedback) {
        if (std::find(rc->rtcpFeedback->begin(), rc->rtcpFeedback->end(), f) != rc->rtcpFeedback->end())
          e.rtcpFeedback.push_back(f);
      }
    }
    // Each side's retransmission codec is looked up by that side's own payload type, since the two
    // numberings can differ.
    if (const auto* rtx = find_rtx_codec(local.codecs, e.localPayloadType)) e.localRtxPayloadType = rtx->preferredPayloadType;
    if (const auto* rtx = find_rtx_codec(remote.codecs, e.remotePayloadType))
      e.remoteRtxPayloadType = rtx->preferredPayloadType;
    out.codecs.push_back(std::move(e));
  }
  for (const auto& lx : local.headerExtensions) {
    const auto rx = std::find_if(remote.headerExtensions.begin(), remote.headerExtensions.end(),
                                 [&](const RtpHeaderExtension& r) { return r.uri == lx.uri; });
    if (rx == remote.headerExtensions.end()) continue;
    // Kind is not compared, and a missing id reads as 1 on either side.
    out.headerExtensions.push_back(ExtendedHeaderExtension{lx.uri, lx.kind, lx.direction, lx.preferredId.value_or(1),
                                                           rx->preferredId.value_or(1), lx.preferredEncrypt});
  }
  return out;
}

void append_recv_codecs(const ExtendedCodec& codec, std::vector<RtpCodecCapability>& out) {
  out.push_back(RtpCodecCapability{codec.mimeType, codec.clockRate, codec.channels, codec.remotePayloadType,
                                   codec.remoteParameters, codec.rtcpFeedback});
  // A retransmission entry needs both sides' numbers, so one-sided retransmission is dropped.
  if (!codec.localRtxPayloadType || !codec.remoteRtxPayloadType) return;
  const std::string_view mime = codec.mimeType;
  RtpCodecCapability rtx;
  // The retransmission mime keeps the media type: "video/VP8" becomes "video/rtx".
  rtx.mimeType = std::string(mime.substr(0, mime.find('/'))) + "/rtx";
  rtx.clockRate = codec.clockRate;
  rtx.preferredPayloadType = codec.remoteRtxPayloadType;
  // apt names the router's payload type of the primary codec, matching the numbering of the entry
  // pushed just before.
  rtx.parameters = RtpCodecParameters{{"apt", codec.remotePayloadType}};
  out.push_back(std::move(rtx));
}

RtpCapabilities get_recv_rtp_capabilities(const ExtendedRtpCapabilities& extended) {
  RtpCapabilities out;
  out.codecs.reserve(extended.codecs.size() * 2);
  for (const auto& c : extended.codecs) append_recv_codecs(c, out.codecs);
  out.headerExtensions.reserve(extended.headerExtensions.size());
  for (const auto& x : extended.headerExtensions) {
    // The router's id is announced, not the local one.
    out.headerExtensions.push_back(RtpHeaderExtension{x.kind, x.uri, x.remoteId, x.encrypt, x.direction});
  }
  return out;
}

}  // namespace teleop::sdk::ortc
