// The three role loops of the room, each driven through its handle on its
// own thread.
#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "demo/room_parts.hpp"

namespace teleop::demo {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t mono_us() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
}

// The follower's link as its report shows it: the wire figures of its
// LinkStats and the statistics of its published tracks, both filled once a
// hosted link has measured them (the loopback net has neither).
bool link_filled(const nlohmann::json& network, const nlohmann::json& link) {
  const auto positive = [](const nlohmann::json& r, const char* key) {
    return r.is_object() && r.contains(key) && r[key].is_number() && r[key].get<double>() > 0;
  };
  return positive(network, "bytesSentWire") && network.contains("bytesReceivedWire") &&
         network.contains("packetsLostPercentOutCurrent") && network.contains("rttMsTransportCurrent") &&
         positive(network, "packetsSentOut") && positive(link, "sentUnreliable") && positive(link, "bytesSent");
}

// The "teleop-network" and "teleopLink" records of a follower's report.
std::pair<nlohmann::json, nlohmann::json> link_records(const std::string& report) {
  std::pair<nlohmann::json, nlohmann::json> out{nlohmann::json::object(), nlohmann::json::object()};
  const auto all = nlohmann::json::parse(report, nullptr, false);
  if (!all.is_array()) return out;
  for (const auto& r : all) {
    const auto type = r.value("type", "");
    if (type == "teleop-network") out.first = r;
    if (type == "teleopLink") out.second = r;
  }
  return out;
}

// The follower's one RPC method: answers its payload.
struct Echo final : binding::RpcCallback {
  std::expected<std::string, binding::TeleopError> call(const std::string&, const std::string& payload) override {
    return payload;
  }
};

}  // namespace

std::uint64_t report_sum(const std::string& report, std::string_view type, std::string_view key) {
  const auto all = nlohmann::json::parse(report, nullptr, false);
  std::uint64_t n = 0;
  if (!all.is_array()) return n;
  for (const auto& r : all) {
    if (r.value("type", "") != type) continue;
    if (auto it = r.find(key); it != r.end() && it->is_number_unsigned()) n += it->get<std::uint64_t>();
  }
  return n;
}

