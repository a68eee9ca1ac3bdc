#pragma once
// One body for Orders/Room.ThreeRolesEndToEnd over either room: a follower,
// a leader and a recorder, each through its handle on its own thread, for a
// second or two. Every command the leader sent is accounted for at the
// follower, the episode the follower closed is the recorder's under the
// same id with every observation from its start to its end, and every
// session directory is complete. Over a hosted room the same invariants
// hold with what a real link may lose counted, and the room's own checks
// are added: the leader was offered both cameras by label with their
// capture instants, every peer's leave reached the room in order, and the
// follower's link figures and track statistics are filled.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "demo/room.hpp"
#include "image/image.hpp"

namespace teleop::demo::three_roles {

struct Case {
  const char* name;
  const char* order;
  bool host_clock;
};

inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Both connect orders, one with host clocks.
inline const Case kCases[] = {Case{"follower_first", "flr", false}, Case{"recorder_first", "rlf", true}};

inline std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

// Every session directory under `out` read as a user would: each JSON file
// parses to an object, each JSON-lines file to one object per line, each
// JPEG decodes; an actions row's "dt_ms" is an interval, never negative; and
// two cameras' frames of one number are different pictures. Where the
// pictures may reach no row (`pictures_optional`, see below) the pairs are
// printed, not required.
inline void expect_readable_datasets(const std::filesystem::path& out, bool pictures_optional) {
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
  if (!pictures_optional) {
    EXPECT_GT(frame_pairs, 0u);
  } else {
    std::printf("pairs of camera frames of one number: %zu\n", frame_pairs);
  }
}

// The three copies of the robot's observations carry its session clock:
// in every role's rows a capture's wall time and its monotonic time differ
// by the robot's one wall-clock-at-zero, and the recorder's copy of an
// observation carries the robot's instant for it. A copy counted from the
// robot's connect instead is off by the robot's clock reading there (tens
// of milliseconds, or the host's instant with host clocks). The recorder
// rebuilds a row's capture instants from the state frame's whole
// microseconds and the announced epoch, a frame's or, in a row without
// one, the reading's: its text is the robot's, digit for digit, in every
// row (a microsecond lost on the way showed in every row with a frame, and
// in many of those without). Where the pictures may reach no row of
// the recorder (`pictures_optional`) the rows with pictures are counted and
// printed, not required; a robot without `cameras` has none, and the leader
// no rows. Roles that recorded nothing under `out` are left out.
inline void expect_copies_on_the_robots_clock(const std::filesystem::path& out, bool pictures_optional,
                                              bool cameras = true) {
  // role -> oid -> capture_mono; role -> wall minus monotonic, per capture
  std::map<std::string, std::map<std::uint64_t, double>> mono;
  // role -> oid -> the row's capture instants and joint time, as written
  std::map<std::string, std::map<std::uint64_t, std::string>> instants;
  std::map<std::string, std::vector<double>> offsets;
  // role -> the oids of its rows with a frame
  std::map<std::string, std::set<std::uint64_t>> pictured;
  for (const char* role : {"follower", "leader", "recorder"}) {
    if (!std::filesystem::exists(out / role)) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(out / role)) {
      if (entry.path().filename() != "observations.jsonl") continue;
      std::ifstream in(entry.path());
      std::string line;
      while (std::getline(in, line)) {
        const auto row = nlohmann::json::parse(line);
        const auto oid = row["oid"].get<std::uint64_t>();
        mono[role][oid] = row["capture_mono"].get<double>();
        instants[role][oid] = nlohmann::json{{"capture_mono", row["capture_mono"]},
                                             {"capture_ts", row["capture_ts"]},
                                             {"joint_s", row["joint_s"]}}
                                  .dump();
        offsets[role].push_back(row["capture_ts"].get<double>() - 1000.0 * row["capture_mono"].get<double>());
        if (!row["frames"].empty()) pictured[role].insert(oid);
        for (const auto& [label, frame] : row["frames"].items()) {
          offsets[role].push_back(frame["capture_ts"].get<double>() - 1000.0 * frame["capture_mono"].get<double>());
        }
      }
    }
  }
  ASSERT_FALSE(offsets["follower"].empty());
  const double zero = offsets["follower"].front();
  for (const auto& [role, list] : offsets) {
    ASSERT_FALSE(list.empty()) << role;
    for (double o : list) {
      // capture_ts has one decimal (0.05 ms of rounding in each of the two
      // offsets), capture_mono six: 0.2 ms covers them with room to spare.
      ASSERT_NEAR(o, zero, 0.2) << role << ": wall minus monotonic capture time, in ms";
    }
  }
  if (!cameras) {
    EXPECT_TRUE(pictured.empty()) << "a robot without cameras wrote a row with a frame";
    EXPECT_FALSE(mono.contains("leader")) << "the leader wrote rows of a robot without cameras";
  }
  std::size_t shared = 0;
  std::size_t shared_pictured = 0;
  for (const auto& [oid, t] : mono["recorder"]) {
    const auto it = mono["follower"].find(oid);
    if (it == mono["follower"].end()) continue;
    ++shared;
    shared_pictured += pictured["recorder"].contains(oid);
    EXPECT_NEAR(t, it->second, 1e-5) << "observation " << oid;
    EXPECT_EQ(instants["recorder"][oid], instants["follower"][oid]) << "observation " << oid;
  }
  EXPECT_GT(shared, 0u);
  if (cameras && !pictures_optional) {
    EXPECT_GT(shared_pictured, 0u);
  } else if (cameras) {
    std::printf("recorder observations with pictures, shared with the robot's copy: %zu\n", shared_pictured);
  }
}

