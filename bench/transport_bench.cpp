// Loopback delivery of one command frame to one sink, beside a direct call of
// the same sink (the ratio is the loopback's own cost), and the routing of one
// control tick's worth of core output.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "protocol/gate.hpp"
#include "protocol/wire.hpp"
#include "transport/loopback.hpp"

namespace teleop {

using protocol::CoreOutput;
using protocol::Lane;
using protocol::ReceiveGate;
using protocol::WireSchema;
using transport::LoopbackMember;
using transport::LoopbackNet;
using transport::RemoteFrame;
using transport::RemoteTrack;
using transport::TransportSink;
namespace {

const WireSchema kSchema{6, 0x5EEDF00Du};

std::string command_frame() {
  protocol::wire::Command c;
  c.seq = 42;
  c.sent_us = 123456789;
  c.lease = 0xABCDu;
  c.joints = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
  return protocol::wire::encode_command(kSchema, c);
}

// Does as little as a real sink's queueing: counts and touches the bytes.
class CountingSink final : public TransportSink {
 public:
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  void on_frame(std::string_view, std::string_view b, Lane) override {
    ++frames;
    bytes += b.size();
    benchmark::DoNotOptimize(b.data());
  }
  void on_control(std::string_view, const nlohmann::json&) override { ++frames; }
  void on_record(std::string_view, const nlohmann::json&) override { ++frames; }
  void on_link(std::uint32_t, std::string_view) override {}
  bool wants_track(const RemoteTrack&) override { return false; }
  void on_track(RemoteTrack) override {}
  void on_video(RemoteFrame) override {}
  void on_track_removed(std::string_view) override {}
};

struct Pair {
  std::shared_ptr<LoopbackNet> net = LoopbackNet::create();
  std::shared_ptr<LoopbackMember> a = *net->join("a");
  std::shared_ptr<LoopbackMember> b = *net->join("b");
  std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
  Pair() {
    a->attach(std::make_shared<CountingSink>());
    b->attach(sink);
  }
};

void BM_DirectSinkCall(benchmark::State& state) {
  auto sink = std::make_shared<CountingSink>();
  TransportSink* s = sink.get();
  const std::string frame = command_frame();
  for (auto _ : state) {
    benchmark::DoNotOptimize(s);
    s->on_frame("a", frame, Lane::Unreliable);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectSinkCall);

void BM_LoopbackSendOneSink(benchmark::State& state) {
  Pair p;
  const std::string frame = command_frame();
  for (auto _ : state) {
    auto r = p.a->send(Lane::Unreliable, frame);
    benchmark::DoNotOptimize(r);
  }
  if (p.sink->frames != static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("frames lost");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoopbackSendOneSink);

// A sink that does what the follower does with a data frame on arrival: the
// receive gate's decode, lease, sequence and delay checks.
class GateSink final : public TransportSink {
 public:
  ReceiveGate gate;
  std::uint64_t now_us = 0;
  std::uint64_t accepted = 0;
  void on_frame(std::string_view, std::string_view b, Lane) override {
    auto v = gate.accept(kSchema, b, now_us);
    accepted += std::holds_alternative<protocol::gate::Command>(v) ? 1 : 0;
  }
  void on_control(std::string_view, const nlohmann::json&) override {}
  void on_record(std::string_view, const nlohmann::json&) override {}
  void on_link(std::uint32_t, std::string_view) override {}
  bool wants_track(const RemoteTrack&) override { return false; }
  void on_track(RemoteTrack) override {}
  void on_video(RemoteFrame) override {}
  void on_track_removed(std::string_view) override {}
};

// Command to gate: encode a fresh command on the leader side, send it through
// the net, and accept it in the follower's gate on the same thread.
void BM_CommandToGate(benchmark::State& state) {
  auto net = LoopbackNet::create();
  auto a = *net->join("leader");
  auto b = *net->join("follower");
  auto sink = std::make_shared<GateSink>();
  sink->gate.lease = 0xABCDu;
  a->attach(std::make_shared<CountingSink>());
  b->attach(sink);
  protocol::wire::Command c;
  c.lease = 0xABCDu;
  c.joints = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
  std::string buf;
  std::uint32_t seq = 0;
  for (auto _ : state) {
    c.seq = ++seq;
    c.sent_us = 1000u * seq;
    sink->now_us = c.sent_us + 300;
    buf.clear();
    protocol::wire::append_command(buf, kSchema, c);
    auto r = a->send(Lane::Unreliable, buf);
    benchmark::DoNotOptimize(r);
  }
  if (sink->accepted != static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("commands refused");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CommandToGate);

// One follower period's output: a state frame on the unreliable lane, a
// stats frame on the reliable lane, a targeted grant and a record-topic event.
void BM_RouteTickOutput(benchmark::State& state) {
  Pair p;
  const std::vector<CoreOutput> tick = {
      {command_frame(), Lane::Unreliable},
      {std::string("\x06{\"type\":\"teleop-control\"}"), Lane::Reliable},
      {R"({"op":"grant","participant":"b","lease":"0000abcd"})", Lane::Control},
      {R"({"op":"ev","kind":"safe_state","state":"active"})", Lane::Rec},
  };
  for (auto _ : state) {
    for (const auto& out : tick) transport::route_output(*p.a, out);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(tick.size()));
}
BENCHMARK(BM_RouteTickOutput);

// The same with data frames only, the common tick.
void BM_RouteTickDataOnly(benchmark::State& state) {
  Pair p;
  const std::vector<CoreOutput> tick = {{command_frame(), Lane::Unreliable}, {command_frame(), Lane::Unreliable}};
  for (auto _ : state) {
    for (const auto& out : tick) transport::route_output(*p.a, out);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(tick.size()));
}
BENCHMARK(BM_RouteTickDataOnly);

}  // namespace
}  // namespace teleop

BENCHMARK_MAIN();
