/*
 * Renders a DriverError as text, prefixing unsupported ones.
 */
#include "follower/driver.hpp"

namespace teleop::follower {

std::string DriverError::message() const {
  if (kind == Kind::Unsupported) return "unsupported: " + text;
  return text;
}

}  // namespace teleop::follower
