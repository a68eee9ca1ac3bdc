#include "binding/handle_guard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "binding/teleop_error.hpp"
#include "util/thread.hpp"

namespace teleop::binding {
namespace {

constexpr std::string_view kReentrant =
    "re-entrant call: this thread is already inside tick(); a driver callback must not call back into the handle";
constexpr std::string_view kNotConnected = "call connect() before tick()";

struct Runtime {
  int ticks = 0;  // deliberately unsynchronised: only the guard keeps threads apart
  std::function<void()> during_tick;
};

// A handle as the real ones use the guard.
class Handle {
 public:
  void connect() {
    HandleGuard g(state_);
    if (!g.slot()) g.slot() = std::make_unique<Runtime>();
  }
  void on_tick(std::function<void()> f) {
    HandleGuard g(state_);
    if (g.slot()) g.slot()->during_tick = std::move(f);
  }
  std::expected<int, TeleopError> tick() {
    HandleGuard g(state_);
    if (g.reentrant()) return std::unexpected(TeleopError::state(std::string(kReentrant)));
    auto& rt = g.slot();
    if (!rt) return std::unexpected(TeleopError::state(std::string(kNotConnected)));
    ++rt->ticks;
    if (rt->during_tick) rt->during_tick();
    return rt->ticks;
  }
  // A method that cannot fail: -1 without a session.
  int ticks() {
    HandleGuard g(state_);
    return g.slot() ? g.slot()->ticks : -1;
  }
  void fail_inside() {
    HandleGuard g(state_);
    throw InternalFailure("follower core poisoned");
  }

 private:
  HandleState<std::unique_ptr<Runtime>> state_;
};

TEST(HandleGuard, ThreadNumbersAreNonZeroStableAndDistinct) {
  const std::uint64_t mine = thread_number();
  EXPECT_NE(mine, 0u);
  EXPECT_EQ(thread_number(), mine);
  std::vector<std::uint64_t> seen(8);
  {
    std::vector<util::NamedThread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      threads.push_back(util::NamedThread::spawn("numbered", [&seen, i] { seen[i] = thread_number(); }));
    }
  }
  std::set<std::uint64_t> distinct(seen.begin(), seen.end());
  distinct.insert(mine);
  EXPECT_EQ(distinct.size(), seen.size() + 1);
  EXPECT_FALSE(distinct.contains(0));
}

// A host callback that calls back into its handle gets the answers of an
// unconnected handle instead of a deadlock; what it does there is thrown
// away, and the outer call completes.
TEST(HandleGuard, ReentrantCallSeesNoSession) {
  Handle h;
  EXPECT_EQ(h.tick().error().msg, kNotConnected);
  EXPECT_EQ(h.ticks(), -1);
  h.connect();
  std::vector<std::string> inner;
  h.on_tick([&] {
    inner.push_back(h.tick().error().msg);
    inner.push_back(std::to_string(h.ticks()));
    h.connect();  // lands in the fresh slot
    inner.push_back(std::to_string(h.ticks()));
    h.on_tick(nullptr);  // no effect: installs nothing in the real runtime
  });
  EXPECT_EQ(h.tick().value(), 1);
  EXPECT_EQ(inner, (std::vector<std::string>{std::string(kReentrant), "-1", "-1"}));
  EXPECT_EQ(h.tick().value(), 2);  // the hook stayed, the session is the same
  EXPECT_EQ(inner.size(), 6u);
  EXPECT_EQ(h.ticks(), 2);
}

// An exception leaving a method releases the lock and clears the owner:
// the same thread is not taken for re-entrant afterwards, and another
// thread does not wait forever.
TEST(HandleGuard, ExceptionLeavesTheHandleUsable) {
  Handle h;
  h.connect();
  EXPECT_THROW(h.fail_inside(), InternalFailure);
  EXPECT_EQ(h.tick().value(), 1);
  std::expected<int, TeleopError> other = std::unexpected(TeleopError::state("not run"));
  util::NamedThread::spawn("other", [&] { other = h.tick(); }).join();
  EXPECT_EQ(other.value(), 2);
}

// Real threads: calls of different threads run one after the other, and
// each thread's nested call is still recognised as its own.
TEST(HandleGuard, ThreadsTakeTurns) {
  Handle h;
  h.connect();
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> nested_refused{0};
  h.on_tick([&] {
    if (inside.fetch_add(1) != 0) ++overlaps;
    if (h.tick().error().msg == kReentrant) ++nested_refused;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    inside.fetch_sub(1);
  });
  constexpr int kThreads = 4;
  constexpr int kCalls = 50;
  {
    std::vector<util::NamedThread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.push_back(util::NamedThread::spawn("caller", [&] {
        for (int i = 0; i < kCalls; ++i) ASSERT_TRUE(h.tick().has_value());
      }));
    }
  }
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(nested_refused.load(), kThreads * kCalls);
  EXPECT_EQ(h.ticks(), kThreads * kCalls);
}

}  // namespace
}  // namespace teleop::binding
