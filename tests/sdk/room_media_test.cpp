// The room client's media paths against the scripted WebRTC double and a
// scripted protoo server: producing (its failures by step, the one connect,
// the serialised negotiations, the webcam, microphone and camera entry
// points) and consuming (connect and resume, the sections of the receive
// offer, tracks matched by mid), with the bitrate rule and the small media
// helpers beside them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "media/webrtc/webrtc.hpp"
#include "rt/runtime.hpp"
#include "sdk/room_client/media.hpp"
#include "sdk/room_client/room_client.hpp"
#include "sdk/signalling/protoo.hpp"
#include "fake_signalling.hpp"
#include "support/log_capture.hpp"
#include "support/rtc_double.hpp"
#include "support/wait.hpp"
#include "ws_test_server.hpp"
#include "sdp_support.hpp"

namespace teleop::sdk::room_media_test {
namespace {

using sdp_testing::first_match;

#ifdef TELEOP_GST_REGISTRY
const bool kRegistrySet = [] { return ::setenv("GST_REGISTRY", TELEOP_GST_REGISTRY, 0) == 0; }();
#endif

using json = nlohmann::json;
using namespace std::chrono_literals;
using media::RtcAdapterError;
using support::RtcDoublePeerConnection;

constexpr auto kDeadline = 10s;

using scripted::FakeSignalling;

// A send offer as the stack writes one: video then audio, each with its ssrc
// and mid.
constexpr const char* kOffer =
    "v=0\r\n"
    "o=- 1 0 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE video0 audio1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=setup:actpass\r\n"
    "a=ice-ufrag:localufrag\r\n"
    "a=ice-pwd:localpassword\r\n"
    "a=sendonly\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
    "a=extmap:7 http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time\r\n"
    "a=ssrc:1111 cname:robot\r\n"
    "a=mid:video0\r\n"
    "a=fingerprint:sha-256 AA:BB:CC\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=setup:actpass\r\n"
    "a=sendonly\r\n"
    "a=rtpmap:111 OPUS/48000/2\r\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
    "a=ssrc:2222 cname:robot\r\n"
    "a=mid:audio1\r\n";

// Three simulcast layers in one video section.
constexpr const char* kSimulcastOffer =
    "v=0\r\n"
    "o=- 1 0 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
    "a=setup:actpass\r\n"
    "a=sendonly\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
    "a=rid:q send\r\n"
    "a=rid:h send\r\n"
    "a=rid:f send\r\n"
    "a=simulcast:send q;h;f\r\n"
    "a=ssrc:101 cname:robot\r\n"
    "a=ssrc:102 cname:robot\r\n"
    "a=ssrc:103 cname:robot\r\n"
    "a=mid:0\r\n"
    "a=fingerprint:sha-256 AA:BB:CC\r\n";

constexpr const char* kSfuPassword = "sfu-secret-password";

json transport_params(const std::string& id) { return scripted::sfu_transport(id, kSfuPassword); }

ConsumerData consumer_for(const std::string& id, const std::string& mid, const std::string& kind = "video") {
  ConsumerData c;
  c.id = id;
  c.producerId = "remote-" + id;
  c.kind = kind;
  c.peerId = "peer-1";
  c.rtpParameters = json{{"mid", mid},
                         {"codecs", json::array({{{"mimeType", "video/VP8"}, {"payloadType", 101}, {"clockRate", 90000}}})},
                         {"headerExtensions", json::array()},
                         {"encodings", json::array({{{"ssrc", 5000}}})},
                         {"rtcp", {{"cname", "remote"}}}};
  return c;
}

std::shared_ptr<media::RtcRemoteTrack> remote_track(const std::string& id) {
  return std::make_shared<support::RtcDoubleRemoteTrack>(id, "stream-" + id, media::MediaKind::Video);
}

// A task's outcome, filled in by a detached task on the runtime.
template <class T>
struct Pending {
  std::mutex m;
  std::optional<T> value;
  bool done() {
    std::lock_guard<std::mutex> lock(m);
    return value.has_value();
  }
  T take() {
    std::lock_guard<std::mutex> lock(m);
    return std::move(*value);
  }
};

template <class T>
rt::Task<void> fill(std::shared_ptr<Pending<T>> into, rt::Task<T> task) {
  auto value = co_await std::move(task);
  std::lock_guard<std::mutex> lock(into->m);
  into->value.emplace(std::move(value));
}

bool wait_until(const std::function<bool()>& done) { return testsupport::wait_until(done, kDeadline); }

// `task` until `stop` is cancelled, which cancels it wherever it waits (as a
// caller's time limit does); nothing when it was stopped.
template <class T>
rt::Task<std::optional<T>> race_stop(rt::Task<T> task, rt::CancellationToken stop) {
  using namespace rt::asio::experimental::awaitable_operators;
  auto stopped = stop.cancelled();
  auto r = co_await (std::move(task) || std::move(stopped));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}
template <class T>
rt::Task<bool> succeeded(rt::Task<T> task) {
  auto r = co_await std::move(task);
  co_return r.has_value();
}
template <class T>
rt::Task<std::optional<T>> until_stopped(rt::Task<T> task, rt::CancellationToken stop) {
  auto raced = race_stop(std::move(task), std::move(stop));
  co_return co_await rt::on_strand(std::move(raced));
}

// One room client with a send and a receive transport over two scripted
// peer connections, and (unless told otherwise) a signalling client talking
// to the scripted server.
struct Room {
  struct Options {
    ParticipantMode mode = ParticipantMode::Conference;
    bool signalling = true;
    bool mic = false;
    bool webcam = false;
    std::optional<VideoSettings> video = std::nullopt;
    std::shared_ptr<media::SampleTrack> custom_mic = nullptr;
    std::shared_ptr<media::SampleTrack> custom_video = nullptr;
  };

  std::shared_ptr<FakeSignalling> fake = std::make_shared<FakeSignalling>();
  std::unique_ptr<testsupport::WsTestServer> server;
  std::shared_ptr<rt::Runtime> runtime;
  std::shared_ptr<RtcDoublePeerConnection> send_pc = std::make_shared<RtcDoublePeerConnection>();
  std::shared_ptr<RtcDoublePeerConnection> recv_pc = std::make_shared<RtcDoublePeerConnection>();
  std::shared_ptr<SignalingClient> signalling;
  std::shared_ptr<RoomClient> client;
  std::optional<RoomClient::EventReceiver> events;

  Room() : Room(Options{}) {}
  explicit Room(Options o) {
    auto started = rt::Runtime::start("media-test", 4);
    EXPECT_TRUE(started);
    runtime = *started;
    ClientConfig config;
    config.meetingId = "room-1";
    config.participantId = "me";
    config.mode = o.mode;
    config.micEnabled = o.mic;
    config.webcamEnabled = o.webcam;
    config.video_settings = o.video;
    auto [c, rx] = RoomClient::create(std::move(config), nullptr, o.custom_mic, o.custom_video);
    client = c;
    events.emplace(std::move(rx));
    send_pc->script().offer_sdp = kOffer;
    recv_pc->script().answer_sdp =
        "v=0\r\no=- 2 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=setup:active\r\n"
        "a=ice-pwd:recvlocalpassword\r\na=fingerprint:sha-256 11:22\r\n";
    recv_pc->on_track(client->on_recv_track());
    *client->send_transport.try_lock().value() = WebRtcTransport::create("send-1", TransportDirection::Send, send_pc);
    *client->recv_transport.try_lock().value() = WebRtcTransport::create("recv-1", TransportDirection::Recv, recv_pc);
    *client->send_transport_params.try_lock().value() = transport_params("send-1");
    *client->recv_transport_params.try_lock().value() = transport_params("recv-1");
    if (o.signalling) {
      testsupport::WsTestServerOptions options;
      options.script = {testsupport::WsStep{testsupport::WsStep::Kind::Respond}};
      options.respond = [f = fake](const std::string& text) { return f->respond(text); };
      server = testsupport::WsTestServer::start(std::move(options));
      auto connected = runtime->block_on(SignalingClient::connect(server->url("/")));
      EXPECT_TRUE(connected && connected->has_value());
      signalling = connected->value();
      *client->signaling.try_lock().value() = signalling;
    }
  }
  ~Room() {
    if (signalling) signalling->close();
    runtime->shutdown();
  }

