// A robot ticking on its own thread and an operator on the test thread, on
// real clocks: the operator's waits keep a driven clock moving (so the robot
// never starves), and an observation's id comes back in the robot's applied
// row once the operator takes it, not when it merely peeks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "leader_handle_fixture.hpp"
#include "util/thread.hpp"

namespace teleop::binding {
namespace {

using testing::PairRig;
using Clock = std::chrono::steady_clock;

struct RobotThread {
  explicit RobotThread(FollowerHandle& h) : handle(h) {
    thread = util::NamedThread::spawn("test-robot", [this] { loop(); });
  }
  ~RobotThread() { stop(); }
  void stop() {
    done.store(true);
    if (thread.joinable()) thread.join();
  }
  void loop() {
    const auto start = Clock::now();
    while (!done.load()) {
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
      auto plan = handle.tick(1'000'000 + static_cast<std::uint64_t>(us));
      const SafeStateFfi s = handle.state();
      state.store(s);
      if (watching.load() && s != SafeStateFfi::Active) left_active.store(true);
      if (plan) {
        for (const auto& e : plan->events) {
          if (e.kind != "applied") continue;
          const auto j = nlohmann::json::parse(e.payload);
          if (!j.at("observation_id").is_null()) {
            std::lock_guard g(mu);
            last_echo = j.at("observation_id").get<std::uint64_t>();
            echoed.insert(last_echo);
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  bool echoed_id(std::uint64_t id) {
    std::lock_guard g(mu);
    return echoed.contains(id);
  }
  std::uint64_t newest_echo() {
    std::lock_guard g(mu);
    return last_echo;
  }

  FollowerHandle& handle;
  util::NamedThread thread;
  std::atomic<bool> done{false};
  std::atomic<bool> watching{false};
  std::atomic<bool> left_active{false};
  std::atomic<SafeStateFfi> state{SafeStateFfi::Disconnected};
  std::mutex mu;
  std::set<std::uint64_t> echoed;
  std::uint64_t last_echo = 0;
};

TEST(LeaderHandleThreads, DrivenClockWaitsAndTheObservationEcho) {
  FollowerSettings robot_settings = testing::test_settings();
  robot_settings.cameras = {CameraSpecFfi{"wrist", 64, 48, 30, false, "", ""}};
  robot_settings.observation_hz = 50;
  PairRig rig(testing::leader_settings(), robot_settings);
  ASSERT_TRUE(rig.robot.handle->connect());
  ASSERT_TRUE(rig.leader->connect());
  RobotThread robot(*rig.robot.handle);

  // The operator's own clock starts at 5 s and moves only when fed.
  std::uint64_t now_us = 5'000'000;
  const auto step = [&] {
    now_us += 10'000;
    EXPECT_TRUE(rig.leader->tick(now_us));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  rig.leader->claim();
  for (int i = 0; i < 300 && !rig.leader->has_control(); ++i) step();
  ASSERT_TRUE(rig.leader->has_control());
  ASSERT_TRUE(rig.leader->hold_deadman(true));
  for (int i = 0; i < 300 && robot.state.load() != SafeStateFfi::Active; ++i) step();
  ASSERT_EQ(robot.state.load(), SafeStateFfi::Active);

  robot.watching.store(true);
  double before = rig.leader->clock()->mono_s();
  const auto late = rig.leader->perform_rpc("nobody", "noop", "{}", 1.0);
  ASSERT_FALSE(late);
  EXPECT_NEAR(rig.leader->clock()->mono_s() - before, 1.0, 0.3);
  before = rig.leader->clock()->mono_s();
  ASSERT_TRUE(rig.leader->ticks(100, 100));
  EXPECT_NEAR(rig.leader->clock()->mono_s() - before, 1.0, 0.3);
  now_us = static_cast<std::uint64_t>(rig.leader->clock()->mono_s() * 1e6);
  EXPECT_FALSE(robot.left_active.load()) << "the robot starved while the operator waited";

  // Rows with the camera arrive; peek arms nothing, observation arms its id.
  std::optional<SyncedObservation> seen;
  for (int i = 0; i < 300; ++i) {
    step();
    auto o = rig.leader->peek();
    ASSERT_TRUE(o);
    if (o->observation_id && !o->images.empty()) {
      seen = *o;
      break;
    }
  }
  ASSERT_TRUE(seen) << "no synced row with an image";
  EXPECT_EQ(seen->images, (std::vector<std::string>{"wrist"}));
  ASSERT_TRUE(rig.leader->slots()->get("wrist"));
  // Unarmed, commands carry the newest observation the operator heard of,
  // which moves on with the robot's stream.
  for (int i = 0; i < 30; ++i) step();
  EXPECT_GT(robot.newest_echo(), *seen->observation_id) << "peek armed the echo";

  // Armed, every command carries the taken row's id while newer ones arrive.
  const auto taken = rig.leader->observation();
  ASSERT_TRUE(taken && taken->observation_id);
  for (int i = 0; i < 30; ++i) step();
  EXPECT_TRUE(robot.echoed_id(*taken->observation_id));
  EXPECT_EQ(robot.newest_echo(), *taken->observation_id);
  robot.watching.store(false);
  robot.stop();
}

}  // namespace
}  // namespace teleop::binding
