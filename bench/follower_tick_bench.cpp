// The follower runtime's control period beside the core's own period (the
// anchor), at 1 kHz with a six-joint arm and a command every period from a
// leader core; the pacing of run() beside a bare sleep-until loop; the
// command-to-applied delay with real threads; the stall detection delay.
// Percentiles are reported as counters in microseconds; allocations per
// period are counted only over the runtime's own work.
#include <benchmark/benchmark.h>

#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "control/leader.hpp"
#include "follower/runtime.hpp"
#include "protocol/wire.hpp"
#include "session_dir/session_recorder.hpp"
#include "sim/arm.hpp"
#include "sim/arm_driver.hpp"
#include "support/alloc_count.hpp"
#include "transport/loopback.hpp"
#include "support/percentile.hpp"

using teleop::control::LeaderCore;
using teleop::control::LeaderCoreCfg;
using teleop::control::LeaderOutput;
using teleop::control::ObserveResult;
using teleop::control::TickOutput;
using teleop::control::WriteResult;
using teleop::follower::CameraSpec;
using teleop::protocol::CoreOutput;
using teleop::protocol::FrameKind;
using teleop::protocol::JointMap;
using teleop::protocol::Lane;
using teleop::protocol::RobotDescriptor;
using teleop::protocol::SafetyConfig;
using teleop::protocol::Slew;
using teleop::session_dir::RecorderCfg;
using teleop::session_dir::SessionRecorder;
using teleop::transport::LoopbackNet;
using teleop::transport::RemoteFrame;
using teleop::transport::RemoteTrack;
using teleop::transport::Transport;
using teleop::transport::TransportSink;

namespace {

using namespace teleop;
using Steady = std::chrono::steady_clock;

constexpr double kPeriod = 0.001;

class BenchClock final : public util::SessionClock {
 public:
  std::string debug_text() const override { return "BenchClock"; }
  double mono_s() const override { return now.load(std::memory_order_relaxed); }
  double wall_ms() const override { return 1.7e12 + now.load(std::memory_order_relaxed) * 1000.0; }
  std::atomic<double> now{1.0};
};

// The far end: counts what arrives by kind and keeps the last control
// message (the grant the leader core needs).
class CountingSink final : public TransportSink {
 public:
  void on_frame(std::string_view, std::string_view bytes, Lane) override {
    if (!bytes.empty()) kinds[static_cast<std::uint8_t>(bytes[0])].fetch_add(1, std::memory_order_relaxed);
  }
  void on_control(std::string_view, const nlohmann::json& message) override {
    std::lock_guard g(m);
    last_control = message;
  }
  void on_record(std::string_view, const nlohmann::json&) override { records.fetch_add(1); }
  void on_stats(std::string_view, const nlohmann::json&) override { stats.fetch_add(1); }
  void on_link(std::uint32_t, std::string_view) override {}
  bool wants_track(const RemoteTrack&) override { return false; }
  void on_track(RemoteTrack) override {}
  void on_video(RemoteFrame) override {}
  void on_track_removed(std::string_view) override {}
  std::array<std::atomic<std::uint64_t>, 256> kinds{};
  std::atomic<std::uint64_t> records{0};
  std::atomic<std::uint64_t> stats{0};
  std::mutex m;
  nlohmann::json last_control;
};

JointMap pose6(double v) {
  JointMap m;
  const RobotDescriptor arm = sim::numbered_arm(6, 1000);  // the names point into it
  for (std::string_view n : arm.joint_names()) m[std::string(n)] = v;
  return m;
}

follower::FollowerCfg bench_cfg(bool observe) {
  follower::FollowerCfg cfg;
  cfg.control_hz = 1000;
  cfg.safety.require_deadman = false;
  cfg.safety.slew = Slew::uniform(10.0);
  cfg.observation_hz = observe ? 1e6 : 1e-9;
  cfg.telemetry_hz = 1e-9;
  cfg.stats_hz = 1.0;
  cfg.announce_hz = 0.5;
  cfg.stall_period_s = 3600;  // the watchdog sleeps through the measurement
  cfg.safety.watchdog_timeout_s = 1e6;
  return cfg;
}

using teleop_bench::pct;

// A connected runtime on the loopback net, leased to a leader core that the
// bench ticks itself.
struct Rig {
  std::shared_ptr<BenchClock> clock = std::make_shared<BenchClock>();
  std::shared_ptr<LoopbackNet> net = LoopbackNet::create();
  std::shared_ptr<CountingSink> far = std::make_shared<CountingSink>();
  std::shared_ptr<sim::SimArmDriver> arm = std::make_shared<sim::SimArmDriver>(sim::numbered_arm(6, 1000), pose6(0.0));
  std::shared_ptr<Transport> robot;
  std::shared_ptr<Transport> op;
  std::unique_ptr<follower::FollowerRuntime> rt;
  LeaderCore leader;
  LeaderOutput out;
  std::vector<follower::RuntimeEvent> kept;
  std::uint64_t n = 0;

