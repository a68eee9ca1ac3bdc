// The callback tables' registration and the exports that call a host object
// through its own table.
#include <fmt/format.h>

#include "binding/teleop_error.hpp"
#include "ffi/call.hpp"
#include "ffi/callbacks.hpp"
#include "ffi/exports.hpp"
#include "ffi/records.hpp"

using teleop::ffi::ArgBuffer;
using teleop::ffi::call;
using teleop::ffi::lift_arm_callbacks;
using teleop::ffi::lift_cloud_hooks;
using teleop::ffi::lift_operator_callbacks;
using teleop::ffi::lift_rpc_callback;

namespace {

// The receiver of a host object's method export.
constexpr std::string_view kSelf = "self";

// Records an unexpected failure whose message says no library-side object of the named interface
// exists, then returns a zeroed value. The clone and free exports below use it and never read
// their handle.
template <class R>
R no_library_side(CallStatus* status, std::string_view interface) {
  teleop::ffi::fail(status, teleop::ffi::kUnexpected, fmt::format("no library-side {} exists", interface));
  return R{};
}

}  // namespace

extern "C" {

// Stores the host's ArmCallbacks table; every proxy call reads it, and table_or_fail throws until
// it is set. The pointer is kept as given, so the table must outlive every call. The three
// registrations below work the same way.
void tarnwick_teleop_ffi_fn_init_callback_vtable_armcallbacks(const ArmCallbacksTable* table) {
  teleop::ffi::register_table(table);
}
void tarnwick_teleop_ffi_fn_init_callback_vtable_operatorcallbacks(const OperatorCallbacksTable* table) {
  teleop::ffi::register_table(table);
}
void tarnwick_teleop_ffi_fn_init_callback_vtable_rpccallback(const RpcCallbackTable* table) {
  teleop::ffi::register_table(table);
}
void tarnwick_teleop_ffi_fn_init_callback_vtable_cloudhooks(const CloudHooksTable* table) {
  teleop::ffi::register_table(table);
}

// The handle is unnamed and never read; the status always gets kUnexpected and the result is 0.
// The other three clones do the same.
std::uint64_t tarnwick_teleop_ffi_fn_clone_armcallbacks(std::uint64_t, CallStatus* status) {
  return no_library_side<std::uint64_t>(status, "ArmCallbacks");
}
std::uint64_t tarnwick_teleop_ffi_fn_clone_operatorcallbacks(std::uint64_t, CallStatus* status) {
  return no_library_side<std::uint64_t>(status, "OperatorCallbacks");
}
std::uint64_t tarnwick_teleop_ffi_fn_clone_rpccallback(std::uint64_t, CallStatus* status) {
  return no_library_side<std::uint64_t>(status, "RpcCallback");
}
std::uint64_t tarnwick_teleop_ffi_fn_clone_cloudhooks(std::uint64_t, CallStatus* status) {
  return no_library_side<std::uint64_t>(status, "CloudHooks");
}
// Like the clones, each free only writes the failure into the status.
void tarnwick_teleop_ffi_fn_free_armcallbacks(std::uint64_t, CallStatus* status) {
  no_library_side<int>(status, "ArmCallbacks");
}
void tarnwick_teleop_ffi_fn_free_operatorcallbacks(std::uint64_t, CallStatus* status) {
  no_library_side<int>(status, "OperatorCallbacks");
}
void tarnwick_teleop_ffi_fn_free_rpccallback(std::uint64_t, CallStatus* status) {
  no_library_side<int>(status, "RpcCallback");
}
void tarnwick_teleop_ffi_fn_free_cloudhooks(std::uint64_t, CallStatus* status) {
  no_library_side<int>(status, "CloudHooks");
}

// Wraps the host handle in a proxy and calls the host's own descriptor through its table; call
// lowers the result to a buffer. An even handle fails with a LiftError naming self. The temporary
// proxy's destructor hands the handle to the table's free when the call ends, so each method
// export consumes one host reference.
ByteBuffer tarnwick_teleop_ffi_fn_method_armcallbacks_descriptor(std::uint64_t handle, CallStatus* status) {
  return call(status, [&] { return lift_arm_callbacks(handle, kSelf)->descriptor(); });
}
ByteBuffer tarnwick_teleop_ffi_fn_method_armcallbacks_limits(std::uint64_t handle, CallStatus* status) {
  return call(status, [&] { return lift_arm_callbacks(handle, kSelf)->limits(); });
}
ByteBuffer tarnwick_teleop_ffi_fn_method_armcallbacks_read_joints(std::uint64_t handle, CallStatus* status) {
  return call(status, [&] { return lift_arm_callbacks(handle, kSelf)->read_joints(); });
}
ByteBuffer tarnwick_teleop_ffi_fn_method_armcallbacks_read_images(std::uint64_t handle, CallStatus* status) {
  return call(status, [&] { return lift_arm_callbacks(handle, kSelf)->read_images(); });
}
void tarnwick_teleop_ffi_fn_method_armcallbacks_write_joints(std::uint64_t handle, ByteBuffer joints,
                                                             CallStatus* status) {
  // Adopted before call, so the joints buffer is freed even when the handle is refused.
  ArgBuffer arg(joints);
  call(status, [&] {
    auto self = lift_arm_callbacks(handle, kSelf);
    // write_joints returns expected<void>, so call reports its TeleopError as the declared error.
    return self->write_joints(arg.lift<std::map<std::string, double>>("joints"));
  });
}
ByteBuffer tarnwick_teleop_ffi_fn_method_armcallbacks_telemetry(std::uint64_t handle, CallStatus* status) {
  return call(status, [&] { return lift_arm_callbacks(handle, kSelf)->telemetry(); });
}
void tarnwick_teleop_ffi_fn_method_armcallbacks_torque_enable(std::uint64_t handle, std::int8_t on,
                                                              CallStatus* status) {
  call(status, [&] {
    auto self = lift_arm_callbacks(handle, kSelf);
    // lift_bool refuses any byte but 0 or 1 before the host method runs.
    return self->torque_enable(teleop::ffi::lift_bool(on, "on"));
  });
}
void tarnwick_teleop_ffi_fn_method_armcallbacks_connect(std::uint64_t handle, CallStatus* status) {
  call(status, [&] { return lift_arm_callbacks(handle, kSelf)->connect(); });
}
void tarnwick_teleop_ffi_fn_method_armcallbacks_disconnect(std::uint64_t handle, CallStatus* status) {
  // disconnect declares no error and returns nothing; a host failure reaches call only as an
  // exception.
  call(status, [&] { lift_arm_callbacks(handle, kSelf)->disconnect(); });
}
ByteBuffer tarnwick_teleop_ffi_fn_method_operatorcallbacks_descriptor(std::uint64_t handle, CallStatus* status) {
  return call(status, [&] { return lift_operator_callbacks(handle, kSelf)->descriptor(); });
}
ByteBuffer tarnwick_teleop_ffi_fn_method_operatorcallbacks_read_joints(std::uint64_t handle, CallStatus* status) {
  return call(status, [&] { return lift_operator_callbacks(handle, kSelf)->read_joints(); });
}
ByteBuffer tarnwick_teleop_ffi_fn_method_rpccallback_call(std::uint64_t handle, ByteBuffer method, ByteBuffer payload,
                                                          CallStatus* status) {
  // Both buffers are adopted before anything can fail, so each is freed on every path.
  ArgBuffer m(method);
  ArgBuffer p(payload);
  return call(status, [&] {
    auto self = lift_rpc_callback(handle, kSelf);
    // The method is lifted before the payload; a failure in either ends the call before the host
    // is reached.
    std::string method_text = m.lift_string("method");
    std::string payload_text = p.lift_string("payload");
    return self->call(method_text, payload_text);
  });
}
// start and stop declare TeleopError, so a host refusal comes back as the declared error.
void tarnwick_teleop_ffi_fn_method_cloudhooks_start(std::uint64_t handle, CallStatus* status) {
  call(status, [&] { return lift_cloud_hooks(handle, kSelf)->start(); });
}
void tarnwick_teleop_ffi_fn_method_cloudhooks_stop(std::uint64_t handle, CallStatus* status) {
  call(status, [&] { return lift_cloud_hooks(handle, kSelf)->stop(); });
}

}  // extern "C"
