// A C host's torque cut, run by the stall watchdog on its own thread, reading
// the robot while the host's thread ticks again and waits for the arm.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "cabi_fixture.hpp"

namespace teleop::ffi::cabi {
namespace {

using fixture::CArm;
using fixture::Pair;

struct Cut {
  static inline teleop_follower* f = nullptr;
  static inline std::atomic<bool> entered{false};
  static inline std::atomic<bool> done{false};
  static inline std::string state_first;
  static inline std::string state_later;

  static bool torque(void* self, bool on) {
    (void)CArm::torque_enable(self, on);
    if (on || entered.load()) return true;
    state_first = teleop_follower_state(f);
    entered = true;
    // Long enough for the host's tick to reach the arm.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const char* later = teleop_follower_state(f);
    state_later = later ? later : "(null)";
    done = true;
    return true;
  }
};

bool wait_for(const std::atomic<bool>& flag) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The exit code of one run: 0 when the callback read the robot both times.
int cut_while_the_host_ticks() {
  alarm(20);  // a hang fails the test, not the suite
  Pair p;
  p.fs.on_starvation = 1;  // torque off
  p.make();
  teleop_follower_free(p.f);
  const teleop_session_config fc{p.meeting.c_str(), nullptr, "robot", nullptr, "arm-1", true};
  teleop_arm_driver d = p.arm.table();
  d.torque_enable = Cut::torque;
  p.f = teleop_follower_new(&fc, &p.fs, &d);
  Cut::f = p.f;
  p.activate();
  if (!wait_for(Cut::entered)) return 2;  // the host is silent past the watchdog
  p.now_us += 800'000;
  (void)teleop_follower_tick(p.f, p.now_us);  // observation due: the arm is read
  if (!wait_for(Cut::done)) return 3;
  if (Cut::state_first != "holding") return 4;
  if (Cut::state_later == "disconnected" || Cut::state_later == "(null)") return 5;
  return 0;
}

TEST(CReentryDeathTest, TorqueCutReadsTheRobotWhileTheHostTicks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(cut_while_the_host_ticks()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace teleop::ffi::cabi
