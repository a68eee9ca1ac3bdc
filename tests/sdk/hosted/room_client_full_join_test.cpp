// The room client's whole join, its traced wrapper and the room switch,
// against the stand-in room in its scripted mode (started with the
// deployment's ICE key, so its server configuration decodes) with the
// scripted WebRTC double for every peer connection.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "rt/runtime.hpp"
#include "sdk/tracer_support.hpp"
#include "sdk/room_client/room_client.hpp"
#include "standin.hpp"
#include "standin_suite.hpp"
#include "sdk/fake_signalling.hpp"
#include "support/log_capture.hpp"
#include "support/rtc_double.hpp"
#include "support/wait.hpp"
#include "util/deployment.hpp"

namespace teleop::sdk {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using support::RtcDoubleApi;
using support::RtcDoublePeerConnection;
using testsupport::StandinOptions;

constexpr auto kLimit = 10s;

// Every tracer call of the process, recorded from the first use on.
const std::shared_ptr<test_tracer::RecordingOutput>& join_trace() {
  static const auto out = [] {
    auto o = std::make_shared<test_tracer::RecordingOutput>(test_tracer::kAllLevels, true, false, 0);
    tracer::global().add_output(o);
    return o;
  }();
  return out;
}

using Call = test_tracer::Call;
std::vector<Call> find(const std::vector<Call>& calls, Call::Kind kind, const std::string& name) {
  std::vector<Call> out;
  for (const auto& c : calls)
    if (c.kind == kind && c.name == name) out.push_back(c);
  return out;
}

// The join leaves the entry span open in its slot; the server's
// entryResponded, which the stand-in sends after its answer, ends it once.
// Waits for that end (the notification loop runs beside the join) and
// appends what was recorded meanwhile to `calls`.
void expect_entry_span_ended_by_the_response(std::vector<Call>& calls) {
  const auto& seen = join_trace();
  const bool ended = testsupport::wait_until(
      [&] {
        for (auto& c : seen->take()) calls.push_back(std::move(c));
        return !find(calls, Call::Kind::End, "Requesting Entry").empty();
      },
      std::chrono::milliseconds(kLimit));
  ASSERT_TRUE(ended);
  const auto ends = find(calls, Call::Kind::End, "Requesting Entry");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].message, "Entry Responded");
}

// A send offer with a video section, as produce_track needs one.
constexpr const char* kVideoOffer =
    "v=0\r\n"
    "o=- 1 0 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE video0\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=setup:actpass\r\n"
    "a=ice-ufrag:localufrag\r\n"
    "a=ice-pwd:localpassword\r\n"
    "a=sendonly\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
    "a=ssrc:1111 cname:robot\r\n"
    "a=mid:video0\r\n"
    "a=fingerprint:sha-256 AA:BB:CC\r\n";

// A createWebRtcTransport answer as the SFU gives one.
json transport_answer(const std::string& id) {
  return scripted::sfu_transport(id, "sfu-password", true,
                                 json{{"port", 5000}, {"OS", 1024}, {"MIS", 1024}, {"maxMessageSize", 262144}});
}

// The method of every request frame a peer sent, in order.
std::vector<std::string> methods_of(const std::vector<json>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) {
    const json msg = json::parse(f["raw"].get<std::string>(), nullptr, false);
    if (msg.is_object() && msg.value("request", false)) out.push_back(msg.value("method", ""));
  }
  return out;
}

class FullJoinTest : public testsupport::StandinSuite {
 protected:
  static void SetUpTestSuite() {
    start_suite(StandinOptions{.ice_key = std::string(util::kIceKey), .ice_iv = std::string(util::kIceIv)});
  }
  static void TearDownTestSuite() { stop_suite(); }
  void SetUp() override {
    take_room();
    if (HasFatalFailure()) return;
    rt_ = *rt::Runtime::start("full-join-test", 2);
  }
  void TearDown() override {
    if (!rt_) return;
    (void)server_->command({{"cmd", "unscript"}});
    for (auto& c : clients_) {
      c->shutdown.cancel();
      auto closing = [](std::shared_ptr<RoomClient> room) -> rt::Task<void> {
        auto slot = co_await room->signaling.lock();
        if (*slot) (*slot)->close();
      }(c);
      (void)await(std::move(closing));
    }
    clients_.clear();
    rt_->shutdown();
  }

  struct Client {
    std::shared_ptr<RoomClient> room;
    RoomClient::EventReceiver events;
    std::shared_ptr<RtcDoubleApi> api;
  };

  ClientConfig config(ParticipantMode mode, const std::string& room) const {
    ClientConfig c;
    c.meetingId = room;
    c.participantId = "me";
    c.token = "tok-secret";
    c.participantName = "Me";
    c.signalingBaseUrl = server_->http_base();
    c.mode = mode;
    return c;
  }
  Client make(ClientConfig c) {
    auto api = std::make_shared<RtcDoubleApi>();
    auto [room, events] = RoomClient::create(std::move(c), api);
    clients_.push_back(room);
    return {std::move(room), std::move(events), std::move(api)};
  }
  Client make(ParticipantMode mode = ParticipantMode::SendAndRecv) { return make(config(mode, room_)); }

