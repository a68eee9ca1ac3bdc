// FollowerCore: construction, the safe-state machine, the lease, the e-stop
// latch, the active operator and the control topic.
#include "control/follower.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "util/json_write.hpp"
#include "util/log.hpp"
#include "util/numeric.hpp"
#include "util/round.hpp"
#include "util/text.hpp"

namespace teleop::control {

using protocol::ActionLabeler;
using protocol::CoreOutput;
using protocol::FailsafeAction;
using protocol::JointMap;
using protocol::JointStats;
using protocol::Lane;
using protocol::RobotDescriptor;
using protocol::RpcMessage;
using protocol::RpcOutcome;
using protocol::SafeState;
using protocol::SafeStateReason;
using protocol::SafetyConfig;

// ------------------------------------------------------------ configuration

FollowerSchedule FollowerSchedule::from(const FollowerCfg& cfg) {
  // Each stride counts control periods, with the control rate taken as at least 1 Hz. For example,
  // control_hz 100, observation_hz 30, telemetry_hz 10, announce_hz 1 and stats_hz 2 give an
  // observation period of 1/30 s, a telemetry stride of round(30 / 10) = 3, an announce stride of
  // 100, a stats stride of 50 and a 10 ms tick.
  FollowerSchedule s;
  // An observation rate of zero or less falls back to the telemetry rate.
  const double o = cfg.observation_hz > 0.0 ? cfg.observation_hz : cfg.telemetry_hz;
  s.observation_rate_hz = o;
  // The 1e-9 floor keeps the period finite when the chosen rate is zero or negative.
  const double o_pos = util::max_ignoring_nan(o, 1e-9);
  s.observation_period_s = 1.0 / o_pos;
  const double control = std::max<double>(static_cast<double>(cfg.control_hz), 1.0);
  // The observation rate is capped at the control rate before dividing, and the result is rounded
  // to a whole number of observations.
  const double r = util::round_to(std::min(o_pos, control) / util::max_ignoring_nan(cfg.telemetry_hz, 1.0), 0);
  // The saturating cast absorbs a huge or non-finite quotient, and the floor of 1 keeps the stride
  // from being zero.
  s.telemetry_stride = std::max<std::uint64_t>(util::saturating_cast<std::uint64_t>(r), 1);
  s.announce_stride = std::max<std::uint64_t>(
      util::saturating_cast<std::uint64_t>(static_cast<double>(cfg.control_hz) / util::max_ignoring_nan(cfg.announce_hz, 1e-9)),
      1);
  // When stats_hz is not positive the stride is 0; otherwise it is at least 1.
  s.stats_stride = cfg.stats_hz > 0.0
                       ? std::max<std::uint64_t>(
                             util::saturating_cast<std::uint64_t>(static_cast<double>(cfg.control_hz) / cfg.stats_hz), 1)
                       : 0;
  s.tick_period_ms = 1000.0 / control;
  return s;
}

// Only the descriptor kind delegates to the descriptor error. Both limit kinds carry their text
// ready-made, and the remaining kind has a fixed text.
std::string FollowerCfgError::message() const {
  if (kind == Kind::Descriptor) return descriptor.message();
  if (kind == Kind::PositionLimit || kind == Kind::CameraSize) return limit;
  return std::string(kTorqueOffWithoutTorqueControlText);
}

namespace {

// A number in an error text: the shortest form that reads back, and NaN,
// inf or -inf for what JSON cannot hold.
std::string number_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return util::json::format_double(v);
}

// What is wrong with one joint's position limit, or none. A non-finite
// bound would drop out of the clamp (or pin the joint at infinity) and an
// inverted pair would pin the joint at one end.
std::optional<std::string> limit_problem(const std::string& joint, double lo, double hi) {
  // The minimum is checked first, so a pair with both bounds non-finite names only the minimum.
  // The inverted-pair check runs only once both bounds are finite.
  if (!std::isfinite(lo)) {
    return fmt::format("position limit of joint `{}` has non-finite min {}", joint, number_text(lo));
  }
  if (!std::isfinite(hi)) {
    return fmt::format("position limit of joint `{}` has non-finite max {}", joint, number_text(hi));
  }
  if (lo > hi) {
    return fmt::format("position limit of joint `{}` has min {} above max {}", joint, number_text(lo),
                       number_text(hi));
  }
  return std::nullopt;
}

std::uint64_t random_seed() {
  // Any 64 bits that differ between cores and processes serve.
  std::random_device rd;
  std::uint64_t v = 0;
  // Each draw is shifted left 16 bits before the next is XORed in, so the four draws overlap in
  // the 64-bit result.
  for (int i = 0; i < 4; ++i) v = (v << 16) ^ static_cast<std::uint64_t>(rd());
  return v;
}

std::uint32_t fnv_u64_le(std::uint32_t h, std::uint64_t v) {
  // Feeds the eight bytes least significant first: 0x0102 feeds 0x02, 0x01, then six zero bytes.
  for (int i = 0; i < 8; ++i) h = util::fnv1a_byte(h, static_cast<unsigned char>((v >> (8 * i)) & 0xFF));
  return h;
}

}  // namespace

