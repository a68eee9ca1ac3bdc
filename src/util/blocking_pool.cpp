#include "util/blocking_pool.hpp"

#include <utility>

#include "util/forced_unwind.hpp"
#include "util/log.hpp"

namespace teleop::util {

namespace {

// The pool whose thread this is, and its entry there: a drain on one of its
// own threads (exit called from a job) cannot wait for that thread nor join
// it. A list's entries keep their addresses when moved between lists.
thread_local const BlockingPool* tl_own_pool = nullptr;
thread_local const NamedThread* tl_own_entry = nullptr;

// Drains the process's pool when static objects go, in the place its own
// destructor used to run.
struct ExitDrain {
  BlockingPool& pool;
  ~ExitDrain() {
    if (!pool.drain(BlockingPool::kExitWait)) {
      log::warn(log::kTeleop, "blocking jobs still running {} s after exit began; left unfinished",
                BlockingPool::kExitWait.count() / 1000);
    }
  }
};

}  // namespace

BlockingPool& BlockingPool::instance() {
  static BlockingPool* const pool = new BlockingPool();
  static const ExitDrain drain{*pool};
  return *pool;
}

BlockingPool::BlockingPool(std::string thread_name, std::size_t max_threads, std::chrono::milliseconds idle_exit)
    : thread_name_(std::move(thread_name)), max_threads_(max_threads == 0 ? 1 : max_threads), idle_exit_(idle_exit) {}

BlockingPool::~BlockingPool() { (void)drain(std::nullopt); }

bool BlockingPool::drain(std::optional<std::chrono::milliseconds> limit) {
  Threads threads;
  bool ended = true;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    const std::size_t own = tl_own_pool == this ? 1 : 0;
    const auto all_out = [this, own] { return working_ <= own; };
    if (limit) {
      ended = ended_.wait_for(lock, *limit, all_out);
    } else {
      ended_.wait(lock, all_out);
    }
    threads = std::move(threads_);
    threads.splice(threads.end(), finished_);
  }
  for (auto& t : threads) {
    if (ended && &t != tl_own_entry) {
      t.join();
    } else {
      t.detach();
    }
  }
  return ended;
}

void BlockingPool::left() {
  std::lock_guard<std::mutex> lock(mutex_);
  --working_;
  ended_.notify_all();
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
  if (self->joinable()) {
    ++working_;
    return true;
  }
  threads_.erase(self);
  log::warn(log::kTeleop, "{}", error);
  return false;
}

void BlockingPool::replace_ended(Threads::iterator self) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return;  // the entry is the destructor's to join
  finished_.splice(finished_.end(), threads_, self);
  std::string error;
  if (idle_ < queue_.size()) (void)start_thread_locked(error);
}

std::size_t BlockingPool::threads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_.size();
}

void BlockingPool::work(Threads::iterator self) {
  // The host may end this thread inside a job (Python does, to a thread that
  // runs a continuation while the interpreter finalises). It then leaves by
  // unwinding: its entry is handed over to be joined, and jobs queued behind
  // it get a thread in its place.
  struct Leaving {
    BlockingPool& pool;
    Threads::iterator self;
    bool returned = false;
    ~Leaving() {
      if (!returned) pool.replace_ended(self);
      pool.left();
    }
  } leaving{*this, self};
  // Host calls run here inside handle calls (connect, disconnect).
  const HostCodeThreadMark mark(HostCodeThread::Jobs);
  tl_own_pool = this;
  tl_own_entry = &*self;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    const bool woken = wake_.wait_for(lock, idle_exit_, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (!woken) {
      // Idle too long: hand this thread's entry over to be joined.
      finished_.splice(finished_.end(), threads_, self);
      leaving.returned = true;
      return;
    }
    if (queue_.empty()) {  // stopping, nothing left to run
      leaving.returned = true;
      return;
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      log::error(log::kTeleop, "blocking job failed: {}", e.what());
    } catch (...) {
      pass_forced_unwind();
      log::error(log::kTeleop, "blocking job failed");
    }
    job = nullptr;  // its captures go before the lock is taken again
    lock.lock();
  }
}

}  // namespace teleop::util
