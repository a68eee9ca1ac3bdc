// The room client's server-request loop against the stand-in room in its
// scripted mode: the stand-in sends each request and reports each reply as
// the text it received; the client's transports are scripted doubles.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "rt/runtime.hpp"
#include "sdk/room_client/message_loop.hpp"
#include "sdk/tracer_support.hpp"
#include "standin.hpp"
#include "scripted_signalling.hpp"
#include "standin_suite.hpp"
#include "sdk/fake_signalling.hpp"
#include "support/log_capture.hpp"
#include "support/rtc_double.hpp"
#include "support/wait.hpp"

namespace teleop::sdk {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using support::RtcDoublePeerConnection;

// Bound on every wait for a server event or flag in these tests.
constexpr std::chrono::milliseconds kDeadline{5000};

// Parameters for the recv transport, taken from the scripted SFU helper for the given id.
json transport_params(const std::string& id) { return scripted::sfu_transport(id); }

// Payload of a "newConsumer" request. Its appData marks a share, which the span tests expect as
// kind "share" while the consumer keeps kind "video". The callers pass the consumer id as the mid.
json consumer_data(const std::string& id, const std::string& mid) {
  return json{{"id", id},
              {"producerId", "remote-" + id},
              {"kind", "video"},
              {"peerId", "peer-1"},
              {"appData", {{"share", true}}},
              {"rtpParameters",
               {{"mid", mid},
                {"codecs", json::array({{{"mimeType", "video/VP8"}, {"payloadType", 101}, {"clockRate", 90000}}})},
                {"headerExtensions", json::array()},
                {"encodings", json::array({{{"ssrc", 5000}}})},
                {"rtcp", {{"cname", "remote"}}}}}};
}

// Exact reply text, with its keys in the order data, id, ok, response. Replies are compared as raw
// strings, so the client's output must match this byte for byte, key order included.
std::string ok_reply(std::uint64_t id, const std::string& data = "{}") {
  return R"({"data":)" + data + R"(,"id":)" + std::to_string(id) + R"(,"ok":true,"response":true})";
}
std::string error_reply(std::uint64_t id, const std::string& reason) {
  return R"({"errorCode":500,"errorReason":")" + reason + R"(","id":)" + std::to_string(id) +
         R"(,"ok":false,"response":true})";
}

// Runs the server-request loop and sets ended once it returns. This lets a test observe that the
// loop has finished, for example after cancellation or close.
rt::Task<void> run_loop(std::shared_ptr<RoomClient> room, std::shared_ptr<SignalingClient> signaling,
                        rt::BroadcastReceiver<ProtoServerRequest> rx, std::shared_ptr<std::atomic<bool>> ended) {
  // The loop runs under a child of the room's shutdown token, so cancelling room->shutdown also
  // ends it.
  auto loop = message_loop::server_request_loop(room, room->shutdown.child(), signaling, std::move(rx));
  co_await std::move(loop);
  ended->store(true);
}

class ServerRequestTest : public testsupport::StandinSuite {
 protected:
  static void SetUpTestSuite() { start_suite(); }
  static void TearDownTestSuite() { stop_suite(); }
  // take_room may fail fatally. In that case nothing else is set up, and TearDown sees no runtime.
  void SetUp() override {
    take_room();
    if (HasFatalFailure()) return;
    // The start result is dereferenced without a check, so a failed start is not reported here.
    runtime_ = *rt::Runtime::start("server-request-test", 2);
    ClientConfig config;
    config.meetingId = room_;
    config.participantId = "me";
    auto [c, rx] = RoomClient::create(std::move(config), nullptr);
    room = c;
    events.emplace(std::move(rx));
    // Answer SDP returned by the recv peer-connection double when a consume negotiates on the recv
    // transport.
    recv_pc->script().answer_sdp =
        "v=0\r\no=- 2 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=setup:active\r\n"
        "a=ice-pwd:recvlocalpassword\r\na=fingerprint:sha-256 11:22\r\n";
    // Tracks surfaced by the double go to the room's receive handler, which lets a consume find
    // its track.
    recv_pc->on_track(room->on_recv_track());
    *room->recv_transport.try_lock().value() = WebRtcTransport::create("recv-1", TransportDirection::Recv, recv_pc);
    *room->recv_transport_params.try_lock().value() = transport_params("recv-1");

    // This returns only after the server has seen "me" connect, so requests sent afterwards reach
    // this client. A null result fails SetUp.
    signaling = testsupport::hand_signalling(*runtime_, *server_, *room, room_, "me");
    ASSERT_TRUE(signaling);
    // The subscription is taken before any request is sent, so the loop sees every request.
    runtime_->spawn(run_loop(room, signaling, signaling->subscribe_server_requests(), ended));
  }
  void TearDown() override {
    if (!runtime_) return;
    // Cancel first so the loops stop, then close the link, then stop the runtime.
    room->shutdown.cancel();
    if (signaling) signaling->close();
    runtime_->shutdown();
  }

