// LeaderHandle's methods: each consumes the receiver's reference, lifts its
// arguments in declared order and forwards to the handle operation of the
// same name.
#include "binding/leader_handle.hpp"
#include "ffi/call.hpp"
#include "ffi/enums.hpp"
#include "ffi/exports.hpp"
#include "ffi/method_exports.hpp"
#include "ffi/objects.hpp"
#include "ffi/records.hpp"

using teleop::ffi::ArgBuffer;
using teleop::ffi::method;
using Leader = teleop::binding::LeaderHandle;
using Rows = std::vector<std::map<std::string, double>>;

extern "C" {

// method<Leader> resolves self as a LeaderHandle and runs the lambda on it; the export's declared
// return type is what reaches the host, here a ByteBuffer.
ByteBuffer tarnwick_teleop_ffi_fn_method_leaderhandle_active_operator(std::uint64_t self, CallStatus* status) {
  return method<Leader>(self, status, [](Leader& h) { return h.active_operator(); });
}
ByteBuffer tarnwick_teleop_ffi_fn_method_leaderhandle_alignment(std::uint64_t self, CallStatus* status) {
  return method<Leader>(self, status, [](Leader& h) { return h.alignment(); });
}
// Scalar results pass through as plain numbers, here a 32-bit signed integer.
std::int32_t tarnwick_teleop_ffi_fn_method_leaderhandle_applied_seq(std::uint64_t self, CallStatus* status) {
  return method<Leader>(self, status, [](Leader& h) { return h.applied_seq(); });
}
ByteBuffer tarnwick_teleop_ffi_fn_method_leaderhandle_camera_sizes(std::uint64_t self, CallStatus* status) {
  return method<Leader>(self, status, [](Leader& h) { return h.camera_sizes(); });
}
ByteBuffer tarnwick_teleop_ffi_fn_method_leaderhandle_cameras(std::uint64_t self, CallStatus* status) {
  return method<Leader>(self, status, [](Leader& h) { return h.cameras(); });
}
// A lambda with no result leaves the export returning void.
void tarnwick_teleop_ffi_fn_method_leaderhandle_cancel_chunk(std::uint64_t self, CallStatus* status) {
  method<Leader>(self, status, [](Leader& h) { h.cancel_chunk(); });
}
void tarnwick_teleop_ffi_fn_method_leaderhandle_claim(std::uint64_t self, CallStatus* status) {
  method<Leader>(self, status, [](Leader& h) { h.claim(); });
}
std::int8_t tarnwick_teleop_ffi_fn_method_leaderhandle_claim_control(std::uint64_t self, double timeout_s,
                                                                     CallStatus* status) {
  // timeout_s is a plain double and passes straight through, with no lifting; the result reaches
  // the host as an int8.
  return method<Leader>(self, status, [&](Leader& h) { return h.claim_control(timeout_s); });
}
void tarnwick_teleop_ffi_fn_method_leaderhandle_connect(std::uint64_t self, CallStatus* status) {
  // Unlike claim or estop, the lambda returns connect's result instead of dropping it, so method
  // receives whatever connect reports even though the export is void.
  method<Leader>(self, status, [](Leader& h) { return h.connect(); });
}
ByteBuffer tarnwick_teleop_ffi_fn_method_leaderhandle_counters(std::uint64_t self, CallStatus* status) {
  return method<Leader>(self, status, [](Leader& h) { return h.counters(); });
}
void tarnwick_teleop_ffi_fn_method_leaderhandle_disconnect(std::uint64_t self, CallStatus* status) {
  method<Leader>(self, status, [](Leader& h) { h.disconnect(); });
}
void tarnwick_teleop_ffi_fn_method_leaderhandle_end_episode(std::uint64_t self, ByteBuffer success,
                                                            CallStatus* status) {
  // The buffer is wrapped before method resolves the receiver, while lifting waits inside the
  // lambda until the receiver is known.
  ArgBuffer s(success);
  // success is read from the buffer as an optional bool, so the host can pass no value at all.
  method<Leader>(self, status, [&](Leader& h) { h.end_episode(s.lift<std::optional<bool>>("success")); });
}
void tarnwick_teleop_ffi_fn_method_leaderhandle_estop(std::uint64_t self, CallStatus* status) {
  method<Leader>(self, status, [](Leader& h) { h.estop(); });
}
std::uint64_t tarnwick_teleop_ffi_fn_method_leaderhandle_frame_handle(std::uint64_t self, CallStatus* status) {
  // The frame handle comes back as a bare 64-bit number rather than a buffer.
  return method<Leader>(self, status, [](Leader& h) { return h.frame_handle(); });
}
std::int8_t tarnwick_teleop_ffi_fn_method_leaderhandle_has_control(std::uint64_t self, CallStatus* status) {
  return method<Leader>(self, status, [](Leader& h) { return h.has_control(); });
}
void tarnwick_teleop_ffi_fn_method_leaderhandle_hold_deadman(std::uint64_t self, std::int8_t held,
                                                             CallStatus* status) {
  // The flag crosses as an int8, and lift_bool turns it into a bool under the name held.
  method<Leader>(self, status, [&](Leader& h) { return h.hold_deadman(teleop::ffi::lift_bool(held, "held")); });
}
ByteBuffer tarnwick_teleop_ffi_fn_method_leaderhandle_observation(std::uint64_t self, CallStatus* status) {
  return method<Leader>(self, status, [](Leader& h) { return h.observation(); });
}
ByteBuffer tarnwick_teleop_ffi_fn_method_leaderhandle_peek(std::uint64_t self, CallStatus* status) {
  return method<Leader>(self, status, [](Leader& h) { return h.peek(); });
}
ByteBuffer tarnwick_teleop_ffi_fn_method_leaderhandle_peer_id(std::uint64_t self, CallStatus* status) {
  return method<Leader>(self, status, [](Leader& h) { return h.peer_id(); });
}
ByteBuffer tarnwick_teleop_ffi_fn_method_leaderhandle_perform_rpc(std::uint64_t self, ByteBuffer peer,
                                                                  ByteBuffer method_name, ByteBuffer payload,
                                                                  double timeout_s, CallStatus* status) {
  // All three buffers are wrapped up front; their contents are lifted only inside the lambda.
  ArgBuffer p(peer), m(method_name), d(payload);
  return method<Leader>(self, status, [&](Leader& h) {
    // Lifted into locals because function arguments are evaluated in unspecified order, while
    // these comma-separated declarators initialise left to right, fixing the order peer, method,
    // payload.
    const std::string to = p.lift_string("peer"), name = m.lift_string("method"), body = d.lift_string("payload");
    return h.perform_rpc(to, name, body, timeout_s);
  });
}
ByteBuffer tarnwick_teleop_ffi_fn_method_leaderhandle_poll_events(std::uint64_t self, CallStatus* status) {
  return method<Leader>(self, status, [](Leader& h) { return h.poll_events(); });
}
ByteBuffer tarnwick_teleop_ffi_fn_method_leaderhandle_quality(std::uint64_t self, CallStatus* status) {
  return method<Leader>(self, status, [](Leader& h) { return h.quality(); });
}
void tarnwick_teleop_ffi_fn_method_leaderhandle_release_control(std::uint64_t self, CallStatus* status) {
  method<Leader>(self, status, [](Leader& h) { h.release_control(); });
}
ByteBuffer tarnwick_teleop_ffi_fn_method_leaderhandle_remote_stats(std::uint64_t self, CallStatus* status) {
  return method<Leader>(self, status, [](Leader& h) { return h.remote_stats(); });
}
void tarnwick_teleop_ffi_fn_method_leaderhandle_request_episode(std::uint64_t self, ByteBuffer action,
                                                                ByteBuffer task, ByteBuffer success,
                                                                CallStatus* status) {
  ArgBuffer a(action), t(task), s(success);
  method<Leader>(self, status, [&](Leader& h) {
    // action and task are lifted here first; success, as the only lift left in the call's argument
    // list, comes last, so the declared order holds.
    const std::string act = a.lift_string("action"), what = t.lift_string("task");
    return h.request_episode(act, what, s.lift<std::optional<bool>>("success"));
  });
}
// Each getter of this shape takes nothing beyond the receiver and hands its result back as a
// ByteBuffer.
ByteBuffer tarnwick_teleop_ffi_fn_method_leaderhandle_robot_peer(std::uint64_t self, CallStatus* status) {
  return method<Leader>(self, status, [](Leader& h) { return h.robot_peer(); });
}
ByteBuffer tarnwick_teleop_ffi_fn_method_leaderhandle_robot_safe_state(std::uint64_t self, CallStatus* status) {
  return method<Leader>(self, status, [](Leader& h) { return h.robot_safe_state(); });
}
ByteBuffer tarnwick_teleop_ffi_fn_method_leaderhandle_schema(std::uint64_t self, CallStatus* status) {
  return method<Leader>(self, status, [](Leader& h) { return h.schema(); });
}
void tarnwick_teleop_ffi_fn_method_leaderhandle_send_action_chunk(std::uint64_t self, ByteBuffer rows,
                                                                  double row_dt_s, ByteBuffer in_reply_to,
                                                                  CallStatus* status) {
  ArgBuffer r(rows), i(in_reply_to);
  method<Leader>(self, status, [&](Leader& h) {
    // rows becomes a vector of maps from name to double before in_reply_to is lifted, since only
    // one lift remains among the call's arguments.
    const Rows lifted = r.lift<Rows>("rows");
    // in_reply_to lifts as an optional 64-bit number; row_dt_s passes through unlifted.
    return h.send_action_chunk(lifted, row_dt_s, i.lift<std::optional<std::uint64_t>>("in_reply_to"));
  });
}
void tarnwick_teleop_ffi_fn_method_leaderhandle_set_active_operator(std::uint64_t self, ByteBuffer identity,
                                                                    CallStatus* status) {
  ArgBuffer i(identity);
  // A single lift may sit inside the call, since there is no second argument to order against.
  method<Leader>(self, status, [&](Leader& h) { h.set_active_operator(i.lift_string("identity")); });
}
void tarnwick_teleop_ffi_fn_method_leaderhandle_start_episode(std::uint64_t self, ByteBuffer task, ByteBuffer id,
                                                              CallStatus* status) {
  ArgBuffer t(task), i(id);
  method<Leader>(self, status, [&](Leader& h) {
    // task is lifted before id for the same ordering reason as in perform_rpc; id is an optional
    // string.
    const std::string what = t.lift_string("task");
    return h.start_episode(what, i.lift<std::optional<std::string>>("id"));
  });
}
void tarnwick_teleop_ffi_fn_method_leaderhandle_start_recording(std::uint64_t self, ByteBuffer root,
                                                                CallStatus* status) {
  ArgBuffer r(root);
  // root is lifted as a string, and the lambda returns start_recording's result to method.
  method<Leader>(self, status, [&](Leader& h) { return h.start_recording(r.lift_string("root")); });
}
ByteBuffer tarnwick_teleop_ffi_fn_method_leaderhandle_stats(std::uint64_t self, CallStatus* status) {
  return method<Leader>(self, status, [](Leader& h) { return h.stats(); });
}
// stop_recording discards any result, unlike start_recording above.
void tarnwick_teleop_ffi_fn_method_leaderhandle_stop_recording(std::uint64_t self, CallStatus* status) {
  method<Leader>(self, status, [](Leader& h) { h.stop_recording(); });
}
// now_us passes unchanged to tick.
ByteBuffer tarnwick_teleop_ffi_fn_method_leaderhandle_tick(std::uint64_t self, std::uint64_t now_us,
                                                           CallStatus* status) {
  return method<Leader>(self, status, [&](Leader& h) { return h.tick(now_us); });
}
ByteBuffer tarnwick_teleop_ffi_fn_method_leaderhandle_ticks(std::uint64_t self, std::uint32_t hz, std::uint64_t n,
                                                            CallStatus* status) {
  // hz and n pass unchanged; lifting is only needed for buffer arguments.
  return method<Leader>(self, status, [&](Leader& h) { return h.ticks(hz, n); });
}

}  // extern "C"
