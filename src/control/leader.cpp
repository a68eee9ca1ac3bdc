#include "control/leader.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "protocol/stats_records.hpp"
#include "util/numeric.hpp"
#include "util/round.hpp"
#include "util/text.hpp"

namespace teleop::control {

using protocol::ControlGlassStats;
using protocol::CoreOutput;
using protocol::DescriptorError;
using protocol::JointMap;
using protocol::Lane;
using protocol::RobotDescriptor;
using protocol::SyncBuffer;
using protocol::VideoSyncSummary;

namespace {

// Session seconds as whole microseconds; negative and NaN give 0.
std::uint64_t micros(double seconds) { return util::saturating_cast<std::uint64_t>(seconds * 1e6); }

// True when some value of the map is NaN or infinite; `name` gets the first
// such name in ascending order.
bool find_non_finite(const JointMap& values, const std::string** name) {
  for (const auto& [k, v] : values) {
    if (!std::isfinite(v)) {
      if (name != nullptr) *name = &k;
      return true;
    }
  }
  return false;
}

// A joint value as RobotDescriptor::pack narrows it: a finite double beyond
// the float range saturates, or becomes an infinity from half an ulp above
// the largest float on.
float narrow(double v) {
  constexpr double kMax = std::numeric_limits<float>::max();
  constexpr double kOverflow = kMax + 0x1p103;
  if (std::fabs(v) <= kMax || std::isnan(v)) return static_cast<float>(v);
  const float inf = std::numeric_limits<float>::infinity();
  if (std::fabs(v) >= kOverflow) return v < 0 ? -inf : inf;
  return v < 0 ? -std::numeric_limits<float>::max() : std::numeric_limits<float>::max();
}

}  // namespace

// ------------------------------------------------------------ texts

namespace leader {

std::string signed_one_decimal(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "+inf";
  // printf rounds from the double's exact value, exact ties to even.
  char buf[400];
  const int n = std::snprintf(buf, sizeof buf, "%+.1f", v);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace leader

std::string ChunkError::message() const {
  switch (kind) {
    case Kind::NoLease: return "no lease: claim control first";
    case Kind::EmptyChunk: return "an action chunk needs at least one row";
    case Kind::MissingJoints: {
      std::string out = "row is missing joints: [";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += '"';
        out += names[i];
        out += '"';
      }
      out += ']';
      return out;
    }
    case Kind::NonFinite:
      return "row has a non-finite value for joint " + (names.empty() ? std::string() : names.front());
  }
  return {};
}

std::string ArmError::message() const {
  switch (kind) {
    case Kind::NoFollowerState:
      return "cannot arm: no follower state received yet, so the pose difference is unknown";
    case Kind::OperatorUnread:
      return "cannot arm: the operator's device could not be read, so the pose difference is unknown";
    case Kind::RobotLeft:
      return "cannot arm: the robot has left the room, so the pose difference is unknown";
    case Kind::Misaligned:
      break;
  }
  return "cannot arm: " + joint + " differs by " + leader::signed_one_decimal(difference) + " (limit " +
         util::shortest_decimal(limit) + "). Move the leader to match the follower first.";
}

std::string_view LeaderEvent::kind() const {
  static constexpr std::string_view kinds[] = {"granted",  "denied",         "rpc_reply",  "active_operator",
                                               "refused_partial", "read_error", "descriptor", "rejected",
                                               "reordered",       "synced",     "observation", "stats",
                                               "released"};
  static_assert(std::size(kinds) == std::variant_size_v<Value>);
  return kinds[value.index()];
}

// ------------------------------------------------------------ construction

std::expected<LeaderCore, DescriptorError> LeaderCore::create(RobotDescriptor descriptor, LeaderCoreCfg cfg) {
  if (auto ok = descriptor.validate(); !ok) return std::unexpected(ok.error());
  return LeaderCore(std::move(descriptor), cfg);
}

LeaderCore::LeaderCore(RobotDescriptor descriptor, LeaderCoreCfg cfg)
    : cfg_(cfg),
      descriptor_(std::move(descriptor)),
      operator_descriptor_(descriptor_),
      wire_schema_(descriptor_.wire_schema()),
      schema_hash_(descriptor_.schema_hash()),
      rtt_(cfg.ping_hz) {
  pack_scratch_.reserve(wire_schema_.joint_count);
  command_scratch_.joints.reserve(wire_schema_.joint_count);
  resolve_joints();
}

void LeaderCore::adopt(RobotDescriptor descriptor) {
  descriptor_ = std::move(descriptor);
  adopted_ = true;
  wire_schema_ = descriptor_.wire_schema();
  resolve_joints();
}

void LeaderCore::resolve_joints() {
  slot_names_.clear();
  slot_wire_.clear();
  std::map<std::string_view, std::size_t> by_name;
  const std::vector<std::string_view> names = descriptor_.joint_names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!by_name.emplace(names[i], i).second) return;
  }
  slot_names_.reserve(by_name.size());
  slot_wire_.reserve(by_name.size());
  for (const auto& [name, wire] : by_name) {
    slot_names_.emplace_back(name);
    slot_wire_.push_back(wire);
  }
}

