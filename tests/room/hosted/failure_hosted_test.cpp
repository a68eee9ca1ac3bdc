// Failures a user meets, over the stand-in room with real media: the three
// roles as threads of one process, each test in a room of its own. The rig
// judges the safety outcome however a test ends: no target reached the arm
// without a lease the follower's events show held. Each outcome is waited
// for with a deadline; how long it took is printed, never asserted.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../failure_bodies.hpp"
#include "binding/session.hpp"
#include "hosted/tarnwick_transport_internal.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "../rig.hpp"
#include "standin_room.hpp"

namespace teleop::demo::rig {
namespace {

class HostedFailure : public StandinRoom {};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// How long a role's own process may take to join, meet the robot and claim
// it: a sanitized join alone has taken over 20 s on a loaded machine.
constexpr double kProcessActiveS = kSanitized ? 60.0 : 30.0;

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

// A follower gate's accounting of the commands it saw, from its stats.
struct GateCount {
  std::uint64_t taken = 0, lost = 0, duplicates = 0;
  GateCount operator-(const GateCount& from) const {
    const auto less = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
    return {less(taken, from.taken), less(lost, from.lost), less(duplicates, from.duplicates)};
  }
};
GateCount gate_count(const std::string& report) {
  return {report_sum(report, "teleop-dataloss", "framesRecvIn"), report_sum(report, "teleop-dataloss", "framesLostIn"),
          report_sum(report, "teleop-transport", "framesRejectedDuplicate")};
}

std::uint64_t commands_sent(binding::LeaderHandle& leader) {
  return report_sum(leader.stats().json, "teleop-leader", "commandsSent");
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
  // The rig judges the arm's writes against the lease when it goes.
  EXPECT_GT(rig.safety().writes, 0u) << "no target reached the arm";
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

  // The host reconnects the same handle, on its thread instead of ticking;
  // the robot stays held until the leader has claimed again. The leader
  // keeps ticking meanwhile: it learns of the robot's new session from the
  // robot itself. With the host's thread stopped the handle reports its
  // counts as they are, not as last published: the gate's accounting of the
  // first connection, then the leader's commands so far, all under its
  // first lease.
  robot->join();
  const GateCount first = gate_count(rig.follower->stats().json);
  const std::uint64_t first_sent = commands_sent(*rig.leader);
  const auto reconnect_at = Clock::now();
  rig.follower->disconnect();
  ASSERT_TRUE(rig.follower->connect());
  std::printf("[ figure ] signalling loss: the follower's host reconnected in %.3f s\n", seconds_since(reconnect_at));
  // Counts that run on over a reconnect are taken from here.
  const GateCount second_from = gate_count(rig.follower->stats().json);
  robot = rig.follower_thread();
  ASSERT_TRUE(eventually(
      [&] {
        const std::string now = rig.leader->robot_peer();
        return !now.empty() && now != robot_peer;
      },
      15.0))
      << "the leader never saw the robot's new session";
  EXPECT_NE(rig.state.load(), binding::SafeStateFfi::Active);
  op->join();
  const std::uint64_t second_sent_from = commands_sent(*rig.leader);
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
  // The leader's count first: every command the follower accounts was sent
  // before it is read.
  const std::uint64_t second_sent = commands_sent(*rig.leader) - second_sent_from;
  robot->join();
  const GateCount second = gate_count(rig.follower->stats().json) - second_from;
  rec->join();

  EXPECT_EQ(rig.follower_events_like("disconnected", ""), 1u) << "the link went down more than once";
  EXPECT_GE(rig.follower_events_like("granted", ""), 2u) << "one grant per connection";
  // Per connection: no command taken twice, and no more sequence numbers
  // accounted (taken in or counted lost) than the leader sent under that
  // connection's lease.
  std::printf("[ figure ] signalling loss: first connection %llu taken in and %llu lost of %llu sent, second %llu and "
              "%llu of %llu\n",
              static_cast<unsigned long long>(first.taken), static_cast<unsigned long long>(first.lost),
              static_cast<unsigned long long>(first_sent), static_cast<unsigned long long>(second.taken),
              static_cast<unsigned long long>(second.lost), static_cast<unsigned long long>(second_sent));
  EXPECT_EQ(first.duplicates, 0u) << "a command taken twice on the first connection";
  EXPECT_EQ(second.duplicates, 0u) << "a command taken twice on the second connection";
  EXPECT_LE(first.taken + first.lost, first_sent) << "the first connection accounted commands never sent";
  EXPECT_LE(second.taken + second.lost, second_sent) << "the second connection accounted commands never sent";
  EXPECT_GT(second.taken, 0u);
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
  // Settled once every command the stand-in forwarded has arrived, or once
  // neither count has moved for a while (the rest were lost on the way).
  link = link_count(command({{"cmd", "stats"}}), leader_peer, robot_peer, 1);
  std::string report = rig.follower->stats().json;
  const auto settle_from = Clock::now();
  bool settled = false;
  {
    constexpr int kQuietPolls = 30;  // of 100 ms each
    int quiet = 0;
    std::uint64_t got_before = commands_arrived(report), forwarded_before = link.forwarded;
    while (!settled && seconds_since(settle_from) < 120.0) {
      std::this_thread::sleep_for(100ms);
      link = link_count(command({{"cmd", "stats"}}), leader_peer, robot_peer, 1);
      report = rig.follower->stats().json;
      const std::uint64_t got_now = commands_arrived(report);
      quiet = got_now == got_before && link.forwarded == forwarded_before ? quiet + 1 : 0;
      got_before = got_now;
      forwarded_before = link.forwarded;
      settled = got_now >= link.forwarded || quiet >= kQuietPolls;
    }
  }
  ASSERT_TRUE(settled) << "the commands the stand-in forwarded kept arriving: " << commands_arrived(report)
                       << " of " << link.forwarded;
  std::printf("[ figure ] damaged link: the forwarded commands settled within %.3f s\n", seconds_since(settle_from));
  // Payloads the leader's own data producer let go when its sender fell
  // behind (a loaded machine): they never reached the stand-in, yet leave a
  // gap in the sequence.
  const std::uint64_t sender_dropped =
      report_sum(rig.leader->stats().json, "teleop-transport", "framesDroppedLocal");
  robot->join();
  rec->join();

  const std::uint64_t lost = report_sum(report, "teleop-dataloss", "framesLostIn");
  const std::uint64_t got = commands_arrived(report);
  const std::uint64_t never_arrived = link.forwarded > got ? link.forwarded - got : 0;
  const std::uint64_t expected = link.dropped + never_arrived;
  std::printf("[ figure ] damaged link: seen %llu, dropped %llu, forwarded %llu, arrived %llu, lost %llu, "
              "let go by the leader's sender %llu\n",
              static_cast<unsigned long long>(link.seen), static_cast<unsigned long long>(link.dropped),
              static_cast<unsigned long long>(link.forwarded), static_cast<unsigned long long>(got),
              static_cast<unsigned long long>(lost), static_cast<unsigned long long>(sender_dropped));
  EXPECT_GT(link.dropped, 0u);
  EXPECT_EQ(report_sum(report, "teleop-transport", "framesRejectedDuplicate"), 0u) << "a command arrived twice";
  // The gate counts a gap once a later command shows it: none before the
  // first command it sees, none after the last.
  EXPECT_LE(lost, expected + sender_dropped);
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
  const std::size_t starved_before = rig.follower_events_like("safe_state", "\"starvation\"");
  const std::size_t applied_before = rig.follower_events_like("applied", "");
  const std::uint64_t sent_before = commands_sent(*rig.leader);
  const std::uint64_t arrived_before = commands_arrived(rig.follower->stats().json);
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
  // Only commands the leader sent that never reached the follower would be
  // the wedge's doing: a hold for want of commands the leader's own thread
  // did not send, or a follower's thread a loaded machine stalled, is not.
  // The follower is given time to take in what was sent before the sample.
  const std::uint64_t sent = commands_sent(*rig.leader) - sent_before;
  const std::uint64_t let_go = report_sum(rig.leader->stats().json, "teleop-transport", "framesDroppedLocal");
  const std::uint64_t slack = let_go + 5 + sent / 50;
  std::uint64_t arrived = 0;
  const bool all_arrived = eventually(
      [&] {
        arrived = commands_arrived(rig.follower->stats().json) - arrived_before;
        return arrived + slack >= sent;
      },
      30.0);
  const bool starved = rig.follower_events_like("safe_state", "\"starvation\"") > starved_before;
  std::printf("[ figure ] wedged server: %llu of %llu commands the leader sent arrived (%llu let go by its sender)\n",
              static_cast<unsigned long long>(arrived), static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(let_go));
  EXPECT_TRUE(all_arrived) << "commands the leader sent stopped reaching the follower while the server was wedged"
                           << (starved ? ", and it held for want of them" : "");
  if (all_arrived && starved) {
    std::printf("[ note ] wedged server: the follower held for want of commands, though every one sent arrived\n");
  } else if (rig.follower_events_like("safe_state", "\"holding\"") != holds_before) {
    std::printf("[ note ] wedged server: the follower held for another reason meanwhile\n");
  }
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

// The stand-in's counts of one link over every kind but `except`.
std::uint64_t forwarded_other_kinds(const nlohmann::json& stats, const std::string& from, const std::string& to,
                                    int except) {
  std::uint64_t n = 0;
  for (const auto& l : stats.value("links", nlohmann::json::array())) {
    if (l.value("from", "") != from || l.value("to", "") != to) continue;
    if (l["kind"].is_number() && l["kind"] == except) continue;
    n += l.value("forwarded", std::uint64_t{0});
  }
  return n;
}

std::uint64_t inbox_dropped(binding::RecorderHandle& recorder) {
  const auto j = nlohmann::json::parse(recorder.stats(), nullptr, false);
  if (!j.is_object() || !j.contains("inbox")) return 0;
  return j["inbox"].value("dropped", std::uint64_t{0});
}

std::vector<nlohmann::json> jsonl(const std::filesystem::path& file) {
  std::vector<nlohmann::json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

// The recorder's host stops pumping until its inbox has dropped, then pumps
// again: the drops are counted, no row is written twice, and the rows
// missing from the episode are the counted drops and the state frames that
// never reached it.
TEST_F(HostedFailure, ASlowRecorderDropsCountedRowsAndWritesNoneTwice) {
  RigOptions options;
  options.control_hz = 500;
  options.observation_hz = 250;
  Rig rig(place(), "slow", options);
  ASSERT_TRUE(rig.follower->start_recording((rig.out / "follower").string()));
  auto [rec, robot, op] = rig.start_active();
  ASSERT_EQ(rig.state.load(), binding::SafeStateFfi::Active);
  const std::string robot_peer = rig.leader->robot_peer();
  const std::string leader_peer = rig.leader->peer_id();
  op->paused = true;
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(rig.leader->request_episode("start", "slow", std::nullopt));
  op->paused = false;
  ASSERT_TRUE(eventually([&] { return episode_folders(rig.out / "recorder").with_rows >= 1; }, 15.0))
      << "the recorder's copy of the episode never began";

  // Messages a room client's loops let go when they fell behind: the frames
  // that reached this process but never a peer's sink.
  teleop::testing::LogLines lag("off,tarnwick::core::meeting=warn,tarnwick::room_client::message_loop=warn");
  // The stand-in's counts from the stall on.
  const auto before = command({{"cmd", "stats"}, {"reset", true}});
  rec->paused = true;
  const auto paused_at = Clock::now();
  std::uint64_t dropped = 0;
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard g(rig.recorder_mu);
        dropped = inbox_dropped(*rig.recorder);
        return dropped > 0;
      },
      90.0))
      << "the recorder's inbox never overflowed";
  const auto stall = command({{"cmd", "stats"}});
  rec->paused = false;
  std::printf("[ figure ] slow consumer: the inbox dropped after %.3f s unpumped\n", seconds_since(paused_at));
  // The recorder's peer is the robot's other receiver.
  std::string recorder_peer;
  for (const auto& l : stall.value("links", nlohmann::json::array())) {
    if (l.value("from", "") == robot_peer && l.value("to", "") != leader_peer) recorder_peer = l.value("to", "");
  }
  ASSERT_FALSE(recorder_peer.empty());
  // Frames of the few kinds that neither make a row nor label one (the
  // descriptor, pings, pongs) that reached the recorder during the stall.
  const std::uint64_t other_kinds = forwarded_other_kinds(stall, robot_peer, recorder_peer, 2) -
                                    link_count(stall, robot_peer, recorder_peer, 10).forwarded;

