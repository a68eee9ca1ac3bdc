#pragma once
// Error values of the transport layer and of the session runtimes. The binding
// layer turns them into the host-facing error by their displayed text, so the
// texts produced by message() are what a host finally reads.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "util/text.hpp"

namespace teleop {

// The error of every Transport and CameraSink operation.
//
// The hosted-room transport's own naming calls `Failed` "Room" and `Join`
// "JoinFailed"; the enumerators below accept both spellings.
struct TransportError {
  enum class Kind : std::uint8_t {
    NotConnected = 0,  // "not connected: {reason}"
    Failed = 1,        // "{message}": a send the room refused, a hosted camera push that failed
    Decode = 2,        // "decode: {message}": the text of an ImageError
    NoProducer = 3,    // "publishing camera {label} produced no producer"
    Join = 4,          // "join failed: {message}"
    Other = 5,         // "{message}"
    Room = Failed,
    JoinFailed = Join,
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

// The error of the robot driver and operator source operations.
struct DriverError {
  enum class Kind : std::uint8_t {
    Failed = 0,       // "{message}", typically the host callback's error text
    Unsupported = 1,  // "unsupported: {reason}"
  };
  Kind kind = Kind::Failed;
  std::string text;

  static DriverError failed(std::string message) { return {Kind::Failed, std::move(message)}; }
  static DriverError unsupported(std::string reason) { return {Kind::Unsupported, std::move(reason)}; }

  std::string message() const;
  friend bool operator==(const DriverError&, const DriverError&) = default;
};

// The error of a runtime's connect and of the operations that reach the arm.
struct RuntimeError {
  enum class Kind : std::uint8_t {
    Driver = 0,     // "arm driver: {driver error}"
    Transport = 1,  // "transport: {transport error}"
    JointRead = 2,  // "joint read: {message}"
    Thread = 3,     // "{message}": a thread the session cannot run without did not start
  };
  struct JointRead {
    std::string message;
    friend bool operator==(const JointRead&, const JointRead&) = default;
  };
  struct Thread {
    std::string message;  // the thread library's own words ("failed to spawn thread ...")
    friend bool operator==(const Thread&, const Thread&) = default;
  };
  // Alternatives in Kind order.
  std::variant<DriverError, TransportError, JointRead, Thread> value;

  static RuntimeError driver(DriverError e) { return {std::move(e)}; }
  static RuntimeError transport(TransportError e) { return {std::move(e)}; }
  static RuntimeError joint_read(std::string message) { return {JointRead{std::move(message)}}; }
  static RuntimeError thread(std::string message) { return {Thread{std::move(message)}}; }

  Kind kind() const { return static_cast<Kind>(value.index()); }
  std::string message() const;
  friend bool operator==(const RuntimeError&, const RuntimeError&) = default;
};

// The failure of a runtime's blocking RPC.
struct RpcError {
  // "rpc {method} to {peer} timed out after {secs}s": method and peer quoted
  // and escaped, the seconds in their shortest decimal form ("2", "0.5").
  struct Timeout {
    std::string method;
    std::string peer;
    double secs = 0;
    friend bool operator==(const Timeout&, const Timeout&) = default;
  };
  // "rpc {method} failed: {error}": method quoted, error text unchanged.
  struct Failed {
    std::string method;
    std::string error;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  std::variant<Timeout, Failed> value;

  static RpcError timeout(std::string method, std::string peer, double secs) {
    return {Timeout{std::move(method), std::move(peer), secs}};
  }
  static RpcError failed(std::string method, std::string error) { return {Failed{std::move(method), std::move(error)}}; }

  std::string message() const;
  friend bool operator==(const RpcError&, const RpcError&) = default;
};

// The error of the follower runtime's JPEG and pixel conversions.
struct ImageError {
  enum class Kind : std::uint8_t {
    DecodeFailed = 0,  // "jpeg decode: {message}"
    EncodeFailed = 1,  // "jpeg encode: {message}"
    Invalid = 2,       // "{reason}"
    JpegDecode = DecodeFailed,
    JpegEncode = EncodeFailed,
  };
  Kind kind = Kind::Invalid;
  std::string text;

  static ImageError decode_failed(std::string message) { return {Kind::DecodeFailed, std::move(message)}; }
  static ImageError encode_failed(std::string message) { return {Kind::EncodeFailed, std::move(message)}; }
  static ImageError invalid(std::string reason) { return {Kind::Invalid, std::move(reason)}; }

  std::string message() const;
  friend bool operator==(const ImageError&, const ImageError&) = default;
};

using util::shortest_decimal;

}  // namespace teleop
