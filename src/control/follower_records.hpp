#pragma once
// What the follower core is configured with and what it hands back: its
// configuration and its error, the records of a period (the command record,
// the applied record and its recorder row), the events, the outputs of its
// operations, observations and the announce information. The core itself is
// in follower.hpp.
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/descriptor.hpp"
#include "protocol/label.hpp"
#include "protocol/rpc.hpp"
#include "protocol/types.hpp"
#include "util/json_write.hpp"

namespace teleop::control {

// ------------------------------------------------------------ configuration

struct FollowerCfg {
  double observation_hz = 10.0;  // not above 0: telemetry_hz is used instead
  double telemetry_hz = 1.0;     // counted in observations
  double announce_hz = 0.5;
  double stats_hz = 1.0;  // 0 or less: never
  double ping_hz = 1.0;   // 0 or less: never
  std::uint32_t control_hz = 200;
  bool torque_control = false;  // the host really can switch the servos' torque off
};

// Cadences derived once from a FollowerCfg.
struct FollowerSchedule {
  double observation_rate_hz = 10.0;  // the effective observation rate (announced as "obs_hz")
  double observation_period_s = 0.1;
  std::uint64_t telemetry_stride = 1;  // observations
  std::uint64_t announce_stride = 1;   // ticks
  std::uint64_t stats_stride = 0;      // ticks; 0 = never
  double tick_period_ms = 5.0;

  static FollowerSchedule from(const FollowerCfg& cfg);
};

struct FollowerCfgError {
  enum class Kind : std::uint8_t { Descriptor, TorqueOffWithoutTorqueControl, PositionLimit, CameraSize };
  Kind kind = Kind::Descriptor;
  protocol::DescriptorError descriptor;  // Kind::Descriptor only
  // Kind::PositionLimit: what is wrong with which joint's limit; Kind::CameraSize:
  // which camera is too large, and its size.
  std::string limit;

  [[nodiscard]] std::string message() const;
  friend bool operator==(const FollowerCfgError&, const FollowerCfgError&) = default;
};

inline constexpr std::string_view kTorqueOffWithoutTorqueControlText =
    "on_starvation is torque_off but FollowerCfg::torque_control is false -- the failsafe would report TORQUE_OFF "
    "while the servos stayed powered. Implement the torque cut and set torque_control, or use FailsafeAction::Hold.";

// A deferred servo operation the runtime performs outside the core.
enum class TorqueAction : std::uint8_t { Cut = 0, Restore = 1 };

// The reason byte: 0-6 a SafeStateReason, 7 none; a pending restore may also
// carry 8 (return to Holding [manual] once torque is back, from clear_estop).
inline constexpr std::uint8_t kReasonNone = 7;
inline constexpr std::uint8_t kReasonManualAfterRestore = 8;

inline std::optional<protocol::SafeStateReason> reason_of(std::uint8_t byte) {
  if (byte > 6) return std::nullopt;
  return static_cast<protocol::SafeStateReason>(byte);
}

// Joint position limits: name -> (min, max).
using JointLimits = std::map<std::string, std::pair<double, double>>;

// ------------------------------------------------------------ records

struct LimitEvent {
  std::string joint;
  double requested = 0.0;
  double applied = 0.0;
  protocol::LimitRule rule = protocol::LimitRule::Position;
  friend bool operator==(const LimitEvent&, const LimitEvent&) = default;
};

// The command or chunk accepted in one period, for the "commands" stream.
// Numbers are already rounded.
struct CommandRecord {
  std::optional<std::uint64_t> command_id;
  std::optional<std::uint64_t> observation_id;
  std::optional<std::string> lease;  // 8 hex digits; absent when the frame carried none
  double sent_ts = 0.0;              // sender's ms, 1 decimal
  double recv_mono = 0.0;            // session s, 6 decimals
  double staleness_ms = 0.0;         // 3 decimals
  double one_way_ms = 0.0;           // 3 decimals; 0.0 for a chunk
  std::uint32_t seq = 0;
  friend bool operator==(const CommandRecord&, const CommandRecord&) = default;
};

// One clamp as the "applied" stream writes it.
struct AppliedLimitRow {
  std::string joint;
  std::string_view rule;  // "position" or "slew"
  double requested = 0.0;  // 4 decimals
  double applied = 0.0;    // 4 decimals
  friend bool operator==(const AppliedLimitRow&, const AppliedLimitRow&) = default;
};

// The recorder's "applied" row of one write, numbers rounded. The session
// directory writer has its own row type (recorder::AppliedRow, which calls the
// written target "action" and the requested one "target" and leaves chunk_row
// out when not from a chunk); the runtime copies field by field.
struct AppliedRow {
  std::optional<std::uint64_t> command_id;
  std::optional<std::uint64_t> observation_id;
  std::optional<std::uint64_t> observation_id_local;
  std::optional<double> obs_to_applied_ms;  // 3 decimals; absent when the echo was not resolved
  double applied_mono = 0.0;                // 6 decimals
  double applied_ts = 0.0;                  // 1 decimal
  double staleness_ms = 0.0;                // 3 decimals
  bool write_ok = false;
  bool from_chunk = false;
  std::uint32_t chunk_row = 0;
  std::uint32_t applied_seq = std::numeric_limits<std::uint32_t>::max();
  protocol::JointMap target;     // post-clamp, 4 decimals
  protocol::JointMap requested;  // pre-clamp, 4 decimals
  std::vector<AppliedLimitRow> limits;
  friend bool operator==(const AppliedRow&, const AppliedRow&) = default;
};

// One reported bus write.
struct Applied {
  std::optional<std::uint64_t> command_id;
  std::optional<std::uint64_t> observation_id;        // echoed by the command
  std::optional<std::uint64_t> observation_id_local;  // newest minted when the target was computed
  bool echo_resolved = false;
  double obs_to_applied_ms = 0.0;  // meaningful only when echo_resolved
  std::vector<LimitEvent> limits;
  bool from_chunk = false;
  std::uint32_t chunk_row = 0;
  double applied_mono = 0.0;
  double applied_ts = 0.0;
  protocol::JointMap target;     // post-clamp, written
  protocol::JointMap requested;  // pre-clamp
  double staleness_ms = 0.0;
  std::uint32_t applied_seq = std::numeric_limits<std::uint32_t>::max();
  bool write_ok = false;

