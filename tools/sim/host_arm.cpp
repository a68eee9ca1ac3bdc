#include "sim/host_arm.hpp"

namespace teleop::sim {

namespace {

binding::SpaceFfi space_ffi(Space s) {
  switch (s) {
    case Space::Position: return binding::SpaceFfi::Position;
    case Space::Velocity: return binding::SpaceFfi::Velocity;
    case Space::Effort: return binding::SpaceFfi::Effort;
  }
  return binding::SpaceFfi::Position;
}

binding::UnitsFfi units_ffi(Units u) {
  switch (u) {
    case Units::Deg: return binding::UnitsFfi::Deg;
    case Units::Rad: return binding::UnitsFfi::Rad;
    case Units::Meters: return binding::UnitsFfi::Meters;
    case Units::Normalized: return binding::UnitsFfi::Normalized;
  }
  return binding::UnitsFfi::Deg;
}

JointMap full_pose(const RobotDescriptor& d, JointMap pose) {
  for (std::string_view name : d.joint_names()) pose.try_emplace(std::string(name), 0.0);
  return pose;
}

}  // namespace

binding::DescriptorFfi descriptor_ffi(const RobotDescriptor& d) {
  binding::DescriptorFfi out{d.robot_id, d.profile, {}, d.control_hz, d.caps};
  for (const Group& g : d.groups) out.groups.push_back({g.name, g.names, space_ffi(g.space), units_ffi(g.units)});
  return out;
}

binding::FollowerSettings follower_settings(std::uint32_t control_hz, double observation_hz, bool host_clock) {
  binding::FollowerSettings s;
  s.control_hz = control_hz;
  s.observation_hz = observation_hz;
  s.telemetry_hz = 1;
  s.announce_hz = 0.5;
  s.stats_hz = 1;
  s.host_clock = host_clock;
  s.cloud_recording_timeout_s = 90;
  s.keyframe_interval_s = 2.0;
  s.safety = {0.5, 100, 0.75, {}, false, binding::FailsafeActionFfi::Hold, false};
  return s;
}

SimHostArm::SimHostArm(RobotDescriptor descriptor, JointMap pose)
    : descriptor_value(descriptor_ffi(descriptor)), arm_(full_pose(descriptor, std::move(pose)), 0.0) {
  arm_.record_writes(true);
}

void SimHostArm::fail_nth(std::uint64_t n, binding::TeleopError error) {
  std::lock_guard g(lock_);
  fail_at_ = n;
  fail_error_ = std::move(error);
}

void SimHostArm::fail_from_now(Call call, std::optional<binding::TeleopError> error) {
  std::lock_guard g(lock_);
  if (error) {
    failing_[call] = std::move(*error);
  } else {
    failing_.erase(call);
  }
}

std::uint64_t SimHostArm::total_calls() const {
  std::uint64_t n = 0;
  for (const auto& c : counts_) n += c.load(std::memory_order_acquire);
  return n;
}

JointMap SimHostArm::pose() const {
  std::lock_guard g(lock_);
  return arm_.read();
}

void SimHostArm::keep_writes(bool on) {
  std::lock_guard g(lock_);
  arm_.record_writes(on);
}

std::vector<JointMap> SimHostArm::writes() const {
  std::lock_guard g(lock_);
  return arm_.writes();
}

std::optional<SimHostArm::Call> SimHostArm::failed_call() const {
  std::lock_guard g(lock_);
  return failed_call_;
}

std::optional<bool> SimHostArm::torque() const {
  std::lock_guard g(lock_);
  return torque_;
}

void SimHostArm::enter(Call call) {
  counts_[static_cast<std::size_t>(call)].fetch_add(1, std::memory_order_acq_rel);
  if (on_call) on_call(call);
}

std::optional<binding::TeleopError> SimHostArm::fallible(Call call) {
  const std::uint64_t n = fallible_.fetch_add(1, std::memory_order_acq_rel) + 1;
  std::lock_guard g(lock_);
  if (n == fail_at_) {
    failed_call_ = call;
    return fail_error_;
  }
  if (auto it = failing_.find(call); it != failing_.end()) return it->second;
  return std::nullopt;
}

binding::DescriptorFfi SimHostArm::descriptor() {
  enter(Call::Descriptor);
  return descriptor_value;
}

std::vector<binding::JointLimit> SimHostArm::limits() {
  enter(Call::Limits);
  return limit_list;
}

std::expected<std::map<std::string, double>, binding::TeleopError> SimHostArm::read_joints() {
  enter(Call::ReadJoints);
  if (auto e = fallible(Call::ReadJoints)) return std::unexpected(std::move(*e));
  if (reading_override) return *reading_override;
  return pose();
}

std::vector<binding::PushedFrame> SimHostArm::read_images() {
  enter(Call::ReadImages);
  std::vector<binding::PushedFrame> out;
  std::uint32_t counter = 0;
  {
    std::lock_guard g(lock_);
    counter = ++image_counter_;
  }
  for (const auto& cam : image_cameras) {
    const std::size_t luma = std::size_t{cam.width} * cam.height;
    // A flat picture whose brightness follows the read count.
    std::vector<std::uint8_t> data(luma * 3 / 2, 128);
    std::fill_n(data.begin(), luma, static_cast<std::uint8_t>(counter));
    out.push_back({cam.label, std::move(data), cam.width, cam.height, binding::PixelFormat::I420, image_age_us});
  }
  return out;
}

std::expected<void, binding::TeleopError> SimHostArm::write_joints(const std::map<std::string, double>& target) {
  enter(Call::WriteJoints);
  if (auto e = fallible(Call::WriteJoints)) return std::unexpected(std::move(*e));
  std::lock_guard g(lock_);
  arm_.write(target);
  arm_.advance(0.0);
  return {};
}

std::optional<binding::Telemetry> SimHostArm::telemetry() {
  enter(Call::Telemetry);
  return telemetry_value;
}

std::expected<void, binding::TeleopError> SimHostArm::torque_enable(bool on) {
  enter(Call::TorqueEnable);
  if (auto e = fallible(Call::TorqueEnable)) return std::unexpected(std::move(*e));
  std::lock_guard g(lock_);
  torque_ = on;
  return {};
}

std::expected<void, binding::TeleopError> SimHostArm::connect() {
  enter(Call::Connect);
  if (auto e = fallible(Call::Connect)) return std::unexpected(std::move(*e));
  return {};
}

void SimHostArm::disconnect() { enter(Call::Disconnect); }

}  // namespace teleop::sim
