// The binding layer's per-call services, each beside its anchor:
// - the handle guard's entry and exit against a bare mutex lock and unlock;
// - HostClock::mono_s, driven and free-running, against SystemClock::mono_s;
// - a log call below the filter against an empty out-of-line call, and an
//   emitted line into a pipe against one write(2) of the same bytes;
// - an I420 640x480 push against a memcpy of its bytes, a push under a
//   label no camera declares beside it, and the publication of three
//   cameras' newest frames against reading them.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "binding/frames.hpp"
#include "binding/handle_guard.hpp"
#include "binding/host_clock.hpp"
#include "support/alloc_count.hpp"
#include "util/log.hpp"

using teleop::follower::CameraBank;
using teleop::follower::CameraFrames;
using teleop::follower::CameraSpec;

namespace {

using namespace teleop;
using namespace teleop::binding;

void BM_AnchorMutexLockUnlock(benchmark::State& state) {
  std::mutex m;
  for (auto _ : state) {
    m.lock();
    benchmark::ClobberMemory();
    m.unlock();
  }
}
BENCHMARK(BM_AnchorMutexLockUnlock);

void BM_GuardEntryExit(benchmark::State& state) {
  HandleState<std::unique_ptr<int>> handle;
  for (auto _ : state) {
    HandleGuard g(handle);
    benchmark::DoNotOptimize(&g.slot());
  }
}
BENCHMARK(BM_GuardEntryExit);

void BM_AnchorSystemClockMono(benchmark::State& state) {
  util::SystemClock c;
  for (auto _ : state) benchmark::DoNotOptimize(c.mono_s());
}
BENCHMARK(BM_AnchorSystemClockMono);

void BM_HostClockMono(benchmark::State& state) {
  HostClock c(state.range(0) != 0);
  c.advance(1'000'000);
  const util::SessionClock& session = c;
  for (auto _ : state) benchmark::DoNotOptimize(session.mono_s());
}
BENCHMARK(BM_HostClockMono)->ArgName("driven")->Arg(1)->Arg(0);

[[gnu::noinline]] void empty_call(int i) { benchmark::DoNotOptimize(i); }

void BM_AnchorEmptyCall(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) empty_call(++i);
}
BENCHMARK(BM_AnchorEmptyCall);

void BM_LogBelowFilter(benchmark::State& state) {
  (void)util::log::set_filter("off,tarnwick_teleop=warn,tarnwick_teleop_core=warn,tarnwick_teleop_ffi=warn");
  int i = 0;
  for (auto _ : state) util::log::debug(util::log::kTeleop, "send on {} failed: {}", ++i, "closed");
  util::log::clear_filter();
}
BENCHMARK(BM_LogBelowFilter);

// Standard error redirected into a pipe that a thread drains.
class StderrPipe {
 public:
  StderrPipe() {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    read_ = fds[0];
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    drain_ = std::thread([this] {
      char buf[65536];
      while (::read(read_, buf, sizeof buf) > 0) {
      }
    });
  }
  ~StderrPipe() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    drain_.join();
    ::close(read_);
  }

 private:
  int read_ = -1;
  int saved_ = -1;
  std::thread drain_;
};

void BM_AnchorWritePipe(benchmark::State& state) {
  StderrPipe pipe;
  const std::string line = "[tarnwick] note: send on 12345 failed: closed\n";
  for (auto _ : state) benchmark::DoNotOptimize(::write(STDERR_FILENO, line.data(), line.size()));
}
BENCHMARK(BM_AnchorWritePipe);

void BM_LogLineToPipe(benchmark::State& state) {
  StderrPipe pipe;
  (void)util::log::set_filter("info");
  int i = 10000;
  const auto before = g_allocs.load();
  for (auto _ : state) util::log::info(util::log::kTeleop, "send on {} failed: {}", ++i, "closed");
  state.counters["allocs"] = allocs_per_iteration(state, before);
  util::log::clear_filter();
}
BENCHMARK(BM_LogLineToPipe);

constexpr std::uint32_t kW = 640;
constexpr std::uint32_t kH = 480;
constexpr std::size_t kI420 = kW * kH * 3 / 2;

void BM_AnchorMemcpyI420(benchmark::State& state) {
  const std::vector<std::uint8_t> src(kI420, 3);
  std::vector<std::uint8_t> dst(kI420);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kI420);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kI420));
}
BENCHMARK(BM_AnchorMemcpyI420);

class FixedClock final : public util::SessionClock {
 public:
  std::string debug_text() const override { return "fixed"; }
  double mono_s() const override { return 2.0; }
  double wall_ms() const override { return 0.0; }
};

void BM_PushI420(benchmark::State& state) {
  auto bank = std::make_shared<CameraBank>(std::vector<CameraSpec>{{"front", kW, kH, 30}}, 1.0, 0.0);
  PushTarget target(std::make_shared<FixedClock>());
  target.bind(bank, Epoch{1.0, 0.0});
  const std::vector<std::uint8_t> src(kI420, 3);
  for (auto _ : state) target.push("front", src, kW, kH, PixelFormat::I420, 1000);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kI420));
}
BENCHMARK(BM_PushI420);

// A host pushing under a label no camera declares: after the one warning,
// each push is a lookup and a drop, with no copy and no allocation.
void BM_PushUndeclaredLabel(benchmark::State& state) {
  auto bank = std::make_shared<CameraBank>(std::vector<CameraSpec>{{"front", kW, kH, 30}}, 1.0, 0.0);
  PushTarget target(std::make_shared<FixedClock>());
  target.bind(bank, Epoch{1.0, 0.0});
  const std::vector<std::uint8_t> src(kI420, 3);
  target.push("wrist", src, kW, kH, PixelFormat::I420, 1000);  // the warning
  const auto before = g_allocs.load();
  for (auto _ : state) target.push("wrist", src, kW, kH, PixelFormat::I420, 1000);
  state.counters["allocs"] = allocs_per_iteration(state, before);
}
BENCHMARK(BM_PushUndeclaredLabel);

std::shared_ptr<CameraBank> three_cameras() {
  auto bank = std::make_shared<CameraBank>(
      std::vector<CameraSpec>{{"front", kW, kH, 30}, {"top", kW, kH, 30}, {"wrist", kW, kH, 30}}, 0.0, 0.0);
  for (const char* label : {"front", "top", "wrist"}) {
    (void)bank->push(label, image::FramePixels::i420(std::make_shared<const std::vector<std::uint8_t>>(kI420, 1), kW, kH), 5);
  }
  return bank;
}

void BM_AnchorNewestFrames3(benchmark::State& state) {
  const auto bank = three_cameras();
  CameraFrames scratch;
  for (auto _ : state) {
    (void)bank->newest_frames_into(scratch);
    benchmark::DoNotOptimize(scratch.size());
  }
}
BENCHMARK(BM_AnchorNewestFrames3);

void BM_PublishFrames3(benchmark::State& state) {
  const auto bank = three_cameras();
  FrameSlots slots;
  CameraFrames scratch;
  frames::publish_frames(*bank, slots, scratch);
  const auto before = g_allocs.load();
  for (auto _ : state) frames::publish_frames(*bank, slots, scratch);
  state.counters["allocs"] = allocs_per_iteration(state, before);
}
BENCHMARK(BM_PublishFrames3);

}  // namespace

BENCHMARK_MAIN();
