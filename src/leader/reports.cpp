// The leader's reports: how the video join is going, the network and the
// local recording, and the once-a-second "leader" summary.
#include <algorithm>

#include "leader/runtime.hpp"
#include "leader/take.hpp"
#include "transport/reports.hpp"
#include "util/round.hpp"

namespace teleop::leader {

using session_dir::SessionRecorder;
using transport::LinkStats;

using detail::take;
using transport::stats::count;
using transport::stats::counter_of;
using transport::stats::member;
using transport::stats::number;
using transport::stats::pick;
using transport::stats::put_number;

SyncQuality LeaderRuntime::sync_quality() {
  const double now = clock_->mono_s();
  SyncQuality q;
  q.rows = sync_.rows_emitted;
  // The elapsed time is floored at 1e-9 s, so a report at the instant of connect divides by a tiny
  // number rather than by zero. For example, 300 rows 10 s after connect give 30 rows/s.
  q.rows_per_s = static_cast<double>(q.rows) / std::max(now - session_.connected_at, 1e-9);
  if (!sync_.skew_window_ms.empty()) {
    // The sort works on a copy so the window keeps its arrival order, which deliver_row relies on
    // when it drops the oldest values.
    std::vector<double> sorted = sync_.skew_window_ms;
    std::sort(sorted.begin(), sorted.end());
    // This is the upper median: with 4 values the index is 2, the third smallest, and with 5
    // values it is also 2, the true middle.
    q.skew_p50_ms = sorted[sorted.size() / 2];
    q.skew_max_ms = sorted.back();
  }
  // With no rows, the mean gap and the coverage stay at 0 instead of dividing by zero.
  if (q.rows != 0) {
    q.interp_mean_ms = sync_.interp_sum_ms / static_cast<double>(q.rows);
    q.coverage = static_cast<double>(sync_.rows_complete) / static_cast<double>(q.rows);
  }
  q.interp_max_ms = sync_.interp_max_ms;
  q.frames_unsynced = shared_->frames_unsynced();
  return q;
}

util::json::Map LeaderRuntime::network_report(double wall_ms) {
  // Without a transport, the report is built from an empty track list and zeroed link stats, so
  // callers still get a map of the same kind.
  if (!transport_) return transport::stats::network_report({}, LinkStats{}, wall_ms);
  return transport::stats::network_report(transport_->track_stats(), transport_->stats(), wall_ms);
}

std::optional<util::json::Map> LeaderRuntime::recorder_report(double wall_ms) {
  // The result is empty when there is no recorder or when the recorder gives no snapshot.
  if (!recorder_) return std::nullopt;
  auto snap = recorder_->snapshot();
  if (!snap) return std::nullopt;
  return SessionRecorder::stats(*snap, wall_ms);
}

util::json::Map LeaderRuntime::leader_report(double now, double wall) {
  std::vector<util::json::Map> records;
  std::string safe_state;
  std::optional<std::string> lease_holder;
  std::optional<double> probe_rtt_ms;
  bool deadman = false;
  {
    // The core is held only inside this block while the needed values are copied out, so the rest
    // of the report is assembled with no lock held. If the core cannot be taken, these keep their
    // defaults: the state key and the lease key are omitted, and deadman reads down.
    auto core = take(shared_->core());
    if (core) {
      records = (*core)->stats_records(wall);
      safe_state = (*core)->robot_safe_state();
      lease_holder = (*core)->lease_holder();
      probe_rtt_ms = (*core)->rtt_ms();
      deadman = (*core)->deadman();
    }
  }
  const SyncQuality quality = sync_quality();
  const LinkStats link_stats = transport_ ? transport_->stats() : LinkStats{};
  const util::json::Map link = transport::stats::link_report(link_stats, probe_rtt_ms, wall);

  // These are pointers into records, which lives until the method returns.
  const util::json::Map* leader = pick(records, "teleop-leader");
  const util::json::Map* transport = pick(records, "teleop-transport");
  const util::json::Map* control = pick(records, "teleop-control");
  const util::json::Map* control_glass = pick(records, "teleop-control-glass");
  const util::json::Map* glass = pick(records, "teleop-glass");
  const util::json::Map* dataloss = pick(records, "teleop-dataloss");

  const std::uint64_t commands = count(leader, "commandsSent");
  // The first report has no base, so since is 0 and sentHz is 0. If the command count falls below
  // the stored base, the result is 0 rather than an unsigned wrap. For example, counts of 1500
  // then 1620, taken 1.2 s apart, give 100.0 Hz.
  const double since = session_.last_report_at ? now - *session_.last_report_at : 0.0;
  const double sent = commands >= session_.last_commands_sent
                          ? static_cast<double>(commands - session_.last_commands_sent)
                          : 0.0;
  const double sent_hz = since > 0.0 ? util::round_to(sent / since, 1) : 0.0;
  // The base moves on every call, so calling leader_report outside publish_report also restarts
  // the rate window.
  session_.last_commands_sent = commands;
  session_.last_report_at = now;

  util::json::Map out = transport::stats::envelope("leader", peer_id(), wall);
  if (!safe_state.empty()) out["safeState"] = safe_state;
  if (lease_holder) out["lease"] = *lease_holder;
  put_number(out, "rttMs", number(&link, "transportRttMs"));
  out["unsynced"] = quality.frames_unsynced;
  out["deadman"] = deadman ? "up" : "down";
  out["sentHz"] = sent_hz;
  if (quality.rows != 0) {
    out["interpMs"] = util::round_to(quality.interp_mean_ms, 2);
    out["coverPct"] = util::round_to(quality.coverage * 100.0, 1);
  }
  for (const char* key : {"syncedFrames", "syncedExact", "syncedBracketed"}) {
    if (const util::json::Map* v = member(leader, key)) out[key] = *v;
  }
  if (const util::json::Map* v = member(leader, "syncInterpMsMax")) out["interpMsMax"] = *v;
  // Lead figures are reported only when the glass record counted at least one lead sample; a
  // missing counter reads as 0.
  if (counter_of(control_glass, "leadSamples").value_or(0) != 0) {
    put_number(out, "leadMsP95", number(control_glass, "leadMsP95"));
    put_number(out, "leadMsMax", number(control_glass, "leadMsMax"));
  }
  put_number(out, "g2gMsP95", number(glass, "glassToGlassMsP95"));
  out["framesUnstamped"] = count(glass, "framesUnstamped");
  out["readErrors"] = count(leader, "readErrors");
  out["refusedPartial"] = count(leader, "refusedPartial");
  out["disconnects"] = count(transport, "disconnects");
  out["dataBytesIn"] = count(transport, "bytesReceived");
  out["dataBytesOut"] = count(&link, "bytesSent");
  put_number(out, "dataLossPctIn", number(dataloss, "dataLossPercentInCurrent"));

  // A second link snapshot, taken after the envelope.
  const util::json::Map network = network_report(wall);
  // network_report reads the track and link stats again, so these video figures may come from a
  // slightly later moment than the link figures above.
  put_number(out, "videoKbpsIn", number(&network, "bitrateKbpsInCurrent"));
  put_number(out, "videoKbpsOut", number(&network, "bitrateKbpsOutCurrent"));
  put_number(out, "videoLossPctIn", number(&network, "packetsLostPercentInCurrent"));
  put_number(out, "videoLossPctOut", number(&network, "packetsLostPercentOutCurrent"));

  util::json::Map cameras = util::json::Map::array();
  for (const util::json::Map& r : received_video_reports(wall)) {
    util::json::Map cam = util::json::Map::object();
    const util::json::Map* label = member(&r, "label");
    // An entry without a label still gets a label key, set to JSON null.
    cam["label"] = label != nullptr ? *label : util::json::Map(nullptr);
    for (const auto& [from, to] : {std::pair{"framesReceived", "frames"}, std::pair{"receivedFpsCurrent", "rxFps"},
                                   std::pair{"frameWidthCurrent", "w"}, std::pair{"frameHeightCurrent", "h"}}) {
      if (const util::json::Map* v = member(&r, from)) cam[to] = *v;
    }
    cameras.push_back(std::move(cam));
  }
  // The rxCameras key is omitted when no received video is reported.
  if (!cameras.empty()) out["rxCameras"] = std::move(cameras);
  out["sendErrors"] = count(&link, "sendErrors");
  out["droppedLocal"] = count(&link, "droppedLocal");
  if (const util::json::Map* v = member(transport, "framesSent")) out["framesSent"] = *v;
  // The dropped key appears only when dropped_sum yields a value from the transport and control
  // records.
  if (auto dropped = transport::stats::dropped_sum(transport, control)) out["dropped"] = *dropped;
  return out;
}

void LeaderRuntime::publish_report(double now, double wall) {
  // The report is built even without a transport, so the command-rate base still advances; the
  // result of the publish call is discarded.
  const util::json::Map report = leader_report(now, wall);
  if (transport_) (void)transport_->publish_stats(report);
}

}  // namespace teleop::leader
