/*
 * Writes an attribute value as the text that console lines and masks show, appending into a
 * caller's buffer so whole lines are built without extra temporaries.
 */
#include "sdk/tracer/attributes.hpp"

#include <charconv>

#include "util/text.hpp"

namespace teleop::sdk {

void append_attribute_value_text(std::string& out, const AttributeValue& v) {
  switch (v.kind()) {
    case AttributeValue::Kind::Text:
    case AttributeValue::Kind::Json: out += v.text(); return;
    case AttributeValue::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case AttributeValue::Kind::Int: {
      // Twenty-four bytes fit any int64 in decimal, for example "-9223372036854775808", which is
      // 20 characters.
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, v.as_int());
      out.append(buf, r.ptr);
      return;
    }
    case AttributeValue::Kind::Float: out += util::shortest_decimal(v.as_float()); return;
  }
}

std::string attribute_value_text(const AttributeValue& v) {
  std::string out;
  append_attribute_value_text(out, v);
  return out;
}

}  // namespace teleop::sdk