  // Sends one server request from the stand-in; gives its id.
  std::uint64_t request(const std::string& method, json data) {
    auto ack = server_->command({{"cmd", "request"}, {"room", room_}, {"peer", "me"}, {"method", method},
                                 {"data", std::move(data)}});
    EXPECT_TRUE(ack.has_value()) << (ack ? "" : ack.error());
    // A failed command has already been recorded as a non-fatal failure, and id 0 is returned so
    // the test can continue.
    return ack ? (*ack)["id"].get<std::uint64_t>() : 0;
  }
  // The text the stand-in received in reply to `id`.
  std::optional<std::string> reply(std::uint64_t id) {
    // Waits up to kDeadline for the server's record of a reply to this id in this room. It returns
    // the raw text so tests can compare it exactly.
    auto e = server_->wait_event(
        [&](const json& ev) { return ev["event"] == "reply" && ev["room"] == room_ && ev["id"] == id; }, kDeadline);
    if (!e) return std::nullopt;
    return (*e)["raw"].get<std::string>();
  }
  // Snapshot of every reply recorded so far for this room, in the server's order. Unlike reply(),
  // it does not wait.
  std::vector<std::uint64_t> reply_ids() const {
    std::vector<std::uint64_t> out;
    for (const auto& e : server_->events())
      if (e["event"] == "reply" && e["room"] == room_) out.push_back(e["id"].get<std::uint64_t>());
    return out;
  }
  // Drains the room's event channel without blocking. Received items that hold an error instead of
  // an event are skipped.
  std::vector<RoomEvent> drain_events() {
    std::vector<RoomEvent> out;
    while (auto e = events->try_recv())
      if (e->has_value()) out.push_back(*e->value());
    return out;
  }