FollowerCore::FollowerCore(RobotDescriptor descriptor, JointLimits limits, SafetyConfig safety, FollowerCfg cfg)
    : safety_(std::move(safety)),
      cfg_(cfg),
      schedule_(FollowerSchedule::from(cfg)),
      descriptor_(std::move(descriptor)),
      prober_(cfg.ping_hz) {
  // Joints get slots in name order because wire_index_ is an ordered map. With the wire order
  // [wrist, elbow], wire_index_ is {elbow: 1, wrist: 0}, wire_of_sorted_ is [1, 0] and slot 0 is
  // elbow.
  schema_ = descriptor_.wire_schema();
  schema_hash_ = descriptor_.schema_hash();
  for (std::string_view n : descriptor_.joint_names()) joint_names_.emplace_back(n);
  for (std::size_t i = 0; i < joint_names_.size(); ++i) wire_index_.emplace(joint_names_[i], i);
  wire_of_sorted_.reserve(wire_index_.size());
  for (const auto& [name, pos] : wire_index_) wire_of_sorted_.push_back(pos);
  // Every name is looked up here, once; a period walks the slots.
  const std::size_t n = wire_index_.size();
  slot_names_.reserve(n);
  has_limit_.assign(n, 0);
  limit_lo_.assign(n, 0.0);
  limit_hi_.assign(n, 0.0);
  slew_.reserve(n);
  for (const auto& [name, pos] : wire_index_) {
    const std::size_t k = slot_names_.size();
    slot_names_.push_back(name);
    // A joint without an entry keeps has_limit_ at 0, and its bounds stay at 0.0 unused. `create`
    // has already removed limits for unknown joints and refused bad ones.
    if (const auto it = limits.find(name); it != limits.end()) {
      has_limit_[k] = 1;
      limit_lo_[k] = it->second.first;
      limit_hi_[k] = it->second.second;
    }
    slew_.push_back(safety_.slew.limit_for(name));
  }
  // Until `connect` fills it, the hold pose marks every joint unknown, so nothing can be written
  // before a reading arrives.
  hold_.value.assign(n, 0.0);
  hold_.known.assign(n, 0);
  target_ = hold_;
  all_known_.assign(n, 1);
  clamp_values_.assign(n, 0.0);
  pending_write_.target.assign(n, 0.0);
  pending_write_.requested.assign(n, 0.0);
  // Room for two clamp records per joint, so a period's clamps do not reallocate.
  clamp_events_.reserve(2 * n);
  joint_stats_ = JointStats(joint_names_);
  // A fresh random seed per core makes leases differ between processes; `set_lease_seed` can
  // replace it.
  lease_seed_ = random_seed();
  rtt_scratch_.reserve(protocol::rtt::kWindowCap);
  pack_scratch_.reserve(joint_names_.size());
  events_.reserve(16);
  frames_.reserve(16);
  pending_write_.clamps.reserve(2 * n);
  sample_times_.reserve(ActionLabeler::kMaxSamples);
}

