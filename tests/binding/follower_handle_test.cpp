// The follower handle's lifecycle and control period over the loopback net.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <filesystem>
#include <thread>

#include "binding/frames.hpp"
#include "binding/logging.hpp"
#include "follower_handle_fixture.hpp"
#include "support/log_capture.hpp"

namespace teleop::binding {

using protocol::RobotDescriptor;
namespace {

using testing::HandleRig;
using testing::activate;
using testing::kinds;
using testing::members;
using Call = sim::SimHostArm::Call;

TEST(FollowerHandleConnect, SecondConnectDoesNothingAndReconnectTakesANewPeer) {
  HandleRig rig;
  EXPECT_EQ(rig.arm->total_calls(), 0U) << "construction calls nothing of the host's";
  ASSERT_TRUE(rig.handle->connect().has_value());
  const auto first = members(rig.meeting);
  ASSERT_EQ(first.size(), 1U);
  ASSERT_TRUE(rig.handle->connect().has_value());
  EXPECT_EQ(members(rig.meeting), first) << "one join";
  EXPECT_EQ(rig.arm->count(Call::Descriptor), 1U);
  EXPECT_EQ(rig.arm->count(Call::Connect), 1U);

  rig.handle->disconnect();
  EXPECT_TRUE(members(rig.meeting).empty());
  EXPECT_EQ(rig.arm->count(Call::Disconnect), 1U);
  EXPECT_EQ(rig.handle->state(), SafeStateFfi::Disconnected);
  ASSERT_TRUE(rig.handle->connect().has_value());
  const auto second = members(rig.meeting);
  ASSERT_EQ(second.size(), 1U);
  // "robot-<n>": the counter only grows.
  const auto number = [](const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1)); };
  EXPECT_GT(number(second[0]), number(first[0]));
  rig.handle->disconnect();
  rig.handle->disconnect();  // nothing left to do
}

// Neither the configuration nor the arm names the robot: nothing to join as.
TEST(FollowerHandleConnect, ARobotWithoutAnIdAnywhereIsRefused) {
  RobotDescriptor unnamed = sim::three_joint_arm();
  unnamed.robot_id.clear();
  const std::string meeting = testing::fresh_meeting();
  FollowerHandle h(SessionConfig{meeting, "", "robot", "", "", true}, testing::test_settings(),
                   std::make_shared<sim::SimHostArm>(unnamed));
  const auto refused = h.connect();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, TeleopError::Kind::Config);
  EXPECT_TRUE(refused.error().msg.starts_with("robot_id is empty")) << refused.error().msg;
  EXPECT_TRUE(members(meeting).empty());
  EXPECT_EQ(h.state(), SafeStateFfi::Disconnected);
  reset_loopback(meeting);
}

// What the runtime cleans (to 0, failing closed, or to another rate) is said
// once, when the handle is built, naming the field and the value given; a
// connect, a disconnect and another connect say nothing more.
TEST(FollowerHandleConnect, SettingsTheRuntimeCleansAreLoggedOnce) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct ConnectCase {
    const char* name;
    std::function<void(FollowerSettings&)> change;
    std::string line;  // empty: nothing to say
  };
  const std::vector<ConnectCase> cases = {
      {"as given", [](FollowerSettings&) {}, ""},
      {"slew NaN", [&](FollowerSettings& s) { s.safety.slew = nan; }, "safety.slew nan is used as 0"},
      {"slew -1", [](FollowerSettings& s) { s.safety.slew = -1; }, "safety.slew -1 is used as 0"},
      {"slew infinite", [&](FollowerSettings& s) { s.safety.slew = inf; }, "safety.slew inf is used as 0"},
      {"one joint's slew NaN", [&](FollowerSettings& s) { s.safety.slew_per_joint = {{"a", nan}, {"b", 0.5}}; },
       "safety.slew_per_joint[a] nan is used as 0"},
      {"staleness -1", [](FollowerSettings& s) { s.safety.max_staleness_ms = -1; },
       "safety.max_staleness_ms -1 is used as 0"},
      {"watchdog infinite", [&](FollowerSettings& s) { s.safety.watchdog_timeout_s = inf; },
       "safety.watchdog_timeout_s inf is used as 0"},
      {"observation rate 0", [](FollowerSettings& s) { s.observation_hz = 0; }, "observation_hz 0 is not a rate"},
      {"observation rate NaN", [&](FollowerSettings& s) { s.observation_hz = nan; },
       "observation_hz nan is not a rate"},
  };
  for (const ConnectCase& c : cases) {
    SCOPED_TRACE(c.name);
    FollowerSettings settings = testing::test_settings();
    c.change(settings);
    ::teleop::testing::LogLines logs("warn");
    HandleRig rig(settings);
    auto said = logs.matching("settings: ");
    if (c.line.empty()) {
      EXPECT_TRUE(said.empty()) << said.front();
      continue;
    }
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find(c.line), std::string::npos) << said[0];
    ASSERT_TRUE(rig.handle->connect());
    rig.handle->disconnect();
    ASSERT_TRUE(rig.handle->connect());
    EXPECT_EQ(logs.matching("settings: ").size(), 1u);
  }
}

