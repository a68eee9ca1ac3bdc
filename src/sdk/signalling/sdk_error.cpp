/*
 * Turns error kinds and the signalling enumerations into names and display texts, and decodes a
 * leave reason from its wire code. A single table, indexed by each Kind's numeric value, holds
 * both the name and the display prefix, so its rows must stay in the enum's order.
 */
#include "sdk/signalling/sdk_error.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "util/text.hpp"

namespace teleop::sdk {
namespace {

struct KindText {
  std::string_view name;
  std::string_view prefix;  // before the carried text
};
// Row i belongs to the Kind whose value is i. ChannelClosed's prefix is its whole message because
// it carries no text, and Other's prefix is empty so its text stands alone.
constexpr std::array<KindText, SdkError::kKinds> kKindTexts{{
    {"InternalServerError", "Internal server error: "},
    {"MeetingInitializationError", "Meeting initialization error: "},
    {"InvalidMeetingConfigError", "Invalid meeting configuration: "},
    {"ValidationError", "Validation error: "},
    {"RtcError", "RTC error: "},
    {"WebSocketError", "WebSocket error: "},
    {"HttpError", "HTTP error: "},
    {"DecryptionError", "Decryption error: "},
    {"SerializationError", "Serialization error: "},
    {"Timeout", "Timeout: "},
    {"ChannelClosed", "Channel closed"},
    {"Other", ""},
}};

}  // namespace

// at() throws std::out_of_range for a value past the last row instead of reading beyond the table.
std::string_view kind_name(SdkError::Kind kind) { return kKindTexts.at(static_cast<std::size_t>(kind)).name; }

std::string SdkError::display() const {
  std::string out(kKindTexts.at(static_cast<std::size_t>(kind_)).prefix);
  out += text_;
  return out;
}

std::string SdkError::debug() const {
  std::string out(kind_name(kind_));
  if (kind_ == Kind::ChannelClosed) return out;
  out += '(';
  out += util::quoted(text_);
  out += ')';
  return out;
}

std::string_view name(LeaveReason r) {
  switch (r) {
    case LeaveReason::WebsocketDisconnected: return "WebsocketDisconnected";
    case LeaveReason::RemovePeer: return "RemovePeer";
    case LeaveReason::RemovePeerViewerModeChanged: return "RemovePeerViewerModeChanged";
    case LeaveReason::RemovePeerMediaRelayStop: return "RemovePeerMediaRelayStop";
    case LeaveReason::SwitchRoom: return "SwitchRoom";
    case LeaveReason::RoomClose: return "RoomClose";
    case LeaveReason::Unknown: return "Unknown";
    case LeaveReason::RemoveAll: return "RemoveAll";
    case LeaveReason::MeetingEndApi: return "MeetingEndApi";
    case LeaveReason::RemovePeerApi: return "RemovePeerApi";
    case LeaveReason::DuplicateParticipant: return "DuplicateParticipant";
    case LeaveReason::ManualLeaveCalled: return "ManualLeaveCalled";
    case LeaveReason::JoinRoomFailed: return "JoinRoomFailed";
    case LeaveReason::SwitchRoomFailed: return "SwitchRoomFailed";
  }
  // Reached for a value cast from an integer that has no enumerator. leave_reason_from relies on
  // this "Unknown" to reject such codes.
  return "Unknown";
}

std::string_view name(PreferredProtocol p) {
  switch (p) {
    case PreferredProtocol::UdpOverTcp: return "UdpOverTcp";
    case PreferredProtocol::UdpOnly: return "UdpOnly";
    case PreferredProtocol::TcpOnly: return "TcpOnly";
  }
  // Fallback for a value outside the three enumerators.
  return "UdpOverTcp";
}

LeaveReason leave_reason_from(const nlohmann::json* reason) noexcept {
  if (reason == nullptr || !reason->is_number_integer()) return LeaveReason::Unknown;
  std::uint64_t n = 0;
  // Unsigned and signed integers are each read as their own type, so a negative value is turned
  // away before any cast to unsigned could change it.
  if (reason->is_number_unsigned()) {
    n = reason->get<std::uint64_t>();
  } else {
    const auto s = reason->get<std::int64_t>();
    if (s < 0) return LeaveReason::Unknown;
    n = static_cast<std::uint64_t>(s);
  }
  // Compared whole: a code above 65535 must not wrap onto a listed one.
  if (n > 0xFFFF) return LeaveReason::Unknown;
  // Any code up to 65535 fits the 16-bit enum, so the cast is valid. For example, 1009 becomes
  // MeetingEndApi, while a code with no enumerator is caught on the next line.
  const auto r = static_cast<LeaveReason>(n);
  // Unlisted codes (1102 among them) name themselves "Unknown".
  return name(r) == "Unknown" ? LeaveReason::Unknown : r;
}

}  // namespace teleop::sdk
