// The counting operator new hands out malloc memory that the matching
// operator delete frees; once both are inlined GCC sees "new" paired with
// free() and warns, wrongly.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "alloc_count.hpp"

#include <cstdlib>
#include <new>

namespace teleop_bench {
std::atomic<std::uint64_t> g_allocs{0};
}  // namespace teleop_bench

void* operator new(std::size_t n) {
  teleop_bench::g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