std::expected<FollowerCore, FollowerCfgError> FollowerCore::create(RobotDescriptor descriptor, JointLimits limits,
                                                                   SafetyConfig safety, FollowerCfg cfg) {
  // Checks run in this order: the descriptor, then the torque-off failsafe against the normalized
  // safety config, then the limits.
  if (auto v = descriptor.validate(); !v) {
    return std::unexpected(FollowerCfgError{FollowerCfgError::Kind::Descriptor, v.error(), {}});
  }
  SafetyConfig normalized = safety.normalized();
  if (normalized.on_starvation == FailsafeAction::TorqueOff && !cfg.torque_control) {
    return std::unexpected(FollowerCfgError{FollowerCfgError::Kind::TorqueOffWithoutTorqueControl, {}, {}});
  }
  const std::vector<std::string_view> joints = descriptor.joint_names();
  // A limit for an unknown joint is dropped before its values are checked, so a bad bound on such
  // a joint is only warned about, not refused. Erasing returns the next iterator, which is why the
  // loop does not advance on that path.
  for (auto it = limits.begin(); it != limits.end();) {
    if (std::find(joints.begin(), joints.end(), it->first) == joints.end()) {
      util::log::warn(util::log::kCore, "position limit for joint `{}` ignored: the robot descriptor has no such joint", it->first);
      it = limits.erase(it);
      continue;
    }
    if (auto problem = limit_problem(it->first, it->second.first, it->second.second)) {
      return std::unexpected(FollowerCfgError{FollowerCfgError::Kind::PositionLimit, {}, std::move(*problem)});
    }
    ++it;
  }
  return FollowerCore(std::move(descriptor), std::move(limits), std::move(normalized), cfg);
}

void FollowerCore::set_link_counters(std::uint64_t frames_sent, std::uint64_t bytes_sent,
                                     std::uint64_t frames_dropped_local, std::uint64_t send_errors) {
  auto& c = gate_.counters;
  // Marks the send counters as supplied, in addition to copying them in.
  c.send_counters_shown = true;
  c.frames_sent = frames_sent;
  c.bytes_sent = bytes_sent;
  c.frames_dropped_local = frames_dropped_local;
  c.send_errors = send_errors;
}

// ------------------------------------------------------------ draining

FollowerOutput FollowerCore::drain() {
  FollowerOutput out;
  // Nothing queued: keep our reserved buffers rather than swap them for the
  // caller's empty ones (a command arriving queues nothing).
  if (events_.empty() && frames_.empty()) return out;
  drain_into(out.events, out.frames);
  return out;
}

void FollowerCore::drain_into(std::vector<FollowerEvent>& events, std::vector<CoreOutput>& frames) {
  // Swapping hands the caller our buffers and keeps theirs (cleared) for the
  // next period, so steady-state draining allocates nothing.
  events.clear();
  // The caller's old frames give up their byte buffers before the swap, so label frames can be
  // encoded into them later.
  recycle_frames(frames);
  events.swap(events_);
  frames.swap(frames_);
}

namespace {

// Enough for the frames of a busy period; a buffer grown past what a label
// frame needs is not worth keeping.
constexpr std::size_t kSpareFrameBuffers = 16;
constexpr std::size_t kSpareFrameBytesMax = 1024;

}  // namespace

void FollowerCore::recycle_frames(std::vector<CoreOutput>& frames) {
  // The capacity of an empty string is the short-string buffer. A buffer no bigger than that gains
  // nothing by being kept, and one above 1024 bytes is too big to hold on to.
  static const std::size_t kInline = std::string().capacity();
  for (CoreOutput& f : frames) {
    // At most 16 spares are kept; the remaining frames are simply cleared.
    if (spare_frame_bytes_.size() >= kSpareFrameBuffers) break;
    if (f.bytes.capacity() <= kInline || f.bytes.capacity() > kSpareFrameBytesMax) continue;
    if (spare_frame_bytes_.capacity() == 0) spare_frame_bytes_.reserve(kSpareFrameBuffers);
    spare_frame_bytes_.push_back(std::move(f.bytes));
  }
  frames.clear();
}

