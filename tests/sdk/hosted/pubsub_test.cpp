// Subscribing topics against the stand-in room in its scripted mode: only the
// first callback of a topic subscribes it at the server, a history in the
// answer becomes a room event, and a refused subscription is returned,
// traced, and not retried by later callbacks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rt/runtime.hpp"
#include "sdk/meeting/pubsub.hpp"
#include "sdk/room_client/room_client.hpp"
#include "sdk/tracer/tracer.hpp"
#include "standin.hpp"
#include "scripted_signalling.hpp"
#include "standin_suite.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"
#include "sdk/tracer_support.hpp"

namespace teleop::sdk::pubsub_test {
namespace {

using json = nlohmann::json;
using test_tracer::Call;
using test_tracer::RecordingOutput;

constexpr std::chrono::milliseconds kDeadline{5000};

// What the process-wide tracer sends to the backend only (category 16),
// recorded for the whole test program.
RecordingOutput& backend_records() {
  static const auto output = [] {
    auto o = std::make_shared<RecordingOutput>(LevelSet{}, true, false, kBackendCategory);
    tracer::global().add_output(o);
    return o;
  }();
  return *output;
}

// The messages each callback received, by callback name, in call order.
struct Inbox {
  std::mutex m;
  std::vector<std::pair<std::string, PubSubMessage>> got;
  PubSub::Callback callback(std::string name, bool scribble = false) {
    return [this, name, scribble](PubSubMessage message) {
      {
        std::lock_guard lock(m);
        got.emplace_back(name, message);
      }
      if (scribble) message.message = "spoilt by " + name;
    };
  }
  std::vector<std::pair<std::string, PubSubMessage>> take() {
    std::lock_guard lock(m);
    return std::exchange(got, {});
  }
};

class PubSubTest : public testsupport::StandinSuite {
 protected:
  static void SetUpTestSuite() { start_suite(); }
  static void TearDownTestSuite() { stop_suite(); }
  void SetUp() override {
    (void)backend_records().take();
    take_room();
    if (HasFatalFailure()) return;
    runtime_ = *rt::Runtime::start("pubsub-test", 2);
    ClientConfig config;
    config.meetingId = room_;
    config.participantId = "me";
    auto [client, rx] = RoomClient::create(std::move(config), nullptr);
    room = client;
    events.emplace(std::move(rx));
    signaling = testsupport::hand_signalling(*runtime_, *server_, *room, room_, "me");
    ASSERT_TRUE(signaling);
    pubsub = PubSub::create(room);
  }
  void TearDown() override {
    if (server_) (void)server_->command({{"cmd", "unscript"}});
    if (!runtime_) return;
    if (signaling) signaling->close();
    runtime_->shutdown();
  }

  PubSub::Result subscribe(const std::string& topic, PubSub::Callback callback) {
    auto r = runtime_->block_on(pubsub->subscribe(topic, std::move(callback)));
    EXPECT_TRUE(r.has_value());
    return r.value_or(PubSub::Result(std::unexpected(SdkError::other("runtime refused"))));
  }
  void script(json answers) {
    auto ack = server_->command({{"cmd", "script"}, {"method", "pubsubSubscribe"}, {"answers", std::move(answers)}});
    ASSERT_TRUE(ack.has_value()) << (ack ? "" : ack.error());
  }
  // The topics of the "pubsubSubscribe" requests this client sent, once the
  // stand-in has reported the one for `last` (frames are reported in
  // arrival order, so every earlier request is in by then).
  std::vector<std::string> subscriptions_through(const std::string& last) {
    auto is_subscribe = [&](const json& e) {
      if (e["event"] != "frame" || e["room"] != room_ || e["peer"] != "me") return std::optional<std::string>();
      auto frame = json::parse(e["raw"].get<std::string>(), nullptr, false);
      if (!frame.is_object() || frame.value("method", "") != "pubsubSubscribe") return std::optional<std::string>();
      return std::optional<std::string>(frame["data"].value("topic", ""));
    };
    EXPECT_TRUE(server_->wait_event([&](const json& e) { return is_subscribe(e) == last; }, kDeadline));
    std::vector<std::string> topics;
    for (const auto& e : server_->events()) {
      if (auto t = is_subscribe(e)) topics.push_back(*t);
    }
    return topics;
  }
  void dispatch(const PubSubMessage& message) { ASSERT_TRUE(runtime_->block_on(pubsub->dispatch(message)).has_value()); }
  // The PubSubHistory events received so far, in order.
  std::vector<json> histories() {
    std::vector<json> out;
    while (auto e = events->try_recv()) {
      if (!e->has_value()) continue;
      if (const auto* h = std::get_if<room_event::PubSubHistory>(e->value().get())) out.push_back(h->data);
    }
    return out;
  }

