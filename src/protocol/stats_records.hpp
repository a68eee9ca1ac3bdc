#pragma once
// Builders of the "teleop-*" statistics records, the Stats body, and the
// order in which each core's report lists its records.
//
// Every record is a json::Map, so keys are written in ascending byte order.
// Measured values pass util::round_to (3 places, or 4 for joint values,
// tracking errors, clamp excesses and the correlation rate) and are written
// as null when not finite; "timestamp" and the values marked unrounded go out
// as given. A key whose condition does not hold is left out, never null.
// The builders are pure: they cannot fail on any input.
//
// Builders that belong to an accumulator are members declared in stats.hpp
// (JointStats::records, LatencyStats::record, ControlGlassStats::record and
// ::leader_record). "teleop-rpc" and "teleop-rtt" come from the RPC state and
// the round-trip prober.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/gate.hpp"
#include "protocol/stats.hpp"
#include "protocol/types.hpp"
#include "util/json_write.hpp"

namespace teleop::protocol::stats {

// The keys every record starts with: "type", "id" and "timestamp".
[[nodiscard]] util::json::Map head(const char* type, std::string id, double timestamp);

// "teleop-glass" (leader). The glass-to-glass keys appear once a row has been
// measured.
util::json::Map glass_record(const GlassStats& glass, double sync_buffer_ms, double timestamp);

// "teleop-observation" (follower, only while the core has an observation).
util::json::Map observation_record(std::uint64_t observation_id, std::uint64_t cameras, double age_ms, double skew_ms,
                             double timestamp);

// The leader core's counters reported by "teleop-leader".
struct LeaderCounts {
  std::uint64_t commands_sent = 0;
  std::uint64_t read_errors = 0;      // operator readings refused for a non-finite value
  std::uint64_t refused_partial = 0;  // operator readings refused for missing joints
  std::uint64_t observations_seen = 0;
  std::uint64_t observations_reordered = 0;
  std::uint64_t frames_synced = 0;
};

// "teleop-leader". `lease` is written as 8 lower-case hex digits ("" when
// none); the five sync keys appear only when `sync` is given and has synced
// at least one frame.
util::json::Map leader_record(const LeaderCounts& counts, bool deadman, double timestamp, std::optional<std::uint32_t> lease,
                        std::uint32_t publish_hz, const SyncSummary* sync);

// The follower core's counters reported by "teleop-control".
struct ControlCounts {
  std::uint64_t ticks = 0;
  std::uint64_t observations = 0;
  std::uint64_t commands_applied = 0;
  std::uint64_t commands_rejected_stale = 0;
  std::uint64_t watchdog_trips = 0;
  std::uint64_t tick_overruns = 0;
  std::uint64_t commands_overtaken = 0;
};

// "teleop-control". `applied_seq` is the core's stored sequence number, read
// as a signed 32-bit value (4294967295, the "none yet" value, reads -1).
util::json::Map control_record(const ControlCounts& counts, SafeState state, double tick_jitter_ms, double timestamp,
                         std::uint32_t control_hz, std::uint32_t applied_seq);

struct SessionIdentity {
  std::string session_id;
  std::string robot_id;
  double started_at_ms = 0.0;  // wall-clock ms of the connect; 0 before it
};

struct SessionCounts {
  std::uint64_t watchdog_trips = 0;
  std::uint64_t estops = 0;
  std::uint64_t lease_changes = 0;
  std::uint64_t disconnects = 0;
  std::uint64_t episodes = 0;
  std::uint64_t telemetry_errors = 0;
};

// "teleop-session". "startedAt" and "uptimeMs" are unrounded.
util::json::Map session_record(const SessionIdentity& identity, const SessionCounts& counts,
                         const std::optional<std::string>& lease_holder, double timestamp);

// "teleop-transport": the receive counters always; the sequence and send
// groups only when the block's flags show them. The dataloss pair is not
// reported here.
util::json::Map transport_record(const TransportCounters& counters, double timestamp);

// "teleop-videosync" (leader, only while the core has a frame joiner).
util::json::Map videosync_record(const VideoSyncSummary& summary, double timestamp);

// "teleop-dataloss". The percentage appears only once a frame was counted.
util::json::Map dataloss_record(std::uint64_t lost, std::uint64_t received, double timestamp);

// The Stats body: {"stats":[records...],"t":"stats","ts":ts,"v":2}, ts
// unrounded. The records keep the order given.
util::json::Map report_body(std::vector<util::json::Map> records, double ts);
// The Stats frame that carries report_body(records, ts).
[[nodiscard]] std::string report_frame(std::vector<util::json::Map> records, double ts);

// The records a follower core has for one report. Optional pieces are left
// out of the list when absent.
struct FollowerRecords {
  util::json::Map transport;
  util::json::Map control;
  util::json::Map latency;  // with "obsToAppliedSaturated" already added
  util::json::Map control_glass;
  util::json::Map dataloss;
  util::json::Map rtt;  // the prober's aggregate record
  util::json::Map session;
  std::vector<util::json::Map> rtt_peers;
  std::optional<util::json::Map> rpc;
  std::vector<util::json::Map> joints;  // wire order
  std::optional<util::json::Map> observation;
};

// transport, control, latency, control glass, dataloss, rtt, session, the
// per-peer rtt records, rpc, the joints, observation.
std::vector<util::json::Map> follower_report(FollowerRecords records);

// The records a leader core has for one report.
struct LeaderRecords {
  util::json::Map transport;
  util::json::Map control_glass;  // leader form
  util::json::Map dataloss;
  util::json::Map leader;
  util::json::Map glass;
  util::json::Map rtt;  // the prober's aggregate record
  std::vector<util::json::Map> rtt_peers;
  std::optional<util::json::Map> rpc;
  std::optional<util::json::Map> videosync;
};

// transport, control glass, dataloss, leader, glass, rtt, the per-peer rtt
// records, rpc, videosync.
std::vector<util::json::Map> leader_report(LeaderRecords records);

}  // namespace teleop::protocol::stats
