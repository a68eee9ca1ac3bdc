#pragma once
// The simulated arm every simulation, test and benchmark drives: servos that
// follow their written target with a first-order lag, the clock a simulated
// session runs on, and the descriptors of the arms they use.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/descriptor.hpp"

namespace teleop::sim {

// Session time shared by every peer of one simulation. Only the driver of the
// simulation advances it.
class SimClock {
 public:
  static constexpr double kWallOriginMs = 1.7e12;  // the wall clock at session time 0

  [[nodiscard]] std::uint64_t now_us() const { return us_.load(std::memory_order_acquire); }
  [[nodiscard]] double now_s() const { return static_cast<double>(now_us()) / 1e6; }
  [[nodiscard]] double wall_ms() const { return kWallOriginMs + static_cast<double>(now_us()) / 1e3; }
  void advance(std::uint64_t us) { us_.fetch_add(us, std::memory_order_acq_rel); }

 private:
  std::atomic<std::uint64_t> us_{0};
};

// A servo arm whose joints move toward the last written target with a
// first-order lag of time constant `tau_s` (0: at once). A written joint the
// arm does not have is kept as a target but never moves anything.
class SimArm {
 public:
  SimArm(JointMap pose, double tau_s) : pose_(pose), target_(std::move(pose)), tau_s_(tau_s) {}

  void write(const JointMap& target);
  [[nodiscard]] const JointMap& read() const { return pose_; }
  [[nodiscard]] const JointMap& target() const { return target_; }
  void advance(double dt_s);

  // Every written target, in order, while recording.
  void record_writes(bool on) { recording_ = on; }
  [[nodiscard]] const std::vector<JointMap>& writes() const { return writes_; }
  [[nodiscard]] std::uint64_t write_count() const { return write_count_; }

 private:
  JointMap pose_;
  JointMap target_;
  double tau_s_;
  bool recording_ = false;
  std::vector<JointMap> writes_;
  std::uint64_t write_count_ = 0;
};

// Three position joints named a, b, c, listed in the wire order c, a, b so
// that packing by name is exercised: robot "arm-7", profile "test", 100 Hz.
[[nodiscard]] RobotDescriptor three_joint_arm();

// Seven position joints of a typical arm, shoulder_pan to gripper: robot
// "arm-7", default rate.
[[nodiscard]] RobotDescriptor seven_joint_arm();

// `joints` position joints named "j1", "j2", ...: robot "demo-arm", profile
// "loopback", at `rate_hz`.
[[nodiscard]] RobotDescriptor numbered_arm(std::size_t joints, std::uint32_t rate_hz);

}  // namespace teleop::sim
