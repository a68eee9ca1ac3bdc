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
// - the binding export fn_method_followerhandle_tick (reference taken and
//   released, plan serialised and freed) beside FollowerHandle::tick, with
//   no command (anchor BM_HandleTickIdle) and with one applied every period
//   (anchor BM_HandleTick);
// - the asynchronous connect: from the blocking connect's return on the pool
//   thread to the waiting poll's continuation, beside the blocking connect.
// Both sides of a pair run in the same process over the same arm adapter.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <string>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "binding/events.hpp"
#include "binding/follower_handle.hpp"
#include "binding/session.hpp"
#include "ffi/future.hpp"
#include "ffi/future_exports.hpp"
#include "ffi/method_exports.hpp"
#include "ffi/objects.hpp"
#include "protocol/wire.hpp"
#include "sim/host_arm.hpp"
#include "support/alloc_count.hpp"
#include "transport/loopback.hpp"
#include "util/json_write.hpp"

using teleop::control::Applied;
using teleop::control::FollowerEvent;
using teleop::protocol::Lane;
using teleop::protocol::LimitRule;
using teleop::protocol::WireSchema;
using teleop::transport::LoopbackNet;
using teleop::transport::Transport;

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
    protocol::wire::append_command(bytes, schema, cmd);
    (void)member->send(Lane::Unreliable, bytes);
  }
  std::shared_ptr<Transport> member;
  WireSchema schema = sim::seven_joint_arm().wire_schema();
  protocol::wire::Command cmd;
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
    std::string text = util::json::dump(events::payload_map(e));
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

// ---- the binding export over the same handle

// The handle as the binding interface holds it, over the same C++ arm, so
// the difference to BM_HandleTick is the export alone: the reference taken
// over and released, the plan serialised and freed.
void BM_ExportTick(benchmark::State& state) {
  const bool apply = state.range(0) != 0;
  const std::string meeting = apply ? "bench-export-tick-applied" : "bench-export-tick";
  const std::uint64_t h = ffi::make_object<FollowerHandle>(SessionConfig{meeting, "", "robot", "", "arm-7", true},
                                                           settings(100, 10, true), arm7());
  FollowerHandle& handle = ffi::object_at<FollowerHandle>(h);
  if (!handle.connect()) std::abort();
  std::optional<Commander> op;
  if (apply) op.emplace(session::registered_net(meeting));
  std::uint64_t now_us = 10'000;
  (void)handle.tick(now_us);
  const std::uint32_t lease = handle.lease().value_or(0);
  const std::uint64_t before = g_allocs.load();
  for (auto _ : state) {
    now_us += 10'000;
    if (op) op->send(lease, now_us);
    ffi::clone_object(h);
    CallStatus st{0, ffi::empty_buffer()};
    const ByteBuffer plan = tarnwick_teleop_ffi_fn_method_followerhandle_tick(h, now_us, &st);
    if (st.code != 0) std::abort();
    benchmark::DoNotOptimize(plan.data);
    ffi::free_buffer(plan);
  }
  state.counters["allocs/period"] = allocs_per_iteration(state, before);
  handle.disconnect();
  ffi::free_object(h);
  reset_loopback(meeting);
}
BENCHMARK(BM_ExportTick)->Arg(0)->Arg(1);

// The anchor of BM_ExportTick/0: the handle's tick with no command.
void BM_HandleTickIdle(benchmark::State& state) {
  const std::string meeting = "bench-handle-tick-idle";
  FollowerHandle handle(SessionConfig{meeting, "", "robot", "", "arm-7", true}, settings(100, 10, true), arm7());
  if (!handle.connect()) std::abort();
  std::uint64_t now_us = 10'000;
  (void)handle.tick(now_us);
  for (auto _ : state) {
    now_us += 10'000;
    auto plan = handle.tick(now_us);
    if (!plan) std::abort();
    benchmark::DoNotOptimize(plan);
  }
  handle.disconnect();
  reset_loopback(meeting);
}
BENCHMARK(BM_HandleTickIdle);

// ---- asynchronous connect

using Steady = std::chrono::steady_clock;

// The blocking connect of a fresh follower handle, the anchor.
void BM_BlockingConnect(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    const std::string meeting = "bench-connect-" + std::to_string(n++);
    FollowerHandle handle(SessionConfig{meeting, "", "robot", "", "arm-7", true}, settings(100, 10, true), arm7());
    const auto t0 = Steady::now();
    if (!handle.connect()) std::abort();
    state.SetIterationTime(std::chrono::duration<double>(Steady::now() - t0).count());
    handle.disconnect();
    reset_loopback(meeting);
  }
}
BENCHMARK(BM_BlockingConnect)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

// From the blocking connect's return on the pool thread to the continuation
// the waiting poll stored: the pool's wake of the pending call.
void BM_AsyncCompletion(benchmark::State& state) {
  struct Wait {
    std::mutex m;
    std::condition_variable cv;
    int code = -1;
    Steady::time_point at;
  };
  auto cont = [](std::uint64_t d, std::int8_t code) {
    auto* w = reinterpret_cast<Wait*>(static_cast<std::uintptr_t>(d));
    const auto at = Steady::now();
    std::lock_guard g(w->m);
    w->at = at;
    w->code = code;
    w->cv.notify_all();
  };
  // Outlive every iteration: a continuation may still be leaving the lock
  // when the iteration that waited for it moves on.
  static Wait w;
  static std::atomic<std::int64_t> returned{0};
  int n = 0;
  for (auto _ : state) {
    const std::string meeting = "bench-async-" + std::to_string(n++);
    FollowerHandle handle(SessionConfig{meeting, "", "robot", "", "arm-7", true}, settings(100, 10, true), arm7());
    const std::uint64_t f = ffi::start_future(ffi::blocking_body([&handle](std::uint64_t) {
      auto r = handle.connect();
      returned.store(Steady::now().time_since_epoch().count());
      return ffi::connect_outcome(r);
    }));
    {
      std::lock_guard g(w.m);
      w.code = -1;
    }
    tarnwick_teleop_ffi_future_poll_void(f, cont, reinterpret_cast<std::uintptr_t>(&w));
    {
      std::unique_lock l(w.m);
      w.cv.wait(l, [&] { return w.code >= 0; });
    }
    const double latency =
        std::chrono::duration<double>(w.at.time_since_epoch() - Steady::duration(returned.load())).count();
    state.SetIterationTime(latency > 0 ? latency : 0.0);  // 0: ready within the poll itself
    while (w.code != ffi::kReady) {
      {
        std::lock_guard g(w.m);
        w.code = -1;
      }
      tarnwick_teleop_ffi_future_poll_void(f, cont, reinterpret_cast<std::uintptr_t>(&w));
      std::unique_lock l(w.m);
      w.cv.wait(l, [&] { return w.code >= 0; });
    }
    CallStatus st{0, ffi::empty_buffer()};
    tarnwick_teleop_ffi_future_complete_void(f, &st);
    if (st.code != 0) std::abort();
    tarnwick_teleop_ffi_future_free_void(f);
    handle.disconnect();
    reset_loopback(meeting);
  }
}
BENCHMARK(BM_AsyncCompletion)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
