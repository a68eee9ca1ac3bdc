// The binding interface's value encoding, each beside a memcpy of the same
// bytes (the anchor):
// - lifting a FollowerSettings with three cameras and six per-joint slews;
// - lowering a TickPlan with seven joints and three events of about 200
//   bytes, counting the library allocator's blocks per lower (one) and the
//   heap allocations besides (none).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ffi/codec.hpp"
#include "ffi/records.hpp"
#include "support/alloc_count.hpp"

namespace {

using namespace teleop;
using namespace teleop::ffi;

// Counts every call through the library allocator hooks; it is read only before and after the
// timed loop in BM_LowerTickPlan, so relaxed increments are enough.
std::atomic<std::uint64_t> g_blocks{0};
void* counting_malloc(std::size_t n) {
  g_blocks.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
// A realloc counts as a block too, so a lower that grows its buffer shows up in blocks_per_lower
// as more than one.
void* counting_realloc(void* p, std::size_t n) {
  g_blocks.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}

// Three 640x480 cameras at 30 fps and six per-joint slews, so the lift walks a list of records and
// a map.
binding::FollowerSettings settings() {
  binding::FollowerSettings s;
  s.control_hz = 200;
  s.observation_hz = 30;
  s.telemetry_hz = 1;
  s.announce_hz = 0.5;
  s.torque_control = true;
  for (const char* label : {"front", "wrist", "overhead"}) s.cameras.push_back({label, 640, 480, 30, true, "", ""});
  s.video_bitrate = 3'000'000;
  s.safety.watchdog_timeout_s = 0.25;
  s.safety.slew = 0.05;
  for (const char* j : {"shoulder_pan", "shoulder_lift", "elbow_flex", "wrist_flex", "wrist_roll", "gripper"})
    s.safety.slew_per_joint[j] = 0.1;
  return s;
}

binding::TickPlan plan() {
  binding::TickPlan p;
  p.target.emplace();
  for (int j = 0; j < 7; ++j) (*p.target)["joint_" + std::to_string(j)] = 0.1 * j;
  for (int e = 0; e < 3; ++e) {
    std::string payload = R"({"joint":"joint_3","requested":0.734,"applied":0.7,"rule":"slew","seq":)" +
                          std::to_string(1000 + e) + R"(,"t_us":123456789})";
    // Pads the payload with spaces to 192 characters, so all three events have the same length
    // whatever digits the seq takes.
    payload.resize(200 - 8, ' ');
    p.events.push_back({"limited", payload});
  }
  return p;
}

// Takes ownership of the buffer: the bytes are copied out and the buffer is freed, so each
// ByteBuffer must pass through here once only.
std::vector<std::uint8_t> bytes_of(const ByteBuffer& b) {
  std::vector<std::uint8_t> v(b.data, b.data + b.length);
  free_buffer(b);
  return v;
}

// The destination is sized once outside the loop; ClobberMemory keeps the compiler from dropping
// the copy, since dst is never read.
void memcpy_anchor(benchmark::State& state, const std::vector<std::uint8_t>& src) {
  std::vector<std::uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
  }
  state.counters["bytes"] = static_cast<double>(src.size());
}

void BM_AnchorMemcpySettings(benchmark::State& state) { memcpy_anchor(state, bytes_of(lower(settings()))); }
BENCHMARK(BM_AnchorMemcpySettings);

void BM_LiftFollowerSettings(benchmark::State& state) {
  const auto bytes = bytes_of(lower(settings()));
  // Every iteration lifts from the same encoded bytes, built and freed before timing starts.
  for (auto _ : state) benchmark::DoNotOptimize(lift_bytes<binding::FollowerSettings>(bytes.data(), bytes.size()));
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_LiftFollowerSettings);

void BM_AnchorMemcpyTickPlan(benchmark::State& state) { memcpy_anchor(state, bytes_of(lower(plan()))); }
BENCHMARK(BM_AnchorMemcpyTickPlan);

void BM_LowerTickPlan(benchmark::State& state) {
  const binding::TickPlan p = plan();
  const Allocator counting{&counting_malloc, &counting_realloc, &std::free};
  // set_allocator hands back the allocator in force, which is restored after the counters are
  // read.
  const Allocator old = set_allocator(&counting);
  // Baselines are taken after the plan is built and the counting allocator is installed, so only
  // the timed lowers are counted.
  const std::uint64_t blocks0 = g_blocks.load(), heap0 = g_allocs.load();
  std::uint64_t length = 0;
  for (auto _ : state) {
    const ByteBuffer b = lower(p);
    length = b.length;
    benchmark::DoNotOptimize(b.data);
    // Freeing goes through std::free, which the counting table does not count.
    free_buffer(b);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["blocks_per_lower"] = static_cast<double>(g_blocks.load() - blocks0) / n;
  state.counters["heap_allocs"] = static_cast<double>(g_allocs.load() - heap0) / n;
  state.counters["bytes"] = static_cast<double>(length);
  // Restored only after the counters are read, so they cover only the lowers that used the
  // counting allocator.
  set_allocator(&old);
}
BENCHMARK(BM_LowerTickPlan);

}  // namespace

BENCHMARK_MAIN();
