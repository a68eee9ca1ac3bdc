#pragma once
// Stand-ins a follower runtime is built over outside a room: a quiet
// transport (sim/quiet_transport.hpp), an arm that always reads one pose,
// and a session clock that moves only when told.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "follower/driver.hpp"
#include "sim/quiet_transport.hpp"
#include "util/clock.hpp"

namespace teleop::sim {


// Reads `pose` every time; every other operation succeeds.
class PoseDriver final : public RobotDriver {
 public:
  PoseDriver(RobotDescriptor descriptor, JointMap pose) : descriptor_(std::move(descriptor)), pose(std::move(pose)) {}
  RobotDescriptor descriptor() override { return descriptor_; }
  JointLimits limits() override { return {}; }
  DriverResult read(JointMap& out) override {
    assign_joint_map(out, pose);
    return {};
  }
  DriverResult write_joints(const JointMap&) override { return {}; }
  std::optional<ServoTelemetry> telemetry() override { return std::nullopt; }
  DriverResult torque_enable(bool) override { return {}; }
  DriverResult connect() override { return {}; }
  void disconnect() override {}

 private:
  RobotDescriptor descriptor_;

 public:
  JointMap pose;
};

class StepClock final : public util::SessionClock {
 public:
  std::string debug_text() const override { return "StepClock"; }
  double mono_s() const override { return now; }
  double wall_ms() const override { return 1.7e12 + now * 1000.0; }
  double now = 1.0;
};

}  // namespace teleop::sim