  [[nodiscard]] AppliedRow to_row() const;
  [[nodiscard]] Applied clone() const { return *this; }
  friend bool operator==(const Applied&, const Applied&) = default;
};

// ------------------------------------------------------------ events

struct FollowerEvent {
  struct Ready {
    friend bool operator==(const Ready&, const Ready&) = default;
  };
  struct SafeState {
    teleop::protocol::SafeState state = teleop::protocol::SafeState::Disconnected;
    std::optional<protocol::SafeStateReason> reason;
    std::optional<std::string> source;  // only with reason estop
    friend bool operator==(const SafeState&, const SafeState&) = default;
  };
  struct Limited {
    LimitEvent limit;
    friend bool operator==(const Limited&, const Limited&) = default;
  };
  struct Applied {
    std::shared_ptr<const teleop::control::Applied> record;  // never null
    friend bool operator==(const Applied& a, const Applied& b) {
      return a.record == b.record || (a.record && b.record && *a.record == *b.record);
    }
  };
  struct Observed {
    std::uint64_t observation_id = 0;
    friend bool operator==(const Observed&, const Observed&) = default;
  };
  struct Rejected {
    std::optional<std::uint32_t> seq;
    std::string_view why;  // static: "schema", "unknown", "lease", "duplicate", "reorder", "stale"
    friend bool operator==(const Rejected&, const Rejected&) = default;
  };
  struct Granted {
    std::string holder;
    friend bool operator==(const Granted&, const Granted&) = default;
  };
  struct Released {
    std::string why;
    friend bool operator==(const Released&, const Released&) = default;
  };
  struct RpcRequest {
    std::string from;
    std::string method;
    util::json::Map payload;
    std::uint64_t id = 0;
    friend bool operator==(const RpcRequest&, const RpcRequest&) = default;
  };
  struct RpcReply {
    std::uint64_t id = 0;
    protocol::RpcOutcome result;
    friend bool operator==(const RpcReply&, const RpcReply&) = default;
  };
  struct ActiveOperator {
    std::optional<std::string> operator_id;
    friend bool operator==(const ActiveOperator&, const ActiveOperator&) = default;
  };
  struct Deadman {
    bool held = false;
    friend bool operator==(const Deadman&, const Deadman&) = default;
  };
  struct Disconnected {
    std::string why;
    friend bool operator==(const Disconnected&, const Disconnected&) = default;
  };
  struct TorqueCutFailed {
    protocol::SafeStateReason reason = protocol::SafeStateReason::Starvation;
    friend bool operator==(const TorqueCutFailed&, const TorqueCutFailed&) = default;
  };
  struct TorqueRestoreFailed {
    friend bool operator==(const TorqueRestoreFailed&, const TorqueRestoreFailed&) = default;
  };
  struct RemoteStats {
    friend bool operator==(const RemoteStats&, const RemoteStats&) = default;
  };
  // Why the arm is held [robot_fault] and will not go Active: a joint read
  // outside its position limits (joint, reading and limits given), or no
  // usable reading for longer than the watchdog timeout.
  struct RobotFault {
    std::string why;
    std::optional<std::string> joint;
    std::optional<double> reading;
    std::optional<double> min;
    std::optional<double> max;
    friend bool operator==(const RobotFault&, const RobotFault&) = default;
  };

