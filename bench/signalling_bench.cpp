// The device's load without the device: read the stand-in room's router
// table, match it with the WebRTC adapter's local table and write the receive
// capabilities, against copying the router's parsed value (the anchor). And
// the hot signalling record, a 200-byte control-topic message read with
// `PubSubMessage::from_value`, against copying the same parsed value, which
// the reader is handed anyway. Heap allocations are reported per iteration.
// The counting operator new hands out malloc memory that the matching
// operator delete frees; once both are inlined GCC sees "new" paired with
// free() and warns, wrongly.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <stdexcept>

#include "sdk/signalling/ortc.hpp"
#include "sdk/signalling/records.hpp"
#include "util/json_read.hpp"
#include "util/json_write.hpp"

namespace {

std::atomic<std::uint64_t> g_allocs{0};

}  // namespace

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace teleop;

nlohmann::json router_value() {
  std::ifstream in(TELEOP_SOURCE_DIR "/tools/standin/router-capabilities.json");
  std::stringstream text;
  text << in.rdbuf();
  auto v = json::parse(text.str());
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

void report_allocs(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs/iter"] = benchmark::Counter(static_cast<double>(g_allocs.load() - before) /
                                                     static_cast<double>(state.iterations()));
}

void BM_RouterValueCopy(benchmark::State& state) {
  const auto router = router_value();
  const auto before = g_allocs.load();
  for (auto _ : state) {
    nlohmann::json copy = router;
    benchmark::DoNotOptimize(copy);
  }
  report_allocs(state, before);
}
BENCHMARK(BM_RouterValueCopy);

void BM_DeviceLoadWork(benchmark::State& state) {
  const auto router = router_value();
  const auto before = g_allocs.load();
  for (auto _ : state) {
    auto caps = sdk::RtpCapabilities::from_value(router);
    if (!caps) state.SkipWithError(caps.error().message.c_str());
    const auto local = adapter_capabilities();
    const auto ext = sdk::ortc::get_extended_rtp_capabilities(local, *caps);
    const auto recv = sdk::ortc::get_recv_rtp_capabilities(ext);
    auto text = json::dump(recv.to_value());
    benchmark::DoNotOptimize(text);
  }
  report_allocs(state, before);
}
BENCHMARK(BM_DeviceLoadWork);

// A claim on the control topic as the server relays it: about 200 bytes.
nlohmann::json control_message() {
  auto v = json::parse(
      R"({"topic":"teleop/v2/ctl","message":"{\"op\":\"claim\",\"lease\":\"0a1b2c3d\",\"robot_id\":\"arm-1\",\"ts\":1700000000123}",)"
      R"("senderId":"leader-7f3a","senderName":"Operator","timestamp":1700000000456,"payload":{"v":2}})");
  if (!v) throw std::runtime_error("control message unreadable");
  return *v;
}

void BM_ControlMessageCopy(benchmark::State& state) {
  const auto msg = control_message();
  state.counters["bytes"] = static_cast<double>(json::dump(msg).size());
  const auto before = g_allocs.load();
  for (auto _ : state) {
    nlohmann::json copy = msg;
    benchmark::DoNotOptimize(copy);
  }
  report_allocs(state, before);
}
BENCHMARK(BM_ControlMessageCopy);

void BM_PubSubFromValue(benchmark::State& state) {
  const auto msg = control_message();
  const auto before = g_allocs.load();
  for (auto _ : state) {
    auto r = sdk::PubSubMessage::from_value(msg);
    benchmark::DoNotOptimize(r);
  }
  report_allocs(state, before);
}
BENCHMARK(BM_PubSubFromValue);

}  // namespace

BENCHMARK_MAIN();
