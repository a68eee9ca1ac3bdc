#pragma once
// What a follower's settings cannot run with, refused before a handle exists
// (a camera's rate: at connect), and what the runtime will clean in them, said
// once.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/records.hpp"
#include "binding/teleop_error.hpp"

namespace teleop::binding {

// A control rate of 0, a camera with no pixels and two cameras under one
// label cannot run: each is a Config error naming the field and its value.
[[nodiscard]] std::expected<void, TeleopError> check_follower_settings(const FollowerSettings& settings);

// A camera faster than its publisher can pace (above 250000 fps) is refused
// at connect: a Config error naming the camera and its rate.
[[nodiscard]] std::optional<TeleopError> camera_rate_refusal(const CameraSpecFfi& camera);

// The robot id a session joins with: the configuration's, else the arm's
// descriptor's. Both empty is refused.
[[nodiscard]] std::expected<void, TeleopError> check_robot_id(std::string_view configured, std::string_view described);

// One line per value the runtime will replace (the replacement fails
// closed: a limit of 0 stops the joint, a timeout of 0 trips at once).
[[nodiscard]] std::vector<std::string> normalised_settings(const FollowerSettings& settings);

}  // namespace teleop::binding
