// The C entry points that need no record: frames by frame handle id, the
// REST helpers with their per-thread texts, and the loopback reset.
#include <memory>
#include <span>
#include <string>

#include "binding/frames.hpp"
#include "binding/rest.hpp"
#include "binding/session.hpp"
#include "ffi/cabi.hpp"
#include "ffi/exports.hpp"
#include "util/text.hpp"

using teleop::ffi::cabi::contained;
using teleop::ffi::cabi::from_c;

namespace {

using Guard = teleop::image::SharedBytes;

// Maps the host's format code to a PixelFormat: 1 is I420, 2 is Rgb and 3 is Bgr. Every other
// code, 0 included, falls to Jpeg rather than being refused.
teleop::binding::PixelFormat pixel_format(std::uint32_t code) {
  switch (code) {
    case 1: return teleop::binding::PixelFormat::I420;
    case 2: return teleop::binding::PixelFormat::Rgb;
    case 3: return teleop::binding::PixelFormat::Bgr;
    default: return teleop::binding::PixelFormat::Jpeg;
  }
}

// Both frame exports return 0 before any registry lookup when this fails, so a null or non-UTF-8
// label never reaches a target or a slot.
bool valid_label(const char* label) { return label != nullptr && teleop::util::is_valid_utf8(label); }

// This thread's REST texts; freed when the thread ends.
thread_local teleop::ffi::cabi::CText t_rest_result;
thread_local teleop::ffi::cabi::CText t_rest_error;

// Runs one REST helper and turns its expected text into a C string. On failure the message goes to
// t_rest_error and nullptr is returned. On success the error is cleared and the pointer into
// t_rest_result is returned. That pointer stays valid until this thread's next successful REST
// call; a failed call leaves the previous result in place.
template <class F>
const char* rest_call(F&& call) {
  return contained(static_cast<const char*>(nullptr), [&]() -> const char* {
    auto r = call();
    if (!r) {
      t_rest_error = teleop::ffi::cabi::to_c_string(r.error().message());
      return nullptr;
    }
    // Converting before touching either slot means a throwing conversion leaves both the previous
    // result and the previous error as they were.
    auto text = teleop::ffi::cabi::to_c_string(*r);
    // Clearing the error on success makes teleop_api_last_error give nullptr whenever this
    // thread's latest REST call succeeded.
    t_rest_error.reset();
    t_rest_result = std::move(text);
    return t_rest_result.get();
  });
}

}  // namespace

