/*
 * Converts leave codes to LeaveReason values and names through one table of fourteen pairs, which
 * both from_code and text scan linearly, so a new Value needs an entry here and a larger array
 * size.
 */
#include "sdk/signalling/leave_reason.hpp"

#include <array>
#include <utility>

namespace teleop::sdk {
namespace {

// text returns the name of the first pair whose value matches.
constexpr std::array<std::pair<LeaveReason::Value, std::string_view>, 14> kReasons{{
    {LeaveReason::WebsocketDisconnected, "WebsocketDisconnected"},
    {LeaveReason::RemovePeer, "RemovePeer"},
    {LeaveReason::RemovePeerViewerModeChanged, "RemovePeerViewerModeChanged"},
    {LeaveReason::RemovePeerMediaRelayStop, "RemovePeerMediaRelayStop"},
    {LeaveReason::SwitchRoom, "SwitchRoom"},
    {LeaveReason::RoomClose, "RoomClose"},
    {LeaveReason::Unknown, "Unknown"},
    {LeaveReason::RemoveAll, "RemoveAll"},
    {LeaveReason::MeetingEndApi, "MeetingEndApi"},
    {LeaveReason::RemovePeerApi, "RemovePeerApi"},
    {LeaveReason::DuplicateParticipant, "DuplicateParticipant"},
    {LeaveReason::ManualLeaveCalled, "ManualLeaveCalled"},
    {LeaveReason::JoinRoomFailed, "JoinRoomFailed"},
    {LeaveReason::SwitchRoomFailed, "SwitchRoomFailed"},
}};

}  // namespace

LeaveReason LeaveReason::from_code(const nlohmann::json* reason) noexcept {
  // is_number_integer holds for both signed and unsigned storage, so floats, strings and booleans
  // stop here as Unknown.
  if (reason == nullptr || !reason->is_number_integer()) return Unknown;
  std::uint64_t n = 0;
  if (reason->is_number_unsigned()) {
    n = reason->get<std::uint64_t>();
  } else {
    const auto s = reason->get<std::int64_t>();
    // E.g. -1001 is Unknown rather than matching 1001 by magnitude.
    if (s < 0) return Unknown;
    n = static_cast<std::uint64_t>(s);
  }
  // Compared whole: a code above 65535 must not wrap onto a listed one.
  for (const auto& [v, name] : kReasons) {
    if (n == v) return v;
  }
  return Unknown;
}

std::string_view LeaveReason::text() const {
  for (const auto& [v, name] : kReasons) {
    if (v == value_) return name;
  }
  // Reached only for a value the table lacks.
  return "Unknown";
}

}  // namespace teleop::sdk
