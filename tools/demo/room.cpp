#include "demo/room.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <thread>

#include <malloc.h>
#include <unistd.h>

#include "binding/follower_handle.hpp"
#include "binding/leader_handle.hpp"
#include "binding/recorder_handle.hpp"
#include "binding/session.hpp"
#include "sim/arm.hpp"
#include "sim/host_arm.hpp"
#include "sim/operator.hpp"
#include "util/thread.hpp"

namespace teleop::demo {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kFollowerHz = 1000;
constexpr std::uint32_t kLeaderHz = 200;
constexpr std::uint32_t kRecorderHz = 50;
constexpr std::size_t kJoints = 6;
constexpr std::uint32_t kCameraFps = 30;
constexpr double kMaxWaitMs = 100;  // the leader's joiner: how long a row waits for every camera
constexpr double kPositionLimit = 1.0;  // rad, every joint; the operator's trajectory stays inside

// The script the main thread drives; role threads only read it.
enum Phase : int {
  kConnect = 0,  // + k: the k-th role of the connect order may connect
  kStream = 10,  // the leader claims, opens the episode and streams
  kEnd = 20,     // the leader ends the episode and releases
  kStop = 30,    // the leader stops recording and leaves
};

std::uint64_t mono_us() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
}

std::vector<nlohmann::json> lines(const std::filesystem::path& file) {
  std::vector<nlohmann::json> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

std::uint64_t sum_key(const std::string& report, std::string_view type, std::string_view key) {
  const auto all = nlohmann::json::parse(report, nullptr, false);
  std::uint64_t n = 0;
  if (!all.is_array()) return n;
  for (const auto& r : all) {
    if (r.value("type", "") != type) continue;
    if (auto it = r.find(key); it != r.end() && it->is_number()) n += it->get<std::uint64_t>();
  }
  return n;
}

}  // namespace

void check_session_root(const std::filesystem::path& root, std::string_view role, std::vector<std::string>& problems,
                        RoomSummary::Drops& drops) {
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) {
    problems.push_back(fmt::format("{}: no session directory under {}", role, root.string()));
    return;
  }
  for (const auto& session : std::filesystem::directory_iterator(root, ec)) {
    if (!session.is_directory()) continue;
    if (!std::filesystem::exists(session.path() / "manifest.json")) {
      problems.push_back(fmt::format("{}: {} has no manifest.json", role, session.path().string()));
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(session.path(), ec)) {
      if (!entry.is_directory() || !std::filesystem::exists(entry.path() / "observations.jsonl")) continue;
      std::ifstream in(entry.path() / "episode.json");
      const auto meta = nlohmann::json::parse(in, nullptr, false);
      if (!meta.is_object()) {
        problems.push_back(fmt::format("{}: episode {} has no episode.json", role, entry.path().string()));
        continue;
      }
      if (auto d = meta.find("dropped"); d != meta.end() && d->is_object()) {
        for (const auto& [stream, n] : d->items()) {
          if (!n.is_number_unsigned() || n.get<std::uint64_t>() == 0) continue;
          const bool labelling = stream == "unlabeled" || stream.starts_with("orphan_");
          (labelling ? drops.unlabelled : drops.writers)[fmt::format("{} {}", role, stream)] += n.get<std::uint64_t>();
        }
      }
    }
  }
}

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
  return std::nullopt;
}

