#pragma once
// The words of the signalling protocol: the request methods this side sends,
// the notification and server-request kinds it recognises, and the
// participant modes. Pure lookups without state.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "sdk/vocabulary/signalling_words.inc"

namespace teleop::sdk {

class RequestMethod {
 public:
#define TELEOP_ENUMERATOR(name, wire) name,
  enum Value : std::uint8_t { TELEOP_REQUEST_METHODS(TELEOP_ENUMERATOR) };
#undef TELEOP_ENUMERATOR
  static constexpr std::size_t kCount = 59;

  constexpr RequestMethod(Value v) : value_(v) {}  // NOLINT(google-explicit-constructor)
  constexpr Value value() const { return value_; }
  // The wire name, e.g. "participant-mode-changed" for value 27.
  std::string_view as_str() const;
  friend constexpr bool operator==(RequestMethod, RequestMethod) = default;

 private:
  Value value_;
};

class RemoteEvent {
 public:
#define TELEOP_ENUMERATOR(name, wire) name,
  enum Kind : std::uint8_t { TELEOP_REMOTE_EVENTS(TELEOP_ENUMERATOR) };
#undef TELEOP_ENUMERATOR
  static constexpr std::size_t kCount = 59;

  constexpr RemoteEvent(Kind k) : kind_(k) {}  // NOLINT(google-explicit-constructor)
  constexpr Kind kind() const { return kind_; }
  // The kind whose wire name equals `method` byte for byte, or absent: no
  // trimming, no case folding.
  static std::optional<RemoteEvent> from_method(std::string_view method) noexcept;
  std::string_view method() const;
  // The wire name with its first letter in upper case ("NewPeer"), as logs
  // show a kind.
  std::string_view display_name() const;
  friend constexpr bool operator==(RemoteEvent, RemoteEvent) = default;

 private:
  Kind kind_;
};

class ParticipantMode {
 public:
  enum Value : std::uint8_t { Conference = 0, Viewer = 1, SendAndRecv = 2, RecvOnly = 3, SignallingOnly = 4, Unknown = 5 };

  constexpr ParticipantMode(Value v) : value_(v) {}  // NOLINT(google-explicit-constructor)
  constexpr Value value() const { return value_; }
  // The mode whose name equals `text` byte for byte; anything else is Unknown.
  static ParticipantMode parse(std::string_view text) noexcept;
  // "CONFERENCE" .. "SIGNALLING_ONLY"; empty for Unknown, which has no name.
  std::string_view name() const;
  friend constexpr bool operator==(ParticipantMode, ParticipantMode) = default;

 private:
  Value value_;
};

}  // namespace teleop::sdk
