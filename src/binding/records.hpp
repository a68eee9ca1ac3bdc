#pragma once
// Records and enumerations the foreign interfaces carry, members in their
// serialised order. Enumeration values are the serialised indices (counted
// from 1), never the runtime's own codes: converters below map between them.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace teleop::protocol {
struct RobotDescriptor;
}

namespace teleop::binding {

// Where to join and as what; the first argument of every handle constructor.
struct SessionConfig {
  std::string meeting_id;          // the room; also the key of the in-process loopback net
  std::string token;               // the room token; never logged or printed
  std::string name;                // display name in the room
  std::string signaling_base_url;  // signalling host; empty takes the default
  std::string robot_id;            // the robot this peer belongs to (on an operator, its own identity)
  bool loopback = false;           // the in-process loopback net: no token, no network
  friend bool operator==(const SessionConfig&, const SessionConfig&) = default;
};

// Byte layout of a pushed frame; the values are the serialised indices.
enum class PixelFormat : std::int32_t {
  Jpeg = 1,  // the camera's JPEG bytes
  I420 = 2,  // planar 4:2:0, Y then U then V
  Rgb = 3,   // packed 8-bit, width x height x 3 bytes
  Bgr = 4,   // as Rgb with the channels swapped
};

// One frame the host captured itself.
struct PushedFrame {
  std::string label;
  std::vector<std::uint8_t> data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelFormat format = PixelFormat::Jpeg;
  std::uint64_t captured_us_ago = 0;  // 0: captured at the call
  friend bool operator==(const PushedFrame&, const PushedFrame&) = default;
};

enum class FailsafeActionFfi : std::int32_t { Hold = 1, TorqueOff = 2 };
enum class SafeStateFfi : std::int32_t { Disconnected = 1, Holding = 2, Active = 3, Estopped = 4, TorqueOff = 5 };
enum class SafeStateReasonFfi : std::int32_t {
  Starvation = 1,
  Estop = 2,
  LeaseLost = 3,
  TransportLost = 4,
  RobotFault = 5,
  Manual = 6,
  Stalled = 7,
};
enum class SpaceFfi : std::int32_t { Position = 1, Velocity = 2, Effort = 3 };
enum class UnitsFfi : std::int32_t { Deg = 1, Rad = 2, Meters = 3, Normalized = 4 };
enum class Wire : std::int32_t { Bounded = 1, Guaranteed = 2 };
enum class CloudRecordingState : std::int32_t {
  Idle = 1,
  Requested = 2,
  Starting = 3,
  Ready = 4,
  Failed = 5,
  Stopping = 6,
};

// One camera a follower publishes.
struct CameraSpecFfi {
  std::string label;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  bool pushed = false;  // the host pushes its frames; otherwise the runtime captures it
  std::string device;   // device path the runtime opens; empty: none
  std::string fourcc;   // pixel format the device should emit; empty: "MJPG"
  friend bool operator==(const CameraSpecFfi&, const CameraSpecFfi&) = default;
};

// Safety envelope and failsafe policy.
struct SafetyFfi {
  double watchdog_timeout_s = 0;
  double max_staleness_ms = 0;
  double slew = 0;                              // every joint slew_per_joint does not name
  std::map<std::string, double> slew_per_joint;  // an entry wins over slew for its joint
  bool require_deadman = false;
  FailsafeActionFfi on_starvation = FailsafeActionFfi::Hold;
  bool resume_requires_reclaim = false;
  friend bool operator==(const SafetyFfi&, const SafetyFfi&) = default;
};

// Rates and policy of one follower.
struct FollowerSettings {
  std::uint32_t control_hz = 0;
  double observation_hz = 0;
  double telemetry_hz = 0;
  double announce_hz = 0;
  double stats_hz = 0;  // 0: no stats published
  bool torque_control = false;
  bool cloud_recording = false;
  double cloud_recording_timeout_s = 0;
  bool auto_episode = false;
  bool host_clock = false;  // monotonic clock from tick(now_us) instead of the machine
  std::vector<CameraSpecFfi> cameras;
  std::optional<std::uint32_t> video_bitrate;  // total bits per second across every camera
  double keyframe_interval_s = 2.0;
  SafetyFfi safety;
  friend bool operator==(const FollowerSettings&, const FollowerSettings&) = default;
};

struct GroupFfi {
  std::string name;
  std::vector<std::string> names;  // in wire order
  SpaceFfi space = SpaceFfi::Position;
  UnitsFfi units = UnitsFfi::Deg;
  friend bool operator==(const GroupFfi&, const GroupFfi&) = default;
};

// A machine's joint schema as a host gives it.
struct DescriptorFfi {
  std::string robot_id;
  std::string profile;
  std::vector<GroupFfi> groups;  // wire order
  std::uint32_t control_hz = 0;
  std::vector<std::string> capabilities;

  // Field for field, validating nothing: the runtime that takes the
  // descriptor refuses an unusable one with its own text.
  [[nodiscard]] protocol::RobotDescriptor to_descriptor() const;

  friend bool operator==(const DescriptorFfi&, const DescriptorFfi&) = default;
};

// One joint's position bounds in the descriptor's units.
struct JointLimit {
  std::string joint;
  double min = 0;
  double max = 0;
  friend bool operator==(const JointLimit&, const JointLimit&) = default;
};

// Per-servo readings, joint name to value.
struct Telemetry {
  std::map<std::string, double> load;
  std::map<std::string, double> temp_c;
  friend bool operator==(const Telemetry&, const Telemetry&) = default;
};

// Something that happened: a kind word and its fields as one JSON object.
struct TeleopEvent {
  std::string kind;
  std::string payload;
  friend bool operator==(const TeleopEvent&, const TeleopEvent&) = default;
};

// One follower control period.
struct TickPlan {
  std::optional<std::map<std::string, double>> target;  // post-clamp target written this tick
  bool write_ok = true;
  bool observed = false;
  std::vector<TeleopEvent> events;
  friend bool operator==(const TickPlan&, const TickPlan&) = default;
};

// The follower's newest observation without pixels.
struct Observation {
  std::uint64_t observation_id = 0;
  std::uint64_t t_capture_us = 0;  // on the robot's session clock
  double capture_ts_ms = 0;        // the same instant on the wall clock
  std::map<std::string, double> joints;
  std::map<std::string, std::uint32_t> frames;  // camera label to frame id
  friend bool operator==(const Observation&, const Observation&) = default;
};

// A JSON array of report objects in the getStats shape.
struct StatsReport {
  std::string json;
  friend bool operator==(const StatsReport&, const StatsReport&) = default;
};

// One clamp that fired.
struct LimitEventFfi {
  std::string joint;
  double requested = 0;
  double applied = 0;
  std::string rule;  // "position", "slew" or "rate"
  friend bool operator==(const LimitEventFfi&, const LimitEventFfi&) = default;
};

}  // namespace teleop::binding
