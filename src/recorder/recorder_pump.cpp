// The recorder's unit of work on the host thread: what the transport threads
// queued becomes stored observations, held labels and events, and placed
// camera frames; the row pass then writes what is ready.
#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <utility>

#include "protocol/label.hpp"
#include "util/round.hpp"
#include "recorder/recorder_peer.hpp"
#include "util/json_read.hpp"
#include "util/log.hpp"
#include "util/numeric.hpp"

namespace teleop::recorder {

using protocol::FrameKind;
using protocol::JointMap;
using protocol::JointSample;
using protocol::RobotDescriptor;
using session_dir::SessionRecorder;
using transport::RemoteFrame;
using protocol::label_kind_word;

namespace {

constexpr std::uint32_t kLinkJoined = 1;

// Seconds on the recorder's clock as whole microseconds; negative gives 0.
std::uint64_t whole_us(double seconds) { return util::saturating_cast<std::uint64_t>(seconds * 1e6); }

// An instant as the late-picture judge takes it.
std::int64_t judged_us(std::uint64_t us) { return util::saturating_signed(us); }

// `values` by joint name into `out`, whose nodes are reused when it already
// names the descriptor's joints; false (and `out` empty) on a length that
// does not fit.
bool fill_joints(const RobotDescriptor& d, std::span<const float> values, JointMap& out) {
  if (values.size() != d.joint_count()) {
    out.clear();
    return false;
  }
  if (out.size() == values.size()) {
    std::size_t i = 0;
    bool same = true;
    for (const auto& g : d.groups) {
      for (const auto& n : g.names) {
        auto it = out.find(n);
        if (it == out.end()) {
          same = false;
          break;
        }
        it->second = static_cast<double>(values[i++]);
      }
      if (!same) break;
    }
    if (same) return true;
  }
  out = *d.unpack(values);
  return true;
}

void round_values(JointMap& m, std::uint32_t places) {
  for (auto& [name, v] : m) {
    (void)name;
    v = util::round_to(v, places);
  }
}

void clear_inbox(RecorderInbox& in) {
  in.frames.clear();
  in.records.clear();
  in.video.clear();
  in.tracks.clear();
  in.links.clear();
  in.frames_dropped = in.records_dropped = in.video_dropped = in.tracks_dropped = in.links_dropped = 0;
}

}  // namespace

std::optional<std::int64_t> frame_time_us(std::uint64_t capture_ntp, double vepoch_wall_ms) {
  constexpr std::int64_t kNtpToUnixUs = 2'208'988'800'000'000;
  const double epoch_us = std::trunc(vepoch_wall_ms * 1000.0);
  // Bounds inside the 64-bit range, so the conversion below is defined.
  if (!(epoch_us > -9.2e18 && epoch_us < 9.2e18)) return std::nullopt;
  const auto seconds = static_cast<std::int64_t>(capture_ntp >> 32);
  const std::uint64_t fraction = capture_ntp & 0xFFFF'FFFFu;
  // Both below 2^32 x 10^6, far inside the range.
  const auto fraction_us = static_cast<std::int64_t>((fraction * 1'000'000u + (1ull << 31)) >> 32);
  const std::int64_t since_1970 = seconds * 1'000'000 + fraction_us - kNtpToUnixUs;
  std::int64_t t = 0;
  if (__builtin_sub_overflow(since_1970, static_cast<std::int64_t>(epoch_us), &t)) return std::nullopt;
  return t;
}

// ---- Start and pump ----------------------------------------------------------

void RecorderPeer::start() {
  transport_->attach(sink_);
  request_descriptor();
  util::log::debug(util::log::kTeleop, "recorder: connected, waiting for the robot's description");
}

void RecorderPeer::pump() {
  if (closed_) return;
  if (std::optional<std::string> lost = intake()) {
    close(*lost);
    return;
  }
  emit_rows();
  send_written_episodes();
  const double now = clock_->mono_s();
  if (now - last_status_ >= cfg_.status_period_s) {
    last_status_ = now;
    send_status();
  }
}

std::optional<std::string> RecorderPeer::intake() {
  RecorderInbox& in = inbox_scratch_;
  clear_inbox(in);
  if (auto r = sink_->drain_into(in); !r) {
    util::log::error(util::log::kTeleop, "{}", r.error().message);
    return std::nullopt;
  }
  counters_.dropped += in.dropped_total();

  for (const InboxFrame& f : in.frames) {
    // The sender is compared with the robot now, not when it was queued, so
    // only the robot this peer follows ever reaches its observations.
    auto robot = sink_->is_robot(f.from);
    if (!robot) {
      util::log::error(util::log::kTeleop, "{}", robot.error().message);
      continue;
    }
    if (*robot) {
      on_robot_frame(f.bytes, f.arrival_s);
    } else {
      on_shadow_command(f.from, f.bytes);
    }
  }
  for (const nlohmann::json& record : in.records) on_record_event(record);
  for (const InboxVideo& v : in.video) on_video_frame(v.label, v.frame, v.arrival_s);
  if (!in.tracks.empty()) {
    request_descriptor();
    ensure_joiner();
  }
  for (const InboxLink& link : in.links) {
    if (link.code != kLinkJoined) return link.text;
  }
  return std::nullopt;
}

// ---- Frames of the robot -------------------------------------------------------

void RecorderPeer::on_robot_frame(std::string_view bytes, std::optional<double> arrival_s) {
  last_arrival_ = clock_->mono_s();
  if (bytes.empty()) return;
  switch (static_cast<FrameKind>(static_cast<std::uint8_t>(bytes.front()))) {
    case FrameKind::Descriptor:
      if (auto body = util::json::parse(bytes.substr(1))) adopt_announce(*body);
      return;
    case FrameKind::StateFrame: on_state_frame(bytes, arrival_s); return;
    case FrameKind::Event:
      if (auto body = util::json::parse(bytes.substr(1))) on_record_event(*body);
      return;
    case FrameKind::Label: on_label_frame(bytes); return;
    default: return;
  }
}

void RecorderPeer::on_state_frame(std::string_view bytes, std::optional<double> arrival_s) {
  if (!wire_schema_) return;
  if (!protocol::wire::decode_into(*wire_schema_, bytes, state_scratch_)) {
    ++counters_.state_undecodable;
    return;
  }
  const auto* frame = std::get_if<protocol::wire::StateFrame>(&state_scratch_);
  if (frame == nullptr) {
    ++counters_.state_undecodable;
    return;
  }
  last_arrival_ = clock_->mono_s();
  if (frame->joints.size() != descriptor_->joint_count()) {
    ++counters_.state_undecodable;
    return;
  }
  state_delays_.observe(judged_us(frame->t_capture_us), judged_us(whole_us(arrival_s.value_or(last_arrival_))));
  (void)state_seq_.observe(frame->seq);
  if (!frame->observation_id) {
    ++counters_.obs_dropped_no_time;
    return;
  }
  const double capture_s = static_cast<double>(frame->t_capture_us) / 1e6;
  newest_capture_s_ = newest_capture_s_ ? std::max(*newest_capture_s_, capture_s) : capture_s;
  if (state_ == RecorderState::Idle) {
    state_ = RecorderState::Running;
    send_status();  // leaves the heartbeat's schedule alone
  }
  store_observation(*frame);
  release_events(ReleaseBound::time(*newest_capture_s_ - cfg_.obs_hold_s));
}

void RecorderPeer::store_observation(const protocol::wire::StateFrame& frame) {
  const std::uint64_t oid = *frame.observation_id;
  auto it = observations_.find(oid);
  // A repeat of a stored observation (the data lanes may duplicate) only
  // refreshes its entry: its row is queued once.
  const bool repeat = it != observations_.end();
  if (!repeat) {
    if (observation_order_.size() >= kObservationBound) {
      // The oldest entry gives way, and its maps take the new values.
      auto node = observations_.extract(observation_order_.front());
      observation_order_.pop_front();
      node.key() = oid;
      it = observations_.insert(std::move(node)).position;
    } else {
      it = observations_.try_emplace(oid).first;
    }
    observation_order_.push_back(oid);
  }
  StoredObservation& e = it->second;
  e.seq = frame.seq;
  e.t_capture_us = frame.t_capture_us;
  e.safe_state = frame.safe_state;
  e.applied_seq = frame.applied_seq;
  e.applied_command_id = frame.applied_command_id;
  (void)fill_joints(*descriptor_, frame.joints, e.joints);
  if (frame.telemetry) {
    (void)fill_joints(*descriptor_, frame.telemetry->load, e.load);
    (void)fill_joints(*descriptor_, frame.telemetry->temp_c, e.temp_c);
  } else {
    e.load.clear();
    e.temp_c.clear();
  }
  e.has_applied = false;
  if (frame.applied) {
    const protocol::wire::AppliedBlock& block = *frame.applied;
    StoredApplied& a = e.applied;
    // A target or request that does not fit the descriptor drops the block.
    if (fill_joints(*descriptor_, block.action, a.action) && fill_joints(*descriptor_, block.requested, a.target)) {
      e.has_applied = true;
      round_values(a.action, 4);
      round_values(a.target, 4);
      a.command_id = block.command_id;
      a.observation_id = block.observation_id;
      a.obs_to_applied_tenths = block.obs_to_applied;
      a.limits.clear();
      for (const protocol::wire::LimitEntry& l : block.limits) {
        if (l.joint >= joint_names_.size()) continue;  // names no joint of this robot
        a.limits.push_back(session_dir::LimitRow{joint_names_[l.joint], util::round_to(block.requested[l.joint], 4),
                                              util::round_to(block.action[l.joint], 4), l.rule});
      }
    }
  }
  e.capture_mono = vepoch_mono_ + static_cast<double>(frame.t_capture_us) / 1e6;
  e.capture_ts = vepoch_wall_ ? *vepoch_wall_ + static_cast<double>(frame.t_capture_us) / 1000.0 : 0.0;
  e.earliest_capture_us = frame.t_capture_us;
  if (frame.cameras && !frame.cameras->empty()) {
    e.earliest_capture_us = std::min_element(frame.cameras->begin(), frame.cameras->end(),
                                             [](const auto& a, const auto& b) { return a.capture_us < b.capture_us; })
                                ->capture_us;
  }
  if (lease_holder_) {
    if (!e.lease_holder || *e.lease_holder != *lease_holder_) e.lease_holder = lease_holder_;
  } else {
    e.lease_holder.reset();
  }
  if (repeat) return;

  if (!joiner_) ensure_joiner();
  if (!joiner_) return;
  // The row pass reads the joints from the stored entry, so the pending row
  // carries none of its own.
  joiner_->pending.push_back(PendingRow{oid, frame.t_capture_us, {}, whole_us(clock_->mono_s())});
  // A row whose observation left the store can never be written; the store
  // and this queue hold the same number of the newest ids.
  while (joiner_->pending.size() > kPendingRowBound) {
    note_row_drop(joiner_->pending.front().oid, RowDrop::Behind);
    joiner_->pending.pop_front();
  }
  joiner_->samples.insert(JointSample{frame.t_capture_us, oid, e.joints});
}

void RecorderPeer::on_label_frame(std::string_view bytes) {
  if (!wire_schema_) return;
  if (!protocol::wire::decode_into(*wire_schema_, bytes, other_scratch_)) {
    ++counters_.state_undecodable;
    return;
  }
  const auto* label = std::get_if<protocol::wire::Label>(&other_scratch_);
  if (label == nullptr) {
    ++counters_.state_undecodable;
    return;
  }
  session_dir::ActionRow row;
  row.oid = label->observation_id;
  row.kind = std::string(label_kind_word(label->label_kind));
  row.dt_ms = session_dir::label_interval_ms(label->dt_ms);
  if (label->label_kind == protocol::wire::kLabelInterpolated || label->label_kind == protocol::wire::kLabelHeld) {
    auto action = descriptor_->unpack(label->action);
    if (!action) {
      ++counters_.state_undecodable;
      return;
    }
    row.action = util::rounded_map(*action, 4);
  }
  if (recorder_ && recorder_->has_observation(row.oid)) {
    recorder_->action(row);
    return;
  }
  const std::uint64_t oid = row.oid;
  held_labels_.insert_or_assign(oid, std::move(row));
  while (held_labels_.size() > kHeldLabelBound) held_labels_.erase(held_labels_.begin());
}

void RecorderPeer::on_shadow_command(const std::string& sender, std::string_view bytes) {
  if (!lease_holder_) {
    ++counters_.shadow_unlabelled;
    return;
  }
  if (sender == *lease_holder_) return;  // the real command stream, recorded on the robot
  if (!wire_schema_) return;
  if (!protocol::wire::decode_into(*wire_schema_, bytes, other_scratch_)) {
    ++counters_.shadow_undecodable;
    return;
  }
  const auto* cmd = std::get_if<protocol::wire::Command>(&other_scratch_);
  if (cmd == nullptr) {
    ++counters_.shadow_undecodable;
    return;
  }
  if (!recorder_) return;
  ++counters_.shadow_rows;
  session_dir::ShadowRow row;
  row.sender = sender;
  row.command_id = cmd->command_id;
  row.seq = cmd->seq;
  row.observation_id = cmd->observation_id;
  row.sent_ts = util::round_to(static_cast<double>(cmd->sent_us) / 1000.0, 1);
  row.recv_mono = util::round_to(clock_->mono_s(), 6);
  row.target = cmd->joints;
  recorder_->shadow_command(row);
}

// ---- Video -------------------------------------------------------------------

void RecorderPeer::on_video_frame(const std::string& label, const RemoteFrame& frame,
                                  std::optional<double> arrival_s) {
  last_arrival_ = clock_->mono_s();
  if (!vepoch_wall_) return;
  std::optional<std::int64_t> t;
  if (frame.capture_ntp) t = recorder::frame_time_us(*frame.capture_ntp, *vepoch_wall_);
  if (!t || *t < 0) {
    if (!joiner_) ensure_joiner();
    if (!joiner_) return;
    joiner_->add_camera(label);
    CameraIndex& index = joiner_->frames.find(label)->second;
    ++index.seen;
    ++index.unsynced;
    return;
  }
  // A room or decoder that fell behind hands over frames long after their
  // capture: dropped rather than recorded as if on time. Judged on arrival
  // at the sink, so that a host pumping slowly loses nothing by it.
  auto late = late_.find(label);
  if (late == late_.end()) late = late_.emplace(label, protocol::LatePictures{}).first;
  if (late->second.late(*t, judged_us(whole_us(arrival_s.value_or(last_arrival_))), state_delays_)) {
    ++counters_.dropped;
    ++counters_.frames_late;
    return;
  }
  const std::uint32_t frame_id = ++frame_numbers_[label];
  std::deque<RetainedFrame>& kept = retained_frames_[label];
  kept.push_back(RetainedFrame{frame_id, frame.pixels});
  while (kept.size() > kRetainedFrameBound) kept.pop_front();

  if (!joiner_) ensure_joiner();
  if (!joiner_) return;
  joiner_->add_camera(label);
  CameraIndex& index = joiner_->frames.find(label)->second;
  ++index.seen;
  const auto entry = std::make_pair(static_cast<std::uint64_t>(*t), frame_id);
  if (index.entries.empty() || index.entries.back().first <= entry.first) {
    index.entries.push_back(entry);
  } else {
    // After every frame of an equal instant.
    auto at = std::upper_bound(index.entries.begin(), index.entries.end(), entry.first,
                               [](std::uint64_t v, const auto& e) { return v < e.first; });
    index.entries.insert(at, entry);
  }
  while (index.entries.size() > CameraIndex::kBound) index.entries.pop_front();
}

// ---- Close ---------------------------------------------------------------------

RecorderPeer::~RecorderPeer() {
  // A moved-from peer has no transport and nothing to finish.
  if (transport_ && !closed_) close("closed");
}

void RecorderPeer::close(std::string_view reason) {
  if (closed_) return;
  closed_ = true;
  // What arrived since the last pump (the robot's last observations and its
  // episode end among it) still belongs in the recording; link reports no
  // longer matter.
  (void)intake();
  emit_rows();
  // Rows still waiting for their cameras are never written now.
  if (joiner_) {
    for (const PendingRow& row : joiner_->pending) note_row_drop(row.oid, RowDrop::Behind);
  }
  release_events(ReleaseBound::everything());
  std::optional<EpisodeHandOff> last;
  if (recorder_ && recorder_->episode_id()) last = finish_episode(nlohmann::json{{"success", nullptr}});
  const double wall_ms = clock_->wall_ms();
  if (recorder_) {
    std::optional<SessionRecorder> writer(std::move(*recorder_));
    recorder_.reset();
    writer->close(wall_ms / 1000.0);
    // The writer has flushed and stopped: its losses in that flush count.
    if (last) hand_off(std::move(*last), *writer);
    send_written_episodes(&*writer, true);
  }
  const bool clean = reason == "left" || reason == "meeting_left" || reason == "closed";
  const RecorderState next = clean ? RecorderState::Completed : RecorderState::Failed;
  if (next != state_) {
    state_ = next;
    send_status();
  }
  transport_->leave();
}

}  // namespace teleop::recorder
