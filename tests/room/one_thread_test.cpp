// The three roles on one thread at explicit instants: every handle's events
// and the follower's and the recorder's episode rows, with what the machine's
// clocks and counters put in them taken out, match a stored expectation, and
// two runs give the same. A change that reorders, adds or loses an event or
// a row anywhere on the road shows here as a diff.
//
// TELEOP_UPDATE_EXPECTED=1 rewrites the stored expectation from this run.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "binding/follower_handle.hpp"
#include "binding/leader_handle.hpp"
#include "binding/recorder_handle.hpp"
#include "binding/session.hpp"
#include "sim/arm.hpp"
#include "sim/host_arm.hpp"
#include "sim/operator.hpp"

namespace teleop::demo {

using protocol::JointMap;
using protocol::RobotDescriptor;
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kExpected = fs::path(TELEOP_SOURCE_DIR) / "tests/room/expected/one_thread.jsonl";

// Keys whose values come from a machine clock, a process-wide counter or a
// measurement of the machine, not from the script.
const std::set<std::string>& machine_keys() {
  static const std::set<std::string> keys = {
      "ts",           "t",          "wall_ms",     "timestamp",   "wall",          "t_wall",       "wall_s",
      "started",      "ended",      "start_wall",  "end_wall",    "duration_s",    "capture_ts_ms", "ts_ms",
      "created",      "created_at", "started_at",  "ended_at",    "closed_at",     "recv_wall",     "sent_wall",
      "arrival_wall", "wire_ms",    "idle_s",      "uptime_s",    "t_recv",        "t_send",
  };
  return keys;
}

bool machine_key(std::string_view key, std::string_view kind) {
  if (machine_keys().contains(std::string(key))) return true;
  if (key.ends_with("_ts") || key.find("wall") != std::string_view::npos) return true;
  // The leader's staleness compares the robot's capture with its own wall clock.
  return kind == "observation" && key == "staleness_ms";
}

// Ids minted from the wall clock and peer names numbered per process become
// placeholders in order of appearance.
class Normaliser {
 public:
  std::string text(const std::string& s) {
    static const std::regex peer(R"(\b(robot|operator|recorder)-[0-9]+\b)");
    std::string out = std::regex_replace(s, peer, "$1-#");
    for (const auto& [id, name] : ids_) {
      for (std::size_t at = out.find(id); at != std::string::npos; at = out.find(id, at + name.size())) {
        out.replace(at, id.size(), name);
      }
    }
    return out;
  }
  void id(const std::string& raw, const std::string& kind) {
    if (raw.empty() || ids_.contains(raw)) return;
    ids_.emplace(raw, fmt(kind));
  }
  json value(json v, std::string_view kind = "") {
    if (v.is_object()) {
      json out = json::object();
      for (auto& [k, x] : v.items()) {
        if (machine_key(k, kind)) continue;
        // A lease is a random number drawn at each grant.
        out[k] = k == "lease" && x.is_number() ? json("<lease>") : value(x);
      }
      return out;
    }
    if (v.is_array()) {
      for (auto& x : v) x = value(x);
      return v;
    }
    if (v.is_string()) return text(v.get<std::string>());
    return v;
  }

 private:
  std::string fmt(const std::string& kind) { return "<" + kind + "-" + std::to_string(++count_[kind]) + ">"; }
  std::map<std::string, std::string> ids_;
  std::map<std::string, int> count_;
};

std::vector<json> lines_of(const fs::path& file) {
  std::vector<json> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(json::parse(line));
  }
  return out;
}

// The episode directories under a session root, by name.
std::vector<fs::path> episodes_under(const fs::path& root) {
  std::vector<fs::path> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_directory() && fs::exists(e.path() / "observations.jsonl")) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// One run of the script; the normalised record of what every role saw.
