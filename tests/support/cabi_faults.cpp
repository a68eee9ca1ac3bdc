// The C interface's test fault: the test build's entry points call
// before_forward first, and a test arms it for the next call of its thread.
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "ffi/cabi.hpp"

namespace teleop::ffi::cabi {
namespace {
thread_local bool t_fail_armed = false;
thread_local std::optional<std::string> t_fail_message;
}  // namespace

void detail::before_forward() {
  if (!t_fail_armed) return;
  t_fail_armed = false;
  std::optional<std::string> m = std::exchange(t_fail_message, std::nullopt);
  if (m) throw std::runtime_error(*m);
  throw 17;  // carries no text
}

void testing::fail_next_call(std::optional<std::string> message) {
  t_fail_message = std::move(message);
  t_fail_armed = true;
}

}  // namespace teleop::ffi::cabi
