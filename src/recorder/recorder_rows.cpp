// The row pass: observations leave the joiner once every camera has caught
// up with them or they waited long enough, are paired with each camera's
// nearest frame and written, in capture order, with their images, the
// applied command their state frame carried and their action label.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "image/image.hpp"
#include "util/round.hpp"
#include "recorder/recorder_peer.hpp"
#include "session_dir/jpeg_encoder.hpp"
#include "util/log.hpp"
#include "util/numeric.hpp"
#include "util/text.hpp"

namespace teleop::recorder {

using protocol::JointMap;
using protocol::SafeState;
using protocol::SafeStateReason;

namespace {

constexpr std::uint64_t kPruneMarginUs = 1'000'000;
constexpr std::size_t kPruneKeep = 64;

// The stored observation in the shape the state row's builder reads, without
// copying its maps.
struct StateView {
  std::uint32_t seq;
  double read_ts;
  double read_mono;
  SafeState state;
  std::optional<SafeStateReason> reason;
  const std::optional<std::string>& lease_holder;
  std::uint32_t applied_seq;
  std::optional<std::uint64_t> command_id;
  const JointMap& joints;
  const JointMap& load;
  const JointMap& temp_c;
};

// The recording's JPEG of a retained I420 frame, made on the writer thread
// with the peer's quality.
const std::shared_ptr<const session_dir::ImageEncoder>& jpeg_encoder() {
  static const auto encoder = session_dir::jpeg_encoder(image::i420_to_jpeg);
  return encoder;
}

}  // namespace

void RecorderPeer::emit_rows() {
  const std::uint64_t now_us = util::saturating_cast<std::uint64_t>(clock_->mono_s() * 1e6);
  if (!joiner_) return;
  RowJoiner& j = *joiner_;

  std::deque<PendingRow>& queue = rows_scratch_;
  queue.clear();
  std::swap(queue, j.pending);
  ready_scratch_.clear();
  for (PendingRow& row : queue) {
    const std::uint64_t waited = now_us > row.queued_us ? now_us - row.queued_us : 0;
    if (!j.caught_up(row.t_us) && waited < j.max_wait_us) {
      j.pending.push_back(std::move(row));  // a waiting row holds back no later one
      continue;
    }
    JoinedRow out;
    out.oid = row.oid;
    out.t_us = row.t_us;
    const bool missing = j.pair(row.t_us, out.paired);
    if (out.paired.size() >= 2) {
      auto [lo, hi] = std::minmax_element(out.paired.begin(), out.paired.end(),
                                          [](const auto& a, const auto& b) { return a.t_us < b.t_us; });
      out.skew_us = hi->t_us - lo->t_us;
    }
    ++j.emitted;
    if (missing) ++j.incomplete;
    ready_scratch_.push_back(std::move(out));
  }
  queue.clear();

  if (!j.pending.empty()) {
    std::uint64_t oldest = j.pending.front().t_us;
    for (const PendingRow& p : j.pending) oldest = std::min(oldest, p.t_us);
    const std::uint64_t cutoff = oldest > kPruneMarginUs ? oldest - kPruneMarginUs : 0;
    for (auto& [label, index] : j.frames) {
      (void)label;
      auto first_kept = std::lower_bound(index.entries.begin(), index.entries.end(), cutoff,
                                         [](const auto& e, std::uint64_t t) { return e.first < t; });
      const auto before = static_cast<std::size_t>(first_kept - index.entries.begin());
      if (before > kPruneKeep) {
        index.entries.erase(index.entries.begin(),
                            index.entries.begin() + static_cast<std::ptrdiff_t>(before - kPruneKeep));
      }
    }
  }

  std::stable_sort(ready_scratch_.begin(), ready_scratch_.end(),
                   [](const JoinedRow& a, const JoinedRow& b) { return a.t_us < b.t_us; });
  for (const JoinedRow& row : ready_scratch_) write_row(row);
  ready_scratch_.clear();
}

std::uint32_t ImageNumbering::number(const std::string& label, std::uint32_t frame_id) {
  auto cam = cameras_.find(label);
  if (cam == cameras_.end()) cam = cameras_.emplace(label, Camera{}).first;
  auto& memo = cam->second.memo;
  if (auto it = memo.find(frame_id); it != memo.end()) return it->second;
  const std::uint32_t n = ++cam->second.last;
  memo.emplace(frame_id, n);
  if (memo.size() > kMemoBound) memo.erase(memo.begin());
  return n;
}

std::size_t ImageNumbering::remembered(std::string_view label) const {
  auto cam = cameras_.find(label);
  return cam == cameras_.end() ? 0 : cam->second.memo.size();
}

void RecorderPeer::write_row(const JoinedRow& row) {
  release_before_row(row.oid, row.t_us);
  open_session();
  auto found = observations_.find(row.oid);
  if (found == observations_.end()) {
    // Pushed out of the store before its row was ready: this peer fell behind.
    note_row_drop(row.oid, RowDrop::Behind);
    return;
  }
  if ((start_oid_ && row.oid < *start_oid_) || (end_oid_ && row.oid > *end_oid_) || !recorder_ ||
      !recorder_->episode_id()) {
    ++counters_.obs_dropped_between_episodes;
    note_row_drop(row.oid, RowDrop::OutsideEpisode);
    return;
  }
  account_episode_row(row.oid);
  const StoredObservation& e = found->second;
  // Capture instants count from the robot's connect; the robot's copy of the
  // row carries its session clock, and readers align the copies by it.
  const double mono = vepoch_mono_ + static_cast<double>(e.earliest_capture_us) / 1e6;
  const double wall = vepoch_wall_ ? static_cast<double>(e.earliest_capture_us) / 1000.0 + *vepoch_wall_ : e.capture_ts;

  session_dir::ObservationSource header;
  header.observation_id = row.oid;
  header.capture_mono = mono;
  header.capture_ts = wall;
  header.t_capture_us = row.t_us;
  header.seq = e.seq;
  struct Image {
    const std::string* label;
    std::uint32_t number;
    const image::FramePixels* pixels;
  };
  std::vector<Image> images;
  double interp_sum_ms = 0.0;
  for (const PairedFrame& p : row.paired) {
    const std::string& label = joiner_->labels[p.label];
    const std::uint32_t number = image_numbers_.number(label, p.frame_id);
    const double frame_wall =
        vepoch_wall_ ? static_cast<double>(p.t_us) / 1000.0 + *vepoch_wall_ : wall;
    header.cameras.insert_or_assign(label, session_dir::CameraStamp{number, vepoch_mono_ + static_cast<double>(p.t_us) / 1e6, frame_wall});
    interp_sum_ms += static_cast<double>(util::abs_diff(p.t_us, row.t_us)) / 1000.0;
    bool held = false;
    if (auto kept = retained_frames_.find(label); kept != retained_frames_.end()) {
      for (const RetainedFrame& f : kept->second) {
        if (f.frame_id == p.frame_id) {
          images.push_back(Image{&label, number, &f.pixels});
          held = true;
          break;
        }
      }
    }
    // The frame index reaches further back than the held pixels: an
    // observation that came after many newer frames (a lagging data channel)
    // pairs a frame whose pixels are gone. Its image can never be written.
    if (!held) recorder_->image_lost(label, number);
  }

  const StateView state{e.seq,        e.capture_ts, e.capture_mono,       e.safe_state, std::nullopt, e.lease_holder,
                        e.applied_seq, e.applied_command_id, e.joints,     e.load,       e.temp_c};
  recorder_->observation(session_dir::observation_row(header), session_dir::state_row(state));

  for (const Image& img : images) {
    const image::FramePixels& px = *img.pixels;
    if (!px.bytes) continue;
    if (px.kind == image::PixelKind::I420) {
      // Encoded on the session writer's thread from the retained buffer, not
      // in the host's pump. Pixels that cannot fill their planes cannot be
      // encoded: skipped here, before the recorder counts an image.
      const std::optional<std::uint64_t> need = image::i420_size(px.width, px.height);
      if (!need || *need == 0 || px.bytes->size() < *need) continue;
      recorder_->image_raw(*img.label, img.number, session_dir::RawImage{px.bytes, px.width, px.height, cfg_.jpeg_quality},
                           jpeg_encoder());
    } else {
      recorder_->image(*img.label, img.number, *px.bytes);
    }
  }

  if (e.has_applied) {
    const StoredApplied& a = e.applied;
    session_dir::AppliedRow applied;
    applied.applied_seq = e.applied_seq;
    // The wire carries no instant of the write: the observation's stands in.
    applied.applied_mono = util::round_to(mono, 6);
    applied.applied_ts = util::round_to(wall, 1);
    applied.command_id = a.command_id;
    applied.observation_id = a.observation_id;
    if (a.obs_to_applied_tenths) {
      applied.obs_to_applied_ms = util::round_to(static_cast<double>(*a.obs_to_applied_tenths) / 10.0, 3);
    }
    applied.staleness_ms = 0.0;
    // A failed write holds the arm, which this observation's state shows.
    applied.write_ok = true;
    applied.action = a.action;
    applied.target = a.target;
    applied.limits = a.limits;
    recorder_->applied(applied);
  }

  if (auto held = held_labels_.find(row.oid); held != held_labels_.end()) {
    recorder_->action(held->second);
    held_labels_.erase(held);
  }

  ++episode_frames_;
  episode_skew_max_ms_ = std::max(episode_skew_max_ms_, static_cast<double>(row.skew_us) / 1000.0);
  if (!row.paired.empty()) episode_interp_sum_ms_ += interp_sum_ms / static_cast<double>(row.paired.size());
  ++counters_.observations_written;
}

}  // namespace teleop::recorder
