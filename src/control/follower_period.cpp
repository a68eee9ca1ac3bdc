// FollowerCore: the control period (frames in, one period, the write result)
// and the action labels.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <span>

#include "control/follower.hpp"
#include "protocol/percentile.hpp"
#include "util/log.hpp"
#include "util/numeric.hpp"
#include "util/round.hpp"

namespace teleop::control {

using protocol::ActionLabeler;
using protocol::CoreOutput;
using protocol::JointMap;
using protocol::LabelRow;
using protocol::Lane;
using protocol::LimitRule;
using protocol::PeerRtt;
using protocol::SafeState;
using protocol::SafeStateReason;
using protocol::assign_joint_map;

namespace {

std::int64_t round_us(double seconds) {
  // Half away from zero, saturating (a NaN gives 0).
  return util::saturating_cast<std::int64_t>(std::round(seconds * 1'000'000.0));
}

}  // namespace

// ------------------------------------------------------------ records

AppliedRow Applied::to_row() const {
  AppliedRow r;
  r.command_id = command_id;
  r.observation_id = observation_id;
  r.observation_id_local = observation_id_local;
  if (echo_resolved) r.obs_to_applied_ms = util::round_to(obs_to_applied_ms, 3);
  r.applied_mono = util::round_to(applied_mono, 6);
  r.applied_ts = util::round_to(applied_ts, 1);
  r.staleness_ms = util::round_to(staleness_ms, 3);
  r.write_ok = write_ok;
  r.from_chunk = from_chunk;
  r.chunk_row = chunk_row;
  r.applied_seq = applied_seq;
  r.target = util::rounded_map(target, 4);
  r.requested = util::rounded_map(requested, 4);
  r.limits.reserve(limits.size());
  for (const LimitEvent& l : limits) {
    r.limits.push_back(AppliedLimitRow{l.joint, l.rule == LimitRule::Position ? "position" : "slew",
                                       util::round_to(l.requested, 4), util::round_to(l.applied, 4)});
  }
  return r;
}

// ------------------------------------------------------------ frames in

FollowerOutput FollowerCore::on_frame(std::string_view from, std::string_view bytes, double now) {
  return on_decoded_frame(from, protocol::gate::decode_into(schema_, bytes, inbound_), inbound_, now);
}

FollowerOutput FollowerCore::on_decoded_frame(std::string_view from, const protocol::gate::Decoded& decoded,
                                              protocol::gate::Slots& slots, double now) {
  const std::uint64_t now_us = util::saturating_cast<std::uint64_t>(util::max_ignoring_nan(now * 1'000'000.0, 0.0));
  const protocol::gate::Outcome verdict = gate_.admit_decoded(decoded, now_us, slots);
  if (verdict.what == protocol::gate::Admitted::Rejected) {
    events_.emplace_back(FollowerEvent::Rejected{std::nullopt, word(verdict.reason)});
  } else if (verdict.what == protocol::gate::Admitted::Command) {
    // Only the newest survives until the next period. The swap hands the
    // gate the previous command's buffers for the next decode.
    if (command_pending_) ++counters_.commands_overtaken;
    std::swap(pending_command_.frame, slots.command());
    pending_command_.staleness_ms = verdict.excess_ms;
    pending_command_.now_us = verdict.now_us;
    command_pending_ = true;
  } else if (verdict.what == protocol::gate::Admitted::Chunk) {
    std::swap(pending_chunk_.frame, slots.chunk());
    pending_chunk_.staleness_ms = verdict.excess_ms;
    pending_chunk_.now_us = verdict.now_us;
    chunk_pending_ = true;
  } else {
    const protocol::wire::Frame& frame = slots.other;
    if (const auto* hb = std::get_if<protocol::wire::Heartbeat>(&frame)) {
      if (!lease_ || hb->lease == lease_) {
        if (hb->deadman || !safety_.require_deadman) last_feed_ = now;
        if (hb->deadman != deadman_held_) {
          deadman_held_ = hb->deadman;
          events_.emplace_back(FollowerEvent::Deadman{hb->deadman});
        }
      }
    } else if (const auto* ping = std::get_if<protocol::wire::Ping>(&frame)) {
      prober_.queue_ping(ping->sent_us, now_us);
    } else if (const auto* pong = std::get_if<protocol::wire::Pong>(&frame)) {
      prober_.on_pong(from, pong->echoed_us, pong->hold_us, now);
    } else if (const auto* stats = std::get_if<protocol::wire::Stats>(&frame)) {
      const util::json::Map* list = nullptr;
      if (stats->value.is_object()) {
        const auto it = stats->value.find("stats");
        if (it != stats->value.end() && it->is_array()) list = &*it;
      }
      remote_stats_ = list != nullptr ? *list : util::json::Map::array();
      remote_stats_wall_ms_ = origin_wall_ms_ + (now - origin_s_) * 1000.0;
      events_.emplace_back(FollowerEvent::RemoteStats{});
    }
  }
  return drain();
}

// ------------------------------------------------------------ the period

double FollowerCore::half_rtt_s() {
  const auto& w = prober_.window();
  if (w.empty()) return 0.0;
  // The nearest-rank median, as rtt::percentile computes it, without its copy.
  rtt_scratch_.assign(w.begin(), w.end());
  const std::size_t i = protocol::stats::nearest_rank_index(rtt_scratch_.size(), 0.5);
  std::nth_element(rtt_scratch_.begin(), rtt_scratch_.begin() + static_cast<std::ptrdiff_t>(i), rtt_scratch_.end());
  return static_cast<double>(rtt_scratch_[i]) / 2'000'000.0;
}

void FollowerCore::keep_joint_keys(JointMap& out) const {
  bool same_keys = out.size() == wire_index_.size();
  if (same_keys) {
    auto a = out.begin();
    for (auto b = wire_index_.begin(); b != wire_index_.end(); ++a, ++b) {
      if (a->first != b->first) {
        same_keys = false;
        break;
      }
    }
  }
  if (same_keys) return;
  out.clear();
  for (const auto& [name, pos] : wire_index_) out.emplace_hint(out.end(), name, 0.0);
}

bool FollowerCore::unpack_into(std::span<const float> values, JointMap& out) const {
  if (values.size() != joint_names_.size()) return false;
  // Reuses the map's nodes when it already holds exactly the descriptor's
  // joints (the usual case: the previous command's target).
  keep_joint_keys(out);
  std::size_t k = 0;
  for (auto& [name, v] : out) v = static_cast<double>(values[wire_of_sorted_[k++]]);
  return true;
}

void FollowerCore::unpack_slots(std::span<const float> values, SlotPose& out) const {
  const std::size_t n = slot_names_.size();
  for (std::size_t k = 0; k < n; ++k) out.value[k] = static_cast<double>(values[wire_of_sorted_[k]]);
  std::fill(out.known.begin(), out.known.end(), 1);
}

template <class F>
void FollowerCore::walk_reading(const JointMap& reading, F&& f) const {
  auto it = reading.begin();
  const std::size_t n = slot_names_.size();
  for (std::size_t k = 0; k < n; ++k) {
    const std::string& name = slot_names_[k];
    while (it != reading.end() && it->first < name) ++it;  // joints the descriptor lacks
    if (it != reading.end() && it->first == name) {
      f(k, &it->second);
      ++it;
    } else {
      f(k, static_cast<const double*>(nullptr));
    }
  }
}

void FollowerCore::pose_from_reading(const JointMap& reading, SlotPose& out) const {
  walk_reading(reading, [&](std::size_t k, const double* v) {
    out.known[k] = v != nullptr ? 1 : 0;
    out.value[k] = v != nullptr ? *v : 0.0;
  });
}

void FollowerCore::fill_map(JointMap& out, const std::vector<double>& values, const std::vector<unsigned char>& known,
                            std::vector<unsigned char>* keys) const {
  const std::size_t n = slot_names_.size();
  const auto count = static_cast<std::size_t>(std::count(known.begin(), known.end(), 1));
  if (keys != nullptr && *keys == known && out.size() == count) {
    auto it = out.begin();
    for (std::size_t k = 0; k < n; ++k) {
      if (known[k] == 0) continue;
      it->second = values[k];
      ++it;
    }
    return;
  }
  bool same = out.size() == count;
  if (same) {
    // Only the values change while the map names the same joints.
    auto it = out.begin();
    for (std::size_t k = 0; k < n && same; ++k) {
      if (known[k] == 0) continue;
      same = it->first == slot_names_[k];
      it->second = values[k];
      ++it;
    }
  }
  if (!same) {
    out.clear();
    for (std::size_t k = 0; k < n; ++k) {
      if (known[k] != 0) out.emplace_hint(out.end(), slot_names_[k], values[k]);
    }
  }
  if (keys != nullptr) *keys = known;  // same size after the first: no allocation
}

const JointMap& FollowerCore::hold_pose() const {
  if (hold_map_stale_) {
    fill_map(hold_map_, hold_.value, hold_.known, &hold_map_keys_);
    hold_map_stale_ = false;
  }
  return hold_map_;
}

const JointMap& FollowerCore::target() const {
  if (target_map_stale_) {
    fill_map(target_map_, target_.value, target_.known, &target_map_keys_);
    target_map_stale_ = false;
  }
  return target_map_;
}

void FollowerCore::target_to_hold() {
  target_.value = hold_.value;  // same sizes: no allocation
  target_.known = hold_.known;
  hold_map_stale_ = true;
  target_map_stale_ = true;
}

void FollowerCore::accept_command(PendingCommand& cmd, double now, TickOutput& out) {
  const protocol::wire::Command& f = cmd.frame;
  chunk_playing_ = false;  // any command, even a refused one, ends the chunk
  if (!(cmd.staleness_ms <= safety_.max_staleness_ms)) {
    ++counters_.commands_rejected_stale;
    events_.emplace_back(FollowerEvent::Rejected{f.seq, "stale"});
    return;
  }
  if (f.joints.size() != joint_names_.size()) {
    events_.emplace_back(FollowerEvent::Rejected{f.seq, "schema"});
    return;
  }
  unpack_slots(f.joints, target_);
  target_map_stale_ = true;
  const double receipt_s = static_cast<double>(cmd.now_us) / 1'000'000.0;
  const double half_rtt = half_rtt_s();
  labeler_.add_sample(target(), receipt_s - cmd.staleness_ms / 1000.0 - half_rtt);
  take_fresh(f.seq, true);
  auto ms = [](std::optional<std::uint16_t> us) {
    return us ? std::optional<double>(static_cast<double>(*us) / 1000.0) : std::nullopt;
  };
  take_in_force(f, cmd.staleness_ms, receipt_s, ms(f.lead_us), ms(f.send_us), half_rtt * 1000.0, now, out);
}

void FollowerCore::take_fresh(std::uint32_t seq, bool command) {
  // The one before, if a period took it in but never wrote it (a hold kept
  // it off the arm), never moved the arm.
  forgo_fresh_command();
  applied_seq_ = seq;
  command_fresh_ = true;
  fresh_is_command_ = command;
}

template <class F>
void FollowerCore::take_in_force(const F& f, double staleness_ms, double receipt_s, std::optional<double> lead_ms,
                                 std::optional<double> send_ms, double one_way_ms, double now, TickOutput& out) {
  in_force_.staleness_ms = staleness_ms;
  in_force_.receipt_s = receipt_s;
  in_force_.command_id = f.command_id;
  in_force_.observation_id = f.observation_id;
  in_force_.lead_ms = lead_ms;
  in_force_.send_ms = send_ms;
  last_feed_ = now;
  go_active_if_allowed();
  CommandRecord& rec = out.command.emplace();
  rec.command_id = f.command_id;
  rec.observation_id = f.observation_id;
  if (f.lease) rec.lease = control::lease_text(*f.lease);
  rec.sent_ts = util::round_to(static_cast<double>(f.sent_us) / 1000.0, 1);
  rec.recv_mono = util::round_to(receipt_s, 6);
  rec.staleness_ms = util::round_to(staleness_ms, 3);
  rec.one_way_ms = util::round_to(one_way_ms, 3);
  rec.seq = f.seq;
}

void FollowerCore::start_chunk(PendingChunk& pc, double now, TickOutput& out) {
  protocol::wire::ActionChunk& f = pc.frame;
  if (!(pc.staleness_ms <= safety_.max_staleness_ms)) {
    ++counters_.commands_rejected_stale;
    events_.emplace_back(FollowerEvent::Rejected{f.seq, "stale"});
    return;
  }
  const std::size_t n = joint_names_.size();
  for (const auto& row : f.rows) {
    if (row.size() != n) {
      events_.emplace_back(FollowerEvent::Rejected{f.seq, "schema"});
      return;  // the previous chunk, if any, keeps playing
    }
  }
  if (f.rows.empty()) return;  // the decoder never yields one; nothing to play
  ChunkPlay& c = chunk_;
  std::swap(c.frame, f);
  const std::size_t rows = c.frame.rows.size();
  const double row_dt = static_cast<double>(std::max<std::uint32_t>(c.frame.row_dt_us, 1)) / 1'000'000.0;
  // Every row is a sample for the labeler at its scheduled instant, but its
  // window keeps only the latest kMaxSamples, and the rows' instants only
  // grow, so an earlier row would be pushed out by the later ones: handing
  // over just the last ones leaves the window exactly the same.
  const std::size_t first = rows > ActionLabeler::kMaxSamples ? rows - ActionLabeler::kMaxSamples : 0;
  sample_times_.clear();
  for (std::size_t k = first; k < rows; ++k) sample_times_.push_back(now + static_cast<double>(k) * row_dt);
  labeler_.add_samples(sample_times_,
                       [&](std::size_t i, JointMap& m) { unpack_into(c.frame.rows[first + i], m); });
  c.row_dt = row_dt;
  c.start = now;
  c.row_index = 0;
  chunk_playing_ = true;
  take_fresh(c.frame.seq, false);
  const double receipt_s = static_cast<double>(pc.now_us) / 1'000'000.0;
  take_in_force(c.frame, pc.staleness_ms, receipt_s, std::nullopt, std::nullopt, 0.0, now, out);
}

void FollowerCore::play_chunk(double now) {
  ChunkPlay& c = chunk_;
  const std::uint64_t elapsed_us = static_cast<std::uint64_t>(std::max<std::int64_t>(round_us(now - c.start), 0));
  const std::uint64_t dt_us = static_cast<std::uint64_t>(std::max<std::int64_t>(round_us(c.row_dt), 1));
  const std::uint64_t k = elapsed_us / dt_us;
  const std::uint64_t last = c.frame.rows.size() - 1;
  if (k < last) {
    // Only rows k and k + 1 are read.
    const double frac = static_cast<double>(elapsed_us - k * dt_us) / static_cast<double>(dt_us);
    const std::vector<float>& a = c.frame.rows[k];
    const std::vector<float>& b = c.frame.rows[k + 1];
    const std::size_t n = slot_names_.size();
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t w = wire_of_sorted_[i];
      const double av = static_cast<double>(a[w]);
      target_.value[i] = av + frac * (static_cast<double>(b[w]) - av);
    }
    std::fill(target_.known.begin(), target_.known.end(), 1);
  } else {
    unpack_slots(c.frame.rows[last], target_);
  }
  target_map_stale_ = true;
  c.row_index = static_cast<std::uint32_t>(std::min(k, last));
}

