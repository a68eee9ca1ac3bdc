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
#include "scratch.hpp"
#include "image/image.hpp"
#include "protocol/types.hpp"

namespace teleop::demo {

using protocol::FrameKind;
using transport::LoopbackNet;
namespace {

double seconds() { return std::getenv("TELEOP_LONG") ? 10.0 : 1.5; }

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

std::uint64_t of_kind(const std::map<std::uint8_t, std::uint64_t>& m, FrameKind k) {
  auto it = m.find(static_cast<std::uint8_t>(k));
  return it == m.end() ? 0 : it->second;
}

struct Case {
  const char* name;
  const char* order;
  bool host_clock;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Every session directory under `out` read as a user would: each JSON file
// parses to an object, each JSON-lines file to one object per line, each
// JPEG decodes; an actions row's "dt_ms" is an interval, never negative; and
// two cameras' frames of one number are different pictures.
void expect_readable_datasets(const std::filesystem::path& out) {
  std::size_t json_files = 0, rows = 0, jpegs = 0, actions = 0, frame_pairs = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(out)) {
    if (!entry.is_regular_file()) continue;
    const std::filesystem::path& p = entry.path();
    SCOPED_TRACE(p.string());
    std::ifstream in(p, std::ios::binary);
    if (p.extension() == ".json") {
      ++json_files;
      EXPECT_TRUE(nlohmann::json::parse(in, nullptr, false).is_object());
    } else if (p.extension() == ".jsonl") {
      std::string line;
      while (std::getline(in, line)) {
        ++rows;
        const auto row = nlohmann::json::parse(line, nullptr, false);
        ASSERT_TRUE(row.is_object()) << line;
        if (p.filename() != "actions.jsonl") continue;
        ++actions;
        ASSERT_TRUE(row.contains("dt_ms") && row["dt_ms"].is_number()) << line;
        EXPECT_GE(row["dt_ms"].get<double>(), 0.0) << line;
      }
    } else if (p.extension() == ".jpg") {
      ++jpegs;
      auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::istreambuf_iterator<char>(in),
                                                                     std::istreambuf_iterator<char>());
      EXPECT_TRUE(image::jpeg_to_i420(image::FramePixels::jpeg(bytes)).has_value());
      if (p.parent_path().filename() != "cam_front") continue;
      const auto wrist = p.parent_path().parent_path() / "cam_wrist" / p.filename();
      if (!std::filesystem::exists(wrist)) continue;
      ++frame_pairs;
      std::ifstream other(wrist, std::ios::binary);
      EXPECT_FALSE(std::equal(bytes->begin(), bytes->end(), std::istreambuf_iterator<char>(other),
                              std::istreambuf_iterator<char>()))
          << "the front and wrist frames of one number are the same file";
    }
  }
  // Three roles' manifests and summaries, their rows and their cameras.
  EXPECT_GE(json_files, 6u);
  EXPECT_GT(rows, 0u);
  EXPECT_GT(jpegs, 0u);
  EXPECT_GT(actions, 0u);
  EXPECT_GT(frame_pairs, 0u);
}

class Room : public ::testing::TestWithParam<Case> {};

TEST_P(Room, ThreeRolesEndToEnd) {
  const Case c = GetParam();
  Scratch scratch;
  RoomOptions o;
  o.seconds = seconds();
  o.out = scratch.dir;
  o.connect_order = c.order;
  o.host_clock = c.host_clock;
  o.meeting = std::string("room-") + c.name;
  const auto run = run_room(o);
  ASSERT_TRUE(run) << run.error();
  const RoomSummary& s = *run;
  EXPECT_TRUE(s.complete()) << joined(s.problems);
  EXPECT_TRUE(s.rpc_ok);
  EXPECT_TRUE(s.chunk_ok);
  EXPECT_GT(s.commands_sent, 0u);
  EXPECT_GT(s.commands_applied, 0u);
  // Each command is counted once, at its first applying period; chunk rows
  // are not commands. A period count would exceed what the gate took in.
  EXPECT_GT(s.commands_distinct, 0u);
  EXPECT_LE(s.commands_distinct, s.commands_applied);
  EXPECT_LE(s.commands_distinct, s.gate.accepted);
  EXPECT_DOUBLE_EQ(s.latency_budget_ms, 1.05);
  EXPECT_GT(s.observations, 0u);
  EXPECT_GT(s.synced_rows, 0u);
  EXPECT_TRUE(s.latency_p50_ms.has_value());
  // A clean net loses nothing.
  EXPECT_EQ(s.commands_lost, 0u);
  // Every command and chunk the leader numbered is accounted for once at the
  // follower's gate; none came twice, and what was applied never went back.
  EXPECT_EQ(s.gate.accounted(), s.gate.sequenced)
      << "accepted " << s.gate.accepted << " lost " << s.gate.lost << " reordered " << s.gate.reordered
      << " lease " << s.gate.lease << " sender " << s.gate.sender;
  EXPECT_EQ(s.gate.duplicates, 0u);
  EXPECT_EQ(s.applied_backwards, 0u);
  // No queue of any role dropped anything, and every row the leader's
  // joiner emitted reached its host. The recorder's host thread, in a
  // sanitizer build on a loaded machine, may pump slower than two cameras
  // deliver frames: its video inbox (32 frames) may then overflow, counted,
  // and only the plain build holds it to none.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const std::uint64_t tolerated = s.drops.recorder_inbox;
#else
  const std::uint64_t tolerated = 0;
#endif
  EXPECT_EQ(s.drops.total() - tolerated, 0u) << "follower queue " << s.drops.follower_queue << ", leader queue "
                                 << s.drops.leader_queue << ", triggers " << s.drops.leader_triggers
                                 << ", recorder inbox " << s.drops.recorder_inbox << ", writers "
                                 << s.drops.writers.size();
  EXPECT_GT(s.rows_emitted, 0u);
  EXPECT_GE(s.synced_events, s.rows_emitted);
  EXPECT_LE(s.synced_events, s.rows_emitted_by_end);

  // One episode, closed by the follower and by the recorder under its id.
  ASSERT_EQ(s.follower_episodes.size(), 1u);
  ASSERT_EQ(s.recorder_episodes.size(), 1u);
  const EpisodeCheck& e = s.recorder_episodes.front();
  EXPECT_EQ(e.id, s.follower_episodes.front());
  EXPECT_EQ(e.duplicates, 0u);
  EXPECT_EQ(e.dropped, 0u);
  // At most the rows a start passed before it reached the recorder, which
  // counts it late; one row even on a machine that keeps up.
  EXPECT_LE(e.missing, std::max<std::uint64_t>(e.late_start, 1));
  EXPECT_GT(e.images, 0u);

  // Every image a recorder row references exists. A frame serves each row
  // near its instant, so rows reference fewer files than they have
  // references; the images counted are the files written.
  std::ifstream rows(e.dir / "observations.jsonl");
  std::string line;
  std::size_t referenced = 0;
  std::set<std::filesystem::path> files;
  while (std::getline(rows, line)) {
    const auto row = nlohmann::json::parse(line);
    for (const auto& [label, frame] : row["frames"].items()) {
      char file[32];
      std::snprintf(file, sizeof file, "%08llu.jpg", static_cast<unsigned long long>(frame["frame_id"].get<std::uint64_t>()));
      EXPECT_TRUE(std::filesystem::exists(e.dir / ("cam_" + label) / file)) << row;
      files.insert(e.dir / ("cam_" + label) / file);
      ++referenced;
    }
  }
  EXPECT_EQ(referenced, e.image_refs);
  EXPECT_LE(files.size(), e.images);

  // Once both cameras stream, every later row carries both. A row may lack
  // a camera only where that camera captured nothing near the row's instant
  // (a machine too loaded to capture at 30 fps). Under ThreadSanitizer the
  // frames also reach the recorder past its wait, so rows leave without them
  // by design; the check runs in the other builds.
#if !defined(__SANITIZE_THREAD__)
  {
    std::vector<nlohmann::json> all;
    std::map<std::string, std::vector<double>> captured;  // label -> frame instants the rows reference
    {
      std::ifstream again(e.dir / "observations.jsonl");
      while (std::getline(again, line)) {
        all.push_back(nlohmann::json::parse(line));
        for (const auto& [label, frame] : all.back()["frames"].items()) {
          captured[label].push_back(frame["capture_mono"].get<double>());
        }
      }
    }
    const auto near = [&](const std::string& label, double t) {
      for (double at : captured[label]) {
        if (std::fabs(at - t) <= 0.05) return true;  // the recorder's join tolerance
      }
      return false;
    };
    bool both = false;
    std::size_t after = 0;
    for (const auto& row : all) {
      const auto& frames = row["frames"];
      const bool has_both = frames.contains("front") && frames.contains("wrist");
      if (both) {
        ++after;
        for (const char* label : {"front", "wrist"}) {
          if (!frames.contains(label)) {
            EXPECT_FALSE(near(label, row["joint_s"].get<double>())) << "a row lacks " << label << ": " << row;
          }
        }
      }
      both = both || has_both;
    }
    EXPECT_TRUE(both) << "no row ever carried both cameras";
    EXPECT_GT(after, 0u);
  }
#endif

  // The closed-episode queue's meta is the episode's summary on disk.
  {
    const auto meta = nlohmann::json::parse(e.meta_json);
    std::ifstream summary_file(e.dir / "episode.json");
    const auto summary = nlohmann::json::parse(summary_file);
    for (const char* key : {"episode_id", "counts", "dropped", "task", "success"}) {
      EXPECT_EQ(meta.value(key, nlohmann::json()), summary.value(key, nlohmann::json())) << key;
    }
    EXPECT_EQ(meta["episode_id"], e.id);
  }

  // The recorder's events name the episode's start and end once each.
  std::multiset<std::string> kinds;
  for (const auto& session : std::filesystem::directory_iterator(o.out / "recorder")) {
    std::ifstream events(session.path() / "events.jsonl");
    while (std::getline(events, line)) {
      const auto j = nlohmann::json::parse(line);
      kinds.insert(j.value("kind", ""));
    }
  }
  EXPECT_EQ(kinds.count("episode_start"), 1u);
  EXPECT_EQ(kinds.count("episode_end"), 1u);
  // A hold for a lost lease never stands alone: the release the leader asked
  // for, with its "why", comes right before it.
  for (const auto& session : std::filesystem::directory_iterator(o.out / "recorder")) {
    std::ifstream events(session.path() / "events.jsonl");
    nlohmann::json previous = nlohmann::json::object();
    while (std::getline(events, line)) {
      const auto j = nlohmann::json::parse(line);
      if (j.value("kind", "") == "safe_state" && j.value("reason", nlohmann::json()) == "lease_lost") {
        EXPECT_EQ(previous.value("kind", ""), "lease_released") << line;
        EXPECT_EQ(previous.value("why", ""), "released") << line;
      }
      previous = j;
    }
  }

  expect_readable_datasets(o.out);
  // The leader records no actions: none of its observations is a loss.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(o.out / "leader")) {
    if (entry.path().filename() != "episode.json") continue;
    std::ifstream in(entry.path());
    EXPECT_EQ(nlohmann::json::parse(in)["dropped"]["unlabeled"], 0) << entry.path();
  }
  binding::reset_loopback(o.meeting);
}

INSTANTIATE_TEST_SUITE_P(Orders, Room,
                         ::testing::Values(Case{"follower_first", "flr", false}, Case{"recorder_first", "rlf", true}),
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
