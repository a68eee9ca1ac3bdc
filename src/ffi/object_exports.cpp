// The library's objects as host handles, their constructors, and the free
// functions.
#include "binding/follower_handle.hpp"
#include "binding/leader_handle.hpp"
#include "binding/recorder_handle.hpp"
#include "binding/rest.hpp"
#include "binding/session.hpp"
#include "binding/settings_check.hpp"
#include "ffi/call.hpp"
#include "ffi/callbacks.hpp"
#include "ffi/exports.hpp"
#include "ffi/objects.hpp"
#include "ffi/records.hpp"

using teleop::ffi::ArgBuffer;
using teleop::ffi::call;
using teleop::ffi::method;
using Recorder = teleop::binding::RecorderHandle;

namespace {

// Clone and free check the handle as a method's receiver does, so a 0 from a
// failed constructor is an error, not a dereference.
template <class T>
std::uint64_t clone_export(std::uint64_t handle, CallStatus* status) {
  // call runs the body and reports through status; object_at is evaluated first, so a handle of
  // another kind fails before any count is added.
  return call(status, [&] {
    (void)teleop::ffi::object_at<T>(handle);
    teleop::ffi::clone_object(handle);
    // The same number is returned, not a new one; each clone adds a count that needs its own free.
    return handle;
  });
}

template <class T>
void free_export(std::uint64_t handle, CallStatus* status) {
  // Freeing goes through the same Receiver adoption that methods use for self, so it drops one
  // reference, as a method call consumes one.
  call(status, [&] {
    teleop::ffi::Receiver<T> last;
    (void)last.take(handle);  // released when the call ends
  });
}

// A session object over a host callback object: config, settings, then the
// host handle, lifted in that order; the handle is taken over first so that
// it goes back to the host also when an argument before it fails.
// Settings that cannot run are refused (the declared error, handle 0) once
// every argument is lifted, before the object exists.
template <class Handle, class Settings, auto Lift, class Check>
std::uint64_t construct(ByteBuffer config, ByteBuffer settings, std::uint64_t host, std::string_view host_name,
                        CallStatus* status, Check check) {
  // The buffers are wrapped before call starts, so they outlive every lift attempt inside it.
  ArgBuffer config_arg(config), settings_arg(settings);
  teleop::ffi::HostArg<Lift> host_arg(host);
  // The return type is spelled out because the two returns differ, an unexpected error and a plain
  // handle, and a deduced lambda return type needs them to agree.
  return call(status, [&]() -> std::expected<std::uint64_t, teleop::binding::TeleopError> {
    auto cfg = config_arg.lift<teleop::binding::SessionConfig>("config");
    auto set = settings_arg.lift<Settings>("settings");
    // host_name labels the host argument, driver or source for the two constructors here.
    auto callbacks = host_arg.lift(host_name);
    // The checker's error is moved into the unexpected result unchanged, so the host receives the
    // checker's own error.
    if (auto checked = check(set); !checked) return std::unexpected(std::move(checked.error()));
    // The lifted values are moved into the new object and not used afterwards; make_object's
    // 64-bit handle converts into the expected result.
    return teleop::ffi::make_object<Handle>(std::move(cfg), std::move(set), std::move(callbacks));
  });
}

}  // namespace

