#pragma once
// The asynchronous runtime: an io_context run by named worker threads, with
// detached tasks, a blocking wait for plain threads, the blocking pool,
// sleeps and time limits.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>

#include "rt/asio.hpp"
#include "rt/errors.hpp"
#include "rt/wake.hpp"
#include "util/blocking_pool.hpp"
#include "util/forced_unwind.hpp"

namespace teleop::rt {

class Runtime {
 public:
  // Starts `workers` threads named `name` (at least one).
  [[nodiscard]] static std::expected<std::shared_ptr<Runtime>, Error> start(std::string name, std::size_t workers);
  ~Runtime();  // shutdown()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() const;
  const std::string& name() const;

  // Runs `task` detached. An exception escaping it is logged and ends only
  // that task. After shutdown the task is dropped.
  // A task made by calling a coroutine lambda must not use the lambda's
  // captures: the lambda is gone once the task is made. Pass what the task
  // needs as parameters, which its frame owns.
  void spawn(Task<void> task);

  // Tasks spawned on this runtime (spawn, spawn_detached) that have not yet
  // finished; one destroyed unrun at shutdown counts as finished. Read
  // without waiting on the runtime: a moment's figure, for watching a
  // long-running process for tasks that pile up.
  std::size_t live_tasks() const;

  // Runs `task` and waits for it from a plain thread. On a worker of any
  // runtime it refuses at once instead of waiting on itself.
  template <class T>
  [[nodiscard]] std::expected<T, Error> block_on(Task<T> task);

  // Whether the calling thread is a worker of any runtime.
  static bool on_worker();

  // Stops the workers, destroys every pending task (their guards run) and
  // joins. Idempotent. On one of its own workers the join is left to a
  // short-lived thread, since a worker cannot join itself. Blocking jobs its
  // tasks still wait for are asked to stop (spawn_blocking_stoppable) and
  // waited for, up to kBlockingJobsWait, so that their completions are
  // destroyed with the other pending work; one that ends later has its
  // completion destroyed on its own pool thread.
  void shutdown();
  static constexpr std::chrono::milliseconds kBlockingJobsWait{2'000};

  struct Core;  // the context and its workers, outliving the runtime object when it must

 private:
  explicit Runtime(std::shared_ptr<Core> core);
  std::optional<Error> refuse_block_on() const;
  std::shared_ptr<Core> core_;
};

namespace detail {

// The live-task count of the runtime whose context `context` is; none for a
// context no runtime made.
std::atomic<std::size_t>* live_count(asio::execution_context& context) noexcept;

// A detached task's completion that keeps it in its runtime's live count
// from the spawn until it finished or was destroyed unrun. Its outcome is
// ignored, as asio::detached ignores it.
class LiveTask {
 public:
  explicit LiveTask(std::atomic<std::size_t>* count) noexcept : count_(count) {
    if (count_ != nullptr) count_->fetch_add(1, std::memory_order_relaxed);
  }
  LiveTask(LiveTask&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
  LiveTask& operator=(LiveTask&&) = delete;
  ~LiveTask() {
    if (count_ != nullptr) count_->fetch_sub(1, std::memory_order_relaxed);
  }
  void operator()(std::exception_ptr) const noexcept {}

 private:
  std::atomic<std::size_t>* count_;
};

// Keeps the calling worker's runtime (its io_context) alive; empty off a
// worker.
std::shared_ptr<void> current_runtime_keepalive();
Error describe(std::exception_ptr e);

// The runtime whose blocking job the calling thread runs, if any.
inline thread_local const void* running_blocking_job_of = nullptr;

// A blocking job's claim on the runtime its completion goes to, from the
// submission until the completion is posted. The claim keeps the runtime's
// context alive, and the runtime's teardown waits for the claims before it
// empties its queues: a completion posted after that would stay queued until
// the context is destroyed, and it holds the waiting coroutine, whose frames
// may hold the runtime. Empty (a plain post, nothing kept) for a job started
// off that runtime's workers.
class BlockingClaim {
 public:
  // For a job started on the calling thread whose completion goes to
  // `context`; `stop` is set when the runtime shuts down.
  static BlockingClaim take(asio::execution_context& context, std::shared_ptr<std::atomic<bool>> stop = nullptr);
  BlockingClaim() = default;
  BlockingClaim(BlockingClaim&& other) noexcept;
  BlockingClaim& operator=(BlockingClaim&&) = delete;
  ~BlockingClaim() { release(); }

  // Marks the calling thread while the job runs: a teardown of this runtime
  // made from inside the job does not wait for the job itself.
  class Running {
   public:
    explicit Running(const void* runtime) : outer_(std::exchange(running_blocking_job_of, runtime)) {}
    ~Running() { running_blocking_job_of = outer_; }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    const void* outer_;
  };
  [[nodiscard]] Running running() const { return Running(core_.get()); }

