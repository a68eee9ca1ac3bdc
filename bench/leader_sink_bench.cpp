// The leader's receiving side beside its anchors, measured in the same run:
// - a labelled frame through the sink's on_video with three cameras feeding
//   the joiner, beside LeaderCore::on_camera_frame plus emit_rows alone;
// - KeyframeRecovery::observe with a full 30-gap history, beside sorting a
//   copy of a 30-element array;
// - the sink's on_frame of a state frame, beside LeaderCore::on_frame of the
//   same bytes (the adoption check and the queueing).
// "allocs" is heap allocations per iteration.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "control/leader.hpp"
#include "leader/shared.hpp"
#include "protocol/wire.hpp"
#include "sim/arm.hpp"
#include "support/alloc_count.hpp"

using teleop::control::LeaderCore;
using teleop::leader::KeyframeRecovery;
using teleop::leader::LeaderCfg;
using teleop::leader::LeaderQueue;
using teleop::leader::LeaderShared;
using teleop::protocol::FrameKind;
using teleop::protocol::JointMap;
using teleop::protocol::Lane;
using teleop::protocol::RobotDescriptor;
using teleop::image::FramePixels;
using teleop::transport::RemoteFrame;
using teleop::transport::RemoteTrack;
using teleop::transport::Transport;

namespace {

using namespace teleop;

// Benchmarks the leader's receiving path in LeaderShared beside the LeaderCore calls it wraps, and
// KeyframeRecovery::observe beside a bare sort of thirty values. BenchClock is a plain settable
// clock; the video steps move mono to each frame's capture time, so the shared object and the core
// see a matching now. The announce from announce_bytes declares three cameras, tracks T0 to T2
// bind to them, and frames arrive in rounds of one per camera. State frames are encoded once and
// cycled, and the shared queue is reset so it does not grow across the run.
class BenchClock final : public util::SessionClock {
 public:
  std::string debug_text() const override { return "bench"; }
  double mono_s() const override { return mono; }
  double wall_ms() const override { return 1.7e12 + mono * 1000.0; }
  double mono = 10.0;
};

constexpr double kEpochMs = 1.7e12;
// Index i of this list is bound to track T<i> in the sink benchmark.
const std::vector<std::string> kCameras{"front", "side", "wrist"};

// The announced robot is "arm"; core() builds the operator's own core from the same three-joint
// arm under another id.
RobotDescriptor robot() {
  RobotDescriptor d = sim::three_joint_arm();
  d.robot_id = "arm";
  return d;
}

LeaderCfg cfg() {
  LeaderCfg c;
  c.stats_hz = 0;
  c.ping_hz = 0;
  return c;
}

LeaderCore core() {
  RobotDescriptor d = sim::three_joint_arm();
  d.robot_id = "operator";
  auto c = LeaderCore::create(d, cfg().core_cfg());
  if (!c) throw std::runtime_error(c.error().message());
  return std::move(*c);
}

std::string announce_bytes() {
  nlohmann::json body = robot().to_json();
  body["v"] = 2;
  body["t"] = "desc";
  body["schema_hash"] = robot().schema_hash();
  body["schema_fp"] = robot().schema_fp();
  body["vepoch_wall"] = kEpochMs;
  nlohmann::json tracks = nlohmann::json::array();
  // Unlike the runtime benchmark's announce, these tracks carry only a label and an fps.
  for (const auto& c : kCameras) tracks.push_back({{"label", c}, {"fps", 30}});
  body["vtracks"] = tracks;
  return protocol::wire::encode_json(FrameKind::Descriptor, body);
}

std::uint64_t ntp_at(std::uint64_t capture_us) {
  const std::uint64_t us = static_cast<std::uint64_t>(kEpochMs) * 1000 + capture_us;
  // The layout matches Synced's conversion, but adding 500'000 before dividing rounds to the
  // nearest step. For example, 1 µs past a second gives (2^32 + 500'000) / 1'000'000 = 4295, where
  // truncation would give 4294.
  return ((us / 1'000'000 + 2'208'988'800ull) << 32) | ((((us % 1'000'000) << 32) + 500'000) / 1'000'000);
}

constexpr std::uint64_t kMaxWaitUs = 400'000;

// Frames in rounds of one per camera, 33.3 ms apart, with the clock moving
// along; no state frames, so no row is ever complete and none is emitted.
void BM_SinkOnVideoThreeCameras(benchmark::State& state) {
  auto clock = std::make_shared<BenchClock>();
  auto shared = std::make_shared<LeaderShared>(cfg(), core(), clock, std::weak_ptr<Transport>{});
  shared->on_frame("robot", announce_bytes(), Lane::Reliable);
  shared->core().lock().value()->set_cameras(kCameras, kCameras[0], 40'000, kMaxWaitUs, 250'000);
  for (std::size_t i = 0; i < kCameras.size(); ++i) {
    shared->on_track(RemoteTrack{"T" + std::to_string(i), "robot", kCameras[i], std::nullopt, true});
  }
  // Three reusable frames of 96 bytes, the size of an 8x8 I420 image (64 luma bytes plus two
  // 16-byte chroma planes). step rewrites their times in place.
  std::vector<RemoteFrame> frames;
  for (std::size_t i = 0; i < kCameras.size(); ++i) {
    frames.push_back(RemoteFrame{0, "T" + std::to_string(i),
                                 image::FramePixels::i420(std::make_shared<const std::vector<std::uint8_t>>(96), 8, 8), 0, 0,
                                 false});
  }
  std::uint64_t n = 0;
  auto step = [&] {
    const std::size_t cam = n % kCameras.size();
    // For example, n = 4 is camera 1 of the second round, captured at 1'033'333 µs. Its RTP time
    // is that value * 9 / 100, and the clock then reads 10 s plus the capture.
    const std::uint64_t capture = 1'000'000 + (n / kCameras.size()) * 33'333;
    RemoteFrame& f = frames[cam];
    f.capture_ntp = ntp_at(capture);
    f.rtp_timestamp = static_cast<std::uint32_t>(capture * 9 / 100);
    clock->mono = 10.0 + static_cast<double>(capture) / 1e6;
    shared->on_video(f);
    ++n;
  };
  // The 300 warm steps are 100 rounds, about 3.3 s of capture.
  for (int i = 0; i < 300; ++i) step();  // warm: every map entry and ring slot exists
  {
    // The queue is emptied after warming, so the rows counter reflects only the timed steps.
    auto q = shared->queue().lock().value();
    *q = LeaderQueue{};
  }
  const std::uint64_t before = g_allocs.load();
  for (auto _ : state) step();
  state.counters["allocs"] = allocs_per_iteration(state, before);
  state.counters["rows"] = static_cast<double>(shared->queue().lock().value()->rows.size());
}
BENCHMARK(BM_SinkOnVideoThreeCameras);

void BM_CoreCameraFrameAndEmit(benchmark::State& state) {
  LeaderCore c = core();
  (void)c.on_frame("robot", announce_bytes(), 10.0, kEpochMs);
  c.set_cameras(kCameras, kCameras[0], 40'000, kMaxWaitUs, 250'000);
  std::uint64_t n = 0;
  auto step = [&] {
    const std::size_t cam = n % kCameras.size();
    const std::uint64_t capture = 1'000'000 + (n / kCameras.size()) * 33'333;
    // now_us stays 10 s ahead of the capture, the same offset BenchClock's mono keeps in the sink
    // benchmark. The third argument counts rounds, starting from 1.
    const std::uint64_t now_us = 10'000'000 + capture;
    c.on_camera_frame(kCameras[cam], capture, static_cast<std::uint32_t>(n / kCameras.size() + 1), now_us);
    auto rows = c.emit_rows(now_us, kEpochMs + static_cast<double>(now_us) / 1000.0);
    benchmark::DoNotOptimize(rows);
    ++n;
  };
  for (int i = 0; i < 300; ++i) step();
  const std::uint64_t before = g_allocs.load();
  for (auto _ : state) step();
  state.counters["allocs"] = allocs_per_iteration(state, before);
}
BENCHMARK(BM_CoreCameraFrameAndEmit);

// Gaps of 3000 with a little jitter: every call takes the median of 30.
void BM_RecoveryObserveFullHistory(benchmark::State& state) {
  KeyframeRecovery r;
  std::uint32_t rtp = 0;
  double now = 10.0;
  // 31 observations give 30 gaps of 3000, which fills the history before timing starts.
  for (int i = 0; i < 31; ++i) (void)r.observe(rtp += 3000, 0, now += 0.033);
  std::uint32_t k = 0;
  const std::uint64_t before = g_allocs.load();
  for (auto _ : state) {
    // The gaps cycle through the 21 values from 2990 to 3010.
    rtp += 2990 + (k++ % 21);
    benchmark::DoNotOptimize(r.observe(rtp, 0, now += 0.033));
  }
  state.counters["allocs"] = allocs_per_iteration(state, before);
  if (r.gap_count() != KeyframeRecovery::kHistory) state.SkipWithError("history not full");
}
BENCHMARK(BM_RecoveryObserveFullHistory);

void BM_SortThirtyCopy(benchmark::State& state) {
  std::array<std::uint32_t, 30> gaps{};
  // Starts from the same jitter range. Each iteration overwrites one slot, copies and sorts all 30
  // values, and reads index 15, the upper of the two middle elements.
  for (std::size_t i = 0; i < gaps.size(); ++i) gaps[i] = 2990 + static_cast<std::uint32_t>((i * 7) % 21);
  std::uint32_t k = 0;
  for (auto _ : state) {
    gaps[k % 30] = 2990 + (k % 21);
    ++k;
    std::array<std::uint32_t, 30> copy = gaps;
    std::sort(copy.begin(), copy.end());
    benchmark::DoNotOptimize(copy[15]);
  }
}
BENCHMARK(BM_SortThirtyCopy);

std::string state_bytes(std::uint32_t seq) {
  const RobotDescriptor d = robot();
  protocol::wire::StateFrame f;
  f.seq = seq;
  // The capture time is 1 ms per seq, and joints a, b and c are packed into the descriptor's wire
  // order.
  f.t_capture_us = 1000ull * seq;
  f.observation_id = seq;
  f.joints = d.pack(JointMap{{"a", 0.1}, {"b", 0.2}, {"c", 0.3}});
  return protocol::wire::encode_state(d.wire_schema(), f);
}

// The same sequence of state frames through both; the sink's queue is
// emptied in the same rhythm the host's tick would.
void BM_SinkOnFrameState(benchmark::State& state) {
  auto clock = std::make_shared<BenchClock>();
  auto shared = std::make_shared<LeaderShared>(cfg(), core(), clock, std::weak_ptr<Transport>{});
  shared->on_frame("robot", announce_bytes(), Lane::Reliable);
  std::vector<std::string> frames;
  // The 1024 frames are encoded once, outside timing, and cycled by index, so seq starts again at
  // 1 after each cycle.
  for (std::uint32_t i = 1; i <= 1024; ++i) frames.push_back(state_bytes(i));
  std::uint32_t i = 0;
  for (auto _ : state) {
    shared->on_frame("robot", frames[i % frames.size()], Lane::Unreliable);
    // Every 1024 frames, with timing paused, the queue is replaced by an empty one in place of the
    // host tick's drain.
    if (++i % 1024 == 0) {
      state.PauseTiming();
      *shared->queue().lock().value() = LeaderQueue{};
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_SinkOnFrameState);

void BM_CoreOnFrameState(benchmark::State& state) {
  LeaderCore c = core();
  (void)c.on_frame("robot", announce_bytes(), 10.0, kEpochMs);
  std::vector<std::string> frames;
  for (std::uint32_t i = 1; i <= 1024; ++i) frames.push_back(state_bytes(i));
  std::uint32_t i = 0;
  for (auto _ : state) {
    // Every frame gets the same 10 s receive time; the sink benchmark's clock also stays at 10 s,
    // since nothing steps it.
    auto out = c.on_frame("robot", frames[i % frames.size()], 10.0, kEpochMs);
    benchmark::DoNotOptimize(out);
    ++i;
  }
}
BENCHMARK(BM_CoreOnFrameState);

}  // namespace

BENCHMARK_MAIN();
