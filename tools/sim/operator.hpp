#pragma once
// The simulated operator behind OperatorCallbacks: a smooth trajectory per
// joint that starts at the arm's pose, so arming the deadman finds the
// operator aligned with the robot. Time is set by the thread that ticks the
// operator's handle; reads are safe from any thread.
#include <atomic>
#include <cmath>
#include <cstddef>
#include <map>
#include <string>
#include <utility>

#include "binding/leader_records.hpp"
#include "sim/host_arm.hpp"

namespace teleop::sim {

class SimOperator final : public binding::OperatorCallbacks {
 public:
  // Joint k swings by up to `amplitude` over a period of `period_s` + 0.4 k
  // seconds, starting still at `start` (every joint of the descriptor at 0
  // unless named there).
  SimOperator(const protocol::RobotDescriptor& descriptor, protocol::JointMap start, double amplitude = 0.4, double period_s = 2.0)
      : descriptor_(descriptor_ffi(descriptor)), amplitude_(amplitude), period_s_(period_s) {
    for (std::string_view name : descriptor.joint_names()) {
      auto it = start.find(std::string(name));
      start_.emplace(std::string(name), it == start.end() ? 0.0 : it->second);
    }
  }

  // Seconds since the trajectory began; before 0 (or never set) the operator
  // rests at the start pose.
  void set_time(double t_s) { t_s_.store(t_s, std::memory_order_release); }
  [[nodiscard]] double time() const { return t_s_.load(std::memory_order_acquire); }

  // The pose at `t_s`: 1 - cos keeps both the position and the velocity
  // continuous at the start.
  [[nodiscard]] std::map<std::string, double> pose_at(double t_s) const {
    std::map<std::string, double> out;
    std::size_t k = 0;
    for (const auto& [name, rest] : start_) {
      const double t = t_s > 0.0 ? t_s : 0.0;
      const double w = 2.0 * 3.14159265358979323846 / (period_s_ + 0.4 * static_cast<double>(k));
      const double sign = k % 2 == 0 ? 1.0 : -1.0;
      out.emplace(name, rest + sign * amplitude_ * 0.5 * (1.0 - std::cos(w * t)));
      ++k;
    }
    return out;
  }

  [[nodiscard]] std::uint64_t reads() const { return reads_.load(std::memory_order_acquire); }

  binding::DescriptorFfi descriptor() override { return descriptor_; }
  std::expected<std::map<std::string, double>, binding::TeleopError> read_joints() override {
    reads_.fetch_add(1, std::memory_order_acq_rel);
    return pose_at(time());
  }

 private:
  binding::DescriptorFfi descriptor_;
  std::map<std::string, double> start_;
  double amplitude_;
  double period_s_;
  std::atomic<double> t_s_{0.0};
  std::atomic<std::uint64_t> reads_{0};
};

}  // namespace teleop::sim
