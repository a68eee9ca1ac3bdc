// The follower core's envelope under readings, requests and limits that a
// servo bus, a sensor glitch, a buggy leader or a careless configuration can
// produce: the arm never moves unless the core knows where every joint is,
// and then never farther than one slew step nor out of its limits.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "follower_fixture.hpp"
#include "util/log.hpp"

namespace teleop {

using control::FollowerCfg;
using control::FollowerCfgError;
using control::FollowerCore;
using control::FollowerEvent;
using control::FollowerOutput;
using control::JointLimits;
using control::Lease;
using control::TickOutput;
using control::TorqueAction;
using control::WriteResult;
using protocol::ActionLabeler;
using protocol::FailsafeAction;
using protocol::JointMap;
using protocol::SafeState;
using protocol::SafeStateReason;
using protocol::SafetyConfig;
using protocol::Slew;
namespace {

using testing::chunk;
using testing::command;
using testing::ctl;
using testing::expect_connected;
using testing::expect_granted;
using testing::expect_no_rejection;
using testing::describe;
using testing::heartbeat;
using testing::kPose;
using testing::make_core;
using Strings = std::vector<std::string>;

using testing::kNaN;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kFloatMax = std::numeric_limits<float>::max();

// Claims the lease for "L", feeds the watchdog and runs a period at `now`.
Lease claim_and_feed(FollowerCore& core, double now) {
  (void)core.on_control("L", ctl(R"({"op":"claim"})"));
  const Lease lease = *core.lease();
  (void)core.on_frame("L", heartbeat(lease, true, now), now);
  (void)core.control_step(now);
  return lease;
}

// Sends one command and runs the period that takes it.
TickOutput command_period(FollowerCore& core, std::uint32_t seq, const JointMap& joints, double now) {
  (void)core.on_frame("L", command(core, seq, joints, now, core.lease()), now);
  return core.control_step(now);
}

// ------------------------------------------------------------ readings

TEST(FollowerReadingTest, FirstProblemOfAReading) {
  const struct {
    JointMap reading;
    std::optional<std::string> problem;
  } cases[] = {
      {{{"a", 0.0}, {"b", 0.0}, {"c", 0.0}}, std::nullopt},
      {{{"a", 0.0}, {"c", 0.0}}, "missing joints: b"},
      // Wire order is c, a, b.
      {{{"a", 0.0}}, "missing joints: c, b"},
      {{}, "missing joints: c, a, b"},
      {{{"a", 0.0}, {"b", kNaN}, {"c", 0.0}}, "non-finite joint b: NaN"},
      {{{"a", 0.0}, {"b", kInf}, {"c", 0.0}}, "non-finite joint b: inf"},
      {{{"a", 0.0}, {"b", -kInf}, {"c", 0.0}}, "non-finite joint b: -inf"},
      {{{"a", 0.0}, {"b", -kNaN}, {"c", 0.0}}, "non-finite joint b: NaN"},
      // The first in name order, not in wire order.
      {{{"a", kInf}, {"b", 0.0}, {"c", kNaN}}, "non-finite joint a: inf"},
      // Missing joints are reported before non-finite ones.
      {{{"a", kNaN}, {"c", 0.0}}, "missing joints: b"},
      // Joints the descriptor does not know are no problem.
      {{{"a", 0.0}, {"b", 0.0}, {"c", 0.0}, {"aa", kNaN}}, std::nullopt},
  };
  const FollowerCore core = make_core();
  for (const auto& c : cases) {
    EXPECT_EQ(core.check_reading(c.reading), c.problem) << c.problem.value_or("usable");
    EXPECT_EQ(control::follower::check_reading(testing::arm3(), c.reading), c.problem);
  }
}

// A reading that lacks a joint or holds a NaN must not become the pose the
// clamp measures steps from: the arm would be driven without being asked,
// or by more than a slew step at once.
TEST(FollowerReadingTest, UnusableReadingAtConnectNeverDrivesTheArm) {
  const struct {
    const char* name;
    JointMap reading;
    JointLimits limits;
    // Expected after connect, claim, heartbeat and one command {3, 3, 3}.
    std::optional<JointMap> first_target;  // the period that went Active, before any command
    std::optional<JointMap> command_target;
    SafeState state;
    std::optional<SafeStateReason> reason;
    Strings connect_events;
  } cases[] = {
      {"usable reading: one slew step per period",
       kPose,
       {},
       kPose,
       JointMap{{"a", 0.75}, {"b", 0.75}, {"c", 0.75}},
       SafeState::Active,
       std::nullopt,
       {"safe_state holding starvation", "ready"}},
      {"b missing", {{"a", 0.0}, {"c", 0.0}}, {}, std::nullopt, std::nullopt, SafeState::Holding,
       SafeStateReason::RobotFault, {"safe_state holding robot_fault", "ready"}},
      {"b NaN", {{"a", 0.0}, {"b", kNaN}, {"c", 0.0}}, {}, std::nullopt, std::nullopt, SafeState::Holding,
       SafeStateReason::RobotFault, {"safe_state holding robot_fault", "ready"}},
      {"b NaN with a limit on b", {{"a", 0.0}, {"b", kNaN}, {"c", 0.0}}, {{"b", {-1.0, 1.0}}}, std::nullopt,
       std::nullopt, SafeState::Holding, SafeStateReason::RobotFault, {"safe_state holding robot_fault", "ready"}},
      {"b infinite", {{"a", 0.0}, {"b", -kInf}, {"c", 0.0}}, {}, std::nullopt, std::nullopt, SafeState::Holding,
       SafeStateReason::RobotFault, {"safe_state holding robot_fault", "ready"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FollowerCore core = make_core(SafetyConfig{}, FollowerCfg{}, c.limits);
    EXPECT_EQ(describe(core.connect(c.reading, 8.0, 1.7e12).events), c.connect_events);
    (void)core.on_control("L", ctl(R"({"op":"claim"})"));
    (void)core.on_frame("L", heartbeat(core.lease(), true, 8.0), 8.0);
    EXPECT_EQ(core.control_step(8.0).target, c.first_target);
    const TickOutput t = command_period(core, 1, {{"a", 3.0}, {"b", 3.0}, {"c", 3.0}}, 8.01);
    EXPECT_EQ(t.target, c.command_target);
    EXPECT_EQ(core.state(), c.state);
    EXPECT_EQ(core.reason(), c.reason);
    EXPECT_EQ(core.pose_usable(), c.command_target.has_value());
  }
}

TEST(FollowerReadingTest, AUsableReadingAtAnotherConnectLetsTheArmMoveAgain) {
  FollowerCore core = make_core();
  (void)core.connect({{"a", 0.0}, {"c", 0.0}}, 8.0, 1.7e12);
  claim_and_feed(core, 8.0);
  EXPECT_FALSE(command_period(core, 1, {{"a", 0.5}, {"b", 0.5}, {"c", 0.5}}, 8.01).target);
  // Still holding for the same reason: no second event.
  EXPECT_EQ(describe(core.connect({{"a", 0.0}, {"c", kNaN}}, 8.02, 1.7e12).events), (Strings{"ready"}));
  EXPECT_EQ(describe(core.connect(kPose, 8.03, 1.7e12).events), (Strings{"ready"}));
  EXPECT_TRUE(core.pose_usable());
  const TickOutput t = command_period(core, 2, {{"a", 0.5}, {"b", 0.5}, {"c", 0.5}}, 8.04);
  EXPECT_EQ(describe(t.events), (Strings{"safe_state active -"}));
  EXPECT_EQ(t.target, (JointMap{{"a", 0.5}, {"b", 0.5}, {"c", 0.5}}));

  // A connect with an unusable reading while Active holds at once.
  EXPECT_EQ(describe(core.connect({{"a", 0.0}, {"b", 0.0}}, 8.05, 1.7e12).events),
            (Strings{"safe_state holding robot_fault", "ready"}));
  EXPECT_FALSE(command_period(core, 3, {{"a", 0.5}, {"b", 0.5}, {"c", 0.5}}, 8.06).target);
}

// After a torque cut the arm may have sagged or been moved by hand; a restore
// that cannot say where it now is must leave it where it is.
TEST(FollowerReadingTest, RestoreWithoutAUsableReadingFailsAndNothingIsWritten) {
  const JointMap moved{{"a", 0.25}, {"b", -0.5}, {"c", 1.0}};
  const struct {
    const char* name;
    std::optional<JointMap> reading;
    bool restored;
  } cases[] = {
      {"the read failed", std::nullopt, false},
      {"b missing", JointMap{{"a", 0.25}, {"c", 1.0}}, false},
      {"b NaN", JointMap{{"a", 0.25}, {"b", kNaN}, {"c", 1.0}}, false},
      {"usable", moved, true},
  };
  SafetyConfig safety;
  safety.on_starvation = FailsafeAction::TorqueOff;
  FollowerCfg cfg;
  cfg.torque_control = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FollowerCore core = make_core(safety, cfg);
    (void)core.connect(kPose, 8.0, 1.7e12);
    claim_and_feed(core, 8.0);
    ASSERT_EQ(core.state(), SafeState::Active);
    // Starved: hold, cut the torque. The link then drops, which asks for
    // the cut again; that cut fails, so the core is Holding with the torque
    // still off, the one state from which a feed alone would go Active.
    EXPECT_EQ(core.control_step(8.75).torque, TorqueAction::Cut);
    EXPECT_EQ(describe(core.finish_deferred(true, std::nullopt).events), (Strings{"safe_state torque_off starvation"}));
    (void)core.on_link(false, "gone");
    EXPECT_EQ(describe(core.finish_deferred(false, std::nullopt).events), (Strings{"torque_cut_failed lease_lost"}));
    ASSERT_EQ(core.state(), SafeState::Holding);
    ASSERT_TRUE(core.torque_is_off());

    (void)core.arm();
    EXPECT_EQ(core.control_step(8.8).torque, TorqueAction::Restore);
    EXPECT_EQ(describe(core.finish_deferred(true, c.reading).events),
              c.restored ? Strings{} : Strings{"torque_restore_failed"});
    EXPECT_EQ(core.torque_is_off(), !c.restored);
    EXPECT_EQ(core.pose_usable(), c.restored);

    claim_and_feed(core, 8.9);
    const TickOutput t = command_period(core, 1, {{"a", 3.0}, {"b", 3.0}, {"c", 3.0}}, 8.91);
    if (c.restored) {
      EXPECT_EQ(t.target, (JointMap{{"a", 1.0}, {"b", 0.25}, {"c", 1.75}}));
    } else {
      EXPECT_FALSE(t.target);
      EXPECT_EQ(core.state(), SafeState::Holding);
      // The way back: arm again, which restores (and reads) again.
      (void)core.arm();
      EXPECT_EQ(core.control_step(8.92).torque, TorqueAction::Restore);
      EXPECT_TRUE(core.finish_deferred(true, moved).empty());
      EXPECT_TRUE(core.pose_usable());
      EXPECT_EQ(core.hold_pose(), moved);
    }
  }
}

// A core whose starved watchdog cut the torque at 8.75 s, the cut confirmed.
FollowerCore torque_cut_core() {
  SafetyConfig safety;
  safety.on_starvation = FailsafeAction::TorqueOff;
  FollowerCfg cfg;
  cfg.torque_control = true;
  FollowerCore core = make_core(safety, cfg);
  (void)core.connect(kPose, 8.0, 1.7e12);
  claim_and_feed(core, 8.0);
  EXPECT_EQ(core.control_step(8.75).torque, TorqueAction::Cut);
  (void)core.finish_deferred(true, std::nullopt);
  return core;
}

// A reconnect takes TorqueOff to Holding and a feed then to Active while the
// restore asked for before is still pending; when that restore brings no
// reading the arm is held at once.
TEST(FollowerReadingTest, RestoreWithoutAReadingWhileActiveHolds) {
  FollowerCore core = torque_cut_core();
  (void)core.arm();
  (void)core.connect(kPose, 8.8, 1.7e12);
  ASSERT_EQ(core.state(), SafeState::Holding);
  (void)core.on_frame("L", heartbeat(core.lease(), true, 8.8), 8.8);
  const TickOutput t = core.control_step(8.8);
  ASSERT_EQ(core.state(), SafeState::Active);
  ASSERT_EQ(t.torque, TorqueAction::Restore);
  (void)core.on_write_result(true, 8.8, 1.7e12);
  EXPECT_EQ(describe(core.finish_deferred(true, std::nullopt).events),
            (Strings{"safe_state holding robot_fault", "torque_restore_failed"}));
  EXPECT_FALSE(command_period(core, 1, {{"a", 0.5}, {"b", 0.5}, {"c", 0.5}}, 8.81).target);
}

TEST(FollowerReadingTest, EstopClearedWithAnUnusableRestoreStaysLatched) {
  FollowerCore core = torque_cut_core();
  (void)core.estop("host");
  (void)core.clear_estop();
  EXPECT_EQ(describe(core.finish_deferred(true, JointMap{{"a", 0.0}}).events), (Strings{"torque_restore_failed"}));
  EXPECT_EQ(core.state(), SafeState::Estopped);
  (void)core.clear_estop();
  EXPECT_EQ(describe(core.finish_deferred(true, kPose).events), (Strings{"safe_state holding manual"}));
  EXPECT_TRUE(core.pose_usable());
}

// ------------------------------------------------------------ the clamp

TEST(FollowerClampTest, PositionThenSlewFromTheLastKnownPosition) {
  const struct {
    const char* name;
    double hold;  // joint a's position
    double request;
    std::optional<std::pair<double, double>> limit;
    double applied;
    Strings limited;
  } cases[] = {
      // The largest values a frame can carry (the wire refuses non-finite ones).
      {"huge request, no limit: one step", 0.25, kFloatMax, std::nullopt, 1.0,
       {"limited a slew 3.4028234663852886e38 1.0"}},
      {"huge negative request with a limit", 0.25, -kFloatMax, std::pair{-1.0, 1.0}, -0.5,
       {"limited a position -3.4028234663852886e38 -1.0", "limited a slew -1.0 -0.5"}},
      {"inside both", 0.25, 0.5, std::pair{-1.0, 1.0}, 0.5, {}},
      {"beyond the limit and the step", 0.9, 2.0, std::pair{-1.0, 1.0}, 1.0, {"limited a position 2.0 1.0"}},
      {"an equal min and max pins the joint", 0.5, -0.5, std::pair{0.5, 0.5}, 0.5, {"limited a position -0.5 0.5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JointLimits limits;
    if (c.limit) limits["a"] = *c.limit;
    FollowerCore core = make_core(SafetyConfig{}, FollowerCfg{}, limits);
    (void)core.connect({{"a", c.hold}, {"b", 0.0}, {"c", 0.0}}, 8.0, 1.7e12);
    claim_and_feed(core, 8.0);
    const TickOutput t = command_period(core, 1, {{"a", c.request}, {"b", 0.0}, {"c", 0.0}}, 8.01);
    ASSERT_TRUE(t.target);
    EXPECT_EQ(t.target->at("a"), c.applied);
    Strings limited;
    for (const auto& e : core.on_write_result(true, 8.011, 1.7e12).events) {
      if (e.get<FollowerEvent::Limited>()) limited.push_back(describe(e));
    }
    EXPECT_EQ(limited, c.limited);
  }
}

// ------------------------------------------------------------ limits that exclude the pose

const char* const kBreachOfA = "robot_fault joint a reads 0.0 outside its position limits [0.5, 1.0]";

// An arm at 0.0 with limits [0.5, 1.0] on a: clamping an operator's 0.0 into
// the limits and slewing there would move the arm although nobody asked.
TEST(FollowerLimitBreachTest, AJointReadOutsideItsLimitsAtConnectHoldsUntilAReadingIsInside) {
  const JointMap still{{"a", 0.0}, {"b", 0.0}, {"c", 0.0}};
  FollowerCore core = make_core(SafetyConfig{}, FollowerCfg{}, {{"a", {0.5, 1.0}}});
  const FollowerOutput connected = core.connect(still, 8.0, 1.7e12);
  EXPECT_EQ(describe(connected.events), (Strings{"safe_state holding robot_fault", kBreachOfA, "ready"}));
  ASSERT_EQ(connected.events.size(), 3u);
  const auto* fault = connected.events[1].get<FollowerEvent::RobotFault>();
  ASSERT_NE(fault, nullptr);
  EXPECT_EQ(fault->joint, "a");
  EXPECT_EQ(fault->reading, 0.0);
  EXPECT_EQ(fault->min, 0.5);
  EXPECT_EQ(fault->max, 1.0);

  // A second of an operator commanding the pose the arm holds: nothing is
  // written and nothing is told twice.
  claim_and_feed(core, 8.0);
  for (std::uint32_t seq = 1; seq <= 100; ++seq) {
    const TickOutput t = command_period(core, seq, still, 8.0 + 0.01 * seq);
    ASSERT_FALSE(t.target) << seq;
    ASSERT_TRUE(t.events.empty()) << ::testing::PrintToString(describe(t.events));
  }
  EXPECT_EQ(core.state(), SafeState::Holding);
  EXPECT_EQ(core.reason(), SafeStateReason::RobotFault);

  // Readings still outside change nothing; the host moves the arm inside and
  // the arm resumes from where the reading puts it, not from 0.0.
  (void)core.observe({{"a", 0.49}, {"b", 0.0}, {"c", 0.0}}, std::nullopt, {}, 9.02, 1.7e12);
  EXPECT_FALSE(command_period(core, 101, still, 9.03).target);
  EXPECT_TRUE(core.limit_breach());
  (void)core.observe({{"a", 0.625}, {"b", 0.0}, {"c", 0.0}}, std::nullopt, {}, 9.04, 1.7e12);
  EXPECT_FALSE(core.limit_breach());
  const TickOutput t = command_period(core, 102, still, 9.05);
  EXPECT_EQ(describe(t.events), (Strings{"safe_state active -"}));
  ASSERT_TRUE(t.target);
  EXPECT_EQ(*t.target, (JointMap{{"a", 0.5}, {"b", 0.0}, {"c", 0.0}}));
  const WriteResult w = core.on_write_result(true, 9.051, 1.7e12);
  EXPECT_EQ(describe(w.events), (Strings{"limited a position 0.0 0.5", "applied seq=102 ok=true"}));
}

// The same rule at a torque restore and whenever the arm would go Active
// again: a reading outside the limits holds it, told once.
TEST(FollowerLimitBreachTest, ARestoreOrAResumptionWithAJointOutsideItsLimitsHolds) {
  const JointLimits limits{{"a", {-1.0, 1.0}}};
  const JointMap outside{{"a", 1.25}, {"b", 0.0}, {"c", 0.0}};
  const JointMap inside{{"a", 0.75}, {"b", 0.0}, {"c", 0.0}};
  const char* const breach = "robot_fault joint a reads 1.25 outside its position limits [-1.0, 1.0]";

  // The arm sagged out of its limits while its torque was off.
  SafetyConfig cut;
  cut.on_starvation = FailsafeAction::TorqueOff;
  FollowerCfg torque;
  torque.torque_control = true;
  FollowerCore restored = make_core(cut, torque, limits);
  expect_connected(restored.connect(kPose, 8.0, 1.7e12));
  (void)restored.check_stall(9.0);
  (void)restored.finish_deferred(true, std::nullopt);
  ASSERT_EQ(restored.state(), SafeState::TorqueOff);
  (void)restored.arm();
  EXPECT_EQ(describe(restored.finish_deferred(true, outside).events),
            (Strings{"safe_state holding -", "safe_state holding robot_fault", breach}));
  claim_and_feed(restored, 9.1);
  EXPECT_FALSE(command_period(restored, 1, inside, 9.11).target);
  (void)restored.observe(inside, std::nullopt, {}, 9.12, 1.7e12);
  EXPECT_EQ(command_period(restored, 2, inside, 9.13).target, inside);

  // Pushed out of its limits while it held for a lost lease.
  FollowerCore resumed = make_core(SafetyConfig{}, FollowerCfg{}, limits);
  expect_connected(resumed.connect(inside, 8.0, 1.7e12));
  const Lease lease = claim_and_feed(resumed, 8.0);
  ASSERT_EQ(resumed.state(), SafeState::Active);
  (void)resumed.on_control("L", ctl(R"({"op":"release","lease":)" + std::to_string(lease) + "}"));
  (void)resumed.observe(outside, std::nullopt, {}, 8.02, 1.7e12);
  (void)resumed.on_control("L", ctl(R"({"op":"claim"})"));
  const TickOutput held = command_period(resumed, 1, inside, 8.03);
  EXPECT_FALSE(held.target);
  EXPECT_EQ(describe(held.events), (Strings{"safe_state holding robot_fault", breach}));
  EXPECT_TRUE(command_period(resumed, 2, inside, 8.04).events.empty());
  (void)resumed.observe(inside, std::nullopt, {}, 8.05, 1.7e12);
  EXPECT_EQ(command_period(resumed, 3, inside, 8.06).target, inside);
}

// ------------------------------------------------------------ stale positions

// Reads that keep failing leave the arm's position unknown: once no usable
// reading has come for the watchdog timeout, nothing more is written until
// one does, and the arm resumes from it.
TEST(FollowerReadingTest, ReadsFailingForTheWatchdogTimeoutHoldUntilAUsableReading) {
  for (const bool reclaim : {false, true}) {
    SCOPED_TRACE(reclaim ? "re-arm required" : "resumes by itself");
    SafetyConfig safety;
    safety.watchdog_timeout_s = 0.5;
    safety.resume_requires_reclaim = reclaim;
    FollowerCore core = make_core(safety);
    expect_connected(core.connect(kPose, 8.0, 1.7e12));
    claim_and_feed(core, 8.0);
    const JointMap want{{"a", 0.25}, {"b", 0.0}, {"c", 0.0}};

    // A failed read answered by a usable one is nothing, however long the
    // arm then goes without being read.
    core.note_read_fault("bus timeout");
    (void)core.observe(kPose, std::nullopt, {}, 8.125, 1.7e12);
    EXPECT_TRUE(command_period(core, 1, want, 8.375).target);
    EXPECT_TRUE(command_period(core, 2, want, 8.75).target);

    // Every way a read can fail, one after another: the arm is still driven
    // on the last usable reading (9.0) up to the timeout exactly...
    (void)core.observe(kPose, std::nullopt, {}, 9.0, 1.7e12);
    const char* const faults[] = {"bus timeout", "missing joints: b", "read_joints failed", "non-finite joint b: NaN"};
    std::uint32_t seq = 3;
    double t = 9.125;
    for (const char* why : faults) {
      core.note_read_fault(why);
      ASSERT_TRUE(command_period(core, seq++, want, t).target) << why;
      (void)core.on_write_result(true, t, 1.7e12);
      t += 0.125;
    }
    // ...and not a moment longer.
    const TickOutput late = command_period(core, seq++, want, 9.625);
    EXPECT_FALSE(late.target);
    EXPECT_EQ(describe(late.events),
              (Strings{"safe_state holding robot_fault",
                       "robot_fault no usable reading of the arm for over 0.5 s; the last read: non-finite joint b: NaN"}));
    EXPECT_TRUE(core.awaiting_reading());
    const TickOutput still = command_period(core, seq++, want, 9.75);
    EXPECT_FALSE(still.target);
    EXPECT_TRUE(still.events.empty()) << ::testing::PrintToString(describe(still.events));

    // A usable reading: the arm resumes from it (re-armed first when asked).
    const JointMap sagged{{"a", -0.5}, {"b", 0.0}, {"c", 0.0}};
    (void)core.observe(sagged, std::nullopt, {}, 9.8125, 1.7e12);
    EXPECT_FALSE(core.awaiting_reading());
    EXPECT_EQ(core.hold_pose(), sagged);
    if (reclaim) {
      EXPECT_FALSE(command_period(core, seq++, want, 9.875).target);
      (void)core.arm();
    }
    const TickOutput back = command_period(core, seq++, want, 9.9375);
    EXPECT_EQ(describe(back.events), (Strings{"safe_state active -"}));
    EXPECT_EQ(back.target, want);
  }
}

// A write the bus refused may have moved part of the arm: nothing more is
// written until a reading says where it is.
TEST(FollowerReadingTest, AFailedWriteWaitsForAReadingBeforeWritingAgain) {
  FollowerCore core = make_core();
  expect_connected(core.connect(kPose, 8.0, 1.7e12));
  claim_and_feed(core, 8.0);
  const JointMap want{{"a", 0.5}, {"b", 0.0}, {"c", 0.0}};
  ASSERT_TRUE(command_period(core, 1, want, 8.01).target);
  EXPECT_EQ(describe(core.on_write_result(false, 8.011, 1.7e12).events),
            (Strings{"applied seq=1 ok=false", "safe_state holding robot_fault"}));
  for (std::uint32_t seq = 2; seq <= 5; ++seq) {
    const TickOutput t = command_period(core, seq, want, 8.01 + 0.01 * seq);
    EXPECT_FALSE(t.target) << seq;
    EXPECT_TRUE(t.events.empty()) << ::testing::PrintToString(describe(t.events));
  }
  const JointMap partway{{"a", 0.25}, {"b", 0.0}, {"c", 0.0}};
  (void)core.observe(partway, std::nullopt, {}, 8.07, 1.7e12);
  const TickOutput t = command_period(core, 6, want, 8.08);
  EXPECT_EQ(describe(t.events), (Strings{"safe_state active -"}));
  EXPECT_EQ(t.target, want);
  EXPECT_EQ(core.hold_pose(), partway);
}

// ------------------------------------------------------------ configuration

std::vector<std::string>& warnings() {
  static std::vector<std::string> lines;
  return lines;
}

TEST(FollowerLimitConfigTest, BadLimitsAreRefusedByName) {
  const struct {
    JointLimits limits;
    std::optional<std::string> error;
  } cases[] = {
      {{{"b", {1.5, 1.0}}}, "position limit of joint `b` has min 1.5 above max 1.0"},
      {{{"b", {kNaN, 1.0}}}, "position limit of joint `b` has non-finite min NaN"},
      {{{"b", {-1.0, kNaN}}}, "position limit of joint `b` has non-finite max NaN"},
      {{{"b", {-kInf, 1.0}}}, "position limit of joint `b` has non-finite min -inf"},
      {{{"b", {-1.0, kInf}}}, "position limit of joint `b` has non-finite max inf"},
      {{{"a", {-1.0, 1.0}}, {"c", {2.0, -2.0}}}, "position limit of joint `c` has min 2.0 above max -2.0"},
      {{{"b", {0.5, 0.5}}, {"a", {-3.0, 3.0}}}, std::nullopt},
      // A joint the descriptor lacks is ignored, however wrong its limit.
      {{{"zz", {kNaN, -1.0}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto core = FollowerCore::create(testing::arm3(), c.limits, SafetyConfig{}, FollowerCfg{});
    if (c.error) {
      ASSERT_FALSE(core) << *c.error;
      EXPECT_EQ(core.error().kind, FollowerCfgError::Kind::PositionLimit);
      EXPECT_EQ(core.error().message(), *c.error);
    } else {
      EXPECT_TRUE(core) << core.error().message();
    }
  }
}

TEST(FollowerLimitConfigTest, ALimitForAnUnknownJointIsWarnedOnceAndIgnored) {
  warnings().clear();
  util::log::set_sink([](std::string_view, util::log::Level level, std::string_view line) {
    if (level == util::log::Level::Warn) warnings().emplace_back(line);
  });
  ASSERT_TRUE(util::log::set_filter("warn"));
  auto core = FollowerCore::create(testing::arm3(), {{"elbow", {0.0, 0.1}}, {"a", {-1.0, 1.0}}}, SafetyConfig{},
                                   FollowerCfg{});
  util::log::clear_filter();
  util::log::set_sink(nullptr);
  ASSERT_TRUE(core);
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_NE(warnings()[0].find("position limit for joint `elbow` ignored: the robot descriptor has no such joint"),
            std::string::npos)
      << warnings()[0];
  // The known joint's limit still applies.
  (void)core->connect({{"a", 0.9}, {"b", 0.0}, {"c", 0.0}}, 8.0, 1.7e12);
  claim_and_feed(*core, 8.0);
  EXPECT_EQ(command_period(*core, 1, {{"a", 3.0}, {"b", 0.0}, {"c", 0.0}}, 8.01).target->at("a"), 1.0);
}

// ------------------------------------------------------------ chunks

// Only the last rows of a long chunk can stay in the labeler's window, so the
// core adds only those; the window must come out exactly as if every row
// had been added, also when an earlier chunk's future rows are interleaved.
TEST(FollowerChunkTest, LongChunksLeaveTheLabelerAsEveryRowWould) {
  FollowerCore core = make_core();
  (void)core.connect(kPose, 8.0, 1.7e12);
  const Lease lease = claim_and_feed(core, 8.0);
  ActionLabeler reference(30.0);
  auto row = [](std::size_t chunk_no, std::size_t k) {
    // Exact in 32 bits, distinct per chunk and row.
    const double v = static_cast<double>(chunk_no * 1000 + k) / 4096.0;
    return JointMap{{"a", v}, {"b", -v}, {"c", v / 2.0}};
  };
  const struct {
    double at;
    std::size_t rows;
    std::uint32_t row_dt_us;
  } chunks[] = {{8.01, 200, 10'000}, {8.02, 100, 15'000}, {8.03, 3, 10'000}, {8.04, 640, 1}};
  std::uint32_t seq = 1;
  for (std::size_t i = 0; i < std::size(chunks); ++i) {
    const auto& c = chunks[i];
    std::vector<JointMap> rows;
    for (std::size_t k = 0; k < c.rows; ++k) rows.push_back(row(i, k));
    (void)core.on_frame("L", chunk(core, seq++, rows, c.row_dt_us, c.at, lease), c.at);
    const TickOutput t = core.control_step(c.at);
    ASSERT_TRUE(t.command);
    for (std::size_t k = 0; k < c.rows; ++k) {
      reference.add_sample(rows[k], c.at + static_cast<double>(k) * (c.row_dt_us / 1e6));
    }
    ASSERT_EQ(core.labeler().samples().size(), reference.samples().size());
    for (std::size_t s = 0; s < reference.samples().size(); ++s) {
      EXPECT_EQ(core.labeler().samples()[s].t, reference.samples()[s].t) << i << " " << s;
      EXPECT_EQ(core.labeler().samples()[s].target, reference.samples()[s].target) << i << " " << s;
    }
  }
}

// A chunk of many rows is interpolated from the two rows its instant falls
// between, far into the chunk, and the last row holds once it is reached.
TEST(FollowerChunkTest, APeriodFarIntoALongChunkUsesItsTwoRows) {
  SafetyConfig safety;
  safety.slew = Slew::uniform(1000.0);
  FollowerCore core = make_core(safety);
  (void)core.connect(kPose, 8.0, 1.7e12);
  const Lease lease = claim_and_feed(core, 8.0);
  std::vector<JointMap> rows;
  for (int k = 0; k < 640; ++k) rows.push_back({{"a", k * 0.5}, {"b", -k * 0.25}, {"c", 1.0}});
  (void)core.on_frame("L", chunk(core, 1, rows, 1000, 8.0, lease), 8.0);
  EXPECT_EQ(core.control_step(8.0).target, rows[0]);
  (void)core.on_write_result(true, 8.0, 1.7e12);
  // 0.4125 s in: halfway between rows 412 and 413.
  const TickOutput t = core.control_step(8.4125);
  ASSERT_TRUE(t.target);
  EXPECT_DOUBLE_EQ(t.target->at("a"), 206.25);
  EXPECT_DOUBLE_EQ(t.target->at("b"), -103.125);
  EXPECT_DOUBLE_EQ(t.target->at("c"), 1.0);
  (void)core.on_write_result(true, 8.4125, 1.7e12);
  ASSERT_TRUE(core.last_applied());
  EXPECT_EQ(core.last_applied()->chunk_row, 412u);
  (void)core.on_frame("L", heartbeat(lease, true, 8.5), 8.5);
  const TickOutput end = core.control_step(8.7);
  EXPECT_EQ(end.target, rows[639]);
}

}  // namespace
}  // namespace teleop
