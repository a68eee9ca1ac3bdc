#pragma once
// Each record of the interface, its fields once, in declared order: lift,
// lower, the declaration table and the signature checksums all read them
// from here.
#include "binding/records.hpp"
#include "ffi/codec.hpp"
#include "ffi/enums.hpp"

namespace teleop::binding {

TELEOP_FFI_RECORD(SessionConfig, "SessionConfig") {
  v("meeting_id", r.meeting_id);
  v("token", r.token);
  v("name", r.name);
  v("signaling_base_url", r.signaling_base_url);
  v("robot_id", r.robot_id);
  v("loopback", r.loopback);
}

TELEOP_FFI_RECORD(PushedFrame, "PushedFrame") {
  v("label", r.label);
  v("data", r.data);
  v("width", r.width);
  v("height", r.height);
  v("format", r.format);
  v("captured_us_ago", r.captured_us_ago);
}

}  // namespace teleop::binding