bool LeaderCore::pack_slots(const JointMap& pose) {
  const std::size_t n = slot_names_.size();
  if (n == 0) return false;
  pack_scratch_.resize(n);
  auto it = pose.begin();
  for (std::size_t k = 0; k < n; ++k) {
    const std::string& name = slot_names_[k];
    while (it != pose.end() && it->first < name) ++it;  // joints the descriptor lacks
    if (it == pose.end() || it->first != name) return false;
    pack_scratch_[slot_wire_[k]] = narrow(it->second);
    ++it;
  }
  return true;
}

// ------------------------------------------------------------ draining

std::string& LeaderCore::next_frame(Lane lane) {
  if (frame_count_ == frames_.size()) frames_.emplace_back();
  CoreOutput& f = frames_[frame_count_++];
  f.lane = lane;
  f.bytes.clear();
  return f.bytes;
}

void LeaderCore::drain_into(LeaderOutput& out) {
  // The caller's strings come back to the pool with their capacity, so a
  // period that queues what the previous one did allocates nothing.
  out.frames.resize(frame_count_);
  for (std::size_t i = 0; i < frame_count_; ++i) std::swap(out.frames[i], frames_[i]);
  frame_count_ = 0;
  out.events.clear();
  std::swap(out.events, events_);
}

LeaderOutput LeaderCore::drain() {
  LeaderOutput out;
  drain_into(out);
  return out;
}

void LeaderCore::send_control(const util::json::Map& message) { next_frame(Lane::Control) = util::json::dump(message); }

void LeaderCore::set_link_counters(std::uint64_t frames_sent, std::uint64_t bytes_sent,
                                   std::uint64_t frames_dropped_local, std::uint64_t send_errors) {
  transport_.send_counters_shown = true;
  transport_.frames_sent = frames_sent;
  transport_.bytes_sent = bytes_sent;
  transport_.frames_dropped_local = frames_dropped_local;
  transport_.send_errors = send_errors;
}

// ------------------------------------------------------------ the period

LeaderOutput LeaderCore::tick(const JointMap* pose, double now) {
  LeaderOutput out;
  tick_into(pose, now, out);
  return out;
}

bool LeaderCore::pose_refused(const JointMap* pose) {
  if (pose == nullptr || find_non_finite(*pose, nullptr)) {
    ++counters_.read_errors;
    events_.emplace_back(LeaderEvent::ReadError{});
    return true;
  }
  // The usual pose names every joint: one walk packs it. Otherwise the
  // descriptor says which joints it lacks.
  if (!pack_slots(*pose)) {
    auto missing = descriptor_.missing_joints(*pose);  // empty: no allocation
    if (!missing.empty()) {
      ++counters_.refused_partial;
      if (!partial_reported_) {
        partial_reported_ = true;
        events_.emplace_back(LeaderEvent::RefusedPartial{std::move(missing)});
      }
      return true;
    }
    descriptor_.pack(*pose, pack_scratch_);
  }
  // A finite value beyond the 32-bit float range travels as an infinity that
  // the robot refuses: a failed read, not a command sent.
  for (const float f : pack_scratch_) {
    if (!std::isfinite(f)) {
      ++counters_.read_errors;
      events_.emplace_back(LeaderEvent::ReadError{});
      return true;
    }
  }
  return false;
}

