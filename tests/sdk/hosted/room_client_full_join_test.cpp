// The room client's whole join, its traced wrapper and the room switch,
// against the stand-in room in its scripted mode (started with the
// deployment's ICE key, so its server configuration decodes) with the
// scripted WebRTC double for every peer connection.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "rt/runtime.hpp"
#include "sdk/room_client/room_client.hpp"
#include "standin.hpp"
#include "standin_suite.hpp"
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
      channels[0]->open();
      ASSERT_TRUE(c.room->send_data(DataPayload{{1, 2, 3}}, false).has_value());
      EXPECT_TRUE(testsupport::wait_until([&] { return channels[0]->sent().size() == 1; }, 5000ms));
    }
  }
}

}  // namespace
}  // namespace teleop::sdk
