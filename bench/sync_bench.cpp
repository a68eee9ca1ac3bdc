// One step of the leader's frame joiner at a typical rate: three cameras at
// 30 fps, joint state at 90 Hz, six joints; every step feeds one frame per
// camera and three state samples, then emits the row that became ready.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/sync.hpp"

using teleop::protocol::JointMap;
using teleop::protocol::JointSample;
using teleop::protocol::RowFigures;
using teleop::protocol::SyncedRow;
using teleop::protocol::SyncedRowSink;
using teleop::protocol::VideoSync;

namespace {

using teleop::protocol::JointMap;
using teleop::protocol::JointSample;
using teleop::protocol::RowFigures;
using teleop::protocol::SyncedRow;
using teleop::protocol::SyncedRowSink;
using teleop::protocol::VideoSync;

struct CountingSink final : SyncedRowSink {
  std::uint64_t rows = 0;
  void on_synced_row(const SyncedRow&, std::optional<double>, double) override { ++rows; }
};

constexpr std::uint64_t kFramePeriodUs = 33'333;
constexpr std::uint64_t kStatePeriodUs = kFramePeriodUs / 3;

JointMap pose(double v) {
  return {{"elbow", v}, {"gripper", -v}, {"shoulder_lift", 2 * v}, {"shoulder_pan", v / 2},
          {"wrist_flex", v + 1}, {"wrist_roll", v - 1}};
}

struct Rig {
  VideoSync vs{{"front", "wrist", "top"}, std::string("front"), 20'000, 100'000, 50'000};
  CountingSink sink;
  std::uint64_t frames_synced = 0;
  std::optional<SyncedRow> newest;
  RowFigures core{&frames_synced, 1.7e12, std::nullopt, 100'000, &newest, &sink};
  std::uint64_t t = 1'000'000;
  std::uint64_t oid = 0;
  std::uint32_t frame = 0;

  // The robot's clock runs 40 ms ahead of arrival on the leader's.
  void feed() {
    for (int k = 0; k < 3; ++k) {
      const std::uint64_t ts = t + static_cast<std::uint64_t>(k) * kStatePeriodUs;
      vs.on_state(JointSample{ts, ++oid, pose(static_cast<double>(oid % 1000) * 0.01)}, ts + 40'000);
    }
    ++frame;
    vs.on_camera_frame("front", t + 5'000, frame, t + 40'000);
    vs.on_camera_frame("wrist", t + 7'000, frame, t + 40'000);
    vs.on_camera_frame("top", t + 3'000, frame, t + 40'000);
    core.latest_capture_us = t + 2 * kStatePeriodUs;
    t += kFramePeriodUs;
  }

  Rig() {
    for (int i = 0; i < 600; ++i) {  // fill buffer and queues to their steady size
      feed();
      vs.emit_rows(core, t + 40'000, 1.7e12 + static_cast<double>(t) / 1000.0);
    }
  }
};

void BM_JoinerStep3Cameras(benchmark::State& state) {
  Rig rig;
  rig.sink.rows = 0;
  for (auto _ : state) {
    rig.feed();
    auto rows = rig.vs.emit_rows(rig.core, rig.t + 40'000, 1.7e12 + static_cast<double>(rig.t) / 1000.0);
    benchmark::DoNotOptimize(rows.data());
  }
  state.counters["rows/step"] =
      benchmark::Counter(static_cast<double>(rig.sink.rows), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_JoinerStep3Cameras);

void BM_PoseLookup(benchmark::State& state) {
  Rig rig;
  const std::uint64_t last = *rig.vs.buffer().newest_key();
  std::uint64_t q = last - 1'000'000;
  for (auto _ : state) {
    auto s = rig.vs.buffer().sample_at(q);
    benchmark::DoNotOptimize(s);
    q = q + 7'919 > last ? last - 1'000'000 : q + 7'919;
  }
}
BENCHMARK(BM_PoseLookup);

}  // namespace

BENCHMARK_MAIN();
