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
// swap references ("push target" also to note a label warned about). A
// broken one throws InternalFailure with its name.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

  // At connect and every reconnect. `fed_by_library`: the declared cameras
  // the library runs a source of its own for, whose frames are mixed with
  // whatever the host pushes there.
  void bind(std::shared_ptr<follower::CameraBank> bank, std::optional<Epoch> epoch,
            std::vector<std::string> fed_by_library = {});
  [[nodiscard]] bool bound() const;

  // Capture microseconds since the epoch of a frame captured `ago` µs
  // before now; 0 with no epoch, or when the time since it is not positive
  // or is shorter than `ago`.
  [[nodiscard]] std::uint64_t now_capture_us(std::uint64_t ago) const;

  // The push path, on the calling thread. Dropped silently before the first
  // bind; dropped for a label no declared camera has, and stored among the
  // test pattern's frames for a camera the library feeds itself, each with a
  // warning the first time the label is pushed (once per label for this
  // target's life, for the first kWarnedLabels labels). RGB and BGR are
  // converted to I420 here; a frame that cannot be used is dropped with a
  // debug line naming the camera. JPEG and I420 bytes are copied once.
  void push(std::string_view label, std::span<const std::uint8_t> data, std::uint32_t width, std::uint32_t height,
            PixelFormat format, std::uint64_t captured_us_ago);
  void push(const PushedFrame& frame) {
    push(frame.label, frame.data, frame.width, frame.height, frame.format, frame.captured_us_ago);
  }

  // Past this many labels a host pushing under ever new ones gets no more
  // warnings, rather than a line per frame and a set that keeps growing.
  static constexpr std::size_t kWarnedLabels = 32;

 private:
  struct Binding {
    std::shared_ptr<follower::CameraBank> bank;
    std::optional<Epoch> epoch;
    std::set<std::string, std::less<>> fed_by_library;
    std::string declared;  // the bank's labels as a warning lists them
  };
  enum class Misfit { None, Undeclared, FedByLibrary };
  struct State {
    std::shared_ptr<const Binding> binding;
    // Labels already warned about. Kept across binds: the settings, and so
    // what a warning would say, are the handle's for its whole life.
    std::set<std::string, std::less<>> warned;
  };
  [[nodiscard]] std::shared_ptr<const Binding> binding() const;
  struct Lookup {
    std::shared_ptr<const Binding> binding;
    Misfit misfit = Misfit::None;
    bool warn = false;  // this push is the first to be warned about the label
  };
  // One pass under the lock, which a label already warned about leaves
  // without allocating.
  [[nodiscard]] Lookup binding_for(std::string_view label);
  // The one warning of a label that fits no pushed camera; no lock held.
  static void warn_misfit(std::string_view label, Misfit misfit, std::string_view declared);
  [[nodiscard]] std::uint64_t capture_us(const Binding& b, std::uint64_t ago) const;

  const std::shared_ptr<const util::SessionClock> clock_;
  mutable util::NamedMutex<State> state_{"push target"};
};

namespace push_registry {

void insert(std::uint64_t id, std::shared_ptr<PushTarget> target);
void remove(std::uint64_t id);
// Holds "push registry" only to take the reference.
[[nodiscard]] std::shared_ptr<PushTarget> find(std::uint64_t id);

}  // namespace push_registry

}  // namespace teleop::binding
