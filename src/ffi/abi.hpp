#pragma once
// The structures every binding export passes by value or by pointer. Their
// layouts are part of the calling convention the host was built against.
#include <cstddef>
#include <cstdint>

extern "C" {

// Bytes owned by whichever side holds the structure. Capacity 0 owns no
// memory, whatever `data` holds.
struct ByteBuffer {
  std::uint64_t capacity;
  std::uint64_t length;
  std::uint8_t* data;
};

// Bytes the host keeps; only ever copied into a new ByteBuffer.
struct ByteView {
  std::int32_t length;
  const std::uint8_t* data;
};

// Written by the callee only when a call does not succeed.
struct CallStatus {
  std::int8_t code;
  ByteBuffer error_buf;
};

}  // extern "C"

static_assert(sizeof(ByteBuffer) == 24 && offsetof(ByteBuffer, length) == 8 && offsetof(ByteBuffer, data) == 16);
static_assert(sizeof(ByteView) == 16 && offsetof(ByteView, data) == 8);
static_assert(sizeof(CallStatus) == 32 && offsetof(CallStatus, error_buf) == 8);

namespace teleop::ffi {

// Call status codes.
inline constexpr std::int8_t kSuccess = 0;
inline constexpr std::int8_t kDeclaredError = 1;
inline constexpr std::int8_t kUnexpected = 2;
inline constexpr std::int8_t kCancelled = 3;

// The version of these calling conventions the host compares with its own.
inline constexpr std::uint32_t kContractVersion = 30;

}  // namespace teleop::ffi
