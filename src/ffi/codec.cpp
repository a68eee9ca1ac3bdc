/*
 * Scans a byte string as UTF-8 and returns the offset of the first ill-formed or truncated
 * sequence's lead byte, so string lifting can report where decoding fails.
 */
#include "ffi/codec.hpp"

namespace teleop::ffi {

std::optional<std::size_t> utf8_error_at(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
    // Lead bytes 0xC0, 0xC1 and 0xF5 upward fall to the else branch and are refused.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return i;
    }
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k >= n) return i;
      const unsigned char d = p[i + k];
      // Only the second byte gets the narrowed range; for example, E0 80 80 fails because 0x80 is
      // below 0xA0.
      const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
      if (d < min || d > max) return i;
    }
    i += len;
  }
  return std::nullopt;
}

}  // namespace teleop::ffi
