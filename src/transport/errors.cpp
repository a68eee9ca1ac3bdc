/*
 * Builds the text a host reads by prefixing the carried text according to its kind; Failed and
 * Other show the text alone.
 */
#include "transport/errors.hpp"

namespace teleop::transport {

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

}  // namespace teleop::transport
