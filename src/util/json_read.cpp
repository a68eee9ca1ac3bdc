/*
 * Turns JSON text into nlohmann trees and reads typed values out of them, giving every failure a
 * ReadError in one fixed wording. parse and parse_or_error refuse a leading byte-order mark and
 * over-deep nesting before nlohmann sees the text. The scalar readers check which number kind is
 * stored and whether it fits the target type. RecordIn reads a record given as an object or an
 * array by field index, and visit_detail builds the error texts that visit_record returns.
 * describe and invalid_type supply the shared "invalid type: X, expected Y" wording.
 */
#include "util/json_read.hpp"

#include <fmt/format.h>

#include <limits>

#include "util/json_write.hpp"
#include "util/text.hpp"

namespace teleop::util::json {
namespace {

using JsonType = nlohmann::detail::value_t;

// Deeper nesting than this is refused before parsing: the tree would be
// written and destroyed recursively, and no record of ours nests this deep.
constexpr int kMaxDepth = 128;

// Scans the raw text once and counts open brackets outside string literals, so a text nested
// deeper than kMaxDepth is refused before any tree is built. Inside a string, a backslash makes
// the next character literal, so an escaped quote does not end the string and brackets inside
// strings are not counted. Closing brackets only lower the count; the parser judges whether they
// match.
bool nesting_ok(std::string_view text) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Fails on the 129th level, so exactly kMaxDepth nested openings are still accepted.
      if (++depth > kMaxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

ReadError invalid_value(const nlohmann::json& v, std::string_view expected) {
  return ReadError{fmt::format("invalid value: {}, expected {}", describe(v), expected)};
}

// nlohmann may hold a non-negative integer as number_unsigned or as number_integer, so both kinds
// are accepted, while a float, even 30.0, is a type error. For u8, 300 gives "invalid value:
// integer `300`, expected u8", and -1 gives the same wording with `-1`.
template <class U>
[[nodiscard]] Read<U> read_unsigned(const nlohmann::json& v, std::string_view name) {
  if (v.type() == JsonType::number_unsigned) {
    const auto x = v.get<std::uint64_t>();
    if (x > std::numeric_limits<U>::max()) return std::unexpected(invalid_value(v, name));
    return static_cast<U>(x);
  }
  if (v.type() == JsonType::number_integer) {
    const auto x = v.get<std::int64_t>();
    // The sign test comes first so that the cast to uint64 never turns a negative into a huge
    // positive.
    if (x < 0 || static_cast<std::uint64_t>(x) > std::numeric_limits<U>::max())
      return std::unexpected(invalid_value(v, name));
    return static_cast<U>(x);
  }
  return std::unexpected(invalid_type(v, name));
}

}  // namespace

std::string describe(const nlohmann::json& v, NullWord null_word) {
  switch (v.type()) {
    case JsonType::null:
    case JsonType::discarded: return null_word == NullWord::Unit ? "unit value" : "null";
    case JsonType::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case JsonType::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case JsonType::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case JsonType::number_float: return fmt::format("floating point `{}`", format_double(v.get<double>()));
    case JsonType::string: return "string " + util::quoted(v.get_ref<const std::string&>());
    case JsonType::array:
    case JsonType::binary: return "sequence";
    case JsonType::object: return "map";
  }
  return "null";
}

ReadError invalid_type(const nlohmann::json& v, std::string_view expected, NullWord null_word) {
  return ReadError{fmt::format("invalid type: {}, expected {}", describe(v, null_word), expected)};
}

std::optional<nlohmann::json> parse(std::string_view text) {
  // nlohmann skips a leading byte-order mark; it is not JSON white space, so
  // such a text is not exactly one JSON value.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  if (!nesting_ok(text)) return std::nullopt;
  // With allow_exceptions false and no callback, a syntax error yields a discarded value instead
  // of throwing.
  nlohmann::json v = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

Read<nlohmann::json> parse_or_error(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(ReadError{"a byte-order mark is not JSON"});
  if (!nesting_ok(text)) {
    return std::unexpected(ReadError{fmt::format("nested deeper than {} levels", kMaxDepth)});
  }
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = e.what();
    if (what.starts_with("[json.exception.")) {
      const auto end = what.find("] ");
      if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::unexpected(ReadError{std::string(what)});
  }
}

Read<std::uint64_t> read_u64(const nlohmann::json& v) { return read_unsigned<std::uint64_t>(v, "u64"); }
Read<std::uint32_t> read_u32(const nlohmann::json& v) { return read_unsigned<std::uint32_t>(v, "u32"); }
Read<std::uint16_t> read_u16(const nlohmann::json& v) { return read_unsigned<std::uint16_t>(v, "u16"); }
Read<std::uint8_t> read_u8(const nlohmann::json& v) { return read_unsigned<std::uint8_t>(v, "u8"); }

// Both integer kinds are accepted. A number_unsigned above INT64_MAX, such as 9223372036854775808,
// is an invalid value and does not wrap to a negative.
Read<std::int64_t> read_i64(const nlohmann::json& v) {
  if (v.type() == JsonType::number_integer) return v.get<std::int64_t>();
  if (v.type() == JsonType::number_unsigned) {
    const auto x = v.get<std::uint64_t>();
    if (x > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(invalid_value(v, "i64"));
    return static_cast<std::int64_t>(x);
  }
  return std::unexpected(invalid_type(v, "i64"));
}

// read_i64's error passes through unchanged, so a bad value reads as "expected i64".
Read<std::optional<std::int64_t>> opt_i64_from_value(const nlohmann::json& v) {
  if (v.is_null()) return std::nullopt;
  auto x = read_i64(v);
  if (!x) return std::unexpected(x.error());
  return *x;
}

// Integers keep their exact decimal text, so 12 becomes "12"; floats, booleans, arrays and objects
// are type errors.
Read<std::optional<std::string>> timestamp_text_from_value(const nlohmann::json& v) {
  switch (v.type()) {
    case JsonType::null: return std::nullopt;
    case JsonType::string: return v.get<std::string>();
    case JsonType::number_integer: return fmt::format("{}", v.get<std::int64_t>());
    case JsonType::number_unsigned: return fmt::format("{}", v.get<std::uint64_t>());
    default: return std::unexpected(invalid_type(v, "a string or integer timestamp, or null"));
  }
}

Read<double> read_f64(const nlohmann::json& v) {
  if (v.is_number()) return v.get<double>();
  return std::unexpected(invalid_type(v, "f64"));
}

Read<bool> read_bool(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return std::unexpected(invalid_type(v, "a boolean"));
}

Read<std::string> read_string(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::unexpected(invalid_type(v, "a string"));
}

// The first non-string element ends the read with its own type error, and no partial list is
// returned.
Read<std::vector<std::string>> read_string_list(const nlohmann::json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto s = read_string(item);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// The first value that is not a number ends the read.
Read<std::map<std::string, double>> read_f64_map(const nlohmann::json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  std::map<std::string, double> out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto x = read_f64(it.value());
    if (!x) return std::unexpected(x.error());
    out.emplace(it.key(), *x);
  }
  return out;
}

// Returns the index of the first exact, case-sensitive match. On no match, the expected part
// depends on how many words there are: with hold and torque_off it is "expected `hold` or
// `torque_off`", and with three or more words it is "expected one of `a`, `b`, `c`".
Read<std::size_t> read_word(const nlohmann::json& v, std::span<const std::string_view> words) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  const auto& s = v.get_ref<const std::string&>();
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == s) return i;
  }
  std::string expected;
  if (words.empty()) {
    expected = "there are no variants";
  } else if (words.size() == 1) {
    expected = fmt::format("expected `{}`", words[0]);
  } else if (words.size() == 2) {
    expected = fmt::format("expected `{}` or `{}`", words[0], words[1]);
  } else {
    expected = "expected one of ";
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i > 0) expected += ", ";
      expected += fmt::format("`{}`", words[i]);
    }
  }
  return std::unexpected(ReadError{fmt::format("unknown variant `{}`, {}", util::lossy_utf8(s), expected)});
}