bool FollowerCore::clamp_into(std::vector<double>& out, std::vector<Clamp>& clamps) const {
  clamps.clear();
  bool usable = true;
  const std::size_t n = slot_names_.size();
  for (std::size_t k = 0; k < n; ++k) {
    // The last known position; without a finite one nothing may be
    // written for this joint, so nothing is written at all. Neither is
    // anything without a request for every joint.
    const double p = hold_.value[k];
    if (hold_.known[k] == 0 || !std::isfinite(p) || target_.known[k] == 0) {
      usable = false;
      out[k] = p;
      continue;
    }
    double v = target_.value[k];
    if (std::isnan(v)) {
      // No usable request: the joint stays where it is. A NaN is never
      // turned into a limit.
      clamps.push_back(Clamp{k, v, p, LimitRule::Slew});
      out[k] = p;
      continue;
    }
    if (has_limit_[k] != 0) {
      const double lo = limit_lo_[k];  // finite and ordered, checked at create
      const double hi = limit_hi_[k];
      const double w = v < lo ? lo : (v > hi ? hi : v);
      if (w != v) {
        clamps.push_back(Clamp{k, v, w, LimitRule::Position});
        v = w;
      }
    }
    const double s = slew_[k];
    if (!(std::abs(v - p) <= s)) {
      const double w = v > p ? p + s : p - s;
      clamps.push_back(Clamp{k, v, w, LimitRule::Slew});
      v = w;
    }
    out[k] = v;
  }
  return usable;
}

