#pragma once
// Conversions a plain C++ cast leaves undefined, and NaN-aware arithmetic.
#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>

namespace teleop::util {

// Truncates toward zero and saturates at the target's range; NaN gives 0.
template <std::integral T>
constexpr T saturating_cast(double v) noexcept {
  if (v != v) return 0;
  constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
  // 2^bits is exactly representable; anything at or above it saturates.
  constexpr double hi_excl = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
  if (v <= lo) return std::numeric_limits<T>::min();
  if (v >= hi_excl) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

// An unsigned instant as a signed one, the largest where it would not fit.
constexpr std::int64_t saturating_signed(std::uint64_t v) noexcept {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
}

// How far apart two unsigned instants are, whichever is the later.
constexpr std::uint64_t abs_diff(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : b - a; }

// Minimum and maximum that ignore a NaN operand (NaN only when both are).
constexpr double min_ignoring_nan(double a, double b) noexcept {
  if (a != a) return b;
  if (b != b) return a;
  return b < a ? b : a;
}
constexpr double max_ignoring_nan(double a, double b) noexcept {
  if (a != a) return b;
  if (b != b) return a;
  return b > a ? b : a;
}

// A strict weak order on doubles that places NaN after every number, so that
// sorting a window that holds NaN keeps the sort's contract.
struct NanLast {
  constexpr bool operator()(double a, double b) const noexcept {
    if (a != a) return false;
    if (b != b) return true;
    return a < b;
  }
};

}  // namespace teleop::util
