// Waits for what a test asserts, polling, with a deadline instead of a
// fixed sleep.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace teleop::testsupport {

// True once `done` holds; false when `limit` passed first.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace teleop::testsupport
