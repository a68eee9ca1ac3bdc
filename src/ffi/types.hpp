#pragma once
// The interface's records and enumerations as type lists, in the order the
// host's manifest lists them, and the values the library decodes from the
// host (what the codec's tests and fuzzing exercise).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "binding/teleop_error.hpp"
#include "ffi/enums.hpp"
#include "ffi/records.hpp"

namespace teleop::ffi {

template <class... T>
struct TypeList {};

using Records = TypeList<binding::SessionConfig, binding::FollowerSettings, binding::CameraSpecFfi, binding::SafetyFfi,
                         binding::LeaderSettings, binding::RecorderSettings, binding::PushedFrame, binding::DescriptorFfi, binding::GroupFfi,
                         binding::JointLimit, binding::Telemetry, binding::TickPlan, binding::Observation,
                         binding::SyncedObservation, binding::SyncQuality, binding::TeleopEvent, binding::StatsReport,
                         binding::ClosedEpisodeRecord, binding::LimitEventFfi>;
using Enums = TypeList<binding::PixelFormat, binding::FailsafeActionFfi, binding::SafeStateFfi,
                       binding::SafeStateReasonFfi, binding::SpaceFfi, binding::UnitsFfi, binding::CloudRecordingState,
                       binding::RecorderStateFfi, binding::Wire>;

using JointMap = std::map<std::string, double>;

// Besides every record and enumeration: the containers and scalars that
// arguments and callback results carry.
using Containers = TypeList<bool, std::uint32_t, std::uint64_t, double, std::string, std::optional<std::uint64_t>,
                            std::optional<bool>, std::optional<std::string>, std::vector<std::string>, JointMap,
                            std::vector<JointMap>, std::optional<binding::SafeStateReasonFfi>, binding::TeleopError>;

template <class... A, class... B>
auto concat(TypeList<A...>, TypeList<B...>) -> TypeList<A..., B...>;
template <class A, class B, class C>
using Concat3 = decltype(concat(concat(A{}, B{}), C{}));

using AllDecodedTypes = Concat3<Records, Enums, Containers>;

}  // namespace teleop::ffi
