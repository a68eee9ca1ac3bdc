// FollowerCore: observations and state frames, statistics records, the
// descriptor announce and the record-topic events.
#include <algorithm>
#include <cmath>
#include <limits>

#include "control/follower.hpp"
#include "protocol/stats_records.hpp"
#include "protocol/wire.hpp"
#include "util/numeric.hpp"
#include "util/round.hpp"

namespace teleop::control {

using protocol::FrameKind;
using protocol::Group;
using protocol::JointMap;
using protocol::SafeState;
using protocol::assign_joint_map;

// ------------------------------------------------------------ history

void ObservationHistory::push(const ObservationHeader& header) {
  // The header becomes `latest_` even when its id is already stored, so a repeated id still counts
  // as the newest observation.
  latest_ = header;
  const std::uint64_t id = header.observation_id;
  // A repeated id overwrites the stored header in place, yet still gets a further slot in `order_`
  // below.
  if (const auto it = by_id_.find(id); it != by_id_.end()) {
    it->second = header;
  } else if (spare_) {
    spare_.key() = id;
    spare_.mapped() = header;
    by_id_.insert(std::move(spare_));
  } else {
    by_id_.emplace(id, header);
  }
  // `order_` is a ring: the new id goes into the slot just after the last live one, wrapping at
  // the array size, with `order_head_` marking the oldest.
  order_[(order_head_ + order_count_) % order_.size()] = id;
  ++order_count_;
  // Oldest ids are dropped until at most `kCapacity` remain. Each extracted node replaces any
  // earlier spare, so at most one node is held back. If the id is already gone from the map, the
  // handle is empty and the old spare is kept.
  while (order_count_ > kCapacity) {
    if (auto node = by_id_.extract(order_[order_head_])) spare_ = std::move(node);
    order_head_ = (order_head_ + 1) % order_.size();
    --order_count_;
  }
}

// Null for an id never pushed or already evicted. The pointer refers into the map, so a later push
// can evict it or overwrite its contents.
const ObservationHeader* ObservationHistory::find(std::uint64_t id) const {
  const auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &it->second;
}

// Null until the first observation has been pushed.
const ObservationHeader* FollowerCore::latest_header() const {
  const auto& l = history_.latest();
  return l ? &*l : nullptr;
}

std::optional<std::uint64_t> FollowerCore::current_observation_id() const {
  const auto& l = history_.latest();
  if (!l) return std::nullopt;
  return l->observation_id;
}

// ------------------------------------------------------------ observe

namespace {

// True for an empty vector.
bool all_finite(const std::vector<float>& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

// The whole microseconds from `origin` to `now`, as many as fit without
// origin + us / 1e6 landing after `now`: the difference of two doubles
// comes out a hair under a whole number as often as over it, and cutting
// it there would lose a microsecond that the sum then lacks. 0 for an
// instant before the origin, or none.
std::uint64_t whole_us_since(double origin, double now) {
  // Example: origin 10.0, now 10.0000015. The difference times 1e6 is about 1.5, which rounds to
  // 2. Since 10.0 + 0.000002 lies after now, the loop backs off to 1.
  std::uint64_t us =
      util::saturating_cast<std::uint64_t>(std::round(util::max_ignoring_nan(now - origin, 0.0) * 1'000'000.0));
  if (us > 0 && origin + static_cast<double>(us) / 1'000'000.0 > now) --us;
  return us;
}

}  // namespace

ObserveResult FollowerCore::observe(const JointMap& reading, const std::optional<ServoTelemetry>& telemetry,
                                    const std::vector<CameraCapture>& cameras, double now, double wall_ms) {
  ObserveResult result;
  observe_into(reading, telemetry, cameras, now, wall_ms, result);
  return result;
}

void FollowerCore::observe_into(const JointMap& reading, const std::optional<ServoTelemetry>& telemetry,
                                const std::vector<CameraCapture>& cameras, double now, double wall_ms,
                                ObserveResult& result) {
  // With no new telemetry, the last one received stays in use for the load and temperature fields
  // below.
  if (telemetry) telemetry_ = *telemetry;
  // Both counters advance once per call, whether or not any camera captured. `seq` is 32 bits and
  // wraps around.
  const std::uint32_t seq = next_state_seq_++;
  const std::uint64_t observation_id = next_observation_id_++;
  ++counters_.observations;

  // The earliest capture across all cameras is used. Infinity afterwards means no camera gave a
  // number.
  double mono = std::numeric_limits<double>::infinity();
  double ts = std::numeric_limits<double>::infinity();
  for (const CameraCapture& c : cameras) {
    mono = util::min_ignoring_nan(mono, c.capture_mono);
    ts = util::min_ignoring_nan(ts, c.capture_ts);
  }
  // Taken from the reading time `now`, not from any camera, so it is the same for the frame, the
  // observation and the history.
  const std::uint64_t t_capture_us = whole_us_since(origin_s_, now);
  // Without a frame the capture is the reading, and a peer knows it only by
  // the stamp: it adds the stamp to the epochs this core announced, and the
  // robot's own copy is those very sums. A reading with no place on that
  // timeline (before connect, before the origin, or no number) stays as
  // read.
  const bool on_stamp = connected_ && std::isfinite(now) && now >= origin_s_;
  // Example: origin 100.0 and now 100.25 give `t_capture_us` 250000, so `mono` becomes 100.0 +
  // 0.25, the same sum a peer forms from the announced epoch.
  if (!std::isfinite(mono)) mono = on_stamp ? origin_s_ + static_cast<double>(t_capture_us) / 1'000'000.0 : now;
  if (!std::isfinite(ts)) {
    // The wall clock is rebuilt the same way from `origin_wall_ms_`. The step is one thousandth
    // per microsecond, since the wall epoch is in milliseconds.
    ts = on_stamp && std::isfinite(origin_wall_ms_) ? origin_wall_ms_ + static_cast<double>(t_capture_us) / 1000.0
                                                    : wall_ms;
  }

  // Every field of the reused result is written below.
  ObservationHeader& h = result.header;
  h.observation_id = observation_id;
  h.capture_mono = mono;
  h.capture_ts = ts;
  // Entries whose label is still captured are overwritten in place.
  for (auto it = h.cameras.begin(); it != h.cameras.end();) {
    const bool kept = std::any_of(cameras.begin(), cameras.end(),
                                  [&](const CameraCapture& c) { return c.label == it->first; });
    it = kept ? std::next(it) : h.cameras.erase(it);
  }
  for (const CameraCapture& c : cameras) h.cameras.insert_or_assign(c.label, c);
  h.t_capture_us = t_capture_us;
  h.seq = seq;
  history_.push(h);

  // The labeler is given the id together with the chosen monotonic capture time, which can be the
  // reconstructed one.
  labeler_.add_pending(observation_id, mono);

  joint_stats_.record_state(hold_pose(), reading);
  joint_stats_.record_telemetry(telemetry_.load, telemetry_.temp_c);
  // Only a reading that passes `reading_usable` is noted. Joint statistics above record every
  // reading.
  if (reading_usable(reading)) note_usable_reading(reading, now);

  Observation& o = result.observation;
  const std::shared_ptr<Applied>& last = last_applied_;
  // Without any applied command this is empty, and so is the frame's applied block further down.
  o.command_id = last ? last->command_id : std::nullopt;
  // The three glass figures are set or cleared together, keyed on `latest_g2g`. The frame code
  // below relies on this when it dereferences all three.
  if (control_glass_.latest_g2g) {
    o.control_g2g_ms = control_glass_.latest_g2g;
    o.teleop_latency_ms = control_glass_.latest_lead + control_glass_.latest_send + control_glass_.latest_wire;
    o.wire_ms = control_glass_.latest_wire;
  } else {
    o.control_g2g_ms.reset();
    o.teleop_latency_ms.reset();
    o.wire_ms.reset();
  }
  o.lease_holder = lease_holder_;
  o.read_ts = wall_ms;
  o.read_mono = now;
  o.t_capture_us = t_capture_us;
  assign_joint_map(o.joints, reading);
  assign_joint_map(o.load, telemetry_.load);
  assign_joint_map(o.temp_c, telemetry_.temp_c);
  o.seq = seq;
  o.applied_seq = applied_seq_;
  o.state = state_;
  o.reason = reason_of(reason_);
  latest_observation_ = o;  // copy-assigning a map reuses its nodes

  // The frame is built in a member kept across observations, so its vectors
  // are reused; every field is written (or its block dropped) below.
  protocol::wire::StateFrame& f = state_scratch_;
  f.seq = seq;
  f.t_capture_us = t_capture_us;
  f.observation_id = observation_id;
  f.safe_state = state_;
  f.applied_seq = applied_seq_;
  f.applied_command_id = last ? last->command_id : std::nullopt;
  // `pack` writes the joint values into the wire order given by the descriptor.
  descriptor_.pack(reading, f.joints);
  // The optional's existing vector is reused; clearing it keeps its capacity.
  auto& stamps = f.cameras ? *f.cameras : f.cameras.emplace();
  stamps.clear();
  for (const auto& [label, c] : h.cameras) {
    protocol::wire::CameraStamp s;
    // `cameras_` holds the track labels in the order of the last `announce`, so a stamp's camera
    // number is that track's position there.
    const auto pos = std::find(cameras_.begin(), cameras_.end(), label);
    const auto index = static_cast<std::size_t>(pos - cameras_.begin());
    // An unannounced label, or one beyond what a byte can name, reads as camera 0.
    s.camera = pos != cameras_.end() && index <= 255 ? static_cast<std::uint8_t>(index) : 0;
    s.frame_id = c.frame_id;
    // A capture is a whole number of microseconds after the origin; the
    // doubles give that number give or take a rounding error, which
    // truncating would turn into one microsecond less.
    s.capture_us = util::saturating_cast<std::uint64_t>(
        std::round(util::max_ignoring_nan(c.capture_mono - origin_s_, 0.0) * 1'000'000.0));
    stamps.push_back(s);
  }
  // The telemetry block is sent only when there is some load or temperature data. A single
  // non-finite value drops the whole block and counts a telemetry error.
  if (!telemetry_.load.empty() || !telemetry_.temp_c.empty()) {
    protocol::wire::Telemetry& t = f.telemetry ? *f.telemetry : f.telemetry.emplace();
    descriptor_.pack(telemetry_.load, t.load);
    descriptor_.pack(telemetry_.temp_c, t.temp_c);
    if (!all_finite(t.load) || !all_finite(t.temp_c)) {
      f.telemetry.reset();
      ++counters_.telemetry_errors;
    }
  } else {
    f.telemetry.reset();
  }
  if (o.control_g2g_ms) {
    f.glass = protocol::wire::Glass{static_cast<float>(*o.control_g2g_ms), static_cast<float>(*o.teleop_latency_ms),
                          static_cast<float>(*o.wire_ms)};
  } else {
    f.glass.reset();
  }
  if (last) {
    protocol::wire::AppliedBlock& b = f.applied ? *f.applied : f.applied.emplace();
    b.command_id = last->command_id;
    b.observation_id = last->observation_id;
    // The previous value is cleared first, so an echo that has not resolved sends no figure.
    b.obs_to_applied.reset();
    if (last->echo_resolved) {
      b.obs_to_applied = protocol::wire::obs_to_applied_tenths(last->obs_to_applied_ms);
      // An empty conversion of a real (non-NaN) value is counted as saturated. NaN is left
      // uncounted.
      if (!b.obs_to_applied && !std::isnan(last->obs_to_applied_ms)) ++counters_.obs_to_applied_saturated;
    }
    descriptor_.pack(last->target, b.action);
    descriptor_.pack(last->requested, b.requested);
    b.limits.clear();
    for (const LimitEvent& l : last->limits) {
      const auto it = wire_index_.find(l.joint);
      // Limit events for joints missing from the wire index, or indexed above 255, are left out of
      // the frame without notice.
      if (it == wire_index_.end() || it->second > 255) continue;
      // The entry carries the size of the clamp, |requested − applied|, as a float, along with the
      // rule that applied it.
      b.limits.push_back(
          protocol::wire::LimitEntry{static_cast<std::uint8_t>(it->second), static_cast<float>(std::abs(l.requested - l.applied)),
                           l.rule});
    }
  } else {
    f.applied.reset();
  }
  // The output buffer is cleared before appending, so a reused result holds only this frame.
  result.frame.clear();
  protocol::wire::append_state(result.frame, schema_, f);

  // The Observed event is queued last, so draining hands it over after every event queued earlier.
  events_.emplace_back(FollowerEvent::Observed{observation_id});
  drain_into(result.events, result.frames);
}

// ------------------------------------------------------------ statistics

std::vector<util::json::Map> FollowerCore::stats_records(double now, double ts) const {
  // Each section of the report is built from the core's counters and sub-components, all stamped
  // with `ts`. The report is then assembled by `follower_report`.
  protocol::stats::FollowerRecords r;
  r.transport = protocol::stats::transport_record(gate_.counters, ts);
  protocol::stats::ControlCounts cc;
  cc.ticks = counters_.ticks;
  cc.observations = counters_.observations;
  cc.commands_applied = counters_.commands_applied;
  cc.commands_rejected_stale = counters_.commands_rejected_stale;
  cc.watchdog_trips = counters_.watchdog_trips;
  cc.tick_overruns = counters_.tick_overruns;
  cc.commands_overtaken = counters_.commands_overtaken;
  r.control = protocol::stats::control_record(cc, state_, jitter_ms_, ts, cfg_.control_hz, applied_seq_);
  r.latency = latency_.record(counters_.observations_unresolved, ts);
  // This counter is added to the latency record after that record is built, so it sits beside the
  // latency figures.
  r.latency["obsToAppliedSaturated"] = counters_.obs_to_applied_saturated;
  r.control_glass = control_glass_.record(ts);
  r.dataloss = protocol::stats::dataloss_record(gate_.counters.frames_lost_in, gate_.counters.frames_recv_in, ts);
  r.rtt = prober_.stats_record(ts);
  protocol::stats::SessionIdentity identity{descriptor_.robot_id, descriptor_.robot_id, started_at_ms_};
  protocol::stats::SessionCounts sc{counters_.watchdog_trips, counters_.estops,   counters_.lease_changes,
                          counters_.disconnects,    counters_.episodes, counters_.telemetry_errors};
  r.session = protocol::stats::session_record(identity, sc, lease_holder_, ts);
  r.rtt_peers = prober_.peer_records(ts);
  r.rpc = rpc_.stats_record(ts);
  // Before the first observation, joint statistics are taken against the hold pose.
  const JointMap& positions = latest_observation_ ? latest_observation_->joints : hold_pose();
  r.joints = joint_stats_.records(positions, target(), ts);
  // The observation section exists only after the first observation. The age is now minus the
  // header's capture time, in milliseconds. Skew is the spread of camera captures, for example
  // 5.010 s and 5.030 s give 20 ms, and it is 0 with fewer than two cameras.
  if (const auto& h = history_.latest()) {
    double lo = 0.0;
    double hi = 0.0;
    bool first = true;
    for (const auto& [label, c] : h->cameras) {
      if (first || c.capture_mono < lo) lo = c.capture_mono;
      if (first || c.capture_mono > hi) hi = c.capture_mono;
      first = false;
    }
    const double skew = h->cameras.size() < 2 ? 0.0 : (hi - lo) * 1000.0;
    r.observation = protocol::stats::observation_record(h->observation_id, h->cameras.size(), (now - h->capture_mono) * 1000.0,
                                              skew, ts);
  }
  return protocol::stats::follower_report(std::move(r));
}

// ------------------------------------------------------------ announce

std::string FollowerCore::announce(const AnnounceInfo& info, double ts) {
  // `cameras_` is rebuilt from the track order here, and later frames number their camera stamps
  // by it.
  cameras_.clear();
  util::json::Map vtracks = util::json::Map::array();
  for (const AnnouncedTrack& t : info.tracks) {
    cameras_.push_back(t.label);
    util::json::Map v = util::json::Map::object();
    v["label"] = t.label;
    v["w"] = t.width;
    v["h"] = t.height;
    v["fps"] = t.fps;
    if (t.producer_id) v["pid"] = *t.producer_id;
    vtracks.push_back(std::move(v));
  }
  util::json::Map body = util::json::Map::object();
  body["v"] = 2;
  body["t"] = "desc";
  // A non-finite `ts` is sent as null.
  body["ts"] = std::isfinite(ts) ? util::json::Map(ts) : util::json::Map(nullptr);
  body["robot_id"] = descriptor_.robot_id;
  body["profile"] = descriptor_.profile;
  body["control_hz"] = descriptor_.control_hz;
  body["schema_hash"] = schema_hash_;
  body["schema_fp"] = schema_.schema_fp;
  util::json::Map groups = util::json::Map::array();
  for (const Group& g : descriptor_.groups) groups.push_back(g.to_json());
  body["groups"] = std::move(groups);
  util::json::Map caps = util::json::Map::array();
  for (const std::string& c : descriptor_.caps) caps.push_back(c);
  body["caps"] = std::move(caps);
  // Before connecting, both epochs are sent as 0. Until then `observe` also leaves capture times
  // as read instead of deriving them from these epochs.
  body["vepoch"] = connected_ ? origin_s_ : 0.0;
  body["vepoch_wall"] = connected_ ? origin_wall_ms_ : 0.0;
  body["vtracks"] = std::move(vtracks);
  body["sid"] = info.session_id ? util::json::Map(*info.session_id) : util::json::Map(nullptr);
  body["eid"] = info.episode_id ? util::json::Map(*info.episode_id) : util::json::Map(nullptr);
  body["safety"] = safety_.to_json();
  body["obs_hz"] = schedule_.observation_rate_hz;
  if (lease_holder_) body["lh"] = *lease_holder_;
  if (active_operator_) body["ao"] = *active_operator_;
  return protocol::wire::encode_json(FrameKind::Descriptor, body);
}

// ------------------------------------------------------------ events

std::string_view FollowerEvent::kind() const {
  // The strings must follow the order of the `Value` alternatives. The static_assert checks only
  // that the counts match.
  static constexpr std::string_view kKinds[] = {
      "ready",    "safe_state",     "limited",         "applied", "observed",          "rejected",
      "granted",  "released",       "rpc_request",     "rpc_reply", "active_operator", "deadman",
      "disconnected", "torque_cut_failed", "torque_restore_failed", "remote_stats",
      "robot_fault"};
  static_assert(std::size(kKinds) == std::variant_size_v<Value>);
  return kKinds[value.index()];
}

// Only SafeState, Granted, Released and Disconnected yield a record. Every other kind returns
// empty.
std::optional<util::json::Map> FollowerEvent::to_rec_message(const FollowerEvent& event, bool with_time, double time) {
  // Most events (Applied, Observed, Limited every period) have no record
  // form: answer before building an object, which would allocate.
  if (!event.get<SafeState>() && !event.get<Granted>() && !event.get<Released>() && !event.get<Disconnected>()) {
    return std::nullopt;
  }
  util::json::Map m = util::json::Map::object();
  if (const auto* s = event.get<SafeState>()) {
    m["kind"] = "safe_state";
    m["state"] = std::string(word(s->state));
    // A missing reason is written as null, while a missing source leaves the key out.
    m["reason"] = s->reason ? util::json::Map(std::string(word(*s->reason))) : util::json::Map(nullptr);
    if (s->source) m["source"] = *s->source;
  } else if (const auto* g = event.get<Granted>()) {
    m["kind"] = "lease_granted";
    m["holder"] = g->holder;
  } else if (const auto* r = event.get<Released>()) {
    m["kind"] = "lease_released";
    m["why"] = r->why;
  } else if (const auto* d = event.get<Disconnected>()) {
    m["kind"] = "disconnected";
    m["why"] = d->why;
  } else {
    return std::nullopt;
  }
  m["op"] = "ev";
  // The time is rounded to six decimals and added only when asked for.
  if (with_time) m["s"] = util::round_to(time, 6);
  return m;
}

}  // namespace teleop::control
