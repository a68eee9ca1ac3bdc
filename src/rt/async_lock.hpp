#pragma once
// Asynchronous locks for sections that wait: AsyncMutex (one holder, first
// come first served) and AsyncRwLock (many readers or one writer, in arrival
// order). A waiter is served in the order it queued; a waiting or holding
// coroutine destroyed (a lost select branch, a runtime shut down) gives its
// place or its permit on. Neither is held across a wait on the network.
#include <mutex>
#include <optional>
#include <utility>

#include "rt/wake.hpp"

#include "rt/diagnostics_begin.inc"

namespace teleop::rt {
namespace detail {

// The queue and hand-over rules shared by both locks. `exclusive` marks a
// writer (every AsyncMutex waiter is one).
class LockCore {
 public:
  Task<void> acquire(bool exclusive);
  bool try_acquire(bool exclusive);
  void release(bool exclusive);
  std::size_t waiting() {
    std::lock_guard<std::mutex> lock(m_);
    return queue_.size();
  }

 private:
  bool may_enter(bool exclusive) const { return exclusive ? (!writer_ && readers_ == 0) : !writer_; }
  void enter(bool exclusive) { exclusive ? void(writer_ = true) : void(++readers_); }
  void leave(bool exclusive) { exclusive ? void(writer_ = false) : void(--readers_); }
  void grant_waiters();  // under m_

  std::mutex m_;
  bool writer_ = false;
  std::size_t readers_ = 0;
  WaitList queue_;
};

inline Task<void> LockCore::acquire(bool exclusive) {
  WaitNode node;
  node.exclusive = exclusive;
  // Runs however this frame ends: a place in the queue is given up, a
  // permit granted but never taken is passed on.
  struct Leave {
    LockCore& core;
    WaitNode& n;
    ~Leave() {
      std::lock_guard<std::mutex> lock(core.m_);
      if (n.linked) {
        core.queue_.remove(n);
        core.grant_waiters();  // a reader may have queued behind this writer
      } else if (n.granted && !n.taken) {
        core.leave(n.exclusive);
        core.grant_waiters();
      }
    }
  } leave{*this, node};
  co_await wait_until(m_, node.wake, [&]() -> std::optional<bool> {
    if (node.granted) return true;
    if (!node.linked) {
      if (queue_.empty() && may_enter(exclusive)) {
        enter(exclusive);
        node.granted = true;
        return true;
      }
      queue_.push_back(node);
    }
    return std::nullopt;
  });
  std::lock_guard<std::mutex> lock(m_);
  node.taken = true;
}

inline bool LockCore::try_acquire(bool exclusive) {
  std::lock_guard<std::mutex> lock(m_);
  if (!queue_.empty() || !may_enter(exclusive)) return false;
  enter(exclusive);
  return true;
}

inline void LockCore::release(bool exclusive) {
  std::lock_guard<std::mutex> lock(m_);
  leave(exclusive);
  grant_waiters();
}

inline void LockCore::grant_waiters() {
  while (WaitNode* n = queue_.front()) {
    if (!may_enter(n->exclusive)) return;
    queue_.remove(*n);
    enter(n->exclusive);
    n->granted = true;
    n->wake.wake();
    if (n->exclusive) return;
  }
}

}  // namespace detail

template <class T>
class AsyncMutex {
 public:
  explicit AsyncMutex(T value = T{}) : value_(std::move(value)) {}

  class Guard {
   public:
    Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr) owner_->core_.release(true);
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : owner_(m) {}
    AsyncMutex* owner_;
  };

  Task<Guard> lock() {
    co_await core_.acquire(true);
    co_return Guard(this);
  }
  std::optional<Guard> try_lock() {
    if (!core_.try_acquire(true)) return std::nullopt;
    return Guard(this);
  }
  // How many coroutines wait in the queue.
  std::size_t waiting() { return core_.waiting(); }

 private:
  detail::LockCore core_;
  T value_;
};

template <class T>
class AsyncRwLock {
 public:
  explicit AsyncRwLock(T value = T{}) : value_(std::move(value)) {}

  template <bool Exclusive>
  class Guard {
   public:
    Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr) owner_->core_.release(Exclusive);
    }
    std::conditional_t<Exclusive, T, const T>& operator*() const { return owner_->value_; }
    std::conditional_t<Exclusive, T, const T>* operator->() const { return &owner_->value_; }

   private:
    friend class AsyncRwLock;
    explicit Guard(AsyncRwLock* l) : owner_(l) {}
    AsyncRwLock* owner_;
  };
  using ReadGuard = Guard<false>;
  using WriteGuard = Guard<true>;

  Task<ReadGuard> read() {
    co_await core_.acquire(false);
    co_return ReadGuard(this);
  }
  Task<WriteGuard> write() {
    co_await core_.acquire(true);
    co_return WriteGuard(this);
  }
  std::optional<ReadGuard> try_read() {
    if (!core_.try_acquire(false)) return std::nullopt;
    return ReadGuard(this);
  }
  std::optional<WriteGuard> try_write() {
    if (!core_.try_acquire(true)) return std::nullopt;
    return WriteGuard(this);
  }
  std::size_t waiting() { return core_.waiting(); }

 private:
  detail::LockCore core_;
  T value_;
};

}  // namespace teleop::rt

#include "rt/diagnostics_end.inc"