std::string FollowerCore::take_frame_buffer() {
  if (spare_frame_bytes_.empty()) return {};
  std::string bytes = std::move(spare_frame_bytes_.back());
  spare_frame_bytes_.pop_back();
  // The buffer is cleared but keeps its capacity. With no spare left, the caller gets an empty
  // string and allocates as usual.
  bytes.clear();
  return bytes;
}

// ------------------------------------------------------------ state machine

void FollowerCore::set_state_direct(SafeState state, std::uint8_t reason) {
  // No latch check and no counters: the callers that need those go through `set_state`. Only an
  // e-stop reason attaches `estop_source_` to the event.
  state_ = state;
  reason_ = reason;
  FollowerEvent::SafeState ev{state, reason_of(reason), std::nullopt};
  if (reason == static_cast<std::uint8_t>(SafeStateReason::Estop)) ev.source = estop_source_;
  events_.emplace_back(std::move(ev));
}

void FollowerCore::set_state(SafeState state, std::uint8_t reason, bool force) {
  // An unchanged state queues no event and counts nothing. Estopped is left only with `force`.
  if (state == state_) return;
  if (state_ == SafeState::Estopped && !force) return;
  if (reason == static_cast<std::uint8_t>(SafeStateReason::Starvation)) ++counters_.watchdog_trips;
  if (reason == static_cast<std::uint8_t>(SafeStateReason::Estop)) ++counters_.estops;
  set_state_direct(state, reason);
}

void FollowerCore::enter_hold(bool torque_off, SafeStateReason reason) {
  // In Estopped the latch already holds the arm, so nothing changes, not even the re-arm flag.
  if (state_ == SafeState::Estopped) return;
  if (safety_.resume_requires_reclaim) rearm_required_ = true;
  target_to_hold();
  set_state(SafeState::Holding, static_cast<std::uint8_t>(reason), false);
  // A torque cut is only queued here. The runtime performs it and reports back through
  // `finish_deferred`, which applies `pending_reason_`. Without torque control the hold alone
  // stands.
  if (torque_off && cfg_.torque_control) {
    pending_torque_ = TorqueAction::Cut;
    pending_reason_ = static_cast<std::uint8_t>(reason);
  }
}

void FollowerCore::go_active_if_allowed() {
  // Every gate must pass: Holding, a lease, no re-arm, a usable pose and no stale reading. A limit
  // breach then holds instead of going Active.
  if (state_ != SafeState::Holding || !lease_ || rearm_required_ || !pose_usable_ || need_reading_) return;
  if (breach_) {
    report_breach();
    return;
  }
  set_state_direct(SafeState::Active, kReasonNone);
}

std::optional<std::string> follower::check_reading(const RobotDescriptor& descriptor, const JointMap& reading) {
  // Missing joints are reported before any value is checked. Entries for joints the descriptor
  // lacks are skipped, even when their values are NaN.
  const std::vector<std::string> missing = descriptor.missing_joints(reading);
  if (!missing.empty()) return fmt::format("missing joints: {}", fmt::join(missing, ", "));
  const std::vector<std::string_view> known = descriptor.joint_names();
  for (const auto& [joint, v] : reading) {
    if (std::isfinite(v) || std::find(known.begin(), known.end(), joint) == known.end()) continue;
    return fmt::format("non-finite joint {}: {}", joint, number_text(v));
  }
  return std::nullopt;
}

