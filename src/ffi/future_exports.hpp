#pragma once
// The future exports of the binding interface: poll, complete, cancel and
// free for every result kind, and the asynchronous starters. None takes a
// status but completion, and none fails.
#include <cstdint>

#include "ffi/abi.hpp"
#include "ffi/exports.hpp"
#include "ffi/future.hpp"

// Each result kind with the form its completion returns.
#define TELEOP_FFI_FUTURE_KINDS(X) \
  X(u8, std::uint8_t)              \
  X(i8, std::int8_t)               \
  X(u16, std::uint16_t)            \
  X(i16, std::int16_t)             \
  X(u32, std::uint32_t)            \
  X(i32, std::int32_t)             \
  X(u64, std::uint64_t)            \
  X(i64, std::int64_t)             \
  X(f32, float)                    \
  X(f64, double)                   \
  X(buffer, ByteBuffer)            \
  X(void, void)

extern "C" {

#define TELEOP_FFI_FUTURE_DECL(kind, R)                                                                      \
  TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_future_poll_##kind(std::uint64_t f, TeleopFfiContinuation fn,   \
                                                                 std::uint64_t data);                        \
  TELEOP_FFI_EXPORT R tarnwick_teleop_ffi_future_complete_##kind(std::uint64_t f, CallStatus* status);       \
  TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_future_cancel_##kind(std::uint64_t f);                          \
  TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_future_free_##kind(std::uint64_t f);
TELEOP_FFI_FUTURE_KINDS(TELEOP_FFI_FUTURE_DECL)
#undef TELEOP_FFI_FUTURE_DECL

// The receiver's reference passes to the call; nothing runs before a poll.
TELEOP_FFI_EXPORT std::uint64_t tarnwick_teleop_ffi_fn_method_followerhandle_connect_async(std::uint64_t self);
TELEOP_FFI_EXPORT std::uint64_t tarnwick_teleop_ffi_fn_method_followerhandle_disconnect_async(std::uint64_t self);
TELEOP_FFI_EXPORT std::uint64_t tarnwick_teleop_ffi_fn_method_leaderhandle_connect_async(std::uint64_t self);
TELEOP_FFI_EXPORT std::uint64_t tarnwick_teleop_ffi_fn_method_leaderhandle_disconnect_async(std::uint64_t self);
TELEOP_FFI_EXPORT std::uint64_t tarnwick_teleop_ffi_fn_method_recorderhandle_connect_async(std::uint64_t self);

}  // extern "C"