extern "C" {

// Returns 1 once the frame has been handed to the push target registered under frame_handle.
// Returns 0 for null or empty data, a null or non-UTF-8 label, or an unknown handle. The format
// code goes through pixel_format, so an unknown code is pushed as Jpeg.
TELEOP_FFI_EXPORT int teleop_follower_push_frame(std::uint64_t frame_handle, const char* label,
                                                 const std::uint8_t* data, std::size_t len, std::uint32_t width,
                                                 std::uint32_t height, std::uint32_t format,
                                                 std::uint64_t captured_us_ago) {
  return contained(0, [&] {
    if (data == nullptr || len == 0 || !valid_label(label)) return 0;
    // The shared_ptr holds the target for the whole push, even if the handle is dropped from the
    // registry meanwhile.
    const std::shared_ptr<teleop::binding::PushTarget> target = teleop::binding::push_registry::find(frame_handle);
    if (!target) return 0;
    // Copied here: the host's buffer is free again on return.
    target->push(label, std::span<const std::uint8_t>(data, len), width, height, pixel_format(format),
                 captured_us_ago);
    return 1;
  });
}

// Fills out with a view of the bytes in the label's slot and returns 1. The frame owns a guard on
// those bytes until teleop_frame_release. Returns 0 and leaves out untouched for a null out, a bad
// label, an unknown handle, or a slot that is absent or holds no bytes.
TELEOP_FFI_EXPORT int teleop_frame_acquire(std::uint64_t frame_handle, const char* label, teleop_frame* out) {
  return contained(0, [&] {
    if (out == nullptr || !valid_label(label)) return 0;
    // The registry lock for the lookup, then the slot lock for the copy;
    // never both.
    const std::shared_ptr<teleop::binding::FrameSlots> slots = teleop::binding::frames::lookup(frame_handle);
    if (!slots) return 0;
    // The slot comes back by value, so the slot lock is held only inside get and not while out is
    // filled.
    std::optional<teleop::binding::FrameSlot> slot = slots->get(label);
    if (!slot || !slot->bytes) return 0;
    // Moving the shared bytes into a heap guard keeps them alive after return. The data pointer
    // written to out points into them, and the raw guard pointer passed to the host is then their
    // only holder here.
    auto guard = std::make_unique<Guard>(std::move(slot->bytes));
    // In the struct below, the fifth field is the width for I420 slots and 0 for every other
    // format; for example, an I420 slot 640 wide gives 640.
    const auto& bytes = **guard;
    *out = teleop_frame{bytes.data(),
                        bytes.size(),
                        slot->width,
                        slot->height,
                        slot->format == teleop::binding::kSlotI420 ? slot->width : 0,
                        slot->format,
                        slot->capture_us,
                        slot->frame_id,
                        guard.release()};
    // By this point guard.release() has given the guard to the host; nothing in this function
    // frees it any more.
    return 1;
  });
}

// Deletes the guard stored by teleop_frame_acquire, ending this frame's hold on the bytes, so its
// data pointer must not be read afterwards. A null frame, or a frame whose guard is already null,
// is ignored.
TELEOP_FFI_EXPORT void teleop_frame_release(teleop_frame* frame) {
  contained(0, [&] {
    if (frame == nullptr || frame->guard == nullptr) return 0;
    delete static_cast<Guard*>(frame->guard);
    // A second release of the same frame then does nothing.
    frame->guard = nullptr;
    return 0;
  });
}

// Each C string is converted with from_c before the call. The result pointer and the error follow
// rest_call's per-thread rules, as do those of the four REST exports below.
TELEOP_FFI_EXPORT const char* teleop_api_create_room(const char* token, const char* base, double timeout_s) {
  return rest_call([&] { return teleop::binding::create_room(from_c(token), from_c(base), timeout_s); });
}

TELEOP_FFI_EXPORT const char* teleop_api_start_cloud_recording(const char* token, const char* base,
                                                               const char* room_id, const char* dataset_json,
                                                               double timeout_s) {
  return rest_call([&] {
    return teleop::binding::start_cloud_recording(from_c(token), from_c(base), from_c(room_id), from_c(dataset_json),
                                              timeout_s);
  });
}

TELEOP_FFI_EXPORT const char* teleop_api_end_cloud_recording(const char* token, const char* base,
                                                             const char* room_id, double timeout_s) {
  return rest_call(
      [&] { return teleop::binding::end_cloud_recording(from_c(token), from_c(base), from_c(room_id), timeout_s); });
}

TELEOP_FFI_EXPORT const char* teleop_api_start_conversion(const char* token, const char* base,
                                                          const char* recording_id, const char* dataset_json,
                                                          double timeout_s) {
  return rest_call([&] {
    return teleop::binding::start_conversion(from_c(token), from_c(base), from_c(recording_id), from_c(dataset_json),
                                         timeout_s);
  });
}

// Returns the helper's text unchanged, or nullptr with the message kept for teleop_api_last_error.
TELEOP_FFI_EXPORT const char* teleop_api_list_conversions(const char* token, const char* base,
                                                          const char* recording_id, double timeout_s) {
  return rest_call(
      [&] { return teleop::binding::list_conversions(from_c(token), from_c(base), from_c(recording_id), timeout_s); });
}

// Gives this thread's message from its latest failed REST call, or nullptr when the latest call
// succeeded or none has failed. The pointer is valid until this thread's next REST call.
TELEOP_FFI_EXPORT const char* teleop_api_last_error(void) {
  return contained(static_cast<const char*>(nullptr), [] { return static_cast<const char*>(t_rest_error.get()); });
}

// Nothing comes back to the caller, so a failed reset cannot be seen from the host.
TELEOP_FFI_EXPORT void teleop_reset_loopback(const char* meeting_id) {
  contained(0, [&] {
    teleop::binding::reset_loopback(from_c(meeting_id));
    return 0;
  });
}

}  // extern "C"