  // Posts `completion` to `ex`, then ends the claim; once the teardown
  // began the completion is destroyed instead, on this thread, after the
  // teardown emptied the queues, and what that destruction posts (a
  // coroutine's unwinding) is destroyed with it. The executor is taken over
  // and goes before the claim ends: ending it may let the runtime's context
  // go, and a strand's copy outliving that touches freed memory.
  template <class Executor, class F>
  void complete(Executor&& ex, F completion) {
    {
      const std::decay_t<Executor> target(std::move(ex));
      if (gate_ == nullptr) {
        asio::post(target, std::move(completion));
      } else if (!gate_->post_if_open(target, completion)) {
        drop_late(std::move_only_function<void()>(Dropped<F>{std::move(completion)}));
      }
    }
    release();
  }

  // Ends the claim; the runtime may go with it.
  void release() noexcept;

 private:
  template <class F>
  struct Dropped {
    F work;
    void operator()() {}
  };
  void drop_late(std::move_only_function<void()> dropped);

  std::shared_ptr<Runtime::Core> core_;
  WakeGate* gate_ = nullptr;
  std::optional<std::list<std::shared_ptr<std::atomic<bool>>>::iterator> stop_;
};

template <class T>
struct BlockOnSlot {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
  std::optional<Error> error;

  void finish() {
    {
      std::lock_guard<std::mutex> lock(m);
      done = true;
    }
    cv.notify_one();
  }
};

// The completion of a block_on task; destroyed unrun (the runtime shut down)
// it still ends the wait.
template <class T>
struct BlockOnDone {
  std::shared_ptr<BlockOnSlot<T>> slot;
  BlockOnDone(std::shared_ptr<BlockOnSlot<T>> s) : slot(std::move(s)) {}
  BlockOnDone(BlockOnDone&&) noexcept = default;
  BlockOnDone& operator=(BlockOnDone&&) noexcept = default;
  ~BlockOnDone() {
    if (!slot) return;
    {
      std::lock_guard<std::mutex> lock(slot->m);
      if (slot->done) return;
      slot->error = Error{"the runtime shut down before the task finished"};
    }
    slot->finish();
  }
  void operator()(std::exception_ptr e, std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> v) {
    auto s = std::move(slot);
    {
      std::lock_guard<std::mutex> lock(s->m);
      if (e) {
        s->error = describe(e);
      } else {
        s->value = std::move(v);
      }
    }
    s->finish();
  }
};

// The task's result in an optional: co_spawn's completion wants a value it
// can default-construct for the exception case.
template <class T>
Task<std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>> boxed(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(task);
  }
}

}  // namespace detail

template <class T>
std::expected<T, Error> Runtime::block_on(Task<T> task) {
  if (auto refused = refuse_block_on()) return std::unexpected(std::move(*refused));
  auto slot = std::make_shared<detail::BlockOnSlot<T>>();
  asio::co_spawn(executor(), detail::boxed(std::move(task)), detail::BlockOnDone<T>(slot));
  std::unique_lock<std::mutex> lock(slot->m);
  slot->cv.wait(lock, [&] { return slot->done; });
  if (slot->error) return std::unexpected(std::move(*slot->error));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*slot->value);
  }
}

// Runs `task` detached on `ex` (a runtime's executor or a strand of it),
// counted in that runtime's live_tasks(). As with asio::detached, an
// exception escaping the task ends it silently.
template <class Executor>
void spawn_detached(const Executor& ex, Task<void> task) {
  asio::co_spawn(ex, std::move(task), detail::LiveTask(detail::live_count(asio::query(ex, asio::execution::context))));
}

// The same, the task's operations cancelled through `slot`.
template <class Executor>
void spawn_detached(const Executor& ex, Task<void> task, asio::cancellation_slot slot) {
  asio::co_spawn(ex, std::move(task),
                 asio::bind_cancellation_slot(
                     slot, detail::LiveTask(detail::live_count(asio::query(ex, asio::execution::context)))));
}

// Waits `d` on the steady clock.
Task<void> sleep(std::chrono::steady_clock::duration d);

// Runs `task` on a strand of its own, made on the caller's executor, and
// gives its result. A select (`a || b`) must run on one: Asio's cancellation
// slots are not thread-safe, so the branches and the cancellation of the
// loser must not run on two workers at once. On a strand the branches also
// finish one at a time, and a receive that finds its select already decided
// takes nothing, so the loser never drops an item.
template <class T>
Task<T> on_strand(Task<T> task) {
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  co_return co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

namespace detail {
template <class T>
Task<std::expected<T, TimedOut>> race_timer(Task<T> task, std::chrono::steady_clock::duration d) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(task) || sleep(d));
  if (r.index() == 1) co_return std::unexpected(TimedOut{});
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, TimedOut>{};
  } else {
    co_return std::move(std::get<0>(r));
  }
}
}  // namespace detail

