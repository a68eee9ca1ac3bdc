#pragma once
// The arm as the follower runtime drives it. Implemented by the host adapter
// (over the host's callbacks) and by the simulated arm of the tests.
#include <expected>
#include <optional>
#include <string>

#include "control/follower_records.hpp"
#include "protocol/descriptor.hpp"
#include "transport/errors.hpp"

namespace teleop {

using DriverResult = std::expected<void, DriverError>;

class RobotDriver {
 public:
  virtual ~RobotDriver() = default;
  virtual RobotDescriptor descriptor() = 0;
  virtual JointLimits limits() = 0;
  // Fills the caller's map in place (keeping its nodes), so a period's
  // reading allocates nothing once the joints have settled.
  [[nodiscard]] virtual DriverResult read(JointMap& out) = 0;
  [[nodiscard]] virtual DriverResult write_joints(const JointMap& target) = 0;
  virtual std::optional<ServoTelemetry> telemetry() = 0;
  [[nodiscard]] virtual DriverResult torque_enable(bool on) = 0;
  [[nodiscard]] virtual DriverResult connect() = 0;
  virtual void disconnect() = 0;
};

}  // namespace teleop