  using Value = std::variant<Ready, SafeState, Limited, Applied, Observed, Rejected, Granted, Released, RpcRequest,
                             RpcReply, ActiveOperator, Deadman, Disconnected, TorqueCutFailed, TorqueRestoreFailed,
                             RemoteStats, RobotFault>;
  Value value;

  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, FollowerEvent> && std::is_constructible_v<Value, T &&>)
  FollowerEvent(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit on purpose

  // The TeleopEvent kind word ("ready", "safe_state", ..., "remote_stats").
  std::string_view kind() const;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }

  // The record-topic message {"op":"ev","kind":...} of a SafeState, Granted,
  // Released or Disconnected event ("s" = round_to(time, 6) when with_time);
  // nothing for every other event.
  [[nodiscard]] static std::optional<util::json::Map> to_rec_message(const FollowerEvent& event, bool with_time, double time);

  friend bool operator==(const FollowerEvent&, const FollowerEvent&) = default;
};

// What a draining operation hands back.
struct FollowerOutput {
  std::vector<FollowerEvent> events;
  std::vector<protocol::CoreOutput> frames;
  bool empty() const { return events.empty() && frames.empty(); }
};

// One control period's result.
struct TickOutput {
  std::optional<protocol::JointMap> target;  // post-clamp; present only in Active
  std::optional<CommandRecord> command;
  std::vector<FollowerEvent> events;
  std::vector<protocol::CoreOutput> frames;
  std::vector<protocol::LabelRow> labels;  // already queued as Label frames
  bool observe_due = false;
  bool telemetry_due = false;
  bool announce_due = false;
  bool stats_due = false;
  std::optional<TorqueAction> torque;  // reported every period until finish_deferred
};

struct WriteResult {
  std::shared_ptr<const Applied> applied;  // null: no write was pending
  std::vector<FollowerEvent> events;
  std::vector<protocol::CoreOutput> frames;
};

// ------------------------------------------------------------ observations

struct CameraCapture {
  std::string label;
  double capture_mono = 0.0;  // session s
  double capture_ts = 0.0;    // wall ms
  std::uint32_t frame_id = 0;
  friend bool operator==(const CameraCapture&, const CameraCapture&) = default;
};

struct ObservationHeader {
  std::uint64_t observation_id = 0;
  double capture_mono = 0.0;
  double capture_ts = 0.0;
  std::map<std::string, CameraCapture> cameras;  // by label; a repeated label: the later wins
  std::uint64_t t_capture_us = 0;
  std::uint32_t seq = 0;
  friend bool operator==(const ObservationHeader&, const ObservationHeader&) = default;
};

// The newest observation record (the "states" row is built from it).
struct Observation {
  std::optional<std::uint64_t> command_id;
  std::optional<double> control_g2g_ms;
  std::optional<double> teleop_latency_ms;
  std::optional<double> wire_ms;
  std::optional<std::string> lease_holder;
  double read_ts = 0.0;
  double read_mono = 0.0;
  std::uint64_t t_capture_us = 0;
  protocol::JointMap joints;
  protocol::JointMap load;
  protocol::JointMap temp_c;
  std::uint32_t seq = 0;
  std::uint32_t applied_seq = std::numeric_limits<std::uint32_t>::max();
  protocol::SafeState state = protocol::SafeState::Disconnected;
  std::optional<protocol::SafeStateReason> reason;
  friend bool operator==(const Observation&, const Observation&) = default;
};

struct ServoTelemetry {
  protocol::JointMap load;
  protocol::JointMap temp_c;
};

struct ObserveResult {
  Observation observation;
  std::string frame;  // the encoded state frame; the runtime sends it on the unreliable lane
  ObservationHeader header;
  std::vector<FollowerEvent> events;
  std::vector<protocol::CoreOutput> frames;
};

// ------------------------------------------------------------ announce

struct AnnouncedTrack {
  std::string label;
  std::optional<std::string> producer_id;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
};

struct AnnounceInfo {
  std::vector<AnnouncedTrack> tracks;  // camera order
  std::optional<std::string> session_id;
  std::optional<std::string> episode_id;
};

}  // namespace teleop::control
