#include "transport/errors.hpp"

#include <charconv>
#include <cmath>

#include "util/text.hpp"

namespace teleop {

std::string TransportError::message() const {
  switch (kind) {
    case Kind::NotConnected: return "not connected: " + text;
    case Kind::Decode: return "decode: " + text;
    case Kind::NoProducer: return "publishing camera " + text + " produced no producer";
    case Kind::Join: return "join failed: " + text;
    case Kind::Failed:
    case Kind::Other: return text;
  }
  return text;
}

std::string DriverError::message() const {
  if (kind == Kind::Unsupported) return "unsupported: " + text;
  return text;
}

std::string RuntimeError::message() const {
  switch (kind()) {
    case Kind::Driver: return "arm driver: " + std::get<DriverError>(value).message();
    case Kind::Transport: return "transport: " + std::get<TransportError>(value).message();
    case Kind::JointRead: return "joint read: " + std::get<JointRead>(value).message;
    case Kind::Thread: return std::get<Thread>(value).message;
  }
  return {};
}

std::string RpcError::message() const {
  if (const auto* t = std::get_if<Timeout>(&value)) {
    return "rpc " + util::quoted(t->method) + " to " + util::quoted(t->peer) + " timed out after " +
           util::shortest_decimal(t->secs) + "s";
  }
  const auto& f = std::get<Failed>(value);
  return "rpc " + util::quoted(f.method) + " failed: " + f.error;
}

std::string ImageError::message() const {
  switch (kind) {
    case Kind::DecodeFailed: return "jpeg decode: " + text;
    case Kind::EncodeFailed: return "jpeg encode: " + text;
    case Kind::Invalid: return text;
  }
  return text;
}

}  // namespace teleop
