// The late-picture judge's cost per picture, beside its anchor: the least
// any age bound does for a picture (its delay, against a running quickest
// one). Pictures at 30 fps with state frames every 10 ms, the judge's case
// in a receiver: on time, and through a backlog that grows and drains (the
// cut pictures). Allocations per picture are counted: there must be none.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>

#include "protocol/late_pictures.hpp"
#include "support/alloc_count.hpp"

namespace {

using teleop::protocol::LatePictures;
using teleop::protocol::StateDelays;

constexpr std::int64_t kPeriodUs = 33'333;

// The queue of the picture captured at `t`: 0 on time, else a backlog
// growing 0.5 s a second for 6 s and draining as fast, over and over.
std::int64_t queue_us(std::int64_t t, bool backlog) {
  if (!backlog) return 0;
  const std::int64_t in = t % 14'000'000;
  if (in < 2'000'000) return 0;
  return in < 8'000'000 ? (in - 2'000'000) / 2 : std::max<std::int64_t>(0, 3'000'000 - (in - 8'000'000) / 2);
}

void BM_AnchorQuickestDelay(benchmark::State& state) {
  std::int64_t quickest = INT64_MAX;
  std::int64_t t = 0;
  std::uint64_t late = 0;
  for (auto _ : state) {
    t += kPeriodUs;
    const std::int64_t delay = t + 40'000 + queue_us(t, state.range(0) != 0) - t;
    quickest = std::min(quickest, delay);
    late += delay - quickest > 250'000;
    benchmark::DoNotOptimize(late);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AnchorQuickestDelay)->ArgName("backlog")->Arg(0)->Arg(1);

void BM_LatePicturesJudge(benchmark::State& state) {
  LatePictures judge;
  StateDelays states;
  std::int64_t t = 0;
  const std::uint64_t before = g_allocs.load();
  for (auto _ : state) {
    // The three state frames that came since the last picture.
    for (std::int64_t s = t; s < t + kPeriodUs; s += 10'000) states.observe(s, s + 5'000);
    t += kPeriodUs;
    benchmark::DoNotOptimize(judge.late(t, t + 40'000 + queue_us(t, state.range(0) != 0), states));
  }
  state.counters["allocs_per_picture"] = allocs_per_iteration(state, before);
  state.counters["dropped"] = static_cast<double>(judge.dropped());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LatePicturesJudge)->ArgName("backlog")->Arg(0)->Arg(1);

}  // namespace
