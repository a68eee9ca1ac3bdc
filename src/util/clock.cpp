/*
 * Reads the machine clocks: session seconds come from the steady clock since construction, and
 * wall milliseconds from the system clock. Each duration is split into whole seconds and a
 * nanosecond remainder before it becomes a double.
 */
#include "util/clock.hpp"

#include <fmt/format.h>

namespace teleop::util {

std::string SystemClock::debug_text() const {
  return fmt::format("SystemClock {{ origin: {}ns }}", origin_.time_since_epoch().count());
}

double SystemClock::mono_s() const {
  const auto d = std::chrono::steady_clock::now() - origin_;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  // Whole seconds plus the sub-second remainder, e.g. 2500000000 ns gives 2 s + 500000000 ns =
  // 2.5.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
}

double SystemClock::wall_ms() const {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A system clock set before 1970 yields 0.0 rather than a negative time.
  if (since.count() < 0) return 0.0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

}  // namespace teleop::util