TEST(FollowerHandleConnect, EmptyRobotIdIsAskedOnceForJoinAndRuntime) {
  HandleRig rig(testing::test_settings(), "");
  ASSERT_TRUE(rig.handle->connect().has_value());
  EXPECT_EQ(rig.arm->count(Call::Descriptor), 1U);
  EXPECT_EQ(rig.handle->state(), SafeStateFfi::Holding);
}

TEST(FollowerHandleConnect, CameraChecks) {
  {
    SCOPED_TRACE("a pushed camera with a device, a device of spaces");
    FollowerSettings s = testing::test_settings();
    s.cameras = {{"front", 32, 24, 30, true, "/dev/video0", ""}, {"side", 32, 24, 0, false, "  \t", ""}};
    HandleRig rig(s);
    ASSERT_TRUE(rig.handle->connect().has_value());
    // The synthetic source of "side" fills its slot; an observed period
    // publishes it.
    bool seen = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int i = 1; !seen && std::chrono::steady_clock::now() < give_up; ++i) {
      const TickPlan plan = rig.tick_at(i * 0.01);
      if (plan.observed) seen = frames::borrow(rig.handle->frame_handle(), "side").has_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(seen);
  }
  {
    SCOPED_TRACE("a device");
    FollowerSettings s = testing::test_settings();
    s.cameras = {{"front", 32, 24, 30, true, "", ""}, {"wrist", 32, 24, 30, false, " /dev/video1", ""}};
    HandleRig rig(s);
    const auto r = rig.handle->connect();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), *camera_device_refusal(s.cameras[1]));
    EXPECT_EQ(rig.arm->count(Call::Connect), 1U);
    EXPECT_EQ(rig.arm->count(Call::Disconnect), 1U);
    EXPECT_TRUE(members(rig.meeting).empty()) << "the runtime left the room";
    EXPECT_EQ(rig.handle->state(), SafeStateFfi::Disconnected);
  }
}

