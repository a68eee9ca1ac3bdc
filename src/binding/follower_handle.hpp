#pragma once
// The robot side of a session as a host holds it. What the host gives
// (settings, callbacks, pushed frames) crosses here and what it gets back
// (plans, events, observations, reports) is shaped here.
//
// Every method but push_frame, frame_handle and now_capture_us runs inside
// the handle guard: calls of different threads take turns, and a host
// callback calling back into its own handle finds no session instead of a
// deadlock (tick and connect say so; estop is latched, see there). The
// guard is held through ticks and perform_rpc, sleeps included; push_frame
// never takes it, so a callback may push.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/arm_callbacks.hpp"
#include "binding/frames.hpp"
#include "binding/handle_guard.hpp"
#include "binding/host_arm.hpp"
#include "binding/host_clock.hpp"
#include "binding/records.hpp"
#include "binding/teleop_error.hpp"
#include "follower/runtime.hpp"

namespace teleop::binding {

inline constexpr std::string_view kNotConnected = "call connect() before tick()";
inline constexpr std::string_view kReentrantTick =
    "re-entrant call: this thread is already inside tick(); a driver callback must not call back into the handle";
inline constexpr std::string_view kReentrantConnect =
    "re-entrant call: connect() must not be called from inside a callback of this handle";

// The runtime's configuration from the host's settings. A per-joint slew map
// is completed with the scalar slew for every descriptor joint it does not
// name, so the scalar bounds exactly the joints the map leaves out.
[[nodiscard]] follower::FollowerCfg follower_cfg(const FollowerSettings& settings, const RobotDescriptor& descriptor);

// The refusal of a camera the runtime would have to open itself; none when
// the camera is pushed or names no device.
[[nodiscard]] std::optional<TeleopError> camera_device_refusal(const CameraSpecFfi& camera);

class FollowerHandle {
 public:
  // Touches no network, bus or thread, and calls nothing of the host's.
  FollowerHandle(SessionConfig config, FollowerSettings settings, std::shared_ptr<ArmCallbacks> arm);
  // A handle released while connected disconnects first: threads joined,
  // recording closed, room left, bus disconnected; no host callback runs
  // after this returns.
  ~FollowerHandle();
  FollowerHandle(const FollowerHandle&) = delete;
  FollowerHandle& operator=(const FollowerHandle&) = delete;

  // ---- lifecycle
  // Nothing when already connected.
  [[nodiscard]] std::expected<void, TeleopError> connect();
  void disconnect();

  // ---- the control period
  [[nodiscard]] std::expected<TickPlan, TeleopError> tick(std::uint64_t now_us);
  [[nodiscard]] std::expected<std::vector<TeleopEvent>, TeleopError> ticks(std::uint32_t hz, std::uint64_t n);
  [[nodiscard]] std::vector<TeleopEvent> poll_events();

  // ---- safety
  // Never lost: latched first, so a call from inside a host callback (which
  // finds no session) or from another thread while a batch of ticks runs
  // takes effect before the period in progress returns.
  void estop(std::string_view source);
  void clear_estop();
  void arm();
  void set_active_operator(std::string_view identity);
  [[nodiscard]] std::optional<std::string> active_operator();
  [[nodiscard]] std::optional<std::string> lease_holder();
  [[nodiscard]] std::optional<std::uint32_t> lease();
  [[nodiscard]] SafeStateFfi state();
  [[nodiscard]] std::optional<SafeStateReasonFfi> reason();

  // ---- episodes and recording
  [[nodiscard]] std::optional<std::string> start_episode(std::string_view task);
  void end_episode(std::optional<bool> success);
  [[nodiscard]] std::expected<void, TeleopError> start_recording(std::string_view root);
  void stop_recording();
  [[nodiscard]] std::optional<std::string> session_id();
  [[nodiscard]] CloudRecordingState cloud_state();
  [[nodiscard]] std::optional<std::string> cloud_recording_id();
  void set_cloud_hooks(std::shared_ptr<CloudHooks> hooks);

  // ---- RPC
  void register_rpc(std::string method, std::shared_ptr<RpcCallback> handler);
  void register_rpc_handler(std::string method, follower::RpcHandler handler);
  [[nodiscard]] std::expected<std::string, TeleopError> perform_rpc(std::string_view peer, std::string_view method,
                                                                    std::string_view payload, double timeout_s);

  // ---- reads
  [[nodiscard]] std::optional<Observation> observation();
  [[nodiscard]] StatsReport stats();
  [[nodiscard]] std::string metrics();
  [[nodiscard]] std::optional<std::string> last_rows();

  // ---- frames (no guard)
  void push_frame(const PushedFrame& frame) { shared_->push(frame); }
  [[nodiscard]] std::uint64_t frame_handle() const { return frame_handle_; }
  [[nodiscard]] std::uint64_t now_capture_us() const { return shared_->now_capture_us(0); }

  [[nodiscard]] const std::shared_ptr<HostClock>& clock() const { return clock_; }

  // For tests of what follows an internal failure: leaves the session's
  // core lock broken, as a failure while it was held would. Nothing before
  // connect().
  void break_core_lock_for_testing();

 private:
  // What the guard hands a method: empty before connect().
  struct Session {
    std::unique_ptr<follower::FollowerRuntime> runtime;
    std::optional<std::string> session_id;  // of the newest local recording
  };
  using Guard = HandleGuard<Session>;

  [[nodiscard]] std::expected<std::unique_ptr<follower::FollowerRuntime>, TeleopError> build_runtime();
  // Takes a latched e-stop into the runtime, once.
  void honour_estop(follower::FollowerRuntime& rt);
  [[nodiscard]] std::vector<TeleopEvent> hand_over(follower::FollowerRuntime& rt);
  void publish_frames(follower::FollowerRuntime& rt);

  const SessionConfig config_;
  const FollowerSettings settings_;
  const std::shared_ptr<HostClock> clock_;
  const std::shared_ptr<HostArmShared> shared_;
  const std::shared_ptr<FrameSlots> slots_ = std::make_shared<FrameSlots>();
  std::uint64_t frame_handle_ = 0;
  HandleState<Session> state_;

  std::atomic<bool> estop_pending_{false};
  std::mutex estop_lock_;  // the latched source; held only to copy it
  std::string estop_source_;

  // Kept between periods under the handle lock, so a tick allocates little.
  std::vector<follower::RuntimeEvent> taken_;
  CameraFrames frames_scratch_;
};

}  // namespace teleop::binding