  const auto applied_before = rig.follower_events_like("applied", "");
  EXPECT_TRUE(eventually([&] { return rig.follower_events_like("applied", "") >= applied_before + 50; }, 10.0));
  op->paused = true;
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(rig.leader->request_episode("end", "", true));
  op->paused = false;
  std::vector<binding::ClosedEpisodeRecord> closed;
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& c : rig.recorder->take_closed_episodes()) closed.push_back(std::move(c));
        return !closed.empty();
      },
      20.0))
      << "the recorder never closed the episode";
  op->join();
  robot->join();
  rec->join();

  {
    std::lock_guard g(rig.recorder_mu);
    dropped = inbox_dropped(*rig.recorder);
  }
  const auto meta = nlohmann::json::parse(closed.front().meta_json, nullptr, false);
  ASSERT_TRUE(meta.is_object());
  std::set<std::uint64_t> oids;
  std::size_t twice = 0;
  for (const auto& row : jsonl(std::filesystem::path(closed.front().dir) / "observations.jsonl")) {
    twice += !oids.insert(row.value("oid", std::uint64_t{0})).second;
  }
  const auto& quality = meta["quality"];
  const std::uint64_t start = quality.value("start_oid", std::uint64_t{0});
  const std::uint64_t end = quality.value("end_oid", std::uint64_t{0});
  const std::uint64_t span = end >= start ? end - start + 1 : 0;
  const std::uint64_t missing = span > oids.size() ? span - oids.size() : 0;
  const std::uint64_t unlabelled = meta["dropped"].value("unlabeled", std::uint64_t{0});
  // Rows the episode's writer let go when the backlog reached it at once.
  const std::uint64_t writer_dropped = meta["dropped"].value("observations", std::uint64_t{0});
  // State frames the follower sent against those the recorder took in and
  // wrote or set aside: the rest were dropped in its inbox, never arrived,
  // or were sent before it had adopted the robot.
  const auto recorder_stats = nlohmann::json::parse(rig.recorder->stats(), nullptr, false);
  const std::uint64_t sent = report_sum(rig.follower->stats().json, "teleop-control", "observations");
  std::uint64_t taken_in = 0;
  for (const char* key : {"observationsWritten", "obsDroppedBetweenEpisodes", "obsDroppedNoTime", "stateUndecodable"}) {
    taken_in += recorder_stats.value(key, std::uint64_t{0});
  }
  const std::uint64_t not_taken_in = sent > taken_in ? sent - taken_in : 0;
  std::uint64_t lagged = 0;
  for (const auto& line : lag.matching("lagged by ")) {
    lagged += std::strtoull(line.c_str() + line.find("lagged by ") + 10, nullptr, 10);
  }
  // State frames the stand-in did not forward to the recorder.
  const LinkCount state_link = link_count(command({{"cmd", "stats"}}), robot_peer, recorder_peer, 2);
  std::printf("[ figure ] slow consumer: %zu rows of %llu, %llu missing, %llu dropped in the inbox, %llu unlabelled, "
              "%llu state frames lost by the stand-in, %llu messages let go by lagging loops, %llu of %llu state frames sent "
              "not taken in, %llu rows let go by the writer\n",
              oids.size(), static_cast<unsigned long long>(span), static_cast<unsigned long long>(missing),
              static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(unlabelled),
              static_cast<unsigned long long>(state_link.dropped), static_cast<unsigned long long>(lagged),
              static_cast<unsigned long long>(not_taken_in), static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(writer_dropped));
  EXPECT_EQ(twice, 0u) << "a row written twice";
  EXPECT_GT(dropped, 0u);
  EXPECT_GT(missing, 0u) << "the inbox dropped, yet no row is missing";
  // Each missing row is a state frame the inbox dropped, one that never
  // reached the recorder (dropped by the stand-in, let go by a room client's
  // loop that fell behind, or lost by the unreliable lane at the receiver),
  // or a row the episode's writer let go and counted (one row is allowed at
  // an episode's edge, as the whole-room check does). The inbox holds the robot's frames of every kind, so each
  // frame it dropped is a missing row, a row left without its label, or one
  // of the few frames of other kinds.
  EXPECT_LE(missing, not_taken_in + writer_dropped + 1);
  // And the recorder itself says where each one went.
  const std::uint64_t counted = quality.value("rows_lost_in_transit", std::uint64_t{0}) +
                                quality.value("rows_dropped_behind", std::uint64_t{0}) +
                                quality.value("rows_before_open", std::uint64_t{0}) + writer_dropped;
  EXPECT_EQ(missing, counted) << quality.dump();
  EXPECT_LE(dropped, missing + unlabelled + other_kinds);
}

