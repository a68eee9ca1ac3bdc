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
  ls.max_wait_ms = kMaxWaitMs;
  ls.hold_ms = 50;
  ls.sync_video = true;
  ls.host_clock = host_clock;
  return ls;
}

std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

ResidentSampler::ResidentSampler(std::chrono::milliseconds period)
    : thread_(util::NamedThread::spawn("demo-rss", [this, period] {
        auto next = Clock::now() + period;
        std::unique_lock g(mu_);
        while (!cv_.wait_until(g, next, [this] { return stop_; })) {
          readings_.push_back(resident_bytes());
          heap_.push_back(mallinfo2().uordblks);
          next += period;
        }
      })) {}

std::vector<std::uint64_t> ResidentSampler::heap_in_use() {
  std::lock_guard g(mu_);
  return heap_;
}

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
  if (!(o.seconds >= 0.5 && o.seconds <= 3600.0)) {
    return fmt::format("--seconds takes a number from 0.5 to 3600 (the script needs half a second), got {}",
                       o.seconds);
  }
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
  return std::nullopt;
}

std::expected<RoomSummary, std::string> run_room(const RoomOptions& o) {
  if (auto why = refusal(o)) return std::unexpected(*why);
  if (o.room != RoomKind::loopback || o.role != Role::all) {
    return std::unexpected(std::string("only the whole script in a loopback room runs so far"));
  }
  // A relative folder is the caller's working folder's, taken now; the
  // summary names every folder absolutely.
  std::error_code cwd_ec;
  const auto out = std::filesystem::absolute(o.out, cwd_ec).lexically_normal();
  if (cwd_ec) {
    return std::unexpected(fmt::format("cannot resolve the output folder {}: {}", o.out.string(), cwd_ec.message()));
  }
  const auto follower_root = out / "follower";
  const auto leader_root = out / "leader";
  const auto recorder_root = out / "recorder";
  for (const auto& dir : {follower_root, leader_root, recorder_root}) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec || !std::filesystem::is_directory(dir)) {
      return std::unexpected(fmt::format("cannot create the output folder {}: {}", dir.string(),
                                         ec ? ec.message() : "not a directory"));
    }
  }

  // The output folder may hold earlier runs' sessions: the summary looks
  // only at this run's.
  const std::array<EarlierSessions, 3> earlier{earlier_sessions(follower_root), earlier_sessions(leader_root),
                                               earlier_sessions(recorder_root)};

  binding::reset_loopback(o.meeting);
  if (o.damage) {
    binding::damage_loopback(o.meeting, o.damage->drop_every, o.damage->dup_every, o.damage->reorder_every);
  }

  // ---- the robot
  const RobotDescriptor descriptor = room_descriptor();
  JointMap rest;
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
  binding::FollowerHandle follower({o.meeting, "", "robot", "", "demo-arm", true}, fs, arm);

  // ---- the operator
  auto op = std::make_shared<sim::SimOperator>(descriptor, rest);
  const binding::LeaderSettings ls = room_leader_settings(o.host_clock);
  binding::LeaderHandle leader({o.meeting, "", "operator", "", "operator-1", true}, ls, op);

  // ---- the recorder
  binding::RecorderSettings rs;
  rs.root = recorder_root.string();
  binding::RecorderHandle recorder({o.meeting, "", "recorder", "", "demo-arm", true}, rs);

  Cues cues(o.connect_order);
  SendTimes send_times;

  RoomSummary sum;
  std::vector<std::string> follower_problems;
  std::vector<std::string> leader_problems;
  std::vector<std::string> recorder_problems;
  std::vector<double> latency_ms;
  latency_ms.reserve(static_cast<std::size_t>(o.seconds * kLeaderHz) + 1024);
  std::vector<double> glass_ms;
  glass_ms.reserve(static_cast<std::size_t>(o.seconds * kCameraFps) + 1024);

  RoleThreads threads{
      util::NamedThread::spawn("demo-follower",
                               [&] {
                                 follower_role(follower, o.record ? follower_root : std::filesystem::path(), cues,
                                               send_times, sum, follower_problems, latency_ms);
                               }),
      util::NamedThread::spawn(
          "demo-leader",
          [&] { leader_role(leader, *op, leader_root, o, cues, send_times, sum, leader_problems, glass_ms); }),
      util::NamedThread::spawn("demo-recorder", [&] { recorder_role(recorder, cues, sum, recorder_problems); }),
  };

  std::vector<binding::ClosedEpisodeRecord> closed;
  const bool up = play_script(o, cues, threads, recorder, sum, closed);

  // ---- the summary
  sum.latency_p50_ms = percentile(latency_ms, 0.50);
  sum.latency_p99_ms = percentile(latency_ms, 0.99);
  sum.latency_budget_ms = 1000.0 / kFollowerHz + 0.05;
  sum.glass_p50_ms = percentile(glass_ms, 0.50);
  sum.glass_p95_ms = percentile(glass_ms, 0.95);
  sum.glass_bound_ms = 1000.0 / kCameraFps + kMaxWaitMs;
  for (auto* list : {&follower_problems, &leader_problems, &recorder_problems}) {
    sum.problems.insert(sum.problems.end(), list->begin(), list->end());
  }
  if (!up) sum.problems.push_back("a role could not connect");
  const std::array<std::pair<std::filesystem::path, const char*>, 3> roots{
      std::pair{follower_root, "follower"}, std::pair{leader_root, "leader"}, std::pair{recorder_root, "recorder"}};
  for (std::size_t k = 0; k < roots.size(); ++k) {
    for (auto& dir : check_session_root(roots[k].first, roots[k].second, sum.problems, sum.drops, &earlier[k])) {
      sum.dirs.push_back(std::move(dir));
    }
  }
  if (o.record) check_episodes(closed, link_losses(o, sum), sum);
  return sum;
}

// ---- the loopback meeting: what the checks ask of the room itself

void name_peers(const RoomOptions& o, RoomSummary& sum) {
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

// State frames the net lost or still holds between the robot and the recorder.
std::uint64_t link_losses(const RoomOptions& o, const RoomSummary& sum) {
  std::uint64_t lost_on_link = 0;
  if (auto net = binding::session::registered_net(o.meeting)) {
    const auto dropped = net->dropped(sum.robot_peer, sum.recorder_peer);
    if (auto it = dropped.find(static_cast<std::uint8_t>(FrameKind::StateFrame)); it != dropped.end()) {
      lost_on_link = it->second;
    }
    lost_on_link += net->held_count(sum.robot_peer, sum.recorder_peer);
  }
  return lost_on_link;
}

}  // namespace teleop::demo