void LeaderCore::send_command(double /*now*/, std::uint64_t now_us) {
  ++seq_;  // unsigned: wraps
  protocol::wire::Command& cmd = command_scratch_;
  cmd.seq = seq_;
  cmd.sent_us = now_us;
  cmd.observation_id = armed_echo_ ? armed_echo_ : latest_observation_id_;
  cmd.command_id = next_command_id_++;
  cmd.lease = lease_;
  cmd.lead_us = lead_us_;
  cmd.send_us = send_us_;
  cmd.joints.swap(pack_scratch_);
  protocol::wire::append_command(next_frame(Lane::Unreliable), wire_schema_, cmd);
  cmd.joints.swap(pack_scratch_);
  ++counters_.commands_sent;
}

void LeaderCore::send_heartbeat(double now, std::uint64_t now_us) {
  const double period = 1.0 / static_cast<double>(std::max<std::uint32_t>(cfg_.heartbeat_hz, 1));
  // Keep the phase unless a whole period was missed; never burst to catch up.
  if (next_heartbeat_ && *next_heartbeat_ + period > now) {
    next_heartbeat_ = *next_heartbeat_ + period;
  } else {
    next_heartbeat_ = now + period;
  }
  protocol::wire::append_heartbeat(next_frame(Lane::Unreliable), protocol::wire::Heartbeat{lease_, deadman_, now_us});
}

void LeaderCore::tick_into(const JointMap* pose, double now, LeaderOutput& out) {
  const std::uint64_t now_us = micros(now);

  // 1-4: the command.
  const bool due = lease_.has_value() && deadman_ && (!chunk_until_ || now >= *chunk_until_);
  if (due) {
    chunk_until_.reset();
    if (!pose_refused(pose)) send_command(now, now_us);
  }

  // 5: the heartbeat, in every state. A tick without a usable time sends
  // none and leaves the schedule alone: scheduling from a NaN or infinite
  // instant would silence every later heartbeat and starve the robot.
  if (std::isfinite(now) && (!next_heartbeat_ || now >= *next_heartbeat_)) send_heartbeat(now, now_us);

  // 6: statistics every k-th tick.
  if (cfg_.stats_hz > 0) {
    ++stats_ticks_;
    const double ratio = util::round_to(static_cast<double>(cfg_.publish_hz) / cfg_.stats_hz, 0);
    const std::uint64_t k = std::max<std::uint64_t>(1, util::saturating_cast<std::uint64_t>(ratio));
    if (stats_ticks_ >= k) {
      stats_ticks_ = 0;
      next_frame(Lane::Unreliable) = stats_frame(now * 1000.0);
    }
  }

  // 7: pongs for queued pings, then a ping when due.
  for (auto& f : rtt_.poll(now)) next_frame(Lane::Unreliable) = std::move(f);

  drain_into(out);
}

void LeaderCore::note_read_time(bool present, double read_ms) {
  if (!present) {
    lead_us_.reset();
    return;
  }
  const double us = std::min(std::max(read_ms * 1000.0, 0.0), 65534.0);
  lead_us_ = util::saturating_cast<std::uint16_t>(us);
  lead_stats_.record(read_ms);
}

// ------------------------------------------------------------ action chunks

