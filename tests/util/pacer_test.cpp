#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "util/pacer.hpp"

namespace {

using namespace teleop::util;

constexpr std::int64_t kUs = 1'000;
constexpr std::int64_t kMs = 1'000'000;

// A machine whose clock moves only when the test says or a sleep ends; a
// sleep may be told to wake late.
class ScriptedMachine final : public PacerMachine {
 public:
  std::int64_t now_ns() override { return now; }
  void sleep_until_ns(std::int64_t deadline_ns) override {
    const auto late = late_wakeups.find(sleeps.size());
    sleeps.push_back(deadline_ns);
    if (deadline_ns > now) now = deadline_ns;
    if (late != late_wakeups.end()) now += late->second;
  }
  long timer_slack_ns() override { return slack; }
  void set_timer_slack_ns(unsigned long ns) override {
    slack = static_cast<long>(ns);
    slack_set.push_back(ns);
  }

  std::int64_t now = 0;
  long slack = 50'000;
  std::map<std::size_t, std::int64_t> late_wakeups;  // by sleep index
  std::vector<std::int64_t> sleeps;
  std::vector<unsigned long> slack_set;
};

class RecordingClock final : public SessionClock {
 public:
  std::string debug_text() const override { return "RecordingClock"; }
  double mono_s() const override { return mono; }
  double wall_ms() const override { return 0.0; }
  void advance_to(double v) override { fed.push_back(v); }
  double mono = 0.0;
  std::vector<double> fed;
};

TEST(Pacer, DeadlinesStayOnTheGridAndAPeriodBehindIsNotMadeUp) {
  struct Case {
    std::string name;
    std::vector<std::int64_t> body_ns;  // how long each period's body runs
    std::map<std::size_t, std::int64_t> late_wakeups;
    std::vector<std::int64_t> sleeps;  // deadlines slept to, from the start
  };
  const std::vector<Case> cases = {
      {"on time", {100 * kUs, 100 * kUs, 100 * kUs, 100 * kUs}, {}, {1 * kMs, 2 * kMs, 3 * kMs, 4 * kMs}},
      // Woken 700 µs late for the second deadline: the third and fourth stay put.
      {"late wake-up", {100 * kUs, 100 * kUs, 100 * kUs, 100 * kUs}, {{1, 700 * kUs}},
       {1 * kMs, 2 * kMs, 3 * kMs, 4 * kMs}},
      // Woken late twice in a row, each less than a period.
      {"late wake-ups in a row", {100 * kUs, 100 * kUs, 100 * kUs, 100 * kUs}, {{0, 850 * kUs}, {1, 850 * kUs}},
       {1 * kMs, 2 * kMs, 3 * kMs, 4 * kMs}},
      // A body that runs 2.5 periods: the missed deadlines are skipped, not
      // caught up in a burst; the next period starts at once (3.5 ms) and the
      // deadlines count on from there.
      {"a body past the next deadline", {100 * kUs, 2'500 * kUs, 100 * kUs, 100 * kUs}, {},
       {1 * kMs, 4'500 * kUs, 5'500 * kUs}},
      // Woken 1.3 periods late: the same, the grid re-bases on the instant the
      // late period ended.
      {"a wake-up a whole period late", {100 * kUs, 100 * kUs, 100 * kUs, 100 * kUs}, {{0, 1'300 * kUs}},
       {1 * kMs, 3'400 * kUs, 4'400 * kUs}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr std::int64_t kStart = 7'000 * kMs;
    ScriptedMachine machine;
    machine.now = kStart;
    machine.late_wakeups = c.late_wakeups;
    {
      Pacer pacer(1000u, nullptr, machine);
      EXPECT_EQ(pacer.period_ns(), 1 * kMs);
      for (std::int64_t body : c.body_ns) {
        machine.now += body;
        pacer.wait();
      }
    }
    std::vector<std::int64_t> slept;
    for (std::int64_t s : machine.sleeps) slept.push_back(s - kStart);
    EXPECT_EQ(slept, c.sleeps);
  }
}

TEST(Pacer, ARestIsAWholePeriodFromTheEndOfTheBody) {
  ScriptedMachine machine;
  machine.now = 0;
  machine.late_wakeups = {{0, 200 * kUs}};
  Pacer pacer(1000u, nullptr, machine);
  machine.now += 300 * kUs;
  pacer.rest();  // to 1.3 ms, woken at 1.5 ms
  machine.now += 300 * kUs;
  pacer.rest();
  machine.now += 100 * kUs;
  pacer.wait();  // the grid goes on from the last rest's deadline
  EXPECT_EQ(machine.sleeps, (std::vector<std::int64_t>{1'300 * kUs, 2'800 * kUs, 3'800 * kUs}));
}

TEST(Pacer, PeriodIsTheRateRoundedAndZeroPacesAtOneHertz) {
  ScriptedMachine machine;
  EXPECT_EQ(Pacer(1000u, nullptr, machine).period_ns(), 1'000'000);
  EXPECT_EQ(Pacer(30u, nullptr, machine).period_ns(), 33'333'333);
  EXPECT_EQ(Pacer(7u, nullptr, machine).period_ns(), 142'857'143);
  EXPECT_EQ(Pacer(0u, nullptr, machine).period_ns(), 1'000'000'000);
  EXPECT_EQ(Pacer(std::chrono::microseconds(8'333), nullptr, machine).period_ns(), 8'333'000);
}

TEST(Pacer, TimerSlackIsOneWhilePacingAndPutBackAfter) {
  struct Case {
    std::string name;
    long before;
    std::vector<unsigned long> set;
  };
  const std::vector<Case> cases = {
      {"the kernel's default", 50'000, {1, 50'000}},
      {"a slack the thread chose", 123, {1, 123}},
      {"unknown (the read failed): left alone", -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedMachine machine;
    machine.slack = c.before;
    {
      Pacer pacer(1000u, nullptr, machine);
      if (c.before > 0) {
        EXPECT_EQ(machine.slack, 1);
      }
      pacer.wait();
    }
    EXPECT_EQ(machine.slack_set, c.set);
    EXPECT_EQ(machine.slack, c.before);
  }
}

TEST(Pacer, TheMachineThreadsSlackIsPutBack) {
  const int original = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  ASSERT_GT(original, 0);
  ASSERT_EQ(prctl(PR_SET_TIMERSLACK, 123'457UL, 0, 0, 0), 0);
  {
    Pacer pacer(1000u);
    EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), 1);
  }
  EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), 123'457);
  (void)prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(original), 0, 0, 0);
}

TEST(Pacer, FeedsTheClockItsValueAtTheStartPlusMachineTimeSince) {
  ScriptedMachine machine;
  machine.now = 5'000 * kMs;
  RecordingClock clock;
  clock.mono = 42.0;
  Pacer pacer(1000u, &clock, machine);
  pacer.feed();
  // What the clock says later is not the base: the host may have moved it.
  clock.mono = 100.0;
  machine.now += 500 * kUs;
  pacer.feed();
  pacer.wait();  // to the 1 ms deadline, woken there
  pacer.feed();
  ASSERT_EQ(clock.fed.size(), 3u);
  EXPECT_NEAR(clock.fed[0], 42.0, 1e-12);
  EXPECT_NEAR(clock.fed[1], 42.0005, 1e-12);
  EXPECT_NEAR(clock.fed[2], 42.001, 1e-12);

  Pacer unfed(1000u, nullptr, machine);
  unfed.feed();  // no clock: nothing to do
  EXPECT_EQ(clock.fed.size(), 3u);
}

}  // namespace
