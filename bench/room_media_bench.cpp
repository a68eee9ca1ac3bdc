// One produce and one consume of the room client on the WebRTC double, each
// beside its anchor in the same run: the double's own calls in the same
// order (and, for the produce, the same two protoo round trips to the same
// scripted server), so that the difference is the room client's own share
// of a negotiation: reading the offer, building the answer and the receive
// offer, the request bodies, the locks and the logging checks. The
// "client_share" counter of the negotiation benchmarks is that difference
// over the anchor's time, from one run.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "rt/runtime.hpp"
#include "sdk/room_client/room_client.hpp"
#include "sdk/signalling/protoo.hpp"
#include "support/alloc_count.hpp"
#include "support/rtc_double.hpp"
#include "ws_test_server.hpp"

namespace {

using namespace teleop;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kOffer =
    "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE video0\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\nc=IN IP4 0.0.0.0\r\na=setup:actpass\r\n"
    "a=ice-ufrag:localufrag\r\na=ice-pwd:localpassword\r\na=rtcp-mux\r\na=sendonly\r\n"
    "a=rtpmap:96 VP8/90000\r\na=rtcp-fb:96 nack pli\r\na=rtcp-fb:96 transport-cc\r\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
    "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
    "a=extmap:7 http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time\r\n"
    "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\na=ssrc-group:FID 1111 2222\r\n"
    "a=ssrc:1111 cname:robot\r\na=ssrc:2222 cname:robot\r\na=mid:video0\r\n"
    "a=fingerprint:sha-256 AA:BB:CC:DD\r\n";

// Builds server transport parameters in the shape the client keeps in send_transport_params and
// recv_transport_params: the given id, ICE credentials, one host candidate and one sha-256
// fingerprint.
json transport_params(const std::string& id) {
  return json{{"id", id},
              {"iceParameters", {{"usernameFragment", "sfu-ufrag"}, {"password", "sfu-password"}}},
              {"iceCandidates",
               json::array({{{"foundation", "f1"}, {"priority", 100}, {"ip", "127.0.0.1"}, {"port", 40000},
                             {"protocol", "udp"}, {"type", "host"}}})},
              {"dtlsParameters",
               {{"role", "auto"}, {"fingerprints", json::array({{{"algorithm", "sha-256"}, {"value", "DD:EE"}}})}}}};
}

// Respond hook of the scripted server: it echoes the request's id in an ok response, with a
// producer id as the body for "produce" and an empty object for anything else; text that is not
// JSON, or lacks id or method, throws from parse or at.
std::string answer_request(const std::string& text) {
  const json request = json::parse(text);
  const auto id = request.at("id").get<std::uint32_t>();
  if (request.at("method") == "produce") return sdk::protoo_ws::write_response_ok(id, json{{"id", "producer-1"}});
  return sdk::protoo_ws::write_response_ok(id, json::object());
}

// Fixture shared by both benchmarks: a runtime, a send and a receive double, the room client with
// both transports and their parameters already installed, and, for the produce only, a protoo
// connection to the scripted server.
struct Bench {
  std::unique_ptr<testsupport::WsTestServer> server;
  std::shared_ptr<rt::Runtime> runtime;
  std::shared_ptr<support::RtcDoublePeerConnection> send_pc = std::make_shared<support::RtcDoublePeerConnection>();
  std::shared_ptr<support::RtcDoublePeerConnection> recv_pc = std::make_shared<support::RtcDoublePeerConnection>();
  std::shared_ptr<sdk::SignalingClient> signalling;
  std::shared_ptr<sdk::RoomClient> client;
  std::shared_ptr<media::RtcRemoteTrack> track =
      std::make_shared<support::RtcDoubleRemoteTrack>("t", "s", media::MediaKind::Video);

