// The runtime itself: tasks, blocking waits, shutdown, the blocking pool and
// time limits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rt/async_lock.hpp"
#include "rt/cancellation.hpp"
#include "rt/mpsc.hpp"
#include "rt/notify.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "support/wait.hpp"
#include "util/log.hpp"
#include "util/thread.hpp"

namespace teleop::rt::runtime_test {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<Runtime> make_runtime(const std::string& name = "rt-test", std::size_t workers = 2) {
  auto rt = Runtime::start(name, workers);
  EXPECT_TRUE(rt.has_value());
  return *rt;
}

// Log lines written while a test runs.
std::mutex log_mutex;
std::vector<std::string> log_lines;
void capture(std::string_view, util::log::Level, std::string_view line) {
  std::lock_guard<std::mutex> lock(log_mutex);
  log_lines.emplace_back(line);
}

Task<int> thrower(std::string what) {
  co_await sleep(1ms);
  throw std::runtime_error(what);
}

Task<void> throwing_task(std::string what) { (void)co_await thrower(std::move(what)); }

TEST(Runtime, ThrowingTaskEndsAloneAndIsLoggedAtErrorLevel) {
  util::log::set_filter("off,tarnwick_teleop=error");
  util::log::set_sink(&capture);
  auto rt = make_runtime();
  rt->spawn(throwing_task("boom in task"));
  // The workers live on: later tasks still run.
  EXPECT_EQ(rt->block_on([]() -> Task<int> { co_return 7; }()).value(), 7);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  bool logged = false;
  while (!logged && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    std::lock_guard<std::mutex> lock(log_mutex);
    for (const auto& l : log_lines) logged = logged || l.find("boom in task") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  // block_on hands an escaping exception back as an error value.
  auto r = rt->block_on(thrower("boom in block_on"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "boom in block_on");
  util::log::set_sink(nullptr);
  util::log::clear_filter();
}

Task<std::string> worker_name() { co_return util::current_thread_name(); }

Task<std::expected<int, Error>> nested_block_on(std::shared_ptr<Runtime> other) {
  co_return other->block_on([]() -> Task<int> { co_return 1; }());
}

TEST(Runtime, WorkersAreNamedAndBlockOnFromAWorkerIsRefused) {
  auto rt = make_runtime("teleop-rt", 4);
  auto other = make_runtime("rt-other", 1);
  EXPECT_EQ(rt->block_on(worker_name()).value(), "teleop-rt");
  EXPECT_FALSE(Runtime::on_worker());
  EXPECT_TRUE(rt->block_on([]() -> Task<bool> { co_return Runtime::on_worker(); }()).value());
  // A worker of any runtime refuses, its own or another's: no deadlock.
  for (const auto& target : {rt, other}) {
    auto r = rt->block_on(nested_block_on(target));
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_NE(r->error().text.find("runtime worker"), std::string::npos);
  }
}

Task<void> hold_until_destroyed(AsyncMutex<int>& m, std::atomic<int>& held) {
  auto guard = co_await m.lock();
  held = 1;
  co_await sleep(1h);
}
Task<void> wait_forever(OneshotReceiver<int> rx, std::atomic<int>& waiting) {
  waiting = 1;
  (void)co_await rx.recv();
}

TEST(Runtime, ShutdownDestroysPendingTasksReleasingTheirGuardsAndChannelEnds) {
  AsyncMutex<int> mutex;
  std::atomic<int> held{0}, waiting{0};
  auto [tx, rx] = oneshot<int>();
  auto rt = make_runtime();
  rt->spawn(hold_until_destroyed(mutex, held));
  rt->spawn(wait_forever(std::move(rx), waiting));
  while (held == 0 || waiting == 0) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(mutex.try_lock().has_value());
  rt->shutdown();
  rt->shutdown();  // idempotent
  EXPECT_TRUE(mutex.try_lock().has_value());
  auto back = std::move(tx).send(3);  // the receiver went with its task
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error(), 3);
  // After shutdown nothing runs and nothing waits.
  EXPECT_FALSE(rt->block_on([]() -> Task<int> { co_return 1; }()).has_value());
  rt->spawn(throwing_task("never runs"));
}

Task<void> receive_forever(MpscReceiver<int> rx, std::atomic<int>& parked) {
  ++parked;
  (void)co_await rx.recv();
}
Task<void> hold_sender_forever(MpscSender<int> tx, std::shared_ptr<Notify> never, std::atomic<int>& parked) {
  ++parked;
  co_await never->notified();
  (void)tx;
}

// A runtime dropped with a joined room client's loops still parked: one task
// holds a queue's sender while another waits on its receiver. Destroying them
// in either order must not wake the receiver's wait once its operation is
// gone (it crashed).
TEST(Runtime, ShutdownWithAParkedReceiverAndItsSendersTask) {
  for (int i = 0; i < 40; ++i) {
    std::atomic<int> parked{0};
    auto never = std::make_shared<Notify>();
    auto rt = make_runtime();
    for (int k = 0; k < 4; ++k) {
      auto [tx, rx] = mpsc<int>(4);
      rt->spawn(receive_forever(std::move(rx), parked));
      rt->spawn(hold_sender_forever(std::move(tx), never, parked));
    }
    // Started is parked by the time the workers are joined: a worker ends
    // its run only between handlers.
    while (parked < 8) std::this_thread::sleep_for(1ms);
    rt->shutdown();
  }
}

Task<void> drop_last_owner(std::shared_ptr<Runtime>& slot, std::atomic<bool>& go, std::atomic<bool>& done) {
  while (!go) co_await sleep(1ms);  // the spawning call has returned
  auto mine = std::move(slot);
  mine.reset();  // ~Runtime on its own worker
  done = true;
  co_return;
}

// Names of this process's threads that start with `prefix`. Threads end
// while this reads, so a vanished entry is simply not listed.
std::vector<std::string> threads_named_from(std::string_view prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream in(it->path() / "comm");
    std::string name;
    if (std::getline(in, name) && name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}

TEST(Runtime, LastOwnerDroppedOnItsOwnWorkerDoesNotJoinItself) {
  std::atomic<bool> go{false}, done{false};
  std::shared_ptr<Runtime> slot = make_runtime("rt-self", 2);
  slot->spawn(drop_last_owner(slot, go, done));
  go = true;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(done);
  // The hand-off thread joins the workers and then ends itself; the
  // sanitizers must see every one of them gone.
  const auto gone_by = std::chrono::steady_clock::now() + 5s;
  std::vector<std::string> left = threads_named_from("rt-self");
  while (!left.empty() && std::chrono::steady_clock::now() < gone_by) {
    std::this_thread::sleep_for(1ms);
    left = threads_named_from("rt-self");
  }
  EXPECT_TRUE(left.empty()) << "still running: " << ::testing::PrintToString(left);
}

Task<std::pair<std::string, std::string>> blocking_round() {
  auto inside = co_await spawn_blocking([] { return util::current_thread_name(); });
  co_return std::pair{inside, util::current_thread_name()};
}
Task<int> blocking_throw() {
  co_return co_await spawn_blocking([]() -> int { throw std::runtime_error("blocking failed"); });
}

TEST(Runtime, SpawnBlockingRunsOnThePoolAndResumesOnTheCallersWorkers) {
  auto rt = make_runtime("rt-pool", 2);
  auto names = rt->block_on(blocking_round());
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(names->first, "teleop-blocking");
  EXPECT_EQ(names->second, "rt-pool");
  auto thrown = rt->block_on(blocking_throw());
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().text, "blocking failed");
  EXPECT_LE(util::BlockingPool::instance().threads(), util::BlockingPool::kMaxThreads);
}

TEST(Runtime, PoolStartsThreadsOnDemandUpToItsLimit) {
  util::BlockingPool pool("pool-test", 3);
  std::atomic<int> running{0}, done{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < 6; ++i) {
    util::BlockingPool::Job job = [&] {
      ++running;
      while (!release) std::this_thread::sleep_for(1ms);
      ++done;
    };
    ASSERT_TRUE(pool.submit(job));
  }
  while (running < 3) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool.threads(), 3u);
  release = true;
  while (done < 6) std::this_thread::sleep_for(1ms);
}

// Waits for its stop flag, as a transfer stalled on the far end does, and
// reports whether it saw the flag.
Task<std::expected<bool, TimedOut>> stalled_job(std::shared_ptr<std::atomic<bool>> stopped,
                                                std::chrono::milliseconds limit) {
  auto job = spawn_blocking_stoppable([stopped](const std::atomic<bool>& stop) {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!stop.load() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    stopped->store(stop.load());
    return stop.load();
  });
  co_return co_await timeout(std::move(job), limit);
}
Task<int> stoppable_plain() {
  co_return co_await spawn_blocking_stoppable([](const std::atomic<bool>& stop) { return stop.load() ? 0 : 7; });
}
Task<int> stoppable_throw() {
  co_return co_await spawn_blocking_stoppable([](const std::atomic<bool>&) -> int {
    throw std::runtime_error("stoppable failed");
  });
}

TEST(Runtime, SpawnBlockingStoppableIsStoppedByTheAwaitingOperationsCancellation) {
  auto rt = make_runtime("rt-stop", 2);
  EXPECT_EQ(rt->block_on(stoppable_plain()).value(), 7);
  auto thrown = rt->block_on(stoppable_throw());
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().text, "stoppable failed");

