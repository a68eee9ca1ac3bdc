/*
 * Defines the buffer-management exports, the two version queries and one checksum function for
 * each callable listed in callables.inc. Each fallible body runs inside call with the CallStatus,
 * and bad input is refused by throwing LiftError there. Reserve also relies on a local guard, so a
 * buffer the host gave up is released even when the call is refused.
 */
#include "ffi/exports.hpp"

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "ffi/buffer.hpp"
#include "ffi/call.hpp"
#include "ffi/table.hpp"
#include "binding/rest.hpp"

using teleop::ffi::call;

extern "C" {

ByteBuffer tarnwick_teleop_ffi_buffer_alloc(std::uint64_t size, CallStatus* status) {
  return call(status, [&] {
    // Length equals capacity, so all size bytes are readable and start zeroed.
    return ByteBuffer{size, size, teleop::ffi::allocate_zeroed(size)};
  });
}

ByteBuffer tarnwick_teleop_ffi_buffer_from_bytes(ByteView bytes, CallStatus* status) {
  return call(status, [&] {
    if (bytes.length < 0) throw teleop::ffi::LiftError(fmt::format("negative view length {}", bytes.length));
    if (bytes.data == nullptr && bytes.length != 0)
      throw teleop::ffi::LiftError(fmt::format("null view data with length {}", bytes.length));
    const auto n = static_cast<std::uint64_t>(bytes.length);
    std::uint8_t* p = teleop::ffi::allocate(n);
    // Skipped for an empty view, whose data may be null; memcpy needs a valid pointer even for
    // zero bytes.
    if (n) std::memcpy(p, bytes.data, n);
    return ByteBuffer{n, n, p};
  });
}

void tarnwick_teleop_ffi_buffer_free(ByteBuffer buf, CallStatus* status) {
  call(status, [&] {
    if (teleop::ffi::malformed(buf))
      throw teleop::ffi::LiftError(
          fmt::format("malformed buffer (capacity {}, length {})", buf.capacity, buf.length));
    teleop::ffi::free_buffer(buf);
  });
}

// The passed buffer is consumed: on a refusal it is freed (unless malformed)
// and the result is empty.
ByteBuffer tarnwick_teleop_ffi_buffer_reserve(ByteBuffer buf, std::uint64_t additional, CallStatus* status) {
  return call(status, [&] {
    if (teleop::ffi::malformed(buf))
      throw teleop::ffi::LiftError(
          fmt::format("malformed buffer (capacity {}, length {})", buf.capacity, buf.length));
    // Armed from here on, so the overflow throw below and any exception from the allocation both
    // free the buffer the host gave up.
    struct Owner {  // frees the buffer on a refusal
      ByteBuffer* b;
      ~Owner() {
        if (b) teleop::ffi::free_buffer(*b);
      }
    } owner{&buf};
    // Example: a length of 2^64-5 with additional 10 leaves headroom 4, which is less than 10, so
    // the call is refused instead of wrapping.
    if (additional > std::numeric_limits<std::uint64_t>::max() - buf.length)
      throw teleop::ffi::LiftError(
          fmt::format("buffer length {} + additional {} overflows", buf.length, additional));
    const std::uint64_t need = buf.length + additional;
    // Only capacity grows; length is kept. With length 10 and capacity 16, additional 4 needs 14
    // and returns the buffer unchanged, while additional 10 reallocates it to capacity 20.
    if (need > buf.capacity) {
      std::uint8_t* p = buf.capacity == 0 ? teleop::ffi::allocate(need) : teleop::ffi::reallocate(buf.data, need);
      buf.data = p;
      buf.capacity = need;
    }
    // Disarmed just before returning, so the guard does not free the buffer that is handed back.
    owner.b = nullptr;
    return buf;
  });
}

std::uint32_t tarnwick_teleop_ffi_contract_version() { return teleop::ffi::kContractVersion; }

std::uint32_t tarnwick_teleop_ffi_fn_func_wire_version(CallStatus*) { return teleop::binding::wire_version(); }

#define TELEOP_FFI_CALLABLE(sym, decl)                                                             \
  std::uint16_t tarnwick_teleop_ffi_checksum_##sym() {                                             \
    static const std::uint16_t value = teleop::ffi::callable(#sym).checksum();                     \
    return value;                                                                                  \
  }
#include "ffi/callables.inc"
#undef TELEOP_FFI_CALLABLE

}  // extern "C"