  explicit Rig(follower::FollowerCfg cfg)
      : leader(*LeaderCore::create(sim::numbered_arm(6, 1000), LeaderCoreCfg{1000, 1, 0.0, 0.0, std::nullopt})) {
    robot = *net->join("robot");
    op = *net->join("op");
    op->attach(far);
    rt = std::move(*follower::FollowerRuntime::create(std::move(cfg), robot, arm, clock));
    if (!rt->connect()) std::abort();
    LeaderOutput claim = leader.claim();
    for (const CoreOutput& c : claim.frames) rt->shared()->on_control("op", nlohmann::json::parse(c.bytes));
    step();  // dispatches the grant to the far end
    nlohmann::json grant;
    {
      std::lock_guard g(far->m);
      grant = far->last_control;
    }
    (void)leader.on_control("robot", control::leader::parse_control(grant, "op"));
    if (!leader.lease()) std::abort();
    for (int i = 0; i < 3000; ++i) step();  // warm every kept buffer
  }

  // The leader's command, delivered untimed.
  void feed() {
    const double v = 0.1 * std::sin(0.01 * static_cast<double>(n++));
    const JointMap pose = pose6(v);
    leader.tick_into(&pose, clock->mono_s(), out);
    for (const CoreOutput& c : out.frames) {
      if (c.lane == Lane::Unreliable) rt->shared()->on_frame("op", c.bytes, c.lane);
    }
  }
  // One runtime period and the events taken as the handle takes them.
  void tick() {
    if (!rt->tick()) std::abort();
    rt->take_events_into(kept);
    kept.clear();  // the handle converts them, then lets them go
  }
  void step() {
    feed();
    tick();
    clock->now = clock->now + kPeriod;
  }
};

// Per-period samples (µs), each also the iteration's manual time.
struct Samples {
  std::vector<double> us;
  Samples() { us.reserve(1 << 20); }
  template <class F>
  void time(benchmark::State& state, F&& body) {
    const auto t0 = Steady::now();
    body();
    const double d = std::chrono::duration<double, std::micro>(Steady::now() - t0).count();
    state.SetIterationTime(d / 1e6);
    if (us.size() < us.capacity()) us.push_back(d);
  }
  void report(benchmark::State& state) {
    state.counters["p50_us"] = pct(us, 0.50);
    state.counters["p99_us"] = pct(us, 0.99);
  }
};

void BM_RuntimeTick(benchmark::State& state) {
  Rig rig(bench_cfg(state.range(0) != 0));
  Samples samples;
  for (auto _ : state) {
    rig.feed();
    samples.time(state, [&] { rig.tick(); });
    rig.clock->now = rig.clock->now + kPeriod;
  }
  samples.report(state);
}
BENCHMARK(BM_RuntimeTick)->Arg(0)->Arg(1)->ArgName("observe")->UseManualTime();

// The anchor: the core's own period for the same commands (control step,
// write result, observation), no runtime around it.
void BM_CorePeriod(benchmark::State& state) {
  const bool observe = state.range(0) != 0;
  Rig rig(bench_cfg(observe));
  TickOutput tick;
  WriteResult write;
  ObserveResult observed;
  const JointMap reading = pose6(0.0);
  Samples samples;
  for (auto _ : state) {
    const double v = 0.1 * std::sin(0.01 * static_cast<double>(rig.n++));
    const JointMap pose = pose6(v);
    rig.leader.tick_into(&pose, rig.clock->mono_s(), rig.out);
    std::string bytes;
    for (const CoreOutput& c : rig.out.frames) {
      if (c.lane == Lane::Unreliable && !c.bytes.empty() && c.bytes[0] == static_cast<char>(FrameKind::Command)) {
        bytes = c.bytes;
      }
    }
    const double now = rig.clock->mono_s();
    // The command's arrival is untimed here as it is in the runtime's.
    auto core = rig.rt->shared()->core().lock();
    if (!bytes.empty()) benchmark::DoNotOptimize((*core)->on_frame("op", bytes, now));
    samples.time(state, [&] {
      (*core)->control_step_into(now, tick);
      if (tick.target) (*core)->on_write_result_into(true, now, 1.7e12, write);
      if (tick.observe_due) (*core)->observe_into(reading, std::nullopt, {}, now, 1.7e12, observed);
    });
    core->unlock();
    rig.clock->now = rig.clock->now + kPeriod;
  }
  samples.report(state);
}
BENCHMARK(BM_CorePeriod)->Arg(0)->Arg(1)->ArgName("observe")->UseManualTime();

// Heap allocations over 10,000 periods, steady ones apart from those that
// published statistics, the summary or an announce, or read telemetry.
void BM_RuntimeTickAllocations(benchmark::State& state) {
  const bool observe = state.range(0) != 0;
  const bool cameras = state.range(0) == 2;
  follower::FollowerCfg cfg = bench_cfg(observe);
  if (cameras) cfg.cameras = {CameraSpec{"wrist", 64, 48, 30}, CameraSpec{"front", 64, 48, 30}};
  std::vector<image::FramePixels> frames;
  for (int i = 0; i < 4; ++i) {
    frames.push_back(image::FramePixels::i420(std::make_shared<std::vector<std::uint8_t>>(64 * 48 * 3 / 2), 64, 48));
  }
  for (auto _ : state) {
    Rig rig(cfg);
    if (cameras) {
      // Warm what the cameras add (the core's 256 observation headers carry
      // their entries) before counting.
      for (int i = 0; i < 600; ++i) {
        if (i % 33 == 0) {
          const auto at = static_cast<std::uint64_t>((rig.clock->mono_s() - rig.rt->start_mono_s()) * 1e6);
          (void)rig.rt->bank()->push("wrist", frames[(i / 33) % 4], at);
          (void)rig.rt->bank()->push("front", frames[(i / 33 + 1) % 4], at);
        }
        rig.step();
      }
    }
    std::uint64_t steady_allocs = 0;
    std::uint64_t steady_ticks = 0;
    std::uint64_t other_allocs = 0;
    std::uint64_t other_ticks = 0;
    for (int i = 0; i < 10000; ++i) {
      if (cameras && i % 33 == 0) {  // new frames, untimed and uncounted
        const auto at = static_cast<std::uint64_t>((rig.clock->mono_s() - rig.rt->start_mono_s()) * 1e6);
        (void)rig.rt->bank()->push("wrist", frames[(i / 33) % 4], at);
        (void)rig.rt->bank()->push("front", frames[(i / 33 + 1) % 4], at);
      }
      rig.feed();
      const std::uint64_t stats0 =
          rig.far->kinds[6] + rig.far->kinds[4] + rig.far->stats + rig.arm->count(sim::SimArm::Call::Telemetry);
      const std::uint64_t a0 = g_allocs.load();
      rig.tick();
      const std::uint64_t a = g_allocs.load() - a0;
      const bool special =
          rig.far->kinds[6] + rig.far->kinds[4] + rig.far->stats + rig.arm->count(sim::SimArm::Call::Telemetry) != stats0;
      (special ? other_allocs : steady_allocs) += a;
      ++(special ? other_ticks : steady_ticks);
      rig.clock->now = rig.clock->now + kPeriod;
    }
    state.counters["steady_ticks"] = static_cast<double>(steady_ticks);
    state.counters["steady_allocs"] = static_cast<double>(steady_allocs);
    state.counters["other_ticks"] = static_cast<double>(other_ticks);
    state.counters["other_allocs_per_tick"] =
        other_ticks ? static_cast<double>(other_allocs) / static_cast<double>(other_ticks) : 0.0;
  }
}
// observe: 0 none, 1 every period, 2 every period with two cameras.
BENCHMARK(BM_RuntimeTickAllocations)->Arg(0)->Arg(1)->Arg(2)->ArgName("observe")->Iterations(1)->Unit(benchmark::kMillisecond);

// Ticks while recording two 640x480 I420 cameras at 30 fps, an observation
// at 30 Hz: the frames are pushed untimed every 33 periods.
void BM_RuntimeTickRecording(benchmark::State& state) {
  follower::FollowerCfg cfg = bench_cfg(false);
  cfg.observation_hz = 30;
  cfg.cameras = {CameraSpec{"wrist", 640, 480, 30}, CameraSpec{"front", 640, 480, 30}};
  const auto root = std::filesystem::temp_directory_path() / ("tick-bench-" + std::to_string(::getpid()));
  Rig rig(cfg);
  RecorderCfg rc = RecorderCfg::defaults();
  rc.root = root;
  auto rec = SessionRecorder::open(rc, sim::numbered_arm(6, 1000), SafetyConfig{}, std::string("bench"), 1.7e9);
  if (!rec) std::abort();
  rig.rt->set_recorder(std::move(*rec));
  if (!rig.rt->start_episode("bench")) std::abort();
  std::vector<image::FramePixels> frames;
  for (int i = 0; i < 8; ++i) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(640 * 480 * 3 / 2, static_cast<std::uint8_t>(16 + i * 20));
    frames.push_back(image::FramePixels::i420(bytes, 640, 480));
  }
  Samples samples;
  std::uint64_t k = 0;
  for (auto _ : state) {
    if (k % 33 == 0) {
      const auto at = static_cast<std::uint64_t>((rig.clock->mono_s() - rig.rt->start_mono_s()) * 1e6);
      (void)rig.rt->bank()->push("wrist", frames[(k / 33) % 8], at);
      (void)rig.rt->bank()->push("front", frames[(k / 33 + 3) % 8], at);
    }
    ++k;
    rig.feed();
    samples.time(state, [&] { rig.tick(); });
    rig.clock->now = rig.clock->now + kPeriod;
  }
  samples.report(state);
  state.counters["image_faults"] = static_cast<double>(rig.rt->image_faults());
  (void)rig.rt->disconnect();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_RuntimeTickRecording)->UseManualTime();