// A camera its publisher cannot pace is refused before anything joins or
// connects, with a Config error naming the camera and its rate.
TEST(FollowerHandleConnect, ACameraTooFastToPaceIsRefused) {
  FollowerSettings s = testing::test_settings();
  s.cameras = {{"front", 32, 24, 30, true, "", ""}, {"wrist", 32, 24, 300'000, true, "", ""}};
  HandleRig rig(s);
  const auto r = rig.handle->connect();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            TeleopError::config("camera wrist is at 300000 fps: a camera needs a rate of at most 250000 fps"));
  EXPECT_EQ(rig.arm->count(Call::Connect), 0U);
  EXPECT_TRUE(members(rig.meeting).empty());
  EXPECT_EQ(rig.handle->state(), SafeStateFfi::Disconnected);
}

// The arm's refusal comes back as the host raised it, kind and all, so a
// host routing errors by kind sends it to whoever mends the arm; its text
// names the callback that refused, once, without the runtime's prefixes.
TEST(FollowerHandleConnect, TheArmsOwnRefusalComesBackNamingItsCallback) {
  struct ConnectCase {
    Call call;
    TeleopError raised;
    TeleopError returned;
    const char* shown;
  };
  const std::vector<ConnectCase> cases = {
      {Call::Connect, TeleopError::driver("serial port /dev/ttyACM0 busy"),
       TeleopError::driver("ArmCallbacks.connect: serial port /dev/ttyACM0 busy"),
       "driver: ArmCallbacks.connect: serial port /dev/ttyACM0 busy"},
      {Call::ReadJoints, TeleopError::driver("no port"), TeleopError::driver("ArmCallbacks.read_joints: no port"),
       "driver: ArmCallbacks.read_joints: no port"},
      {Call::Connect, TeleopError::config("baud rate 0"), TeleopError::config("ArmCallbacks.connect: baud rate 0"),
       "config: ArmCallbacks.connect: baud rate 0"},
      {Call::ReadJoints, TeleopError::state("not homed"), TeleopError::state("ArmCallbacks.read_joints: not homed"),
       "ArmCallbacks.read_joints: not homed"},
  };
  for (const ConnectCase& c : cases) {
    SCOPED_TRACE(c.shown);
    HandleRig rig;
    rig.arm->fail_from_now(c.call, c.raised);
    const auto r = rig.handle->connect();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.returned);
    EXPECT_EQ(r.error().message(), c.shown);
    EXPECT_TRUE(members(rig.meeting).empty());
    EXPECT_EQ(rig.handle->state(), SafeStateFfi::Disconnected);
    // The bus is well again: the same handle connects, and a later failure
    // of a running session is the period's, as before.
    rig.arm->fail_from_now(c.call, std::nullopt);
    ASSERT_TRUE(rig.handle->connect().has_value());
    rig.handle->disconnect();
  }
  {
    HandleRig rig;
    rig.arm->descriptor_value.groups.push_back({"extra", {"a"}, SpaceFfi::Position, UnitsFfi::Deg});
    const auto r = rig.handle->connect();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), TeleopError::config("duplicate joint name \"a\""));
    EXPECT_EQ(rig.arm->count(Call::Connect), 0U);
  }
}

// A host callback that fails other than by its declared error while the
// session connects is the host's own failure, reported as such by the call
// the host made, not dressed as a refusal of the arm; the session has left
// the room, and a later connect starts afresh.
TEST(FollowerHandleConnect, AnUndeclaredHostFailureWhileConnectingIsTheHosts) {
  for (const Call call : {Call::Connect, Call::ReadJoints}) {
    HandleRig rig;
    rig.arm->on_call = [call](Call c) {
      if (c == call) throw InternalFailure("host exploded");
    };
    try {
      (void)rig.handle->connect();
      ADD_FAILURE() << "connect did not fail";
    } catch (const InternalFailure& e) {
      EXPECT_STREQ(e.what(), "host exploded");
    }
    EXPECT_TRUE(members(rig.meeting).empty());
    rig.arm->on_call = nullptr;
    ASSERT_TRUE(rig.handle->connect().has_value());
    EXPECT_EQ(members(rig.meeting).size(), 1U);
  }
}

TEST(FollowerHandleTick, BeforeConnectFailsButFeedsTheClock) {
  HandleRig rig;
  const auto r = rig.handle->tick(1'500'000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), TeleopError::state("call connect() before tick()"));
  EXPECT_EQ(rig.handle->clock()->mono_s(), 1.5);
  const auto batch = rig.handle->ticks(100, 3);
  ASSERT_FALSE(batch.has_value());
  EXPECT_EQ(batch.error(), TeleopError::state("call connect() before tick()"));
}

TEST(FollowerHandleTick, HostEstopBetweenTicksLeadsTheNextTick) {
  HandleRig rig;
  ASSERT_TRUE(rig.handle->connect().has_value());
  (void)rig.tick_at(0.01);
  rig.handle->estop("host");
  const TickPlan plan = rig.tick_at(0.02);
  ASSERT_FALSE(plan.events.empty());
  EXPECT_EQ(plan.events[0], (TeleopEvent{"safe_state", R"({"reason":"estop","source":"host","state":"estopped"})"}));
  EXPECT_EQ(rig.handle->state(), SafeStateFfi::Estopped);
  EXPECT_EQ(rig.handle->reason(), SafeStateReasonFfi::Estop);
}