std::expected<LeaderOutput, ChunkError> LeaderCore::send_action_chunk(const std::vector<JointMap>& rows,
                                                                      std::optional<std::uint64_t> in_reply_to,
                                                                      double row_dt_s, double now) {
  if (!lease_) return std::unexpected(ChunkError{ChunkError::Kind::NoLease, {}});
  if (rows.empty()) return std::unexpected(ChunkError{ChunkError::Kind::EmptyChunk, {}});

  protocol::wire::ActionChunk chunk;
  chunk.rows.reserve(rows.size());
  const auto names = descriptor_.joint_names();
  for (const JointMap& row : rows) {
    auto missing = descriptor_.missing_joints(row);
    if (!missing.empty()) return std::unexpected(ChunkError{ChunkError::Kind::MissingJoints, std::move(missing)});
    const std::string* bad = nullptr;
    if (find_non_finite(row, &bad)) return std::unexpected(ChunkError{ChunkError::Kind::NonFinite, {*bad}});
    std::vector<float> packed = descriptor_.pack(row);
    // A value too large for the wire's 32-bit float would arrive as an
    // infinity and the robot would refuse the whole chunk.
    for (std::size_t i = 0; i < packed.size(); ++i) {
      if (!std::isfinite(packed[i])) {
        return std::unexpected(ChunkError{ChunkError::Kind::NonFinite, {std::string(names[i])}});
      }
    }
    chunk.rows.push_back(std::move(packed));
  }

  // NaN spacing is treated as 0: it would otherwise pause commands forever
  // and travel as a zero row spacing.
  const double dt = util::max_ignoring_nan(row_dt_s, 0.0);
  ++seq_;
  chunk.seq = seq_;
  chunk.sent_us = micros(now);
  chunk.observation_id = in_reply_to ? in_reply_to : (armed_echo_ ? armed_echo_ : latest_observation_id_);
  chunk.command_id = next_command_id_++;
  chunk.lease = lease_;
  chunk.row_dt_us = util::saturating_cast<std::uint32_t>(std::max(dt, 0.000001) * 1e6);
  protocol::wire::append_chunk(next_frame(Lane::Reliable), wire_schema_, chunk);

  // A single row pauses nothing beyond now (and must not turn an infinite
  // spacing into NaN).
  // Without a usable time there is no pause: a NaN or infinite end would
  // hold per-tick commands back forever.
  if (std::isfinite(now)) {
    chunk_until_ = rows.size() == 1 ? now : now + dt * static_cast<double>(rows.size() - 1);
  } else {
    chunk_until_.reset();
  }
  return drain();
}

// ------------------------------------------------------------ control messages

LeaderOutput LeaderCore::claim() {
  util::json::Map m = util::json::Map::object();
  m["op"] = "claim";
  send_control(m);
  return drain();
}

LeaderOutput LeaderCore::estop() {
  util::json::Map m = util::json::Map::object();
  m["op"] = "estop";
  send_control(m);
  // The robot drops every lease when it latches an e-stop; waiting to hear
  // so would only let more commands go out under a dead lease.
  lose_lease("estop");
  watch_.latch_unseen = true;
  return drain();
}

LeaderOutput LeaderCore::release() {
  if (lease_) {
    util::json::Map m = util::json::Map::object();
    m["lease"] = control::lease_text(*lease_);
    m["op"] = "release";
    send_control(m);
    // Letting go lets go of the deadman too, as every end of a lease the
    // robot makes does: left held, the next grant would drive the arm to
    // wherever the operator's device moved meanwhile, with no squeeze and
    // so no alignment check.
    deadman_ = false;
  }
  lease_.reset();
  return drain();
}

LeaderOutput LeaderCore::set_active_operator(std::string_view operator_id) {
  util::json::Map m = util::json::Map::object();
  m["op"] = "set_active_operator";
  m["operator"] = std::string(operator_id);
  send_control(m);
  return drain();
}

std::pair<std::uint64_t, LeaderOutput> LeaderCore::request_rpc(std::string_view callee, std::string_view method,
                                                               util::json::Map payload) {
  auto [id, message] = rpc_.request(callee, method, std::move(payload));
  send_control(message);
  return {id, drain()};
}

// ------------------------------------------------------------ deadman and alignment

std::optional<JointMap> LeaderCore::alignment(const JointMap& pose) const {
  if (follower_joints_.empty()) return std::nullopt;
  JointMap out;
  for (const auto& [name, follower] : follower_joints_) {
    const auto it = pose.find(name);
    if (it != pose.end()) out.emplace_hint(out.end(), name, it->second - follower);
  }
  return out;
}