std::expected<RoomSummary, std::string> run_room(const RoomOptions& o) {
  if (auto why = refusal(o)) return std::unexpected(*why);
  const auto follower_root = o.out / "follower";
  const auto leader_root = o.out / "leader";
  const auto recorder_root = o.out / "recorder";
  for (const auto& dir : {follower_root, leader_root, recorder_root}) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec || !std::filesystem::is_directory(dir)) {
      return std::unexpected(fmt::format("cannot create the output folder {}: {}", dir.string(),
                                         ec ? ec.message() : "not a directory"));
    }
  }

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

  // The follower's one RPC method: answers its payload.
  struct Echo final : binding::RpcCallback {
    std::expected<std::string, binding::TeleopError> call(const std::string&, const std::string& payload) override {
      return payload;
    }
  };

  // ---- the operator
  auto op = std::make_shared<sim::SimOperator>(descriptor, rest);
  const binding::LeaderSettings ls = room_leader_settings(o.host_clock);
  binding::LeaderHandle leader({o.meeting, "", "operator", "", "operator-1", true}, ls, op);

  // ---- the recorder
  binding::RecorderSettings rs;
  rs.root = recorder_root.string();
  binding::RecorderHandle recorder({o.meeting, "", "recorder", "", "demo-arm", true}, rs);

  std::atomic<int> phase{kConnect};
  std::array<std::atomic<bool>, 3> connected{};  // by role: f, l, r
  std::array<std::atomic<bool>, 3> failed{};
  std::atomic<bool> stop_leader{false};
  std::atomic<bool> stop_follower{false};
  std::atomic<bool> stop_recorder{false};
  std::atomic<bool> leader_done{false};
  std::atomic<bool> adopted{false};  // the recorder has the robot's descriptor
  std::atomic<bool> follower_ended{false};  // the follower has closed the episode
  std::atomic<bool> leader_sees_robot{false};  // the leader has had the robot's state
  const auto connect_step = [&](char role) { return kConnect + static_cast<int>(o.connect_order.find(role)) + 1; };
  SendTimes send_times;

  RoomSummary sum;
  std::vector<std::string> follower_problems;
  std::vector<std::string> leader_problems;
  std::vector<std::string> recorder_problems;
  std::vector<double> latency_ms;
  latency_ms.reserve(static_cast<std::size_t>(o.seconds * kLeaderHz) + 1024);
  std::vector<double> glass_ms;
  glass_ms.reserve(static_cast<std::size_t>(o.seconds * kCameraFps) + 1024);

  auto follower_thread = util::NamedThread::spawn("demo-follower", [&] {
    while (phase.load() < connect_step('f')) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (auto r = follower.connect(); !r) {
      follower_problems.push_back("follower connect: " + r.error().message());
      failed[0] = true;
      return;
    }
    // Handlers live in the connected runtime, so they are installed now.
    follower.register_rpc("echo", std::make_shared<Echo>());
    if (auto r = follower.start_recording(follower_root.string()); !r) {
      follower_problems.push_back("follower recording: " + r.error().message());
    }
    connected[0] = true;
    std::uint32_t last_applied = 0;
    const auto period = [&] {
      auto plan = follower.tick(mono_us());
      if (!plan) return;
      const std::uint64_t now = mono_us();
      if (plan->observed) ++sum.observations;
      for (const auto& e : plan->events) {
        if (e.kind == "applied") {
          const auto j = nlohmann::json::parse(e.payload, nullptr, false);
          if (!j.is_object() || !j.contains("applied_seq") || !j["applied_seq"].is_number()) continue;
          if (!j.value("chunk_row", nlohmann::json()).is_null()) continue;  // a chunk row, not a command
          const auto applied_seq = j["applied_seq"].get<std::int64_t>();
          if (applied_seq < 0) continue;  // holding where it stands: no command taken yet
          const auto seq = static_cast<std::uint32_t>(applied_seq);
          if (seq < last_applied) ++sum.applied_backwards;
          if (seq == last_applied) continue;  // a command is timed at its first applying period
          last_applied = seq;
          if (auto at = send_times.at(seq); at && now >= *at) {
            latency_ms.push_back(static_cast<double>(now - *at) / 1000.0);
          }
        } else if (e.kind == "episode") {
          const auto j = nlohmann::json::parse(e.payload, nullptr, false);
          if (j.is_object() && j.value("action", "") == "end") {
            sum.follower_episodes.push_back(j.value("id", ""));
            follower_ended = true;
          }
        }
      }
    };
    paced(kFollowerHz, stop_follower, period);
    // The leader has gone before the stop: one more period takes in what it
    // sent while the last one ran, so that its losses are all counted.
    period();
    const std::string stats = follower.stats().json;
    sum.drops.follower_queue = sum_key(stats, "teleopRuntime", "queueDropped");
    sum.commands_applied = sum_key(stats, "teleop-control", "commandsApplied");
    sum.commands_stale = sum_key(stats, "teleop-control", "commandsRejectedStale");
    sum.watchdog_trips = sum_key(stats, "teleop-control", "watchdogTrips");
    sum.commands_lost = sum_key(stats, "teleop-dataloss", "framesLostIn");
    sum.gate.accepted = sum_key(stats, "teleop-dataloss", "framesRecvIn");
    sum.gate.lost = sum.commands_lost;
    sum.gate.duplicates = sum_key(stats, "teleop-transport", "framesRejectedDuplicate");
    sum.gate.reordered = sum_key(stats, "teleop-transport", "framesRejectedReorder");
    sum.gate.lease = sum_key(stats, "teleop-transport", "framesRejectedLease");
    sum.gate.sender = sum_key(stats, "teleopRuntime", "rejectedSender");
    const auto joints = nlohmann::json::parse(stats, nullptr, false);
    if (joints.is_array()) {
      for (const auto& r : joints) {
        if (r.value("type", "") != "teleop-joint") continue;
        for (const char* key : {"clampPositionCount", "clampSlewCount"}) {
          if (auto it = r.find(key); it != r.end() && it->is_number()) sum.clamped += it->get<std::uint64_t>();
        }
      }
    }
    follower.stop_recording();
    follower.disconnect();
  });

  auto leader_thread = util::NamedThread::spawn("demo-leader", [&] {
    while (phase.load() < connect_step('l')) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (auto r = leader.connect(); !r) {
      leader_problems.push_back("leader connect: " + r.error().message());
      failed[1] = true;
      return;
    }
    if (auto r = leader.start_recording(leader_root.string()); !r) {
      leader_problems.push_back("leader recording: " + r.error().message());
    }
    connected[1] = true;
    bool streaming = false;
    bool ended = false;
    bool chunk_sent = false;
    bool rpc_done = false;
    Clock::time_point armed_at;
    std::uint32_t last_seq = 0;
    std::optional<std::uint64_t> last_row;
    paced(kLeaderHz, stop_leader, [&] {
      const int p = phase.load();
      if (!leader_sees_robot.load() && !leader.robot_safe_state().empty()) leader_sees_robot = true;
      if (p >= kStream && !streaming) {
        streaming = true;
        if (!leader.claim_control(5.0)) {
          leader_problems.push_back("the leader could not claim control");
          return;
        }
        if (auto r = leader.hold_deadman(true); !r) leader_problems.push_back("deadman: " + r.error().message());
        leader.request_episode("start", "demo: follow the operator", std::nullopt);
        if (auto r = leader.start_episode("demo: follow the operator", std::nullopt); !r) {
          leader_problems.push_back("leader episode: " + r.error().message());
        }
        armed_at = Clock::now();
      }
      if (streaming) op->set_time(std::chrono::duration<double>(Clock::now() - armed_at).count());
      const std::uint64_t at = mono_us();
      auto events = leader.tick(at);
      if (!events) return;
      for (const auto& e : *events) sum.synced_events += e.kind == "synced";
      if (const auto c = leader.counters(); c.contains("seq")) {
        const auto seq = static_cast<std::uint32_t>(c.at("seq"));
        if (seq != last_seq) send_times.sent(seq, at);
        last_seq = seq;
      }
      // The host takes each synced row, as an operator's policy would; the
      // row's age on the leader's wall clock is its glass-to-glass time.
      if (auto row = leader.observation(); row && row->capture_ts_ms && row->t_capture_us != last_row) {
        last_row = row->t_capture_us;
        glass_ms.push_back(leader.clock()->wall_ms() - *row->capture_ts_ms);
      }
      const double t = op->time();
      if (streaming && !chunk_sent && t > o.seconds / 3.0) {
        chunk_sent = true;
        std::vector<std::map<std::string, double>> rows;
        for (int k = 0; k < 5; ++k) rows.push_back(op->pose_at(t + 0.01 * k));
        auto r = leader.send_action_chunk(rows, 0.01, std::nullopt);
        sum.chunk_ok = r.has_value();
        if (!r) leader_problems.push_back("action chunk: " + r.error().message());
      }
      if (streaming && !rpc_done && t > o.seconds / 2.0) {
        rpc_done = true;
        auto r = leader.perform_rpc(leader.robot_peer(), "echo", R"({"hello":1})", 2.0);
        sum.rpc_ok = r.has_value();
        if (!r) leader_problems.push_back("rpc: " + r.error().message());
      }
      if (p >= kEnd && streaming && !ended) {
        ended = true;
        leader.request_episode("end", "", true);
        leader.end_episode(true);
        (void)leader.hold_deadman(false);
        leader.release_control();
        leader_done = true;
      }
    });
    // The rows the last observation() emitted are handed over by the next
    // period, and it takes no row out of the joiner past the hand-over. A
    // camera frame arriving on the robot's thread can still emit a row
    // meanwhile, so the count is read on both sides of that last period.
    sum.rows_emitted = sum_key(leader.stats().json, "teleop-videosync", "rowsEmitted");
    if (auto events = leader.tick(mono_us())) {
      for (const auto& e : *events) sum.synced_events += e.kind == "synced";
    }
    sum.rows_emitted_by_end = sum_key(leader.stats().json, "teleop-videosync", "rowsEmitted");
    sum.commands_sent = leader.counters()["commands_sent"];
    sum.gate.sequenced = leader.counters()["seq"];
    sum.quality = leader.quality();
    sum.synced_rows = sum.quality.rows;
    const auto dropped = leader.dropped();
    if (auto it = dropped.find("queue_dropped"); it != dropped.end()) sum.drops.leader_queue = it->second;
    if (auto it = dropped.find("triggers_dropped"); it != dropped.end()) sum.drops.leader_triggers = it->second;
    leader.release_control();
    leader.stop_recording();
    leader.disconnect();
  });

  auto recorder_thread = util::NamedThread::spawn("demo-recorder", [&] {
    while (phase.load() < connect_step('r')) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (auto r = recorder.connect(); !r) {
      recorder_problems.push_back("recorder connect: " + r.error().message());
      failed[2] = true;
      return;
    }
    connected[2] = true;
    paced(kRecorderHz, stop_recorder, [&] {
      if (auto r = recorder.pump(); !r) recorder_problems.push_back("recorder pump: " + r.error().message());
      if (!adopted.load() && recorder.descriptor_json()) adopted = true;
    });
    const auto stats = nlohmann::json::parse(recorder.stats(), nullptr, false);
    if (stats.is_object() && stats.contains("inbox") && stats["inbox"].is_object()) {
      sum.drops.recorder_inbox = stats["inbox"].value("dropped", std::uint64_t{0});
    }
    recorder.close("closed");
  });

  // ---- the script
  const auto wait_for = [](auto&& done, double seconds) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return done();
  };
  std::vector<binding::ClosedEpisodeRecord> closed;
  const auto take_closed = [&] {
    for (auto& e : recorder.take_closed_episodes()) closed.push_back(std::move(e));
  };
  bool up = true;
  for (std::size_t k = 0; k < o.connect_order.size() && up; ++k) {
    const std::size_t role = std::string_view("flr").find(o.connect_order[k]);
    phase.store(kConnect + static_cast<int>(k) + 1);
    up = wait_for([&] { return connected[role].load() || failed[role].load(); }, 10.0) && !failed[role].load();
  }
  // Rows the robot sends before the recorder adopted it cannot be read, so
  // the episode waits for that. The robot announces itself every
  // control-rate count of ticks: once a second when it keeps its rate, far
  // less often on a machine too loaded to, and a damaged net can drop one.
  if (up && !wait_for([&] { return adopted.load(); }, 15.0)) {
    up = false;
    sum.problems.push_back("the recorder never adopted the robot");
  }
  // The leader's deadman arms only against a known pose of the robot, so
  // the streaming waits for the robot's first state to reach it as well.
  if (up && !wait_for([&] { return leader_sees_robot.load(); }, 15.0)) {
    up = false;
    sum.problems.push_back("the leader never had the robot's state");
  }
  if (up) {
    // The peers' names on the net, for the link accounting below.
    if (auto net = binding::session::registered_net(o.meeting)) {
      if (auto members = net->snapshot(""); members) {
        for (const auto& [name, sink] : *members) {
          if (name.starts_with("robot-")) sum.robot_peer = name;
          if (name.starts_with("operator-")) sum.leader_peer = name;
          if (name.starts_with("recorder-")) sum.recorder_peer = name;
        }
      }
    }
    phase.store(kStream);
    std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
    phase.store(kEnd);
    (void)wait_for([&] { return leader_done.load(); }, 5.0);
    // A loaded machine takes longer than any fixed pause for the end to
    // reach the follower.
    (void)wait_for([&] { return follower_ended.load(); }, 10.0);
  }
  phase.store(kStop);
  stop_leader = true;
  leader_thread.join();
  // The recorder closes its copy once the robot's rows pass the end, so the
  // robot keeps ticking until it has. The leader has gone by now: a command
  // the net still holds stays held and counted as such, rather than
  // arriving after the release, where no count takes it.
  if (up) {
    (void)wait_for(
        [&] {
          take_closed();
          return !closed.empty();
        },
        10.0);
  }
  stop_follower = true;
  follower_thread.join();
  (void)wait_for(
      [&] {
        take_closed();
        return closed.size() >= sum.follower_episodes.size();
      },
      2.0);
  stop_recorder = true;
  recorder_thread.join();
  take_closed();

  // ---- the summary
  sum.latency_p50_ms = percentile(latency_ms, 0.50);
  sum.latency_p99_ms = percentile(latency_ms, 0.99);
  sum.glass_p50_ms = percentile(glass_ms, 0.50);
  sum.glass_p95_ms = percentile(glass_ms, 0.95);
  sum.glass_bound_ms = 1000.0 / kCameraFps + kMaxWaitMs;
  for (auto* list : {&follower_problems, &leader_problems, &recorder_problems}) {
    sum.problems.insert(sum.problems.end(), list->begin(), list->end());
  }
  if (!up) sum.problems.push_back("a role could not connect");
  sum.dirs = {follower_root, leader_root, recorder_root};
  check_session_root(follower_root, "follower", sum.problems, sum.drops);
  check_session_root(leader_root, "leader", sum.problems, sum.drops);
  check_session_root(recorder_root, "recorder", sum.problems, sum.drops);

  // State frames the net lost or still holds between the robot and the recorder.
  std::uint64_t lost_on_link = 0;
  if (auto net = binding::session::registered_net(o.meeting)) {
    const auto dropped = net->dropped(sum.robot_peer, sum.recorder_peer);
    if (auto it = dropped.find(static_cast<std::uint8_t>(FrameKind::StateFrame)); it != dropped.end()) {
      lost_on_link = it->second;
    }
    lost_on_link += net->held_count(sum.robot_peer, sum.recorder_peer);
  }
  std::set<std::string> recorded;
  for (const auto& e : closed) {
    EpisodeCheck check;
    check.dir = e.dir;
    check.lost_on_link = lost_on_link;
    check.meta_json = e.meta_json;
    const auto meta = nlohmann::json::parse(e.meta_json, nullptr, false);
    check.id = meta.is_object() ? meta.value("episode_id", meta.value("id", "")) : "";
    if (!recorded.insert(check.id).second) sum.problems.push_back("the recorder closed episode " + check.id + " twice");
    std::set<std::uint64_t> oids;
    for (const auto& row : lines(check.dir / "observations.jsonl")) {
      ++check.rows;
      const auto oid = row.value("oid", std::uint64_t{0});
      if (!oids.insert(oid).second) ++check.duplicates;
      if (auto f = row.find("frames"); f != row.end() && f->is_object()) check.images += f->size();
    }
    if (meta.is_object() && meta.contains("dropped") && meta["dropped"].is_object()) {
      for (const auto& [k, v] : meta["dropped"].items()) {
        if (v.is_number()) check.dropped += v.get<std::uint64_t>();
      }
    }
    std::uint64_t span = 0;
    if (meta.is_object() && meta.contains("quality")) {
      const auto& quality = meta["quality"];
      const auto start = quality.value("start_oid", std::uint64_t{0});
      const auto end = quality.value("end_oid", std::uint64_t{0});
      if (end >= start) span = end - start + 1;
      if (quality.value("boundaries_late", std::uint64_t{0}) > 0 && !oids.empty() && *oids.begin() > start) {
        check.late_start = *oids.begin() - start;
      }
    }
    check.missing = span > oids.size() ? span - oids.size() : 0;
    // A start that reached the recorder after the rows it names begins the
    // episode that many rows later; a start one row late needs no loaded
    // machine, so one row is allowed whatever the recorder counted.
    check.complete = std::filesystem::exists(check.dir / "episode.json") && check.duplicates == 0 &&
                     check.missing <= check.lost_on_link + std::max<std::uint64_t>(check.late_start, 1) &&
                     check.rows > 0;
    if (!check.complete) {
      sum.problems.push_back(fmt::format("recorder episode {}: {} rows, {} missing, {} written twice", check.id,
                                         check.rows, check.missing, check.duplicates));
    }
    sum.recorder_episodes.push_back(std::move(check));
  }
  for (const std::string& id : sum.follower_episodes) {
    if (!recorded.contains(id)) sum.problems.push_back("the recorder did not close the follower's episode " + id);
  }
  if (sum.follower_episodes.empty()) sum.problems.push_back("the follower closed no episode");
  return sum;
}

}  // namespace teleop::demo
