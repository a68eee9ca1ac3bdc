// The whole room: a follower at 1 kHz, a leader at 200 Hz and a recorder at
// 50 Hz through their handles, each on its own thread, two cameras at 30 fps
// recorded as JPEG by the follower and the recorder. One iteration is one
// session; every figure is a counter beside its anchor from the same run.
//   cmd_p50_ms / cmd_p99_ms: the leader tick that sent a command to the
//     follower tick that first applied it, on the machine's clock, with
//     every role recording. Anchors: norec_cmd_p50_ms / norec_cmd_p99_ms,
//     the same room with recording off (no session kept by the follower or
//     the leader, no episode); rt_cmd_p50_ms / rt_cmd_p99_ms, the same path
//     through the two runtimes without handles (same settings, cameras and
//     rates, no recording); wake_late_p50_ms / wake_late_p99_ms, a bare
//     loop sleeping until each 1 ms deadline, late by what the machine
//     alone makes it (the library's share of a figure is what it adds to
//     that); and period_budget_ms (one follower period + 50 us).
//   g2g_p50_ms / g2g_p95_ms: the leader's wall time at observation() minus the
//     row's capture wall time; anchor g2g_bound_ms, one camera period plus
//     the joiner's maximum wait.
//   cpu_per_wall: process CPU time over wall time for the whole session;
//     anchor anchor_cpu_per_wall, the same three threads pacing at the same
//     rates with empty bodies. disk_bytes_per_s: what the three session
//     directories hold, per second.
//   drop_*: every drop counter of the run (each should be 0).
// ROOM_BENCH_S sets the session's seconds (default 5; 30 for the cost
// figure). TELEOP_SOAK_S adds the soak: a session that long, resident memory
// read every 10 s; rss_last_mb against rss_anchor_mb, the reading at one
// minute (at 10 s for a soak shorter than two minutes).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "binding/follower_handle.hpp"
#include "binding/leader_handle.hpp"
#include "binding/session.hpp"
#include "demo/room.hpp"
#include "follower/camera_threads.hpp"
#include "follower/runtime.hpp"
#include "leader/runtime.hpp"
#include "sim/arm_driver.hpp"
#include "transport/loopback.hpp"
#include "util/clock.hpp"

using teleop::control::FollowerEvent;
using teleop::follower::CameraSource;
using teleop::follower::TestPatternSource;
using teleop::leader::LeaderRuntime;
using teleop::leader::OperatorSource;
using teleop::protocol::JointMap;
using teleop::protocol::RobotDescriptor;
using teleop::transport::LoopbackNet;

namespace {

using namespace teleop;
using Clock = std::chrono::steady_clock;

double env_seconds(const char* name, double fallback) {
  const char* s = std::getenv(name);
  const double v = s ? std::atof(s) : fallback;
  return v >= 0.5 ? v : fallback;
}

double cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double wall_s() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

std::uint64_t mono_us() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
}

std::uint64_t bytes_under(const std::filesystem::path& root) {
  std::uint64_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root, ec)) {
    if (e.is_regular_file(ec)) n += e.file_size(ec);
  }
  return n;
}

// Three threads pacing at the session's rates with nothing to do.
double anchor_cpu_per_wall(double secs) {
  std::atomic<bool> stop{false};
  const double cpu0 = cpu_s();
  const double wall0 = wall_s();
  std::thread a([&] { demo::paced(1000, stop, [] {}); });
  std::thread b([&] { demo::paced(200, stop, [] {}); });
  std::thread c([&] { demo::paced(50, stop, [] {}); });
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  stop = true;
  a.join();
  b.join();
  c.join();
  return (cpu_s() - cpu0) / (wall_s() - wall0);
}

// The operator resting at the arm's pose: the path's cost does not depend
// on what the command says.
class RestingOperator final : public OperatorSource {
 public:
  explicit RestingOperator(RobotDescriptor d) : d_(std::move(d)), pose_(sim::full_pose(d_)) {}
  RobotDescriptor descriptor() const override { return d_; }
  std::expected<JointMap, std::string> read_joints() override { return pose_; }

 private:
  RobotDescriptor d_;
  JointMap pose_;
};

struct PathFigures {
  std::optional<double> p50_ms;
  std::optional<double> p99_ms;
};

// How late a bare 1 kHz loop wakes: each period sleeps until its deadline
// and measures how far past it the thread ran again. A late wake moves the
// deadline to now, as the pacer does, rather than bursting to catch up.
PathFigures wake_lateness(double secs) {
  constexpr auto kPeriod = std::chrono::microseconds(1000);
  std::vector<double> late_ms;
  late_ms.reserve(static_cast<std::size_t>(secs * 1000) + 16);
  auto deadline = Clock::now();
  const auto end = deadline + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
  while (deadline < end) {
    deadline += kPeriod;
    std::this_thread::sleep_until(deadline);
    const auto now = Clock::now();
    late_ms.push_back(std::chrono::duration<double, std::milli>(now - deadline).count());
    deadline = std::max(deadline, now);
  }
  return {demo::percentile(late_ms, 0.50), demo::percentile(late_ms, 0.99)};
}

