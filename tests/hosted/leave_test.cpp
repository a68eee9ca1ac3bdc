// Leaving a hosted room against the stand-in: the requests in their order at
// the server, the events in theirs at the meeting, a camera the room client
// no longer knows, a room without signalling, a wedged room (the leave comes
// back within its bound and still closes the link), publishes still on their
// way when the leave begins, a second leave, and sending after leave.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hosted_fixture.hpp"
#include "media/codec_track.hpp"
#include "sdk/meeting/listener.hpp"
#include "support/log_capture.hpp"

namespace teleop::hosted {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testsupport::wait_until;

// What the meeting's listeners heard of the leave, in order: the local
// streams removed, "CLOSING"/"CLOSED", and the meeting left.
class MeetingLog {
 public:
  void add(std::string e) {
    std::lock_guard g(m_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> events() const {
    std::lock_guard g(m_);
    return events_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> events_;
};

class LeaveListener final : public sdk::MeetingEventListener {
 public:
  explicit LeaveListener(std::shared_ptr<MeetingLog> log) : log_(std::move(log)) {}
  void on_meeting_state_changed(std::string state) override {
    if (state == "CLOSING" || state == "CLOSED") log_->add("state:" + state);
  }
  void on_local_stream_disabled(std::string, std::string producer_id, std::string) override {
    log_->add("removed:" + producer_id);
  }
  void on_meeting_left(json) override { log_->add("left"); }

 private:
  std::shared_ptr<MeetingLog> log_;
};

class LeaveTest : public testing::HostedSuite {
 protected:
  void TearDown() override {
    if (server_) {
      (void)server_->command({{"cmd", "unwedge"}});
      (void)server_->command({{"cmd", "unscript"}});
    }
    HostedSuite::TearDown();
  }

  std::shared_ptr<MeetingLog> listen(TarnwickTransport& t) {
    auto log = std::make_shared<MeetingLog>();
    auto added = t.runtime->block_on(t.meeting->listeners.add(std::make_unique<LeaveListener>(log)));
    EXPECT_TRUE(added.has_value());
    return log;
  }

  // A camera of this transport published under `label`; without a label a
  // video producer of the room client that is no camera of the transport.
  std::string produce(TarnwickTransport& t, const std::optional<std::string>& label) {
    if (label) {
      auto camera = t.publish_camera(*label, 160, 120, 15);
      if (!camera) {
        ADD_FAILURE() << camera.error().message();
        return {};
      }
      cameras_.push_back(*camera);
      auto id = t.producer_id(*label);
      if (!id) ADD_FAILURE() << "no producer id for " << *label;
      return id.value_or("");
    }
    auto track = media::CodecTrack::create(160, 120, 15);
    if (!track) {
      ADD_FAILURE() << track.error().message();
      return {};
    }
    tracks_.push_back(*track);
    auto r = t.runtime->block_on(
        rt::timeout(t.meeting->room_client->publish_video_track((*track)->sample_track(), "extra"), 10s));
    if (!r || !*r || !**r) {
      ADD_FAILURE() << "publish_video_track failed";
      return {};
    }
    return (***r)->id;
  }

  // The leave's requests from `peer` as the stand-in received them, in
  // order: "closeProducer:<id>" and "close".
  std::vector<std::string> leave_requests(const std::string& peer) const {
    std::vector<std::string> out;
    for (const auto& r : requests("closeProducer")) {
      if (r["peer"] == peer) out.push_back("closeProducer:" + r["data"].value("producerId", ""));
    }
    // Every closeProducer comes before "close", so only the latter's place
    // needs checking, which socket_closed_after_close_request does.
    for (const auto& r : requests("close")) {
      if (r["peer"] == peer) out.emplace_back("close");
    }
    return out;
  }

  // The stand-in saw `peer`'s "close" request, then its socket close.
  bool socket_closed_after_close_request(const std::string& peer) const {
    bool requested = false;
    for (const auto& e : server_->events()) {
      if (e.value("room", "") != room_ || e.value("peer", "") != peer) continue;
      if (e.value("event", "") == "frame") {
        auto msg = json::parse(e.value("raw", ""), nullptr, false);
        if (msg.is_object() && msg.value("method", "") == "close") requested = true;
      } else if (e.value("event", "") == "close") {
        return requested;
      }
    }
    return false;
  }
  bool wait_socket_closed(const std::string& peer) const {
    return wait_until([&] { return socket_closed_after_close_request(peer); }, 10s);
  }

  static std::size_t meeting_left_links(const testing::RecordingSink& sink) {
    std::size_t n = 0;
    for (const auto& l : sink.links()) n += (l.code == 0 && l.text == "meeting_left") ? 1 : 0;
    return n;
  }

  std::vector<std::shared_ptr<media::CodecTrack>> tracks_;
  std::vector<std::shared_ptr<transport::CameraSink>> cameras_;
};

TEST_F(LeaveTest, CamerasFirstThenTheMeetingLeaveInOrder) {
  auto [t, sink] = connect_attached("follower", "robot", "r1");
  ASSERT_TRUE(t);
  auto log = listen(*t);
  const std::string cam_b = produce(*t, "b-camera");
  const std::string cam_a = produce(*t, "a-camera");
  const std::string other = produce(*t, std::nullopt);
  ASSERT_FALSE(HasFailure());

  t->leave();

  // The cameras go by the camera map's order (by label), the remaining
  // producer after "CLOSING".
  const std::vector<std::string> want_events = {"removed:" + cam_a, "removed:" + cam_b, "state:CLOSING",
                                                "removed:" + other, "state:CLOSED",        "left"};
  EXPECT_TRUE(wait_until([&] { return log->events().size() >= want_events.size(); }, 10s));
  EXPECT_EQ(log->events(), want_events);
  EXPECT_TRUE(wait_socket_closed(t->local_id));
  const std::vector<std::string> want_requests = {"closeProducer:" + cam_a, "closeProducer:" + cam_b,
                                                  "closeProducer:" + other, "close"};
  EXPECT_EQ(leave_requests(t->local_id), want_requests);
  // The sink is kept past leave, so the room's end reaches it, once.
  EXPECT_TRUE(sink->wait([](const auto& s) { return meeting_left_links(s) >= 1; }));
  EXPECT_EQ(meeting_left_links(*sink), 1u);
}

TEST_F(LeaveTest, ACameraTheRoomClientNoLongerKnowsIsLoggedAndTheLeaveGoesOn) {
  ::teleop::testing::LogLines logs("off,tarnwick_teleop::tarnwick_transport=debug", kLogTarget);
  auto [t, sink] = connect_attached("follower", "robot", "r1");
  ASSERT_TRUE(t);
  auto log = listen(*t);
  {
    auto g = lock_shared(*t->shared);
    ASSERT_TRUE(g.has_value());
    (*g)->camera_producers["a-ghost"] = "no-such-producer";
  }
  const std::string cam = produce(*t, "b-camera");
  ASSERT_FALSE(HasFailure());

  t->leave();

  EXPECT_EQ(logs.count("close_producer(no-such-producer) failed: RTC error: close_producer: no published producer "
                       "no-such-producer"),
            1u);
  const std::vector<std::string> want_events = {"removed:" + cam, "state:CLOSING", "state:CLOSED", "left"};
  EXPECT_TRUE(wait_until([&] { return log->events().size() >= want_events.size(); }, 10s));
  EXPECT_EQ(log->events(), want_events);
  EXPECT_TRUE(wait_socket_closed(t->local_id));
  EXPECT_EQ(leave_requests(t->local_id), (std::vector<std::string>{"closeProducer:" + cam, "close"}));
}

TEST_F(LeaveTest, WithoutSignallingTheMeetingStillCloses) {
  auto [t, sink] = connect_attached("leader", "operator");
  ASSERT_TRUE(t);
  auto log = listen(*t);
  const std::string other = produce(*t, std::nullopt);
  std::shared_ptr<sdk::SignalingClient> signaling;
  {
    auto slot = t->meeting->room_client->signaling.try_lock();
    ASSERT_TRUE(slot.has_value());
    signaling = std::exchange(**slot, nullptr);
  }

  t->leave();

  const std::vector<std::string> want_events = {"state:CLOSING", "removed:" + other, "state:CLOSED", "left"};
  EXPECT_TRUE(wait_until([&] { return log->events().size() >= want_events.size(); }, 10s));
  EXPECT_EQ(log->events(), want_events);
  EXPECT_TRUE(sink->wait([](const auto& s) { return meeting_left_links(s) == 1; }));
  // Nothing could be sent: the producer's close went nowhere.
  EXPECT_TRUE(leave_requests(t->local_id).empty());
  signaling->close();
}

// A wedged room answers nothing: every request of the leave waits its limit
// until the whole leave's time is spent, then the rest go out unanswered.
TEST_F(LeaveTest, AWedgedRoomLeaveComesBackWithinItsBoundAndStillClosesTheLink) {
  auto [t, sink] = connect_attached("follower", "robot", "r1");
  ASSERT_TRUE(t);
  const std::string cam_a = produce(*t, "a-camera");
  const std::string cam_b = produce(*t, "b-camera");
  const std::string other = produce(*t, std::nullopt);
  ASSERT_FALSE(HasFailure());
  command({{"cmd", "wedge"}});

  std::atomic<bool> done{false};
  std::thread leaving([&] {
    t->leave();
    done = true;
  });
  const bool back = wait_until([&] { return done.load(); }, 10s);
  leaving.join();  // a leave that hangs hangs here, past the test's time-out
  EXPECT_TRUE(back) << "the leave took longer than 10 s";

  EXPECT_TRUE(wait_socket_closed(t->local_id));
  const std::vector<std::string> want_requests = {"closeProducer:" + cam_a, "closeProducer:" + cam_b,
                                                  "closeProducer:" + other, "close"};
  EXPECT_EQ(leave_requests(t->local_id), want_requests);
  EXPECT_TRUE(sink->wait([](const auto& s) { return meeting_left_links(s) == 1; }));
}

TEST_F(LeaveTest, ASecondLeaveReturnsAtOnceWithoutWaitingForTheFirst) {
  auto t = connect("follower", "robot", "r1");
  ASSERT_TRUE(t);
  const std::string cam = produce(*t, "camera");
  ASSERT_FALSE(HasFailure());
  command({{"cmd", "wedge"}});

  std::atomic<bool> first_done{false};
  std::thread first([&] {
    t->leave();
    first_done = true;
  });
  ASSERT_TRUE(wait_until([&] { return t->left.load(); }, 5s));
  t->leave();
  // The first waits on an unanswered "closeProducer" for its limit.
  EXPECT_FALSE(first_done.load());
  first.join();

  EXPECT_TRUE(wait_socket_closed(t->local_id));
  // One leave's requests only.
  EXPECT_EQ(leave_requests(t->local_id), (std::vector<std::string>{"closeProducer:" + cam, "close"}));
}

// Publishes the caller was told had succeeded are still on their way when a
// host leaves right after them (an episode's end, a lease's release): the
// leave lets them reach the room and be answered before its own requests.
// The room answers them late, so a leave that did not wait would close the
// link first and each would fail.
TEST_F(LeaveTest, PublishesAcceptedBeforeLeaveReachTheRoomBeforeItsClose) {
  auto t = connect("leader", "operator");
  ASSERT_TRUE(t);
  ::teleop::testing::LogLines logs("off,tarnwick_teleop::tarnwick_transport=debug", kLogTarget);
  command({{"cmd", "script"}, {"method", "pubsubPublish"}, {"answer", {{"kind", "data"}, {"delay_ms", 150}}}});
  ASSERT_TRUE(t->publish_control({{"op", "episode"}, {"action", "end"}}, std::nullopt));
  ASSERT_TRUE(t->publish_control({{"op", "release"}}, std::nullopt));
  ASSERT_TRUE(t->publish_record({{"op", "ev"}, {"kind", "lease_released"}}));

  t->leave();

  EXPECT_TRUE(wait_socket_closed(t->local_id));
  // The peer's requests as the room read them, publishes by their topic.
  std::vector<std::string> seen;
  for (const auto& e : server_->events()) {
    if (e.value("event", "") != "frame" || e.value("room", "") != room_ || e.value("peer", "") != t->local_id) continue;
    auto msg = json::parse(e.value("raw", ""), nullptr, false);
    if (!msg.is_object() || msg.value("request", false) != true) continue;
    const std::string method = msg.value("method", "");
    if (method == "pubsubPublish") seen.push_back("publish");
    if (method == "close") seen.push_back("close");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"publish", "publish", "publish", "close"}));
  // Each was answered: none failed, none is left waiting.
  ASSERT_TRUE(wait_until([&] { return t->publish_budget->in_flight.load() == 0; }, 10s));
  EXPECT_EQ(logs.count("pubsub publish to"), 0u) << ::testing::PrintToString(logs.matching("pubsub publish to"));
}

// A publish the room never answers holds the leave only for its bound: the
// leave then closes the link, which is what ends the publish, well before
// the publish's own limit would have; being after the leave began, its
// failure is not warned of.
TEST_F(LeaveTest, AnUnansweredPublishHoldsTheLeaveOnlyWithinItsBound) {
  auto [t, sink] = connect_attached("leader", "operator");
  ASSERT_TRUE(t);
  ::teleop::testing::LogLines logs("off,tarnwick_teleop::tarnwick_transport=debug", kLogTarget);
  command({{"cmd", "script"}, {"method", "pubsubPublish"}, {"answer", {{"kind", "never"}}}});
  ASSERT_TRUE(t->publish_stats({{"op", "stats"}}));
  ASSERT_TRUE(wait_until([&] { return requests("pubsubPublish").size() == 1; }, 10s));

  std::atomic<bool> done{false};
  std::thread leaving([&] {
    t->leave();
    done = true;
  });
  const bool back = wait_until([&] { return done.load(); }, 10s);
  leaving.join();
  EXPECT_TRUE(back) << "the leave took longer than 10 s";

  EXPECT_TRUE(wait_socket_closed(t->local_id));
  EXPECT_EQ(leave_requests(t->local_id), (std::vector<std::string>{"close"}));
  ASSERT_TRUE(wait_until([&] { return logs.count("pubsub publish to teleop/v2/stats failed: ") == 1; }, 10s));
  EXPECT_EQ(logs.count("no answer within"), 0u) << ::testing::PrintToString(logs.matching("failed"));
  EXPECT_EQ(logs.count("could not reach the room's message channel"), 0u);
  EXPECT_TRUE(sink->wait([](const auto& s) { return meeting_left_links(s) == 1; }));
}

rt::Task<void> leave_from_a_worker(std::shared_ptr<TarnwickTransport> t) {
  t->leave();
  co_return;
}

// A worker cannot wait for the leave, so the leave is refused there; the
// transport must then be as it was (still joined, still sending), so the
// leave the host makes next from its own thread does all of it.
TEST_F(LeaveTest, ALeaveRefusedOnARuntimeWorkerLeavesTheTransportAsItWas) {
  auto [t, sink] = connect_attached("follower", "robot", "r1");
  ASSERT_TRUE(t);
  const std::string cam = produce(*t, "camera");
  ASSERT_FALSE(HasFailure());
  {
    ::teleop::testing::LogLines logs("off,tarnwick_teleop::tarnwick_transport=error", kLogTarget);
    ASSERT_TRUE(t->runtime->block_on(leave_from_a_worker(t)).has_value());
    EXPECT_EQ(logs.count("leave: called on a runtime worker"), 1u);
  }
  EXPECT_FALSE(t->left.load());
  EXPECT_FALSE(t->left_shared->load());
  EXPECT_TRUE(t->send(protocol::Lane::Reliable, "frame").has_value());
  EXPECT_TRUE(leave_requests(t->local_id).empty());

  t->leave();

  EXPECT_TRUE(t->left.load());
  EXPECT_TRUE(wait_socket_closed(t->local_id));
  EXPECT_EQ(leave_requests(t->local_id), (std::vector<std::string>{"closeProducer:" + cam, "close"}));
  EXPECT_TRUE(sink->wait([](const auto& s) { return meeting_left_links(s) == 1; }));
}

TEST_F(LeaveTest, AfterLeaveSendsAndPublishesAreRefusedBeforeTheDataSender) {
  auto [t, sink] = connect_attached("leader", "operator");
  ASSERT_TRUE(t);
  t->leave();
  const auto unreliable = t->meeting->data_producer_stats(true);
  const auto reliable = t->meeting->data_producer_stats(false);
  const auto refused = TransportError::not_connected(TransportError::kLeftTheRoom);

  EXPECT_EQ(t->send(protocol::Lane::Unreliable, "frame"), std::unexpected(refused));
  EXPECT_EQ(t->send(protocol::Lane::Reliable, "frame"), std::unexpected(refused));
  EXPECT_EQ(t->publish_stats(json{{"k", 1}}), std::unexpected(refused));
  EXPECT_EQ(t->meeting->data_producer_stats(true), unreliable);
  EXPECT_EQ(t->meeting->data_producer_stats(false), reliable);
  // What is stored still answers.
  EXPECT_FALSE(t->peer_id().empty());
  (void)t->stats();
}

}  // namespace
}  // namespace teleop::hosted
