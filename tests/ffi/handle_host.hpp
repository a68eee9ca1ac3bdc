/*
 * Lets the tests act as the host language. register_handle_host installs static callback tables
 * whose C functions look up a handle in one process-wide HandleHost and forward to a simulated arm
 * or operator. A test mints handles with add_arm or add_operator and hands them to the library.
 * Each call the library makes to a free slot raises that handle's count, which freed reads back.
 * answer lowers results into the out buffer and declared errors into the CallStatus.
 */
#pragma once
// A C++ host behind the binding's callback tables for the object exports'
// tests: every arm or operator handle is a simulated device of its own, RPC
// handlers answer with their payload, and every handle given back through
// slot 0 is counted.
#include <map>
#include <memory>
#include <expected>
#include <mutex>
#include <string>
#include <type_traits>

#include "ffi/buffer.hpp"
#include "ffi/callbacks.hpp"
#include "ffi/codec.hpp"
#include "ffi/exports.hpp"
#include "ffi/records.hpp"
#include "sim/host_arm.hpp"
#include "sim/operator.hpp"

namespace teleop::ffi::testing {

struct HandleHost {
  std::mutex mu;
  std::map<std::uint64_t, std::shared_ptr<sim::SimHostArm>> arms;
  std::map<std::uint64_t, std::shared_ptr<sim::SimOperator>> operators;
  std::map<std::uint64_t, int> frees;
  std::uint64_t next = 1;  // odd values only: the library refuses even ones

