#pragma once
// Pending calls the host drives by polling: the asynchronous connect and
// disconnect. A call's handle is its object's address and owns one
// reference; the blocking work it starts holds only a way to wake it, so a
// call freed while its work still runs is gone when that work ends.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "binding/teleop_error.hpp"
#include "ffi/abi.hpp"
#include "util/blocking_pool.hpp"

extern "C" {
// The host's continuation: its data value and 0 (ready) or 1 (poll again).
typedef void (*TeleopFfiContinuation)(std::uint64_t data, std::int8_t poll);
}

namespace teleop::ffi {

inline constexpr std::int8_t kReady = 0;
inline constexpr std::int8_t kPollAgain = 1;

// How a call ended.
struct Outcome {
  enum class Kind { Success, Declared, Unexpected } kind = Kind::Success;
  binding::TeleopError error{};  // Declared
  std::string message;           // Unexpected

  static Outcome success() { return {}; }
  static Outcome declared(binding::TeleopError e) { return {Kind::Declared, std::move(e), {}}; }
  static Outcome unexpected(std::string m) { return {Kind::Unexpected, {}, std::move(m)}; }
};

class FutureCall;

// Wakes a call from any thread; nothing once the call is gone.
class Waker {
 public:
  explicit Waker(std::weak_ptr<FutureCall> call) : call_(std::move(call)) {}
  void wake() const;

 private:
  std::weak_ptr<FutureCall> call_;
};

// One run of a call's work: its outcome once finished, none while it waits
// for something that will wake the call.
using Body = std::move_only_function<std::optional<Outcome>(const Waker&)>;

class FutureCall : public std::enable_shared_from_this<FutureCall> {
 public:
  explicit FutureCall(Body body) : body_(std::move(body)) {}

  // Every continuation handed to poll is invoked exactly once, never while
  // a lock of the call is held, so it may poll again or free at once.
  void poll(TeleopFfiContinuation fn, std::uint64_t data);
  void wake();
  // Writes the outcome (success leaves the status alone); no outcome yet or
  // one already taken is code 3.
  void complete(CallStatus* status);
  void cancel();
  // Cancel, then drop the work and any outcome not taken.
  void drop();

 private:
  enum class Sched { Empty, Woken, Cancelled, Stored };

  std::mutex call_mu_;  // the body and the outcome; held while the body runs
  Body body_;
  std::optional<Outcome> outcome_;
  bool taken_ = false;

  std::mutex sched_mu_;  // never held while the body runs or a continuation is invoked
  Sched sched_ = Sched::Empty;
  TeleopFfiContinuation fn_ = nullptr;
  std::uint64_t data_ = 0;
};

// A new call over `body`; its handle owns the one reference the host holds.
std::uint64_t start_future(Body body);
// The call behind a handle; null for handle 0.
FutureCall* future_at(std::uint64_t handle) noexcept;
// Releases the host's reference after dropping the call's work.
void free_future(std::uint64_t handle) noexcept;

// The next number of the process-wide task count, from 1.
std::uint64_t next_task_number() noexcept;

// A body that, on its first run, submits `work` (given its task number) to
// `pool` and then waits for it; its end wakes the call from the pool thread.
// A pool that cannot start a worker ends the call with code 2; an exception
// out of `work` is the task's panic: code 1, State "task {n} panicked...".
Body blocking_body(std::move_only_function<Outcome(std::uint64_t task)> work,
                   util::BlockingPool& pool = util::BlockingPool::instance());

// A blocking connect's end as the call's outcome (an exception thrown by it
// is the task's panic, see blocking_body).
Outcome connect_outcome(const std::expected<void, binding::TeleopError>& connected);
// A blocking disconnect always succeeds; a failure inside it is logged.
Outcome disconnect_outcome(const std::function<void()>& disconnect, std::uint64_t task);

}  // namespace teleop::ffi
