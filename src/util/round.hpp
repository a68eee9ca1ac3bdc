#pragma once
// Numbers written as JSON text are first cut to a fixed number of decimal
// places so that records stay short and stable from one run to the next.
#include <cstdint>
#include <map>
#include <string>

namespace teleop::util {

// `v` rounded to `places` decimal places (counts above 17 act as 17), taken
// from the exact value the double holds with ties to even, then read back as
// the nearest double. NaN, the infinities and magnitudes of 2^53 or more come
// back unchanged. A negative value that rounds to zero keeps its sign (-0.0).
// With zero places this is also how a ratio of rates becomes a whole count of
// periods (30 / 12 -> 2, not 3).
double round_to(double v, std::uint32_t places);

// A new map with every value rounded by round_to; the input is not touched.
// Same type as teleop::JointMap.
std::map<std::string, double> rounded_map(const std::map<std::string, double>& values, std::uint32_t places);

}  // namespace teleop::util