  template <class T>
  std::optional<T> await(rt::Task<T> t) {
    auto f = rt::asio::co_spawn(rt_->executor(), std::move(t), rt::asio::use_future);
    if (f.wait_for(kLimit) != std::future_status::ready) {
      ADD_FAILURE() << "no end within the limit";
      return std::nullopt;
    }
    return f.get();
  }
  void await(rt::Task<void> t) {
    auto f = rt::asio::co_spawn(rt_->executor(), std::move(t), rt::asio::use_future);
    if (f.wait_for(kLimit) != std::future_status::ready) ADD_FAILURE() << "no end within the limit";
  }
  RoomClient::Result join(Client& c) {
    JoinTarget target{c.room->config().meetingId, c.room->config().token, c.room->config().mode};
    auto r = await(c.room->join(std::move(target), std::nullopt));
    return r ? *r : std::unexpected(SdkError::timeout("join did not end"));
  }
  RoomClient::Result join_meeting(Client& c) {
    auto r = await(c.room->join_meeting());
    return r ? *r : std::unexpected(SdkError::timeout("join_meeting did not end"));
  }
  // A copy of a slot's value, taken on the runtime (the loops share them).
  template <class T>
  T read(rt::AsyncMutex<T>& slot) {
    auto r = await([](rt::AsyncMutex<T>& s) -> rt::Task<T> {
      auto held = co_await s.lock();
      co_return *held;
    }(slot));
    return r ? *r : T{};
  }

  // Every event the stand-in reported of `kind` in `room`.
  std::vector<json> events_of(const std::string& kind, const std::string& room, const std::string& peer = "me") {
    std::vector<json> out;
    for (auto& e : server_->events())
      if (e["event"] == kind && e.value("room", "") == room && e.value("peer", "") == peer) out.push_back(e);
    return out;
  }
  std::vector<json> rest_calls() {
    std::vector<json> out;
    for (auto& e : server_->events())
      if (e["event"] == "rest" && e["body"].get<std::string>().find(room_) != std::string::npos) out.push_back(e);
    return out;
  }
  void script(const std::string& method, json answer) {
    auto r = server_->command({{"cmd", "script"}, {"method", method}, {"answer", std::move(answer)}});
    ASSERT_TRUE(r.has_value()) << (r ? "" : r.error());
  }

  // The room events so far, by name.
  static std::vector<std::string> drain(RoomClient::EventReceiver& rx) {
    std::vector<std::string> out;
    while (auto got = rx.try_recv()) {
      if (!got->has_value()) continue;
      const RoomEvent& e = *got->value();
      if (const auto* s = std::get_if<room_event::MeetingStateChanged>(&e)) {
        out.push_back("state " + s->state);
      } else if (std::holds_alternative<room_event::MeetingJoined>(e)) {
        out.push_back("joined");
      } else if (std::holds_alternative<room_event::MeetingLeft>(e)) {
        out.push_back("left");
      }
    }
    return out;
  }

  std::shared_ptr<rt::Runtime> rt_;
  std::vector<std::shared_ptr<RoomClient>> clients_;
};