TickOutput FollowerCore::control_step(double now) {
  TickOutput out;
  control_step_into(now, out);
  return out;
}

void FollowerCore::control_step_into(double now, TickOutput& out) {
  out.command.reset();
  labeler_.recycle(out.labels);
  out.observe_due = out.telemetry_due = out.announce_due = out.stats_due = false;
  out.torque.reset();
  bool emit_target = false;
  if (!connected_) {
    out.target.reset();
    out.events.clear();
    recycle_frames(out.frames);
    return;
  }

  // Tick timing.
  const double t_ms = now * 1000.0;
  if (prev_tick_ms_) {
    const double d = std::abs(t_ms - *prev_tick_ms_ - schedule_.tick_period_ms);
    jitter_ms_ = 0.9 * jitter_ms_ + 0.1 * d;
    if (d > schedule_.tick_period_ms) ++counters_.tick_overruns;
  }
  prev_tick_ms_ = t_ms;
  ++counters_.ticks;
  ++joint_stats_.tick;
  last_tick_ = now;

  check_reading_age(now);

  // Watchdog. A NaN instant never counts as fed.
  if (state_ != SafeState::Estopped) {
    const bool fed = last_feed_ && now - *last_feed_ <= safety_.watchdog_timeout_s;
    if (!fed && state_ == SafeState::Active) {
      enter_hold(failsafe_cuts(), SafeStateReason::Starvation);
    } else if (fed) {
      go_active_if_allowed();
    }
  }

  // A chunk beats a command only with a strictly greater sequence number.
  bool take_command = command_pending_;
  bool take_chunk = chunk_pending_;
  command_pending_ = false;
  chunk_pending_ = false;
  if (take_command && take_chunk) {
    if (pending_chunk_.frame.seq > pending_command_.frame.seq) {
      take_command = false;
      ++counters_.commands_overtaken;
    } else {
      take_chunk = false;
    }
  }
  if (take_command) accept_command(pending_command_, now, out);
  if (take_chunk) start_chunk(pending_chunk_, now, out);

  if (chunk_playing_) play_chunk(now);

  if (state_ == SafeState::Active) {
    PendingWrite& pw = pending_write_;
    bool finite = clamp_into(clamp_values_, clamp_events_);
    for (const double v : clamp_values_) finite = finite && std::isfinite(v);
    if (finite) {
      // Only a target that is written replaces the pending one.
      pw.target.swap(clamp_values_);
      pw.clamps.swap(clamp_events_);
      // Kept with the write: a hold taken while the write is on the bus
      // resets the target in force, and the record says what was written.
      pw.requested = target_.value;  // same sizes: no allocation
      pw.staleness_ms = in_force_.staleness_ms;
      pw.applied_seq = applied_seq_;
      pw.echo_id = in_force_.observation_id;
      pw.echo_resolved = false;
      pw.echo_capture_mono = 0.0;
      if (pw.echo_id) {
        if (const ObservationHeader* h = history_.find(*pw.echo_id)) {
          pw.echo_resolved = true;
          pw.echo_capture_mono = h->capture_mono;
        } else {
          ++counters_.observations_unresolved;
        }
      }
      pw.local_observation_id = current_observation_id();
      pw.command_id = in_force_.command_id;
      pw.from_chunk = chunk_playing_;
      pw.chunk_row = chunk_playing_ ? chunk_.row_index : 0;
      write_pending_ = true;
      emit_target = true;
    }
  }
  if (emit_target) {
    if (!out.target) out.target.emplace();
    fill_map(*out.target, pending_write_.target, all_known_, nullptr);
  } else {
    out.target.reset();
  }

  // Schedule.
  ++schedule_ticks_;
  if (now >= next_observation_s_) {
    next_observation_s_ = std::max(now, next_observation_s_ + schedule_.observation_period_s);
    out.observe_due = true;
    out.telemetry_due = observation_count_ % schedule_.telemetry_stride == 0;
    ++observation_count_;
  }
  out.stats_due = schedule_.stats_stride != 0 && schedule_ticks_ % schedule_.stats_stride == 0;
  out.announce_due = schedule_ticks_ % schedule_.announce_stride == 0;
  if (announce_requested_ && (out.announce_due || now - last_requested_announce_s_ >= 0.25)) {
    announce_requested_ = false;
    last_requested_announce_s_ = now;
    out.announce_due = true;
  }

  out.torque = pending_torque_;

  for (std::string& f : prober_.poll(now)) frames_.push_back(CoreOutput{std::move(f), Lane::Unreliable});

  if (!labeler_.pending().empty()) {
    labeler_.resolve_due_into(now, out.labels);
    emit_labels(out.labels);
  }

  drain_into(out.events, out.frames);
}

