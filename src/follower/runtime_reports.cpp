// The follower runtime's own reports: the "teleopRuntime" metrics record, the
// link, network, camera and recorder records, and the once-a-second summary
// every peer receives on the statistics topic.
#include <algorithm>
#include <limits>

#include "follower/runtime.hpp"
#include "image/image.hpp"
#include "protocol/percentile.hpp"
#include "transport/reports.hpp"
#include "util/round.hpp"

namespace teleop::follower::stats {


// Keeps only records of type "teleop-joint" whose "samples" is an integer above zero, and copies
// four of their fields under short keys. A joint with samples 0, a fractional count or no count is
// left out, and a missing field becomes null, so every summary carries the same four keys.
std::vector<util::json::Map> joint_summaries(const std::vector<util::json::Map>& records) {
  std::vector<util::json::Map> out;
  auto copy = [](const util::json::Map& rec, const char* key) {
    auto it = rec.find(key);
    return it == rec.end() ? util::json::Map(nullptr) : *it;
  };
  for (const util::json::Map& rec : records) {
    if (!rec.is_object()) continue;
    auto type = rec.find("type");
    if (type == rec.end() || *type != "teleop-joint") continue;
    auto samples = rec.find("samples");
    if (samples == rec.end() || !samples->is_number_integer() || !(*samples > 0)) continue;
    util::json::Map j = util::json::Map::object();
    j["j"] = copy(rec, "joint");
    j["errP95"] = copy(rec, "trackingErrorP95");
    j["clampPos"] = copy(rec, "clampPositionCount");
    j["clampSlew"] = copy(rec, "clampSlewCount");
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace teleop::follower::stats

namespace teleop::follower {

using transport::stats::count;
using transport::stats::counter_of;
using transport::stats::member;
using transport::stats::number;
using transport::stats::pick;
using transport::stats::put_number;

namespace {

// True only when the key holds an integer above zero. summary_report uses it so that a percentile
// is reported only when at least one sample stands behind it.
bool positive_int(const util::json::Map* rec, const char* key) {
  const util::json::Map* v = member(rec, key);
  return v != nullptr && v->is_number_integer() && *v > 0;
}

}  // namespace

// The queue figures are copied while the queue lock is held, and the lock is released before the
// sink counters are read. The method fails only when that lock is poisoned.
std::expected<util::json::Map, Internal> FollowerRuntime::runtime_metrics() {
  std::uint64_t held = 0;
  std::uint64_t held_bytes = 0;
  std::uint64_t dropped = 0;
  {
    auto q = shared_->queues().lock();
    if (!q) return std::unexpected(q.error());
    held = (*q)->held();
    held_bytes = (*q)->held_bytes();
    dropped = (*q)->queue_dropped;
  }
  const follower::SinkCounters sink = shared_->sink_counters();
  util::json::Map m = util::json::Map::object();
  m["type"] = "teleopRuntime";
  m["rejectedSender"] = sink.rejected_sender;
  m["rejectedOversize"] = sink.rejected_oversize;
  m["rejectedUnknown"] = sink.rejected_unknown;
  m["rejectedControl"] = sink.rejected_control;
  m["claimsDropped"] = sink.claims_dropped;
  m["queueHeld"] = held;
  m["queueHeldBytes"] = held_bytes;
  m["queueDropped"] = dropped;
  m["jointReadFaults"] = joint_read_faults_;
  m["imageFaults"] = image_faults_->load(std::memory_order_relaxed);
  m["cloudRecordingState"] = std::string(word(gate_.state()));
  m["jpegDecoder"] = std::string(image::jpeg_decoder());
  return m;
}

// The probe round trip comes from the core in microseconds and is turned into milliseconds, so
// 2500 us becomes 2.5 ms. It stays empty when the core has none, and the core lock is released
// before the transport is asked for its stats.
std::expected<util::json::Map, Internal> FollowerRuntime::link_report(double wall_ms) {
  std::optional<double> probe_ms;
  {
    auto core = shared_->core().lock();
    if (!core) return std::unexpected(core.error());
    if (auto us = (*core)->last_rtt_us()) probe_ms = static_cast<double>(*us) / 1000.0;
  }
  return transport::stats::link_report(transport_->stats(), probe_ms, wall_ms);
}

util::json::Map FollowerRuntime::network_report(double wall_ms) {
  return transport::stats::network_report(transport_->track_stats(), transport_->stats(), wall_ms);
}

// Adds "pinnedKbps" to each camera record whose string label has a pin left by
// apply_video_bitrate. A record without a string label, or a camera that has no pin, passes
// through unchanged.
std::expected<std::vector<util::json::Map>, Internal> FollowerRuntime::pinned_bitrates(double wall_ms) {
  auto records = bank_->camera_records(wall_ms);
  if (!records) return std::unexpected(records.error());
  for (util::json::Map& r : *records) {
    if (!r.is_object()) continue;
    auto label = r.find("label");
    if (label == r.end() || !label->is_string()) continue;
    if (auto p = pinned_kbps_.find(label->get_ref<const std::string&>()); p != pinned_kbps_.end()) {
      r["pinnedKbps"] = p->second;
    }
  }
  return std::move(*records);
}

// Empty when no recorder exists or it gives no snapshot.
std::optional<util::json::Map> FollowerRuntime::recorder_report(double wall_ms) {
  if (!recorder_) return std::nullopt;
  auto snap = recorder_->snapshot();
  if (!snap) return std::nullopt;
  return session_dir::SessionRecorder::stats(*snap, wall_ms);
}

// A ring of the last kIntervalsKept tick intervals. While it is not full, each value is appended
// after the others. Once it is full, the write index (head + count) mod size equals head, so the
// oldest value is overwritten and head moves one place on.
void FollowerRuntime::note_tick_interval_ms(double ms) {
  const std::size_t at = (interval_head_ + interval_count_) % kIntervalsKept;
  tick_intervals_ms_[at] = ms;
  if (interval_count_ < kIntervalsKept) {
    ++interval_count_;
  } else {
    interval_head_ = (interval_head_ + 1) % kIntervalsKept;
  }
}

// The first call only records the baseline time and returns nothing. Later calls return nothing
// until at least a second has passed, and then they build the summary, publish it and return it.
std::expected<std::optional<util::json::Map>, Internal> FollowerRuntime::summary_report(double mono, double wall) {
  if (!last_summary_mono_) {
    last_summary_mono_ = mono;
    return std::optional<util::json::Map>{};
  }
  const double d = mono - *last_summary_mono_;
  // The negated test also turns away a NaN or a clock that went backwards, so d is always at least
  // 1 below.
  if (!(d >= 1.0)) return std::optional<util::json::Map>{};

  std::vector<util::json::Map> records;
  {
    auto core = shared_->core().lock();
    if (!core) return std::unexpected(core.error());
    records = (*core)->stats_records(mono, wall);
  }
  const util::json::Map* control = pick(records, "teleop-control");
  const util::json::Map* transport = pick(records, "teleop-transport");
  const util::json::Map* latency = pick(records, "teleop-latency");
  const util::json::Map* observation = pick(records, "teleop-observation");
  const util::json::Map* session = pick(records, "teleop-session");
  const util::json::Map* glass = pick(records, "teleop-control-glass");
  const util::json::Map* dataloss = pick(records, "teleop-dataloss");

  auto link = link_report(wall);
  if (!link) return std::unexpected(link.error());
  const util::json::Map network = network_report(wall);

  const std::uint64_t observations = count(control, "observations");
  const std::uint64_t frames_received = count(transport, "framesReceived");
  // Per-second rate of a counter, rounded to one decimal: going from 250 to 550 in d = 1.5 s gives
  // 200.0. A counter that fell back, for example after a reset, gives 0 instead of wrapping
  // around.
  const auto rate = [d](std::uint64_t now, std::uint64_t prev) {
    return now >= prev ? util::round_to(static_cast<double>(now - prev) / d, 1) : 0.0;
  };
  const double obs_hz = rate(observations, prev_observations_);
  const double rx_hz = rate(frames_received, prev_frames_received_);
  // The baselines move only when a summary is made, so each rate covers the whole time since the
  // previous summary.
  prev_observations_ = observations;
  prev_frames_received_ = frames_received;
  last_summary_mono_ = mono;

  util::json::Map out = transport::stats::envelope("follower", transport_->peer_id(), wall);

  // Copies the ring into the scratch buffer oldest first, then empties the ring, so each summary
  // sees only the ticks noted since the last one.
  interval_scratch_.clear();
  for (std::size_t i = 0; i < interval_count_; ++i) {
    interval_scratch_.push_back(tick_intervals_ms_[(interval_head_ + i) % kIntervalsKept]);
  }
  interval_head_ = 0;
  interval_count_ = 0;
  if (!interval_scratch_.empty()) {
    std::sort(interval_scratch_.begin(), interval_scratch_.end());
    // Counts the intervals noted over the elapsed time: 100 intervals in 1.0 s gives 100.0. After
    // the sort, back() is the largest interval.
    out["controlHz"] = util::round_to(static_cast<double>(interval_scratch_.size()) / d, 1);
    out["tickP95Ms"] = util::round_to(protocol::stats::p95(interval_scratch_), 2);
    out["tickMaxMs"] = util::round_to(interval_scratch_.back(), 2);
  }

  out["obsHz"] = obs_hz;
  out["rxHz"] = rx_hz;
  out["rejected"] = count(control, "commandsRejectedStale");
  if (const util::json::Map* s = member(control, "safeStateCurrent"); s && s->is_string()) out["safeState"] = *s;
  const util::json::Map* holder = member(session, "leaseHolderCurrent");
  // Null both when there is no holder and when the holder is an empty string.
  out["lease"] = holder && holder->is_string() && !holder->get_ref<const std::string&>().empty() ? *holder
                                                                                                : util::json::Map(nullptr);
  put_number(out, "rttMs", number(&*link, "transportRttMs"));
  // Camera skew is reported only while at least one camera is current. The latency and glass
  // percentiles below are gated the same way on a sample count.
  if (positive_int(observation, "camerasCurrent")) put_number(out, "skewMs", number(observation, "cameraSkewMsCurrent"));
  if (positive_int(latency, "obsToAppliedSamples")) {
    put_number(out, "o2aMs", number(latency, "obsToAppliedP95"));
    put_number(out, "o2aP50Ms", number(latency, "obsToAppliedP50"));
  }
  if (positive_int(latency, "samples")) {
    put_number(out, "stalenessP95Ms", number(latency, "stalenessP95"));
    // Turns a fraction into a percentage: 0.873 becomes 87.3.
    if (auto r = number(latency, "correlationRateCurrent")) out["correlationPct"] = util::round_to(*r * 100.0, 1);
  }
  if (positive_int(glass, "commandsMeasured")) put_number(out, "ctlG2gMsP95", number(glass, "controlG2gMsP95"));
  out["overruns"] = count(control, "tickOverruns");
  out["watchdogTrips"] = count(control, "watchdogTrips");
  out["estops"] = count(session, "estops");
  out["leaseChanges"] = count(session, "leaseChanges");
  out["disconnects"] = count(transport, "disconnects");
  out["dataBytesIn"] = count(transport, "bytesReceived");
  out["dataBytesOut"] = count(&*link, "bytesSent");
  put_number(out, "dataLossPctIn", number(dataloss, "dataLossPercentInCurrent"));
  put_number(out, "videoKbpsIn", number(&network, "bitrateKbpsInCurrent"));
  put_number(out, "videoKbpsOut", number(&network, "bitrateKbpsOutCurrent"));
  put_number(out, "videoLossPctIn", number(&network, "packetsLostPercentInCurrent"));
  put_number(out, "videoLossPctOut", number(&network, "packetsLostPercentOutCurrent"));

  std::vector<util::json::Map> joints = stats::joint_summaries(records);
  if (!joints.empty()) out["joints"] = std::move(joints);

  // Only records of type "teleop-camera" are kept, each cut down to five renamed fields, and a
  // missing field becomes null.
  auto cams = pinned_bitrates(wall);
  if (!cams) return std::unexpected(cams.error());
  util::json::Map cameras = util::json::Map::array();
  for (const util::json::Map& c : *cams) {
    if (!c.is_object() || c.value("type", util::json::Map()) != "teleop-camera") continue;
    auto copy = [&c](const char* key) {
      auto it = c.find(key);
      return it == c.end() ? util::json::Map(nullptr) : *it;
    };
    util::json::Map o = util::json::Map::object();
    o["label"] = copy("label");
    o["capFps"] = copy("fps");
    o["pubFps"] = copy("publishFps");
    o["missed"] = copy("missedReads");
    o["reopens"] = copy("reopens");
    cameras.push_back(std::move(o));
  }
  if (!cameras.empty()) out["cameras"] = std::move(cameras);
  out["jpeg"] = std::string(image::jpeg_decoder());

  // The recording block appears when the cloud gate is not idle or a local recorder exists. An
  // open episode reports "recording" in place of the gate's word, and rows is 0 when the recorder
  // gives no report.
  if (gate_.state() != CloudRecordingState::Idle || recorder_) {
    util::json::Map rec = util::json::Map::object();
    const bool open_episode = recorder_ && recorder_->episode_id();
    rec["state"] = open_episode ? std::string("recording") : std::string(word(gate_.state()));
    rec["episode"] = open_episode ? util::json::Map(*recorder_->episode_id()) : util::json::Map(nullptr);
    if (recorder_) {
      const std::optional<util::json::Map> report = recorder_report(wall);
      rec["rows"] = report ? count(&*report, "observationsRecorded") : 0;
    }
    out["recording"] = std::move(rec);
  }
  out["sendErrors"] = count(&*link, "sendErrors");
  out["droppedLocal"] = count(&*link, "droppedLocal");
  if (auto sent = counter_of(transport, "framesSent")) out["framesSent"] = *sent;

  if (auto dropped = transport::stats::dropped_sum(transport, control)) out["dropped"] = *dropped;

  (void)transport_->publish_stats(out);
  return std::optional<util::json::Map>{std::move(out)};
}

}  // namespace teleop::follower
