#pragma once
// The simulated arm as a RobotDriver: reads and writes go to a SimArm, with
// per-servo telemetry, scripted failures and readings, and a write that can
// be held on a latch (to keep the runtime's driver lock busy). Every
// operation is safe from any thread.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "follower/driver.hpp"
#include "sim/arm.hpp"

namespace teleop::sim {

class SimArmDriver final : public RobotDriver {
 public:
  // What the next calls do besides the arm's own behaviour.
  struct Script {
    std::optional<DriverError> connect;  // connect fails with it
    std::optional<DriverError> read;     // every read fails with it
    std::optional<DriverError> write;    // every write fails with it
    std::optional<DriverError> torque;   // every torque change fails with it
    std::optional<JointMap> reading;     // read returns this instead of the arm's pose
    bool telemetry = true;               // load and temperature per joint
  };

  SimArmDriver(RobotDescriptor descriptor, JointMap pose, double tau_s = 0.0, JointLimits limits = {})
      : descriptor_(std::move(descriptor)), limits_(std::move(limits)), arm_(std::move(pose), tau_s) {}

  RobotDescriptor descriptor() override { return descriptor_; }
  JointLimits limits() override { return limits_; }

  DriverResult read(JointMap& out) override {
    std::lock_guard g(m_);
    ++reads_;
    if (script_.read) return std::unexpected(*script_.read);
    assign_joint_map(out, script_.reading ? *script_.reading : arm_.read());
    return {};
  }

  DriverResult write_joints(const JointMap& target) override {
    std::unique_lock g(m_);
    ++writes_started_;
    cv_.notify_all();
    cv_.wait(g, [this] { return !latched_; });
    if (script_.write) return std::unexpected(*script_.write);
    arm_.write(target);
    ++writes_;
    auto hook = on_write_;
    g.unlock();
    if (hook) hook(target);
    return {};
  }

  std::optional<ServoTelemetry> telemetry() override {
    std::lock_guard g(m_);
    ++telemetry_reads_;
    if (!script_.telemetry) return std::nullopt;
    ServoTelemetry t;
    double i = 0.0;
    for (const auto& [joint, value] : arm_.read()) {
      t.load[joint] = 0.1 + i;
      t.temp_c[joint] = 30.0 + i;
      i += 1.0;
      (void)value;
    }
    return t;
  }

  DriverResult torque_enable(bool on) override {
    std::lock_guard g(m_);
    torque_calls_.push_back(on);
    if (script_.torque) return std::unexpected(*script_.torque);
    return {};
  }

  DriverResult connect() override {
    std::lock_guard g(m_);
    ++connects_;
    if (script_.connect) return std::unexpected(*script_.connect);
    return {};
  }
  void disconnect() override {
    std::lock_guard g(m_);
    ++disconnects_;
  }

  // ---- the test's side
  void script(Script s) {
    std::lock_guard g(m_);
    script_ = std::move(s);
  }
  template <class F>
  void edit(F&& f) {
    std::lock_guard g(m_);
    f(script_);
  }
  // Called after every successful write, outside the driver's own lock (on
  // the caller's thread, under the runtime's driver lock).
  void on_write(std::function<void(const JointMap&)> hook) {
    std::lock_guard g(m_);
    on_write_ = std::move(hook);
  }
  // Writes wait while latched.
  void latch_writes(bool on) {
    {
      std::lock_guard g(m_);
      latched_ = on;
    }
    cv_.notify_all();
  }
  // Waits until `n` writes have started (a latched one included).
  void wait_writes_started(std::uint64_t n) {
    std::unique_lock g(m_);
    cv_.wait(g, [&] { return writes_started_ >= n; });
  }
  void advance(double dt_s) {
    std::lock_guard g(m_);
    arm_.advance(dt_s);
  }
  JointMap pose() const {
    std::lock_guard g(m_);
    return arm_.read();
  }
  JointMap target() const {
    std::lock_guard g(m_);
    return arm_.target();
  }
  std::uint64_t writes() const { return locked(writes_); }
  std::uint64_t writes_started() const { return locked(writes_started_); }
  std::uint64_t reads() const { return locked(reads_); }
  std::uint64_t telemetry_reads() const { return locked(telemetry_reads_); }
  std::uint64_t connects() const { return locked(connects_); }
  std::uint64_t disconnects() const { return locked(disconnects_); }
  std::vector<bool> torque_calls() const {
    std::lock_guard g(m_);
    return torque_calls_;
  }

 private:
  std::uint64_t locked(const std::uint64_t& v) const {
    std::lock_guard g(m_);
    return v;
  }

  RobotDescriptor descriptor_;
  JointLimits limits_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  SimArm arm_;
  Script script_;
  bool latched_ = false;
  std::function<void(const JointMap&)> on_write_;
  std::uint64_t writes_ = 0;
  std::uint64_t writes_started_ = 0;
  std::uint64_t reads_ = 0;
  std::uint64_t telemetry_reads_ = 0;
  std::uint64_t connects_ = 0;
  std::uint64_t disconnects_ = 0;
  std::vector<bool> torque_calls_;
};

}  // namespace teleop::sim
