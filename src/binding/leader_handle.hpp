#pragma once
// The operator side of a session as a host holds it: settings and the
// operator's device in, events, observations with their frame slots and
// reports out.
//
// Every method but frame_handle runs inside the handle guard: calls of
// different threads take turns, and a host callback calling back into its
// own handle finds no session instead of a deadlock (tick and connect say
// so; estop is latched, see there). The guard is held through ticks,
// claim_control and perform_rpc, sleeps included; the runtime holds none of
// its own locks while it sleeps, so transport threads keep delivering.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/frames.hpp"
#include "binding/handle_guard.hpp"
#include "binding/host_clock.hpp"
#include "binding/leader_records.hpp"
#include "binding/records.hpp"
#include "binding/teleop_error.hpp"
#include "leader/runtime.hpp"

namespace teleop::binding {

// The runtime's configuration from the host's settings.
[[nodiscard]] leader::LeaderCfg leader_cfg(const LeaderSettings& settings);

// The runtime's OperatorSource over the host's device: the descriptor
// converted, the reading ordered by joint name, a host error as its text.
class HostOperatorSource final : public leader::OperatorSource {
 public:
  explicit HostOperatorSource(std::shared_ptr<OperatorCallbacks> host) : host_(std::move(host)) {}
  protocol::RobotDescriptor descriptor() const override;
  std::expected<protocol::JointMap, std::string> read_joints() override;

 private:
  std::shared_ptr<OperatorCallbacks> host_;
};

// The exported record of a synced observation (images by label, in byte order).
[[nodiscard]] SyncedObservation from_row(const teleop::leader::SyncedObservation& row);

class LeaderHandle {
 public:
  // What connect() hands a seam: the new session's shared state, before its
  // first use.
  using SessionSeam = std::function<void(const std::shared_ptr<leader::LeaderShared>&)>;

  // Touches no network and calls nothing of the host's. `on_session` is for
  // tests that reach inside a session (to break a lock, say); nothing
  // shipped gives one.
  LeaderHandle(SessionConfig config, LeaderSettings settings, std::shared_ptr<OperatorCallbacks> source,
               SessionSeam on_session = {});
  // A handle released while connected disconnects first: the lease is given
  // back and the room left, so the robot does not keep a lease for a peer
  // that is gone.
  ~LeaderHandle();
  LeaderHandle(const LeaderHandle&) = delete;
  LeaderHandle& operator=(const LeaderHandle&) = delete;

  // ---- lifecycle
  [[nodiscard]] std::expected<void, TeleopError> connect();
  void disconnect();

  // ---- the operator period
  [[nodiscard]] std::expected<std::vector<TeleopEvent>, TeleopError> tick(std::uint64_t now_us);
  [[nodiscard]] std::expected<std::vector<TeleopEvent>, TeleopError> ticks(std::uint32_t hz, std::uint64_t n);
  [[nodiscard]] std::vector<TeleopEvent> poll_events();

  // ---- control
  void claim();
  [[nodiscard]] bool claim_control(double timeout_s);
  void release_control();
  // Never lost: latched first, so a call from inside a host callback (which
  // finds no session) or from another thread while a batch runs reaches the
  // robot before the call in progress returns.
  void estop();
  [[nodiscard]] std::expected<void, TeleopError> hold_deadman(bool held);
  [[nodiscard]] std::expected<void, TeleopError> send_action_chunk(
      const std::vector<std::map<std::string, double>>& rows, double row_dt_s,
      std::optional<std::uint64_t> in_reply_to);
  void cancel_chunk();
  void set_active_operator(std::string_view identity);
  [[nodiscard]] std::expected<std::string, TeleopError> perform_rpc(std::string_view peer, std::string_view method,
                                                                    std::string_view payload, double timeout_s);

  // ---- episodes and the local recording
  // The action is "start" or "end", the words the follower acts on; any
  // other is refused (Config) before anything is sent.
  std::expected<void, TeleopError> request_episode(std::string_view action, std::string_view task,
                                                   std::optional<bool> success);
  [[nodiscard]] std::expected<void, TeleopError> start_episode(std::string_view task, std::optional<std::string> id);
  void end_episode(std::optional<bool> success);
  [[nodiscard]] std::expected<void, TeleopError> start_recording(std::string_view root);
  void stop_recording();

  // ---- observations
  [[nodiscard]] std::expected<SyncedObservation, TeleopError> observation();
  [[nodiscard]] std::expected<SyncedObservation, TeleopError> peek();

  // ---- reads
  [[nodiscard]] bool has_control();
  // Why the robot's last grant was refused, when it was for its schema (none
  // once a grant was taken): the denial's text and the joints that differ.
  [[nodiscard]] std::optional<std::string> schema_mismatch();
  [[nodiscard]] std::int32_t applied_seq();
  [[nodiscard]] std::string robot_peer();
  [[nodiscard]] std::string peer_id();
  [[nodiscard]] std::optional<std::string> active_operator();
  [[nodiscard]] std::string robot_safe_state();
  [[nodiscard]] std::string schema();
  [[nodiscard]] std::vector<std::string> cameras();
  [[nodiscard]] std::map<std::string, std::vector<std::uint32_t>> camera_sizes();
  [[nodiscard]] std::string remote_stats();
  [[nodiscard]] SyncQuality quality();
  [[nodiscard]] std::map<std::string, std::uint64_t> counters();
  // What the bounded stores let go: "queue_dropped" (the leader queue and
  // event list), "triggers_dropped" (row triggers the frame joiner shed
  // while nobody took rows) and "frames_late" (camera frames that arrived
  // too long after their capture); empty before connect().
  [[nodiscard]] std::map<std::string, std::uint64_t> dropped();
  [[nodiscard]] std::optional<std::map<std::string, double>> alignment();
  [[nodiscard]] StatsReport stats();
  [[nodiscard]] std::uint64_t frame_handle() const { return frame_handle_; }
  [[nodiscard]] const std::shared_ptr<HostClock>& clock() const { return clock_; }
  [[nodiscard]] const std::shared_ptr<FrameSlots>& slots() const { return slots_; }

 private:
  struct Session {
    std::unique_ptr<leader::LeaderRuntime> runtime;
  };
  using Guard = HandleGuard<Session>;

  [[nodiscard]] std::vector<TeleopEvent> hand_over(leader::LeaderRuntime& rt);
  [[nodiscard]] std::expected<SyncedObservation, TeleopError> observe(bool arm_echo);
  void publish_frames(const teleop::leader::SyncedObservation& row);

  const SessionConfig config_;
  const LeaderSettings settings_;
  const std::shared_ptr<OperatorCallbacks> operator_;
  const std::shared_ptr<HostClock> clock_;
  const SessionSeam on_session_;
  const std::shared_ptr<FrameSlots> slots_ = std::make_shared<FrameSlots>();
  std::uint64_t frame_handle_ = 0;
  HandleState<Session> state_;
  const std::shared_ptr<std::atomic<bool>> estop_pending_ = std::make_shared<std::atomic<bool>>(false);
  // Kept between periods under the handle lock.
  std::vector<leader::OperatorEvent> taken_;
};

}  // namespace teleop::binding
