// The camera publisher: the cost and allocations of one steady publish, and
// the cadence of a real 30 fps publisher thread (deviation of the intervals
// between its attempts from the 8333 us period).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "follower/camera_threads.hpp"
#include "support/alloc_count.hpp"

using teleop::follower::CameraPublisher;
using teleop::follower::CameraSlot;
using teleop::follower::CameraTrack;
using teleop::transport::CameraSink;
using teleop::image::FramePixels;
using teleop::transport::PublishFrame;
using teleop::transport::TransportResult;

namespace {

using namespace teleop;

class NullSink final : public CameraSink {
 public:
  std::string label() const override { return "front"; }
  TransportResult push(const PublishFrame& f) override {
    benchmark::DoNotOptimize(f.pixels.bytes.get());
    return {};
  }
  double encode_ms() const override { return 0; }
};

image::FramePixels small_frame() {
  return image::FramePixels::i420(std::make_shared<const std::vector<std::uint8_t>>(640 * 480 * 3 / 2, 0), 640, 480);
}

// Anchor: what a publish must at least do, copy the frame's reference.
void BM_AnchorSharedCopy(benchmark::State& state) {
  const auto px = small_frame();
  for (auto _ : state) {
    image::FramePixels copy = px;
    benchmark::DoNotOptimize(copy.bytes.get());
  }
}
BENCHMARK(BM_AnchorSharedCopy);

// A new frame every round (stored, then published), as at steady state.
void BM_PublishOnceNews(benchmark::State& state) {
  auto slot = std::make_shared<CameraSlot>("front");
  CameraPublisher pub(slot, std::make_shared<CameraTrack>(std::make_shared<NullSink>()), 640, 480, 0, 1.7e12, 2.0);
  const auto px = small_frame();
  std::uint64_t t = 0;
  (void)slot->store(px, t, 0);
  pub.publish_once(t);
  const auto before = g_allocs.load();
  for (auto _ : state) {
    t += 33'333;
    (void)slot->store(px, t, 0);
    benchmark::DoNotOptimize(pub.publish_once(t));
  }
  state.counters["allocs/publish"] =
      benchmark::Counter(static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PublishOnceNews);

// A quiet camera: black frames once a second (the black frame already built).
void BM_PublishOnceBlack(benchmark::State& state) {
  auto slot = std::make_shared<CameraSlot>("front");
  CameraPublisher pub(slot, std::make_shared<CameraTrack>(std::make_shared<NullSink>()), 640, 480, 0, 1.7e12, 2.0);
  std::uint64_t t = 1'000'000;
  pub.publish_once(t);
  const auto before = g_allocs.load();
  for (auto _ : state) {
    t += 1'000'000;
    benchmark::DoNotOptimize(pub.publish_once(t));
  }
  state.counters["allocs/publish"] =
      benchmark::Counter(static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PublishOnceBlack);

// Every push stores a newer frame, so every attempt of the thread reaches
// the sink, which stamps it. TELEOP_CADENCE_S sets the length (default 5 s).
class StampingSink final : public CameraSink {
 public:
  explicit StampingSink(std::shared_ptr<CameraSlot> slot) : slot_(std::move(slot)) { stamps_.reserve(4096); }
  std::string label() const override { return "front"; }
  TransportResult push(const PublishFrame&) override {
    stamps_.push_back(std::chrono::steady_clock::now());
    (void)slot_->store(px_, ++n_, 0);
    return {};
  }
  double encode_ms() const override { return 0; }
  std::vector<std::chrono::steady_clock::time_point> stamps_;

 private:
  std::shared_ptr<CameraSlot> slot_;
  image::FramePixels px_ = small_frame();
  std::uint64_t n_ = 0;
};

void BM_PublisherCadence30Fps(benchmark::State& state) {
  const char* env = std::getenv("TELEOP_CADENCE_S");
  const double seconds = env ? std::atof(env) : 5.0;
  for (auto _ : state) {
    auto slot = std::make_shared<CameraSlot>("front");
    auto sink = std::make_shared<StampingSink>(slot);
    (void)slot->store(small_frame(), 0, 0);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto clock = std::make_shared<util::SystemClock>();
    auto pub = std::make_shared<CameraPublisher>(slot, std::make_shared<CameraTrack>(sink), 640, 480, 0, 0, 2.0);
    auto thread = follower::camera::spawn_publisher(stop, pub, 30, clock);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop->store(true);
    thread.join();
    std::vector<double> dev;
    for (std::size_t i = 1; i < sink->stamps_.size(); ++i) {
      const double us = std::chrono::duration<double, std::micro>(sink->stamps_[i] - sink->stamps_[i - 1]).count();
      dev.push_back(std::abs(us - 8333.0));
    }
    std::sort(dev.begin(), dev.end());
    if (dev.empty()) continue;
    state.counters["publishes"] = static_cast<double>(sink->stamps_.size());
    state.counters["p50_dev_us"] = dev[dev.size() / 2];
    state.counters["p99_dev_us"] = dev[std::min(dev.size() - 1, dev.size() * 99 / 100)];
  }
}
BENCHMARK(BM_PublisherCadence30Fps)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