  template <class T>
  T run(rt::Task<T> task) {
    auto r = runtime->block_on(std::move(task));
    EXPECT_TRUE(r) << r.error().text;
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }
  template <class T>
  std::shared_ptr<Pending<T>> start(rt::Task<T> task) {
    auto p = std::make_shared<Pending<T>>();
    runtime->spawn(fill(p, std::move(task)));
    return p;
  }
  RoomClient::ProducerResult produce(const std::string& kind = "video", json app_data = json::object(),
                                     std::vector<std::shared_ptr<media::SampleTrack>> extra = {}) {
    auto track = kind == "audio" ? builtin_audio_track() : builtin_video_track();
    return run(client->produce_track(track, std::move(extra), kind, std::move(app_data)));
  }
  RoomClient::ConsumeResult consume(const std::string& id, const std::string& mid) {
    return run(client->consume(consumer_for(id, mid)));
  }
  std::vector<RoomEvent> drain_events() {
    std::vector<RoomEvent> out;
    while (auto e = events->try_recv()) {
      if (e->has_value()) out.push_back(*e->value());
    }
    return out;
  }
};

std::vector<std::string> producer_events(const std::vector<RoomEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (const auto* a = std::get_if<room_event::AddProducer>(&e)) out.push_back("add " + a->producer_id + " " + a->kind);
    if (const auto* r = std::get_if<room_event::RemoveProducer>(&e)) {
      out.push_back("remove " + r->producer_id + " " + r->kind);
    }
  }
  return out;
}

// Captured lines carry the facility's prefix and line end around the text.
std::size_t count_of(const std::vector<std::string>& lines, std::string_view text) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(text) != std::string::npos;
  }));
}

// ---- bitrates and the small helpers

TEST(RoomMedia, LayerBitratesFollowTheTableAndTheRule) {
  struct Row {
    const char* name;
    std::uint8_t preset;
    std::uint8_t layer;
    std::string kind;
    json encodings;  // before
    json expected;   // after
  };
  const json plain = json::object();
  const Row rows[] = {
      {"one", 12, 0, "video", json::array({plain}), json::array({{{"maxBitrate", 2700000}}})},
      {"two", 12, 0, "video", json::array({plain, plain}),
       json::array({{{"maxBitrate", 540000}}, {{"maxBitrate", 2700000}}})},
      {"three", 12, 0, "video", json::array({plain, plain, plain}),
       json::array({{{"maxBitrate", 540000}}, {{"maxBitrate", 1080000}}, {{"maxBitrate", 2700000}}})},
      {"four", 12, 0, "video", json::array({plain, plain, plain, plain}),
       json::array({{{"maxBitrate", 540000}}, {{"maxBitrate", 1080000}}, {{"maxBitrate", 1080000}},
                    {{"maxBitrate", 2700000}}})},
      {"floor everywhere", 0, 2, "video", json::array({plain, plain, plain}),
       json::array({{{"maxBitrate", 40000}}, {{"maxBitrate", 40000}}, {{"maxBitrate", 40000}}})},
      {"preset 5 layer 1", 5, 1, "video", json::array({plain, plain, plain}),
       json::array({{{"maxBitrate", 440000}}, {{"maxBitrate", 880000}}, {{"maxBitrate", 2200000}}})},
      {"raised to the floor", 8, 2, "video", json::array({plain, plain}),
       json::array({{{"maxBitrate", 40000}}, {{"maxBitrate", 100000}}})},
      {"stray middle element keeps its place", 12, 0, "video", json::array({plain, 7, {{"maxBitrate", 1}}}),
       json::array({{{"maxBitrate", 540000}}, 7, {{"maxBitrate", 2700000}}})},
      {"audio untouched", 12, 0, "audio", json::array({plain}), json::array({plain})},
      {"kind is case-sensitive", 12, 0, "Video", json::array({plain}), json::array({plain})},
      {"empty list", 12, 0, "video", json::array(), json::array()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    json params = {{"encodings", row.encodings}};
    apply_encoding_bitrates(params, row.kind, VideoSettings::make(row.preset, row.layer).value());
    EXPECT_EQ(params["encodings"], row.expected);
  }
  json params = {{"encodings", json::array({plain})}};
  apply_encoding_bitrates(params, "video", std::nullopt);  // no settings: nothing
  EXPECT_EQ(params["encodings"], json::array({plain}));
  json not_a_list = {{"encodings", "x"}};
  apply_encoding_bitrates(not_a_list, "video", VideoSettings::make(1, 1).value());
  EXPECT_EQ(not_a_list, json({{"encodings", "x"}}));

  // The table's irregular rows, and nothing outside it.
  EXPECT_EQ(layer_max_bitrate(0, 0), layer_max_bitrate(6, 0));
  EXPECT_EQ(layer_max_bitrate(1, 2), 60000u);
  EXPECT_EQ(layer_max_bitrate(7, 2), 90000u);
  EXPECT_EQ(layer_max_bitrate(13, 0), std::nullopt);
  EXPECT_EQ(layer_max_bitrate(0, 3), std::nullopt);
  for (const auto& [preset, layer] : {std::pair<int, int>{13, 0}, {0, 3}, {255, 255}}) {
    const auto refused = VideoSettings::make(static_cast<std::uint8_t>(preset), static_cast<std::uint8_t>(layer));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), SdkError::Kind::InvalidMeetingConfigError);
  }
}

