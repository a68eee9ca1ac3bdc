#pragma once
// Counts heap allocations for the benchmark program that includes this
// header (exactly one translation unit per program may). The counting
// operator new hands out malloc memory that the matching operator delete
// frees; once both are inlined GCC sees "new" paired with free() and warns,
// wrongly.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

inline std::atomic<std::uint64_t> g_allocs{0};

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

// Allocations per iteration since `before`, as a benchmark counter.
inline benchmark::Counter allocs_per_iteration(const benchmark::State& state, std::uint64_t before) {
  return benchmark::Counter(static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations()));
}
