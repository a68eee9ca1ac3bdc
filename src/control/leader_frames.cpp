// What the leader core takes in from the robot: data-lane frames, control
// replies and camera frame timing, and the synced observation it hands out.
#include <algorithm>
#include <cmath>
#include <type_traits>

#include "control/leader.hpp"
#include "util/numeric.hpp"
#include "util/text.hpp"

namespace teleop::control {

using protocol::JointSample;
using protocol::RobotDescriptor;
using protocol::RowFigures;
using protocol::SeqWindow;
using protocol::SyncedRow;
using protocol::SyncedRowSink;

// Records each row the joiner emits in the core's accumulators and queues
// its `Synced` event.
class LeaderCore::RowSink final : public SyncedRowSink {
 public:
  explicit RowSink(LeaderCore& core) : core_(core) {}
  void on_synced_row(const SyncedRow& row, std::optional<double> glass_ms, double gap_ms) override {
    core_.glass_.record_row(glass_ms, gap_ms);
    core_.sync_summary_.record_row(row.bracketed, row.exact, gap_ms);
    core_.events_.emplace_back(LeaderEvent::Synced{row.observation_id});
  }

 private:
  LeaderCore& core_;
};

RowFigures LeaderCore::row_figures(RowSink* sink) {
  RowFigures f;
  f.frames_synced = &counters_.frames_synced;
  f.vepoch_wall = vepoch_wall_;
  f.latest_capture_us = latest_capture_us_;
  f.max_wait_us = max_wait_us_;
  f.newest_row = &newest_row_;
  f.sink = sink;
  return f;
}

// ------------------------------------------------------------ data frames

LeaderOutput LeaderCore::on_frame(std::string_view sender, std::string_view bytes, double now, double wall_ms) {
  const std::uint64_t now_us = util::saturating_cast<std::uint64_t>(now * 1e6);
  // The owner hands in only the robot's frames: one has come back, or
  // another took its place.
  robot_away_ = false;
  // Decoded into a frame the core keeps, so a state frame's vectors reuse
  // the last one's buffers.
  auto decoded = protocol::wire::decode_into(wire_schema_, bytes, inbound_);
  if (!decoded) {
    if (decoded.error().unknown_kind() != nullptr) {
      ++transport_.frames_received;
      transport_.bytes_received += bytes.size();
      ++transport_.frames_rejected_unknown;
      events_.emplace_back(LeaderEvent::Rejected{"unknown"});
    } else {
      // A foreign schema or damaged bytes: not a received frame.
      ++transport_.frames_rejected_schema;
      events_.emplace_back(LeaderEvent::Rejected{"schema"});
    }
    return drain();
  }
  ++transport_.frames_received;
  transport_.bytes_received += bytes.size();

  std::visit(
      [&](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, protocol::wire::StateFrame>) {
          on_state(f, now_us, wall_ms);
        } else if constexpr (std::is_same_v<F, protocol::wire::Descriptor>) {
          on_announce(f.value);
        } else if constexpr (std::is_same_v<F, protocol::wire::Stats>) {
          remote_stats_.clear();
          if (f.value.is_object()) {
            const auto it = f.value.find("stats");
            if (it != f.value.end() && it->is_array()) {
              for (const auto& r : *it) remote_stats_.push_back(r);
            }
          }
          events_.emplace_back(LeaderEvent::Stats{});
        } else if constexpr (std::is_same_v<F, protocol::wire::Ping>) {
          rtt_.queue_ping(f.sent_us, now_us);
        } else if constexpr (std::is_same_v<F, protocol::wire::Pong>) {
          rtt_.on_pong(sender, f.echoed_us, f.hold_us, now);
        }
        // Commands, heartbeats, events, chunks and labels are not for us.
      },
      inbound_);
  return drain();
}

