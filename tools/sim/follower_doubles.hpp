#pragma once
// Stand-ins a follower runtime is built over outside a room: a quiet
// transport (sim/quiet_transport.hpp), the arm holding one pose,
// and a session clock that moves only when told.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/arm_driver.hpp"
#include "sim/quiet_transport.hpp"
#include "util/clock.hpp"

namespace teleop::sim {

// The arm holding `pose`, without telemetry: it reads `pose` every time
// (nothing moves it but `advance`) and every operation succeeds.
inline std::shared_ptr<SimArmDriver> pose_driver(protocol::RobotDescriptor descriptor, protocol::JointMap pose) {
  auto arm = std::make_shared<SimArmDriver>(std::move(descriptor), std::move(pose));
  arm->simulate_telemetry(false);
  return arm;
}

class StepClock final : public util::SessionClock {
 public:
  std::string debug_text() const override { return "StepClock"; }
  double mono_s() const override { return now; }
  double wall_ms() const override { return 1.7e12 + now * 1000.0; }
  double now = 1.0;
};

}  // namespace teleop::sim