TEST(RoomMedia, BuiltinTracksAndStreamKindLabel) {
  const auto audio = builtin_audio_track();
  const auto video = builtin_video_track();
  const auto again = builtin_video_track();
  EXPECT_EQ(audio->mime_type, "audio/opus");
  EXPECT_EQ(audio->clock_rate, 48000u);
  EXPECT_EQ(video->mime_type, "video/VP8");
  EXPECT_EQ(video->clock_rate, 90000u);
  for (const auto& t : {audio, video, again}) {
    EXPECT_EQ(t->id.size(), 36u);
    EXPECT_EQ(t->stream_id.size(), 36u);
    EXPECT_NE(t->id, t->stream_id);
  }
  EXPECT_NE(video->id, again->id);
  EXPECT_NE(video->sinks, again->sinks);

  struct Row {
    const char* kind;
    std::optional<json> app_data;
    const char* expected;
  };
  const Row rows[] = {
      {"video", json{{"share", true}}, "share"},   {"video", json{{"share", "true"}}, "video"},
      {"audio", json{{"share", true}}, "audio"},   {"Video", json{{"share", true}}, "Video"},
      {"video", std::nullopt, "video"},            {"video", json{{"share", false}}, "video"},
      {"video", json{{"share", 1}}, "video"},      {"video", json::array({true}), "video"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(stream_kind_label(row.kind, row.app_data ? &*row.app_data : nullptr), row.expected)
        << row.kind << " " << (row.app_data ? row.app_data->dump() : "none");
  }
}

// ---- producing

TEST(RoomMediaProduce, EachFailingStepEndsWithItsOwnError) {
  struct Row {
    const char* name;
    std::function<void(Room&)> arrange;
    SdkError expected;
    std::vector<std::string> requests;  // what reached the server, in order
  };
  const RtcAdapterError sdp_error{RtcAdapterError::Sdp, "bad"};
  const Row rows[] = {
      {"no send transport", [](Room& r) { *r.client->send_transport.try_lock().value() = nullptr; },
       SdkError::rtc("No send transport"), {}},
      {"no signalling", [](Room& r) { *r.client->signaling.try_lock().value() = nullptr; },
       SdkError::websocket("Not connected"), {}},
      {"add_track", [&](Room& r) { r.send_pc->script().failures["add_track"] = sdp_error; },
       SdkError::rtc("add_track failed: SDP error: bad"), {}},
      {"create_offer", [&](Room& r) { r.send_pc->script().failures["create_offer"] = sdp_error; },
       SdkError::rtc("createOffer failed: SDP error: bad"), {}},
      {"set_local_description",
       [&](Room& r) { r.send_pc->script().failures["set_local_description"] = sdp_error; },
       SdkError::rtc("setLocalDescription failed: SDP error: bad"), {}},
      {"connect refused", [](Room& r) { r.fake->fail_next("connectWebRtcTransport", "no dtls"); },
       SdkError::rtc("no dtls"), {"connectWebRtcTransport"}},
      {"no section of the kind", [](Room& r) { r.send_pc->script().offer_sdp = "v=0\r\nm=audio 9 RTP 111\r\n"; },
       SdkError::rtc("No media section found for kind=video"), {"connectWebRtcTransport"}},
      // Checked before "produce", so no producer is left open on the server.
      {"no send transport params", [](Room& r) { *r.client->send_transport_params.try_lock().value() = std::nullopt; },
       SdkError::rtc("No send transport params"), {"connectWebRtcTransport"}},
      {"produce refused", [](Room& r) { r.fake->fail_next("produce", "quota"); }, SdkError::rtc("quota"),
       {"connectWebRtcTransport", "produce"}},
      {"remote answer refused",
       [&](Room& r) { r.send_pc->script().failures["set_remote_description"] = sdp_error; },
       SdkError::rtc("setRemoteDescription failed: SDP error: bad"),
       {"connectWebRtcTransport", "produce", "closeProducer"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Room room;
    row.arrange(room);
    const auto r = room.produce();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), row.expected) << r.error().debug();
    EXPECT_EQ(room.fake->methods(), row.requests);
    if (row.requests.size() == 3) {
      // The one close names the producer the server had just assigned.
      EXPECT_EQ(room.fake->requests()[2].data, json({{"producerId", "producer-1"}}));
    }
  }
  // A layer the stack does not take as a simulcast encoding.
  Room room;
  const auto r = room.produce("video", json::object(), {builtin_video_track()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SdkError::Kind::RtcError);
  EXPECT_TRUE(r.error().text().starts_with("add_encoding[0] failed: ")) << r.error().text();
}

TEST(RoomMediaProduce, RequestCarriesTheOfferReadAndTheProducerKeepsTheSampleTrack) {
  Room room;
  const auto track = builtin_video_track();
  const auto r = room.run(room.client->produce_track(track, {}, "video", json{{"label", "wrist"}}));
  ASSERT_TRUE(r) << r.error().debug();
  const auto& producer = **r;
  EXPECT_EQ(producer.id, "producer-1");
  EXPECT_EQ(producer.kind, "video");
  EXPECT_EQ(producer.app_data, json({{"label", "wrist"}}));
  EXPECT_EQ(producer.track, track);
  ASSERT_TRUE(producer.sender);

  const auto requests = room.fake->requests();
  ASSERT_EQ(room.fake->methods(), (std::vector<std::string>{"connectWebRtcTransport", "produce"}));
  const json& connect = requests[0].data;
  EXPECT_EQ(connect["transportId"], "send-1");
  EXPECT_EQ(connect["dtlsParameters"]["fingerprints"][0]["value"], "AA:BB:CC");
  const json& produce = requests[1].data;
  std::vector<std::string> keys;
  for (const auto& [k, v] : produce.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"appData", "kind", "rtpParameters", "transportId"}));
  EXPECT_EQ(produce["transportId"], "send-1");
  EXPECT_EQ(produce["appData"], json({{"label", "wrist"}}));
  EXPECT_EQ(produce["rtpParameters"]["mid"], "video0");
  EXPECT_EQ(produce["rtpParameters"]["encodings"][0]["ssrc"], 1111);
  EXPECT_FALSE(produce["rtpParameters"]["encodings"][0].contains("maxBitrate"));  // no video settings

  // The negotiation in the Part's order, the answer built from the server's
  // transport parameters.
  const auto calls = room.send_pc->calls().lines();
  const std::vector<std::string> expected_calls = {
      "add_track(" + track->id + ")",          "on_ice_connection_state_change", "on_peer_connection_state_change",
      "create_offer",                          "set_local_description(Offer)",   "set_remote_description(Answer)"};
  EXPECT_EQ(calls, expected_calls);
  const auto answer = room.send_pc->remote_description();
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->sdp.find(std::string("a=ice-pwd:") + kSfuPassword), std::string::npos);
  EXPECT_EQ(room.send_pc->local_description()->sdp, kOffer);

  // The send transport's state lines are the produce's own from now on.
  {
    testing::LogLines log("tarnwick::room_client::media=info", room_client::kMediaTarget);
    room.send_pc->emit_state(media::PeerConnectionState::Connected);
    room.send_pc->emit_ice_state(media::IceConnectionState::Checking);
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(count_of(lines, "send transport PC state: connected"), 1u);
    EXPECT_EQ(count_of(lines, "send transport ICE state: checking"), 1u);
  }

  // No string id in the answer: the producer's id is empty text.
  room.fake->answer_next("produce", json{{"id", 42}});
  const auto unnamed = room.produce("audio");
  ASSERT_TRUE(unnamed);
  EXPECT_EQ((*unnamed)->id, "");
}

TEST(RoomMediaProduce, SimulcastEncodingsGetTheirBitratesInTheRequest) {
  Room room(Room::Options{.video = VideoSettings::make(12, 0).value()});
  room.send_pc->script().offer_sdp = kSimulcastOffer;
  ASSERT_TRUE(room.produce("video"));
  const json encodings = room.fake->requests().back().data["rtpParameters"]["encodings"];
  ASSERT_EQ(encodings.size(), 3u) << encodings.dump();
  EXPECT_EQ(encodings[0]["maxBitrate"], 540000);
  EXPECT_EQ(encodings[1]["maxBitrate"], 1080000);
  EXPECT_EQ(encodings[2]["maxBitrate"], 2700000);
  EXPECT_EQ(encodings[0]["rid"], "q");
  EXPECT_EQ(encodings[2]["ssrc"], 103);
}

TEST(RoomMediaProduce, ConnectsOncePerClientAndAgainAfterARefusal) {
  {
    Room room;
    ASSERT_TRUE(room.produce("video"));
    ASSERT_TRUE(room.produce("audio"));
    EXPECT_EQ(room.fake->methods(), (std::vector<std::string>{"connectWebRtcTransport", "produce", "produce"}));
  }
  {
    // One transient refusal must not leave the transport unconnected while
    // later produces report success.
    Room room;
    room.fake->fail_next("connectWebRtcTransport", "busy");
    const auto first = room.produce("video");
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), SdkError::rtc("busy"));
    EXPECT_FALSE(room.client->send_connected.load());
    ASSERT_TRUE(room.produce("video"));
    ASSERT_TRUE(room.produce("audio"));
    EXPECT_EQ(room.fake->methods(), (std::vector<std::string>{"connectWebRtcTransport", "connectWebRtcTransport",
                                                              "produce", "produce"}));
  }
}

// A produce of a video track, or a consume of "m1", that `stop` cuts off.
auto start_cut_off(Room& room, bool produce, const rt::CancellationToken& stop) {
  if (produce) {
    return room.start(until_stopped(
        succeeded(room.client->produce_track(builtin_video_track(), {}, "video", json::object())), stop));
  }
  return room.start(until_stopped(succeeded(room.client->consume(consumer_for("c1", "m1"))), stop));
}

