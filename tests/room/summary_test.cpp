// What the main job prints, checked against what its runs left on disk: the
// recorder's images are the files its writer wrote, a folder that holds an
// earlier run adds nothing to this run's counts, host clocks give a glass to
// glass time that a frame can take, the damage line and the drops line do
// not contradict each other, every folder is absolute and a session's own,
// and a long run reports its progress while it streams.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "binding/session.hpp"
#include "demo/room.hpp"
#include "scratch.hpp"
#include "three_roles.hpp"

namespace teleop::demo {
namespace {

namespace fs = std::filesystem;

// Runs in `dir` as the working folder, and back.
struct WorkingFolder {
  explicit WorkingFolder(const fs::path& dir) : before(fs::current_path()) { fs::current_path(dir); }
  ~WorkingFolder() { fs::current_path(before); }
  fs::path before;
};

// The printed lines whose label is `label`.
std::vector<std::string> labelled(const std::vector<std::string>& lines, const std::string& label) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.rfind("  " + label + " ", 0) == 0) out.push_back(l);
  }
  return out;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::size_t jpegs(const fs::path& episode) {
  std::size_t n = 0;
  for (const auto& entry : fs::recursive_directory_iterator(episode)) {
    n += entry.is_regular_file() && entry.path().extension() == ".jpg";
  }
  return n;
}

// The "unlabeled" and "orphan_*" counts of every episode summary in the
// given sessions, keyed as the summary keys them.
std::map<std::string, std::uint64_t> unlabelled_in(const std::vector<fs::path>& sessions) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& session : sessions) {
    const std::string role = session.parent_path().filename().string();
    for (const auto& entry : fs::recursive_directory_iterator(session)) {
      if (entry.path().filename() != "episode.json") continue;
      std::ifstream in(entry.path());
      const auto meta = nlohmann::json::parse(in);
      for (const auto& [stream, n] : meta["dropped"].items()) {
        if ((stream == "unlabeled" || stream.starts_with("orphan_")) && n.get<std::uint64_t>() > 0) {
          out[role + " " + stream] += n.get<std::uint64_t>();
        }
      }
    }
  }
  return out;
}

struct RunCase {
  const char* name;
  std::optional<transport::LoopbackNet::Damage> damage;
  bool host_clock;
  const char* damage_text;  // what the heading says of it
  bool net_losses;          // whether the net lost anything
};

