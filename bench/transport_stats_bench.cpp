// The room client's statistics call per stream entry: the scripted peer
// connection's answer completed from the track-settings registry (two
// lookups per entry) and measured against the stream's baseline, beside the
// same scripted answers taken from the peer connection alone. Each batch of
// calls runs in one task on the runtime; the scripts are built outside the
// timed part, and every call's samples are 1000 ms after the previous ones,
// so each entry goes through the measured interval, not the repeat.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rt/runtime.hpp"
#include "sdk/room_client/room_client.hpp"
#include "sdk/vocabulary/track_settings.hpp"
#include "support/alloc_count.hpp"
#include "support/rtc_double.hpp"

namespace {

using namespace teleop;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTracks = 4;
constexpr std::size_t kCallsPerBatch = 64;
const char* const kRids[] = {"h", "f"};
constexpr std::size_t kEntriesPerCall = kTracks * 2;

std::string track_id(std::size_t i) { return "bench-cam-" + std::to_string(i); }

// Settings as a simulcast camera would have them: its own size and frame
// count, a per-rid layer table, its layers, and an entry per layer.
void register_settings() {
  for (std::size_t i = 0; i < kTracks; ++i) {
    const std::string track = track_id(i);
    sdk::track_settings::set_encodings(track, "h", {{"h", 0, 300}, {"f", 0, 1200}});
    auto own = sdk::track_settings::entry(track);
    own->reserved32_a = 1280;
    own->reserved32_b = 720;
    {
      std::unique_lock lock(own->layers_mutex);
      own->layers["h"] = sdk::LayerSetting{0, 640, 360};
      own->layers["f"] = sdk::LayerSetting{0, 1280, 720};
    }
    for (const char* rid : kRids) {
      auto layer = sdk::track_settings::entry(sdk::track_settings::key(track, rid));
      std::unique_lock lock(layer->label_mutex);
      layer->label = "VP8";
    }
  }
}

struct Bench {
  std::shared_ptr<rt::Runtime> runtime = *rt::Runtime::start("stats-bench", 1);
  std::shared_ptr<support::RtcDoublePeerConnection> pc = std::make_shared<support::RtcDoublePeerConnection>();
  std::shared_ptr<sdk::RoomClient> client;
  double t_ms = 0;

  Bench() {
    register_settings();
    sdk::ClientConfig c;
    c.meetingId = "bench-room";
    c.participantId = "me";
    c.token = "tok";
    client = sdk::RoomClient::create(c, std::make_shared<support::RtcDoubleApi>()).first;
    *client->send_transport.try_lock().value() = sdk::WebRtcTransport::create("send", sdk::TransportDirection::Send, pc);
  }

  // The next batch's answers, each call's samples 1000 ms after the last.
  void script_batch() {
    std::vector<std::vector<media::RtcStreamStats>> calls(kCallsPerBatch);
    for (auto& call : calls) {
      t_ms += 1000;
      const auto n = static_cast<std::uint64_t>(t_ms);
      std::uint32_t ssrc = 100;
      for (std::size_t i = 0; i < kTracks; ++i) {
        for (const char* rid : kRids) {
          media::RtcStreamStats e;
          e.track_id = track_id(i);
          e.kind = "video";
          e.direction = "outbound";
          e.rid = rid;
          e.ssrc = ++ssrc;
          e.timestamp_ms = t_ms;
          e.bytes = n * 125;
          e.packets = n / 10;
          e.remote_packets_lost = n / 1000;
          call.push_back(std::move(e));
        }
      }
    }
    pc->set_stats(std::move(calls));
  }
};

template <class Batch>
void time_batches(benchmark::State& state, Bench& b, Batch&& batch) {
  std::uint64_t allocs = 0;
  std::size_t entries = 0;
  for (auto _ : state) {
    b.script_batch();
    const std::uint64_t before = g_allocs.load();
    const auto t0 = Clock::now();
    auto got = b.runtime->block_on(batch());
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    allocs += g_allocs.load() - before;
    if (!got || *got != kCallsPerBatch * kEntriesPerCall) {
      state.SkipWithError("an entry went missing");
      return;
    }
    entries += *got;
  }
  state.counters["allocs_per_entry"] = static_cast<double>(allocs) / static_cast<double>(entries);
  state.SetItemsProcessed(static_cast<std::int64_t>(entries));
}

// The whole statistics call: query, completion and intervals.
void BM_TransportStatsPerEntry(benchmark::State& state) {
  Bench b;
  time_batches(state, b, [&]() -> rt::Task<std::size_t> {
    std::size_t n = 0;
    for (std::size_t i = 0; i < kCallsPerBatch; ++i) {
      auto got = co_await b.client->transport_stats();
      benchmark::DoNotOptimize(got.data());
      n += got.size();
    }
    co_return n;
  });
}
BENCHMARK(BM_TransportStatsPerEntry)->UseManualTime();

// The anchor: the scripted peer connection's answers alone.
void BM_ScriptedGetStatsPerEntry(benchmark::State& state) {
  Bench b;
  time_batches(state, b, [&]() -> rt::Task<std::size_t> {
    std::size_t n = 0;
    for (std::size_t i = 0; i < kCallsPerBatch; ++i) {
      auto got = co_await b.pc->get_stats();
      benchmark::DoNotOptimize(got);
      n += got ? got->size() : 0;
    }
    co_return n;
  });
}
BENCHMARK(BM_ScriptedGetStatsPerEntry)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