// ---- pacing

// "op" claims the lease and sends one command holding every joint at `v`.
void claim_and_command(follower::FollowerRuntime& rt, double now_s, float v) {
  rt.shared()->on_control("op", nlohmann::json{{"op", "claim"}});
  std::string bytes;
  {
    auto core = rt.shared()->core().lock();
    protocol::wire::Command cmd;
    cmd.seq = 1;
    cmd.lease = *(*core)->lease();
    cmd.sent_us = static_cast<std::uint64_t>(now_s * 1e6);
    cmd.joints.assign(6, v);
    protocol::wire::append_command(bytes, (*core)->wire_schema(), cmd);
  }
  rt.shared()->on_frame("op", bytes, Lane::Unreliable);
}

std::int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count(); }

std::vector<double> jitter_us(const std::vector<std::int64_t>& starts) {
  std::vector<double> jitter;
  for (std::size_t i = 1; i < starts.size(); ++i) {
    jitter.push_back(std::abs(static_cast<double>(starts[i] - starts[i - 1]) / 1000.0 - 1000.0));
  }
  return jitter;
}

void jitter_counters(benchmark::State& state, const std::vector<std::int64_t>& starts, double seconds) {
  const std::vector<double> jitter = jitter_us(starts);
  state.counters["rate_hz"] = static_cast<double>(starts.size()) / seconds;
  state.counters["jitter_p99_us"] = pct(jitter, 0.99);
  state.counters["jitter_p50_us"] = pct(jitter, 0.50);
}

