#pragma once
// Records the foreign interfaces carry for the operator side, members in
// their serialised order, and the interface of the operator's own device.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "binding/records.hpp"
#include "binding/teleop_error.hpp"

namespace teleop::binding {

// Rates and synchronisation tuning of one operator.
struct LeaderSettings {
  std::uint32_t publish_hz = 0;  // command tick rate
  std::uint32_t heartbeat_hz = 0;
  double stats_hz = 0;  // 0: no stats published
  std::optional<double> max_misalignment;  // absent: arming the deadman checks no alignment
  double tol_ms = 0;       // how near a camera frame must be to join a row
  double max_wait_ms = 0;  // how long a row waits before it goes out incomplete
  double hold_ms = 0;      // how long a row waits for state samples that bracket it
  bool sync_video = false;
  bool host_clock = false;  // monotonic clock from tick(now_us) instead of the machine
  // Adopt only a robot announcing this id; absent adopts the first robot
  // that announces. Not the SessionConfig's robot_id, which on an operator
  // is the peer's own identity.
  std::optional<std::string> robot_id;
  friend bool operator==(const LeaderSettings&, const LeaderSettings&) = default;
};

// What the operator sees on one clock: joints interpolated to a camera
// frame's capture instant; the pixels are in the handle's frame slots.
struct SyncedObservation {
  std::map<std::string, double> joints;
  std::vector<std::string> images;  // cameras whose pixels are in the frame slots, by label
  std::optional<std::uint64_t> observation_id;
  std::optional<std::uint64_t> t_capture_us;  // on the robot's session clock
  std::optional<double> capture_ts_ms;        // the same instant on the wall clock
  double interpolated_ms = 0;                 // gap to the nearest real state sample
  bool bracketed = false;
  bool exact = false;
  double skew_ms = 0;  // spread between the oldest and the newest camera of the row
  std::vector<std::string> missing;  // cameras with no frame within tolerance
  friend bool operator==(const SyncedObservation&, const SyncedObservation&) = default;
};

// How well the frame-to-joint join is going.
struct SyncQuality {
  std::uint64_t rows = 0;
  double rows_per_s = 0;
  double skew_p50_ms = 0;
  double skew_max_ms = 0;
  double interp_mean_ms = 0;
  double interp_max_ms = 0;
  double coverage = 0;  // fraction of rows that carry every camera
  std::uint64_t frames_unsynced = 0;
  friend bool operator==(const SyncQuality&, const SyncQuality&) = default;
};

// The operator's own arm or input device, implemented by the host and
// called on the thread that called the handle.
class OperatorCallbacks {
 public:
  virtual ~OperatorCallbacks() = default;
  virtual DescriptorFfi descriptor() = 0;
  virtual std::expected<std::map<std::string, double>, TeleopError> read_joints() = 0;
};

}  // namespace teleop::binding
