/*
 * Writes failures into a host call status and lifts the top-level string and bool arguments of
 * exports.
 */
#include "ffi/call.hpp"

namespace teleop::ffi {

void fail(CallStatus* status, std::int8_t code, std::string_view message) noexcept {
  if (!status) return;
  status->code = code;
  try {
    // The code is set before the allocation, so a failed allocation still reports the failure,
    // with an empty message.
    status->error_buf = buffer_of(message);
  } catch (...) {
    status->error_buf = empty_buffer();
  }
}

void fail_declared(CallStatus* status, const binding::TeleopError& e) noexcept {
  if (!status) return;
  try {
    // The error buffer is built before the code is set, so a throwing lower leaves kUnexpected
    // from fail instead.
    status->error_buf = lower(e);
    status->code = kDeclaredError;
  } catch (const std::exception& x) {
    fail(status, kUnexpected, x.what());
  }
}

std::string ArgBuffer::lift_string(std::string_view name) {
  // Taking the buffer out leaves b_ empty for the destructor; the local Free then frees it once
  // its text is copied.
  const ByteBuffer b = std::exchange(b_, empty_buffer());
  if (malformed(b))
    throw LiftError(fmt::format("Failed to convert arg '{}':\nmalformed buffer (capacity {}, length {})", name,
                                b.capacity, b.length));
  struct Free {
    ByteBuffer b;
    ~Free() { free_buffer(b); }
  } owner{b};
  if (b.length == 0) return {};
  return util::lossy_utf8({reinterpret_cast<const char*>(b.data), static_cast<std::size_t>(b.length)});
}

bool lift_bool(std::int8_t v, std::string_view name) {
  // Any other byte, such as 2, throws a LiftError naming the argument.
  if (v == 0 || v == 1) return v == 1;
  throw LiftError(fmt::format("Failed to convert arg '{}':\nunexpected byte for Boolean", name));
}

}  // namespace teleop::ffi