// Two runs into one relative output folder: the first with a damage of
// nothing and host clocks, the second on a damaged net. Each run's lines are
// checked against that run's sessions alone.
TEST(RoomSummaryLines, SayWhatEachRunDid) {
  Scratch scratch{"teleop-summary-"};
  WorkingFolder here(scratch.dir);
  const std::vector<RunCase> runs = {
      {"off, host clocks", transport::LoopbackNet::Damage{0, 0, 0}, true, "damage off", false},
      {"damaged", transport::LoopbackNet::Damage{10, 7, 5}, false, "damage drop 1/10 dup 1/7 hold 1/5", true},
  };
  std::vector<fs::path> earlier;
  for (const RunCase& r : runs) {
    SCOPED_TRACE(r.name);
    RoomOptions o;
    o.seconds = 1.5;
    o.out = "out";  // relative: the working folder's
    o.damage = r.damage;
    o.host_clock = r.host_clock;
    o.meeting = std::string("summary-") + (r.host_clock ? "host" : "damaged");
    const auto began = std::chrono::steady_clock::now();
    const auto run = run_room(o);
    const double took_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    ASSERT_TRUE(run) << run.error();
    const RoomSummary& s = *run;
    EXPECT_TRUE(s.complete()) << three_roles::joined(s.problems);
    const std::string head = heading(o);
    const auto lines = summary_lines(o, s);
    SCOPED_TRACE(head + "\n" + three_roles::joined(lines));
    EXPECT_TRUE(has(head, r.damage_text)) << head;
    EXPECT_FALSE(has(head, "1/0")) << head;

    // One session per role, this run's: absolute, under the working
    // folder's "out/<role>", none of an earlier run's; each printed.
    ASSERT_EQ(s.dirs.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
      const fs::path& dir = s.dirs[k];
      EXPECT_TRUE(dir.is_absolute()) << dir;
      const std::array<const char*, 3> roles{"follower", "leader", "recorder"};
      EXPECT_EQ(dir.parent_path(), fs::current_path() / "out" / roles[k]);
      EXPECT_TRUE(fs::exists(dir / "manifest.json")) << dir;
      EXPECT_EQ(std::count(earlier.begin(), earlier.end(), dir), 0) << dir << " is an earlier run's";
    }
    const auto printed_dirs = labelled(lines, "session directory");
    ASSERT_EQ(printed_dirs.size(), s.dirs.size());
    for (std::size_t k = 0; k < s.dirs.size(); ++k) EXPECT_TRUE(has(printed_dirs[k], s.dirs[k].string()));

    // The recorder's images are the files its writer wrote.
    ASSERT_EQ(s.recorder_episodes.size(), 1u);
    const EpisodeCheck& e = s.recorder_episodes.front();
    EXPECT_EQ(e.images, jpegs(e.dir));
    EXPECT_GT(e.image_refs, 0u);
    const auto episode_line = labelled(lines, "recorder episode");
    ASSERT_EQ(episode_line.size(), 1u);
    EXPECT_TRUE(has(episode_line[0], fmt::format("{} rows, {} images written", e.rows, e.images)));

    // Rows without an action: this run's sessions only.
    std::string expected_unlabelled;
    for (const auto& [key, n] : unlabelled_in(s.dirs)) {
      expected_unlabelled += fmt::format("{}{} {}", expected_unlabelled.empty() ? "" : ", ", key, n);
    }
    const auto without = labelled(lines, "rows without action");
    if (expected_unlabelled.empty()) {
      EXPECT_TRUE(without.empty());
    } else {
      ASSERT_EQ(without.size(), 1u);
      EXPECT_TRUE(has(without[0], " " + expected_unlabelled + " (")) << expected_unlabelled;
    }

    // The distinct commands first, never more than were sent.
    const auto applied = labelled(lines, "commands applied");
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_TRUE(has(applied[0], fmt::format(" {} (distinct", s.commands_distinct)));
    EXPECT_LE(s.commands_distinct, s.commands_sent);

    // The drops line names the counters it covers; on a damaged net it says
    // that the net's losses (commands lost, rows missing) are not drops.
    const auto dropped = labelled(lines, "dropped");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_FALSE(has(dropped[0], "kept up"));
    EXPECT_TRUE(has(dropped[0], "by the peers"));
    EXPECT_EQ(has(dropped[0], "the damaged net's losses are not among them"), r.net_losses);
    // Rows missing are reported, each where the recorder counted it.
    const bool reported = e.missing != 0 || e.counted_losses() != 0;
    EXPECT_EQ(has(episode_line[0], fmt::format("{} missing ({} lost on the way to it or shed by its full inbox, {} dropped as it fell behind",
                                               e.missing, e.lost_in_transit, e.dropped_behind)),
              reported)
        << episode_line[0];

    // Where each command went, adding up to the commands sent: a user sees
    // why a command was never applied.
    const auto split = labelled(lines, "command split");
    ASSERT_EQ(split.size(), 1u);
    const CommandSplit c = split_commands(s);
    EXPECT_TRUE(has(split[0], fmt::format("{} sent = {} applied + {} overtaken + {} lost + {} stale + {} refused",
                                          s.commands_sent, s.commands_distinct, s.commands_overtaken,
                                          c.lost, s.commands_stale, c.refused)))
        << split[0];
    EXPECT_FALSE(has(split[0], "not accounted for")) << split[0];
    EXPECT_EQ(c.lost, s.commands_lost + s.gate.trailing());
    EXPECT_EQ(has(labelled(lines, "commands overtaken").at(0), fmt::format(" {} (", s.commands_overtaken)), true);

    // Glass to glass on one clock: a frame reaches the leader after it was
    // captured and before the run is over.
    ASSERT_TRUE(s.glass_p50_ms.has_value());
    EXPECT_GE(*s.glass_p50_ms, 0.0);
    EXPECT_LE(*s.glass_p95_ms, took_ms);

    earlier.insert(earlier.end(), s.dirs.begin(), s.dirs.end());
    binding::reset_loopback(o.meeting);
  }
}