// The options of a case; the caller adds its room, its output folder and
// its seconds.
inline RoomOptions options_of(const Case& c) {
  RoomOptions o;
  o.connect_order = c.order;
  o.host_clock = c.host_clock;
  return o;
}

// Under ThreadSanitizer over a real link the video decoders deliver frames
// past the joiners' waits (see the rows below): then no row may carry a
// picture, or every camera at the leader. That is a figure, printed, not a
// problem of the run, and the checks that need a picture print what they
// found.
inline bool pictures_may_all_come_late(bool hosted) {
#if defined(__SANITIZE_THREAD__)
  return hosted;
#else
  (void)hosted;
  return false;
#endif
}

// The run's problems, less a row without every camera where pictures may all
// come late.
inline std::vector<std::string> problems_of(const RoomSummary& s, bool hosted) {
  constexpr std::string_view kNoCameraRow = "no synced row carried every camera at its capture instant";
  std::vector<std::string> problems;
  for (const auto& p : s.problems) {
    if (!pictures_may_all_come_late(hosted) || p != kNoCameraRow) problems.push_back(p);
  }
  return problems;
}

// Runs the script in the options' room and checks what it left.
inline void expect_three_roles_end_to_end(const RoomOptions& o) {
  const auto run = run_room(o);
  ASSERT_TRUE(run) << run.error();
  const RoomSummary& s = *run;
  const bool hosted = o.room == RoomKind::hosted;
  const bool pictures_optional = pictures_may_all_come_late(hosted);
  const std::vector<std::string> problems = problems_of(s, hosted);
  EXPECT_TRUE(problems.empty()) << joined(problems);
  if (pictures_optional) {
    std::printf("rows with every camera at the leader: %llu\n", static_cast<unsigned long long>(s.rows_every_camera));
  }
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
  if (!hosted) {
    // A clean net loses nothing.
    EXPECT_EQ(s.commands_lost, 0u);
    // Every command and chunk the leader numbered is accounted for once at
    // the follower's gate.
    EXPECT_EQ(s.gate.accounted(), s.gate.sequenced)
        << "accepted " << s.gate.accepted << " lost " << s.gate.lost << " reordered " << s.gate.reordered
        << " lease " << s.gate.lease << " sender " << s.gate.sender;
    // And every command sent was applied, overtaken, lost, stale or refused.
    const CommandSplit split = split_commands(s);
    EXPECT_EQ(split.applied + split.overtaken + split.lost + split.stale + split.refused, split.sent)
        << command_split(s);
  } else {
    // Over a real link an unreliable command can be lost at a loaded
    // receiver, counted as a gap only once a later command shows it; the
    // release travels on the reliable lane and can overtake the last
    // commands, which then come from a peer no longer holding the lease and
    // are refused as such, with its heartbeats. A machine loaded enough
    // loses a run of the last commands that no count shows: the gate never
    // takes in more than was numbered, and what it did not account for is
    // printed.
    EXPECT_LE(s.gate.accounted(), s.gate.sequenced)
        << "accepted " << s.gate.accepted << " lost " << s.gate.lost << " reordered " << s.gate.reordered
        << " lease " << s.gate.lease << " sender " << s.gate.sender;
    std::printf("commands numbered %llu, accounted at the gate %llu (lost %llu), refused from a non-holder %llu\n",
                static_cast<unsigned long long>(s.gate.sequenced), static_cast<unsigned long long>(s.gate.accounted()),
                static_cast<unsigned long long>(s.gate.lost), static_cast<unsigned long long>(s.gate.sender));
  }
  // None came twice, and what was applied never went back.
  EXPECT_EQ(s.gate.duplicates, 0u);
  EXPECT_EQ(s.applied_backwards, 0u);
  // No queue of any role dropped anything, and every row the leader's
  // joiner emitted reached its host. The recorder's host thread, in a
  // sanitizer build on a loaded machine, may pump slower than two cameras
  // deliver frames: its video inbox (32 frames) may then overflow, counted,
  // and only the plain build holds it to none.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  std::uint64_t tolerated = s.drops.recorder_inbox;
#else
  std::uint64_t tolerated = 0;
#endif
  // A picture that reached the leader or the recorder past the lateness
  // bound is dropped by design and counted; a loaded machine's stall makes
  // one, not a fault.
  tolerated += s.drops.leader_late;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  tolerated += s.drops.recorder_late;
#endif
  // Over a real link a state frame can reach a recorder seconds after the
  // camera frames it pairs with, whose pixels are released by then: the
  // image is lost, counted, and checked against the files below.
  if (hosted) {
    for (const auto& [key, count] : s.drops.writers) {
      if (key.ends_with(" images")) tolerated += count;
    }
  }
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
  EXPECT_EQ(e.dropped - (hosted ? e.images_lost : 0), 0u);
  // Every row from the start to the end is in the file or counted by the
  // recorder where it was lost, over either room.
  EXPECT_EQ(e.missing, e.counted_losses())
      << "rows " << e.rows << ", lost on the way " << e.lost_in_transit << ", dropped behind " << e.dropped_behind
      << ", before the episode opened " << e.before_open << ", by the writer " << e.writer_rows_dropped;
  if (!hosted) {
    // A sound net loses no state frame; at most the rows a start passed
    // before it reached the recorder, one row even on a machine that keeps
    // up.
    EXPECT_EQ(e.lost_in_transit, 0u);
    EXPECT_LE(e.missing, std::max<std::uint64_t>(e.late_start, 1));
  } else {
    EXPECT_TRUE(e.link_counted) << "the room's link counts or the follower's sends were not known";
    std::printf("recorder episode: %llu rows, %llu missing: %llu lost on the way, %llu dropped behind, %llu before "
                "it opened; the room dropped %llu, never saw %llu\n",
                static_cast<unsigned long long>(e.rows), static_cast<unsigned long long>(e.missing),
                static_cast<unsigned long long>(e.lost_in_transit), static_cast<unsigned long long>(e.dropped_behind),
                static_cast<unsigned long long>(e.before_open), static_cast<unsigned long long>(e.lost_on_link),
                static_cast<unsigned long long>(e.lost_before_room));
  }
  // The recorder's copy of the episode holds only rows of the robot's own
  // copy, from the same first row unless its start reached the recorder
  // late (counted) or a row was lost on the way: a reader of either copy
  // sees the same episode.
  {
    std::vector<std::uint64_t> robot_rows;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(o.out / "follower")) {
      if (!entry.is_directory() || entry.path().filename() != e.id) continue;
      std::ifstream in(entry.path() / "observations.jsonl");
      std::string row_line;
      while (std::getline(in, row_line)) robot_rows.push_back(nlohmann::json::parse(row_line).value("oid", std::uint64_t{0}));
    }
    ASSERT_FALSE(robot_rows.empty()) << "the robot's copy of episode " << e.id;
    const std::set<std::uint64_t> robot_set(robot_rows.begin(), robot_rows.end());
    std::vector<std::uint64_t> recorder_rows;
    {
      std::ifstream in(e.dir / "observations.jsonl");
      std::string row_line;
      while (std::getline(in, row_line)) recorder_rows.push_back(nlohmann::json::parse(row_line).value("oid", std::uint64_t{0}));
    }
    for (const std::uint64_t oid : recorder_rows) {
      EXPECT_TRUE(robot_set.count(oid)) << "row " << oid << " is in the recorder's copy only; the robot's holds "
                                        << robot_rows.front() << ".." << robot_rows.back();
    }
    // Over a real link, or past a full inbox, the first row itself may be lost.
    if (!hosted && e.late_start == 0 && s.drops.recorder_inbox == 0 && !recorder_rows.empty()) {
      EXPECT_EQ(recorder_rows.front(), robot_rows.front());
    }
  }
  if (!pictures_optional) {
    EXPECT_GT(e.images, 0u);
  }

  // Every image a recorder row references exists, or its loss is counted
  // (only over a real link, see above). A frame serves each row near its
  // instant, so rows reference fewer files than they have references; the
  // images counted are the files written.
  std::ifstream rows(e.dir / "observations.jsonl");
  std::string line;
  std::size_t referenced = 0;
  std::set<std::filesystem::path> files;
  std::set<std::filesystem::path> absent;
  while (std::getline(rows, line)) {
    const auto row = nlohmann::json::parse(line);
    for (const auto& [label, frame] : row["frames"].items()) {
      char file[32];
      std::snprintf(file, sizeof file, "%08llu.jpg", static_cast<unsigned long long>(frame["frame_id"].get<std::uint64_t>()));
      const auto path = e.dir / ("cam_" + label) / file;
      (std::filesystem::exists(path) ? files : absent).insert(path);
      ++referenced;
    }
  }
  EXPECT_EQ(referenced, e.image_refs);
  EXPECT_LE(files.size(), e.images);
  EXPECT_LE(absent.size(), e.images_lost) << "referenced images neither written nor counted lost, e.g. "
                                          << (absent.empty() ? std::string() : absent.begin()->string());
  if (!hosted) {
    EXPECT_EQ(e.images_lost, 0u);
  } else if (e.images_lost > 0) {
    std::printf("recorder episode: %llu images lost, %zu of them referenced by a row\n",
                static_cast<unsigned long long>(e.images_lost), absent.size());
  }

  // Once both cameras stream, every later row carries both, or is counted
  // incomplete by the recorder: a row lacks a camera where that camera
  // captured nothing near the row's instant (a machine too loaded to
  // capture at 30 fps), or where its frame reached the recorder past the
  // row's wait, as a busy machine makes it over the loopback net too. Under
  // ThreadSanitizer that is every run, so the check runs in the other
  // builds. The rows lacking a camera that another row shows are printed.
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
    std::size_t late = 0;
    std::string first_late;
    for (const auto& row : all) {
      const auto& frames = row["frames"];
      const bool has_both = frames.contains("front") && frames.contains("wrist");
      if (both) {
        ++after;
        // Counted once a row, as the recorder counts it, whichever cameras
        // it lacks.
        for (const char* label : {"front", "wrist"}) {
          if (frames.contains(label) || !near(label, row["joint_s"].get<double>())) continue;
          if (++late == 1) first_late = row.dump() + " lacks " + label;
          break;
        }
      }
      both = both || has_both;
    }
    EXPECT_TRUE(both) << "no row ever carried both cameras";
    EXPECT_GT(after, 0u);
    EXPECT_LE(late, s.recorder_rows_incomplete) << "rows lacking a camera the recorder did not count, e.g. "
                                                << first_late;
    if (late > 0) std::printf("recorder rows without a frame that reached it late: %zu of %zu\n", late, after);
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
  // for, with its "why", comes right before it. Over a hosted room the
  // episode's end travels apart from the release and may fall between
  // them; no other lease event may. There the two also share one instant
  // and reach the recorder by two paths (the room's record topic and the
  // robot's reliable lane, the first copy kept), so the recorder, which
  // keeps arrival order among equal instants, may write the release right
  // after the hold instead.
  for (const auto& session : std::filesystem::directory_iterator(o.out / "recorder")) {
    std::ifstream events(session.path() / "events.jsonl");
    std::vector<nlohmann::json> lease_records;  // every record over loopback
    std::string all;
    while (std::getline(events, line)) {
      all += line + "\n";
      auto j = nlohmann::json::parse(line);
      // Over a hosted room the peers' records interleave (the leader's
      // "sync_quality" among them): only the follower's lease and safety
      // records are compared there.
      const std::string kind = j.value("kind", "");
      if (!hosted || kind.starts_with("lease_") || kind == "safe_state") lease_records.push_back(std::move(j));
    }
    const auto is_release = [](const nlohmann::json& j) {
      return j.value("kind", "") == "lease_released" && j.value("why", "") == "released";
    };
    for (std::size_t i = 0; i < lease_records.size(); ++i) {
      const auto& j = lease_records[i];
      if (j.value("kind", "") != "safe_state" || j.value("reason", nlohmann::json()) != "lease_lost") continue;
      const bool before = i > 0 && is_release(lease_records[i - 1]);
      const bool after = hosted && i + 1 < lease_records.size() && is_release(lease_records[i + 1]) &&
                         lease_records[i + 1].value("s", -1.0) == j.value("s", -2.0);
      EXPECT_TRUE(before || after) << j.dump() << " has no release with it, in\n" << all;
    }
  }

  expect_readable_datasets(o.out, pictures_optional);
  expect_copies_on_the_robots_clock(o.out, pictures_optional);
  // The leader records no actions: none of its observations is a loss.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(o.out / "leader")) {
    if (entry.path().filename() != "episode.json") continue;
    std::ifstream in(entry.path());
    EXPECT_EQ(nlohmann::json::parse(in)["dropped"]["unlabeled"], 0) << entry.path();
  }

  if (!hosted) return;
  // The leader was offered each camera under its label, and its rows
  // carried every camera at a capture instant.
  EXPECT_EQ(s.cameras_named, (std::set<std::string>{"front", "wrist"}));
  if (!pictures_optional) {
    EXPECT_GT(s.rows_every_camera, 0u);
  }
  // Each peer left: its camera producers closed one by one, then one close,
  // nothing after it (a further request would be a problem of the run).
  ASSERT_EQ(s.leave_requests.size(), 3u) << "leader " << s.leader_peer << " robot " << s.robot_peer << " recorder "
                                         << s.recorder_peer;
  for (const auto& [peer, leave] : s.leave_requests) {
    SCOPED_TRACE(peer);
    ASSERT_FALSE(leave.empty());
    EXPECT_EQ(leave.back(), "close");
    EXPECT_EQ(std::count(leave.begin(), leave.end(), "close"), 1);
  }
  const auto& robot_leave = s.leave_requests.at(s.robot_peer);
  EXPECT_GE(std::count(robot_leave.begin(), robot_leave.end(), "closeProducer"), 2);
  // The follower's link as the room measured it, and its cameras' tracks.
  for (const char* key : {"bytesSentWire", "bytesReceivedWire", "rttMsTransportCurrent", "packetsLostPercentOutCurrent",
                          "packetsSentOut"}) {
    EXPECT_TRUE(s.follower_network.contains(key)) << key << " in " << s.follower_network.dump();
  }
  EXPECT_GT(s.follower_network.value("bytesSentWire", 0.0), 0.0);
  EXPECT_GT(s.follower_network.value("packetsSentOut", 0.0), 0.0);
  EXPECT_GT(s.follower_link.value("sentUnreliable", 0.0), 0.0) << s.follower_link.dump();
  EXPECT_TRUE(s.skipped.empty()) << joined(s.skipped);
}

}  // namespace teleop::demo::three_roles