FollowerOutput FollowerCore::connect(const JointMap& reading, double now, double wall_ms) {
  const std::optional<std::string> problem = check_reading(reading);
  pose_usable_ = !problem;
  // Kept even when unusable: the statistics show what the arm reported.
  pose_from_reading(reading, hold_);
  target_to_hold();
  origin_s_ = now;
  origin_wall_ms_ = wall_ms;
  last_tick_ = now;
  started_at_ms_ = wall_ms;
  next_observation_s_ = 0.0;
  observation_count_ = 0;
  schedule_ticks_ = 0;
  connected_ = true;
  // Connect starts the reading bookkeeping afresh: no pending reading, and the breach flags
  // cleared so that `find_breach` decides anew.
  need_reading_ = false;
  breach_reported_ = false;
  breach_ = false;
  if (!problem) {
    last_reading_s_ = now;
    read_fault_since_ = false;
    (void)find_breach(reading);
  }
  const auto fault = static_cast<std::uint8_t>(SafeStateReason::RobotFault);
  if (problem) {
    util::log::warn(util::log::kCore, "the arm's reading at connect is unusable ({}): holding until a usable reading arrives",
              *problem);
    // A hold that is already [robot_fault] is left alone, so a repeated connect with the same
    // problem queues no duplicate event.
    if (state_ != SafeState::Estopped && (state_ != SafeState::Holding || reason_ != fault)) {
      set_state_direct(SafeState::Holding, fault);
    }
  } else if (breach_) {
    // Holding where the arm is; the clamp would otherwise take the first
    // request into the limits and walk the arm there.
    if (state_ != SafeState::Estopped && (state_ != SafeState::Holding || reason_ != fault)) {
      set_state_direct(SafeState::Holding, fault);
    }
    report_breach();
  } else if (state_ != SafeState::Holding && state_ != SafeState::Estopped) {
    ++counters_.watchdog_trips;
    set_state_direct(SafeState::Holding, static_cast<std::uint8_t>(SafeStateReason::Starvation));
  }
  // Ready is queued on every connect, usable or not.
  events_.emplace_back(FollowerEvent::Ready{});
  return drain();
}

FollowerOutput FollowerCore::check_stall(double now) {
  if (state_ == SafeState::Disconnected || state_ == SafeState::Estopped || state_ == SafeState::TorqueOff) return {};
  // Strictly later than the timeout; a NaN instant counts as stalled.
  if (!(now - last_tick_ <= safety_.watchdog_timeout_s)) enter_hold(failsafe_cuts(), SafeStateReason::Stalled);
  return drain();
}

FollowerOutput FollowerCore::on_link(bool up, std::string_view detail) {
  if (!up) {
    ++gate_.counters.disconnects;
    ++counters_.disconnects;
    events_.emplace_back(FollowerEvent::Disconnected{std::string(detail)});
    // The first hold records [transport_lost]. The second finds the state already Holding and
    // queues no event. With a torque cut it does overwrite the pending reason with [lease_lost]. A
    // link coming up only drains.
    enter_hold(failsafe_cuts(), SafeStateReason::TransportLost);
    std::string why = "transport:";
    why += detail;
    release_lease(why);
    enter_hold(failsafe_cuts(), SafeStateReason::LeaseLost);
  }
  return drain();
}