// A percentile beyond the figure printed beside it carries a verdict in
// words, on the whole room's lines and on a leader's alone; at or under
// it, none. The clamp line says it counts joints.
TEST(RoomSummaryLines, APercentileOverItsBudgetSaysSo) {
  struct Case {
    const char* name;
    Role role;
    const char* label;
    std::optional<double> latency_p99, glass_p95;
    bool over;
  };
  const Case cases[] = {
      {"latency over", Role::all, "command to applied", 1.2, 5.0, true},
      {"latency at its budget", Role::all, "command to applied", 1.05, 5.0, false},
      {"latency unmeasured", Role::all, "command to applied", std::nullopt, 5.0, false},
      {"glass over", Role::all, "glass to glass", 0.5, 140.0, true},
      {"glass under", Role::all, "glass to glass", 0.5, 100.0, false},
      {"leader alone, glass over", Role::leader, "glass to glass", std::nullopt, 140.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoomOptions o;
    o.role = c.role;
    RoomSummary s;
    s.latency_p50_ms = 0.5;
    s.latency_p99_ms = c.latency_p99;
    s.latency_budget_ms = 1.05;
    s.glass_p50_ms = 10.0;
    s.glass_p95_ms = c.glass_p95;
    s.glass_bound_ms = 133.333;
    s.clamped = 2;
    const auto lines = summary_lines(o, s);
    const auto found = labelled(lines, c.label);
    ASSERT_EQ(found.size(), 1u) << three_roles::joined(lines);
    EXPECT_EQ(has(found[0], "over budget"), c.over) << found[0];
    // Only the line whose percentile is over says it.
    for (const auto& l : lines) {
      if (l != found[0]) {
        EXPECT_FALSE(has(l, "over budget")) << l;
      }
    }
    if (c.role == Role::all) {
      const auto clamps = labelled(lines, "joint clamps");
      ASSERT_EQ(clamps.size(), 1u) << three_roles::joined(lines);
      EXPECT_TRUE(has(clamps[0], " 2 (joints")) << clamps[0];
    }
  }
}

// In a hosted room the follower's link reads as words, not as the room's
// JSON record, with the transport and the kind of traffic each byte figure
// counts (a follower receives no video: its "received" must not read as the
// commands it took in), and a check the room could not answer says it is
// neither a pass nor a failure.
TEST(RoomSummaryLines, AHostedRoomsLinkAndUncheckedLinesReadAsWords) {
  RoomOptions o;
  o.room = RoomKind::hosted;
  o.role = Role::follower;
  RoomSummary s;
  s.follower_network = nlohmann::json{{"bytesSentWire", 123456}, {"bytesReceivedWire", 789},
                                      {"packetsSentOut", 321},     {"packetsLostPercentOutCurrent", 0.5},
                                      {"rttMsTransportCurrent", 1.5}, {"type", "teleop-network"}};
  s.skipped = {"the leave requests: the room reports no events"};
  const auto lines = summary_lines(o, s);
  const auto link = labelled(lines, "follower link");
  ASSERT_EQ(link.size(), 1u) << three_roles::joined(lines);
  for (const char* part : {"video 123456 bytes sent (send transport)",
                           "video 789 bytes received (receive transport; commands come on data channels, not "
                           "counted here)",
                           "321 packets out", "0.5 % of them lost", "round trip 1.5 ms"}) {
    EXPECT_TRUE(has(link[0], part)) << part << " in " << link[0];
  }
  EXPECT_FALSE(has(link[0], "{")) << link[0];
  const auto unchecked = labelled(lines, "not checked");
  ASSERT_EQ(unchecked.size(), 1u) << three_roles::joined(lines);
  EXPECT_TRUE(has(unchecked[0], "the room reports no events (a check this room could not answer, so neither passed "
                                "nor failed)"))
      << unchecked[0];
}

// A folder that held earlier runs: a session left alone is not this run's;
// one reopened (its id is the same second's) is, but only for the episodes
// it did not hold before; a new one is.
TEST(RoomDirectories, OnlyThisRunsSessionsAndEpisodesAreCounted) {
  Scratch scratch{"teleop-summary-"};
  const fs::path root = scratch.dir / "leader";
  const auto episode = [&](const char* session, const char* id, std::uint64_t unlabeled) {
    const fs::path dir = root / session / "episodes" / id;
    fs::create_directories(dir);
    std::ofstream(root / session / "manifest.json") << "{}";
    std::ofstream(dir / "observations.jsonl") << "";
    std::ofstream(dir / "episode.json") << fmt::format(R"({{"dropped":{{"images":1,"unlabeled":{}}}}})", unlabeled);
  };
  episode("20260101-000000", "aa", 150);  // an earlier run's, left alone
  episode("20260101-000005", "bb", 299);  // an earlier run's, reopened below
  const EarlierSessions earlier = earlier_sessions(root);
  ASSERT_EQ(earlier.sessions.size(), 2u);
  episode("20260101-000005", "cc", 7);
  fs::last_write_time(root / "20260101-000005" / "manifest.json",
                      earlier.sessions.at(root / "20260101-000005").manifest_written + std::chrono::seconds(1));
  episode("20260101-000009", "dd", 5);

  std::vector<std::string> problems;
  RoomSummary::Drops drops;
  const auto sessions = check_session_root(root, "leader", problems, drops, &earlier);
  EXPECT_TRUE(problems.empty()) << three_roles::joined(problems);
  EXPECT_EQ(sessions, (std::vector<fs::path>{root / "20260101-000005", root / "20260101-000009"}));
  EXPECT_EQ(drops.unlabelled, (std::map<std::string, std::uint64_t>{{"leader unlabeled", 12}}));
  EXPECT_EQ(drops.writers, (std::map<std::string, std::uint64_t>{{"leader images", 2}}));

  // Without what came before, everything under the root counts.
  RoomSummary::Drops all;
  EXPECT_EQ(check_session_root(root, "leader", problems, all).size(), 3u);
  EXPECT_EQ(all.unlabelled.at("leader unlabeled"), 150u + 299u + 7u + 5u);
}

TEST(RoomProgress, OnlyRunsLongerThanTwoIntervalsReportIt) {
  struct Case {
    double seconds;
    double every;
    bool wanted;
  };
  for (const Case c : {Case{5.0, 5.0, false}, Case{10.0, 5.0, false}, Case{10.5, 5.0, true}, Case{60.0, 5.0, true},
                       Case{1.0, 0.4, true}, Case{1.0, 0.0, false}}) {
    RoomOptions o;
    o.seconds = c.seconds;
    o.progress_every_s = c.every;
    EXPECT_FALSE(progress_wanted(o)) << "nobody to tell";
    o.progress = [](const Progress&) {};
    EXPECT_EQ(progress_wanted(o), c.wanted) << c.seconds << " s, every " << c.every << " s";
  }
  RoomOptions o;
  EXPECT_EQ(o.progress_every_s, 5.0);  // the main job's: a line every five seconds past ten
}

// A run of 1.5 s reporting every 0.5 s reports twice, while streaming: its
// figures only grow and stay within what the run ends with.
TEST(RoomProgress, ReportsWhileStreaming) {
  Scratch scratch{"teleop-summary-"};
  RoomOptions o;
  o.seconds = 1.5;
  o.out = scratch.dir;
  o.meeting = "summary-progress";
  o.progress_every_s = 0.5;
  std::vector<Progress> seen;
  o.progress = [&](const Progress& p) { seen.push_back(p); };
  const auto run = run_room(o);
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->complete()) << three_roles::joined(run->problems);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_LT(seen[0].elapsed_s, seen[1].elapsed_s);
  EXPECT_LE(seen[0].commands_sent, seen[1].commands_sent);
  EXPECT_LE(seen[0].commands_applied, seen[1].commands_applied);
  EXPECT_LE(seen[0].rows_written, seen[1].rows_written);
  EXPECT_LE(seen[1].commands_sent, run->commands_sent);
  EXPECT_LE(seen[1].commands_applied, run->commands_distinct);
  EXPECT_LE(seen[1].dropped, run->drops.total());
  const std::string text = progress_line(seen[1]);
  for (const auto n : {seen[1].commands_sent, seen[1].commands_applied, seen[1].rows_written}) {
    EXPECT_TRUE(has(text, std::to_string(n))) << text;
  }
  binding::reset_loopback(o.meeting);
}

}  // namespace
}  // namespace teleop::demo
