// Rendering the receive transport's offer with eight sections (seven video
// consumers and the data channels), against copying the eight sections'
// RTP parameters values (the anchor), which adding them costs anyway.
#include <benchmark/benchmark.h>

#include <vector>

#include "sdk/signalling/remote_sdp.hpp"
#include "support/alloc_count.hpp"

namespace {

using nlohmann::json;
using teleop::sdk::RemoteSdp;

// Builds one video consumer's RTP parameters, with a VP8 codec and its RTX partner (apt 101 points
// at payload type 101). The mid and both SSRCs come from i, so each section differs: i = 3 gives
// mid "3", SSRC 100003 and RTX SSRC 200003.
json consumer(int i) {
  return json{{"mid", std::to_string(i)},
              {"codecs",
               json::array({{{"mimeType", "video/VP8"},
                             {"payloadType", 101},
                             {"clockRate", 90000},
                             {"parameters", json::object()},
                             {"rtcpFeedback", json::array({{{"type", "nack"}},
                                                           {{"type", "nack"}, {"parameter", "pli"}},
                                                           {{"type", "ccm"}, {"parameter", "fir"}},
                                                           {{"type", "transport-cc"}}})}},
                            {{"mimeType", "video/rtx"},
                             {"payloadType", 102},
                             {"clockRate", 90000},
                             {"parameters", {{"apt", 101}}}}})},
              {"headerExtensions", json::array({{{"id", 1}, {"uri", "urn:ietf:params:rtp-hdrext:sdes:mid"}},
                                                {{"id", 4}, {"uri", "urn:3gpp:video-orientation"}}})},
              {"encodings", json::array({{{"ssrc", 100000 + i}, {"rtx", {{"ssrc", 200000 + i}}}}})},
              {"rtcp", {{"cname", "robot-cname"}}}};
}

// Returns a description holding one data channel section and seven receive sections (i = 0..6),
// eight in all, matching the eight values the anchor copies.
RemoteSdp eight_sections() {
  RemoteSdp sdp(json{{"usernameFragment", "abcdefgh12345678"}, {"password", "0123456789abcdef0123456789abcdef"},
                     {"iceLite", true}},
                json::array({{{"foundation", "udpcandidate"}, {"priority", 1076302079}, {"ip", "127.0.0.1"},
                              {"port", 40000}, {"protocol", "udp"}, {"type", "host"}}}),
                json{{"role", "auto"},
                     {"fingerprints", json::array({{{"algorithm", "sha-256"},
                                                    {"value", "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:"
                                                              "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99"}}})}});
  sdp.add_datachannel_section(5000, 262144);
  // The value add_receive_section returns is discarded; only the sections it adds are used.
  for (int i = 0; i < 7; ++i) (void)sdp.add_receive_section("video", consumer(i), "consumer-" + std::to_string(i));
  return sdp;
}

void BM_CopySectionParameters(benchmark::State& state) {
  std::vector<json> values;
  for (int i = 0; i < 8; ++i) values.push_back(consumer(i));
  // The counter is read after the inputs are built, so their allocations are not charged to the
  // loop.
  const auto before = g_allocs.load();
  for (auto _ : state) {
    // Each iteration deep-copies all eight parameter values, the cost adding the sections pays
    // anyway.
    std::vector<json> copy = values;
    benchmark::DoNotOptimize(copy);
  }
  state.counters["allocs/iter"] = allocs_per_iteration(state, before);
}
BENCHMARK(BM_CopySectionParameters);

void BM_BuildOfferEightSections(benchmark::State& state) {
  auto sdp = eight_sections();
  // The offer's size is measured once, outside the timed loop, so the timing covers only building.
  state.counters["bytes"] = static_cast<double>(sdp.build_offer().size());
  const auto before = g_allocs.load();
  for (auto _ : state) {
    // The offer is rebuilt from the same unchanged sections each iteration; DoNotOptimize keeps
    // the build from being discarded.
    auto offer = sdp.build_offer();
    benchmark::DoNotOptimize(offer);
  }
  state.counters["allocs/iter"] = allocs_per_iteration(state, before);
}
BENCHMARK(BM_BuildOfferEightSections);

}  // namespace

BENCHMARK_MAIN();
