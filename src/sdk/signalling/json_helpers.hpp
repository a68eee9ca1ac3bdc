#pragma once
// Small JSON helpers of the room client, its message loop and the meeting:
// picking single values out of a notification's data, and the simulcast
// layers of a local video producer. None of them fails.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace teleop::sdk {

// A JSON string holding a copy of `text`.
nlohmann::json json_string_value(std::string_view text);
// An owned deep copy; absent stays absent.
std::optional<nlohmann::json> json_value_clone(const nlohmann::json* v);
// Compact JSON text (no spaces, map members in key order); a JSON string
// keeps its quotes.
std::string json_value_to_string(const nlohmann::json& v);
std::optional<std::string> json_value_text(const nlohmann::json* v);
// The text, or "{}" when absent.
std::string json_text_or_empty_object(std::optional<std::string> text);
std::optional<std::string> optional_text(const std::string* text);
std::optional<std::string> optional_text(const std::optional<std::string>& text);
// A flag as loosely as servers send it: a boolean; the string "1" or "true"
// in any letter case; a non-zero signed 64-bit integer. Anything else
// (1.0 and "yes" included) is false; no value is absent.
std::optional<bool> json_lenient_bool(const nlohmann::json* v);

// One simulcast layer of a local video track: its rid, a 64-bit value this
// code always leaves 0, and its maximum bitrate in kbit/s (0 when unknown).
struct EncodingSetting {
  std::string rid;
  std::uint64_t reserved = 0;
  std::uint32_t max_bitrate_kbps = 0;
  friend bool operator==(const EncodingSetting&, const EncodingSetting&) = default;
};

namespace meeting {
// The layers of an "encodings" array: elements without a non-empty string
// "rid" are skipped; "maxBitrate" must be an integer from 0 to 2^64 - 1,
// which becomes kbit/s rounded down and kept to its low 32 bits; any other
// bitrate reads as 0.
std::vector<EncodingSetting> read_encoding_layers(std::span<const nlohmann::json> elements);
}  // namespace meeting

}  // namespace teleop::sdk

namespace teleop::sdk {
// The "headerExtensions" member of RTP parameters, when `v` is an object
// holding one.
const nlohmann::json* find_header_extensions(const nlohmann::json& v);

// Lenient readers of the server's values that SDP is written from: a wrong
// type reads as absent, so the caller's default stands.
// The member `key` of an object, else nothing.
const nlohmann::json* json_member(const nlohmann::json& v, std::string_view key);
// A JSON string that cannot break an SDP line (no CR, LF or NUL), else nothing.
std::optional<std::string_view> sdp_line_text(const nlohmann::json* v);
// A JSON number holding a non-negative integer below 2^64, else nothing.
std::optional<std::uint64_t> json_unsigned(const nlohmann::json* v);
// A notification's integer member: a JSON integer of 0 or more as it is;
// absent, negative, a float (2.0 included), a string or anything else is 0.
std::uint64_t json_unsigned_or_zero(const nlohmann::json* v) noexcept;
}  // namespace teleop::sdk
