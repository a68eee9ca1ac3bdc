#pragma once
// The simulated arm as a RobotDriver: the arm itself (sim/arm.hpp), its
// scripted failures read as driver errors.
#include <optional>
#include <utility>

#include "follower/driver.hpp"
#include "sim/arm.hpp"

namespace teleop::sim {

class SimArmDriver final : public RobotDriver, public SimArm {
 public:
  SimArmDriver(RobotDescriptor descriptor, JointMap pose, double tau_s = 0.0, JointLimits limits = {})
      : SimArm(std::move(pose), tau_s, std::move(limits)), descriptor_(std::move(descriptor)) {}

  [[nodiscard]] static ArmFault fault(const DriverError& e) { return {static_cast<int>(e.kind), e.text}; }
  [[nodiscard]] static DriverError error(const ArmFault& f) {
    return {static_cast<DriverError::Kind>(f.kind), f.text};
  }
  void fail_from_now(Call call, std::optional<DriverError> e) {
    SimArm::fail_from_now(call, e ? std::optional(fault(*e)) : std::nullopt);
  }
  void fail_nth(std::uint64_t n, const DriverError& e) { SimArm::fail_nth(n, fault(e)); }

  RobotDescriptor descriptor() override {
    (void)enter(Call::Descriptor);
    return descriptor_;
  }
  JointLimits limits() override {
    (void)enter(Call::Limits);
    return joint_limits();
  }
  DriverResult read(JointMap& out) override {
    if (auto f = enter(Call::ReadJoints)) return std::unexpected(error(*f));
    read_into(out);
    return {};
  }
  DriverResult write_joints(const JointMap& target) override {
    if (auto f = enter(Call::WriteJoints)) return std::unexpected(error(*f));
    write(target);
    return {};
  }
  std::optional<ServoTelemetry> telemetry() override {
    (void)enter(Call::Telemetry);
    return servo_telemetry();
  }
  DriverResult torque_enable(bool on) override {
    if (auto f = enter(Call::TorqueEnable)) return std::unexpected(error(*f));
    set_torque(on);
    return {};
  }
  DriverResult connect() override {
    if (auto f = enter(Call::Connect)) return std::unexpected(error(*f));
    return {};
  }
  void disconnect() override { (void)enter(Call::Disconnect); }

 private:
  RobotDescriptor descriptor_;
};

}  // namespace teleop::sim
