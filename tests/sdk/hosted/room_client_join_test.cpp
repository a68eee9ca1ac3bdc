// The room client's plain request and join request against the stand-in
// room on 127.0.0.1, in its scripted mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "rt/runtime.hpp"
#include "sdk/room_client/room_client.hpp"
#include "standin.hpp"
#include "standin_suite.hpp"
#include "util/deployment.hpp"
#include "util/json_write.hpp"

namespace teleop::sdk {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Every request of these tests carries this id, so a scripted raw answer
// can name it.
constexpr std::uint32_t kId = 7;

class RoomClientJoinTest : public testsupport::StandinSuite {
 protected:
  static void SetUpTestSuite() { start_suite(); }
  static void TearDownTestSuite() { stop_suite(); }
  void SetUp() override {
    take_room();
    // If take_room failed fatally, the runtime is never started, and TearDown sees a null rt_ and
    // does nothing.
    if (HasFatalFailure()) return;
    rt_ = *rt::Runtime::start("rc-join-test", 2);
  }
  void TearDown() override {
    if (!rt_) return;
    (void)server_->command({{"cmd", "unscript"}});
    rt_->shutdown();
  }

  // The signalling client is kept beside the room client, not inside it, until hand_over puts it
  // into the room client's slot.
  struct Client {
    std::shared_ptr<RoomClient> room;
    RoomClient::EventReceiver events;
    std::shared_ptr<SignalingClient> signaling;
  };

  // These are the configured values the join tests compare against: display name "Me", participant
  // "me", and the room taken in SetUp.
  ClientConfig config(ParticipantMode mode = ParticipantMode::SendAndRecv) const {
    ClientConfig c;
    c.meetingId = room_;
    c.participantId = "me";
    c.token = "tok";
    c.participantName = "Me";
    c.mode = mode;
    return c;
  }

  // A room client and a signalling client at the stand-in, not yet handed
  // to the room client.
  Client make(ClientConfig c, const std::string& peer = "me") {
    const std::string mode(c.mode.name());
    auto [room, events] = RoomClient::create(std::move(c), nullptr);
    // Every request this signalling client numbers gets kId, so frames can be compared as fixed
    // text and raw answers can name id 7.
    auto connected = await(SignalingClient::connect(server_->ws_url(room_, peer, mode),
                                                    SignalingOptions{.ids = [] { return kId; }}));
    EXPECT_TRUE(connected && *connected && **connected);
    std::shared_ptr<SignalingClient> signaling = connected && *connected ? **connected : nullptr;
    EXPECT_TRUE(server_->wait_event(
        [&](const json& e) { return e["event"] == "connection" && e["room"] == room_ && e["peer"] == peer; }));
    return {std::move(room), std::move(events), std::move(signaling)};
  }
  // The lock must be free at once. An ASSERT failure here ends only this helper, not the calling
  // test.
  static void hand_over(Client& c) {
    auto slot = c.room->signaling.try_lock();
    ASSERT_TRUE(slot);
    **slot = c.signaling;
  }

  // A bounded wait through a future (see the signalling client's tests).
  template <class T>
  std::optional<T> await(rt::Task<T> t) {
    // The task runs on the runtime's executor, and use_future lets the test thread block on it
    // with a limit.
    auto f = rt::asio::co_spawn(rt_->executor(), std::move(t), rt::asio::use_future);
    // On timeout the failure is recorded and nullopt comes back, which is why callers ASSERT the
    // optional before reading it.
    if (f.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer within 5 s";
      return std::nullopt;
    }
    return f.get();
  }

  void script(const std::string& method, json answer) {
    auto r = server_->command({{"cmd", "script"}, {"method", method}, {"answer", std::move(answer)}});
    ASSERT_TRUE(r.has_value()) << (r ? "" : r.error());
  }
  // The whole response text is built around `data_text` as given, so non-object data such as
  // `null` reaches the client unchanged. For example, `{"peers":[]}` becomes
  // `{"response":true,"id":7,"ok":true,"data":{"peers":[]}}`.
  void script_raw_join(const std::string& data_text) {
    script("join", {{"kind", "raw"},
                    {"raw", R"({"response":true,"id":7,"ok":true,"data":)" + data_text + "}"}});
  }

