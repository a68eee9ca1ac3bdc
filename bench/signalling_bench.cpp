// The device's load without the device: read the stand-in room's router
// table, match it with the WebRTC adapter's local table and write the receive
// capabilities, against copying the router's parsed value (the anchor). And
// the hot signalling record, a 200-byte control-topic message read with
// `PubSubMessage::from_value`, against copying the same parsed value, which
// the reader is handed anyway. Heap allocations are reported per iteration.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/alloc_count.hpp"
#include "sdk/signalling/ortc.hpp"
#include "sdk/signalling/records.hpp"
#include "util/json_read.hpp"
#include "util/json_write.hpp"

namespace {

using namespace teleop;

nlohmann::json router_value() {
  std::ifstream in(TELEOP_SOURCE_DIR "/tools/standin/router-capabilities.json");
  std::stringstream text;
  text << in.rdbuf();
  auto v = util::json::parse(text.str());
  if (!v) throw std::runtime_error("router table unreadable");
  return *v;
}

// The adapter's table: the default one plus abs-capture-time for video.
sdk::RtpCapabilities adapter_capabilities() {
  auto c = sdk::ortc::default_rtp_capabilities();
  c.headerExtensions.push_back(sdk::RtpHeaderExtension{
      "video", "http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time", std::uint16_t{7}, false, "sendrecv"});
  return c;
}

// The anchors: copying a parsed value, which each reader's caller does.
template <nlohmann::json (*Make)()>
void BM_ValueCopy(benchmark::State& state) {
  const auto value = Make();
  state.counters["bytes"] = static_cast<double>(util::json::dump(value).size());
  const auto before = g_allocs.load();
  for (auto _ : state) {
    nlohmann::json copy = value;
    benchmark::DoNotOptimize(copy);
  }
  state.counters["allocs/iter"] = allocs_per_iteration(state, before);
}
BENCHMARK_TEMPLATE(BM_ValueCopy, router_value)->Name("BM_RouterValueCopy");

void BM_DeviceLoadWork(benchmark::State& state) {
  const auto router = router_value();
  const auto before = g_allocs.load();
  for (auto _ : state) {
    auto caps = sdk::RtpCapabilities::from_value(router);
    if (!caps) state.SkipWithError(caps.error().message.c_str());
    const auto local = adapter_capabilities();
    const auto ext = sdk::ortc::get_extended_rtp_capabilities(local, *caps);
    const auto recv = sdk::ortc::get_recv_rtp_capabilities(ext);
    auto text = util::json::dump(recv.to_value());
    benchmark::DoNotOptimize(text);
  }
  state.counters["allocs/iter"] = allocs_per_iteration(state, before);
}
BENCHMARK(BM_DeviceLoadWork);

// A claim on the control topic as the server relays it: about 200 bytes.
nlohmann::json control_message() {
  auto v = util::json::parse(
      R"({"topic":"teleop/v2/ctl","message":"{\"op\":\"claim\",\"lease\":\"0a1b2c3d\",\"robot_id\":\"arm-1\",\"ts\":1700000000123}",)"
      R"("senderId":"leader-7f3a","senderName":"Operator","timestamp":1700000000456,"payload":{"v":2}})");
  if (!v) throw std::runtime_error("control message unreadable");
  return *v;
}

BENCHMARK_TEMPLATE(BM_ValueCopy, control_message)->Name("BM_ControlMessageCopy");

void BM_PubSubFromValue(benchmark::State& state) {
  const auto msg = control_message();
  const auto before = g_allocs.load();
  for (auto _ : state) {
    auto r = sdk::PubSubMessage::from_value(msg);
    benchmark::DoNotOptimize(r);
  }
  state.counters["allocs/iter"] = allocs_per_iteration(state, before);
}
BENCHMARK(BM_PubSubFromValue);

}  // namespace

BENCHMARK_MAIN();
