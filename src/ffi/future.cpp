/*
 * Runs calls the host drives by polling. poll runs the body under call_mu_ and keeps its outcome;
 * while none exists, it parks the host's continuation in the sched_ state, and wake, usually from
 * a pool thread, fires it or records an early wake. complete writes the kept outcome to a status,
 * and cancel and drop end the call. A handle is a heap Held carrying the host's shared_ptr, while
 * Waker holds a weak_ptr, so pool work never keeps a freed call alive. blocking_body submits work
 * once and collects its outcome through a shared TaskEnd.
 */
#include "ffi/future.hpp"

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <utility>

#include "ffi/call.hpp"
#include "util/forced_unwind.hpp"
#include "util/log.hpp"
#include "util/thread.hpp"

namespace teleop::ffi {

namespace {

// The reference the host's handle owns, kept inside the call it names.
struct Held {
  std::shared_ptr<FutureCall> call;
};

}  // namespace

void Waker::wake() const {
  // Does nothing once the host's reference is gone and lock fails.
  if (auto call = call_.lock()) call->wake();
}

void FutureCall::poll(TeleopFfiContinuation fn, std::uint64_t data) {
  {
    std::unique_lock lock(sched_mu_);
    // A cancelled call answers ready at once without running the body.
    if (sched_ == Sched::Cancelled) {
      lock.unlock();
      fn(data, kReady);
      return;
    }
  }
  bool ready = false;
  {
    std::lock_guard lock(call_mu_);
    if (body_) {
      std::optional<Outcome> out;
      try {
        // weak_from_this only works because start_future always creates the call inside a
        // shared_ptr.
        out = body_(Waker(weak_from_this()));
      } catch (const std::exception& e) {
        out = Outcome::unexpected(e.what());
      } catch (...) {
        util::pass_forced_unwind();
        out = Outcome::unexpected("Unknown panic!");
      }
      if (out) {
        outcome_ = std::move(*out);
        body_ = nullptr;  // a finished body holds nothing but spent state
      }
    }
    // taken_ means complete already ran, so there is nothing left to wait for.
    ready = outcome_.has_value() || taken_;
  }
  if (ready) {
    fn(data, kReady);
    return;
  }
  TeleopFfiContinuation now = nullptr, old = nullptr;
  std::uint64_t now_data = 0, old_data = 0;
  std::int8_t code = kPollAgain;
  {
    std::lock_guard lock(sched_mu_);
    switch (sched_) {
      case Sched::Empty:
        sched_ = Sched::Stored;
        fn_ = fn;
        data_ = data;
        break;
      // A wake that arrived before any continuation was parked is not lost: the continuation fires
      // at once with poll again.
      case Sched::Woken:
        sched_ = Sched::Empty;
        now = fn;
        now_data = data;
        break;
      case Sched::Cancelled:
        now = fn;
        now_data = data;
        code = kReady;
        break;
      // A second poll replaces the parked continuation; the old one is told to poll again.
      case Sched::Stored:
        old = std::exchange(fn_, fn);
        old_data = std::exchange(data_, data);
        break;
    }
  }
  // Both run after sched_mu_ is released.
  if (old) old(old_data, kPollAgain);
  if (now) now(now_data, code);
}

void FutureCall::wake() {
  TeleopFfiContinuation fn = nullptr;
  std::uint64_t data = 0;
  {
    std::lock_guard lock(sched_mu_);
    if (sched_ == Sched::Stored) {
      sched_ = Sched::Empty;
      fn = std::exchange(fn_, nullptr);
      data = data_;
    } else if (sched_ == Sched::Empty) {
      sched_ = Sched::Woken;
    }
  }
  if (!fn) return;
  // The continuation is host code; on a pool thread it must not wait for a
  // handle (the host thread may be inside one, waiting for this future).
  const util::HostCodeThreadMark mark(util::host_code_thread() == util::HostCodeThread::None
                                          ? util::HostCodeThread::None
                                          : util::HostCodeThread::Callbacks);
  fn(data, kPollAgain);
}

void FutureCall::complete(CallStatus* status) {
  Body spent;  // released after the lock: it may hold an object's last reference
  {
    std::lock_guard lock(call_mu_);
    spent = std::move(body_);
    body_ = nullptr;
    if (!outcome_) {
      // No outcome yet, or one already taken, reports cancelled.
      fail(status, kCancelled, "");
    } else {
      switch (outcome_->kind) {
        case Outcome::Kind::Success: break;
        case Outcome::Kind::Declared: fail_declared(status, outcome_->error); break;
        case Outcome::Kind::Unexpected: fail(status, kUnexpected, outcome_->message); break;
      }
      outcome_.reset();
    }
    taken_ = true;  // an early completion ends the call: later polls are ready at once
  }
}

void FutureCall::cancel() {
  TeleopFfiContinuation fn = nullptr;
  std::uint64_t data = 0;
  {
    std::lock_guard lock(sched_mu_);
    if (sched_ == Sched::Stored) {
      fn = std::exchange(fn_, nullptr);
      data = data_;
    }
    // Set even if nothing was stored, so later polls answer ready.
    sched_ = Sched::Cancelled;
  }
  if (fn) fn(data, kReady);
}

void FutureCall::drop() {
  cancel();
  Body spent;
  std::optional<Outcome> unread;
  {
    std::lock_guard lock(call_mu_);
    spent = std::move(body_);
    body_ = nullptr;
    // Moved out so the body and any unread outcome are destroyed after call_mu_ is released.
    unread = std::move(outcome_);
    outcome_.reset();
  }
}

std::uint64_t start_future(Body body) {
  auto* held = new Held{std::make_shared<FutureCall>(std::move(body))};
  // The handle is simply the address of the Held box.
  return reinterpret_cast<std::uintptr_t>(held);
}

FutureCall* future_at(std::uint64_t handle) noexcept {
  if (handle == 0) return nullptr;
  // Only zero is checked; any other value is assumed to be a live handle.
  return reinterpret_cast<Held*>(static_cast<std::uintptr_t>(handle))->call.get();
}

void free_future(std::uint64_t handle) noexcept {
  if (handle == 0) return;
  auto* held = reinterpret_cast<Held*>(static_cast<std::uintptr_t>(handle));
  held->call->drop();
  // Deleting Held drops the host's shared_ptr, after which Waker::wake finds nothing.
  delete held;
}

std::uint64_t next_task_number() noexcept {
  static std::atomic<std::uint64_t> next{1};
  // Relaxed ordering suffices because only distinct numbers are needed.
  return next.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// What the pool thread hands back to the polling side.
struct TaskEnd {
  std::mutex mu;
  std::optional<Outcome> outcome;
};

}  // namespace

Body blocking_body(std::move_only_function<Outcome(std::uint64_t task)> work, util::BlockingPool& pool) {
  // Shared by the body and the job so the outcome survives whichever ends first.
  auto end = std::make_shared<TaskEnd>();
  return [end, work = std::move(work), pool = &pool,
          submitted = false](const Waker& waker) mutable -> std::optional<Outcome> {
    // Set before submitting, so later polls only read the result.
    if (!submitted) {
      submitted = true;
      const std::uint64_t task = next_task_number();
      util::BlockingPool::Job job = [end, work = std::move(work), waker, task]() mutable {
        Outcome out;
        try {
          out = work(task);
        } catch (const std::exception& e) {
          out = Outcome::declared(
              binding::TeleopError::state(fmt::format("task {} panicked with message {}", task, e.what())));
        } catch (...) {
          util::pass_forced_unwind();
          out = Outcome::declared(binding::TeleopError::state(fmt::format("task {} panicked", task)));
        }
        work = nullptr;  // the object's reference goes before the call is woken
        {
          std::lock_guard lock(end->mu);
          end->outcome = std::move(out);
        }
        waker.wake();
      };
      std::string reason;
      if (!pool->submit(job, &reason)) return Outcome::unexpected("OS can't spawn worker thread: " + reason);
    }
    std::lock_guard lock(end->mu);
    // Hands the outcome out once; nullopt keeps the call pending.
    return std::exchange(end->outcome, std::nullopt);
  };
}

Outcome connect_outcome(const std::expected<void, binding::TeleopError>& connected) {
  return connected ? Outcome::success() : Outcome::declared(connected.error());
}

Outcome disconnect_outcome(const std::function<void()>& disconnect, std::uint64_t task) {
  try {
    disconnect();
  } catch (const std::exception& e) {
    util::log::error(util::log::kFfi, "disconnect (task {}) failed: {}", task, e.what());
  } catch (...) {
    util::pass_forced_unwind();
    util::log::error(util::log::kFfi, "disconnect (task {}) failed", task);
  }
  // Success regardless of whether disconnect threw.
  return Outcome::success();
}

}  // namespace teleop::ffi
