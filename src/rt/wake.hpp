#pragma once
// How a coroutine parks until another side changes shared state. The state
// lives behind an ordinary mutex; a parked coroutine waits on a one-permit
// Asio channel made on its own executor, so that
//  - a wake-up may come from any thread (a plain host thread included) and is
//    remembered when it arrives before the coroutine parks;
//  - a lost select branch cancels the wait (the channel honours per-operation
//    cancellation);
//  - a runtime shutting down destroys the parked coroutine with its frames,
//    whose guards then run.
// The permit lives inline in the channel: parking allocates nothing.
#include <cstddef>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <utility>

#include <boost/system/system_error.hpp>

#include "rt/asio.hpp"

namespace teleop::rt::detail {

template <class E>
class OneSlot {
 public:
  std::size_t size() const { return v_ ? 1 : 0; }
  bool empty() const { return !v_; }
  E& back() { return *v_; }
  void push_back(E e) { v_.emplace(std::move(e)); }
  E& front() { return *v_; }
  void pop_front() { v_.reset(); }
  void clear() { v_.reset(); }

 private:
  std::optional<E> v_;
};

struct PermitTraits {
  template <class... Signatures>
  struct rebind {
    using other = PermitTraits;
  };
  template <class E>
  struct container {
    using type = OneSlot<E>;
  };
  using receive_cancelled_signature = void(boost::system::error_code);
  template <class F>
  static void invoke_receive_cancelled(F f) {
    const boost::system::error_code e = asio::experimental::error::channel_cancelled;
    std::move(f)(e);
  }
  using receive_closed_signature = void(boost::system::error_code);
  template <class F>
  static void invoke_receive_closed(F f) {
    const boost::system::error_code e = asio::experimental::error::channel_closed;
    std::move(f)(e);
  }
};

using PermitChannel =
    asio::experimental::basic_concurrent_channel<asio::any_io_executor, PermitTraits, void(boost::system::error_code)>;

// Whether a context still takes wake-ups and work from other threads. Its
// teardown abandons the parked receives of every channel without that
// channel's own lock, and its scheduler empties its queue without the lock a
// post takes; so a wake-up or a post from another thread (a media stack's
// callback, a host) racing it would touch what is being freed; and a
// coroutine frame destroyed by the teardown may wake a waiter whose receive
// is already gone. Wake-ups and posts from outside go holding the gate
// shared; the teardown closes it, exclusively, before it starts, and neither
// reaches that context again: nothing of it will run.
class WakeGate : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit WakeGate(asio::execution_context& owner) : asio::execution_context::service(owner) {}
  void close() {
    std::lock_guard<std::shared_mutex> lock(m_);
    closed_ = true;
  }
  template <class F>
  void if_open(F f) {
    std::shared_lock<std::shared_mutex> lock(m_);
    if (!closed_) f();
  }
  // Posts `work` to `ex`, an executor of this context, unless the gate is
  // closed. Refused work stays with the caller, to be destroyed outside the
  // gate's lock: what it owns may post or wake in turn.
  template <class Executor, class F>
  [[nodiscard]] bool post_if_open(const Executor& ex, F& work) {
    std::shared_lock<std::shared_mutex> lock(m_);
    if (closed_) return false;
    asio::post(ex, std::move(work));
    return true;
  }

 private:
  // A runtime makes its gate with its context and closes it before its
  // teardown. Any other context makes it at its first park, after the
  // channel service, so that its own destructor closes it first as well.
  void shutdown() override { close(); }
  std::shared_mutex m_;
  bool closed_ = false;
};

// The context's gate, made on first use.
WakeGate& wake_gate(const asio::any_io_executor& ex);
WakeGate& wake_gate(asio::execution_context& context);

// Posts `work` to `ex` (of the context whose gate `gate` is) from a thread
// that is none of its runtime's workers. Once the gate closed `work` is
// destroyed here instead: it would never run. So it must own nothing whose
// destruction posts to the runtime (a coroutine): weak references, values.
template <class Executor, class F>
void post_from_outside(WakeGate& gate, const Executor& ex, F work) {
  if (gate.post_if_open(ex, work)) return;
  // `work` goes as this returns, outside the gate's lock.
}

// One parked coroutine's wake-up. Every member is guarded by the owner's
// mutex; `wake` is called with that mutex held.
class Wakeup {
 public:
  void wake() {
    if (parked_ == nullptr) return;
    gate_->if_open([this] { parked_->try_send(boost::system::error_code{}); });
  }

 private:
  template <class Ready>
  friend auto wait_until(std::mutex& m, Wakeup& w, Ready ready)
      -> asio::awaitable<typename std::invoke_result_t<Ready&>::value_type>;
  PermitChannel* parked_ = nullptr;
  WakeGate* gate_ = nullptr;
};

// Tries `ready` (under `m`) until it gives a value; between tries the
// coroutine parks on `w`. A cancelled wait throws operation_aborted.
template <class Ready>
auto wait_until(std::mutex& m, Wakeup& w, Ready ready)
    -> asio::awaitable<typename std::invoke_result_t<Ready&>::value_type> {
  auto ex = co_await asio::this_coro::executor;
  PermitChannel permit(ex, 1);
  WakeGate* gate = nullptr;  // looked up at the first park: a value ready at once needs none
  struct Unpark {
    std::mutex& m;
    Wakeup& w;
    ~Unpark() {
      std::lock_guard<std::mutex> lock(m);
      w.parked_ = nullptr;
    }
  } unpark{m, w};
  for (;;) {
    // A wait whose select branch already lost takes nothing more: what it
    // would take stays for the next receiver.
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
    {
      std::lock_guard<std::mutex> lock(m);
      if (auto r = ready()) co_return std::move(*r);
      if (gate == nullptr) gate = &wake_gate(ex);
      w.parked_ = &permit;
      w.gate_ = gate;
    }
    auto [ec] = co_await permit.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) throw boost::system::system_error(asio::error::operation_aborted);
  }
}

// An intrusive first-in-first-out list of waiters, guarded by the owner's
// mutex; a waiter's node lives in its own coroutine frame.
struct WaitNode {
  Wakeup wake;
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  bool linked = false;
  bool granted = false;  // handed what it waited for, not yet taken
  bool taken = false;
  bool exclusive = false;
};

class WaitList {
 public:
  bool empty() const { return head_ == nullptr; }
  std::size_t size() const { return size_; }
  WaitNode* front() const { return head_; }
  void push_back(WaitNode& n) {
    ++size_;
    n.prev = tail_;
    n.next = nullptr;
    (tail_ != nullptr ? tail_->next : head_) = &n;
    tail_ = &n;
    n.linked = true;
  }
  void remove(WaitNode& n) {
    if (!n.linked) return;
    --size_;
    (n.prev != nullptr ? n.prev->next : head_) = n.next;
    (n.next != nullptr ? n.next->prev : tail_) = n.prev;
    n.prev = n.next = nullptr;
    n.linked = false;
  }
  WaitNode* pop_front() {
    WaitNode* n = head_;
    if (n != nullptr) remove(*n);
    return n;
  }
  template <class F>
  void for_each(F f) {
    for (WaitNode* n = head_; n != nullptr; n = n->next) f(*n);
  }

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace teleop::rt::detail
