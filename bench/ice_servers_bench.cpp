// The ICE-server list of a server initialisation answer, four servers as the
// service sends them (base64 of the AES-256-CBC cipher text), decoded to the
// list; against parsing the same plain text into a tree (the anchor), which
// any reader of the list does anyway. Heap allocations are per iteration.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "../tests/support/ice_cipher.hpp"
#include "sdk/room_client/server_config.hpp"
#include "support/alloc_count.hpp"
#include "util/json_read.hpp"

namespace {

using namespace teleop;

const std::string kFourServers =
    R"([{"urls":"stun:stun.example.net:3478"},)"
    R"({"urls":["turn:turn.example.net:3478?transport=udp","turn:turn.example.net:3478?transport=tcp"],)"
    R"("username":"1700000000:peer-7f3a","credential":"q8Xb3kLm0PzR7sTv2Wy5"},)"
    R"({"urls":"turns:turn.example.net:443?transport=tcp","username":"1700000000:peer-7f3a","credential":"q8Xb3kLm0PzR7sTv2Wy5"},)"
    R"({"urls":["stun:stun2.example.net:19302"],"username":null,"credential":null}])";

void BM_IceListPlainParse(benchmark::State& state) {
  state.counters["bytes"] = static_cast<double>(kFourServers.size());
  const auto before = g_allocs.load();
  for (auto _ : state) {
    auto v = util::json::parse(kFourServers);
    if (!v) state.SkipWithError("plain text unreadable");
    benchmark::DoNotOptimize(v);
  }
  state.counters["allocs/iter"] = allocs_per_iteration(state, before);
}
BENCHMARK(BM_IceListPlainParse);

void BM_DecryptIceServers(benchmark::State& state) {
  const std::string text = testsupport::encipher_ice(kFourServers);
  state.counters["bytes"] = static_cast<double>(text.size());
  const auto before = g_allocs.load();
  for (auto _ : state) {
    auto list = sdk::utils::decrypt_ice_servers(text);
    if (!list || list->size() != 4) state.SkipWithError("the list did not decode");
    benchmark::DoNotOptimize(list);
  }
  state.counters["allocs/iter"] = allocs_per_iteration(state, before);
}
BENCHMARK(BM_DecryptIceServers);

}  // namespace

BENCHMARK_MAIN();
