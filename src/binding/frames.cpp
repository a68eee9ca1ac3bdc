/*
 * Implements the frame tables a host borrows from and the push path from a host into a follower's
 * camera bank, with process-wide registries that map ids to tables and to push targets. After
 * ticks, publish_frames fills the caller's scratch from the bank, reads JPEG sizes outside any
 * lock, then swaps the result into a FrameSlots table; borrow then copies one slot out of it. A
 * push takes the target's current binding and misfit in one locked pass, warns outside the lock,
 * converts or copies the pixels once, and stores them in the bank with a capture instant counted
 * from that binding's epoch. A broken lock turns into InternalFailure carrying its name.
 */
#include "binding/frames.hpp"

#include <utility>

#include <atomic>
#include <iterator>
#include <map>
#include <set>

#include "binding/teleop_error.hpp"
#include "image/image.hpp"
#include "util/log.hpp"
#include "util/numeric.hpp"
#include "util/text.hpp"

namespace teleop::binding {

using follower::CameraBank;
using follower::CameraFrames;
using image::FramePixels;
namespace {

// Unwraps a lock attempt: a poisoned mutex throws InternalFailure named `name`, otherwise the
// guarded value is returned, valid while `g` lives.
template <class T>
T& locked_or_fail(std::expected<typename util::NamedMutex<T>::Guard, util::Poisoned>& g, std::string_view name) {
  if (!g) throw InternalFailure(std::string(name));
  return **g;
}

// A process-wide map from frame handle id to what a handle registered,
// under its own lock, created on first use. Whatever leaves it is released
// after the lock.
template <class T>
class IdRegistry {
 public:
  explicit IdRegistry(const char* name) : map_(name) {}

  void insert(std::uint64_t id, std::shared_ptr<T> value) {
    // Declared before the guard, so it is destroyed after the lock is released and a displaced
    // value whose last reference goes here is freed outside the lock.
    std::shared_ptr<T> replaced;
    auto g = map_.lock();
    auto& m = locked_or_fail<Map>(g, map_.name());
    // try_emplace leaves `value` untouched when the id is already present, so it can still be
    // moved into the existing entry below once the old one is moved out.
    auto [it, inserted] = m.try_emplace(id, std::move(value));
    if (!inserted) {
      replaced = std::move(it->second);
      it->second = std::move(value);
    }
  }
  void remove(std::uint64_t id) {
    // The same ordering as insert: the removed reference outlives the guard. An unknown id is a
    // no-op.
    std::shared_ptr<T> removed;
    auto g = map_.lock();
    auto& m = locked_or_fail<Map>(g, map_.name());
    auto it = m.find(id);
    if (it == m.end()) return;
    removed = std::move(it->second);
    m.erase(it);
  }
  std::shared_ptr<T> find(std::uint64_t id) {
    auto g = map_.lock();
    auto& m = locked_or_fail<Map>(g, map_.name());
    auto it = m.find(id);
    // A copy of the shared pointer, so the value stays alive for the caller even if another thread
    // removes it right after.
    return it == m.end() ? nullptr : it->second;
  }

