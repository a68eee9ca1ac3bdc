#pragma once
// The one error of the library's foreign interfaces. Every variant carries a
// single text, so a host can raise one from inside a callback; message() is
// the text form hosts, adapters and the C interface's last-error texts show.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace teleop::session_dir {
struct IoError;
}

namespace teleop::binding {

// A lock found broken ("host clock", "loopback registry", "push registry",
// "frame registry", "frame slot", a runtime's "<name> poisoned"): the process
// itself failed, which no TeleopError describes. Handle guards let it pass;
// the foreign interfaces turn it into their unexpected-failure status.
class InternalFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace teleop::binding

namespace teleop::binding {

struct TeleopError {
  // The values are the variants' indices in the serialised form.
  enum class Kind : std::int32_t {
    Transport = 1,   // "transport: {msg}": the room cannot be joined, or went away
    Config = 2,      // "config: {msg}": descriptor, safety block, rates, JSON given by the host
    Driver = 3,      // "driver: {msg}": the arm refused
    Io = 4,          // "io: {msg}": disk, permissions, a missing directory
    State = 5,       // "{msg}": a call in the wrong order
    NotAligned = 6,  // "{msg}": the arms are too far apart to arm the deadman
    Api = 7,         // "{msg}": the REST text already names the operation and status
  };
  static constexpr std::int32_t kVariants = 7;

  Kind kind = Kind::State;
  std::string msg;

  static TeleopError transport(std::string m) { return {Kind::Transport, std::move(m)}; }
  static TeleopError config(std::string m) { return {Kind::Config, std::move(m)}; }
  static TeleopError driver(std::string m) { return {Kind::Driver, std::move(m)}; }
  static TeleopError io(std::string m) { return {Kind::Io, std::move(m)}; }
  static TeleopError state(std::string m) { return {Kind::State, std::move(m)}; }
  static TeleopError not_aligned(std::string m) { return {Kind::NotAligned, std::move(m)}; }
  static TeleopError api(std::string m) { return {Kind::Api, std::move(m)}; }
  // Io with the error's text. A broken recorder lock is no disk failure:
  // it throws InternalFailure instead.
  static TeleopError from_io(const session_dir::IoError& e);

  [[nodiscard]] std::string message() const;
  friend bool operator==(const TeleopError&, const TeleopError&) = default;
};

}  // namespace teleop::binding
