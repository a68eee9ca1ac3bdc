// The follower's control period at 1 kHz while one thread floods its sink as
// a peer without the lease would, beside the undisturbed period measured in
// the same run (the anchor): frames of no known kind, commands with a stolen
// lease, a storm of claims, and big set_task requests. Reported: the period's
// p50 and p99 (µs) undisturbed and flooded, their ratios, the deliveries the
// flood made, and the most the runtime's queues held in bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "control/leader.hpp"
#include "follower/runtime.hpp"
#include "protocol/wire.hpp"
#include "sim/arm.hpp"
#include "sim/arm_driver.hpp"
#include "transport/loopback.hpp"
#include "support/percentile.hpp"

using teleop::control::LeaderCore;
using teleop::control::LeaderCoreCfg;
using teleop::control::LeaderOutput;
using teleop::protocol::CoreOutput;
using teleop::protocol::JointMap;
using teleop::protocol::Lane;
using teleop::protocol::RobotDescriptor;
using teleop::protocol::Slew;
using teleop::transport::LoopbackNet;
using teleop::transport::RemoteFrame;
using teleop::transport::RemoteTrack;
using teleop::transport::Transport;
using teleop::transport::TransportSink;

namespace {

using namespace teleop;
using Steady = std::chrono::steady_clock;

// Each period advances BenchClock by 1 ms, matching control_hz 1000; 3000 periods make about three
// seconds per phase.
constexpr double kPeriod = 0.001;
constexpr int kPeriods = 3000;

// Time moves only when period() adds kPeriod to now; wall_ms is a fixed offset plus mono_s in
// milliseconds.
class BenchClock final : public util::SessionClock {
 public:
  std::string debug_text() const override { return "BenchClock"; }
  double mono_s() const override { return now.load(std::memory_order_relaxed); }
  double wall_ms() const override { return 1.7e12 + now.load(std::memory_order_relaxed) * 1000.0; }
  std::atomic<double> now{1.0};
};

// Sits on the leader's side of the loopback net and keeps only the last control message whose op
// is "grant"; the mutex guards grant between on_control and the Rig constructor that reads it.
class GrantSink final : public TransportSink {
 public:
  void on_frame(std::string_view, std::string_view, Lane) override {}
  void on_control(std::string_view, const nlohmann::json& message) override {
    std::lock_guard g(m);
    // A message with no op reads as the empty string and never matches.
    if (message.value("op", "") == "grant") grant = message;
  }
  void on_record(std::string_view, const nlohmann::json&) override {}
  void on_link(std::uint32_t, std::string_view) override {}
  bool wants_track(const RemoteTrack&) override { return false; }
  void on_track(RemoteTrack) override {}
  void on_video(RemoteFrame) override {}
  void on_track_removed(std::string_view) override {}
  std::mutex m;
  nlohmann::json grant;
};

JointMap pose6(double v) {
  JointMap m;
  const RobotDescriptor arm = sim::numbered_arm(6, 1000);
  for (std::string_view n : arm.joint_names()) m[std::string(n)] = v;
  return m;
}

// A slew of 10 and no deadman let commands through unclamped; near-zero observation and telemetry
// rates and very long stall and watchdog times leave only command handling and the write in each
// period.
follower::FollowerCfg bench_cfg() {
  follower::FollowerCfg cfg;
  cfg.control_hz = 1000;
  cfg.safety.require_deadman = false;
  cfg.safety.slew = Slew::uniform(10.0);
  cfg.observation_hz = 1e-9;
  cfg.telemetry_hz = 1e-9;
  cfg.stall_period_s = 3600;
  cfg.safety.watchdog_timeout_s = 1e6;
  return cfg;
}

using teleop_bench::pct;

// A connected runtime on the loopback net, leased to the leader "op".
struct Rig {
  std::shared_ptr<BenchClock> clock = std::make_shared<BenchClock>();
  std::shared_ptr<LoopbackNet> net = LoopbackNet::create();
  std::shared_ptr<GrantSink> far = std::make_shared<GrantSink>();
  std::shared_ptr<sim::SimArmDriver> arm = std::make_shared<sim::SimArmDriver>(sim::numbered_arm(6, 1000), pose6(0.0));
  std::shared_ptr<Transport> robot;
  std::shared_ptr<Transport> op;
  std::unique_ptr<follower::FollowerRuntime> rt;
  LeaderCore leader;
  LeaderOutput out;
  std::vector<follower::RuntimeEvent> kept;
  std::uint64_t n = 0;
  std::size_t most_held_bytes = 0;

  // The order matters: op's sink is attached before the claim so the grant can reach it, the claim
  // is fed straight into the runtime's sink, and the grant is read back only after one period has
  // run.
  Rig() : leader(*LeaderCore::create(sim::numbered_arm(6, 1000), LeaderCoreCfg{1000, 1, 0.0, 0.0, std::nullopt})) {
    robot = *net->join("robot");
    op = *net->join("op");
    op->attach(far);
    rt = std::move(*follower::FollowerRuntime::create(bench_cfg(), robot, arm, clock));
    if (!rt->connect()) std::abort();
    for (const CoreOutput& c : leader.claim().frames) rt->shared()->on_control("op", nlohmann::json::parse(c.bytes));
    period();
    nlohmann::json grant;
    {
      std::lock_guard g(far->m);
      grant = far->grant;
    }
    (void)leader.on_control("robot", control::leader::parse_control(grant, "op"));
    // Aborts if the grant did not give the leader a lease, since every later command would
    // otherwise be refused and the timings would mean nothing.
    if (!leader.lease()) std::abort();
    for (int i = 0; i < 500; ++i) period();
  }

