#pragma once
// Periods on absolute deadlines of the machine's monotonic clock, the one
// pacer of every loop that runs a body once a period.
#include <chrono>
#include <cstdint>

#include "util/clock.hpp"

namespace teleop::util {

// The machine's monotonic clock in nanoseconds, and a sleep to an absolute
// instant on it (interrupted sleeps resume).
std::int64_t machine_ns();
void sleep_until_machine_ns(std::int64_t deadline_ns);

// What a pacer reads, sleeps on and tunes. The machine's by default; a test
// gives its own to decide when each sleep wakes.
class PacerMachine {
 public:
  virtual ~PacerMachine() = default;
  virtual std::int64_t now_ns() = 0;
  virtual void sleep_until_ns(std::int64_t deadline_ns) = 0;
  // The calling thread's timer slack in ns; not positive when unknown.
  virtual long timer_slack_ns() = 0;
  virtual void set_timer_slack_ns(unsigned long ns) = 0;
};
PacerMachine& system_pacer_machine();

// Paces the calling thread from the instant it is built: the k-th wait()
// sleeps to start + k periods, so a late wake-up never moves a later
// deadline. A period whose body runs past the next deadline does not make
// the missed ones up (no burst): the next period starts at once and the
// deadlines count on from that instant.
//
// While it lives, the thread's timer slack is 1 ns (the kernel's default
// 50 µs would take half of a 1 kHz loop's jitter budget); the slack it had
// is put back when it goes.
//
// Given a session clock, feed() moves it to its value when the pacer was
// built plus the machine time since, so a host-driven clock moves on from
// wherever the host left it while the loop runs; other clocks ignore it.
class Pacer {
 public:
  // A period of 1e9 / hz ns, rounded; hz 0 paces at 1 Hz.
  explicit Pacer(std::uint32_t hz, SessionClock* fed = nullptr, PacerMachine& machine = system_pacer_machine());
  explicit Pacer(std::chrono::nanoseconds period, SessionClock* fed = nullptr,
                 PacerMachine& machine = system_pacer_machine());
  ~Pacer();
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  // Ends the current period: sleeps to its deadline unless that has passed.
  void wait();
  // Sleeps one whole period from now, however long the body took (for a
  // loop whose callers are promised that rest); later deadlines count on
  // from the rest's own deadline.
  void rest();
  // Feeds the clock given at construction, if any.
  void feed() const;

  [[nodiscard]] std::int64_t period_ns() const { return period_ns_; }

 private:
  PacerMachine& machine_;
  std::int64_t period_ns_;
  long old_slack_;
  SessionClock* fed_;
  std::int64_t start_ns_;
  double start_mono_s_;
  std::int64_t deadline_;
};

}  // namespace teleop::util