// A produce or consume whose connect goes unanswered until its caller's
// limit cuts it off, leaving the connect's fate unknown.
::testing::AssertionResult cut_off_unanswered(Room& room, bool produce) {
  room.fake->silence_next("connectWebRtcTransport");
  const std::size_t sent = room.fake->count("connectWebRtcTransport") + 1;
  rt::CancellationToken stop;
  auto cut = start_cut_off(room, produce, stop);
  if (!wait_until([&] { return room.fake->count("connectWebRtcTransport") == sent; })) {
    return ::testing::AssertionFailure() << "no connect was sent";
  }
  stop.cancel();
  if (!wait_until([&] { return cut->done(); })) return ::testing::AssertionFailure() << "the cut-off did not end";
  if (cut->take().has_value()) return ::testing::AssertionFailure() << "it ended before it was cut off";
  return ::testing::AssertionSuccess();
}

// A produce or consume cut off by its caller's time limit while the connect
// is under way hands the connected flag back: the next one connects, rather
// than every later one reporting success over a transport never connected.
TEST(RoomMediaConnect, ACutOffConnectIsSentAgainByTheNext) {
  for (const bool produce : {true, false}) {
    SCOPED_TRACE(produce ? "produce" : "consume");
    Room room;
    room.recv_pc->emit_state(media::PeerConnectionState::Connected);
    room.recv_pc->script().receiver_tracks = {{"m1", remote_track("t1")}, {"m2", remote_track("t2")}};
    std::atomic<bool>& flag = produce ? room.client->send_connected : room.client->recv_connected;
    room.fake->hold_next("connectWebRtcTransport");
    rt::CancellationToken stop;
    auto cut = start_cut_off(room, produce, stop);
    ASSERT_TRUE(wait_until([&] { return room.fake->count("connectWebRtcTransport") == 1; }));
    EXPECT_TRUE(flag.load());  // claimed while the answer is awaited
    stop.cancel();
    ASSERT_TRUE(wait_until([&] { return cut->done(); }));
    EXPECT_FALSE(cut->take().has_value());
    room.fake->release();
    EXPECT_FALSE(flag.load());
    if (produce) {
      ASSERT_TRUE(room.produce("video"));
      EXPECT_EQ(room.fake->methods(), (std::vector<std::string>{"connectWebRtcTransport", "connectWebRtcTransport",
                                                                "produce"}));
    } else {
      ASSERT_TRUE(room.consume("c2", "m2"));
      EXPECT_EQ(room.fake->methods(), (std::vector<std::string>{"connectWebRtcTransport", "connectWebRtcTransport",
                                                                "resumeConsumer"}));
    }
    EXPECT_TRUE(flag.load());
  }
}

// A connect given up unanswered may have reached the SFU, which then
// refuses the next one as already done, in words of its own. Whatever the
// words, such a refusal is decided by the transport: connected means the
// earlier connect took, or every later produce and consume would fail over
// a working transport; failed, or still short of connected at the bound,
// means it did not, and the produce or consume fails rather than report a
// transport that carries nothing, while the next one connects anew. Without
// a connect of unknown fate before it, a refusal is an error like any other.
TEST(RoomMediaConnect, ARefusalAfterAConnectOfUnknownFateIsDecidedByTheTransport) {
  using State = media::PeerConnectionState;
  struct Row {
    bool produce;
    bool cut_off_first;
    const char* refusal;  // the SFU's words for the second connect
    State shows;          // the transport's state once the refusal is in
    bool counts;          // the refusal counts as the connect it is
  };
  const char* const kOwn = "transport is already connected";  // the stand-in SFU's
  const char* const kOther = "DTLS parameters were given before";
  const char* const kBusy = "router busy, try again";
  const std::vector<Row> rows = {
      {true, true, kOwn, State::Connected, true},        {false, true, kOwn, State::Connected, true},
      {true, true, kOther, State::Connected, true},      {false, true, kOther, State::Connected, true},
      {true, true, kBusy, State::Connecting, false},     {false, true, kBusy, State::Connecting, false},
      {true, true, kOther, State::Failed, false},        {false, true, kOther, State::New, false},
      {true, false, kOwn, State::Connected, false},      {false, false, kOther, State::Connected, false},
      // The words that once counted alone count for nothing without the
      // transport, and a closed transport is no connected one.
      {true, true, kOwn, State::Connecting, false},      {false, true, kOwn, State::Failed, false},
      {true, true, kOther, State::Closed, false},        {false, true, kOwn, State::Closed, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.produce ? "produce" : "consume") +
                 (row.cut_off_first ? ", after a cut-off, " : ", at once, ") + row.refusal + ", transport " +
                 std::string(media::to_text(row.shows)));
    Room room;
    room.recv_pc->script().receiver_tracks = {
        {"m1", remote_track("t1")}, {"m2", remote_track("t2")}, {"m3", remote_track("t3")}};
    // Short, so that a transport that never connects is given up quickly.
    room.client->connect_confirm_wait.store(200ms);
    std::atomic<bool>& flag = row.produce ? room.client->send_connected : room.client->recv_connected;
    std::atomic<bool>& unsettled =
        row.produce ? room.client->send_connect_unsettled : room.client->recv_connect_unsettled;
    const std::shared_ptr<RtcDoublePeerConnection>& pc = row.produce ? room.send_pc : room.recv_pc;
    auto attempt = [&](const std::string& n) -> std::expected<void, SdkError> {
      if (row.produce) {
        auto r = room.run(room.client->produce_track(builtin_video_track(), {}, "video", json::object()));
        if (!r) return std::unexpected(r.error());
        return {};
      }
      auto r = room.run(room.client->consume(consumer_for("c" + n, "m" + n)));
      if (!r) return std::unexpected(r.error());
      return {};
    };
    std::size_t connects = 0;
    if (row.cut_off_first) {
      ASSERT_TRUE(cut_off_unanswered(room, row.produce));
      EXPECT_FALSE(flag.load());
      EXPECT_TRUE(unsettled.load());
      connects = 1;
    }
    pc->emit_state(row.shows);
    room.fake->fail_next("connectWebRtcTransport", row.refusal);
    const auto second = attempt("2");
    EXPECT_EQ(room.fake->count("connectWebRtcTransport"), connects + 1);
    EXPECT_EQ(second.has_value(), row.counts);
    EXPECT_EQ(flag.load(), row.counts);
    if (row.counts) {
      EXPECT_FALSE(unsettled.load());
      // Connected for good: the next one sends no connect.
      EXPECT_TRUE(attempt("3"));
      EXPECT_EQ(room.fake->count("connectWebRtcTransport"), 2u);
      continue;
    }
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), SdkError::Kind::RtcError);
    if (!row.cut_off_first) {
      EXPECT_EQ(second.error(), SdkError::rtc(row.refusal));
      continue;
    }
    // The refusal and what the transport showed, both named.
    EXPECT_NE(second.error().text().find(row.refusal), std::string::npos) << second.error().text();
    EXPECT_NE(second.error().text().find(std::string("state ") + std::string(media::to_text(row.shows))),
              std::string::npos)
        << second.error().text();
    EXPECT_TRUE(unsettled.load());
    // No producer is left on the server for a produce that failed.
    if (row.produce) {
      EXPECT_EQ(room.fake->count("closeProducer"), 1u);
    }
    // The next one connects anew, and the SFU taking it settles the transport.
    pc->emit_state(State::Connected);
    EXPECT_TRUE(attempt("3"));
    EXPECT_EQ(room.fake->count("connectWebRtcTransport"), connects + 2);
    EXPECT_TRUE(flag.load());
    EXPECT_FALSE(unsettled.load());
  }
}

template <class T>
rt::Task<std::optional<SdkError>> error_of(rt::Task<std::expected<T, SdkError>> task) {
  auto r = co_await std::move(task);
  if (r) co_return std::nullopt;
  co_return r.error();
}