  std::shared_ptr<rt::Runtime> runtime_;
  std::shared_ptr<RoomClient> room;
  std::optional<RoomClient::EventReceiver> events;
  std::shared_ptr<SignalingClient> signaling;
  std::shared_ptr<PubSub> pubsub;
};

TEST_F(PubSubTest, OnlyTheFirstCallbackOfATopicSubscribesAtTheServerAndBothReceiveEveryMessage) {
  testing::LogLines log("debug", pubsub::kLogTarget);
  Inbox inbox;
  EXPECT_TRUE(subscribe("teleop/v2/ctl", inbox.callback("first", /*scribble=*/true)).has_value());
  EXPECT_TRUE(subscribe("teleop/v2/ctl", inbox.callback("second")).has_value());
  // Letter case makes another topic.
  EXPECT_TRUE(subscribe("Teleop/v2/ctl", inbox.callback("upper")).has_value());

  EXPECT_EQ(subscriptions_through("Teleop/v2/ctl"), (std::vector<std::string>{"teleop/v2/ctl", "Teleop/v2/ctl"}));
  EXPECT_EQ(log.take(), (std::vector<std::string>{
                            "[tarnwick] note: PubSub::subscribe topic=teleop/v2/ctl (first listener, sending to server)",
                            "[tarnwick] note: PubSub::subscribe topic=teleop/v2/ctl (additional listener, local only)",
                            "[tarnwick] note: PubSub::subscribe topic=Teleop/v2/ctl (first listener, sending to server)",
                        }));

  PubSubMessage message{"teleop/v2/ctl", R"({"t":"claim"})", "leader-1", "Leader", "17", json{{"k", 1}}};
  dispatch(message);
  dispatch(PubSubMessage{"nobody/listens", "x", {}, {}, {}, {}});
  const auto got = inbox.take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, "first");
  EXPECT_EQ(got[1].first, "second");
  // The first spoilt its copy after keeping it; the second got the message.
  EXPECT_EQ(got[0].second, message);
  EXPECT_EQ(got[1].second, message);
  EXPECT_TRUE(log.take().empty());  // a topic without subscribers logs nothing
}

TEST_F(PubSubTest, AHistoryInTheAnswerBecomesARoomEventOnlyWhenItIsANonEmptyArray) {
  const json kept = json::array({{{"message", "m1"}}, {{"message", "m2"}}});
  script(json::array({
      {{"kind", "data"}, {"data", {{"messages", json::array()}}}},
      {{"kind", "data"}, {"data", json::object()}},
      {{"kind", "data"}, {"data", {{"messages", "not a list"}}}},
      {{"kind", "data"}, {"data", {{"messages", kept}}}},
  }));
  Inbox inbox;
  for (const char* topic : {"empty", "absent", "text", "kept"}) {
    EXPECT_TRUE(subscribe(topic, inbox.callback(topic)).has_value()) << topic;
  }
  // Each subscribe returned after its event went out: only the last one's.
  EXPECT_EQ(histories(), (std::vector<json>{{{"messages", kept}, {"topic", "kept"}}}));
}

TEST_F(PubSubTest, ARefusedSubscriptionIsReturnedAndTracedAndLaterCallbacksSendNothing) {
  script(json::array({{{"kind", "error"}, {"code", 500}, {"reason", "no such topic"}}}));
  Inbox inbox;
  auto refused = subscribe("teleop/v2/rec", inbox.callback("first"));
  ASSERT_FALSE(refused.has_value());
  const std::string display = refused.error().display();
  EXPECT_NE(display.find("no such topic"), std::string::npos) << display;

  const auto records = backend_records().take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, Call::Kind::Event);
  EXPECT_EQ(records[0].name, "Error while subscribing to topic: teleop/v2/rec");
  EXPECT_EQ(records[0].level, CallLevel::Error);
  EXPECT_EQ(records[0].attributes.at("error"), AttributeValue::Text(display));
  EXPECT_EQ(records[0].attributes.at("component"), AttributeValue::Text("INTERNAL"));

  (void)server_->command({{"cmd", "unscript"}});
  // The topic keeps its callback: a second one is local only, and both hear
  // the topic's messages.
  EXPECT_TRUE(subscribe("teleop/v2/rec", inbox.callback("second")).has_value());
  EXPECT_TRUE(subscribe("barrier", inbox.callback("barrier")).has_value());
  EXPECT_EQ(subscriptions_through("barrier"), (std::vector<std::string>{"teleop/v2/rec", "barrier"}));
  dispatch(PubSubMessage{"teleop/v2/rec", "m", {}, {}, {}, {}});
  const auto got = inbox.take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, "first");
  EXPECT_EQ(got[1].first, "second");
  EXPECT_TRUE(backend_records().take().empty());
}

TEST_F(PubSubTest, WithoutASignallingClientTheFirstSubscriptionFailsAtOnce) {
  *room->signaling.try_lock().value() = nullptr;
  Inbox inbox;
  auto refused = subscribe("teleop/v2/stats", inbox.callback("first"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), SdkError::websocket("Not connected"));
  const auto records = backend_records().take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].attributes.at("error"), AttributeValue::Text("WebSocket error: Not connected"));
}

}  // namespace
}  // namespace teleop::sdk::pubsub_test
