#pragma once
// The exported C functions of the binding interface that manage buffers and
// identify it, and the free functions built so far. Every callable of the
// declaration table also has its checksum export here.
#include <cstdint>

#include "ffi/abi.hpp"

#define TELEOP_FFI_EXPORT __attribute__((visibility("default")))

extern "C" {

TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_buffer_alloc(std::uint64_t size, CallStatus* status);
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_buffer_from_bytes(ByteView bytes, CallStatus* status);
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_buffer_free(ByteBuffer buf, CallStatus* status);
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_buffer_reserve(ByteBuffer buf, std::uint64_t additional,
                                                                 CallStatus* status);
TELEOP_FFI_EXPORT std::uint32_t tarnwick_teleop_ffi_contract_version();

TELEOP_FFI_EXPORT std::uint32_t tarnwick_teleop_ffi_fn_func_wire_version(CallStatus* status);

#define TELEOP_FFI_CALLABLE(sym, decl) TELEOP_FFI_EXPORT std::uint16_t tarnwick_teleop_ffi_checksum_##sym();
#include "ffi/callables.inc"
#undef TELEOP_FFI_CALLABLE

}  // extern "C"
