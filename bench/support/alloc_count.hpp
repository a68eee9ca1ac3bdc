#pragma once
// Heap allocations of a benchmark program: every benchmark links a counting
// replacement of operator new (alloc_count.cpp); read the counter before
// and after the measured loop.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

namespace teleop_bench {
extern std::atomic<std::uint64_t> g_allocs;
}  // namespace teleop_bench
using teleop_bench::g_allocs;

// Allocations per iteration since `before`, as a benchmark counter.
inline benchmark::Counter allocs_per_iteration(const benchmark::State& state, std::uint64_t before) {
  return benchmark::Counter(static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations()));
}
