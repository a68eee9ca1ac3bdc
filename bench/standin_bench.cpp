// The stand-in room's own costs, for the hosted-path figures that run
// through it: the time from start() to its "ready" line, and one protoo
// request's round trip through it with the WebSocket client. The anchor is
// the in-process WebSocket echo in the same run, so the ratio is the
// stand-in's own share (a Node.js process, JSON parsing, a handler).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "hop_anchor.hpp"
#include "rt/runtime.hpp"
#include "rt/ws_client.hpp"
#include "standin.hpp"
#include "ws_test_server.hpp"

namespace {

using namespace teleop::rt;
using bench_anchor::Clock;
using bench_anchor::micros_since;
using bench_anchor::report_percentiles;

constexpr int kRounds = 500;

WsHeaders protoo_header() { return {{"Sec-WebSocket-Protocol", "protoo"}}; }

// One text frame out, one back, `kRounds` times; microseconds each.
Task<std::vector<double>> round_trips(std::string url, std::string frame) {
  std::vector<double> us;
  auto client = co_await WsClient::connect(url, protoo_header());
  if (!client) co_return us;
  client->set_tcp_no_delay(true);
  auto [reader, writer] = std::move(*client).split();
  bool ok = true;
  for (int r = 0; r < kRounds && ok; ++r) {
    const auto t0 = Clock::now();
    auto sent = co_await writer.send_text(frame);
    auto m = co_await reader.next();
    ok = sent.has_value() && m.has_value() && m->kind == WsMessage::Kind::Text;
    us.push_back(micros_since(t0));
  }
  if (!ok) us.clear();
  (void)co_await writer.close();
  co_return us;
}

const std::string kRequest = R"({"request":true,"id":7,"method":"connectWebRtcTransport","data":{"transportId":"t1"}})";

void BM_AnchorInProcessWsEcho(benchmark::State& state) {
  auto server = teleop::testsupport::WsTestServer::start();
  auto rt = *Runtime::start("bench-echo", 2);
  std::vector<double> all;
  for (auto _ : state) {
    auto us = rt->block_on(round_trips(server->url(), kRequest));
    if (!us || us->empty()) return state.SkipWithError("echo failed");
    all.insert(all.end(), us->begin(), us->end());
  }
  report_percentiles(state, all);
}
BENCHMARK(BM_AnchorInProcessWsEcho)->UseRealTime()->Iterations(4)->Unit(benchmark::kMillisecond);

void BM_StandinRequestRoundTrip(benchmark::State& state) {
  teleop::testsupport::StandinServer standin;
  if (auto r = standin.start(); !r) return state.SkipWithError(r.error().c_str());
  auto rt = *Runtime::start("bench-standin", 2);
  std::vector<double> all;
  for (auto _ : state) {
    auto us = rt->block_on(round_trips(standin.ws_url(teleop::testsupport::fresh_room_id(), "bench"), kRequest));
    if (!us || us->empty()) return state.SkipWithError("round trip failed");
    all.insert(all.end(), us->begin(), us->end());
  }
  report_percentiles(state, all);
}
BENCHMARK(BM_StandinRequestRoundTrip)->UseRealTime()->Iterations(4)->Unit(benchmark::kMillisecond);

// start() to "ready", 20 starts; each iteration is one start.
void BM_StandinStartToReady(benchmark::State& state) {
  std::vector<double> us;
  for (auto _ : state) {
    teleop::testsupport::StandinServer standin;
    const auto t0 = Clock::now();
    if (auto r = standin.start(); !r) return state.SkipWithError(r.error().c_str());
    us.push_back(micros_since(t0));
    state.PauseTiming();
    standin.stop();
    state.ResumeTiming();
  }
  report_percentiles(state, us);
}
BENCHMARK(BM_StandinStartToReady)->UseRealTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