// Each mode creates the transports it allows and nothing else; the
// transport requests carry forceTcp by protocol; every mode loads the
// device, asks for entry and joins; only the producing ones open the two
// data producers, which take sends as soon as the join has returned.
TEST_F(FullJoinTest, TheModeTable) {
  struct Row {
    ParticipantMode mode;
    PreferredProtocol protocol;
    std::vector<std::string> methods;
    std::size_t peer_connections;
  };
  const std::vector<std::string> producing = {"getRouterRtpCapabilities", "createWebRtcTransport",
                                              "createWebRtcTransport",    "requestEntry",
                                              "join",                     "connectWebRtcTransport",
                                              "produceData",              "produceData"};
  const std::vector<std::string> receiving = {"getRouterRtpCapabilities", "createWebRtcTransport", "requestEntry",
                                              "join"};
  const std::vector<std::string> signalling = {"getRouterRtpCapabilities", "requestEntry", "join"};
  const std::vector<Row> rows = {
      {ParticipantMode::Conference, PreferredProtocol::UdpOverTcp, producing, 2},
      {ParticipantMode::SendAndRecv, PreferredProtocol::UdpOnly, producing, 2},
      {ParticipantMode::Viewer, PreferredProtocol::TcpOnly, receiving, 1},
      {ParticipantMode::RecvOnly, PreferredProtocol::UdpOverTcp, receiving, 1},
      {ParticipantMode::SignallingOnly, PreferredProtocol::UdpOverTcp, signalling, 0},
  };
  for (const auto& row : rows) {
    const std::string mode(row.mode.name());
    SCOPED_TRACE(mode);
    const std::string room = testsupport::fresh_room_id();
    ClientConfig cfg = config(row.mode, room);
    cfg.preferredProtocol = row.protocol;
    Client c = make(std::move(cfg));
    testing::LogLines log("tarnwick=debug");
    auto joined = join(c);
    ASSERT_TRUE(joined) << joined.error().display();
    EXPECT_EQ(drain(c.events), (std::vector<std::string>{"state CONNECTING", "state CONNECTED", "joined"}));

    // The stand-in may report a frame after its answer has reached us.
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return methods_of(events_of("frame", room)).size() >= row.methods.size(); }, 5000ms));
    const auto frames = events_of("frame", room);
    EXPECT_EQ(methods_of(frames), row.methods);
    const std::string force = row.protocol == PreferredProtocol::UdpOverTcp ? "true" : "false";
    for (const auto& f : frames) {
      const std::string raw = f["raw"];
      if (raw.find("createWebRtcTransport") == std::string::npos) continue;
      EXPECT_NE(raw.find("\"forceTcp\":" + force + ","), std::string::npos) << raw;
    }
    const auto connection = events_of("connection", room);
    ASSERT_EQ(connection.size(), 1u);
    EXPECT_EQ(connection[0]["query"]["mode"], mode);
    EXPECT_EQ(connection[0]["query"]["peerType"], "normal");
    EXPECT_EQ(c.api->created().size(), row.peer_connections);
    EXPECT_TRUE(read(c.room->device).has_value());
    EXPECT_TRUE(read(c.room->signaling) != nullptr);

    const bool produces = row.peer_connections == 2;
    EXPECT_EQ(read(c.room->reliable_producer) != nullptr, produces);
    EXPECT_EQ(read(c.room->unreliable_producer) != nullptr, produces);
    EXPECT_EQ(log.matching("[datachannel] ERROR: no send transport for data producer").size(), produces ? 0u : 1u);
    EXPECT_EQ(log.matching("RoomClient::join complete").size(), 1u);
    if (produces) {
      // The send transport's two channels, on stream ids 0 and 1, and the
      // first send finds its producer.
      const auto channels = c.api->created()[0]->channels();
      ASSERT_EQ(channels.size(), 2u);
      EXPECT_EQ(channels[0]->label(), "reliable_data_producer");
      EXPECT_EQ(channels[0]->init()->negotiated, std::uint16_t{0});
      EXPECT_EQ(channels[1]->label(), "unreliable_data_producer");
      EXPECT_EQ(channels[1]->init()->negotiated, std::uint16_t{1});
      EXPECT_EQ(channels[1]->init()->max_retransmits, std::uint16_t{0});
      // The join returns before its channels open: a send in between waits
      // for the open instead of being refused by a connecting channel.
      ASSERT_TRUE(c.room->send_data(DataPayload{{1, 2, 3}}, false).has_value());
      channels[0]->open();
      EXPECT_TRUE(testsupport::wait_until([&] { return channels[0]->sent().size() == 1; }, 5000ms));
      EXPECT_EQ(c.room->data_producer_stats(false).send_errors, 0u);
    }
  }
}


