#include "binding/host_arm.hpp"

namespace teleop::binding {

namespace {

DriverResult from_host(const std::expected<void, TeleopError>& r) {
  if (!r) return std::unexpected(DriverError::failed(r.error().message()));
  return {};
}

}  // namespace

JointLimits limits_from_host(const std::vector<JointLimit>& list) {
  JointLimits out;
  // A map keyed by name is the sort; assigning in list order lets the last
  // entry of a repeated joint win.
  for (const JointLimit& l : list) out.insert_or_assign(l.joint, std::pair{l.min, l.max});
  return out;
}

RobotDescriptor HostArmDriver::descriptor() {
  if (known_) return *known_;
  return shared_->arm().descriptor().to_descriptor();
}

JointLimits HostArmDriver::limits() { return limits_from_host(shared_->arm().limits()); }

DriverResult HostArmDriver::read(JointMap& out) {
  ArmCallbacks& arm = shared_->arm();
  auto joints = arm.read_joints();
  if (!joints) return std::unexpected(DriverError::failed(joints.error().message()));
  for (const PushedFrame& frame : arm.read_images()) shared_->push(frame);
  assign_joint_map(out, *joints);
  return {};
}

DriverResult HostArmDriver::write_joints(const JointMap& target) { return from_host(shared_->arm().write_joints(target)); }

std::optional<ServoTelemetry> HostArmDriver::telemetry() {
  auto t = shared_->arm().telemetry();
  if (!t) return std::nullopt;
  return ServoTelemetry{std::move(t->load), std::move(t->temp_c)};
}

DriverResult HostArmDriver::torque_enable(bool on) {
  if (!shared_->torque_control()) return std::unexpected(DriverError::unsupported("torque_enable"));
  return from_host(shared_->arm().torque_enable(on));
}

DriverResult HostArmDriver::connect() { return from_host(shared_->arm().connect()); }

void HostArmDriver::disconnect() { shared_->arm().disconnect(); }

}  // namespace teleop::binding
