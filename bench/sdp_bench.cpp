// Reading the hand-written three-layer offer (a simulcast VP8 section with
// rtx, RED and FEC, three rids and three FID groups, and the data-channel
// section) for "produce" and "connectWebRtcTransport", and writing the SFU's
// answer to it: what a produce spends on SDP text. The anchor splits the
// same offer into its lines once, the least any reader of it pays.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "sdk/room_client/sdp.hpp"
#include "support/alloc_count.hpp"

namespace {

namespace sdp = teleop::sdk::sdp;
using nlohmann::json;

// Every benchmark in this file reads this one string, built once before main, so their times can
// be compared. Its lines end in "\r\n", and its final line also ends in "\r\n". The extmap ids 1,
// 2, 3 and 7 are the same as the preferredId values in kRouter.
const std::string kOffer =
    "v=0\r\n"
    "o=- 4352982941177792028 1 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=ice-options:trickle\r\n"
    "a=group:BUNDLE application0 video1\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=setup:actpass\r\n"
    "a=ice-ufrag:aYd4FTR3VO3qjyO0jt7r2vd07T+OanEL\r\n"
    "a=ice-pwd:HeiZvd+xFzHKgrP6fZyfqfZPL6+ZLIqI\r\n"
    "a=mid:application0\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n"
    "a=fingerprint:sha-256 9D:0C:00:2E:F1:7A:3F:25:20:E3:B0:E5:A7:54:6F:BA:29:D4:85:A2:22:DF:C1:DB:52:06:03:82:FE:9E:6C:13\r\n"
    "m=video 0 UDP/TLS/RTP/SAVPF 96 97 98 99 100\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=setup:actpass\r\n"
    "a=ice-ufrag:aYd4FTR3VO3qjyO0jt7r2vd07T+OanEL\r\n"
    "a=ice-pwd:HeiZvd+xFzHKgrP6fZyfqfZPL6+ZLIqI\r\n"
    "a=bundle-only\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-rsize\r\n"
    "a=sendonly\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rtcp-fb:96 nack\r\n"
    "a=rtcp-fb:96 nack pli\r\n"
    "a=rtcp-fb:96 ccm fir\r\n"
    "a=rtcp-fb:96 transport-cc\r\n"
    "a=rtpmap:97 rtx/90000\r\n"
    "a=fmtp:97 apt=96\r\n"
    "a=rtpmap:98 red/90000\r\n"
    "a=rtpmap:99 rtx/90000\r\n"
    "a=fmtp:99 apt=98\r\n"
    "a=rtpmap:100 ulpfec/90000\r\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
    "a=extmap:2 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id\r\n"
    "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
    "a=extmap:7 http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time\r\n"
    "a=rid:h send\r\n"
    "a=rid:m send\r\n"
    "a=rid:l send\r\n"
    "a=simulcast:send h;m;l\r\n"
    "a=ssrc-group:FID 3962315238 3840778400\r\n"
    "a=ssrc-group:FID 1867467095 1300086938\r\n"
    "a=ssrc-group:FID 267348140 1075666689\r\n"
    "a=ssrc:3962315238 cname:user3149311678@host-1f5528bb\r\n"
    "a=ssrc:3840778400 cname:user3149311678@host-1f5528bb\r\n"
    "a=ssrc:1867467095 cname:user3149311678@host-1f5528bb\r\n"
    "a=ssrc:1300086938 cname:user3149311678@host-1f5528bb\r\n"
    "a=ssrc:267348140 cname:user3149311678@host-1f5528bb\r\n"
    "a=ssrc:1075666689 cname:user3149311678@host-1f5528bb\r\n"
    "a=mid:video1\r\n"
    "a=fingerprint:sha-256 9D:0C:00:2E:F1:7A:3F:25:20:E3:B0:E5:A7:54:6F:BA:29:D4:85:A2:22:DF:C1:DB:52:06:03:82:FE:9E:6C:13\r\n"
    "a=rtcp-mux-only\r\n";

// Parsed once before main, so no JSON parsing falls inside any timed loop; build_remote_answer
// reads it for every answer.
const json kTransport = json::parse(R"({
  "id": "send-1",
  "iceParameters": {"usernameFragment": "abcdefgh12345678", "password": "0123456789abcdef0123456789abcdef", "iceLite": true},
  "iceCandidates": [{"foundation": "udpcandidate", "priority": 1076302079, "ip": "127.0.0.1", "port": 40000,
                     "protocol": "udp", "type": "host"}],
  "dtlsParameters": {"role": "auto", "fingerprints": [{"algorithm": "sha-256",
    "value": "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99"}]}
})");

