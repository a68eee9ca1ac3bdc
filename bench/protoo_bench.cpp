

// The signalling client's round trips over loopback. A protoo request and
// its answer through `SignalingClient`, against an in-process responder on
// the WebSocket test server that answers every request with
// {"response":true,"id":…,"ok":true,"data":{}}; the anchor is the raw
// WebSocket echo of a frame of the request's size in the same run, so the
// ratio is the client's own share (id draw, pending table, queue, writer and
// reader tasks, JSON). Also: 64 requests in flight, ten requests sent back to
// back with Nagle's algorithm on (as the client has it) and with TCP_NODELAY
// (for the measurement only), and the round trip against the Node stand-in,
// for information. Heap allocations per request are counted over an early
// and a late window of one connection, to show they do not grow.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "hop_anchor.hpp"
#include "rt/runtime.hpp"
#include "rt/ws_client.hpp"
#include "sdk/signalling/signaling_client.hpp"
#include "standin.hpp"
#include "support/alloc_count.hpp"
#include "ws_test_server.hpp"

namespace {

using namespace teleop;
using namespace teleop::rt;
using bench_anchor::Clock;
using bench_anchor::micros_since;
using bench_anchor::report_percentiles;
using sdk::SignalingClient;
using sdk::SignalingOptions;

constexpr int kRounds = 2000;
const std::string kMethod = "connectWebRtcTransport";
const nlohmann::json kData = {{"transportId", "t1"}};

// {"response":true,"id":ID,"ok":true,"data":{}} for the request's id.
std::string respond(const std::string& request) {
  static constexpr std::string_view kKey = R"("id":)";
  const auto at = request.find(kKey);
  if (at == std::string::npos) return "{}";
  const auto start = at + kKey.size();
  const auto end = request.find(',', start);
  return R"({"response":true,"id":)" + request.substr(start, end - start) + R"(,"ok":true,"data":{}})";
}

std::unique_ptr<testsupport::WsTestServer> responder() {
  testsupport::WsTestServerOptions o;
  o.script = {{testsupport::WsStep::Kind::Respond}};
  o.respond = respond;
  return testsupport::WsTestServer::start(std::move(o));
}

// A frame of the request's size (a ten-digit id).
std::string request_sized_frame() { return sdk::protoo_ws::write_request(4000000000u, kMethod, kData); }

using Halves = std::pair<WsReader, WsWriter>;

Task<std::optional<Halves>> open_echo(std::string url) {
  auto client = co_await WsClient::connect(url);
  if (!client) co_return std::nullopt;
  co_return std::move(*client).split();
}

Task<std::vector<double>> echo_rounds(Halves& ws, std::string frame, int rounds) {
  std::vector<double> us;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    auto sent = co_await ws.second.send_text(frame);
    auto m = co_await ws.first.next();
    if (!sent || !m || m->kind != WsMessage::Kind::Text) {
      us.clear();
      break;
    }
    us.push_back(micros_since(t0));
  }
  co_return us;
}

Task<std::vector<double>> request_rounds(std::shared_ptr<SignalingClient> c, int rounds) {
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(rounds));
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    auto a = co_await c->request(kMethod, kData);
    if (!a) {
      us.clear();
      break;
    }
    us.push_back(micros_since(t0));
  }
  co_return us;
}

std::shared_ptr<SignalingClient> open(Runtime& rt, const std::string& url, SignalingOptions o = {}) {
  auto c = rt.block_on(SignalingClient::connect(url, std::move(o)));
  if (!c || !*c) return nullptr;
  return **c;
}

