/*
 * Implements UTF-8-aware trimming, validation, lossy repair and quoting. Every routine walks the
 * text with utf8_seq, which either measures one valid sequence or reports how many bytes form a
 * maximal invalid prefix, and decode_at then turns a measured sequence into a code point. Quoting
 * first repairs the text with lossy_utf8, so its loop only meets valid sequences. A sorted table
 * of code point ranges decides which characters quoted writes as escapes. The remaining helpers
 * trim by fixed byte sets or format numbers with fmt and to_chars.
 */
#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>

namespace teleop::util {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 with `consumed` set to the
// length of the maximal invalid prefix to replace by one U+FFFD.
std::size_t utf8_seq(std::string_view s, std::size_t i, std::size_t& consumed) {
  // lo and hi narrow only the second byte. An E0 lead needs A0 or above and an F0 lead needs 90 or
  // above, which rules out overlong forms. After ED the byte must be at most 9F, which rules out
  // surrogates, and after F4 at most 8F, which keeps within U+10FFFF.
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    need = 2;
  } else if (b == 0xED) {
    need = 2, hi = 0x9F;
  } else if (b == 0xF0) {
    need = 3, lo = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    need = 3;
  } else if (b == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5 and above can never start a sequence, so each is replaced
    // alone.
    consumed = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      // A sequence cut off by the end of the text: "\xE2\x82" at the end gives consumed 2 and one
      // U+FFFD.
      consumed = k;
      return 0;
    }
    const auto c = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) {
      // The bytes before the bad one form the invalid prefix; the bad byte is rescanned as the
      // start of the next sequence.
      consumed = k;
      return 0;
    }
  }
  return need + 1;
}

std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (len == 1) return b;
  // The lead byte keeps 5, 4 or 3 payload bits for 2, 3 or 4 byte sequences.
  std::uint32_t cp = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

struct Range {
  std::uint32_t first, last;
};
constexpr Range kEscaped[] = {
#include "util/escaped_ranges.inc"
};

// Control, format, unassigned, separator (but the space) and private-use
// characters, and combining marks, which would not show as themselves.
bool shown_escaped(std::uint32_t c) {
  // This relies on the ranges being sorted by first and disjoint: the range just before the first
  // one that starts above c is the only one that can hold c.
  auto it = std::upper_bound(std::begin(kEscaped), std::end(kEscaped), c,
                             [](std::uint32_t v, const Range& r) { return v < r.first; });
  return it != std::begin(kEscaped) && c <= std::prev(it)->last;
}

bool unicode_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim(std::string_view text) {
  std::size_t consumed = 0;
  while (!text.empty()) {
    const std::size_t n = utf8_seq(text, 0, consumed);
    // An invalid byte stops the trim, since it is not white space.
    if (n == 0 || !unicode_space(decode_at(text, 0, n))) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    // The last character starts at the last byte that is not a continuation
    // byte; every white-space character is at most three bytes long.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 3 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const std::size_t n = utf8_seq(text, start, consumed);
    // The last bytes must form exactly one whole valid character; a truncated or invalid tail
    // stops the trim.
    if (n != text.size() - start || !unicode_space(decode_at(text, start, n))) break;
    text.remove_suffix(n);
  }
  return text;
}

namespace {
std::string_view trim_any_of(std::string_view text, std::string_view bytes) {
  const std::size_t first = text.find_first_not_of(bytes);
  // When every byte is trimmed, this returns an empty view at the end of text.
  if (first == std::string_view::npos) return text.substr(text.size());
  return text.substr(first, text.find_last_not_of(bytes) - first + 1);
}
}  // namespace

std::string_view trim_ascii_whitespace(std::string_view text) { return trim_any_of(text, " \t\n\v\f\r"); }

std::string_view trim_blanks(std::string_view text) { return trim_any_of(text, " \t"); }

std::size_t space_length_at(std::string_view text, std::size_t i) {
  // An index at or past the end is no space.
  if (i >= text.size()) return 0;
  std::size_t consumed = 0;
  const std::size_t n = utf8_seq(text, i, consumed);
  return n != 0 && unicode_space(decode_at(text, i, n)) ? n : 0;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // A character is at most four bytes, so its first byte is at most three
  // back from a continuation byte at the limit.
  std::size_t end = max_bytes;
  while (end > 0 && max_bytes - end < 3 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  // For "é" (C3 A9) with max_bytes 1, text[1] is a continuation byte, so end backs up to 0 and the
  // prefix is empty.
  return text.substr(0, end);
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0, consumed = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    // ASCII bytes skip the full sequence check.
    if (b < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8_seq(text, i, consumed);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0, consumed = 0;
  while (i < text.size()) {
    const std::size_t n = utf8_seq(text, i, consumed);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // "\xF0\x9F" followed by "A" gives consumed 2, so one U+FFFD replaces both bytes and "A" is
      // copied on the next step.
      i += consumed;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string quoted(std::string_view raw) {
  // After repair, every sequence is valid, so n below is never 0.
  const std::string text = lossy_utf8(raw);
  std::string out = "\"";
  std::size_t i = 0, consumed = 0;
  while (i < text.size()) {
    const std::size_t n = utf8_seq(text, i, consumed);
    const std::uint32_t c = decode_at(text, i, n);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (shown_escaped(c)) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string hex8(std::uint32_t v) { return fmt::format("{:08x}", v); }

std::string shortest_decimal(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Fixed notation of the largest double has 309 integer digits.
  char buf[400];
  // With no precision, fixed to_chars gives the fewest digits that read back to v, so 2.0 becomes
  // "2", 0.1 becomes "0.1" and -0.0 becomes "-0".
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

}  // namespace teleop::util