  static HandleHost& get() {
    static HandleHost h;
    return h;
  }
  std::uint64_t new_handle() {
    std::lock_guard g(mu);
    // Stepping by two from 1 keeps every handle odd: the first is 3, then 5, then 7.
    next += 2;
    return next;
  }
  std::uint64_t add_arm(std::shared_ptr<sim::SimHostArm> arm) {
    // new_handle takes and releases mu itself, so the lock is taken here only after it returns;
    // holding it across that call would deadlock on the non-recursive mutex.
    const std::uint64_t h = new_handle();
    std::lock_guard g(mu);
    arms[h] = std::move(arm);
    return h;
  }
  std::uint64_t add_operator(std::shared_ptr<sim::SimOperator> op) {
    const std::uint64_t h = new_handle();
    std::lock_guard g(mu);
    operators[h] = std::move(op);
    return h;
  }
  std::shared_ptr<sim::SimHostArm> arm(std::uint64_t h) {
    std::lock_guard g(mu);
    // at() throws std::out_of_range for a handle never added, which includes those minted by
    // hh_clone.
    return arms.at(h);
  }
  std::shared_ptr<sim::SimOperator> op(std::uint64_t h) {
    std::lock_guard g(mu);
    return operators.at(h);
  }
  int freed(std::uint64_t h) {
    std::lock_guard g(mu);
    // operator[] inserts a zero for an unseen handle, so a handle that was never freed reads as 0.
    return frees[h];
  }
};

template <class T>
void answer(ByteBuffer* r, CallStatus* s, const std::expected<T, binding::TeleopError>& v) {
  // On success the status is left untouched, so the caller's status must start at code 0, as
  // fresh_status gives; a void result writes nothing to the buffer.
  if (v) {
    if constexpr (!std::is_void_v<T>) *r = lower(*v);
  } else {
    s->code = kDeclaredError;
    s->error_buf = lower(v.error());
  }
}

extern "C" {
// Only counts: the object stays in its map, so a test can still reach it after the library has let
// go.
inline void hh_free(std::uint64_t h) {
  std::lock_guard g(HandleHost::get().mu);
  ++HandleHost::get().frees[h];
}
// Ignores the source handle and mints a fresh odd one that is entered in neither map.
inline std::uint64_t hh_clone(std::uint64_t) { return HandleHost::get().new_handle(); }
inline void hh_descriptor(std::uint64_t h, ByteBuffer* r, CallStatus*) {
  *r = lower(HandleHost::get().arm(h)->descriptor());
}
inline void hh_limits(std::uint64_t h, ByteBuffer* r, CallStatus*) { *r = lower(HandleHost::get().arm(h)->limits()); }
inline void hh_read_joints(std::uint64_t h, ByteBuffer* r, CallStatus* s) {
  answer(r, s, HandleHost::get().arm(h)->read_joints());
}
inline void hh_read_images(std::uint64_t h, ByteBuffer* r, CallStatus*) {
  *r = lower(HandleHost::get().arm(h)->read_images());
}
inline void hh_write_joints(std::uint64_t h, ByteBuffer joints, ByteBuffer* r, CallStatus* s) {
  answer(r, s, HandleHost::get().arm(h)->write_joints(lift<std::map<std::string, double>>(joints)));
}
inline void hh_telemetry(std::uint64_t h, ByteBuffer* r, CallStatus*) {
  *r = lower(HandleHost::get().arm(h)->telemetry());
}
inline void hh_torque(std::uint64_t h, std::int8_t on, ByteBuffer* r, CallStatus* s) {
  // Only the byte 1 turns torque on; 0 and any other value turn it off.
  answer(r, s, HandleHost::get().arm(h)->torque_enable(on == 1));
}
inline void hh_connect(std::uint64_t h, ByteBuffer* r, CallStatus* s) {
  answer(r, s, HandleHost::get().arm(h)->connect());
}
inline void hh_disconnect(std::uint64_t h, ByteBuffer*, CallStatus*) { HandleHost::get().arm(h)->disconnect(); }
inline void hh_op_descriptor(std::uint64_t h, ByteBuffer* r, CallStatus*) {
  *r = lower(HandleHost::get().op(h)->descriptor());
}
inline void hh_op_read(std::uint64_t h, ByteBuffer* r, CallStatus* s) {
  answer(r, s, HandleHost::get().op(h)->read_joints());
}
inline void hh_rpc(std::uint64_t, ByteBuffer method, ByteBuffer payload, ByteBuffer* r, CallStatus*) {
  // The method buffer is owned here and freed; ownership of payload passes straight to the out
  // buffer, so it is not freed.
  free_buffer(method);
  *r = payload;  // the answer is the request
}
inline void hh_hook(std::uint64_t, ByteBuffer*, CallStatus*) {}
}

inline void register_handle_host() {
  // These are static because the library keeps their addresses after this call returns. The
  // initializers are positional, so each function must sit in the order of the table struct's
  // members.
  static const ArmCallbacksTable arm{hh_free,        hh_clone,        hh_descriptor, hh_limits,
                                     hh_read_joints, hh_read_images,  hh_write_joints, hh_telemetry,
                                     hh_torque,      hh_connect,      hh_disconnect};
  static const OperatorCallbacksTable op{hh_free, hh_clone, hh_op_descriptor, hh_op_read};
  static const RpcCallbackTable rpc{hh_free, hh_clone, hh_rpc};
  static const CloudHooksTable hooks{hh_free, hh_clone, hh_hook, hh_hook};
  tarnwick_teleop_ffi_fn_init_callback_vtable_armcallbacks(&arm);
  tarnwick_teleop_ffi_fn_init_callback_vtable_operatorcallbacks(&op);
  tarnwick_teleop_ffi_fn_init_callback_vtable_rpccallback(&rpc);
  tarnwick_teleop_ffi_fn_init_callback_vtable_cloudhooks(&hooks);
}

inline std::string take(ByteBuffer b) {
  std::string s(b.data ? reinterpret_cast<const char*>(b.data) : "", b.length);
  // The bytes are copied out before the buffer is freed, so the string does not depend on the
  // released memory.
  free_buffer(b);
  return s;
}

inline CallStatus fresh_status() { return CallStatus{0, empty_buffer()}; }

}  // namespace teleop::ffi::testing
