// The runtime's primitives under real threads (run under ThreadSanitizer in
// CI): producers and consumers on different threads, contention, wake-ups
// from plain threads and cancellation races.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "rt/async_lock.hpp"
#include "rt/broadcast.hpp"
#include "rt/cancellation.hpp"
#include "rt/mpsc.hpp"
#include "rt/notify.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "rt/wake.hpp"

namespace teleop::rt::threads_test {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

std::shared_ptr<Runtime> make_runtime(std::size_t workers = 4) {
  auto rt = Runtime::start("rt-threads", workers);
  EXPECT_TRUE(rt.has_value());
  return *rt;
}

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

Task<std::uint64_t> sum_all(MpscReceiver<std::uint64_t> rx) {
  std::uint64_t sum = 0;
  while (auto v = co_await rx.recv()) sum += *v;
  co_return sum;
}

TEST(Threads, EightProducersIntoOneQueueLoseNothing) {
  // The full count when TELEOP_LONG_TESTS asks for it; CI (three builds,
  // one under ThreadSanitizer) runs a quarter.
  const bool full = std::getenv("TELEOP_LONG_TESTS") != nullptr;
  const std::uint64_t kProducers = 8, kItems = full ? 100000 : 25000;
  auto rt = make_runtime(4);
  auto [tx, rx] = mpsc<std::uint64_t>();
  std::vector<std::thread> producers;
  for (std::uint64_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([tx = tx, p, kItems] {
      for (std::uint64_t i = 1; i <= kItems; ++i) ASSERT_TRUE(tx.send(p * kItems + i).has_value());
    });
  }
  { auto mine = std::move(tx); }  // the producers hold the last senders
  auto sum = rt->block_on(sum_all(std::move(rx)));
  for (auto& t : producers) t.join();
  const std::uint64_t n = kProducers * kItems;
  EXPECT_EQ(sum.value(), n * (n + 1) / 2);
}

struct Tally {
  std::atomic<std::uint64_t> items{0}, lost{0}, last{0};
  std::atomic<bool> closed{false}, out_of_order{false};
};

Task<void> count(BroadcastReceiver<std::uint64_t> rx, Tally& t, std::chrono::microseconds pause) {
  for (;;) {
    auto r = co_await rx.recv();
    if (!r) {
      if (auto* l = std::get_if<Lagged>(&r.error())) {
        t.lost += l->missed;
        continue;
      }
      t.closed = true;
      co_return;
    }
    if (**r <= t.last) t.out_of_order = true;
    t.last = **r;
    ++t.items;
    if (pause.count() > 0) co_await sleep(pause);
  }
}

TEST(Threads, BroadcastSlowReceiverLagCountsAddUpAndFastOnesMissNothing) {
  constexpr std::uint64_t kItems = 3000;
  auto rt = make_runtime(4);
  auto [tx, first] = broadcast<std::uint64_t>(16);
  Tally fast1, fast2, slow;
  rt->spawn(count(tx.subscribe(), fast1, 0us));
  rt->spawn(count(tx.subscribe(), fast2, 0us));
  rt->spawn(count(tx.subscribe(), slow, 200us));
  { auto drop = std::move(first); }
  ASSERT_TRUE(eventually([&] { return tx.receiver_count() == 3; }));
  std::thread producer([&, tx = std::move(tx)]() mutable {
    for (std::uint64_t i = 1; i <= kItems; ++i) {
      EXPECT_EQ(tx.send(i), 3u);
      // Paced by the fast receivers only: they never fall 16 behind.
      while (fast1.items + 8 < i || fast2.items + 8 < i) std::this_thread::yield();
    }
  });
  producer.join();
  ASSERT_TRUE(eventually([&] { return fast1.closed && fast2.closed && slow.closed; }));
  for (Tally* t : {&fast1, &fast2}) {
    EXPECT_EQ(t->items, kItems);
    EXPECT_EQ(t->lost, 0u);
  }
  EXPECT_GT(slow.lost, 0u);
  EXPECT_EQ(slow.items + slow.lost, kItems);
  for (Tally* t : {&fast1, &fast2, &slow}) EXPECT_FALSE(t->out_of_order);
}

Task<void> add_under_lock(AsyncMutex<std::uint64_t>& m, int rounds, std::atomic<int>& done) {
  for (int i = 0; i < rounds; ++i) {
    auto g = co_await m.lock();
    const auto v = *g;
    if (i % 3 == 0) co_await sleep(0ms);  // hold it across a suspension now and then
    *g = v + 1;
  }
  ++done;
}

TEST(Threads, SixtyFourCoroutinesContendForOneMutexAndTheCountIsExact) {
  constexpr int kTasks = 64, kRounds = 200;
  auto rt = make_runtime(4);
  AsyncMutex<std::uint64_t> m(0);
  std::atomic<int> done{0};
  for (int t = 0; t < kTasks; ++t) rt->spawn(add_under_lock(m, kRounds, done));
  ASSERT_TRUE(eventually([&] { return done == kTasks; }));
  EXPECT_EQ(**m.try_lock(), static_cast<std::uint64_t>(kTasks * kRounds));
}

Task<void> take_in_turn(AsyncMutex<std::vector<int>>& m, int id) {
  auto g = co_await m.lock();
  g->push_back(id);
}

TEST(Threads, MutexServesQueuedWaitersInOrder) {
  auto rt = make_runtime(4);
  AsyncMutex<std::vector<int>> m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  for (int id = 0; id < 32; ++id) {
    rt->spawn(take_in_turn(m, id));
    ASSERT_TRUE(eventually([&] { return m.waiting() == static_cast<std::size_t>(id + 1); }));
  }
  { auto release = std::move(*held); }
  held.reset();
  ASSERT_TRUE(eventually([&] { return m.waiting() == 0 && m.try_lock().has_value(); }));
  std::vector<int> want(32);
  for (int i = 0; i < 32; ++i) want[i] = i;
  EXPECT_EQ(**m.try_lock(), want);
}

Task<void> read_then_note(AsyncRwLock<int>& l, std::atomic<int>& readers) {
  auto g = co_await l.read();
  ++readers;
  while (readers < 2) co_await sleep(1ms);  // both readers hold it at once
}

TEST(Threads, RwLockLetsReadersShareAndAWriterWaitsItsTurn) {
  auto rt = make_runtime(4);
  AsyncRwLock<int> l(0);
  std::atomic<int> readers{0};
  rt->spawn(read_then_note(l, readers));
  rt->spawn(read_then_note(l, readers));
  ASSERT_TRUE(eventually([&] { return readers == 2; }));
  auto w = rt->block_on([](AsyncRwLock<int>& lock) -> Task<int> {
    auto g = co_await lock.write();
    *g = 5;
    co_return *g;
  }(l));
  EXPECT_EQ(w.value(), 5);
  EXPECT_EQ(**l.try_read(), 5);
}

Task<int> notified_twice(Notify& n, std::atomic<int>& phase) {
  co_await n.notified();
  phase = 1;
  while (phase != 2) std::this_thread::sleep_for(1ms);  // busy: signals arrive meanwhile
  co_await n.notified();  // the remembered signal
  auto third = co_await timeout(n.notified(), 50ms);
  co_return third.has_value() ? 2 : 1;
}

TEST(Threads, NotifyFromAPlainThreadRemembersOneSignalWhileTheTaskIsBusy) {
  auto rt = make_runtime(2);
  Notify n;
  std::atomic<int> phase{0};
  std::thread signaller([&] {
    n.notify_one();
    while (phase != 1) std::this_thread::sleep_for(1ms);
    n.notify_one();
    n.notify_one();
    n.notify_one();
    phase = 2;
  });
  auto wakeups = rt->block_on(notified_twice(n, phase));
  signaller.join();
  EXPECT_EQ(wakeups.value(), 1);  // exactly one wake-up followed the busy spell
}

Task<int> race_branches(OneshotReceiver<int> rx, CancellationToken token) {
  auto r = co_await (rx.recv() || token.cancelled());
  co_return static_cast<int>(r.index());
}
Task<int> race(OneshotReceiver<int> rx, CancellationToken token) {
  auto op = race_branches(std::move(rx), std::move(token));
  co_return co_await on_strand(std::move(op));
}

TEST(Threads, CancellationRacingACompletionLetsExactlyOneBranchWin) {
  auto rt = make_runtime(4);
  int wins[2] = {0, 0};
  for (int i = 0; i < 200; ++i) {
    auto [tx, rx] = oneshot<int>();
    CancellationToken token;
    std::thread sender([tx = std::move(tx)]() mutable { (void)std::move(tx).send(1); });
    std::thread canceller([token] { token.cancel(); });
    auto winner = rt->block_on(race(std::move(rx), token));
    sender.join();
    canceller.join();
    ASSERT_TRUE(winner.has_value());
    ++wins[winner.value()];
  }
  EXPECT_EQ(wins[0] + wins[1], 200);
}

Task<int> keep_or_cancel(MpscReceiver<int>& rx, CancellationToken token) {
  auto r = co_await (rx.recv() || token.cancelled());
  co_return r.index() == 0 ? 1 : 0;
}
Task<int> keep_or_cancel_on_strand(MpscReceiver<int>& rx, CancellationToken token) {
  auto op = keep_or_cancel(rx, std::move(token));
  co_return co_await on_strand(std::move(op));
}

TEST(Threads, ReceiveThatLosesASelectOnAStrandLeavesTheItemQueued) {
  auto rt = make_runtime(4);
  auto [tx, rx] = mpsc<int>();
  CancellationToken token;
  token.cancel();
  // Both branches are ready at once; whichever wins, the item is either
  // taken by the winning receive or still queued.
  int taken_total = 0;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(tx.send(i).has_value());
    const int taken = rt->block_on(keep_or_cancel_on_strand(rx, token)).value();
    taken_total += taken;
    if (taken == 0) {
      EXPECT_EQ(rx.try_recv(), std::optional<int>(i));
    }
    EXPECT_FALSE(rx.try_recv().has_value());
  }
  EXPECT_GT(taken_total, 0);
}