// Each of its four URIs also appears in an extmap line of kOffer, with the same id as that line.
// produce_header_extensions checks the extracted parameters against this value.
const json kRouter = json::parse(R"({"headerExtensions": [
  {"kind": "video", "uri": "urn:ietf:params:rtp-hdrext:sdes:mid", "preferredId": 1},
  {"kind": "video", "uri": "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id", "preferredId": 2},
  {"kind": "video", "uri": "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01", "preferredId": 3},
  {"kind": "video", "uri": "http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time", "preferredId": 7}]})");

// This is the anchor: it only splits the offer into views, with no copying of text and no parsing
// of fields.
void BM_SplitOfferLines(benchmark::State& state) {
  // The counter is read before the loop. allocs_per_iteration takes the difference and divides it
  // by the iteration count.
  const auto before = g_allocs.load();
  for (auto _ : state) {
    // A new vector is made each iteration, and nothing is reserved, so each growth allocation it
    // makes counts in allocs/iter.
    std::vector<std::string_view> lines;
    std::string_view rest = kOffer;
    while (!rest.empty()) {
      // On the last line with no newline, find returns npos, and substr(0, npos) then takes the
      // whole remainder.
      const auto nl = rest.find('\n');
      // The split is only at '\n', so each view keeps its '\r'. For example, "v=0\r\ns=-" gives
      // "v=0\r" and then "s=-".
      lines.push_back(rest.substr(0, nl));
      // kOffer ends in '\n', so the remainder after the last cut is empty and the loop ends with
      // no empty trailing element.
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    // Keeps the vector alive so the compiler cannot remove the split as dead code.
    benchmark::DoNotOptimize(lines);
  }
  state.counters["allocs/iter"] = allocs_per_iteration(state, before);
}
BENCHMARK(BM_SplitOfferLines)->Unit(benchmark::kMicrosecond);

// What produce reads from its offer: the mid, the RTP parameters trimmed to
// the router's extensions, and the DTLS parameters.
void read_offer() {
  // The mid must be found first, because the extraction on the next line takes it as an argument.
  const auto mid = sdp::find_mid_for_kind(kOffer, "video");
  // The result is dereferenced below without a check, so the benchmark relies on this offer
  // producing a value.
  auto params = sdp::extract_rtp_params_from_offer(kOffer, "video", mid);
  sdp::produce_header_extensions(*params, "video", kRouter);
  // Reads the offer separately from the RTP steps above, so it does not depend on their results.
  auto dtls = sdp::extract_dtls_parameters(kOffer);
  // Both results escape here so the compiler cannot drop the reads.
  benchmark::DoNotOptimize(params);
  benchmark::DoNotOptimize(dtls);
}

// Each iteration is one full call to read_offer, so allocs/iter counts everything those four calls
// allocate.
void BM_ReadOffer(benchmark::State& state) {
  const auto before = g_allocs.load();
  for (auto _ : state) read_offer();
  state.counters["allocs/iter"] = allocs_per_iteration(state, before);
}
BENCHMARK(BM_ReadOffer)->Unit(benchmark::kMicrosecond);

void BM_BuildAnswer(benchmark::State& state) {
  // One answer is built before the counter is read, so its allocations fall outside allocs/iter.
  // "bytes" is the answer's length, not a rate.
  state.counters["bytes"] = static_cast<double>(sdp::build_remote_answer(kOffer, kTransport).size());
  const auto before = g_allocs.load();
  for (auto _ : state) {
    // Each answer is built from scratch from the same offer and transport, and freed at the end of
    // the iteration.
    auto answer = sdp::build_remote_answer(kOffer, kTransport);
    benchmark::DoNotOptimize(answer);
  }
  state.counters["allocs/iter"] = allocs_per_iteration(state, before);
}
BENCHMARK(BM_BuildAnswer)->Unit(benchmark::kMicrosecond);

// The sum of BM_ReadOffer and BM_BuildAnswer in one loop: one produce's full SDP cost for a single
// offer.
void BM_ReadOfferAndBuildAnswer(benchmark::State& state) {
  const auto before = g_allocs.load();
  for (auto _ : state) {
    read_offer();
    auto answer = sdp::build_remote_answer(kOffer, kTransport);
    benchmark::DoNotOptimize(answer);
  }
  state.counters["allocs/iter"] = allocs_per_iteration(state, before);
}
BENCHMARK(BM_ReadOfferAndBuildAnswer)->Unit(benchmark::kMicrosecond);

}  // namespace

// Supplies main. The counting operator new comes from the alloc_count support file.
BENCHMARK_MAIN();