// One row per step that can fail: the error it returns and the state it
// leaves (what was stored before the failure stays; nothing after it is).
TEST_F(FullJoinTest, TheFailureTableOneRowPerStep) {
  using Kind = SdkError::Kind;
  struct Seen {
    bool signalling = false;
    bool base_url = false;
    bool device = false;
    bool send = false;
    bool recv = false;
    bool entry_span = false;  // left open for the entry response to end
    bool producers = false;
    bool send_connected = false;
  };
  struct Row {
    std::string name;
    std::function<void(FullJoinTest&, Client&)> arrange;
    Kind kind;
    std::optional<std::string> text;  // none: the kind alone is checked
    std::vector<std::string> events;
    Seen seen;
  };
  const auto rest = [](int status, std::string body) {
    return [status, body](FullJoinTest& t, Client&) {
      auto r = t.server_->command({{"cmd", "rest"}, {"status", status}, {"body", body}});
      ASSERT_TRUE(r.has_value()) << (r ? "" : r.error());
    };
  };
  const auto scripted = [](std::string method, json answers) {
    return [method, answers](FullJoinTest& t, Client&) {
      auto r = t.server_->command({{"cmd", "script"}, {"method", method}, {"answers", answers}});
      ASSERT_TRUE(r.has_value()) << (r ? "" : r.error());
    };
  };
  const auto error = [](const std::string& reason) { return json{{"kind", "error"}, {"reason", reason}}; };
  const auto send_pc_fails = [](std::string op, media::RtcAdapterError e) {
    return [op, e](FullJoinTest&, Client& c) {
      auto pc = std::make_shared<RtcDoublePeerConnection>();
      pc->script().failures[op] = e;
      c.api->queue(pc);
    };
  };
  const std::vector<std::string> none;
  const std::vector<std::string> connecting = {"state CONNECTING"};
  const std::vector<std::string> connected = {"state CONNECTING", "state CONNECTED"};
  const media::RtcAdapterError sdp_error{media::RtcAdapterError::Sdp, "bad sdp"};
  const std::vector<Row> rows = {
      {"status 404", rest(404, "{}"), Kind::MeetingInitializationError,
       "Server config request failed with status 404 Not Found", none, {}},
      {"ICE servers that do not decode", rest(200, R"({"data":{"iceServers":""}})"), Kind::DecryptionError,
       std::nullopt, none, {}},
      {"signalling connect", rest(200, R"({"data":{"signalingUrl":"ws://127.0.0.1:1"}})"), Kind::WebSocketError,
       std::nullopt, connecting, {.base_url = true}},
      {"router capabilities", scripted("getRouterRtpCapabilities", json::array({error("no caps")})), Kind::RtcError,
       "no caps", connected, {.signalling = true, .base_url = true}},
      {"send transport request", scripted("createWebRtcTransport", json::array({error("no transport")})),
       Kind::RtcError, "no transport", connected, {.signalling = true, .base_url = true, .device = true}},
      {"transport without id",
       scripted("createWebRtcTransport", json::array({{{"kind", "data"}, {"data", {{"noid", 1}}}}})), Kind::RtcError,
       "Missing transport id", connected, {.signalling = true, .base_url = true, .device = true}},
      {"peer connection refused",
       [](FullJoinTest&, Client& c) { c.api->fail_next({media::RtcAdapterError::Rtc, "no pc"}); }, Kind::RtcError,
       "no pc", connected, {.signalling = true, .base_url = true, .device = true}},
      {"peer connection refused, the adapter's seventh kind",
       [](FullJoinTest&, Client& c) { c.api->fail_next({media::RtcAdapterError::Other, "no pc"}); }, Kind::Other,
       "no pc", connected, {.signalling = true, .base_url = true, .device = true}},
      {"receive transport request",
       scripted("createWebRtcTransport",
                json::array({{{"kind", "data"}, {"data", transport_answer("send-1")}}, error("no recv")})),
       Kind::RtcError, "no recv", connected, {.signalling = true, .base_url = true, .device = true, .send = true}},
      {"entry", scripted("requestEntry", json::array({error("no entry")})), Kind::RtcError, "no entry", connected,
       {.signalling = true, .base_url = true, .device = true, .send = true, .recv = true}},
      {"join request", scripted("join", json::array({error("no join")})), Kind::RtcError, "no join", connected,
       {.signalling = true, .base_url = true, .device = true, .send = true, .recv = true, .entry_span = true}},
      {"data channel", send_pc_fails("create_data_channel", {media::RtcAdapterError::DataChannel, "no channel"}),
       Kind::RtcError, std::nullopt, connected,
       {.signalling = true, .base_url = true, .device = true, .send = true, .recv = true, .entry_span = true}},
      {"offer", send_pc_fails("create_offer", sdp_error), Kind::RtcError,
       "produceData createOffer failed: SDP error: bad sdp", connected,
       {.signalling = true, .base_url = true, .device = true, .send = true, .recv = true, .entry_span = true}},
      {"local description", send_pc_fails("set_local_description", sdp_error), Kind::RtcError,
       "produceData setLocalDescription failed: SDP error: bad sdp", connected,
       {.signalling = true, .base_url = true, .device = true, .send = true, .recv = true, .entry_span = true}},
      // A refused connect hands the connected flag back.
      {"DTLS connect", scripted("connectWebRtcTransport", json::array({error("no dtls")})), Kind::RtcError, "no dtls",
       connected, {.signalling = true, .base_url = true, .device = true, .send = true, .recv = true, .entry_span = true}},
      {"produceData", scripted("produceData", json::array({error("no data producer")})), Kind::RtcError,
       "no data producer", connected,
       {.signalling = true, .base_url = true, .device = true, .send = true, .recv = true, .entry_span = true,
        .send_connected = true}},
      {"remote answer", send_pc_fails("set_remote_description", sdp_error), Kind::RtcError,
       "produceData setRemoteDescription failed: SDP error: bad sdp", connected,
       {.signalling = true, .base_url = true, .device = true, .send = true, .recv = true, .entry_span = true,
        .send_connected = true}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    (void)join_trace()->take();
    (void)server_->command({{"cmd", "unscript"}});
    Client c = make(config(ParticipantMode::SendAndRecv, testsupport::fresh_room_id()));
    row.arrange(*this, c);
    if (HasFatalFailure()) return;
    const auto r = join(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), row.kind) << r.error().display();
    if (row.text) {
      EXPECT_EQ(r.error().text(), *row.text);
    }
    EXPECT_EQ(drain(c.events), row.events);
    const Seen& seen = row.seen;
    EXPECT_EQ(read(c.room->signaling) != nullptr, seen.signalling);
    EXPECT_EQ(read(c.room->base_url).has_value(), seen.base_url);
    EXPECT_EQ(read(c.room->device).has_value(), seen.device);
    EXPECT_EQ(read(c.room->send_transport) != nullptr, seen.send);
    EXPECT_EQ(read(c.room->recv_transport) != nullptr, seen.recv);
    if (seen.entry_span) {
      std::vector<Call> calls;
      expect_entry_span_ended_by_the_response(calls);
    }
    EXPECT_FALSE(read(c.room->entry_span).has_value());
    EXPECT_EQ(read(c.room->reliable_producer) != nullptr, seen.producers);
    EXPECT_EQ(read(c.room->unreliable_producer) != nullptr, seen.producers);
    EXPECT_EQ(c.room->send_connected.load(), seen.send_connected);
    EXPECT_FALSE(c.room->joined.load());
  }
}

// A client whose send transport a producer already connected sends no
// second connect; the join still opens its data producers.
TEST_F(FullJoinTest, NoSecondConnectOnAConnectedClient) {
  Client c = make();
  c.room->send_connected.store(true);
  auto r = join(c);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(testsupport::wait_until([&] { return methods_of(events_of("frame", room_)).size() >= 7; }, 5000ms));
  EXPECT_EQ(methods_of(events_of("frame", room_)),
            (std::vector<std::string>{"getRouterRtpCapabilities", "createWebRtcTransport", "createWebRtcTransport",
                                      "requestEntry", "join", "produceData", "produceData"}));
  EXPECT_TRUE(read(c.room->reliable_producer) != nullptr);
}

// The server reads the room, peer, secret and mode the client meant, however
// they are spelled; the log shows the URL without its secret.
TEST_F(FullJoinTest, TheSignallingUrlAsTheServerReadsIt) {
  const std::string room = room_ + "&mode=VIEWER";
  ClientConfig cfg = config(ParticipantMode::SendAndRecv, room);
  cfg.participantId = "me one";
  Client c = make(std::move(cfg));
  testing::LogLines log("tarnwick=info");
  auto r = join(c);
  ASSERT_TRUE(r) << r.error().display();
  const auto connection = events_of("connection", room, "me one");
  ASSERT_EQ(connection.size(), 1u);
  const json& q = connection[0]["query"];
  EXPECT_EQ(q["roomId"], room);
  EXPECT_EQ(q["peerId"], "me one");
  EXPECT_EQ(q["secret"], "tok-secret");
  EXPECT_EQ(q["mode"], "SEND_AND_RECV");
  EXPECT_EQ(q["peerType"], "normal");
  const auto lines = log.matching("Connecting to signaling server: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("secret=***"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("tok-secret"), std::string::npos) << lines[0];
}

TEST_F(FullJoinTest, JoinMeetingTwiceJoinsOnce) {
  Client c = make();
  auto first = join_meeting(c);
  ASSERT_TRUE(first) << first.error().display();
  auto second = join_meeting(c);
  EXPECT_TRUE(second);
  EXPECT_EQ(drain(c.events), (std::vector<std::string>{"state CONNECTING", "state CONNECTED", "joined"}));
  EXPECT_EQ(rest_calls().size(), 1u);
  EXPECT_EQ(events_of("connection", room_).size(), 1u);
  EXPECT_FALSE(read(c.room->join_span).has_value());
}

// The guard keeps a second join out, but a failed first join is not
// reported as success to the next caller.
TEST_F(FullJoinTest, JoinMeetingAfterAFailedJoinReturnsThatFailure) {
  Client c = make();
  ASSERT_TRUE(server_->command({{"cmd", "rest"}, {"status", 404}, {"body", "{}"}}).has_value());
  auto first = join_meeting(c);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), SdkError::Kind::MeetingInitializationError);
  auto second = join_meeting(c);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(),
            SdkError::other("an earlier join of this client failed: " + first.error().display()));
  EXPECT_EQ(rest_calls().size(), 1u);
  EXPECT_TRUE(drain(c.events).empty());
}