void follower_role(binding::FollowerHandle& follower, const std::filesystem::path& root, Cues& cues,
                   const SendTimes& send_times, RoomSummary& sum, std::vector<std::string>& problems,
                   std::vector<double>& latency_ms) {
  while (!cues.solo && cues.phase.load() < cues.connect_step('f')) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A host clock reads 0 until the host's first instant, and the robot's
  // session clock starts where it reads at connect, beside the wall time
  // then: handed the instant now, the robot's capture instants are no
  // longer the machine's uptime late on the wall clock. The leader times
  // glass to glass on this clock alone, from this origin.
  const std::uint64_t origin_us = mono_us();
  follower.clock()->advance(origin_us);
  cues.follower_origin_us.store(origin_us);
  const std::expected<void, binding::TeleopError> connected = follower.connect();
  if (!connected) {
    problems.push_back("follower connect: " + connected.error().message());
    cues.failed[0] = true;
    return;
  }
  // Handlers live in the connected runtime, so they are installed now.
  follower.register_rpc("echo", std::make_shared<Echo>());
  if (!root.empty()) {
    if (auto r = follower.start_recording(root.string()); !r) {
      problems.push_back("follower recording: " + r.error().message());
    }
  }
  cues.connected[0] = true;
  std::uint32_t last_applied = 0;
  // Alone, the follower stops on what it sees: once active, it ticks until
  // the lease holder has gone and the episode the leader opened has ended.
  // The leader asks for the end on another topic than its release, so the
  // two can arrive in either order; a lost end is waited for a while, then
  // the stop ends the episode. After that it ticks a second longer: a
  // recorder closes its copy once the robot's rows pass the end, and
  // nothing this process sees tells it that a recorder elsewhere has.
  const auto connected_at = Clock::now();
  Clock::time_point active_at;
  std::optional<Clock::time_point> leader_gone_at;
  std::optional<Clock::time_point> settled_at;  // the holder gone and the episode ended
  std::uint64_t periods = 0;
  bool episode_open = false;
  constexpr auto kEpisodeEndWait = std::chrono::seconds(10);
  const auto follow_alone = [&] {
    const auto now = Clock::now();
    if (!sum.follower_active) {
      if (follower.state() == binding::SafeStateFfi::Active) {
        sum.follower_active = true;
        active_at = now;
      } else if (now - connected_at > cues.role_wait) {
        problems.push_back("the follower was never active: no leader claimed it");
        cues.stop_follower = true;
      }
    } else if (!leader_gone_at) {
      if (!follower.lease_holder()) {
        leader_gone_at = now;
      } else if (now - active_at > cues.role_wait + std::chrono::duration<double>(cues.seconds)) {
        problems.push_back("the leader never left");
        cues.stop_follower = true;
      }
    } else if (!settled_at) {
      if (!episode_open || now - *leader_gone_at > kEpisodeEndWait) settled_at = now;
    } else if (now - *settled_at > std::chrono::seconds(1)) {
      cues.stop_follower = true;
    }
  };
  const auto period = [&] {
    auto plan = follower.tick(mono_us());
    if (!plan) return;
    // A period that carries a target runs under a live lease: that alone
    // shows the follower active, whatever the sampled state says between
    // samples.
    if (plan->target && !sum.follower_active) {
      sum.follower_active = true;
      active_at = Clock::now();
    }
    if (cues.solo && ++periods % 10 == 0) follow_alone();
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
        ++sum.commands_distinct;
        cues.live.commands_applied.store(sum.commands_distinct, std::memory_order_relaxed);
        if (auto at = send_times.at(seq); at && now >= *at) {
          latency_ms.push_back(static_cast<double>(now - *at) / 1000.0);
        }
      } else if (e.kind == "episode") {
        const auto j = nlohmann::json::parse(e.payload, nullptr, false);
        if (j.is_object() && j.value("action", "") == "start") episode_open = true;
        if (j.is_object() && j.value("action", "") == "end") {
          sum.follower_episodes.push_back(j.value("id", ""));
          cues.follower_ended = true;
          episode_open = false;
        }
      }
    }
    if (const auto asked = cues.question(0)) {
      const std::string report = follower.stats().json;
      cues.live.dropped[0].store(report_sum(report, "teleopRuntime", "queueDropped"), std::memory_order_relaxed);
      cues.live.follower_sent.store(
          report_sum(report, "teleopLink", "sentUnreliable") + report_sum(report, "teleopLink", "sentReliable"),
          std::memory_order_relaxed);
      cues.answered(0, *asked);
    }
  };
  paced(kFollowerHz, cues.stop_follower, period);
  // The leader has gone before the stop: one more period takes in what it
  // sent while the last one ran, so that its losses are all counted.
  period();
  std::string stats = follower.stats().json;
  if (cues.hosted && (!cues.solo || sum.follower_active)) {
    // A hosted link measures its figures every half second and the report
    // takes them in once a stats period: the follower ticks on until they
    // are there, a few seconds at most.
    std::atomic<bool> filled{false};
    const auto until = Clock::now() + std::chrono::seconds(5);
    std::uint64_t n = 0;
    paced(kFollowerHz, filled, [&] {
      (void)follower.tick(mono_us());
      if (++n % 100 != 0) return;
      stats = follower.stats().json;
      const auto [network, link] = link_records(stats);
      if (link_filled(network, link) || Clock::now() > until) filled = true;
    });
    std::tie(sum.follower_network, sum.follower_link) = link_records(stats);
    if (!link_filled(sum.follower_network, sum.follower_link)) {
      problems.push_back("the follower's link figures and track statistics were never filled");
    }
  }
  sum.drops.follower_queue = report_sum(stats, "teleopRuntime", "queueDropped");
  sum.commands_applied = report_sum(stats, "teleop-control", "commandsApplied");
  sum.commands_stale = report_sum(stats, "teleop-control", "commandsRejectedStale");
  sum.commands_overtaken = report_sum(stats, "teleop-control", "commandsOvertaken");
  sum.watchdog_trips = report_sum(stats, "teleop-control", "watchdogTrips");
  sum.commands_lost = report_sum(stats, "teleop-dataloss", "framesLostIn");
  sum.gate.accepted = report_sum(stats, "teleop-dataloss", "framesRecvIn");
  sum.gate.lost = sum.commands_lost;
  sum.gate.duplicates = report_sum(stats, "teleop-transport", "framesRejectedDuplicate");
  sum.gate.reordered = report_sum(stats, "teleop-transport", "framesRejectedReorder");
  sum.gate.lease = report_sum(stats, "teleop-transport", "framesRejectedLease");
  sum.gate.sender = report_sum(stats, "teleopRuntime", "rejectedSender");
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
}

