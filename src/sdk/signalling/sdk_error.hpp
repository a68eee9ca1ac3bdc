#pragma once
// The room client's error, and the small enumerations that signalling names
// in its records and logs.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace teleop::sdk {

class SdkError {
 public:
  // In variant order; every kind but ChannelClosed carries a text.
  enum class Kind : std::uint8_t {
    InternalServerError,
    MeetingInitializationError,
    InvalidMeetingConfigError,
    ValidationError,
    RtcError,
    WebSocketError,
    HttpError,
    DecryptionError,
    SerializationError,
    Timeout,
    ChannelClosed,
    Other,
  };
  static constexpr std::size_t kKinds = 12;

  SdkError(Kind kind, std::string text) : kind_(kind), text_(kind == Kind::ChannelClosed ? std::string() : std::move(text)) {}

  static SdkError internal_server(std::string t) { return {Kind::InternalServerError, std::move(t)}; }
  static SdkError meeting_initialization(std::string t) { return {Kind::MeetingInitializationError, std::move(t)}; }
  static SdkError invalid_meeting_config(std::string t) { return {Kind::InvalidMeetingConfigError, std::move(t)}; }
  static SdkError validation(std::string t) { return {Kind::ValidationError, std::move(t)}; }
  static SdkError rtc(std::string t) { return {Kind::RtcError, std::move(t)}; }
  static SdkError websocket(std::string t) { return {Kind::WebSocketError, std::move(t)}; }
  static SdkError http(std::string t) { return {Kind::HttpError, std::move(t)}; }
  static SdkError decryption(std::string t) { return {Kind::DecryptionError, std::move(t)}; }
  static SdkError serialization(std::string t) { return {Kind::SerializationError, std::move(t)}; }
  static SdkError timeout(std::string t) { return {Kind::Timeout, std::move(t)}; }
  static SdkError channel_closed() { return {Kind::ChannelClosed, {}}; }
  static SdkError other(std::string t) { return {Kind::Other, std::move(t)}; }

  Kind kind() const { return kind_; }
  // The carried text; empty for ChannelClosed.
  const std::string& text() const { return text_; }

  // "RTC error: x", "Channel closed", or an Other's text alone.
  std::string display() const;
  // The variant's name, then the text quoted in parentheses:
  // RtcError("x"), ChannelClosed.
  std::string debug() const;

  friend bool operator==(const SdkError&, const SdkError&) = default;

 private:
  Kind kind_;
  std::string text_;
};

// "RtcError", "ChannelClosed", ...
std::string_view kind_name(SdkError::Kind kind);

// Why a participant left, by its code on the wire. No reason has 1102.
enum class LeaveReason : std::uint16_t {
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
inline constexpr std::uint16_t code(LeaveReason r) { return static_cast<std::uint16_t>(r); }
// The variant's name ("ManualLeaveCalled").
std::string_view name(LeaveReason r);
// The peer-closed notification's numeric "reason"; anything but a listed
// non-negative integer (missing, a float, a string, out of range) is Unknown.
LeaveReason leave_reason_from(const nlohmann::json* reason) noexcept;

// The meeting configuration's transport preference.
enum class PreferredProtocol : std::uint8_t { UdpOverTcp = 0, UdpOnly = 1, TcpOnly = 2 };
std::string_view name(PreferredProtocol p);

}  // namespace teleop::sdk
