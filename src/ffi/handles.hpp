#pragma once
// The library objects the binding interface hands out, as object kinds.
#include "binding/follower_handle.hpp"
#include "binding/recorder_handle.hpp"
#include "ffi/objects.hpp"

namespace teleop::ffi {
template <>
struct ObjectTraits<binding::FollowerHandle> {
  static constexpr ObjectKind kKind = ObjectKind::Follower;
  static constexpr std::string_view kName = "FollowerHandle";
};
template <>
struct ObjectTraits<binding::RecorderHandle> {
  static constexpr ObjectKind kKind = ObjectKind::Recorder;
  static constexpr std::string_view kName = "RecorderHandle";
};
}  // namespace teleop::ffi
