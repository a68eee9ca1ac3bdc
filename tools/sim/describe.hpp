#pragma once
// Both cores' events as short text, for logs and for scenarios that assert
// the exact sequence they produced: "safe_state holding starvation",
// "limited a position 1.2 1", "granted 0000002a".
#include <optional>
#include <string>
#include <vector>

#include "control/follower.hpp"
#include "control/leader.hpp"

namespace teleop::sim {

// What an event carries, without its kind ("holding starvation"); none for
// an event that carries nothing worth reading.
[[nodiscard]] std::optional<std::string> details(const control::FollowerEvent& e);
[[nodiscard]] std::optional<std::string> details(const control::LeaderEvent& e);

// The kind, then the details after a space when the event has any.
[[nodiscard]] std::string describe(const control::FollowerEvent& e);
[[nodiscard]] std::string describe(const control::LeaderEvent& e);
[[nodiscard]] std::vector<std::string> describe(const std::vector<control::FollowerEvent>& events);
[[nodiscard]] std::vector<std::string> describe(const std::vector<control::LeaderEvent>& events);

}  // namespace teleop::sim