Task<void> wait_lock(AsyncMutex<int>& m, std::atomic<int>& started) {
  ++started;
  auto g = co_await m.lock();
}

TEST(Threads, DestroyedWaitersLeaveNoPermitBehind) {
  AsyncMutex<int> m;
  auto held = m.try_lock();
  std::atomic<int> started{0};
  {
    auto rt = make_runtime(4);
    for (int i = 0; i < 8; ++i) rt->spawn(wait_lock(m, started));
    ASSERT_TRUE(eventually([&] { return m.waiting() == 8; }));
  }  // the runtime and its waiting tasks are gone
  EXPECT_EQ(m.waiting(), 0u);
  held.reset();
  EXPECT_TRUE(m.try_lock().has_value());  // free, not granted to a ghost
}

Task<void> keep_waiting(Notify& n, std::atomic<int>& wakes) {
  for (;;) {
    co_await n.notified();
    ++wakes;
  }
}

// A runtime's teardown abandons its parked receives while plain threads
// (a media stack's callbacks, a host) go on signalling them: a wake-up that
// raced the teardown once completed a receive being freed.
TEST(Threads, WakeUpsFromAPlainThreadRacingShutdownAreSafe) {
  constexpr int kWaiters = 8;
  std::vector<Notify> notifies(kWaiters);
  for (int round = 0; round < 100; ++round) {
    std::atomic<int> wakes{0};
    auto rt = make_runtime(2);
    for (auto& n : notifies) rt->spawn(keep_waiting(n, wakes));
    // Stopped and joined however the round ends, an assertion included.
    std::jthread signaller([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        for (auto& n : notifies) n.notify_one();
      }
    });
    ASSERT_TRUE(eventually([&] { return wakes.load() >= kWaiters; }));
    rt.reset();  // shut down while the signaller runs
  }
}

