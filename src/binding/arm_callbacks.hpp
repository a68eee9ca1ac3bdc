#pragma once
// What a host implements on the robot side. The library calls these on the
// thread that called the handle (the stall watchdog's torque cut excepted,
// which runs on "teleop-stall").
//
// ArmCallbacks is the servo bus; only the four calls that can fail on a real
// bus report a TeleopError.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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
  // The name the host knows these callbacks by, which the texts that name
  // one of them ("<name>.connect") use: a C host wrote a function table,
  // not this class.
  virtual std::string_view host_name() const { return "ArmCallbacks"; }
};

// One RPC method of the host: the request's payload as compact JSON text in,
// the answer as JSON text out (or the host's error).
class RpcCallback {
 public:
  virtual ~RpcCallback() = default;
  virtual std::expected<std::string, TeleopError> call(const std::string& method, const std::string& payload) = 0;
};

// Asks the platform for a cloud recorder, or releases it.
class CloudHooks {
 public:
  virtual ~CloudHooks() = default;
  virtual std::expected<void, TeleopError> start() = 0;
  virtual std::expected<void, TeleopError> stop() = 0;
};

}  // namespace teleop::binding
