// Failures a user meets, over the stand-in room with real media: the three
// roles as threads of one process, each test in a room of its own. Each
// checks the safety outcome first: no target reached the arm without a
// lease the follower's events show held. Each outcome is waited for with a
// deadline; how long it took is printed, never asserted.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../failure_bodies.hpp"
#include "binding/session.hpp"
#include "hosted/tarnwick_transport_internal.hpp"
#include "support/log_capture.hpp"
#include "../rig.hpp"
#include "standin_room.hpp"

namespace teleop::demo::rig {
namespace {

class HostedFailure : public StandinRoom {};

// The sum of `key` over the reports of `type` in a stats report.
std::uint64_t report_sum(const std::string& report, std::string_view type, std::string_view key) {
  const auto all = nlohmann::json::parse(report, nullptr, false);
  std::uint64_t n = 0;
  if (!all.is_array()) return n;
  for (const auto& r : all) {
    if (r.value("type", "") != type) continue;
    if (auto it = r.find(key); it != r.end() && it->is_number_unsigned()) n += it->get<std::uint64_t>();
  }
  return n;
}

// The stand-in's counts of one link and kind (a data message's first byte).
struct LinkCount {
  std::uint64_t seen = 0, forwarded = 0, dropped = 0;
};
LinkCount link_count(const nlohmann::json& stats, const std::string& from, const std::string& to, int kind) {
  LinkCount c;
  for (const auto& l : stats.value("links", nlohmann::json::array())) {
    if (l.value("from", "") != from || l.value("to", "") != to || !l["kind"].is_number() || l["kind"] != kind) continue;
    c.seen += l.value("seen", std::uint64_t{0});
    c.forwarded += l.value("forwarded", std::uint64_t{0});
    c.dropped += l.value("dropped", std::uint64_t{0});
  }
  return c;
}

// Ticks the leader's handle until it knows the robot's peer (its claim does
// the same); empty when it never does.
std::string robot_peer_of(binding::LeaderHandle& leader) {
  std::string peer;
  (void)eventually(
      [&] {
        (void)leader.tick(mono_us());
        peer = leader.robot_peer();
        return !peer.empty();
      },
      15.0);
  return peer;
}

TEST_F(HostedFailure, TheThreeRolesMeetAndTheRobotGoesActive) {
  Rig rig(place(), "meet");
  {
    auto [rec, robot, op] = rig.start_active();
    ASSERT_EQ(rig.state.load(), binding::SafeStateFfi::Active);
    EXPECT_TRUE(eventually([&] { return rig.follower_events_like("applied", "") >= 20; }, 10.0));
  }
  const auto verdict = rig.safety();
  EXPECT_TRUE(verdict.safe()) << verdict;
  EXPECT_GT(verdict.writes, 0u);
}

TEST_F(HostedFailure, ASilentLeaderStarvesTheRobotUntilItTicksAgain) {
  Rig rig(place(), "silent");
  silent_leader_starves_the_robot(rig);
}

TEST_F(HostedFailure, AnEstopLatchesTheFollowerUntilItsHostClears) {
  Rig rig(place(), "estop");
  estop_latches_the_follower(rig);
}

// The stand-in closes the follower's signalling socket: its link goes down
// once and it holds with the transport lost; nothing reaches the arm until
// its host has reconnected the same handle and the leader has claimed
// again; then the session resumes.
TEST_F(HostedFailure, SignallingLossHoldsTheRobotUntilItsHostReconnectsAndTheLeaderClaimsAgain) {
  Rig rig(place(), "signalling");
  auto [rec, robot, op] = rig.start_active();
  ASSERT_EQ(rig.state.load(), binding::SafeStateFfi::Active);
  ASSERT_TRUE(eventually([&] { return rig.follower_events_like("applied", "") >= 20; }, 10.0));
  const std::string robot_peer = rig.leader->robot_peer();
  ASSERT_FALSE(robot_peer.empty());

  command({{"cmd", "close"}, {"room", room_}, {"peer", robot_peer}});
  const auto closed_at = Clock::now();
  ASSERT_TRUE(eventually([&] { return rig.follower_events_like("disconnected", "") >= 1; }, 15.0))
      << "the follower never saw its link go down";
  ASSERT_TRUE(eventually([&] { return rig.state.load() == binding::SafeStateFfi::Holding; }, 5.0));
  EXPECT_EQ(rig.follower->reason(), binding::SafeStateReasonFfi::TransportLost);
  std::printf("[ figure ] signalling loss: the follower held %.3f s after the close\n", seconds_since(closed_at));

  // The host reconnects the same handle; the robot stays held until the
  // leader has claimed again. The leader keeps ticking meanwhile: it learns
  // of the robot's new session from the robot itself.
  const auto reconnect_at = Clock::now();
  rig.follower->disconnect();
  ASSERT_TRUE(rig.follower->connect());
  std::printf("[ figure ] signalling loss: the follower's host reconnected in %.3f s\n", seconds_since(reconnect_at));
  ASSERT_TRUE(eventually(
      [&] {
        const std::string now = rig.leader->robot_peer();
        return !now.empty() && now != robot_peer;
      },
      15.0))
      << "the leader never saw the robot's new session";
  EXPECT_NE(rig.state.load(), binding::SafeStateFfi::Active);
  op->join();
  const auto claim_at = Clock::now();
  ASSERT_TRUE(rig.leader->claim_control(15.0)) << "the leader could not claim the reconnected robot";
  // A robot's new session forgets the squeeze with the lease.
  EXPECT_TRUE(eventually([&] { return rig.leader->hold_deadman(true).has_value(); }, 10.0));
  op = rig.leader_thread(*rig.leader);
  ASSERT_TRUE(eventually([&] { return rig.state.load() == binding::SafeStateFfi::Active; }, 15.0));
  std::printf("[ figure ] signalling loss: active again %.3f s after the claim\n", seconds_since(claim_at));
  const auto applied_before = rig.follower_events_like("applied", "");
  EXPECT_TRUE(eventually([&] { return rig.follower_events_like("applied", "") >= applied_before + 20; }, 10.0))
      << "the session did not resume";
  op->join();
  robot->join();
  rec->join();

  const auto verdict = rig.safety();
  EXPECT_TRUE(verdict.safe()) << verdict;
  EXPECT_EQ(rig.follower_events_like("disconnected", ""), 1u) << "the link went down more than once";
  EXPECT_GE(rig.follower_events_like("granted", ""), 2u) << "one grant per connection";
}

// The stand-in drops every 7th command it forwards from the leader to the
// follower: the follower counts each as lost, and each it forwarded that
// never arrived, but for one uncounted at either end; none arrives twice.
TEST_F(HostedFailure, ADamagedLinkCountsEveryLostCommandAndNoneTwice) {
  Rig rig(place(), "damage");
  auto rec = rig.recorder_thread();
  auto robot = rig.follower_thread();
  const std::string robot_peer = robot_peer_of(*rig.leader);
  ASSERT_FALSE(robot_peer.empty()) << "the leader never heard of the robot";
  const std::string leader_peer = rig.leader->peer_id();
  command({{"cmd", "damage"}, {"from", leader_peer}, {"to", robot_peer}, {"drop_every", 7}, {"kind", 1}});
  auto op = rig.take_control(*rig.leader);
  ASSERT_EQ(rig.state.load(), binding::SafeStateFfi::Active);

  LinkCount link;
  ASSERT_TRUE(eventually(
      [&] {
        link = link_count(command({{"cmd", "stats"}}), leader_peer, robot_peer, 1);
        return link.dropped >= 30;
      },
      30.0))
      << "the stand-in dropped " << link.dropped << " of " << link.seen;
  // The leader stops sending while it still holds the lease, so every
  // command that arrives is one the gate accounts.
  op->join();
  const auto arrived = [&](const std::string& report) {
    return report_sum(report, "teleop-dataloss", "framesRecvIn") +
           report_sum(report, "teleop-transport", "framesRejectedSeq") +
           report_sum(report, "teleop-transport", "framesRejectedLease");
  };
  link = link_count(command({{"cmd", "stats"}}), leader_peer, robot_peer, 1);
  std::string report;
  const auto settle_from = Clock::now();
  (void)eventually(
      [&] {
        report = rig.follower->stats().json;
        return arrived(report) >= link.forwarded;
      },
      3.0);
  std::printf("[ figure ] damaged link: forwarded commands arrived within %.3f s\n", seconds_since(settle_from));
  robot->join();
  rec->join();

  const auto verdict = rig.safety();
  EXPECT_TRUE(verdict.safe()) << verdict;
  const std::uint64_t lost = report_sum(report, "teleop-dataloss", "framesLostIn");
  const std::uint64_t got = arrived(report);
  const std::uint64_t never_arrived = link.forwarded > got ? link.forwarded - got : 0;
  const std::uint64_t expected = link.dropped + never_arrived;
  std::printf("[ figure ] damaged link: seen %llu, dropped %llu, forwarded %llu, arrived %llu, lost %llu\n",
              static_cast<unsigned long long>(link.seen), static_cast<unsigned long long>(link.dropped),
              static_cast<unsigned long long>(link.forwarded), static_cast<unsigned long long>(got),
              static_cast<unsigned long long>(lost));
  EXPECT_EQ(link.seen, link.forwarded + link.dropped);
  EXPECT_GT(link.dropped, 0u);
  EXPECT_EQ(report_sum(report, "teleop-transport", "framesRejectedDuplicate"), 0u) << "a command arrived twice";
  // The gate counts a gap once a later command shows it: none before the
  // first command it sees, none after the last.
  EXPECT_LE(lost, expected);
  EXPECT_GE(lost + 2, expected);
}

// Lifts a wedge however the test ends: the stand-in serves the whole suite.
struct Unwedge {
  std::function<void()> lift;
  ~Unwedge() {
    if (lift) lift();
  }
};

// The stand-in stops answering while it keeps every socket: the commands
// keep flowing on the data channels, so the follower never holds for want
// of them; publishes time out with one warning a peer, those past the bound
// in flight are counted, not spawned; and the follower's disconnect()
// returns within the leave's bound.
TEST_F(HostedFailure, AWedgedServerLeavesTheDataChannelsFlowing) {
  Rig rig(place(), "wedge");
  // A bare peer of the room whose publishes the test counts.
  auto bare = binding::session::join(rig.config("watch", "watch"), "recorder");
  ASSERT_TRUE(bare) << bare.error().msg;
  auto watch = std::dynamic_pointer_cast<hosted::TarnwickTransport>(*bare);
  ASSERT_TRUE(watch);
  auto [rec, robot, op] = rig.start_active();
  ASSERT_EQ(rig.state.load(), binding::SafeStateFfi::Active);
  ASSERT_TRUE(eventually([&] { return rig.follower_events_like("applied", "") >= 20; }, 10.0));

  teleop::testing::LogLines logs("off,tarnwick_teleop::tarnwick_transport=warn", hosted::kLogTarget);
  command({{"cmd", "wedge"}});
  Unwedge unwedge{[this] { (void)server_->command({{"cmd", "unwedge"}}); }};
  const auto wedged_at = Clock::now();
  const std::size_t holds_before = rig.follower_events_like("safe_state", "\"holding\"");
  const std::size_t applied_before = rig.follower_events_like("applied", "");
  constexpr std::uint64_t kPublishes = hosted::kMaxPublishesInFlight + 44;
  for (std::uint64_t i = 0; i < kPublishes; ++i) {
    EXPECT_TRUE(watch->publish_stats(nlohmann::json{{"probe", i}})) << "a publish reported a failure at once";
  }
  EXPECT_EQ(watch->dropped_publishes(), kPublishes - hosted::kMaxPublishesInFlight);

  const std::string_view warning = "could not reach the room's message channel";
  ASSERT_TRUE(eventually([&] { return logs.count(warning) >= 1; }, 20.0)) << "no publish timed out";
  std::printf("[ figure ] wedged server: the first publish warning after %.3f s\n", seconds_since(wedged_at));
  // Every publish of the bare peer has had its answer time out by now.
  ASSERT_TRUE(eventually([&] { return rig.follower_events_like("applied", "") >= applied_before + 200; }, 10.0))
      << "commands stopped reaching the arm";
  EXPECT_EQ(rig.state.load(), binding::SafeStateFfi::Active);
  EXPECT_EQ(rig.follower_events_like("safe_state", "\"holding\""), holds_before)
      << "the follower held while the server was wedged";
  // At most one warning per peer of the room (the follower, the leader,
  // the recorder and the bare peer), however many publishes failed.
  EXPECT_LE(logs.count(warning), 4u);

  robot->join();
  const auto leave_at = Clock::now();
  rig.follower->disconnect();
  const double left_in = seconds_since(leave_at);
  std::printf("[ figure ] wedged server: the follower's disconnect() returned in %.3f s\n", left_in);
  EXPECT_LT(left_in, 10.0);
  unwedge.lift();
  unwedge.lift = nullptr;
  op->join();
  rec->join();
  watch->leave();

  const auto verdict = rig.safety();
  EXPECT_TRUE(verdict.safe()) << verdict;
}

// Folders holding an episode's rows, and how many of them lack a summary.
struct EpisodeFolders {
  std::size_t with_rows = 0;
  std::vector<std::string> without_summary;
};
EpisodeFolders episode_folders(const std::filesystem::path& root) {
  EpisodeFolders f;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!it->is_directory(e2) || !std::filesystem::exists(it->path() / "observations.jsonl", e2)) continue;
    ++f.with_rows;
    if (!std::filesystem::exists(it->path() / "episode.json", e2)) f.without_summary.push_back(it->path().string());
  }
  return f;
}