  // Waits until the stand-in has reported a frame of `method` from `peer`:
  // its report can come after the answer has reached us.
  void wait_frame(const std::string& method, const std::string& peer = "me") const {
    // A frame is matched by its raw text containing `"method":"<method>"`, so the match depends on
    // the frame's exact serialisation.
    EXPECT_TRUE(server_->wait_event([&](const json& e) {
      return e["event"] == "frame" && e["room"] == room_ && e["peer"] == peer &&
             e["raw"].get<std::string>().find("\"method\":\"" + method + "\"") != std::string::npos;
    })) << "no " << method << " frame from " << peer;
  }
  // Frames the stand-in saw from `peer` of this room.
  std::vector<std::string> frames(const std::string& peer = "me") const {
    std::vector<std::string> out;
    for (auto& e : server_->events())
      if (e["event"] == "frame" && e["room"] == room_ && e["peer"] == peer) out.push_back(e["raw"]);
    return out;
  }
  // Reads without waiting until the receiver is empty. Received errors and every non-join event
  // are counted in `*others`, which starts at zero.
  static std::vector<room_event::ParticipantJoined> drain_joined(RoomClient::EventReceiver& rx, std::size_t* others) {
    std::vector<room_event::ParticipantJoined> out;
    *others = 0;
    while (auto got = rx.try_recv()) {
      if (!got->has_value()) {
        ++*others;
        continue;
      }
      if (const auto* joined = std::get_if<room_event::ParticipantJoined>(got->value().get())) {
        out.push_back(*joined);
      } else {
        ++*others;
      }
    }
    return out;
  }

  std::shared_ptr<rt::Runtime> rt_;
};

TEST_F(RoomClientJoinTest, RequestSendsNothingUntilThereIsASignallingClient) {
  Client c = make(config());
  auto refused = await(c.room->request(RequestMethod::PubsubPublish, json{{"topic", "early"}}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, std::unexpected(SdkError::websocket("Not connected")));

  hand_over(c);
  script("pubsubPublish", {{"kind", "data"}, {"data", {{"ignored", true}}}});
  auto ok = await(c.room->request(RequestMethod::PubsubPublish, json{{"topic", "late"}}));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->has_value()) << ok->error().display();

  script("requestConsumerKeyFrame", {{"kind", "error"}, {"code", 404}, {"reason", "no such consumer"}});
  auto failed = await(c.room->request(RequestMethod::RequestConsumerKeyFrame, json{{"consumerId", "c"}}));
  ASSERT_TRUE(failed);
  // Only the scripted reason text appears in the error; the 404 code plays no part in the
  // comparison.
  EXPECT_EQ(*failed, std::unexpected(SdkError::rtc("no such consumer")));

  // Both answered requests, and nothing before them.
  wait_frame("requestConsumerKeyFrame");
  const auto sent = frames();
  // Exactly two frames: the refused "early" request was never sent.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], R"({"request":true,"id":7,"method":"pubsubPublish","data":{"topic":"late"}})");
  EXPECT_EQ(sent[1], R"({"request":true,"id":7,"method":"requestConsumerKeyFrame","data":{"consumerId":"c"}})");
}

// With no device loaded, rtpCapabilities is null and device is "Unknown". The default deviceInfo
// carries platform, sdkType, sdkVersion and a null sdkMetadata, with keys in sorted order at each
// level.
TEST_F(RoomClientJoinTest, JoinRequestTextWithTheDefaultDeviceInfoAndNoDevice) {
  Client c = make(config(ParticipantMode::RecvOnly));
  hand_over(c);
  auto r = await(c.room->handle_join());
  ASSERT_TRUE(r && r->has_value());
  wait_frame("join");
  const auto sent = frames();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], std::string(R"({"request":true,"id":7,"method":"join","data":{"autoConsume":false,)"
                                 R"("device":"Unknown","deviceInfo":{"platform":"server","sdkMetadata":null,)"
                                 R"("sdkType":")") +
                         std::string(util::kSdkType) +
                         R"(","sdkVersion":"0.0.1-beta.5"},"displayName":"Me","metaData":null,"mode":"RECV_ONLY",)"
                         R"("rtpCapabilities":null,"sctpCapabilities":{"numStreams":{"MIS":1024,"OS":1024}}}})");
}