  std::shared_ptr<rt::Runtime> runtime_;
  // Scripted peer connection behind the recv transport. Tests script its tracks and emit its
  // state.
  std::shared_ptr<RtcDoublePeerConnection> recv_pc = std::make_shared<RtcDoublePeerConnection>();
  std::shared_ptr<RoomClient> room;
  // Optional because the receiver exists only after RoomClient::create runs in SetUp.
  std::optional<RoomClient::EventReceiver> events;
  std::shared_ptr<SignalingClient> signaling;
  // Shared with run_loop so the coroutine keeps the flag alive for as long as it runs.
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(ServerRequestTest, MethodTableWithTheRepliesAsTheServerReadsThem) {
  testing::LogLines logs("off,tarnwick::room_client::message_loop=debug,tarnwick::room_client::services=debug");
  const std::string missing = "newDataConsumer missing sctpStreamParameters.streamId";
  auto data_consumer = [](json stream) {
    json d = {{"id", "d1"}, {"dataProducerId", "dp1"}, {"label", "reliable_data_producer"},
              {"protocol", nullptr}, {"peerId", "peer-1"}, {"appData", nullptr}};
    d["sctpStreamParameters"] = std::move(stream);
    return d;
  };
  struct Row {
    const char* method;
    json data;
    std::optional<std::string> reply;  // with {id} for the id; none: no reply at all
    std::size_t events;                // room events it emits
  };
  // Each row's reply is written with id 0, and the real id is substituted later. A row with no
  // reply means the server must record no reply for that id.
  const std::vector<Row> rows = {
      {"enableMic", {{"x", 1}}, ok_reply(0), 1},
      {"enabledMic", {{"x", 2}}, ok_reply(0), 1},
      {"disableMic", json::object(), ok_reply(0), 0},
      {"enableWebcam", {{"y", 3}}, ok_reply(0), 1},
      {"disableWebcam", json::object(), ok_reply(0), 0},
      {"statsData", json::object(), ok_reply(0, R"({"peerId":"me","statsData":{}})"), 0},
      {"newPeer", {{"id", "x"}}, error_reply(0, "method not handled as server request"), 0},
      {"fooBar", json::object(), std::nullopt, 0},
      {"newConsumer", {{"id", "c9"}, {"producerId", "p"}, {"kind", "video"}, {"rtpParameters", {}}}, std::nullopt, 0},
      // A data consumer is read, and its stream id checked, before the reply.
      {"newDataConsumer", {{"id", "d1"}}, error_reply(0, "missing field `dataProducerId`"), 0},
      {"newDataConsumer", data_consumer({{"streamId", 65535}}), ok_reply(0), 0},
      {"newDataConsumer", data_consumer({{"streamId", 65536}}),
       error_reply(0, "sctpStreamParameters.streamId 65536 exceeds u16"), 0},
      {"newDataConsumer", data_consumer({{"streamId", -1}}), error_reply(0, missing), 0},
      {"newDataConsumer", data_consumer({{"streamId", 3.5}}), error_reply(0, missing), 0},
      {"newDataConsumer", data_consumer({{"ordered", true}}), error_reply(0, missing), 0},
      {"newDataConsumer", data_consumer(5), error_reply(0, missing), 0},
  };
  std::vector<std::uint64_t> ids;
  for (const Row& row : rows) ids.push_back(request(row.method, row.data));
  // Handled in order: once the last request's reply is in, every earlier
  // one has been answered or passed over.
  const std::uint64_t last = request("statsData", json::object());
  ASSERT_TRUE(reply(last));

  const auto replied = reply_ids();
  std::size_t expected_events = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(std::string(rows[i].method) + " " + rows[i].data.dump());
    expected_events += rows[i].events;
    // A row expecting silence is checked against the snapshot taken after the final statsData was
    // answered, so a late reply cannot slip past the check.
    if (!rows[i].reply) {
      EXPECT_EQ(std::count(replied.begin(), replied.end(), ids[i]), 0);
      continue;
    }
    auto text = reply(ids[i]);
    ASSERT_TRUE(text);
    std::string want = *rows[i].reply;
    // The "id":0, pattern includes the comma so it matches only the id field. For example,
    // ok_reply(0) gives {"data":{},"id":0,"ok":true,"response":true}, which becomes "id":7, for
    // request 7.
    const std::string zero = R"("id":0,)";
    want.replace(want.find(zero), zero.size(), R"("id":)" + std::to_string(ids[i]) + ",");
    EXPECT_EQ(*text, want);
  }
  const auto got = drain_events();
  ASSERT_EQ(got.size(), expected_events);
  // Events arrive in row order. The enableMic, enabledMic and enableWebcam rows each emit one
  // event; the disable rows emit none.
  EXPECT_EQ(std::get<room_event::MicRequested>(got[0]).data, json({{"x", 1}}));
  EXPECT_EQ(std::get<room_event::MicRequested>(got[1]).data, json({{"x", 2}}));
  EXPECT_EQ(std::get<room_event::WebcamRequested>(got[2]).data, json({{"y", 3}}));

