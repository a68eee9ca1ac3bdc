// Pieces of the room client's join: the signalling URL, the transport
// requests and the server-configuration call against a scripted HTTP server.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "rt/runtime.hpp"
#include "sdk/room_client/join.hpp"
#include "support/rest_server.hpp"
#include "support/wait.hpp"
#include "util/json_write.hpp"

namespace teleop::sdk {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::RestServer;
using testing::Step;

TEST(JoinParts, SignallingUrlByTable) {
  struct Row {
    const char* name;
    std::optional<std::string> signaling_url;
    std::string base_url;
    JoinTarget target;
    std::string peer_type;
    std::string url;
  };
  const std::vector<Row> rows = {
      {"signalingUrl as received", "ws://127.0.0.1:9/x", "ignored.example",
       {"r1", "tok", ParticipantMode::SendAndRecv}, "teleop",
       "ws://127.0.0.1:9/x/?roomId=r1&peerId=me&secret=tok&mode=SEND_AND_RECV&peerType=teleop"},
      {"wss and the base URL; an empty peer type is normal", std::nullopt, "rooms.example",
       {"r1", "tok", ParticipantMode::Conference}, "",
       "wss://rooms.example/?roomId=r1&peerId=me&secret=tok&mode=CONFERENCE&peerType=normal"},
      // A room id cannot change the mode the server reads.
      {"an encoded &", std::nullopt, "h", {"r1&mode=VIEWER", "t", ParticipantMode::SendAndRecv}, "",
       "wss://h/?roomId=r1%26mode%3DVIEWER&peerId=me&secret=t&mode=SEND_AND_RECV&peerType=normal"},
      {"token bytes", std::nullopt, "h", {"r", "a b+/=%?#\xC3\xA9-._~", ParticipantMode::RecvOnly}, "x y",
       "wss://h/?roomId=r&peerId=me&secret=a%20b%2B%2F%3D%25%3F%23%C3%A9-._~&mode=RECV_ONLY&peerType=x%20y"},
      {"signalling only", std::nullopt, "h", {"r", "t", ParticipantMode::SignallingOnly}, "",
       "wss://h/?roomId=r&peerId=me&secret=t&mode=SIGNALLING_ONLY&peerType=normal"},
      {"viewer", std::nullopt, "h", {"r", "t", ParticipantMode::Viewer}, "",
       "wss://h/?roomId=r&peerId=me&secret=t&mode=VIEWER&peerType=normal"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServerInitConfig config;
    config.signalingUrl = row.signaling_url;
    config.baseUrl = row.base_url;
    EXPECT_EQ(room_client::signaling_url(config, row.target, "me", row.peer_type), row.url);
  }
  EXPECT_EQ(room_client::signaling_url(ServerInitConfig{{}, "h", std::nullopt, {}},
                                       JoinTarget{"r", "t", ParticipantMode::Conference}, "a&b", ""),
            "wss://h/?roomId=r&peerId=a%26b&secret=t&mode=CONFERENCE&peerType=normal");
}

TEST(JoinParts, TransportRequestsForceTcpOnlyForUdpOverTcp) {
  struct Row {
    bool producing;
    PreferredProtocol protocol;
    const char* text;
  };
  const std::string sctp = R"("sctpCapabilities":{"numStreams":{"MIS":1024,"OS":1024}}})";
  const std::vector<Row> rows = {
      {true, PreferredProtocol::UdpOverTcp, R"({"consuming":false,"forceTcp":true,"producing":true,)"},
      {true, PreferredProtocol::UdpOnly, R"({"consuming":false,"forceTcp":false,"producing":true,)"},
      {false, PreferredProtocol::TcpOnly, R"({"consuming":true,"forceTcp":false,"producing":false,)"},
      {false, PreferredProtocol::UdpOverTcp, R"({"consuming":true,"forceTcp":true,"producing":false,)"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(util::json::dump(room_client::transport_request_data(row.producing, row.protocol)), row.text + sctp);
  }
}

class ServerConfigCall : public ::testing::Test {
 protected:
  std::shared_ptr<rt::Runtime> runtime_ = *rt::Runtime::start("config-call", 2);
  void TearDown() override { runtime_->shutdown(); }

  std::expected<json, SdkError> fetch(const RestServer& server, std::string token = "tok.en") {
    const std::string url = server.base() + "/infra/v1/meetings/server-init-config";
    auto r = runtime_->block_on(room_client::fetch_server_config(url, std::move(token), "r1"));
    EXPECT_TRUE(r) << r.error().text;
    return r ? *r : std::unexpected(SdkError::other("runtime"));
  }
};

TEST_F(ServerConfigCall, TheRequestAsSentAndTheStatusTable) {
  {
    RestServer server({Step::json(200, R"({"data":{"baseUrl":"b"}})")});
    const auto got = fetch(server);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, json({{"data", {{"baseUrl", "b"}}}}));
    server.stop();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/infra/v1/meetings/server-init-config");
    EXPECT_EQ(requests[0].header("Authorization"), "tok.en");  // as it is, no scheme word
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].body, R"({"roomId":"r1"})");
  }
  struct Row {
    const char* name;
    Step step;
    std::optional<std::string> error;  // none: success
    std::string token = "tok.en";
  };
  const std::string failed = "Server config request failed with status ";
  const std::string kBadToken = "room token contains a CR, LF or NUL character";
  const std::vector<Row> rows = {
      // HTTP/1.1 reads a 1xx as interim: no final status ever comes, and the
      // transfer itself fails.
      {"199", Step::json(199, "{}"), ""},
      {"299", Step::json(299, "{}"), std::nullopt},
      {"300", Step::json(300, "{}"), failed + "300 Multiple Choices"},
      {"404", Step::json(404, R"({"error":"no room"})"), failed + "404 Not Found"},
      // A redirect is not followed: its status is the answer.
      {"302", Step::answer(302, "", {{"Location", "http://127.0.0.1:1/elsewhere"}}), failed + "302 Found"},
      {"not JSON", Step::json(200, "<html>"), ""},
      {"closed without an answer", Step::close(), ""},
      // The token goes into a header line: a line break or NUL in it is
      // refused before anything is sent.
      {"token with CR LF", Step::json(200, "{}"), kBadToken, "t\r\nX-Injected: 1"},
      {"token with LF", Step::json(200, "{}"), kBadToken, "t\nX-Injected: 1"},
      {"token with NUL", Step::json(200, "{}"), kBadToken, std::string("t\0u", 3)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RestServer server({row.step});
    const auto got = fetch(server, row.token);
    if (row.error == kBadToken) {
      server.stop();
      EXPECT_TRUE(server.requests().empty());
    }
    if (!row.error) {
      EXPECT_TRUE(got) << got.error().display();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), SdkError::Kind::MeetingInitializationError);
    if (!row.error->empty()) {
      EXPECT_EQ(got.error().text(), *row.error);
    } else {
      EXPECT_FALSE(got.error().text().empty());
    }
  }
}

