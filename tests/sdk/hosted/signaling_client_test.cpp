// The protoo signalling client against the stand-in room on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "sdk/signalling/signaling_client.hpp"
#include "standin.hpp"
#include "standin_suite.hpp"
#include "support/env_guard.hpp"
#include "support/wait.hpp"
#include "util/log.hpp"
#include "ws_test_server.hpp"

namespace teleop::sdk {
namespace {

using json = nlohmann::json;
using testsupport::StandinOptions;
using testsupport::StandinServer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ClientPtr = std::shared_ptr<SignalingClient>;

// Log lines of every thread, as the sink got them.
std::mutex g_log_mu;
// Written by the sink from any runtime worker and read by the test thread, always under g_log_mu;
// SetUp empties it so each test sees only its own lines.
std::vector<std::string> g_log;
// Installed as the log sink in SetUp. The target and level are ignored and only the formatted line
// is kept, which is why tests match on prefixes such as "[tarnwick] warning:".
void capture(std::string_view, util::log::Level, std::string_view line) {
  std::lock_guard<std::mutex> g(g_log_mu);
  g_log.emplace_back(line);
}
// Returns a copy made under the lock, so a test can scan it while workers go on logging.
std::vector<std::string> captured() {
  std::lock_guard<std::mutex> g(g_log_mu);
  return g_log;
}
// Keeps the lines holding the substring, in the order the sink received them.
std::vector<std::string> captured_containing(std::string_view part) {
  std::vector<std::string> out;
  for (auto& l : captured())
    if (l.find(part) != std::string::npos) out.push_back(l);
  return out;
}

// Ids 7, 8, 9, ... or a fixed list then counting on from its last.
RequestIdSource ids_from(std::vector<std::uint32_t> list) {
  // The list and a cursor live in one shared pair, so every copy of the returned callable draws
  // from the same sequence. For example, ids_from({7, 7, 8}) yields 7, 7, 8, 9, 10, and
  // ids_from({21, 22, 23, 24}) yields 21 to 24 and then 25.
  auto state = std::make_shared<std::pair<std::vector<std::uint32_t>, std::size_t>>(std::move(list), 0);
  return [state] {
    auto& [l, i] = *state;
    // Past the list, the id counts on from its last entry: with list {100} and i = 3 this gives
    // 100 + (3 - 1 + 1) = 103.
    const std::uint32_t v = i < l.size() ? l[i] : l.back() + static_cast<std::uint32_t>(i - l.size() + 1);
    ++i;
    return v;
  };
}

// Each test gets its own room on a server that lives for the whole suite, a fresh four-thread
// runtime, and log capture for one target only.
class SignalingClientTest : public testsupport::StandinSuite {
 protected:
  // TLS is enabled for the whole suite so that the server exposes a tls_port for
  // WssWithTheTestAuthority.
  static void SetUpTestSuite() { start_suite(StandinOptions{.tls = true}); }
  static void TearDownTestSuite() { stop_suite(); }
  void SetUp() override {
    take_room();
    // If taking a room failed fatally, rt_ stays null, and TearDown relies on that to skip its
    // cleanup.
    if (HasFatalFailure()) return;
    rt_ = *rt::Runtime::start("sig-test", 4);
    {
      std::lock_guard<std::mutex> g(g_log_mu);
      g_log.clear();
    }
    // The log is emptied before the sink is installed, so no line from an earlier test survives
    // into this one.
    util::log::set_sink(&capture);
    // Everything is off except the native protoo_ws target at debug, so warning counts in the
    // tests come from the signalling client alone; one test widens this to trace.
    util::log::set_filter("off,tarnwick::signaling::protoo_ws::native=debug");
  }
  void TearDown() override {
    if (!rt_) return;
    (void)server_->command({{"cmd", "unscript"}});
    // The runtime's workers are stopped before the sink and filter are reset.
    rt_->shutdown();
    util::log::clear_filter();
    util::log::set_sink(nullptr);
  }

  // The peer defaults to "p", the same default that command() fills in.
  std::string url(const std::string& peer = "p") const { return server_->ws_url(room_, peer); }

  // The result is nested: the outer expected comes from block_on and the inner one from connect.
  // After a success, it waits until the server reports this room and peer as connected, so
  // commands aimed at the peer find it. On failure it returns nullptr, and callers assert on that.
  ClientPtr connect(SignalingOptions o = {}, const std::string& peer = "p") {
    auto c = rt_->block_on(SignalingClient::connect(url(peer), std::move(o)));
    // The message shows the inner connect error, or the outer one if block_on itself failed.
    EXPECT_TRUE(c && *c) << (c ? (*c ? "" : c->error().display()) : c.error().text);
    if (!c || !*c) return nullptr;
    EXPECT_TRUE(server_->wait_event([&](const json& e) {
      return e["event"] == "connection" && e["room"] == room_ && e["peer"] == peer;
    }));
    return **c;
  }

