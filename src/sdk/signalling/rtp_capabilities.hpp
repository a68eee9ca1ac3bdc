#pragma once
// Which RTP media a party can send and receive, as exchanged with the SFU:
// the router's capabilities are read from its answer, the receive
// capabilities written into the join request.
//
// An absent optional is a state of its own: absent `channels` is not 0,
// absent `rtcpFeedback` not an empty list, absent `parameters` not an empty
// map. Parameters keep their JSON types (the integer 1 and the string "1"
// differ). Field names are the JSON keys.
//
// Reading follows the room stack's rule set (see `json::visit_record`):
// widths are named "u8", "u16" and "u32", and a found null is a "unit value".
// Writing emits every declared key, null for an absent one, keys in byte
// order.
#include <nlohmann/json.hpp>  // full type: codec parameters are nlohmann::json::object_t

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json_read.hpp"
#include "util/json_write.hpp"

namespace teleop::sdk {

// Codec parameters: name to the JSON value it was given as.
using RtpCodecParameters = nlohmann::json::object_t;

struct RtcpFeedback {
  std::string type;                      // "nack", "transport-cc", ...
  std::optional<std::string> parameter;  // "pli", "fir", ...

  static util::json::Read<RtcpFeedback> from_value(const nlohmann::json& v);
  util::json::Map to_value() const;
  friend bool operator==(const RtcpFeedback&, const RtcpFeedback&) = default;
};

struct RtpCodecCapability {
  std::string mimeType;  // letter case as given; compared lower-cased
  std::uint32_t clockRate = 0;
  std::optional<std::uint32_t> channels;
  std::optional<std::uint8_t> preferredPayloadType;
  std::optional<RtpCodecParameters> parameters;
  std::optional<std::vector<RtcpFeedback>> rtcpFeedback;

  static util::json::Read<RtpCodecCapability> from_value(const nlohmann::json& v);
  util::json::Map to_value() const;
  friend bool operator==(const RtpCodecCapability&, const RtpCodecCapability&) = default;
};

struct RtpHeaderExtension {
  std::optional<std::string> kind;  // "audio" or "video" in practice; not checked
  std::string uri;
  std::optional<std::uint16_t> preferredId;
  std::optional<bool> preferredEncrypt;
  std::optional<std::string> direction;  // "sendrecv", ...; not checked

  static util::json::Read<RtpHeaderExtension> from_value(const nlohmann::json& v);
  util::json::Map to_value() const;
  friend bool operator==(const RtpHeaderExtension&, const RtpHeaderExtension&) = default;
};

struct RtpCapabilities {
  std::vector<RtpCodecCapability> codecs;
  std::vector<RtpHeaderExtension> headerExtensions;

  static util::json::Read<RtpCapabilities> from_value(const nlohmann::json& v);
  util::json::Map to_value() const;
  friend bool operator==(const RtpCapabilities&, const RtpCapabilities&) = default;
};

// The lists, each element by its record's rules; the first bad element fails
// the list.
util::json::Read<std::vector<RtpCodecCapability>> read_codec_list(const nlohmann::json& v);
util::json::Read<std::vector<RtpHeaderExtension>> read_header_extension_list(const nlohmann::json& v);
// Null is absent.
util::json::Read<std::optional<std::vector<RtcpFeedback>>> read_feedback_list(const nlohmann::json& v);

}  // namespace teleop::sdk
