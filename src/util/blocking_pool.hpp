#pragma once
// The process's one pool for work that blocks (host calls, pipeline
// teardown): "teleop-blocking" threads started on demand, at most 16, each
// ending after 10 s without work, so a blocking call never occupies an
// asynchronous runtime's worker and an idle process keeps no threads.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>

#include "util/thread.hpp"

namespace teleop::util {

class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;
  static constexpr std::size_t kMaxThreads = 16;
  static constexpr std::chrono::milliseconds kIdleExit{10'000};

  // The process-wide pool, made on first use. At exit the jobs already
  // queued run and its threads are joined, for at most kExitWait: a job
  // wedged past that (a pipeline that never stops) is left running, so the
  // process still ends. The pool itself is never destroyed, so such a job
  // finds it still there.
  static BlockingPool& instance();
  static constexpr std::chrono::milliseconds kExitWait{10'000};

  explicit BlockingPool(std::string thread_name = "teleop-blocking", std::size_t max_threads = kMaxThreads,
                        std::chrono::milliseconds idle_exit = kIdleExit);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`; starts a thread when none is idle and the limit allows.
  // Fails (the job is handed back untouched) only when no thread exists and
  // none can be started, since the job would then never run; `reason` then
  // receives the system's text for the refused start.
  [[nodiscard]] bool submit(Job& job, std::string* reason = nullptr);

  std::size_t threads() const;

  // Takes no more jobs, lets the queued ones run, and waits up to `limit`
  // (forever when none) for every thread to end. True when all ended and
  // were joined; false when some were still at work, which are then left
  // to run on their own. May be called again, to wait for those.
  bool drain(std::optional<std::chrono::milliseconds> limit);

 private:
  using Threads = std::list<NamedThread>;
  void work(Threads::iterator self);
  void join_finished();
  // Starts one more thread; false (and the system's text) if refused.
  bool start_thread_locked(std::string& error);
  // For a thread that left work() by unwinding (its host ended it).
  void replace_ended(Threads::iterator self);
  // Every thread's last step in work(), however it leaves.
  void left();

  std::string thread_name_;
  std::size_t max_threads_;
  std::chrono::milliseconds idle_exit_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<Job> queue_;
  Threads threads_;
  Threads finished_;  // ended for idleness, joined by the next submit
  std::size_t idle_ = 0;
  std::size_t working_ = 0;  // threads started and not yet out of work()
  bool stopping_ = false;
};

}  // namespace teleop::util
