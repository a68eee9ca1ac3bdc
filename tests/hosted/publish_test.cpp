// The hosted transport's topics and data lanes against the stand-in room:
// the publish requests as the room reads them, the warning of a run of
// failed publishes, the bound on publishes a wedged room can hold, and the
// refusals of send and publish.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hosted/data_link.hpp"
#include "hosted/hosted_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace teleop::hosted {
namespace {

using namespace std::chrono_literals;
using protocol::Lane;

class HostedPublish : public testing::HostedSuite {
 protected:
  // The "data" of each pubsubPublish request as it was written on the wire.
  std::vector<std::string> publish_texts() const {
    std::vector<std::string> out;
    for (const auto& e : server_->events()) {
      if (e.value("event", "") != "frame" || e.value("room", "") != room_) continue;
      const std::string raw = e.value("raw", "");
      if (raw.find("\"method\":\"pubsubPublish\"") == std::string::npos) continue;
      auto msg = nlohmann::json::parse(raw, nullptr, false);
      out.push_back(msg.is_object() ? util::json::dump(msg["data"]) : raw);
    }
    return out;
  }
  bool wait_publishes(std::size_t n, std::chrono::milliseconds limit = 10s) const {
    return testsupport::wait_until([&] { return requests("pubsubPublish").size() >= n; }, limit);
  }
};

// Each topic's options as the room receives them: targets as "sendOnly"
// (an empty list kept), "persist" only for the four kept record kinds, the
// message as its compact JSON text and a null payload, keys in order.
TEST_F(HostedPublish, RequestsAsTheRoomReadsThem) {
  auto t = connect("leader", "ops");
  ASSERT_TRUE(t);
  const nlohmann::json claim = {{"op", "claim"}};
  ASSERT_TRUE(t->publish_control(claim, std::nullopt));
  ASSERT_TRUE(t->publish_control(claim, std::vector<std::string>{}));
  ASSERT_TRUE(t->publish_control(claim, std::vector<std::string>{"p2", "p1"}));
  ASSERT_TRUE(t->publish_record({{"op", "ev"}, {"kind", "safe_state"}, {"t", 1}}));
  ASSERT_TRUE(t->publish_record({{"op", "ev"}, {"kind", "lease_released"}}));
  ASSERT_TRUE(t->publish_record({{"op", "event"}, {"kind", "safe_state"}}));
  ASSERT_TRUE(t->publish_record({{"op", "ev"}, {"kind", "lease_grant"}}));
  ASSERT_TRUE(t->publish_record({{"op", "ev"}}));
  ASSERT_TRUE(t->publish_record(nlohmann::json::array({"ev"})));
  ASSERT_TRUE(t->publish_stats({{"op", "stats"}, {"v", 1.5}}));
  ASSERT_TRUE(wait_publishes(10));
  // Each publish is its own request; they may reach the room in any order.
  auto texts = publish_texts();
  std::sort(texts.begin(), texts.end());
  std::vector<std::string> expected = {
      R"({"message":"{\"op\":\"claim\"}","options":null,"payload":null,"topic":"teleop/v2/ctl"})",
      R"({"message":"{\"op\":\"claim\"}","options":{"sendOnly":[]},"payload":null,"topic":"teleop/v2/ctl"})",
      R"({"message":"{\"op\":\"claim\"}","options":{"sendOnly":["p2","p1"]},"payload":null,"topic":"teleop/v2/ctl"})",
      R"({"message":"{\"kind\":\"safe_state\",\"op\":\"ev\",\"t\":1}","options":{"persist":true},"payload":null,"topic":"teleop/v2/rec"})",
      R"({"message":"{\"kind\":\"lease_released\",\"op\":\"ev\"}","options":{"persist":true},"payload":null,"topic":"teleop/v2/rec"})",
      R"({"message":"{\"kind\":\"safe_state\",\"op\":\"event\"}","options":null,"payload":null,"topic":"teleop/v2/rec"})",
      R"({"message":"{\"kind\":\"lease_grant\",\"op\":\"ev\"}","options":null,"payload":null,"topic":"teleop/v2/rec"})",
      R"({"message":"{\"op\":\"ev\"}","options":null,"payload":null,"topic":"teleop/v2/rec"})",
      R"({"message":"[\"ev\"]","options":null,"payload":null,"topic":"teleop/v2/rec"})",
      R"({"message":"{\"op\":\"stats\",\"v\":1.5}","options":null,"payload":null,"topic":"teleop/v2/stats"})",
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(texts, expected);
  // The wire text itself has its keys in alphabetical order.
  bool ordered = false;
  for (const auto& e : server_->events()) {
    const std::string raw = e.value("raw", "");
    if (raw.find("pubsubPublish") != std::string::npos &&
        raw.find(R"("data":{"message":"{\"op\":\"claim\"}","options":null,"payload":null,"topic":"teleop/v2/ctl"})") !=
            std::string::npos) {
      ordered = true;
    }
  }
  EXPECT_TRUE(ordered);
}

