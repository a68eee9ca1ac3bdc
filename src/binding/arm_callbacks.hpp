#pragma once
// The servo bus as a host implements it on the robot side. The library calls
// these on the thread that called the handle (the stall watchdog's torque cut
// excepted, which runs on "teleop-stall"); only the four calls that can fail
// on a real bus report a TeleopError.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "binding/records.hpp"
#include "binding/teleop_error.hpp"

namespace teleop::binding {

class ArmCallbacks {
 public:
  virtual ~ArmCallbacks() = default;
  virtual DescriptorFfi descriptor() = 0;
  virtual std::vector<JointLimit> limits() = 0;
  virtual std::expected<std::map<std::string, double>, TeleopError> read_joints() = 0;
  virtual std::vector<PushedFrame> read_images() = 0;
  virtual std::expected<void, TeleopError> write_joints(const std::map<std::string, double>& target) = 0;
  virtual std::optional<Telemetry> telemetry() = 0;
  virtual std::expected<void, TeleopError> torque_enable(bool on) = 0;
  virtual std::expected<void, TeleopError> connect() = 0;
  virtual void disconnect() = 0;
};

}  // namespace teleop::binding
