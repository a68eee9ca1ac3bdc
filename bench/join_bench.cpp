// The room client's join through the stand-in's SFU, call to return
// (server configuration, signalling, device, both transports, entry, the
// join request and the two data producers), beside the adapter's own floor
// in the same run: two peer connections joined directly, from creation to
// both ends' data channel open. Median of five of each; the ratio of the
// medians is the figure.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "media/webrtc/webrtc.hpp"
#include "rt/runtime.hpp"
#include "sdk/room_client/room_client.hpp"
#include "standin.hpp"
#include "support/direct_pair.hpp"
#include "util/deployment.hpp"

namespace {

using namespace teleop;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// v is taken by value, so sorting leaves the caller's vector alone. The result is the element at
// index size/2: index 2 of the five rounds, the upper middle for an even count, and 0 for an empty
// vector.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}


// Tears a joined client down in a fixed order: cancel, close the data producers, close the
// signalling under its lock, then take each transport out of its slot. Each transport's
// peer-connection close is awaited only after that slot's lock has been released.
rt::Task<void> leave(std::shared_ptr<sdk::RoomClient> client) {
  client->shutdown.cancel();
  client->close_data_producers();
  {
    auto slot = co_await client->signaling.lock();
    if (*slot) (*slot)->close();
  }
  for (auto* slot : {&client->send_transport, &client->recv_transport}) {
    std::shared_ptr<sdk::WebRtcTransport> transport;
    {
      auto held = co_await slot->lock();
      transport = std::exchange(*held, nullptr);
    }
    if (transport) {
      auto closing = transport->peer_connection()->close();
      co_await std::move(closing);
    }
  }
}

void BM_JoinThroughStandin(benchmark::State& state) {
  testsupport::StandinServer server;
  if (auto r = server.start({.ice_key = std::string(util::kIceKey),
                             .ice_iv = std::string(util::kIceIv),
                             .extra_args = {"--media"}});
      !r) {
    return state.SkipWithError(r.error().c_str());
  }
  auto runtime = *rt::Runtime::start("bench-rt", 2);
  auto api = std::make_shared<media::WebRtcApi>();
  for (auto _ : state) {
    std::vector<double> joins;
    std::vector<double> connects;
    for (int round = 0; round < kRounds; ++round) {
      auto connect = teleop_bench::bare_connect_ms(runtime, *api);
      if (!connect) return state.SkipWithError("the direct pair did not connect");
      connects.push_back(*connect);

      sdk::ClientConfig config;
      config.meetingId = testsupport::fresh_room_id();
      config.participantId = "bench";
      config.participantName = "Bench";
      config.token = "t";
      config.signalingBaseUrl = server.http_base();
      config.mode = sdk::ParticipantMode::SendAndRecv;
      auto [client, events] = sdk::RoomClient::create(std::move(config), api);
      // Only join_meeting is timed; creating the client and the leave after it are outside the
      // measurement.
      const auto start = Clock::now();
      auto joined = runtime->block_on(client->join_meeting());
      const double took = ms_since(start);
      // The outer result is the runtime's and the inner one is the join's, and both must hold for
      // the round to count.
      if (!joined || !*joined) {
        return state.SkipWithError(joined ? joined->error().display().c_str() : "the runtime refused the join");
      }
      joins.push_back(took);
      (void)runtime->block_on(leave(client));
    }
    state.counters["join_ms"] = median(joins);
    state.counters["bare_connect_ms"] = median(connects);
    // For example, a join median of 140 ms against a connect median of 35 ms gives a ratio of 4; a
    // zero connect median gives 0 instead of dividing by zero.
    state.counters["ratio"] = median(connects) > 0 ? median(joins) / median(connects) : 0;
  }
  runtime->shutdown();
}
BENCHMARK(BM_JoinThroughStandin)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
