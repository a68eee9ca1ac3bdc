#pragma once
// A one-permit wake-up for one waiting task. Any thread may signal it; a
// signal that arrives while the task is busy is remembered (once), so the
// task's next wait returns at once.
#include <mutex>
#include <optional>

#include "rt/wake.hpp"

#include "rt/diagnostics_begin.inc"

namespace teleop::rt {

class Notify {
 public:
  void notify_one() {
    std::lock_guard<std::mutex> lock(m_);
    permit_ = true;
    wake_.wake();
  }
  Task<void> notified() {
    co_await detail::wait_until(m_, wake_, [this]() -> std::optional<bool> {
      if (!permit_) return std::nullopt;
      permit_ = false;
      return true;
    });
  }

 private:
  std::mutex m_;
  bool permit_ = false;
  detail::Wakeup wake_;
};

}  // namespace teleop::rt

#include "rt/diagnostics_end.inc"
