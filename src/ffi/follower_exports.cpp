// FollowerHandle's methods: each consumes the receiver's reference, lifts
// its arguments in declared order and forwards to the handle operation of
// the same name.
#include "binding/follower_handle.hpp"
#include "ffi/call.hpp"
#include "ffi/callbacks.hpp"
#include "ffi/enums.hpp"
#include "ffi/exports.hpp"
#include "ffi/method_exports.hpp"
#include "ffi/objects.hpp"
#include "ffi/records.hpp"

using teleop::ffi::ArgBuffer;
using teleop::ffi::method;
using Follower = teleop::binding::FollowerHandle;

extern "C" {

// Every export here hands its receiver handle and the status to method, which supplies the
// Follower the lambda works on.
ByteBuffer tarnwick_teleop_ffi_fn_method_followerhandle_active_operator(std::uint64_t self, CallStatus* status) {
  return method<Follower>(self, status, [](Follower& h) { return h.active_operator(); });
}
// Void methods just call the operation; method has no value to return.
void tarnwick_teleop_ffi_fn_method_followerhandle_arm(std::uint64_t self, CallStatus* status) {
  method<Follower>(self, status, [](Follower& h) { h.arm(); });
}
void tarnwick_teleop_ffi_fn_method_followerhandle_clear_estop(std::uint64_t self, CallStatus* status) {
  method<Follower>(self, status, [](Follower& h) { h.clear_estop(); });
}
ByteBuffer tarnwick_teleop_ffi_fn_method_followerhandle_cloud_recording_id(std::uint64_t self, CallStatus* status) {
  return method<Follower>(self, status, [](Follower& h) { return h.cloud_recording_id(); });
}
ByteBuffer tarnwick_teleop_ffi_fn_method_followerhandle_cloud_state(std::uint64_t self, CallStatus* status) {
  return method<Follower>(self, status, [](Follower& h) { return h.cloud_state(); });
}
void tarnwick_teleop_ffi_fn_method_followerhandle_connect(std::uint64_t self, CallStatus* status) {
  // Whatever connect returns, this export yields nothing to the host.
  method<Follower>(self, status, [](Follower& h) { return h.connect(); });
}
void tarnwick_teleop_ffi_fn_method_followerhandle_disconnect(std::uint64_t self, CallStatus* status) {
  method<Follower>(self, status, [](Follower& h) { h.disconnect(); });
}
// success is a ByteBuffer because it carries an optional bool, not a plain flag.
void tarnwick_teleop_ffi_fn_method_followerhandle_end_episode(std::uint64_t self, ByteBuffer success,
                                                              CallStatus* status) {
  // Constructed outside the lambda, so the argument wrapper exists whether or not the receiver is
  // accepted and the lambda runs.
  ArgBuffer s(success);
  method<Follower>(self, status,
                   [&](Follower& h) { h.end_episode(s.lift<std::optional<bool>>("success")); });
}
void tarnwick_teleop_ffi_fn_method_followerhandle_estop(std::uint64_t self, ByteBuffer source, CallStatus* status) {
  ArgBuffer s(source);
  // The string given to each lift labels the argument being lifted.
  method<Follower>(self, status, [&](Follower& h) { h.estop(s.lift_string("source")); });
}
// Handle-valued results cross as plain 64-bit integers.
std::uint64_t tarnwick_teleop_ffi_fn_method_followerhandle_frame_handle(std::uint64_t self, CallStatus* status) {
  return method<Follower>(self, status, [](Follower& h) { return h.frame_handle(); });
}
ByteBuffer tarnwick_teleop_ffi_fn_method_followerhandle_last_rows(std::uint64_t self, CallStatus* status) {
  return method<Follower>(self, status, [](Follower& h) { return h.last_rows(); });
}
ByteBuffer tarnwick_teleop_ffi_fn_method_followerhandle_lease(std::uint64_t self, CallStatus* status) {
  return method<Follower>(self, status, [](Follower& h) { return h.lease(); });
}
ByteBuffer tarnwick_teleop_ffi_fn_method_followerhandle_lease_holder(std::uint64_t self, CallStatus* status) {
  return method<Follower>(self, status, [](Follower& h) { return h.lease_holder(); });
}
ByteBuffer tarnwick_teleop_ffi_fn_method_followerhandle_metrics(std::uint64_t self, CallStatus* status) {
  return method<Follower>(self, status, [](Follower& h) { return h.metrics(); });
}
// A timestamp is returned directly as an integer, not as a buffer.
std::uint64_t tarnwick_teleop_ffi_fn_method_followerhandle_now_capture_us(std::uint64_t self, CallStatus* status) {
  return method<Follower>(self, status, [](Follower& h) { return h.now_capture_us(); });
}
ByteBuffer tarnwick_teleop_ffi_fn_method_followerhandle_observation(std::uint64_t self, CallStatus* status) {
  return method<Follower>(self, status, [](Follower& h) { return h.observation(); });
}
ByteBuffer tarnwick_teleop_ffi_fn_method_followerhandle_perform_rpc(std::uint64_t self, ByteBuffer peer,
                                                                    ByteBuffer method_name, ByteBuffer payload,
                                                                    double timeout_s, CallStatus* status) {
  // Each buffer gets its own wrapper before the receiver is used.
  ArgBuffer p(peer), m(method_name), d(payload);
  return method<Follower>(self, status, [&](Follower& h) {
    // The three lifts sit in one declaration, whose declarators are initialized left to right, so
    // peer, method and payload are lifted in declared order; a failure names the first bad one.
    const std::string to = p.lift_string("peer"), name = m.lift_string("method"), body = d.lift_string("payload");
    // timeout_s is passed through unchanged, with no lift.
    return h.perform_rpc(to, name, body, timeout_s);
  });
}
ByteBuffer tarnwick_teleop_ffi_fn_method_followerhandle_poll_events(std::uint64_t self, CallStatus* status) {
  return method<Follower>(self, status, [](Follower& h) { return h.poll_events(); });
}
void tarnwick_teleop_ffi_fn_method_followerhandle_push_frame(std::uint64_t self, ByteBuffer frame,
                                                             CallStatus* status) {
  ArgBuffer f(frame);
  // The frame is lifted as a whole PushedFrame record, not as a string.
  method<Follower>(self, status, [&](Follower& h) { h.push_frame(f.lift<teleop::binding::PushedFrame>("frame")); });
}
ByteBuffer tarnwick_teleop_ffi_fn_method_followerhandle_reason(std::uint64_t self, CallStatus* status) {
  return method<Follower>(self, status, [](Follower& h) { return h.reason(); });
}
void tarnwick_teleop_ffi_fn_method_followerhandle_register_rpc(std::uint64_t self, ByteBuffer method_name,
                                                               std::uint64_t handler, CallStatus* status) {
  ArgBuffer m(method_name);
  method<Follower>(self, status, [&](Follower& h) {
    // Lifted into a local first because the order of function-argument evaluation is unspecified;
    // this keeps the name lifted before the handler, in declared order.
    std::string name = m.lift_string("method");
    // The handler arrives as a 64-bit handle and is lifted inside the lambda, after the receiver.
    h.register_rpc(std::move(name), teleop::ffi::lift_rpc_callback(handler, "handler"));
  });
}
ByteBuffer tarnwick_teleop_ffi_fn_method_followerhandle_session_id(std::uint64_t self, CallStatus* status) {
  return method<Follower>(self, status, [](Follower& h) { return h.session_id(); });
}
void tarnwick_teleop_ffi_fn_method_followerhandle_set_active_operator(std::uint64_t self, ByteBuffer identity,
                                                                      CallStatus* status) {
  ArgBuffer i(identity);
  method<Follower>(self, status, [&](Follower& h) { h.set_active_operator(i.lift_string("identity")); });
}
void tarnwick_teleop_ffi_fn_method_followerhandle_set_cloud_hooks(std::uint64_t self, std::uint64_t hooks,
                                                                  CallStatus* status) {
  // Like the handler in register_rpc, the hooks handle is only lifted once the receiver has been
  // reached.
  method<Follower>(self, status,
                   [&](Follower& h) { h.set_cloud_hooks(teleop::ffi::lift_cloud_hooks(hooks, "hooks")); });
}
ByteBuffer tarnwick_teleop_ffi_fn_method_followerhandle_start_episode(std::uint64_t self, ByteBuffer task,
                                                                      CallStatus* status) {
  ArgBuffer t(task);
  // The task string is lifted inside the lambda and its result returned as a buffer.
  return method<Follower>(self, status, [&](Follower& h) { return h.start_episode(t.lift_string("task")); });
}
void tarnwick_teleop_ffi_fn_method_followerhandle_start_recording(std::uint64_t self, ByteBuffer root,
                                                                  CallStatus* status) {
  ArgBuffer r(root);
  // The root path is lifted like any string argument.
  method<Follower>(self, status, [&](Follower& h) { return h.start_recording(r.lift_string("root")); });
}
ByteBuffer tarnwick_teleop_ffi_fn_method_followerhandle_state(std::uint64_t self, CallStatus* status) {
  return method<Follower>(self, status, [](Follower& h) { return h.state(); });
}
ByteBuffer tarnwick_teleop_ffi_fn_method_followerhandle_stats(std::uint64_t self, CallStatus* status) {
  return method<Follower>(self, status, [](Follower& h) { return h.stats(); });
}
void tarnwick_teleop_ffi_fn_method_followerhandle_stop_recording(std::uint64_t self, CallStatus* status) {
  method<Follower>(self, status, [](Follower& h) { h.stop_recording(); });
}
ByteBuffer tarnwick_teleop_ffi_fn_method_followerhandle_tick(std::uint64_t self, std::uint64_t now_us,
                                                             CallStatus* status) {
  // now_us is captured by reference and forwarded as given.
  return method<Follower>(self, status, [&](Follower& h) { return h.tick(now_us); });
}
ByteBuffer tarnwick_teleop_ffi_fn_method_followerhandle_ticks(std::uint64_t self, std::uint32_t hz, std::uint64_t n,
                                                              CallStatus* status) {
  // hz and n are forwarded together to ticks.
  return method<Follower>(self, status, [&](Follower& h) { return h.ticks(hz, n); });
}

}  // extern "C"
