/*
 * Keeps the newest frame of each declared camera and the counts around it. Each CameraSlot guards
 * its frame and counters behind its own named mutex: store overwrites the frame in place, while
 * newest and newest_into copy it out under that lock. CameraBank builds one slot per label at
 * construction and never changes that map afterwards. It routes pushed frames to slots by label
 * and gathers every slot's newest frame into one map. Under its own lock it turns successive
 * gathered maps into skew, stall and missing counts, which camera_records joins with each slot's
 * snapshot and source counters.
 */
#include "follower/camera_bank.hpp"

#include <algorithm>
#include <utility>

#include "util/round.hpp"

namespace teleop::follower {

using image::FramePixels;

CameraSlot::CameraSlot(std::string label) : label_(std::move(label)), state_("camera slot") {}

// The node is allocated only by a winning compare-exchange in set_source_counters and is never
// replaced, so the slot owns exactly that one node; deleting it drops the slot's share of the
// record.
CameraSlot::~CameraSlot() { delete counters_.load(std::memory_order_acquire); }

std::expected<std::uint32_t, util::Poisoned> CameraSlot::store(image::FramePixels pixels, std::uint64_t capture_us,
                                                               double capture_wall_ms) {
  // The frame this one replaces may hold the last reference to its bytes;
  // declared before the lock, it is freed after the lock is released, so a
  // large free never stalls the publisher or the observation step.
  image::FramePixels replaced;
  auto s = state_.lock();
  if (!s) return std::unexpected(s.error());
  auto& st = **s;
  st.captured += 1;
  // The id is the store count truncated to 32 bits, so the first frame is 1 and ids wrap after
  // 2^32 - 1 stores; note_observation compares ids only for equality.
  const auto id = static_cast<std::uint32_t>(st.captured);
  // Fixed at the first store; snapshot measures the capture rate from here to the latest capture.
  if (!st.first_capture_us) st.first_capture_us = capture_us;
  st.last_capture_us = capture_us;
  if (st.newest) {
    // Assigned in place: the label's storage is reused.
    st.newest->capture_us = capture_us;
    st.newest->capture_wall_ms = capture_wall_ms;
    replaced = std::exchange(st.newest->pixels, std::move(pixels));
    st.newest->frame_id = id;
  } else {
    st.newest = camera::CameraFrame{label_, capture_us, capture_wall_ms, std::move(pixels), id};
  }
  return id;
}

std::expected<std::optional<camera::CameraFrame>, util::Poisoned> CameraSlot::newest() {
  auto s = state_.lock();
  if (!s) return std::unexpected(s.error());
  return (*s)->newest;
}

std::expected<bool, util::Poisoned> CameraSlot::newest_into(camera::CameraFrame& out) {
  // What `out` held may be the last reference to an older frame: released
  // after the lock, as in store.
  image::FramePixels replaced;
  auto s = state_.lock();
  if (!s) return std::unexpected(s.error());
  const auto& n = (*s)->newest;
  // With no frame yet, `out` is left untouched; CameraBank::newest_frames_into then erases that
  // entry.
  if (!n) return false;
  // Assigning into the existing string reuses its capacity, which keeps repeated calls on the same
  // `out` free of allocation.
  out.label = n->label;
  out.capture_us = n->capture_us;
  out.capture_wall_ms = n->capture_wall_ms;
  replaced = std::exchange(out.pixels, n->pixels);
  out.frame_id = n->frame_id;
  return true;
}

std::expected<void, util::Poisoned> CameraSlot::note_miss() {
  auto s = state_.lock();
  if (!s) return std::unexpected(s.error());
  (*s)->misses += 1;
  return {};
}

std::expected<void, util::Poisoned> CameraSlot::note_published(bool resend) {
  auto s = state_.lock();
  if (!s) return std::unexpected(s.error());
  (*s)->published += 1;
  // A resend is counted as published as well as blank, so published includes blanks.
  if (resend) (*s)->blanks += 1;
  return {};
}

std::expected<SlotSnapshot, util::Poisoned> CameraSlot::snapshot() {
  auto s = state_.lock();
  if (!s) return std::unexpected(s.error());
  const auto& st = **s;
  SlotSnapshot out{st.captured, st.misses, 0.0, st.published, st.blanks};
  // The rate needs at least two frames and a positive span, else it stays 0. Example: 31 frames
  // from 0 to 1,000,000 us give (31 - 1) / 1.0 s = 30 fps.
  if (st.first_capture_us && st.captured > 1 && *st.first_capture_us < st.last_capture_us) {
    out.capture_fps = static_cast<double>(st.captured - 1) /
                      (static_cast<double>(st.last_capture_us - *st.first_capture_us) / 1e6);
  }
  return out;
}

std::shared_ptr<SourceCounters> CameraSlot::source_counters() const {
  // Acquire pairs with the compare-exchange in set_source_counters, so a reader that sees the node
  // also sees the shared_ptr it was built with.
  const auto* p = counters_.load(std::memory_order_acquire);
  return p ? *p : nullptr;
}

std::shared_ptr<SourceCounters> CameraSlot::set_source_counters(std::shared_ptr<SourceCounters> counters) {
  if (!counters) return source_counters();
  auto* node = new const std::shared_ptr<SourceCounters>(std::move(counters));
  const std::shared_ptr<SourceCounters>* expected = nullptr;
  // Only the first exchange from null succeeds; on failure `expected` is loaded with the node
  // already published, and that record is returned.
  if (counters_.compare_exchange_strong(expected, node, std::memory_order_acq_rel, std::memory_order_acquire)) {
    return *node;
  }
  delete node;  // the first record stays
  return *expected;
}

std::shared_ptr<SourceCounters> CameraSlot::source_counters_or_new() {
  if (auto c = source_counters()) return c;
  // Two racing callers may each build a record, but set_source_counters keeps the first and both
  // get it back.
  return set_source_counters(std::make_shared<SourceCounters>());
}

CameraBank::CameraBank(std::vector<CameraSpec> specs, double mono_origin_s, double wall_origin_ms)
    : specs_(std::move(specs)), mono_origin_(mono_origin_s), wall_origin_(wall_origin_ms), observed_("camera bank") {
  // insert_or_assign lets a later spec with the same label replace the earlier slot.
  for (const auto& spec : specs_) slots_.insert_or_assign(spec.label, std::make_shared<CameraSlot>(spec.label));
}

std::shared_ptr<CameraSlot> CameraBank::slot(std::string_view label) const {
  auto it = slots_.find(label);
  return it == slots_.end() ? nullptr : it->second;
}

std::expected<bool, util::Poisoned> CameraBank::push(std::string_view label, image::FramePixels pixels,
                                                     std::uint64_t capture_us) {
  auto it = slots_.find(label);
  if (it == slots_.end()) return false;
  auto id = it->second->store(std::move(pixels), capture_us,
                              wall_origin_ + static_cast<double>(capture_us) / 1000.0);
  if (!id) return std::unexpected(id.error());
  return true;
}

std::expected<CameraFrames, util::Poisoned> CameraBank::newest_frames() const {
  CameraFrames out;
  auto r = newest_frames_into(out);
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<void, util::Poisoned> CameraBank::newest_frames_into(CameraFrames& out) const {
  // A label already in `out` is rewritten in place, one not yet there gets a fresh copy, and one
  // whose slot is still empty is removed.
  for (const auto& [label, slot] : slots_) {
    auto it = out.find(label);
    if (it == out.end()) {
      auto frame = slot->newest();
      if (!frame) return std::unexpected(frame.error());
      if (*frame) out.emplace(label, std::move(**frame));
      continue;
    }
    auto present = slot->newest_into(it->second);
    if (!present) return std::unexpected(present.error());
    if (!*present) out.erase(it);
  }
  // Entries of labels no slot has (a map the caller filled itself).
  std::erase_if(out, [&](const auto& kv) { return !slots_.contains(kv.first); });
  return {};
}

std::expected<void, util::Poisoned> CameraBank::note_observation(const CameraFrames& frames) {
  auto g = observed_.lock();
  if (!g) return std::unexpected(g.error());
  auto& o = **g;
  o.observations += 1;
  o.skew_ms = 0.0;
  if (frames.size() >= 2) {
    // Skew is the spread of capture times in this observation. Example: captures at 10,000 and
    // 13,500 us give 3.5 ms; fewer than two frames leave the 0 set above.
    auto [lo, hi] = std::minmax_element(frames.begin(), frames.end(), [](const auto& a, const auto& b) {
      return a.second.capture_us < b.second.capture_us;
    });
    o.skew_ms = static_cast<double>(hi->second.capture_us - lo->second.capture_us) / 1000.0;
  }
  for (auto spec_it = specs_.begin(); spec_it != specs_.end(); ++spec_it) {
    const CameraSpec& spec = *spec_it;
    // A label declared twice is one camera with one slot: it is looked at
    // once per observation, or its second look would always find the id the
    // first one just noted and count a stall.
    if (std::any_of(specs_.begin(), spec_it, [&](const CameraSpec& earlier) { return earlier.label == spec.label; })) {
      continue;
    }
    auto f = frames.find(spec.label);
    if (f == frames.end()) {
      // An absent camera counts as missing; its last seen id stays, so its next appearance is
      // compared against the id from before the gap.
      auto m = o.missing.find(spec.label);
      if (m == o.missing.end()) {
        o.missing.emplace(spec.label, 1);
      } else {
        m->second += 1;
      }
      continue;
    }
    auto last = o.last_frame_id.find(spec.label);
    // An id equal to last observation's means no new frame arrived in between; it goes to the
    // slot's miss counter, which capture_loop also raises on failed reads.
    if (last != o.last_frame_id.end() && last->second == f->second.frame_id) {
      if (auto s = slot(spec.label)) {
        auto r = s->note_miss();
        if (!r) return std::unexpected(r.error());
      }
    }
    if (last == o.last_frame_id.end()) {
      o.last_frame_id.emplace(spec.label, f->second.frame_id);
    } else {
      last->second = f->second.frame_id;
    }
  }
  return {};
}

std::expected<std::vector<util::json::Map>, util::Poisoned> CameraBank::camera_records(double timestamp_ms) {
  auto g = observed_.lock();
  if (!g) return std::unexpected(g.error());
  const auto& o = **g;
  std::vector<util::json::Map> out;
  out.reserve(specs_.size());
  for (const auto& spec : specs_) {
    SlotSnapshot snap;
    std::shared_ptr<SourceCounters> counters;
    // Each spec has a slot, so a duplicated label reads the one surviving slot twice and both
    // records carry the same counts.
    if (auto s = slot(spec.label)) {
      auto r = s->snapshot();
      if (!r) return std::unexpected(r.error());
      snap = *r;
      counters = s->source_counters();
    }
    util::json::Map r = util::json::Map::object();
    r["type"] = "teleop-camera";
    r["id"] = "camera-" + spec.label;
    r["timestamp"] = timestamp_ms;
    r["label"] = spec.label;
    r["framesCaptured"] = r["captured"] = snap.captured;
    r["framesStalled"] = r["stalls"] = snap.misses;
    const auto m = o.missing.find(spec.label);
    r["framesMissing"] = r["missing"] = m == o.missing.end() ? std::uint64_t{0} : m->second;
    r["captureFpsCurrent"] = r["fps"] = snap.capture_fps;
    const auto id = o.last_frame_id.find(spec.label);
    r["frameIdCurrent"] = id == o.last_frame_id.end() ? std::int64_t{-1} : std::int64_t{id->second};
    r["published"] = snap.published;
    r["blanks"] = snap.blanks;
    auto read = [&](const std::atomic<std::uint64_t> SourceCounters::*field) {
      // Each relaxed load is current on its own, but the four counters need not come from the same
      // instant.
      return counters ? ((*counters).*field).load(std::memory_order_relaxed) : std::uint64_t{0};
    };
    r["missedReads"] = read(&SourceCounters::missed_reads);
    r["reopens"] = read(&SourceCounters::reopens);
    r["decodeErrors"] = read(&SourceCounters::decode_errors);
    r["publishErrors"] = read(&SourceCounters::publish_errors);
    // The capture rate scaled by the published-to-captured ratio. Example: 30 fps, 300 captured,
    // 150 published give 15.
    r["publishFps"] = snap.captured == 0 ? 0.0
                                         : snap.capture_fps * static_cast<double>(snap.published) /
                                               static_cast<double>(snap.captured);
    r["observations"] = o.observations;
    r["width"] = spec.width;
    r["height"] = spec.height;
    r["nominalFps"] = spec.fps;
    if (o.observations > 0) r["cameraSkewMsCurrent"] = util::round_to(o.skew_ms, 3);
    out.push_back(std::move(r));
  }
  return out;
}

namespace camera {

std::map<std::string, std::uint32_t, std::less<>> split_bitrate(const std::vector<CameraSpec>& specs,
                                                                std::uint32_t bps) {
  std::map<std::string, std::uint32_t, std::less<>> out;
  if (specs.empty() || bps == 0) return out;
  // Truncated: a bps below 1,000 makes every share 0, which the clamp below lifts to 1.
  const std::uint64_t kbps = bps / 1000;
  unsigned __int128 total = 0;  // up to n * (2^32-1)^2
  for (const auto& s : specs) total += std::uint64_t{s.width} * s.height;
  for (const auto& s : specs) {
    std::uint64_t v = 0;
    if (total > 0) {
      const unsigned __int128 area = std::uint64_t{s.width} * s.height;
      // Area share, floored. Example: 3,000,000 bps is 3,000 kbps; 1280x720 (921,600) and 640x480
      // (307,200) out of 1,228,800 get 2,250 and 750.
      const unsigned __int128 share = static_cast<unsigned __int128>(kbps) * area / total;
      v = static_cast<std::uint64_t>(std::min<unsigned __int128>(share, 0xFFFFFFFFu));
    } else {
      v = kbps / specs.size();
    }
    // A label listed twice keeps its last spec's share, while the total counted both areas.
    out.insert_or_assign(s.label, static_cast<std::uint32_t>(std::clamp<std::uint64_t>(v, 1, 0xFFFFFFFFu)));
  }
  return out;
}

}  // namespace camera
}  // namespace teleop::follower
