#pragma once
// The clocks a session reads: monotonic session seconds for pacing and
// capture instants, wall milliseconds for timestamps other peers compare.
#include <chrono>
#include <string>

namespace teleop::util {

class SessionClock {
 public:
  virtual ~SessionClock() = default;
  virtual std::string debug_text() const = 0;
  // Monotonic seconds since the clock's origin.
  virtual double mono_s() const = 0;
  // Milliseconds since the Unix epoch; 0.0 when the machine's clock is
  // before the epoch.
  virtual double wall_ms() const = 0;
  // Feeds a host-driven clock (which keeps the larger value); every other
  // clock ignores it, so a runtime's wait can feed whatever clock it has.
  virtual void advance_to(double mono_s) { (void)mono_s; }
};

// Reads the machine: monotonic time since the clock was built.
class SystemClock final : public SessionClock {
 public:
  SystemClock() : origin_(std::chrono::steady_clock::now()) {}
  std::string debug_text() const override;
  double mono_s() const override;
  double wall_ms() const override;

 private:
  std::chrono::steady_clock::time_point origin_;
};

}  // namespace teleop::util
