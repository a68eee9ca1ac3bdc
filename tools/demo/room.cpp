/*
 * Runs the three-role session and turns what happened into a RoomSummary. run_room validates the
 * options with refusal, creates each played role's root and snapshots the sessions already there,
 * then builds the simulated arm, the operator and the recorder handles. Either all three roles run
 * on named threads under play_script, or the one chosen role runs alone and is joined at once. The
 * role lambdas capture Cues, SendTimes, the summary and the per-role problem and timing vectors by
 * reference. Afterwards the percentiles, session folders and episodes are checked. ResidentSampler
 * and resident_bytes are separate memory probes.
 */
#include "demo/room.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <memory>
#include <string_view>

#include <malloc.h>
#include <unistd.h>

#include "binding/session.hpp"
#include "demo/room_parts.hpp"
#include "sim/arm.hpp"
#include "sim/host_arm.hpp"
#include "util/thread.hpp"

namespace teleop::demo {

using protocol::FrameKind;
using protocol::JointMap;
using protocol::RobotDescriptor;

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

RobotDescriptor room_descriptor() { return sim::numbered_arm(kJoints, kFollowerHz); }

binding::FollowerSettings room_follower_settings(bool host_clock) {
  binding::FollowerSettings fs;
  fs.control_hz = kFollowerHz;
  fs.observation_hz = 100;
  fs.telemetry_hz = 5;
  fs.announce_hz = 1;
  fs.stats_hz = 1;
  fs.host_clock = host_clock;
  fs.auto_episode = false;
  fs.keyframe_interval_s = 2.0;
  // Both cameras run at kCameraFps, which also sizes glass_ms below and sets glass_bound_ms as one
  // camera period plus kMaxWaitMs.
  fs.cameras = {binding::CameraSpecFfi{"front", 640, 480, kCameraFps, false, "", ""},
                binding::CameraSpecFfi{"wrist", 640, 480, kCameraFps, false, "", ""}};
  // Staleness is tolerant of a loaded machine; the slew step (per period)
  // is above what the operator's trajectory asks.
  fs.safety = {0.5, 250, 0.01, {}, true, binding::FailsafeActionFfi::Hold, false};
  return fs;
}

binding::LeaderSettings room_leader_settings(bool host_clock) {
  binding::LeaderSettings ls;
  ls.publish_hz = kLeaderHz;
  ls.heartbeat_hz = 10;
  ls.stats_hz = 1;
  ls.max_misalignment = 0.05;
  ls.tol_ms = 20;
  // kMaxWaitMs is the same wait that run_room adds into glass_bound_ms, so changing it moves that
  // bound too.
  ls.max_wait_ms = kMaxWaitMs;
  ls.hold_ms = 50;
  ls.sync_video = true;
  ls.host_clock = host_clock;
  return ls;
}

// The second field of statm counts resident pages, so 2000 pages at a 4096-byte page size reports
// 8192000 bytes; a missing or unparsable file yields 0.
std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

ResidentSampler::ResidentSampler(std::chrono::milliseconds period)
    : thread_(util::NamedThread::spawn("demo-rss", [this, period] {
        // Deadlines advance from the construction instant by whole periods, so a slow reading does
        // not shift the later ones; the mutex is held while sampling and released only inside the
        // wait.
        auto next = Clock::now() + period;
        std::unique_lock g(mu_);
        while (!cv_.wait_until(g, next, [this] { return stop_; })) {
          readings_.push_back(resident_bytes());
          // Each wake pushes onto both vectors together, so reading k of readings_ and entry k of
          // heap_ come from the same instant.
          heap_.push_back(mallinfo2().uordblks);
          next += period;
        }
      })) {}

std::vector<std::uint64_t> ResidentSampler::heap_in_use() {
  std::lock_guard g(mu_);
  return heap_;
}

// stop_ is set under the mutex so the sampler's predicate cannot miss it; the joinable check lets
// the destructor call this again, which then just returns a copy of the readings.
std::vector<std::uint64_t> ResidentSampler::stop() {
  {
    std::lock_guard g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard g(mu_);
  return readings_;
}

std::optional<std::string> refusal(const RoomOptions& o) {
  // The negated range also refuses NaN, which fails both comparisons.
  if (!(o.seconds >= 0.5 && o.seconds <= 3600.0)) {
    return fmt::format("--seconds takes a number from 0.5 to 3600 (the script needs half a second), got {}",
                       o.seconds);
  }
  // Sorting makes the check order-free: "rlf" sorts to "flr" and passes, while "ffl" or "fl" do
  // not.
  std::string order = o.connect_order;
  std::sort(order.begin(), order.end());
  if (order != "flr") {
    return fmt::format("--connect-order takes the letters f, l and r once each (e.g. flr or rlf), got {}",
                       o.connect_order);
  }
  if (o.room == RoomKind::hosted) {
    if (o.damage) return std::string("--damage is the loopback room's; a hosted room's damage is the stand-in's");
    if (o.hosted.signaling_base_url.empty()) return std::string("--room hosted needs --signaling URL");
    if (o.hosted.meeting_id.empty()) return std::string("--room hosted needs --meeting ID");
  }
  // Only a role run alone needs this wait; zero is refused because the lower bound is strict.
  if (o.role != Role::all && !(o.role_wait_s > 0 && o.role_wait_s <= 3600.0)) {
    return fmt::format("a role alone waits 0 to 3600 s for the others, got {}", o.role_wait_s);
  }
  return std::nullopt;
}

namespace {

// The roots of the roles this run plays, each with its role's name.
std::vector<std::pair<std::filesystem::path, const char*>> roots_of(const RoomOptions& o,
                                                                     const std::filesystem::path& out) {
  std::vector<std::pair<std::filesystem::path, const char*>> roots;
  // The order here (follower, leader, recorder) fixes the indices that earlier[k] and the session
  // check in run_room rely on.
  for (const auto& [role, name] : {std::pair{Role::follower, "follower"}, std::pair{Role::leader, "leader"},
                                   std::pair{Role::recorder, "recorder"}}) {
    if (o.role == Role::all || o.role == role) roots.emplace_back(out / name, name);
  }
  return roots;
}

}  // namespace

std::expected<RoomSummary, std::string> run_room(const RoomOptions& o) {
  if (auto why = refusal(o)) return std::unexpected(*why);
  // A relative folder is the caller's working folder's, taken now; the
  // summary names every folder absolutely.
  std::error_code cwd_ec;
  // For example, "./x/../demo-out" run from /work becomes /work/demo-out.
  const auto out = std::filesystem::absolute(o.out, cwd_ec).lexically_normal();
  if (cwd_ec) {
    return std::unexpected(fmt::format("cannot resolve the output folder {}: {}", o.out.string(), cwd_ec.message()));
  }
  const auto follower_root = out / "follower";
  const auto leader_root = out / "leader";
  const auto recorder_root = out / "recorder";
  // A role run alone keeps only its own folder: the other roles' processes
  // may share the output folder and keep theirs.
  const auto roots = roots_of(o, out);
  for (const auto& [dir, name] : roots) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // create_directories reports no error when the path already exists, so is_directory catches an
    // existing file of that name.
    if (ec || !std::filesystem::is_directory(dir)) {
      return std::unexpected(fmt::format("cannot create the output folder {}: {}", dir.string(),
                                         ec ? ec.message() : "not a directory"));
    }
  }

  // The output folder may hold earlier runs' sessions: the summary looks
  // only at this run's.
  std::vector<EarlierSessions> earlier;
  // Taken before any role writes, so this run's sessions are the ones absent from the snapshot or
  // whose manifest was rewritten.
  for (const auto& [dir, name] : roots) earlier.push_back(earlier_sessions(dir));

  // A role run alone joins a room its caller made ready; the loopback net of
  // a whole run is made fresh here.
  if (o.role == Role::all) prepare_room(o);

  // ---- the robot
  const RobotDescriptor descriptor = room_descriptor();
  JointMap rest;
  // Every joint rests at 0.0; the arm and the operator start from this same pose.
  for (std::string_view name : descriptor.joint_names()) rest.emplace(std::string(name), 0.0);
  auto arm = std::make_shared<sim::SimHostArm>(descriptor, rest);
  arm->record_writes(false);
  arm->simulate_telemetry(true);
  sim::SimArm::LimitList limits;
  for (std::string_view name : descriptor.joint_names()) {
    limits.emplace_back(std::string(name), std::pair{-kPositionLimit, kPositionLimit});
  }
  arm->set_limits(std::move(limits));
  const binding::FollowerSettings fs = room_follower_settings(o.host_clock);
  // All three handles are built whatever the role, though a role run alone drives only its own.
  binding::FollowerHandle follower(session_config(o, "robot", "demo-arm"), fs, arm);

  // ---- the operator
  auto op = std::make_shared<sim::SimOperator>(descriptor, rest);
  const binding::LeaderSettings ls = room_leader_settings(o.host_clock);
  binding::LeaderHandle leader(session_config(o, "operator", "operator-1"), ls, op);

  // ---- the recorder
  binding::RecorderSettings rs;
  rs.root = recorder_root.string();
  binding::RecorderHandle recorder(session_config(o, "recorder", "demo-arm"), rs);

  Cues cues(o.connect_order);
  cues.solo = o.role != Role::all;
  cues.hosted = o.room == RoomKind::hosted;
  cues.seconds = o.seconds;
  cues.role_wait = std::chrono::duration<double>(o.role_wait_s);
  SendTimes send_times;

  RoomSummary sum;
  std::vector<std::string> follower_problems;
  std::vector<std::string> leader_problems;
  std::vector<std::string> recorder_problems;
  std::vector<double> latency_ms;
  // Room for one latency per leader tick over the run plus slack, so the vector rarely grows while
  // the follower streams.
  latency_ms.reserve(static_cast<std::size_t>(o.seconds * kLeaderHz) + 1024);
  std::vector<double> glass_ms;
  glass_ms.reserve(static_cast<std::size_t>(o.seconds * kCameraFps) + 1024);
  std::vector<binding::ClosedEpisodeRecord> closed;

  const auto follower_part = [&] {
    // With recording off the follower gets an empty path, which the options tie to keeping no
    // session directory.
    follower_role(follower, o.record ? follower_root : std::filesystem::path(), cues, send_times, sum,
                  follower_problems, latency_ms);
  };
  const auto leader_part = [&] {
    leader_role(leader, *op, leader_root, o, cues, send_times, sum, leader_problems, glass_ms);
  };
  // The whole script takes the closed episodes on the main thread; a
  // recorder alone takes them itself.
  std::vector<binding::ClosedEpisodeRecord> recorder_closed;
  const auto recorder_part = [&] { recorder_role(recorder, cues, sum, recorder_problems, recorder_closed); };

  // Only play_script can clear this; a role run alone reports its own failure through its
  // problems.
  bool up = true;
  switch (o.role) {
    case Role::all: {
      RoleThreads threads{
          util::NamedThread::spawn("demo-follower", follower_part),
          util::NamedThread::spawn("demo-leader", leader_part),
          util::NamedThread::spawn("demo-recorder", recorder_part),
      };
      up = play_script(o, cues, threads, recorder, sum, closed);
      break;
    }
    case Role::follower:
      // Spawning and joining at once keeps the role on a thread named like the whole script's
      // while the main thread waits.
      util::NamedThread::spawn("demo-follower", follower_part).join();
      break;
    case Role::leader:
      util::NamedThread::spawn("demo-leader", leader_part).join();
      break;
    case Role::recorder:
      util::NamedThread::spawn("demo-recorder", recorder_part).join();
      // The recorder's own closed episodes take the place the whole script fills on the main
      // thread, so the episode check sees them either way.
      closed = std::move(recorder_closed);
      break;
  }
  if (o.role == Role::all) sum.recorder_closed = !closed.empty();

  // ---- the summary
  sum.latency_p50_ms = percentile(latency_ms, 0.50);
  sum.latency_p99_ms = percentile(latency_ms, 0.99);
  // One follower period in milliseconds plus 0.05 ms of slack.
  sum.latency_budget_ms = 1000.0 / kFollowerHz + 0.05;
  sum.glass_p50_ms = percentile(glass_ms, 0.50);
  sum.glass_p95_ms = percentile(glass_ms, 0.95);
  sum.glass_bound_ms = 1000.0 / kCameraFps + kMaxWaitMs;
  // Role problems follow any the script already recorded, in follower, leader, recorder order.
  for (auto* list : {&follower_problems, &leader_problems, &recorder_problems}) {
    sum.problems.insert(sum.problems.end(), list->begin(), list->end());
  }
  if (!up) sum.problems.push_back("a role could not connect");
  for (std::size_t k = 0; k < roots.size(); ++k) {
    // A role that never connected kept no session: its missing folder is
    // said by the role's own problem already.
    for (auto& dir : check_session_root(roots[k].first, roots[k].second, sum.problems, sum.drops, &earlier[k])) {
      sum.dirs.push_back(std::move(dir));
    }
  }
  if (cues.hosted) name_hosted_peers(o, cues, sum);
  // Episodes are checked only when rows were recorded and the recorder ran in this process.
  if (o.record && (o.role == Role::all || o.role == Role::recorder)) {
    const std::uint64_t lost = link_losses(o, sum);
    // A hosted room bounds the missing rows only where it can tell what was
    // lost before it: with the follower in this run.
    const std::optional<std::uint64_t> before =
        cues.hosted && o.role == Role::all ? lost_before_room(o, sum) : std::nullopt;
    // The link loss is passed for a loopback room, or a hosted one whose earlier loss is known; a
    // hosted role run alone gets none.
    check_episodes(closed, !cues.hosted || before ? std::optional<std::uint64_t>(lost) : std::nullopt, sum,
                   o.role == Role::all, before);
    if (cues.hosted) {
      for (auto& e : sum.recorder_episodes) e.lost_on_link = lost;
    }
  }
  // The hosted checks need all three roles connected in this process.
  if (cues.hosted && o.role == Role::all && up) check_hosted(o, sum);
  return sum;
}

// ---- the loopback meeting: what the checks ask of the room itself (a
// hosted room's answers are in room_hosted.cpp)

void name_peers(const RoomOptions& o, RoomSummary& sum) {
  // Only the loopback net is registered under the meeting name; when two members share a prefix,
  // the later one in the snapshot wins.
  if (o.room != RoomKind::loopback) return;
  if (auto net = binding::session::registered_net(o.meeting)) {
    if (auto members = net->snapshot(""); members) {
      for (const auto& [name, sink] : *members) {
        if (name.starts_with("robot-")) sum.robot_peer = name;
        if (name.starts_with("operator-")) sum.leader_peer = name;
        if (name.starts_with("recorder-")) sum.recorder_peer = name;
      }
    }
  }
}

}  // namespace teleop::demo
