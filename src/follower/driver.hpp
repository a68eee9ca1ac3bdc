#pragma once
// The arm as the follower runtime drives it. Implemented by the host adapter
// (over the host's callbacks) and by the simulated arm of the tests.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "control/follower_records.hpp"
#include "protocol/descriptor.hpp"

namespace teleop::follower {

// The error of the robot driver and operator source operations.
struct DriverError {
  enum class Kind : std::uint8_t {
    Failed = 0,       // "{message}", typically the host callback's error text
    Unsupported = 1,  // "unsupported: {reason}"
  };
  Kind kind = Kind::Failed;
  std::string text;

  static DriverError failed(std::string message) { return {Kind::Failed, std::move(message)}; }
  static DriverError unsupported(std::string reason) { return {Kind::Unsupported, std::move(reason)}; }

  std::string message() const;
  friend bool operator==(const DriverError&, const DriverError&) = default;
};

using DriverResult = std::expected<void, DriverError>;

class RobotDriver {
 public:
  virtual ~RobotDriver() = default;
  virtual protocol::RobotDescriptor descriptor() = 0;
  virtual control::JointLimits limits() = 0;
  // Fills the caller's map in place (keeping its nodes), so a period's
  // reading allocates nothing once the joints have settled.
  [[nodiscard]] virtual DriverResult read(protocol::JointMap& out) = 0;
  [[nodiscard]] virtual DriverResult write_joints(const protocol::JointMap& target) = 0;
  virtual std::optional<control::ServoTelemetry> telemetry() = 0;
  [[nodiscard]] virtual DriverResult torque_enable(bool on) = 0;
  [[nodiscard]] virtual DriverResult connect() = 0;
  virtual void disconnect() = 0;
};

}  // namespace teleop::follower
