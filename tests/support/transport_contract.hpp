#pragma once
// What every Transport promises a session runtime, as one typed suite run
// over each implementation: the refusals of send and their order, a member
// alone in its room, the replay of tracks before "joined", control messages
// for named targets, and the one "_left" a leave announces.
//
// A room type R supplies, for the fixture below:
//   static void start_suite(); static void stop_suite();   once per suite
//   void set_up(); void tear_down();                         once per test
//   std::shared_ptr<transport::Transport> join(const std::string& name);
//       a member of this test's room (not yet attached); a failure fails the
//       test with an ADD_FAILURE and gives null
//   void reached_room(transport::Transport& member, std::size_t publishes);
//       returns once the room has taken `publishes` topic messages of the
//       member, so whatever they cause is on its way before anything later
//   bool linked(transport::Transport& from, transport::Transport& to);
//       true once `to` receives data-lane frames `from` sends (waits with a
//       deadline): a room may need to set the path up first
//   bool tracks_waiting(transport::Transport& member, std::size_t n);
//       true once the unattached member holds `n` tracks of other members
//       for its attach (waits with a deadline)
//   static constexpr std::chrono::milliseconds kDeliveryLimit;
// Deliveries may be synchronous (the loopback net) or arrive later on the
// transport's own threads; every assertion on them waits with a deadline.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/types.hpp"
#include "support/wait.hpp"
#include "transport/transport.hpp"
#include "util/json_write.hpp"

namespace teleop::testsupport {

// Keeps everything it is handed; thread-safe, every reader takes a copy.
class ContractSink : public transport::TransportSink {
 public:
  struct Frame {
    std::string from;
    std::string bytes;
    protocol::Lane lane;
  };

  void on_frame(std::string_view from, std::string_view bytes, protocol::Lane lane) override {
    std::lock_guard g(mu_);
    frames_.push_back({std::string(from), std::string(bytes), lane});
  }
  void on_control(std::string_view from, const nlohmann::json& m) override {
    std::lock_guard g(mu_);
    controls_.emplace_back(std::string(from), m);
  }
  void on_record(std::string_view, const nlohmann::json&) override {}
  void on_link(std::uint32_t code, std::string_view text) override {
    std::lock_guard g(mu_);
    calls_.push_back("link:" + std::to_string(code) + ":" + std::string(text));
  }
  // Tracks are named by their camera label: track ids are each transport's own.
  bool wants_track(const transport::RemoteTrack& t) override {
    std::lock_guard g(mu_);
    calls_.push_back("wants:" + t.label.value_or("?"));
    return wants.load();
  }
  void on_track(transport::RemoteTrack t) override {
    std::lock_guard g(mu_);
    calls_.push_back("track:" + t.label.value_or("?"));
  }
  void on_video(transport::RemoteFrame) override {}
  void on_track_removed(std::string_view) override {}

  std::vector<Frame> frames() const {
    std::lock_guard g(mu_);
    return frames_;
  }
  std::vector<std::pair<std::string, nlohmann::json>> controls() const {
    std::lock_guard g(mu_);
    return controls_;
  }
  std::vector<std::string> calls() const {
    std::lock_guard g(mu_);
    return calls_;
  }

  std::atomic<bool> wants{true};

 private:
  mutable std::mutex mu_;
  std::vector<Frame> frames_;
  std::vector<std::pair<std::string, nlohmann::json>> controls_;
  std::vector<std::string> calls_;
};

template <class Room>
class TransportContract : public ::testing::Test {
 protected:
  struct Member {
    std::shared_ptr<transport::Transport> link;
    std::shared_ptr<ContractSink> sink = std::make_shared<ContractSink>();
  };

  static void SetUpTestSuite() { Room::start_suite(); }
  static void TearDownTestSuite() { Room::stop_suite(); }
  void SetUp() override { room_.set_up(); }
  void TearDown() override {
    members_.clear();
    room_.tear_down();
  }

  // A member of the room, attached unless asked not to be.
  Member& join(const std::string& name, bool attach = true) {
    auto link = room_.join(name);
    if (!link) throw std::runtime_error("join failed");
    members_.push_back(std::make_unique<Member>(Member{std::move(link)}));
    Member& m = *members_.back();
    if (attach) m.link->attach(m.sink);
    return m;
  }

