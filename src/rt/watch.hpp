/*
 * Shares one value between senders and receivers through a reference-counted WatchState. A send
 * replaces the value under the mutex, bumps `version` and wakes every linked waiter. Each receiver
 * keeps the version it last saw, and changed() parks through wait_until until `version` differs or
 * `senders` drops to zero. Copying a sender raises the count, and the last sender destroyed wakes
 * the waiters so they see Closed.
 */
#pragma once
// A watch channel: receivers read the latest value and wait for the next
// change; intermediate values may be skipped.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/errors.hpp"
#include "rt/wake.hpp"

#include "rt/diagnostics_begin.inc"

namespace teleop::rt {
namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex m;
  T value;
  std::uint64_t version = 0;
  // Starts at 1 for the one WatchSender that watch() makes. Copies raise it; moves leave it alone,
  // because a moved-from sender has a null `s_` and its destructor returns early.
  std::size_t senders = 1;
  WaitList waiters;
};
}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {}
  WatchSender(const WatchSender& o) : s_(o.s_) {
    std::lock_guard<std::mutex> lock(s_->m);
    ++s_->senders;
  }
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~WatchSender() {
    if (!s_) return;
    std::lock_guard<std::mutex> lock(s_->m);
    if (--s_->senders == 0) s_->waiters.for_each([](detail::WaitNode& n) { n.wake.wake(); });
  }

  void send(T value) {
    std::optional<T> old;  // released outside the lock
    std::lock_guard<std::mutex> lock(s_->m);
    old.emplace(std::exchange(s_->value, std::move(value)));
    // Receivers compare versions, not values, so sending a value equal to the current one still
    // counts as a change.
    ++s_->version;
    s_->waiters.for_each([](detail::WaitNode& n) { n.wake.wake(); });
  }
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(s_); }

 private:
  std::shared_ptr<detail::WatchState<T>> s_;
};

template <class T>
class WatchReceiver {
 public:
  // A new receiver starts at the current version, so it sees only later sends. For example,
  // subscribing at version 3 makes changed() wait for version 4.
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {
    std::lock_guard<std::mutex> lock(s_->m);
    seen_ = s_->version;
  }

  // The latest value.
  T borrow() const {
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->value;
  }
  // Waits until a value newer than the last one seen arrives (marking it
  // seen), or gives Closed once every sender is gone.
  Task<std::expected<void, Closed>> changed() {
    // The local copy keeps the state alive while Unlink's destructor locks and edits it as the
    // frame unwinds.
    auto s = s_;
    detail::WaitNode node;
    // Removes the node on every way out: a value, Closed, or a cancellation thrown by wait_until.
    // The node lives in this frame, and remove does nothing when the node is unlinked.
    struct Unlink {
      detail::WatchState<T>& s;
      detail::WaitNode& n;
      ~Unlink() {
        std::lock_guard<std::mutex> lock(s.m);
        s.waiters.remove(n);
      }
    } unlink{*s, node};
    // Version is checked before senders, so a last value sent just before the final sender left is
    // still reported as a change. Closed comes only when nothing newer is waiting.
    co_return co_await detail::wait_until(s->m, node.wake, [&]() -> std::optional<std::expected<void, Closed>> {
      if (s->version != seen_) {
        seen_ = s->version;
        return std::expected<void, Closed>{};
      }
      if (s->senders == 0) return std::expected<void, Closed>(std::unexpected(Closed{}));
      // The node is linked only once, however many times the coroutine parks, so it never appears
      // twice in the list.
      if (!node.linked) s->waiters.push_back(node);
      return std::nullopt;
    });
  }

 private:
  std::shared_ptr<detail::WatchState<T>> s_;
  std::uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchReceiver<T> rx(s);
  return {WatchSender<T>(std::move(s)), std::move(rx)};
}

}  // namespace teleop::rt

#include "rt/diagnostics_end.inc"
