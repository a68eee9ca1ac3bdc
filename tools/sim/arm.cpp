/*
 * Implements the simulated arm behind the servo, script and record interfaces, plus the
 * descriptors the simulations use. One mutex `m_` guards the pose, the targets, the script and the
 * records; the per-call counters and the fallible-call counter are atomics, so `count` and
 * `fallible_calls` read without the lock. `enter` counts each call, wakes `wait_writes_started` on
 * a write, runs `on_call` and answers any scripted failure. `write` blocks on `cv_` while
 * `latch_writes` holds it, and `advance` moves each joint a fraction of the way to its target.
 */
#include "sim/arm.hpp"

#include <fmt/format.h>

#include <cmath>
#include <utility>

namespace teleop::sim {

using control::JointLimits;
using control::ServoTelemetry;
using protocol::Group;
using protocol::JointMap;
using protocol::RobotDescriptor;
using protocol::Space;
using protocol::Units;
using protocol::assign_joint_map;

// The pose is both the start and the target, so the arm stays put until the first write.
SimArm::SimArm(JointMap pose, double tau_s, JointLimits limits)
    : pose_(pose), target_(std::move(pose)), tau_s_(tau_s), limits_(limits.begin(), limits.end()) {}

void SimArm::write(const JointMap& target) {
  std::unique_lock g(m_);
  // Sleeps until `latch_writes(false)` clears the flag and notifies.
  cv_.wait(g, [this] { return !latched_; });
  // Only the joints named in `target` change; every other joint keeps its earlier target.
  for (const auto& [joint, value] : target) target_[joint] = value;
  ++write_count_;
  if (recording_) writes_.push_back(target);
  // The hook is copied under the lock and run after unlocking, so a hook that calls back into the
  // arm does not block on `m_`.
  auto hook = on_write_;
  g.unlock();
  if (hook) hook(target);
}

void SimArm::read_into(JointMap& out) const {
  std::lock_guard g(m_);
  assign_joint_map(out, reading_ ? *reading_ : pose_);
}

JointMap SimArm::pose() const {
  std::lock_guard g(m_);
  return pose_;
}

JointMap SimArm::target() const {
  std::lock_guard g(m_);
  return target_;
}

void SimArm::advance(double dt_s) {
  std::lock_guard g(m_);
  // With dt equal to tau, k = 1 - e^-1 ≈ 0.632, so a joint at 0 with target 1 reaches about 0.632.
  // With tau 0, k is 1 and the joint jumps to its target.
  const double k = tau_s_ > 0.0 ? 1.0 - std::exp(-dt_s / tau_s_) : 1.0;
  for (auto& [joint, value] : pose_) {
    const auto it = target_.find(joint);
    // Only joints already in the pose move; a target for a joint the pose lacks is skipped.
    if (it != target_.end()) value += (it->second - value) * k;
  }
}

std::optional<ServoTelemetry> SimArm::servo_telemetry() const {
  std::lock_guard g(m_);
  // A fixed reading is returned even while simulated telemetry is off.
  if (telemetry_fixed_) return telemetry_fixed_;
  if (!telemetry_on_) return std::nullopt;
  ServoTelemetry t;
  double i = 0.0;
  for (const auto& [joint, value] : pose_) {
    const auto it = target_.find(joint);
    const double lag = it == target_.end() ? 0.0 : std::fabs(it->second - value);
    // A lag of 0.5 rad gives load 0.1 + 2 × 0.5 = 1.1. Temperatures rise by one degree per joint
    // in the pose's iteration order: 30, 31, and so on.
    t.load[joint] = 0.1 + 2.0 * lag;
    t.temp_c[joint] = 30.0 + i;
    i += 1.0;
  }
  return t;
}

void SimArm::set_torque(bool on) {
  std::lock_guard g(m_);
  torque_ = on;
  torque_calls_.push_back(on);
}

std::optional<bool> SimArm::torque() const {
  std::lock_guard g(m_);
  return torque_;
}

std::vector<bool> SimArm::torque_calls() const {
  std::lock_guard g(m_);
  return torque_calls_;
}

void SimArm::set_limits(LimitList limits) {
  std::lock_guard g(m_);
  limits_ = std::move(limits);
}

SimArm::LimitList SimArm::limit_list() const {
  std::lock_guard g(m_);
  return limits_;
}

JointLimits SimArm::joint_limits() const {
  std::lock_guard g(m_);
  JointLimits out;
  // Assigning by key makes a joint listed twice keep its last range.
  for (const auto& [joint, range] : limits_) out[joint] = range;
  return out;
}

std::optional<ArmFault> SimArm::enter(Call call) {
  // Every call is counted, fallible or not, before any hook or script runs.
  counts_[static_cast<std::size_t>(call)].fetch_add(1, std::memory_order_acq_rel);
  if (call == Call::WriteJoints) {
    // Taking the lock orders the count before a waiter's check.
    { std::lock_guard g(m_); }
    cv_.notify_all();
  }
  if (on_call) on_call(call);
  if (!fallible(call)) return std::nullopt;
  // `n` counts from 1, so `fail_at_` of 0 never matches and means no nth failure.
  const std::uint64_t n = fallible_.fetch_add(1, std::memory_order_acq_rel) + 1;
  std::lock_guard g(m_);
  // The nth failure takes precedence over a `fail_from_now` entry for the same call, and it is the
  // only case that sets `failed_call_`.
  if (n == fail_at_) {
    failed_call_ = call;
    return fail_at_fault_;
  }
  if (auto it = failing_.find(call); it != failing_.end()) return it->second;
  return std::nullopt;
}

void SimArm::fail_nth(std::uint64_t n, ArmFault fault) {
  std::lock_guard g(m_);
  // `n` is compared with the fallible calls counted since construction; calls already made are not
  // reset.
  fail_at_ = n;
  fail_at_fault_ = std::move(fault);
}

void SimArm::fail_from_now(Call call, std::optional<ArmFault> fault) {
  std::lock_guard g(m_);
  if (fault) {
    failing_[call] = std::move(*fault);
  } else {
    failing_.erase(call);
  }
}

void SimArm::set_reading(std::optional<JointMap> reading) {
  std::lock_guard g(m_);
  reading_ = std::move(reading);
}

void SimArm::simulate_telemetry(bool on) {
  std::lock_guard g(m_);
  telemetry_on_ = on;
}

void SimArm::set_telemetry(std::optional<ServoTelemetry> fixed) {
  std::lock_guard g(m_);
  telemetry_fixed_ = std::move(fixed);
}

// Call counts, `failed_call_`, the latch, the hooks and the recorded writes are left as they are.
void SimArm::clear_script() {
  std::lock_guard g(m_);
  failing_.clear();
  fail_at_ = 0;
  reading_.reset();
  telemetry_on_ = true;
  telemetry_fixed_.reset();
}

void SimArm::latch_writes(bool on) {
  {
    std::lock_guard g(m_);
    latched_ = on;
  }
  // Notifying after the flag changes lets writes blocked in `write` re-check `latched_`.
  cv_.notify_all();
}

void SimArm::on_write(std::function<void(const JointMap&)> hook) {
  std::lock_guard g(m_);
  on_write_ = std::move(hook);
}

std::uint64_t SimArm::total_calls() const {
  std::uint64_t n = 0;
  // Each counter is loaded separately, so while other threads are calling, the sum need not match
  // any single moment.
  for (const auto& c : counts_) n += c.load(std::memory_order_acquire);
  return n;
}

std::optional<SimArm::Call> SimArm::failed_call() const {
  std::lock_guard g(m_);
  return failed_call_;
}

void SimArm::wait_writes_started(std::uint64_t n) const {
  std::unique_lock g(m_);
  // Checked under `m_`; `enter` takes and releases `m_` before notifying, so the increment cannot
  // slip in between this check and the wait.
  cv_.wait(g, [&] { return count(Call::WriteJoints) >= n; });
}

std::uint64_t SimArm::write_count() const {
  std::lock_guard g(m_);
  // Unlike `count(Call::WriteJoints)`, this counts only writes that got past the latch and set
  // targets.
  return write_count_;
}

void SimArm::record_writes(bool on) {
  std::lock_guard g(m_);
  recording_ = on;
}

std::vector<JointMap> SimArm::writes() const {
  std::lock_guard g(m_);
  return writes_;
}

RobotDescriptor three_joint_arm() {
  RobotDescriptor d;
  d.robot_id = "arm-7";
  d.profile = "test";
  d.groups = {Group{"arm", {"c", "a", "b"}, Space::Position, Units::Rad}};
  d.control_hz = 100;
  return d;
}

RobotDescriptor seven_joint_arm() {
  RobotDescriptor d;
  d.robot_id = "arm-7";
  d.groups = {Group{"arm", {"shoulder_pan", "shoulder_lift", "elbow", "wrist_1", "wrist_2", "wrist_3", "gripper"},
                    Space::Position, Units::Rad}};
  return d;
}

RobotDescriptor numbered_arm(std::size_t joints, std::uint32_t rate_hz) {
  RobotDescriptor d;
  d.robot_id = "demo-arm";
  d.profile = "loopback";
  Group g{"arm", {}, Space::Position, Units::Rad};
  // Names run from j1 to jN; zero joints leave the group empty.
  for (std::size_t i = 1; i <= joints; ++i) g.names.push_back(fmt::format("j{}", i));
  d.groups = {std::move(g)};
  d.control_hz = rate_hz;
  return d;
}

JointMap full_pose(const RobotDescriptor& d, JointMap pose) {
  // `try_emplace` keeps any value `pose` already gives, and joints in `pose` that `d` lacks stay
  // in the result.
  for (std::string_view name : d.joint_names()) pose.try_emplace(std::string(name), 0.0);
  return pose;
}

}  // namespace teleop::sim
