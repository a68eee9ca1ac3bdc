#pragma once
// Why a participant left the room, as the peer-closed notification's numeric
// "reason" carries it.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string_view>

namespace teleop::sdk {

class LeaveReason {
 public:
  enum Value : std::uint16_t {
    WebsocketDisconnected = 1001,
    RemovePeer = 1002,
    RemovePeerViewerModeChanged = 1003,
    RemovePeerMediaRelayStop = 1004,
    SwitchRoom = 1005,
    RoomClose = 1006,
    Unknown = 1007,
    RemoveAll = 1008,
    MeetingEndApi = 1009,
    RemovePeerApi = 1010,
    DuplicateParticipant = 1011,
    ManualLeaveCalled = 1101,
    JoinRoomFailed = 1103,
    SwitchRoomFailed = 1104,
  };
  constexpr LeaveReason(Value v) : value_(v) {}  // NOLINT(google-explicit-constructor)
  constexpr Value value() const { return value_; }
  constexpr std::uint16_t code() const { return value_; }
  // The notification's "reason" value (null when the key is missing). Only a
  // non-negative JSON integer naming a listed code counts; anything else,
  // a float or a string with the same digits included, is Unknown.
  static LeaveReason from_code(const nlohmann::json* reason) noexcept;
  // The value's name, e.g. "RemovePeerMediaRelayStop".
  std::string_view text() const;
  friend constexpr bool operator==(LeaveReason, LeaveReason) = default;

 private:
  Value value_;
};

}  // namespace teleop::sdk