TEST(FollowerHandleTick, SlewOfTheSafetyBlockBoundsEveryJointTheMapLeavesOut) {
  FollowerSettings s = testing::test_settings();
  s.safety.slew = 0.1;
  s.safety.slew_per_joint = {{"b", 0.5}};
  HandleRig rig(s);
  ASSERT_TRUE(rig.handle->connect().has_value());
  auto peer = rig.leader();
  double t = activate(rig, *peer);
  (void)rig.tick_at(t += 0.01);  // the operator sends at most once per period of its clock
  peer->tick({{"a", 1.0}, {"b", 1.0}, {"c", 1.0}});
  const TickPlan plan = rig.tick_at(t += 0.01);
  ASSERT_TRUE(plan.target.has_value());
  EXPECT_TRUE(plan.write_ok);
  const auto& target = *plan.target;
  EXPECT_NEAR(target.at("a"), 0.1, 1e-6);
  EXPECT_NEAR(target.at("b"), 0.5, 1e-6);
  EXPECT_NEAR(target.at("c"), 0.1, 1e-6);
  EXPECT_EQ(rig.arm->pose(), target);
}

TEST(FollowerHandleTick, PlanCarriesTheLastAppliedTargetAndItsWriteResult) {
  HandleRig rig;
  ASSERT_TRUE(rig.handle->connect().has_value());
  const TickPlan idle = rig.tick_at(0.01);  // holding: nothing applied
  EXPECT_FALSE(idle.target.has_value());
  EXPECT_TRUE(idle.write_ok);
  EXPECT_EQ(std::ranges::count(kinds(idle.events), std::string("applied")), 0);

  auto peer = rig.leader();
  double t = activate(rig, *peer, 0.01);
  (void)rig.tick_at(t += 0.01);
  rig.arm->fail_from_now(Call::WriteJoints, TeleopError::driver("overload"));
  peer->tick({{"a", 0.2}, {"b", 0.0}, {"c", 0.0}});
  const TickPlan failed = rig.tick_at(t += 0.01);
  ASSERT_TRUE(failed.target.has_value());
  EXPECT_FALSE(failed.write_ok);
  EXPECT_NEAR(failed.target->at("a"), 0.2, 1e-6) << "the target that was attempted";
  EXPECT_NE(rig.handle->state(), SafeStateFfi::Active) << "a failed write holds the arm";
}

TEST(FollowerHandleTick, EstopFromInsideACallbackTakesEffectBeforeTheTickReturns) {
  HandleRig rig;
  ASSERT_TRUE(rig.handle->connect().has_value());
  auto peer = rig.leader();
  double t = activate(rig, *peer);
  (void)rig.tick_at(t += 0.01);
  bool raised = false;
  rig.arm->on_call = [&](Call c) {
    if (c == Call::WriteJoints && !raised) {
      raised = true;
      rig.handle->estop("bus fault");
    }
  };
  peer->tick({{"a", 0.2}, {"b", 0.0}, {"c", 0.0}});
  const TickPlan plan = rig.tick_at(t += 0.01);
  ASSERT_TRUE(raised);
  // The write's own events, then the e-stop's.
  const auto k = kinds(plan.events);
  const auto applied = std::ranges::find(k, std::string("applied"));
  const auto estop = std::ranges::find(plan.events, TeleopEvent{"safe_state",
                                                                R"({"reason":"estop","source":"bus fault","state":"estopped"})"});
  ASSERT_NE(applied, k.end());
  ASSERT_NE(estop, plan.events.end());
  EXPECT_GT(estop - plan.events.begin(), applied - k.begin());
  for (auto it = estop + 1; it != plan.events.end(); ++it) EXPECT_NE(it->kind, "applied");
  EXPECT_EQ(rig.handle->state(), SafeStateFfi::Estopped);
  const auto writes = rig.arm->count(Call::WriteJoints);
  peer->tick({{"a", 0.3}, {"b", 0.0}, {"c", 0.0}});  // refused: its lease went with the e-stop
  const TickPlan next = rig.tick_at(t += 0.01);
  EXPECT_FALSE(next.target.has_value());
  EXPECT_EQ(rig.arm->count(Call::WriteJoints), writes) << "nothing written once e-stopped";
}