// ------------------------------------------------------------ readings

bool FollowerCore::reading_usable(const JointMap& reading) const {
  bool usable = true;
  walk_reading(reading, [&](std::size_t, const double* v) { usable = usable && v != nullptr && std::isfinite(*v); });
  return usable;
}

bool FollowerCore::find_breach(const JointMap& reading) {
  breach_ = false;
  walk_reading(reading, [&](std::size_t k, const double* value) {
    if (breach_ || value == nullptr || has_limit_[k] == 0) return;
    const double v = *value;
    // A NaN reading is no position at all: the reading is unusable and is
    // refused before it gets here.
    if (!(v < limit_lo_[k] || v > limit_hi_[k])) return;
    breach_ = true;
    breach_joint_.assign(slot_names_[k]);
    breach_reading_ = v;
    breach_min_ = limit_lo_[k];
    breach_max_ = limit_hi_[k];
  });
  return breach_;
}

void FollowerCore::hold_for_robot_fault() {
  const auto fault = static_cast<std::uint8_t>(SafeStateReason::RobotFault);
  if (state_ == SafeState::Active) {
    enter_hold(false, SafeStateReason::RobotFault);
  } else if (state_ == SafeState::Holding && reason_ != fault) {
    if (safety_.resume_requires_reclaim) rearm_required_ = true;
    target_to_hold();
    set_state_direct(SafeState::Holding, fault);
  }
}

