// One follower control period for a 7-joint arm: control_step, the write
// result and (when due) observe, with the caller's buffers reused as the
// runtime does. Reports heap allocations per period next to the time.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>

#include "control/follower.hpp"
#include "protocol/wire.hpp"
#include "sim/arm.hpp"
#include "support/alloc_count.hpp"

using teleop::control::FollowerCfg;
using teleop::control::FollowerControl;
using teleop::control::FollowerCore;
using teleop::control::FollowerOutput;
using teleop::control::JointLimits;
using teleop::control::Lease;
using teleop::control::ObserveResult;
using teleop::control::TickOutput;
using teleop::control::WriteResult;
using teleop::protocol::Group;
using teleop::protocol::JointMap;
using teleop::protocol::RobotDescriptor;
using teleop::protocol::SafeState;
using teleop::protocol::SafetyConfig;
using teleop::protocol::Slew;
using teleop::protocol::Space;
using teleop::protocol::Units;

namespace {

using namespace teleop;

RobotDescriptor arm7() { return sim::seven_joint_arm(); }

JointMap pose(double v) {
  JointMap m;
  const auto arm = arm7();
  for (std::string_view n : arm.joint_names()) m[std::string(n)] = v;
  return m;
}

struct Rig {
  FollowerCore core;
  Lease lease = 0;
  double now = 1.0;
  std::uint32_t seq = 0;
  TickOutput tick;
  WriteResult write;
  ObserveResult observed;
  // The leader's side, reused so that only the follower's allocations count.
  protocol::wire::Command cmd;
  std::string cmd_bytes;

  static FollowerCore make(double observation_hz) {
    SafetyConfig safety;
    safety.watchdog_timeout_s = 1e9;  // the bench feeds once
    safety.slew = Slew::uniform(0.01);
    FollowerCfg cfg;
    cfg.observation_hz = observation_hz;
    cfg.stats_hz = 0;
    cfg.ping_hz = 0;
    JointLimits limits;
    const auto arm = arm7();
    for (std::string_view n : arm.joint_names()) limits[std::string(n)] = {-3.0, 3.0};
    return std::move(*FollowerCore::create(arm7(), limits, safety, cfg));
  }

  explicit Rig(double observation_hz) : core(make(observation_hz)) {
    (void)core.connect(pose(0.0), now, 1.7e12);
    (void)core.on_control("L", FollowerControl{FollowerControl::Claim{}});
    lease = *core.lease();
    (void)core.on_frame("L", command(0.5), now);
    period();
    if (core.state() != SafeState::Active) std::abort();
  }

  const std::string& command(double v) {
    cmd.seq = ++seq;
    cmd.sent_us = static_cast<std::uint64_t>(now * 1e6);
    cmd.lease = lease;
    cmd.joints.assign(7, static_cast<float>(v));
    cmd_bytes.clear();
    protocol::wire::append_command(cmd_bytes, core.wire_schema(), cmd);
    return cmd_bytes;
  }

