/*
 * Tests the accumulators that gather joint, latency, glass, lead and sync figures, and the
 * functions that turn them and plain counters into JSON stats records and whole reports.
 * Accumulators are fed through their record/observe calls and their fields are checked directly.
 * Record builders are checked by dumping the map and comparing exact text: keys are sorted, floats
 * are rounded to a fixed number of places, and a key that is absent means its value was never
 * measured. The report tests check only the order in which records are put together and which
 * optional ones drop out.
 */
#include "protocol/stats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "protocol/stats_records.hpp"
#include "util/json_write.hpp"

namespace teleop {

using protocol::ControlGlassStats;
using protocol::GlassStats;
using protocol::JointStats;
using protocol::LatencyStats;
using protocol::LeadStats;
using protocol::LimitRule;
using protocol::SafeState;
using protocol::SyncSummary;
using protocol::TransportCounters;
using protocol::VideoSyncSummary;
namespace {

// Fixed timestamp echoed into every record, so the expected text can hold it literally.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kTs = 1712.5;

// Dumps a map to the compact, sorted text that the expectations are written in.
std::string text(const util::json::Map& m) { return util::json::dump(m); }

// ---- accumulators -------------------------------------------------------

TEST(JointStatsAccumulator, TrackingTravelAndRange) {
  // Only joints named at construction get an entry, so ghost, which appears only among the
  // positions, is ignored. record_state takes targets and then positions. Each position adds a
  // sample with error |position - target|: for elbow the errors are 0.5, 2.5 and 1.5, which sum to
  // 4.5 with a maximum of 2.5, and travel is |3-1| + |2-3| = 3.
  JointStats s({"wrist", "elbow"});
  ASSERT_EQ(s.joints.size(), 2u);
  for (double p : {1.0, 3.0, 2.0}) s.record_state({{"elbow", 0.5}, {"wrist", 9.0}}, {{"elbow", p}, {"ghost", 4.0}});
  const auto& e = s.joints.at("elbow");
  EXPECT_EQ(e.samples, 3u);
  EXPECT_EQ(e.tracking_error_sum, 4.5);
  EXPECT_EQ(e.tracking_error_max, 2.5);
  EXPECT_EQ(e.travel_sum, 3.0);  // the first observation adds none
  EXPECT_EQ(e.range_min, 1.0);
  EXPECT_EQ(e.range_max, 3.0);
  ASSERT_TRUE(e.last_position);
  EXPECT_EQ(*e.last_position, 2.0);
  // A target without a position: no sample, nothing moves.
  const auto& w = s.joints.at("wrist");
  EXPECT_EQ(w.samples, 0u);
  EXPECT_TRUE(w.tracking_errors.empty());
  EXPECT_FALSE(w.last_position);
  // An unused range starts out infinite, so the first real position becomes its bound.
  EXPECT_TRUE(std::isinf(w.range_min));
  EXPECT_FALSE(s.joints.contains("ghost"));
}

// tracking_errors is a ring that keeps the last 256 errors, while samples, sum and max cover all
// of them: the errors are 0..299, so the window holds 44..299 and the sum is 299*300/2 = 44850.
TEST(JointStatsAccumulator, WindowKeepsLast256WhileTotalsCoverAll) {
  JointStats s({"j"});
  for (int i = 0; i < 300; ++i) s.record_state({{"j", 0.0}}, {{"j", static_cast<double>(i)}});
  const auto& a = s.joints.at("j");
  EXPECT_EQ(a.samples, 300u);
  EXPECT_EQ(a.tracking_errors.size(), 256u);
  const auto kept = a.tracking_errors.in_order();
  EXPECT_EQ(kept.front(), 44.0);
  EXPECT_EQ(kept.back(), 299.0);
  EXPECT_EQ(a.tracking_error_sum, 299.0 * 300.0 / 2.0);
  EXPECT_EQ(a.tracking_error_max, 299.0);
}

// A NaN position still counts as a sample, but it moves neither the range nor the maximum error,
// which both stay at the 2.0 from the first call.
TEST(JointStatsAccumulator, NaNPositionLeavesRangeAlone) {
  JointStats s({"j"});
  s.record_state({{"j", 0.0}}, {{"j", 2.0}});
  s.record_state({{"j", 0.0}}, {{"j", kNaN}});
  const auto& a = s.joints.at("j");
  EXPECT_EQ(a.range_min, 2.0);
  EXPECT_EQ(a.range_max, 2.0);
  EXPECT_EQ(a.tracking_error_max, 2.0);
  EXPECT_EQ(a.samples, 2u);
}

// The clamp excess is |requested - allowed|: 0.5 and 0.25 here, summing to 0.75 with a maximum of
// 0.5, and each rule has its own count. record_telemetry takes loads and then temperatures;
// load_max starts at 0, so negative loads leave it there, and the NaN temperature does not replace
// the 40.0.
TEST(JointStatsAccumulator, ClampsAndTelemetry) {
  JointStats s({"j"});
  s.add_clamp("j", 10.0, 9.5, LimitRule::Slew);
  s.add_clamp("j", 1.0, 1.25, LimitRule::Position);
  s.add_clamp("other", 100.0, 0.0, LimitRule::Position);
  s.record_telemetry({{"j", -5.0}}, {{"j", 40.0}});
  s.record_telemetry({{"j", -3.0}}, {{"j", kNaN}});
  const auto& a = s.joints.at("j");
  EXPECT_EQ(a.clamp_slew_count, 1u);
  EXPECT_EQ(a.clamp_position_count, 1u);
  EXPECT_EQ(a.clamp_excess_sum, 0.75);
  EXPECT_EQ(a.clamp_excess_max, 0.5);
  EXPECT_EQ(a.load_max, 0.0);  // negative loads never show
  EXPECT_EQ(a.temp_max, 40.0);
}

// With both flags false, the obs-to-applied value 99.0 is dropped and the command is not counted
// as correlated, but staleness and slot queue are recorded on every call. After 600 more calls,
// obs_to_applied stops at window_limit and staleness stops at 512.
TEST(LatencyStatsAccumulator, ObserveFollowsTheFlags) {
  LatencyStats l;
  l.observe(true, true, 10.0, 1.0, 0.5);
  l.observe(false, false, 99.0, 3.0, 0.25);
  EXPECT_EQ(l.samples, 2u);
  EXPECT_EQ(l.commands_correlated, 1u);
  EXPECT_EQ(l.obs_to_applied.size(), 1u);
  EXPECT_EQ(l.obs_to_applied_sum, 10.0);
  EXPECT_EQ(l.obs_to_applied_max, 10.0);
  EXPECT_EQ(l.staleness.size(), 2u);
  EXPECT_EQ(l.staleness_sum, 4.0);
  EXPECT_EQ(l.staleness_max, 3.0);
  EXPECT_EQ(l.slot_queue.size(), 2u);
  for (int i = 0; i < 600; ++i) l.observe(true, true, 1.0, 1.0, 1.0);
  EXPECT_EQ(l.obs_to_applied.size(), l.window_limit);
  EXPECT_EQ(l.staleness.size(), 512u);
}

// observe takes lead, send, wire and apply times. Only when all four are present is the command
// measured, with a glass-to-glass total equal to their sum: 2+1+3+4 = 10.
TEST(ControlGlassStatsAccumulator, MeasuredAndUnstamped) {
  ControlGlassStats c;
  EXPECT_TRUE(c.observe(2.0, 1.0, 3.0, 4.0));
  EXPECT_EQ(*c.latest_g2g, 10.0);
  // A missing stage counts and changes nothing else.
  EXPECT_FALSE(c.observe(20.0, 10.0, std::nullopt, 40.0));
  EXPECT_FALSE(c.observe(std::nullopt, 1.0, 1.0, 1.0));
  EXPECT_EQ(c.commands_measured, 1u);
  EXPECT_EQ(c.commands_unstamped, 2u);
  EXPECT_EQ(*c.latest_g2g, 10.0);
  EXPECT_EQ(c.g2g_max, 10.0);
  EXPECT_EQ(c.lead_max, 2.0);
  EXPECT_EQ(c.latest_lead, 2.0);
  EXPECT_EQ(c.latest_apply, 4.0);
  EXPECT_EQ(c.g2g.size(), 1u);
  EXPECT_EQ(c.lead.size(), 1u);
}

// LeadStats ignores a missing read and keeps a 512-entry window of read times, so after reads
// 1..513 the oldest value kept is 2.
TEST(LeaderAccumulators, LeadGlassAndSync) {
  LeadStats lead;
  lead.record(std::nullopt);
  EXPECT_FALSE(lead.latest_read);
  for (int i = 1; i <= 513; ++i) lead.record(static_cast<double>(i));
  EXPECT_EQ(lead.samples, 513u);
  EXPECT_EQ(lead.read_times.size(), 512u);
  EXPECT_EQ(lead.read_times.in_order().front(), 2.0);
  EXPECT_EQ(lead.read_max, 513.0);

  // A row without a glass-to-glass value counts as unstamped and leaves the interpolation figure
  // at 0.0; stamped rows set the latest values and raise the max.
  GlassStats g;
  g.record_row(std::nullopt, 7.0);
  EXPECT_EQ(g.frames_unstamped, 1u);
  EXPECT_FALSE(g.latest_g2g);
  EXPECT_EQ(g.latest_interpolated, 0.0);
  g.record_row(50.0, 2.5);
  g.record_row(40.0, 0.5);
  EXPECT_EQ(g.frames_measured, 2u);
  EXPECT_EQ(*g.latest_g2g, 40.0);
  EXPECT_EQ(g.g2g_max, 50.0);
  EXPECT_EQ(g.latest_interpolated, 0.5);

  // record_row takes bracketed, exact and interpolation: every row counts as a frame, each flag
  // has its own counter, and a NaN interpolation does not raise interp_max.
  SyncSummary s;
  s.record_row(true, false, 4.0);
  s.record_row(false, true, 0.0);
  s.record_row(true, true, kNaN);
  EXPECT_EQ(s.synced_frames, 3u);
  EXPECT_EQ(s.synced_bracketed, 2u);
  EXPECT_EQ(s.synced_exact, 2u);
  EXPECT_EQ(s.interp_max, 4.0);
}

// ---- records -----------------------------------------------------------

TEST(StatsRecords, Control) {
  // ControlCounts fill tick, observations, commandsApplied, commandsRejectedStale, watchdogTrips
  // and tickOverruns in that order. Jitter 0.12345 is written rounded to 0.123. The 32-bit
  // all-ones sequence is shown as -1.
  const protocol::stats::ControlCounts c{120, 4, 100, 2, 1, 3};
  EXPECT_EQ(text(protocol::stats::control_record(c, SafeState::Active, 0.12345, kTs, 30, 4294967295u)),
            R"({"appliedSeqCurrent":-1,"commandsApplied":100,"commandsOvertaken":0,"commandsRejectedStale":2,"controlHzCurrent":30,)"
            R"("id":"control","observations":4,"safeStateCurrent":"active","tick":120,"tickJitterMsCurrent":0.123,)"
            R"("tickOverruns":3,"timestamp":1712.5,"type":"teleop-control","watchdogTrips":1})");
  // The stored 32-bit unsigned sequence is shown as its signed 32-bit reading, so 0x80000000
  // becomes -2147483648.
  struct Seq {
    std::uint32_t stored;
    std::int64_t shown;
  };
  for (auto [stored, shown] : {Seq{0, 0}, Seq{7, 7}, Seq{0x7FFFFFFF, 2147483647}, Seq{0x80000000u, -2147483648LL}}) {
    EXPECT_EQ(protocol::stats::control_record({}, SafeState::TorqueOff, 0, 0, 0, stored)["appliedSeqCurrent"].get<std::int64_t>(),
              shown);
  }
  EXPECT_EQ(protocol::stats::control_record({}, SafeState::TorqueOff, 0, 0, 0, 0)["safeStateCurrent"], "torque_off");
}

TEST(StatsRecords, Session) {
  const protocol::stats::SessionIdentity id{"arm-1", "arm-1", 1000.0};
  // SessionCounts fill watchdogTrips, estops, leaseChanges, disconnects, episodes and
  // telemetryErrors in that order; uptimeMs is the timestamp minus the start, 1712.5 - 1000 =
  // 712.5.
  const protocol::stats::SessionCounts c{1, 2, 3, 4, 0, 5};
  EXPECT_EQ(text(protocol::stats::session_record(id, c, std::string("peer-a"), kTs)),
            R"({"disconnects":4,"episodes":0,"estops":2,"id":"session","leaseChanges":3,)"
            R"("leaseHolderCurrent":"peer-a","robotId":"arm-1","sessionId":"arm-1","startedAt":1000.0,)"
            R"("telemetryErrors":5,"timestamp":1712.5,"type":"teleop-session","uptimeMs":712.5,"watchdogTrips":1})");
  // Start time and uptime are not rounded; nobody holding the lease gives "".
  const auto r = protocol::stats::session_record({"s", "r", 0.0001234}, {}, std::nullopt, 1.0);
  EXPECT_EQ(util::json::dump(r["startedAt"]), "0.0001234");
  EXPECT_EQ(r["uptimeMs"].get<double>(), 1.0 - 0.0001234);
  EXPECT_EQ(r["leaseHolderCurrent"], "");
}

// With no flags set, only the receive-side core is written. seq_counters_shown adds the sequence,
// duplicate, reorder and lease rejections, and send_counters_shown adds the send-side group.
// frames_lost_in and frames_recv_in appear in none of the three forms.
TEST(StatsRecords, TransportKeyGroupsFollowTheFlags) {
  TransportCounters c;
  c.frames_sent = 1;
  c.bytes_sent = 2;
  c.frames_dropped_local = 3;
  c.send_errors = 4;
  c.frames_received = 5;
  c.bytes_received = 6;
  c.frames_rejected_seq = 7;
  c.frames_rejected_duplicate = 8;
  c.frames_rejected_reorder = 9;
  c.frames_lost_in = 10;
  c.frames_recv_in = 11;
  c.frames_rejected_lease = 12;
  c.frames_rejected_schema = 13;
  c.frames_rejected_unknown = 14;
  c.disconnects = 15;

  EXPECT_EQ(text(protocol::stats::transport_record(c, kTs)),
            R"({"bytesReceived":6,"disconnects":15,"framesReceived":5,"framesRejectedSchema":13,)"
            R"("framesRejectedUnknown":14,"id":"transport","timestamp":1712.5,"type":"teleop-transport"})");
  c.seq_counters_shown = true;
  EXPECT_EQ(text(protocol::stats::transport_record(c, kTs)),
            R"({"bytesReceived":6,"disconnects":15,"framesReceived":5,"framesRejectedDuplicate":8,)"
            R"("framesRejectedLease":12,"framesRejectedReorder":9,"framesRejectedSchema":13,"framesRejectedSeq":7,)"
            R"("framesRejectedUnknown":14,"id":"transport","timestamp":1712.5,"type":"teleop-transport"})");
  c.send_counters_shown = true;
  EXPECT_EQ(text(protocol::stats::transport_record(c, kTs)),
            R"({"bytesReceived":6,"bytesSent":2,"disconnects":15,"framesDroppedLocal":3,"framesReceived":5,)"
            R"("framesRejectedDuplicate":8,"framesRejectedLease":12,"framesRejectedReorder":9,)"
            R"("framesRejectedSchema":13,"framesRejectedSeq":7,"framesRejectedUnknown":14,"framesSent":1,)"
            R"("id":"transport","sendErrors":4,"timestamp":1712.5,"type":"teleop-transport"})");
}

// The loss share is lost / (lost + received) * 100, rounded to three places: 3/1000 gives 0.3 and
// 1/3 gives 33.333. With no frames at all the key is left out instead of dividing by zero.
TEST(StatsRecords, Dataloss) {
  EXPECT_EQ(text(protocol::stats::dataloss_record(3, 997, kTs)),
            R"({"dataLossPercentInCurrent":0.3,"framesLostIn":3,"framesRecvIn":997,"id":"dataloss",)"
            R"("timestamp":1712.5,"type":"teleop-dataloss"})");
  EXPECT_EQ(util::json::dump(protocol::stats::dataloss_record(1, 2, kTs)["dataLossPercentInCurrent"]), "33.333");
  EXPECT_FALSE(protocol::stats::dataloss_record(0, 0, kTs).contains("dataLossPercentInCurrent"));
  // Counts whose integer sum would wrap to 0 still report their share.
  const auto huge = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(protocol::stats::dataloss_record(huge, 1, kTs)["dataLossPercentInCurrent"].get<double>(), 100.0);
  EXPECT_EQ(protocol::stats::dataloss_record(huge, huge, kTs)["dataLossPercentInCurrent"].get<double>(), 50.0);
  // A NaN stamp is written as null.
  EXPECT_EQ(text(protocol::stats::dataloss_record(0, 0, kNaN)),
            R"({"framesLostIn":0,"framesRecvIn":0,"id":"dataloss","timestamp":null,"type":"teleop-dataloss"})");
}

// The observation age is rounded to three places (12.34567 becomes 12.346), and a NaN age is
// written as null.
TEST(StatsRecords, Observation) {
  EXPECT_EQ(text(protocol::stats::observation_record(42, 2, 12.34567, 3.25, kTs)),
            R"({"cameraSkewMsCurrent":3.25,"camerasCurrent":2,"id":"observation","observationAgeMsCurrent":12.346,)"
            R"("observationIdCurrent":42,"timestamp":1712.5,"type":"teleop-observation"})");
  EXPECT_EQ(util::json::dump(protocol::stats::observation_record(1, 0, kNaN, 0.0, kTs)["observationAgeMsCurrent"]), "null");
}

TEST(StatsRecords, Leader) {
  // LeaderCounts fill commandsSent, readErrors, refusedPartial, observationsSeen,
  // observationsReordered and framesSynced in that order. The sync keys appear only when the
  // summary has synced frames, and the mean is interp_sum / synced_frames = 10/4 = 2.5.
  const protocol::stats::LeaderCounts c{5, 1, 2, 7, 3, 6};
  SyncSummary sync;
  sync.synced_frames = 4;
  sync.synced_bracketed = 3;
  sync.synced_exact = 1;
  sync.interp_sum = 10.0;
  sync.interp_max = 4.5;
  EXPECT_EQ(text(protocol::stats::leader_record(c, true, kTs, 0x00abcdefu, 30, &sync)),
            R"({"commandsSent":5,"deadmanCurrent":true,"framesSynced":6,"id":"leader","leaseCurrent":"00abcdef",)"
            R"("observationsReordered":3,"observationsSeen":7,"publishHzCurrent":30,"readErrors":1,)"
            R"("refusedPartial":2,"syncInterpMsMax":4.5,"syncInterpMsMean":2.5,"syncedBracketed":3,"syncedExact":1,)"
            R"("syncedFrames":4,"timestamp":1712.5,"type":"teleop-leader"})");
  const std::string without_sync =
      R"({"commandsSent":5,"deadmanCurrent":false,"framesSynced":6,"id":"leader","leaseCurrent":"",)"
      R"("observationsReordered":3,"observationsSeen":7,"publishHzCurrent":60,"readErrors":1,)"
      R"("refusedPartial":2,"timestamp":1712.5,"type":"teleop-leader"})";
  const SyncSummary none_synced;
  EXPECT_EQ(text(protocol::stats::leader_record(c, false, kTs, std::nullopt, 60, &none_synced)), without_sync);
  EXPECT_EQ(text(protocol::stats::leader_record(c, false, kTs, std::nullopt, 60, nullptr)), without_sync);
  // The lease is printed as eight zero-padded lower-case hex digits, and as "" when there is none.
  EXPECT_EQ(protocol::stats::leader_record(c, false, kTs, 0xffffffffu, 60, nullptr)["leaseCurrent"], "ffffffff");
  EXPECT_EQ(protocol::stats::leader_record(c, false, kTs, 0u, 60, nullptr)["leaseCurrent"], "00000000");
}

// An empty GlassStats writes only the counts and the sync-buffer figure. Once stamped rows exist,
// the current, max and p95 keys appear; the unstamped row adds nothing to them, and the p95 of 50,
// 70.1234 and 60 is the largest, rounded to 70.123.
TEST(StatsRecords, Glass) {
  GlassStats g;
  EXPECT_EQ(text(protocol::stats::glass_record(g, 33.3333, kTs)),
            R"({"framesMeasured":0,"framesUnstamped":0,"id":"glass","syncBufferMsCurrent":33.333,)"
            R"("timestamp":1712.5,"type":"teleop-glass"})");
  g.record_row(std::nullopt, 1.0);
  g.record_row(50.0, 2.5);
  g.record_row(70.1234, 0.5);
  g.record_row(60.0, 1.25);
  EXPECT_EQ(text(protocol::stats::glass_record(g, 20.0, kTs)),
            R"({"framesMeasured":3,"framesUnstamped":1,"glassToGlassMsCurrent":60.0,"glassToGlassMsMax":70.123,)"
            R"("glassToGlassMsP95":70.123,"id":"glass","interpolatedMsCurrent":1.25,"syncBufferMsCurrent":20.0,)"
            R"("timestamp":1712.5,"type":"teleop-glass"})");
}

TEST(StatsRecords, Videosync) {
  // The ten summary fields map to their keys by position; only the state span is fractional,
  // rounded from 1.23456 to 1.235.
  const VideoSyncSummary s{10, 1, 2, 3, 4, 5, 1.23456, 6, 7, 8};
  EXPECT_EQ(text(protocol::stats::videosync_record(s, kTs)),
            R"({"framesBufferedCurrent":4,"framesExtrapolationDropped":3,"framesNoState":2,"framesSeen":10,)"
            R"("framesUnsynced":1,"id":"videosync","rowsEmitted":6,"rowsHeldCurrent":8,"rowsIncomplete":7,)"
            R"("stateSpanSecondsCurrent":1.235,"statesBufferedCurrent":5,"timestamp":1712.5,)"
            R"("type":"teleop-videosync"})");
}

// An empty LatencyStats still writes every key, and its correlation rate is 0.0 rather than a
// division by zero. After three observations, two of them correlated, the rate is 2/3 rounded to
// four places, and record's first argument appears as observationsUnresolved.
TEST(StatsRecords, Latency) {
  LatencyStats l;
  EXPECT_EQ(text(l.record(0, kTs)),
            R"({"commandsCorrelated":0,"correlationRateCurrent":0.0,"id":"latency","obsToAppliedMax":0.0,)"
            R"("obsToAppliedP50":0.0,"obsToAppliedP95":0.0,"obsToAppliedSamples":0,"obsToAppliedSum":0.0,)"
            R"("observationsUnresolved":0,"samples":0,"slotQueueP95":0.0,"stalenessMax":0.0,"stalenessP95":0.0,)"
            R"("stalenessSum":0.0,"timestamp":1712.5,"type":"teleop-latency"})");
  l.observe(true, true, 10.0, 1.0, 0.5);
  l.observe(false, false, 0.0, 3.0, 0.25);
  l.observe(true, true, 20.0, 2.0, 0.75);
  EXPECT_EQ(text(l.record(4, kTs)),
            R"({"commandsCorrelated":2,"correlationRateCurrent":0.6667,"id":"latency","obsToAppliedMax":20.0,)"
            R"("obsToAppliedP50":10.0,"obsToAppliedP95":20.0,"obsToAppliedSamples":2,"obsToAppliedSum":30.0,)"
            R"("observationsUnresolved":4,"samples":3,"slotQueueP95":0.75,"stalenessMax":3.0,"stalenessP95":3.0,)"
            R"("stalenessSum":6.0,"timestamp":1712.5,"type":"teleop-latency"})");
}

// Until a command is measured, only the two counts and the fixed keys are written. After one
// measured command come the per-stage current values, the g2g and lead max and p95, and
// teleopLatencyMsCurrent = 10 - 4 = 6, the total less the apply time. The second observe, lacking
// send, only counts as unstamped.
TEST(StatsRecords, ControlGlassFollowerForm) {
  ControlGlassStats c;
  EXPECT_EQ(text(c.record(kTs)),
            R"({"commandsMeasured":0,"commandsUnstamped":0,"id":"controlglass","timestamp":1712.5,)"
            R"("type":"teleop-control-glass"})");
  c.observe(2.0, 1.0, 3.0, 4.0);
  c.observe(5.0, std::nullopt, 1.0, 1.0);
  EXPECT_EQ(text(c.record(kTs)),
            R"({"applyMsCurrent":4.0,"commandsMeasured":1,"commandsUnstamped":1,"controlG2gMsCurrent":10.0,)"
            R"("controlG2gMsMax":10.0,"controlG2gMsP95":10.0,"id":"controlglass","leadMsCurrent":2.0,)"
            R"("leadMsMax":2.0,"leadMsP95":2.0,"sendMsCurrent":1.0,"teleopLatencyMsCurrent":6.0,)"
            R"("timestamp":1712.5,"type":"teleop-control-glass","wireMsCurrent":3.0})");
}

// The leader form takes three optional follower figures, g2g, teleop latency and wire, plus its
// own LeadStats. Each figure is written only when present, the lead keys only once a read has been
// recorded, and wire 3.0004 is rounded to 3.0.
TEST(StatsRecords, ControlGlassLeaderForm) {
  LeadStats lead;
  EXPECT_EQ(text(ControlGlassStats::leader_record(std::nullopt, std::nullopt, std::nullopt, lead, kTs)),
            R"({"id":"controlglass","timestamp":1712.5,"type":"teleop-control-glass"})");
  lead.record(1.5);
  lead.record(2.5);
  EXPECT_EQ(text(ControlGlassStats::leader_record(10.0, 6.0, 3.0004, lead, kTs)),
            R"({"controlG2gMsCurrent":10.0,"id":"controlglass","leadMsCurrent":2.5,"leadMsMax":2.5,)"
            R"("leadMsP95":2.5,"leadSamples":2,"teleopLatencyMsCurrent":6.0,"timestamp":1712.5,)"
            R"("type":"teleop-control-glass","wireMsCurrent":3.0})");
  // Each of the follower's three values appears on its own.
  const auto only_wire = ControlGlassStats::leader_record(std::nullopt, std::nullopt, 1.0, LeadStats{}, kTs);
  EXPECT_TRUE(only_wire.contains("wireMsCurrent"));
  EXPECT_FALSE(only_wire.contains("controlG2gMsCurrent"));
  EXPECT_FALSE(only_wire.contains("teleopLatencyMsCurrent"));
  EXPECT_FALSE(only_wire.contains("leadSamples"));
}

// records returns one map per joint, in construction order (wrist before elbow).
TEST(StatsRecords, JointsInWireOrder) {
  JointStats s({"wrist", "elbow"});
  for (double p : {1.0, 3.0, 2.0}) s.record_state({{"elbow", 0.5}}, {{"elbow", p}});
  s.add_clamp("elbow", 10.0, 9.5, LimitRule::Slew);
  s.add_clamp("elbow", 1.0, 1.25, LimitRule::Position);
  s.record_telemetry({{"elbow", -5.0}}, {{"elbow", 41.23456}});
  s.tick = 7;
  // Here positions come first and targets second, the opposite of record_state. targetCurrent is
  // rounded to four places (0.123456 becomes 0.1235), tempMax is written unrounded, and
  // rangeUsedCurrent is 3 - 1 = 2.
  const auto recs = s.records({{"elbow", 2.0}}, {{"elbow", 0.5}, {"wrist", 0.123456}}, kTs);
  ASSERT_EQ(recs.size(), 2u);
  // Never sampled, absent from the positions: zeros, and no range yet.
  EXPECT_EQ(text(recs[0]),
            R"({"clampExcessMax":0.0,"clampExcessSum":0.0,"clampPositionCount":0,"clampSlewCount":0,)"
            R"("id":"joint-wrist","joint":"wrist","loadMax":0.0,"positionCurrent":0.0,"rangeUsedCurrent":0.0,)"
            R"("samples":0,"targetCurrent":0.1235,"tempMax":0.0,"tick":7,"timestamp":1712.5,"trackingErrorMax":0.0,)"
            R"("trackingErrorP95":0.0,"trackingErrorSum":0.0,"travelSum":0.0,"type":"teleop-joint"})");
  EXPECT_EQ(text(recs[1]),
            R"({"clampExcessMax":0.5,"clampExcessSum":0.75,"clampPositionCount":1,"clampSlewCount":1,)"
            R"("id":"joint-elbow","joint":"elbow","loadMax":0.0,"positionCurrent":2.0,"rangeUsedCurrent":2.0,)"
            R"("samples":3,"targetCurrent":0.5,"tempMax":41.23456,"tick":7,"timestamp":1712.5,)"
            R"("trackingErrorMax":2.5,"trackingErrorP95":2.5,"trackingErrorSum":4.5,"travelSum":3.0,)"
            R"("type":"teleop-joint"})");
  // A joint in neither map still gets its record.
  EXPECT_EQ(s.records({}, {}, kTs).size(), 2u);
}

// Errors 1..20: the truncating index is 0.95*20 = 19, the largest error.
TEST(StatsRecords, TrackingP95UsesTheTruncatingRule) {
  JointStats s({"j"});
  for (int i = 1; i <= 20; ++i) s.record_state({{"j", 0.0}}, {{"j", static_cast<double>(i)}});
  EXPECT_EQ(s.records({}, {}, kTs)[0]["trackingErrorP95"].get<double>(), 20.0);  // index 19
}

// report_body wraps the records, keeping their order, in a version-2 stats envelope; a NaN stamp
// becomes null.
TEST(StatsRecords, ReportBody) {
  util::json::Map a = util::json::Map::object();
  a["id"] = "a";
  util::json::Map b = util::json::Map::object();
  b["id"] = "b";
  EXPECT_EQ(text(protocol::stats::report_body({a, b}, kTs)), R"({"stats":[{"id":"a"},{"id":"b"}],"t":"stats","ts":1712.5,"v":2})");
  EXPECT_EQ(text(protocol::stats::report_body({}, kNaN)), R"({"stats":[],"t":"stats","ts":null,"v":2})");
}

// A record carrying only a type tag, so the report tests can follow each record through by name.
util::json::Map typed(const std::string& t) {
  util::json::Map m = util::json::Map::object();
  m["type"] = t;
  return m;
}

std::vector<std::string> types(const std::vector<util::json::Map>& recs) {
  std::vector<std::string> out;
  for (const auto& r : recs) out.push_back(r["type"].get<std::string>());
  return out;
}

// follower_report joins the records in field order and expands each peer list in place; an empty
// peer list and the reset optional records simply drop out.
TEST(StatsReports, FollowerOrder) {
  protocol::stats::FollowerRecords f{typed("transport"), typed("control"), typed("latency"), typed("cglass"),
                           typed("dataloss"),  typed("rtt"),     typed("session"), {typed("peer1"), typed("peer2")},
                           typed("rpc"),       {typed("j1"), typed("j2")},        typed("observation")};
  EXPECT_EQ(types(protocol::stats::follower_report(f)),
            (std::vector<std::string>{"transport", "control", "latency", "cglass", "dataloss", "rtt", "session", "peer1",
                                      "peer2", "rpc", "j1", "j2", "observation"}));
  f.rtt_peers.clear();
  f.rpc.reset();
  f.observation.reset();
  EXPECT_EQ(types(protocol::stats::follower_report(f)), (std::vector<std::string>{"transport", "control", "latency", "cglass",
                                                                         "dataloss", "rtt", "session", "j1", "j2"}));
}

// leader_report follows the same rule with its own field order.
TEST(StatsReports, LeaderOrder) {
  protocol::stats::LeaderRecords l{typed("transport"), typed("cglass"), typed("dataloss"), typed("leader"),   typed("glass"),
                         typed("rtt"),       {typed("peer1")}, typed("rpc"),     typed("videosync")};
  EXPECT_EQ(types(protocol::stats::leader_report(l)),
            (std::vector<std::string>{"transport", "cglass", "dataloss", "leader", "glass", "rtt", "peer1", "rpc",
                                      "videosync"}));
  l.rtt_peers.clear();
  l.rpc.reset();
  l.videosync.reset();
  EXPECT_EQ(types(protocol::stats::leader_report(l)),
            (std::vector<std::string>{"transport", "cglass", "dataloss", "leader", "glass", "rtt"}));
}

// A fresh follower's records: nothing measured yet, every figure 0 and the
// conditional keys absent.
TEST(StatsRecords, FreshFollowerCore) {
  const auto glass = ControlGlassStats{}.record(kTs);
  // Five keys: the two counts, id, timestamp and type.
  EXPECT_EQ(glass.size(), 5u);
  const auto lat = LatencyStats{}.record(0, kTs);
  EXPECT_EQ(lat["samples"], 0u);
  EXPECT_EQ(lat["obsToAppliedSamples"], 0u);
  EXPECT_EQ(lat["correlationRateCurrent"].get<double>(), 0.0);
  const JointStats joints({"a", "b", "c"});
  // A joint never sampled reports 0.0 for range used, not a difference between its infinite
  // bounds.
  for (const auto& r : joints.records({}, {}, kTs)) EXPECT_EQ(util::json::dump(r["rangeUsedCurrent"]), "0.0");
  // The all-ones sequence again shows as -1, this time in the Disconnected state.
  EXPECT_EQ(protocol::stats::control_record({}, SafeState::Disconnected, 0.0, kTs, 30, 4294967295u)["appliedSeqCurrent"], -1);
}

}  // namespace
}  // namespace teleop
