#pragma once
// The follower's store of camera frames: one slot per declared camera, each
// keeping only the newest frame with its counters, fed by capture threads,
// host pushes and the arm driver's images, read by the publishers, the
// observation step and the handle's frame slots. Pixels are shared, never
// copied.
//
// Locks: "camera bank" may be held while taking a "camera slot", never the
// reverse; slot sections only copy references and bump counters. A lock
// left broken by an internal failure reports "<name> poisoned".
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/transport.hpp"
#include "util/json_write.hpp"
#include "util/named_mutex.hpp"

namespace teleop::follower {

// One declared camera.
struct CameraSpec {
  std::string label;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  friend bool operator==(const CameraSpec&, const CameraSpec&) = default;
};

// A capture source's failure counts, shared between the source and its
// slot; written without a lock.
struct SourceCounters {
  std::atomic<std::uint64_t> missed_reads{0};
  std::atomic<std::uint64_t> reopens{0};
  std::atomic<std::uint64_t> decode_errors{0};
  std::atomic<std::uint64_t> publish_errors{0};
};

namespace camera {
// One frame as a slot holds it. Its own namespace: the video joiner of the
// protocol layer has a `CameraFrame` of another shape, and both live in one
// shared library.
struct CameraFrame {
  std::string label;
  std::uint64_t capture_us = 0;      // since the runtime's clock origin
  double capture_wall_ms = 0.0;      // the bank's wall origin + capture_us / 1000
  image::FramePixels pixels;
  std::uint32_t frame_id = 0;        // frames stored in the slot so far, 1 for the first, modulo 2^32
};
}  // namespace camera

using CameraFrames = std::map<std::string, camera::CameraFrame, std::less<>>;

struct SlotSnapshot {
  std::uint64_t captured = 0;
  std::uint64_t misses = 0;
  double capture_fps = 0.0;  // over the slot's whole life
  std::uint64_t published = 0;
  std::uint64_t blanks = 0;
  friend bool operator==(const SlotSnapshot&, const SlotSnapshot&) = default;
};

class CameraSlot {
 public:
  explicit CameraSlot(std::string label);
  ~CameraSlot();
  CameraSlot(const CameraSlot&) = delete;
  CameraSlot& operator=(const CameraSlot&) = delete;

  const std::string& label() const { return label_; }

  // Replaces the newest frame; gives its frame id.
  [[nodiscard]] std::expected<std::uint32_t, util::Poisoned> store(image::FramePixels pixels, std::uint64_t capture_us,
                                                                   double capture_wall_ms);
  // A copy sharing the pixel bytes.
  [[nodiscard]] std::expected<std::optional<camera::CameraFrame>, util::Poisoned> newest();
  // Overwrites `out` with the newest frame in place (no allocation once
  // `out` has held a frame of this slot); false when there is none.
  [[nodiscard]] std::expected<bool, util::Poisoned> newest_into(camera::CameraFrame& out);
  [[nodiscard]] std::expected<void, util::Poisoned> note_miss();
  [[nodiscard]] std::expected<void, util::Poisoned> note_published(bool resend);
  [[nodiscard]] std::expected<SlotSnapshot, util::Poisoned> snapshot();

  // The source's counters: empty until set. Set once: a second record is
  // ignored and the first one is returned.
  std::shared_ptr<SourceCounters> source_counters() const;
  std::shared_ptr<SourceCounters> set_source_counters(std::shared_ptr<SourceCounters> counters);
  // The record in force, a fresh zeroed one when none was set yet.
  std::shared_ptr<SourceCounters> source_counters_or_new();

 private:
  struct State {
    std::optional<std::uint64_t> first_capture_us;
    std::optional<camera::CameraFrame> newest;
    std::uint64_t captured = 0;
    std::uint64_t misses = 0;
    std::uint64_t published = 0;
    std::uint64_t blanks = 0;
    std::uint64_t last_capture_us = 0;
  };
  const std::string label_;
  util::NamedMutex<State> state_;
  // Published once by compare-exchange; never changed afterwards.
  std::atomic<const std::shared_ptr<SourceCounters>*> counters_{nullptr};
};

class CameraBank {
 public:
  using Slots = std::map<std::string, std::shared_ptr<CameraSlot>, std::less<>>;

  // One empty slot per declared camera; a label declared twice keeps the
  // later declaration's slot (both declarations stay, so the records list
  // that camera twice).
  CameraBank(std::vector<CameraSpec> specs, double mono_origin_s, double wall_origin_ms);

  const std::vector<CameraSpec>& specs() const { return specs_; }
  double mono_origin() const { return mono_origin_; }
  double wall_origin() const { return wall_origin_; }
  // Built once and never changed: read without a lock.
  const Slots& slots() const { return slots_; }
  std::shared_ptr<CameraSlot> slot(std::string_view label) const;

  // Stores the frame in the label's slot; false (the pixels dropped) when no
  // camera has that label.
  [[nodiscard]] std::expected<bool, util::Poisoned> push(std::string_view label, image::FramePixels pixels,
                                                         std::uint64_t capture_us);
  [[nodiscard]] std::expected<CameraFrames, util::Poisoned> newest_frames() const;
  // newest_frames rewriting the caller's map in place, so a periodic caller
  // allocates nothing once every camera has been seen.
  [[nodiscard]] std::expected<void, util::Poisoned> newest_frames_into(CameraFrames& out) const;
  // Observation bookkeeping over what newest_frames returned: skew, stalls
  // (an unchanged frame id) and missing cameras.
  [[nodiscard]] std::expected<void, util::Poisoned> note_observation(const CameraFrames& frames);
  // One "teleop-camera" record per declared camera, in declaration order.
  [[nodiscard]] std::expected<std::vector<util::json::Map>, util::Poisoned> camera_records(double timestamp_ms);

 private:
  struct Observed {
    std::uint64_t observations = 0;
    std::map<std::string, std::uint64_t, std::less<>> missing;
    std::map<std::string, std::uint32_t, std::less<>> last_frame_id;
    double skew_ms = 0.0;
  };
  std::vector<CameraSpec> specs_;
  double mono_origin_;
  double wall_origin_;
  Slots slots_;
  util::NamedMutex<Observed> observed_;
};

namespace camera {

// Splits a total video bitrate (bits per second) between the cameras by
// area: label -> kbps, each within [1, 2^32 - 1]; evenly when no camera has
// an area. Empty for no cameras or 0 bps.
std::map<std::string, std::uint32_t, std::less<>> split_bitrate(const std::vector<CameraSpec>& specs,
                                                                std::uint32_t bps);

}  // namespace camera

}  // namespace teleop::follower