void leader_role(binding::LeaderHandle& leader, sim::SimOperator& op, const std::filesystem::path& root,
                 const RoomOptions& o, Cues& cues, SendTimes& send_times, RoomSummary& sum,
                 std::vector<std::string>& problems, std::vector<double>& glass_ms) {
  while (!cues.solo && cues.phase.load() < cues.connect_step('l')) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (auto r = leader.connect(); !r) {
    problems.push_back("leader connect: " + r.error().message());
    cues.failed[1] = true;
    return;
  }
  if (o.record) {
    if (auto r = leader.start_recording(root.string()); !r) {
      problems.push_back("leader recording: " + r.error().message());
    }
  }
  cues.connected[1] = true;
  bool streaming = false;
  bool ended = false;
  bool chunk_sent = false;
  bool rpc_done = false;
  bool descriptor_seen = false;  // the robot's announcement adopted
  Clock::time_point armed_at;
  std::uint32_t last_seq = 0;
  std::optional<std::uint64_t> last_row;
  // Alone, the leader takes its phase from what it sees: it streams once it
  // has the robot's state, for the options' seconds, then ends and releases,
  // and leaves once the robot no longer runs under it (a few seconds at most).
  const auto connected_at = Clock::now();
  std::optional<Clock::time_point> robot_seen_at;
  constexpr auto kPicturesWait = std::chrono::seconds(10);
  Clock::time_point ended_at;
  int own_phase = kConnect;
  const auto phase_alone = [&] {
    const auto now = Clock::now();
    if (own_phase < kStream) {
      // In a hosted room the cameras' tracks come up after the robot's
      // state; streaming waits for them a while, so that the episode has
      // its pictures, and goes on without them past that wait. A robot that
      // declares no camera is not waited for, but only its announcement
      // says so: state frames decode with the operator's own descriptor and
      // arrive long before it, while the camera list is empty.
      // The pictures are waited for only a while after the robot's state
      // came: the robot waits for a claim from its own connect, which may
      // have been long before this leader joined, and a machine too loaded
      // to deliver every camera in time must not cost the run its claim.
      const bool no_cameras = descriptor_seen && leader.cameras().empty();
      if (cues.leader_sees_robot.load() && !robot_seen_at) robot_seen_at = now;
      const bool cameras = !cues.hosted || cues.leader_sees_cameras.load() || no_cameras ||
                           now - connected_at > cues.role_wait ||
                           (robot_seen_at && now - *robot_seen_at > kPicturesWait);
      if (cues.leader_sees_robot.load() && cameras) {
        own_phase = kStream;
      } else if (now - connected_at > cues.role_wait) {
        problems.push_back("the leader never had the robot's state");
        cues.stop_leader = true;
      }
    } else if (own_phase < kEnd) {
      if (streaming && op.time() >= o.seconds) own_phase = kEnd;
    } else if (ended && (leader.robot_safe_state() != "active" || now - ended_at > std::chrono::seconds(5))) {
      cues.stop_leader = true;
    }
  };
  paced(kLeaderHz, cues.stop_leader, [&] {
    if (!cues.leader_sees_robot.load() && !leader.robot_safe_state().empty()) cues.leader_sees_robot = true;
    if (cues.solo) phase_alone();
    if (cues.stop_leader.load()) return;
    const int p = cues.solo ? own_phase : cues.phase.load();
    if (p >= kStream && !streaming) {
      streaming = true;
      // A hosted grant crosses the room twice, slow on a loaded machine; it
      // may take as long as the role waits for the others.
      if (!leader.claim_control(cues.hosted ? cues.role_wait.count() : 5.0)) {
        problems.push_back("the leader could not claim control");
        if (cues.solo) cues.stop_leader = true;
        return;
      }
      sum.leader_granted = true;
      if (auto r = leader.hold_deadman(true); !r) problems.push_back("deadman: " + r.error().message());
      if (o.record) {
        leader.request_episode("start", "demo: follow the operator", std::nullopt);
        if (auto r = leader.start_episode("demo: follow the operator", std::nullopt); !r) {
          problems.push_back("leader episode: " + r.error().message());
        }
      }
      armed_at = Clock::now();
    }
    if (streaming) op.set_time(std::chrono::duration<double>(Clock::now() - armed_at).count());
    const std::uint64_t at = mono_us();
    auto events = leader.tick(at);
    if (!events) return;
    for (const auto& e : *events) {
      sum.synced_events += e.kind == "synced";
      if (e.kind == "descriptor") descriptor_seen = true;
      if (e.kind == "track_named") {
        const auto j = nlohmann::json::parse(e.payload, nullptr, false);
        if (j.is_object() && j.contains("label") && j["label"].is_string()) sum.cameras_named.insert(j["label"]);
      }
    }
    const auto counters = leader.counters();
    if (auto it = counters.find("seq"); it != counters.end()) {
      const auto seq = static_cast<std::uint32_t>(it->second);
      if (seq != last_seq) send_times.sent(seq, at);
      last_seq = seq;
    }
    if (const auto asked = cues.question(1)) {
      if (auto it = counters.find("commands_sent"); it != counters.end()) {
        cues.live.commands_sent.store(it->second, std::memory_order_relaxed);
      }
      std::uint64_t dropped = 0;
      for (const auto& [key, n] : leader.dropped()) dropped += n;
      cues.live.dropped[1].store(dropped, std::memory_order_relaxed);
      cues.answered(1, *asked);
    }
    // The host takes each synced row, as an operator's policy would; the
    // row's age is its glass-to-glass time, on one clock: the leader's wall
    // clock against the robot's capture instant on it, or with host clocks
    // the machine's monotonic clock both roles are handed. (Under a host
    // clock the robot pairs its wall epoch with the instant it was last
    // handed, not the wall clock's, so its wall capture times are late by
    // however long its connect took.)
    if (auto row = leader.observation(); row && row->capture_ts_ms && row->t_capture_us != last_row) {
      last_row = row->t_capture_us;
      if (row->images.size() >= room_follower_settings(false).cameras.size()) {
        ++sum.rows_every_camera;
        cues.leader_sees_cameras = true;
      }
      if (!o.host_clock) {
        glass_ms.push_back(leader.clock()->wall_ms() - *row->capture_ts_ms);
      } else if (const std::uint64_t origin = cues.follower_origin_us.load(); origin != 0) {
        const double captured_us = static_cast<double>(origin) + static_cast<double>(*row->t_capture_us);
        glass_ms.push_back((static_cast<double>(mono_us()) - captured_us) / 1000.0);
      }
    }
    const double t = op.time();
    if (streaming && !chunk_sent && t > o.seconds / 3.0) {
      chunk_sent = true;
      std::vector<std::map<std::string, double>> rows;
      for (int k = 0; k < 5; ++k) rows.push_back(op.pose_at(t + 0.01 * k));
      auto r = leader.send_action_chunk(rows, 0.01, std::nullopt);
      sum.chunk_ok = r.has_value();
      if (!r) problems.push_back("action chunk: " + r.error().message());
    }
    if (streaming && !rpc_done && t > o.seconds / 2.0) {
      rpc_done = true;
      // A hosted answer crosses a real link, slow in a sanitizer build.
      auto r = leader.perform_rpc(leader.robot_peer(), "echo", R"({"hello":1})", cues.hosted ? 10.0 : 2.0);
      sum.rpc_ok = r.has_value();
      if (!r) problems.push_back("rpc: " + r.error().message());
    }
    if (p >= kEnd && streaming && !ended) {
      ended = true;
      if (o.record) {
        leader.request_episode("end", "", true);
        leader.end_episode(true);
      }
      (void)leader.hold_deadman(false);
      leader.release_control();
      ended_at = Clock::now();
      cues.leader_done = true;
    }
  });
  // The rows the last observation() emitted are handed over by the next
  // period, and it takes no row out of the joiner past the hand-over. A
  // camera frame arriving on the robot's thread can still emit a row
  // meanwhile, so the count is read on both sides of that last period.
  sum.rows_emitted = report_sum(leader.stats().json, "teleop-videosync", "rowsEmitted");
  if (auto events = leader.tick(mono_us())) {
    for (const auto& e : *events) sum.synced_events += e.kind == "synced";
  }
  sum.rows_emitted_by_end = report_sum(leader.stats().json, "teleop-videosync", "rowsEmitted");
  sum.commands_sent = leader.counters()["commands_sent"];
  sum.gate.sequenced = leader.counters()["seq"];
  sum.quality = leader.quality();
  sum.synced_rows = sum.quality.rows;
  const auto dropped = leader.dropped();
  if (auto it = dropped.find("queue_dropped"); it != dropped.end()) sum.drops.leader_queue = it->second;
  if (auto it = dropped.find("triggers_dropped"); it != dropped.end()) sum.drops.leader_triggers = it->second;
  if (auto it = dropped.find("frames_late"); it != dropped.end()) sum.drops.leader_late = it->second;
  cues.leader_peer_id = leader.peer_id();
  cues.robot_peer_id = leader.robot_peer();
  leader.release_control();
  leader.stop_recording();
  leader.disconnect();
}

