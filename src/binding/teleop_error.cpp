/*
 * Renders a TeleopError's text, prefixed by kind for four kinds, and turns recorder I/O errors
 * into Io errors.
 */
#include "binding/teleop_error.hpp"

#include "session_dir/files.hpp"

namespace teleop::binding {

// State, NotAligned and Api return the bare text; the final return covers a kind value outside the
// enum.
std::string TeleopError::message() const {
  switch (kind) {
    case Kind::Transport: return "transport: " + msg;
    case Kind::Config: return "config: " + msg;
    case Kind::Driver: return "driver: " + msg;
    case Kind::Io: return "io: " + msg;
    case Kind::State:
    case Kind::NotAligned:
    case Kind::Api: return msg;
  }
  return msg;
}

TeleopError TeleopError::from_io(const session_dir::IoError& e) {
  if (e.internal) throw InternalFailure(e.message);
  return io(e.message);
}

}  // namespace teleop::binding
