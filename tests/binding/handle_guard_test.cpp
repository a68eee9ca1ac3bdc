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

using binding::InternalFailure;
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
  // Whether the call took the handle: 1 inside, 0 re-entrant, -1 outside.
  int probe(bool no_wait = false) {
    auto take = [&](auto& g) { return g.outside() ? -1 : g.reentrant() ? 0 : 1; };
    if (no_wait) {
      HandleGuard g(state_, kNoWait);
      return take(g);
    }
    HandleGuard g(state_);
    return take(g);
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

// Host code on a library thread never waits for a handle: on a callback
// thread no call does; on a pool thread only a call nested in another handle
// call; and a no-wait guard turns a busy handle into a call outside. A plain
// host thread still waits its turn.
TEST(HandleGuard, LibraryThreadsNeverWait) {
  Handle busy;
  Handle other;
  busy.connect();
  other.connect();
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  busy.on_tick([&] {
    inside = true;
    while (!release.load()) std::this_thread::yield();
  });
  util::NamedThread holder = util::NamedThread::spawn("holder", [&] { (void)busy.tick(); });
  while (!inside.load()) std::this_thread::yield();

  struct Case {
    const char* name;
    util::HostCodeThread mark;
    bool nested;  // inside a call of `other` on the same thread
    bool no_wait;
    int want;
  };
  const Case cases[] = {
      {"callback thread", util::HostCodeThread::Callbacks, false, false, -1},
      {"pool thread, nested", util::HostCodeThread::Jobs, true, false, -1},
      {"host thread, no wait", util::HostCodeThread::None, false, true, -1},
      {"pool thread, no wait", util::HostCodeThread::Jobs, false, true, -1},
  };
  for (const Case& c : cases) {
    int got = 99;
    util::NamedThread::spawn("probe", [&] {
      const util::HostCodeThreadMark mark(c.mark);
      if (!c.nested) {
        got = busy.probe(c.no_wait);
        return;
      }
      other.on_tick([&] { got = busy.probe(c.no_wait); });
      // The pool's own call takes its handle as a host thread's does.
      EXPECT_TRUE(other.tick().has_value()) << c.name;
      other.on_tick(nullptr);
    }).join();
    EXPECT_EQ(got, c.want) << c.name;
  }

  // A pool thread's outermost call, and a host thread's, wait their turn.
  std::atomic<int> pool_got{99};
  util::NamedThread pool = util::NamedThread::spawn("pool", [&] {
    const util::HostCodeThreadMark mark(util::HostCodeThread::Jobs);
    pool_got = busy.probe();
  });
  release = true;
  holder.join();
  pool.join();
  EXPECT_EQ(pool_got.load(), 1);
  EXPECT_EQ(busy.probe(true), 1);  // free again: the no-wait guard takes it
}

}  // namespace
}  // namespace teleop::binding
