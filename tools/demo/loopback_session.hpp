#pragma once
// A robot and an operator talking through one in-process loopback net, driven
// by a simulated clock: the harness behind the main job and the loopback
// tests.
//
// Each side is a `FollowerCore` or a `LeaderCore` held by a small sink (the
// part a session runtime would attach to its transport): inbound frames go to
// the core's `on_frame`, control messages through `parse_control` to
// `on_control`, link changes to `on_link`. Everything a core produces is put
// in its sink's outbox under the sink's lock and routed with
// `transport::route_output` only after that lock is released. Loopback
// delivery is synchronous on the sender's thread, so routing a frame can land
// back in a sink that is itself routing; such a nested call only queues, and
// the outermost routing loop sends what was queued, in order.
//
// Time never comes from a clock: `SimClock` is advanced by the session one
// control period at a time, and both sides read it, so a run is reproducible
// to the byte (see `digest`). The robot's arm is simulated: every written
// target is approached with a first-order lag.
//
// The operator's behaviour is scripted: `claim` asks for control; once the
// lease is granted the operator squeezes the deadman as soon as its pose is
// aligned with the robot's reported pose, and from then on follows a set of
// sines (one per joint, faster for later joints) at the control rate.
//
// Threads: one thread drives a session; the sinks lock anyway, so the
// delivery paths are the ones a threaded runtime would take.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/follower.hpp"
#include "control/leader.hpp"
#include "transport/loopback.hpp"
#include "sim/arm.hpp"
#include "transport/transport.hpp"

namespace teleop::demo {

inline constexpr std::string_view kRobotPeer = "robot";
inline constexpr std::string_view kOperatorPeer = "operator";

using sim::SimArm;
using sim::SimClock;

// What one side's events amounted to. Events that recur every period or
// every frame are only counted; the others are also logged as
// "<session seconds, 3 decimals> <kind> <details>".
struct Tally {
  // By event kind; "limited" and "rejected" are also counted per rule or
  // reason ("limited slew", "rejected duplicate").
  std::map<std::string, std::uint64_t, std::less<>> counts;
  std::vector<std::string> log;

  std::uint64_t count(std::string_view key) const;
  void add(std::string_view key);
};

struct SessionOptions {
  std::size_t joints = 6;        // named "j1", "j2", ...
  std::uint32_t rate_hz = 200;   // both sides' period
  double arm_tau_s = 0.05;
  transport::LoopbackNet::Damage damage{};  // applied before the peers join
  protocol::SafetyConfig safety = default_safety();
  double position_limit = 0.45;  // every joint within +/- this (rad); 0 or less: no limits
  double amplitude = 0.5;        // of every joint's sine (rad)
  double base_hz = 0.25;         // joint i (from 1) moves at i * base_hz
  double max_misalignment = 0.05;
  std::uint64_t lease_seed = 0x5eed;
  // Keep the sequence number of every command payload that reaches the
  // robot, in arrival order (for accounting checks).
  bool trace_commands = false;
  bool record_writes = false;

  // The stock envelope with a slew limit of 0.01 rad per period (2 rad/s at
  // 200 Hz), which the faster joints of the default trajectory exceed.
  static protocol::SafetyConfig default_safety();
};

// The operator's trajectory `t` seconds after the deadman was squeezed.
protocol::JointMap trajectory(const SessionOptions& options, double t);

// Shared by both sinks: the outbox, its routing loop, the delivery digest and
// the event tally, all under one lock that also guards the core.
class PeerSink : public transport::TransportSink {
 public:
  explicit PeerSink(std::shared_ptr<const SimClock> clock) : clock_(std::move(clock)) {}

  // The transport outputs are routed through; held weakly, since the
  // transport holds this sink.
  void bind(std::weak_ptr<transport::Transport> transport) { transport_ = std::move(transport); }
  // Routes everything queued, including what the routing itself causes to be
  // queued, unless this sink is already routing further up the stack (or on
  // another thread), in which case that loop sends it.
  void flush();

  // FNV-1a over every delivery this sink received: sender, channel, bytes.
  std::uint32_t digest() const;
  Tally tally() const;
  std::array<std::uint64_t, 256> arrivals_by_kind() const;

