/*
 * Each ping-pong iteration times one full round trip. The main thread bumps ping under the mutex
 * and waits until the peer copies it into pong, so one sample spans two wakeups and two lock
 * handoffs. Samples are sorted only once, after the loop.
 */
#pragma once
// What the runtime and WebSocket benchmarks share: latency percentiles as
// counters, and their anchor, a ping-pong between two threads through a mutex
// and condition variables.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace bench_anchor {

using Clock = std::chrono::steady_clock;

inline double micros_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

inline void report_percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  // The index never passes the last sample: 1000 samples give index 990, and 50 give 49.
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

inline void condition_variable_ping_pong(benchmark::State& state) {
  std::mutex m;
  std::condition_variable to_peer, to_main;
  int ping = 0, pong = 0;
  bool stop = false;
  std::thread peer([&] {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      // The predicate skips spurious wakeups; ping differing from pong is the only sign of a new
      // request.
      to_peer.wait(lock, [&] { return stop || ping != pong; });
      if (stop) return;
      pong = ping;
      to_main.notify_one();
    }
  });
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::unique_lock<std::mutex> lock(m);
    ++ping;
    to_peer.notify_one();
    // The wait releases the mutex so the peer can take it. t0 is read before locking, so any lock
    // contention is counted in the sample.
    to_main.wait(lock, [&] { return pong == ping; });
    lock.unlock();
    us.push_back(micros_since(t0));
  }
  {
    // Stop is set under the mutex so the peer cannot check its predicate, miss the flag and then
    // sleep forever.
    std::lock_guard<std::mutex> lock(m);
    stop = true;
  }
  to_peer.notify_one();
  peer.join();
  report_percentiles(state, us);
}

}  // namespace bench_anchor