  template <class F>
  bool eventually(F&& done) {
    return wait_until(std::forward<F>(done), Room::kDeliveryLimit);
  }

  Room room_;
  std::vector<std::unique_ptr<Member>> members_;
};

TYPED_TEST_SUITE_P(TransportContract);

// Topic lanes are refused before anything is counted or sent; leave is
// checked before the lane; what was accepted stays counted after leave.
TYPED_TEST_P(TransportContract, RefusalsAndTheirOrder) {
  using protocol::Lane;
  using transport::LinkStats;
  using transport::TransportError;
  auto& a = this->join("a");
  auto& b = this->join("b");
  for (Lane lane : {Lane::Control, Lane::Rec}) {
    auto r = a.link->send(lane, "{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "not connected: not a data lane");
  }
  const LinkStats before = a.link->stats();
  EXPECT_EQ(before.sent_unreliable + before.sent_reliable, 0u);
  EXPECT_EQ(before.bytes_sent, 0u);

  ASSERT_TRUE(this->room_.linked(*a.link, *b.link));
  ASSERT_TRUE(a.link->send(Lane::Reliable, "abc"));
  ASSERT_TRUE(this->eventually([&] { return !b.sink->frames().empty(); }));
  const auto got = b.sink->frames();
  ASSERT_EQ(got.size(), 1u);  // the refused ones never left
  EXPECT_EQ(got[0].bytes, "abc");
  EXPECT_EQ(got[0].from, a.link->peer_id());
  EXPECT_EQ(got[0].lane, Lane::Reliable);
  ASSERT_TRUE(this->eventually([&] { return a.link->stats().sent_reliable == 1u; }));

  a.link->leave();
  for (Lane lane : {Lane::Unreliable, Lane::Control}) {
    auto r = a.link->send(lane, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TransportError::not_connected("left the room"));
  }
  const LinkStats after = a.link->stats();
  EXPECT_EQ(after.sent_reliable, 1u);
  EXPECT_EQ(after.sent_unreliable, 0u);
  EXPECT_EQ(after.bytes_sent, 3u);
}

// A member alone still sends and counts; its own topic messages never come
// back to it, which a later peer's message (behind them on the way) shows.
TYPED_TEST_P(TransportContract, AloneStillCountsAndNeverReachesItself) {
  using protocol::Lane;
  auto& a = this->join("a");
  ASSERT_TRUE(a.link->send(Lane::Unreliable, "\x01"));
  ASSERT_TRUE(a.link->publish_control({{"op", "x"}}, std::nullopt));
  ASSERT_TRUE(this->eventually([&] { return a.link->stats().sent_unreliable == 1u; }));
  this->room_.reached_room(*a.link, 1);

  auto& b = this->join("b");
  ASSERT_TRUE(b.link->publish_control({{"op", "marker"}}, std::nullopt));
  ASSERT_TRUE(this->eventually([&] { return !a.sink->controls().empty(); }));
  const auto controls = a.sink->controls();
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(controls[0].first, b.link->peer_id());
  EXPECT_EQ(controls[0].second, (nlohmann::json{{"op", "marker"}}));
  EXPECT_TRUE(a.sink->frames().empty());
}

// A target list reaches only the members it names: an empty one, or one
// naming only the sender and strangers, reaches nobody.
TYPED_TEST_P(TransportContract, ControlReachesOnlyItsTargets) {
  auto& c = this->join("c");
  auto& a = this->join("a");
  auto& b = this->join("b");
  const nlohmann::json grant = {{"op", "grant"}, {"participant", c.link->peer_id()}};
  ASSERT_TRUE(a.link->publish_control(grant, std::vector<std::string>{c.link->peer_id()}));
  ASSERT_TRUE(a.link->publish_control(grant, std::vector<std::string>{}));
  ASSERT_TRUE(a.link->publish_control(grant, std::vector<std::string>{a.link->peer_id(), "zed"}));
  this->room_.reached_room(*a.link, 3);
  const nlohmann::json marker = {{"op", "marker"}};
  ASSERT_TRUE(a.link->publish_control(marker, std::nullopt));
  ASSERT_TRUE(this->eventually([&] { return b.sink->controls().size() >= 1u && c.sink->controls().size() >= 2u; }));

  const auto to_b = b.sink->controls();
  ASSERT_EQ(to_b.size(), 1u);
  EXPECT_EQ(to_b[0].second, marker);
  const auto to_c = c.sink->controls();
  ASSERT_EQ(to_c.size(), 2u);
  EXPECT_EQ(to_c[0].first, a.link->peer_id());
  EXPECT_EQ(to_c[0].second, grant);
  EXPECT_EQ(to_c[1].second, marker);
  EXPECT_TRUE(a.sink->controls().empty());
}

// Tracks published before a member attaches are offered to its sink, each
// asked for before it is announced, all before "joined"; a sink that wants
// none is only asked.
TYPED_TEST_P(TransportContract, AttachReplaysTracksBeforeJoined) {
  if (!TypeParam::kCameras) GTEST_SKIP() << "this transport publishes no cameras yet";
  auto& a = this->join("a");
  auto wrist = a.link->publish_camera("wrist", 320, 240, 30);
  ASSERT_TRUE(wrist) << wrist.error().message();
  auto top = a.link->publish_camera("top", 320, 240, 30);
  ASSERT_TRUE(top) << top.error().message();
  EXPECT_EQ(a.sink->calls(), (std::vector<std::string>{"link:1:joined"}));  // never its own tracks

  auto& b = this->join("b", /*attach=*/false);
  ASSERT_TRUE(this->room_.tracks_waiting(*b.link, 2));
  b.link->attach(b.sink);
  auto calls = b.sink->calls();
  ASSERT_EQ(calls.size(), 5u) << ::testing::PrintToString(calls);
  EXPECT_EQ(calls.back(), "link:1:joined");
  std::vector<std::string> labels;
  for (std::size_t i = 0; i + 1 < calls.size(); i += 2) {
    ASSERT_EQ(calls[i].rfind("wants:", 0), 0u) << calls[i];
    EXPECT_EQ(calls[i + 1], "track:" + calls[i].substr(6));
    labels.push_back(calls[i].substr(6));
  }
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"top", "wrist"}));

  auto& c = this->join("c", /*attach=*/false);
  c.sink->wants = false;
  ASSERT_TRUE(this->room_.tracks_waiting(*c.link, 2));
  c.link->attach(c.sink);
  calls = c.sink->calls();
  ASSERT_EQ(calls.size(), 3u) << ::testing::PrintToString(calls);
  EXPECT_EQ(calls.back(), "link:1:joined");
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(calls[i].rfind("wants:", 0), 0u) << calls[i];
}