void LeaderCore::on_state(const protocol::wire::StateFrame& frame, std::uint64_t now_us, double wall_ms) {
  // The window sees every state frame, also those that carry no observation.
  const bool newer = seq_window_.observe(frame.seq);
  if (!frame.observation_id) return;
  auto joints = descriptor_.unpack(frame.joints);
  if (!joints) return;
  ++counters_.observations_seen;
  const std::uint64_t oid = *frame.observation_id;
  if ((latest_observation_id_ && oid <= *latest_observation_id_) || !newer) {
    ++counters_.observations_reordered;
    events_.emplace_back(LeaderEvent::Reordered{});
    return;
  }
  latest_observation_id_ = oid;
  follower_joints_ = std::move(*joints);
  pose_of_departed_ = false;
  latest_capture_us_ = frame.t_capture_us;

  std::optional<double> staleness;
  if (vepoch_wall_) staleness = wall_ms - (*vepoch_wall_ + static_cast<double>(frame.t_capture_us) / 1000.0);
  events_.emplace_back(LeaderEvent::Observation{oid, staleness});

  applied_seq_ = static_cast<std::int32_t>(frame.applied_seq);
  robot_safe_state_ = word(frame.safe_state);
  const bool estopped = frame.safe_state == protocol::SafeState::Estopped;
  if (watch_.latch_unseen) {
    if (estopped) watch_.latch_unseen = false;  // the latch has landed; frames from here on are after it
  } else if (lease_) {
    if (!estopped) {
      watch_.state_live = true;
    } else if (watch_.state_live) {
      lose_lease("estop");
    }
  }
  if (frame.glass) {
    glass_block_.control_g2g_ms = static_cast<double>(frame.glass->control_g2g_ms);
    glass_block_.teleop_latency_ms = static_cast<double>(frame.glass->teleop_latency_ms);
    glass_block_.wire_ms = static_cast<double>(frame.glass->wire_ms);
  }
  if (video_sync_) video_sync_->on_state(JointSample{frame.t_capture_us, oid, follower_joints_}, now_us);
}

void LeaderCore::on_announce(const nlohmann::json& body) {
  if (auto d = RobotDescriptor::from_json(body); d && d->validate()) {
    std::string hash = d->schema_hash();
    adopt(std::move(*d));
    events_.emplace_back(LeaderEvent::Descriptor{std::move(hash)});
  }
  // find() on a body that is not an object finds nothing: every member
  // below then reads as absent.
  if (const auto it = body.find("vtracks"); it != body.end() && it->is_array()) {
    cameras_.clear();
    for (const auto& t : *it) {
      if (!t.is_object()) continue;
      const auto label = t.find("label");
      if (label == t.end() || !label->is_string()) continue;
      cameras_.push_back(label->get<std::string>());
    }
    if (video_sync_) {
      for (const auto& c : cameras_) video_sync_->add_camera(c);
    }
  }

  if (const auto it = body.find("vepoch_wall"); it != body.end() && it->is_number()) {
    const double v = it->get<double>();
    if (vepoch_wall_ && *vepoch_wall_ != v) epoch_reset();
    vepoch_wall_ = v;
  }
  if (const auto it = body.find("vepoch"); it != body.end() && it->is_number()) {
    const double v = it->get<double>();
    if (std::isfinite(v)) vepoch_mono_ = v;
  }

  if (const auto it = body.find("lh"); it != body.end() && it->is_string()) {
    lease_holder_ = it->get<std::string>();
  } else {
    lease_holder_.reset();
  }
  if (lease_ && !own_id_.empty()) {
    if (lease_holder_ == own_id_) {
      watch_.announce_named = true;
    } else if (watch_.announce_named) {
      lose_lease("not_holder");
    }
  }

  if (const auto it = body.find("ao"); it != body.end() && it->is_string()) {
    set_active_operator_view(it->get<std::string>());
  } else {
    set_active_operator_view(std::nullopt);
  }
}