  // A time limit abandons the wait: the job returns because it saw its
  // flag, not because it gave up by itself, and the caller resumes only
  // after it returned.
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto r = rt->block_on(stalled_job(stopped, 50ms));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, std::unexpected(TimedOut{}));
  EXPECT_TRUE(stopped->load());
}

Task<std::expected<void, TimedOut>> timed(std::chrono::milliseconds work, std::chrono::milliseconds limit) {
  co_return co_await timeout(sleep(work), limit);
}

TEST(Runtime, TimeoutGivesTimedOutOnlyWhenTimeRunsOut) {
  auto rt = make_runtime();
  EXPECT_TRUE(rt->block_on(timed(1ms, 5s)).value().has_value());
  const auto start = std::chrono::steady_clock::now();
  auto r = rt->block_on(timed(1h, 20ms)).value();
  EXPECT_FALSE(r.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // the loser was cancelled
}

Task<int> wait_token(CancellationToken t) {
  co_await t.cancelled();
  co_return 1;
}

Task<void> park_until(std::shared_ptr<Notify> wake, std::atomic<int>& parked, bool then_throw) {
  ++parked;
  co_await wake->notified();
  if (then_throw) throw std::runtime_error("ends by throwing");
}
Task<void> park_until_cancelled(CancellationToken token, std::atomic<int>& parked) {
  ++parked;
  co_await token.cancelled();
}
Task<void> park_on_timer(std::atomic<int>& parked) {
  ++parked;
  co_await sleep(24h);
}

// The live count follows each task from its spawn to its end however it
// ends: it finishes, it throws, its wait is cancelled, its operation is
// cancelled through the slot it was spawned with, or shutdown destroys it
// unrun. Tasks on a strand count on the runtime beneath it, and each runtime
// counts only its own.
TEST(Runtime, LiveTasksFollowsEachTaskUntilItEnds) {
  util::log::set_filter("off");
  auto rt = make_runtime("rt-live", 2);
  auto other = make_runtime("rt-other", 1);
  const auto count_is = [](const std::shared_ptr<Runtime>& r, std::size_t n) {
    return testsupport::wait_until([&] { return r->live_tasks() == n; }, 10s);
  };
  EXPECT_EQ(rt->live_tasks(), 0u);

  std::atomic<int> parked{0};
  std::vector<std::shared_ptr<Notify>> wakes;
  for (int i = 0; i < 4; ++i) {
    wakes.push_back(std::make_shared<Notify>());
    rt->spawn(park_until(wakes.back(), parked, /*then_throw=*/i == 3));
  }
  CancellationToken token;
  auto strand = asio::make_strand(rt->executor());
  for (int i = 0; i < 3; ++i) spawn_detached(strand, park_until_cancelled(token.child(), parked));
  asio::cancellation_signal signal;
  spawn_detached(strand, park_on_timer(parked), signal.slot());
  std::atomic<int> parked_elsewhere{0};
  spawn_detached(other->executor(), park_on_timer(parked_elsewhere));
  ASSERT_TRUE(testsupport::wait_until([&] { return parked == 8 && parked_elsewhere == 1; }, 10s));
  EXPECT_EQ(rt->live_tasks(), 8u);
  EXPECT_EQ(other->live_tasks(), 1u);

  wakes[0]->notify_one();
  wakes[1]->notify_one();
  EXPECT_TRUE(count_is(rt, 6));
  wakes[3]->notify_one();  // its exception ends it
  EXPECT_TRUE(count_is(rt, 5));
  token.cancel();
  EXPECT_TRUE(count_is(rt, 2));
  asio::post(strand, [&signal] { signal.emit(asio::cancellation_type::terminal); });
  EXPECT_TRUE(count_is(rt, 1));
  EXPECT_EQ(other->live_tasks(), 1u);

  // One still parked, and one spawned that never ran: shutdown ends both.
  rt->spawn(park_until(wakes[2], parked, false));
  rt->shutdown();
  EXPECT_EQ(rt->live_tasks(), 0u);
  rt->spawn(park_until(wakes[2], parked, false));  // refused after shutdown, not counted
  EXPECT_EQ(rt->live_tasks(), 0u);
  other->shutdown();
  EXPECT_EQ(other->live_tasks(), 0u);
  // A detached task handed to a shut-down runtime's executor waits, unrun,
  // until the runtime goes; its count must still be there when it does.
  spawn_detached(other->executor(), park_on_timer(parked_elsewhere));
  other.reset();

  // A context no runtime made is left alone.
  asio::io_context plain;
  std::atomic<int> parked_plain{0};
  spawn_detached(plain.get_executor(), park_on_timer(parked_plain));
  util::log::clear_filter();
}

TEST(CancellationTokenTest, ParentCancelsChildrenAndWakesEveryWaiterNotTheOtherWay) {
  auto rt = make_runtime();
  CancellationToken parent;
  auto child = parent.child();
  auto grandchild = child.child();
  auto sibling = parent.child();
  sibling.cancel();
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());
  std::atomic<int> woken{0};
  for (auto& t : {parent, child, grandchild, child}) {
    rt->spawn([](CancellationToken tok, std::atomic<int>& n) -> Task<void> {
      co_await tok.cancelled();
      ++n;
    }(t, woken));
  }
  CancellationToken clone = parent;
  clone.cancel();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (woken < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(woken, 4);
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_TRUE(parent.child().is_cancelled());  // made after: born cancelled
  EXPECT_EQ(rt->block_on(wait_token(grandchild)).value(), 1);
}

}  // namespace
}  // namespace teleop::rt::runtime_test