// While the transport is asked, what it shows next decides at once: it
// connecting late counts, it closing ends the wait with the refusal, and a
// link lost before the refusal came is no refusal to ask it about. The wait's
// bound is longer than the test's own deadline, so a wait that missed any of
// these would run past it.
TEST(RoomMediaConnect, TheWaitOnTheTransportEndsWithWhatItShowsNext) {
  using State = media::PeerConnectionState;
  enum class Next { Connects, Closes, LinkLost };
  struct Row {
    bool produce;
    Next next;
  };
  const char* const kRefusal = "DTLS parameters were given before";
  for (const Row row : {Row{true, Next::Connects}, Row{false, Next::Connects}, Row{true, Next::Closes},
                        Row{false, Next::Closes}, Row{true, Next::LinkLost}, Row{false, Next::LinkLost}}) {
    SCOPED_TRACE(std::string(row.produce ? "produce" : "consume") +
                 (row.next == Next::Connects ? ", connects" : row.next == Next::Closes ? ", closes" : ", link lost"));
    testing::LogLines log("tarnwick::room_client=info", room_client::kLogTarget);
    Room room;
    room.recv_pc->script().receiver_tracks = {{"m1", remote_track("t1")}, {"m2", remote_track("t2")}};
    room.client->connect_confirm_wait.store(std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline * 6));
    std::atomic<bool>& flag = row.produce ? room.client->send_connected : room.client->recv_connected;
    std::atomic<bool>& unsettled =
        row.produce ? room.client->send_connect_unsettled : room.client->recv_connect_unsettled;
    const std::shared_ptr<RtcDoublePeerConnection>& pc = row.produce ? room.send_pc : room.recv_pc;
    ASSERT_TRUE(cut_off_unanswered(room, row.produce));
    ASSERT_TRUE(unsettled.load());

    pc->emit_state(State::Connecting);
    if (row.next == Next::LinkLost) {
      room.fake->silence_next("connectWebRtcTransport");
    } else {
      room.fake->fail_next("connectWebRtcTransport", kRefusal);
    }
    auto second = row.produce ? room.start(error_of(room.client->produce_track(builtin_video_track(), {}, "video",
                                                                               json::object())))
                              : room.start(error_of(room.client->consume(consumer_for("c2", "m2"))));
    if (row.next == Next::LinkLost) {
      ASSERT_TRUE(wait_until([&] { return room.fake->count("connectWebRtcTransport") == 2; }));
      room.server.reset();
    } else {
      ASSERT_TRUE(wait_until([&] { return !log.matching("so the transport decides").empty(); }));
      if (row.next == Next::Connects) {
        pc->emit_state(State::Connected);
      } else {
        room.run(pc->close());
      }
    }
    ASSERT_TRUE(wait_until([&] { return second->done(); }));
    const std::optional<SdkError> error = second->take();
    switch (row.next) {
      case Next::Connects:
        EXPECT_FALSE(error) << error->display();
        EXPECT_TRUE(flag.load());
        EXPECT_FALSE(unsettled.load());
        break;
      case Next::Closes:
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), SdkError::Kind::RtcError);
        EXPECT_NE(error->text().find(kRefusal), std::string::npos) << error->text();
        EXPECT_NE(error->text().find("state closed"), std::string::npos) << error->text();
        EXPECT_FALSE(flag.load());
        break;
      case Next::LinkLost:
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), SdkError::Kind::ChannelClosed) << error->display();
        EXPECT_FALSE(flag.load());
        EXPECT_TRUE(log.matching("so the transport decides").empty());
        break;
    }
  }
}


