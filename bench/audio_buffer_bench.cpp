// Push and pop of one 20 ms block at 48 kHz (960 samples) through the audio
// buffer, next to the two memcpy calls that move the same samples in and out.
// Every malloc after create is counted: the figure must stay 0.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tarn_audio_buffer.h"

extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);

namespace {
std::atomic<std::uint64_t> g_mallocs{0};
}  // namespace

extern "C" void* malloc(std::size_t n) {
  g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void* calloc(std::size_t n, std::size_t size) {
  g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, std::size_t n) {
  g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}

namespace {

constexpr std::uint32_t kBlock = 960;

void BM_AudioPushPop960(benchmark::State& st) {
  tarn_audio_buffer* b = tarn_audio_buffer_create(48000, 1, 100);
  std::vector<std::int16_t> in(kBlock, 7), out(kBlock);
  const std::uint64_t before = g_mallocs.load();
  for (auto _ : st) {
    tarn_audio_buffer_push(b, in.data(), kBlock);
    benchmark::DoNotOptimize(tarn_audio_buffer_pop(b, out.data(), kBlock));
    benchmark::ClobberMemory();
  }
  st.counters["mallocs_after_create"] = static_cast<double>(g_mallocs.load() - before);
  // Non-zero: the counting hook is live (the set-up above allocated).
  st.counters["mallocs_before_loop"] = static_cast<double>(before);
  tarn_audio_buffer_destroy(b);
  st.SetBytesProcessed(st.iterations() * kBlock * 2 * static_cast<std::int64_t>(sizeof(std::int16_t)));
}
BENCHMARK(BM_AudioPushPop960);

// The anchor: the same samples copied in and out with memcpy.
void BM_Memcpy960InAndOut(benchmark::State& st) {
  std::vector<std::int16_t> in(kBlock, 7), ring(4800), out(kBlock);
  std::size_t at = 0;
  for (auto _ : st) {
    std::memcpy(ring.data() + at, in.data(), kBlock * sizeof(std::int16_t));
    benchmark::ClobberMemory();
    std::memcpy(out.data(), ring.data() + at, kBlock * sizeof(std::int16_t));
    benchmark::ClobberMemory();
    at = (at + kBlock) % 4800;
  }
  st.SetBytesProcessed(st.iterations() * kBlock * 2 * static_cast<std::int64_t>(sizeof(std::int16_t)));
}
BENCHMARK(BM_Memcpy960InAndOut);

}  // namespace

BENCHMARK_MAIN();
