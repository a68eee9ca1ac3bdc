/*
 * Adapts SimArm to the follower's RobotDriver interface, with every override first passing through
 * enter under its Call tag. Where the interface can return an error, a fault from enter becomes a
 * DriverError before the arm is touched. fault and error carry the text across and cast the kind
 * through int, so a scripted DriverError comes back with the same kind. Only the descriptor is
 * held here; the pose, limits and torque state live in SimArm.
 */
#pragma once
// The simulated arm as a RobotDriver: the arm itself (sim/arm.hpp), its
// scripted failures read as driver errors.
#include <optional>
#include <utility>

#include "follower/driver.hpp"
#include "sim/arm.hpp"

namespace teleop::sim {

class SimArmDriver final : public follower::RobotDriver, public SimArm {
 public:
  SimArmDriver(protocol::RobotDescriptor descriptor, protocol::JointMap pose, double tau_s = 0.0, control::JointLimits limits = {})
      : SimArm(std::move(pose), tau_s, std::move(limits)), descriptor_(std::move(descriptor)) {}

  [[nodiscard]] static ArmFault fault(const follower::DriverError& e) { return {static_cast<int>(e.kind), e.text}; }
  [[nodiscard]] static follower::DriverError error(const ArmFault& f) {
    return {static_cast<follower::DriverError::Kind>(f.kind), f.text};
  }
  void fail_from_now(Call call, std::optional<follower::DriverError> e) {
    SimArm::fail_from_now(call, e ? std::optional(fault(*e)) : std::nullopt);
  }
  void fail_nth(std::uint64_t n, const follower::DriverError& e) { SimArm::fail_nth(n, fault(e)); }

  // The call goes through enter so it is seen, but any fault it returns is dropped; limits,
  // telemetry and disconnect do the same because their signatures carry no error.
  protocol::RobotDescriptor descriptor() override {
    (void)enter(Call::Descriptor);
    return descriptor_;
  }
  control::JointLimits limits() override {
    (void)enter(Call::Limits);
    return joint_limits();
  }
  follower::DriverResult read(protocol::JointMap& out) override {
    // A scripted fault returns before read_into, so out keeps whatever the caller passed in.
    if (auto f = enter(Call::ReadJoints)) return std::unexpected(error(*f));
    read_into(out);
    return {};
  }
  follower::DriverResult write_joints(const protocol::JointMap& target) override {
    if (auto f = enter(Call::WriteJoints)) return std::unexpected(error(*f));
    write(target);
    return {};
  }
  std::optional<control::ServoTelemetry> telemetry() override {
    (void)enter(Call::Telemetry);
    return servo_telemetry();
  }
  follower::DriverResult torque_enable(bool on) override {
    if (auto f = enter(Call::TorqueEnable)) return std::unexpected(error(*f));
    set_torque(on);
    return {};
  }
  follower::DriverResult connect() override {
    if (auto f = enter(Call::Connect)) return std::unexpected(error(*f));
    return {};
  }
  void disconnect() override { (void)enter(Call::Disconnect); }

 private:
  protocol::RobotDescriptor descriptor_;
};

}  // namespace teleop::sim
