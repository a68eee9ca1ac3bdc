#pragma once
// How many bytes a JSON value takes as compact text, measured without writing
// it: what a byte bound on messages and queues can be checked against before
// anything is copied or parsed further.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>

namespace teleop::util::json {

// The length of the value's compact text, never below what `dump` writes
// (integers, literals, punctuation and ASCII text exact; a double counted as
// the longest text a double can take, and each byte above 0x7F as the three
// bytes of the U+FFFD that may replace it). The walk stops as soon as the count passes
// `limit` and then returns a value above `limit`, so a huge value costs no
// more than `limit` bytes of walking. A nesting deeper than kMaxMeasuredDepth
// also counts as above `limit`: no real message nests that far, and the walk
// must not exhaust a transport thread's stack.
inline constexpr std::size_t kMaxMeasuredDepth = 128;
[[nodiscard]] std::size_t encoded_size_within(const nlohmann::json& value, std::size_t limit) noexcept;

}  // namespace teleop::util::json
