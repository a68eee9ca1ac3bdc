// A follower, a leader and a recorder, each through its handle on its own
// thread, in one loopback room for a second or two: every command the
// leader sent is accounted for at the follower, the episode the follower
// closed is the recorder's under the same id with every observation from
// its start to its end, and every session directory is complete; also with
// the net dropping, duplicating and holding back payloads.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "binding/session.hpp"
#include "demo/room.hpp"
#include "protocol/types.hpp"
#include "scratch.hpp"
#include "../support/log_capture.hpp"
#include "three_roles.hpp"

namespace teleop::demo {

using protocol::FrameKind;
using transport::LoopbackNet;
namespace {

double seconds() { return std::getenv("TELEOP_LONG") ? 10.0 : 1.5; }

using three_roles::joined;

std::uint64_t of_kind(const std::map<std::uint8_t, std::uint64_t>& m, FrameKind k) {
  auto it = m.find(static_cast<std::uint8_t>(k));
  return it == m.end() ? 0 : it->second;
}

class Room : public ::testing::TestWithParam<three_roles::Case> {};

TEST_P(Room, ThreeRolesEndToEnd) {
  const three_roles::Case c = GetParam();
  Scratch scratch;
  RoomOptions o = three_roles::options_of(c);
  o.seconds = seconds();
  o.out = scratch.dir;
  o.meeting = std::string("room-") + c.name;
  three_roles::expect_three_roles_end_to_end(o);
  binding::reset_loopback(o.meeting);
}

INSTANTIATE_TEST_SUITE_P(Orders, Room, ::testing::ValuesIn(three_roles::kCases),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST(RoomDamage, LossesMatchWhatTheNetDid) {
  Scratch scratch;
  RoomOptions o;
  o.seconds = seconds();
  o.out = scratch.dir;
  o.meeting = "room-damage";
  o.damage = LoopbackNet::Damage{7, 11, 13};
  const auto run = run_room(o);
  ASSERT_TRUE(run) << run.error();
  const RoomSummary& s = *run;
  EXPECT_TRUE(s.complete()) << joined(s.problems);
  auto net = binding::session::registered_net(o.meeting);
  ASSERT_TRUE(net);
  // Commands the net dropped on the leader's link are the follower's losses
  // (a held one left at the end is counted lost by neither side). The gate
  // counts a loss when a later command shows the gap, so it can count none
  // before the first command it sees or after the last: one at each end.
  const std::uint64_t dropped_commands = of_kind(net->dropped(s.leader_peer, s.robot_peer), FrameKind::Command);
  EXPECT_GT(dropped_commands, 0u);
  EXPECT_GE(s.commands_lost + 2, dropped_commands);
  EXPECT_LE(s.commands_lost, dropped_commands + 1);
  ASSERT_EQ(s.recorder_episodes.size(), 1u);
  const EpisodeCheck& e = s.recorder_episodes.front();
  EXPECT_EQ(e.duplicates, 0u) << "an observation written twice";
  EXPECT_LE(e.missing, e.lost_on_link + std::max<std::uint64_t>(e.late_start, 1));
  EXPECT_EQ(e.missing, e.counted_losses());
  // Each command the leader numbered is accepted, rejected once or lost; a
  // held one the net still keeps at the end is counted by neither side, nor
  // is a loss at either end.
  const std::size_t held = net->held_count(s.leader_peer, s.robot_peer);
  EXPECT_LE(s.gate.accounted(), s.gate.sequenced);
  EXPECT_GE(s.gate.accounted() + held + 2, s.gate.sequenced)
      << "accepted " << s.gate.accepted << " lost " << s.gate.lost << " reordered " << s.gate.reordered << " lease "
      << s.gate.lease << " held " << held << " dropped " << dropped_commands;
  // The net duplicated and held back commands: each copy and each late one
  // was refused, never applied twice or out of order.
  EXPECT_GT(s.gate.duplicates, 0u);
  EXPECT_GT(s.gate.reordered, 0u);
  EXPECT_EQ(s.applied_backwards, 0u);
  binding::reset_loopback(o.meeting);
}

// Whatever the net does to the payloads, every state frame the robot sent
// in the episode is a row of the recorder's or counted where it was lost,
// and every command the leader sent is applied, overtaken, lost, stale or
// refused, each counted.
TEST(RoomDamage, EveryRowAndCommandIsWrittenOrCounted) {
  struct Case {
    const char* name;
    LoopbackNet::Damage damage;
  };
  for (const Case& c : {Case{"drop", {5, 0, 0}}, Case{"duplicate", {0, 3, 0}}, Case{"hold", {0, 0, 4}},
                        Case{"all three", {6, 5, 4}}}) {
    SCOPED_TRACE(c.name);
    Scratch scratch;
    RoomOptions o;
    o.seconds = seconds();
    o.out = scratch.dir;
    o.meeting = std::string("room-counts-") + c.name;
    o.damage = c.damage;
    const auto run = run_room(o);
    ASSERT_TRUE(run) << run.error();
    const RoomSummary& s = *run;
    EXPECT_TRUE(s.complete()) << joined(s.problems);
    ASSERT_EQ(s.recorder_episodes.size(), 1u);
    const EpisodeCheck& e = s.recorder_episodes.front();
    EXPECT_EQ(e.duplicates, 0u);
    EXPECT_GT(e.rows, 0u);
    EXPECT_EQ(e.missing, e.counted_losses())
        << "rows " << e.rows << ", lost on the way " << e.lost_in_transit << ", dropped behind " << e.dropped_behind
        << ", before the episode opened " << e.before_open << ", by the writer " << e.writer_rows_dropped;
    // The recorder lost no more on the way than the net dropped or holds.
    EXPECT_LE(e.lost_in_transit, e.lost_on_link + s.drops.recorder_inbox);

    // The one action chunk shares the commands' numbering: a lost chunk is
    // a counted loss too, so the counts may exceed the commands by it.
    const CommandSplit split = split_commands(s);
    const std::uint64_t counted = split.applied + split.overtaken + split.lost + split.stale + split.refused;
    EXPECT_GE(counted, split.sent) << command_split(s);
    EXPECT_LE(counted, split.sent + split.chunks) << command_split(s);
    if (c.damage.drop_every != 0) {
      EXPECT_GT(split.lost, 0u);
    }
    if (c.damage.reorder_every != 0) {
      EXPECT_GT(split.refused, 0u);
    }
    binding::reset_loopback(o.meeting);
  }
}

// Asked for debug lines, a run tells when each role connected, who held
// the arm and when that ended, and each episode's start and end: what a
// user reads to learn why a claim ended.
TEST(RoomLog, DebugTellsConnectsLeasesAndEpisodes) {
  teleop::testing::LogLines log("off,tarnwick_teleop=debug", util::log::kTeleop);
  Scratch scratch;
  RoomOptions o;
  o.seconds = 1.0;
  o.out = scratch.dir;
  o.meeting = "room-log";
  const auto run = run_room(o);
  ASSERT_TRUE(run) << run.error();
  std::string all;
  for (const auto& l : log.lines()) all += l.text + "\n";
  for (const char* said : {"follower: connected", "leader: connected", "recorder: connected",
                           "follower: lease granted to", "follower: lease released (released)", "leader: lease",
                           "follower: episode", "recorder: episode", "leader: the robot answered an episode request"}) {
    EXPECT_FALSE(log.matching(said).empty()) << said << " in\n" << all;
  }
  ASSERT_EQ(run->follower_episodes.size(), 1u);
  const std::string episode = run->follower_episodes.front();
  EXPECT_FALSE(log.matching("follower: episode " + episode + " started").empty()) << all;
  EXPECT_FALSE(log.matching("follower: episode " + episode + " ended").empty()) << all;
  binding::reset_loopback(o.meeting);
}

// The benchmark's room without recording: the script still runs and its
// commands are timed, but neither the follower nor the leader keeps a
// session and no episode opens, so the recorder writes no row.
TEST(RoomWithoutRecording, CommandsAreTimedAndNoSessionIsKept) {
  Scratch scratch;
  RoomOptions o;
  o.seconds = seconds();
  o.out = scratch.dir;
  o.meeting = "room-unrecorded";
  o.record = false;
  const auto run = run_room(o);
  ASSERT_TRUE(run) << run.error();
  const RoomSummary& s = *run;
  EXPECT_TRUE(s.complete()) << joined(s.problems);
  EXPECT_TRUE(s.latency_p50_ms.has_value());
  EXPECT_GT(s.commands_distinct, 0u);
  EXPECT_TRUE(s.follower_episodes.empty());
  EXPECT_TRUE(s.recorder_episodes.empty());
  EXPECT_TRUE(std::filesystem::is_empty(o.out / "follower"));
  EXPECT_TRUE(std::filesystem::is_empty(o.out / "leader"));
  binding::reset_loopback(o.meeting);
}

// Episodes live under "episodes/<id>" of their session: one without its
// summary makes the run incomplete, and the summaries' drops are read.
TEST(RoomDirectories, AnEpisodeWithoutItsSummaryIsNamedAndDropsAreSummed) {
  Scratch scratch;
  const auto session = scratch.dir / "follower" / "20260101-000000";
  std::filesystem::create_directories(session / "episodes" / "aa");
  std::filesystem::create_directories(session / "episodes" / "bb");
  std::ofstream(session / "manifest.json") << "{}";
  std::ofstream(session / "episodes" / "aa" / "observations.jsonl") << "";
  std::ofstream(session / "episodes" / "bb" / "observations.jsonl") << "";
  std::ofstream(session / "episodes" / "bb" / "episode.json")
      << R"({"dropped":{"images":2,"observations":0,"structure":1,"unlabeled":3}})";
  std::vector<std::string> problems;
  RoomSummary::Drops drops;
  check_session_root(scratch.dir / "follower", "follower", problems, drops);
  ASSERT_EQ(problems.size(), 1u) << joined(problems);
  EXPECT_NE(problems[0].find("aa"), std::string::npos) << problems[0];
  EXPECT_EQ(drops.writers, (std::map<std::string, std::uint64_t>{{"follower images", 2}, {"follower structure", 1}}));
  EXPECT_EQ(drops.unlabelled, (std::map<std::string, std::uint64_t>{{"follower unlabeled", 3}}));
  EXPECT_EQ(drops.total(), 3u);
}

TEST(RoomOptionsRefused, BeforeAnyThreadStarts) {
  Scratch scratch;
  struct Bad {
    double seconds;
    const char* order;
    const char* names;
  };
  for (const Bad& b : {Bad{0.0, "flr", "--seconds"}, Bad{-1.0, "flr", "--seconds"}, Bad{0.1, "flr", "--seconds"},
                       Bad{std::nan(""), "flr", "--seconds"}, Bad{2.0, "ff", "--connect-order"},
                       Bad{2.0, "flrx", "--connect-order"}, Bad{2.0, "", "--connect-order"}}) {
    RoomOptions o;
    o.seconds = b.seconds;
    o.connect_order = b.order;
    o.out = scratch.dir;
    const auto why = refusal(o);
    ASSERT_TRUE(why) << b.seconds << " " << b.order;
    EXPECT_NE(why->find(b.names), std::string::npos) << *why;
    EXPECT_FALSE(run_room(o));
  }
  // An output folder that cannot be created: a file stands in its way.
  std::filesystem::create_directories(scratch.dir);
  std::ofstream(scratch.dir / "taken") << "x";
  RoomOptions o;
  o.out = scratch.dir / "taken";
  const auto run = run_room(o);
  ASSERT_FALSE(run);
  EXPECT_NE(run.error().find("cannot create the output folder"), std::string::npos) << run.error();
  EXPECT_FALSE(std::filesystem::exists(scratch.dir / "taken" / "follower"));
}

}  // namespace
}  // namespace teleop::demo