 private:
  using Map = std::map<std::uint64_t, std::shared_ptr<T>>;
  util::NamedMutex<Map> map_;
};

IdRegistry<FrameSlots>& frame_registry() {
  static IdRegistry<FrameSlots> r{"frame registry"};
  return r;
}

IdRegistry<PushTarget>& pushes() {
  static IdRegistry<PushTarget> r{"push registry"};
  return r;
}

// Starts at 1 and only grows, so 0 never names a registered table; relaxed ordering is enough
// because only uniqueness is needed.
std::atomic<std::uint64_t> g_next_id{1};

image::SharedBytes copy_once(std::span<const std::uint8_t> data) {
  return std::make_shared<const std::vector<std::uint8_t>>(data.begin(), data.end());
}

}  // namespace

void FrameSlots::replace(const CameraFrames& newest) {
  auto g = slots_.lock();
  auto& slots = locked_or_fail<std::map<std::string, FrameSlot, std::less<>>>(g, "frame slot");
  // Rewritten in place rather than emptied and refilled: the same table,
  // without giving back and taking again one node per camera.
  for (auto it = slots.begin(); it != slots.end();) {
    // erase returns the next iterator, keeping the loop valid. With slots {a, b} and newest {b,
    // c}: a is erased, b is kept, and c is added by the loop below.
    it = newest.contains(it->first) ? std::next(it) : slots.erase(it);
  }
  for (const auto& [label, frame] : newest) {
    auto it = slots.find(label);
    if (it == slots.end()) it = slots.emplace(label, FrameSlot{}).first;
    FrameSlot& s = it->second;
    // Only the shared pointer is copied, so the pixels stay shared with the bank; every kind other
    // than I420 is recorded as JPEG.
    s.bytes = frame.pixels.bytes;
    s.capture_us = frame.capture_us;
    s.width = frame.pixels.width;
    s.height = frame.pixels.height;
    s.format = frame.pixels.kind == image::PixelKind::I420 ? kSlotI420 : kSlotJpeg;
    s.frame_id = frame.frame_id;
  }
}

void FrameSlots::replace(Table table) {
  Table old;
  {
    auto g = slots_.lock();
    auto& slots = locked_or_fail<Table>(g, "frame slot");
    // The new table goes in and the previous one moves into `old` without copying a node.
    old = std::exchange(slots, std::move(table));
  }
  // The previous row's references are let go outside the lock.
}

std::optional<FrameSlot> FrameSlots::get(std::string_view label) const {
  auto g = slots_.lock();
  auto& slots = locked_or_fail<std::map<std::string, FrameSlot, std::less<>>>(g, "frame slot");
  auto it = slots.find(label);
  if (it == slots.end()) return std::nullopt;
  // A copy of the slot whose bytes reference keeps the pixels alive after the lock is dropped and
  // after later replaces.
  return it->second;
}

std::size_t FrameSlots::size() const {
  auto g = slots_.lock();
  return locked_or_fail<std::map<std::string, FrameSlot, std::less<>>>(g, "frame slot").size();
}

namespace frames {

std::uint64_t register_slots(std::shared_ptr<FrameSlots> slots) {
  const std::uint64_t id = g_next_id.fetch_add(1, std::memory_order_relaxed);
  frame_registry().insert(id, std::move(slots));
  return id;
}

void unregister(std::uint64_t id) { frame_registry().remove(id); }

std::shared_ptr<FrameSlots> lookup(std::uint64_t id) { return frame_registry().find(id); }

// lookup releases the registry lock before get takes the slot lock, so the two are never held
// together.
std::optional<FrameSlot> borrow(std::uint64_t id, std::string_view label) {
  const std::shared_ptr<FrameSlots> slots = lookup(id);
  if (!slots) return std::nullopt;
  return slots->get(label);
}

void publish_frames(const CameraBank& bank, FrameSlots& slots, CameraFrames& scratch) {
  // A bank failure becomes InternalFailure. Each JPEG's width and height are then read from its
  // header with no lock held, 0 by 0 when unreadable; other kinds keep the sizes the bank gave.
  if (auto r = bank.newest_frames_into(scratch); !r) throw InternalFailure(r.error().message);
  for (auto& [label, frame] : scratch) {
    if (frame.pixels.kind != image::PixelKind::Jpeg) continue;
    const auto info = image::jpeg_info(frame.pixels);
    frame.pixels.width = info ? info->first : 0;
    frame.pixels.height = info ? info->second : 0;
  }
  slots.replace(scratch);
}

}  // namespace frames

void PushTarget::bind(std::shared_ptr<CameraBank> bank, std::optional<Epoch> epoch,
                      std::vector<std::string> fed_by_library) {
  // In declaration order, as the host wrote its settings.
  std::string declared;
  if (bank) {
    // A label that several specs share is listed once, in the place of its first spec; with no
    // bank or no specs the list reads "none".
    std::set<std::string_view> listed;
    for (const follower::CameraSpec& spec : bank->specs()) {
      if (!listed.insert(spec.label).second) continue;
      if (!declared.empty()) declared += ", ";
      declared += util::lossy_utf8(spec.label);
    }
  }
  if (declared.empty()) declared = "none";
  // One immutable record swapped in whole, so a push still holding the old pointer keeps using the
  // old bank and epoch together.
  auto fresh = std::make_shared<const Binding>(
      Binding{std::move(bank), epoch, {std::make_move_iterator(fed_by_library.begin()),
                                       std::make_move_iterator(fed_by_library.end())},
              std::move(declared)});
  std::shared_ptr<const Binding> old;  // released after the lock
  auto g = state_.lock();
  old = std::exchange(locked_or_fail<State>(g, "push target").binding, std::move(fresh));
}

std::shared_ptr<const PushTarget::Binding> PushTarget::binding() const {
  auto g = state_.lock();
  return locked_or_fail<State>(g, "push target").binding;
}

// Said in words a Python host and a C host both follow: the settings are the
// host's, built in either language.
void PushTarget::warn_misfit(std::string_view label, Misfit misfit, std::string_view declared) {
  const std::string name = util::lossy_utf8(label);
  if (misfit == Misfit::Undeclared) {
    util::log::warn(util::log::kTeleop,
                    "camera \"{}\": pushed frames are dropped: no camera of the follower settings has this label "
                    "(declared: {}); declare it among the settings' cameras with pushed set (Python: "
                    "CameraSpecFfi(label=\"{}\", pushed=True, ...); C: a teleop_camera with .pushed = true)",
                    name, declared, name);
  } else {
    util::log::warn(util::log::kTeleop,
                    "camera \"{}\": pushed frames are mixed with a test pattern: the camera is declared without "
                    "pushed, so the library feeds it its own pattern too; declare it with pushed set (Python: "
                    "CameraSpecFfi(label=\"{}\", pushed=True, ...); C: .pushed = true in its teleop_camera)",
                    name, name);
  }
}

// Undeclared when the bank has no slot for the label, FedByLibrary when the library also feeds it.
// warn is set only for the first push of a misfit label, and only while fewer than kWarnedLabels
// labels have been noted; with 32 already noted, a new misfit label is still classified but not
// warned about.
PushTarget::Lookup PushTarget::binding_for(std::string_view label) {
  auto g = state_.lock();
  State& state = locked_or_fail<State>(g, "push target");
  Lookup out{state.binding};
  const Binding* b = state.binding.get();
  // With no binding or no bank the lookup reports no misfit, and push drops the frame.
  if (!b || !b->bank) return out;
  if (!b->bank->slots().contains(label)) {
    out.misfit = Misfit::Undeclared;
  } else if (b->fed_by_library.contains(label)) {
    out.misfit = Misfit::FedByLibrary;
  }
  if (out.misfit == Misfit::None || state.warned.contains(label) || state.warned.size() >= kWarnedLabels) return out;
  state.warned.emplace(label);
  out.warn = true;
  return out;
}

bool PushTarget::bound() const {
  const auto b = binding();
  return b && b->bank;
}

std::uint64_t PushTarget::capture_us(const Binding& b, std::uint64_t ago) const {
  if (!b.epoch) return 0;
  const auto elapsed = util::saturating_cast<std::uint64_t>((clock_->mono_s() - b.epoch->mono_s) * 1e6);
  return elapsed > ago ? elapsed - ago : 0;
}

std::uint64_t PushTarget::now_capture_us(std::uint64_t ago) const {
  const auto b = binding();
  return b ? capture_us(*b, ago) : 0;
}

void PushTarget::push(std::string_view label, std::span<const std::uint8_t> data, std::uint32_t width,
                      std::uint32_t height, PixelFormat format, std::uint64_t captured_us_ago) {
  // The binding is taken once, so the whole push uses one bank and epoch even if a reconnect binds
  // again meanwhile.
  const auto [b, misfit, warn] = binding_for(label);
  if (!b || !b->bank) return;
  if (warn) warn_misfit(label, misfit, b->declared);
  // The bank has no slot for it: dropped before its pixels are copied.
  if (misfit == Misfit::Undeclared) return;
  image::FramePixels pixels;
  switch (format) {
    case PixelFormat::Jpeg: pixels = image::FramePixels::jpeg(copy_once(data)); break;
    case PixelFormat::I420: {
      // The encoder and the JPEG writer read all three planes.
      const auto need = image::i420_size(width, height);
      if (!need || data.size() < *need) {
        util::log::debug(util::log::kFfi, "camera {}: {}", label, image::kI420Short);
        return;
      }
      pixels = image::FramePixels::i420(copy_once(data), width, height);
      break;
    }
    case PixelFormat::Rgb:
    case PixelFormat::Bgr: {
      // The last argument selects BGR channel order; a failed conversion is logged at debug level
      // and the frame is dropped.
      auto converted = image::rgb_to_i420(data, width, height, format == PixelFormat::Bgr);
      if (!converted) {
        util::log::debug(util::log::kFfi, "camera {}: {}", label, converted.error().message());
        return;
      }
      pixels = std::move(*converted);
      break;
    }
    default:
      util::log::debug(util::log::kFfi, "camera {}: unknown pixel format {}", label, static_cast<std::int32_t>(format));
      return;
  }
  // A bank that refuses the frame raises InternalFailure, unlike the silent drops above.
  auto stored = b->bank->push(label, std::move(pixels), capture_us(*b, captured_us_ago));
  if (!stored) throw InternalFailure(stored.error().message);
}

namespace push_registry {

void insert(std::uint64_t id, std::shared_ptr<PushTarget> target) { pushes().insert(id, std::move(target)); }

void remove(std::uint64_t id) { pushes().remove(id); }

std::shared_ptr<PushTarget> find(std::uint64_t id) { return pushes().find(id); }

}  // namespace push_registry

}  // namespace teleop::binding
