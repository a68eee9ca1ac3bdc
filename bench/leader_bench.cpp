// The operator side's hot path: one period that sends a command and a
// heartbeat, and a whole in-memory session of both cores at 1 kHz.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "control/control_msg.hpp"
#include "control/follower.hpp"
#include "control/leader.hpp"
#include "sim/arm.hpp"
#include "support/alloc_count.hpp"
#include "util/json_read.hpp"

using teleop::control::CameraCapture;
using teleop::control::FollowerCfg;
using teleop::control::FollowerCore;
using teleop::control::LeaderControl;
using teleop::control::LeaderCore;
using teleop::control::LeaderCoreCfg;
using teleop::control::LeaderOutput;
using teleop::control::ObserveResult;
using teleop::control::TickOutput;
using teleop::control::WriteResult;
using teleop::protocol::CoreOutput;
using teleop::protocol::JointMap;
using teleop::protocol::Lane;
using teleop::protocol::RobotDescriptor;
using teleop::protocol::SafetyConfig;

namespace {

using namespace teleop;

RobotDescriptor arm7() {
  RobotDescriptor d = sim::seven_joint_arm();
  d.control_hz = 1000;
  return d;
}

JointMap pose_at(const RobotDescriptor& d, double t) {
  JointMap m;
  double k = 0.1;
  for (auto name : d.joint_names()) {
    m.emplace(std::string(name), 0.3 * std::sin(t * k));
    k += 0.1;
  }
  return m;
}

LeaderCore make_leader(LeaderCoreCfg cfg) {
  auto core = LeaderCore::create(arm7(), cfg);
  if (!core) throw std::runtime_error(core.error().message());
  return std::move(*core);
}

// A tick that emits exactly a command and a heartbeat, reusing one output.
void BM_LeaderTickCommandAndHeartbeat(benchmark::State& state) {
  LeaderCoreCfg cfg;
  cfg.publish_hz = 1000;
  cfg.heartbeat_hz = 4'000'000'000u;  // a heartbeat on every tick
  cfg.stats_hz = 0;
  cfg.ping_hz = 0;
  LeaderCore core = make_leader(cfg);
  (void)core.on_control("robot", LeaderControl{LeaderControl::Grant{0x2a, std::nullopt}});
  if (!core.hold_deadman(true, nullptr)) state.SkipWithError("deadman refused");
  const JointMap pose = pose_at(arm7(), 1.0);
  LeaderOutput out;
  double t = 0.0;
  for (auto _ : state) {
    core.note_read_time(true, 0.3);
    core.set_send_us(80);
    core.tick_into(&pose, t, out);
    benchmark::DoNotOptimize(out.frames.data());
    if (out.frames.size() != 2) state.SkipWithError("expected a command and a heartbeat");
    t += 0.001;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_LeaderTickCommandAndHeartbeat);

// The same tick at 6, 30 and 100 joints whose names are too long for a short
// string and whose wire order is not their name order; it should grow
// linearly with the joints. Against BM_Anchor of the same run.
void BM_LeaderTickJoints(benchmark::State& state) {
  RobotDescriptor d;
  d.robot_id = "bench-long-names";
  protocol::Group g{"arm", {}, protocol::Space::Position, protocol::Units::Rad};
  for (std::int64_t i = 1; i <= state.range(0); ++i) g.names.push_back("arm_joint_" + std::to_string(i) + "_position_target");
  d.groups = {std::move(g)};
  LeaderCoreCfg cfg;
  cfg.publish_hz = 1000;
  cfg.heartbeat_hz = 4'000'000'000u;
  cfg.stats_hz = 0;
  cfg.ping_hz = 0;
  auto made = LeaderCore::create(d, cfg);
  if (!made) throw std::runtime_error(made.error().message());
  LeaderCore core = std::move(*made);
  (void)core.on_control("robot", LeaderControl{LeaderControl::Grant{0x2a, std::nullopt}});
  if (!core.hold_deadman(true, nullptr)) state.SkipWithError("deadman refused");
  const JointMap pose = pose_at(d, 1.0);
  LeaderOutput out;
  double t = 0.0;
  for (int i = 0; i < 10; ++i, t += 0.001) core.tick_into(&pose, t, out);  // warm the kept buffers
  const std::uint64_t before = g_allocs.load();
  for (auto _ : state) {
    core.tick_into(&pose, t, out);
    benchmark::DoNotOptimize(out.frames.data());
    if (out.frames.size() != 2) state.SkipWithError("expected a command and a heartbeat");
    t += 0.001;
  }
  state.counters["allocs/tick"] = allocs_per_iteration(state, before);
  state.counters["joints"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_LeaderTickJoints)->Arg(6)->Arg(30)->Arg(100)->ArgName("joints");

// The anchor: packing a 7-joint map into wire order, fixed work outside the
// leader core.
void BM_Anchor(benchmark::State& state) {
  const RobotDescriptor d = arm7();
  const JointMap m = pose_at(d, 0.25);
  std::vector<float> packed;
  for (auto _ : state) {
    d.pack(m, packed);
    benchmark::DoNotOptimize(packed.data());
  }
}
BENCHMARK(BM_Anchor);

// Ten seconds of session time at 1 kHz: the operator's tick, the frames
// handed to the robot, the robot's period, write result and observations at
// 100 Hz, and the state frames handed back. The counter "wall_per_session_s"
// is the wall time as a multiple of the session time.
void BM_Session1kHz10s(benchmark::State& state) {
  constexpr int kPeriods = 10'000;
  constexpr double kDt = 0.001;
  const RobotDescriptor d = arm7();
  double total_wall = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    FollowerCfg fcfg;
    fcfg.control_hz = 1000;
    fcfg.observation_hz = 100;
    auto robot_r = FollowerCore::create(d, {}, SafetyConfig{}, fcfg);
    if (!robot_r) {
      state.SkipWithError("follower refused");
      break;
    }
    FollowerCore robot = std::move(*robot_r);
    LeaderCoreCfg lcfg;
    lcfg.publish_hz = 1000;
    lcfg.heartbeat_hz = 10;
    lcfg.stats_hz = 1.0;
    lcfg.ping_hz = 1.0;
    LeaderCore op = make_leader(lcfg);
    JointMap arm = pose_at(d, 0.0);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();

    auto to_robot = [&](LeaderOutput& out, double t) {
      for (const auto& f : out.frames) {
        if (f.lane == Lane::Control) {
          auto r = robot.on_control("op", control::follower::parse_control(*util::json::parse(f.bytes)));
          for (const auto& g : r.frames) {
            if (g.lane == Lane::Control) (void)op.on_control("robot", control::leader::parse_control(*util::json::parse(g.bytes), "op"));
          }
        } else {
          (void)robot.on_frame("op", f.bytes, t);
        }
      }
    };
    auto to_op = [&](const std::vector<CoreOutput>& frames, double t) {
      for (const auto& f : frames)
        if (f.lane != Lane::Control && f.lane != Lane::Rec) (void)op.on_frame("robot", f.bytes, t, 1.7e12 + t * 1e3);
    };

    (void)robot.connect(arm, 0.0, 1.7e12);
    LeaderOutput out = op.claim();
    to_robot(out, 0.0);
    (void)op.hold_deadman(true, nullptr);
    TickOutput tk;
    WriteResult wr;
    const std::vector<CameraCapture> no_cameras;
    for (int i = 0; i < kPeriods; ++i) {
      const double t = i * kDt;
      const JointMap pose = pose_at(d, t);
      op.tick_into(&pose, t, out);
      to_robot(out, t);
      robot.control_step_into(t, tk);
      to_op(tk.frames, t);
      if (tk.target) {
        for (auto& [j, v] : arm) v += (tk.target->at(j) - v) * 0.2;
        robot.on_write_result_into(true, t, 1.7e12 + t * 1e3, wr);
        to_op(wr.frames, t);
      }
      if (tk.observe_due) {
        ObserveResult r = robot.observe(arm, std::nullopt, no_cameras, t, 1.7e12 + t * 1e3);
        (void)op.on_frame("robot", r.frame, t, 1.7e12 + t * 1e3);
        to_op(r.frames, t);
      }
    }
    total_wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (op.counters().commands_sent < static_cast<std::uint64_t>(kPeriods) - 1) state.SkipWithError("commands missing");
    benchmark::DoNotOptimize(robot.applied_seq());
  }
  state.counters["wall_per_session_s"] = total_wall / (10.0 * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Session1kHz10s)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