// The receive transport's connect is awaited under the negotiation lock that
// every consume and data-consumer set-up takes: a server that never answers
// it must not hold them all, nor the client's shutdown. The wait ends at its
// own limit (a data-consumer set-up's also at the shutdown; a
// consume under way completes or times out first), and the next one
// connects anew.
TEST(RoomMediaConsume, AConnectNeverAnsweredEndsAtTheLimitOrAtTheShutdown) {
  struct Row {
    bool data_consumer;
    bool by_shutdown;
  };
  for (const auto [data_consumer, by_shutdown] : {Row{false, false}, Row{true, false}, Row{true, true}}) {
    SCOPED_TRACE(std::string(data_consumer ? "data consumer" : "consume") + (by_shutdown ? ", shutdown" : ", limit"));
    Room room;
    room.recv_pc->emit_state(media::PeerConnectionState::Connected);
    room.fake->silence("connectWebRtcTransport");
    room.client->connect_wait.store(by_shutdown ? std::chrono::milliseconds(600'000) : std::chrono::milliseconds(100));
    auto set_up = [&](const std::string& n) {
      return data_consumer ? room.start(error_of(room.client->ensure_recv_data_transport()))
                           : room.start(error_of(room.client->consume(consumer_for("c" + n, "m" + n))));
    };
    const SdkError expected =
        by_shutdown ? SdkError::channel_closed() : SdkError::timeout("connectWebRtcTransport got no answer within 100 ms");
    auto first = set_up("1");
    ASSERT_TRUE(wait_until([&] { return room.fake->count("connectWebRtcTransport") == 1; }));
    if (by_shutdown) room.client->shutdown.cancel();
    ASSERT_TRUE(wait_until([&] { return first->done(); }));
    EXPECT_EQ(first->take(), expected);
    EXPECT_FALSE(room.client->recv_connected.load());
    // The lock is free again, and the claim was handed back.
    auto second = set_up("2");
    ASSERT_TRUE(wait_until([&] { return second->done(); }));
    EXPECT_EQ(second->take(), expected);
    EXPECT_TRUE(wait_until([&] { return room.fake->count("connectWebRtcTransport") == 2; }));
  }
}

TEST(RoomMediaProduce, ProducesStartedTogetherNegotiateOneAfterTheOther) {
  Room room;
  const auto a = builtin_video_track();
  const auto b = builtin_audio_track();
  auto first = room.start(room.client->produce_track(a, {}, "video", json::object()));
  auto second = room.start(room.client->produce_track(b, {}, "audio", json::object()));
  ASSERT_TRUE(wait_until([&] { return first->done() && second->done(); }));
  ASSERT_TRUE(first->take());
  ASSERT_TRUE(second->take());
  // Whichever got the permit first, the other's add_track comes only after
  // its remote answer was applied.
  const auto calls = room.send_pc->calls().lines();
  std::vector<std::string> steps;
  for (const auto& c : calls) {
    if (c.starts_with("add_track") || c == "set_remote_description(Answer)") steps.push_back(c);
  }
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_TRUE(steps[0].starts_with("add_track"));
  EXPECT_EQ(steps[1], "set_remote_description(Answer)");
  EXPECT_TRUE(steps[2].starts_with("add_track"));
  EXPECT_EQ(steps[3], "set_remote_description(Answer)");
  EXPECT_NE(steps[0], steps[2]);
  EXPECT_EQ(room.fake->count("connectWebRtcTransport"), 1u);
}

TEST(RoomMediaProduce, HandleProduceByModeAndSwitchingFlag) {
  {
    // CONFERENCE: webcam first, then microphone; the custom slots are read
    // and left empty.
    const auto custom_video = builtin_video_track();
    Room room(Room::Options{.mic = true, .webcam = true, .custom_video = custom_video});
    ASSERT_TRUE(room.run(room.client->handle_produce()));
    EXPECT_EQ(room.fake->methods(), (std::vector<std::string>{"connectWebRtcTransport", "produce", "produce"}));
    const auto requests = room.fake->requests();
    EXPECT_EQ(requests[1].data["kind"], "video");
    EXPECT_EQ(requests[2].data["kind"], "audio");
    EXPECT_EQ(producer_events(room.drain_events()),
              (std::vector<std::string>{"add producer-1 video", "add producer-2 audio"}));
    EXPECT_EQ((*room.client->video_producer.try_lock().value())->track, custom_video);
    EXPECT_EQ((*room.client->audio_producer.try_lock().value())->track->mime_type, "audio/opus");
    EXPECT_FALSE(*room.client->custom_video_track.try_lock().value());
  }
  {
    testing::LogLines log("tarnwick::room_client::media=warn");
    Room room(Room::Options{.mode = ParticipantMode::Viewer, .mic = true, .webcam = true});
    ASSERT_TRUE(room.run(room.client->enable_webcam_with_encodings(nullptr, {})));
    ASSERT_TRUE(room.run(room.client->enable_mic(nullptr)));
    ASSERT_TRUE(room.run(room.client->handle_produce()));  // both off in a mode that cannot produce
    EXPECT_TRUE(room.fake->requests().empty());
    EXPECT_TRUE(room.send_pc->calls().lines().empty());
    const auto lines = log.take();
    EXPECT_EQ(count_of(lines, "enable_webcam: skipped — mode=VIEWER does not permit produce"), 1u);
    EXPECT_EQ(count_of(lines, "enable_mic: skipped — mode=VIEWER does not permit produce"), 1u);
  }
  {
    const auto custom_mic = builtin_audio_track();
    const auto custom_video = builtin_video_track();
    Room room(Room::Options{.mic = true, .webcam = true, .custom_mic = custom_mic, .custom_video = custom_video});
    room.client->switching.store(true);
    ASSERT_TRUE(room.run(room.client->handle_produce()));
    EXPECT_TRUE(room.fake->requests().empty());
    EXPECT_EQ(*room.client->custom_mic_track.try_lock().value(), custom_mic);
    EXPECT_EQ(*room.client->custom_video_track.try_lock().value(), custom_video);
  }
  {
    // A failed webcam ends it before the microphone.
    Room room(Room::Options{.mic = true, .webcam = true});
    room.fake->fail_next("produce", "no");
    const auto r = room.run(room.client->handle_produce());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SdkError::rtc("no"));
    EXPECT_EQ(room.fake->count("produce"), 1u);
  }
}

TEST(RoomMediaProduce, ASecondWebcamRetiresTheFirstBeforeItIsAnnounced) {
  Room room;
  testing::LogLines log("tarnwick::room_client::media=warn", room_client::kMediaTarget);
  ASSERT_TRUE(room.run(room.client->enable_webcam_with_encodings(nullptr, {})));
  ASSERT_TRUE(room.run(room.client->enable_webcam_with_encodings(nullptr, {})));
  EXPECT_EQ(count_of(log.take(), "enable_webcam: closing prior video producer producer-1 before publishing a new one"),
            1u);
  EXPECT_EQ(room.fake->methods(),
            (std::vector<std::string>{"connectWebRtcTransport", "produce", "closeProducer", "produce"}));
  EXPECT_EQ(room.fake->requests()[2].data, json({{"producerId", "producer-1"}}));
  EXPECT_EQ(producer_events(room.drain_events()),
            (std::vector<std::string>{"add producer-1 video", "remove producer-1 video", "add producer-2 video"}));
  EXPECT_EQ((*room.client->video_producer.try_lock().value())->id, "producer-2");
}

TEST(RoomMediaProduce, PublishVideoTrackAndCloseProducer) {
  {
    Room room;
    const auto camera = builtin_video_track();
    const auto r = room.run(room.client->publish_video_track(camera, "wrist"));
    ASSERT_TRUE(r);
    EXPECT_EQ(room.fake->requests().back().data["appData"], json({{"label", "wrist"}}));
    {
      auto map = room.client->producers.try_lock().value();
      ASSERT_EQ(map->count("producer-1"), 1u);
      EXPECT_EQ(map->at("producer-1")->track, camera);
    }
    EXPECT_EQ(producer_events(room.drain_events()), (std::vector<std::string>{"add producer-1 video"}));

    // An error answer to closeProducer is nobody's failure.
    room.fake->fail_next("closeProducer", "unknown producer");
    room.run(room.client->close_producer("producer-1"));
    EXPECT_EQ(room.fake->count("closeProducer"), 1u);
  }
  {
    Room room(Room::Options{.mode = ParticipantMode::Viewer});
    const auto r = room.run(room.client->publish_video_track(builtin_video_track(), "wrist"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SdkError::rtc("publish_video_track: mode=VIEWER does not permit produce"));
    EXPECT_TRUE(room.fake->requests().empty());
  }
  {
    Room room(Room::Options{.signalling = false});
    room.run(room.client->close_producer("p"));  // nothing to send it on, and no failure
    EXPECT_TRUE(room.drain_events().empty());
  }
}

// A produce whose caller stops waiting (a cancel, a time limit) after
// "produce" went out: the producer the late answer names is closed on the
// server, once, and the produce lock is free for the next.
TEST(RoomMediaProduce, AProduceCutOffAfterItsRequestClosesTheProducerTheAnswerNames) {
  Room room;
  room.fake->hold_next("produce");
  rt::CancellationToken stop;
  auto cut = room.start(
      until_stopped(room.client->produce_track(builtin_video_track(), {}, "video", json::object()), stop));
  ASSERT_TRUE(wait_until([&] { return room.fake->count("produce") == 1; }));
  stop.cancel();
  ASSERT_TRUE(wait_until([&] { return cut->done(); }));
  EXPECT_FALSE(cut->take().has_value());
  EXPECT_EQ(room.fake->count("closeProducer"), 0u);  // nothing named yet
  room.fake->release();
  ASSERT_TRUE(wait_until([&] { return room.fake->count("closeProducer") == 1; }));
  EXPECT_EQ(room.fake->requests().back().data, json({{"producerId", "producer-1"}}));

  const auto next = room.produce("video");
  ASSERT_TRUE(next) << next.error().debug();
  EXPECT_EQ((*next)->id, "producer-2");
  EXPECT_EQ(room.fake->methods(),
            (std::vector<std::string>{"connectWebRtcTransport", "produce", "closeProducer", "produce"}));
  EXPECT_TRUE(room.drain_events().empty());  // nothing was announced for the cut-off producer
}

// ---- consuming

TEST(RoomMediaConsume, FirstConsumeConnectsAndResumesOnceConnectedTheSecondOnlyResumes) {
  Room room;
  const auto track1 = remote_track("t1");
  const auto track2 = remote_track("t2");
  room.recv_pc->script().receiver_tracks = {{"c1", track1}, {"c2", track2}};
  room.recv_pc->script().transceivers = {{std::string("c1"), media::RtcTransceiverDirection::Recvonly},
                                         {std::nullopt, media::RtcTransceiverDirection::Inactive}};
  testing::LogLines log("tarnwick::room_client=info", "tarnwick::room_client");

  auto first = room.start(room.client->consume(consumer_for("consumer-1", "c1")));
  ASSERT_TRUE(wait_until([&] { return room.recv_pc->calls().contains("transceivers"); }));
  ASSERT_TRUE(wait_until([&] { return room.fake->count("connectWebRtcTransport") == 1; }));
  // Held until the transport reports connected.
  EXPECT_EQ(room.fake->count("resumeConsumer"), 0u);
  EXPECT_FALSE(first->done());
  room.recv_pc->emit_state(media::PeerConnectionState::Connected);
  ASSERT_TRUE(wait_until([&] { return first->done(); }));
  const auto got1 = first->take();
  ASSERT_TRUE(got1) << got1.error().debug();
  EXPECT_EQ(*got1, track1);

  const auto got2 = room.consume("consumer-2", "c2");
  ASSERT_TRUE(got2) << got2.error().debug();
  EXPECT_EQ(*got2, track2);

  const auto requests = room.fake->requests();
  ASSERT_EQ(room.fake->methods(),
            (std::vector<std::string>{"connectWebRtcTransport", "resumeConsumer", "resumeConsumer"}));
  EXPECT_EQ(requests[0].data["transportId"], "recv-1");
  EXPECT_EQ(requests[0].data["dtlsParameters"]["role"], "client");  // the answer's "active"
  EXPECT_EQ(requests[1].data, json({{"consumerId", "consumer-1"}}));
  EXPECT_EQ(requests[2].data, json({{"consumerId", "consumer-2"}}));

  // The second offer lists both sections, the new one last.
  const auto offer = room.recv_pc->remote_description();
  ASSERT_TRUE(offer);
  const auto at1 = offer->sdp.find("a=mid:c1\r\n");
  const auto at2 = offer->sdp.find("a=mid:c2\r\n");
  ASSERT_NE(at1, std::string::npos);
  ASSERT_NE(at2, std::string::npos);
  EXPECT_LT(at1, at2);
  EXPECT_EQ(room.recv_pc->calls().lines(),
            (std::vector<std::string>{"on_track", "set_remote_description(Offer)", "create_answer",
                                      "set_local_description(Answer)", "transceivers", "get_receiver_track_by_mid(c1)",
                                      "set_remote_description(Offer)", "create_answer",
                                      "set_local_description(Answer)", "transceivers",
                                      "get_receiver_track_by_mid(c2)"}));

  // The logged SDP never carries the SFU's ICE password, nor the local one.
  const auto lines = log.take();
  EXPECT_EQ(count_of(lines, "consume:   transceiver[0]: mid=Some(\"c1\") direction=Recvonly"), 2u);
  EXPECT_EQ(count_of(lines, "consume:   transceiver[1]: mid=None direction=Inactive"), 2u);
  bool masked = false;
  for (const auto& l : lines) {
    EXPECT_EQ(l.find(kSfuPassword), std::string::npos) << l;
    EXPECT_EQ(l.find("recvlocalpassword"), std::string::npos) << l;
    masked = masked || l.find("a=ice-pwd:***") != std::string::npos;
  }
  EXPECT_TRUE(masked);
}

TEST(RoomMediaConsume, WithoutSignallingNothingIsSentAndTheTrackIsStillAwaited) {
  Room room(Room::Options{.signalling = false});
  room.client->track_wait.store(100ms);
  // An event that came before the consume waits is there at once.
  room.recv_pc->emit_track(media::RtcTrackEvent{{"s"}, remote_track("early"), std::string("m1")});
  const auto got = room.consume("consumer-1", "m1");
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_EQ((*got)->id(), "early");
  EXPECT_TRUE(room.client->recv_connected.load());  // claimed, though there was nobody to tell

  const auto none = room.consume("consumer-2", "m2");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), SdkError::rtc("Timed out waiting for track"));
}