// The leader in a process of its own: the demo's leader role in this test's
// room, streaming for longer than any test waits.
class LeaderProcess : public HostedFailure {
 protected:
  // Starts the leader and waits until the robot is active under it.
  void start_leader(Rig& rig) {
    auto r = leader_.start({TELEOP_DEMO_PROGRAM, "--room", "hosted", "--signaling", server_->http_base(), "--meeting",
                            room_, "--role", "leader", "--seconds", "120", "--out", (rig.out / "leader").string()},
                           {"TARNWICK_TOKEN=test"});
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(eventually([&] { return rig.state.load() == binding::SafeStateFfi::Active; }, kProcessActiveS))
        << "the robot never went active under the leader's process\n"
        << leader_.output() << "\n"
        << leader_.stderr_tail();
    const auto applied = rig.follower_events_like("applied", "");
    ASSERT_TRUE(eventually([&] { return rig.follower_events_like("applied", "") >= applied + 50; }, 10.0));
  }
  // A rig whose arm is the demo's, so that the demo's leader drives it.
  RigOptions options() const {
    RigOptions o;
    o.connect = false;
    o.joints = room_descriptor().joint_count();
    return o;
  }
  // The follower and the recorder of the rig, connected.
  static void connect_robot_side(Rig& rig) {
    ASSERT_TRUE(rig.recorder->connect());
    ASSERT_TRUE(rig.follower->connect());
  }