FollowerOutput FollowerCore::finish_deferred(bool ok, const std::optional<JointMap>& reading) {
  // With no pending action nothing is drained, so the queues stay as they are.
  if (!pending_torque_) return {};
  const TorqueAction action = *pending_torque_;
  const std::uint8_t r = pending_reason_;
  // The action is cleared before acting, so a second call after this one does nothing.
  pending_torque_.reset();
  pending_reason_ = kReasonNone;
  if (action == TorqueAction::Cut) {
    if (ok) {
      torque_is_off_ = true;
      if (r <= 6) set_state(SafeState::TorqueOff, r, false);
    } else {
      // A reason byte outside the range accepted above is reported as Starvation.
      events_.emplace_back(
          FollowerEvent::TorqueCutFailed{r <= 6 ? static_cast<SafeStateReason>(r) : SafeStateReason::Starvation});
    }
  } else {
    std::optional<std::string> problem;
    // A successful switch-on that brought no reading counts as an unusable reading.
    if (ok) problem = reading ? check_reading(*reading) : std::optional<std::string>("the arm could not be read");
    if (ok && problem) {
      // The torque is on but the arm may have moved while it was off, and
      // nothing says where to: it must not be driven from the old pose.
      pose_usable_ = false;
      util::log::warn(util::log::kCore, "torque restore without a usable reading ({}): the arm stays put", *problem);
      // A reconnect can have made the core Active while this restore was
      // still pending; it must not go on driving from the old pose.
      if (state_ == SafeState::Active) enter_hold(false, SafeStateReason::RobotFault);
    }
    if (ok && !problem) {
      pose_usable_ = true;
      pose_from_reading(*reading, hold_);
      target_to_hold();
      torque_is_off_ = false;
      // The restore's reading is the freshest there is; a breach it shows is
      // told again even when an earlier one was.
      last_reading_s_ = last_tick_;
      read_fault_since_ = false;
      need_reading_ = false;
      breach_reported_ = false;
      (void)find_breach(*reading);
      // A restore queued by `arm` settles in Holding unless the core was Disconnected or Estopped
      // meanwhile. One queued by `clear_estop` leaves the latch with [manual] only while it is
      // still Estopped.
      if (r == kReasonNone) {
        if (state_ != SafeState::Disconnected && state_ != SafeState::Estopped) set_state(SafeState::Holding, r, false);
      } else if (r == kReasonManualAfterRestore) {
        if (state_ == SafeState::Estopped) {
          last_feed_.reset();
          set_state_direct(SafeState::Holding, static_cast<std::uint8_t>(SafeStateReason::Manual));
        }
      }
      if (breach_) report_breach();
    } else {
      // A failed switch-on and an unusable reading both end here. `torque_is_off_` stays set, so a
      // later `arm` or `clear_estop` queues another restore.
      events_.emplace_back(FollowerEvent::TorqueRestoreFailed{});
    }
  }
  return drain();
}

void FollowerCore::set_cameras(const std::vector<std::string>& labels) { cameras_ = labels; }

// ------------------------------------------------------------ lease

void FollowerCore::send_control(const util::json::Map& message) {
  frames_.push_back(CoreOutput{util::json::dump(message), Lane::Control});
}

void FollowerCore::grant(Lease lease, std::string_view participant) {
  util::json::Map m = util::json::Map::object();
  m["op"] = "grant";
  m["lease"] = control::lease_text(lease);
  m["participant"] = std::string(participant);
  // A grant carries the lease as 8 hex digits together with the wire schema's hash and
  // fingerprint.
  m["schema"] = schema_hash_;
  m["fp"] = schema_.schema_fp;
  send_control(m);
}

void FollowerCore::mint_lease(std::string_view participant) {
  // The claim count is hashed in, so two grants to the same participant get different leases.
  ++claim_count_;
  std::uint32_t h = util::kFnvBasis;
  h = fnv_u64_le(h, lease_seed_);
  h = util::fnv1a_feed(h, descriptor_.robot_id);
  h = util::fnv1a_feed(h, participant);
  h = fnv_u64_le(h, claim_count_);
  // 0 would read as "no lease" in a binary frame; 1 joins it so both stay
  // distinct from every real hash.
  const Lease lease = h <= 1 ? 1 : h;
  lease_ = lease;
  lease_holder_ = std::string(participant);
  gate_.lease = lease;
  // Resetting the gate and the pending input means no command sent under an earlier lease is
  // applied under this one.
  reset_lease_state();
  ++counters_.lease_changes;
  events_.emplace_back(FollowerEvent::Granted{std::string(participant)});
  grant(lease, participant);
}

void FollowerCore::release_lease(std::string_view why) {
  // Released is reported only when a lease was held, but the clearing below always runs.
  if (lease_) {
    ++counters_.lease_changes;
    events_.emplace_back(FollowerEvent::Released{std::string(why)});
  }
  lease_.reset();
  lease_holder_.reset();
  gate_.lease.reset();
  reset_lease_state();
  if (deadman_held_) {
    events_.emplace_back(FollowerEvent::Deadman{false});
    deadman_held_ = false;
  }
}