// Three failures in a row: three debug lines, one warning; a success
// re-arms it; after leave a failure only gives its debug line.
TEST_F(HostedPublish, OneWarningPerRunOfFailures) {
  auto t = connect("leader", "ops");
  ASSERT_TRUE(t);
  auto [far, far_sink] = connect_attached("follower", "robot", "r1");
  ASSERT_TRUE(far);
  ::teleop::testing::LogLines log("off,tarnwick_teleop::tarnwick_transport=debug", kLogTarget);
  const std::string warning = "could not reach the room's message channel (reconnecting)";
  const std::string debug = "pubsub publish to teleop/v2/stats failed: ";
  command({{"cmd", "script"}, {"method", "pubsubPublish"}, {"answer", {{"kind", "error"}, {"code", 500}, {"reason", "full"}}}});
  for (std::size_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(t->publish_stats({{"i", i}}));
    ASSERT_TRUE(testsupport::wait_until([&] { return log.count(debug) == i; }, 10000ms)) << i;
  }
  EXPECT_EQ(log.count(warning), 1u);

  command({{"cmd", "unscript"}, {"method", "pubsubPublish"}});
  ASSERT_TRUE(t->publish_control({{"op", "ok"}}, std::nullopt));
  ASSERT_TRUE(far_sink->wait([](const auto& s) { return !s.controls().empty(); }));
  // Its task has seen the answer (and ended the run of failures) once it is
  // no longer in flight; the far end may hear the message before that.
  ASSERT_TRUE(testsupport::wait_until([&] { return t->publish_budget->in_flight.load() == 0; }, 10000ms));
  command({{"cmd", "script"}, {"method", "pubsubPublish"}, {"answer", {{"kind", "error"}, {"code", 500}, {"reason", "full"}}}});
  ASSERT_TRUE(t->publish_stats({{"i", 4}}));
  ASSERT_TRUE(testsupport::wait_until([&] { return log.count(debug) == 4; }, 10000ms));
  // The warning follows its debug line.
  EXPECT_TRUE(testsupport::wait_until([&] { return log.count(warning) == 2; }, 10000ms));

  // A publish that fails only after the leave began: its failure is not
  // warned of. The room never answers it: the leave waits for it within its
  // bound (kLeavePublishesLimit) and then closes the connection, which fails
  // it, however long a loaded machine takes to begin the leave.
  command({{"cmd", "unscript"}, {"method", "pubsubPublish"}});
  ASSERT_TRUE(t->publish_stats({{"i", 5}}));  // succeeds: the run of failures is over
  ASSERT_TRUE(far_sink->wait([](const auto& s) { return !s.stats().empty(); }));
  ASSERT_TRUE(testsupport::wait_until([&] { return t->publish_budget->in_flight.load() == 0; }, 10000ms));
  command({{"cmd", "script"}, {"method", "pubsubPublish"}, {"answer", {{"kind", "never"}}}});
  ASSERT_TRUE(t->publish_stats({{"i", 6}}));
  ASSERT_TRUE(wait_publishes(7));
  t->leave();
  ASSERT_TRUE(testsupport::wait_until([&] { return log.count(debug) == 5; }, 10000ms));
  EXPECT_EQ(log.count(warning), 2u);
  command({{"cmd", "unscript"}, {"method", "pubsubPublish"}});
}