TEST(RoomMediaConsume, ALateTrackReachesOnlyTheConsumerOfItsMid) {
  Room room(Room::Options{.signalling = false});
  room.client->track_wait.store(50ms);
  const auto late = room.consume("consumer-a", "a");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), SdkError::rtc("Timed out waiting for track"));

  room.client->track_wait.store(std::chrono::milliseconds(kDeadline));
  auto waiting = room.start(room.client->consume(consumer_for("consumer-b", "b")));
  ASSERT_TRUE(wait_until([&] { return room.recv_pc->calls().contains("get_receiver_track_by_mid(b)"); }));
  // a's track, late, while b waits: b must not show it under its label.
  room.recv_pc->emit_track(media::RtcTrackEvent{{"s"}, remote_track("track-a"), std::string("a")});
  room.recv_pc->emit_track(media::RtcTrackEvent{{"s"}, remote_track("track-b"), std::string("b")});
  ASSERT_TRUE(wait_until([&] { return waiting->done(); }));
  const auto got_b = waiting->take();
  ASSERT_TRUE(got_b) << got_b.error().debug();
  EXPECT_EQ((*got_b)->id(), "track-b");

  // The receive offer starts again on the same transport and mid "a" names
  // a section again: its track is still filed for it. (A room switch, which
  // brings a new transport, forgets it: see the switch's own test.)
  *room.client->recv_remote_sdp.try_lock().value() = std::nullopt;
  const auto got_a = room.consume("consumer-a2", "a");
  ASSERT_TRUE(got_a) << got_a.error().debug();
  EXPECT_EQ((*got_a)->id(), "track-a");

  // A track announced without a mid goes to the next consume that waits.
  room.recv_pc->emit_track(media::RtcTrackEvent{{"s"}, remote_track("anonymous"), std::nullopt});
  const auto got_c = room.consume("consumer-c", "c");
  ASSERT_TRUE(got_c);
  EXPECT_EQ((*got_c)->id(), "anonymous");
}

// On the stack a consume takes its track from the receiver by mid, and the
// track event of that same track comes at the first packet, before or after.
// Kept as unclaimed, it would be handed, after a room switch that names mids
// anew, to a consume whose receiver answers nothing: the old room's camera
// under the new consumer's label.
// The stack may also raise the event without a mid (a transceiver whose mid
// it has not read yet): the track is still the one already handed out.
TEST(RoomMediaConsume, ATrackTakenFromTheReceiverIsNotHandedOutAgain) {
  for (const bool event_first : {false, true})
  for (const bool named : {true, false}) {
    SCOPED_TRACE(std::string(event_first ? "event before the consume" : "event after the consume") +
                 (named ? ", with its mid" : ", without a mid"));
    Room room(Room::Options{.signalling = false});
    const auto taken = remote_track("taken");
    room.recv_pc->script().receiver_tracks = {{"m1", taken}};
    const media::RtcTrackEvent event{{"s"}, taken, named ? std::optional<std::string>("m1") : std::nullopt};
    if (event_first) room.recv_pc->emit_track(event);
    const auto got = room.consume("consumer-1", "m1");
    ASSERT_TRUE(got) << got.error().debug();
    EXPECT_EQ(*got, taken);
    if (!event_first) room.recv_pc->emit_track(event);

    // A room switch: the receive offer starts again and mid m1 names a new
    // consumer, whose receiver has no track yet.
    *room.client->recv_remote_sdp.try_lock().value() = std::nullopt;
    room.recv_pc->script().receiver_tracks.clear();
    room.client->track_wait.store(50ms);
    const auto other = room.consume("consumer-2", "m1");
    ASSERT_FALSE(other) << (*other)->id();
    EXPECT_EQ(other.error(), SdkError::rtc("Timed out waiting for track"));
    auto received = room.client->recv_tracks.try_lock();
    ASSERT_TRUE(received);
    EXPECT_TRUE((*received)->by_mid.empty());
    EXPECT_TRUE((*received)->without_mid.empty());
    EXPECT_TRUE((*received)->delivered.empty());
  }
}

TEST(RoomMediaConsume, UnclaimedTracksAreBoundedOldestFirst) {
  auto [tx, rx] = rt::mpsc<AnnouncedTrack>();
  ReceivedTracks received(std::move(rx));
  testing::LogLines log("tarnwick::room_client=debug", "tarnwick::room_client");
  for (std::size_t i = 0; i <= ReceivedTracks::kUnclaimedLimit; ++i) {
    (void)tx.send(AnnouncedTrack{0, {{}, remote_track("t" + std::to_string(i)), "m" + std::to_string(i)}});
  }
  received.drain();
  EXPECT_EQ(received.by_mid.size(), ReceivedTracks::kUnclaimedLimit);
  EXPECT_EQ(received.take("m0"), nullptr);
  ASSERT_NE(received.take("m1"), nullptr);
  EXPECT_EQ(received.take("m64")->id(), "t64");
  EXPECT_EQ(log.count("mid=m0 was never claimed"), 1u);

  // Tracks without a mid are bounded apart, by the same limit, with a
  // warning: a stack that never names mids cannot make them pile up.
  for (std::size_t i = 0; i <= ReceivedTracks::kUnclaimedLimit; ++i) {
    (void)tx.send(AnnouncedTrack{0, {{}, remote_track("u" + std::to_string(i)), std::nullopt}});
  }
  received.drain();
  EXPECT_EQ(received.without_mid.size(), ReceivedTracks::kUnclaimedLimit);
  EXPECT_EQ(received.by_mid.size(), ReceivedTracks::kUnclaimedLimit - 2);  // untouched
  EXPECT_EQ(received.take("no such mid")->id(), "u1");
  std::vector<std::string> warnings;
  for (auto& l : log.take_lines()) {
    if (l.level == util::log::Level::Warn) warnings.push_back(std::move(l.text));
  }
  ASSERT_EQ(warnings.size(), 1u) << "only the track without a mid warns";
  EXPECT_NE(warnings[0].find("recv track u0 without a mid was never claimed by a consumer; dropped"),
            std::string::npos)
      << warnings[0];
}