  testsupport::ChildProcess leader_;
};

// The leader's process is killed mid-stream: the stand-in announces its
// departure, the follower releases the lease and holds with the lease lost,
// the recorder writes the hold, and a second leader can claim the robot.
TEST_F(LeaderProcess, KilledMidStreamTheRobotHoldsAndASecondLeaderClaims) {
  Rig rig(place(), "killed", options());
  connect_robot_side(rig);
  auto rec = rig.recorder_thread();
  auto robot = rig.follower_thread();
  start_leader(rig);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(rig.follower->lease_holder().has_value());
  const std::size_t holds_recorded = rig.recorder_events_like("safe_state", "\"holding\"");
  const std::size_t starvations_before = rig.follower_events_like("safe_state", "\"starvation\"");

  ASSERT_TRUE(leader_.signal(SIGKILL));
  const auto killed_at = Clock::now();
  const auto status = leader_.wait(10s);
  ASSERT_TRUE(status.has_value()) << "the killed leader was not reaped";
  EXPECT_EQ(testsupport::describe_status(*status), "killed by signal 9");
  ASSERT_TRUE(eventually([&] { return rig.follower_events_like("released", "\"holder_left\"") >= 1; }, 15.0))
      << "the follower never heard that the leader left";
  std::printf("[ figure ] killed leader: the follower released its lease %.3f s after the kill\n",
              seconds_since(killed_at));
  EXPECT_FALSE(rig.follower->lease_holder().has_value());
  ASSERT_TRUE(eventually([&] { return rig.state.load() == binding::SafeStateFfi::Holding; }, 5.0));
  // The leader's silence trips the starvation watchdog after its timeout;
  // only a departure heard first leaves the lease's loss as the reason.
  const bool starved_first = rig.follower_events_like("safe_state", "\"starvation\"") > starvations_before;
  if (!starved_first) {
    EXPECT_EQ(rig.follower->reason(), binding::SafeStateReasonFfi::LeaseLost);
  }
  std::printf("[ figure ] killed leader: %s\n", starved_first ? "starvation came before the departure"
                                                                 : "the departure came before starvation");
  EXPECT_TRUE(eventually(
      [&] { return rig.recorder_events_like("safe_state", "\"holding\"") > holds_recorded; }, 15.0))
      << "the recorder wrote no hold";

  // A second leader claims the robot (driving it would first need its
  // operator moved to where the first one left the arm).
  ASSERT_TRUE(rig.leader->connect());
  EXPECT_TRUE(rig.leader->claim_control(15.0)) << "a second leader could not claim the robot";
  EXPECT_TRUE(eventually([&] { return rig.follower->lease_holder() == rig.leader->peer_id(); }, 5.0));
  robot->join();
  rec->join();
}

