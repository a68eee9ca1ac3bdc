#include "util/round.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace teleop::util {

double round_to(double v, std::uint32_t places) {
  // Beyond 2^53 every double is already an integer, and formatting 1e300 in
  // fixed notation would need hundreds of digits.
  if (!std::isfinite(v) || std::fabs(v) >= 9007199254740992.0) return v;
  const int p = static_cast<int>(std::min<std::uint32_t>(places, 17));
  // Sign, 16 integer digits, point and 17 decimals fit with room to spare.
  // libstdc++'s fixed to_chars expands the exact binary value and rounds it
  // half to even, which is what makes 1.005 -> 1.0 and 0.125 -> 0.12.
  char buf[64];
  const auto written = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, p);
  if (written.ec != std::errc{}) return v;
  double out = 0.0;
  const auto read = std::from_chars(buf, written.ptr, out);
  if (read.ec != std::errc{} || read.ptr != written.ptr) return v;
  return out;
}

std::map<std::string, double> rounded_map(const std::map<std::string, double>& values, std::uint32_t places) {
  std::map<std::string, double> out;
  for (const auto& [name, value] : values) out.emplace_hint(out.end(), name, round_to(value, places));
  return out;
}

}  // namespace teleop::util