  void period() {
    core.control_step_into(now, tick);
    if (tick.target) core.on_write_result_into(true, now + 0.0002, 1.7e12 + now * 1000.0, write);
    if (tick.observe_due) {
      core.observe_into(core.hold_pose(), std::nullopt, {}, now, 1.7e12 + now * 1000.0, observed);
      benchmark::DoNotOptimize(observed.frame.data());
    }
    now += 0.005;
  }
};

// The arm slewing toward a target already in force: no new command, no
// observation due.
void BM_FollowerPeriodNoObservation(benchmark::State& state) {
  Rig rig(1e-9);
  for (int i = 0; i < 100; ++i) rig.period();  // warm the reused buffers
  const std::uint64_t before = g_allocs.load();
  for (auto _ : state) rig.period();
  state.counters["allocs/period"] = allocs_per_iteration(state, before);
}
BENCHMARK(BM_FollowerPeriodNoObservation);

// A new command every period (received, accepted, labelled, clamped, written).
void BM_FollowerPeriodNewCommand(benchmark::State& state) {
  Rig rig(1e-9);
  std::uint64_t k = 0;
  auto command_period = [&] {
    // Encoding the leader's frame (into reused buffers) is inside the timing,
    // a small part of it.
    const std::string& bytes = rig.command((k++ & 1) ? 0.25 : -0.25);
    FollowerOutput out = rig.core.on_frame("L", bytes, rig.now);
    benchmark::DoNotOptimize(out.events.data());
    rig.period();
  };
  // Warm the reused buffers and fill the labeler's 64-sample window.
  for (int i = 0; i < 100; ++i) command_period();
  const std::uint64_t before = g_allocs.load();
  for (auto _ : state) command_period();
  state.counters["allocs/period"] = allocs_per_iteration(state, before);
}
BENCHMARK(BM_FollowerPeriodNewCommand);

// An observation every period (state frame built and encoded).
void BM_FollowerPeriodWithObservation(benchmark::State& state) {
  Rig rig(1e6);
  for (int i = 0; i < 300; ++i) rig.period();
  const std::uint64_t before = g_allocs.load();
  for (auto _ : state) rig.period();
  state.counters["allocs/period"] = allocs_per_iteration(state, before);
}
BENCHMARK(BM_FollowerPeriodWithObservation);

// ------------------------------------------------------------ joints

// The period with a new command (received, accepted, labelled, clamped,
// written) at 6, 30 and 100 joints whose names are too long for a short
// string and whose wire order is not their name order; the time should grow
// linearly with the joints. clamp 0: every request within its limits;
// clamp 1: every joint slewed every period, each clamp's event carrying a
// copy of its joint's name. Against BM_Anchor of the same run.
RobotDescriptor long_named_arm(std::size_t joints) {
  RobotDescriptor d;
  d.robot_id = "bench-long-names";
  Group g{"arm", {}, Space::Position, Units::Rad};
  for (std::size_t i = 1; i <= joints; ++i) g.names.push_back("arm_joint_" + std::to_string(i) + "_position_target");
  d.groups = {std::move(g)};
  return d;
}

void BM_FollowerPeriodNewCommandJoints(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const bool clamp = state.range(1) != 0;
  const RobotDescriptor arm = long_named_arm(n);
  SafetyConfig safety;
  safety.watchdog_timeout_s = 1e9;
  safety.slew = Slew::uniform(clamp ? 0.01 : 1.0);
  FollowerCfg cfg;
  cfg.observation_hz = 1e-9;
  cfg.stats_hz = 0;
  cfg.ping_hz = 0;
  JointLimits limits;
  JointMap zero;
  for (std::string_view name : arm.joint_names()) {
    limits[std::string(name)] = {-3.0, 3.0};
    zero[std::string(name)] = 0.0;
  }
  FollowerCore core = std::move(*FollowerCore::create(arm, limits, safety, cfg));
  double now = 1.0;
  (void)core.connect(zero, now, 1.7e12);
  (void)core.on_control("L", FollowerControl{FollowerControl::Claim{}});
  protocol::wire::Command cmd;
  cmd.lease = core.lease();
  std::string bytes;
  TickOutput tick;
  WriteResult write;
  std::uint64_t k = 0;
  auto command_period = [&] {
    cmd.seq = static_cast<std::uint32_t>(++k);
    cmd.sent_us = static_cast<std::uint64_t>(now * 1e6);
    cmd.joints.assign(n, (k & 1) ? 0.25f : -0.25f);
    bytes.clear();
    protocol::wire::append_command(bytes, core.wire_schema(), cmd);
    FollowerOutput in = core.on_frame("L", bytes, now);
    benchmark::DoNotOptimize(in.events.data());
    core.control_step_into(now, tick);
    if (tick.target) core.on_write_result_into(true, now + 0.0002, 1.7e12 + now * 1000.0, write);
    now += 0.005;
  };
  // Warm the reused buffers and fill the labeler's 64-sample window.
  for (int i = 0; i < 100; ++i) command_period();
  if (core.state() != SafeState::Active) std::abort();
  const std::uint64_t before = g_allocs.load();
  for (auto _ : state) command_period();
  state.counters["allocs/period"] = allocs_per_iteration(state, before);
  state.counters["joints"] = static_cast<double>(n);
}
BENCHMARK(BM_FollowerPeriodNewCommandJoints)
    ->Args({6, 0})
    ->Args({30, 0})
    ->Args({100, 0})
    ->Args({30, 1})
    ->ArgNames({"joints", "clamp"});

// ------------------------------------------------------------ chunks and the anchor
//
// The period that starts an action chunk, for a 6-joint arm: a 640-row chunk
// (the most one 15360-byte data-channel payload carries at 6 joints), a
// 10-row one and the largest a frame can hold. Only the period is timed
// (control_step, the write result); receiving the chunk is not. A chunk's
// cost must not grow with rows it does not use: 640 rows within 2x of 10.
//
// BM_Anchor packs a 7-joint map into wire order: fixed work outside the
// follower core, so that figures from different builds compare as ratios.

RobotDescriptor arm6() {
  RobotDescriptor d;
  d.robot_id = "bench-arm6";
  d.groups = {Group{"arm", {"shoulder_pan", "shoulder_lift", "elbow", "wrist_1", "wrist_2", "wrist_3"},
                    Space::Position, Units::Rad}};
  return d;
}

void BM_FollowerPeriodStartingChunk(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  SafetyConfig safety;
  safety.watchdog_timeout_s = 1e9;
  FollowerCfg cfg;
  cfg.observation_hz = 1e-9;
  cfg.stats_hz = 0;
  cfg.ping_hz = 0;
  FollowerCore core = std::move(*FollowerCore::create(arm6(), {}, safety, cfg));
  double now = 1.0;
  JointMap zero;
  const auto arm = arm6();
  for (std::string_view n : arm.joint_names()) zero[std::string(n)] = 0.0;
  (void)core.connect(zero, now, 1.7e12);
  (void)core.on_control("L", FollowerControl{FollowerControl::Claim{}});
  protocol::wire::ActionChunk chunk;
  chunk.lease = core.lease();
  chunk.row_dt_us = 10'000;
  chunk.rows.assign(rows, std::vector<float>(6, 0.0f));
  for (std::size_t k = 0; k < rows; ++k)
    for (std::size_t j = 0; j < 6; ++j) chunk.rows[k][j] = static_cast<float>(0.001 * static_cast<double>(k + j));
  std::string bytes;
  TickOutput tick;
  WriteResult write;
  std::uint32_t seq = 0;
  auto start_one = [&] {
    chunk.seq = ++seq;
    chunk.sent_us = static_cast<std::uint64_t>(now * 1e6);
    bytes.clear();
    protocol::wire::append_chunk(bytes, core.wire_schema(), chunk);
    FollowerOutput in = core.on_frame("L", bytes, now);
    benchmark::DoNotOptimize(in.events.data());
    const auto t0 = std::chrono::steady_clock::now();
    core.control_step_into(now, tick);
    if (tick.target) core.on_write_result_into(true, now + 0.0002, 1.7e12 + now * 1000.0, write);
    const auto t1 = std::chrono::steady_clock::now();
    now += 0.005;
    return std::chrono::duration<double>(t1 - t0).count();
  };
  for (int i = 0; i < 100; ++i) (void)start_one();
  if (core.state() != SafeState::Active) std::abort();
  // Allocations are counted over receipt and period together.
  const std::uint64_t before = g_allocs.load();
  for (auto _ : state) state.SetIterationTime(start_one());
  state.counters["allocs/period"] =
      benchmark::Counter(static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations()));
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_FollowerPeriodStartingChunk)->Arg(10)->Arg(640)->Arg(65535)->UseManualTime();

void BM_Anchor(benchmark::State& state) {
  const RobotDescriptor d = arm7();
  const JointMap m = pose(0.25);
  std::vector<float> out;
  for (auto _ : state) {
    d.pack(m, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Anchor);

}  // namespace

BENCHMARK_MAIN();
