#pragma once
// Readers of records from parsed JSON values, with one set of rules for every
// layer: missing keys take their defaults, unknown keys are ignored, of a key
// repeated in the text the last counts (the parser keeps the last), and a
// record may also be an array of its fields in declared order.
//
// Error texts follow one wording throughout:
//   missing field `robot_id`
//   invalid type: floating point `30.0`, expected u32
//   invalid value: integer `-1`, expected u32
//   invalid length 6, expected struct RobotDescriptor with 5 elements
//   unknown variant `fast`, expected one of `hold`, `torque_off`
//
// `visit_record` reads the records of the room stack, whose rules differ from
// `RecordIn` in which error comes first and in their aliases (see there).
#include <nlohmann/json_fwd.hpp>

#include <bitset>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace teleop::util::json {

struct ReadError {
  std::string message;
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

template <class T>
using Read = std::expected<T, ReadError>;

// How a found null is worded: the teleoperation records say "null", the
// room stack's records "unit value".
enum class NullWord : std::uint8_t { Null, Unit };

// "integer `5`", "floating point `30.0`", "string \"x\"", "boolean `true`",
// "null" (or "unit value"), "sequence", "map".
std::string describe(const nlohmann::json& v, NullWord null_word = NullWord::Null);
ReadError invalid_type(const nlohmann::json& v, std::string_view expected, NullWord null_word = NullWord::Null);

// Parses text without throwing; nullopt when it is not exactly one JSON value
// (surrounding white space allowed).
[[nodiscard]] std::optional<nlohmann::json> parse(std::string_view text);
// The same, with the reader's message when the text is refused
// ("syntax error while parsing value - invalid literal; last read: 'x'",
// "line 1, column 2: ..." as the parser words it).
[[nodiscard]] Read<nlohmann::json> parse_or_error(std::string_view text);

// Scalars. Integers refuse numbers written with a fraction or exponent.
[[nodiscard]] Read<std::uint64_t> read_u64(const nlohmann::json& v);
[[nodiscard]] Read<std::uint32_t> read_u32(const nlohmann::json& v);
[[nodiscard]] Read<std::uint16_t> read_u16(const nlohmann::json& v);
[[nodiscard]] Read<std::uint8_t> read_u8(const nlohmann::json& v);
[[nodiscard]] Read<std::int64_t> read_i64(const nlohmann::json& v);
// Null is absent; anything else is `read_i64`.
[[nodiscard]] Read<std::optional<std::int64_t>> opt_i64_from_value(const nlohmann::json& v);
// A time stamp kept as text: null is absent, a string is taken as it is, an
// integer becomes its decimal digits ("-5"); anything else is refused.
[[nodiscard]] Read<std::optional<std::string>> timestamp_text_from_value(const nlohmann::json& v);
[[nodiscard]] Read<double> read_f64(const nlohmann::json& v);  // any JSON number
[[nodiscard]] Read<bool> read_bool(const nlohmann::json& v);
[[nodiscard]] Read<std::string> read_string(const nlohmann::json& v);
[[nodiscard]] Read<std::vector<std::string>> read_string_list(const nlohmann::json& v);
[[nodiscard]] Read<std::map<std::string, double>> read_f64_map(const nlohmann::json& v);
// One of `words` (a unit enum by its wire word); returns the word's index.
[[nodiscard]] Read<std::size_t> read_word(const nlohmann::json& v, std::span<const std::string_view> words);

// A record in either form: an object keyed by field name, or an array of
// fields in declared order. Build it with `open`, then take each field.
class RecordIn {
 public:
  // `name` is the record's name as errors show it ("RobotDescriptor").
  [[nodiscard]] static Read<RecordIn> open(const nlohmann::json& v, std::string_view name,
                             std::initializer_list<std::string_view> fields);

  // The field's value, or nullptr when absent.
  const nlohmann::json* find(std::size_t index) const;

