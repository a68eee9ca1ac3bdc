#pragma once
// Statistics accumulators of the two cores: the measurements that need more
// than a counter (per-joint tracking and clamps, command latency windows, the
// control and video glass-to-glass stages, operator read times, synced-row
// totals). Plain data owned by a core and updated under that core's lock;
// nothing here reads a clock. Durations are milliseconds unless said
// otherwise.
//
// "the larger of" updates ignore a NaN operand (a NaN never becomes a
// maximum); "when x > max" updates skip NaN by construction. Sums take every
// sample as given. Windows may hold NaN: the percentile rules order it last.
//
// The record builders declared as members here are defined with the other
// builders in stats_records.cpp.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol/percentile.hpp"
#include "protocol/types.hpp"
#include "util/json_write.hpp"

namespace teleop::protocol {

// The figures of one joint.
struct JointAccumulator {
  static constexpr std::size_t kTrackingWindow = 256;

  std::optional<double> last_position;
  stats::SampleWindow tracking_errors{kTrackingWindow};
  std::uint64_t samples = 0;
  double tracking_error_sum = 0.0;
  double tracking_error_max = 0.0;
  std::uint64_t clamp_position_count = 0;
  std::uint64_t clamp_slew_count = 0;
  double clamp_excess_max = 0.0;
  double clamp_excess_sum = 0.0;
  double range_min = std::numeric_limits<double>::infinity();
  double range_max = -std::numeric_limits<double>::infinity();
  double travel_sum = 0.0;
  double load_max = 0.0;
  double temp_max = 0.0;
};

// Per-joint figures of the follower core, built once from the descriptor's
// joint names (distinct, wire order).
struct JointStats {
  using Values = std::map<std::string, double>;  // same type as teleop::JointMap

  std::vector<std::string> names;
  std::map<std::string, JointAccumulator> joints;
  std::uint64_t tick = 0;  // the follower core adds 1 per control period

  JointStats() = default;
  explicit JointStats(std::vector<std::string> joint_names);

  // One tracking sample per name of `targets` (key order) that both
  // `positions` and `joints` hold; names only `positions` holds are ignored.
  void record_state(const Values& targets, const Values& positions);
  // Raises each joint's load and temperature maxima (NaN readings ignored;
  // both start at 0, so negative readings never show).
  void record_telemetry(const Values& load, const Values& temp_c);
  // One clamp of the written target; names outside `joints` are ignored.
  // Position counts under `clamp_position_count`, any other rule under
  // `clamp_slew_count`.
  void add_clamp(const std::string& joint, double requested, double applied, LimitRule rule);

  // "teleop-joint": one record per name of `names`, in that order, that
  // `joints` holds. A joint missing from a map reports 0 for it.
  std::vector<util::json::Map> records(const Values& positions, const Values& targets, double timestamp) const;
};

// The follower's command latency figures.
struct LatencyStats {
  static constexpr std::size_t kWindowLimit = 512;

  std::size_t window_limit = kWindowLimit;
  stats::SampleWindow obs_to_applied{kWindowLimit};
  stats::SampleWindow staleness{kWindowLimit};
  stats::SampleWindow slot_queue{kWindowLimit};
  std::uint64_t samples = 0;
  std::uint64_t commands_correlated = 0;
  double obs_to_applied_sum = 0.0;
  double obs_to_applied_max = 0.0;
  double staleness_sum = 0.0;
  double staleness_max = 0.0;

  void observe(bool measured, bool correlated, double obs_to_applied_ms, double staleness_ms, double slot_queue_ms);

  // "teleop-latency". The follower core adds "obsToAppliedSaturated" itself.
  util::json::Map record(std::uint64_t observations_unresolved, double timestamp) const;
};

// The leader's operator read times.
struct LeadStats {
  static constexpr std::size_t kWindow = 512;

  std::optional<double> latest_read;
  stats::SampleWindow read_times{kWindow};
  double read_max = 0.0;
  std::uint64_t samples = 0;

  // Nothing changes when no duration is given.
  void record(std::optional<double> read_ms);
};

// The follower's control glass-to-glass stages.
struct ControlGlassStats {
  static constexpr std::size_t kWindow = 512;

  std::optional<double> latest_g2g;
  stats::SampleWindow g2g{kWindow};
  double g2g_max = 0.0;
  std::uint64_t commands_measured = 0;
  std::uint64_t commands_unstamped = 0;
  stats::SampleWindow lead{kWindow};
  double latest_lead = 0.0;
  double latest_send = 0.0;
  double latest_wire = 0.0;
  double latest_apply = 0.0;
  double lead_max = 0.0;

  // True when lead, send and wire were all known and the command measured;
  // otherwise only `commands_unstamped` moves.
  bool observe(std::optional<double> lead_ms, std::optional<double> send_ms, std::optional<double> wire_ms,
               double apply_ms);

  // "teleop-control-glass", follower form.
  util::json::Map record(double timestamp) const;

  // "teleop-control-glass", leader form: the follower's latest stages as the
  // leader last heard them, and the leader's own read times.
  static util::json::Map leader_record(std::optional<double> control_g2g_ms, std::optional<double> teleop_latency_ms,
                                 std::optional<double> wire_ms, const LeadStats& lead, double timestamp);
};

// The leader's video glass-to-glass figures, fed by the frame joiner.
struct GlassStats {
  static constexpr std::size_t kWindow = 512;

  std::optional<double> latest_g2g;
  stats::SampleWindow g2g{kWindow};
  double g2g_max = 0.0;
  std::uint64_t frames_measured = 0;
  std::uint64_t frames_unstamped = 0;
  double latest_interpolated = 0.0;

  // One emitted synced row: `g2g_ms` absent when its capture instant could
  // not be placed on the leader's clock (then only `frames_unstamped` moves).
  void record_row(std::optional<double> g2g_ms, double interpolated_ms);
};

// The leader's synced-row totals.
struct SyncSummary {
  std::uint64_t synced_frames = 0;
  std::uint64_t synced_bracketed = 0;
  std::uint64_t synced_exact = 0;
  double interp_sum = 0.0;
  double interp_max = 0.0;

  void record_row(bool bracketed, bool exact, double interpolated_ms);
};

// What the leader core gathers from its frame joiner and joint-state buffer
// for "teleop-videosync".
struct VideoSyncSummary {
  std::uint64_t frames_seen = 0;
  std::uint64_t frames_unsynced = 0;
  std::uint64_t frames_no_state = 0;
  std::uint64_t frames_extrapolation_dropped = 0;
  std::uint64_t frames_buffered = 0;
  std::uint64_t states_buffered = 0;
  double state_span_s = 0.0;
  std::uint64_t rows_emitted = 0;
  std::uint64_t rows_incomplete = 0;
  std::uint64_t rows_held = 0;
};

}  // namespace teleop::protocol
