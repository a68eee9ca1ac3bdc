#include "binding/host_arm.hpp"

namespace teleop::binding {

using control::JointLimits;
using control::ServoTelemetry;
using follower::DriverResult;
using protocol::JointMap;
using protocol::RobotDescriptor;
using follower::DriverError;
using protocol::assign_joint_map;

namespace {

DriverResult from_host(const std::expected<void, TeleopError>& r) {
  if (!r) return std::unexpected(DriverError::failed(r.error().message()));
  return {};
}

}  // namespace

// A host callback that fails other than by its declared TeleopError (a
// Python exception of another type, a C callback's interface failure) comes
// back as an exception. For the bus calls of every period that is a failure
// of the call like any other: a failed write must hold the arm, a failed read
// must count towards an unknown position. (A torque change that throws is
// caught by its caller, the tick or the stall watchdog, which logs it.)
// While connecting there is no period to hold: the failure goes on to the
// call the host made, which reports it as the host's own failure.
template <class F>
auto HostArmDriver::guarded(F&& call) -> decltype(call()) {
  try {
    return call();
  } catch (const std::exception& e) {
    if (!running_.load(std::memory_order_acquire)) throw;
    return std::unexpected(DriverError::failed(e.what()));
  }
}

void HostArmDriver::note_refusal(std::string_view callback, const TeleopError& e) {
  if (running_.load(std::memory_order_acquire)) return;
  std::string named(shared_->arm().host_name());
  named += '.';
  named += callback;
  refusal_ = TeleopError{e.kind, named + ": " + e.msg};
}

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
  auto joints = guarded([&]() -> std::expected<std::map<std::string, double>, DriverError> {
    auto r = arm.read_joints();
    if (!r) {
      note_refusal("read_joints", r.error());
      return std::unexpected(DriverError::failed(r.error().message()));
    }
    return std::move(*r);
  });
  if (!joints) return std::unexpected(std::move(joints.error()));
  for (const PushedFrame& frame : arm.read_images()) shared_->push(frame);
  assign_joint_map(out, *joints);
  return {};
}

DriverResult HostArmDriver::write_joints(const JointMap& target) {
  return guarded([&] { return from_host(shared_->arm().write_joints(target)); });
}

std::optional<ServoTelemetry> HostArmDriver::telemetry() {
  auto t = shared_->arm().telemetry();
  if (!t) return std::nullopt;
  return ServoTelemetry{std::move(t->load), std::move(t->temp_c)};
}

DriverResult HostArmDriver::torque_enable(bool on) {
  if (!shared_->torque_control()) return std::unexpected(DriverError::unsupported("torque_enable"));
  return from_host(shared_->arm().torque_enable(on));
}

DriverResult HostArmDriver::connect() {
  auto r = shared_->arm().connect();
  if (!r) note_refusal("connect", r.error());
  return from_host(r);
}

void HostArmDriver::disconnect() { shared_->arm().disconnect(); }

}  // namespace teleop::binding
