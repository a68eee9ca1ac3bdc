#pragma once
// The robot's newest observation and robot state as one JSON text, for a
// host that wants more than the Observation summary. Numbers as held, not
// rounded as the session recorder's rows are.
#include <optional>
#include <string>

#include "control/follower.hpp"

namespace teleop::binding {

// {"observation":{...},"state":{...}} from the core's newest state frame;
// none before the first one, or when it carries no robot-state block. Call
// with "follower core" held so both halves come from the same frame.
[[nodiscard]] std::optional<std::string> last_rows_json(const control::FollowerCore& core);

}  // namespace teleop::binding
