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
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace teleop::json {

struct ReadError {
  std::string message;
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

template <class T>
using Read = std::expected<T, ReadError>;

// "integer `5`", "floating point `30.0`", "string \"x\"", "boolean `true`",
// "null", "sequence", "map".
std::string describe(const nlohmann::json& v);
ReadError invalid_type(const nlohmann::json& v, std::string_view expected);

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

}  // namespace teleop::json
