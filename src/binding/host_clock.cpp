/*
 * Holds the session clock's monotonic time. When driven, it is the largest instant the host has
 * fed, kept under the "host clock" mutex; otherwise reads go to the machine clock. A broken lock
 * throws InternalFailure, except in the debug text.
 */
#include "binding/host_clock.hpp"

#include <fmt/format.h>

#include "binding/teleop_error.hpp"

namespace teleop::binding {

void HostClock::advance(std::uint64_t now_us) {
  if (!driven_) return;
  // Microseconds to seconds: 1500000 us feeds 1.5 s.
  advance_to(static_cast<double>(now_us) / 1e6);
}

void HostClock::advance_to(double v) {
  if (!driven_) return;
  auto mono = mono_.lock();
  if (!mono) throw InternalFailure("host clock");
  if (v > **mono) **mono = v;  // a NaN compares false and changes nothing
}

double HostClock::mono_s() const {
  if (!driven_) return sys_.mono_s();
  auto mono = mono_.lock();
  if (!mono) throw InternalFailure("host clock");
  return **mono;
}

std::string HostClock::debug_text() const {
  std::string mono = "poisoned";  // a debug text never fails
  if (auto m = mono_.lock()) mono = fmt::format("{}", **m);
  return fmt::format("HostClock {{ sys: {}, driven: {}, mono: {} }}", sys_.debug_text(), driven_, mono);
}

}  // namespace teleop::binding