  // The leader's command, then one period of the runtime; its length in µs.
  double period() {
    // A small sine pose makes each period carry a command with new targets.
    const JointMap pose = pose6(0.1 * std::sin(0.01 * static_cast<double>(n++)));
    leader.tick_into(&pose, clock->mono_s(), out);
    for (const CoreOutput& c : out.frames) {
      // Only frames on the unreliable lane are handed to the runtime; the leader's others are
      // dropped.
      if (c.lane == Lane::Unreliable) rt->shared()->on_frame("op", c.bytes, c.lane);
    }
    // Only rt->tick is timed, not the leader's encoding or the delivery.
    const auto t0 = Steady::now();
    if (!rt->tick()) std::abort();
    const double us = std::chrono::duration<double, std::micro>(Steady::now() - t0).count();
    // Events are drained and dropped every period so they do not pile up between periods.
    rt->take_events_into(kept);
    kept.clear();
    clock->now = clock->now + kPeriod;
    return us;
  }

  // kPeriods periods paced at 1 kHz on the machine's clock.
  std::vector<double> run() {
    std::vector<double> us;
    us.reserve(kPeriods);
    // Deadlines are absolute: next grows by 1 ms of machine time each period, so a late period
    // does not shift the ones after it.
    std::int64_t next = follower::machine_ns();
    for (int i = 0; i < kPeriods; ++i) {
      us.push_back(period());
      // The queues are sampled every 50th period, so most_held_bytes is the largest sampled value
      // and can miss peaks between samples.
      if (i % 50 == 0) {
        if (auto m = rt->runtime_metrics()) most_held_bytes = std::max(most_held_bytes, (*m)["queueHeldBytes"].get<std::size_t>());
      }
      next += 1'000'000;
      follower::sleep_until_machine_ns(next);
    }
    return us;
  }
};

enum Flood : int { UnknownKind = 0, StolenCommand = 1, Claims = 2, BigSetTask = 3 };

void BM_PeriodUnderFlood(benchmark::State& state) {
  const auto flood = static_cast<Flood>(state.range(0));
  // With Iterations(1) the body runs once, building a fresh Rig and measuring the calm phase
  // before the flooded one.
  for (auto _ : state) {
    Rig rig;
    const std::vector<double> calm = rig.run();
    const std::size_t calm_held = rig.most_held_bytes;
    // Reset so that the flooded figure covers only the flooded run.
    rig.most_held_bytes = 0;

    std::string stolen;
    {
      // The stolen command carries the real lease, read under the core's lock and encoded with its
      // schema, but it arrives from "intruder".
      auto core = rig.rt->shared()->core().lock();
      protocol::wire::Command c;
      c.joints.assign(6, 0.5f);
      c.lease = (*core)->lease();
      stolen = protocol::wire::encode_command((*core)->wire_schema(), c);
    }
    const std::string unknown(64, '\x63');
    const nlohmann::json claim = {{"op", "claim"}};
    nlohmann::json big = {{"op", "rpc"}, {"participant", "robot"}, {"method", "set_task"},
                          {"payload", {{"task", std::string(protocol::rpc::kMaxPayloadBytes - 11, 't')}}}};
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> sent{0};
    std::thread flooder([&] {
      std::uint64_t id = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        switch (flood) {
          case UnknownKind: rig.rt->shared()->on_frame("intruder", unknown, Lane::Unreliable); break;
          case StolenCommand: rig.rt->shared()->on_frame("intruder", stolen, Lane::Unreliable); break;
          case Claims: rig.rt->shared()->on_control("intruder", claim); break;
          case BigSetTask:
            // A new id on every request keeps each one distinct.
            big["id"] = ++id;
            rig.rt->shared()->on_control("intruder", big);
            break;
        }
        sent.fetch_add(1, std::memory_order_relaxed);
      }
    });
    const std::vector<double> flooded = rig.run();
    // The flooder stops only after the flooded run and is joined before the counters are computed,
    // since it captures rig by reference.
    stop = true;
    flooder.join();

    const double calm_p99 = pct(calm, 0.99);
    state.counters["calm_p50_us"] = pct(calm, 0.50);
    state.counters["calm_p99_us"] = calm_p99;
    state.counters["flood_p50_us"] = pct(flooded, 0.50);
    state.counters["flood_p99_us"] = pct(flooded, 0.99);
    // The max with 1e-9 keeps the ratio finite if a calm percentile comes out as zero.
    state.counters["p99_ratio"] = pct(flooded, 0.99) / std::max(calm_p99, 1e-9);
    state.counters["p50_ratio"] = pct(flooded, 0.50) / std::max(pct(calm, 0.50), 1e-9);
    state.counters["deliveries"] = static_cast<double>(sent.load());
    state.counters["calm_held_KiB"] = static_cast<double>(calm_held) / 1024.0;
    state.counters["flood_held_KiB"] = static_cast<double>(rig.most_held_bytes) / 1024.0;
  }
}
BENCHMARK(BM_PeriodUnderFlood)
    ->Arg(UnknownKind)
    ->Arg(StolenCommand)
    ->Arg(Claims)
    ->Arg(BigSetTask)
    ->ArgName("flood")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