void FollowerCore::report_breach() {
  const auto fault = static_cast<std::uint8_t>(SafeStateReason::RobotFault);
  const bool was_fault = state_ == SafeState::Holding && reason_ == fault;
  hold_for_robot_fault();
  const bool now_fault = state_ == SafeState::Holding && reason_ == fault;
  // Once per breach, and again whenever another reason had taken its place.
  if (breach_reported_ && (was_fault || !now_fault)) return;
  breach_reported_ = true;
  util::log::warn(util::log::kCore, "joint `{}` reads {} outside its position limits [{}, {}]: holding until it reads inside",
            breach_joint_, breach_reading_, breach_min_, breach_max_);
  events_.emplace_back(FollowerEvent::RobotFault{
      fmt::format("joint {} reads {} outside its position limits [{}, {}]", breach_joint_,
                  util::json::format_double(breach_reading_), util::json::format_double(breach_min_),
                  util::json::format_double(breach_max_)),
      breach_joint_, breach_reading_, breach_min_, breach_max_});
}

// The age is judged by the next period, before it writes.
void FollowerCore::note_read_fault(std::string_view why) {
  last_read_fault_.assign(why);
  read_fault_since_ = true;
}

void FollowerCore::check_reading_age(double now) {
  if (!read_fault_since_ || need_reading_ || !pose_usable_) return;
  // A NaN instant counts as too old.
  if (now - last_reading_s_ <= safety_.watchdog_timeout_s) return;
  need_reading_ = true;
  hold_for_robot_fault();
  util::log::warn(util::log::kCore, "no usable reading of the arm for over {} s (last: {}): holding until one arrives",
            safety_.watchdog_timeout_s, last_read_fault_);
  events_.emplace_back(FollowerEvent::RobotFault{
      fmt::format("no usable reading of the arm for over {} s; the last read: {}",
                  util::json::format_double(safety_.watchdog_timeout_s), last_read_fault_),
      std::nullopt, std::nullopt, std::nullopt, std::nullopt});
}

