#pragma once
// The error of the transport layer. The binding layer turns it into the
// host-facing error by its displayed text, so the text produced by message()
// is what a host finally reads.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace teleop::transport {

// The error of every Transport and CameraSink operation.
struct TransportError {
  enum class Kind : std::uint8_t {
    NotConnected = 0,  // "not connected: {reason}"
    Failed = 1,        // "{message}": a send the room refused, a hosted camera push that failed
    Decode = 2,        // "decode: {message}": the text of an ImageError
    NoProducer = 3,    // "publishing camera {label} produced no producer"
    Join = 4,          // "join failed: {message}"
    Other = 5,         // "{message}"
  };

  // The fixed reasons of NotConnected.
  static constexpr std::string_view kLeftTheRoom = "left the room";
  static constexpr std::string_view kNotADataLane = "not a data lane";

  Kind kind = Kind::Other;
  std::string text;  // the reason, message or camera label the variant carries
  // A lock found broken ("loopback poisoned"): an internal failure of this
  // process, not a refusal by the room. Displayed like Other.
  bool internal = false;

  static TransportError not_connected(std::string_view reason) { return {Kind::NotConnected, std::string(reason)}; }
  static TransportError failed(std::string message) { return {Kind::Failed, std::move(message)}; }
  static TransportError decode(std::string message) { return {Kind::Decode, std::move(message)}; }
  static TransportError no_producer(std::string label) { return {Kind::NoProducer, std::move(label)}; }
  static TransportError join(std::string message) { return {Kind::Join, std::move(message)}; }
  static TransportError other(std::string message) { return {Kind::Other, std::move(message)}; }
  static TransportError poisoned(std::string message) { return {Kind::Other, std::move(message), true}; }

  std::string message() const;
  friend bool operator==(const TransportError&, const TransportError&) = default;
};

}  // namespace teleop::transport
