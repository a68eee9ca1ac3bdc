#pragma once
// Heap allocations of a benchmark program: every benchmark links a counting
// replacement of operator new (alloc_count.cpp); read the counter before
// and after the measured loop.
#include <atomic>
#include <cstdint>

namespace teleop_bench {
extern std::atomic<std::uint64_t> g_allocs;
}  // namespace teleop_bench
using teleop_bench::g_allocs;
