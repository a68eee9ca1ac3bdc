/*
 * Counts the bytes a JSON tree would take as compact text by walking it, without writing anything.
 * Walk::add recurses through the tree and adds the length of each scalar, key and piece of
 * punctuation to a running total. It stops as soon as the total passes the limit.
 * encoded_size_within runs one walk and returns that total.
 */
#include "util/json_size.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace teleop::util::json {

namespace {

// "-1.7976931348623157e+308" and its like: the longest shortest-form double.
constexpr std::size_t kLongestDouble = 25;

// Decimal digit count: 0 gives 1, 100 gives 3, and UINT64_MAX gives 20.
std::size_t digits(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// An upper bound on the quoted text: two bytes per short escape, six for other control bytes and
// three per byte above 0x7F. For example, the three characters a, newline, b count 2 + 1 + 2 + 1 =
// 6.
std::size_t string_size(const std::string& s) {
  std::size_t n = 2;  // the quotes
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      n += 2;
    } else if (u < 0x20) {
      n += 6;  // \u00XX
    } else if (u >= 0x80) {
      n += 3;  // at most U+FFFD's three bytes for a byte of invalid UTF-8
    } else {
      n += 1;
    }
  }
  return n;
}

struct Walk {
  std::size_t limit;
  std::size_t total = 0;

  // False once the count has passed the limit (or the nesting is too deep).
  bool add(const nlohmann::json& v, std::size_t depth) {
    if (depth > kMaxMeasuredDepth) return over();
    switch (v.type()) {
      case nlohmann::json::value_t::object: {
        // Two braces plus one comma between each pair of members, so three members add 2 + 2 = 4.
        total += 2 + (v.empty() ? 0 : v.size() - 1);  // braces and commas
        if (total > limit) return false;
        for (auto it = v.begin(); it != v.end(); ++it) {
          total += string_size(it.key()) + 1;  // and the colon
          if (total > limit) return false;
          if (!add(it.value(), depth + 1)) return false;
        }
        return total <= limit;
      }
      case nlohmann::json::value_t::array: {
        total += 2 + (v.empty() ? 0 : v.size() - 1);
        if (total > limit) return false;
        for (const auto& e : v) {
          if (!add(e, depth + 1)) return false;
        }
        return total <= limit;
      }
      case nlohmann::json::value_t::string: total += string_size(v.get_ref<const std::string&>()); break;
      case nlohmann::json::value_t::binary: total += 2 + 4 * v.get_binary().size(); break;
      case nlohmann::json::value_t::boolean: total += v.get<bool>() ? 4 : 5; break;
      case nlohmann::json::value_t::number_unsigned: total += digits(v.get<std::uint64_t>()); break;
      case nlohmann::json::value_t::number_integer: {
        const auto i = v.get<std::int64_t>();
        // The negation is done in unsigned arithmetic, so INT64_MIN counts 1 + 19 = 20 without
        // signed overflow.
        total += i < 0 ? 1 + digits(0 - static_cast<std::uint64_t>(i)) : digits(static_cast<std::uint64_t>(i));
        break;
      }
      case nlohmann::json::value_t::number_float: total += kLongestDouble; break;
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded: total += 4; break;
    }
    return total <= limit;
  }

  // Forces the total above the limit, so a caller sees "too deep" as "too large".
  bool over() {
    total = limit + 1;
    return false;
  }
};

}  // namespace

std::size_t encoded_size_within(const nlohmann::json& value, std::size_t limit) noexcept {
  Walk w{limit};
  w.add(value, 0);
  return w.total;
}

}  // namespace teleop::util::json
