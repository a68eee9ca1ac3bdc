/*
 * Writes nlohmann trees and single scalars as JSON text by hand, in compact or indented form.
 * write_value switches on the value's type, recurses into arrays and objects, and calls the public
 * append_* functions for numbers and strings. dump, dump_pretty and append are thin entries that
 * choose the indent: 0 for compact text, 2 for pretty text. Strings are checked as UTF-8 and, when
 * invalid, passed through lossy_utf8 before escaping.
 */
#include "util/json_write.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "util/text.hpp"

namespace teleop::util::json {
namespace {

void append_escaped_valid(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

template <class J>
void write_value(std::string& out, const J& v, int indent, int depth);

void newline(std::string& out, int indent, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent * depth), ' ');
}

template <class J>
void write_value(std::string& out, const J& v, int indent, int depth) {
  using T = nlohmann::detail::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: out += "null"; return;
    case T::boolean: out += v.template get<bool>() ? "true" : "false"; return;
    case T::number_integer: append_int(out, v.template get<std::int64_t>()); return;
    case T::number_unsigned: append_uint(out, v.template get<std::uint64_t>()); return;
    case T::number_float: append_double(out, v.template get<double>()); return;
    case T::string: append_string(out, v.template get_ref<const std::string&>()); return;
    case T::binary: {
      // Not produced by this library; written as an array of byte values.
      out += '[';
      bool first = true;
      for (auto b : v.get_binary()) {
        if (!first) out += ',';
        first = false;
        append_uint(out, b);
      }
      out += ']';
      return;
    }
    case T::array: {
      // Empty containers return early, so pretty output gives [] and {} with no newline inside.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        if (indent > 0) newline(out, indent, depth + 1);
        write_value(out, item, indent, depth + 1);
      }
      // The closing bracket goes back to the container's own depth, one level less than its items.
      if (indent > 0) newline(out, indent, depth);
      out += ']';
      return;
    }
    case T::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent > 0) newline(out, indent, depth + 1);
        append_string(out, it.key());
        out += indent > 0 ? ": " : ":";
        write_value(out, it.value(), indent, depth + 1);
      }
      if (indent > 0) newline(out, indent, depth);
      out += '}';
      return;
    }
  }
  out += "null";
}

}  // namespace

void append_uint(std::string& out, unsigned long long v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_int(std::string& out, long long v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Splits the scientific text into a sign, a digit string without the point and a decimal exponent.
// It then lays the digits out in fixed form for exponents -5..15 and in scientific form otherwise.
// Traces: 100 is "1e+02", with digits "1" and exp 2, and is written "100.0"; 123.45 is
// "1.2345e+02" and is written "123.45"; 1.5e-7 is written "1.5e-7".
void append_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits in scientific form, e.g. "-1.5e-07".
  char sci[40];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[24];
  std::size_t nd = 0;
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') digits[nd++] = *p;
  }
  int exp = 0;
  // from_chars does not accept a leading '+', so it is skipped; a '-' is parsed as part of the
  // number.
  if (p < r.ptr) std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), r.ptr, exp);
  if (exp >= -5 && exp <= 15) {
    if (exp >= 0) {
      const std::size_t int_len = static_cast<std::size_t>(exp) + 1;
      // All the digits lie before the point, so zeros pad the integer part and ".0" is added to
      // keep the text a float.
      if (nd <= int_len) {
        out.append(digits, nd);
        out.append(int_len - nd, '0');
        out += ".0";
      } else {
        out.append(digits, int_len);
        out += '.';
        out.append(digits + int_len, nd - int_len);
      }
    } else {
      // A negative exponent such as -3 gives "0." and two zeros before the digits, so 0.001 is
      // written "0.001".
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(digits, nd);
    }
    return;
  }
  out += digits[0];
  if (nd > 1) {
    out += '.';
    out.append(digits + 1, nd - 1);
  }
  out += 'e';
  // The exponent is written without '+' or leading zeros, for example e21 or e-7.
  append_int(out, exp);
}

std::string format_double(double v) {
  std::string s;
  append_double(s, v);
  return s;
}

void append_string(std::string& out, std::string_view text) {
  out += '"';
  if (util::is_valid_utf8(text)) {
    append_escaped_valid(out, text);
  } else {
    append_escaped_valid(out, util::lossy_utf8(text));
  }
  out += '"';
}

void append(std::string& out, const Map& v) { write_value(out, v, 0, 0); }
void append(std::string& out, const Record& v) { write_value(out, v, 0, 0); }

std::string dump(const Map& v) {
  std::string s;
  write_value(s, v, 0, 0);
  return s;
}
std::string dump(const Record& v) {
  std::string s;
  write_value(s, v, 0, 0);
  return s;
}
std::string dump_pretty(const Map& v) {
  std::string s;
  write_value(s, v, 2, 0);
  return s;
}
std::string dump_pretty(const Record& v) {
  std::string s;
  write_value(s, v, 2, 0);
  return s;
}

}  // namespace teleop::util::json
