// The follower core's safety envelope, scenario by scenario, with explicit
// instants. Times are chosen to be exact binary fractions where a boundary is
// tested, so "exactly at the timeout" means exactly.
#include <gtest/gtest.h>

#include <functional>

#include "follower_fixture.hpp"
#include "util/text.hpp"

namespace teleop {

using control::AnnounceInfo;
using control::AnnouncedTrack;
using control::AppliedRow;
using control::CameraCapture;
using control::FollowerCfg;
using control::FollowerCfgError;
using control::FollowerCore;
using control::FollowerEvent;
using control::FollowerOutput;
using control::FollowerSchedule;
using control::JointLimits;
using control::Lease;
using control::ObserveResult;
using control::ServoTelemetry;
using control::TickOutput;
using control::TorqueAction;
using control::WriteResult;
using protocol::CoreOutput;
using protocol::FailsafeAction;
using protocol::FrameKind;
using protocol::JointMap;
using protocol::Lane;
using protocol::LimitRule;
using protocol::RobotDescriptor;
using protocol::SafeState;
using protocol::SafeStateReason;
using protocol::SafetyConfig;
using protocol::Slew;
using protocol::WireSchema;
namespace {

using testing::chunk;
using testing::command;
using testing::ctl;
using testing::expect_connected;
using testing::expect_event;
using testing::expect_granted;
using testing::expect_no_rejection;
using testing::describe;
using testing::heartbeat;
using testing::kPose;
using testing::make_core;
using Strings = std::vector<std::string>;

// A connected core at t = 8.0 with "L" holding the lease and the arm Active
// (deadman held, heartbeat at 8.0, period at 8.0).
struct Active {
  FollowerCore core;
  Lease lease = 0;