// Command to applied through the two runtimes alone: the room's settings and
// cameras, one thread per runtime at the room's rates, no handle, no
// recording.
PathFigures runtime_path(double secs) {
  auto net = LoopbackNet::create();
  auto robot_t = net->join("robot-anchor");
  auto op_t = net->join("operator-anchor");
  if (!robot_t || !op_t) return {};

  const RobotDescriptor d = demo::room_descriptor();
  const binding::FollowerSettings fs = demo::room_follower_settings(false);
  auto clock = std::make_shared<util::SystemClock>();
  auto arm = std::make_shared<sim::SimArmDriver>(d, sim::full_pose(d));
  auto follower = follower::FollowerRuntime::create(binding::follower_cfg(fs, d), *robot_t, arm, clock);
  if (!follower) return {};
  follower::FollowerRuntime& f = **follower;
  if (!f.connect()) return {};
  std::vector<std::shared_ptr<CameraSource>> sources;
  for (const auto& c : fs.cameras) {
    sources.push_back(std::make_shared<TestPatternSource>(c.label, c.width, c.height, c.fps, clock));
  }
  f.start_cameras(std::move(sources));

  auto created = LeaderRuntime::create(binding::leader_cfg(demo::room_leader_settings(false)), *op_t,
                                       std::make_unique<RestingOperator>(d), std::make_shared<util::SystemClock>());
  if (!created) return {};
  LeaderRuntime& l = *created;
  l.connect();

  demo::SendTimes send_times;
  std::vector<double> latency_ms;
  latency_ms.reserve(static_cast<std::size_t>(secs * 200) + 1024);
  std::atomic<bool> stop_f{false};
  std::atomic<bool> stop_l{false};
  std::atomic<bool> streaming{false};
  std::thread robot([&] {
    std::vector<follower::RuntimeEvent> events;
    std::uint32_t last = 0;
    demo::paced(1000, stop_f, [&] {
      (void)f.tick();
      const std::uint64_t now = mono_us();
      f.take_events_into(events);
      for (const auto& e : events) {
        const auto* core = e.get<FollowerEvent>();
        const auto* a = core ? core->get<FollowerEvent::Applied>() : nullptr;
        if (!a || a->record->from_chunk || a->record->applied_seq == last) continue;
        last = a->record->applied_seq;
        if (auto at = send_times.at(last); at && now >= *at && streaming.load()) {
          latency_ms.push_back(static_cast<double>(now - *at) / 1000.0);
        }
      }
      events.clear();
    });
  });
  std::thread op([&] {
    if (!l.claim_control(5.0)) return;
    const auto until = Clock::now() + std::chrono::seconds(3);
    while (!l.hold_deadman(true) && Clock::now() < until) l.tick();
    streaming = true;
    std::uint32_t last_seq = 0;
    demo::paced(200, stop_l, [&] {
      const std::uint64_t at = mono_us();
      l.tick();
      const auto seq = static_cast<std::uint32_t>(l.counters()["seq"]);
      if (seq != last_seq) send_times.sent(seq, at);
      last_seq = seq;
    });
  });
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  stop_l = true;
  op.join();
  stop_f = true;
  robot.join();
  l.disconnect();
  (void)f.disconnect();
  return {demo::percentile(latency_ms, 0.50), demo::percentile(latency_ms, 0.99)};
}

