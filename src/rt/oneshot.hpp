/*
 * A sender and a receiver share one OneshotState through a shared_ptr; its mutex guards the
 * optional value and the two gone flags. send stores the value and wakes the waiting receiver, or
 * returns the value when the receiver has already dropped. recv waits on the shared Wakeup until a
 * value is stored or the sender is gone. Dropping either side marks it gone, and a dropped sender
 * also wakes the receiver.
 */
#pragma once
// A one-shot completion: one value from one sender to one receiver.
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
struct OneshotState {
  std::mutex m;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  Wakeup wake;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  // The current state is dropped first, so its peer sees this side as gone before the sender takes
  // over o's state.
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Hands the value back when the receiver is gone.
  [[nodiscard]] std::expected<void, T> send(T value) && {
    // Moving s_ out leaves the sender empty, so the destructor's drop() does nothing after a send.
    auto s = std::move(s_);
    if (!s) return std::unexpected(std::move(value));
    std::lock_guard<std::mutex> lock(s->m);
    s->sender_gone = true;
    if (s->receiver_gone) return std::unexpected(std::move(value));
    s->value.emplace(std::move(value));
    s->wake.wake();
    return {};
  }

 private:
  // The wake lets a pending recv see sender_gone and return Closed.
  void drop() {
    if (!s_) return;
    {
      std::lock_guard<std::mutex> lock(s_->m);
      s_->sender_gone = true;
      s_->wake.wake();
    }
    s_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // The value, or Closed when the sender went without one (or it was
  // already taken).
  Task<std::expected<T, Closed>> recv() {
    // This local copy keeps the state alive while the coroutine is suspended.
    auto s = s_;
    if (!s) co_return std::unexpected(Closed{});
    co_return co_await detail::wait_until(s->m, s->wake, [&]() -> std::optional<std::expected<T, Closed>> {
      if (s->value) {
        std::expected<T, Closed> v(std::move(*s->value));
        s->value.reset();
        return v;
      }
      // The value is checked first because send sets sender_gone as well. Closed comes only when
      // no value is left.
      if (s->sender_gone) return std::expected<T, Closed>(std::unexpected(Closed{}));
      return std::nullopt;
    });
  }

 private:
  void drop() {
    if (!s_) return;
    std::optional<T> unclaimed;  // released outside the lock
    {
      std::lock_guard<std::mutex> lock(s_->m);
      // With this flag set, a later send hands its value back instead of storing it.
      s_->receiver_gone = true;
      unclaimed = std::move(s_->value);
      s_->value.reset();
    }
    s_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace teleop::rt

#include "rt/diagnostics_end.inc"
