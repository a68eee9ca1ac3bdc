/*
 * Builds the JSON stats records and assembles them into report frames. Every record starts from
 * `head`, which sets type, id and timestamp, then adds camelCase fields. Durations are rounded to
 * 3 decimals, and joint errors and positions to 4. Sections with nothing measured yet are left out
 * rather than written as zero. `follower_report` and `leader_report` fix the order of records, and
 * `report_frame` wraps them in a version 2 "stats" body encoded as a Stats frame.
 */
#include "protocol/stats_records.hpp"

#include <utility>

#include "protocol/percentile.hpp"
#include "protocol/wire.hpp"
#include "util/round.hpp"
#include "util/text.hpp"

namespace teleop::protocol {

namespace {

// Rounds to 3 and 4 decimal places through `util::round_to`.
double r3(double v) { return util::round_to(v, 3); }
double r4(double v) { return util::round_to(v, 4); }

// A joint missing from the map reports 0.0 rather than being skipped.
double value_or_zero(const JointStats::Values& m, const std::string& name) {
  auto it = m.find(name);
  return it == m.end() ? 0.0 : it->second;
}

}  // namespace

util::json::Map stats::head(const char* type, std::string id, double timestamp) {
  util::json::Map r = util::json::Map::object();
  r["type"] = type;
  r["id"] = std::move(id);
  r["timestamp"] = timestamp;
  return r;
}

using stats::head;

// Walks `names`, not `joints`, so records follow the descriptor's wire order.
std::vector<util::json::Map> JointStats::records(const Values& positions, const Values& targets, double timestamp) const {
  std::vector<util::json::Map> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    auto it = joints.find(name);
    if (it == joints.end()) continue;
    const JointAccumulator& a = it->second;
    util::json::Map r = head("teleop-joint", "joint-" + name, timestamp);
    r["joint"] = name;
    r["tick"] = tick;
    r["samples"] = a.samples;
    r["trackingErrorSum"] = r4(a.tracking_error_sum);
    r["trackingErrorMax"] = r4(a.tracking_error_max);
    r["trackingErrorP95"] = r4(stats::p95_of(a.tracking_errors));
    r["clampPositionCount"] = a.clamp_position_count;
    r["clampSlewCount"] = a.clamp_slew_count;
    r["clampExcessSum"] = r4(a.clamp_excess_sum);
    r["clampExcessMax"] = r4(a.clamp_excess_max);
    r["travelSum"] = r3(a.travel_sum);
    // The range is 0 until two different positions are seen. With no samples, +inf < -inf is
    // false; with one sample, min equals max.
    r["rangeUsedCurrent"] = r3(a.range_min < a.range_max ? a.range_max - a.range_min : 0.0);
    r["loadMax"] = a.load_max;
    r["tempMax"] = a.temp_max;
    r["positionCurrent"] = r4(value_or_zero(positions, name));
    r["targetCurrent"] = r4(value_or_zero(targets, name));
    out.push_back(std::move(r));
  }
  return out;
}

util::json::Map LatencyStats::record(std::uint64_t observations_unresolved, double timestamp) const {
  util::json::Map r = head("teleop-latency", "latency", timestamp);
  r["samples"] = samples;
  r["obsToAppliedSum"] = r3(obs_to_applied_sum);
  r["obsToAppliedMax"] = r3(obs_to_applied_max);
  r["obsToAppliedP50"] = r3(stats::window_percentile(obs_to_applied, 0.5));
  r["obsToAppliedP95"] = r3(stats::window_percentile(obs_to_applied, 0.95));
  r["obsToAppliedSamples"] = static_cast<std::uint64_t>(obs_to_applied.size());
  r["stalenessSum"] = r3(staleness_sum);
  r["stalenessMax"] = r3(staleness_max);
  r["stalenessP95"] = r3(stats::window_percentile(staleness, 0.95));
  r["slotQueueP95"] = r3(stats::window_percentile(slot_queue, 0.95));
  r["commandsCorrelated"] = commands_correlated;
  // 45 correlated out of 50 samples gives 0.9; no samples gives 0 rather than dividing by zero.
  r["correlationRateCurrent"] =
      r4(samples == 0 ? 0.0 : static_cast<double>(commands_correlated) / static_cast<double>(samples));
  r["observationsUnresolved"] = observations_unresolved;
  return r;
}

