#pragma once
// A cancellation token: copies share one state; cancelling it cancels every
// child token made from it, and wakes every task waiting on any of them.
#include <memory>

#include "rt/asio.hpp"

namespace teleop::rt {

class CancellationToken {
 public:
  CancellationToken();
  void cancel() const;
  bool is_cancelled() const;
  // Returns once the token is cancelled.
  Task<void> cancelled() const;
  // A token cancelled with this one (or on its own, without touching this).
  CancellationToken child() const;

  struct State;

 private:
  explicit CancellationToken(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace teleop::rt
