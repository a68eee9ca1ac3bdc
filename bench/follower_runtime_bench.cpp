// The follower runtime's per-period paths beside the core they wrap: the
// sink's on_frame of the holder's command against FollowerCore::on_frame of
// the same bytes (the anchor), a period's dispatch, and the reports.
// Allocations are counted per iteration next to the time.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "follower/runtime.hpp"
#include "protocol/wire.hpp"
#include "sim/arm.hpp"
#include "sim/follower_doubles.hpp"
#include "support/alloc_count.hpp"

using teleop::control::Applied;
using teleop::control::FollowerCfg;
using teleop::control::FollowerControl;
using teleop::control::FollowerCore;
using teleop::control::FollowerEvent;
using teleop::control::FollowerOutput;
using teleop::control::Lease;
using teleop::protocol::CoreOutput;
using teleop::protocol::JointMap;
using teleop::protocol::Lane;
using teleop::protocol::SafetyConfig;

namespace {

using namespace teleop;

// Gives every joint of the seven-joint arm the value 0.0; it serves as the connect pose of both
// cores and as the pose driver's reading.
JointMap pose7() {
  JointMap pose;
  const auto arm = sim::seven_joint_arm();
  for (std::string_view n : arm.joint_names()) pose[std::string(n)] = 0.0;
  return pose;
}

// Holds a runtime over a quiet transport and a standalone FollowerCore as the anchor, both
// connected at pose7 and claimed by "L", so the same command bytes can go to either.
struct Rig {
  std::shared_ptr<sim::StepClock> clock = std::make_shared<sim::StepClock>();
  std::unique_ptr<follower::FollowerRuntime> rt;
  FollowerCore anchor;
  protocol::wire::Command cmd;
  std::string bytes;
  std::uint32_t seq = 0;

  // Connects at mono 1.0 s and wall 1.7e12 ms, then claims for "L" so that lease() holds a value
  // for the benchmarks to read.
  static FollowerCore core() {
    auto c = FollowerCore::create(sim::seven_joint_arm(), {}, SafetyConfig{}, FollowerCfg{});
    (void)c->connect(pose7(), 1.0, 1.7e12);
    (void)c->on_control("L", FollowerControl{FollowerControl::Claim{}});
    return std::move(*c);
  }

  // The runtime's core is connected directly under its lock, then claimed through the shared sink
  // as a JSON control message; take() drains what the claim queued, so the measured loops do not
  // start with it.
  Rig() : anchor(core()) {
    auto made = follower::FollowerRuntime::create({}, std::make_shared<sim::QuietTransport>(),
                                                  sim::pose_driver(sim::seven_joint_arm(), pose7()), clock);
    if (!made) std::abort();
    rt = std::move(*made);
    {
      auto c = rt->shared()->core().lock();
      (void)(*c)->connect(pose7(), 1.0, 1.7e12);
    }
    rt->shared()->on_control("L", nlohmann::json{{"op", "claim"}});
    follower::FollowerQueues drained;
    (void)rt->shared()->take(drained);
    cmd.joints.assign(7, 0.0f);
  }
  // Each call raises seq, so every frame carries a new sequence number; sent_us comes from the
  // step clock, e.g. now 1.0 s gives 1,000,000 µs. The returned reference holds only until the
  // next call reuses bytes.
  const std::string& command(Lease lease) {
    cmd.seq = ++seq;
    cmd.sent_us = static_cast<std::uint64_t>(clock->now * 1e6);
    cmd.lease = lease;
    bytes.clear();
    protocol::wire::append_command(bytes, anchor.wire_schema(), cmd);
    return bytes;
  }
};

// The anchor: the core's on_frame alone. The clock never advances, so every frame carries the same
// sent_us.
void BM_CoreOnFrame(benchmark::State& state) {
  Rig rig;
  const Lease lease = *rig.anchor.lease();
  const std::uint64_t before = g_allocs.load();
  for (auto _ : state) {
    FollowerOutput out = rig.anchor.on_frame("L", rig.command(lease), rig.clock->now);
    benchmark::DoNotOptimize(out);
  }
  state.counters["allocs/frame"] = allocs_per_iteration(state, before);
}
BENCHMARK(BM_CoreOnFrame);

// The lease is read from the runtime's own core, since it was claimed separately from the anchor.
void BM_SinkOnFrame(benchmark::State& state) {
  Rig rig;
  Lease lease = 0;
  {
    auto c = rig.rt->shared()->core().lock();
    lease = *(*c)->lease();
  }
  follower::FollowerShared& sink = *rig.rt->shared();
  const std::uint64_t before = g_allocs.load();
  // Delivers the bytes as if they had arrived on the unreliable lane.
  for (auto _ : state) sink.on_frame("L", rig.command(lease), Lane::Unreliable);
  state.counters["allocs/frame"] = allocs_per_iteration(state, before);
}
BENCHMARK(BM_SinkOnFrame);

// One applied and one observed event and two frames, as a typical period.
void BM_DispatchPeriod(benchmark::State& state) {
  // One Applied object is shared by every iteration, so only the event wrapping is rebuilt; the
  // two frames are fixed-length filler strings.
  Rig rig;
  auto applied = std::make_shared<Applied>();
  std::vector<FollowerEvent> events;
  events.reserve(2);
  std::vector<CoreOutput> frames{CoreOutput{std::string(120, '\x02'), Lane::Unreliable},
                                 CoreOutput{std::string(40, '\x0a'), Lane::Reliable}};
  std::uint64_t oid = 0;
  const std::uint64_t before = g_allocs.load();
  for (auto _ : state) {
    events.emplace_back(FollowerEvent::Applied{applied});
    events.emplace_back(FollowerEvent::Observed{++oid});
    if (!rig.rt->handle_core_output(events, frames)) std::abort();
  }
  state.counters["allocs/period"] = allocs_per_iteration(state, before);
}
BENCHMARK(BM_DispatchPeriod);

// The first report runs untimed, so each timed report covers one clock second with 100 intervals
// from 10.00 to 10.99 ms.
void BM_SummaryReport(benchmark::State& state) {
  Rig rig;
  (void)rig.rt->summary_report(rig.clock->now, rig.clock->wall_ms());
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) rig.rt->note_tick_interval_ms(10.0 + i * 0.01);
    rig.clock->now += 1.0;
    auto s = rig.rt->summary_report(rig.clock->now, rig.clock->wall_ms());
    if (!s || !*s) std::abort();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SummaryReport);

// No ticks run here, so this times only reading the metrics of an idle runtime.
void BM_RuntimeMetrics(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    auto m = rig.rt->runtime_metrics();
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_RuntimeMetrics);

}  // namespace

BENCHMARK_MAIN();