void LeaderCore::epoch_reset() {
  // The robot restarted its session: its observation ids, sequence numbers
  // and capture instants start again, and any lease it granted is gone.
  latest_observation_id_.reset();
  armed_echo_.reset();
  latest_capture_us_.reset();
  newest_row_.reset();
  applied_seq_ = -1;
  seq_window_ = SeqWindow{};
  if (video_sync_) video_sync_->clear_queues();
  lose_lease("restart");
  deadman_ = false;
  // What the streams showed, and the record times, were of the old session.
  watch_ = LeaseWatch{};
  record_s_.reset();
}

void LeaderCore::take_lease(Lease lease) {
  if (!lease_ || *lease_ != lease) {
    chunk_until_.reset();
    seq_ = 0;
    LeaseWatch fresh;
    fresh.record_named = watch_.record_pending;
    fresh.latch_unseen = watch_.latch_unseen;
    watch_ = fresh;
  }
  lease_ = lease;
}

void LeaderCore::lose_lease(std::string why) {
  if (!lease_) return;
  lease_.reset();
  deadman_ = false;
  chunk_until_.reset();
  LeaseWatch fresh;
  fresh.latch_unseen = watch_.latch_unseen;
  watch_ = fresh;
  events_.emplace_back(LeaderEvent::Released{std::move(why)});
}

// ------------------------------------------------------------ control replies

LeaderOutput LeaderCore::on_control(std::string_view sender, const LeaderControl& control) {
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, LeaderControl::Grant>) {
          if (c.schema && *c.schema != schema_hash_) {
            std::string text = "schema mismatch: follower " + *c.schema + ", we derived " + schema_hash_;
            last_refusal_ = text;
            // The two hashes alone leave a host guessing which joints to rename.
            std::string detailed =
                text + ": " + schema_difference(adopted_ ? &descriptor_ : nullptr, operator_descriptor_);
            if (detailed != mismatch_warned_) {
              mismatch_warned_ = detailed;
              mismatch_warning_ = detailed;
            }
            schema_mismatch_ = std::move(detailed);
            // Hand the lease straight back so the robot is free for someone
            // whose schema matches.
            util::json::Map m = util::json::Map::object();
            m["lease"] = control::lease_text(c.lease);
            m["op"] = "release";
            send_control(m);
            events_.emplace_back(LeaderEvent::Denied{std::move(text)});
            return;
          }
          take_lease(c.lease);
          last_refusal_.reset();
          schema_mismatch_.reset();
          mismatch_warned_.clear();
          events_.emplace_back(LeaderEvent::Granted{c.lease});
        } else if constexpr (std::is_same_v<C, LeaderControl::Deny>) {
          last_refusal_ = c.reason;
          // The latest refusal is this one: a host told of it must not read
          // an earlier schema mismatch as its cause.
          schema_mismatch_.reset();
          events_.emplace_back(LeaderEvent::Denied{c.reason});
        } else if constexpr (std::is_same_v<C, LeaderControl::ActiveOperator>) {
          if (c.operator_id && !c.is_me && lease_) {
            // The robot has already moved the lease; nothing to release.
            last_refusal_ = "reassigned";
            events_.emplace_back(LeaderEvent::Denied{"reassigned"});
            lose_lease("reassigned");
          }
          set_active_operator_view(c.operator_id);
        } else if constexpr (std::is_same_v<C, LeaderControl::Rpc>) {
          if (const auto* reply = std::get_if<protocol::rpc::Reply>(&c.message)) {
            if (rpc_.take_pending(sender, reply->id)) {
              events_.emplace_back(LeaderEvent::RpcReply{reply->id, reply->outcome});
            }
          }
          // Requests: the leader serves none.
        }
      },
      control.value);
  return drain();
}

// ------------------------------------------------------------ the record topic

