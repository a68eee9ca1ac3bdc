/*
 * A session clock for tests whose monotonic seconds and wall milliseconds move only through set,
 * set_wall and advance. Each value is an atomic, so a reader on another thread sees either the old
 * value or the new one.
 */
#pragma once
// A session clock that moves only when a test sets it.
#include <atomic>
#include <string>

#include "util/clock.hpp"

namespace teleop::testing {

class ManualClock final : public util::SessionClock {
 public:
  explicit ManualClock(double mono_s = 0.0, double wall_ms = 0.0) : mono_(mono_s), wall_(wall_ms) {}
  std::string debug_text() const override { return "ManualClock"; }
  double mono_s() const override { return mono_.load(); }
  double wall_ms() const override { return wall_.load(); }
  void set(double mono_s) { mono_.store(mono_s); }
  void set_wall(double wall_ms) { wall_.store(wall_ms); }
  void advance(double seconds) { mono_.store(mono_.load() + seconds); }

 private:
  std::atomic<double> mono_;
  std::atomic<double> wall_;
};

}  // namespace teleop::testing