  const std::string warn(util::log::prefix(util::log::Level::Warn));
  const std::string error(util::log::prefix(util::log::Level::Error));
  EXPECT_EQ(logs.matching(warn + "Unexpected server request: NewPeer").size(), 1u);
  EXPECT_EQ(logs.matching(warn + "Unknown server request: fooBar").size(), 1u);
  EXPECT_EQ(logs.matching(error + "[datachannel] unparsable newDataConsumer request: missing field `dataProducerId`")
                .size(),
            1u);
  EXPECT_EQ(logs.matching("[datachannel] ERROR id=d1: streamId 65536 exceeds u16").size(), 1u);
  // Four rows give this same message: a streamId of -1, a streamId of 3.5, a missing streamId with
  // only "ordered", and a non-object value of 5.
  EXPECT_EQ(logs.matching("[datachannel] ERROR id=d1: missing sctpStreamParameters.streamId").size(), 4u);
  // Only the streamId 65535 row is accepted, and it logs this line once.
  EXPECT_EQ(logs.matching("[datachannel] newDataConsumer: id=d1 peer=peer-1 label=Some(\"reliable_data_producer\")")
                .size(),
            1u);
  // The loop received every request without lagging.
  EXPECT_EQ(room->lagged_messages.load(), 0u);
}

TEST_F(ServerRequestTest, TwentyRequestsWhileAConsumeWaitsAreAllAnsweredInOrder) {
  // Far beyond the test's own waits: only the state change below ends the
  // consume's wait, however slowly the requests arrive.
  room->track_wait.store(60s);
  recv_pc->script().receiver_tracks["c1"] =
      std::make_shared<support::RtcDoubleRemoteTrack>("t1", "s1", media::MediaKind::Video);
  // Subscribed before the first request, so every published request is counted.
  auto watch = signaling->subscribe_server_requests();

  const std::uint64_t consume_id = request("newConsumer", consumer_data("c1", "c1"));
  ASSERT_EQ(reply(consume_id), ok_reply(consume_id));
  // The consume now waits for its transport to connect, which only the
  // test's state change below ends.
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(request("statsData", json::object()));
  std::uint64_t published = 0;
  // try_recv gives either a request or an error. A Lagged error carries how many requests were
  // skipped, so published counts both delivered and skipped requests. 21 is the newConsumer plus
  // the 20 statsData requests.
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        while (auto got = watch.try_recv()) {
          if (got->has_value()) {
            ++published;
          } else if (const auto* lag = std::get_if<rt::Lagged>(&got->error())) {
            published += lag->missed;
          }
        }
        return published == 21;
      },
      kDeadline));
  // More than the channel's 16 slots arrived while the handler was busy.
  EXPECT_EQ(reply_ids(), std::vector<std::uint64_t>{consume_id});

  // Only this state change ends the consume's wait. After it, the loop answers the 20 queued
  // requests.
  recv_pc->emit_state(media::PeerConnectionState::Connected);
  for (auto id : ids) EXPECT_EQ(reply(id), ok_reply(id, R"({"peerId":"me","statsData":{}})"));
  std::vector<std::uint64_t> expected{consume_id};
  expected.insert(expected.end(), ids.begin(), ids.end());
  // Replies reach the server in request order, with the consume first.
  EXPECT_EQ(reply_ids(), expected);
  // Even though more requests arrived than the channel holds, the loop itself lost none.
  EXPECT_EQ(room->lagged_messages.load(), 0u);

  const auto got = drain_events();
  ASSERT_EQ(got.size(), 1u);
  const auto& added = std::get<room_event::AddConsumer>(got[0]);
  EXPECT_EQ(added.consumer.id, "c1");
  EXPECT_EQ(added.consumer.kind, "video");  // a screen share keeps its kind
  EXPECT_EQ(added.track->id(), "t1");
  auto table = room->consumers.try_read();
  ASSERT_TRUE(table);
  ASSERT_EQ((*table)->count("c1"), 1u);
  EXPECT_EQ((*table)->at("c1")->track->id(), "t1");
}

