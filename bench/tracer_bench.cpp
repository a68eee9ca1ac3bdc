// The SDK tracer's costs, each beside an anchor in the same run:
//   - an event the level rejects, against an empty out-of-line call (aim:
//     under 20 ns and no allocation);
//   - an accepted console event with three attributes, one masked, written
//     to /dev/null (aim: under 5 us);
//   - redaction of ten attributes including a 2 KB Json value (reported);
//   - RemoteEvent::from_method over the 59 names, against an
//     unordered_map<std::string, int> lookup of the same names.
// Heap allocations are reported per iteration.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "sdk/tracer/tracer.hpp"
#include "sdk/vocabulary/vocabulary.hpp"
#include "support/alloc_count.hpp"

namespace {

using namespace teleop::sdk;

// Marked noinline so every iteration pays a real out-of-line call; DoNotOptimize on the pointer
// keeps the compiler from dropping the call as having no effect.
[[gnu::noinline]] void empty_call(int* p) { benchmark::DoNotOptimize(p); }

void BM_EmptyCallAnchor(benchmark::State& state) {
  int x = 0;
  // The count taken here, before the loop, is the baseline handed to allocs_per_iteration
  // afterwards, so allocations made while setting up the tracer are not charged to the iterations.
  const auto before = g_allocs.load();
  for (auto _ : state) empty_call(&x);
  state.counters["allocs"] = allocs_per_iteration(state, before);
}
BENCHMARK(BM_EmptyCallAnchor);

int devnull() {
  // A function-local static, so /dev/null is opened once, on first use, and the same descriptor
  // serves both tracer benchmarks for the rest of the run.
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

void BM_RejectedEvent(benchmark::State& state) {
  Tracer t(ConsoleOutput::fd_sink(devnull()));
  const auto before = g_allocs.load();
  // No attributes and the level passed explicitly as Trace, so nothing is built before the
  // tracer's level decision.
  for (auto _ : state) t.log("consumer layers changed", std::nullopt, {}, LogComponent::Media, CallLevel::Trace);
  state.counters["allocs"] = allocs_per_iteration(state, before);
}
BENCHMARK(BM_RejectedEvent);

void BM_AcceptedConsoleEvent(benchmark::State& state) {
  Tracer t(ConsoleOutput::fd_sink(devnull()));
  // Built once outside the loop, so the per-iteration allocation figure reflects only what log
  // itself allocates.
  const Attributes attrs{{"peerId", AttributeValue::Text("peer-0001")},
                         {"token", AttributeValue::Text("eyJhbGciOiJIUzI1NiJ9.payload.signature")},
                         {"count", AttributeValue::Int(3)}};
  const auto before = g_allocs.load();
  for (auto _ : state) t.log("Participant joined", attrs, {}, LogComponent::Participant);
  state.counters["allocs"] = allocs_per_iteration(state, before);
}
BENCHMARK(BM_AcceptedConsoleEvent);

void BM_RedactTenAttributes(benchmark::State& state) {
  std::string big = R"({"list":[)";
  // Appends objects until the text reaches 2000 bytes; the first has no leading comma, e.g.
  // {"producerId":"p0","k":0}, and every later one is prefixed with a comma.
  for (int i = 0; big.size() < 2000; ++i) {
    big += (i ? "," : "") + std::string(R"({"producerId":"p)") + std::to_string(i) + R"(","k":)" + std::to_string(i) + "}";
  }
  // Closing the array and object leaves the size a little over 2000, which json_bytes reports as
  // measured.
  big += "]}";
  Attributes attrs{{"payload", AttributeValue::Json(big)}, {"token", AttributeValue::Text("abcdefghijklmnop")},
                   {"id", AttributeValue::Int(123456789)}, {"method", AttributeValue::Text("join")},
                   {"a", AttributeValue::Text("x")},       {"b", AttributeValue::Bool(true)},
                   {"c", AttributeValue::Float(0.25)},     {"d", AttributeValue::Int(7)},
                   {"e", AttributeValue::Text("yyyy")},    {"secret", AttributeValue::Json(R"({"k":"v"})")}};
  const MaskStyle style;
  const auto before = g_allocs.load();
  for (auto _ : state) {
    auto out = redact::format_attributes(attrs, redact::default_mask_keys(), redact::default_drop_keys(), style);
    benchmark::DoNotOptimize(out);
  }
  state.counters["allocs"] = allocs_per_iteration(state, before);
  state.counters["json_bytes"] = static_cast<double>(big.size());
}
BENCHMARK(BM_RedactTenAttributes);

std::vector<std::string> all_names() {
  std::vector<std::string> out;
  // Builds each kind from its index 0 to kCount - 1, so names[i] is the method name of kind i.
  for (std::size_t i = 0; i < RemoteEvent::kCount; ++i) out.emplace_back(RemoteEvent(static_cast<RemoteEvent::Kind>(i)).method());
  return out;
}

void BM_FromMethod(benchmark::State& state) {
  const auto names = all_names();
  for (auto _ : state) {
    for (const auto& n : names) benchmark::DoNotOptimize(RemoteEvent::from_method(n));
  }
  // Each iteration looks up every name once, so items count iterations times the number of names,
  // giving a per-lookup rate.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(names.size()));
}
BENCHMARK(BM_FromMethod);

void BM_UnorderedMapAnchor(benchmark::State& state) {
  const auto names = all_names();
  std::unordered_map<std::string, int> map;
  // Each name maps to its kind's index, so both benchmarks look up the same keys in the same
  // order.
  for (std::size_t i = 0; i < names.size(); ++i) map.emplace(names[i], static_cast<int>(i));
  for (auto _ : state) {
    for (const auto& n : names) {
      const auto it = map.find(n);
      benchmark::DoNotOptimize(it);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(names.size()));
}
BENCHMARK(BM_UnorderedMapAnchor);

}  // namespace

BENCHMARK_MAIN();
