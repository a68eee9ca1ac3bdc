// The whole robot side on real threads: a 200 Hz operator on its own thread,
// two test-pattern cameras with their capture and publisher threads, the
// watchdog and the runtime's own pacing, all over the loopback net. Run
// under ThreadSanitizer this is the data-race check of the runtime.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "demo/loopback_session.hpp"
#include "follower/runtime_fixture.hpp"
#include "follower/session_fixture.hpp"
#include "transport/loopback.hpp"

namespace teleop::testing {

using control::FollowerEvent;
using control::LeaderCore;
using control::LeaderCoreCfg;
using follower::CameraSpec;
using follower::TestPatternSource;
using protocol::JointMap;
using protocol::Lane;
using transport::LoopbackNet;
namespace {

// The operator thread runs a period about every 5 ms with a small sine on three joints. The main
// thread runs the runtime ten times and counts Observed events. The arm must have been written,
// and after disconnect no thread named "teleop-stall" may remain.
TEST(FollowerThreads, AnOperatorTwoCamerasAndTheWatchdogRunTogether) {
  auto net = LoopbackNet::create();
  follower::FollowerCfg cfg;
  cfg.cameras = {CameraSpec{"wrist", 64, 48, 30}, CameraSpec{"front", 32, 24, 15}};
  cfg.observation_hz = 50;
  cfg.stall_period_s = 0.01;
  auto clock = std::make_shared<util::SystemClock>();
  auto arm = std::make_shared<sim::SimArmDriver>(session_arm(), kSessionPose, 0.02);
  auto robot = std::move(*net->join("robot"));
  auto rt = std::move(*follower::FollowerRuntime::create(cfg, robot, arm, clock));

  auto sim_clock = std::make_shared<sim::SimClock>();
  LeaderCoreCfg leader_cfg;
  leader_cfg.publish_hz = 200;
  auto leader = std::make_shared<demo::LeaderSink>(*LeaderCore::create(session_arm(), leader_cfg), sim_clock, "op");
  auto member = std::move(*net->join("op"));
  leader->bind(member);
  member->attach(leader);

  ASSERT_TRUE(rt->connect());
  rt->start_cameras({std::make_shared<TestPatternSource>("wrist", 64, 48, 30, clock),
                     std::make_shared<TestPatternSource>("front", 32, 24, 15, clock)});
  leader->claim();
  std::atomic<bool> done{false};
  std::thread op([&] {
    const auto t0 = std::chrono::steady_clock::now();
    std::uint64_t n = 0;
    while (!done.load()) {
      const auto elapsed_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::steady_clock::now() - t0)
                                  .count();
      // Advancing by the difference keeps the simulated clock equal to the real microseconds
      // elapsed since t0.
      sim_clock->advance(static_cast<std::uint64_t>(elapsed_us) - sim_clock->now_us());
      const double v = 0.1 * std::sin(0.001 * static_cast<double>(n++));
      leader->period(JointMap{{"a", v}, {"b", v}, {"c", v}}, member->stats());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::vector<follower::RuntimeEvent> events;
  std::uint64_t observed = 0;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(rt->run(200, 20));
    rt->take_events_into(events);
    for (const auto& e : events) {
      if (const auto* c = e.get<FollowerEvent>(); c && c->get<FollowerEvent::Observed>()) ++observed;
    }
  }
  done = true;
  op.join();
  EXPECT_GT(observed, 0u);
  EXPECT_GT(arm->write_count(), 0u);
  ASSERT_TRUE(rt->disconnect());
  EXPECT_EQ(threads_named("teleop-stall", 0), 0u);
}

// A session clock that fails when read: whatever the sink meets, the
// transport's thread never sees it.
class FailingClock final : public util::SessionClock {
 public:
  std::string debug_text() const override { return "FailingClock"; }
  // mono_s throws once fail is set and returns 1.0 before that, so the session can connect before
  // the failure is switched on.
  double mono_s() const override {
    if (fail) throw std::runtime_error("clock gone");
    return 1.0;
  }
  double wall_ms() const override { return 1.7e12; }
  std::atomic<bool> fail{false};
};

// The clock fails only after connecting. A delivery that then reads the clock throws inside the
// sink, which catches it, counts one sink fault and logs one line carrying the exception text.
TEST(FollowerSink, AFailureInsideADeliveryIsContainedCountedAndLogged) {
  auto clock = std::make_shared<FailingClock>();
  Session s(Session::quiet_cfg(), clock);
  s.connect();
  clock->fail = true;
  LogCapture logs;
  EXPECT_NO_THROW(s.shared->on_frame("op", std::string("\x07", 1), Lane::Unreliable));
  EXPECT_EQ(s.shared->sink_faults(), 1u);
  const auto lines = logs.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("a frame delivery to the follower failed: clock gone"), std::string::npos);
}

}  // namespace
}  // namespace teleop::testing
