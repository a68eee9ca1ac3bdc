#pragma once
// The simulated arm behind the host callbacks: a SimArm (servos at their
// written target at once) with per-servo telemetry, camera images, scripted
// failures and a count of every call, safe to call from the host's thread
// and the stall watchdog's at once.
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
[[nodiscard]] binding::DescriptorFfi descriptor_ffi(const RobotDescriptor& d);

// Follower settings for simulations: these rates, telemetry with every
// observation at 1 Hz or less, announces every 2 s, stats every second, no
// deadman, a hold failsafe after 0.5 s, no cameras.
[[nodiscard]] binding::FollowerSettings follower_settings(std::uint32_t control_hz, double observation_hz,
                                                          bool host_clock);

class SimHostArm final : public binding::ArmCallbacks {
 public:
  enum class Call : std::uint8_t {
    Descriptor,
    Limits,
    ReadJoints,
    ReadImages,
    WriteJoints,
    Telemetry,
    TorqueEnable,
    Connect,
    Disconnect,
  };
  static constexpr std::size_t kCalls = 9;

  // Every joint of `descriptor` at 0 unless `pose` says otherwise.
  explicit SimHostArm(RobotDescriptor descriptor, JointMap pose = {});

  // ---- set up before the arm is used
  binding::DescriptorFfi descriptor_value;
  std::vector<binding::JointLimit> limit_list;
  std::optional<binding::Telemetry> telemetry_value;
  // One I420 frame per label on every read_images, captured `image_age_us` ago.
  std::vector<binding::CameraSpecFfi> image_cameras;
  std::uint64_t image_age_us = 0;
  // What read_joints returns instead of the arm's pose (a partial or
  // non-finite reading, say).
  std::optional<JointMap> reading_override;
  // Runs at the start of every call, on the calling thread (a host callback
  // calling back into its handle, say).
  std::function<void(Call)> on_call;

  // ---- scripted failures of the four calls that can fail
  // The n-th of them (counted from 1 over all four together) fails.
  void fail_nth(std::uint64_t n, binding::TeleopError error);
  // Every later call of this kind fails (none: they succeed again).
  void fail_from_now(Call call, std::optional<binding::TeleopError> error);
  // The fallible calls made so far.
  std::uint64_t fallible_calls() const { return fallible_.load(std::memory_order_acquire); }
  // The call fail_nth failed, once it has.
  std::optional<Call> failed_call() const;

  // ---- what happened
  std::uint64_t count(Call call) const { return counts_[static_cast<std::size_t>(call)].load(std::memory_order_acquire); }
  std::uint64_t total_calls() const;
  JointMap pose() const;
  std::vector<JointMap> writes() const;
  // Whether writes() keeps every written target (on by default); a long
  // session turns it off so the arm's memory stays flat.
  void keep_writes(bool on);
  std::optional<bool> torque() const;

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
  void enter(Call call);
  // The scripted failure of this fallible call, if any.
  std::optional<binding::TeleopError> fallible(Call call);

  std::array<std::atomic<std::uint64_t>, kCalls> counts_{};
  std::atomic<std::uint64_t> fallible_{0};
  mutable std::mutex lock_;
  SimArm arm_;  // at its written target at once
  std::optional<bool> torque_;
  std::uint64_t fail_at_ = 0;
  std::optional<Call> failed_call_;
  binding::TeleopError fail_error_;
  std::map<Call, binding::TeleopError> failing_;
  std::uint32_t image_counter_ = 0;
};

}  // namespace teleop::sim