void FollowerCore::reset_lease_state() {
  gate_.reset();
  // A command taken in by the gate but not yet by a period is never applied
  // now: counted with those a newer one replaced.
  if (command_pending_) ++counters_.commands_overtaken;
  command_pending_ = false;
  // Taken by a period that wrote nothing (a hold kept it off the arm). One
  // with a write pending is settled by the write: refused, if the write has
  // not yet looked at the lease (write_still_allowed), else applied.
  if (!write_pending_) forgo_fresh_command();
  chunk_pending_ = false;
  chunk_playing_ = false;
  labeler_.clear_samples();
}

void FollowerCore::latch_estop(std::string_view source) {
  // The source is updated even when already Estopped, but the count and the event happen only on
  // entry. Setting it first makes the event carry it.
  estop_source_ = std::string(source);
  target_to_hold();
  if (state_ != SafeState::Estopped) {
    ++counters_.estops;
    set_state_direct(SafeState::Estopped, static_cast<std::uint8_t>(SafeStateReason::Estop));
  }
  // Any lease ends with an e-stop; after `clear_estop` the leader must claim again.
  release_lease("estop");
}

void FollowerCore::set_active_operator(std::string_view op) {
  std::optional<std::string> next;
  // An empty id means nobody, and any current lease is kept. A named operator who does not hold
  // the lease gets one minted without claiming, and the previous holder's lease is released with a
  // hold.
  if (!op.empty()) next = std::string(op);
  const bool changed = next != active_operator_;
  active_operator_ = next;
  if (next && next != lease_holder_) {
    if (lease_) {
      release_lease("reassigned");
      enter_hold(failsafe_cuts(), SafeStateReason::LeaseLost);
    }
    mint_lease(*next);
  }
  util::json::Map m = util::json::Map::object();
  m["op"] = "active_operator";
  // The announcement goes out even when nothing changed; only the event waits for a change.
  m["operator"] = std::string(op);
  send_control(m);
  if (changed) events_.emplace_back(FollowerEvent::ActiveOperator{next});
}

FollowerOutput FollowerCore::on_control(std::string_view sender, const FollowerControl& control) {
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, FollowerControl::Claim>) {
          // A claim is denied "not_active" to anyone but the active operator. Among allowed
          // senders, the holder's re-claim re-sends its grant, another sender is denied "held",
          // and a free lease is minted for the sender.
          if (active_operator_ && *active_operator_ != sender) {
            util::json::Map m = util::json::Map::object();
            m["op"] = "deny";
            m["participant"] = std::string(sender);
            m["reason"] = "not_active";
            send_control(m);
          } else if (lease_) {
            if (lease_holder_ && *lease_holder_ == sender) {
              grant(*lease_, sender);
            } else {
              util::json::Map m = util::json::Map::object();
              m["op"] = "deny";
              m["participant"] = std::string(sender);
              m["reason"] = "held";
              send_control(m);
            }
          } else {
            mint_lease(sender);
          }
        } else if constexpr (std::is_same_v<C, FollowerControl::Release>) {
          // A release must name the current lease; the sender is not compared.
          if (lease_ && *lease_ == c.lease) {
            release_lease("released");
            enter_hold(failsafe_cuts(), SafeStateReason::LeaseLost);
          }
        } else if constexpr (std::is_same_v<C, FollowerControl::Left>) {
          // Only the holder leaving ends the lease.
          if (lease_holder_ && *lease_holder_ == sender) {
            release_lease("holder_left");
            enter_hold(failsafe_cuts(), SafeStateReason::LeaseLost);
          }
        } else if constexpr (std::is_same_v<C, FollowerControl::Estop>) {
          std::string source = "remote:";
          source += sender;
          latch_estop(source);
        } else if constexpr (std::is_same_v<C, FollowerControl::DescReq>) {
          announce_requested_ = true;
        } else if constexpr (std::is_same_v<C, FollowerControl::SetActiveOperator>) {
          set_active_operator(c.operator_id);
        } else if constexpr (std::is_same_v<C, FollowerControl::Rpc>) {
          on_rpc(sender, c.message);
        }
        // Unknown: the caller drops it; nothing to do.
      },
      control.value);
  return drain();
}

