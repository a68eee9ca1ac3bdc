/*
 * Declares the C-linkage method exports of FollowerHandle and LeaderHandle, each taking the
 * receiver as a 64-bit handle first and a CallStatus pointer last. Strings, records and optional
 * values cross as ByteBuffer arguments, while numeric arguments, including 64-bit values such as
 * handler and hooks, cross as plain scalars; results follow the same split. leader_exports.cpp
 * includes this header, so each Leader definition there must keep the exact signature declared
 * here, or the two C-linkage functions conflict. RecorderHandle's method exports are not among
 * these, and the asynchronous connect and disconnect starters are declared in future_exports.hpp.
 */
#pragma once
// The method exports of FollowerHandle and LeaderHandle: each consumes the
// receiver's reference it is given.
#include <cstdint>

#include "ffi/abi.hpp"
#include "ffi/exports.hpp"

extern "C" {

// ---- FollowerHandle
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_followerhandle_active_operator(std::uint64_t self, CallStatus* status);
// arm takes no argument beyond the receiver and yields no value.
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_method_followerhandle_arm(std::uint64_t self, CallStatus* status);
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_method_followerhandle_clear_estop(std::uint64_t self, CallStatus* status);
// cloud_recording_id and cloud_state return their values encoded in a ByteBuffer.
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_followerhandle_cloud_recording_id(std::uint64_t self, CallStatus* status);
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_followerhandle_cloud_state(std::uint64_t self, CallStatus* status);
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_method_followerhandle_connect(std::uint64_t self, CallStatus* status);
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_method_followerhandle_disconnect(std::uint64_t self, CallStatus* status);
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_method_followerhandle_end_episode(std::uint64_t self, ByteBuffer success, CallStatus* status);
// Follower estop takes a source buffer; Leader estop below takes none.
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_method_followerhandle_estop(std::uint64_t self, ByteBuffer source, CallStatus* status);
// frame_handle returns a bare 64-bit value in both handle kinds.
TELEOP_FFI_EXPORT std::uint64_t tarnwick_teleop_ffi_fn_method_followerhandle_frame_handle(std::uint64_t self, CallStatus* status);
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_followerhandle_last_rows(std::uint64_t self, CallStatus* status);
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_followerhandle_lease(std::uint64_t self, CallStatus* status);
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_followerhandle_lease_holder(std::uint64_t self, CallStatus* status);
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_followerhandle_metrics(std::uint64_t self, CallStatus* status);
// now_capture_us returns a plain 64-bit number, not a buffer.
TELEOP_FFI_EXPORT std::uint64_t tarnwick_teleop_ffi_fn_method_followerhandle_now_capture_us(std::uint64_t self, CallStatus* status);
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_followerhandle_observation(std::uint64_t self, CallStatus* status);
// Same signature as Leader perform_rpc: peer, method name and payload as buffers, then timeout_s
// as a double.
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_followerhandle_perform_rpc(std::uint64_t self, ByteBuffer peer, ByteBuffer method_name, ByteBuffer payload, double timeout_s, CallStatus* status);
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_followerhandle_poll_events(std::uint64_t self, CallStatus* status);
// push_frame receives the frame as a ByteBuffer and returns nothing.
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_method_followerhandle_push_frame(std::uint64_t self, ByteBuffer frame, CallStatus* status);
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_followerhandle_reason(std::uint64_t self, CallStatus* status);
// The handler crosses as a 64-bit value, not a buffer, unlike the method name before it.
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_method_followerhandle_register_rpc(std::uint64_t self, ByteBuffer method_name, std::uint64_t handler, CallStatus* status);
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_followerhandle_session_id(std::uint64_t self, CallStatus* status);
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_method_followerhandle_set_active_operator(std::uint64_t self, ByteBuffer identity, CallStatus* status);
// hooks likewise arrives as a 64-bit value.
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_method_followerhandle_set_cloud_hooks(std::uint64_t self, std::uint64_t hooks, CallStatus* status);
// Follower start_episode takes only a task and returns a ByteBuffer; Leader start_episode takes a
// task and an id and returns nothing.
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_followerhandle_start_episode(std::uint64_t self, ByteBuffer task, CallStatus* status);
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_method_followerhandle_start_recording(std::uint64_t self, ByteBuffer root, CallStatus* status);
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_followerhandle_state(std::uint64_t self, CallStatus* status);
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_followerhandle_stats(std::uint64_t self, CallStatus* status);
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_method_followerhandle_stop_recording(std::uint64_t self, CallStatus* status);
// tick takes one 64-bit value, now_us.
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_followerhandle_tick(std::uint64_t self, std::uint64_t now_us, CallStatus* status);
// ticks takes a 32-bit hz and a 64-bit n.
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_followerhandle_ticks(std::uint64_t self, std::uint32_t hz, std::uint64_t n, CallStatus* status);

// ---- LeaderHandle
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_leaderhandle_active_operator(std::uint64_t self, CallStatus* status);
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_leaderhandle_alignment(std::uint64_t self, CallStatus* status);
// applied_seq is the one Leader result returned as a 32-bit signed integer.
TELEOP_FFI_EXPORT std::int32_t tarnwick_teleop_ffi_fn_method_leaderhandle_applied_seq(std::uint64_t self, CallStatus* status);
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_leaderhandle_camera_sizes(std::uint64_t self, CallStatus* status);
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_leaderhandle_cameras(std::uint64_t self, CallStatus* status);
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_method_leaderhandle_cancel_chunk(std::uint64_t self, CallStatus* status);
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_method_leaderhandle_claim(std::uint64_t self, CallStatus* status);
// claim_control takes timeout_s as a double and, like has_control, returns an int8 rather than a
// buffer.
TELEOP_FFI_EXPORT std::int8_t tarnwick_teleop_ffi_fn_method_leaderhandle_claim_control(std::uint64_t self, double timeout_s, CallStatus* status);
// connect and disconnect also have asynchronous starters in future_exports.hpp that return a
// future handle instead.
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_method_leaderhandle_connect(std::uint64_t self, CallStatus* status);
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_leaderhandle_counters(std::uint64_t self, CallStatus* status);
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_method_leaderhandle_disconnect(std::uint64_t self, CallStatus* status);
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_method_leaderhandle_end_episode(std::uint64_t self, ByteBuffer success, CallStatus* status);
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_method_leaderhandle_estop(std::uint64_t self, CallStatus* status);
TELEOP_FFI_EXPORT std::uint64_t tarnwick_teleop_ffi_fn_method_leaderhandle_frame_handle(std::uint64_t self, CallStatus* status);
TELEOP_FFI_EXPORT std::int8_t tarnwick_teleop_ffi_fn_method_leaderhandle_has_control(std::uint64_t self, CallStatus* status);
// hold_deadman takes its flag as an int8, which leader_exports.cpp lifts to bool.
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_method_leaderhandle_hold_deadman(std::uint64_t self, std::int8_t held, CallStatus* status);
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_leaderhandle_observation(std::uint64_t self, CallStatus* status);
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_leaderhandle_peek(std::uint64_t self, CallStatus* status);
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_leaderhandle_peer_id(std::uint64_t self, CallStatus* status);
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_leaderhandle_perform_rpc(std::uint64_t self, ByteBuffer peer, ByteBuffer method_name, ByteBuffer payload, double timeout_s, CallStatus* status);
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_leaderhandle_poll_events(std::uint64_t self, CallStatus* status);
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_leaderhandle_quality(std::uint64_t self, CallStatus* status);
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_method_leaderhandle_release_control(std::uint64_t self, CallStatus* status);
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_leaderhandle_remote_stats(std::uint64_t self, CallStatus* status);
// request_episode takes three buffers: action and task as strings, success as an optional bool.
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_method_leaderhandle_request_episode(std::uint64_t self, ByteBuffer action, ByteBuffer task, ByteBuffer success, CallStatus* status);
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_leaderhandle_robot_peer(std::uint64_t self, CallStatus* status);
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_leaderhandle_robot_safe_state(std::uint64_t self, CallStatus* status);
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_leaderhandle_schema(std::uint64_t self, CallStatus* status);
// rows and in_reply_to cross as buffers, while row_dt_s stays a plain double between them.
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_method_leaderhandle_send_action_chunk(std::uint64_t self, ByteBuffer rows, double row_dt_s, ByteBuffer in_reply_to, CallStatus* status);
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_method_leaderhandle_set_active_operator(std::uint64_t self, ByteBuffer identity, CallStatus* status);
// id is a buffer so it can carry an optional string.
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_method_leaderhandle_start_episode(std::uint64_t self, ByteBuffer task, ByteBuffer id, CallStatus* status);
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_method_leaderhandle_start_recording(std::uint64_t self, ByteBuffer root, CallStatus* status);
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_leaderhandle_stats(std::uint64_t self, CallStatus* status);
TELEOP_FFI_EXPORT void tarnwick_teleop_ffi_fn_method_leaderhandle_stop_recording(std::uint64_t self, CallStatus* status);
// tick and ticks mirror the Follower signatures above.
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_leaderhandle_tick(std::uint64_t self, std::uint64_t now_us, CallStatus* status);
TELEOP_FFI_EXPORT ByteBuffer tarnwick_teleop_ffi_fn_method_leaderhandle_ticks(std::uint64_t self, std::uint32_t hz, std::uint64_t n, CallStatus* status);

}  // extern "C"
