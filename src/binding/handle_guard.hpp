#pragma once
// The frame every handle stands on: a runtime slot behind an unnamed lock,
// and an owner slot naming the thread inside. A host callback that calls
// back into the handle it runs inside (same thread) must not deadlock on
// that lock; it gets a fresh, empty slot instead, so the call answers as
// before connect() and nothing it leaves there survives.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

namespace teleop::binding {

namespace detail {
std::uint64_t next_thread_number();
}

// This thread's number: drawn once from a process-wide counter starting at
// 1, so 0 never names a thread.
inline std::uint64_t thread_number() {
  thread_local const std::uint64_t n = detail::next_thread_number();
  return n;
}

// What a handle holds for its guard. `Slot` is default-constructible and
// empty when default-constructed (an empty optional or pointer).
template <class Slot>
class HandleState {
 public:
  HandleState() = default;
  HandleState(const HandleState&) = delete;
  HandleState& operator=(const HandleState&) = delete;

 private:
  template <class>
  friend class HandleGuard;
  std::mutex lock_;  // a lock a failure left behind carries no flag: nothing to ignore
  std::atomic<std::uint64_t> owner_{0};
  Slot slot_{};
};

// Built at the start of every handle method, destroyed at its end, also
// when an exception (an InternalFailure among them) leaves the method.
template <class Slot>
class HandleGuard {
 public:
  explicit HandleGuard(HandleState<Slot>& state) : state_(state) {
    const std::uint64_t me = thread_number();
    // Only this thread ever stores `me`, so seeing it means being inside.
    if (state_.owner_.load(std::memory_order_acquire) == me) {
      reentrant_ = true;
      return;
    }
    state_.lock_.lock();
    state_.owner_.store(me, std::memory_order_release);
  }
  ~HandleGuard() {
    if (reentrant_) return;  // the fresh slot goes with the guard
    state_.owner_.store(0, std::memory_order_release);
    state_.lock_.unlock();
  }
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;

  // A host callback on this thread called back into the handle.
  bool reentrant() const { return reentrant_; }
  // The runtime slot to work on: the handle's own, or a fresh empty one.
  Slot& slot() { return reentrant_ ? fresh_ : state_.slot_; }

 private:
  HandleState<Slot>& state_;
  bool reentrant_ = false;
  Slot fresh_{};
};

}  // namespace teleop::binding