// The anchor (raw echo) and the protoo round trip in alternating blocks of
// 100 on two standing connections, so that both see the same load.
void BM_ProtooRoundTrip(benchmark::State& state) {
  constexpr int kBlock = 100;
  auto echo_server = testsupport::WsTestServer::start();
  auto server = responder();
  auto rt = *Runtime::start("bench-protoo", 4);
  std::vector<double> anchor, all;
  double early = 0, late = 0;
  for (auto _ : state) {
    auto echo = rt->block_on(open_echo(echo_server->url()));
    auto c = open(*rt, server->url("/?roomId=r&peerId=p&secret=s"));
    if (!echo || !*echo || !c) return state.SkipWithError("connect failed");
    (void)rt->block_on(request_rounds(c, kBlock));  // warm-up
    (void)rt->block_on(echo_rounds(**echo, request_sized_frame(), kBlock));
    std::uint64_t served = 0;
    for (int b = 0; b < kRounds / kBlock; ++b) {
      auto e = rt->block_on(echo_rounds(**echo, request_sized_frame(), kBlock));
      const auto a0 = g_allocs.load();
      auto us = rt->block_on(request_rounds(c, kBlock));
      // Allocations per request in the first block and the last: the same
      // when nothing grows with the number served.
      const double per = static_cast<double>(g_allocs.load() - a0) / kBlock;
      if (b == 0) early = per;
      late = per;
      if (!e || e->empty() || !us || us->empty()) return state.SkipWithError("round trip failed");
      anchor.insert(anchor.end(), e->begin(), e->end());
      all.insert(all.end(), us->begin(), us->end());
      served += kBlock;
    }
    c->close();
    (void)rt->block_on(echo->value().second.close());
    state.counters["requests_served"] = static_cast<double>(served);
  }
  report_percentiles(state, all);
  std::vector<double> anchor_sorted = anchor;
  std::sort(anchor_sorted.begin(), anchor_sorted.end());
  const double a50 = anchor_sorted[anchor_sorted.size() / 2];
  const double a99 = anchor_sorted[std::min(anchor_sorted.size() - 1, anchor_sorted.size() * 99 / 100)];
  state.counters["anchor_p50_us"] = a50;
  state.counters["anchor_p99_us"] = a99;
  state.counters["ratio_p50"] = state.counters["p50_us"] / a50;
  state.counters["ratio_p99"] = state.counters["p99_us"] / a99;
  state.counters["allocs_per_req_first"] = early;
  state.counters["allocs_per_req_last"] = late;
}
BENCHMARK(BM_ProtooRoundTrip)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// 64 tasks, each with one request in flight at a time.
void BM_Protoo64InFlight(benchmark::State& state) {
  constexpr int kTasks = 64, kEach = 100;
  auto server = responder();
  auto rt = *Runtime::start("bench-flight", 4);
  std::vector<double> all;
  double rps = 0;
  for (auto _ : state) {
    auto c = open(*rt, server->url());
    if (!c) return state.SkipWithError("connect failed");
    std::vector<std::future<std::vector<double>>> tasks;
    const auto t0 = Clock::now();
    for (int t = 0; t < kTasks; ++t) tasks.push_back(asio::co_spawn(rt->executor(), request_rounds(c, kEach), asio::use_future));
    for (auto& t : tasks) {
      auto us = t.get();
      if (us.size() != kEach) return state.SkipWithError("request failed");
      all.insert(all.end(), us.begin(), us.end());
    }
    rps = kTasks * kEach / (micros_since(t0) / 1e6);
    c->close();
  }
  report_percentiles(state, all);
  state.counters["requests_per_s"] = rps;
}
BENCHMARK(BM_Protoo64InFlight)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Ten requests queued at once; the time until the last answer.
void ten_back_to_back(benchmark::State& state, bool no_delay) {
  auto server = responder();
  auto rt = *Runtime::start("bench-ten", 4);
  auto c = open(*rt, server->url(), {.tcp_no_delay = no_delay});
  if (!c) return state.SkipWithError("connect failed");
  std::vector<double> all;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::vector<std::future<SignalingClient::Outcome>> ten;
    for (int i = 0; i < 10; ++i) ten.push_back(asio::co_spawn(rt->executor(), c->request(kMethod, kData), asio::use_future));
    for (auto& f : ten) {
      if (!f.get()) return state.SkipWithError("request failed");
    }
    all.push_back(micros_since(t0));
  }
  c->close();
  report_percentiles(state, all);
}
void BM_TenBackToBackNagle(benchmark::State& state) { ten_back_to_back(state, false); }
void BM_TenBackToBackNoDelay(benchmark::State& state) { ten_back_to_back(state, true); }
BENCHMARK(BM_TenBackToBackNagle)->UseRealTime()->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TenBackToBackNoDelay)->UseRealTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

void BM_StandinProtooRoundTrip(benchmark::State& state) {
  testsupport::StandinServer standin;
  if (auto r = standin.start(); !r) return state.SkipWithError(r.error().c_str());
  auto rt = *Runtime::start("bench-standin", 4);
  std::vector<double> all;
  for (auto _ : state) {
    auto c = open(*rt, standin.ws_url(testsupport::fresh_room_id(), "bench"));
    if (!c) return state.SkipWithError("connect failed");
    auto us = rt->block_on(request_rounds(c, 500));
    c->close();
    if (!us || us->empty()) return state.SkipWithError("request failed");
    all.insert(all.end(), us->begin(), us->end());
  }
  report_percentiles(state, all);
}
BENCHMARK(BM_StandinProtooRoundTrip)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