void FollowerCore::on_rpc(std::string_view sender, const RpcMessage& message) {
  // A reply counts only if it matches a pending request to that sender with that id; anything else
  // is dropped silently.
  if (const auto* reply = std::get_if<protocol::rpc::Reply>(&message)) {
    if (rpc_.take_pending(sender, reply->id)) events_.emplace_back(FollowerEvent::RpcReply{reply->id, reply->outcome});
    return;
  }
  const auto& req = std::get<protocol::rpc::Request>(message);
  auto answer = [&](const RpcOutcome& outcome) { send_control(protocol::rpc::reply(req.id, sender, outcome)); };
  // Changing the operator needs no lease. A payload without a string "operator" yields an empty
  // id, which means nobody.
  if (req.method == "set_active_operator") {
    if (!rpc_.accept_request(sender, req.id)) {
      answer(std::unexpected(std::string("duplicate request id")));
      return;
    }
    std::string op;
    if (req.payload.is_object()) {
      const auto it = req.payload.find("operator");
      if (it != req.payload.end() && it->is_string()) op = it->get<std::string>();
    }
    set_active_operator(op);
    util::json::Map result = util::json::Map::object();
    result["active_operator"] = op;
    answer(result);
    return;
  }
  // Every method except set_task and set_active_operator requires the lease.
  if (req.method != "set_task" && !(lease_holder_ && *lease_holder_ == sender)) {
    // Not remembered: the same id is served once this participant holds the lease.
    answer(std::unexpected("rpc " + req.method + " requires the lease"));
    return;
  }
  // A duplicate id from the same sender is refused before reaching the runtime.
  if (!rpc_.accept_request(sender, req.id)) {
    answer(std::unexpected(std::string("duplicate request id")));
    return;
  }
  // The runtime answers this request later through `reply_rpc` with the same id and sender.
  events_.emplace_back(FollowerEvent::RpcRequest{std::string(sender), req.method, req.payload, req.id});
}

FollowerOutput FollowerCore::estop(std::string_view source) {
  latch_estop(source);
  return drain();
}

FollowerOutput FollowerCore::clear_estop() {
  if (state_ != SafeState::Estopped) return {};
  // With the torque off, leaving Estopped waits for the restore to succeed in `finish_deferred`.
  if (torque_is_off_) {
    pending_torque_ = TorqueAction::Restore;
    pending_reason_ = kReasonManualAfterRestore;
  } else {
    // Forgetting the last feed means the watchdog must see a new command before the arm can go
    // Active.
    last_feed_.reset();
    set_state_direct(SafeState::Holding, static_cast<std::uint8_t>(SafeStateReason::Manual));
  }
  return drain();
}

FollowerOutput FollowerCore::arm() {
  if (state_ == SafeState::Estopped || state_ == SafeState::Disconnected) return {};
  // The re-arm requirement is cleared even when the state does not change.
  rearm_required_ = false;
  if (torque_is_off_) {
    pending_torque_ = TorqueAction::Restore;
    pending_reason_ = kReasonNone;
  } else if (state_ == SafeState::Active || state_ == SafeState::TorqueOff) {
    // Active or TorqueOff drops to Holding with no reason. A core already Holding queues nothing
    // and drains nothing.
    set_state_direct(SafeState::Holding, kReasonNone);
  }
  return drain();
}

FollowerOutput FollowerCore::reply_rpc(std::uint64_t id, std::string_view participant, const RpcOutcome& result) {
  send_control(protocol::rpc::reply(id, participant, result));
  return drain();
}

std::pair<std::uint64_t, FollowerOutput> FollowerCore::request_rpc(std::string_view participant,
                                                                   std::string_view method, util::json::Map payload) {
  // The RPC state assigns the id and records the request as pending, so the matching reply is
  // later accepted in `on_rpc`.
  auto [id, message] = rpc_.request(participant, method, std::move(payload));
  send_control(message);
  return {id, drain()};
}

}  // namespace teleop::control
