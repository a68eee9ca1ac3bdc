/*
 * Hands each thread a distinct number from a process-wide counter starting at 1.
 */
#include "binding/handle_guard.hpp"

namespace teleop::binding::detail {

std::uint64_t next_thread_number() {
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace teleop::binding::detail
