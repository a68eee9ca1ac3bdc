// The room client's notification loop against the stand-in room in its
// scripted mode: the stand-in pushes notifications to a connected client
// whose loop hands each to the handler, and the room events come out in the
// order the notifications were sent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "rt/runtime.hpp"
#include "sdk/room_client/message_loop.hpp"
#include "standin.hpp"
#include "scripted_signalling.hpp"
#include "standin_suite.hpp"
#include "support/wait.hpp"

namespace teleop::sdk::notification_loop_test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The deadline for each wait in next_events; a run slower than this fails the test rather than
// hanging it.
constexpr std::chrono::milliseconds kDeadline{5000};

// The loop runs under a child of the room's shutdown token, so cancelling room->shutdown in
// TearDown ends this task.
rt::Task<void> run_loop(std::shared_ptr<RoomClient> room, std::shared_ptr<SignalingClient> signaling,
                        rt::BroadcastReceiver<ProtoNotification> rx) {
  auto loop = message_loop::notification_loop(room, room->shutdown.child(), signaling, std::move(rx));
  co_await std::move(loop);
}

class NotificationLoopTest : public testsupport::StandinSuite {
 protected:
  static void SetUpTestSuite() { start_suite(); }
  static void TearDownTestSuite() { stop_suite(); }
  void SetUp() override {
    // If take_room fails fatally, SetUp returns before runtime_ is set, and TearDown then does
    // nothing.
    take_room();
    if (HasFatalFailure()) return;
    runtime_ = *rt::Runtime::start("notification-loop-test", 2);
    ClientConfig config;
    config.meetingId = room_;
    config.participantId = "me";
    auto [c, rx] = RoomClient::create(std::move(config), nullptr);
    room = c;
    events.emplace(std::move(rx));
    signaling = testsupport::hand_signalling(*runtime_, *server_, *room, room_, "me");
    ASSERT_TRUE(signaling);
    // The notification receiver is subscribed before the loop is spawned, so every notification
    // the test body pushes afterwards reaches the loop.
    runtime_->spawn(run_loop(room, signaling, signaling->subscribe_notifications()));
  }
  void TearDown() override {
    if (!runtime_) return;
    // Teardown order: stop the loop through its token, close the signalling client, then shut the
    // runtime down.
    room->shutdown.cancel();
    if (signaling) signaling->close();
    runtime_->shutdown();
  }

  void notify(const std::string& method, json data) {
    auto ack = server_->command(
        {{"cmd", "notify"}, {"room", room_}, {"peer", "me"}, {"method", method}, {"data", std::move(data)}});
    ASSERT_TRUE(ack.has_value()) << (ack ? "" : ack.error());
  }
  // The next `n` events, each waited for with the deadline.
  std::vector<RoomEvent> next_events(std::size_t n) {
    std::vector<RoomEvent> out;
    EXPECT_TRUE(testsupport::wait_until(
        [&] {
          // Each poll drains every queued event and skips entries that hold no value, so the
          // result can be longer than `n`, or shorter if the deadline passed.
          while (auto e = events->try_recv()) {
            if (e->has_value()) out.push_back(*e->value());
          }
          return out.size() >= n;
        },
        kDeadline));
    return out;
  }

  std::shared_ptr<rt::Runtime> runtime_;
  std::shared_ptr<RoomClient> room;
  std::optional<RoomClient::EventReceiver> events;
  std::shared_ptr<SignalingClient> signaling;
};

TEST_F(NotificationLoopTest, ASequencePushedByTheServerBecomesRoomEventsInOrder) {
  auto consumer = std::make_shared<Consumer>();
  consumer->id = "c1";
  consumer->peer_id = "leader-1";
  consumer->kind = "video";
  (*room->consumers.try_write().value())["c1"] = consumer;

  notify("newPeer", {{"id", "leader-1"}, {"displayName", "Leader"}});
  notify("pubsubMessage", {{"topic", "teleop/v2/ctl"}, {"message", R"({"t":"claim"})"}, {"senderId", "leader-1"}});
  notify("consumerPaused", {{"consumerId", "nobody"}});  // an unknown consumer: nothing
  notify("pubsubMessage", {{"topic", 7}});                // unreadable: still delivered, as chat
  notify("peerClosed", {{"peerId", "leader-1"}, {"reason", 1101}});
  // Six notifications give six events: the unknown consumer gives none, and peerClosed gives two
  // (RemoveConsumer for "c1", then ParticipantLeft).
  notify("entryResponded", {{"sessionId", "s-1"}, {"allowed", true}});

  const auto got = next_events(6);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(std::get<room_event::ParticipantJoined>(got[0]).peer.id, "leader-1");
  EXPECT_EQ(std::get<room_event::PubSubMessage>(got[1]).message.message, R"({"t":"claim"})");
  EXPECT_EQ(std::get<room_event::ChatMessage>(got[2]).data, (json{{"topic", 7}}));
  EXPECT_EQ(std::get<room_event::RemoveConsumer>(got[3]).consumer_id, "c1");
  const auto& left = std::get<room_event::ParticipantLeft>(got[4]);
  EXPECT_EQ(left.peer_id, "leader-1");
  // The loop maps close reason 1101 to ManualLeaveCalled.
  EXPECT_EQ(left.reason, LeaveReason::ManualLeaveCalled);
  EXPECT_EQ(std::get<room_event::EntryResponded>(got[5]).response.sessionId, "s-1");
  // peerClosed emptied the consumer map, and entryResponded stored its sessionId on the room.
  EXPECT_TRUE(room->consumers.try_read().value()->empty());
  EXPECT_EQ(*room->session_id.try_lock().value(), "s-1");
}

}  // namespace
}  // namespace teleop::sdk::notification_loop_test