// Runs `task` for at most `d` (on a strand, see on_strand); when time runs
// out the task is cancelled and its resources released.
template <class T>
Task<std::expected<T, TimedOut>> timeout(Task<T> task, std::chrono::steady_clock::duration d) {
  auto raced = detail::race_timer(std::move(task), d);
  co_return co_await on_strand(std::move(raced));
}

namespace detail {

template <class F>
struct BlockingStart {
  using R = std::invoke_result_t<F&>;
  using Box = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  F fn;

  template <class Handler>
  void operator()(Handler handler) {
    auto& context = asio::query(asio::get_associated_executor(handler), asio::execution::context);
    util::BlockingPool::Job job = [claim = BlockingClaim::take(context), fn = std::move(fn),
                                   h = std::move(handler)]() mutable {
      std::exception_ptr e;
      std::optional<Box> r;
      try {
        const auto mark = claim.running();
        if constexpr (std::is_void_v<R>) {
          fn();
          r.emplace();
        } else {
          r.emplace(fn());
        }
      } catch (...) {
        util::pass_forced_unwind();
        e = std::current_exception();
      }
      // The exception moves with the result: this thread keeps no share of
      // it while the caller's worker reads it.
      auto ex = asio::get_associated_executor(h);
      claim.complete(std::move(ex), [h = std::move(h), e = std::move(e), r = std::move(r)]() mutable {
        std::move(h)(std::move(e), std::move(r));
      });
    };
    // With no pool thread at all (none could be started) the job runs here
    // rather than never.
    if (!util::BlockingPool::instance().submit(job)) job();
  }
};

}  // namespace detail

// Runs `fn` on the process's blocking pool and resumes the caller on its own
// executor with the result (or the exception `fn` threw).
template <class F>
auto spawn_blocking(F fn) -> Task<std::invoke_result_t<F&>> {
  using Start = detail::BlockingStart<F>;
  // A named initiation, not a lambda temporary inside the co_await: GCC 12
  // destroys such temporaries twice.
  Start start{std::move(fn)};
  auto box = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                           void(std::exception_ptr, std::optional<typename Start::Box>)>(
      std::move(start), asio::use_awaitable);
  if constexpr (!std::is_void_v<typename Start::R>) co_return std::move(*box);
}

namespace detail {

template <class F>
struct StoppableStart {
  using R = std::invoke_result_t<F&, const std::atomic<bool>&>;
  using Box = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  F fn;

  template <class Handler>
  void operator()(Handler handler) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // The slot is the awaiting operation's: a select's loser or a time
    // limit emits on it, on the awaiting strand.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.assign([stop](asio::cancellation_type) { stop->store(true); });
    auto& context = asio::query(asio::get_associated_executor(handler), asio::execution::context);
    util::BlockingPool::Job job = [claim = BlockingClaim::take(context, stop), fn = std::move(fn), stop,
                                   h = std::move(handler)]() mutable {
      std::exception_ptr e;
      std::optional<Box> r;
      try {
        const auto mark = claim.running();
        if constexpr (std::is_void_v<R>) {
          fn(std::as_const(*stop));
          r.emplace();
        } else {
          r.emplace(fn(std::as_const(*stop)));
        }
      } catch (...) {
        util::pass_forced_unwind();
        e = std::current_exception();
      }
      auto ex = asio::get_associated_executor(h);
      claim.complete(std::move(ex), [h = std::move(h), e = std::move(e), r = std::move(r)]() mutable {
        // Nothing is left to stop; the slot's handler goes before the
        // completion runs.
        auto done = asio::get_associated_cancellation_slot(h);
        if (done.is_connected()) done.clear();
        std::move(h)(std::move(e), std::move(r));
      });
    };
    if (!util::BlockingPool::instance().submit(job)) job();
  }
};

}  // namespace detail

// As spawn_blocking, for a job that may wait long on something outside the
// process: `fn` receives a stop flag that the awaiting operation's
// cancellation sets (a select it loses, a time limit), and is expected to
// look at it often and return early once it is set. The caller resumes when
// `fn` returns, so nothing it still uses is torn down under it.
template <class F>
auto spawn_blocking_stoppable(F fn) -> Task<std::invoke_result_t<F&, const std::atomic<bool>&>> {
  using Start = detail::StoppableStart<F>;
  Start start{std::move(fn)};
  auto box = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                           void(std::exception_ptr, std::optional<typename Start::Box>)>(
      std::move(start), asio::use_awaitable);
  if constexpr (!std::is_void_v<typename Start::R>) co_return std::move(*box);
}

}  // namespace teleop::rt