// A "newConsumer" is answered once before its consume, whatever becomes of
// it; its two spans (under the participant's) end as the consume did, and a
// failed one stores nothing and emits nothing.
TEST_F(ServerRequestTest, NewConsumerSpansEndAsTheConsumeDidAndAFailureAddsNothing) {
  // Captures the message loop's warnings, so a failed consume's single warning can be checked
  // exactly.
  testing::LogLines logs("off,tarnwick::room_client::message_loop=warn", message_loop::kLogTarget);
  // Records the global tracer's calls so each row's two spans can be found by name.
  auto seen = std::make_shared<test_tracer::RecordingOutput>(test_tracer::kAllLevels, true, false, 64);
  tracer::global().add_output(seen);
  const Span participant = tracer::global().start_span("participant peer-1");
  // Keyed by "peer-1", the peerId in consumer_data, so the consume's spans are parented under this
  // span.
  room->participant_spans.lock().value()->insert_or_assign("peer-1", participant);
  room->track_wait.store(300ms);  // the consumes go on without a connected transport
  recv_pc->script().receiver_tracks["c1"] =
      std::make_shared<support::RtcDoubleRemoteTrack>("t1", "s1", media::MediaKind::Video);

  const std::string failure = "RTC error: Timed out waiting for track";  // no track for c2
  struct Row {
    std::string id;
    bool consumed;
    std::string b_end, a_end;
  };
  const std::vector<Row> rows = {
      {"c1", true, "Stream event sent successfully", "New media stream received successfully"},
      {"c2", false, "Unable to send event: " + failure, "Unable to receive participant's media stream: " + failure},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    (void)seen->take();
    const std::uint64_t id = request("newConsumer", consumer_data(row.id, row.id));
    ASSERT_EQ(reply(id), ok_reply(id));
    // Requests are handled one at a time: this one's reply means the consume
    // has finished.
    const std::uint64_t after = request("statsData", json::object());
    ASSERT_TRUE(reply(after));
    const auto replied = reply_ids();
    // Exactly one reply for the newConsumer, whether or not its consume then failed.
    EXPECT_EQ(std::count(replied.begin(), replied.end(), id), 1);

    const auto events_now = drain_events();
    auto table = room->consumers.try_read();
    ASSERT_TRUE(table);
    auto spans = room->stream_spans.lock().value();
    if (row.consumed) {
      ASSERT_EQ(events_now.size(), 1u);
      EXPECT_EQ(std::get<room_event::AddConsumer>(events_now[0]).consumer.id, row.id);
      EXPECT_EQ((*table)->count(row.id), 1u);
      EXPECT_EQ(spans->count(row.id), 1u);
      EXPECT_TRUE(logs.take().empty());
    } else {
      EXPECT_TRUE(events_now.empty());
      EXPECT_EQ((*table)->count(row.id), 0u);
      EXPECT_EQ(spans->count(row.id), 0u);
      EXPECT_EQ(logs.take(), std::vector<std::string>{std::string(util::log::prefix(util::log::Level::Warn)) +
                                                      "Failed to consume consumer=" + row.id + ": " + failure});
    }

    // Span A under the participant's, B under A; both ended as the row says.
    const std::string a_name = "Starting participant's share stream";
    const std::string b_name = "Emitting STREAM_ENABLE Event";
    std::optional<test_tracer::Call> a_start, b_start, a_end, b_end;
    for (auto& c : seen->take()) {
      if (c.name != a_name && c.name != b_name) continue;
      // Each call goes to one of four slots by kind and name. A second call with the same kind and
      // name fails the check below.
      auto& slot = c.kind == test_tracer::Call::Kind::Start ? (c.name == a_name ? a_start : b_start)
                                                             : (c.name == a_name ? a_end : b_end);
      EXPECT_FALSE(slot) << "twice: " << c.name;
      slot = std::move(c);
    }
    ASSERT_TRUE(a_start && b_start && a_end && b_end);
    EXPECT_EQ(a_start->parent, participant.id);
    EXPECT_TRUE(b_start->parent && *b_start->parent != participant.id);
    for (const auto* start : {&*a_start, &*b_start}) {
      EXPECT_EQ(start->attributes.at("kind"), AttributeValue::Text("share"));
      EXPECT_EQ(start->attributes.at("peerId"), AttributeValue::Text("peer-1"));
      EXPECT_EQ(start->level, CallLevel::Info);
    }
    // B ends at Error level when the consume fails, while A stays at Info in both cases.
    EXPECT_EQ(b_end->success, row.consumed);
    EXPECT_EQ(b_end->message, row.b_end);
    EXPECT_EQ(b_end->level, row.consumed ? CallLevel::Info : CallLevel::Error);
    EXPECT_EQ(a_end->success, row.consumed);
    EXPECT_EQ(a_end->message, row.a_end);
    EXPECT_EQ(a_end->level, CallLevel::Info);
  }
  tracer::global().end_span(participant);
}