// The stand-in restarts on the same ports mid-episode: every peer's link
// goes down once; the follower's and the leader's hosts reconnect their
// handles and the recorder's host takes a new one; the follower's
// disconnect() ends the open episode with its summary, and every session
// directory is complete.
TEST_F(HostedFailure, AnSfuRestartMidEpisodeLeavesEverySessionComplete) {
  Rig rig(place(), "restart");
  ASSERT_TRUE(rig.follower->start_recording((rig.out / "follower").string()));
  auto [rec, robot, op] = rig.start_active();
  ASSERT_EQ(rig.state.load(), binding::SafeStateFfi::Active);
  op->paused = true;
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(rig.leader->request_episode("start", "restart", std::nullopt));
  op->paused = false;
  ASSERT_TRUE(eventually([&] { return episode_folders(rig.out).with_rows >= 2; }, 15.0))
      << "the follower's and the recorder's copy of the episode never began";

  teleop::testing::LogLines logs("off,tarnwick_teleop=info", util::log::kTeleop);
  const auto restart_at = Clock::now();
  ASSERT_TRUE(server_->restart()) << server_->stderr_tail();
  ASSERT_TRUE(eventually([&] { return rig.follower_events_like("disconnected", "") >= 1; }, 15.0))
      << "the follower never saw its link go down";
  EXPECT_TRUE(eventually([&] { return logs.count("transport down:") >= 1; }, 15.0))
      << "the leader never saw its link go down";
  EXPECT_TRUE(eventually(
      [&] {
        std::lock_guard g(rig.recorder_mu);
        return rig.recorder->state() != binding::RecorderStateFfi::Running;
      },
      15.0))
      << "the recorder never saw its link go down";
  std::printf("[ figure ] SFU restart: all three saw the link go down within %.3f s\n", seconds_since(restart_at));
  EXPECT_EQ(rig.state.load(), binding::SafeStateFfi::Holding);
  EXPECT_EQ(rig.follower->reason(), binding::SafeStateReasonFfi::TransportLost);

  // The follower's disconnect() ends the open episode with its summary.
  robot->join();
  rig.follower->disconnect();
  {
    const auto own = episode_folders(rig.out / "follower");
    EXPECT_EQ(own.with_rows, 1u);
    EXPECT_TRUE(own.without_summary.empty()) << "the follower's disconnect() left its episode open";
  }
  const auto reconnect_at = Clock::now();
  ASSERT_TRUE(rig.follower->connect());
  op->join();
  rig.leader->disconnect();
  ASSERT_TRUE(rig.leader->connect());
  rec->join();
  {
    std::lock_guard g(rig.recorder_mu);
    rig.recorder = rig.make_recorder();
    ASSERT_TRUE(rig.recorder->connect());
  }
  std::printf("[ figure ] SFU restart: the three hosts reconnected in %.3f s\n", seconds_since(reconnect_at));
  rec = rig.recorder_thread();
  robot = rig.follower_thread();
  op = rig.take_control(*rig.leader);
  EXPECT_EQ(rig.state.load(), binding::SafeStateFfi::Active) << "the session did not resume after the restart";
  const auto applied_before = rig.follower_events_like("applied", "");
  EXPECT_TRUE(eventually([&] { return rig.follower_events_like("applied", "") >= applied_before + 20; }, 10.0));
  op->join();
  robot->join();
  rec->join();
  const auto verdict = rig.safety();
  EXPECT_TRUE(verdict.safe()) << verdict;
  EXPECT_EQ(rig.follower_events_like("disconnected", ""), 1u) << "the follower's link went down more than once";
  EXPECT_EQ(logs.count("transport down:"), 1u) << "the leader's link went down more than once";

  rig.leader.reset();
  rig.follower.reset();
  {
    std::lock_guard g(rig.recorder_mu);
    rig.recorder.reset();
  }
  const auto folders = episode_folders(rig.out);
  EXPECT_GE(folders.with_rows, 2u);
  EXPECT_TRUE(folders.without_summary.empty()) << "an episode without its summary: " << folders.without_summary.front();
}

}  // namespace
}  // namespace teleop::demo::rig
