/*
 * Folds single observations into the statistics accumulators: counters, running sums, maxima and
 * the capped sample windows that later feed percentiles. Each update method touches only its own
 * struct. The record builders in stats_records.cpp read the fields afterwards, so any field
 * renamed here must change there too. Some maxima use `util::max_ignoring_nan`, while others use a
 * plain `>` comparison against a maximum that starts at 0.
 */
#include "protocol/stats.hpp"

#include <cmath>
#include <utility>

#include "util/numeric.hpp"

namespace teleop::protocol {

// Every name gets a default accumulator up front; a repeated name leaves one entry, because
// `try_emplace` does not overwrite.
JointStats::JointStats(std::vector<std::string> joint_names) : names(std::move(joint_names)) {
  for (const auto& n : names) joints.try_emplace(n);
}

// Target 1.0 with position 0.8 adds an error of 0.2 to the sum, the maximum check and the window.
void JointStats::record_state(const Values& targets, const Values& positions) {
  for (const auto& [name, target] : targets) {
    auto pos_it = positions.find(name);
    if (pos_it == positions.end()) continue;
    auto acc_it = joints.find(name);
    if (acc_it == joints.end()) continue;
    const double position = pos_it->second;
    JointAccumulator& a = acc_it->second;

    a.samples += 1;
    const double e = std::fabs(position - target);
    a.tracking_error_sum += e;
    if (e > a.tracking_error_max) a.tracking_error_max = e;
    a.tracking_errors.push(e);

    // The range starts at +inf and -inf, so the first finite position sets both ends.
    a.range_min = util::min_ignoring_nan(a.range_min, position);
    a.range_max = util::max_ignoring_nan(a.range_max, position);

    // Travel needs a previous position, so the first sample adds none; positions 0.8 then 1.1 add
    // 0.3.
    if (a.last_position) a.travel_sum += std::fabs(position - *a.last_position);
    a.last_position = position;
  }
}

void JointStats::record_telemetry(const Values& load, const Values& temp_c) {
  // Iterates the known joints rather than the readings, so names the reading maps hold beyond
  // `joints` are ignored.
  for (auto& [name, a] : joints) {
    if (auto it = load.find(name); it != load.end()) a.load_max = util::max_ignoring_nan(a.load_max, it->second);
    if (auto it = temp_c.find(name); it != temp_c.end()) a.temp_max = util::max_ignoring_nan(a.temp_max, it->second);
  }
}

void JointStats::add_clamp(const std::string& joint, double requested, double applied, LimitRule rule) {
  auto it = joints.find(joint);
  if (it == joints.end()) return;
  JointAccumulator& a = it->second;
  // Every rule other than Position counts as a slew clamp.
  if (rule == LimitRule::Position) {
    a.clamp_position_count += 1;
  } else {
    a.clamp_slew_count += 1;
  }
  // Requested 2.0 with applied 1.5 gives an excess of 0.5.
  const double x = std::fabs(requested - applied);
  a.clamp_excess_max = util::max_ignoring_nan(a.clamp_excess_max, x);
  a.clamp_excess_sum += x;
}

void LatencyStats::observe(bool measured, bool correlated, double obs_to_applied_ms, double staleness_ms,
                           double slot_queue_ms) {
  // `samples` counts every call; the obs-to-applied figures move only when `measured`, while
  // staleness and slot queue take every call.
  samples += 1;
  if (correlated) commands_correlated += 1;
  if (measured) {
    obs_to_applied.push(obs_to_applied_ms);
    obs_to_applied_sum += obs_to_applied_ms;
    obs_to_applied_max = util::max_ignoring_nan(obs_to_applied_max, obs_to_applied_ms);
  }
  staleness.push(staleness_ms);
  staleness_sum += staleness_ms;
  staleness_max = util::max_ignoring_nan(staleness_max, staleness_ms);
  slot_queue.push(slot_queue_ms);
}

void LeadStats::record(std::optional<double> read_ms) {
  if (!read_ms) return;
  const double d = *read_ms;
  samples += 1;
  latest_read = d;
  // `read_max` starts at 0, so a negative read never becomes the maximum; `samples` still counts
  // it.
  if (d > read_max) read_max = d;
  read_times.push(d);
}

bool ControlGlassStats::observe(std::optional<double> lead_ms, std::optional<double> send_ms,
                                std::optional<double> wire_ms, double apply_ms) {
  if (!lead_ms || !send_ms || !wire_ms) {
    commands_unstamped += 1;
    return false;
  }
  commands_measured += 1;
  // Lead 10 + send 2 + wire 5 + apply 1 gives 18 ms glass to glass.
  const double g = *lead_ms + *send_ms + *wire_ms + apply_ms;
  latest_g2g = g;
  lead.push(*lead_ms);
  if (*lead_ms > lead_max) lead_max = *lead_ms;
  latest_lead = *lead_ms;
  latest_send = *send_ms;
  latest_wire = *wire_ms;
  latest_apply = apply_ms;
  if (g > g2g_max) g2g_max = g;
  g2g.push(g);
  return true;
}

void GlassStats::record_row(std::optional<double> g2g_ms, double interpolated_ms) {
  if (!g2g_ms) {
    frames_unstamped += 1;
    return;
  }
  const double g = *g2g_ms;
  frames_measured += 1;
  latest_g2g = g;
  if (g > g2g_max) g2g_max = g;
  latest_interpolated = interpolated_ms;
  g2g.push(g);
}

void SyncSummary::record_row(bool bracketed, bool exact, double interpolated_ms) {
  synced_frames += 1;
  if (bracketed) synced_bracketed += 1;
  if (exact) synced_exact += 1;
  // The sum is divided by `synced_frames` to give the mean in the leader record.
  interp_sum += interpolated_ms;
  interp_max = util::max_ignoring_nan(interp_max, interpolated_ms);
}

}  // namespace teleop::protocol
