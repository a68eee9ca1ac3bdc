#pragma once
// Attributes of tracer calls: a map iterated in ascending byte order of the
// keys, with five kinds of value.
#include <bit>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace teleop::sdk {

class AttributeValue {
 public:
  enum class Kind : std::uint8_t { Text = 0, Bool = 1, Int = 2, Float = 3, Json = 4 };

  static AttributeValue Text(std::string text) { return {Kind::Text, std::move(text)}; }
  static AttributeValue Bool(bool v) { return {Kind::Bool, {}, v ? 1 : 0}; }
  static AttributeValue Int(std::int64_t v) { return {Kind::Int, {}, v}; }
  static AttributeValue Float(double v) { return {Kind::Float, {}, 0, v}; }
  // A text holding JSON (not checked here).
  static AttributeValue Json(std::string text) { return {Kind::Json, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The text of a Text or Json value; empty for the others.
  const std::string& text() const { return text_; }
  bool as_bool() const { return int_ != 0; }
  std::int64_t as_int() const { return int_; }
  double as_float() const { return float_; }

  friend bool operator==(const AttributeValue& a, const AttributeValue& b) {
    // Bitwise for floats, so that NaN attributes compare equal to themselves.
    return a.kind_ == b.kind_ && a.text_ == b.text_ && a.int_ == b.int_ &&
           std::bit_cast<std::uint64_t>(a.float_) == std::bit_cast<std::uint64_t>(b.float_);
  }

 private:
  AttributeValue(Kind k, std::string t, std::int64_t i = 0, double f = 0) : kind_(k), text_(std::move(t)), int_(i), float_(f) {}
  Kind kind_;
  std::string text_;
  std::int64_t int_;
  double float_;
};

using Attributes = std::map<std::string, AttributeValue, std::less<>>;

inline constexpr std::string_view kComponentKey = "component";

}  // namespace teleop::sdk

namespace teleop::sdk {

// The text of a value as lines and masks show it: Text and Json as they are,
// "true"/"false", decimal integers, and floats as their shortest round-trip
// digits written out without an exponent ("2", "0.00000015", "-0", "NaN",
// "inf"). Not the JSON writer's form, which keeps "2.0" and exponents.
std::string attribute_value_text(const AttributeValue& v);
void append_attribute_value_text(std::string& out, const AttributeValue& v);

}  // namespace teleop::sdk