Task<std::shared_ptr<void>> keepalive_of_this_runtime() { co_return detail::current_runtime_keepalive(); }

// Each holds its runtime's context, as a peer connection's tasks do: a
// completion left queued once the teardown emptied the queues would keep the
// context for ever (LeakSanitizer), since only its destruction frees it.
Task<void> block_repeatedly(std::atomic<int>& done) {
  const auto keep = detail::current_runtime_keepalive();
  for (;;) {
    co_await spawn_blocking([] { std::this_thread::yield(); });
    ++done;
  }
}
Task<void> block_stoppably_repeatedly(std::atomic<int>& done) {
  const auto keep = detail::current_runtime_keepalive();
  for (;;) {
    co_await spawn_blocking_stoppable([](const std::atomic<bool>&) { std::this_thread::yield(); });
    ++done;
  }
}

// A runtime's teardown empties its scheduler's and strands' queues without
// the lock a post takes, while plain threads go on posting to it: a media
// stack's callbacks onto a strand, the blocking pool handing back its jobs'
// results. A post racing the teardown pushed onto a queue being emptied.
TEST(Threads, PostsFromPlainThreadsAndBlockingCompletionsRacingShutdownAreSafe) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> progress{0};
    auto rt = make_runtime(2);
    auto keep = rt->block_on(keepalive_of_this_runtime());
    ASSERT_TRUE(keep.has_value());
    auto& gate = detail::wake_gate(rt->executor());
    {
      auto strand = asio::make_strand(rt->executor());
      for (int i = 0; i < 2; ++i) {
        rt->spawn(block_repeatedly(progress));
        rt->spawn(block_stoppably_repeatedly(progress));
      }
      std::jthread poster([&gate, &progress, strand](std::stop_token stop) {
        while (!stop.stop_requested()) detail::post_from_outside(gate, strand, [&progress] { ++progress; });
      });
      ASSERT_TRUE(eventually([&] { return progress.load() >= 200; }));
      rt.reset();  // shut down while both go on
    }
    keep->reset();
  }
}