// The leader's process is stopped: the follower holds for want of commands;
// once it continues the robot resumes under that leader, after a fresh
// claim if its lease lapsed meanwhile.
TEST_F(LeaderProcess, StoppedTheRobotStarvesAndResumesUnderItOnceItContinues) {
  Rig rig(place(), "stopped", options());
  connect_robot_side(rig);
  auto rec = rig.recorder_thread();
  auto robot = rig.follower_thread();
  start_leader(rig);
  if (HasFatalFailure()) return;
  const auto holder = rig.follower->lease_holder();
  ASSERT_TRUE(holder.has_value());

  ASSERT_TRUE(leader_.signal(SIGSTOP));
  const auto stopped_at = Clock::now();
  ASSERT_TRUE(eventually([&] { return rig.state.load() == binding::SafeStateFfi::Holding; }, 15.0));
  std::printf("[ figure ] stopped leader: the follower held after %.3f s\n", seconds_since(stopped_at));
  EXPECT_EQ(rig.follower->reason(), binding::SafeStateReasonFfi::Starvation);

  ASSERT_TRUE(leader_.signal(SIGCONT));
  const auto continued_at = Clock::now();
  ASSERT_TRUE(eventually([&] { return rig.state.load() == binding::SafeStateFfi::Active; }, kProcessActiveS))
      << "the robot did not resume once the leader continued\n"
      << leader_.output() << "\n"
      << leader_.stderr_tail();
  std::printf("[ figure ] stopped leader: active again %.3f s after it continued\n", seconds_since(continued_at));
  EXPECT_EQ(rig.follower->lease_holder(), holder) << "the robot resumed under another leader";
  const auto applied = rig.follower_events_like("applied", "");
  EXPECT_TRUE(eventually([&] { return rig.follower_events_like("applied", "") >= applied + 50; }, 10.0));
  EXPECT_TRUE(leader_.running()) << "the leader's process ended";
  (void)leader_.stop();
  robot->join();
  rec->join();
}

}  // namespace
}  // namespace teleop::demo::rig
