// Data-channel one-way latency through the stand-in's SFU: mini client A's
// send to mini client B's message handler, 64-byte messages at 1 kHz on the
// reliable and the unreliable lane, p50 and p99. Both are room clients: the
// message reaches B's handler as a room event, through B's event task. In the same run, the
// anchors: the same adapter between two peers joined directly (no SFU), and
// the SFU's own share (SCTP in to SCTP out) from its "stats" command. Runs 2 s
// per lane, 10 s with TELEOP_LONG set.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "hop_anchor.hpp"
#include "media/webrtc/webrtc.hpp"
#include "mini_room.hpp"
#include "rt/runtime.hpp"
#include "sdk/signalling/transport.hpp"
#include "support/stamped.hpp"
#include "standin.hpp"
#include "support/direct_pair.hpp"
#include "util/deployment.hpp"

namespace {

using namespace teleop;
using bench_anchor::Clock;
using namespace std::chrono_literals;

std::chrono::seconds run_length() { return std::getenv("TELEOP_LONG") != nullptr ? 10s : 2s; }

double pct(const std::vector<double>& v, int p) {
  return v.empty() ? 0.0 : v[std::min(v.size() - 1, v.size() * static_cast<std::size_t>(p) / 100)];
}

// Calls `send` once per millisecond for the run length; the count sent.
template <class F>
int paced(F send) {
  int sent = 0;
  const auto start = Clock::now();
  auto next = start;
  while (Clock::now() - start < run_length()) {
    if (send()) ++sent;
    next += 1ms;
    std::this_thread::sleep_until(next);
  }
  std::this_thread::sleep_for(300ms);
  return sent;
}

void report(benchmark::State& state, const char* prefix, const std::vector<double>& v) {
  state.counters[std::string(prefix) + "_p50_us"] = pct(v, 50);
  state.counters[std::string(prefix) + "_p99_us"] = pct(v, 99);
}

// The adapter's own figure: two peers joined directly.
std::vector<double> direct(const std::shared_ptr<rt::Runtime>& runtime, bool unreliable) {
  media::WebRtcApi api;
  media::RtcDataChannelInit init;
  if (unreliable) {
    init.ordered = false;
    init.max_retransmits = 0;
  }
  auto pair = teleop_bench::open_channel_pair(runtime, api, init);
  teleop_bench::StampedLatencies lat;
  pair.cb->on_message([&](media::RtcDataChannelMessage m) { lat.note(m.data); });
  (void)pair.wait_open(5s);
  paced([&] { return static_cast<bool>(runtime->block_on(pair.ca->send(teleop_bench::stamped_message()))); });
  pair.close();
  return lat.sorted();
}

void BM_DataChannelThroughStandin(benchmark::State& state) {
  const bool unreliable = state.range(0) == 1;
  testsupport::StandinServer server;
  if (auto r = server.start({.ice_key = std::string(util::kIceKey),
                             .ice_iv = std::string(util::kIceIv),
                             .extra_args = {"--media"}});
      !r)
    return state.SkipWithError(r.error().c_str());
  auto runtime = *rt::Runtime::start("bench-rt", 2);
  auto api = std::make_shared<media::WebRtcApi>();
  for (auto _ : state) {
    const auto anchor = direct(runtime, unreliable);

    const auto room = testsupport::fresh_room_id();
    teleop_bench::StampedLatencies through;
    testsupport::MiniOptions ob;
    ob.on_message = [&](const testsupport::MiniConsumer& c, const media::RtcDataChannelMessage& m) {
      if (c.peer_id == "a" && c.label == (unreliable ? sdk::kUnreliableLabel : sdk::kReliableLabel)) through.note(m.data);
    };
    auto a = testsupport::MiniClient::join(runtime, api, server.http_base(), room, "a");
    if (!a) return state.SkipWithError(a.error().c_str());
    auto b = testsupport::MiniClient::join(runtime, api, server.http_base(), room, "b", std::move(ob));
    if (!b) return state.SkipWithError(b.error().c_str());
    if (!(*b)->wait_consumers(2, 20s) || !(*a)->wait_producers_open(20s)) return state.SkipWithError("no data path");
    (void)server.command({{"cmd", "stats"}, {"reset", true}});
    const int sent = paced([&] { return (*a)->send(unreliable, teleop_bench::stamped_message()).has_value(); });
    auto stats = server.command({{"cmd", "stats"}});
    const auto lagged = (*b)->lagged_events();
    (*b)->leave();
    (*a)->leave();

    const auto v = through.sorted();
    report(state, "standin", v);
    report(state, "direct", anchor);
    state.counters["sent"] = sent;
    state.counters["received"] = static_cast<double>(v.size());
    state.counters["lagged_events"] = static_cast<double>(lagged);
    if (stats) {
      state.counters["sfu_p50_us"] = (*stats).value("forward_p50_us", 0.0);
      state.counters["sfu_p99_us"] = (*stats).value("forward_p99_us", 0.0);
    }
    state.counters["p50_ratio_to_direct"] = pct(anchor, 50) > 0 ? pct(v, 50) / pct(anchor, 50) : 0;
    state.counters["p99_ratio_to_direct"] = pct(anchor, 99) > 0 ? pct(v, 99) / pct(anchor, 99) : 0;
  }
  runtime->shutdown();
}
BENCHMARK(BM_DataChannelThroughStandin)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