TEST_F(FullJoinTest, SwitchingRoomWithoutAPendingSwitchChangesNothing) {
  Client c = make();
  ASSERT_TRUE(join_meeting(c));
  (void)drain(c.events);
  testing::LogLines log("tarnwick=debug");
  auto r = await(c.room->switching_room());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::unexpected(SdkError::other("no pending switch credentials")));
  EXPECT_EQ(log.matching("switching_room called with no pending switch").size(), 1u);
  EXPECT_EQ(read(c.room->join_target).room_id, room_);
  EXPECT_TRUE(read(c.room->signaling) != nullptr);
  EXPECT_TRUE(read(c.room->reliable_producer) != nullptr);
  EXPECT_TRUE(c.room->joined.load());
  EXPECT_TRUE(drain(c.events).empty());
}

// A switch closes the old room's signalling, data consumers, reserved
// channels and data producers, each channel with its close, and joins the
// new room with the mode it names ("viewer" is no mode name: the current one
// stays). The switch's own close is no lost link: the one MeetingLeft comes
// from the new room's link, dropped afterwards.
TEST_F(FullJoinTest, SwitchingRoomClosesTheOldRoomAndJoinsTheNew) {
  struct Row {
    std::string mode;
    ParticipantMode expected;
    bool warned;
  };
  for (const Row& row : {Row{"VIEWER", ParticipantMode::Viewer, false},
                         Row{"viewer", ParticipantMode::SendAndRecv, true}}) {
    SCOPED_TRACE(row.mode);
    const std::string first = testsupport::fresh_room_id();
    const std::string second = testsupport::fresh_room_id();
    Client c = make(config(ParticipantMode::SendAndRecv, first));
    ASSERT_TRUE(join_meeting(c));
    const auto old_channels = c.api->created()[0]->channels();
    ASSERT_EQ(old_channels.size(), 2u);
    std::vector<std::shared_ptr<support::RtcDoubleChannel>> consumer_channels;
    auto adding = [](std::shared_ptr<RoomClient> room,
                     std::vector<std::shared_ptr<support::RtcDoubleChannel>>* out) -> rt::Task<void> {
      for (int i = 0; i < 3; ++i) out->push_back(std::make_shared<support::RtcDoubleChannel>("c", std::nullopt));
      {
        auto map = co_await room->data_consumers.write();
        for (int i = 0; i < 2; ++i) {
          auto dc = std::make_shared<DataConsumer>();
          dc->id = "dc-" + std::to_string(i);
          dc->channel = (*out)[static_cast<std::size_t>(i)];
          (*map)[dc->id] = dc;
        }
      }
      auto reserved = co_await room->reserved_recv_channels.lock();
      (*reserved)[5] = (*out)[2];
    };
    await(adding(c.room, &consumer_channels));
    {
      auto pending = [](std::shared_ptr<RoomClient> room, PendingSwitch next) -> rt::Task<void> {
        auto slot = co_await room->pending_switch.lock();
        *slot = std::move(next);
      };
      await(pending(c.room, PendingSwitch{second, "tok-2", row.mode}));
    }
    (void)drain(c.events);
    testing::LogLines log("tarnwick=debug");
    auto r = await(c.room->switching_room());
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r) << r->error().display();

    const JoinTarget target = read(c.room->join_target);
    EXPECT_EQ(target.room_id, second);
    EXPECT_EQ(target.token, "tok-2");
    EXPECT_EQ(target.mode, row.expected);
    EXPECT_EQ(log.matching("switching_room: unknown mode `viewer`, keeping current").size(), row.warned ? 1u : 0u);
    EXPECT_EQ(log.matching("[datachannel] closed 2 data consumer(s)").size(), 1u);
    for (const auto& ch : consumer_channels) EXPECT_TRUE(ch->calls().contains("close"));
    for (const auto& ch : old_channels) EXPECT_TRUE(ch->calls().contains("close"));
    EXPECT_FALSE(c.room->switching.load());

    // The old socket closed by the client, the new one in the named mode.
    EXPECT_TRUE(server_->wait_event([&](const json& e) { return e["event"] == "close" && e["room"] == first; }));
    const auto connection = events_of("connection", second);
    ASSERT_EQ(connection.size(), 1u);
    EXPECT_EQ(connection[0]["query"]["mode"], std::string(row.expected.name()));
    EXPECT_EQ(connection[0]["query"]["secret"], "tok-2");
    // The transports follow the configuration's permissions, not the
    // switched mode: both rows open data producers again, on stream ids
    // counted from 0, over a send transport connected anew.
    EXPECT_TRUE(read(c.room->reliable_producer) != nullptr);
    {
      const auto channels = c.api->created()[2]->channels();
      ASSERT_EQ(channels.size(), 2u);
      EXPECT_EQ(channels[0]->init()->negotiated, std::uint16_t{0});
      EXPECT_EQ(channels[1]->init()->negotiated, std::uint16_t{1});
      EXPECT_TRUE(testsupport::wait_until(
          [&] {
            const auto m = methods_of(events_of("frame", second));
            return std::find(m.begin(), m.end(), "connectWebRtcTransport") != m.end();
          },
          5000ms));
    }

    ASSERT_TRUE(server_->command({{"cmd", "drop"}, {"room", second}, {"peer", "me"}}).has_value());
    std::vector<std::string> seen;
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
          for (auto& e : drain(c.events)) seen.push_back(e);
          return std::find(seen.begin(), seen.end(), "left") != seen.end();
        },
        5000ms));
    EXPECT_EQ(seen, (std::vector<std::string>{"state CONNECTING", "state CONNECTED", "joined", "left"}));
  }
}