// A room that answers nothing holds at most 256 publishes; the rest are
// dropped before any task is made, counted, and the caller still sees
// success. Slots come back as the waits run out.
TEST_F(HostedPublish, WedgedRoomHoldsABoundedNumberOfPublishes) {
  auto t = connect("leader", "ops");
  ASSERT_TRUE(t);
  command({{"cmd", "wedge"}});
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(t->publish_stats({{"i", i}})) << i;
  EXPECT_EQ(t->dropped_publishes(), 44u);
  EXPECT_LE(t->publish_budget->in_flight.load(), kMaxPublishesInFlight);
  // Each waits kPublishAnswerLimit at most, then frees its slot.
  ASSERT_TRUE(testsupport::wait_until([&] { return t->publish_budget->in_flight.load() == 0; }, 20000ms));
  command({{"cmd", "unwedge"}});
  ASSERT_TRUE(t->publish_stats({{"i", 300}}));
  EXPECT_EQ(t->dropped_publishes(), 44u);
}

// Send and publish refuse a topic lane before leave, and everything after
// it, without a request to the room.
TEST_F(HostedPublish, RefusalsBeforeAndAfterLeave) {
  auto t = connect("leader", "ops");
  ASSERT_TRUE(t);
  auto r = t->send(Lane::Rec, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not connected: not a data lane");
  // An oversized frame is the room client's refusal, shown with its text.
  auto big = t->send(Lane::Unreliable, std::string(15361, 'x'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, TransportError::Kind::Failed);
  EXPECT_EQ(big.error().message(), "RTC error: data payload 15361 bytes exceeds 15360 byte limit");

  t->leave();
  const auto before = requests("pubsubPublish").size();
  const TransportError left = TransportError::not_connected("left the room");
  EXPECT_EQ(t->send(Lane::Unreliable, "x").error(), left);
  EXPECT_EQ(t->send(Lane::Rec, "x").error(), left);
  EXPECT_EQ(t->publish_stats({{"op", "stats"}}).error(), left);
  EXPECT_EQ(t->publish_control({{"op", "x"}}, std::nullopt).error(), left);
  EXPECT_EQ(t->publish_record({{"op", "ev"}, {"kind", "safe_state"}}).error(), left);
  EXPECT_EQ(t->publish_budget->in_flight.load(), 0u);
  EXPECT_EQ(requests("pubsubPublish").size(), before);
  // What is stored still answers.
  EXPECT_FALSE(t->producer_id("never published"));
  EXPECT_EQ(t->peer_id(), t->local_id);
}

// Frames go out on the lane they were sent on and are counted per lane.
TEST_F(HostedPublish, FramesReachTheOtherPeerOnTheirLanes) {
  auto [a, a_sink] = connect_attached("leader", "ops");
  auto [b, b_sink] = connect_attached("follower", "robot", "r1");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(testing::data_linked(*b, a->peer_id(), 15s));
  ASSERT_TRUE(a->send(Lane::Reliable, "rel"));
  ASSERT_TRUE(b_sink->wait([](const auto& s) { return s.frames().size() >= 1; }, 15s));
  ASSERT_TRUE(a->send(Lane::Unreliable, "unrel"));
  ASSERT_TRUE(b_sink->wait([](const auto& s) { return s.frames().size() >= 2; }, 15s));
  const auto frames = b_sink->frames();
  EXPECT_EQ(frames[0].bytes, "rel");
  EXPECT_EQ(frames[0].lane, Lane::Reliable);
  EXPECT_EQ(frames[1].bytes, "unrel");
  EXPECT_EQ(frames[1].lane, Lane::Unreliable);
  EXPECT_EQ(frames[0].from, a->peer_id());
  const auto s = a->stats();
  EXPECT_EQ(s.sent_reliable, 1u);
  EXPECT_EQ(s.sent_unreliable, 1u);
  EXPECT_EQ(s.bytes_sent, 8u);
  EXPECT_TRUE(a_sink->frames().empty());
}

}  // namespace
}  // namespace teleop::hosted
