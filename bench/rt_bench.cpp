// The runtime's cross-thread paths: a plain thread's round trip through a
// queue and a one-shot, and a broadcast to three receivers. Anchors: the same
// hop and fan-out with std::condition_variable, measured in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "rt/broadcast.hpp"
#include "rt/mpsc.hpp"
#include "rt/oneshot.hpp"
#include "hop_anchor.hpp"
#include "support/alloc_count.hpp"
#include "rt/runtime.hpp"


namespace {

using namespace teleop::rt;
using bench_anchor::Clock;
using bench_anchor::micros_since;
using bench_anchor::report_percentiles;

void BM_HopAnchorConditionVariable(benchmark::State& state) { bench_anchor::condition_variable_ping_pong(state); }
BENCHMARK(BM_HopAnchorConditionVariable)->UseRealTime()->Iterations(20000);

struct Ask {
  std::uint64_t value;
  OneshotSender<std::uint64_t> reply;
};

Task<void> answer_all(MpscReceiver<Ask> rx) {
  while (auto ask = co_await rx.recv()) (void)std::move(ask->reply).send(ask->value + 1);
}

// A plain thread sends into a queue read by a coroutine, which answers
// through a one-shot; the thread waits with block_on.
void BM_HopQueueAndOneshot(benchmark::State& state) {
  auto rt = *Runtime::start("bench-rt", 4);
  auto [tx, rx] = mpsc<Ask>();
  rt->spawn(answer_all(std::move(rx)));
  std::vector<double> us;
  std::uint64_t i = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto [reply_tx, reply_rx] = oneshot<std::uint64_t>();
    (void)tx.send(Ask{++i, std::move(reply_tx)});
    auto r = rt->block_on(reply_rx.recv());
    benchmark::DoNotOptimize(r);
    us.push_back(micros_since(t0));
  }
  report_percentiles(state, us);
}
BENCHMARK(BM_HopQueueAndOneshot)->UseRealTime()->Iterations(20000);

// Anchor: three consumer threads, each with its own mutex-guarded queue.
void BM_FanOutAnchorThreeQueues(benchmark::State& state) {
  struct Q {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::shared_ptr<const std::uint64_t>> items;
    std::uint64_t seen = 0;
  };
  Q qs[3];
  std::atomic<bool> stop{false};
  std::vector<std::thread> consumers;
  for (auto& q : qs) {
    consumers.emplace_back([&q, &stop] {
      std::unique_lock<std::mutex> lock(q.m);
      for (;;) {
        q.cv.wait(lock, [&] { return stop || !q.items.empty(); });
        if (q.items.empty()) return;
        q.items.pop_front();
        ++q.seen;
      }
    });
  }
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto item = std::make_shared<const std::uint64_t>(++n);
    for (auto& q : qs) {
      std::lock_guard<std::mutex> lock(q.m);
      q.items.push_back(item);
      q.cv.notify_one();
    }
  }
  stop = true;
  for (auto& q : qs) {
    std::lock_guard<std::mutex> lock(q.m);
    q.cv.notify_one();
  }
  for (auto& t : consumers) t.join();
}
BENCHMARK(BM_FanOutAnchorThreeQueues)->UseRealTime();

struct Seen {
  std::atomic<std::uint64_t> items{0}, lost{0};
};

Task<void> consume(BroadcastReceiver<std::uint64_t> rx, Seen& seen) {
  for (;;) {
    auto r = co_await rx.recv();
    if (r) {
      seen.items.fetch_add(1, std::memory_order_relaxed);
    } else if (auto* l = std::get_if<Lagged>(&r.error())) {
      seen.lost.fetch_add(l->missed, std::memory_order_relaxed);
    } else {
      co_return;
    }
  }
}

// A plain thread broadcasts to three receiver coroutines (256 slots, as the
// room events); cost and heap allocations per item, receivers included.
void BM_BroadcastToThree(benchmark::State& state) {
  auto rt = *Runtime::start("bench-rt", 4);
  Seen seen[3];
  std::uint64_t sent = 0;
  {
    auto [tx, first] = broadcast<std::uint64_t>(256);
    for (auto& s : seen) rt->spawn(consume(tx.subscribe(), s));
    { auto drop = std::move(first); }
    while (tx.receiver_count() != 3) std::this_thread::yield();
    // Warm the coroutines' frame recycling before counting.
    for (int i = 0; i < 1000; ++i) tx.send(0);
    auto done = [&] {
      std::uint64_t total = 0;
      for (auto& s : seen) total += s.items + s.lost;
      return total;
    };
    while (done() != 3000) std::this_thread::yield();
    const std::uint64_t before = g_allocs.load();
    for (auto _ : state) {
      tx.send(++sent);
      // Keep the receivers within reach so that the figure is the delivery,
      // not lag bookkeeping.
      if (sent % 64 == 0)
        while (done() + 128 * 3 < 3 * (sent + 1000)) std::this_thread::yield();
    }
    while (done() != 3 * (sent + 1000)) std::this_thread::yield();
    state.counters["allocs_per_item"] = static_cast<double>(g_allocs.load() - before) / static_cast<double>(sent);
  }
  std::uint64_t lost = 0;
  for (auto& s : seen) lost += s.lost;
  state.counters["lagged_items"] = static_cast<double>(lost);
}
BENCHMARK(BM_BroadcastToThree)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
