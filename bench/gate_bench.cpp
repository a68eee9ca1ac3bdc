// Gate admission of the frame that dominates the follower's receive path: a
// 6-joint command, accepted in sequence.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <variant>

#include "protocol/gate.hpp"
#include "protocol/wire.hpp"

using teleop::protocol::GateVerdict;
using teleop::protocol::ReceiveGate;
using teleop::protocol::SeqWindow;
using teleop::protocol::WireSchema;

namespace {

using namespace teleop;

const WireSchema kSchema{6, 0x1234ABCDu};

std::string command_frame() {
  protocol::wire::Command c;
  c.seq = 1;
  c.sent_us = 1'000'000;
  c.command_id = 1;
  c.lease = 0x77u;
  c.lead_us = 800;
  c.send_us = 120;
  c.joints = {0.1f, -0.2f, 0.3f, -0.4f, 0.5f, -0.6f};
  return protocol::wire::encode_command(kSchema, c);
}

// Writes seq (offset 5) and sent_us (offset 9) in place, little-endian.
void stamp(std::string& f, std::uint32_t seq, std::uint64_t sent_us) {
  for (int i = 0; i < 4; ++i) f[5 + i] = static_cast<char>((seq >> (8 * i)) & 0xFF);
  for (int i = 0; i < 8; ++i) f[9 + i] = static_cast<char>((sent_us >> (8 * i)) & 0xFF);
}

void BM_GateAcceptCommand(benchmark::State& state) {
  ReceiveGate g;
  g.lease = 0x77u;
  std::string f = command_frame();
  std::uint32_t seq = 0;
  std::uint64_t now = 2'000'000;
  for (auto _ : state) {
    ++seq;
    now += 1000;
    stamp(f, seq, now - 3000 - (seq % 7) * 100);
    GateVerdict v = g.accept(kSchema, f, now);
    benchmark::DoNotOptimize(v);
    if (!std::holds_alternative<protocol::gate::Command>(v)) state.SkipWithError("command not accepted");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GateAcceptCommand);

// The floor's worst case for a plain scan: delays that only ever grow keep
// every sample a candidate minimum.
void BM_GateDelayRisingDelays(benchmark::State& state) {
  ReceiveGate g;
  std::uint64_t now = 0;
  for (auto _ : state) {
    now += 1001;
    benchmark::DoNotOptimize(g.one_way_delay(now / 1001 * 1000, now));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GateDelayRisingDelays);

void BM_SeqWindowGappy(benchmark::State& state) {
  SeqWindow w;
  std::uint32_t seq = 0;
  for (auto _ : state) {
    seq += 1 + (seq % 5 == 0 ? 3 : 0);
    benchmark::DoNotOptimize(w.observe(seq));
    benchmark::DoNotOptimize(w.observe(seq - 2));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SeqWindowGappy);

}  // namespace

BENCHMARK_MAIN();
