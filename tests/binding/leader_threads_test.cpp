// A robot ticking on its own thread and an operator on the test thread, on
// real clocks: the operator's waits keep a driven clock moving (so the robot
// never starves), and an observation's id comes back in the robot's applied
// row once the operator takes it, not when it merely peeks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "leader_handle_fixture.hpp"
#include "util/thread.hpp"

namespace teleop::binding {

using protocol::RpcOutcome;
namespace {

using testing::PairRig;
using Clock = std::chrono::steady_clock;

struct RobotThread {
  // `now_us` gives the robot's instants; by default one second plus the
  // machine time since the thread started.
  explicit RobotThread(FollowerHandle& h, std::function<std::uint64_t()> now = {}) : handle(h), now_us(std::move(now)) {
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
      auto plan = handle.tick(now_us ? now_us() : 1'000'000 + static_cast<std::uint64_t>(us));
      const SafeStateFfi s = handle.state();
      state.store(s);
      if (watching.load() && s != SafeStateFfi::Active) left_active.store(true);
      if (plan) {
        for (const auto& e : plan->events) {
          if (e.kind != "applied") continue;
          const auto j = nlohmann::json::parse(e.payload);
          if (!j.at("chunk_row").is_null()) chunk_rows.fetch_add(1);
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
  std::function<std::uint64_t()> now_us;
  util::NamedThread thread;
  std::atomic<bool> done{false};
  std::atomic<bool> watching{false};
  std::atomic<bool> left_active{false};
  std::atomic<SafeStateFfi> state{SafeStateFfi::Disconnected};
  std::atomic<int> chunk_rows{0};
  std::mutex mu;
  std::set<std::uint64_t> echoed;
  std::uint64_t last_echo = 0;
};

TEST(LeaderHandleThreads, DrivenClockWaitsAndTheObservationEcho) {
  FollowerSettings robot_settings = testing::test_settings();
  robot_settings.cameras = {CameraSpecFfi{"wrist", 64, 48, 30, false, "", ""}};
  robot_settings.observation_hz = 50;
  // Commands judged stale by the robot are not the subject here; a loaded
  // machine may hold a thread back for longer than the usual 100 ms.
  robot_settings.safety.max_staleness_ms = 2000;
  PairRig rig(testing::leader_settings(), robot_settings);
  ASSERT_TRUE(rig.robot.handle->connect());
  ASSERT_TRUE(rig.leader->connect());
  RobotThread robot(*rig.robot.handle);

  // The operator's own clock starts at 5 s and moves only when fed.
  // The host drives it from its own real clock, as a host would.
  double base_s = 5.0;
  auto base_at = Clock::now();
  const auto step = [&] {
    const double now_s = base_s + std::chrono::duration<double>(Clock::now() - base_at).count();
    EXPECT_TRUE(rig.leader->tick(static_cast<std::uint64_t>(now_s * 1e6)));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  rig.leader->claim();
  for (int i = 0; i < 300 && !rig.leader->has_control(); ++i) step();
  ASSERT_TRUE(rig.leader->has_control());
  ASSERT_TRUE(rig.leader->hold_deadman(true));
  for (int i = 0; i < 300 && robot.state.load() != SafeStateFfi::Active; ++i) step();
  ASSERT_EQ(robot.state.load(), SafeStateFfi::Active);

  robot.watching.store(true);
  // Each wait moves the driven clock on by about a second, and never by more
  // than the machine time it took, which a loaded machine stretches.
  const auto expect_advance = [&](const auto& wait) {
    const double before = rig.leader->clock()->mono_s();
    const auto t0 = Clock::now();
    wait();
    const double waited = std::chrono::duration<double>(Clock::now() - t0).count();
    const double advance = rig.leader->clock()->mono_s() - before;
    EXPECT_GE(advance, 0.7);
    EXPECT_LE(advance, waited + 0.05);
  };
  expect_advance([&] { ASSERT_FALSE(rig.leader->perform_rpc("nobody", "noop", "{}", 1.0)); });
  expect_advance([&] { ASSERT_TRUE(rig.leader->ticks(100, 100)); });
  base_s = rig.leader->clock()->mono_s();
  base_at = Clock::now();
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
  for (int i = 0; i < 300 && !robot.echoed_id(*taken->observation_id); ++i) step();
  ASSERT_TRUE(robot.echoed_id(*taken->observation_id)) << "newest echo " << robot.newest_echo();
  for (int i = 0; i < 10; ++i) step();
  EXPECT_EQ(robot.newest_echo(), *taken->observation_id);
  robot.watching.store(false);
  robot.stop();
}

// The whole road on real threads: the robot at 1 kHz, the operator at
// 200 Hz on a machine clock; claim, a deadman refused while the arms are
// apart and accepted once aligned, a streamed trajectory, a chunk and its
// cancellation, an RPC answered by the robot's handler, and an e-stop that
// latches the robot.
TEST(LeaderHandleThreads, TheOperatorsRoadAgainstARobotThread) {
  LeaderSettings ls = testing::leader_settings();
  ls.host_clock = false;
  ls.publish_hz = 200;
  ls.max_misalignment = 0.05;
  FollowerSettings robot_settings = testing::test_settings();
  robot_settings.safety.max_staleness_ms = 2000;  // a loaded machine holds threads back
  PairRig rig(ls, robot_settings);
  ASSERT_TRUE(rig.robot.handle->connect());
  ASSERT_TRUE(rig.leader->connect());
  rig.robot.handle->register_rpc_handler("echo", [](std::string_view, const util::json::Map& payload) -> RpcOutcome {
    return util::json::Map{{"echo", payload}};
  });
  // Both sides on one machine timeline, as two hosts with synchronised
  // clocks: the robot judges command staleness across them.
  RobotThread robot(*rig.robot.handle, [clock = rig.leader->clock()] {
    return static_cast<std::uint64_t>(clock->machine_mono_s() * 1e6);
  });
  const auto period = [&] {
    EXPECT_TRUE(rig.leader->tick(0));  // the machine clock: the instant is ignored
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  // Periods until `done`, for as long as a loaded machine may need.
  const auto periods_until = [&](const auto& done) {
    for (const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !done() && std::chrono::steady_clock::now() < give_up;)
      period();
  };

  ASSERT_TRUE(rig.leader->claim_control(3.0));
  rig.op->set_pose({{"a", 0.5}, {"b", 0.0}, {"c", 0.0}});
  std::optional<std::expected<void, TeleopError>> armed;
  for (int i = 0; i < 400; ++i) {
    period();
    armed.emplace(rig.leader->hold_deadman(true));
    if (!armed->has_value() && armed->error().msg.find("a differs by") != std::string::npos) break;
  }
  ASSERT_TRUE(armed && !armed->has_value());
  EXPECT_EQ(armed->error().kind, TeleopError::Kind::NotAligned);
  rig.op->set_pose({{"a", 0.0}, {"b", 0.0}, {"c", 0.0}});
  ASSERT_TRUE(rig.leader->hold_deadman(true));

  periods_until([&] { return robot.state.load() == SafeStateFfi::Active; });
  ASSERT_EQ(robot.state.load(), SafeStateFfi::Active);
  for (int i = 0; i < 40; ++i) {
    rig.op->set_pose({{"a", 0.001 * i}, {"b", 0.0}, {"c", 0.0}});
    period();
  }
  const auto writes = rig.robot.arm->writes();
  ASSERT_FALSE(writes.empty());
  EXPECT_TRUE(std::ranges::any_of(writes, [](const auto& w) { return w.at("a") > 0.0; }))
      << "the streamed trajectory never reached the bus";

  const std::vector<std::map<std::string, double>> rows(10, {{"a", 0.02}, {"b", 0.0}, {"c", 0.0}});
  ASSERT_TRUE(rig.leader->send_action_chunk(rows, 0.02, std::nullopt));
  periods_until([&] { return robot.chunk_rows.load() != 0; });
  EXPECT_GT(robot.chunk_rows.load(), 0);
  rig.leader->cancel_chunk();
  period();

  const auto answer = rig.leader->perform_rpc(rig.leader->robot_peer(), "echo", R"({"n":1})", 3.0);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, R"({"echo":{"n":1}})");

  rig.leader->estop();
  periods_until([&] { return robot.state.load() == SafeStateFfi::Estopped; });
  EXPECT_EQ(robot.state.load(), SafeStateFfi::Estopped);
  for (int i = 0; i < 20; ++i) period();
  EXPECT_EQ(robot.state.load(), SafeStateFfi::Estopped);  // latched
  robot.stop();
}

}  // namespace
}  // namespace teleop::binding