  // The TransportSink parts both sides share.
  void on_record(std::string_view from, const nlohmann::json& message) override;
  bool wants_track(const transport::RemoteTrack&) override { return false; }
  void on_track(transport::RemoteTrack) override {}
  void on_video(transport::RemoteFrame) override {}
  void on_track_removed(std::string_view) override {}

 protected:
  // Callers hold mu_.
  void hash(std::string_view from, char channel, std::string_view bytes);
  void note(std::string_view kind, const std::string& details, bool periodic);
  void queue(std::vector<protocol::CoreOutput>& frames);

  mutable std::mutex mu_;
  std::shared_ptr<const SimClock> clock_;
  std::vector<protocol::CoreOutput> outbox_;
  std::uint32_t digest_ = 0x811C9DC5u;
  Tally tally_;
  std::array<std::uint64_t, 256> arrivals_{};

 private:
  std::weak_ptr<transport::Transport> transport_;
  bool routing_ = false;
  std::vector<protocol::CoreOutput> in_flight_;  // touched only by the routing loop
};

// The robot side.
class FollowerSink final : public PeerSink {
 public:
  FollowerSink(control::FollowerCore core, std::shared_ptr<const SimClock> clock, bool trace_commands)
      : PeerSink(std::move(clock)), core_(std::move(core)), trace_commands_(trace_commands) {}

  // Seeds the core with the arm's reading and announces the robot.
  void connect(const protocol::JointMap& reading);
  // One control period: control_step, the bus write with the lock released,
  // on_write_result, then observe, announce and statistics when due.
  void period(SimArm& arm, const transport::LinkStats& link);

  // Runs `f(const FollowerCore&)` under the sink's lock.
  template <class F>
  auto inspect(F&& f) const {
    std::lock_guard g(mu_);
    return f(static_cast<const control::FollowerCore&>(core_));
  }
  // The command sequence numbers that arrived, in order (with trace_commands).
  std::vector<std::uint32_t> command_arrivals() const;
  // The session time of the first Active state, if any.
  std::optional<double> first_active() const;

  void on_frame(std::string_view from, std::string_view bytes, protocol::Lane lane) override;
  void on_control(std::string_view from, const nlohmann::json& message) override;
  void on_link(std::uint32_t code, std::string_view text) override;

 private:
  void take(std::vector<control::FollowerEvent>& events, std::vector<protocol::CoreOutput>& frames);

  control::FollowerCore core_;
  bool trace_commands_;
  std::vector<std::uint32_t> command_arrivals_;
  protocol::wire::Frame traced_;  // each traced command decodes into it, under mu_
  std::optional<double> first_active_;
  // Reused every period; touched only by period().
  control::TickOutput tick_;
  control::WriteResult write_;
};

// The operator side.
class LeaderSink final : public PeerSink {
 public:
  LeaderSink(control::LeaderCore core, std::shared_ptr<const SimClock> clock, std::string own_id)
      : PeerSink(std::move(clock)), core_(std::move(core)), own_id_(std::move(own_id)) {}

  // Asks the robot for its descriptor, as a joining operator does; the
  // request leaves with the next period's output.
  void request_descriptor();
  void claim();
  // One operator period: squeeze the deadman if the lease is held and the
  // pose is aligned, arm the newest observation as the echo, then tick.
  void period(const protocol::JointMap& pose, const transport::LinkStats& link);

  template <class F>
  auto inspect(F&& f) const {
    std::lock_guard g(mu_);
    return f(static_cast<const control::LeaderCore&>(core_));
  }

  void on_frame(std::string_view from, std::string_view bytes, protocol::Lane lane) override;
  void on_control(std::string_view from, const nlohmann::json& message) override;
  void on_link(std::uint32_t code, std::string_view text) override;

 private:
  void take(std::vector<control::LeaderEvent>& events, std::vector<protocol::CoreOutput>& frames);

