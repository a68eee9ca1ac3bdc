/*
 * Implements the pacer on the machine's monotonic clock, with absolute sleeps and the thread's
 * timer slack read and set through prctl. A Pacer reads the slack once on construction, drops it
 * to 1 ns while it lives and restores it in its destructor. It fixes its start instant after
 * lowering the slack, and each wait() moves the deadline on by one period from there. feed()
 * projects the session clock from the instant and clock value captured at construction.
 */
#include "util/pacer.hpp"

#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace teleop::util {

std::int64_t machine_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void sleep_until_machine_ns(std::int64_t deadline_ns) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(deadline_ns / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(deadline_ns % 1'000'000'000);
  // The deadline is absolute, so retrying after a signal with the same timespec resumes the same
  // sleep without drift.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

namespace {

class SystemPacerMachine final : public PacerMachine {
 public:
  std::int64_t now_ns() override { return machine_ns(); }
  void sleep_until_ns(std::int64_t deadline_ns) override { sleep_until_machine_ns(deadline_ns); }
  long timer_slack_ns() override { return prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0); }
  void set_timer_slack_ns(unsigned long ns) override { (void)prctl(PR_SET_TIMERSLACK, ns, 0, 0, 0); }
};

std::int64_t period_of(std::uint32_t hz) {
  // An hz of 0 is clamped to 1; 1000 Hz gives 1'000'000 ns, 3 Hz gives 333'333'333 ns after
  // rounding.
  return static_cast<std::int64_t>(std::llround(1e9 / static_cast<double>(std::max<std::uint32_t>(hz, 1))));
}

}  // namespace

PacerMachine& system_pacer_machine() {
  static SystemPacerMachine machine;
  return machine;
}

Pacer::Pacer(std::uint32_t hz, SessionClock* fed, PacerMachine& machine)
    : Pacer(std::chrono::nanoseconds(period_of(hz)), fed, machine) {}

Pacer::Pacer(std::chrono::nanoseconds period, SessionClock* fed, PacerMachine& machine)
    : machine_(machine),
      period_ns_(static_cast<std::int64_t>(period.count())),
      old_slack_(machine.timer_slack_ns()),
      fed_(fed),
      start_ns_(0),
      start_mono_s_(fed ? fed->mono_s() : 0.0),
      deadline_(0) {
  // A slack that is not positive is unknown, so it is left alone here and not restored in the
  // destructor.
  if (old_slack_ > 0) machine_.set_timer_slack_ns(1);
  start_ns_ = machine_.now_ns();
  deadline_ = start_ns_;
}

Pacer::~Pacer() {
  if (old_slack_ > 0) machine_.set_timer_slack_ns(static_cast<unsigned long>(old_slack_));
}

void Pacer::wait() {
  deadline_ += period_ns_;
  const std::int64_t now = machine_.now_ns();
  if (deadline_ > now) {
    machine_.sleep_until_ns(deadline_);
  } else {
    // No catch-up: with a 1 ms period, a body that ends at 2.5 ms when the deadline was 1 ms
    // resets the deadline to 2.5 ms, so the next wait sleeps to 3.5 ms.
    deadline_ = now;
  }
}

void Pacer::rest() {
  // wait() adds one period to this instant, so the sleep lasts a full period however late the body
  // ran.
  deadline_ = machine_.now_ns();
  wait();
}

void Pacer::feed() const {
  if (fed_) fed_->advance_to(start_mono_s_ + static_cast<double>(machine_.now_ns() - start_ns_) / 1e9);
}

}  // namespace teleop::util
