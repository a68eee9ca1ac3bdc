// The follower handle beside the runtime it wraps:
// - FollowerHandle::tick against FollowerRuntime::tick with its event list
//   taken (the anchor), a 7-joint command applied every period: the
//   difference is the handle's own cost (guard, clock feed, plan, event
//   conversion);
// - one 7-joint "applied" event written as payload text, against building the
//   same payload as a JSON value and writing that (the anchor);
// - ticks(1000, 5000) on a driven clock against the runtime's run(1000, 5000):
//   achieved rate and the 99th percentile of the period error, from the
//   instants the arm is read (every period at these settings).
// Both sides of a pair run in the same process over the same arm adapter.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "binding/events.hpp"
#include "binding/follower_handle.hpp"
#include "binding/session.hpp"
#include "protocol/wire.hpp"
#include "sim/host_arm.hpp"
#include "support/alloc_count.hpp"
#include "transport/loopback.hpp"
#include "util/json_write.hpp"

namespace {

using namespace teleop;
using namespace teleop::binding;

FollowerSettings settings(std::uint32_t hz, double observation_hz, bool driven) {
  FollowerSettings s = sim::follower_settings(hz, observation_hz, driven);
  s.stats_hz = 0;
  return s;
}

// Sends claim and 7-joint commands into a meeting's net as an operator would.
struct Commander {
  explicit Commander(const std::shared_ptr<LoopbackNet>& net) {
    auto m = net->join("operator");
    if (!m) std::abort();
    member = *m;
    (void)member->publish_control(nlohmann::json{{"op", "claim"}}, std::nullopt);
    cmd.joints.assign(7, 0.0f);
  }
  void send(std::uint32_t lease, std::uint64_t now_us) {
    cmd.seq += 1;
    cmd.sent_us = now_us;
    cmd.lease = lease;
    cmd.joints[cmd.seq % 7] = static_cast<float>((cmd.seq % 100) * 0.001);
    bytes.clear();
    wire::append_command(bytes, schema, cmd);
    (void)member->send(Lane::Unreliable, bytes);
  }
  std::shared_ptr<Transport> member;
  WireSchema schema = sim::seven_joint_arm().wire_schema();
  wire::Command cmd;
  std::string bytes;
};

std::shared_ptr<sim::SimHostArm> arm7() { return std::make_shared<sim::SimHostArm>(sim::seven_joint_arm()); }

void BM_RuntimeTick(benchmark::State& state) {
  auto net = LoopbackNet::create();
  auto clock = std::make_shared<HostClock>(true);
  auto shared = std::make_shared<HostArmShared>(arm7(), clock, false);
  auto transport = net->join("robot");
  if (!transport) std::abort();
  auto made = follower::FollowerRuntime::create(follower_cfg(settings(100, 10, true), sim::seven_joint_arm()),
                                                *transport, std::make_shared<HostArmDriver>(shared), clock);
  if (!made || !(*made)->connect()) std::abort();
  auto& rt = **made;
  Commander op(net);
  std::uint64_t now_us = 10'000;
  clock->advance(now_us);
  (void)rt.tick();
  std::uint32_t lease = 0;
  {
    auto core = rt.shared()->core().lock();
    lease = *(*core)->lease();
  }
  std::vector<follower::RuntimeEvent> taken;
  const std::uint64_t before = g_allocs.load();
  for (auto _ : state) {
    now_us += 10'000;
    op.send(lease, now_us);
    clock->advance(now_us);
    if (!rt.tick()) std::abort();
    rt.take_events_into(taken);
    benchmark::DoNotOptimize(taken.data());
  }
  state.counters["allocs/period"] = allocs_per_iteration(state, before);
  (void)rt.disconnect();
}
BENCHMARK(BM_RuntimeTick);

void BM_HandleTick(benchmark::State& state) {
  const std::string meeting = "bench-handle-tick";
  FollowerHandle handle(SessionConfig{meeting, "", "robot", "", "arm-7", true}, settings(100, 10, true), arm7());
  if (!handle.connect()) std::abort();
  Commander op(session::registered_net(meeting));
  std::uint64_t now_us = 10'000;
  (void)handle.tick(now_us);
  const std::uint32_t lease = handle.lease().value_or(0);
  std::uint64_t applied = 0;
  const std::uint64_t before = g_allocs.load();
  for (auto _ : state) {
    now_us += 10'000;
    op.send(lease, now_us);
    auto plan = handle.tick(now_us);
    if (!plan) std::abort();
    applied += plan->target.has_value();
    benchmark::DoNotOptimize(plan);
  }
  state.counters["allocs/period"] = allocs_per_iteration(state, before);
  state.counters["applied/period"] = static_cast<double>(applied) / static_cast<double>(state.iterations());
  handle.disconnect();
  reset_loopback(meeting);
}
BENCHMARK(BM_HandleTick);

std::shared_ptr<const Applied> applied7() {
  Applied a;
  a.applied_seq = 1234;
  a.command_id = 99;
  a.observation_id = 12;
  a.observation_id_local = 13;
  a.echo_resolved = true;
  a.obs_to_applied_ms = 21.375;
  a.applied_mono = 12.345678;
  a.applied_ts = 1.7e12 + 12345.678;
  a.staleness_ms = 3.25;
  a.write_ok = true;
  for (std::string_view n : sim::seven_joint_arm().joint_names()) {
    a.target[std::string(n)] = 0.123456789;
    a.requested[std::string(n)] = 0.2;
  }
  a.limits = {{"gripper", 0.2, 0.123456789, LimitRule::Slew}};
  return std::make_shared<const Applied>(std::move(a));
}

void BM_AppliedPayloadValue(benchmark::State& state) {
  const FollowerEvent e{FollowerEvent::Applied{applied7()}};
  for (auto _ : state) {
    std::string text = json::dump(events::payload_map(e));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_AppliedPayloadValue);

void BM_AppliedPayloadText(benchmark::State& state) {
  const FollowerEvent e{FollowerEvent::Applied{applied7()}};
  for (auto _ : state) {
    TeleopEvent t = events::from_follower_event(e);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_AppliedPayloadText);

// The instants the arm is read: one per period with observations at the
// control rate.
struct Instants {
  std::mutex m;
  std::vector<std::int64_t> ns;
  void install(sim::SimHostArm& arm) {
    ns.reserve(8192);
    arm.on_call = [this](sim::SimHostArm::Call c) {
      if (c != sim::SimHostArm::Call::ReadJoints) return;
      std::lock_guard g(m);
      ns.push_back(follower::machine_ns());
    };
  }
  // Achieved rate and the 99th percentile of |interval - period|, in µs.
  void report(benchmark::State& state, double hz) {
    std::lock_guard g(m);
    if (ns.size() < 3) return;
    std::vector<double> err;
    for (std::size_t i = 2; i < ns.size(); ++i) {
      err.push_back(std::abs(static_cast<double>(ns[i] - ns[i - 1]) / 1e3 - 1e6 / hz));
    }
    std::sort(err.begin(), err.end());
    state.counters["rate_hz"] = static_cast<double>(ns.size() - 2) / (static_cast<double>(ns.back() - ns[1]) / 1e9);
    state.counters["jitter_p99_us"] = err[err.size() * 99 / 100];
  }
};

constexpr std::uint32_t kPaceHz = 1000;
constexpr std::uint64_t kPacePeriods = 5000;

void BM_RuntimeRun(benchmark::State& state) {
  for (auto _ : state) {
    auto net = LoopbackNet::create();
    auto clock = std::make_shared<HostClock>(false);  // run paces on the machine's clock
    auto arm = arm7();
    Instants instants;
    auto shared = std::make_shared<HostArmShared>(arm, clock, false);
    auto transport = net->join("robot");
    if (!transport) std::abort();
    auto made = follower::FollowerRuntime::create(
        follower_cfg(settings(kPaceHz, kPaceHz, false), sim::seven_joint_arm()), *transport,
        std::make_shared<HostArmDriver>(shared), clock);
    if (!made || !(*made)->connect()) std::abort();
    instants.install(*arm);
    if (!(*made)->run(kPaceHz, kPacePeriods)) std::abort();
    arm->on_call = nullptr;
    instants.report(state, kPaceHz);
    (void)(*made)->disconnect();
  }
}
BENCHMARK(BM_RuntimeRun)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HandleTicksDriven(benchmark::State& state) {
  for (auto _ : state) {
    const std::string meeting = "bench-handle-ticks";
    auto arm = arm7();
    Instants instants;
    FollowerHandle handle(SessionConfig{meeting, "", "robot", "", "arm-7", true},
                          settings(kPaceHz, kPaceHz, true), arm);
    if (!handle.connect()) std::abort();
    instants.install(*arm);
    if (!handle.ticks(kPaceHz, kPacePeriods)) std::abort();
    arm->on_call = nullptr;
    instants.report(state, kPaceHz);
    handle.disconnect();
    reset_loopback(meeting);
  }
}
BENCHMARK(BM_HandleTicksDriven)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
