#pragma once
// Small text helpers shared by every layer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace teleop::util {

// `text` with every maximal invalid UTF-8 subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);
bool is_valid_utf8(std::string_view text);

// A name in quotation marks with \" \\ \t \r \n \0 escapes and \u{hex} for
// other control and non-printable characters (the form error texts use).
std::string quoted(std::string_view text);

// A double in the shortest plain decimal form that reads back to the same
// value, with no exponent and no trailing ".0": "2", "0.5", "-0", "NaN",
// "inf", "-inf". The largest double takes 309 digits.
[[nodiscard]] std::string shortest_decimal(double v);

// `text` without the Unicode white space (the White_Space property: tab to
// carriage return, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000) at either end. Bytes that are not valid
// UTF-8 are not white space.
[[nodiscard]] std::string_view trim(std::string_view text);

// The two narrower rules some inputs are trimmed by; these three are the
// only ones, so a caller names its rule instead of writing a loop.
// `text` without ASCII white space (space, tab, line feed, vertical tab, form
// feed, carriage return) at either end, whatever the process's locale: a
// byte from 0x80 up is never white space, so no UTF-8 sequence is cut.
[[nodiscard]] std::string_view trim_ascii_whitespace(std::string_view text);
// `text` without blanks (space and tab) at either end.
[[nodiscard]] std::string_view trim_blanks(std::string_view text);

// The byte length of the Unicode white-space character (as `trim` counts
// them) that begins at `text[i]`, or 0 when none does there.
[[nodiscard]] std::size_t space_length_at(std::string_view text, std::size_t i);

// At most `max_bytes` of `text`, shortened further to the start of a
// character that the limit would split, so a valid text gives a valid
// prefix. A log preview.
[[nodiscard]] std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// Lower-case hexadecimal of a 32-bit value, exactly 8 digits.
std::string hex8(std::uint32_t v);

// 32-bit FNV-1a.
inline constexpr std::uint32_t kFnvBasis = 0x811C9DC5u;
inline constexpr std::uint32_t kFnvPrime = 16777619u;
inline std::uint32_t fnv1a_feed(std::uint32_t h, std::string_view bytes) {
  for (unsigned char c : bytes) h = (h ^ c) * kFnvPrime;
  return h;
}
inline std::uint32_t fnv1a_byte(std::uint32_t h, unsigned char c) { return (h ^ c) * kFnvPrime; }

}  // namespace teleop::util
