#pragma once
// The hosted-room join, the one entry of this layer the handles use: the
// configuration in, the session's Transport (or why it could not join) out.
// It names nothing of the room stack, so no caller compiles against it.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "transport/transport.hpp"

namespace teleop::hosted {

// The room SDK tracer's levels, as the handles' logging set-up chose one.
enum class LogLevel : std::uint8_t { None = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, All = 5 };

struct JoinParams {
  std::string token;  // never logged
  std::string meeting_id;
  std::string name;  // display name; may be empty
  std::string signaling_base_url;
  std::string role;      // "follower", "leader" or "recorder"
  std::string robot_id;  // may be empty
  std::optional<std::string> participant_id;  // absent: the room gives one
  // Set on the room SDK's tracer once per process, at the first join.
  LogLevel log_level = LogLevel::None;
};

// Joins the room on a runtime of its own ("teleop-rt"), blocking the calling
// thread until joined or failed (every step bounded by TELEOP_JOIN_TIMEOUT_S,
// 20 s by default). A failure leaves no thread or task behind; the error's
// message() begins "join failed: ", save on a worker of any asynchronous
// runtime or with a broken lock, which are internal failures (`internal`).
[[nodiscard]] std::expected<std::shared_ptr<transport::Transport>, transport::TransportError> connect(
    JoinParams params);

}  // namespace teleop::hosted