TEST(FollowerHandleTick, ReentrantTickIsRefusedWhileTheOuterTickCompletes) {
  HandleRig rig;
  ASSERT_TRUE(rig.handle->connect().has_value());
  std::optional<std::expected<TickPlan, TeleopError>> inner;
  std::vector<TeleopEvent> inner_poll{{"x", "{}"}};
  rig.arm->on_call = [&](Call c) {
    if (c != Call::ReadJoints || inner) return;
    inner = rig.handle->tick(9'000'000);
    inner_poll = rig.handle->poll_events();
    EXPECT_EQ(rig.handle->state(), SafeStateFfi::Disconnected) << "a nested call sees no session";
  };
  const TickPlan plan = rig.tick_at(0.2);  // observation due: the arm is read
  ASSERT_TRUE(inner.has_value());
  ASSERT_FALSE(inner->has_value());
  EXPECT_EQ(inner->error(), TeleopError::state("re-entrant call: this thread is already inside tick(); a driver "
                                               "callback must not call back into the handle"));
  EXPECT_TRUE(inner_poll.empty());
  EXPECT_TRUE(plan.observed);
  EXPECT_EQ(rig.handle->state(), SafeStateFfi::Holding);
}

TEST(FollowerHandleConnect, ReentrantConnectIsRefusedAndJoinsNothing) {
  HandleRig rig;
  std::optional<std::expected<void, TeleopError>> inner;
  rig.arm->on_call = [&](Call c) {
    if (c == Call::Connect && !inner) inner = rig.handle->connect();
  };
  ASSERT_TRUE(rig.handle->connect().has_value());
  ASSERT_TRUE(inner.has_value());
  ASSERT_FALSE(inner->has_value());
  EXPECT_EQ(inner->error(), TeleopError::state("re-entrant call: connect() must not be called from inside a "
                                               "callback of this handle"));
  EXPECT_EQ(members(rig.meeting).size(), 1U) << "the net gained no member";
  EXPECT_EQ(rig.arm->count(Call::Connect), 1U);
}