void BM_RoomSession(benchmark::State& state) {
  const double secs = env_seconds("ROOM_BENCH_S", 5.0);
  const auto out = std::filesystem::temp_directory_path() / ("teleop-room-bench-" + std::to_string(::getpid()));
  double cpu_ratio = 0;
  double anchor = 0;
  double disk = 0;
  PathFigures runtimes;
  PathFigures wake;
  demo::RoomSummary last;
  demo::RoomSummary unrecorded;
  for (auto _ : state) {
    std::filesystem::remove_all(out);
    demo::RoomOptions o;
    o.seconds = secs;
    o.out = out;
    o.meeting = "room-bench";
    const double cpu0 = cpu_s();
    const double wall0 = wall_s();
    auto run = demo::run_room(o);
    const double wall = wall_s() - wall0;
    cpu_ratio = (cpu_s() - cpu0) / wall;
    state.SetIterationTime(wall);
    if (!run) {
      state.SkipWithError(run.error().c_str());
      return;
    }
    last = *run;
    disk = static_cast<double>(bytes_under(out)) / wall;
    binding::reset_loopback(o.meeting);
    std::filesystem::remove_all(out);
    o.record = false;
    o.meeting = "room-bench-unrecorded";
    auto bare = demo::run_room(o);
    if (!bare) {
      state.SkipWithError(bare.error().c_str());
      return;
    }
    unrecorded = *bare;
    binding::reset_loopback(o.meeting);
    std::filesystem::remove_all(out);
    anchor = anchor_cpu_per_wall(secs);
    runtimes = runtime_path(secs);
    wake = wake_lateness(secs);
  }
  const auto c = [&](const char* name, double v) { state.counters[name] = v; };
  const double budget = last.latency_budget_ms;  // one 1 kHz period + 50 us
  c("cmd_p50_ms", last.latency_p50_ms.value_or(-1));
  c("cmd_p99_ms", last.latency_p99_ms.value_or(-1));
  c("period_budget_ms", budget);
  c("cmd_p99_to_budget", budget > 0 ? last.latency_p99_ms.value_or(-1) / budget : -1);
  c("norec_cmd_p50_ms", unrecorded.latency_p50_ms.value_or(-1));
  c("norec_cmd_p99_ms", unrecorded.latency_p99_ms.value_or(-1));
  c("cmd_p99_to_norec", unrecorded.latency_p99_ms && *unrecorded.latency_p99_ms > 0
                            ? last.latency_p99_ms.value_or(-1) / *unrecorded.latency_p99_ms
                            : -1);
  c("wake_late_p50_ms", wake.p50_ms.value_or(-1));
  c("wake_late_p99_ms", wake.p99_ms.value_or(-1));
  c("rt_cmd_p50_ms", runtimes.p50_ms.value_or(-1));
  c("rt_cmd_p99_ms", runtimes.p99_ms.value_or(-1));
  c("cmd_p99_to_rt", runtimes.p99_ms && *runtimes.p99_ms > 0 ? last.latency_p99_ms.value_or(-1) / *runtimes.p99_ms
                                                             : -1);
  c("g2g_p50_ms", last.glass_p50_ms.value_or(-1));
  c("g2g_p95_ms", last.glass_p95_ms.value_or(-1));
  c("g2g_bound_ms", last.glass_bound_ms);
  c("g2g_p95_to_bound", last.glass_bound_ms > 0 ? last.glass_p95_ms.value_or(-1) / last.glass_bound_ms : -1);
  c("cpu_per_wall", cpu_ratio);
  c("anchor_cpu_per_wall", anchor);
  c("cpu_to_anchor", anchor > 0 ? cpu_ratio / anchor : 0);
  c("disk_bytes_per_s", disk);
  c("drop_follower_queue", static_cast<double>(last.drops.follower_queue));
  c("drop_leader_queue", static_cast<double>(last.drops.leader_queue));
  c("drop_leader_triggers", static_cast<double>(last.drops.leader_triggers));
  c("drop_recorder_inbox", static_cast<double>(last.drops.recorder_inbox));
  std::uint64_t writers = 0;
  for (const auto& [key, n] : last.drops.writers) writers += n;
  c("drop_writers", static_cast<double>(writers));
  c("commands_lost", static_cast<double>(last.commands_lost));
  c("complete", last.complete() && unrecorded.complete() ? 1 : 0);
}
BENCHMARK(BM_RoomSession)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// The long session with resident memory read every 10 s.
void BM_RoomSoak(benchmark::State& state) {
  const double secs = env_seconds("TELEOP_SOAK_S", 600.0);
  const auto out = std::filesystem::temp_directory_path() / ("teleop-room-soak-" + std::to_string(::getpid()));
  std::vector<std::uint64_t> rss;
  bool complete = false;
  for (auto _ : state) {
    std::filesystem::remove_all(out);
    demo::RoomOptions o;
    o.seconds = secs;
    o.out = out;
    o.meeting = "room-soak";
    const double wall0 = wall_s();
    demo::ResidentSampler sampler(std::chrono::seconds(10));
    auto run = demo::run_room(o);
    rss = sampler.stop();
    state.SetIterationTime(wall_s() - wall0);
    complete = run && run->complete();
    binding::reset_loopback(o.meeting);
    std::filesystem::remove_all(out);
  }
  if (rss.size() < 2) {
    state.SkipWithError("the soak was too short for two readings");
    return;
  }
  const std::size_t anchor_at = rss.size() > 6 ? 5 : 0;  // the reading at one minute, else at 10 s
  const double anchor = static_cast<double>(rss[anchor_at]) / 1048576.0;
  const double last = static_cast<double>(rss.back()) / 1048576.0;
  state.counters["rss_anchor_mb"] = anchor;
  state.counters["rss_last_mb"] = last;
  state.counters["rss_last_to_anchor"] = anchor > 0 ? last / anchor : -1;
  state.counters["readings"] = static_cast<double>(rss.size());
  state.counters["complete"] = complete ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (std::getenv("TELEOP_SOAK_S")) {
    benchmark::RegisterBenchmark("BM_RoomSoak", BM_RoomSoak)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