  template <class T>
  std::future<T> start(rt::Task<T> t) {
    // Spawning with use_future lets a plain test thread wait on the task with a bounded wait_for.
    return rt::asio::co_spawn(rt_->executor(), std::move(t), rt::asio::use_future);
  }
  // A bounded wait through a future rather than rt::timeout, whose strand
  // executor's reference count (a fence) ThreadSanitizer cannot model.
  SignalingClient::Outcome call(const ClientPtr& c, std::string method, json data = json::object()) {
    auto f = start(c->request(std::move(method), std::move(data)));
    // A future that is not ready after 5 s becomes an SdkError::timeout instead, so a missing
    // answer fails the comparison rather than hanging the test.
    if (f.wait_for(5s) != std::future_status::ready) return std::unexpected(SdkError::timeout("no answer within 5 s"));
    return f.get();
  }

  json command(json c) {
    // Every command is aimed at this test's room, and at peer "p" unless the caller names another.
    c["room"] = room_;
    if (!c.contains("peer")) c["peer"] = "p";
    auto r = server_->command(std::move(c));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    // The server's reply is returned, or a null json after a failed expectation.
    return r ? *r : json();
  }
  // Fixes the answer the server gives to every later request with this method name, until
  // unscript.
  void script(const std::string& method, json answer) { command({{"cmd", "script"}, {"method", method}, {"answer", answer}}); }

  // Frames the stand-in saw from peer `p` of this room.
  std::vector<std::string> frames(const std::string& peer = "p") const {
    std::vector<std::string> out;
    // The whole event log is scanned on each call, so the result grows as frames arrive and keeps
    // their arrival order.
    for (auto& e : server_->events())
      if (e["event"] == "frame" && e["room"] == room_ && e["peer"] == peer) out.push_back(e["raw"]);
    return out;
  }
  // A request whose answer the stand-in sends after everything commanded
  // before it: once it returns, the reader has handled all of that.
  void barrier(const ClientPtr& c) { ASSERT_TRUE(call(c, "connectWebRtcTransport").has_value()); }