  explicit Bench(bool with_signalling) {
    runtime = *rt::Runtime::start("media-bench", 2);
    sdk::ClientConfig config;
    config.meetingId = "room-1";
    auto [c, rx] = sdk::RoomClient::create(std::move(config), nullptr);
    client = c;
    send_pc->script().offer_sdp = kOffer;
    recv_pc->script().answer_sdp = "v=0\r\na=setup:active\r\na=fingerprint:sha-256 11:22\r\n";
    // The receive double reports a track under mid "c1", the mid that the consumer's rtpParameters
    // carry and that consume_anchor looks up.
    recv_pc->script().receiver_tracks = {{"c1", track}};
    recv_pc->emit_state(media::PeerConnectionState::Connected);
    *client->send_transport.try_lock().value() = sdk::WebRtcTransport::create("send-1", sdk::TransportDirection::Send, send_pc);
    *client->recv_transport.try_lock().value() = sdk::WebRtcTransport::create("recv-1", sdk::TransportDirection::Recv, recv_pc);
    *client->send_transport_params.try_lock().value() = transport_params("send-1");
    *client->recv_transport_params.try_lock().value() = transport_params("recv-1");
    // Only the produce benchmark passes true, so the consume runs with no signalling client
    // installed.
    if (with_signalling) {
      testsupport::WsTestServerOptions options;
      options.script = {testsupport::WsStep{testsupport::WsStep::Kind::Respond}};
      options.respond = answer_request;
      server = testsupport::WsTestServer::start(std::move(options));
      signalling = runtime->block_on(sdk::SignalingClient::connect(server->url("/")))->value();
      *client->signaling.try_lock().value() = signalling;
    }
  }
  // Closes the protoo connection before the runtime stops.
  ~Bench() {
    if (signalling) signalling->close();
    runtime->shutdown();
  }
};

// The double's calls of one produce, and the one protoo round trip each
// produce makes once the transport is connected.
rt::Task<bool> produce_anchor(std::shared_ptr<support::RtcDoublePeerConnection> pc,
                              std::shared_ptr<sdk::SignalingClient> signalling) {
  // The same calls the client's produce makes on the double: add the track, read its encoding
  // count, register both state handlers, offer, set the local description, then one "produce"
  // round trip and the remote answer.
  auto track = media::WebRtcLocalTrack::make(sdk::builtin_video_track(), media::MediaKind::Video);
  auto adding = pc->add_track(track, {});
  auto sender = co_await std::move(adding);
  auto counting = (*sender)->encoding_count();
  (void)co_await std::move(counting);
  // Empty handlers, so the anchor pays only the registration that the client also makes.
  pc->on_ice_connection_state_change([](media::IceConnectionState) {});
  pc->on_peer_connection_state_change([](media::PeerConnectionState) {});
  auto offering = pc->create_offer();
  auto offer = co_await std::move(offering);
  auto setting = pc->set_local_description(*offer);
  (void)co_await std::move(setting);
  auto producing = signalling->request("produce", json{{"kind", "video"}});
  auto produced = co_await std::move(producing);
  // A minimal answer body, so the anchor measures the double's call and not any answer building.
  auto remote = pc->set_remote_description(media::SessionDescription{media::SdpType::Answer, "v=0\r\n"});
  // Both the remote description and the protoo request must succeed for the anchor to count as
  // done.
  co_return (co_await std::move(remote)).has_value() && produced.has_value();
}

// The double's calls of one consume in order: remote offer, answer, local description, transceiver
// list, then the receiver track for "c1".
rt::Task<bool> consume_anchor(std::shared_ptr<support::RtcDoublePeerConnection> pc) {
  auto applying = pc->set_remote_description(media::SessionDescription{media::SdpType::Offer, "v=0\r\n"});
  (void)co_await std::move(applying);
  auto answering = pc->create_answer();
  auto answer = co_await std::move(answering);
  auto setting = pc->set_local_description(*answer);
  (void)co_await std::move(setting);
  auto listing = pc->transceivers();
  (void)co_await std::move(listing);
  auto asking = pc->get_receiver_track_by_mid("c1");
  co_return (co_await std::move(asking)).has_value();
}

// Turns per-run totals into per-negotiation counters; client_share is the client's extra time over
// the anchor, e.g. 30 µs against 20 µs gives (30 − 20) / 20 = 0.5, and it is 0 when the anchor
// took no time at all.
void report(benchmark::State& state, double client_seconds, double anchor_seconds, std::uint64_t allocs) {
  const double n = static_cast<double>(state.iterations());
  state.counters["us_per_negotiation"] = client_seconds / n * 1e6;
  state.counters["anchor_us"] = anchor_seconds / n * 1e6;
  state.counters["client_share"] = anchor_seconds > 0 ? (client_seconds - anchor_seconds) / anchor_seconds : 0;
  state.counters["allocs_per_negotiation"] = static_cast<double>(allocs) / n;
}

void BM_ProduceTrackOnDouble(benchmark::State& state) {
  Bench b(true);
  // The first produce connects the transport; every timed one only produces.
  if (!b.runtime->block_on(b.client->produce_track(sdk::builtin_video_track(), {}, "video", json::object()))) {
    state.SkipWithError("the first produce failed");
    return;
  }
  double client = 0;
  double anchor = 0;
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    // The allocation count and the first clock span cover only the client's call, so
    // allocs_per_negotiation excludes the anchor.
    const auto before = g_allocs.load();
    const auto t0 = Clock::now();
    auto r = b.runtime->block_on(b.client->produce_track(sdk::builtin_video_track(), {}, "video", json::object()));
    const auto t1 = Clock::now();
    allocs += g_allocs.load() - before;
    // Runs right after the client's produce, on the same send double and the same signalling
    // connection, so both meet the same server and double state.
    auto a = b.runtime->block_on(produce_anchor(b.send_pc, b.signalling));
    const auto t2 = Clock::now();
    // r and a are each a block_on result wrapping a bool; both layers must hold true, and a
    // failure returns before report, so no counters are set.
    if (!r || !*r || !a || !*a) {
      state.SkipWithError("a produce failed");
      return;
    }
    // Only iterations in which both calls succeed add to the totals.
    client += std::chrono::duration<double>(t1 - t0).count();
    anchor += std::chrono::duration<double>(t2 - t1).count();
  }
  report(state, client, anchor, allocs);
}
BENCHMARK(BM_ProduceTrackOnDouble)->Unit(benchmark::kMicrosecond);