// The anchor's period starts: a bare loop with the same deadline rule and
// timer slack, 10000 periods at 1 kHz.
std::vector<std::int64_t> bare_sleep_until_starts() {
  const int previous = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  (void)prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  std::vector<std::int64_t> starts;
  starts.reserve(10001);
  std::int64_t deadline = follower::machine_ns();
  for (int i = 0; i < 10000; ++i) {
    starts.push_back(now_ns());
    deadline += 1'000'000;
    const std::int64_t now = follower::machine_ns();
    if (deadline > now) {
      follower::sleep_until_machine_ns(deadline);
    } else {
      deadline = now;
    }
  }
  (void)prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(previous), 0, 0, 0);
  return starts;
}

// run(1000, 10000) on the machine's clock; a tick's start is its write. The
// anchor loop runs first in the same iteration: the ratios of the jitter
// percentiles to its own are the figures that compare across machines.
void BM_Run1kHz(benchmark::State& state) {
  for (auto _ : state) {
    const std::vector<double> bare = jitter_us(bare_sleep_until_starts());
    follower::FollowerCfg cfg = bench_cfg(false);
    auto clock = std::make_shared<util::SystemClock>();
    auto net = LoopbackNet::create();
    auto arm = std::make_shared<sim::SimArmDriver>(sim::numbered_arm(6, 1000), pose6(0.0));
    auto rt = std::move(*follower::FollowerRuntime::create(cfg, *net->join("robot"), arm, clock));
    if (!rt->connect()) std::abort();
    claim_and_command(*rt, clock->mono_s(), 0.5f);
    std::vector<std::int64_t> starts;
    starts.reserve(10001);
    arm->on_write([&](const JointMap&) {
      if (starts.size() < starts.capacity()) starts.push_back(now_ns());
    });
    const auto t0 = Steady::now();
    if (!rt->run(1000, 10000)) std::abort();
    const double seconds = std::chrono::duration<double>(Steady::now() - t0).count();
    jitter_counters(state, starts, seconds);
    const std::vector<double> jitter = jitter_us(starts);
    state.counters["jitter_p99_ratio"] = pct(jitter, 0.99) / std::max(pct(bare, 0.99), 1e-3);
    state.counters["jitter_p50_ratio"] = pct(jitter, 0.50) / std::max(pct(bare, 0.50), 1e-3);
    state.counters["writes"] = static_cast<double>(starts.size());
    (void)rt->disconnect();
  }
}
BENCHMARK(BM_Run1kHz)->Iterations(1)->Unit(benchmark::kMillisecond);