// The answer is held in memory whole before it is read: one longer than the
// limit is refused as it arrives, and one of the limit's length is read.
TEST_F(ServerConfigCall, AnAnswerLongerThanTheLimitIsRefused) {
  for (const std::size_t size : {room_client::kMaxServerConfigBytes, room_client::kMaxServerConfigBytes + 1}) {
    SCOPED_TRACE(size);
    const std::string head = R"({"data":{"baseUrl":"b","pad":")";
    const std::string tail = R"("}})";
    std::string body = head + std::string(size - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(body.size(), size);
    RestServer server({Step::json(200, body)});
    body.clear();
    const auto got = fetch(server);
    if (size == room_client::kMaxServerConfigBytes) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ((*got)["data"]["baseUrl"], "b");
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), SdkError::meeting_initialization("Server config answer is larger than 16 MiB"));
  }
}

// The caller's own limit in the races below: it runs out once the server
// holds the request and stalls on it, so a client slowed by a busy machine is
// not abandoned before its request is out, where the server could not tell a
// client gone from one that never came. Fifteen seconds bound the wait.
rt::Task<void> limit_after_the_request(const RestServer& server) {
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (server.requests().empty() && std::chrono::steady_clock::now() < deadline) co_await rt::sleep(5ms);
  co_await rt::sleep(100ms);
}

rt::Task<int> race_stalled_fetch(const RestServer& server) {
  using namespace rt::asio::experimental::awaitable_operators;
  auto fetching = room_client::fetch_server_config(server.base() + "/x", "t", "r1");
  auto race = std::move(fetching) || limit_after_the_request(server);
  auto r = co_await rt::on_strand(std::move(race));
  co_return static_cast<int>(r.index());
}

TEST_F(ServerConfigCall, AStalledAnswerIsAbandonedByTheCallersSelect) {
  RestServer server({Step::stall(30'000)});
  auto r = runtime_->block_on(race_stalled_fetch(server));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, 1);  // the select's own limit won
  // The transfer was ended, not left running: the server saw the client go.
  EXPECT_TRUE(testsupport::wait_until([&] { return server.dropped_during_stall() == 1; }, 10s));
}

rt::Task<int> race_join_meeting(std::shared_ptr<RoomClient> client, const RestServer& server) {
  using namespace rt::asio::experimental::awaitable_operators;
  auto joining = client->join_meeting();
  auto race = std::move(joining) || limit_after_the_request(server);
  auto r = co_await rt::on_strand(std::move(race));
  co_return static_cast<int>(r.index());
}

// The hosted join's own limit abandons a whole join stalled at the server
// configuration; the abandoned join counts as failed, so a later call does
// not report a room that was never joined as joined.
TEST_F(ServerConfigCall, AJoinAbandonedByItsCallersSelectIsAFailedJoin) {
  RestServer server({Step::stall(30'000)});
  ClientConfig config;
  config.meetingId = "r1";
  config.token = "t";
  config.signalingBaseUrl = server.base();
  auto [client, events] = RoomClient::create(std::move(config), nullptr);
  auto r = runtime_->block_on(race_join_meeting(client, server));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, 1);
  EXPECT_TRUE(testsupport::wait_until([&] { return server.dropped_during_stall() == 1; }, 10s));
  // The abandoned join ends once the transfer has seen its stop flag.
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        auto g = client->join_failure.lock();
        return g && **g;
      },
      10s));
  auto again = runtime_->block_on(client->join_meeting());
  ASSERT_TRUE(again) << again.error().text;
  ASSERT_FALSE(*again);
  EXPECT_EQ(again->error().kind(), SdkError::Kind::Other);
  EXPECT_TRUE(again->error().text().starts_with("an earlier join of this client failed: "))
      << again->error().display();
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace teleop::sdk