struct SetOnUnwind {
  std::shared_ptr<std::atomic<bool>> flag;
  ~SetOnUnwind() { flag->store(true); }
};

Task<void> shut_down_from_its_job(Runtime* rt, std::shared_ptr<std::atomic<bool>> unwound) {
  const SetOnUnwind guard{std::move(unwound)};
  const auto keep = detail::current_runtime_keepalive();
  auto job = spawn_blocking([rt] { rt->shutdown(); });
  co_await std::move(job);
  ADD_FAILURE() << "resumed on a runtime that was shut down";
}

// A job may shut down the runtime that waits for it (a disconnect run on the
// blocking pool): the teardown does not wait for that job, and its result,
// handed back after the teardown, goes with the coroutine that waited for it
// instead of staying queued with the context it holds.
TEST(Threads, AJobThatShutsItsOwnRuntimeDownEndsItsWaiter) {
  auto unwound = std::make_shared<std::atomic<bool>>(false);
  auto rt = make_runtime(2);
  rt->spawn(shut_down_from_its_job(rt.get(), unwound));
  EXPECT_TRUE(eventually([&] { return unwound->load(); }));
}

// The jobs are named: GCC 12 destroys a temporary of the co_await twice
// when the frame is destroyed there.
Task<void> wait_in_stoppable_job(std::shared_ptr<std::atomic<bool>> started, std::shared_ptr<std::atomic<int>> ended) {
  auto job = spawn_blocking_stoppable([started, ended](const std::atomic<bool>& stop) {
    started->store(true);
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!stop.load() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    ended->store(stop.load() ? 1 : 2);
  });
  co_await std::move(job);
}

Task<void> wait_in_job(std::shared_ptr<std::atomic<bool>> started, std::shared_ptr<std::atomic<bool>> release,
                       std::shared_ptr<std::atomic<bool>> unwound) {
  const SetOnUnwind guard{std::move(unwound)};
  auto job = spawn_blocking([started, release] {
    started->store(true);
    while (!release->load()) std::this_thread::sleep_for(1ms);
  });
  co_await std::move(job);
}

// Shutdown asks a stoppable job its tasks wait for to stop and lets it end
// first; a job that does not stop is waited for only so long, and its
// waiting coroutine stays whole until the job ends, then goes.
TEST(Threads, ShutdownStopsBlockingJobsAndWaitsForThemForAWhile) {
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<int>>(0);  // 1: saw its stop, 2: gave up
  auto rt = make_runtime(2);
  rt->spawn(wait_in_stoppable_job(started, ended));
  ASSERT_TRUE(eventually([&] { return started->load(); }));
  rt->shutdown();
  EXPECT_EQ(ended->load(), 1);

  started->store(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto unwound = std::make_shared<std::atomic<bool>>(false);
  rt = make_runtime(2);
  rt->spawn(wait_in_job(started, release, unwound));
  ASSERT_TRUE(eventually([&] { return started->load(); }));
  rt->shutdown();  // returns with the job still running
  EXPECT_FALSE(unwound->load());
  release->store(true);
  EXPECT_TRUE(eventually([&] { return unwound->load(); }));
}

}  // namespace
}  // namespace teleop::rt::threads_test