void recorder_role(binding::RecorderHandle& recorder, Cues& cues, RoomSummary& sum, std::vector<std::string>& problems,
                   std::vector<binding::ClosedEpisodeRecord>& closed) {
  while (!cues.solo && cues.phase.load() < cues.connect_step('r')) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (auto r = recorder.connect(); !r) {
    problems.push_back("recorder connect: " + r.error().message());
    cues.failed[2] = true;
    return;
  }
  cues.connected[2] = true;
  // Alone, the recorder waits for a follower to come, stream and end its
  // episode: every wait of the other roles, and the streaming itself. It
  // closes its copy of an episode once the robot's rows pass the episode's
  // end; a robot that leaves right after ending it sends none, and then the
  // end is released by the recorder's own close. So once it has recorded
  // and nothing has arrived for a while, the room has emptied: it closes.
  const auto until =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(3 * cues.role_wait +
                                                                 std::chrono::duration<double>(cues.seconds));
  constexpr double kRoomEmptiedS = 10.0;
  paced(kRecorderHz, cues.stop_recorder, [&] {
    if (auto r = recorder.pump(); !r) problems.push_back("recorder pump: " + r.error().message());
    if (cues.solo) {
      for (auto& e : recorder.take_closed_episodes()) closed.push_back(std::move(e));
      if (!closed.empty() || Clock::now() > until ||
          (recorder.state() == binding::RecorderStateFfi::Running && recorder.idle_seconds() > kRoomEmptiedS)) {
        cues.stop_recorder = true;
      }
    }
    if (!cues.adopted.load() && recorder.descriptor_json()) cues.adopted = true;
    if (const auto asked = cues.question(2)) {
      const auto stats = nlohmann::json::parse(recorder.stats(), nullptr, false);
      if (stats.is_object()) {
        cues.live.rows_written.store(stats.value("observationsWritten", std::uint64_t{0}), std::memory_order_relaxed);
        if (auto inbox = stats.find("inbox"); inbox != stats.end() && inbox->is_object()) {
          cues.live.dropped[2].store(inbox->value("dropped", std::uint64_t{0}), std::memory_order_relaxed);
        }
      }
      cues.answered(2, *asked);
    }
  });
  const auto stats = nlohmann::json::parse(recorder.stats(), nullptr, false);
  if (stats.is_object() && stats.contains("inbox") && stats["inbox"].is_object()) {
    sum.drops.recorder_inbox = stats["inbox"].value("dropped", std::uint64_t{0});
  }
  if (stats.is_object()) sum.drops.recorder_late = stats.value("framesLate", std::uint64_t{0});
  // The close writes the rows still waiting, some of them incomplete: read
  // again after it where the statistics are still there.
  const auto note_incomplete = [&sum](const nlohmann::json& report) {
    if (report.is_object() && report.contains("sync") && report["sync"].is_object()) {
      sum.recorder_rows_incomplete =
          std::max(sum.recorder_rows_incomplete, report["sync"].value("incomplete", std::uint64_t{0}));
    }
  };
  note_incomplete(stats);
  recorder.close("closed");
  note_incomplete(nlohmann::json::parse(recorder.stats(), nullptr, false));
  if (cues.solo) {
    for (auto& e : recorder.take_closed_episodes()) closed.push_back(std::move(e));
    if (closed.empty()) {
      problems.push_back("the recorder closed no episode");
    } else {
      sum.recorder_closed = true;
    }
  }
}

}  // namespace teleop::demo
