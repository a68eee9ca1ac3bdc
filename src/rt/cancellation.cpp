/*
 * Tokens share one State guarded by a mutex. cancel sets the flag once, wakes queued waiters and
 * then cancels the children it took out. cancelled() parks a wait node until it sees the flag.
 * Parents hold children by weak pointer, so dropped children are only pruned in child().
 */
#include "rt/cancellation.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "rt/wake.hpp"

namespace teleop::rt {

struct CancellationToken::State {
  std::mutex m;
  bool cancelled = false;
  std::vector<std::weak_ptr<State>> children;
  detail::WaitList waiters;
};

CancellationToken::CancellationToken() : s_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  std::vector<std::weak_ptr<State>> children;
  {
    std::lock_guard<std::mutex> lock(s_->m);
    // A repeat cancel stops here, so waking and child cancellation happen once.
    if (s_->cancelled) return;
    s_->cancelled = true;
    s_->waiters.for_each([](detail::WaitNode& n) { n.wake.wake(); });
    children.swap(s_->children);
  }
  // Children are cancelled without the parent's lock: a child takes only its
  // own, so no two locks are ever held together.
  for (auto& w : children) {
    if (auto c = w.lock()) CancellationToken(std::move(c)).cancel();
  }
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard<std::mutex> lock(s_->m);
  return s_->cancelled;
}

Task<void> CancellationToken::cancelled() const {
  auto s = s_;
  detail::WaitNode node;
  struct Unlink {
    State& s;
    detail::WaitNode& n;
    ~Unlink() {
      std::lock_guard<std::mutex> lock(s.m);
      s.waiters.remove(n);
    }
  } unlink{*s, node};
  co_await detail::wait_until(s->m, node.wake, [&]() -> std::optional<bool> {
    if (s->cancelled) return true;
    // The node is linked only on the first check; later wakeups recheck the flag.
    if (!node.linked) s->waiters.push_back(node);
    return std::nullopt;
  });
}

CancellationToken CancellationToken::child() const {
  auto c = std::make_shared<State>();
  {
    std::lock_guard<std::mutex> lock(s_->m);
    if (!s_->cancelled) {
      std::erase_if(s_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      s_->children.push_back(c);
      return CancellationToken(std::move(c));
    }
  }
  // A child of a cancelled token starts cancelled and is never registered.
  c->cancelled = true;
  return CancellationToken(std::move(c));
}

}  // namespace teleop::rt
