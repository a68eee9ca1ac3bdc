/*
 * Checks a follower's settings before a connect. check_follower_settings and check_robot_id stop
 * at the first fatal problem with a Config error, and camera_rate_refusal is asked one camera at a
 * time. normalised_settings collects readable lines for values that are kept but cleaned by the
 * runtime. All of them only read the settings and keep no state.
 */
#include "binding/settings_check.hpp"

#include <cmath>
#include <set>

#include <fmt/format.h>

#include "follower/camera_threads.hpp"
#include "util/text.hpp"

namespace teleop::binding {

using follower::CameraPublisher;

namespace {

// As the safety block's cleaning sees it: negative, infinite and NaN become 0.
bool cleaned_to_zero(double v) { return std::isnan(v) || std::isinf(v) || v < 0.0; }

// fmt's default float format gives the shortest text that reads back the same value, so 0.5 prints
// as 0.5 and NaN as nan.
std::string number_text(double v) { return fmt::format("{}", v); }

}  // namespace

std::expected<void, TeleopError> check_follower_settings(const FollowerSettings& settings) {
  // A rate of 0 is refused outright, unlike the floating fields that normalised_settings only
  // reports.
  if (settings.control_hz == 0) {
    return std::unexpected(TeleopError::config("control_hz is 0: the control period needs a rate of at least 1 Hz"));
  }
  // Labels are compared as raw bytes; only the message text goes through lossy_utf8. Two labels
  // that differ only in invalid bytes are therefore distinct, even if they print alike.
  std::set<std::string, std::less<>> labels;
  for (const CameraSpecFfi& camera : settings.cameras) {
    const std::string label = util::lossy_utf8(camera.label);
    // The size check comes before the duplicate check, so a repeated label on a zero-sized camera
    // is reported as a size error.
    if (camera.width == 0 || camera.height == 0) {
      return std::unexpected(TeleopError::config(fmt::format(
          "camera {} is {}x{}: a camera needs a width and a height of at least 1", label, camera.width, camera.height)));
    }
    if (!labels.insert(camera.label).second) {
      return std::unexpected(
          TeleopError::config(fmt::format("camera label {} is declared twice: every camera needs its own label", label)));
    }
  }
  return {};
}

std::optional<TeleopError> camera_rate_refusal(const CameraSpecFfi& camera) {
  // The bound is inclusive: a camera at exactly kMaxFps passes.
  if (camera.fps <= CameraPublisher::kMaxFps) return std::nullopt;
  return TeleopError::config(fmt::format("camera {} is at {} fps: a camera needs a rate of at most {} fps",
                                         util::lossy_utf8(camera.label), camera.fps, CameraPublisher::kMaxFps));
}

std::expected<void, TeleopError> check_robot_id(std::string_view configured, std::string_view described) {
  // Only the case where both are empty is refused; which id wins when both are set is left to the
  // caller.
  if (configured.empty() && described.empty()) {
    return std::unexpected(TeleopError::config(
        "robot_id is empty: set robot_id in the session configuration or return one from the arm's descriptor"));
  }
  return {};
}

std::vector<std::string> normalised_settings(const FollowerSettings& s) {
  std::vector<std::string> lines;
  const SafetyFfi& safety = s.safety;
  // With no per-joint map the scalar is the only limit, so the line says that no joint will move
  // at all.
  if (safety.slew_per_joint.empty()) {
    if (cleaned_to_zero(safety.slew)) {
      lines.push_back(fmt::format("safety.slew {} is used as 0: no joint will move", number_text(safety.slew)));
    }
  } else {
    // Each joint with a cleaned limit gets its own line, in the map's iteration order, before the
    // scalar's line.
    for (const auto& [joint, limit] : safety.slew_per_joint) {
      if (cleaned_to_zero(limit)) {
        lines.push_back(fmt::format("safety.slew_per_joint[{}] {} is used as 0: that joint will not move",
                                    util::lossy_utf8(joint), number_text(limit)));
      }
    }
    // The scalar bounds every joint the map leaves out.
    if (cleaned_to_zero(safety.slew)) {
      lines.push_back(fmt::format("safety.slew {} is used as 0: joints slew_per_joint does not name will not move",
                                  number_text(safety.slew)));
    }
  }
  if (cleaned_to_zero(safety.watchdog_timeout_s)) {
    lines.push_back(fmt::format("safety.watchdog_timeout_s {} is used as 0: the failsafe trips at every period",
                                number_text(safety.watchdog_timeout_s)));
  }
  if (cleaned_to_zero(safety.max_staleness_ms)) {
    lines.push_back(fmt::format("safety.max_staleness_ms {} is used as 0: only a command of no age is applied",
                                number_text(safety.max_staleness_ms)));
  }
  // Written as !(x > 0) so that NaN, which fails every comparison, is caught along with 0 and
  // negative values.
  if (!(s.observation_hz > 0.0)) {
    lines.push_back(fmt::format("observation_hz {} is not a rate: observations follow telemetry_hz {}",
                                number_text(s.observation_hz), number_text(s.telemetry_hz)));
  }
  // Same NaN-catching test; here the runtime replaces the value with 2 rather than 0.
  if (!(s.keyframe_interval_s > 0.0)) {
    lines.push_back(fmt::format("keyframe_interval_s {} is used as 2", number_text(s.keyframe_interval_s)));
  }
  return lines;
}

}  // namespace teleop::binding
