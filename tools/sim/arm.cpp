#include "sim/arm.hpp"

#include <fmt/format.h>

#include <cmath>
#include <utility>

namespace teleop::sim {

void SimArm::write(const JointMap& target) {
  for (const auto& [joint, value] : target) target_[joint] = value;
  ++write_count_;
  if (recording_) writes_.push_back(target);
}

void SimArm::advance(double dt_s) {
  const double k = tau_s_ > 0.0 ? 1.0 - std::exp(-dt_s / tau_s_) : 1.0;
  for (auto& [joint, value] : pose_) {
    const auto it = target_.find(joint);
    if (it != target_.end()) value += (it->second - value) * k;
  }
}

RobotDescriptor three_joint_arm() {
  RobotDescriptor d;
  d.robot_id = "arm-7";
  d.profile = "test";
  d.groups = {Group{"arm", {"c", "a", "b"}, Space::Position, Units::Rad}};
  d.control_hz = 100;
  return d;
}

RobotDescriptor seven_joint_arm() {
  RobotDescriptor d;
  d.robot_id = "arm-7";
  d.groups = {Group{"arm", {"shoulder_pan", "shoulder_lift", "elbow", "wrist_1", "wrist_2", "wrist_3", "gripper"},
                    Space::Position, Units::Rad}};
  return d;
}

RobotDescriptor numbered_arm(std::size_t joints, std::uint32_t rate_hz) {
  RobotDescriptor d;
  d.robot_id = "demo-arm";
  d.profile = "loopback";
  Group g{"arm", {}, Space::Position, Units::Rad};
  for (std::size_t i = 1; i <= joints; ++i) g.names.push_back(fmt::format("j{}", i));
  d.groups = {std::move(g)};
  d.control_hz = rate_hz;
  return d;
}

}  // namespace teleop::sim