// A leave announces "_left" with the leaver's id to every other member,
// once however often it is called.
TYPED_TEST_P(TransportContract, LeaveAnnouncesLeftOnce) {
  auto& a = this->join("a");
  auto& b = this->join("b");
  auto& c = this->join("c");
  a.link->leave();
  a.link->leave();
  ASSERT_TRUE(this->eventually([&] { return !b.sink->controls().empty(); }));
  // Anything a second leave had announced would come before this.
  const nlohmann::json marker = {{"op", "marker"}};
  ASSERT_TRUE(c.link->publish_control(marker, std::nullopt));
  ASSERT_TRUE(this->eventually([&] { return b.sink->controls().size() >= 2u; }));
  const auto controls = b.sink->controls();
  ASSERT_EQ(controls.size(), 2u);
  EXPECT_EQ(controls[0].first, a.link->peer_id());
  EXPECT_EQ(util::json::dump(controls[0].second), R"({"op":"_left"})");
  EXPECT_EQ(controls[1].second, marker);
}

REGISTER_TYPED_TEST_SUITE_P(TransportContract, RefusalsAndTheirOrder, AloneStillCountsAndNeverReachesItself,
                            ControlReachesOnlyItsTargets, AttachReplaysTracksBeforeJoined, LeaveAnnouncesLeftOnce);

}  // namespace teleop::testsupport
