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
//
// Host code the library runs on its own threads (the stall watchdog's torque
// cut, connect and disconnect on the blocking pool) never waits for the
// guard: the reads are answered from the session's core and from what the
// host thread's calls last published, everything else is refused at once
// (estop excepted: it is latched).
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
#include "util/test_seam.hpp"

namespace teleop::binding {

inline constexpr std::string_view kNotConnected = "call connect() before tick()";
inline constexpr std::string_view kReentrantTick =
    "re-entrant call: this thread is already inside tick(); a driver callback must not call back into the handle";
inline constexpr std::string_view kReentrantConnect =
    "re-entrant call: connect() must not be called from inside a callback of this handle";

// The runtime's configuration from the host's settings. A per-joint slew map
// is completed with the scalar slew for every descriptor joint it does not
// name, so the scalar bounds exactly the joints the map leaves out.
[[nodiscard]] follower::FollowerCfg follower_cfg(const FollowerSettings& settings, const protocol::RobotDescriptor& descriptor);

// The refusal of a camera the runtime would have to open itself; none when
// the camera is pushed or names no device.
[[nodiscard]] std::optional<TeleopError> camera_device_refusal(const CameraSpecFfi& camera);

// The refusal of an RPC payload larger than the far end accepts: sent, it
// would be dropped there and the caller would only see its time run out.
[[nodiscard]] std::optional<TeleopError> rpc_payload_refusal(const util::json::Map& payload);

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
  // Never lost and never waits: when another thread is inside the handle (a
  // slow tick, a batch, an RPC wait), or the call comes from inside a host
  // callback, the e-stop is latched in the session's core at once, so no
  // later period writes; its events reach the host with the next hand-over.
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

 private:
  // Tests of what follows an internal failure break the session's core lock
  // through it.
  friend struct util::TestSeam<FollowerHandle>;

  // What the guard hands a method: empty before connect().
  struct Session {
    std::unique_ptr<follower::FollowerRuntime> runtime;
    std::optional<std::string> session_id;  // of the newest local recording
  };
  using Guard = HandleGuard<Session>;

  // What a call that cannot take the guard may still use: published at
  // connect, withdrawn at disconnect. The core is read under "follower core",
  // which nobody holds across a host callback; the rest is what the host
  // thread's calls published last.
  struct View {
    std::shared_ptr<follower::FollowerShared> shared;
    std::shared_ptr<transport::Transport> transport;
    double stats_period_s = 1.0;

    std::mutex lock;  // "follower view": held only to copy in or out
    std::optional<std::string> session_id;
    CloudRecordingState cloud_state = CloudRecordingState::Idle;
    std::optional<std::string> cloud_recording_id;
    std::string stats = "[]";
    std::string metrics = "{}";
    std::int64_t reports_ns = 0;  // machine instant of the last stats and metrics; 0: never
  };

  [[nodiscard]] std::expected<std::unique_ptr<follower::FollowerRuntime>, TeleopError> build_runtime();
  // Takes a latched e-stop into the runtime, once.
  void honour_estop(follower::FollowerRuntime& rt);
  [[nodiscard]] std::vector<TeleopEvent> hand_over(follower::FollowerRuntime& rt);
  void publish_frames(follower::FollowerRuntime& rt);
  [[nodiscard]] std::shared_ptr<View> view() const;
  // A field of the view, read under its lock; `empty` with no session.
  template <class T, class F>
  [[nodiscard]] T read_view(T empty, F&& field) const {
    std::shared_ptr<View> v = view();
    if (!v) return empty;
    std::lock_guard l(v->lock);
    return field(*v);
  }
  void set_view(std::shared_ptr<View> view);
  // Copies what the host thread's calls changed into the view; the reports
  // only once per stats period. Allocates nothing when nothing changed.
  void publish_view(follower::FollowerRuntime& rt, Session& session);
  [[nodiscard]] StatsReport stats_of(follower::FollowerRuntime& rt);
  [[nodiscard]] std::string metrics_of(follower::FollowerRuntime& rt);
  // The core a read looks at: the session's, or the published one for a call
  // outside; none without a session.
  [[nodiscard]] std::shared_ptr<follower::FollowerShared> core_for(Guard& g) const;
  // An e-stop from a call that cannot take the guard, latched in the core.
  void latch_outside(std::string_view source);
  // A call outside that has no answer but "no": logged, as it returns nothing.
  static void refused_outside(std::string_view method);

  const SessionConfig config_;
  const FollowerSettings settings_;
  const std::shared_ptr<HostClock> clock_;
  const std::shared_ptr<HostArmShared> shared_;
  const std::shared_ptr<FrameSlots> slots_ = std::make_shared<FrameSlots>();
  std::uint64_t frame_handle_ = 0;
  HandleState<Session> state_;

  mutable std::mutex view_lock_;  // held only to copy the pointer
  std::shared_ptr<View> view_;

  // An e-stop latched by a call outside the guard with a session there goes
  // into the session's queue; only one without a session waits here.
  std::atomic<bool> estop_pending_{false};
  std::mutex estop_lock_;  // held only to move the source
  // One latched while no session was there to take it (a connect in
  // progress): the session the handle has next takes it.
  std::optional<std::string> estop_source_;

  // Kept between periods under the handle lock, so a tick allocates little.
  std::vector<follower::RuntimeEvent> taken_;
  follower::CameraFrames frames_scratch_;
};

}  // namespace teleop::binding
