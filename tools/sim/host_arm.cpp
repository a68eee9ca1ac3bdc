/*
 * Implements the host callbacks over SimArm, along with the conversions a simulation needs to
 * build host-side records. space_ffi and units_ffi map protocol enums to their host counterparts,
 * and descriptor_ffi uses them to copy a descriptor group by group. Each SimHostArm callback first
 * calls enter with its Call tag. Where the signature can return an error, a scripted fault
 * short-circuits the call before the arm is read or changed; otherwise the fault is discarded.
 */
#include "sim/host_arm.hpp"

namespace teleop::sim {

using protocol::Group;
using protocol::JointMap;
using protocol::RobotDescriptor;
using protocol::Space;
using protocol::Units;

namespace {

binding::SpaceFfi space_ffi(Space s) {
  switch (s) {
    case Space::Position: return binding::SpaceFfi::Position;
    case Space::Velocity: return binding::SpaceFfi::Velocity;
    case Space::Effort: return binding::SpaceFfi::Effort;
  }
  // Reached only for a value outside the named cases, which falls back to Position; units_ffi
  // falls back to Deg the same way.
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

}  // namespace

binding::DescriptorFfi descriptor_ffi(const RobotDescriptor& d) {
  // groups starts empty and is filled below so that each group goes through the enum conversions.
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
    : SimArm(full_pose(descriptor, std::move(pose)), 0.0), descriptor_value(descriptor_ffi(descriptor)) {
  record_writes(true);
  simulate_telemetry(false);
}

binding::DescriptorFfi SimHostArm::descriptor() {
  (void)enter(Call::Descriptor);
  return descriptor_value;
}

std::vector<binding::JointLimit> SimHostArm::limits() {
  (void)enter(Call::Limits);
  std::vector<binding::JointLimit> out;
  // Each entry of limit_list becomes one JointLimit, keeping the order of the pair.
  for (const auto& [joint, range] : limit_list()) out.push_back({joint, range.first, range.second});
  return out;
}

std::expected<std::map<std::string, double>, binding::TeleopError> SimHostArm::read_joints() {
  if (auto f = enter(Call::ReadJoints)) return std::unexpected(error(*f));
  JointMap out;
  read_into(out);
  return out;
}

std::vector<binding::PushedFrame> SimHostArm::read_images() {
  (void)enter(Call::ReadImages);
  std::vector<binding::PushedFrame> out;
  // fetch_add returns the old value, so the first read gives 1, and concurrent reads from
  // different threads each get a distinct count. The brightness byte is the count truncated to 8
  // bits, so it wraps to 0 on the 256th read.
  const std::uint32_t counter = image_counter_.fetch_add(1, std::memory_order_acq_rel) + 1;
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
  if (auto f = enter(Call::WriteJoints)) return std::unexpected(error(*f));
  write(target);
  advance(0.0);
  return {};
}

std::optional<binding::Telemetry> SimHostArm::telemetry() {
  (void)enter(Call::Telemetry);
  auto t = servo_telemetry();
  if (!t) return std::nullopt;
  return binding::Telemetry{std::move(t->load), std::move(t->temp_c)};
}

std::expected<void, binding::TeleopError> SimHostArm::torque_enable(bool on) {
  if (auto f = enter(Call::TorqueEnable)) return std::unexpected(error(*f));
  set_torque(on);
  return {};
}

std::expected<void, binding::TeleopError> SimHostArm::connect() {
  if (auto f = enter(Call::Connect)) return std::unexpected(error(*f));
  return {};
}

void SimHostArm::disconnect() { (void)enter(Call::Disconnect); }

}  // namespace teleop::sim