  explicit Active(SafetyConfig safety = SafetyConfig{}, FollowerCfg cfg = FollowerCfg{}, JointLimits limits = {},
                  JointMap pose = kPose)
      : core(make_core(std::move(safety), cfg, std::move(limits))) {
    expect_connected(core.connect(pose, 8.0, 1.7e12));
    expect_granted(core.on_control("L", ctl(R"({"op":"claim"})")), "L");
    lease = *core.lease();
    expect_no_rejection(core.on_frame("L", heartbeat(lease, true, 8.0), 8.0));
    const TickOutput t = core.control_step(8.0);
    EXPECT_EQ(core.state(), SafeState::Active);
    EXPECT_EQ(describe(t.events), (Strings{"safe_state active -"}));
  }
};

// A host e-stop from Active: latched, and the lease and deadman let go.
void expect_estop_from_active(const FollowerOutput& out) {
  EXPECT_EQ(describe(out.events), (Strings{"safe_state estopped estop host", "released estop", "deadman released"}));
}

// The host stopped ticking while Active.
void expect_stall_hold(const FollowerOutput& out) {
  EXPECT_EQ(describe(out.events), (Strings{"safe_state holding stalled"}));
}

// ------------------------------------------------------------ configuration

TEST(FollowerCfgTest, ScheduleIsDerivedFromTheRates) {
  struct Case {
    double obs, tel, announce, stats;
    std::uint32_t control;
    double period;
    std::uint64_t tel_stride, announce_stride, stats_stride;
  };
  const Case cases[] = {
      {0.0, 5.0, 0.5, 1.0, 100, 0.2, 1, 200, 100},
      {30.0, 10.0, 0.5, 1.0, 100, 1.0 / 30.0, 3, 200, 100},
      {10.0, 1.0, 0.5, 0.0, 200, 0.1, 10, 400, 0},
      {10.0, 1.0, 0.5, 1.0, 50, 0.1, 10, 100, 50},
      {1000.0, 1.0, 0.0, 1000.0, 100, 0.001, 100, 100'000'000'000ull, 1},  // announce 0: once in a very long while
  };
  for (const Case& c : cases) {
    FollowerCfg cfg;
    cfg.observation_hz = c.obs;
    cfg.telemetry_hz = c.tel;
    cfg.announce_hz = c.announce;
    cfg.stats_hz = c.stats;
    cfg.control_hz = c.control;
    const FollowerSchedule s = FollowerSchedule::from(cfg);
    EXPECT_DOUBLE_EQ(s.observation_period_s, c.period) << c.obs;
    EXPECT_EQ(s.telemetry_stride, c.tel_stride) << c.obs;
    EXPECT_EQ(s.announce_stride, c.announce_stride) << c.obs;
    EXPECT_EQ(s.stats_stride, c.stats_stride) << c.obs;
  }
}

TEST(FollowerCfgTest, TorqueOffFailsafeNeedsTorqueControl) {
  SafetyConfig safety;
  safety.on_starvation = FailsafeAction::TorqueOff;
  auto bad = FollowerCore::create(testing::arm3(), {}, safety, FollowerCfg{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, FollowerCfgError::Kind::TorqueOffWithoutTorqueControl);
  EXPECT_EQ(bad.error().message(),
            "on_starvation is torque_off but FollowerCfg::torque_control is false -- the failsafe would report "
            "TORQUE_OFF while the servos stayed powered. Implement the torque cut and set torque_control, or use "
            "FailsafeAction::Hold.");
  FollowerCfg cfg;
  cfg.torque_control = true;
  EXPECT_TRUE(FollowerCore::create(testing::arm3(), {}, safety, cfg));
}

TEST(FollowerCfgTest, DescriptorIsValidated) {
  RobotDescriptor d = testing::arm3();
  d.groups.clear();
  auto bad = FollowerCore::create(d, {}, SafetyConfig{}, FollowerCfg{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "descriptor declares no joints");
}

// ------------------------------------------------------------ state machine

TEST(FollowerStateTest, ConnectHoldsThenReadyAndOnlyOnce) {
  FollowerCore core = make_core();
  EXPECT_EQ(core.state(), SafeState::Disconnected);
  EXPECT_EQ(core.reason(), std::nullopt);
  // Before connect the period does nothing.
  const TickOutput before = core.control_step(1.0);
  EXPECT_FALSE(before.target);
  EXPECT_TRUE(before.events.empty());

  EXPECT_EQ(describe(core.connect(kPose, 8.0, 1.7e12).events), (Strings{"safe_state holding starvation", "ready"}));
  EXPECT_EQ(core.counters().watchdog_trips, 1u);
  EXPECT_EQ(describe(core.connect(kPose, 9.0, 1.7e12).events), (Strings{"ready"}));
  EXPECT_EQ(core.counters().watchdog_trips, 1u);
}

TEST(FollowerStateTest, StarvationHoldsAndAHeartbeatResumes) {
  Active s;
  // Exactly at the timeout the watchdog is still fed.
  EXPECT_TRUE(s.core.control_step(8.5).target);
  const TickOutput t = s.core.control_step(8.5078125);
  EXPECT_FALSE(t.target);
  EXPECT_EQ(describe(t.events), (Strings{"safe_state holding starvation"}));
  EXPECT_EQ(s.core.counters().watchdog_trips, 2u);  // connect + this one
  EXPECT_FALSE(s.core.control_step(8.6).target);

  expect_no_rejection(s.core.on_frame("L", heartbeat(s.lease, true, 8.625), 8.625));
  const TickOutput back = s.core.control_step(8.625);
  EXPECT_EQ(describe(back.events), (Strings{"safe_state active -"}));
  ASSERT_TRUE(back.target);
  EXPECT_EQ(*back.target, kPose);
}

TEST(FollowerStateTest, DeadmanRules) {
  {  // Released deadman under require_deadman: no feed, but the edge is reported.
    Active s;
    const FollowerOutput out = s.core.on_frame("L", heartbeat(s.lease, false, 8.25), 8.25);
    EXPECT_EQ(describe(out.events), (Strings{"deadman released"}));
    EXPECT_EQ(describe(s.core.control_step(8.5078125).events), (Strings{"safe_state holding starvation"}));
  }
  {  // The same heartbeat feeds when the deadman is not required.
    SafetyConfig safety;
    safety.require_deadman = false;
    Active s(safety);
    expect_no_rejection(s.core.on_frame("L", heartbeat(s.lease, false, 8.25), 8.25));
    EXPECT_TRUE(s.core.control_step(8.5078125).target);
  }
  {  // While a lease is held, heartbeats without it or with another are ignored entirely.
    Active s;
    EXPECT_TRUE(s.core.on_frame("L", heartbeat(std::nullopt, false, 8.25), 8.25).empty());
    EXPECT_TRUE(s.core.on_frame("L", heartbeat(s.lease + 1, false, 8.25), 8.25).empty());
    EXPECT_TRUE(s.core.deadman_held());
    EXPECT_FALSE(s.core.control_step(8.5078125).target);  // and they did not feed
  }
}

TEST(FollowerStateTest, StallCheckIsStrictAndQuietOutsideItsStates) {
  Active s;
  EXPECT_TRUE(s.core.check_stall(8.5).empty());
  EXPECT_EQ(describe(s.core.check_stall(8.5078125).events), (Strings{"safe_state holding stalled"}));
  // A silent host: the hold repeats but reports nothing new.
  EXPECT_TRUE(s.core.check_stall(9.0).empty());
  EXPECT_EQ(s.core.state(), SafeState::Holding);
  EXPECT_EQ(s.core.reason(), SafeStateReason::Stalled);
  EXPECT_EQ(s.core.counters().watchdog_trips, 1u);  // a stall is not a starvation

  // E-stopped: nothing, and what is queued stays queued.
  Active e;
  expect_estop_from_active(e.core.estop("host"));
  expect_granted(e.core.on_control("L", ctl(R"({"op":"claim"})")), "L");  // drains a grant
  EXPECT_TRUE(e.core.check_stall(100.0).empty());
  EXPECT_EQ(e.core.state(), SafeState::Estopped);
}

// An e-stop latched from another thread between the period's target and its
// write: the write is dropped and nothing counts as applied.
TEST(FollowerStateTest, AnEstopBetweenTheTargetAndTheWriteStopsTheWrite) {
  Active s;
  ASSERT_TRUE(s.core.control_step(8.001).target);
  EXPECT_TRUE(s.core.write_still_allowed()) << "still Active";
  expect_estop_from_active(s.core.estop("host"));
  EXPECT_FALSE(s.core.write_still_allowed());
  const WriteResult w = s.core.on_write_result(true, 8.002, 1.7e12);
  EXPECT_FALSE(w.applied);
  EXPECT_EQ(s.core.counters().commands_applied, 0u);
}

TEST(FollowerStateTest, NanInstantsFailClosed) {
  Active s;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const TickOutput t = s.core.control_step(nan);
  EXPECT_FALSE(t.target);
  EXPECT_EQ(s.core.state(), SafeState::Holding);
  Active s2;
  EXPECT_EQ(describe(s2.core.check_stall(nan).events), (Strings{"safe_state holding stalled"}));
}

TEST(FollowerStateTest, StallWithTorqueOffCutsThroughTheDeferredAction) {
  SafetyConfig safety;
  safety.on_starvation = FailsafeAction::TorqueOff;
  FollowerCfg cfg;
  cfg.torque_control = true;
  {
    Active s(safety, cfg);
    expect_stall_hold(s.core.check_stall(9.0));
    EXPECT_EQ(s.core.pending_torque(), TorqueAction::Cut);
    // Reported by every period until consumed.
    EXPECT_EQ(s.core.control_step(9.0).torque, TorqueAction::Cut);
    EXPECT_EQ(s.core.control_step(9.01).torque, TorqueAction::Cut);
    EXPECT_EQ(describe(s.core.finish_deferred(true, std::nullopt).events), (Strings{"safe_state torque_off stalled"}));
    EXPECT_TRUE(s.core.torque_is_off());
    EXPECT_FALSE(s.core.control_step(9.02).torque);
    EXPECT_TRUE(s.core.finish_deferred(true, std::nullopt).empty());  // nothing pending
  }
  {
    Active s(safety, cfg);
    expect_stall_hold(s.core.check_stall(9.0));
    EXPECT_EQ(describe(s.core.finish_deferred(false, std::nullopt).events),
              (Strings{"torque_cut_failed stalled"}));
    EXPECT_EQ(s.core.state(), SafeState::Holding);
    EXPECT_FALSE(s.core.torque_is_off());
  }
}

TEST(FollowerStateTest, EstopWithDeferredTorqueCutAndRestore) {
  SafetyConfig safety;
  safety.on_starvation = FailsafeAction::TorqueOff;
  FollowerCfg cfg;
  cfg.torque_control = true;
  Active s(safety, cfg);

  // Starvation with the torque-off failsafe: hold, then the cut.
  TickOutput t = s.core.control_step(8.75);
  EXPECT_EQ(describe(t.events), (Strings{"safe_state holding starvation"}));
  EXPECT_EQ(t.torque, TorqueAction::Cut);
  EXPECT_EQ(describe(s.core.finish_deferred(true, std::nullopt).events), (Strings{"safe_state torque_off starvation"}));

  // E-stop from afar latches over TorqueOff and drops the lease and the deadman.
  EXPECT_EQ(describe(s.core.on_control("R", ctl(R"({"op":"estop"})")).events),
            (Strings{"safe_state estopped estop remote:R", "released estop", "deadman released"}));
  EXPECT_FALSE(s.core.lease());
  // A second latch only replaces the source.
  EXPECT_TRUE(s.core.estop("host").empty());
  EXPECT_EQ(s.core.estop_source(), "host");
  EXPECT_EQ(s.core.counters().estops, 1u);
  // Nothing moves it: no hold, no arm, no claim-and-feed.
  EXPECT_TRUE(s.core.arm().empty());
  expect_granted(s.core.on_control("L", ctl(R"({"op":"claim"})")), "L");
  expect_no_rejection(s.core.on_frame("L", heartbeat(s.core.lease(), true, 9.0), 9.0));
  EXPECT_FALSE(s.core.control_step(9.0).target);
  EXPECT_EQ(s.core.state(), SafeState::Estopped);

  // Clearing with torque off asks for a restore first; the state waits.
  EXPECT_TRUE(s.core.clear_estop().empty());
  EXPECT_EQ(s.core.state(), SafeState::Estopped);
  t = s.core.control_step(9.01);
  EXPECT_EQ(t.torque, TorqueAction::Restore);
  EXPECT_FALSE(t.target);
  // A failed restore changes nothing.
  EXPECT_EQ(describe(s.core.finish_deferred(false, std::nullopt).events), (Strings{"torque_restore_failed"}));
  EXPECT_EQ(s.core.state(), SafeState::Estopped);
  EXPECT_TRUE(s.core.clear_estop().empty());  // torque still off: only the restore is asked for
  const JointMap moved{{"a", 0.25}, {"b", -0.5}, {"c", 1.0}};
  EXPECT_EQ(describe(s.core.finish_deferred(true, moved).events), (Strings{"safe_state holding manual"}));
  EXPECT_EQ(s.core.hold_pose(), moved);
  EXPECT_EQ(s.core.target(), moved);
  EXPECT_FALSE(s.core.torque_is_off());
  // The restore forgot the old feed: the arm stays put until fed anew.
  EXPECT_FALSE(s.core.control_step(9.02).target);
}

TEST(FollowerStateTest, ClearEstopWithTorqueOnAndOutsideEstopped) {
  Active s;
  EXPECT_TRUE(s.core.clear_estop().empty());
  EXPECT_EQ(s.core.state(), SafeState::Active);
  EXPECT_EQ(describe(s.core.estop("host").events),
            (Strings{"safe_state estopped estop host", "released estop", "deadman released"}));
  EXPECT_EQ(describe(s.core.clear_estop().events), (Strings{"safe_state holding manual"}));
  // last_feed was cleared: a claim alone does not make it Active.
  expect_granted(s.core.on_control("L", ctl(R"({"op":"claim"})")), "L");
  EXPECT_FALSE(s.core.control_step(8.1).target);
}

TEST(FollowerStateTest, LinkDownOrder) {
  Active s;
  const FollowerOutput out = s.core.on_link(false, "meeting_left");
  EXPECT_EQ(describe(out.events), (Strings{"disconnected meeting_left", "safe_state holding transport_lost",
                                           "released transport:meeting_left", "deadman released"}));
  EXPECT_EQ(s.core.transport_counters().disconnects, 1u);
  EXPECT_EQ(s.core.counters().disconnects, 1u);
  EXPECT_FALSE(s.core.lease());
  EXPECT_TRUE(s.core.on_link(true, "back").empty());

  // E-stopped: no state change, but the disconnect is counted and reported.
  Active e;
  expect_estop_from_active(e.core.estop("host"));
  EXPECT_EQ(describe(e.core.on_link(false, "x").events), (Strings{"disconnected x"}));
  EXPECT_EQ(e.core.state(), SafeState::Estopped);
}

TEST(FollowerStateTest, ArmClearsTheRearmRequirement) {
  SafetyConfig safety;
  safety.resume_requires_reclaim = true;
  Active s(safety);
  EXPECT_EQ(describe(s.core.control_step(8.75).events), (Strings{"safe_state holding starvation"}));
  EXPECT_TRUE(s.core.rearm_required());
  expect_no_rejection(s.core.on_frame("L", heartbeat(s.lease, true, 8.8), 8.8));
  EXPECT_FALSE(s.core.control_step(8.8).target);  // fed, but re-arm required
  EXPECT_TRUE(s.core.arm().empty());              // Holding: only the flag changes
  EXPECT_FALSE(s.core.rearm_required());
  EXPECT_TRUE(s.core.control_step(8.81).target);
  EXPECT_EQ(describe(s.core.arm().events), (Strings{"safe_state holding -"}));  // from Active
}

// ------------------------------------------------------------ control period

TEST(FollowerPeriodTest, ClaimGrantToActiveAndACommandWritten) {
  FollowerCore core = make_core();
  expect_connected(core.connect(kPose, 8.0, 1.7e12));
  const FollowerOutput claim = core.on_control("L", ctl(R"({"op":"claim"})"));
  ASSERT_TRUE(core.lease());
  const Lease lease = *core.lease();
  EXPECT_EQ(describe(claim.events), (Strings{"granted L"}));
  EXPECT_EQ(describe(claim.frames),
            (Strings{fmt::format(R"({{"fp":{},"lease":"{}","op":"grant","participant":"L","schema":"{}"}})",
                                 core.descriptor().schema_fp(), util::hex8(lease), core.descriptor().schema_hash())}));
  EXPECT_EQ(core.counters().lease_changes, 1u);

  // A command without the lease is refused by the gate.
  EXPECT_EQ(describe(core.on_frame("L", command(core, 1, kPose, 8.0, std::nullopt), 8.0).events),
            (Strings{"rejected - lease"}));
  const JointMap want{{"a", 0.5}, {"b", -0.25}, {"c", 0.125}};
  EXPECT_TRUE(core.on_frame("L", command(core, 2, want, 8.0, lease, 0.0, std::nullopt, 77), 8.0).empty());
  const TickOutput t = core.control_step(8.0);
  EXPECT_EQ(describe(t.events), (Strings{"safe_state active -"}));
  ASSERT_TRUE(t.target);
  EXPECT_EQ(*t.target, want);
  ASSERT_TRUE(t.command);
  EXPECT_EQ(t.command->seq, 2u);
  EXPECT_EQ(t.command->command_id, 77u);
  EXPECT_EQ(t.command->lease, util::hex8(lease));
  EXPECT_EQ(t.command->recv_mono, 8.0);
  EXPECT_EQ(core.applied_seq(), 2u);

  const WriteResult w = core.on_write_result(true, 8.001, 1.7e12 + 1);
  ASSERT_TRUE(w.applied);
  EXPECT_EQ(describe(w.events), (Strings{"applied seq=2 ok=true"}));
  EXPECT_EQ(w.applied->target, want);
  EXPECT_EQ(w.applied->command_id, 77u);
  EXPECT_EQ(core.hold_pose(), want);
  EXPECT_EQ(core.counters().commands_applied, 1u);
  // Duplicates and reorders never reach the period.
  EXPECT_EQ(describe(core.on_frame("L", command(core, 2, want, 8.002, lease), 8.002).events),
            (Strings{"rejected - duplicate"}));
  EXPECT_EQ(describe(core.on_frame("L", command(core, 1, want, 8.002, lease), 8.002).events),
            (Strings{"rejected - reorder"}));
}

TEST(FollowerPeriodTest, StaleCommandRefused) {
  Active s;
  const JointMap one{{"a", 0.5}, {"b", 0.0}, {"c", 0.0}};
  expect_no_rejection(s.core.on_frame("L", command(s.core, 1, one, 8.01, s.lease, 0.0), 8.01));
  EXPECT_TRUE(s.core.control_step(8.01).command);
  // 200 ms above the delay floor, limit 100 ms.
  const JointMap two{{"a", -0.5}, {"b", 0.0}, {"c", 0.0}};
  expect_no_rejection(s.core.on_frame("L", command(s.core, 2, two, 8.02, s.lease, 0.2), 8.02));
  const TickOutput t = s.core.control_step(8.02);
  EXPECT_EQ(describe(t.events), (Strings{"rejected 2 stale"}));
  EXPECT_FALSE(t.command);
  ASSERT_TRUE(t.target);
  EXPECT_EQ(t.target->at("a"), 0.5);
  EXPECT_EQ(s.core.counters().commands_rejected_stale, 1u);
  EXPECT_EQ(s.core.applied_seq(), 1u);

  // With a zero limit anything above the floor is stale.
  SafetyConfig strict;
  strict.max_staleness_ms = -3.0;  // normalised to 0
  Active z(strict);
  expect_no_rejection(z.core.on_frame("L", command(z.core, 1, one, 8.01, z.lease, 0.001), 8.01));
  EXPECT_EQ(describe(z.core.control_step(8.01).events), (Strings{"rejected 1 stale"}));
}

TEST(FollowerPeriodTest, ClampPositionThenSlewAgainstTheLastWrite) {
  SafetyConfig safety;
  safety.slew = Slew::uniform(0.05);
  JointLimits limits{{"a", {-1.0, 1.0}}};
  Active s(safety, FollowerCfg{}, limits, JointMap{{"a", 0.9}, {"b", 0.0}, {"c", 0.0}});
  expect_no_rejection(s.core.on_frame("L", command(s.core, 1, JointMap{{"a", 1.2}, {"b", 0.0}, {"c", 0.0}}, 8.01, s.lease), 8.01));
  const TickOutput t = s.core.control_step(8.01);
  ASSERT_TRUE(t.target);
  EXPECT_DOUBLE_EQ(t.target->at("a"), 0.95);
  const WriteResult w = s.core.on_write_result(true, 8.011, 0.0);
  ASSERT_EQ(w.events.size(), 3u);
  const auto* p = w.events[0].get<FollowerEvent::Limited>();
  const auto* q = w.events[1].get<FollowerEvent::Limited>();
  ASSERT_TRUE(p && q);
  EXPECT_EQ(p->limit.rule, LimitRule::Position);
  EXPECT_DOUBLE_EQ(p->limit.requested, static_cast<double>(1.2f));
  EXPECT_DOUBLE_EQ(p->limit.applied, 1.0);
  EXPECT_EQ(q->limit.rule, LimitRule::Slew);
  EXPECT_DOUBLE_EQ(q->limit.requested, 1.0);
  EXPECT_DOUBLE_EQ(q->limit.applied, 0.95);
  EXPECT_EQ(w.events[2].kind(), "applied");
  EXPECT_DOUBLE_EQ(w.applied->requested.at("a"), static_cast<double>(1.2f));
  EXPECT_DOUBLE_EQ(w.applied->target.at("a"), 0.95);
  const AppliedRow row = w.applied->to_row();
  ASSERT_EQ(row.limits.size(), 2u);
  EXPECT_EQ(row.limits[0].rule, "position");
  EXPECT_EQ(row.limits[0].requested, 1.2);
  EXPECT_EQ(row.limits[1].rule, "slew");
  // The next period slews from the written 0.95, not from the old hold.
  const TickOutput t2 = s.core.control_step(8.02);
  EXPECT_DOUBLE_EQ(t2.target->at("a"), 1.0);
  // A joint of a per-joint map that does not name it moves 5.0 per tick.
  SafetyConfig per;
  per.slew = Slew::per_joint({{"b", 0.1}});
  Active m(per);
  expect_no_rejection(m.core.on_frame("L", command(m.core, 1, JointMap{{"a", 7.0}, {"b", 1.0}, {"c", -1.0}}, 8.01, m.lease), 8.01));
  const TickOutput t3 = m.core.control_step(8.01);
  EXPECT_EQ(*t3.target, (JointMap{{"a", 5.0}, {"b", 0.1}, {"c", -1.0}}));
}

TEST(FollowerPeriodTest, ClampingOnlyWhileActiveAndHoldingEmitsNoTarget) {
  SafetyConfig safety;
  safety.slew = Slew::uniform(0.05);
  FollowerCore core = make_core(safety);
  expect_connected(core.connect(kPose, 8.0, 0.0));
  // No lease: the gate lets a command through, the period takes it, but the
  // arm never becomes Active, so nothing is written.
  expect_no_rejection(core.on_frame("L", command(core, 1, JointMap{{"a", 1.0}, {"b", 0.0}, {"c", 0.0}}, 8.0, std::nullopt), 8.0));
  const TickOutput t = core.control_step(8.0);
  EXPECT_TRUE(t.command);
  EXPECT_FALSE(t.target);
  EXPECT_EQ(core.state(), SafeState::Holding);
  EXPECT_FALSE(core.on_write_result(true, 8.0, 0.0).applied);
}

// Every command the gate accepts is applied by a period, refused as stale,
// or counted overtaken: replaced by a newer command or chunk before a period
// took it in, or left pending when the lease ended.
TEST(FollowerPeriodTest, EveryAcceptedCommandIsAppliedStaleOrOvertaken) {
  Active s;
  const JointMap pose{{"a", 0.1}, {"b", 0.0}, {"c", 0.0}};
  double now = 8.01;
  std::uint32_t seq = 0;
  std::uint64_t applied = 0;
  const auto send = [&](double late_s = 0.0) {
    expect_no_rejection(s.core.on_frame("L", command(s.core, ++seq, pose, now, s.lease, late_s), now));
  };
  // Periods that took in a command or a chunk, each written as a runtime
  // writes it.
  const auto period = [&] {
    if (s.core.control_step(now).command) ++applied;
    if (s.core.write_still_allowed()) (void)s.core.on_write_result(true, now, 0.0);
    now += 0.001;
  };
  // A burst of three in one period: the newest is applied, two overtaken.
  for (int i = 0; i < 3; ++i) send();
  period();
  // One a period: none overtaken.
  for (int i = 0; i < 2; ++i) {
    send();
    period();
  }
  // A stale one behind a fresh one: the fresh one is overtaken, the stale
  // one refused.
  send();
  send(0.2);
  period();
  // A chunk newer than the pending command.
  send();
  expect_no_rejection(s.core.on_frame("L", chunk(s.core, ++seq, {pose}, 100000, now, s.lease), now));
  period();
  // Pending when the lease ends.
  send();
  (void)s.core.on_control("L", ctl(R"({"op":"_left"})"));
  period();

  const auto& c = s.core.counters();
  EXPECT_EQ(applied, 4u);  // three commands and the chunk
  EXPECT_EQ(c.commands_rejected_stale, 1u);
  EXPECT_EQ(c.commands_overtaken, 5u);
  // The gate took in every command and the one chunk; each is accounted once.
  EXPECT_EQ(s.core.transport_counters().frames_recv_in, seq);
  EXPECT_EQ(applied + c.commands_rejected_stale + c.commands_overtaken, seq);
}

// A command a period took in is applied by its write, or, when the write
// never reaches the arm, counted overtaken, once: a lease that ends before
// the write looks at it refuses the write; one that ends while the write is
// on the bus leaves the write applied. A refused command is not the one in
// force: the last written one is.
TEST(FollowerPeriodTest, ACommandTakenIsAppliedByItsWriteOrCountedOvertakenOnce) {
  enum class End { BeforeTheWrite, DuringTheWrite };
  struct Case {
    const char* name;
    End end;
    bool estop;  // the lease ends by an e-stop, else by the holder leaving
    std::uint64_t overtaken;
    std::uint32_t in_force;
  };
  for (const Case& c : {Case{"left before", End::BeforeTheWrite, false, 1, 1},
                        Case{"e-stop before", End::BeforeTheWrite, true, 1, 1},
                        Case{"left during", End::DuringTheWrite, false, 0, 2},
                        Case{"e-stop during", End::DuringTheWrite, true, 0, 2}}) {
    SCOPED_TRACE(c.name);
    Active s;
    const JointMap pose{{"a", 0.1}, {"b", 0.0}, {"c", 0.0}};
    double now = 8.01;
    std::uint32_t seq = 0;
    std::vector<std::uint32_t> written;
    const auto send = [&] {
      expect_no_rejection(s.core.on_frame("L", command(s.core, ++seq, pose, now, s.lease, 0.0), now));
    };
    const auto end_lease = [&] {
      if (c.estop) {
        (void)s.core.estop("host");
      } else {
        (void)s.core.on_control("L", ctl(R"({"op":"_left"})"));
      }
    };
    send();
    ASSERT_TRUE(s.core.control_step(now).target);
    ASSERT_TRUE(s.core.write_still_allowed());
    written.push_back(s.core.on_write_result(true, now, 0.0).applied->applied_seq);
    now += 0.001;
    send();
    ASSERT_TRUE(s.core.control_step(now).target);
    if (c.end == End::BeforeTheWrite) end_lease();
    if (s.core.write_still_allowed()) {
      if (c.end == End::DuringTheWrite) end_lease();
      const WriteResult w = s.core.on_write_result(true, now, 0.0);
      if (w.applied) written.push_back(w.applied->applied_seq);
    }
    EXPECT_EQ(written.size() + c.overtaken, seq) << "each command applied or overtaken, once";
    EXPECT_EQ(written.back(), c.in_force);
    EXPECT_EQ(s.core.counters().commands_overtaken, c.overtaken);
    EXPECT_EQ(s.core.applied_seq(), c.in_force);
  }
}

TEST(FollowerPeriodTest, CommandAndChunkInOnePeriod) {
  SafetyConfig safety;
  safety.slew = Slew::uniform(10.0);
  const JointMap cmd_pose{{"a", 0.25}, {"b", 0.0}, {"c", 0.0}};
  const JointMap row{{"a", -0.25}, {"b", 0.0}, {"c", 0.0}};
  {  // chunk 11 beats command 10
    Active s(safety);
    expect_no_rejection(s.core.on_frame("L", command(s.core, 10, cmd_pose, 8.01, s.lease), 8.01));
    expect_no_rejection(s.core.on_frame("L", chunk(s.core, 11, {row}, 100000, 8.01, s.lease), 8.01));
    const TickOutput t = s.core.control_step(8.01);
    EXPECT_EQ(*t.target, row);
    EXPECT_TRUE(s.core.chunk_playing());
    EXPECT_EQ(t.command->seq, 11u);
  }
  {  // command 12 beats chunk 11
    Active s(safety);
    expect_no_rejection(s.core.on_frame("L", chunk(s.core, 11, {row}, 100000, 8.01, s.lease), 8.01));
    expect_no_rejection(s.core.on_frame("L", command(s.core, 12, cmd_pose, 8.01, s.lease), 8.01));
    const TickOutput t = s.core.control_step(8.01);
    EXPECT_EQ(*t.target, cmd_pose);
    EXPECT_FALSE(s.core.chunk_playing());
    EXPECT_EQ(t.command->seq, 12u);
  }
  {  // one sequence space: a command reusing the chunk's number is a duplicate
    Active s(safety);
    expect_no_rejection(s.core.on_frame("L", chunk(s.core, 11, {row}, 100000, 8.01, s.lease), 8.01));
    EXPECT_EQ(describe(s.core.on_frame("L", command(s.core, 11, cmd_pose, 8.01, s.lease), 8.01).events),
              (Strings{"rejected - duplicate"}));
    EXPECT_EQ(*s.core.control_step(8.01).target, row);
  }
}

TEST(FollowerPeriodTest, ChunkPlaybackAtItsInstants) {
  SafetyConfig safety;
  safety.slew = Slew::uniform(100.0);
  Active s(safety);
  const std::vector<JointMap> rows{{{"a", 0.0}, {"b", 0.0}, {"c", 4.0}},
                                   {{"a", 1.0}, {"b", 2.0}, {"c", 4.0}},
                                   {{"a", 2.0}, {"b", 2.0}, {"c", 0.0}}};
  expect_no_rejection(s.core.on_frame("L", chunk(s.core, 1, rows, 100000, 10.0, s.lease), 8.0));
  // Feed at 10.0 through the chunk itself; the period starts it at 10.0.
  expect_no_rejection(s.core.on_frame("L", heartbeat(s.lease, true, 10.0), 10.0));
  TickOutput t = s.core.control_step(10.0);
  ASSERT_TRUE(t.command);
  EXPECT_EQ(t.command->one_way_ms, 0.0);
  EXPECT_EQ(*t.target, rows[0]);
  struct At {
    double now;
    JointMap want;
    std::uint32_t row;
  };
  const At at[] = {
      {10.05, {{"a", 0.5}, {"b", 1.0}, {"c", 4.0}}, 0},
      {10.15, {{"a", 1.5}, {"b", 2.0}, {"c", 2.0}}, 1},
      {10.2, rows[2], 2},
      {10.3, rows[2], 2},  // finished: the last row holds
  };
  for (const At& a : at) {
    t = s.core.control_step(a.now);
    ASSERT_TRUE(t.target) << a.now;
    for (const auto& [j, v] : a.want) EXPECT_NEAR(t.target->at(j), v, 1e-9) << a.now << " " << j;
    const WriteResult w = s.core.on_write_result(true, a.now, 0.0);
    EXPECT_TRUE(w.applied->from_chunk);
    EXPECT_EQ(w.applied->chunk_row, a.row) << a.now;
  }
  // A stale command still cancels the chunk; the target stays where it left off.
  expect_no_rejection(s.core.on_frame("L", command(s.core, 2, kPose, 10.35, s.lease, 0.5), 10.35));
  t = s.core.control_step(10.35);
  EXPECT_EQ(describe(t.events), (Strings{"rejected 2 stale"}));
  EXPECT_FALSE(s.core.chunk_playing());
  EXPECT_EQ(*t.target, rows[2]);
}

TEST(FollowerPeriodTest, BadChunkKeepsThePreviousOnePlaying) {
  SafetyConfig safety;
  safety.slew = Slew::uniform(100.0);
  Active s(safety);
  const std::vector<JointMap> rows{{{"a", 1.0}, {"b", 0.0}, {"c", 0.0}}};
  expect_no_rejection(s.core.on_frame("L", chunk(s.core, 1, rows, 100000, 8.01, s.lease), 8.01));
  expect_no_rejection(s.core.control_step(8.01));
  expect_no_rejection(s.core.on_frame("L", chunk(s.core, 2, {kPose}, 100000, 8.02, s.lease, 0.5), 8.02));
  EXPECT_EQ(describe(s.core.control_step(8.02).events), (Strings{"rejected 2 stale"}));
  EXPECT_TRUE(s.core.chunk_playing());
  EXPECT_EQ(s.core.target().at("a"), 1.0);
}

TEST(FollowerPeriodTest, FailedBusWriteHoldsWithoutTorqueCut) {
  SafetyConfig safety;
  safety.on_starvation = FailsafeAction::TorqueOff;
  FollowerCfg cfg;
  cfg.torque_control = true;
  Active s(safety, cfg);
  const JointMap want{{"a", 0.5}, {"b", 0.0}, {"c", 0.0}};
  expect_no_rejection(s.core.on_frame("L", command(s.core, 1, want, 8.01, s.lease), 8.01));
  ASSERT_TRUE(s.core.control_step(8.01).target);
  const WriteResult w = s.core.on_write_result(false, 8.012, 0.0);
  EXPECT_EQ(describe(w.events), (Strings{"applied seq=1 ok=false", "safe_state holding robot_fault"}));
  EXPECT_FALSE(w.applied->write_ok);
  EXPECT_FALSE(s.core.pending_torque());
  EXPECT_EQ(s.core.hold_pose(), kPose);  // the failed write moved nothing
  EXPECT_EQ(s.core.counters().commands_applied, 0u);
  // Without a pending write there is nothing to report.
  const WriteResult none = s.core.on_write_result(true, 8.02, 0.0);
  EXPECT_FALSE(none.applied);
  EXPECT_TRUE(none.events.empty());
}

TEST(FollowerPeriodTest, HoldDuringAnInFlightWritePinsTheWrittenPose) {
  SafetyConfig safety;
  safety.slew = Slew::uniform(0.125);
  for (const bool estop : {true, false}) {
    Active s(safety);
    expect_no_rejection(s.core.on_frame("L", command(s.core, 1, JointMap{{"a", 1.0}, {"b", 0.0}, {"c", 0.0}}, 8.01, s.lease), 8.01));
    const TickOutput t = s.core.control_step(8.01);
    ASSERT_TRUE(t.target);
    // The hold arrives while the write is on the bus.
    if (estop) {
      expect_estop_from_active(s.core.estop("host"));
    } else {
      expect_stall_hold(s.core.check_stall(9.0));
    }
    const WriteResult w = s.core.on_write_result(true, 8.012, 0.0);
    EXPECT_EQ(s.core.hold_pose(), *t.target);
    EXPECT_EQ(s.core.target(), *t.target) << estop;  // not the pose before the write
    EXPECT_EQ(w.applied->target, *t.target);
    if (!estop) {
      // Resuming on a heartbeat alone keeps the arm where it is.
      expect_no_rejection(s.core.on_frame("L", heartbeat(s.lease, true, 9.0), 9.0));
      const TickOutput r = s.core.control_step(9.0);
      ASSERT_TRUE(r.target);
      EXPECT_EQ(*r.target, *t.target);
    }
  }
}

// Whatever takes the arm out of Active while a write is on the bus, the
// record of that write says what was written and what was asked for: the
// hold resets the target in force, not the write's own figures.
TEST(FollowerPeriodTest, TheRecordOfAWriteIsTheWriteEvenWhenAHoldCameWhileItWasOnTheBus) {
  SafetyConfig safety;
  safety.slew = Slew::uniform(0.125);
  const JointMap asked{{"a", 1.0}, {"b", 0.0}, {"c", 0.0}};
  const JointMap written{{"a", 0.125}, {"b", 0.0}, {"c", 0.0}};
  struct Case {
    const char* name;
    std::function<void(Active&)> hold;
  };
  const Case cases[] = {
      {"release", [](Active& s) { (void)s.core.on_control("L", ctl(R"({"op":"release","lease":")" + control::lease_text(s.lease) + "\"}")); }},
      {"holder left", [](Active& s) { (void)s.core.on_control("L", ctl(R"({"op":"_left"})")); }},
      {"reassigned", [](Active& s) { (void)s.core.on_control("X", ctl(R"({"op":"set_active_operator","operator":"B"})")); }},
      {"e-stop", [](Active& s) { (void)s.core.estop("host"); }},
      {"stall", [](Active& s) { (void)s.core.check_stall(9.0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Active s(safety);
    expect_no_rejection(s.core.on_frame("L", command(s.core, 7, asked, 8.01, s.lease), 8.01));
    const TickOutput t = s.core.control_step(8.01);
    ASSERT_TRUE(t.target);
    ASSERT_EQ(*t.target, written);
    c.hold(s);
    ASSERT_NE(s.core.state(), SafeState::Active);
    ASSERT_NE(s.core.target(), asked);  // the hold reset the target in force
    const WriteResult w = s.core.on_write_result(true, 8.012, 1.7e12);
    ASSERT_TRUE(w.applied);
    EXPECT_EQ(w.applied->target, written);
    EXPECT_EQ(w.applied->requested, asked);
    EXPECT_EQ(w.applied->applied_seq, 7u);
    ASSERT_EQ(w.applied->limits.size(), 1u);
    EXPECT_EQ(w.applied->limits[0].requested, asked.at("a"));
    EXPECT_EQ(w.applied->limits[0].applied, written.at("a"));
    const AppliedRow row = w.applied->to_row();
    EXPECT_EQ(row.requested, asked);
    EXPECT_EQ(row.target, written);
  }
}

// A release taken between the period's target and its write stops the
// write, as an e-stop does: nothing reaches the arm after the lease is gone.
TEST(FollowerStateTest, AReleaseBetweenTheTargetAndTheWriteStopsTheWrite) {
  for (const bool released_first : {false, true}) {
    SCOPED_TRACE(released_first ? "released" : "still held");
    Active s;
    ASSERT_TRUE(s.core.control_step(8.001).target);
    if (released_first) {
      (void)s.core.on_control("L", ctl(R"({"op":"release","lease":")" + control::lease_text(s.lease) + "\"}"));
    }
    EXPECT_EQ(s.core.write_still_allowed(), !released_first);
    const WriteResult w = s.core.on_write_result(true, 8.002, 1.7e12);
    EXPECT_EQ(w.applied != nullptr, !released_first);
    EXPECT_EQ(s.core.counters().commands_applied, released_first ? 0u : 1u);
  }
}

TEST(FollowerPeriodTest, ObservationScheduleAndTelemetryStride) {
  FollowerCfg cfg;
  cfg.observation_hz = 10.0;
  cfg.telemetry_hz = 5.0;  // stride 2
  FollowerCore core = make_core(SafetyConfig{}, cfg);
  expect_connected(core.connect(kPose, 5.0, 0.0));
  std::vector<double> due;
  std::vector<double> tel;
  for (int i = 0; i <= 30; ++i) {
    const double now = 5.0 + 0.01 * i;
    const TickOutput t = core.control_step(now);
    if (t.observe_due) due.push_back(std::round((now - 5.0) * 100.0));
    if (t.telemetry_due) tel.push_back(std::round((now - 5.0) * 100.0));
  }
  EXPECT_EQ(due, (std::vector<double>{0, 1, 10, 20, 30}));
  EXPECT_EQ(tel, (std::vector<double>{0, 10, 30}));
}

TEST(FollowerPeriodTest, AnnounceRequestsAreThrottled) {
  FollowerCfg cfg;
  cfg.announce_hz = 0.5;
  cfg.control_hz = 100;  // periodic announce every 200 ticks
  FollowerCore core = make_core(SafetyConfig{}, cfg);
  expect_connected(core.connect(kPose, 0.0, 0.0));
  EXPECT_TRUE(core.on_control("R", ctl(R"({"op":"desc_req"})")).empty());
  EXPECT_TRUE(core.control_step(1.0).announce_due);  // first request: at once
  EXPECT_TRUE(core.on_control("R", ctl(R"({"op":"desc_req"})")).empty());
  EXPECT_FALSE(core.control_step(1.1).announce_due);
  EXPECT_FALSE(core.control_step(1.2).announce_due);
  EXPECT_TRUE(core.control_step(1.25).announce_due);
  EXPECT_FALSE(core.announce_requested());
  // A periodic announce takes a waiting request with it.
  for (int i = 4; i < 199; ++i) EXPECT_FALSE(core.control_step(1.3).announce_due);
  EXPECT_TRUE(core.on_control("R", ctl(R"({"op":"desc_req"})")).empty());
  EXPECT_TRUE(core.control_step(1.3).announce_due);  // tick 200
  EXPECT_FALSE(core.announce_requested());
}

TEST(FollowerPeriodTest, PingsStatsAndUnknownFrames) {
  FollowerCore core = make_core();
  expect_connected(core.connect(kPose, 2.0, 5000.0));
  // A ping is answered by the next period with a pong on the unreliable lane.
  EXPECT_TRUE(core.on_frame("L", protocol::wire::encode_ping(protocol::wire::Ping{123}), 2.5).empty());
  const TickOutput t = core.control_step(2.5);
  ASSERT_FALSE(t.frames.empty());
  EXPECT_EQ(t.frames[0].lane, Lane::Unreliable);
  EXPECT_EQ(t.frames[0].bytes[0], static_cast<char>(FrameKind::Pong));
  // A Stats frame replaces the remote statistics; one without a list clears them.
  const nlohmann::json body{{"stats", nlohmann::json::array({nlohmann::json{{"type", "x"}}})}};
  EXPECT_EQ(describe(core.on_frame("L", protocol::wire::encode_json(FrameKind::Stats, body), 3.0).events),
            (Strings{"remote_stats"}));
  EXPECT_EQ(core.remote_stats().size(), 1u);
  EXPECT_EQ(core.remote_stats_wall_ms(), 6000.0);
  expect_no_rejection(core.on_frame("L", protocol::wire::encode_json(FrameKind::Stats, nlohmann::json{{"stats", 1}}), 3.0));
  EXPECT_TRUE(core.remote_stats().empty());
  // Unknown kinds and foreign schemas are rejected with their word.
  EXPECT_EQ(describe(core.on_frame("L", std::string("\x63"), 3.0).events), (Strings{"rejected - unknown"}));
  protocol::wire::Command c;
  c.joints = {0.0f, 0.0f, 0.0f};
  EXPECT_EQ(describe(core.on_frame("L", protocol::wire::encode_command(WireSchema{3, 1}, c), 3.0).events),
            (Strings{"rejected - schema"}));
}

// ------------------------------------------------------------ lease

TEST(FollowerLeaseTest, LeaseIsTheSeededHashOfRobotClaimerAndCount) {
  FollowerCore core = make_core();
  expect_connected(core.connect(kPose, 0.0, 0.0));
  auto expected = [](std::uint64_t seed, std::string_view robot, std::string_view who, std::uint64_t n) {
    std::uint32_t h = util::kFnvBasis;
    for (int i = 0; i < 8; ++i) h = util::fnv1a_byte(h, static_cast<unsigned char>(seed >> (8 * i)));
    h = util::fnv1a_feed(h, robot);
    h = util::fnv1a_feed(h, who);
    for (int i = 0; i < 8; ++i) h = util::fnv1a_byte(h, static_cast<unsigned char>(n >> (8 * i)));
    return h <= 1 ? 1u : h;
  };
  expect_granted(core.on_control("L", ctl(R"({"op":"claim"})")), "L");
  EXPECT_EQ(core.lease(), expected(0x0123456789ABCDEFull, "arm-7", "L", 1));
  // Same holder: the same grant again, nothing counted.
  const FollowerOutput again = core.on_control("L", ctl(R"({"op":"claim"})"));
  EXPECT_TRUE(again.events.empty());
  ASSERT_EQ(again.frames.size(), 1u);
  EXPECT_NE(again.frames[0].bytes.find(util::hex8(*core.lease())), std::string::npos);
  EXPECT_EQ(core.claim_count(), 1u);
  // Another participant: "held".
  EXPECT_EQ(describe(core.on_control("M", ctl(R"({"op":"claim","participant":"L"})")).frames),
            (Strings{R"({"op":"deny","participant":"M","reason":"held"})"}));
  // Released and claimed again: a fresh lease from the next count.
  const Lease first = *core.lease();
  expect_event(core.on_control("L", ctl(fmt::format(R"({{"op":"release","lease":"{}"}})", util::hex8(first)))),
               "released released");
  expect_granted(core.on_control("M", ctl(R"({"op":"claim"})")), "M");
  EXPECT_EQ(core.lease(), expected(0x0123456789ABCDEFull, "arm-7", "M", 2));
  // Another seed, other leases.
  FollowerCore other = make_core();
  other.set_lease_seed(7);
  expect_granted(other.on_control("L", ctl(R"({"op":"claim"})")), "L");
  EXPECT_EQ(other.lease(), expected(7, "arm-7", "L", 1));
}

TEST(FollowerLeaseTest, ReleaseByValueAndLeftFromTheHolderOnly) {
  Active s;
  const std::string text = util::hex8(s.lease);
  // Wrong value: nothing, no answer.
  EXPECT_TRUE(s.core.on_control("L", ctl(R"({"op":"release","lease":"00000000"})")).empty());
  // _left from someone else: nothing.
  EXPECT_TRUE(s.core.on_control("M", ctl(R"({"op":"_left"})")).empty());
  // The current value from anyone releases it, and the arm holds.
  EXPECT_EQ(describe(s.core.on_control("M", ctl(fmt::format(R"({{"op":"release","lease":"+000{}"}})", text))).events),
            (Strings{"released released", "deadman released", "safe_state holding lease_lost"}));
  EXPECT_FALSE(s.core.lease_holder());
  EXPECT_FALSE(s.core.control_step(8.01).target);

  Active l;
  EXPECT_EQ(describe(l.core.on_control("L", ctl(R"({"op":"_left"})")).events),
            (Strings{"released holder_left", "deadman released", "safe_state holding lease_lost"}));
  // The old lease is never revived: its commands are refused now.
  EXPECT_TRUE(l.core.on_control("L", ctl(R"({"op":"claim"})")).frames.size() == 1);
  EXPECT_NE(*l.core.lease(), l.lease);
  EXPECT_EQ(describe(l.core.on_frame("L", command(l.core, 5, kPose, 8.02, l.lease), 8.02).events),
            (Strings{"rejected - lease"}));
}

TEST(FollowerLeaseTest, ActiveOperatorGatesClaimsAndReassigns) {
  Active s;
  // Pointing at the holder keeps the lease and still broadcasts.
  FollowerOutput out = s.core.on_control("X", ctl(R"({"op":"set_active_operator","operator":"L"})"));
  EXPECT_EQ(describe(out.events), (Strings{"active_operator L"}));
  EXPECT_EQ(describe(out.frames), (Strings{R"({"op":"active_operator","operator":"L"})"}));
  EXPECT_EQ(*s.core.lease(), s.lease);
  // A claim from someone else: "not_active".
  EXPECT_EQ(describe(s.core.on_control("M", ctl(R"({"op":"claim"})")).frames),
            (Strings{R"({"op":"deny","participant":"M","reason":"not_active"})"}));

  // Pointing at someone else: release, hold, grant, pointer; in that order.
  out = s.core.on_control("X", ctl(R"({"op":"set_active_operator","operator":"O"})"));
  EXPECT_EQ(describe(out.events), (Strings{"released reassigned", "deadman released", "safe_state holding lease_lost",
                                           "granted O", "active_operator O"}));
  ASSERT_TRUE(s.core.lease());
  EXPECT_EQ(describe(out.frames),
            (Strings{fmt::format(R"({{"fp":{},"lease":"{}","op":"grant","participant":"O","schema":"{}"}})",
                                 s.core.descriptor().schema_fp(), util::hex8(*s.core.lease()),
                                 s.core.descriptor().schema_hash()),
                     R"({"op":"active_operator","operator":"O"})"}));
  EXPECT_EQ(s.core.lease_holder(), "O");
  // The old holder's commands no longer pass; the new one must feed before moving.
  EXPECT_EQ(describe(s.core.on_frame("L", command(s.core, 9, kPose, 8.01, s.lease), 8.01).events),
            (Strings{"rejected - lease"}));

  // Clearing the pointer leaves the holder in control.
  out = s.core.on_control("X", ctl(R"({"op":"set_active_operator"})"));
  EXPECT_EQ(describe(out.events), (Strings{"active_operator -"}));
  EXPECT_EQ(describe(out.frames), (Strings{R"({"op":"active_operator","operator":""})"}));
  EXPECT_EQ(s.core.lease_holder(), "O");
  // With nobody holding, pointing at A grants A directly; a claim from B is refused.
  FollowerCore c = make_core();
  expect_connected(c.connect(kPose, 0.0, 0.0));
  out = c.on_control("X", ctl(R"({"op":"set_active_operator","operator":"A"})"));
  EXPECT_EQ(describe(out.events), (Strings{"granted A", "active_operator A"}));
  EXPECT_TRUE(c.on_control("A", ctl(R"({"op":"release","lease":"00000000"})")).empty());  // not A's lease
  EXPECT_EQ(describe(c.on_control("B", ctl(R"({"op":"claim"})")).frames),
            (Strings{R"({"op":"deny","participant":"B","reason":"not_active"})"}));
}

TEST(FollowerLeaseTest, RpcNeedsTheLeaseExceptTwoMethods) {
  Active s;
  // Not the holder: refused and not remembered.
  FollowerOutput out = s.core.on_control("M", ctl(R"({"op":"rpc","id":5,"method":"home","payload":{}})"));
  EXPECT_TRUE(out.events.empty());
  EXPECT_EQ(describe(out.frames),
            (Strings{R"({"error":"rpc home requires the lease","id":5,"ok":false,"op":"rpc_reply","participant":"M"})"}));
  // set_task is passed on without the lease.
  out = s.core.on_control("M", ctl(R"({"op":"rpc","id":6,"method":"set_task","payload":{"task":"x"}})"));
  EXPECT_EQ(describe(out.events), (Strings{"rpc_request M set_task 6"}));
  // The holder's requests pass; a repeated id is refused.
  EXPECT_EQ(describe(s.core.on_control("L", ctl(R"({"op":"rpc","id":5,"method":"home"})")).events),
            (Strings{"rpc_request L home 5"}));
  EXPECT_EQ(describe(s.core.on_control("L", ctl(R"({"op":"rpc","id":5,"method":"home"})")).frames),
            (Strings{R"({"error":"duplicate request id","id":5,"ok":false,"op":"rpc_reply","participant":"L"})"}));
  // M's id 5 was not remembered: once M holds the lease it is served.
  expect_event(s.core.on_control("L", ctl(R"({"op":"_left"})")), "released holder_left");
  expect_granted(s.core.on_control("M", ctl(R"({"op":"claim"})")), "M");
  EXPECT_EQ(describe(s.core.on_control("M", ctl(R"({"op":"rpc","id":5,"method":"home"})")).events),
            (Strings{"rpc_request M home 5"}));
  // set_active_operator over RPC is served here; its reply comes last.
  out = s.core.on_control("Z", ctl(R"({"op":"rpc","id":1,"method":"set_active_operator","payload":{"operator":"M"}})"));
  EXPECT_EQ(describe(out.events), (Strings{"active_operator M"}));
  EXPECT_EQ(describe(out.frames),
            (Strings{R"({"op":"active_operator","operator":"M"})",
                     R"({"id":1,"ok":true,"op":"rpc_reply","participant":"Z","result":{"active_operator":"M"}})"}));
  // Replies to our own requests, from the peer asked only.
  auto [id, req] = s.core.request_rpc("M", "ping", util::json::Map::object());
  ASSERT_EQ(req.frames.size(), 1u);
  EXPECT_TRUE(
      s.core.on_control("Q", ctl(fmt::format(R"({{"op":"rpc_reply","id":{},"ok":true,"result":1}})", id))).empty());
  EXPECT_EQ(
      describe(s.core.on_control("M", ctl(fmt::format(R"({{"op":"rpc_reply","id":{},"ok":true,"result":1}})", id)))
                   .events),
      (Strings{fmt::format("rpc_reply {} 1", id)}));
}

// ------------------------------------------------------------ determinism

// One scripted session: claim, heartbeats, commands, a chunk, observations,
// a stall, an e-stop and its clearing, a reassignment. Every byte the core
// hands out, in order.
std::string scripted_session() {
  SafetyConfig safety;
  safety.slew = Slew::uniform(0.2);
  FollowerCfg cfg;
  cfg.control_hz = 100;
  cfg.observation_hz = 20;
  cfg.ping_hz = 2;
  FollowerCore core = make_core(safety, cfg, JointLimits{{"a", {-1.0, 1.0}}});
  std::string all;
  auto take = [&all](const std::vector<CoreOutput>& frames) {
    for (const auto& f : frames) {
      all += static_cast<char>(f.lane);
      all += f.bytes;
    }
  };
  take(core.connect(kPose, 1.0, 1.7e12).frames);
  take(core.on_control("L", ctl(R"({"op":"claim"})")).frames);
  const Lease lease = *core.lease();
  core.announce(AnnounceInfo{{AnnouncedTrack{"front", "p1", 640, 480, 30}}, "s1", std::nullopt}, 1.7e12);
  for (int i = 0; i < 120; ++i) {
    const double now = 1.0 + 0.01 * i;
    take(core.on_frame("L", heartbeat(lease, true, now), now).frames);
    if (i % 3 == 0) {
      const JointMap j{{"a", 0.02 * i}, {"b", -0.01 * i}, {"c", 0.5}};
      take(core.on_frame("L", command(core, static_cast<std::uint32_t>(i + 1), j, now, lease, 0.0, core.last_observation_id(), i), now).frames);
    }
    if (i == 50) {
      take(core.on_frame("L", chunk(core, 1000, {kPose, JointMap{{"a", 0.5}, {"b", 0.5}, {"c", 0.5}}}, 50000, now, lease), now).frames);
    }
    if (i == 70) take(core.estop("host").frames);
    if (i == 72) take(core.clear_estop().frames);
    if (i == 73) take(core.on_control("L", ctl(R"({"op":"claim"})")).frames);
    if (i == 90) take(core.on_control("X", ctl(R"({"op":"set_active_operator","operator":"L"})")).frames);
    const TickOutput t = core.control_step(now);
    take(t.frames);
    if (t.target) take(core.on_write_result(i % 17 != 5, now + 0.001, 1.7e12 + now * 1000).frames);
    if (t.observe_due) {
      ObserveResult o = core.observe(kPose, ServoTelemetry{{{"a", 1.0}}, {{"a", 30.0}}},
                                     {CameraCapture{"front", now - 0.02, 1.7e12, static_cast<std::uint32_t>(i)}}, now,
                                     1.7e12 + now * 1000);
      all += o.frame;
      take(o.frames);
    }
  }
  take(core.flush_labels().second.frames);
  return all;
}

TEST(FollowerDeterminismTest, ScriptedSessionIsByteIdentical) {
  const std::string a = scripted_session();
  const std::string b = scripted_session();
  EXPECT_GT(a.size(), 2000u);
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace teleop