  // A field without a default: absent is an error.
  template <class F>
  [[nodiscard]] auto required(std::size_t index, F&& reader) const -> decltype(reader(std::declval<const nlohmann::json&>())) {
    const nlohmann::json* f = find(index);
    if (f == nullptr) return std::unexpected(missing(index));
    return reader(*f);
  }
  // A field with a default.
  template <class F, class T>
  [[nodiscard]] auto optional(std::size_t index, F&& reader, T fallback) const
      -> decltype(reader(std::declval<const nlohmann::json&>())) {
    const nlohmann::json* f = find(index);
    if (f == nullptr) return fallback;
    return reader(*f);
  }

  ReadError missing(std::size_t index) const;

 private:
  const nlohmann::json* value_ = nullptr;
  std::string name_;
  std::vector<std::string_view> fields_;
  bool array_form_ = false;
};

// One declared field of a record read by `visit_record`.
struct FieldKey {
  std::string_view key;
  std::string_view alias{};  // a second spelling the field may be given under
  bool required = false;
};

struct VisitSpec {
  std::string_view name;  // "PeerData": errors say "struct PeerData"
  std::span<const FieldKey> fields;
  bool short_array = false;  // a shorter array leaves the rest at their defaults
  NullWord null_word = NullWord::Null;
};

namespace visit_detail {
ReadError duplicate_field(std::string_view key);
ReadError missing_field(std::string_view key);
ReadError too_short(std::size_t count, const VisitSpec& spec);
ReadError too_long(std::size_t count);
ReadError too_many_fields(const VisitSpec& spec);  // a record with more fields than this reader can track
inline constexpr std::size_t kMaxFields = 32;
}  // namespace visit_detail

// Reads a record by converting each declared field the moment it is met, with
// `convert(field_index, value) -> Read<void>`; the first failure ends the read.
//   - An object's keys are met in byte order (nlohmann keeps objects sorted),
//     so of several bad values the alphabetically first is reported, and any
//     bad value before a missing key. Unknown keys are skipped; a field given
//     under both its key and its alias is "duplicate field `key`". Missing
//     required fields are then reported in declared order.
//   - An array holds the fields in declared order. Too few elements is
//     "invalid length N, expected struct X with M elements" unless
//     `short_array`; too many is "invalid length N, expected fewer elements
//     in array", once the declared ones have been converted.
//   - Any other value is "invalid type: ..., expected struct X".
// `J` is `nlohmann::json` (the converter may move out of the value) or its
// const form.
template <class J, class F>
Read<void> visit_record(J& v, const VisitSpec& spec, F&& convert) {
  const std::size_t n = spec.fields.size();
  if (n > visit_detail::kMaxFields) return std::unexpected(visit_detail::too_many_fields(spec));
  std::bitset<visit_detail::kMaxFields> given;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      std::size_t i = 0;
      while (i < n && spec.fields[i].key != key && (spec.fields[i].alias.empty() || spec.fields[i].alias != key)) ++i;
      if (i == n) continue;
      if (given[i]) return std::unexpected(visit_detail::duplicate_field(spec.fields[i].key));
      if (auto r = convert(i, it.value()); !r) return r;
      given[i] = true;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (spec.fields[i].required && !given[i]) return std::unexpected(visit_detail::missing_field(spec.fields[i].key));
    }
    return {};
  }
  if (v.is_array()) {
    const std::size_t count = v.size();
    for (std::size_t i = 0; i < n && i < count; ++i) {
      if (auto r = convert(i, v[i]); !r) return r;
    }
    if (count < n) {
      if (!spec.short_array) return std::unexpected(visit_detail::too_short(count, spec));
      for (std::size_t i = count; i < n; ++i) {
        if (spec.fields[i].required) return std::unexpected(visit_detail::missing_field(spec.fields[i].key));
      }
    }
    if (count > n) return std::unexpected(visit_detail::too_long(count));
    return {};
  }
  return std::unexpected(invalid_type(v, "struct " + std::string(spec.name), spec.null_word));
}

}  // namespace teleop::util::json
