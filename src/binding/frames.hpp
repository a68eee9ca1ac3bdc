#pragma once
// Camera pixels across the binding layer without copies.
//
// Outward: every handle owns a FrameSlots table (camera label -> newest
// frame), registered in the process-wide FrameRegistry under a frame handle
// id, where the C frame entry points borrow the bytes. Inward: host-pushed
// frames go through one push path into the follower's camera bank; the
// PushRegistry finds a follower's push target by the same id.
//
// Locks: "frame registry" and "frame slot" are never held together, nor
// "push registry" and "push target"; each is held only to look up, insert or
// swap references. A broken one throws InternalFailure with its name.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "binding/records.hpp"
#include "follower/camera_bank.hpp"
#include "util/clock.hpp"
#include "util/named_mutex.hpp"

namespace teleop::binding {

inline constexpr std::uint32_t kSlotJpeg = 0;
inline constexpr std::uint32_t kSlotI420 = 1;

// One camera's newest frame as a host may borrow it.
struct FrameSlot {
  image::SharedBytes bytes;  // shared with the camera bank and every borrower
  std::uint64_t capture_us = 0;
  std::uint32_t width = 0;   // I420: stored; JPEG: from its header, 0 when unreadable
  std::uint32_t height = 0;
  std::uint32_t format = kSlotJpeg;
  std::uint32_t frame_id = 0;
  friend bool operator==(const FrameSlot&, const FrameSlot&) = default;
};

class FrameSlots {
 public:
  // The whole table becomes `newest`: a camera without a frame there loses
  // its slot. Frames are taken as they are (a JPEG's width and height from
  // its pixels record); no pixel is copied.
  void replace(const follower::CameraFrames& newest);
  // The whole table becomes `table`, slots ready-made (JPEG sizes read by
  // the caller, outside the lock).
  using Table = std::map<std::string, FrameSlot, std::less<>>;
  void replace(Table table);
  // A copy sharing the bytes; none for an unknown label.
  [[nodiscard]] std::optional<FrameSlot> get(std::string_view label) const;
  [[nodiscard]] std::size_t size() const;

 private:
  mutable util::NamedMutex<std::map<std::string, FrameSlot, std::less<>>> slots_{"frame slot"};
};

namespace frames {

// Takes the next frame handle id (1, 2, ...; never reused), then registers
// the table under it.
[[nodiscard]] std::uint64_t register_slots(std::shared_ptr<FrameSlots> slots);
// Removes the entry when present; borrowed frames keep their bytes.
void unregister(std::uint64_t id);
[[nodiscard]] std::shared_ptr<FrameSlots> lookup(std::uint64_t id);
// A registry lookup, then a slot copy sharing the bytes; none for an
// unknown id or label.
[[nodiscard]] std::optional<FrameSlot> borrow(std::uint64_t id, std::string_view label);

// The follower's publication after its ticks: the bank's newest frames
// replace `slots` whole. `scratch` is the caller's to keep between calls, so
// a steady run allocates nothing; JPEG headers are read outside every lock.
void publish_frames(const follower::CameraBank& bank, FrameSlots& slots, follower::CameraFrames& scratch);

}  // namespace frames

// The instant a runtime was built, on its session clock: what capture
// instants are counted from.
struct Epoch {
  double mono_s = 0.0;
  double wall_ms = 0.0;
};

// Where pushed frames go: the session clock, and the camera bank with its
// epoch as one record that every connect replaces, so a pushing thread sees
// the old pair or the new one, never half of each.
class PushTarget {
 public:
  explicit PushTarget(std::shared_ptr<const util::SessionClock> clock) : clock_(std::move(clock)) {}

  // At connect and every reconnect.
  void bind(std::shared_ptr<follower::CameraBank> bank, std::optional<Epoch> epoch);
  [[nodiscard]] bool bound() const;

  // Capture microseconds since the epoch of a frame captured `ago` µs
  // before now; 0 with no epoch, or when the time since it is not positive
  // or is shorter than `ago`.
  [[nodiscard]] std::uint64_t now_capture_us(std::uint64_t ago) const;

  // The push path, on the calling thread. Dropped silently before the first
  // bind or for an unknown label; RGB and BGR are converted to I420 here;
  // a frame that cannot be used is dropped with a debug line naming the
  // camera. JPEG and I420 bytes are copied once.
  void push(std::string_view label, std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height,
            PixelFormat format, std::uint64_t captured_us_ago);
  void push(const PushedFrame& frame) {
    push(frame.label, frame.data, frame.width, frame.height, frame.format, frame.captured_us_ago);
  }

 private:
  struct Binding {
    std::shared_ptr<follower::CameraBank> bank;
    std::optional<Epoch> epoch;
  };
  [[nodiscard]] std::shared_ptr<const Binding> binding() const;
  [[nodiscard]] std::uint64_t capture_us(const Binding& b, std::uint64_t ago) const;

  const std::shared_ptr<const util::SessionClock> clock_;
  mutable util::NamedMutex<std::shared_ptr<const Binding>> binding_{"push target"};
};

namespace push_registry {

void insert(std::uint64_t id, std::shared_ptr<PushTarget> target);
void remove(std::uint64_t id);
// Holds "push registry" only to take the reference.
[[nodiscard]] std::shared_ptr<PushTarget> find(std::uint64_t id);

}  // namespace push_registry

}  // namespace teleop::binding
