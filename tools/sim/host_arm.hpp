#pragma once
// The simulated arm behind the host callbacks: the arm itself (sim/arm.hpp)
// with camera images, its scripted failures read as the host's errors; safe
// to call from the host's thread and the stall watchdog's at once.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "binding/arm_callbacks.hpp"
#include "sim/arm.hpp"

namespace teleop::sim {

// The host-side descriptor record of a descriptor.
[[nodiscard]] binding::DescriptorFfi descriptor_ffi(const protocol::RobotDescriptor& d);

// Follower settings for simulations: these rates, telemetry with every
// observation at 1 Hz or less, announces every 2 s, stats every second, no
// deadman, a hold failsafe after 0.5 s, no cameras.
[[nodiscard]] binding::FollowerSettings follower_settings(std::uint32_t control_hz, double observation_hz,
                                                          bool host_clock);

class SimHostArm final : public binding::ArmCallbacks, public SimArm {
 public:
  // Every joint of `descriptor` at 0 unless `pose` says otherwise; servos at
  // their written target at once, every write kept, no telemetry until the
  // test asks for it.
  explicit SimHostArm(protocol::RobotDescriptor descriptor, protocol::JointMap pose = {});

  // ---- set up before the arm is used
  binding::DescriptorFfi descriptor_value;
  // One I420 frame per label on every read_images, captured `image_age_us` ago.
  std::vector<binding::CameraSpecFfi> image_cameras;
  std::uint64_t image_age_us = 0;

  // ---- scripted failures, as the host's errors
  [[nodiscard]] static ArmFault fault(const binding::TeleopError& e) { return {static_cast<int>(e.kind), e.msg}; }
  [[nodiscard]] static binding::TeleopError error(const ArmFault& f) {
    return {static_cast<binding::TeleopError::Kind>(f.kind), f.text};
  }
  void fail_nth(std::uint64_t n, const binding::TeleopError& e) { SimArm::fail_nth(n, fault(e)); }
  void fail_from_now(Call call, std::optional<binding::TeleopError> e) {
    SimArm::fail_from_now(call, e ? std::optional(fault(*e)) : std::nullopt);
  }

  // ---- the callbacks
  binding::DescriptorFfi descriptor() override;
  std::vector<binding::JointLimit> limits() override;
  std::expected<std::map<std::string, double>, binding::TeleopError> read_joints() override;
  std::vector<binding::PushedFrame> read_images() override;
  std::expected<void, binding::TeleopError> write_joints(const std::map<std::string, double>& target) override;
  std::optional<binding::Telemetry> telemetry() override;
  std::expected<void, binding::TeleopError> torque_enable(bool on) override;
  std::expected<void, binding::TeleopError> connect() override;
  void disconnect() override;

 private:
  std::atomic<std::uint32_t> image_counter_{0};
};

}  // namespace teleop::sim
