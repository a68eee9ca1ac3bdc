#include "binding/teleop_error.hpp"

namespace teleop::binding {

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

}  // namespace teleop::binding
