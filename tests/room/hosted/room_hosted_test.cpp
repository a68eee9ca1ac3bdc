// Orders/Room.ThreeRolesEndToEnd over the stand-in room with real media:
// the loopback body, run in a room of the suite's stand-in, with the room's
// own reports (its per-link counts and the requests it saw) handed to the
// run for its checks. Then each role run alone, as a process of its own
// would run it. Fewer seconds under the sanitizers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../scratch.hpp"
#include "../three_roles.hpp"
#include "demo/room_parts.hpp"
#include "standin_room.hpp"

namespace teleop::demo {
namespace {

double seconds() {
  if (std::getenv("TELEOP_LONG")) return 10.0;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return 1.0;
#else
  return 2.0;
#endif
}

class Room : public rig::StandinRoom, public ::testing::WithParamInterface<three_roles::Case> {
 protected:
  // This test's room at the suite's stand-in, with its reports.
  HostedRoom hosted() const {
    HostedRoom h;
    h.token = "test";
    h.meeting_id = room_;
    h.signaling_base_url = server_->http_base();
    h.link_stats = []() -> std::optional<nlohmann::json> {
      auto r = server_->command({{"cmd", "stats"}});
      if (!r) return std::nullopt;
      return *r;
    };
    h.room_events = [] { return server_->events(); };
    return h;
  }
};

TEST_P(Room, ThreeRolesEndToEnd) {
  const three_roles::Case c = GetParam();
  Scratch scratch;
  RoomOptions o = three_roles::options_of(c);
  o.seconds = seconds();
  o.out = scratch.dir;
  o.room = RoomKind::hosted;
  o.hosted = hosted();
  three_roles::expect_three_roles_end_to_end(o);
  if (HasFailure()) ADD_FAILURE() << "the stand-in's stderr:\n" << server_->stderr_tail();
}

INSTANTIATE_TEST_SUITE_P(Orders, Room, ::testing::ValuesIn(three_roles::kCases),
                         [](const auto& instance) { return std::string(instance.param.name); });

// The robot's video to the leader and to the recorder held for 2 s, then let
// go at 1.2 times real time, as a room that stalls and catches up slowly: a
// picture that came a ms into the hold leaves at 2000 + a / 1.2 ms, so those
// of the hold's first 8 s come more than 0.6 s late, past the bound and any
// transit, and both count every one of them late rather than show or write
// it. Were the draining backlog taken for the new norm, most would pass.
TEST_F(Room, AHeldVideoBacklogIsCountedLateAsItDrains) {
  Scratch scratch;
  RoomOptions o = three_roles::options_of(three_roles::kCases[0]);
  o.seconds = 16.0;
  o.out = scratch.dir;
  o.room = RoomKind::hosted;
  o.hosted = hosted();
  o.progress_every_s = 2.0;
  bool held = false;
  o.progress = [&](const Progress&) {
    if (held) return;
    std::set<std::string> ours;
    for (const auto& e : room_events("connection")) ours.insert(e.value("peer", ""));
    const auto stats = server_->command({{"cmd", "stats"}});
    if (!stats) return;
    // The robot sends state frames (kind 2) to the leader and the recorder;
    // the leader sends it commands (kind 1).
    std::string robot;
    std::string leader;
    std::set<std::string> to;
    for (const auto& l : stats->value("links", nlohmann::json::array())) {
      const std::string from = l.value("from", "");
      if (!ours.contains(from) || !l["kind"].is_number()) continue;
      if (l["kind"] == 2) {
        robot = from;
        to.insert(l.value("to", ""));
      }
      if (l["kind"] == 1) leader = from;
    }
    if (robot.empty() || leader.empty() || to.size() != 2 || !to.contains(leader)) return;
    for (const auto& peer : to) {
      (void)command({{"cmd", "hold"}, {"from", robot}, {"to", peer}, {"hold_ms", 2000}, {"speed", 1.2}});
    }
    held = true;
  };
  const auto sum = run_room(o);
  ASSERT_TRUE(sum) << sum.error();
  ASSERT_TRUE(held) << "the robot's video was never held";
  std::printf("[ figure ] held video: leader %llu late, recorder %llu late, glass to glass p95 %.1f ms\n",
              static_cast<unsigned long long>(sum->drops.leader_late),
              static_cast<unsigned long long>(sum->drops.recorder_late), sum->glass_p95_ms.value_or(-1.0));
  // Two cameras at kCameraFps: half their pictures of those 8 s leaves room
  // for a camera that fell behind on a loaded machine.
  const std::uint64_t surely_late = 8 * 2 * kCameraFps / 2;
  EXPECT_GE(sum->drops.leader_late, surely_late);
  EXPECT_GE(sum->drops.recorder_late, surely_late);
  const std::vector<std::string> problems = three_roles::problems_of(*sum, true);
  EXPECT_TRUE(problems.empty()) << three_roles::joined(problems);
  if (HasFailure()) ADD_FAILURE() << "the stand-in's stderr:\n" << server_->stderr_tail();
}

// A token no printed word contains by chance.
constexpr std::string_view kToken = "tok-5c1e9a7d";

bool says(const RoomOptions& o, const RoomSummary& s, std::string_view text) {
  std::string all = heading(o) + "\n";
  for (const auto& l : summary_lines(o, s)) all += l + "\n";
  for (const auto& p : s.problems) all += p + "\n";
  return all.find(text) != std::string::npos;
}

class RoleAlone : public rig::StandinRoom {
 protected:
  RoomOptions alone(Role role, const std::filesystem::path& out) const {
    RoomOptions o;
    o.room = RoomKind::hosted;
    o.role = role;
    o.seconds = seconds();
    o.out = out;
    o.hosted.token = std::string(kToken);
    o.hosted.meeting_id = room_;
    o.hosted.signaling_base_url = server_->http_base();
    return o;
  }
};

// The three roles as three runs of their own, as three processes would run
// them: none is told a phase, each follows what it sees in the room and
// reaches its goal; the episode the follower closed is the one the
// recorder closed.
TEST_F(RoleAlone, EachRoleReachesItsGoalOnWhatItSees) {
  Scratch scratch;
  std::array<std::optional<std::expected<RoomSummary, std::string>>, 3> runs;
  const std::array<Role, 3> roles{Role::recorder, Role::follower, Role::leader};
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < roles.size(); ++k) {
    threads.emplace_back([&, k] { runs[k] = run_room(alone(roles[k], scratch.dir)); });
  }
  for (auto& t : threads) t.join();
  for (std::size_t k = 0; k < roles.size(); ++k) {
    ASSERT_TRUE(runs[k].has_value());
    ASSERT_TRUE(*runs[k]) << runs[k]->error();
    const RoomSummary& s = **runs[k];
    const RoomOptions o = alone(roles[k], scratch.dir);
    EXPECT_TRUE(s.complete()) << heading(o) << "\n" << three_roles::joined(s.problems);
    EXPECT_FALSE(says(o, s, kToken)) << "the token was printed";
    // Only the role's own folder is kept.
    EXPECT_EQ(s.dirs.size(), 1u);
  }
  const RoomSummary& recorder = **runs[0];
  const RoomSummary& follower = **runs[1];
  const RoomSummary& leader = **runs[2];
  EXPECT_TRUE(follower.follower_active);
  EXPECT_TRUE(leader.leader_granted);
  EXPECT_TRUE(recorder.recorder_closed);
  EXPECT_GT(leader.commands_sent, 0u);
  EXPECT_GT(follower.commands_distinct, 0u);
  EXPECT_TRUE(leader.rpc_ok);
  EXPECT_EQ(leader.cameras_named, (std::set<std::string>{"front", "wrist"}));
  ASSERT_EQ(follower.follower_episodes.size(), 1u);
  ASSERT_EQ(recorder.recorder_episodes.size(), 1u);
  EXPECT_EQ(recorder.recorder_episodes.front().id, follower.follower_episodes.front());
  EXPECT_EQ(recorder.recorder_episodes.front().duplicates, 0u);
  EXPECT_GT(recorder.recorder_episodes.front().rows, 0u);
}

// A role alone in a room nobody else joins never reaches its goal: it gives
// up after its wait, says why, and its run is not complete.
TEST_F(RoleAlone, ARoleWhoseRoomStaysEmptyGivesUpAndSaysWhy) {
  struct Case {
    Role role;
    const char* why;
  };
  for (const Case c : {Case{Role::follower, "the follower was never active"},
                       Case{Role::leader, "the leader never had the robot's state"},
                       Case{Role::recorder, "the recorder closed no episode"}}) {
    take_room();  // a room of its own, empty
    Scratch scratch;
    RoomOptions o = alone(c.role, scratch.dir);
    o.role_wait_s = 1.0;
    o.seconds = 0.5;
    const auto run = run_room(o);
    ASSERT_TRUE(run) << run.error();
    SCOPED_TRACE(heading(o));
    EXPECT_FALSE(run->complete());
    EXPECT_NE(three_roles::joined(run->problems).find(c.why), std::string::npos) << three_roles::joined(run->problems);
    EXPECT_FALSE(run->follower_active || run->leader_granted || run->recorder_closed);
    EXPECT_FALSE(says(o, *run, kToken)) << "the token was printed";
  }
}

// The recorder's missing rows over a hosted room, as the three roles' run
// checks them: each missing row must be counted by the recorder where it was
// lost (on the way, dropped falling behind, passed before the episode
// opened there, dropped by its writer). A loaded receiver's losses are
// sequence gaps it counts, so no share of the episode is allowed uncounted,
// and a count above the rows missing is as wrong as one below.
TEST(HostedRecorderRows, MissingRowsAreTheRecordersCountedLosses) {
  struct Case {
    const char* name;
    std::uint64_t missing;  // of 100 rows, after the first five
    std::uint64_t transit, behind, before_open, writer;
    std::optional<std::uint64_t> dropped_by_room;
    bool complete;
  };
  for (const Case& c : {
           Case{"nothing missing", 0, 0, 0, 0, 0, 0, true},
           Case{"a loaded receiver's gaps, counted", 12, 12, 0, 0, 0, 0, true},
           Case{"counted at every place", 30, 10, 12, 5, 3, 4, true},
           Case{"missing uncounted", 12, 0, 0, 0, 0, 0, false},
           Case{"half the episode, the room's drops aside", 50, 0, 0, 0, 0, 40, false},
           Case{"more counted than missing", 5, 8, 0, 0, 0, 0, false},
           Case{"the room's counts unknown", 12, 12, 0, 0, 0, std::nullopt, true},
       }) {
    SCOPED_TRACE(c.name);
    Scratch scratch;
    const auto dir = scratch.dir / "ep-1";
    std::filesystem::create_directories(dir);
    const nlohmann::json meta = {{"episode_id", "ep-1"},
                                 {"quality",
                                  {{"start_oid", 1},
                                   {"end_oid", 100},
                                   {"rows_lost_in_transit", c.transit},
                                   {"rows_dropped_behind", c.behind},
                                   {"rows_before_open", c.before_open}}},
                                 {"counts", {{"images", 0}}},
                                 {"dropped", {{"observations", c.writer}}}};
    std::ofstream(dir / "episode.json") << meta.dump();
    {
      std::ofstream rows(dir / "observations.jsonl");
      for (std::uint64_t oid = 1; oid <= 100; ++oid) {
        if (oid > 5 && oid <= 5 + c.missing) continue;
        rows << nlohmann::json{{"oid", oid}, {"frames", nlohmann::json::object()}}.dump() << "\n";
      }
    }
    RoomSummary sum;
    const std::optional<std::uint64_t> before_room =
        c.dropped_by_room ? std::optional<std::uint64_t>(0) : std::nullopt;
    check_episodes({binding::ClosedEpisodeRecord{dir.string(), meta.dump()}}, c.dropped_by_room, sum, false,
                   before_room);
    ASSERT_EQ(sum.recorder_episodes.size(), 1u);
    const EpisodeCheck& e = sum.recorder_episodes.front();
    EXPECT_EQ(e.missing, c.missing);
    EXPECT_EQ(e.counted_losses(), c.transit + c.behind + c.before_open + c.writer);
    EXPECT_EQ(e.complete, c.complete) << three_roles::joined(sum.problems);
    EXPECT_EQ(sum.complete(), c.complete) << three_roles::joined(sum.problems);
  }
}

// Each peer's leave as the room saw it: its camera producers closed, then
// one close, last of its leave requests. A publish may still follow the
// close, as a publish task already running reaches the signalling client
// until the close exchange ends; a second close or a producer closed after
// it may not.
TEST(HostedLeave, OneCloseLastOfTheLeaveRequestsAndAPublishMayFollowIt) {
  struct Case {
    const char* name;
    std::vector<std::string> follower;  // its requests, in order
    const char* problem;                // nullptr: none
  };
  const std::string cam = "closeProducer";
  for (const Case& c : {
           Case{"a publish after the close", {"pubsubPublish", cam, cam, "close", "pubsubPublish"}, nullptr},
           Case{"a publish before the close", {cam, "pubsubPublish", cam, "close"}, nullptr},
           Case{"a producer closed after the close", {cam, "close", cam}, "the follower sent closeProducer after its close"},
           Case{"two closes", {cam, cam, "close", "close"}, "the follower sent close after its close"},
           Case{"no close", {cam, cam, "pubsubPublish"}, "the room saw no close from the follower"},
       }) {
    SCOPED_TRACE(c.name);
    std::vector<nlohmann::json> events;
    const auto request = [&](const std::string& peer, const std::string& method) {
      events.push_back({{"event", "frame"},
                        {"room", "m"},
                        {"peer", peer},
                        {"raw", nlohmann::json{{"request", true}, {"method", method}, {"id", events.size()}}.dump()}});
    };
    request("L", "close");
    for (const auto& method : c.follower) request("F", method);
    request("R", "close");
    RoomOptions o;
    o.room = RoomKind::hosted;
    o.hosted.meeting_id = "m";
    o.hosted.room_events = [events] { return events; };
    RoomSummary sum;
    sum.leader_peer = "L";
    sum.robot_peer = "F";
    sum.recorder_peer = "R";
    for (const auto& camera : room_follower_settings(false).cameras) sum.cameras_named.insert(camera.label);
    sum.rows_every_camera = 1;
    check_hosted(o, sum);
    if (c.problem) {
      EXPECT_NE(three_roles::joined(sum.problems).find(c.problem), std::string::npos)
          << three_roles::joined(sum.problems);
    } else {
      EXPECT_TRUE(sum.complete()) << three_roles::joined(sum.problems);
    }
  }
}

}  // namespace
}  // namespace teleop::demo
