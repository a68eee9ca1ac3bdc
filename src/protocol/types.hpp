#pragma once
// Words and codes every peer of a session shares.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace teleop::protocol {

// The first byte of a data-lane frame.
enum class FrameKind : std::uint8_t {
  Command = 1,
  StateFrame = 2,
  Heartbeat = 3,
  Descriptor = 4,
  Event = 5,
  Stats = 6,
  Ping = 7,
  Pong = 8,
  ActionChunk = 9,
  Label = 10,
};

enum class SafeState : std::uint8_t { Disconnected = 0, Holding = 1, Active = 2, Estopped = 3, TorqueOff = 4 };

enum class SafeStateReason : std::uint8_t {
  Starvation = 0,
  Estop = 1,
  LeaseLost = 2,
  TransportLost = 3,
  RobotFault = 4,
  Manual = 5,
  Stalled = 6,
};

// How a joint's requested value was changed by the clamps.
enum class LimitRule : std::uint8_t { Position = 0, Slew = 1 };

constexpr std::string_view word(SafeState s) {
  switch (s) {
    case SafeState::Disconnected: return "disconnected";
    case SafeState::Holding: return "holding";
    case SafeState::Active: return "active";
    case SafeState::Estopped: return "estopped";
    case SafeState::TorqueOff: return "torque_off";
  }
  return "disconnected";
}

constexpr std::string_view word(SafeStateReason r) {
  switch (r) {
    case SafeStateReason::Starvation: return "starvation";
    case SafeStateReason::Estop: return "estop";
    case SafeStateReason::LeaseLost: return "lease_lost";
    case SafeStateReason::TransportLost: return "transport_lost";
    case SafeStateReason::RobotFault: return "robot_fault";
    case SafeStateReason::Manual: return "manual";
    case SafeStateReason::Stalled: return "stalled";
  }
  return "manual";
}

constexpr std::string_view word(LimitRule r) { return r == LimitRule::Slew ? "slew" : "position"; }

constexpr std::optional<SafeState> safe_state_from_code(std::uint8_t c) {
  if (c > 4) return std::nullopt;
  return static_cast<SafeState>(c);
}

// Where a core output goes: the two data lanes, or the control and record
// topics of the room.
enum class Lane : std::uint8_t { Unreliable = 0, Reliable = 1, Control = 2, Rec = 3 };

// The control and record topics of the room. Declared here, below both the
// control cores and the transport seam, so code that uses both sees one
// definition.
inline constexpr std::string_view kControlTopic = "teleop/v2/ctl";
inline constexpr std::string_view kRecordTopic = "teleop/v2/rec";

// Bytes a core wants sent, tagged with their lane.
struct CoreOutput {
  std::string bytes;
  Lane lane = Lane::Unreliable;
  friend bool operator==(const CoreOutput&, const CoreOutput&) = default;
};

}  // namespace teleop::protocol