TEST_F(ServerRequestTest, CancelledDuringAConsumeTheLoopEndsAfterIt) {
  testing::LogLines logs("off,tarnwick::room_client::message_loop=debug", message_loop::kLogTarget);
  room->track_wait.store(300ms);  // the consume resumes anyway after this long
  recv_pc->script().receiver_tracks["c1"] =
      std::make_shared<support::RtcDoubleRemoteTrack>("t1", "s1", media::MediaKind::Video);
  const std::uint64_t consume_id = request("newConsumer", consumer_data("c1", "c1"));
  ASSERT_EQ(reply(consume_id), ok_reply(consume_id));
  // Cancelled while the consume waits for its track. After 300ms the consume resumes and completes
  // before the loop stops.
  room->shutdown.cancel();
  const std::uint64_t late = request("statsData", json::object());
  // ended is set only when run_loop's server-request loop has returned.
  ASSERT_TRUE(testsupport::wait_until([&] { return ended->load(); }, kDeadline));
  // The consume finished first; the request after the token was not handled.
  const auto got = drain_events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<room_event::AddConsumer>(got[0]));
  // The statsData sent after cancellation never reached the handler, so no line names its method.
  EXPECT_TRUE(logs.matching("method=statsData").empty());
  (void)late;
}

TEST_F(ServerRequestTest, CloseIsAnsweredBeforeTheTokenIsCancelledThenMeetingLeft) {
  rt::CancellationToken watched = room->shutdown;
  // Queued on the same connection once the token is cancelled: it must
  // reach the server after the close's reply.
  runtime_->spawn([](rt::CancellationToken token, std::shared_ptr<SignalingClient> s) -> rt::Task<void> {
    co_await token.cancelled();
    (void)s->respond_ok(999999, json::object());
  }(watched, signaling));
  const std::uint64_t id = request("close", json::object());
  ASSERT_EQ(reply(id), ok_reply(id));
  ASSERT_TRUE(reply(999999));
  // The order of the two replies shows the close was answered before the token was cancelled.
  EXPECT_EQ(reply_ids(), (std::vector<std::uint64_t>{id, 999999}));
  ASSERT_TRUE(testsupport::wait_until([&] { return ended->load(); }, kDeadline));
  const auto got = drain_events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<room_event::MeetingLeft>(got[0]));
}

// Runs watch_link under the given token and sets ended when it returns.
rt::Task<void> run_watch(std::shared_ptr<RoomClient> room, rt::CancellationToken token,
                         std::shared_ptr<SignalingClient> signaling, std::shared_ptr<std::atomic<bool>> ended) {
  auto watch = message_loop::watch_link(room, std::move(token), std::move(signaling));
  co_await std::move(watch);
  ended->store(true);
}

// Counts MeetingLeft events, so a test can tell that a room ended exactly once.
std::size_t meetings_left(const std::vector<RoomEvent>& events) {
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const RoomEvent& e) {
    return std::holds_alternative<room_event::MeetingLeft>(e);
  }));
}

