#pragma once
// Field converters shared by the readers of the room stack's records. Each
// stores a JSON value into its field or returns the reading error; a found
// null is worded "unit value". The value is taken by reference so that a
// reader that owns its document can move texts and values out of it.
#include <nlohmann/json.hpp>  // full type: the field readers are inline code on values

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "util/json_read.hpp"

namespace teleop::sdk::field {

using util::json::Read;

inline constexpr util::json::NullWord kNull = util::json::NullWord::Unit;

inline std::unexpected<util::json::ReadError> refuse(const nlohmann::json& v, std::string_view expected) {
  return std::unexpected(util::json::invalid_type(v, expected, kNull));
}

template <class J>
void take(J& from, std::string& to) {
  if constexpr (std::is_const_v<J>) {
    to = from.template get_ref<const std::string&>();
  } else {
    to = std::move(from.template get_ref<std::string&>());
  }
}

template <class J>
void take(J& from, nlohmann::json& to) {
  if constexpr (std::is_const_v<J>) {
    to = from;
  } else {
    to = std::move(from);
  }
}

template <class J>
Read<void> text(J& v, std::string& out) {
  if (!v.is_string()) return refuse(v, "a string");
  take(v, out);
  return {};
}

template <class J>
Read<void> opt_text(J& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return refuse(v, "a string");
  take(v, out.emplace());
  return {};
}

// Any JSON value, null included.
template <class J>
Read<void> value(J& v, nlohmann::json& out) {
  take(v, out);
  return {};
}

template <class J>
Read<void> opt_value(J& v, std::optional<nlohmann::json>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  take(v, out.emplace());
  return {};
}

inline Read<void> boolean(const nlohmann::json& v, bool& out) {
  if (!v.is_boolean()) return refuse(v, "a boolean");
  out = v.get<bool>();
  return {};
}

inline Read<void> opt_boolean(const nlohmann::json& v, std::optional<bool>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  return boolean(v, out.emplace());
}

inline Read<void> opt_f64(const nlohmann::json& v, std::optional<double>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_number()) return refuse(v, "f64");
  out = v.get<double>();
  return {};
}

inline Read<void> opt_i64(const nlohmann::json& v, std::optional<std::int64_t>& out) {
  auto r = util::json::opt_i64_from_value(v);
  if (!r) return std::unexpected(r.error());
  out = *r;
  return {};
}

inline Read<void> timestamp_text(const nlohmann::json& v, std::optional<std::string>& out) {
  auto r = util::json::timestamp_text_from_value(v);
  if (!r) return std::unexpected(r.error());
  out = std::move(*r);
  return {};
}

// Unsigned integers of a width, by the landed readers ("u8", "u16", "u32").
template <class U>
Read<void> unsigned_int(const nlohmann::json& v, U& out) {
  static_assert(std::is_same_v<U, std::uint8_t> || std::is_same_v<U, std::uint16_t> ||
                std::is_same_v<U, std::uint32_t>);
  Read<U> r;
  if constexpr (std::is_same_v<U, std::uint8_t>) {
    if (v.is_null()) return refuse(v, "u8");
    r = util::json::read_u8(v);
  } else if constexpr (std::is_same_v<U, std::uint16_t>) {
    if (v.is_null()) return refuse(v, "u16");
    r = util::json::read_u16(v);
  } else {
    if (v.is_null()) return refuse(v, "u32");
    r = util::json::read_u32(v);
  }
  if (!r) return std::unexpected(r.error());
  out = *r;
  return {};
}

template <class U>
Read<void> opt_unsigned_int(const nlohmann::json& v, std::optional<U>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  return unsigned_int(v, out.emplace());
}

}  // namespace teleop::sdk::field