void FollowerCore::note_usable_reading(const JointMap& reading, double now) {
  last_reading_s_ = now;
  read_fault_since_ = false;
  const bool blocked = need_reading_ || breach_reported_;
  (void)find_breach(reading);
  // The arm may have moved while it was held for want of a reading, and the
  // host may have moved it into its limits: resuming from the old pose would
  // drive it back there. The reading is where it is.
  if (blocked && pose_usable_ && state_ != SafeState::Active) {
    pose_from_reading(reading, hold_);
    target_to_hold();
  }
  need_reading_ = false;
  if (!breach_) breach_reported_ = false;
}

// ------------------------------------------------------------ write result

WriteResult FollowerCore::on_write_result(bool ok, double now, double wall_ms) {
  WriteResult out;
  on_write_result_into(ok, now, wall_ms, out);
  return out;
}

bool FollowerCore::write_still_allowed() {
  if (state_ == SafeState::Active && lease_) return true;
  write_pending_ = false;
  forgo_fresh_command();
  return false;
}

void FollowerCore::forgo_fresh_command() {
  if (!command_fresh_ || !fresh_is_command_) return;
  // Never reached the arm: counted with those a newer one replaced. The arm
  // keeps the last write's pose, and that write's command is the one in
  // force (a hold pins that pose, so a write after it is tagged alike).
  ++counters_.commands_overtaken;
  command_fresh_ = false;
  applied_seq_ = last_applied_ ? last_applied_->applied_seq : std::numeric_limits<std::uint32_t>::max();
}