// The new room's SFU names its mids afresh. A track the old receive
// transport announced, filed by its mid and never claimed, must not go to
// the new room's consumer of that mid under its label, nor may one the old
// peer connection announces after the switch, even through a handler that
// was running as it was detached; the new transport's are filed.
TEST_F(FullJoinTest, SwitchingRoomForgetsTheOldReceiveTransportsTracks) {
  const std::string second = testsupport::fresh_room_id();
  Client c = make();
  ASSERT_TRUE(join_meeting(c));
  ASSERT_EQ(c.api->created().size(), 2u);
  const auto old_recv = c.api->created()[1];
  const auto track = [](const std::string& id) {
    return std::make_shared<support::RtcDoubleRemoteTrack>(id, "s-" + id, media::MediaKind::Video);
  };
  // One filed before the switch, one still in the channel.
  old_recv->emit_track(media::RtcTrackEvent{{"s"}, track("old-filed"), std::string("0")});
  auto filing = [](std::shared_ptr<RoomClient> room) -> rt::Task<void> {
    auto received = co_await room->recv_tracks.lock();
    received->drain();
  };
  await(filing(c.room));
  old_recv->emit_track(media::RtcTrackEvent{{"s"}, track("old-queued"), std::string("1")});
  old_recv->emit_track(media::RtcTrackEvent{{"s"}, track("old-unnamed"), std::nullopt});
  // The old peer connection's handler as a media thread may still be
  // running it while the switch detaches it.
  const auto old_handler = c.room->on_recv_track();
  {
    auto pending = [](std::shared_ptr<RoomClient> room, PendingSwitch next) -> rt::Task<void> {
      auto slot = co_await room->pending_switch.lock();
      *slot = std::move(next);
    };
    await(pending(c.room, PendingSwitch{second, "tok-2", "SEND_AND_RECV"}));
  }
  auto r = await(c.room->switching_room());
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << r->error().display();
  ASSERT_EQ(c.api->created().size(), 4u);
  const auto new_recv = c.api->created()[3];
  old_recv->emit_track(media::RtcTrackEvent{{"s"}, track("old-late"), std::string("0")});
  old_handler(media::RtcTrackEvent{{"s"}, track("old-running"), std::string("2")});
  new_recv->emit_track(media::RtcTrackEvent{{"s"}, track("new"), std::string("1")});

  auto taking = [](std::shared_ptr<RoomClient> room) -> rt::Task<std::vector<std::string>> {
    auto received = co_await room->recv_tracks.lock();
    received->drain();
    std::vector<std::string> out;
    for (const char* mid : {"0", "1", "2"}) {
      auto t = received->take(mid);
      out.push_back(t ? t->id() : "-");
    }
    co_return out;
  };
  EXPECT_EQ(await(taking(c.room)), (std::vector<std::string>{"-", "new", "-"}));
}

