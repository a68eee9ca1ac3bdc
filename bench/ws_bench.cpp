// WebSocket round trips over loopback against the in-process test server:
// one 200-byte text frame echoed, and ten sent back to back with Nagle's
// algorithm left on and with TCP_NODELAY. Anchor: a condition-variable
// ping-pong between two threads, in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hop_anchor.hpp"
#include "rt/runtime.hpp"
#include "rt/ws_client.hpp"
#include "ws_test_server.hpp"

namespace {

using namespace teleop::rt;
using bench_anchor::Clock;
using bench_anchor::micros_since;
using bench_anchor::report_percentiles;

void BM_WsAnchorConditionVariable(benchmark::State& state) { bench_anchor::condition_variable_ping_pong(state); }
BENCHMARK(BM_WsAnchorConditionVariable)->UseRealTime()->Iterations(20000);

// `burst` frames sent back to back, then as many echoes read; the time of each
// burst in microseconds.
Task<std::vector<double>> echo_rounds(std::string url, int rounds, int burst, bool no_delay) {
  std::vector<double> us;
  auto client = co_await WsClient::connect(url);
  if (!client) co_return us;
  if (no_delay) client->set_tcp_no_delay(true);
  auto [reader, writer] = std::move(*client).split();
  const std::string frame(200, 'x');
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    for (int i = 0; i < burst; ++i) (void)co_await writer.send_text(frame);
    for (int i = 0; i < burst; ++i) (void)co_await reader.next();
    us.push_back(micros_since(t0));
  }
  (void)co_await writer.close();
  co_return us;
}

void run_echo(benchmark::State& state, int burst, bool no_delay) {
  auto server = teleop::testsupport::WsTestServer::start();
  auto rt = *Runtime::start("bench-ws", 4);
  std::vector<double> all;
  for (auto _ : state) {
    auto us = rt->block_on(echo_rounds(server->url(), 200, burst, no_delay));
    if (!us || us->empty()) {
      state.SkipWithError("WebSocket echo failed");
      return;
    }
    all.insert(all.end(), us->begin(), us->end());
  }
  report_percentiles(state, all);
}

void BM_WsEcho200Bytes(benchmark::State& state) { run_echo(state, 1, false); }
BENCHMARK(BM_WsEcho200Bytes)->UseRealTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_WsTenBackToBackNagleOn(benchmark::State& state) { run_echo(state, 10, false); }
BENCHMARK(BM_WsTenBackToBackNagleOn)->UseRealTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_WsTenBackToBackNoDelay(benchmark::State& state) { run_echo(state, 10, true); }
BENCHMARK(BM_WsTenBackToBackNoDelay)->UseRealTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
