// The whole room: a follower at 1 kHz, a leader at 200 Hz and a recorder at
// 50 Hz through their handles, each on its own thread, two cameras at 30 fps
// recorded as JPEG by the follower and the recorder. One iteration is one
// session; every figure is a counter beside its anchor from the same run.
//   cmd_p50_ms / cmd_p99_ms: leader tick that sent a command to the follower
//     tick that first applied it; anchor period_budget_ms (one follower
//     period + 50 us).
//   cpu_per_wall: process CPU time over wall time; anchor anchor_cpu_per_wall,
//     the same three threads pacing at the same rates with empty bodies.
//   disk_bytes_per_s: what the three session directories hold, per second.
//   drops: the recorder's writer drops over every episode, and lost commands.
// ROOM_BENCH_S sets the session's seconds (default 5; 30 for the cost figure).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "binding/session.hpp"
#include "demo/room.hpp"

namespace {

using namespace teleop;

double seconds() {
  const char* s = std::getenv("ROOM_BENCH_S");
  const double v = s ? std::atof(s) : 5.0;
  return v >= 0.5 ? v : 5.0;
}

double cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double wall_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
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

void BM_RoomSession(benchmark::State& state) {
  const double secs = seconds();
  const auto out = std::filesystem::temp_directory_path() / ("teleop-room-bench-" + std::to_string(::getpid()));
  double cpu_ratio = 0;
  double anchor = 0;
  double disk = 0;
  demo::RoomSummary last;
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
    anchor = anchor_cpu_per_wall(secs);
  }
  std::filesystem::remove_all(out);
  std::uint64_t drops = 0;
  for (const auto& e : last.recorder_episodes) drops += e.dropped;
  state.counters["cmd_p50_ms"] = last.latency_p50_ms.value_or(-1);
  state.counters["cmd_p99_ms"] = last.latency_p99_ms.value_or(-1);
  state.counters["period_budget_ms"] = 1.05;
  state.counters["cmd_p99_ratio"] = last.latency_p99_ms.value_or(-1) / 1.05;
  state.counters["cpu_per_wall"] = cpu_ratio;
  state.counters["anchor_cpu_per_wall"] = anchor;
  state.counters["cpu_ratio_to_anchor"] = anchor > 0 ? cpu_ratio / anchor : 0;
  state.counters["disk_bytes_per_s"] = disk;
  state.counters["recorder_drops"] = static_cast<double>(drops);
  state.counters["commands_lost"] = static_cast<double>(last.commands_lost);
  state.counters["complete"] = last.complete() ? 1 : 0;
}
BENCHMARK(BM_RoomSession)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