LeaderOutput LeaderCore::on_record(const nlohmann::json& message) {
  if (!leader::is_lease_record(message)) return drain();
  const bool granted = message.find("kind")->get_ref<const std::string&>() == "lease_granted";
  if (const auto s = message.find("s"); s != message.end() && s->is_number()) {
    const double t = s->get<double>();
    if (std::isfinite(t)) {
      // One the room kept and hands out again: its news is old.
      if (record_s_ && t < *record_s_) return drain();
      record_s_ = t;
    }
  }
  if (granted) {
    const auto holder = message.find("holder");
    const bool to_me = !own_id_.empty() && holder != message.end() && holder->is_string() && *holder == own_id_;
    if (!to_me) {
      watch_.record_pending = false;
    } else if (lease_ && !watch_.record_named) {
      watch_.record_named = true;
    } else if (!lease_) {
      watch_.record_pending = true;  // the grant itself is still on its way
    }
    return drain();
  }
  watch_.record_pending = false;
  if (lease_ && watch_.record_named) {
    const auto why = message.find("why");
    std::string text = why != message.end() && why->is_string() ? util::lossy_utf8(why->get_ref<const std::string&>())
                                                                 : std::string("released");
    // The state frames have not ended the lease, so they have not yet shown
    // this latch (or it landed in a frame that could not yet judge); until
    // one does, those showing the arm live predate it.
    const bool estop = text == "estop";
    lose_lease(std::move(text));
    if (estop) watch_.latch_unseen = true;
  }
  return drain();
}

LeaderOutput LeaderCore::on_robot_left() {
  robot_away_ = true;
  // A robot that comes back, or one that takes its place, is judged by its
  // own pose, never by where this one stood when it went.
  pose_of_departed_ = true;
  lose_lease("robot_left");
  return drain();
}

void LeaderCore::set_active_operator_view(const std::optional<std::string>& operator_id) {
  if (operator_id == active_operator_) return;
  active_operator_ = operator_id;
  events_.emplace_back(LeaderEvent::ActiveOperator{operator_id});
}

// ------------------------------------------------------------ frame/joint join

void LeaderCore::set_cameras(const std::vector<std::string>& labels, std::optional<std::string> master,
                             std::uint64_t tolerance_us, std::uint64_t max_wait_us, std::uint64_t row_hold_us) {
  sync_buffer_ms_ = static_cast<double>(row_hold_us) / 1000.0;
  max_wait_us_ = max_wait_us;
  video_sync_.emplace(labels, std::move(master), tolerance_us, max_wait_us, row_hold_us);
}

void LeaderCore::set_join_tolerance(std::uint64_t tolerance_us) {
  if (video_sync_) video_sync_->tol_us = tolerance_us;
}

void LeaderCore::on_camera_frame(std::string_view label, std::uint64_t capture_us, std::uint32_t frame_id,
                                 std::uint64_t now_us) {
  if (!video_sync_) return;
  video_sync_->add_camera(label);
  video_sync_->on_camera_frame(label, capture_us, frame_id, now_us);
}

void LeaderCore::count_camera_frame(std::string_view label) {
  if (!video_sync_) return;
  video_sync_->add_camera(label);
  video_sync_->count_unsynced_frame(label);
}

std::vector<SyncedRow> LeaderCore::emit_rows(std::uint64_t now_us, double wall_ms) {
  if (!video_sync_) return {};
  RowSink sink(*this);
  return video_sync_->emit_rows(row_figures(&sink), now_us, wall_ms);
}

CoreSyncedObservation LeaderCore::observation(std::uint64_t now_us, double wall_ms) {
  (void)emit_rows(now_us, wall_ms);
  CoreSyncedObservation result = synced_observation();
  armed_echo_ = result.observation_id;
  return result;
}

