#include "util/blocking_pool.hpp"

#include <utility>

#include "util/forced_unwind.hpp"
#include "util/log.hpp"

namespace teleop::util {

BlockingPool& BlockingPool::instance() {
  static BlockingPool pool;
  return pool;
}

BlockingPool::BlockingPool(std::string thread_name, std::size_t max_threads, std::chrono::milliseconds idle_exit)
    : thread_name_(std::move(thread_name)), max_threads_(max_threads == 0 ? 1 : max_threads), idle_exit_(idle_exit) {}

BlockingPool::~BlockingPool() {
  Threads threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    threads = std::move(threads_);
    threads.splice(threads.end(), finished_);
  }
  wake_.notify_all();
  for (auto& t : threads) t.join();
}

void BlockingPool::join_finished() {
  Threads done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done.swap(finished_);
  }
  for (auto& t : done) t.join();  // each has left work() already
}

bool BlockingPool::submit(Job& job, std::string* reason) {
  join_finished();
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_) {
    if (reason) *reason = "the pool is shutting down";
    return false;
  }
  const bool start = idle_ <= queue_.size() && threads_.size() < max_threads_;
  if (start) {
    std::string error;
    if (!start_thread_locked(error)) {
      if (threads_.empty()) {
        // The text after "failed to spawn thread <name>: " is the system's.
        const std::string prefix = "failed to spawn thread " + thread_name_ + ": ";
        if (reason) *reason = error.starts_with(prefix) ? error.substr(prefix.size()) : error;
        return false;
      }
    }
  }
  queue_.push_back(std::move(job));
  lock.unlock();
  wake_.notify_one();
  return true;
}

bool BlockingPool::start_thread_locked(std::string& error) {
  // The new thread waits for the pool's lock before it reads its own entry.
  const auto self = threads_.emplace(threads_.end());
  *self = NamedThread::spawn(thread_name_, [this, self] { work(self); }, &error);
  if (self->joinable()) return true;
  threads_.erase(self);
  log::warn(log::kTeleop, "{}", error);
  return false;
}

std::size_t BlockingPool::threads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_.size();
}

void BlockingPool::work(Threads::iterator self) {
  // Host calls run here inside handle calls (connect, disconnect).
  const HostCodeThreadMark mark(HostCodeThread::Jobs);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    const bool woken = wake_.wait_for(lock, idle_exit_, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (!woken) {
      // Idle too long: hand this thread's entry over to be joined.
      finished_.splice(finished_.end(), threads_, self);
      return;
    }
    if (queue_.empty()) return;  // stopping, nothing left to run
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const abi::__forced_unwind&) {
      // The host ended this thread inside its job (Python does, to a thread
      // that runs a continuation while the interpreter finalises). It goes
      // as asked; its entry is handed over to be joined, and jobs queued
      // behind it get a thread in its place.
      job = nullptr;
      lock.lock();
      if (!stopping_) {
        finished_.splice(finished_.end(), threads_, self);
        std::string error;
        if (idle_ < queue_.size()) (void)start_thread_locked(error);
      }
      lock.unlock();
      throw;
    } catch (const std::exception& e) {
      log::error(log::kTeleop, "blocking job failed: {}", e.what());
    } catch (...) {
      log::error(log::kTeleop, "blocking job failed");
    }
    job = nullptr;  // its captures go before the lock is taken again
    lock.lock();
  }
}

}  // namespace teleop::util