// After MeetingJoined a transport that reports Failed ends the room for
// this client once, whether the join's own callbacks or those produce_track
// put in their place on the send transport see it.
TEST_F(FullJoinTest, AFailedTransportAfterTheJoinEndsTheRoomOnce) {
  struct Row {
    std::string name;
    bool webcam;  // the join's producing step replaces the send transport's callbacks
    bool send_side;
  };
  for (const Row& row : {Row{"the receive transport's join callbacks", false, false},
                         Row{"the send transport's join callbacks", false, true},
                         Row{"the callbacks produce_track installed", true, true}}) {
    SCOPED_TRACE(row.name);
    ClientConfig cfg = config(ParticipantMode::SendAndRecv, testsupport::fresh_room_id());
    cfg.webcamEnabled = row.webcam;
    Client c = make(std::move(cfg));
    auto send_pc = std::make_shared<RtcDoublePeerConnection>();
    send_pc->script().offer_sdp = kVideoOffer;
    c.api->queue(send_pc);
    testing::LogLines log("tarnwick=info");
    auto r = join(c);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_EQ(c.api->created().size(), 2u);
    if (row.webcam) {
      ASSERT_EQ(log.matching("produce_track: send transport connected").size(), 1u);
    }
    (void)drain(c.events);
    auto pc = c.api->created()[row.send_side ? 0 : 1];
    // The handlers run on this thread: the events are there on return.
    pc->emit_state(media::PeerConnectionState::Failed);
    pc->emit_ice_state(media::IceConnectionState::Failed);
    c.api->created()[row.send_side ? 1 : 0]->emit_state(media::PeerConnectionState::Failed);
    EXPECT_EQ(drain(c.events), std::vector<std::string>{"left"});
    EXPECT_EQ(log.matching("room link lost: ").size(), 1u);
    EXPECT_EQ(log.matching(row.send_side ? "room link lost: Send transport failed"
                                         : "room link lost: Recieve transport failed")
                  .size(),
              1u);
    EXPECT_TRUE(c.room->shutdown.is_cancelled());
  }
}