CoreSyncedObservation LeaderCore::synced_observation() const {
  CoreSyncedObservation o;
  if (newest_row_) {
    const SyncedRow& row = *newest_row_;
    o.observation_id = row.observation_id;
    o.t_capture_us = row.t_us;
    if (vepoch_wall_) o.capture_ts_ms = *vepoch_wall_ + static_cast<double>(row.t_us) / 1000.0;
    o.gap_us = row.gap_us;
    o.bracketed = row.bracketed;
    o.exact = row.exact;
    o.skew_us = row.skew_us;
    o.missing = row.missing;
    for (const auto& [label, frame] : row.frames) o.frames.emplace(label, frame.frame_id);
    o.joints = row.joints.empty() ? follower_joints_ : row.joints;
    return o;
  }
  o.observation_id = latest_observation_id_;
  o.t_capture_us = latest_capture_us_;
  if (latest_capture_us_ && vepoch_wall_) {
    o.capture_ts_ms = *vepoch_wall_ + static_cast<double>(*latest_capture_us_) / 1000.0;
  }
  o.joints = follower_joints_;
  return o;
}

// ------------------------------------------------------------ schema difference

namespace {

// A robot may announce any number of joints; a line for a host names a few.
constexpr std::size_t kNamesShown = 12;

std::string name_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < kNamesShown; ++i) {
    if (i > 0) out += ", ";
    out += util::quoted(names[i]);
  }
  if (names.size() > kNamesShown) out += " and " + std::to_string(names.size() - kNamesShown) + " more";
  return out;
}

// Names of `a` that `b` lacks, in `a`'s wire order.
std::vector<std::string_view> only_in(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::vector<std::string_view> sorted = b;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string_view> out;
  for (std::string_view n : a) {
    if (!std::binary_search(sorted.begin(), sorted.end(), n)) out.push_back(n);
  }
  return out;
}

struct JointLayout {
  std::string_view name;
  const protocol::Group* group;
};

std::vector<JointLayout> layout(const RobotDescriptor& d) {
  std::vector<JointLayout> out;
  for (const protocol::Group& g : d.groups) {
    for (const std::string& n : g.names) out.push_back({n, &g});
  }
  return out;
}

std::string group_words(const protocol::Group& g) {
  return util::quoted(g.name) + " " + std::string(protocol::word(g.space)) + " " +
         std::string(protocol::word(g.units));
}

}  // namespace

std::string schema_difference(const RobotDescriptor* robot, const RobotDescriptor& ours) {
  if (robot == nullptr) {
    return "the robot has not announced its joints yet; the operator's are " + name_list(ours.joint_names());
  }
  const std::vector<std::string_view> theirs_names = robot->joint_names();
  const std::vector<std::string_view> our_names = ours.joint_names();
  const auto robot_only = only_in(theirs_names, our_names);
  const auto operator_only = only_in(our_names, theirs_names);
  if (!robot_only.empty() || !operator_only.empty()) {
    std::string out;
    if (!robot_only.empty()) out += "joints only the robot has: " + name_list(robot_only);
    if (!operator_only.empty()) {
      if (!out.empty()) out += "; ";
      out += "joints only the operator has: " + name_list(operator_only);
    }
    return out;
  }
  if (theirs_names.size() != our_names.size()) return "the same joint names, but one side repeats some";
  const auto theirs = layout(*robot);
  const auto mine = layout(ours);
  std::vector<std::string_view> reordered;
  std::string described;
  std::size_t differing = 0;
  for (std::size_t i = 0; i < theirs.size(); ++i) {
    if (theirs[i].name != mine[i].name) {
      reordered.push_back(theirs[i].name);
      continue;
    }
    const protocol::Group& a = *theirs[i].group;
    const protocol::Group& b = *mine[i].group;
    if (a.name == b.name && a.space == b.space && a.units == b.units) continue;
    if (differing++ < kNamesShown) {
      if (!described.empty()) described += "; ";
      described += util::quoted(theirs[i].name) + " is " + group_words(a) + " on the robot, " + group_words(b) +
                   " on the operator";
    }
  }
  if (differing > kNamesShown) described += " and " + std::to_string(differing - kNamesShown) + " more";
  if (!reordered.empty()) {
    std::string out = "the same joints in another wire order (the robot's order: " + name_list(theirs_names) + ")";
    if (!described.empty()) out += "; " + described;
    return out;
  }
  if (!described.empty()) return described;
  return "the same joints, grouped differently";
}

}  // namespace teleop::control