TEST_F(RoomClientJoinTest, JoinRequestCarriesTheConfiguredValuesAndTheDevicesCapabilities) {
  ClientConfig cfg = config(ParticipantMode::SendAndRecv);
  cfg.deviceInfo = json{{"a", 1}};
  // A configured deviceInfo replaces the default one whole, so this value must not appear in the
  // frame.
  cfg.sdkMetadata = json{{"sdk", "teleop"}};  // only ever inside the default deviceInfo
  cfg.metaData = json{{"role", "follower"}, {"n", {1, 2}}};
  cfg.autoConsume = true;
  Client c = make(std::move(cfg));
  hand_over(c);

  std::ifstream in(std::string(TELEOP_SOURCE_DIR) + "/tools/standin/router-capabilities.json");
  const json router = json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  Device device(nullptr);
  ASSERT_TRUE(device.load(router).has_value());
  ASSERT_TRUE(device.recv_rtp_capabilities());
  const json expected_caps = device.recv_rtp_capabilities()->to_value();
  {
    auto slot = c.room->device.try_lock();
    ASSERT_TRUE(slot);
    **slot = std::move(device);
  }
  // The join target's mode is sent, not the configuration's.
  {
    // Scoped for the same reason: the target's mode is set before the join reads it.
    auto target = c.room->join_target.try_lock();
    ASSERT_TRUE(target);
    (*target)->mode = ParticipantMode::Viewer;
  }

  auto r = await(c.room->handle_join());
  ASSERT_TRUE(r && r->has_value());
  wait_frame("join");
  const auto sent = frames();
  ASSERT_EQ(sent.size(), 1u);
  const json data = json::parse(sent[0])["data"];
  // Still the same eight keys as the default join; configured values replace entries but add none.
  EXPECT_EQ(data.size(), 8u);
  EXPECT_EQ(util::json::dump(data["deviceInfo"]), R"({"a":1})");
  // The dump's sorted order puts "n" before "role", whatever order the configuration gave them in.
  EXPECT_EQ(util::json::dump(data["metaData"]), R"({"n":[1,2],"role":"follower"})");
  EXPECT_EQ(data["autoConsume"], true);
  EXPECT_EQ(data["mode"], "VIEWER");
  EXPECT_EQ(data["rtpCapabilities"], expected_caps);
  EXPECT_TRUE(data["rtpCapabilities"]["codecs"].is_array());
}