// Keeps a pointer to v, so the RecordIn must not outlive the value it opened. An object is taken
// as it is. An array may hold fewer elements than there are fields (the rest are found absent
// later) but not more, so 6 elements for 5 fields fails here.
Read<RecordIn> RecordIn::open(const nlohmann::json& v, std::string_view name,
                              std::initializer_list<std::string_view> fields) {
  RecordIn r;
  r.value_ = &v;
  r.name_ = std::string(name);
  r.fields_.assign(fields.begin(), fields.end());
  if (v.is_object()) return r;
  if (v.is_array()) {
    r.array_form_ = true;
    if (v.size() > r.fields_.size())
      return std::unexpected(ReadError{fmt::format("invalid length {}, expected struct {} with {} elements", v.size(),
                                                   r.name_, r.fields_.size())});
    return r;
  }
  return std::unexpected(invalid_type(v, "struct " + r.name_));
}

const nlohmann::json* RecordIn::find(std::size_t index) const {
  if (value_ == nullptr || index >= fields_.size()) return nullptr;
  // In array form, field index i is element i; in object form the field is looked up by its
  // declared name.
  if (array_form_) return index < value_->size() ? &(*value_)[index] : nullptr;
  auto it = value_->find(std::string(fields_[index]));
  return it == value_->end() ? nullptr : &*it;
}

// In array form an absent field means the array was too short, so the error names the length: 3
// elements for a 5-field record gives "invalid length 3, expected struct X with 5 elements".
ReadError RecordIn::missing(std::size_t index) const {
  if (array_form_)
    return ReadError{
        fmt::format("invalid length {}, expected struct {} with {} elements", value_->size(), name_, fields_.size())};
  return ReadError{fmt::format("missing field `{}`", index < fields_.size() ? fields_[index] : "?")};
}

namespace visit_detail {

ReadError duplicate_field(std::string_view key) { return ReadError{fmt::format("duplicate field `{}`", key)}; }
ReadError missing_field(std::string_view key) { return ReadError{fmt::format("missing field `{}`", key)}; }
ReadError too_short(std::size_t count, const VisitSpec& spec) {
  return ReadError{
      fmt::format("invalid length {}, expected struct {} with {} elements", count, spec.name, spec.fields.size())};
}
ReadError too_long(std::size_t count) {
  return ReadError{fmt::format("invalid length {}, expected fewer elements in array", count)};
}

// Returned before any reading when spec.fields is longer than the bitset that visit_record uses to
// mark fields already seen.
ReadError too_many_fields(const VisitSpec& spec) {
  return ReadError{fmt::format("struct {} declares {} fields, more than {} can be read", spec.name, spec.fields.size(),
                               kMaxFields)};
}

}  // namespace visit_detail

}  // namespace teleop::util::json