std::vector<std::string> run_once(const std::string& meeting) {
  const fs::path out = fs::temp_directory_path() / (meeting + "-" + std::to_string(::getpid()));
  fs::remove_all(out);
  binding::reset_loopback(meeting);

  const RobotDescriptor d = sim::numbered_arm(3, 100);
  auto arm = std::make_shared<sim::SimHostArm>(d);
  arm->simulate_telemetry(true);
  auto op = std::make_shared<sim::SimOperator>(d, JointMap{});

  binding::FollowerSettings fs_ = sim::follower_settings(100, 25, true);
  // A watchdog far above the run's real time: the stall thread, which
  // watches the machine's clock, never joins in.
  fs_.safety = {60.0, 100000, 0.05, {}, true, binding::FailsafeActionFfi::Hold, false};
  fs_.stats_hz = 0;
  binding::FollowerHandle follower({meeting, "", "robot", "", "arm", true}, fs_, arm);

  binding::LeaderSettings ls;
  ls.publish_hz = 50;
  ls.heartbeat_hz = 10;
  ls.stats_hz = 0;
  ls.max_misalignment = 0.05;
  ls.tol_ms = 20;
  ls.max_wait_ms = 100;
  ls.hold_ms = 50;
  ls.host_clock = true;
  binding::LeaderHandle leader({meeting, "", "operator", "", "operator-id", true}, ls, op);

  binding::RecorderSettings rs;
  rs.root = (out / "recorder").string();
  rs.status_period_s = 3600;  // the status goes out at start and close only
  binding::RecorderHandle recorder({meeting, "", "recorder", "", "arm", true}, rs);

  std::vector<std::pair<std::string, binding::TeleopEvent>> seen;  // role, event
  EXPECT_TRUE(recorder.connect());
  EXPECT_TRUE(follower.connect());
  EXPECT_TRUE(follower.start_recording((out / "follower").string()));
  EXPECT_TRUE(leader.connect());

  std::uint64_t now = 1'000'000;
  constexpr std::uint64_t kStep = 10'000;  // 10 ms: one follower period
  const auto period = [&](std::uint64_t step) {
    if (step >= 30) op->set_time(static_cast<double>(step - 30) * 0.01);
    auto plan = follower.tick(now);
    EXPECT_TRUE(plan) << step;
    if (plan) {
      for (auto& e : plan->events) seen.emplace_back("follower", std::move(e));
    }
    if (step % 2 == 0) {  // the leader at 50 Hz
      auto events = leader.tick(now);
      EXPECT_TRUE(events) << step;
      if (events) {
        for (auto& e : *events) seen.emplace_back("leader", std::move(e));
      }
    }
    if (step % 5 == 0) {
      EXPECT_TRUE(recorder.pump()) << step;
    }
    now += kStep;
  };
  std::uint64_t step = 0;
  for (; step < 10; ++step) period(step);
  leader.claim();
  for (; step < 20; ++step) period(step);
  EXPECT_TRUE(leader.hold_deadman(true));
  for (; step < 30; ++step) period(step);
  leader.request_episode("start", "one thread", std::nullopt);
  for (; step < 130; ++step) period(step);
  leader.request_episode("end", "", true);
  for (; step < 140; ++step) period(step);
  EXPECT_TRUE(leader.hold_deadman(false));
  leader.release_control();
  for (; step < 150; ++step) period(step);

  leader.disconnect();
  for (auto& e : leader.poll_events()) seen.emplace_back("leader", std::move(e));
  follower.stop_recording();
  follower.disconnect();
  for (auto& e : follower.poll_events()) seen.emplace_back("follower", std::move(e));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(recorder.pump());
  recorder.close("closed");
  const auto closed = recorder.take_closed_episodes();

  Normaliser n;
  // Ids first, in a fixed order, so placeholders do not depend on where an
  // id first appears.
  for (const fs::path& root : {out / "follower", out / "recorder"}) {
    std::vector<fs::path> sessions;
    if (fs::exists(root)) {
      for (const auto& s : fs::directory_iterator(root)) sessions.push_back(s.path());
    }
    std::sort(sessions.begin(), sessions.end());
    for (const auto& s : sessions) n.id(s.filename().string(), "session");
  }
  for (const auto& [role, e] : seen) {
    if (e.kind != "episode") continue;
    n.id(json::parse(e.payload).value("id", ""), "episode");
  }

  std::vector<std::string> record;
  for (const auto& [role, e] : seen) {
    record.push_back(role + " " + e.kind + " " + n.value(json::parse(e.payload), e.kind).dump());
  }
  for (const auto& c : closed) record.push_back("recorder closed " + n.value(json::parse(c.meta_json)).dump());
  // The two copies of an episode, the robot's own and the room recorder's,
  // hold the same rows.
  std::map<std::string, std::map<std::string, std::vector<std::uint64_t>>> copies;  // episode -> role -> oids
  for (const char* role : {"follower", "recorder"}) {
    for (const fs::path& ep : episodes_under(out / role)) {
      const std::string where = std::string(role) + " " + n.text(ep.filename().string());
      auto& oids = copies[ep.filename().string()][role];
      for (const auto& row : lines_of(ep / "observations.jsonl")) {
        record.push_back(where + " row " + n.value(row).dump());
        oids.push_back(row.value("oid", std::uint64_t{0}));
      }
    }
  }
  EXPECT_FALSE(copies.empty());
  for (const auto& [episode, by_role] : copies) {
    EXPECT_EQ(by_role.size(), 2u) << "episode " << episode << " has one copy";
    if (by_role.size() != 2) continue;
    EXPECT_FALSE(by_role.at("follower").empty()) << episode;
    EXPECT_EQ(by_role.at("recorder"), by_role.at("follower")) << "episode " << episode;
  }
  std::vector<fs::path> recorder_sessions;
  for (const auto& s : fs::directory_iterator(out / "recorder")) recorder_sessions.push_back(s.path());
  for (const auto& s : recorder_sessions) {
    for (const auto& line : lines_of(s / "events.jsonl")) record.push_back("recorder event " + n.value(line).dump());
  }
  fs::remove_all(out);
  binding::reset_loopback(meeting);
  return record;
}

