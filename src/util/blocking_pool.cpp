#include "util/blocking_pool.hpp"

#include <utility>

#include "util/log.hpp"

namespace teleop::util {

BlockingPool& BlockingPool::instance() {
  static BlockingPool pool;
  return pool;
}

BlockingPool::BlockingPool(std::string thread_name, std::size_t max_threads)
    : thread_name_(std::move(thread_name)), max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() {
  std::vector<NamedThread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    threads = std::move(threads_);
  }
  wake_.notify_all();
  for (auto& t : threads) t.join();
}

bool BlockingPool::submit(Job& job) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_) return false;
  const bool start = idle_ <= queue_.size() && threads_.size() < max_threads_;
  if (start) {
    std::string error;
    auto t = NamedThread::spawn(thread_name_, [this] { work(); }, &error);
    if (t.joinable()) {
      threads_.push_back(std::move(t));
    } else {
      log::warn(log::kTeleop, "{}", error);
      if (threads_.empty()) return false;
    }
  }
  queue_.push_back(std::move(job));
  lock.unlock();
  wake_.notify_one();
  return true;
}

std::size_t BlockingPool::threads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_.size();
}

void BlockingPool::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, nothing left to run
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job();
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
