// The recorder peer's hot spots, each beside an anchor measured in the same
// run: the sink's copy-and-queue of one frame beside a plain vector append of
// the same bytes; a steady announce (descriptor already fixed, session open)
// beside parsing its body alone; the duplicate check of a record event
// against the last 64 beside one JSON equality comparison.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "recorder/recorder_peer.hpp"
#include "sim/quiet_transport.hpp"
#include "support/alloc_count.hpp"
#include "util/json_read.hpp"

namespace teleop {

using protocol::Lane;
using recorder::RecentEvents;
using recorder::RecorderPeer;
using recorder::RecorderPeerCfg;
using recorder::RecorderSink;
namespace {

const std::string kFrame = std::string(1, '\x02') + std::string(99, 'x');
constexpr int kDrainEvery = 1024;  // a pump's worth at a 100 Hz state stream and 10 Hz pumps, generously

void BM_VectorAppendAnchor(benchmark::State& state) {
  std::vector<std::string> queue;
  queue.reserve(kDrainEvery);
  int n = 0;
  const auto before = g_allocs.load();
  for (auto _ : state) {
    queue.emplace_back(kFrame);
    benchmark::DoNotOptimize(queue.back().data());
    if (++n == kDrainEvery) {
      queue.clear();
      n = 0;
    }
  }
  state.counters["allocs"] = allocs_per_iteration(state, before);
}
BENCHMARK(BM_VectorAppendAnchor);

void BM_SinkOnFrame(benchmark::State& state) {
  RecorderSink sink(false);
  sink.on_frame("robot-peer-0001", std::string(1, '\x04'), Lane::Reliable);
  int n = 0;
  const auto before = g_allocs.load();
  for (auto _ : state) {
    sink.on_frame("robot-peer-0001", kFrame, Lane::Unreliable);
    if (++n == kDrainEvery) {
      benchmark::DoNotOptimize(sink.drain());
      n = 0;
    }
  }
  state.counters["allocs"] = allocs_per_iteration(state, before);
}
BENCHMARK(BM_SinkOnFrame);

std::string announce_text() {
  return R"({"v":2,"t":"desc","robot_id":"arm-7","profile":"so100","groups":[{"name":"arm",)"
         R"("names":["j1","j2","j3","j4","j5"],"space":"position","units":"deg"},{"name":"grip","names":["g"],)"
         R"("space":"position","units":"norm"}],"control_hz":200,"caps":["torque","telemetry"],)"
         R"("schema_hash":"1a2b3c4d","schema_fp":305419896,"ts":1700000000.25,"vepoch_wall":1700000000000.5,)"
         R"("obs_hz":30,"lh":"op-1","ao":"op-1","sid":"sess-1","eid":"ep-1",)"
         R"("safety":{"watchdog_timeout_s":0.5,"max_staleness_ms":100.0,"slew":0.75,"require_deadman":true,)"
         R"("on_starvation":"hold","resume_requires_reclaim":false},)"
         R"("vtracks":[{"label":"wrist","pid":"p-wrist","w":640,"h":480},{"label":"top","pid":"p-top","w":640,"h":480},)"
         R"({"label":"side","pid":"p-side","w":640,"h":480}]})";
}

void BM_ParseAnnounceAnchor(benchmark::State& state) {
  const std::string text = announce_text();
  for (auto _ : state) benchmark::DoNotOptimize(util::json::parse(text));
}
BENCHMARK(BM_ParseAnnounceAnchor);

void BM_AdoptAnnounceSteady(benchmark::State& state) {
  const auto base = std::filesystem::temp_directory_path() / ("teleop-recorder-bench-" + std::to_string(::getpid()));
  {
    RecorderPeerCfg cfg;
    cfg.root = base;
    RecorderPeer peer = RecorderPeer::create(cfg, std::make_shared<sim::QuietTransport>("recorder"));
    const std::string text = announce_text();
    peer.adopt_announce(*util::json::parse(text));  // fixes the descriptor, opens the session and the episode
    if (!peer.recorder() || !peer.recorder()->episode_id()) state.SkipWithError("no session");
    for (auto _ : state) peer.adopt_announce(*util::json::parse(text));
  }
  std::filesystem::remove_all(base);
}
BENCHMARK(BM_AdoptAnnounceSteady);

nlohmann::json event(int i) {
  return {{"op", "ev"}, {"kind", "safe_state"}, {"s", 100.0 + i}, {"state", "active"}, {"reason", "none"}, {"seq", i}};
}

void BM_JsonEqualityAnchor(benchmark::State& state) {
  const nlohmann::json a = event(1);
  const nlohmann::json b = event(2);
  for (auto _ : state) benchmark::DoNotOptimize(a == b);
}
BENCHMARK(BM_JsonEqualityAnchor);

void BM_DuplicateCheckOf64(benchmark::State& state) {
  RecentEvents recent;
  for (int i = 0; i < 64; ++i) recent.remember(event(i));
  const nlohmann::json fresh = event(1000);  // compared with all 64
  for (auto _ : state) benchmark::DoNotOptimize(recent.contains(fresh));
}
BENCHMARK(BM_DuplicateCheckOf64);

}  // namespace
}  // namespace teleop

BENCHMARK_MAIN();
