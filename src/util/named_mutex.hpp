#pragma once
// A mutex with a name, guarding one value. An exception that escapes while
// the lock is held leaves the value possibly half-changed, so the mutex is
// marked broken and every later lock reports "<name> poisoned".
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <utility>

namespace teleop::util {

struct Poisoned {
  std::string message;  // "<name> poisoned"
};

// Why try_lock gave no guard. A busy lock is worth another try; a broken one
// never comes back and is an internal failure like any "<name> poisoned".
struct NotTaken {
  enum class Why : std::uint8_t { Busy, Poisoned };
  Why why = Why::Busy;
  std::string message;  // "<name> busy" or "<name> poisoned"
  bool busy() const { return why == Why::Busy; }
};

template <class T>
class NamedMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    void unlock() {
      lock_.unlock();
      owner_ = nullptr;
    }
    // Waits on `cv` with this lock released meanwhile, as
    // std::condition_variable::wait_until does; the lock is held again on return.
    std::cv_status wait_until(std::condition_variable& cv, std::chrono::steady_clock::time_point deadline) {
      return cv.wait_until(lock_, deadline);
    }

   private:
    friend class NamedMutex;
    Guard(NamedMutex* m, std::unique_lock<std::mutex> l)
        : owner_(m), lock_(std::move(l)), exceptions_(std::uncaught_exceptions()) {}
    NamedMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  explicit NamedMutex(std::string name, T value = T{}) : name_(std::move(name)), value_(std::move(value)) {}

  [[nodiscard]] std::expected<Guard, Poisoned> lock() { return adopt(std::unique_lock<std::mutex>(mutex_)); }
  // Does not wait: a lock another thread holds is busy; one that is free
  // but broken is poisoned.
  [[nodiscard]] std::expected<Guard, NotTaken> try_lock() {
    std::unique_lock<std::mutex> l(mutex_, std::try_to_lock);
    if (!l.owns_lock()) return std::unexpected(NotTaken{NotTaken::Why::Busy, name_ + " busy"});
    auto g = adopt(std::move(l));
    if (!g) return std::unexpected(NotTaken{NotTaken::Why::Poisoned, std::move(g.error().message)});
    return std::move(*g);
  }
  void poison() {
    std::lock_guard<std::mutex> g(mutex_);
    poisoned_ = true;
  }
  const std::string& name() const { return name_; }
  // Counts a call that found the lock broken and returns how many came
  // before it, so a caller can log the first and only count the rest.
  std::uint64_t note_broken_call() { return broken_calls_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t broken_calls() const { return broken_calls_.load(std::memory_order_relaxed); }

 private:
  [[nodiscard]] std::expected<Guard, Poisoned> adopt(std::unique_lock<std::mutex> l) {
    if (poisoned_) return std::unexpected(Poisoned{name_ + " poisoned"});
    return Guard(this, std::move(l));
  }
  std::string name_;
  std::mutex mutex_;
  bool poisoned_ = false;
  std::atomic<std::uint64_t> broken_calls_{0};
  T value_;
};

}  // namespace teleop::util