TEST(RoomMediaConsume, FailuresAndTheSectionsTheyLeave) {
  {
    Room room(Room::Options{.signalling = false});
    *room.client->recv_transport.try_lock().value() = nullptr;
    EXPECT_EQ(room.consume("c", "x").error(), SdkError::rtc("No recv transport"));
    EXPECT_TRUE(room.client->recv_remote_sdp.try_lock().has_value());  // untouched, free
  }
  {
    Room room(Room::Options{.signalling = false});
    *room.client->recv_transport_params.try_lock().value() = std::nullopt;
    EXPECT_EQ(room.consume("c", "x").error(), SdkError::rtc("No recv transport params"));
    EXPECT_FALSE(*room.client->recv_remote_sdp.try_lock().value());
  }
  {
    // A refused section is taken out again, so the next offer is not
    // refused for it; an applied one stays and its mid cannot come twice.
    Room room(Room::Options{.signalling = false});
    room.recv_pc->script().receiver_tracks = {{"good", remote_track("g")}, {"next", remote_track("n")}};
    ASSERT_TRUE(room.consume("c0", "good"));
    room.recv_pc->script().failures["set_remote_description"] = RtcAdapterError{RtcAdapterError::Sdp, "bad codec"};
    EXPECT_EQ(room.consume("c1", "bad").error(), SdkError::rtc("setRemoteDescription failed: SDP error: bad codec"));
    room.recv_pc->script().failures.clear();
    ASSERT_TRUE(room.consume("c2", "next"));
    const auto offer = room.recv_pc->remote_description()->sdp;
    EXPECT_NE(offer.find("a=mid:good\r\n"), std::string::npos);
    EXPECT_EQ(offer.find("a=mid:bad\r\n"), std::string::npos);
    EXPECT_NE(offer.find("a=mid:next\r\n"), std::string::npos);
    EXPECT_EQ(room.consume("c3", "good").error(), SdkError::rtc("duplicate mid good"));
  }
  {
    // A refused connect fails that consume and is tried again by the next.
    Room room;
    room.recv_pc->emit_state(media::PeerConnectionState::Connected);
    room.recv_pc->script().receiver_tracks = {{"m2", remote_track("t2")}};
    room.fake->fail_next("connectWebRtcTransport", "dtls refused");
    EXPECT_EQ(room.consume("c1", "m1").error(), SdkError::rtc("dtls refused"));
    EXPECT_FALSE(room.client->recv_connected.load());
    ASSERT_TRUE(room.consume("c2", "m2"));
    EXPECT_EQ(room.fake->methods(),
              (std::vector<std::string>{"connectWebRtcTransport", "connectWebRtcTransport", "resumeConsumer"}));
  }
}


// The same two negotiations on the WebRTC adapter's own peer connections:
// the offer it writes is read into "produce", the answer built for it is
// accepted, and a consume finds its track by mid before any packet came.
TEST(RoomMediaOnTheStack, ProduceAndConsumeOnTheAdaptersPeerConnections) {
  Room room;
  media::WebRtcApi api;
  // A third peer stands in for the SFU: real ICE credentials and a real
  // certificate fingerprint, as the server hands them out.
  auto sfu = **room.runtime->block_on(api.create_peer_connection({}));
  auto send_pc = **room.runtime->block_on(api.create_peer_connection({}));
  auto recv_pc = **room.runtime->block_on(api.create_peer_connection({}));
  media::RtcDataChannelInit init;
  init.negotiated = 0;
  ASSERT_TRUE(*room.runtime->block_on(sfu->create_data_channel("probe", init)));
  const auto sfu_offer = (**room.runtime->block_on(sfu->create_offer())).sdp;
  json params = transport_params("send-1");
  params["iceParameters"]["usernameFragment"] = first_match(sfu_offer, "a=ice-ufrag:([^\r\n]+)");
  params["iceParameters"]["password"] = first_match(sfu_offer, "a=ice-pwd:([^\r\n]+)");
  params["dtlsParameters"]["fingerprints"][0]["value"] = first_match(sfu_offer, "a=fingerprint:sha-256 ([^\r\n]+)");
  *room.client->send_transport.try_lock().value() = WebRtcTransport::create("send-1", TransportDirection::Send, send_pc);
  *room.client->recv_transport.try_lock().value() = WebRtcTransport::create("recv-1", TransportDirection::Recv, recv_pc);
  *room.client->send_transport_params.try_lock().value() = params;
  params["id"] = "recv-1";
  *room.client->recv_transport_params.try_lock().value() = params;
  recv_pc->on_track(room.client->on_recv_track());

  const auto produced = room.produce("video");
  ASSERT_TRUE(produced) << produced.error().debug();
  const json rtp = room.fake->requests().back().data["rtpParameters"];
  ASSERT_TRUE(rtp["mid"].is_string()) << rtp.dump();
  ASSERT_EQ(rtp["encodings"].size(), 1u) << rtp.dump();
  EXPECT_TRUE(rtp["encodings"][0]["ssrc"].is_number_unsigned()) << rtp.dump();
  EXPECT_EQ(rtp["codecs"][0]["mimeType"], "video/VP8") << rtp.dump();

  // Nobody connects this transport: the resume goes out once the wait ends.
  room.client->track_wait.store(200ms);
  const auto consumed = room.consume("consumer-1", "1");
  ASSERT_TRUE(consumed) << consumed.error().debug();
  EXPECT_EQ((*consumed)->kind(), media::MediaKind::Video);
  EXPECT_EQ(room.fake->count("resumeConsumer"), 1u);
  for (auto& pc : {send_pc, recv_pc, sfu}) (void)room.runtime->block_on(pc->close());
}

// Four produces and two consumes at once on one client: the produce lock
// and the consume lock keep the negotiations apart (run under ThreadSanitizer
// in the sanitizer tree).
TEST(RoomMediaConcurrency, FourProducesAndTwoConsumesAtOnce) {
  Room room;
  room.recv_pc->emit_state(media::PeerConnectionState::Connected);
  room.recv_pc->script().receiver_tracks = {{"r1", remote_track("t1")}, {"r2", remote_track("t2")}};
  std::vector<std::shared_ptr<Pending<RoomClient::ProducerResult>>> produces;
  for (int i = 0; i < 4; ++i) {
    produces.push_back(room.start(room.client->produce_track(i % 2 == 0 ? builtin_video_track() : builtin_audio_track(),
                                                             {}, i % 2 == 0 ? "video" : "audio", json::object())));
  }
  auto c1 = room.start(room.client->consume(consumer_for("consumer-1", "r1")));
  auto c2 = room.start(room.client->consume(consumer_for("consumer-2", "r2")));
  ASSERT_TRUE(wait_until([&] {
    return std::all_of(produces.begin(), produces.end(), [](auto& p) { return p->done(); }) && c1->done() &&
           c2->done();
  }));
  std::set<std::string> ids;
  for (auto& p : produces) {
    auto r = p->take();
    ASSERT_TRUE(r) << r.error().debug();
    ids.insert((*r)->id);
  }
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ((*c1->take())->id(), "t1");
  EXPECT_EQ((*c2->take())->id(), "t2");
  EXPECT_EQ(room.fake->count("connectWebRtcTransport"), 2u);  // one per transport
  EXPECT_EQ(room.fake->count("produce"), 4u);
  EXPECT_EQ(room.fake->count("resumeConsumer"), 2u);
}

}  // namespace
}  // namespace teleop::sdk::room_media_test
