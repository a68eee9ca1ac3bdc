#pragma once
// The frame every handle stands on: a runtime slot behind an unnamed lock,
// and an owner slot naming the thread inside. A host callback that calls
// back into the handle it runs inside (same thread) must not deadlock on
// that lock; it gets a fresh, empty slot instead, so the call answers as
// before connect() and nothing it leaves there survives.
//
// Host code the library runs on its own threads (the stall watchdog's torque
// cut, a pool thread's connect) never waits for a handle either: the host's
// thread may be inside that handle waiting for what the library thread
// holds. Such a call is "outside": it gets a fresh slot too, and the handle
// answers what it can from what it published, refusing the rest at once.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

#include "util/thread.hpp"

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

namespace detail {
// How many handle guards this thread holds (re-entrant entries not counted).
inline int& guards_held() {
  thread_local int held = 0;
  return held;
}
}  // namespace detail

// Whether a handle call made on this thread now must not wait for a guard:
// host code runs here on the library's behalf.
inline bool must_not_wait_for_handles() {
  switch (util::host_code_thread()) {
    case util::HostCodeThread::Callbacks: return true;
    case util::HostCodeThread::Jobs: return detail::guards_held() > 0;
    case util::HostCodeThread::None: break;
  }
  return false;
}

// Asks a guard to take the lock only if it is free.
struct NoWait {};
inline constexpr NoWait kNoWait{};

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
    if (must_not_wait_for_handles()) {
      reentrant_ = outside_ = true;
      return;
    }
    state_.lock_.lock();
    own(me);
  }
  // Takes the lock only when no other thread holds it; otherwise the call is
  // outside (see `outside()`), as it is on a thread that must not wait.
  HandleGuard(HandleState<Slot>& state, NoWait) : state_(state) {
    const std::uint64_t me = thread_number();
    if (state_.owner_.load(std::memory_order_acquire) == me) {
      reentrant_ = true;
      return;
    }
    if (must_not_wait_for_handles() || !state_.lock_.try_lock()) {
      reentrant_ = outside_ = true;
      return;
    }
    own(me);
  }
  ~HandleGuard() {
    if (reentrant_) return;  // the fresh slot goes with the guard
    --detail::guards_held();
    state_.owner_.store(0, std::memory_order_release);
    state_.lock_.unlock();
  }
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;

  // The call did not take the handle: a host callback on this thread called
  // back into the handle, or the call is outside.
  bool reentrant() const { return reentrant_; }
  // The call came from host code on a library thread (or, for a NoWait
  // guard, found another thread inside): it did not wait and has no session.
  bool outside() const { return outside_; }
  // The runtime slot to work on: the handle's own, or a fresh empty one.
  Slot& slot() { return reentrant_ ? fresh_ : state_.slot_; }

 private:
  void own(std::uint64_t me) {
    state_.owner_.store(me, std::memory_order_release);
    ++detail::guards_held();
  }

  HandleState<Slot>& state_;
  bool reentrant_ = false;
  bool outside_ = false;
  Slot fresh_{};
};

}  // namespace teleop::binding
