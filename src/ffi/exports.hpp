/*
 * Declares the C entry points the host links against: buffer management, version queries,
 * callback-table registration, host-object and library-object handles with their methods, free
 * functions and per-callable checksums. Most take a trailing CallStatus* that receives a failure;
 * the contract version, the table registrations and the checksums take none. Objects cross as
 * 64-bit handles and byte payloads as ByteBuffer values.
 */
#pragma once
// The exported C functions of the binding interface that manage buffers and
// identify it, and the free functions built so far. Every callable of the
// declaration table also has its checksum export here.
#include <cstdint>

#include "ffi/abi.hpp"
#include "ffi/callbacks.hpp"

// Default visibility keeps these symbols exported even when the library is built with hidden
// visibility by default.
#define TELEOP_FFI_EXPORT __attribute__((visibility("default")))

extern "C" {

// The result has length and capacity both equal to size, and its bytes are zeroed.
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_buffer_alloc(std::uint64_t size, CallStatus* status);
// Copies the view into a new buffer. A negative length, or null data with a nonzero length, is
// refused.
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_buffer_from_bytes(ByteView bytes, CallStatus* status);
// A malformed buffer is refused before anything is freed.
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_buffer_free(ByteBuffer buf, CallStatus* status);
// Returns the same contents with room for at least additional more bytes; the length is unchanged,
// and the passed buffer must not be used afterwards.
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_buffer_reserve(ByteBuffer buf, std::uint64_t additional,
                                                                 CallStatus* status);
// Returns a constant, so it cannot fail and needs no status.
TELEOP_FFI_EXPORT std::uint32_t tarnwick_teleop_ffi_contract_version();

// The definition ignores its status argument and returns the binding's wire version.
TELEOP_FFI_EXPORT std::uint32_t tarnwick_teleop_ffi_fn_func_wire_version(CallStatus* status);

// The host's callback tables, registered once per process before the first
// handle of the interface crosses.
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_init_callback_vtable_armcallbacks(const ArmCallbacksTable* table);
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_init_callback_vtable_operatorcallbacks(
    const OperatorCallbacksTable* table);
// Each registration takes the host's table by const pointer and returns nothing, so it reports no
// failure.
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_init_callback_vtable_rpccallback(const RpcCallbackTable* table);
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_init_callback_vtable_cloudhooks(const CloudHooksTable* table);

// No callback object lives inside the library, so these refuse every handle
// (code 2) and touch nothing: a host handle is cloned and freed by its host.
TELEOP_FFI_EXPORT std::uint64_t tarnwick_teleop_ffi_fn_clone_armcallbacks(std::uint64_t handle, CallStatus* status);
TELEOP_FFI_EXPORT std::uint64_t tarnwick_teleop_ffi_fn_clone_operatorcallbacks(std::uint64_t handle,
                                                                               CallStatus* status);
// Because every handle is refused, a host must never expect one of these to return a usable copy.
TELEOP_FFI_EXPORT std::uint64_t tarnwick_teleop_ffi_fn_clone_rpccallback(std::uint64_t handle, CallStatus* status);
TELEOP_FFI_EXPORT std::uint64_t tarnwick_teleop_ffi_fn_clone_cloudhooks(std::uint64_t handle, CallStatus* status);
// The free variants refuse in the same way, so a host releases its own callback handles itself.
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_free_armcallbacks(std::uint64_t handle, CallStatus* status);
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_free_operatorcallbacks(std::uint64_t handle, CallStatus* status);
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_free_rpccallback(std::uint64_t handle, CallStatus* status);
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_free_cloudhooks(std::uint64_t handle, CallStatus* status);

// A host object's methods called through its own table: the handle's
// reference is taken over and released through slot 0 when the call ends.
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_armcallbacks_descriptor(std::uint64_t handle,
                                                                                   CallStatus* status);
// Slot 0 of the table is the release, so each of these calls ends by dropping the reference it was
// passed.
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_armcallbacks_limits(std::uint64_t handle, CallStatus* status);
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_armcallbacks_read_joints(std::uint64_t handle,
                                                                                    CallStatus* status);
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_armcallbacks_read_images(std::uint64_t handle,
                                                                                    CallStatus* status);
// The joints arrive as a ByteBuffer argument alongside the handle.
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_method_armcallbacks_write_joints(std::uint64_t handle, ByteBuffer joints,
                                                                               CallStatus* status);
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_armcallbacks_telemetry(std::uint64_t handle,
                                                                                  CallStatus* status);
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_method_armcallbacks_torque_enable(std::uint64_t handle, std::int8_t on,
                                                                                CallStatus* status);
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_method_armcallbacks_connect(std::uint64_t handle, CallStatus* status);
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_method_armcallbacks_disconnect(std::uint64_t handle, CallStatus* status);
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_operatorcallbacks_descriptor(std::uint64_t handle,
                                                                                        CallStatus* status);
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_operatorcallbacks_read_joints(std::uint64_t handle,
                                                                                         CallStatus* status);
// Method name and payload are separate buffers; the reply comes back as a ByteBuffer.
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_rpccallback_call(std::uint64_t handle, ByteBuffer method,
                                                                            ByteBuffer payload, CallStatus* status);
// Start and stop carry no arguments beyond the handle.
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_method_cloudhooks_start(std::uint64_t handle, CallStatus* status);
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_method_cloudhooks_stop(std::uint64_t handle, CallStatus* status);

// Library objects: each handle owns one reference; a method call consumes
// the one it is given.
TELEOP_FFI_EXPORT std::uint64_t tarnwick_teleop_ffi_fn_clone_followerhandle(std::uint64_t handle, CallStatus* status);
// A clone returns a new handle that owns its own reference; the original stays valid.
TELEOP_FFI_EXPORT std::uint64_t tarnwick_teleop_ffi_fn_clone_recorderhandle(std::uint64_t handle, CallStatus* status);
TELEOP_FFI_EXPORT std::uint64_t tarnwick_teleop_ffi_fn_clone_leaderhandle(std::uint64_t handle, CallStatus* status);
// Releases the reference this handle owns; the handle must not be used after it.
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_free_followerhandle(std::uint64_t handle, CallStatus* status);
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_free_recorderhandle(std::uint64_t handle, CallStatus* status);
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_free_leaderhandle(std::uint64_t handle, CallStatus* status);
// The two buffers are lifted as arguments, and driver is a further 64-bit handle; the result is a
// new handle owning one reference.
TELEOP_FFI_EXPORT std::uint64_t tarnwick_teleop_ffi_fn_constructor_followerhandle_new(ByteBuffer config,
                                                                                     ByteBuffer settings,
                                                                                     std::uint64_t driver,
                                                                                     CallStatus* status);
// Same shape as the follower constructor, with source in place of driver.
TELEOP_FFI_EXPORT std::uint64_t tarnwick_teleop_ffi_fn_constructor_leaderhandle_new(ByteBuffer config,
                                                                                   ByteBuffer settings,
                                                                                   std::uint64_t source,
                                                                                   CallStatus* status);
// Takes only the two buffers and no extra handle.
TELEOP_FFI_EXPORT std::uint64_t tarnwick_teleop_ffi_fn_constructor_recorderhandle_new(ByteBuffer config,
                                                                                     ByteBuffer settings,
                                                                                     CallStatus* status);

// RecorderHandle's methods: the receiver's reference is consumed.
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_method_recorderhandle_close(std::uint64_t self, ByteBuffer reason,
                                                                          CallStatus* status);
// Each call below uses up self, so a host that wants to keep the object clones it first.
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_method_recorderhandle_connect(std::uint64_t self, CallStatus* status);
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_recorderhandle_descriptor_json(std::uint64_t self,
                                                                                          CallStatus* status);
// Returns its value as a plain double rather than a buffer.
TELEOP_FFI_EXPORT double tarnwick_teleop_ffi_fn_method_recorderhandle_idle_seconds(std::uint64_t self,
                                                                                   CallStatus* status);
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_method_recorderhandle_pump(std::uint64_t self, CallStatus* status);
// hz and n are passed as separate integers.
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_method_recorderhandle_run(std::uint64_t self, std::uint32_t hz,
                                                                        std::uint64_t n, CallStatus* status);
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_recorderhandle_safety_json(std::uint64_t self,
                                                                                      CallStatus* status);
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_recorderhandle_session_dir(std::uint64_t self,
                                                                                      CallStatus* status);
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_recorderhandle_session_id(std::uint64_t self,
                                                                                     CallStatus* status);
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_recorderhandle_state(std::uint64_t self,
                                                                                CallStatus* status);
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_recorderhandle_stats(std::uint64_t self,
                                                                                CallStatus* status);
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_recorderhandle_take_closed_episodes(std::uint64_t self,
                                                                                               CallStatus* status);

// Free functions.
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_func_create_room(ByteBuffer token, ByteBuffer base,
                                                                     double timeout_s, CallStatus* status);
// Each cloud function takes its token and base as buffers and a timeout in seconds as a double.
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_func_start_cloud_recording(ByteBuffer token, ByteBuffer base,
                                                                               ByteBuffer room_id,
                                                                               ByteBuffer dataset_json,
                                                                               double timeout_s, CallStatus* status);
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_func_end_cloud_recording(ByteBuffer token, ByteBuffer base,
                                                                             ByteBuffer room_id, double timeout_s,
                                                                             CallStatus* status);
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_func_start_conversion(ByteBuffer token, ByteBuffer base,
                                                                          ByteBuffer recording_id,
                                                                          ByteBuffer dataset_json, double timeout_s,
                                                                          CallStatus* status);
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_func_list_conversions(ByteBuffer token, ByteBuffer base,
                                                                          ByteBuffer recording_id, double timeout_s,
                                                                          CallStatus* status);
// The loopback controls are keyed by the meeting id buffer.
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_func_reset_loopback(ByteBuffer meeting_id, CallStatus* status);
// Takes three separate 32-bit counters: drop_every, dup_every and reorder_every.
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_func_damage_loopback(ByteBuffer meeting_id, std::uint32_t drop_every,
                                                                   std::uint32_t dup_every,
                                                                   std::uint32_t reorder_every, CallStatus* status);

// The same X-macro list as the definitions, so each checksum declaration and its definition come
// from one callable entry.
#define TELEOP_FFI_CALLABLE(sym, decl) TELEOP_FFI_EXPORT std::uint16_t tarnwick_teleop_ffi_checksum_##sym();
#include "ffi/callables.inc"
#undef TELEOP_FFI_CALLABLE

}  // extern "C"