util::json::Map ControlGlassStats::record(double timestamp) const {
  util::json::Map r = head("teleop-control-glass", "controlglass", timestamp);
  r["commandsMeasured"] = commands_measured;
  r["commandsUnstamped"] = commands_unstamped;
  // Every stage field hangs on `latest_g2g`, which `observe` sets together with the stage values.
  if (latest_g2g) {
    r["controlG2gMsCurrent"] = r3(*latest_g2g);
    r["controlG2gMsMax"] = r3(g2g_max);
    r["controlG2gMsP95"] = r3(stats::p95_of(g2g));
    // Teleop latency is lead plus send plus wire, leaving out the apply stage that glass to glass
    // includes.
    r["teleopLatencyMsCurrent"] = r3(latest_lead + latest_send + latest_wire);
    r["leadMsCurrent"] = r3(latest_lead);
    r["leadMsMax"] = r3(lead_max);
    r["leadMsP95"] = r3(stats::window_percentile(lead, 0.95));
    r["sendMsCurrent"] = r3(latest_send);
    r["wireMsCurrent"] = r3(latest_wire);
    r["applyMsCurrent"] = r3(latest_apply);
  }
  return r;
}

util::json::Map ControlGlassStats::leader_record(std::optional<double> control_g2g_ms, std::optional<double> teleop_latency_ms,
                                           std::optional<double> wire_ms, const LeadStats& lead, double timestamp) {
  util::json::Map r = head("teleop-control-glass", "controlglass", timestamp);
  // Each stage reported by the follower is written only if the leader has heard it.
  if (control_g2g_ms) r["controlG2gMsCurrent"] = r3(*control_g2g_ms);
  if (teleop_latency_ms) r["teleopLatencyMsCurrent"] = r3(*teleop_latency_ms);
  if (wire_ms) r["wireMsCurrent"] = r3(*wire_ms);
  // The read-time fields appear only after at least one read was recorded.
  if (lead.latest_read) {
    r["leadSamples"] = lead.samples;
    r["leadMsCurrent"] = r3(*lead.latest_read);
    r["leadMsMax"] = r3(lead.read_max);
    r["leadMsP95"] = r3(stats::window_percentile(lead.read_times, 0.95));
  }
  return r;
}

