#pragma once
// The interface's enumerations. The handle layer keeps them with their
// serialised indices as values (counted from 1) and converts the runtime's
// own zero-based enums into them; here each gets its interface name and
// variant names.
#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "binding/recorder_handle.hpp"
#include "binding/records.hpp"
#include "ffi/codec.hpp"

namespace teleop::ffi {

// An enum whose values are the indices.
template <class E>
struct OneBased {
  static constexpr std::int32_t index(E e) { return static_cast<std::int32_t>(std::to_underlying(e)); }
  static constexpr E from_index(std::int32_t i) { return static_cast<E>(i); }
};

#define TELEOP_FFI_ENUM(Type, Name, ...)           \
  template <>                                      \
  struct EnumInfo<Type> : OneBased<Type> {         \
    static constexpr std::string_view name = Name; \
    static constexpr std::array variants{__VA_ARGS__}; \
  }

using std::string_view_literals::operator""sv;

TELEOP_FFI_ENUM(binding::PixelFormat, "PixelFormat", "Jpeg"sv, "I420"sv, "Rgb"sv, "Bgr"sv);
TELEOP_FFI_ENUM(binding::FailsafeActionFfi, "FailsafeActionFfi", "Hold"sv, "TorqueOff"sv);
TELEOP_FFI_ENUM(binding::SafeStateFfi, "SafeStateFfi", "Disconnected"sv, "Holding"sv, "Active"sv, "Estopped"sv,
                "TorqueOff"sv);
TELEOP_FFI_ENUM(binding::SafeStateReasonFfi, "SafeStateReasonFfi", "Starvation"sv, "Estop"sv, "LeaseLost"sv,
                "TransportLost"sv, "RobotFault"sv, "Manual"sv, "Stalled"sv);
TELEOP_FFI_ENUM(binding::SpaceFfi, "SpaceFfi", "Position"sv, "Velocity"sv, "Effort"sv);
TELEOP_FFI_ENUM(binding::UnitsFfi, "UnitsFfi", "Deg"sv, "Rad"sv, "Meters"sv, "Normalized"sv);
TELEOP_FFI_ENUM(binding::CloudRecordingState, "CloudRecordingState", "Idle"sv, "Requested"sv, "Starting"sv,
                "Ready"sv, "Failed"sv, "Stopping"sv);
TELEOP_FFI_ENUM(binding::RecorderStateFfi, "RecorderStateFfi", "Idle"sv, "Running"sv, "Completed"sv, "Failed"sv);
TELEOP_FFI_ENUM(binding::Wire, "Wire", "Bounded"sv, "Guaranteed"sv);

}  // namespace teleop::ffi
