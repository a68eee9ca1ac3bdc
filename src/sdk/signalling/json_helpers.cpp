/*
 * Reads single values out of server JSON without throwing. Each reader takes a pointer that is
 * null for a missing member, and maps absence or a wrong type to nullopt, false or 0. The text
 * writers copy values or print them through util::json::dump. read_encoding_layers builds
 * simulcast layers from an encodings array, and the SDP readers refuse any string that could end
 * or split a line.
 */
#include "sdk/signalling/json_helpers.hpp"

#include <cmath>
#include <limits>

#include "util/json_write.hpp"

namespace teleop::sdk {

nlohmann::json json_string_value(std::string_view text) { return nlohmann::json(std::string(text)); }

std::optional<nlohmann::json> json_value_clone(const nlohmann::json* v) {
  if (v == nullptr) return std::nullopt;
  return *v;
}

std::string json_value_to_string(const nlohmann::json& v) { return util::json::dump(v); }

std::optional<std::string> json_value_text(const nlohmann::json* v) {
  if (v == nullptr) return std::nullopt;
  return util::json::dump(*v);
}

std::string json_text_or_empty_object(std::optional<std::string> text) {
  if (!text) return "{}";
  return std::move(*text);
}

std::optional<std::string> optional_text(const std::string* text) {
  if (text == nullptr) return std::nullopt;
  return *text;
}

std::optional<std::string> optional_text(const std::optional<std::string>& text) { return text; }

std::optional<bool> json_lenient_bool(const nlohmann::json* v) {
  if (v == nullptr) return std::nullopt;
  using T = nlohmann::json::value_t;
  switch (v->type()) {
    case T::boolean: return v->get<bool>();
    case T::string: {
      const auto& s = v->get_ref<const std::string&>();
      // "1" is the only digit string accepted; "0", "2" and " 1" all fall through to false.
      if (s == "1") return true;
      // Only a four-character string can spell true, so the loop below compares in place with
      // ASCII letters folded to lower case: "TRUE" and "tRuE" pass, while "true " fails on its
      // length.
      if (s.size() != 4) return false;
      static constexpr std::string_view kTrue = "true";
      for (std::size_t i = 0; i < 4; ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kTrue[i]) return false;
      }
      return true;
    }
    // Any non-zero value counts, negative ones included: -1 reads true.
    case T::number_integer: return v->get<std::int64_t>() != 0;
    // A value above the signed 64-bit maximum, e.g. 2^63, reads false, which keeps to the header's
    // signed range.
    case T::number_unsigned:
      return v->get<std::uint64_t>() != 0 &&
             v->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    default: return false;
  }
}

namespace meeting {

std::vector<EncodingSetting> read_encoding_layers(std::span<const nlohmann::json> elements) {
  std::vector<EncodingSetting> out;
  for (const auto& e : elements) {
    if (!e.is_object()) continue;
    const auto rid = e.find("rid");
    if (rid == e.end() || !rid->is_string() || rid->get_ref<const std::string&>().empty()) continue;
    std::uint32_t kbps = 0;
    const auto bitrate = e.find("maxBitrate");
    if (bitrate != e.end()) {
      std::optional<std::uint64_t> bps;
      // Non-negative literals parse as unsigned, and the signed branch covers values built in
      // code. A float such as 2500000.0 leaves bps empty, so the rate is 0.
      if (bitrate->is_number_unsigned()) {
        bps = bitrate->get<std::uint64_t>();
      } else if (bitrate->is_number_integer() && bitrate->get<std::int64_t>() >= 0) {
        bps = static_cast<std::uint64_t>(bitrate->get<std::int64_t>());
      }
      // Only statistics read the rate, so a quotient beyond 32 bits keeps
      // its low bits rather than saturating.
      if (bps) kbps = static_cast<std::uint32_t>(*bps / 1000);
    }
    out.push_back(EncodingSetting{rid->get<std::string>(), 0, kbps});
  }
  return out;
}

}  // namespace meeting
}  // namespace teleop::sdk

namespace teleop::sdk {

const nlohmann::json* find_header_extensions(const nlohmann::json& v) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find("headerExtensions");
  return it == v.end() ? nullptr : &*it;
}

}  // namespace teleop::sdk

namespace teleop::sdk {

const nlohmann::json* json_member(const nlohmann::json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::optional<std::string_view> sdp_line_text(const nlohmann::json* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const auto& s = v->get_ref<const std::string&>();
  // The three-character view keeps the NUL; a plain literal would end at it and miss embedded zero
  // bytes.
  if (s.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return std::nullopt;
  // The view points into the JSON value and is valid only while that value lives unchanged.
  return std::string_view(s);
}

std::optional<std::uint64_t> json_unsigned(const nlohmann::json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    const auto i = v->get<std::int64_t>();
    return i < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(i));
  }
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // The bound is exclusive because converting 2^64 or more to uint64 is undefined. The floor
    // test rejects 2.5, and NaN fails the first test; 3.0 reads as 3.
    if (d >= 0 && d < 18446744073709551616.0 && std::floor(d) == d) return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

std::uint64_t json_unsigned_or_zero(const nlohmann::json* v) noexcept {
  if (v == nullptr) return 0;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    const auto i = v->get<std::int64_t>();
    return i < 0 ? 0 : static_cast<std::uint64_t>(i);
  }
  return 0;
}

}  // namespace teleop::sdk