void BM_ConsumeOnDouble(benchmark::State& state) {
  Bench b(false);
  double client = 0;
  double anchor = 0;
  std::uint64_t allocs = 0;
  // One fixed consumer reused on every iteration; its mid matches the receiver track scripted on
  // the receive double.
  sdk::ConsumerData consumer;
  consumer.id = "consumer-1";
  consumer.kind = "video";
  consumer.peerId = "peer-1";
  consumer.rtpParameters = json{{"mid", "c1"},
                                {"codecs", json::array({{{"mimeType", "video/VP8"}, {"payloadType", 101},
                                                         {"clockRate", 90000}}})},
                                {"encodings", json::array({{{"ssrc", 5000}}})},
                                {"rtcp", {{"cname", "remote"}}}};
  for (auto _ : state) {
    // A fresh receive offer each time, as after a room switch, so every
    // consume writes one section.
    *b.client->recv_remote_sdp.try_lock().value() = std::nullopt;
    const auto before = g_allocs.load();
    const auto t0 = Clock::now();
    auto r = b.runtime->block_on(b.client->consume(consumer));
    const auto t1 = Clock::now();
    allocs += g_allocs.load() - before;
    // The anchor replays the double's calls on the same receive double right after the client's
    // consume.
    auto a = b.runtime->block_on(consume_anchor(b.recv_pc));
    const auto t2 = Clock::now();
    if (!r || !*r || !a || !*a) {
      state.SkipWithError("a consume failed");
      return;
    }
    client += std::chrono::duration<double>(t1 - t0).count();
    anchor += std::chrono::duration<double>(t2 - t1).count();
  }
  report(state, client, anchor, allocs);
}
BENCHMARK(BM_ConsumeOnDouble)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