// Each row is raw join data with the ParticipantJoined ids and warning lines it must give. A
// missing or non-array `peers` warns once; each unreadable element warns and is skipped.
TEST_F(RoomClientJoinTest, PeersOfTheJoinAnswer) {
  struct Row {
    const char* data;
    std::vector<std::string> ids;
    std::vector<std::string> warnings;
  };
  const std::string no_peers =
      "the join response carried no `peers` array; anyone already in the room will be invisible and their tracks "
      "will not be consumed";
  const std::vector<Row> rows = {
      {"null", {}, {no_peers}},
      {R"("peers")", {}, {no_peers}},
      {R"({"others":[]})", {}, {no_peers}},
      {R"({"peers":{"id":"a"}})", {}, {no_peers}},
      {R"({"peers":[]})", {}, {}},
      {R"({"peers":[{"id":"a","displayName":"A"},{"displayName":"B"},{"id":"c"}]})",
       {"a", "c"},
       {"join response listed a peer this SDK cannot read: missing field `id`"}},
      // Nobody is filtered: the local peer and a repeat are emitted too.
      {R"({"peers":[{"id":"me"},"junk",{"id":"me"}]})",
       {"me", "me"},
       {"join response listed a peer this SDK cannot read: invalid type: string \"junk\", expected struct PeerData"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.data);
    // A fresh capture per row, under this filter, holds only that row's lines from room_client's
    // log target.
    testing::LogLines logs("off,tarnwick::room_client=debug", room_client::kLogTarget);
    Client c = make(config());
    hand_over(c);
    script_raw_join(row.data);
    auto r = await(c.room->handle_join());
    ASSERT_TRUE(r && r->has_value()) << (r ? r->error().display() : "");
    std::size_t others = 0;
    const auto joined = drain_joined(c.events, &others);
    // A successful join emits only ParticipantJoined events here, and no lag or error.
    EXPECT_EQ(others, 0u);
    std::vector<std::string> ids;
    for (const auto& j : joined) ids.push_back(j.peer.id);
    EXPECT_EQ(ids, row.ids);
    // Every element is read, and each unreadable one reported, before the
    // first peer goes out; warnings at WARN, the rest at DEBUG.
    std::vector<std::string> lines;
    for (auto& line : logs.take_lines()) {
      // Each line's level prefix is checked and stripped, so the text can be compared by itself.
      const auto prefix = util::log::prefix(line.level);
      ASSERT_EQ(line.text.substr(0, prefix.size()), prefix);
      std::string text = line.text.substr(prefix.size());
      const bool warning = std::find(row.warnings.begin(), row.warnings.end(), text) != row.warnings.end();
      EXPECT_EQ(line.level, warning ? util::log::Level::Warn : util::log::Level::Debug) << text;
      lines.push_back(std::move(text));
    }
    // For the a/B/c row the lines are: "handle_join", the missing-`id` warning, then "peer already
    // in the room at join: a" and "...: c".
    std::vector<std::string> expected = {"handle_join"};
    expected.insert(expected.end(), row.warnings.begin(), row.warnings.end());
    for (const auto& id : row.ids) expected.push_back("peer already in the room at join: " + id);
    EXPECT_EQ(lines, expected);
    (void)server_->command({{"cmd", "unscript"}});
  }
}

// With ok false, the error reason comes back as an rtc error. The peers listed in the refused
// answer's data give no events.
TEST_F(RoomClientJoinTest, AFailedJoinComesBackUnchangedWithoutEvents) {
  testing::LogLines logs("off,tarnwick::room_client=debug", room_client::kLogTarget);
  Client c = make(config());
  hand_over(c);
  script("join", {{"kind", "raw"},
                  {"raw", R"({"response":true,"id":7,"ok":false,"errorCode":403,"errorReason":"room is full",)"
                          R"("data":{"peers":[{"id":"a"}]}})"}});
  auto r = await(c.room->handle_join());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::unexpected(SdkError::rtc("room is full")));
  EXPECT_FALSE(c.events.try_recv().has_value());
  // Nothing but the step's own first line: the caller reports the failure.
  EXPECT_EQ(logs.take(), std::vector<std::string>{std::string(util::log::prefix(util::log::Level::Debug)) + "handle_join"});

  // A join without a signalling client fails the same way a plain request does.
  Client bare = make(config(), "other");
  auto refused = await(bare.room->handle_join());
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, std::unexpected(SdkError::websocket("Not connected")));
  // Its connection's first frame is the one sent after the refusal.
  {
    auto slot = bare.room->signaling.try_lock();
    ASSERT_TRUE(slot);
    **slot = bare.signaling;
  }
  script("closeProducer", {{"kind", "data"}, {"data", json::object()}});
  auto later = await(bare.room->request(RequestMethod::CloseProducer, json{{"producerId", "x"}}));
  ASSERT_TRUE(later && later->has_value());
  wait_frame("closeProducer", "other");
  const auto sent = frames("other");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("closeProducer"), std::string::npos);
}

}  // namespace
}  // namespace teleop::sdk
