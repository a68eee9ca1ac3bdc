#pragma once
// A broadcast channel of shared items. Sending never waits and may come from
// any thread; every receiver sees what was sent after it subscribed. A
// receiver that falls more than `capacity` items behind is told how many it
// lost, once, and goes on from the oldest item still held; it is told Closed
// once every sender is gone and it has drained.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "rt/errors.hpp"
#include "rt/wake.hpp"

#include "rt/diagnostics_begin.inc"

namespace teleop::rt {
namespace detail {

struct BroadcastRx {
  Wakeup wake;
  BroadcastRx* prev = nullptr;
  BroadcastRx* next = nullptr;
  std::uint64_t position = 0;  // sequence number of the next item to read
};

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : ring(cap == 0 ? 1 : cap) {}
  std::mutex m;
  std::vector<std::shared_ptr<const T>> ring;
  std::uint64_t tail = 0;  // sequence number of the next item sent
  std::size_t senders = 1;
  std::size_t receivers = 0;
  BroadcastRx* head = nullptr;

  // Under `m`.
  void link(BroadcastRx& rx) {
    rx.position = tail;
    rx.prev = nullptr;
    rx.next = head;
    if (head != nullptr) head->prev = &rx;
    head = &rx;
    ++receivers;
  }
  void unlink(BroadcastRx& rx) {
    (rx.prev != nullptr ? rx.prev->next : head) = rx.next;
    if (rx.next != nullptr) rx.next->prev = rx.prev;
    --receivers;
  }
  void wake_all() {
    for (BroadcastRx* r = head; r != nullptr; r = r->next) r->wake.wake();
  }
  std::uint64_t oldest() const { return tail > ring.size() ? tail - ring.size() : 0; }
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s) : s_(std::move(s)) {}
  BroadcastSender(const BroadcastSender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard<std::mutex> lock(s_->m);
      ++s_->senders;
    }
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~BroadcastSender() {
    if (!s_) return;
    std::lock_guard<std::mutex> lock(s_->m);
    if (--s_->senders == 0) s_->wake_all();
  }

  // Returns how many receivers will see the item; with none it is dropped.
  std::size_t send(T value) const { return send(std::make_shared<const T>(std::move(value))); }
  std::size_t send(std::shared_ptr<const T> item) const {
    std::shared_ptr<const T> evicted;  // released outside the lock
    std::lock_guard<std::mutex> lock(s_->m);
    if (s_->receivers == 0) return 0;
    auto& slot = s_->ring[s_->tail % s_->ring.size()];
    evicted = std::move(slot);
    slot = std::move(item);
    ++s_->tail;
    s_->wake_all();
    return s_->receivers;
  }

  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(s_); }
  std::size_t receiver_count() const {
    std::lock_guard<std::mutex> lock(s_->m);
    return s_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> s_;
};

template <class T>
class BroadcastReceiver {
 public:
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s)
      : s_(std::move(s)), rx_(std::make_unique<detail::BroadcastRx>()) {
    std::lock_guard<std::mutex> lock(s_->m);
    s_->link(*rx_);
  }
  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
      rx_ = std::move(o.rx_);
    }
    return *this;
  }
  ~BroadcastReceiver() { drop(); }

  using Result = std::expected<std::shared_ptr<const T>, BroadcastRecvError>;

  // The next item, Lagged(n) once after losing n items, or Closed.
  Task<Result> recv() {
    auto s = s_;
    auto* rx = rx_.get();
    if (!s) co_return Result(std::unexpected(BroadcastRecvError{Closed{}}));
    co_return co_await detail::wait_until(s->m, rx->wake, [&]() -> std::optional<Result> { return take(*s, *rx); });
  }
  // Does not wait: none when nothing new has been sent.
  std::optional<Result> try_recv() {
    if (!s_) return Result(std::unexpected(BroadcastRecvError{Closed{}}));
    std::lock_guard<std::mutex> lock(s_->m);
    return take(*s_, *rx_);
  }

 private:
  static std::optional<Result> take(detail::BroadcastState<T>& s, detail::BroadcastRx& rx) {
    if (rx.position < s.tail) {
      const std::uint64_t oldest = s.oldest();
      if (rx.position < oldest) {
        const std::uint64_t missed = oldest - rx.position;
        rx.position = oldest;
        return Result(std::unexpected(BroadcastRecvError{Lagged{missed}}));
      }
      return Result(s.ring[rx.position++ % s.ring.size()]);
    }
    if (s.senders == 0) return Result(std::unexpected(BroadcastRecvError{Closed{}}));
    return std::nullopt;
  }
  void drop() {
    if (!s_ || !rx_) return;
    {
      std::lock_guard<std::mutex> lock(s_->m);
      s_->unlink(*rx_);
    }
    s_.reset();
    rx_.reset();
  }
  std::shared_ptr<detail::BroadcastState<T>> s_;
  std::unique_ptr<detail::BroadcastRx> rx_;
};

// A channel holding the last `capacity` items (at least one). The receiver
// made with it may be dropped at once: sends are then dropped until someone
// subscribes.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  auto s = std::make_shared<detail::BroadcastState<T>>(capacity);
  BroadcastReceiver<T> rx(s);
  return {BroadcastSender<T>(std::move(s)), std::move(rx)};
}

}  // namespace teleop::rt

#include "rt/diagnostics_end.inc"