TEST(FollowerHandleTick, TwoThreadsTickOneAfterTheOther) {
  HandleRig rig;
  ASSERT_TRUE(rig.handle->connect().has_value());
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  rig.arm->on_call = [&](Call c) {
    if (c != Call::ReadJoints) return;
    if (inside.fetch_add(1) != 0) overlapped = true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    inside.fetch_sub(1);
  };
  std::atomic<int> ok{0};
  auto run = [&](std::uint64_t offset) {
    for (std::uint64_t i = 1; i <= 30; ++i) {
      if (rig.handle->tick(i * 100'000 + offset).has_value()) ++ok;  // every period observes
    }
  };
  std::thread a(run, 0);
  std::thread b(run, 50'000);
  a.join();
  b.join();
  EXPECT_EQ(ok.load(), 60);
  EXPECT_FALSE(overlapped.load());
  EXPECT_GE(rig.arm->count(Call::ReadJoints), 30U);
}

TEST(FollowerHandleTicks, DrivenClockMovesOnFromWhereTheHostLeftIt) {
  HandleRig rig;
  ASSERT_TRUE(rig.handle->connect().has_value());
  auto batch = rig.handle->ticks(50, 0);
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(rig.handle->clock()->mono_s(), 0.0) << "no period, no feed";

  // The batch feeds the clock the machine time it took: at least its 100
  // periods, more when a loaded machine stretched it.
  const auto machine_s = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  double t0 = machine_s();
  batch = rig.handle->ticks(100, 100);
  double took = machine_s() - t0;
  ASSERT_TRUE(batch.has_value());
  EXPECT_GE(rig.handle->clock()->mono_s(), 0.8);
  EXPECT_LE(rig.handle->clock()->mono_s(), took + 0.1);

  (void)rig.tick_at(5.0);
  (void)rig.handle->poll_events();
  t0 = machine_s();
  batch = rig.handle->ticks(100, 100);
  took = machine_s() - t0;
  ASSERT_TRUE(batch.has_value());
  const double moved = rig.handle->clock()->mono_s() - 5.0;
  EXPECT_GE(moved, 0.8);
  EXPECT_LE(moved, took + 0.1);
  // The clock moved, so observations kept their 10 Hz over the batch.
  const auto observed = std::ranges::count(kinds(*batch), std::string("observed"));
  // A late period catches up one observation, not all it missed.
  EXPECT_GE(observed, static_cast<long>(moved * 10.0 / 2));
  EXPECT_LE(observed, static_cast<long>(moved * 10.0) + 2);
}

// Another thread's e-stop waits for the batch to end before it returns, but
// the batch takes it at its next period rather than running on to its end.
TEST(FollowerHandleTicks, EstopFromAnotherThreadStopsABatchInProgress) {
  HandleRig rig;
  ASSERT_TRUE(rig.handle->connect().has_value());
  std::atomic<std::int64_t> estop_returned_ns{0};
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    rig.handle->estop("remote pedal");
    estop_returned_ns = follower::machine_ns();
  });
  const auto batch = rig.handle->ticks(100, 100);
  const std::int64_t batch_end_ns = follower::machine_ns();
  other.join();
  ASSERT_TRUE(batch.has_value());
  const auto it = std::ranges::find(
      *batch, TeleopEvent{"safe_state", R"({"reason":"estop","source":"remote pedal","state":"estopped"})"});
  ASSERT_NE(it, batch->end());
  EXPECT_NE(it + 1, batch->end()) << "taken mid-batch: later periods reported after it";
  EXPECT_EQ(rig.handle->state(), SafeStateFfi::Estopped);
  // A machine that held this thread back past the other's 100 ms lets the
  // e-stop take the handle before the batch does; then no period precedes
  // it and there is no batch to wait for.
  if (std::none_of(batch->begin(), it, [](const TeleopEvent& e) { return e.kind == "observed"; })) {
    GTEST_SKIP() << "the e-stop came before the batch began";
  }
  // The e-stop did not wait for the batch: it was latched in the core while
  // the batch ran and returned before the batch did.
  EXPECT_LT(estop_returned_ns.load(), batch_end_ns);
}

TEST(FollowerHandleTicks, ZeroPeriodsStillHandOverAndPublish) {
  FollowerSettings s = testing::test_settings();
  s.cameras = {{"front", 32, 24, 30, true, "", ""}};
  HandleRig rig(s);
  ASSERT_TRUE(rig.handle->connect().has_value());
  (void)rig.tick_at(1.0);
  std::vector<std::uint8_t> i420(32 * 24 * 3 / 2, 90);
  rig.handle->push_frame({"front", i420, 32, 24, PixelFormat::I420, 0});
  rig.handle->estop("pedal");
  const auto batch = rig.handle->ticks(50, 0);
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->size(), 1U);
  EXPECT_EQ((*batch)[0].kind, "safe_state");
  EXPECT_TRUE(frames::borrow(rig.handle->frame_handle(), "front").has_value());
}