  // Created per test in SetUp and shut down in TearDown.
  std::shared_ptr<rt::Runtime> rt_;
};

TEST_F(SignalingClientTest, RequestFrameAndUpgradeHeadersAreExactlyOurs) {
  // Starting the ids at 7 makes the request frame's text fully predictable.
  auto c = connect({.ids = ids_from({7})});
  ASSERT_TRUE(c);
  auto r = call(c, "join", {{"a", 1}});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ((*r)["peers"], json::array());
  // The stand-in reports what it saw on its own channel, which can trail the
  // answer on the socket.
  ASSERT_TRUE(server_->wait_event([&](const json& e) { return e["event"] == "frame" && e["room"] == room_; }));
  // The whole text is compared, so key order (request, id, method, data) and the absence of spaces
  // are part of what is checked.
  EXPECT_EQ(frames(), std::vector<std::string>{R"({"request":true,"id":7,"method":"join","data":{"a":1}})"});

  auto conn = server_->wait_event([&](const json& e) { return e["event"] == "connection" && e["room"] == room_; });
  ASSERT_TRUE(conn);
  EXPECT_EQ((*conn)["protocol"], "protoo");
  std::vector<std::string> names;
  // nlohmann::json objects iterate keys in sorted order, which is why want is alphabetical.
  for (auto& [k, v] : (*conn)["headers"].items()) names.push_back(k);
  // The handshake's own headers and the sub-protocol; nothing else.
  const std::vector<std::string> want = {"connection", "host", "sec-websocket-key", "sec-websocket-protocol",
                                         "sec-websocket-version", "upgrade"};
  EXPECT_EQ(names, want);
  EXPECT_EQ((*conn)["headers"]["sec-websocket-protocol"], "protoo");
}

TEST_F(SignalingClientTest, AnswersInReverseOrderReachTheirOwnRequests) {
  auto c = connect();
  ASSERT_TRUE(c);
  // The slow answer is delayed 3000 ms. Waiting for its frame before sending fastB makes slowA the
  // first request out, so fastB's answer arrives first and must still reach fastB rather than the
  // older request.
  script("slowA", {{"kind", "data"}, {"data", {{"who", "a"}}}, {"delay_ms", 3000}});
  script("fastB", {{"kind", "data"}, {"data", {{"who", "b"}}}});
  auto a = start(c->request("slowA", json::object()));
  ASSERT_TRUE(server_->wait_event([&](const json& e) {
    return e["event"] == "frame" && e["room"] == room_ && e["raw"].get<std::string>().find("slowA") != std::string::npos;
  }));
  auto b = start(c->request("fastB", json::object()));
  ASSERT_EQ(b.wait_for(5s), std::future_status::ready);
  // fastB is done while slowA's delay still runs; this is what shows that answers are matched by
  // id and not by order.
  EXPECT_NE(a.wait_for(0s), std::future_status::ready);
  ASSERT_EQ(a.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(b.get(), json({{"who", "b"}}));
  EXPECT_EQ(a.get(), json({{"who", "a"}}));
}

TEST_F(SignalingClientTest, ErrorAndEmptyAnswers) {
  // Ids from 100 in call order, so raw answers can name them.
  auto c = connect({.ids = ids_from({100})});
  ASSERT_TRUE(c);
  // The cases show the mapping: a reason becomes rtc(reason); ok:false without a reason becomes
  // "Unknown error" even with an errorCode; an empty reason stays empty; a missing ok or null data
  // gives json null.
  const struct {
    json answer;
    SignalingClient::Outcome want;
  } cases[] = {
      {{{"kind", "error"}, {"code", 403}, {"reason", "not allowed"}}, std::unexpected(SdkError::rtc("not allowed"))},
      {{{"kind", "raw"}, {"raw", R"({"response":true,"id":101,"ok":false})"}},
       std::unexpected(SdkError::rtc("Unknown error"))},
      {{{"kind", "raw"}, {"raw", R"({"response":true,"id":102,"ok":false,"errorCode":404})"}},
       std::unexpected(SdkError::rtc("Unknown error"))},
      {{{"kind", "raw"}, {"raw", R"({"response":true,"id":103,"ok":false,"errorCode":-1,"errorReason":""})"}},
       std::unexpected(SdkError::rtc(""))},
      {{{"kind", "raw"}, {"raw", R"({"response":true,"id":104})"}}, json(nullptr)},
      {{{"kind", "raw"}, {"raw", R"({"response":true,"id":105,"ok":true,"data":null})"}}, json(nullptr)},
      {{{"kind", "data"}, {"data", {{"k", "v"}}}}, json({{"k", "v"}})},
  };
  for (const auto& k : cases) {
    // Re-scripting "m" replaces the previous case's answer before the next call.
    script("m", k.answer);
    auto r = call(c, "m");
    EXPECT_EQ(r, k.want) << k.answer.dump() << " gave " << (r ? r->dump() : r.error().debug());
  }
}

TEST_F(SignalingClientTest, DuplicateAndUnsolicitedResponsesOnlyWarn) {
  // The "twice" script sends its answer two times. The first copy completes id 41 and the second
  // finds no entry. The id 999 response was never asked for, so it also finds none.
  auto c = connect({.ids = ids_from({41})});
  ASSERT_TRUE(c);
  auto sub = c->subscribe_notifications();
  auto sreq = c->subscribe_server_requests();
  script("twice", {{"kind", "data"}, {"data", {{"n", 1}}}, {"twice", true}});
  EXPECT_EQ(call(c, "twice"), json({{"n", 1}}));
  command({{"cmd", "text"}, {"text", R"({"response":true,"id":999,"ok":true,"data":{}})"}});
  command({{"cmd", "unscript"}});
  // The barrier's answer follows both stray responses, so both warnings are logged before they are
  // counted.
  barrier(c);
  const auto warns = captured_containing("has no pending request");
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(warns[0], "[tarnwick] warning: ← response id=41 has no pending request (possibly timed out or duplicate)");
  EXPECT_NE(warns[1].find("← response id=999 has no pending"), std::string::npos);
  // Stray responses reach neither the notification nor the server-request subscribers.
  EXPECT_FALSE(sub.try_recv().has_value());
  EXPECT_FALSE(sreq.try_recv().has_value());
  // The two responses are the only warnings, so nothing else in the exchange warned.
  EXPECT_EQ(captured_containing("warning").size(), 2u);
}

TEST_F(SignalingClientTest, BinaryAndUnreadableFramesAreWarnedAboutAndSkipped) {
  auto c = connect();
  ASSERT_TRUE(c);
  auto sub = c->subscribe_notifications();
  // A binary frame is sent first. The notification after it still arrives, so the binary frame is
  // skipped rather than ending the reader.
  command({{"cmd", "binary"}, {"base64", "AQID"}});
  command({{"cmd", "notify"}, {"method", "afterBinary"}, {"data", {{"x", 1}}}});
  command({{"cmd", "text"}, {"text", "{not json at all"}});
  // The "response" field is a string here, not a boolean, so the message counts as unrecognized
  // rather than as a response.
  command({{"cmd", "text"}, {"text", R"({"response":"true","id":1})"}});
  barrier(c);
  auto n = sub.try_recv();
  ASSERT_TRUE(n && *n);
  EXPECT_EQ((**n)->method, "afterBinary");
  EXPECT_EQ((**n)->data, json({{"x", 1}}));
  EXPECT_EQ(captured_containing("type=binary"),
            std::vector<std::string>{"[tarnwick] warning: ← WS frame: type=binary len=3 (unexpected on Protoo)"});
  EXPECT_EQ(captured_containing("Unrecognized"),
            (std::vector<std::string>{"[tarnwick] warning: Unrecognized WebSocket message: {not json at all",
                                      R"([tarnwick] warning: Unrecognized WebSocket message: {"response":"true","id":1})"}));
  // Skipping the bad frames leaves exactly one dispatch, that of the notification.
  EXPECT_EQ(captured_containing("notification dispatch method=afterBinary").size(), 1u);
}

TEST_F(SignalingClientTest, DebugLinesOfARoundTrip) {
  // The id is fixed at 5 so the logged frame can be rebuilt byte for byte with write_request.
  auto c = connect({.ids = ids_from({5})});
  ASSERT_TRUE(c);
  // A method long enough that the 500-byte payload preview cuts inside a
  // three-byte character.
  // {"request":true,"id":5,"method":" is 33 bytes: the first euro sign
  // takes bytes 499 to 501.
  const std::string method = std::string(466, 'm') + "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC";
  // The prefix is 33 bytes and the method adds 466 single-byte characters, so 499 bytes come
  // before the first multibyte character and a 500-byte cut would split it.
  script(method, {{"kind", "data"}, {"data", {{"b", 2}, {"a", 1}}}});
  ASSERT_TRUE(call(c, method).has_value());
  const std::string frame = protoo_ws::write_request(5, method, json::object());
  const auto sent = captured_containing("→ WS request");
  ASSERT_EQ(sent.size(), 1u);
  // The preview stops at 499 bytes, the last whole character before the 500-byte limit.
  EXPECT_EQ(sent[0], "[tarnwick] note: → WS request method=" + method + " id=5 payload=" + frame.substr(0, 499));
  // The data was scripted as b then a but is logged as a then b, because nlohmann::json keeps
  // object keys sorted.
  EXPECT_EQ(captured_containing("← response id=5 ok=true data=Some({\"a\":1,\"b\":2})").size(), 1u);
  EXPECT_EQ(captured_containing("← WS frame: type=text len=").size(), 1u);
  EXPECT_EQ(captured_containing("← WS raw: {").size(), 1u);
}

TEST_F(SignalingClientTest, BroadcastsDropWithoutSubscribersAndLagBehindTheirSlots) {
  auto c = connect();
  ASSERT_TRUE(c);
  // "early" is sent before anyone subscribes; the final empty receives show it is never delivered
  // later.
  command({{"cmd", "notify"}, {"method", "early"}});
  barrier(c);
  auto sub = c->subscribe_notifications();
  auto sreq = c->subscribe_server_requests();
  // Each count is one past what its receiver keeps, so exactly the oldest item is lost: for
  // notifications, 65 sent, 1 missed and 64 received; for server requests, 17, 1 and 16.
  for (int i = 0; i < 65; ++i) command({{"cmd", "notify"}, {"method", "n" + std::to_string(i)}, {"data", i}});
  for (int i = 0; i < 17; ++i) command({{"cmd", "request"}, {"method", "r" + std::to_string(i)}, {"data", {{"i", i}}}});
  barrier(c);

  // The oldest item lost, once, then the rest in order.
  auto expect_lost_oldest = [](auto& rx, int sent, const auto& check) {
    auto first = rx.try_recv();
    ASSERT_TRUE(first && !*first);
    EXPECT_EQ(std::get<rt::Lagged>(first->error()).missed, 1u);
    for (int i = 1; i < sent; ++i) {
      auto item = rx.try_recv();
      ASSERT_TRUE(item && *item) << i;
      check(**item, i);
    }
  };
  expect_lost_oldest(sub, 65, [](const auto& n, int i) {
    EXPECT_EQ(n->method, "n" + std::to_string(i));
    EXPECT_EQ(n->data, json(i));
  });
  expect_lost_oldest(sreq, 17, [](const auto& r, int i) {
    EXPECT_EQ(r->method, "r" + std::to_string(i));
    EXPECT_EQ(r->data, json({{"i", i}}));
  });
  EXPECT_FALSE(sub.try_recv().has_value());
  EXPECT_FALSE(sreq.try_recv().has_value());
}

TEST_F(SignalingClientTest, RepliesToServerRequestsAreExactTexts) {
  auto c = connect();
  ASSERT_TRUE(c);
  auto sreq = c->subscribe_server_requests();
  // The ids come from the server's reply to each command, not from the client's id source.
  const auto id1 = command({{"cmd", "request"}, {"method", "newConsumer"}, {"data", {{"id", "c1"}}}})["id"].get<std::uint32_t>();
  const auto id2 = command({{"cmd", "request"}, {"method", "unknownThing"}})["id"].get<std::uint32_t>();
  barrier(c);
  auto got1 = sreq.try_recv();
  auto got2 = sreq.try_recv();
  ASSERT_TRUE(got1 && *got1 && got2 && *got2);
  EXPECT_EQ((**got1)->id, id1);
  EXPECT_EQ((**got1)->method, "newConsumer");
  EXPECT_EQ((**got1)->data, json({{"id", "c1"}}));
  EXPECT_EQ((**got2)->id, id2);
  // The reply should come back with keys sorted at every level: a before z inside data, and data,
  // id, ok, response outside. A null value is kept.
  ASSERT_TRUE(c->respond_ok(id1, {{"z", 1}, {"a", nullptr}}).has_value());
  ASSERT_TRUE(c->respond_error(id2, 500, "method not handled as server request").has_value());
  auto reply = [&](std::uint32_t id) {
    auto e = server_->wait_event([&](const json& ev) { return ev["event"] == "reply" && ev["room"] == room_ && ev["id"] == id; });
    return e ? (*e)["raw"].get<std::string>() : std::string("none");
  };
  // In fmt, doubled braces are literal braces and {} receives the id.
  EXPECT_EQ(reply(id1), fmt::format(R"({{"data":{{"a":null,"z":1}},"id":{},"ok":true,"response":true}})", id1));
  EXPECT_EQ(reply(id2), fmt::format(R"({{"errorCode":500,"errorReason":"method not handled as server request","id":{},"ok":false,"response":true}})", id2));
}

TEST_F(SignalingClientTest, CloseSendsACloseFrameAndEndsTheSendingSide) {
  auto c = connect();
  ASSERT_TRUE(c);
  c->close();
  auto closed = server_->wait_event([&](const json& e) { return e["event"] == "close" && e["room"] == room_; });
  ASSERT_TRUE(closed);
  // The close code is 1005, which means the client sent no status code.
  EXPECT_EQ((*closed)["code"], 1005);  // a Close frame without code
  // After close(), a request fails as "Not connected", and respond_ok and respond_error still
  // return values.
  EXPECT_EQ(call(c, "join"), std::unexpected(SdkError::websocket("Not connected")));
  EXPECT_TRUE(c->respond_ok(1, json::object()).has_value());
  EXPECT_TRUE(c->respond_error(1, 500, "x").has_value());
  // A second close() is accepted, and requests keep failing the same way.
  c->close();
  EXPECT_EQ(call(c, "join"), std::unexpected(SdkError::websocket("Not connected")));
  std::this_thread::sleep_for(100ms);
  // The 100 ms pause gives any stray request frame time to reach the server; none of the join
  // calls was sent.
  EXPECT_TRUE(frames().empty());
}

TEST_F(SignalingClientTest, AClashingIdIsDrawnAgain) {
  script("first", {{"kind", "data"}, {"data", {{"who", "first"}}}, {"delay_ms", 2000}});
  script("second", {{"kind", "data"}, {"data", {{"who", "second"}}}});
  // Both sources first give 7 to the pending "first" request. The "redraw" source gives 7 again,
  // which clashes and is drawn once more as 8. The constant source can only give 7, yet the second
  // frame must still carry id 8.
  const std::pair<const char*, RequestIdSource> sources[] = {
      {"redraw", ids_from({7, 7, 8})},
      {"constant", [] { return 7u; }},  // never anything else: no hang, no stolen answer
  };
  for (const auto& [name, ids] : sources) {
    SCOPED_TRACE(name);
    const std::string peer = std::string("clash-") + name;
    auto c = connect({.ids = ids}, peer);
    ASSERT_TRUE(c);
    auto a = start(c->request("first", json::object()));
    // This waits up to 2 s for the first frame, so "first" is pending when "second" draws its id.
    for (int i = 0; i < 200 && frames(peer).empty(); ++i) std::this_thread::sleep_for(10ms);
    auto b = start(c->request("second", json::object()));
    ASSERT_EQ(a.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(b.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(a.get(), json({{"who", "first"}}));
    EXPECT_EQ(b.get(), json({{"who", "second"}}));
    const auto f = frames(peer);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_NE(f[0].find(R"("id":7,)"), std::string::npos);
    EXPECT_NE(f[1].find(R"("id":8,)"), std::string::npos);
  }
  // No answer went to the wrong request or was left without one.
  EXPECT_TRUE(captured_containing("has no pending request").empty());
}

// Three requests wait on an answer that never comes when the connection is
// lost, by a TCP drop or by the server's Close: each ends with ChannelClosed
// at once, and so does the next request, without being queued.
TEST_F(SignalingClientTest, LostConnectionEndsEveryWaitingAndLaterRequest) {
  // "never" makes the server hold every answer, so the three requests can only end through the
  // loss.
  script("hang", {{"kind", "never"}});
  for (const std::string how : {"drop", "close"}) {
    SCOPED_TRACE(how);
    const std::string peer = "lost-" + how;
    auto c = connect({}, peer);
    ASSERT_TRUE(c);
    std::vector<std::future<SignalingClient::Outcome>> waiting;
    for (int i = 0; i < 3; ++i) waiting.push_back(start(c->request("hang", json::object())));
    // This waits up to 2 s until all three frames arrived, so all three entries are pending when
    // the connection goes.
    for (int i = 0; i < 200 && frames(peer).size() < 3; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(frames(peer).size(), 3u);
    for (auto& w : waiting) EXPECT_NE(w.wait_for(0s), std::future_status::ready);

    // The loop variable doubles as the command name: "drop" cuts the TCP link and "close" sends a
    // Close frame.
    command({{"cmd", how}, {"peer", peer}});
    // Requests have no timeout of their own, so a request left queued would
    // wait for ever; the bounds only allow for a loaded machine.
    const auto deadline = Clock::now() + 2s;
    for (auto& w : waiting) {
      ASSERT_EQ(w.wait_until(deadline), std::future_status::ready);
      EXPECT_EQ(w.get(), std::unexpected(SdkError::channel_closed()));
    }
    // A request after the loss must fail at once, under 1 s, and send no frame.
    const auto t0 = Clock::now();
    EXPECT_EQ(call(c, "join"), std::unexpected(SdkError::channel_closed()));
    EXPECT_LT(Clock::now() - t0, 1s);
    EXPECT_EQ(frames(peer).size(), 3u);
    if (how == "close") {
      // Only the server's Close is logged with this line; a plain drop does not log it.
      EXPECT_EQ(captured_containing("WebSocket connection closed by server").size(), 1u);
    }
  }
}

// A caller's time limit that ends a request (as the hosted transport's
// publish limit does) takes its entry with it: a server that never answers
// must not leave one behind per cut-off. The late answers then find nobody
// waiting, and a request after them is answered as usual.
TEST_F(SignalingClientTest, ARequestCutOffByItsCallerLeavesNoEntryBehind) {
  script("hang", {{"kind", "never"}});
  // The three cut-off requests take ids 21 to 23 and the barrier takes 24.
  auto c = connect({.ids = ids_from({21, 22, 23, 24})});
  ASSERT_TRUE(c);
  // Cut off once the stand-in holds the frame, so the entry surely exists.
  const auto cut_off = [](rt::Task<SignalingClient::Outcome> request,
                          rt::OneshotReceiver<bool> cut) -> rt::Task<bool> {
    using namespace rt::asio::experimental::awaitable_operators;
    auto r = co_await (std::move(request) || cut.recv());
    co_return r.index() == 1;
  };
  for (std::size_t n = 1; n <= 3; ++n) {
    auto [fire, cut] = rt::oneshot<bool>();
    auto ended = start(rt::on_strand(cut_off(c->request("hang", json::object()), std::move(cut))));
    // Firing only after the n-th frame is seen ensures the request's entry existed before it was
    // cut.
    ASSERT_TRUE(testsupport::wait_until([&] { return frames().size() == n; }, 5000ms));
    ASSERT_TRUE(std::move(fire).send(true).has_value());
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(ended.get()) << "the request ended before it was cut off";
  }
  for (int id : {21, 22, 23}) {
    // The late answers arrive as raw text, and each should warn because its entry went with the
    // cut-off.
    command({{"cmd", "text"}, {"text", json({{"response", true}, {"id", id}, {"ok", true}, {"data", json::object()}}).dump()}});
  }
  barrier(c);  // id 24, answered after the three
  const auto warns = captured_containing("has no pending request");
  ASSERT_EQ(warns.size(), 3u) << "a cut-off request's entry was still waiting for its answer";
  // The trailing space stops id=21 from matching a longer id such as 210.
  for (int i = 0; i < 3; ++i) EXPECT_NE(warns[static_cast<std::size_t>(i)].find("id=" + std::to_string(21 + i) + " "), std::string::npos);
}

// Nobody is told of a loss but whoever waits on lost(): it completes when
// the server drops or closes the socket, and not while requests still go
// round.
TEST_F(SignalingClientTest, LostCompletesOnceTheConnectionIsGone) {
  for (const std::string how : {"drop", "close"}) {
    SCOPED_TRACE(how);
    const std::string peer = "watch-" + how;
    auto c = connect({}, peer);
    ASSERT_TRUE(c);
    // The lost() task is started before any loss. The barrier's round trip shows that traffic
    // alone does not complete it.
    auto lost = start(c->lost());
    barrier(c);
    EXPECT_NE(lost.wait_for(0s), std::future_status::ready);
    command({{"cmd", how}, {"peer", peer}});
    ASSERT_EQ(lost.wait_for(5s), std::future_status::ready);
    lost.get();
    // Anyone who asks later finds it complete at once.
    auto later = start(c->lost());
    EXPECT_EQ(later.wait_for(5s), std::future_status::ready);
  }
}

// The wait holds what it waits on: a task taken from lost() still completes
// when the client is dropped before it is awaited.
TEST_F(SignalingClientTest, LostOutlivesItsClient) {
  auto c = connect({}, "outlived");
  ASSERT_TRUE(c);
  // This task is only created here. It is started after the client is reset, so it must hold
  // whatever it needs on its own.
  auto waiting = c->lost();
  command({{"cmd", "drop"}, {"peer", "outlived"}});
  // This confirms that the loss was seen before the client is released.
  ASSERT_EQ(start(c->lost()).wait_for(5s), std::future_status::ready);
  c.reset();
  EXPECT_EQ(start(std::move(waiting)).wait_for(5s), std::future_status::ready);
}

// A frame written after the connection was dropped fails in the writer:
// the failure is logged with the writer's own text, once, and the client
// goes on refusing requests without a crash.
TEST_F(SignalingClientTest, AFailedWriteIsLoggedWithItsTextAndEndsTheSendingSide) {
  auto c = connect({}, "write-fail");
  ASSERT_TRUE(c);
  command({{"cmd", "drop"}, {"peer", "write-fail"}});
  // This polls for up to 2 s until the loss is noticed and requests fail with channel_closed.
  const auto deadline = Clock::now() + 2s;
  while (call(c, "join") != std::unexpected(SdkError::channel_closed()) && Clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(call(c, "join"), std::unexpected(SdkError::channel_closed()));
  // A reply is still queued after the loss, and its write fails, unless the
  // write of a request sent while the loss went unnoticed failed first.
  (void)c->respond_ok(1, json::object());
  std::vector<std::string> lines;
  for (int i = 0; i < 200 && (lines = captured_containing("WebSocket send error: ")).empty(); ++i)
    std::this_thread::sleep_for(10ms);
  // Exactly one send error is logged, whichever write produced it.
  ASSERT_EQ(lines.size(), 1u);
  // The length of "WebSocket send error: " is 22, so the text starts right after the prefix.
  const auto text = lines[0].substr(lines[0].find("WebSocket send error: ") + 22);
  EXPECT_FALSE(text.empty());
  // Every byte of the error text must be printable ASCII, from 0x20 to 0x7e.
  for (unsigned char ch : text) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << lines[0];
  c->close();
  // After an explicit close(), the error changes from channel_closed to "Not connected".
  EXPECT_EQ(call(c, "join"), std::unexpected(SdkError::websocket("Not connected")));
}

// A free port: bound, then released.
std::uint16_t closed_port() {
  // Binding to port 0 on loopback lets the kernel choose a free port. Closing the socket leaves
  // that port with no listener, so a connect to it is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST_F(SignalingClientTest, ConnectFailuresAreWebSocketErrorsWithoutTheSecret) {
  // This replaces SetUp's narrow filter, so a secret in any target's line at any level would be
  // captured.
  util::log::set_filter("trace");  // every line of every target, to find any leak
  const std::string port = std::to_string(closed_port());
  // The secret appears in a plain query, in a query followed by a fragment, and in an http URL;
  // each must fail as a WebSocketError without "abc" in the display text.
  const std::string urls[] = {
      "ws://127.0.0.1:" + port + "/?roomId=r&secret=abc&mode=x",
      "ws://127.0.0.1:" + port + "/?roomId=r&secret=abc#fragment",
      "http://127.0.0.1:" + port + "/?secret=abc&peerId=p",
  };
  for (const auto& u : urls) {
    auto c = rt_->block_on(SignalingClient::connect(u));
    ASSERT_TRUE(c.has_value());
    ASSERT_FALSE(c->has_value()) << u;
    EXPECT_EQ(c->error().kind(), SdkError::Kind::WebSocketError) << u;
    EXPECT_EQ(c->error().display().find("abc"), std::string::npos) << c->error().display();
  }
  for (const char* u : {"#fragment", "http://"}) {
    auto c = rt_->block_on(SignalingClient::connect(urls[u[0] == '#' ? 1 : 2]));
    ASSERT_TRUE(c && !*c);
    EXPECT_NE(c->error().text().find("secret=***"), std::string::npos) << c->error().text();
  }
  // This checks every captured line, at every level, for the secret.
  for (const auto& l : captured()) EXPECT_EQ(l.find("abc"), std::string::npos) << l;
}

TEST_F(SignalingClientTest, WssWithTheTestAuthority) {
  const std::string tls_url =
      "wss://127.0.0.1:" + std::to_string(server_->tls_port()) + url("tls").substr(url("tls").find('/', 5));
  {
    // Not trusted: the handshake fails.
    testing::EnvGuard store("SSL_CERT_FILE", testsupport::tls_file("make.sh").c_str());
    // With SSL_CERT_FILE pointing at a file that is not the test authority's certificate, the
    // handshake fails. The EnvGuard restores the variable when the block ends.
    auto c = rt_->block_on(SignalingClient::connect(tls_url));
    ASSERT_TRUE(c && !*c);
    EXPECT_EQ(c->error().kind(), SdkError::Kind::WebSocketError);
  }
  testing::EnvGuard store("SSL_CERT_FILE", testsupport::tls_file("ca.pem").c_str());
  // With the authority's ca.pem trusted, the same URL connects and a request round-trips.
  auto c = rt_->block_on(SignalingClient::connect(tls_url));
  ASSERT_TRUE(c && *c) << (c && !*c ? c->error().display() : "");
  EXPECT_EQ(call(**c, "connectWebRtcTransport"), json::object());
}

// Many requests at once from the runtime's workers and from plain threads,
// while notifications stream in: each gets its own answer.
TEST_F(SignalingClientTest, ConcurrentRequestsWhileNotificationsStream) {
  auto c = connect();
  ASSERT_TRUE(c);
  constexpr int kRequests = 32;
  // Methods m0 to m31 each answer with their own index, so a crossed answer shows up as a wrong i.
  for (int i = 0; i < kRequests; ++i) script("m" + std::to_string(i), {{"kind", "data"}, {"data", {{"i", i}}}});
  auto sub = c->subscribe_notifications();
  std::atomic<bool> streaming{true};
  std::thread streamer([&] {
    // The notifications run for at most 200 sends, or until the requests are checked.
    for (int i = 0; streaming.load() && i < 200; ++i) command({{"cmd", "notify"}, {"method", "tick"}, {"data", i}});
  });

  std::vector<std::future<SignalingClient::Outcome>> on_workers;
  for (int i = 0; i < kRequests; ++i) on_workers.push_back(start(c->request("m" + std::to_string(i), json::object())));
  // Each slot starts as a null json, so a slot no thread filled fails the comparison.
  std::vector<SignalingClient::Outcome> from_threads(kRequests, json());
  std::vector<std::thread> plain;
  for (int t = 0; t < 2; ++t) {
    plain.emplace_back([&, t] {
      // The two threads split the methods by parity, so each method is requested once from a
      // worker and once from a plain thread.
      for (int i = t; i < kRequests; i += 2) {
        auto r = rt_->block_on(c->request("m" + std::to_string(i), json::object()));
        from_threads[i] = r ? std::move(*r) : std::unexpected(SdkError::other(r.error().text));
      }
    });
  }
  for (auto& p : plain) p.join();
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_EQ(on_workers[i].wait_for(5s), std::future_status::ready);
    EXPECT_EQ(on_workers[i].get(), json({{"i", i}})) << i;
    EXPECT_EQ(from_threads[i], json({{"i", i}})) << i;
  }
  streaming = false;
  streamer.join();
  barrier(c);
  int seen = 0;
  while (auto n = sub.try_recv()) seen += *n ? 1 : 0;
  EXPECT_GT(seen, 0);
  EXPECT_TRUE(captured_containing("has no pending request").empty());
}

}  // namespace
}  // namespace teleop::sdk