extern "C" {

// Each kind has its own clone and free export, so the export called fixes the kind that
// clone_export and free_export check against.
std::uint64_t tarnwick_teleop_ffi_fn_clone_followerhandle(std::uint64_t handle, CallStatus* status) {
  return clone_export<teleop::binding::FollowerHandle>(handle, status);
}
std::uint64_t tarnwick_teleop_ffi_fn_clone_leaderhandle(std::uint64_t handle, CallStatus* status) {
  return clone_export<teleop::binding::LeaderHandle>(handle, status);
}
std::uint64_t tarnwick_teleop_ffi_fn_clone_recorderhandle(std::uint64_t handle, CallStatus* status) {
  return clone_export<teleop::binding::RecorderHandle>(handle, status);
}
void tarnwick_teleop_ffi_fn_free_followerhandle(std::uint64_t handle, CallStatus* status) {
  free_export<teleop::binding::FollowerHandle>(handle, status);
}
void tarnwick_teleop_ffi_fn_free_leaderhandle(std::uint64_t handle, CallStatus* status) {
  free_export<teleop::binding::LeaderHandle>(handle, status);
}
void tarnwick_teleop_ffi_fn_free_recorderhandle(std::uint64_t handle, CallStatus* status) {
  free_export<teleop::binding::RecorderHandle>(handle, status);
}

std::uint64_t tarnwick_teleop_ffi_fn_constructor_followerhandle_new(ByteBuffer config, ByteBuffer settings,
                                                                   std::uint64_t driver, CallStatus* status) {
  // The follower's driver is lifted as arm callbacks, and its settings must pass
  // check_follower_settings.
  return construct<teleop::binding::FollowerHandle, teleop::binding::FollowerSettings, teleop::ffi::lift_arm_callbacks>(
      config, settings, driver, "driver", status, [](const teleop::binding::FollowerSettings& s) {
        return teleop::binding::check_follower_settings(s);
      });
}

std::uint64_t tarnwick_teleop_ffi_fn_constructor_leaderhandle_new(ByteBuffer config, ByteBuffer settings,
                                                                 std::uint64_t source, CallStatus* status) {
  // The leader's check returns an empty expected in every case, so any LeaderSettings that lifts
  // is accepted.
  return construct<teleop::binding::LeaderHandle, teleop::binding::LeaderSettings,
                   teleop::ffi::lift_operator_callbacks>(
      config, settings, source, "source", status,
      [](const teleop::binding::LeaderSettings&) -> std::expected<void, teleop::binding::TeleopError> { return {}; });
}

// The recorder has no host callback object and no settings check, so it skips construct and lifts
// only config and settings.
std::uint64_t tarnwick_teleop_ffi_fn_constructor_recorderhandle_new(ByteBuffer config, ByteBuffer settings,
                                                                   CallStatus* status) {
  ArgBuffer config_arg(config), settings_arg(settings);
  // Here the lambda's single return lets its type be deduced from make_object.
  return call(status, [&] {
    auto cfg = config_arg.lift<teleop::binding::SessionConfig>("config");
    auto set = settings_arg.lift<teleop::binding::RecorderSettings>("settings");
    return teleop::ffi::make_object<teleop::binding::RecorderHandle>(std::move(cfg), std::move(set));
  });
}

ByteBuffer tarnwick_teleop_ffi_fn_func_create_room(ByteBuffer token, ByteBuffer base, double timeout_s,
                                                   CallStatus* status) {
  ArgBuffer t(token), b(base);
  return call(status, [&] {
    // Lifted into locals in declared order before create_room is called, as the other free
    // functions below do; timeout_s passes unchanged.
    const std::string tok = t.lift_string("token"), url = b.lift_string("base");
    return teleop::binding::create_room(tok, url, timeout_s);
  });
}
ByteBuffer tarnwick_teleop_ffi_fn_func_start_cloud_recording(ByteBuffer token, ByteBuffer base, ByteBuffer room_id,
                                                             ByteBuffer dataset_json, double timeout_s,
                                                             CallStatus* status) {
  ArgBuffer t(token), b(base), r(room_id), d(dataset_json);
  return call(status, [&] {
    // Four strings lift in the order token, base, room_id, dataset_json, left to right in one
    // declaration.
    const std::string tok = t.lift_string("token"), url = b.lift_string("base"), room = r.lift_string("room_id"),
                      dataset = d.lift_string("dataset_json");
    return teleop::binding::start_cloud_recording(tok, url, room, dataset, timeout_s);
  });
}
ByteBuffer tarnwick_teleop_ffi_fn_func_end_cloud_recording(ByteBuffer token, ByteBuffer base, ByteBuffer room_id,
                                                           double timeout_s, CallStatus* status) {
  ArgBuffer t(token), b(base), r(room_id);
  return call(status, [&] {
    const std::string tok = t.lift_string("token"), url = b.lift_string("base"), room = r.lift_string("room_id");
    // Same shape as start_cloud_recording without the dataset argument.
    return teleop::binding::end_cloud_recording(tok, url, room, timeout_s);
  });
}
ByteBuffer tarnwick_teleop_ffi_fn_func_start_conversion(ByteBuffer token, ByteBuffer base, ByteBuffer recording_id,
                                                        ByteBuffer dataset_json, double timeout_s, CallStatus* status) {
  ArgBuffer t(token), b(base), r(recording_id), d(dataset_json);
  return call(status, [&] {
    const std::string tok = t.lift_string("token"), url = b.lift_string("base"),
                      rec = r.lift_string("recording_id"), dataset = d.lift_string("dataset_json");
    // Takes a recording id rather than a room id; otherwise shaped like start_cloud_recording.
    return teleop::binding::start_conversion(tok, url, rec, dataset, timeout_s);
  });
}
ByteBuffer tarnwick_teleop_ffi_fn_func_list_conversions(ByteBuffer token, ByteBuffer base, ByteBuffer recording_id,
                                                        double timeout_s, CallStatus* status) {
  ArgBuffer t(token), b(base), r(recording_id);
  return call(status, [&] {
    const std::string tok = t.lift_string("token"), url = b.lift_string("base"),
                      rec = r.lift_string("recording_id");
    // list_conversions needs only token, base and recording_id besides the timeout.
    return teleop::binding::list_conversions(tok, url, rec, timeout_s);
  });
}
void tarnwick_teleop_ffi_fn_func_reset_loopback(ByteBuffer meeting_id, CallStatus* status) {
  ArgBuffer m(meeting_id);
  // meeting_id is the only buffer, so it may be lifted inside the call's argument list.
  call(status, [&] { teleop::binding::reset_loopback(m.lift_string("meeting_id")); });
}
void tarnwick_teleop_ffi_fn_func_damage_loopback(ByteBuffer meeting_id, std::uint32_t drop_every,
                                                 std::uint32_t dup_every, std::uint32_t reorder_every,
                                                 CallStatus* status) {
  ArgBuffer m(meeting_id);
  call(status, [&] {
    // drop_every, dup_every and reorder_every pass as plain 32-bit values after meeting_id is
    // lifted.
    teleop::binding::damage_loopback(m.lift_string("meeting_id"), drop_every, dup_every, reorder_every);
  });
}

// ---- RecorderHandle

void tarnwick_teleop_ffi_fn_method_recorderhandle_close(std::uint64_t self, ByteBuffer reason, CallStatus* status) {
  ArgBuffer r(reason);
  // reason lifts as a string; close returns nothing to the host.
  method<Recorder>(self, status, [&](Recorder& h) { h.close(r.lift_string("reason")); });
}
void tarnwick_teleop_ffi_fn_method_recorderhandle_connect(std::uint64_t self, CallStatus* status) {
  // The lambda returns connect's result to method, as Leader connect does.
  method<Recorder>(self, status, [](Recorder& h) { return h.connect(); });
}
ByteBuffer tarnwick_teleop_ffi_fn_method_recorderhandle_descriptor_json(std::uint64_t self, CallStatus* status) {
  return method<Recorder>(self, status, [](Recorder& h) { return h.descriptor_json(); });
}
// idle_seconds is the only Recorder result returned as a double.
double tarnwick_teleop_ffi_fn_method_recorderhandle_idle_seconds(std::uint64_t self, CallStatus* status) {
  return method<Recorder>(self, status, [](Recorder& h) { return h.idle_seconds(); });
}
void tarnwick_teleop_ffi_fn_method_recorderhandle_pump(std::uint64_t self, CallStatus* status) {
  // pump takes no argument and, like connect, hands its result to method.
  method<Recorder>(self, status, [](Recorder& h) { return h.pump(); });
}
void tarnwick_teleop_ffi_fn_method_recorderhandle_run(std::uint64_t self, std::uint32_t hz, std::uint64_t n,
                                                      CallStatus* status) {
  // run takes hz and n unchanged and returns nothing to the host.
  method<Recorder>(self, status, [&](Recorder& h) { return h.run(hz, n); });
}
ByteBuffer tarnwick_teleop_ffi_fn_method_recorderhandle_safety_json(std::uint64_t self, CallStatus* status) {
  return method<Recorder>(self, status, [](Recorder& h) { return h.safety_json(); });
}
ByteBuffer tarnwick_teleop_ffi_fn_method_recorderhandle_session_dir(std::uint64_t self, CallStatus* status) {
  return method<Recorder>(self, status, [](Recorder& h) { return h.session_dir(); });
}
ByteBuffer tarnwick_teleop_ffi_fn_method_recorderhandle_session_id(std::uint64_t self, CallStatus* status) {
  return method<Recorder>(self, status, [](Recorder& h) { return h.session_id(); });
}
ByteBuffer tarnwick_teleop_ffi_fn_method_recorderhandle_state(std::uint64_t self, CallStatus* status) {
  return method<Recorder>(self, status, [](Recorder& h) { return h.state(); });
}
ByteBuffer tarnwick_teleop_ffi_fn_method_recorderhandle_stats(std::uint64_t self, CallStatus* status) {
  return method<Recorder>(self, status, [](Recorder& h) { return h.stats(); });
}
ByteBuffer tarnwick_teleop_ffi_fn_method_recorderhandle_take_closed_episodes(std::uint64_t self, CallStatus* status) {
  // Returned as a ByteBuffer like the other Recorder getters above.
  return method<Recorder>(self, status, [](Recorder& h) { return h.take_closed_episodes(); });
}

}  // extern "C"
