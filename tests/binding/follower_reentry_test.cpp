// Host code the library runs on its own threads calling back into the
// follower handle, and an e-stop from another thread while the host's thread
// is inside a long period: neither waits for the handle.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "follower_handle_fixture.hpp"

namespace teleop::binding {
namespace {

using testing::HandleRig;
using testing::activate;
using Call = sim::SimHostArm::Call;
using Clock = std::chrono::steady_clock;

// Something one thread raises and another waits for, with a deadline.
class Flag {
 public:
  void raise() {
    {
      std::lock_guard l(mu_);
      up_ = true;
    }
    cv_.notify_all();
  }
  [[nodiscard]] bool wait(std::chrono::milliseconds deadline) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, deadline, [&] { return up_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool up_ = false;
};

FollowerSettings torque_cut_settings() {
  FollowerSettings s = testing::test_settings();
  s.torque_control = true;
  s.safety.watchdog_timeout_s = 0.5;
  s.safety.on_starvation = FailsafeActionFfi::TorqueOff;
  return s;
}

// What the host's torque_enable(false) saw when it called back into the
// handle from the stall watchdog's thread.
struct CutSeen {
  SafeStateFfi state = SafeStateFfi::Disconnected;  // before the host ticks again
  std::optional<SafeStateReasonFfi> reason;
  SafeStateFfi state_later = SafeStateFfi::Disconnected;  // while the host's tick waits
  std::optional<std::string> holder;
  bool observed = false;
  std::string metrics;
  std::optional<std::string> tick_error;
  std::optional<std::string> rpc_error;
  std::size_t polled = 99;
};

// The torque cut's callback reads the handle while the host's thread ticks
// again and waits, inside the handle, for the driver lock the cut holds.
// Before the fix both waited for ever; run in a child process under an alarm,
// so a hang fails the test instead of the suite.
void torque_cut_calls_back_once() {
  alarm(20);
  HandleRig rig(torque_cut_settings());
  ASSERT_TRUE(rig.handle->connect().has_value());
  auto peer = rig.leader();
  double t = activate(rig, *peer);

  Flag cut_entered;
  Flag cut_done;
  CutSeen seen;
  std::atomic<bool> armed{true};
  rig.arm->on_call = [&](Call c) {
    if (c != Call::TorqueEnable || !armed.exchange(false)) return;
    seen.state = rig.handle->state();
    seen.reason = rig.handle->reason();
    cut_entered.raise();
    // Long enough for the host's tick to reach the driver lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    seen.state_later = rig.handle->state();
    seen.holder = rig.handle->lease_holder();
    seen.observed = rig.handle->observation().has_value();
    seen.metrics = rig.handle->metrics();
    auto tick = rig.handle->tick(0);
    if (!tick) seen.tick_error = tick.error().msg;
    auto rpc = rig.handle->perform_rpc("x", "home", "null", 0.0);
    if (!rpc) seen.rpc_error = rpc.error().msg;
    seen.polled = rig.handle->poll_events().size();
    rig.handle->arm();  // refused: nothing waits, nothing changes
    cut_done.raise();
  };
  // The host stalls past the watchdog; the cut starts on its own thread.
  ASSERT_TRUE(cut_entered.wait(std::chrono::seconds(5)));
  (void)rig.tick_at(t += 0.8);  // observation due: the arm is read under the driver lock
  ASSERT_TRUE(cut_done.wait(std::chrono::seconds(5)));
  (void)rig.tick_at(t += 0.01);

  EXPECT_EQ(seen.state, SafeStateFfi::Holding) << "the core's own state, not an empty slot";
  EXPECT_EQ(seen.reason, SafeStateReasonFfi::Stalled);
  EXPECT_NE(seen.state_later, SafeStateFfi::Disconnected);
  EXPECT_EQ(seen.holder, std::optional<std::string>(peer->id()));
  EXPECT_TRUE(seen.observed);
  EXPECT_NE(seen.metrics.find("teleopRuntime"), std::string::npos);
  EXPECT_EQ(seen.tick_error, std::optional<std::string>(std::string(kReentrantTick)));
  EXPECT_EQ(seen.rpc_error, std::optional<std::string>(std::string(kReentrantTick)));
  EXPECT_EQ(seen.polled, 0u);
  EXPECT_EQ(rig.handle->state(), SafeStateFfi::TorqueOff);
  rig.handle->disconnect();
  alarm(0);
}

TEST(FollowerReentryDeathTest, TorqueCutCallbackReadsTheHandleWhileTheHostTicks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int run = 0; run < 3; ++run) {
    EXPECT_EXIT(
        {
          torque_cut_calls_back_once();
          std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "")
        << "run " << run;
  }
}

// An e-stop from the stall watchdog's torque cut is latched at once, even
// while the host's thread waits inside the handle for the driver lock.
TEST(FollowerReentryDeathTest, EstopFromTheTorqueCutIsLatched) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(20);
        HandleRig rig(torque_cut_settings());
        if (!rig.handle->connect()) std::_Exit(2);
        auto peer = rig.leader();
        double t = activate(rig, *peer);
        Flag entered;
        std::atomic<bool> armed{true};
        rig.arm->on_call = [&](Call c) {
          if (c != Call::TorqueEnable || !armed.exchange(false)) return;
          entered.raise();
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          rig.handle->estop("servo bus");
        };
        if (!entered.wait(std::chrono::seconds(5))) std::_Exit(3);
        (void)rig.tick_at(t += 0.8);
        (void)rig.tick_at(t += 0.01);
        std::_Exit(rig.handle->state() == SafeStateFfi::Estopped ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

// The same thread calling back keeps finding an empty slot; a library thread
// never does unless the handle is unconnected.
TEST(FollowerReentry, ReadsOutsideFollowTheSessionNotTheEmptySlot) {
  HandleRig rig;
  std::optional<SafeStateFfi> before;
  std::thread([&] {
    const util::HostCodeThreadMark mark(util::HostCodeThread::Callbacks);
    before = rig.handle->state();
  }).join();
  EXPECT_EQ(before, SafeStateFfi::Disconnected);
  ASSERT_TRUE(rig.handle->connect().has_value());
  (void)rig.tick_at(0.2);
  ASSERT_TRUE(rig.handle->start_recording((std::filesystem::temp_directory_path() / rig.meeting).string()));
  std::optional<SafeStateFfi> during;
  std::optional<std::string> session;
  std::string stats;
  std::thread([&] {
    const util::HostCodeThreadMark mark(util::HostCodeThread::Callbacks);
    during = rig.handle->state();
    session = rig.handle->session_id();
    stats = rig.handle->stats().json;
  }).join();
  EXPECT_EQ(during, SafeStateFfi::Holding);
  EXPECT_EQ(session, rig.handle->session_id());
  EXPECT_TRUE(session.has_value());
  EXPECT_NE(stats.find("teleopRuntime"), std::string::npos);
  rig.handle->stop_recording();
  rig.handle->disconnect();
  std::filesystem::remove_all(std::filesystem::temp_directory_path() / rig.meeting);
}

// An e-stop from inside a callback of connect() finds no session yet; the
// session connect() builds takes it before any period runs.
TEST(FollowerReentry, EstopFromInsideConnectLatchesTheNewSession) {
  HandleRig rig;
  std::atomic<bool> raised{false};
  rig.arm->on_call = [&](Call c) {
    if (c == Call::ReadJoints && !raised.exchange(true)) rig.handle->estop("at power-up");
  };
  ASSERT_TRUE(rig.handle->connect().has_value());
  ASSERT_TRUE(raised.load());
  EXPECT_EQ(rig.handle->state(), SafeStateFfi::Estopped);
  const TeleopEvent estopped{"safe_state", R"({"reason":"estop","source":"at power-up","state":"estopped"})"};
  EXPECT_EQ(std::ranges::count(rig.handle->poll_events(), estopped), 1);
}

// An e-stop from another thread while the host's period waits on a slow read
// returns before the read does, and nothing is written after it.
TEST(FollowerReentry, EstopFromAnotherThreadDoesNotWaitForASlowRead) {
  HandleRig rig;
  ASSERT_TRUE(rig.handle->connect().has_value());
  auto peer = rig.leader();
  double t = activate(rig, *peer);

  Flag in_read;
  Flag read_may_end;
  std::atomic<bool> slow{false};
  std::atomic<bool> read_ended{false};
  // The read takes 3 s unless the e-stop has returned before.
  rig.arm->on_call = [&](Call c) {
    if (c != Call::ReadJoints || !slow.exchange(false)) return;
    in_read.raise();
    (void)read_may_end.wait(std::chrono::seconds(3));
    read_ended = true;
  };
  std::atomic<bool> estop_returned{false};
  std::atomic<std::uint64_t> writes_at_return{0};
  std::atomic<bool> returned_during_read{false};
  std::thread other([&] {
    if (!in_read.wait(std::chrono::seconds(10))) return;
    rig.handle->estop("pedal");
    writes_at_return = rig.arm->count(Call::WriteJoints);
    returned_during_read = !read_ended.load();
    estop_returned = true;
    read_may_end.raise();
  });
  slow = true;
  peer->tick({{"a", 0.1}, {"b", 0.0}, {"c", 0.0}});
  std::vector<TeleopEvent> events = rig.tick_at(t += 0.1).events;  // observation due: the slow read
  other.join();
  ASSERT_TRUE(estop_returned.load());
  EXPECT_TRUE(returned_during_read.load()) << "the e-stop waited for the period to end";
  EXPECT_EQ(rig.handle->state(), SafeStateFfi::Estopped);
  for (int i = 0; i < 5; ++i) {
    peer->tick({{"a", 0.2 + 0.05 * i}, {"b", 0.0}, {"c", 0.0}});
    TickPlan plan = rig.tick_at(t += 0.01);
    EXPECT_FALSE(plan.target.has_value());
    for (auto& e : plan.events) events.push_back(std::move(e));
  }
  EXPECT_EQ(rig.arm->count(Call::WriteJoints), writes_at_return.load()) << "written after the e-stop returned";
  // Its events reach the host once, from the period it interrupted on.
  const TeleopEvent estopped{"safe_state", R"({"reason":"estop","source":"pedal","state":"estopped"})"};
  EXPECT_EQ(std::ranges::count(events, estopped), 1);
}

}  // namespace
}  // namespace teleop::binding