void FollowerCore::add_clamp_stats(const std::vector<Clamp>& clamps) {
  auto& joints = joint_stats_.joints;
  if (joints.size() != slot_names_.size()) {
    for (const Clamp& c : clamps) joint_stats_.add_clamp(slot_names_[c.slot], c.requested, c.applied, c.rule);
    return;
  }
  // The accumulators are the descriptor's joints in name order, one per
  // slot, and the clamps come in slot order: one walk reaches them all.
  auto it = joints.begin();
  std::size_t at = 0;
  for (const Clamp& c : clamps) {
    it = std::next(it, static_cast<std::ptrdiff_t>(c.slot - at));
    at = c.slot;
    // Counted as JointStats::add_clamp counts them.
    protocol::JointAccumulator& a = it->second;
    if (c.rule == LimitRule::Position) {
      a.clamp_position_count += 1;
    } else {
      a.clamp_slew_count += 1;
    }
    const double x = std::abs(c.requested - c.applied);
    a.clamp_excess_max = util::max_ignoring_nan(a.clamp_excess_max, x);
    a.clamp_excess_sum += x;
  }
}

void FollowerCore::on_write_result_into(bool ok, double now, double wall_ms, WriteResult& out) {
  // Let go of the previous period's references first, so the shared record
  // can be rewritten in place below.
  out.applied.reset();
  out.events.clear();
  recycle_frames(out.frames);
  if (!write_pending_) return;
  write_pending_ = false;
  PendingWrite& pw = pending_write_;
  if (ok) {
    hold_.value = pw.target;  // same sizes: no allocation
    std::fill(hold_.known.begin(), hold_.known.end(), 1);
    hold_map_stale_ = true;
    ++counters_.commands_applied;
  }
  add_clamp_stats(pw.clamps);
  for (const Clamp& c : pw.clamps) {
    events_.emplace_back(FollowerEvent::Limited{LimitEvent{slot_names_[c.slot], c.requested, c.applied, c.rule}});
  }

  // Rewrite the shared record in place when nobody else holds it any more.
  if (!last_applied_ || last_applied_.use_count() != 1) {
    last_applied_ = std::make_shared<Applied>();
    applied_target_keys_.clear();
    applied_requested_keys_.clear();
  }
  Applied& a = *last_applied_;
  a.command_id = pw.command_id;
  a.observation_id = pw.echo_id;
  a.observation_id_local = pw.local_observation_id;
  a.echo_resolved = pw.echo_resolved;
  a.obs_to_applied_ms = pw.echo_resolved ? (now - pw.echo_capture_mono) * 1000.0 : 0.0;
  // The names are assigned into the kept strings: no allocation once they
  // have held names this long.
  a.limits.resize(pw.clamps.size());
  for (std::size_t i = 0; i < pw.clamps.size(); ++i) {
    const Clamp& c = pw.clamps[i];
    LimitEvent& l = a.limits[i];
    l.joint.assign(slot_names_[c.slot]);
    l.requested = c.requested;
    l.applied = c.applied;
    l.rule = c.rule;
  }
  a.from_chunk = pw.from_chunk;
  a.chunk_row = pw.chunk_row;
  a.applied_mono = now;
  a.applied_ts = wall_ms;
  fill_map(a.target, pw.target, all_known_, &applied_target_keys_);
  fill_map(a.requested, pw.requested, all_known_, &applied_requested_keys_);
  a.staleness_ms = pw.staleness_ms;
  a.applied_seq = pw.applied_seq;
  a.write_ok = ok;

  if (command_fresh_) {
    command_fresh_ = false;
    const double slot_ms = (now - in_force_.receipt_s) * 1000.0;
    latency_.observe(a.echo_resolved, a.echo_resolved, a.obs_to_applied_ms, a.staleness_ms, slot_ms);
    std::optional<double> wire_ms;
    if (lease_holder_) {
      for (const PeerRtt& p : prober_.peers()) {
        if (p.peer == *lease_holder_ && p.pongs_matched > 0) {
          wire_ms = static_cast<double>(p.last_rtt_us) / 2000.0;
          break;
        }
      }
    }
    control_glass_.observe(in_force_.lead_ms, in_force_.send_ms, wire_ms, slot_ms);
  }

  // A hold or e-stop that came while this write was on the bus pinned the
  // target to the pose before it; the arm is now where the write put it, so
  // the hold must pin that pose instead, or a later resumption without a new
  // command would drive the arm back to a pose nobody asked for.
  if (ok && state_ != SafeState::Active) target_to_hold();

  events_.emplace_back(FollowerEvent::Applied{last_applied_});
  out.applied = last_applied_;
  if (!ok) {
    enter_hold(false, SafeStateReason::RobotFault);
    // Part of the target may have reached the servos: the arm is somewhere
    // between the old pose and the new one until a reading says where.
    need_reading_ = true;
  }
  drain_into(out.events, out.frames);
}