namespace stats {

util::json::Map glass_record(const GlassStats& glass, double sync_buffer_ms, double timestamp) {
  util::json::Map r = head("teleop-glass", "glass", timestamp);
  r["framesMeasured"] = glass.frames_measured;
  r["framesUnstamped"] = glass.frames_unstamped;
  // The sync buffer size is written even before any frame is measured.
  r["syncBufferMsCurrent"] = r3(sync_buffer_ms);
  if (glass.latest_g2g) {
    r["glassToGlassMsCurrent"] = r3(*glass.latest_g2g);
    r["glassToGlassMsMax"] = r3(glass.g2g_max);
    r["glassToGlassMsP95"] = r3(p95_of(glass.g2g));
    r["interpolatedMsCurrent"] = r3(glass.latest_interpolated);
  }
  return r;
}

util::json::Map observation_record(std::uint64_t observation_id, std::uint64_t cameras, double age_ms, double skew_ms,
                             double timestamp) {
  util::json::Map r = head("teleop-observation", "observation", timestamp);
  r["observationIdCurrent"] = observation_id;
  r["observationAgeMsCurrent"] = r3(age_ms);
  r["cameraSkewMsCurrent"] = r3(skew_ms);
  r["camerasCurrent"] = cameras;
  return r;
}

util::json::Map leader_record(const LeaderCounts& counts, bool deadman, double timestamp, std::optional<std::uint32_t> lease,
                        std::uint32_t publish_hz, const SyncSummary* sync) {
  util::json::Map r = head("teleop-leader", "leader", timestamp);
  r["commandsSent"] = counts.commands_sent;
  r["readErrors"] = counts.read_errors;
  r["refusedPartial"] = counts.refused_partial;
  r["observationsSeen"] = counts.observations_seen;
  r["observationsReordered"] = counts.observations_reordered;
  r["framesSynced"] = counts.frames_synced;
  r["deadmanCurrent"] = deadman;
  // No lease is written as an empty string, keeping the key present.
  r["leaseCurrent"] = lease ? util::hex8(*lease) : std::string();
  r["publishHzCurrent"] = publish_hz;
  // A null pointer and zero synced frames both omit the sync block, which also avoids dividing by
  // zero in the mean.
  if (sync != nullptr && sync->synced_frames > 0) {
    r["syncedFrames"] = sync->synced_frames;
    r["syncedBracketed"] = sync->synced_bracketed;
    r["syncedExact"] = sync->synced_exact;
    // An interpolation sum of 12.0 over 4 frames gives a mean of 3.0.
    r["syncInterpMsMean"] = r3(sync->interp_sum / static_cast<double>(sync->synced_frames));
    r["syncInterpMsMax"] = r3(sync->interp_max);
  }
  return r;
}

util::json::Map control_record(const ControlCounts& counts, SafeState state, double tick_jitter_ms, double timestamp,
                         std::uint32_t control_hz, std::uint32_t applied_seq) {
  util::json::Map r = head("teleop-control", "control", timestamp);
  r["tick"] = counts.ticks;
  r["observations"] = counts.observations;
  r["commandsApplied"] = counts.commands_applied;
  r["commandsRejectedStale"] = counts.commands_rejected_stale;
  r["commandsOvertaken"] = counts.commands_overtaken;
  r["watchdogTrips"] = counts.watchdog_trips;
  r["tickOverruns"] = counts.tick_overruns;
  r["safeStateCurrent"] = std::string(word(state));
  r["controlHzCurrent"] = control_hz;
  r["tickJitterMsCurrent"] = r3(tick_jitter_ms);
  // The sequence is read as signed 32-bit before widening, so 0xFFFFFFFF is reported as -1.
  r["appliedSeqCurrent"] = static_cast<std::int64_t>(static_cast<std::int32_t>(applied_seq));
  return r;
}

util::json::Map session_record(const SessionIdentity& identity, const SessionCounts& counts,
                         const std::optional<std::string>& lease_holder, double timestamp) {
  util::json::Map r = head("teleop-session", "session", timestamp);
  r["sessionId"] = identity.session_id;
  r["robotId"] = identity.robot_id;
  r["startedAt"] = identity.started_at_ms;
  // Uptime is in the units of `timestamp` and `started_at_ms`, subtracted as given.
  r["uptimeMs"] = timestamp - identity.started_at_ms;
  r["leaseChanges"] = counts.lease_changes;
  r["estops"] = counts.estops;
  r["disconnects"] = counts.disconnects;
  r["watchdogTrips"] = counts.watchdog_trips;
  r["telemetryErrors"] = counts.telemetry_errors;
  r["episodes"] = counts.episodes;
  r["leaseHolderCurrent"] = lease_holder.value_or(std::string());
  return r;
}

util::json::Map transport_record(const TransportCounters& c, double timestamp) {
  util::json::Map r = head("teleop-transport", "transport", timestamp);
  r["framesReceived"] = c.frames_received;
  r["bytesReceived"] = c.bytes_received;
  r["framesRejectedSchema"] = c.frames_rejected_schema;
  r["framesRejectedUnknown"] = c.frames_rejected_unknown;
  r["disconnects"] = c.disconnects;
  // The sequence and lease rejection counters appear only on sides that set `seq_counters_shown`.
  if (c.seq_counters_shown) {
    r["framesRejectedSeq"] = c.frames_rejected_seq;
    r["framesRejectedDuplicate"] = c.frames_rejected_duplicate;
    r["framesRejectedReorder"] = c.frames_rejected_reorder;
    r["framesRejectedLease"] = c.frames_rejected_lease;
  }
  // The send-side counters likewise appear only when `send_counters_shown` is set.
  if (c.send_counters_shown) {
    r["framesSent"] = c.frames_sent;
    r["bytesSent"] = c.bytes_sent;
    r["framesDroppedLocal"] = c.frames_dropped_local;
    r["sendErrors"] = c.send_errors;
  }
  return r;
}

util::json::Map videosync_record(const VideoSyncSummary& s, double timestamp) {
  util::json::Map r = head("teleop-videosync", "videosync", timestamp);
  r["framesSeen"] = s.frames_seen;
  r["framesUnsynced"] = s.frames_unsynced;
  r["framesNoState"] = s.frames_no_state;
  r["framesExtrapolationDropped"] = s.frames_extrapolation_dropped;
  r["framesBufferedCurrent"] = s.frames_buffered;
  r["statesBufferedCurrent"] = s.states_buffered;
  r["stateSpanSecondsCurrent"] = r3(s.state_span_s);
  r["rowsEmitted"] = s.rows_emitted;
  r["rowsIncomplete"] = s.rows_incomplete;
  r["rowsHeldCurrent"] = s.rows_held;
  return r;
}

util::json::Map dataloss_record(std::uint64_t lost, std::uint64_t received, double timestamp) {
  util::json::Map r = head("teleop-dataloss", "dataloss", timestamp);
  r["framesLostIn"] = lost;
  r["framesRecvIn"] = received;
  // Summed in floating point: lost + received cannot wrap there.
  const double total = static_cast<double>(lost) + static_cast<double>(received);
  // Lost 5 with received 95 gives 5.0 percent; with both zero the key is left out.
  if (total > 0.0) r["dataLossPercentInCurrent"] = r3(static_cast<double>(lost) * 100.0 / total);
  return r;
}

util::json::Map report_body(std::vector<util::json::Map> records, double ts) {
  util::json::Map body = util::json::Map::object();
  util::json::Map list = util::json::Map::array();
  // Moves the whole vector into the JSON array instead of pushing records one at a time.
  auto& arr = list.get_ref<util::json::Map::array_t&>();
  arr = std::move(records);
  body["stats"] = std::move(list);
  body["t"] = "stats";
  body["ts"] = ts;
  body["v"] = 2;
  return body;
}

std::vector<util::json::Map> follower_report(FollowerRecords rec) {
  std::vector<util::json::Map> out;
  // The reserve counts the seven fixed records, the peers, the optional rpc record, the joints and
  // the optional observation record.
  out.reserve(7 + rec.rtt_peers.size() + 1 + rec.joints.size() + 1);
  out.push_back(std::move(rec.transport));
  out.push_back(std::move(rec.control));
  out.push_back(std::move(rec.latency));
  out.push_back(std::move(rec.control_glass));
  out.push_back(std::move(rec.dataloss));
  out.push_back(std::move(rec.rtt));
  out.push_back(std::move(rec.session));
  // Per-peer RTT records follow the aggregate and session records; optional records appear only
  // when present.
  for (auto& p : rec.rtt_peers) out.push_back(std::move(p));
  if (rec.rpc) out.push_back(std::move(*rec.rpc));
  for (auto& j : rec.joints) out.push_back(std::move(j));
  if (rec.observation) out.push_back(std::move(*rec.observation));
  return out;
}

std::vector<util::json::Map> leader_report(LeaderRecords rec) {
  std::vector<util::json::Map> out;
  // The reserve counts six fixed records, the peers, and room for the optional rpc and videosync
  // records.
  out.reserve(6 + rec.rtt_peers.size() + 2);
  out.push_back(std::move(rec.transport));
  out.push_back(std::move(rec.control_glass));
  out.push_back(std::move(rec.dataloss));
  out.push_back(std::move(rec.leader));
  out.push_back(std::move(rec.glass));
  out.push_back(std::move(rec.rtt));
  for (auto& p : rec.rtt_peers) out.push_back(std::move(p));
  if (rec.rpc) out.push_back(std::move(*rec.rpc));
  if (rec.videosync) out.push_back(std::move(*rec.videosync));
  return out;
}

// The body carries "stats", "t", "ts" and "v" and is encoded with the Stats frame kind.
std::string report_frame(std::vector<util::json::Map> records, double ts) {
  return wire::encode_json(FrameKind::Stats, report_body(std::move(records), ts));
}

}  // namespace stats
}  // namespace teleop::protocol
