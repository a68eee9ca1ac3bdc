#pragma once
// The simulated arm every simulation, test and benchmark drives: servos that
// follow their written target with a first-order lag, joint limits,
// per-servo telemetry, scripted failures and a count of every call; the
// clock a simulated session runs on, and the descriptors of the arms they
// use. The robot driver (sim/arm_driver.hpp) and the host callbacks
// (sim/host_arm.hpp) are this arm seen through their interfaces.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control/follower_records.hpp"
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

// A scripted failure. `kind` is the kind value of the error type of the
// interface the arm is seen through, which turns it back into its error.
struct ArmFault {
  int kind = 0;
  std::string text;
};

// A servo arm whose joints move toward the last written target with a
// first-order lag of time constant `tau_s` (0: at once, on `advance`). A
// written joint the arm does not have is kept as a target but never moves
// anything. Every operation is safe from any thread; hooks run outside the
// arm's lock.
class SimArm {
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
  // The calls a script can fail.
  [[nodiscard]] static bool fallible(Call c) {
    return c == Call::ReadJoints || c == Call::WriteJoints || c == Call::TorqueEnable || c == Call::Connect;
  }

  SimArm(protocol::JointMap pose, double tau_s, control::JointLimits limits = {});
  SimArm(const SimArm&) = delete;
  SimArm& operator=(const SimArm&) = delete;

  // ---- the servos
  // Waits while writes are latched, then sets the targets and runs the
  // write hook.
  void write(const protocol::JointMap& target);
  // The reading: the scripted one if set, else the pose; in place, so a
  // period's reading allocates nothing once the joints have settled.
  void read_into(protocol::JointMap& out) const;
  [[nodiscard]] protocol::JointMap pose() const;
  [[nodiscard]] protocol::JointMap target() const;
  void advance(double dt_s);
  // Load grows with each joint's distance to its target; temperature is a
  // steady per-joint figure. None while telemetry is off.
  [[nodiscard]] std::optional<control::ServoTelemetry> servo_telemetry() const;
  void set_torque(bool on);
  [[nodiscard]] std::optional<bool> torque() const;  // none before the first switch
  [[nodiscard]] std::vector<bool> torque_calls() const;

  // ---- limits, in the order given (of a joint listed twice the last wins)
  using LimitList = std::vector<std::pair<std::string, std::pair<double, double>>>;
  void set_limits(LimitList limits);
  [[nodiscard]] LimitList limit_list() const;
  [[nodiscard]] control::JointLimits joint_limits() const;

  // ---- what the next calls do besides the arm's own behaviour
  // Counts `call`, runs `on_call`, and answers the scripted failure of a
  // fallible call, if any. Every interface calls it first.
  [[nodiscard]] std::optional<ArmFault> enter(Call call);
  // The n-th fallible call (counted from 1 over the four together) fails.
  void fail_nth(std::uint64_t n, ArmFault fault);
  // Every later call of this kind fails (none: they succeed again).
  void fail_from_now(Call call, std::optional<ArmFault> fault);
  // Read returns this instead of the pose (a partial or non-finite reading).
  void set_reading(std::optional<protocol::JointMap> reading);
  void simulate_telemetry(bool on);
  // A fixed telemetry reading instead of the simulated one.
  void set_telemetry(std::optional<control::ServoTelemetry> fixed);
  // No failure, no scripted reading, simulated telemetry.
  void clear_script();
  // Writes wait while latched (to keep a caller's lock busy).
  void latch_writes(bool on);
  // Called after every write, outside the arm's lock, on the writer's thread.
  void on_write(std::function<void(const protocol::JointMap&)> hook);
  // Runs at the start of every call, on the calling thread (a host callback
  // calling back into its handle, say). Set before the arm is shared.
  std::function<void(Call)> on_call;

  // ---- what happened
  [[nodiscard]] std::uint64_t count(Call call) const {
    return counts_[static_cast<std::size_t>(call)].load(std::memory_order_acquire);
  }
  [[nodiscard]] std::uint64_t total_calls() const;
  [[nodiscard]] std::uint64_t fallible_calls() const { return fallible_.load(std::memory_order_acquire); }
  // The call fail_nth failed, once it has.
  [[nodiscard]] std::optional<Call> failed_call() const;
  // Waits until `n` writes have been entered (a latched one included).
  void wait_writes_started(std::uint64_t n) const;
  // Writes that reached the servos.
  [[nodiscard]] std::uint64_t write_count() const;
  // Every written target, in order, while recording (off by default; a long
  // session keeps it off so the arm's memory stays flat).
  void record_writes(bool on);
  [[nodiscard]] std::vector<protocol::JointMap> writes() const;

 private:
  std::array<std::atomic<std::uint64_t>, kCalls> counts_{};
  std::atomic<std::uint64_t> fallible_{0};
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  protocol::JointMap pose_;
  protocol::JointMap target_;
  double tau_s_;
  LimitList limits_;
  std::optional<bool> torque_;
  std::vector<bool> torque_calls_;
  std::optional<protocol::JointMap> reading_;
  bool telemetry_on_ = true;
  std::optional<control::ServoTelemetry> telemetry_fixed_;
  std::uint64_t fail_at_ = 0;
  ArmFault fail_at_fault_;
  std::optional<Call> failed_call_;
  std::map<Call, ArmFault> failing_;
  bool latched_ = false;
  std::function<void(const protocol::JointMap&)> on_write_;
  std::uint64_t write_count_ = 0;
  bool recording_ = false;
  std::vector<protocol::JointMap> writes_;
};

// Three position joints named a, b, c, listed in the wire order c, a, b so
// that packing by name is exercised: robot "arm-7", profile "test", 100 Hz.
[[nodiscard]] protocol::RobotDescriptor three_joint_arm();

// Seven position joints of a typical arm, shoulder_pan to gripper: robot
// "arm-7", default rate.
[[nodiscard]] protocol::RobotDescriptor seven_joint_arm();

// `joints` position joints named "j1", "j2", ...: robot "demo-arm", profile
// "loopback", at `rate_hz`.
[[nodiscard]] protocol::RobotDescriptor numbered_arm(std::size_t joints, std::uint32_t rate_hz);

// Every joint of `d` at 0 unless `pose` says otherwise.
[[nodiscard]] protocol::JointMap full_pose(const protocol::RobotDescriptor& d, protocol::JointMap pose = {});

}  // namespace teleop::sim