// ------------------------------------------------------------ labels

void FollowerCore::emit_labels(std::vector<LabelRow>& rows) {
  protocol::wire::Label& label = label_scratch_;
  for (LabelRow& row : rows) {
    label.observation_id = row.observation_id;
    label.label_kind = row.label_kind;
    label.action.clear();
    if (row.action) {
      descriptor_.pack(*row.action, label.action);
      // What the row reports is exactly what travelled: the descriptor's
      // joints at 32-bit precision (rewritten in place when the row already
      // names exactly those joints).
      if (!unpack_into(label.action, *row.action)) row.action.reset();
    }
    if (label.label_kind != protocol::wire::kLabelNone && !row.action) row.label_kind = label.label_kind = protocol::wire::kLabelNone;
    row.dt_ms = static_cast<double>(static_cast<float>(row.dt_ms));
    label.dt_ms = static_cast<float>(row.dt_ms);
    std::string bytes = take_frame_buffer();
    protocol::wire::append_label(bytes, schema_, label);
    frames_.push_back(CoreOutput{std::move(bytes), Lane::Reliable});
  }
}

std::pair<std::vector<LabelRow>, FollowerOutput> FollowerCore::flush_labels() {
  std::vector<LabelRow> rows = labeler_.flush();
  emit_labels(rows);
  return {std::move(rows), drain()};
}

}  // namespace teleop::control