std::expected<void, ArmError> LeaderCore::hold_deadman(bool held, const JointMap* pose) {
  if (!held) {
    deadman_ = false;
    return {};
  }
  if (cfg_.max_misalignment) {
    const double limit = *cfg_.max_misalignment;
    // Checked in this order so the text names what is really missing: the
    // robot first, then its pose, then the operator's.
    if (robot_away_) return std::unexpected(ArmError{ArmError::Kind::RobotLeft, {}, 0.0, 0.0});
    if (follower_joints_.empty() || pose_of_departed_) {
      return std::unexpected(ArmError{ArmError::Kind::NoFollowerState, {}, 0.0, 0.0});
    }
    if (pose == nullptr) return std::unexpected(ArmError{ArmError::Kind::OperatorUnread, {}, 0.0, 0.0});
    const std::optional<JointMap> diffs = alignment(*pose);
    if (!diffs || diffs->empty()) return std::unexpected(ArmError{ArmError::Kind::NoFollowerState, {}, 0.0, 0.0});
    // The worst joint: the largest |difference|, a NaN counting as the worst
    // of all; the later name wins a tie.
    const std::string* worst = nullptr;
    double worst_diff = 0.0;
    for (const auto& [name, d] : *diffs) {
      const bool take = worst == nullptr || std::isnan(d) ||
                        (!std::isnan(worst_diff) && std::fabs(d) >= std::fabs(worst_diff));
      if (take) {
        worst = &name;
        worst_diff = d;
      }
    }
    // Fails closed: a NaN difference or limit never compares as within.
    if (!(std::fabs(worst_diff) <= limit)) {
      return std::unexpected(ArmError{ArmError::Kind::Misaligned, *worst, worst_diff, limit});
    }
  }
  if (!deadman_) chunk_until_.reset();  // squeezing resumes per-tick commands at once
  deadman_ = true;
  return {};
}

// ------------------------------------------------------------ statistics

std::optional<double> LeaderCore::rtt_ms() const {
  if (const auto us = rtt_.last_rtt_us()) return static_cast<double>(*us) / 1000.0;
  return std::nullopt;
}

std::optional<std::uint64_t> LeaderCore::join_tolerance_us() const {
  if (video_sync_) return video_sync_->tol_us;
  return std::nullopt;
}

std::vector<util::json::Map> LeaderCore::stats_records(double now_ms) const {
  protocol::stats::LeaderRecords rec;
  rec.transport = protocol::stats::transport_record(transport_, now_ms);
  rec.control_glass = ControlGlassStats::leader_record(glass_block_.control_g2g_ms, glass_block_.teleop_latency_ms,
                                                       glass_block_.wire_ms, lead_stats_, now_ms);
  rec.dataloss = protocol::stats::dataloss_record(seq_window_.lost, seq_window_.received, now_ms);
  const protocol::stats::LeaderCounts counts{counters_.commands_sent,     counters_.read_errors,
                                   counters_.refused_partial,   counters_.observations_seen,
                                   counters_.observations_reordered, counters_.frames_synced};
  rec.leader = protocol::stats::leader_record(counts, deadman_, now_ms, lease_, cfg_.publish_hz, &sync_summary_);
  rec.glass = protocol::stats::glass_record(glass_, sync_buffer_ms_, now_ms);
  rec.rtt = rtt_.stats_record(now_ms);
  rec.rtt_peers = rtt_.peer_records(now_ms);
  rec.rpc = rpc_.stats_record(now_ms);
  if (video_sync_) {
    VideoSyncSummary s;
    for (const auto& [label, cam] : video_sync_->cameras()) {
      s.frames_seen += cam.frames_seen;
      s.frames_unsynced += cam.frames_unsynced;
      s.frames_buffered += cam.frames.size();
    }
    const SyncBuffer& buf = video_sync_->buffer();
    s.frames_no_state = buf.frames_no_state;
    s.frames_extrapolation_dropped = buf.frames_extrapolation_dropped;
    s.states_buffered = buf.size();
    const auto oldest = buf.oldest_key();
    const auto newest = buf.newest_key();
    if (oldest && newest && *newest > *oldest) s.state_span_s = static_cast<double>(*newest - *oldest) / 1e6;
    s.rows_emitted = video_sync_->rows_emitted;
    s.rows_incomplete = video_sync_->rows_incomplete;
    s.rows_held = video_sync_->rows().size();
    rec.videosync = protocol::stats::videosync_record(s, now_ms);
  }
  return protocol::stats::leader_report(std::move(rec));
}

std::string LeaderCore::stats_frame(double now_ms) const {
  return protocol::stats::report_frame(stats_records(now_ms), now_ms);
}

}  // namespace teleop::control
