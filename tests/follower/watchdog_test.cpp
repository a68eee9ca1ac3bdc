// The stall watchdog on real threads and the machine's clock. Bounds are
// elapsed times with room for a loaded machine, never exact counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "follower/runtime_fixture.hpp"
#include "follower/session_fixture.hpp"

namespace teleop::testing {

using control::FollowerCfg;
using control::Lease;
using protocol::FailsafeAction;
using protocol::Lane;
using protocol::SafeState;
using protocol::SafeStateReason;
namespace {

using follower::FollowerCfg;
using Clock = std::chrono::steady_clock;


FollowerCfg watched(double timeout_s, double period_s) {
  FollowerCfg cfg = Session::quiet_cfg();
  cfg.safety.watchdog_timeout_s = timeout_s;
  cfg.safety.require_deadman = false;
  cfg.stall_period_s = period_s;
  return cfg;
}

bool is_stalled_hold(const RoomEntry& e) {
  return e.where == "rec" && e.message.value("kind", "") == "safe_state" && e.message.value("reason", "") == "stalled";
}

// Waits up to `limit` seconds for the room to see the stalled hold; the
// seconds it took, or none.
std::optional<double> wait_for_hold(RoomDouble& room, Clock::time_point from, double limit) {
  while (since(from) < limit) {
    for (const RoomEntry& e : room.peek()) {
      if (is_stalled_hold(e)) return since(from);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

// Connected, leased to "op" and Active; the room's log emptied.
Lease activate(Session& s) {
  s.connect();
  const Lease lease = s.claim("op");
  s.shared->on_frame("op", s.command(1, lease), Lane::Unreliable);
  s.tick();
  if (*s.rt->safe_state() != SafeState::Active) throw std::runtime_error("not active");
  (void)s.events();
  (void)s.room->take();
  return lease;
}

TEST(StallWatchdog, QuietWhileTheHostTicksThenHoldsOnceAndTheNextTickListsItWithoutPublishing) {
  Session s(watched(0.5, 0.05), std::make_shared<util::SystemClock>());
  const Lease lease = activate(s);
  // The watchdog lingers after the room has the hold, so a tick made as soon
  // as the room shows it finds whatever the watchdog had done by then.
  s.room->on_record_sent = [](const nlohmann::json& message) {
    if (message.value("reason", "") == "stalled") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  const auto start = Clock::now();
  const double span = support::long_suites() ? 2.0 : 1.0;
  auto previous = Clock::now();
  std::chrono::duration<double> widest_gap{0};
  for (std::uint32_t seq = 2; since(start) < span; ++seq) {
    s.shared->on_frame("op", s.command(seq, lease), Lane::Unreliable);
    s.tick();
    const auto now = Clock::now();
    widest_gap = std::max<std::chrono::duration<double>>(widest_gap, now - previous);
    previous = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Stamped before the tick: the watchdog counts from the clock reading the
  // tick takes on entry, and a loaded machine can hold the tick itself long.
  const auto last_tick = Clock::now();
  s.tick();
  // A machine too loaded to let this thread tick within the watchdog's
  // timeout makes the host silent for real; the case is then not the one
  // under test.
  if (std::max<std::chrono::duration<double>>(widest_gap, last_tick - previous).count() > 0.4) {
    GTEST_SKIP() << "the test thread was held off for " << widest_gap.count() << " s";
  }
  for (const RoomEntry& e : s.room->take()) EXPECT_FALSE(is_stalled_hold(e));
  for (const auto& e : describe(s.events())) EXPECT_EQ(e.find("stalled"), std::string::npos) << e;

  const std::optional<double> held = wait_for_hold(*s.room, last_tick, 3.0);
  ASSERT_TRUE(held);
  EXPECT_GE(*held, 0.5);
  EXPECT_LT(*held, 0.5 + 0.05 + 1.0);  // one period late at most, plus a loaded machine's slack
  {
    auto core = s.shared->core().lock();
    EXPECT_EQ((*core)->reason(), SafeStateReason::Stalled);
  }
  // Published on the record topic only, never as an Event frame.
  const auto log = s.room->take();
  EXPECT_TRUE(kinds_on(log, "Reliable").empty());
  s.tick();
  const auto events = describe(s.events());
  EXPECT_EQ(std::count(events.begin(), events.end(), "safe_state holding stalled"), 1);
  for (const RoomEntry& e : s.room->take()) {
    EXPECT_FALSE(is_stalled_hold(e));
    if (e.where == "Reliable") {
      EXPECT_NE(static_cast<std::uint8_t>(e.bytes[0]), 5);
    }
  }
}

TEST(StallWatchdog, ABusyDriverLockGivesUpTheCutAfter250MsWithOneErrorLine) {
  FollowerCfg cfg = watched(0.2, 0.01);
  cfg.torque_control = true;
  cfg.safety.on_starvation = FailsafeAction::TorqueOff;
  cfg.safety.watchdog_timeout_s = 0.2;
  Session s(cfg, std::make_shared<util::SystemClock>());
  const Lease lease = activate(s);

  LogCapture logs;
  // The host's write blocks under the driver lock: the host has hung.
  s.arm->latch_writes(true);
  s.shared->on_frame("op", s.command(2, lease, 0.1f), Lane::Unreliable);
  // Taken before the tick starts: the watchdog counts the silence from the
  // tick's start, which a loaded machine may leave well before the write.
  const auto hung = Clock::now();
  std::thread host([&] { s.tick(); });
  s.arm->wait_writes_started(2);
  ASSERT_TRUE(wait_for_hold(*s.room, hung, 3.0));
  const auto held_at = Clock::now();
  std::vector<std::string> lines;
  while (lines.empty() && since(held_at) < 3.0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    lines = logs.take();
  }
  ASSERT_EQ(lines.size(), 1u);
  // Silent past the timeout, then the lock tried for 250 ms.
  EXPECT_GE(since(hung), 0.2 + 0.25);
  EXPECT_NE(lines[0].find("the robot stopped responding and torque could NOT be switched off \u2014 the arm is "
                          "holding its position. Check the arm and the servo bus."),
            std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(logs.take().empty());  // once
  EXPECT_TRUE(s.arm->torque_calls().empty());
  s.arm->latch_writes(false);
  host.join();
  // The watchdog hands the failed cut back to the core after its log line,
  // so the event may come a tick or two later.
  std::vector<std::string> events;
  const auto listed = [&] {
    return std::ranges::any_of(events, [](const std::string& e) { return e.rfind("torque_cut_failed", 0) == 0; });
  };
  for (const auto from = Clock::now(); !listed() && since(from) < 3.0;) {
    s.tick();
    for (std::string& e : describe(s.events())) events.push_back(std::move(e));
    if (!listed()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(listed()) << ::testing::PrintToString(events);
}

// Counts the session clock's readings made on the watchdog's thread.
class CountingClock final : public util::SessionClock {
 public:
  std::string debug_text() const override { return "CountingClock"; }
  double mono_s() const override {
    if (util::current_thread_name() == "teleop-stall") ++reads;
    return sys_.mono_s();
  }
  double wall_ms() const override { return sys_.wall_ms(); }
  mutable std::atomic<std::uint64_t> reads{0};

 private:
  util::SystemClock sys_;
};

TEST(StallWatchdog, APeriodOfZeroWakesEvery5Ms) {
  for (const double period : {0.0, 0.05}) {
    SCOPED_TRACE(period);
    auto clock = std::make_shared<CountingClock>();
    Session s(watched(1e6, period), clock);
    const auto start = Clock::now();  // before the thread exists: every round falls in the timed span
    s.connect();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::uint64_t rounds = clock->reads.load();
    const double took = since(start);
    ASSERT_TRUE(s.rt->disconnect());
    const double expected = took / std::max(period, 0.005);
    EXPECT_LE(static_cast<double>(rounds), expected + 1.0);
    // A loaded machine wakes late, not early; the 50 ms default in place of
    // the 5 ms floor would give a tenth.
    EXPECT_GE(static_cast<double>(rounds), expected * 0.15);
  }
}

TEST(StallWatchdog, AnEstoppedTorqueOffOrDisconnectedArmIsNeverTouched) {
  // A timeout a loaded machine cannot outlast between connecting and the
  // first tick; the watchdog still looks every 5 ms.
  FollowerCfg cfg = watched(0.25, 0.005);
  cfg.torque_control = true;
  cfg.safety.on_starvation = FailsafeAction::TorqueOff;
  {
    Session s(cfg, std::make_shared<util::SystemClock>());
    (void)activate(s);
    ASSERT_TRUE(s.rt->estop("host"));
    (void)s.room->take();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(s.arm->torque_calls().empty());
    for (const RoomEntry& e : s.room->take()) EXPECT_FALSE(is_stalled_hold(e));
  }
  Session s(cfg, std::make_shared<util::SystemClock>());
  (void)activate(s);
  // The host stops at once: the watchdog holds and cuts, once.
  ASSERT_TRUE(wait_for_hold(*s.room, Clock::now(), 3.0));
  const auto cut_by = Clock::now();
  while (s.arm->torque_calls().empty() && since(cut_by) < 3.0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(s.arm->torque_calls(), std::vector<bool>{false});
  EXPECT_EQ(*s.rt->safe_state(), SafeState::TorqueOff);
  ASSERT_TRUE(s.rt->disconnect());
  EXPECT_EQ(threads_named("teleop-stall", 0), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(s.arm->torque_calls().size(), 1u);
}

// A clock the host drives, as a handle on the host's clock has it: it
// stands still when the host does.
class DrivenClock final : public util::SessionClock {
 public:
  std::string debug_text() const override { return "DrivenClock"; }
  double mono_s() const override { return now_.load(); }
  double wall_ms() const override { return 1.7e12 + now_.load() * 1000.0; }
  void advance_to(double v) override {
    double cur = now_.load();
    while (v > cur && !now_.compare_exchange_weak(cur, v)) {
    }
  }

 private:
  std::atomic<double> now_{1.0};
};

TEST(StallWatchdog, AHostDrivenClockIsWatchedOnTheMachinesClock) {
  {
    auto clock = std::make_shared<DrivenClock>();
    Session s(watched(0.2, 0.02), clock);
    (void)activate(s);
    const auto stopped = Clock::now();
    const std::optional<double> held = wait_for_hold(*s.room, stopped, 3.0);
    ASSERT_TRUE(held) << "a stopped host clock must not blind the watchdog";
    EXPECT_LT(*held, 0.2 + 2 * 0.02 + 1.0);  // with a loaded machine's slack
  }
  // 5 ms of session time every 20 ms of the machine's: slow, never silent.
  auto clock = std::make_shared<DrivenClock>();
  Session s(watched(0.2, 0.02), clock);
  const Lease lease = activate(s);
  const auto start = Clock::now();
  auto previous = start;
  std::chrono::duration<double> widest_gap{0};
  for (std::uint32_t seq = 2; since(start) < 1.0; ++seq) {
    clock->advance_to(clock->mono_s() + 0.005);
    s.shared->on_frame("op", s.command(seq, lease), Lane::Unreliable);
    const auto before = Clock::now();
    widest_gap = std::max<std::chrono::duration<double>>(widest_gap, before - previous);
    previous = before;
    s.tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A machine that held this thread off for most of the timeout made the
  // host silent for real.
  if (widest_gap.count() > 0.15) GTEST_SKIP() << "the test thread was held off for " << widest_gap.count() << " s";
  for (const RoomEntry& e : s.room->take()) EXPECT_FALSE(is_stalled_hold(e));
}

}  // namespace
}  // namespace teleop::testing