TEST_F(ServerRequestTest, ALostLinkEndsTheRoomOnce) {
  testing::LogLines logs("off,tarnwick::room_client::message_loop=warn", message_loop::kLogTarget);
  // The room is put in the joined state before the link watch starts.
  room->joined = true;
  auto watched = std::make_shared<std::atomic<bool>>(false);
  runtime_->spawn(run_watch(room, room->shutdown.child(), signaling, watched));
  // The server drops the peer's connection. The watch then cancels the room's shutdown, which also
  // ends the request loop running under a child token.
  ASSERT_TRUE(server_->command({{"cmd", "drop"}, {"room", room_}, {"peer", "me"}}).has_value());
  ASSERT_TRUE(testsupport::wait_until([&] { return watched->load(); }, kDeadline));
  EXPECT_TRUE(room->shutdown.is_cancelled());
  EXPECT_TRUE(testsupport::wait_until([&] { return ended->load(); }, kDeadline));  // the loops end with it
  // A transport failing after it adds nothing.
  message_loop::on_link_lost(*room, "send transport failed");
  EXPECT_EQ(meetings_left(drain_events()), 1u);
  // The drop produces exactly one warning, naming the lost signalling connection.
  EXPECT_EQ(logs.take(), std::vector<std::string>{std::string(util::log::prefix(util::log::Level::Warn)) +
                                                  "room link lost: signalling connection lost"});
}

TEST_F(ServerRequestTest, NoLossIsReportedForTheServersCloseOrTheClientsOwnSwitch) {
  // The server's "close", then its socket closed: one MeetingLeft.
  room->joined = true;
  auto watched = std::make_shared<std::atomic<bool>>(false);
  runtime_->spawn(run_watch(room, room->shutdown.child(), signaling, watched));
  const std::uint64_t id = request("close", json::object());
  ASSERT_EQ(reply(id), ok_reply(id));
  ASSERT_TRUE(server_->command({{"cmd", "close"}, {"room", room_}, {"peer", "me"}}).has_value());
  // lost() completes once the client sees its socket closed. Waiting on it as a future makes sure
  // the close has been observed before the watch is checked.
  ASSERT_EQ(rt::asio::co_spawn(runtime_->executor(), signaling->lost(), rt::asio::use_future).wait_for(kDeadline),
            std::future_status::ready);
  ASSERT_TRUE(testsupport::wait_until([&] { return watched->load(); }, kDeadline));
  // The close already produced the one MeetingLeft, so this later loss adds nothing.
  message_loop::on_link_lost(*room, "send transport failed");
  EXPECT_EQ(meetings_left(drain_events()), 1u);

  // A switch cancels its join's own token before closing the old socket:
  // the room goes on, and nothing is emitted.
  ClientConfig config;
  config.meetingId = room_;
  config.participantId = "other";
  // A second client with its own connection. Its connection is not handed over through
  // hand_signalling, because this part checks only its watch.
  auto [other, other_events] = RoomClient::create(std::move(config), nullptr);
  auto connected = runtime_->block_on(SignalingClient::connect(server_->ws_url(room_, "other")));
  ASSERT_TRUE(connected && connected->has_value());
  auto other_signaling = connected->value();
  other->joined = true;
  // The watch runs under a child token. Cancelling that child before closing the socket ends the
  // watch without cancelling other's shutdown and without emitting any event.
  const rt::CancellationToken join_token = other->shutdown.child();
  auto other_watched = std::make_shared<std::atomic<bool>>(false);
  runtime_->spawn(run_watch(other, join_token, other_signaling, other_watched));
  join_token.cancel();
  other_signaling->close();
  ASSERT_TRUE(testsupport::wait_until([&] { return other_watched->load(); }, kDeadline));
  EXPECT_FALSE(other->shutdown.is_cancelled());
  EXPECT_FALSE(other_events.try_recv().has_value());
}

}  // namespace
}  // namespace teleop::sdk