TEST(FollowerHandleConnect, FramesPushedAfterAReconnectLandInTheLiveBankOnItsClock) {
  FollowerSettings s = testing::test_settings();
  s.cameras = {{"front", 32, 24, 30, true, "", ""}};
  HandleRig rig(s);
  ASSERT_TRUE(rig.handle->connect().has_value());
  (void)rig.tick_at(1.0);
  rig.handle->disconnect();
  ASSERT_TRUE(rig.handle->connect().has_value());  // this runtime's origin: 1.0 s
  (void)rig.tick_at(3.0);
  EXPECT_EQ(rig.handle->now_capture_us(), 2'000'000U);
  std::vector<std::uint8_t> i420(32 * 24 * 3 / 2, 90);
  rig.handle->push_frame({"front", i420, 32, 24, PixelFormat::I420, 250'000});
  std::optional<FrameSlot> slot;
  for (int i = 1; i <= 20 && !slot; ++i) {
    if (rig.tick_at(3.0 + i * 0.01).observed) slot = frames::borrow(rig.handle->frame_handle(), "front");
  }
  ASSERT_TRUE(slot.has_value()) << "the frame reached the connected runtime's bank";
  EXPECT_EQ(slot->capture_us, 1'750'000U);
  EXPECT_EQ(slot->frame_id, 1U);
}

// Frames under a label the settings do not declare, read with the arm's
// joints at every period or pushed by the host, are dropped with one
// warning per label in all; one for a camera the library feeds itself; none
// for a pushed camera, whose frames arrive.
TEST(FollowerHandleConnect, MisdeclaredPushedCamerasAreNamedOnce) {
  FollowerSettings s = testing::test_settings();
  s.cameras = {{"front", 32, 24, 30, true, "", ""}, {"side", 32, 24, 30, false, "", ""}};
  ::teleop::testing::LogLines logs(logging::kDefaultFilter);
  HandleRig rig(s);
  rig.arm->image_cameras = {{"wrist", 32, 24, 30, true, "", ""}};
  ASSERT_TRUE(rig.handle->connect().has_value());
  (void)rig.tick_at(0.01);
  ASSERT_GE(rig.arm->count(Call::ReadImages), 1U);
  EXPECT_EQ(logs.count("camera \"wrist\": pushed frames are dropped"), 1U) << "said for the arm's images";

  const std::vector<std::uint8_t> i420(32 * 24 * 3 / 2, 90);
  std::optional<FrameSlot> front;
  // A second of periods: the arm's images are read at the observation rate.
  for (int i = 2; i <= 100; ++i) {
    for (const char* label : {"rear", "wrist", "front", "side"}) {
      rig.handle->push_frame({label, i420, 32, 24, PixelFormat::I420, 0});
    }
    if (rig.tick_at(i * 0.01).observed && !front) front = frames::borrow(rig.handle->frame_handle(), "front");
  }
  EXPECT_GE(rig.arm->count(Call::ReadImages), 5U);
  ASSERT_TRUE(front.has_value()) << "the pushed camera's frame arrived";
  EXPECT_FALSE(frames::borrow(rig.handle->frame_handle(), "wrist").has_value());
  EXPECT_FALSE(frames::borrow(rig.handle->frame_handle(), "rear").has_value());

  for (const char* label : {"wrist", "rear"}) {
    const auto said = logs.matching(fmt::format("camera \"{}\"", label));
    ASSERT_EQ(said.size(), 1U) << label;
    EXPECT_NE(said[0].find(fmt::format("[tarnwick] warning: camera \"{}\": pushed frames are dropped", label)),
              std::string::npos)
        << said[0];
    EXPECT_NE(said[0].find("(declared: front, side)"), std::string::npos) << said[0];
  }
  const auto side = logs.matching("camera \"side\"");
  ASSERT_EQ(side.size(), 1U);
  EXPECT_NE(side[0].find("[tarnwick] warning: camera \"side\": pushed frames are mixed with a test pattern"),
            std::string::npos)
      << side[0];
  EXPECT_EQ(logs.count("camera \"front\""), 0U);
}

TEST(FollowerHandleRelease, ReleasingAConnectedHandleStopsEverything) {
  const auto root = std::filesystem::temp_directory_path() / testing::fresh_meeting();
  HandleRig rig;
  ASSERT_TRUE(rig.handle->connect().has_value());
  (void)rig.tick_at(0.1);
  ASSERT_TRUE(rig.handle->start_recording(root.string()).has_value());
  const auto id = rig.handle->frame_handle();
  rig.handle.reset();
  EXPECT_EQ(rig.arm.use_count(), 1) << "nothing of the library holds the host's arm";
  EXPECT_EQ(rig.arm->count(Call::Disconnect), 1U);
  EXPECT_TRUE(members(rig.meeting).empty());
  EXPECT_EQ(frames::lookup(id), nullptr);
  EXPECT_EQ(push_registry::find(id), nullptr);
  const auto calls = rig.arm->total_calls();
  std::this_thread::sleep_for(std::chrono::milliseconds(120));  // past two watchdog periods
  EXPECT_EQ(rig.arm->total_calls(), calls);
  std::filesystem::remove_all(root);
}

TEST(FollowerHandleRpc, WaitingFeedsADrivenClock) {
  HandleRig rig;
  ASSERT_TRUE(rig.handle->connect().has_value());
  const auto t0 = std::chrono::steady_clock::now();
  const auto r = rig.handle->perform_rpc("nobody", "home", "{}", 0.5);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TeleopError::Kind::State);
  EXPECT_EQ(r.error().msg, "rpc \"home\" to \"nobody\" timed out after 0.5s");
  // Fed before each period, so it trails the wait by the last period and
  // its sleep; a loaded machine stretches that one, never the whole wait.
  const double mono = rig.handle->clock()->mono_s();
  EXPECT_GT(mono, 0.25);
  EXPECT_LE(mono, std::min(took, 0.5));
}

}  // namespace
}  // namespace teleop::binding
