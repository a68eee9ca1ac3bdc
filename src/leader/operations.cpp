// The operations the operator's program drives between periods: the lease,
// e-stop, action chunks, the active operator, the deadman, episode requests,
// RPC, the local recording's episodes and the readings.
#include <chrono>
#include <cmath>
#include <thread>

#include "control/control_msg.hpp"
#include "leader/runtime.hpp"
#include "leader/take.hpp"
#include "util/log.hpp"
#include "util/numeric.hpp"

namespace teleop::leader {

using control::ArmError;
using control::ChunkError;
using control::CoreSyncedObservation;
using control::LeaderCounters;
using control::LeaderOutput;
using control::Lease;
using protocol::JointMap;
using protocol::RpcError;
using protocol::RpcOutcome;
using protocol::SyncedRow;
using session_dir::SessionRecorder;

using detail::take;

namespace {

using MachineClock = std::chrono::steady_clock;

// The deadline of a wait: NaN and negative timeouts count as 0, and one too
// large for the clock is capped at the furthest representable instant (the
// request has already gone out either way).
MachineClock::time_point deadline_after(MachineClock::time_point start, double timeout_s) {
  if (!(timeout_s > 0.0)) return start;
  const double room_s = std::chrono::duration<double>(MachineClock::time_point::max() - start).count();
  if (!(timeout_s < room_s)) return MachineClock::time_point::max();
  return start + std::chrono::duration_cast<MachineClock::duration>(std::chrono::duration<double>(timeout_s));
}

}  // namespace

void LeaderRuntime::publish_direct(const nlohmann::json& message) {
  if (transport_) (void)transport_->publish_control(message, std::nullopt);
}

namespace {

// The operator's own end of a lease, worded as the robot's ends are, so a
// run's log shows who let go. Written after the messages went out: a stop
// never waits on a log line.
void log_released(Lease lease, std::string_view why) {
  util::log::debug(util::log::kTeleop, "leader: lease {} released ({})", lease, why);
}

}  // namespace

void LeaderRuntime::claim() {
  shared_->wants_control().store(true);
  LeaderOutput out;
  {
    auto core = take(shared_->core());
    if (!core) return;
    out = (*core)->claim();
  }
  dispatch_core_output(std::move(out));
  publish_direct(nlohmann::json{{"op", "claim"}});
}

bool LeaderRuntime::claim_control(double timeout_s) {
  claim();
  const WaitClock wait(*clock_);
  const auto deadline = deadline_after(wait.start, timeout_s);
  while (wait.feed() < deadline) {
    tick();
    if (has_control()) return true;
    if (shared_->core().broken_calls() > 0) return false;  // broken for good: no use waiting out the timeout
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return has_control();
}

void LeaderRuntime::release_control() {
  shared_->wants_control().store(false);
  std::optional<Lease> lease;
  LeaderOutput out;
  {
    auto core = take(shared_->core());
    if (!core) return;
    lease = (*core)->lease();
    out = (*core)->release();
  }
  dispatch_core_output(std::move(out));
  if (lease) {
    publish_direct(nlohmann::json{{"op", "release"}, {"lease", control::lease_text(*lease)}});
    log_released(*lease, "released");
  }
}

void LeaderRuntime::estop() {
  std::optional<Lease> lease;
  LeaderOutput out;
  {
    auto core = take(shared_->core());
    if (core) {
      lease = (*core)->lease();
      out = (*core)->estop();
    }
  }
  dispatch_core_output(std::move(out));
  // Sent even when the core's lock is broken: an e-stop must not be lost.
  publish_direct(nlohmann::json{{"op", "estop"}});
  // The robot drops every lease when it latches; the core let this one go.
  if (lease) log_released(*lease, "estop");
}

std::expected<util::json::Map, RpcError> LeaderRuntime::perform_rpc(std::string_view peer, std::string_view method,
                                                              util::json::Map payload, double timeout_s) {
  std::uint64_t id = 0;
  LeaderOutput out;
  {
    auto core = take(shared_->core());
    if (!core) return std::unexpected(RpcError::failed(std::string(method), "leader core poisoned"));
    std::tie(id, out) = (*core)->request_rpc(peer, method, std::move(payload));
  }
  dispatch_core_output(std::move(out));
  const WaitClock wait(*clock_);
  const auto deadline = deadline_after(wait.start, timeout_s);
  for (;;) {
    const auto now = wait.feed();
    if (const auto it = replies_.find(id); it != replies_.end()) {
      RpcOutcome result = std::move(it->second);
      replies_.erase(it);
      if (result) return std::move(*result);
      return std::unexpected(RpcError::failed(std::string(method), std::move(result.error())));
    }
    if (now >= deadline) {
      return std::unexpected(RpcError::timeout(std::string(method), std::string(peer), timeout_s));
    }
    tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::expected<void, ChunkError> LeaderRuntime::send_action_chunk(const std::vector<JointMap>& rows, double row_dt_s,
                                                                 std::optional<std::uint64_t> in_reply_to) {
  const double now = clock_->mono_s();
  LeaderOutput out;
  {
    auto core = take(shared_->core());
    if (!core) return std::unexpected(ChunkError{});  // counted on the lock: the handle's internal failure
    auto sent = (*core)->send_action_chunk(rows, in_reply_to, row_dt_s, now);
    if (!sent) return std::unexpected(std::move(sent.error()));
    out = std::move(*sent);
  }
  dispatch_core_output(std::move(out));
  return {};
}

void LeaderRuntime::cancel_chunk() {
  if (auto core = take(shared_->core())) (*core)->cancel_chunk();
}

void LeaderRuntime::set_active_operator(std::string_view identity) {
  LeaderOutput out;
  {
    auto core = take(shared_->core());
    if (!core) return;
    out = (*core)->set_active_operator(identity);
  }
  dispatch_core_output(std::move(out));
}

std::expected<void, ArmError> LeaderRuntime::hold_deadman(bool held) {
  const bool have_pose = operator_->read_into(pose_).has_value();
  auto core = take(shared_->core());
  if (!core) return std::unexpected(ArmError{});  // counted on the lock: the handle's internal failure
  return (*core)->hold_deadman(held, have_pose ? &pose_ : nullptr);
}

void LeaderRuntime::request_episode(std::string_view action, std::string_view task, std::optional<bool> success) {
  if (!transport_) return;
  nlohmann::json message{{"op", "ep_req"}, {"action", action}, {"task", task}};
  message["success"] = success ? nlohmann::json(*success) : nlohmann::json(nullptr);
  (void)transport_->publish_record(message);
}

// ------------------------------------------------------------ readings

bool LeaderRuntime::has_control() {
  auto core = take(shared_->core());
  return core && (*core)->lease().has_value();
}

std::optional<std::string> LeaderRuntime::schema_mismatch() {
  auto core = take(shared_->core());
  if (!core) return std::nullopt;
  return (*core)->schema_mismatch();
}

std::optional<std::string> LeaderRuntime::active_operator() {
  auto core = take(shared_->core());
  if (!core) return std::nullopt;
  return (*core)->active_operator();
}

std::vector<std::string> LeaderRuntime::cameras() {
  auto core = take(shared_->core());
  if (!core) return {};
  return (*core)->cameras();
}

std::string LeaderRuntime::peer_id() const { return transport_ ? transport_->peer_id() : std::string(); }

std::string LeaderRuntime::robot_peer() { return shared_->robot_peer().value_or(""); }

SyncedObservation LeaderRuntime::observation() {
  const auto t_us = util::saturating_cast<std::uint64_t>(shared_->clock().mono_s() * 1e6);
  const double wall = clock_->wall_ms();
  std::vector<SyncedRow> rows;
  CoreSyncedObservation obs;
  {
    // Rows emitted and the observation taken at one instant in one hold:
    // the observation's own pass then finds nothing left to emit, so no row
    // is lost between the two.
    auto core = take(shared_->core());
    if (!core) return {};
    rows = (*core)->emit_rows(t_us, wall);
    obs = (*core)->observation(t_us, wall);
  }
  deliver_rows(rows);
  return attach_pixels(std::move(obs));
}

SyncedObservation LeaderRuntime::peek() {
  CoreSyncedObservation obs;
  {
    auto core = take(shared_->core());
    if (!core) return {};
    obs = (*core)->synced_observation();
  }
  return attach_pixels(std::move(obs));
}

std::map<std::string, std::uint64_t> LeaderRuntime::counters() {
  auto core = take(shared_->core());
  if (!core) return {};
  const LeaderCounters& c = (*core)->counters();
  return {{"commands_sent", c.commands_sent},
          {"read_errors", c.read_errors},
          {"refused_partial", c.refused_partial},
          {"observations_seen", c.observations_seen},
          {"observations_reordered", c.observations_reordered},
          {"frames_synced", c.frames_synced},
          {"seq", (*core)->seq()}};
}

// ------------------------------------------------------------ the local recording

void LeaderRuntime::set_recorder(SessionRecorder recorder) {
  // The leader records the synced stream: observations and their frames,
  // never an action row, so its observations are not losses for want of one.
  recorder.set_labels_expected(false);
  recorder_.emplace(std::move(recorder));
  recording_had_episode_ = false;
}

session_dir::IoResult<void> LeaderRuntime::start_episode(std::string_view task, std::optional<std::string> id) {
  if (!recorder_) return {};
  auto minted = recorder_->start_episode(task, std::move(id), std::nullopt, clock_->wall_ms() / 1000.0);
  if (!minted) return std::unexpected(std::move(minted.error()));
  recording_had_episode_ = true;
  return {};
}

void LeaderRuntime::end_episode(std::optional<bool> success) {
  if (recorder_) recorder_->end_episode(success, clock_->wall_ms() / 1000.0);
}

void LeaderRuntime::stop_recording() {
  const double wall = clock_->wall_ms();
  std::optional<SessionRecorder> taken = std::exchange(recorder_, std::nullopt);
  if (!taken) return;
  if (taken->episode_id()) taken->end_episode(std::nullopt, wall / 1000.0);
  taken->close(wall / 1000.0);
  // A host that asked the robot for episodes expects them in its own copy
  // too, and would otherwise find an empty folder with no word why.
  if (!recording_had_episode_) {
    util::log::warn(util::log::kTeleop,
                    "leader: the local recording {} closed without an episode: the leader's copy opens one only "
                    "when its host calls start_episode (request_episode asks the robot to open its own)",
                    taken->session_dir().string());
  }
}

}  // namespace teleop::leader