TEST(OneThreadRoom, EveryRoleSeesWhatTheStoredRunSaw) {
  const auto first = run_once("one-thread-a");
  const auto second = run_once("one-thread-b");
  ASSERT_FALSE(first.empty());
  // Two runs agree line by line; the first differences are named.
  int shown = 0;
  for (std::size_t i = 0; i < std::min(first.size(), second.size()) && shown < 5; ++i) {
    if (first[i] == second[i]) continue;
    ADD_FAILURE() << "two runs differ at line " << i + 1 << ":\n  " << first[i] << "\n  " << second[i];
    ++shown;
  }
  EXPECT_EQ(first.size(), second.size()) << "two runs of the same script differ in length";

  if (std::getenv("TELEOP_UPDATE_EXPECTED")) {
    fs::create_directories(kExpected.parent_path());
    std::ofstream o(kExpected);
    for (const auto& l : first) o << l << "\n";
    GTEST_SKIP() << "rewrote " << kExpected;
  }
  std::vector<std::string> expected;
  {
    std::ifstream in(kExpected);
    ASSERT_TRUE(in) << "no stored expectation at " << kExpected;
    for (std::string l; std::getline(in, l);) {
      if (!l.empty()) expected.push_back(l);
    }
  }
  // Line by line, so a failure names the first difference.
  const std::size_t common = std::min(first.size(), expected.size());
  for (std::size_t i = 0; i < common; ++i) {
    ASSERT_EQ(first[i], expected[i]) << "line " << i + 1 << " of " << kExpected;
  }
  EXPECT_EQ(first.size(), expected.size());
}

}  // namespace
}  // namespace teleop::demo
