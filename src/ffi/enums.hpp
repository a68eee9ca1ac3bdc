#pragma once
// The interface's enumerations: the runtime's own zero-based enums and the
// handle layer's one-based ones, each converted to its index (counted from
// 1) here and nowhere else.
#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "binding/records.hpp"
#include "ffi/codec.hpp"
#include "follower/cloud_gate.hpp"
#include "protocol/types.hpp"
#include "recorder/recorder_peer.hpp"

namespace teleop::ffi {

// The lane a frame travels on, as the interface names it; declared for the
// host though no operation carries it.
enum class Wire : std::int32_t {
  Bounded = 1,     // unreliable, unordered: commands and heartbeats
  Guaranteed = 2,  // reliable, ordered: descriptors and episode boundaries
};

// A runtime enum whose first enumerator is 0: index = value + 1.
template <class E>
struct ZeroBased {
  static constexpr std::int32_t index(E e) { return static_cast<std::int32_t>(std::to_underlying(e)) + 1; }
  static constexpr E from_index(std::int32_t i) { return static_cast<E>(i - 1); }
};
// An enum whose values already are the indices.
template <class E>
struct OneBased {
  static constexpr std::int32_t index(E e) { return static_cast<std::int32_t>(std::to_underlying(e)); }
  static constexpr E from_index(std::int32_t i) { return static_cast<E>(i); }
};

template <>
struct EnumInfo<binding::PixelFormat> : OneBased<binding::PixelFormat> {
  static constexpr std::string_view name = "PixelFormat";
  static constexpr std::array<std::string_view, 4> variants{"Jpeg", "I420", "Rgb", "Bgr"};
};
static_assert(EnumInfo<binding::PixelFormat>::index(binding::PixelFormat::Bgr) == 4);

template <>
struct EnumInfo<SafeState> : ZeroBased<SafeState> {
  static constexpr std::string_view name = "SafeStateFfi";
  static constexpr std::array<std::string_view, 5> variants{"Disconnected", "Holding", "Active", "Estopped",
                                                            "TorqueOff"};
};
static_assert(EnumInfo<SafeState>::index(SafeState::Disconnected) == 1 &&
              EnumInfo<SafeState>::index(SafeState::TorqueOff) == 5);

template <>
struct EnumInfo<SafeStateReason> : ZeroBased<SafeStateReason> {
  static constexpr std::string_view name = "SafeStateReasonFfi";
  static constexpr std::array<std::string_view, 7> variants{"Starvation",  "Estop",  "LeaseLost", "TransportLost",
                                                            "RobotFault", "Manual", "Stalled"};
};
static_assert(EnumInfo<SafeStateReason>::index(SafeStateReason::Stalled) == 7);

template <>
struct EnumInfo<CloudRecordingState> : ZeroBased<CloudRecordingState> {
  static constexpr std::string_view name = "CloudRecordingState";
  static constexpr std::array<std::string_view, 6> variants{"Idle", "Requested", "Starting",
                                                            "Ready", "Failed",    "Stopping"};
};
static_assert(EnumInfo<CloudRecordingState>::index(CloudRecordingState::Stopping) == 6);

template <>
struct EnumInfo<RecorderState> : ZeroBased<RecorderState> {
  static constexpr std::string_view name = "RecorderStateFfi";
  static constexpr std::array<std::string_view, 4> variants{"Idle", "Running", "Completed", "Failed"};
};
static_assert(EnumInfo<RecorderState>::index(RecorderState::Failed) == 4);

template <>
struct EnumInfo<Wire> : OneBased<Wire> {
  static constexpr std::string_view name = "Wire";
  static constexpr std::array<std::string_view, 2> variants{"Bounded", "Guaranteed"};
};

}  // namespace teleop::ffi
