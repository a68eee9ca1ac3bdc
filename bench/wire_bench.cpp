// Cost of the data-lane codec on its hot frames, next to a plain copy of the
// same bytes and to writing the same command as JSON. "allocs" is heap
// allocations per iteration: decode() builds a fresh frame every call,
// decode_into() overwrites a frame the receiver keeps.
#include <benchmark/benchmark.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "protocol/wire.hpp"
#include "support/alloc_count.hpp"

using teleop::protocol::LimitRule;
using teleop::protocol::SafeState;
using teleop::protocol::WireSchema;

namespace {

using namespace teleop;
using namespace teleop::protocol::wire;

// Every encode and decode in this file uses this one schema, so the decoder always sees frames
// written with the same schema.
const WireSchema kSchema{6, 0x5eed1234};

// One fixed command with six joint values, shared by the encode, decode, copy and JSON benchmarks
// so they all handle the same content.
Command command() {
  return Command{1234, 987654321, 55, 77, 0xabcdef, 120, 80, {0.1f, -0.2f, 0.3f, -0.4f, 0.5f, -0.6f}};
}

// Three camera stamps and an applied block with two limit entries make this frame larger than the
// command; the buffers below are sized 512 bytes for it.
StateFrame state() {
  StateFrame s{42, 987654321, 55, SafeState::Active, 1234, 77, {0.1f, -0.2f, 0.3f, -0.4f, 0.5f, -0.6f}, {}, {}, {}, {}};
  s.cameras = std::vector<CameraStamp>{{0, 100, 987650000}, {1, 101, 987651000}, {2, 102, 987652000}};
  s.applied = AppliedBlock{77, 54, 123, s.joints, s.joints, {{1, 0.01f, LimitRule::Slew}, {4, 0.2f, LimitRule::Position}}};
  return s;
}

void BM_CommandEncode(benchmark::State& st) {
  const Command c = command();
  // Reserved once and cleared each round, so append_command writes into existing capacity and the
  // loop measures encoding rather than growth.
  std::string buf;
  buf.reserve(128);
  for (auto _ : st) {
    buf.clear();
    append_command(buf, kSchema, c);
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  // Uses the size of the last encoding, which holds because every iteration encodes the same
  // command.
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(buf.size()));
}
BENCHMARK(BM_CommandEncode);

// Unlike BM_CommandEncode, a new string is built each call, so its allocation is part of the
// timing.
void BM_CommandEncodeFresh(benchmark::State& st) {
  const Command c = command();
  for (auto _ : st) {
    std::string out = encode_command(kSchema, c);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_CommandEncodeFresh);

void BM_CommandDecode(benchmark::State& st) {
  const std::string bytes = encode_command(kSchema, command());
  // The allocation count is taken only after the input bytes are encoded, so the counter reflects
  // decode() alone.
  const std::uint64_t before = g_allocs.load();
  for (auto _ : st) {
    auto f = decode(kSchema, bytes);
    benchmark::DoNotOptimize(f);
  }
  st.counters["allocs"] = allocs_per_iteration(st, before);
}
BENCHMARK(BM_CommandDecode);

// What the receivers do: one frame decoded into again and again.
void BM_CommandDecodeInto(benchmark::State& st) {
  const std::string bytes = encode_command(kSchema, command());
  Frame out;
  // The first call checks the input and lets out take its initial shape before counting starts. On
  // failure, SkipWithError before the loop makes the benchmark run no iterations.
  if (!decode_into(kSchema, bytes, out)) st.SkipWithError("the command does not decode");
  const std::uint64_t before = g_allocs.load();
  for (auto _ : st) {
    auto ok = decode_into(kSchema, bytes, out);
    benchmark::DoNotOptimize(ok);
    // Keeps the written frame observable, so the decode into it cannot be dropped.
    benchmark::DoNotOptimize(out);
  }
  st.counters["allocs"] = allocs_per_iteration(st, before);
}
BENCHMARK(BM_CommandDecodeInto);

void BM_CommandMemcpy(benchmark::State& st) {
  const std::string bytes = encode_command(kSchema, command());
  // Requires the encoded command to be at most 128 bytes.
  char dst[128];
  for (auto _ : st) {
    std::memcpy(dst, bytes.data(), bytes.size());
    benchmark::DoNotOptimize(dst);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CommandMemcpy);

// Builds a whole JSON object and its text every iteration. The optional fields are dereferenced,
// so command() must set all of them.
void BM_CommandNlohmannJson(benchmark::State& st) {
  const Command c = command();
  for (auto _ : st) {
    std::string out = nlohmann::json{{"seq", c.seq},
                                     {"sent_us", c.sent_us},
                                     {"observation_id", *c.observation_id},
                                     {"command_id", *c.command_id},
                                     {"lease", *c.lease},
                                     {"lead_us", *c.lead_us},
                                     {"send_us", *c.send_us},
                                     {"joints", c.joints}}
                          .dump();
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_CommandNlohmannJson);

void BM_StateEncode(benchmark::State& st) {
  const StateFrame s = state();
  std::string buf;
  buf.reserve(512);
  for (auto _ : st) {
    buf.clear();
    append_state(buf, kSchema, s);
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  // As with the command, the byte count relies on every encoding having the same size.
  st.SetBytesProcessed(st.iterations() * static_cast<int64_t>(buf.size()));
}
BENCHMARK(BM_StateEncode);

void BM_StateDecode(benchmark::State& st) {
  const std::string bytes = encode_state(kSchema, state());
  const std::uint64_t before = g_allocs.load();
  for (auto _ : st) {
    auto f = decode(kSchema, bytes);
    benchmark::DoNotOptimize(f);
  }
  st.counters["allocs"] = allocs_per_iteration(st, before);
}
BENCHMARK(BM_StateDecode);

void BM_StateDecodeInto(benchmark::State& st) {
  const std::string bytes = encode_state(kSchema, state());
  Frame out;
  // Primes out and validates the bytes the same way as BM_CommandDecodeInto.
  if (!decode_into(kSchema, bytes, out)) st.SkipWithError("the state frame does not decode");
  const std::uint64_t before = g_allocs.load();
  for (auto _ : st) {
    auto ok = decode_into(kSchema, bytes, out);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out);
  }
  st.counters["allocs"] = allocs_per_iteration(st, before);
}
BENCHMARK(BM_StateDecodeInto);

void BM_StateMemcpy(benchmark::State& st) {
  const std::string bytes = encode_state(kSchema, state());
  // Requires the encoded state frame to be at most 512 bytes.
  char dst[512];
  for (auto _ : st) {
    std::memcpy(dst, bytes.data(), bytes.size());
    benchmark::DoNotOptimize(dst);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_StateMemcpy);

}  // namespace

BENCHMARK_MAIN();