// The anchor on its own.
void BM_BareSleepUntil1kHz(benchmark::State& state) {
  for (auto _ : state) {
    const auto t0 = Steady::now();
    const std::vector<std::int64_t> starts = bare_sleep_until_starts();
    const double seconds = std::chrono::duration<double>(Steady::now() - t0).count();
    jitter_counters(state, starts, seconds);
  }
}
BENCHMARK(BM_BareSleepUntil1kHz)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- stall detection

// Ticks stop; the far end sees the hold on the record topic. Against the
// watchdog's timeout plus one of its periods.
void BM_StallDetection(benchmark::State& state) {
  std::vector<double> late_ms;
  for (auto _ : state) {
    follower::FollowerCfg cfg = bench_cfg(false);
    cfg.safety.watchdog_timeout_s = 0.1;
    cfg.stall_period_s = 0.05;
    auto clock = std::make_shared<util::SystemClock>();
    auto net = LoopbackNet::create();
    auto far = std::make_shared<CountingSink>();
    auto op = *net->join("op");
    op->attach(far);
    auto arm = std::make_shared<sim::SimArmDriver>(sim::numbered_arm(6, 1000), pose6(0.0));
    auto rt = std::move(*follower::FollowerRuntime::create(cfg, *net->join("robot"), arm, clock));
    if (!rt->connect()) std::abort();
    claim_and_command(*rt, clock->mono_s(), 0.0f);
    if (!rt->tick()) std::abort();
    const std::uint64_t before = far->records.load();
    const auto stopped = Steady::now();
    while (far->records.load() == before) std::this_thread::sleep_for(std::chrono::microseconds(200));
    late_ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - stopped).count());
    (void)rt->disconnect();
  }
  state.counters["detect_p50_ms"] = pct(late_ms, 0.5);
  state.counters["detect_max_ms"] = pct(late_ms, 1.0);
  state.counters["bound_ms"] = 100.0 + 50.0;
}
BENCHMARK(BM_StallDetection)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
