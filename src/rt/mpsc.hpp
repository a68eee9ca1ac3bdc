#pragma once
// A many-producer single-consumer queue, unbounded or bounded. Sending never
// waits: an unbounded queue fails only when the receiver is gone, a bounded
// one also when it is full.
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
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
struct MpscState {
  explicit MpscState(std::size_t cap) : capacity(cap) {}
  std::mutex m;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_gone = false;
  Wakeup wake;
};
}  // namespace detail

template <class T>
class MpscSender {
 public:
  explicit MpscSender(std::shared_ptr<detail::MpscState<T>> s) : s_(std::move(s)) {}
  MpscSender(const MpscSender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard<std::mutex> lock(s_->m);
      ++s_->senders;
    }
  }
  MpscSender(MpscSender&&) noexcept = default;
  MpscSender& operator=(MpscSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~MpscSender() {
    if (!s_) return;
    std::lock_guard<std::mutex> lock(s_->m);
    if (--s_->senders == 0) s_->wake.wake();
  }

  // Queues `value`; fails only when the receiver is gone, or when a bounded
  // queue is full.
  [[nodiscard]] std::expected<void, TrySendError> try_send(T value) const {
    if (!s_) return std::unexpected(TrySendError{Closed{}});
    std::lock_guard<std::mutex> lock(s_->m);
    if (s_->receiver_gone) return std::unexpected(TrySendError{Closed{}});
    if (s_->queue.size() >= s_->capacity) return std::unexpected(TrySendError{Full{}});
    s_->queue.push_back(std::move(value));
    s_->wake.wake();
    return {};
  }
  // How many more items a try_send would take now: 0 when the queue is full
  // or the receiver is gone. Others may send meanwhile, so only a lone sender
  // can count on room it saw still being there.
  [[nodiscard]] std::size_t free_slots() const {
    if (!s_) return 0;
    std::lock_guard<std::mutex> lock(s_->m);
    if (s_->receiver_gone || s_->queue.size() >= s_->capacity) return 0;
    return s_->capacity - s_->queue.size();
  }
  // For an unbounded queue, where only a gone receiver can refuse.
  [[nodiscard]] std::expected<void, Closed> send(T value) const {
    auto r = try_send(std::move(value));
    if (!r) return std::unexpected(Closed{});
    return {};
  }

 private:
  std::shared_ptr<detail::MpscState<T>> s_;
};

template <class T>
class MpscReceiver {
 public:
  explicit MpscReceiver(std::shared_ptr<detail::MpscState<T>> s) : s_(std::move(s)) {}
  MpscReceiver(MpscReceiver&&) noexcept = default;
  MpscReceiver& operator=(MpscReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~MpscReceiver() { drop(); }

  // The next item; none once every sender is gone and the queue is drained.
  Task<std::optional<T>> recv() {
    auto s = s_;
    if (!s) co_return std::nullopt;
    co_return co_await detail::wait_until(s->m, s->wake, [&]() -> std::optional<std::optional<T>> {
      if (!s->queue.empty()) {
        std::optional<T> v(std::move(s->queue.front()));
        s->queue.pop_front();
        return v;
      }
      if (s->senders == 0) return std::optional<T>();
      return std::nullopt;
    });
  }
  std::optional<T> try_recv() {
    if (!s_) return std::nullopt;
    std::lock_guard<std::mutex> lock(s_->m);
    if (s_->queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(s_->queue.front()));
    s_->queue.pop_front();
    return v;
  }

 private:
  void drop() {
    if (!s_) return;
    std::deque<T> left;  // released outside the lock
    {
      std::lock_guard<std::mutex> lock(s_->m);
      s_->receiver_gone = true;
      left.swap(s_->queue);
    }
    s_.reset();
  }
  std::shared_ptr<detail::MpscState<T>> s_;
};

// An unbounded queue.
template <class T>
std::pair<MpscSender<T>, MpscReceiver<T>> mpsc() {
  auto s = std::make_shared<detail::MpscState<T>>(std::numeric_limits<std::size_t>::max());
  return {MpscSender<T>(s), MpscReceiver<T>(s)};
}
// A queue of at most `capacity` items (at least one).
template <class T>
std::pair<MpscSender<T>, MpscReceiver<T>> mpsc(std::size_t capacity) {
  auto s = std::make_shared<detail::MpscState<T>>(capacity == 0 ? 1 : capacity);
  return {MpscSender<T>(s), MpscReceiver<T>(s)};
}

}  // namespace teleop::rt

#include "rt/diagnostics_end.inc"
