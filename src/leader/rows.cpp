// Synced rows on the host thread: the sync statistics, the leader's local
// recording of the synced stream with its camera images, and the pixels
// handed to the host with an observation.
#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>

#include "image/image.hpp"
#include "leader/runtime.hpp"
#include "leader/take.hpp"
#include "session_dir/jpeg_encoder.hpp"
#include "session_dir/rows.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace teleop::leader {

using control::CoreSyncedObservation;
using protocol::SafeState;
using protocol::SyncedRow;
using image::FramePixels;
using image::PixelKind;

using detail::take;

namespace {

// The safe state a robot reported as a word; a word this side does not know
// is recorded as disconnected rather than guessed.
SafeState safe_state_of_word(std::string_view word) {
  if (word == "active") return SafeState::Active;
  if (word == "holding") return SafeState::Holding;
  if (word == "estopped") return SafeState::Estopped;
  if (word == "torque_off") return SafeState::TorqueOff;
  return SafeState::Disconnected;
}

// The entry of `id` in a label's ring of stored pixels, or null.
const PixelEntry* stored(const ByLabel<PixelRing>& store, std::string_view label, std::uint32_t id) {
  const auto it = store.find(label);
  if (it == store.end()) return nullptr;
  for (std::size_t i = 0; i < it->second.size(); ++i) {
    if (it->second[i].id == id) return &it->second[i];
  }
  return nullptr;
}

// The recording's JPEG of a row's I420 frame, made on the writer thread with
// the leader's quality.
const std::shared_ptr<const session_dir::ImageEncoder>& jpeg_encoder() {
  static const auto encoder = session_dir::jpeg_encoder(image::i420_to_jpeg);
  return encoder;
}

}  // namespace

std::size_t LeaderRuntime::announced_cameras() {
  auto core = take(shared_->core());
  return core ? (*core)->cameras().size() : 0;
}

void LeaderRuntime::deliver_rows(const std::vector<SyncedRow>& rows) {
  if (rows.empty()) return;
  const std::size_t announced = announced_cameras();
  for (const SyncedRow& row : rows) deliver_row(row, announced);
}

void LeaderRuntime::deliver_queued_rows() {
  if (taken_.rows.empty()) return;
  const std::size_t announced = announced_cameras();
  for (const SyncedRow& row : taken_.rows) deliver_row(row, announced);
  taken_.rows.clear();
}

void LeaderRuntime::deliver_row(const SyncedRow& row, std::size_t announced) {
  ++sync_.rows_emitted;
  sync_.skew_window_ms.push_back(static_cast<double>(row.skew_us) / 1000.0);
  if (sync_.skew_window_ms.size() > kSkewCapacity) {
    sync_.skew_window_ms.erase(sync_.skew_window_ms.begin(),
                               sync_.skew_window_ms.begin() + static_cast<std::ptrdiff_t>(kSkewDrop));
  }
  const double interp_ms = static_cast<double>(row.gap_us) / 1000.0;
  sync_.interp_sum_ms += interp_ms;
  sync_.interp_max_ms = std::max(sync_.interp_max_ms, interp_ms);
  if (row.missing.empty() && row.frames.size() == announced) ++sync_.rows_complete;
  if (recorder_ && recorder_->episode_id()) record_row(row);
}

void LeaderRuntime::record_row(const SyncedRow& row) {
  struct Image {
    const std::string* label;
    std::uint32_t n;
    image::FramePixels pixels;
  };
  std::vector<Image> images;
  session_dir::ObservationSource obs;
  double vepoch = 0.0;
  // Row instants count from the robot's connect; the robot's own copy of the
  // row carries its session clock, and readers align the copies by it.
  double vepoch_mono = 0.0;
  {
    auto pixels = take(shared_->pixel_store());
    if (!pixels) return;
    {
      auto core = take(shared_->core());
      if (!core) return;
      vepoch = (*core)->vepoch_wall().value_or(0.0);
      vepoch_mono = (*core)->vepoch_mono();
    }
    obs.seq = ++sync_.recorded_rows;
    for (const auto& [label, cam] : row.frames) {
      std::uint32_t& n = sync_.recorded_frames[label];
      ++n;
      const double cam_us = static_cast<double>(cam.capture_us);
      obs.cameras.emplace(label, session_dir::CameraStamp{n, vepoch_mono + cam_us / 1e6, vepoch + cam_us / 1000.0});
      if (const PixelEntry* e = stored(**pixels, label, cam.frame_id)) {
        images.push_back(Image{&label, n, e->pixels});
      } else {
        // Its pixels left the store before the row came: no image under
        // this number, and the loss counted.
        recorder_->image_lost(label, n);
      }
    }
  }
  std::string word;
  std::optional<std::string> lease_holder;
  {
    auto core = take(shared_->core());
    if (!core) return;
    word = (*core)->robot_safe_state();
    lease_holder = (*core)->lease_holder();
  }
  const double row_us = static_cast<double>(row.t_us);
  obs.observation_id = row.observation_id;
  obs.capture_mono = vepoch_mono + row_us / 1e6;
  obs.capture_ts = vepoch + row_us / 1000.0;
  obs.t_capture_us = row.t_us;
  session_dir::StateSource state;
  state.seq = obs.seq;
  state.read_ts = obs.capture_ts;
  state.read_mono = obs.capture_mono;
  state.state = safe_state_of_word(word);
  state.lease_holder = std::move(lease_holder);
  state.joints = row.joints;
  recorder_->observation(session_dir::observation_row(obs), session_dir::state_row(state));

  for (const Image& img : images) {
    const auto& bytes = img.pixels.bytes;
    if (!bytes) continue;
    if (img.pixels.kind == image::PixelKind::Jpeg) {
      recorder_->image(*img.label, img.n, *bytes);
      continue;
    }
    // I420 is encoded on the recorder's writer thread, from the stored
    // buffer itself. Pixels that cannot fill their planes cannot be encoded:
    // skipped here, before the recorder counts an image.
    const std::uint32_t w = img.pixels.width;
    const std::uint32_t h = img.pixels.height;
    const std::optional<std::uint64_t> need = image::i420_size(w, h);
    if (!need || *need == 0 || bytes->size() < *need) continue;
    recorder_->image_raw(*img.label, img.n, session_dir::RawImage{bytes, w, h, cfg_.jpeg_quality}, jpeg_encoder());
  }
}

SyncedObservation LeaderRuntime::attach_pixels(CoreSyncedObservation observation) {
  SyncedObservation out;
  {
    auto pixels = take(shared_->pixel_store());
    if (pixels) {
      for (const auto& [label, id] : observation.frames) {
        if (const PixelEntry* e = stored(**pixels, label, id)) out.images.emplace(label, e->pixels);
      }
    }
  }
  out.core = std::move(observation);
  return out;
}

std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> LeaderRuntime::camera_sizes() {
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> out;
  auto pixels = take(shared_->pixel_store());
  if (!pixels) return out;
  for (const auto& [label, ring] : **pixels) {
    if (ring.empty()) continue;
    if (auto size = image::jpeg_info(ring.back().pixels)) out.emplace(label, *size);
  }
  return out;
}

}  // namespace teleop::leader
