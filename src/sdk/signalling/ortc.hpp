#pragma once
// Pairing the local RTP capabilities with the SFU router's, and the receive
// capabilities announced in the join request. Pure functions: they copy what
// they keep and never change their arguments.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/signalling/rtp_capabilities.hpp"

namespace teleop::sdk::ortc {

// One local codec that found a router partner, with both sides' numbers.
struct ExtendedCodec {
  std::string kind;  // "audio" or "video"
  std::string mimeType;
  std::uint32_t clockRate = 0;
  std::optional<std::uint32_t> channels;
  std::uint8_t localPayloadType = 96;
  std::uint8_t remotePayloadType = 96;
  std::optional<std::uint8_t> localRtxPayloadType;
  std::optional<std::uint8_t> remoteRtxPayloadType;
  std::optional<RtpCodecParameters> localParameters;
  std::optional<RtpCodecParameters> remoteParameters;
  std::vector<RtcpFeedback> rtcpFeedback;  // both sides' common entries
  friend bool operator==(const ExtendedCodec&, const ExtendedCodec&) = default;
};

struct ExtendedHeaderExtension {
  std::string uri;
  std::optional<std::string> kind;
  std::optional<std::string> direction;
  std::uint16_t localId = 1;
  std::uint16_t remoteId = 1;
  std::optional<bool> encrypt;
  friend bool operator==(const ExtendedHeaderExtension&, const ExtendedHeaderExtension&) = default;
};

// Both lists in the local capabilities' order.
struct ExtendedRtpCapabilities {
  std::vector<ExtendedCodec> codecs;
  std::vector<ExtendedHeaderExtension> headerExtensions;
  friend bool operator==(const ExtendedRtpCapabilities&, const ExtendedRtpCapabilities&) = default;
};

struct H264ProfileLevelId {
  std::uint8_t profile_idc = 0;
  std::uint8_t profile_iop = 0;
  std::uint8_t level_idc = 0;
  friend bool operator==(const H264ProfileLevelId&, const H264ProfileLevelId&) = default;
};

// What the media stack offers when the WebRTC adapter reports nothing: opus,
// VP8 and H264 without retransmission codecs, and the mid extension for
// audio and video. A new value on every call.
RtpCapabilities default_rtp_capabilities();

// Whether `a` and `b` are the same codec: mime type (any letter case), clock
// rate and opus channels (absent counts as 2); `strict` also compares an
// H264 profile and packetization mode.
bool match_codecs(const RtpCodecCapability& a, const RtpCodecCapability& b, bool strict);

// The first six characters (after trimming white space) as three hex bytes.
std::optional<H264ProfileLevelId> parse_h264_profile_level_id(std::string_view text);

// The first "/rtx" codec whose integer "apt" has `payload_type` as its low
// eight bits; nullptr when none.
const RtpCodecCapability* find_rtx_codec(std::span<const RtpCodecCapability> codecs, std::uint8_t payload_type);

ExtendedRtpCapabilities get_extended_rtp_capabilities(const RtpCapabilities& local, const RtpCapabilities& remote);

// In the router's numbering: remote payload types and extension ids.
RtpCapabilities get_recv_rtp_capabilities(const ExtendedRtpCapabilities& extended);
// The receive codec of one extended codec, and its retransmission codec when
// both sides have one.
void append_recv_codecs(const ExtendedCodec& codec, std::vector<RtpCodecCapability>& out);

}  // namespace teleop::sdk::ortc