// The join runs under one "Joining the meeting" span carrying the
// participant's attributes (the flags as booleans); every step's span and
// the CONNECTING line hang under it; the entry span stays open for the
// entry response; the span closes with the join's outcome.
TEST_F(FullJoinTest, JoinMeetingTracesTheJoinUnderOneSpan) {
  const auto& seen = join_trace();
  (void)seen->take();

  Client c = make();
  ASSERT_TRUE(join_meeting(c));
  auto calls = seen->take();
  const auto started = find(calls, Call::Kind::Start, "Joining the meeting");
  ASSERT_EQ(started.size(), 1u);
  const Attributes& a = started[0].attributes;
  std::vector<std::string> keys;
  for (const auto& [k, v] : a) keys.push_back(k);
  // "component" is the tracer's own.
  EXPECT_EQ(keys, (std::vector<std::string>{"component", "displayName", "localParticipantId", "meetingId",
                                            "micEnabled", "mode", "signalingUrl", "webcamEnabled"}));
  EXPECT_EQ(a.at("mode").text(), "SEND_AND_RECV");
  EXPECT_EQ(a.at("meetingId").text(), room_);
  EXPECT_EQ(a.at("micEnabled").kind(), AttributeValue::Kind::Bool);
  EXPECT_EQ(a.at("webcamEnabled").kind(), AttributeValue::Kind::Bool);
  EXPECT_FALSE(a.at("micEnabled").as_bool());

  std::optional<std::string> parent;
  for (const char* step : {"Loading device capabilities", "Creating Send Media Transport",
                           "Creating Receive Media Transport", "Requesting Entry"}) {
    SCOPED_TRACE(step);
    const auto s = find(calls, Call::Kind::Start, step);
    ASSERT_EQ(s.size(), 1u);
    ASSERT_TRUE(s[0].parent.has_value());
    if (!parent) parent = s[0].parent;
    EXPECT_EQ(s[0].parent, parent);
  }
  const auto connecting = find(calls, Call::Kind::Event, "Meeting State: CONNECTING");
  ASSERT_EQ(connecting.size(), 1u);
  EXPECT_EQ(connecting[0].parent, parent);
  expect_entry_span_ended_by_the_response(calls);
  const auto ended = find(calls, Call::Kind::End, "Joining the meeting");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_TRUE(ended[0].success);
  EXPECT_EQ(ended[0].message, "Meeting Joined");

  Client failing = make(config(ParticipantMode::SendAndRecv, testsupport::fresh_room_id()));
  ASSERT_TRUE(server_->command({{"cmd", "rest"}, {"status", 404}, {"body", "{}"}}).has_value());
  auto r = join_meeting(failing);
  ASSERT_FALSE(r);
  calls = seen->take();
  const auto failed = find(calls, Call::Kind::End, "Joining the meeting");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_FALSE(failed[0].success);
  EXPECT_EQ(failed[0].level, CallLevel::Error);
  EXPECT_EQ(failed[0].message, "Could not join the room: " + r.error().display());
  EXPECT_EQ(failed[0].attributes.at("error").text(), r.error().display());
}

// A join whose caller stopped waiting while it waited for the server (a
// time limit on the hosted join) closes its span as failed: left open, the
// trace would show a join under way for ever.
TEST_F(FullJoinTest, AnAbandonedJoinClosesItsSpanAsFailed) {
  const auto& seen = join_trace();
  (void)seen->take();
  script("getRouterRtpCapabilities", {{"kind", "never"}});
  Client c = make();
  // The join is abandoned once the server holds its request: abandoned any
  // earlier, on a busy machine while its socket still connects, the join ends
  // with that connect's own failure instead.
  auto once_asked = [&]() -> rt::Task<void> {
    const auto asked = [&](const json& e) {
      return e.value("event", "") == "frame" && e.value("room", "") == room_ &&
             methods_of({e}) == std::vector<std::string>{"getRouterRtpCapabilities"};
    };
    while (!server_->wait_event(asked, 0ms)) co_await rt::sleep(5ms);
  };
  auto abandoning = [](std::shared_ptr<RoomClient> room, rt::Task<void> abandon) -> rt::Task<int> {
    using namespace rt::asio::experimental::awaitable_operators;
    auto joining = room->join_meeting();
    auto r = co_await rt::on_strand(std::move(joining) || std::move(abandon));
    co_return static_cast<int>(r.index());
  };
  EXPECT_EQ(await(abandoning(c.room, once_asked())), std::optional<int>(1));
  std::vector<Call> calls;
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        for (auto& call : seen->take()) calls.push_back(std::move(call));
        return !find(calls, Call::Kind::End, "Joining the meeting").empty();
      },
      std::chrono::milliseconds(kLimit)));
  EXPECT_EQ(find(calls, Call::Kind::Start, "Joining the meeting").size(), 1u);
  const auto ended = find(calls, Call::Kind::End, "Joining the meeting");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_FALSE(ended[0].success);
  EXPECT_EQ(ended[0].level, CallLevel::Error);
  EXPECT_EQ(ended[0].message, "Could not join the room: the join was abandoned before it ended");
  EXPECT_EQ(ended[0].attributes.at("error").text(), "the join was abandoned before it ended");
  EXPECT_FALSE(read(c.room->join_span).has_value());
}

}  // namespace
}  // namespace teleop::sdk