  control::LeaderCore core_;
  std::string own_id_;
  control::LeaderOutput out_;  // reused every period
};

// The figures the main job prints.
struct SessionReport {
  double simulated_s = 0.0;
  std::uint64_t periods = 0;
  std::optional<double> first_active_s;
  std::uint64_t commands_sent = 0;        // by the operator
  std::uint64_t commands_arrived = 0;     // command payloads that reached the robot, copies included
  std::uint64_t commands_applied = 0;     // the robot's "commandsApplied": successful target writes
  std::uint64_t writes = 0;               // bus writes the simulated arm saw
  std::uint64_t net_dropped_commands = 0; // discarded by the net on operator -> robot
  protocol::TransportCounters robot_rx;             // the robot's receive gate
  std::uint64_t rejected_stale = 0;
  std::uint64_t clamped_position = 0;
  std::uint64_t clamped_slew = 0;
  std::uint64_t watchdog_trips = 0;
  std::optional<double> obs_to_applied_p50_ms;
  std::optional<double> obs_to_applied_p95_ms;
  std::optional<double> staleness_p95_ms;
  std::optional<double> staleness_max_ms;
  std::optional<double> rtt_operator_ms;  // the operator's prober
  std::optional<double> rtt_robot_ms;     // the robot's prober
  double max_tracking_error = 0.0;        // |arm - written target| at the end, worst joint
  protocol::SafeState final_state = protocol::SafeState::Disconnected;
  std::optional<protocol::SafeStateReason> final_reason;
  std::uint32_t digest = 0;
};

// The robot core's figures of the report (counters, receive gate, latency,
// final state), as they stand at `now_s`.
void robot_figures(const control::FollowerCore& c, double now_s, double wall_ms, SessionReport& r);

class LoopbackSession {
 public:
  // Builds both cores (the robot's failure texts pass through), joins both
  // peers to a fresh net, attaches their sinks, connects the robot and asks
  // for its descriptor. The clock stands at 0.
  [[nodiscard]] static std::expected<std::unique_ptr<LoopbackSession>, std::string> create(SessionOptions options);

  // The operator asks for control (answered synchronously).
  void claim();
  // One period of both sides at now(), then the arm moves and the clock
  // advances by one period.
  void step();
  // Whole periods covering `seconds`.
  void run(double seconds);
  // While paused the operator does not tick: no commands, no heartbeats.
  void pause_operator(bool paused) { operator_paused_ = paused; }
  // The operator leaves the room; it does not tick afterwards.
  void operator_leave();
  [[nodiscard]] transport::TransportResult set_damage(std::uint32_t drop_every, std::uint32_t dup_every, std::uint32_t reorder_every) {
    return net_->set_damage(drop_every, dup_every, reorder_every);
  }

  double now() const { return clock_->now_s(); }
  std::uint64_t periods() const { return periods_; }
  // When the operator started following its trajectory (the first period
  // after the deadman was squeezed).
  std::optional<double> armed_at() const { return armed_at_; }
  const SessionOptions& options() const { return options_; }
  FollowerSink& robot() { return *robot_sink_; }
  LeaderSink& op() { return *op_sink_; }
  const FollowerSink& robot() const { return *robot_sink_; }
  const LeaderSink& op() const { return *op_sink_; }
  transport::LoopbackNet& net() { return *net_; }
  const SimArm& arm() const { return arm_; }
  // Both sinks' delivery digests combined.
  std::uint32_t digest() const;
  SessionReport report() const;

  LoopbackSession(const LoopbackSession&) = delete;
  LoopbackSession& operator=(const LoopbackSession&) = delete;
  ~LoopbackSession();

 private:
  LoopbackSession(SessionOptions options, protocol::JointMap rest)
      : options_(std::move(options)), arm_(std::move(rest), options_.arm_tau_s) {}

  SessionOptions options_;
  std::shared_ptr<SimClock> clock_ = std::make_shared<SimClock>();
  std::shared_ptr<transport::LoopbackNet> net_;
  std::shared_ptr<transport::LoopbackMember> robot_;
  std::shared_ptr<transport::LoopbackMember> op_;
  std::shared_ptr<FollowerSink> robot_sink_;
  std::shared_ptr<LeaderSink> op_sink_;
  SimArm arm_;
  std::uint64_t period_us_ = 5000;
  std::uint64_t periods_ = 0;
  std::optional<double> armed_at_;  // when the operator started moving
  bool operator_paused_ = false;
  bool operator_left_ = false;
};

}  // namespace teleop::demo
