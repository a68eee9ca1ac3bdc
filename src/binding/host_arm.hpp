#pragma once
// The host's servo bus as the follower runtime's RobotDriver.
//
// HostArmShared is the one record a follower handle, each runtime's driver
// and the push registry share: it is the push target (session clock, camera
// bank and epoch, swapped together at every connect) plus the host's
// callbacks and whether the host can really switch torque. Images the arm
// returns with its joints take the same push path as host-pushed frames.
//
// The adapter holds no lock and no state between calls but whether its
// session is running: the runtime serialises driver calls under its driver
// lock.
#include <atomic>
#include <memory>
#include <optional>
#include <string_view>

#include "binding/arm_callbacks.hpp"
#include "binding/frames.hpp"
#include "binding/host_clock.hpp"
#include "follower/driver.hpp"

namespace teleop::binding {

class HostArmShared final : public PushTarget {
 public:
  HostArmShared(std::shared_ptr<ArmCallbacks> arm, std::shared_ptr<HostClock> clock, bool torque_control)
      : PushTarget(clock), arm_(std::move(arm)), clock_(std::move(clock)), torque_control_(torque_control) {}

  ArmCallbacks& arm() const { return *arm_; }
  const std::shared_ptr<HostClock>& clock() const { return clock_; }
  bool torque_control() const { return torque_control_; }

 private:
  const std::shared_ptr<ArmCallbacks> arm_;
  const std::shared_ptr<HostClock> clock_;
  const bool torque_control_;
};

// Sorted by joint name; of a joint listed twice the last entry wins.
[[nodiscard]] control::JointLimits limits_from_host(const std::vector<JointLimit>& list);

class HostArmDriver final : public follower::RobotDriver {
 public:
  explicit HostArmDriver(std::shared_ptr<HostArmShared> shared) : shared_(std::move(shared)) {}
  // Answers descriptor() with `known`, one the handle already asked the host
  // for while connecting, rather than asking again.
  HostArmDriver(std::shared_ptr<HostArmShared> shared, protocol::RobotDescriptor known)
      : shared_(std::move(shared)), known_(std::move(known)) {}

  protocol::RobotDescriptor descriptor() override;
  control::JointLimits limits() override;
  // read_joints; only when they came back, read_images, every image pushed.
  [[nodiscard]] follower::DriverResult read(protocol::JointMap& out) override;
  [[nodiscard]] follower::DriverResult write_joints(const protocol::JointMap& target) override;
  std::optional<control::ServoTelemetry> telemetry() override;
  // Never reaches a host that cannot switch torque.
  [[nodiscard]] follower::DriverResult torque_enable(bool on) override;
  [[nodiscard]] follower::DriverResult connect() override;
  void disconnect() override;

  // Called once the session's connect succeeded. Until then a host callback
  // that fails other than by its declared error ends the connect as the
  // failure it is; from then on a failed read or write is a failure of that
  // period, which the runtime answers by holding the arm.
  void session_running() { running_.store(true, std::memory_order_release); }

  // The error the host itself raised from connect or read_joints while the
  // session was connecting, named after that callback as the host knows it
  // ("ArmCallbacks.connect", "teleop_arm_driver.connect") and of the kind
  // the host chose. The runtime's own wording would wrap the host's text in
  // the driver's prefixes once more ("driver: arm driver: driver: ...") and
  // lose which callback refused.
  [[nodiscard]] std::optional<TeleopError> connect_refusal() const { return refusal_; }

 private:
  void note_refusal(std::string_view callback, const TeleopError& e);

  template <class F>
  auto guarded(F&& call) -> decltype(call());

  std::shared_ptr<HostArmShared> shared_;
  std::optional<protocol::RobotDescriptor> known_;
  std::atomic<bool> running_{false};
  // Written and read only by the connecting thread, before the session runs.
  std::optional<TeleopError> refusal_;
};

}  // namespace teleop::binding
