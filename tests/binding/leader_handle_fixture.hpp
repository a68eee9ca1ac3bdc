#pragma once
// An operator handle over a host device double, beside a follower handle
// over the simulated arm, on a loopback net of their own.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "binding/leader_handle.hpp"
#include "follower_handle_fixture.hpp"
#include "sim/host_arm.hpp"

namespace teleop::binding::testing {

// The operator's device: the three-joint arm at a settable pose.
class HostOperator final : public OperatorCallbacks {
 public:
  explicit HostOperator(protocol::RobotDescriptor d = sim::three_joint_arm()) : descriptor_(sim::descriptor_ffi(d)) {}
  DescriptorFfi descriptor() override {
    ++descriptor_calls;
    return descriptor_;
  }
  std::expected<std::map<std::string, double>, TeleopError> read_joints() override {
    ++reads;
    if (on_read) on_read();
    std::lock_guard g(mu_);
    if (error) return std::unexpected(*error);
    return pose;
  }
  void set_pose(std::map<std::string, double> p) {
    std::lock_guard g(mu_);
    pose = std::move(p);
  }
  std::atomic<int> descriptor_calls{0};
  std::atomic<int> reads{0};
  std::function<void()> on_read;  // runs on the calling thread, inside the handle
  std::optional<TeleopError> error;

 private:
  std::mutex mu_;
  DescriptorFfi descriptor_;
  std::map<std::string, double> pose{{"a", 0.0}, {"b", 0.0}, {"c", 0.0}};
};

inline LeaderSettings leader_settings() {
  LeaderSettings s;
  s.publish_hz = 100;
  s.heartbeat_hz = 10;
  s.stats_hz = 0;
  s.tol_ms = 20;
  s.max_wait_ms = 400;
  s.hold_ms = 250;
  s.sync_video = true;
  s.host_clock = true;
  return s;
}

// A robot (follower handle) and an operator (leader handle) in one meeting.
struct PairRig {
  explicit PairRig(LeaderSettings settings = leader_settings(), FollowerSettings robot_settings = test_settings())
      : robot(std::move(robot_settings)),
        op(std::make_shared<HostOperator>()),
        leader(std::make_unique<LeaderHandle>(SessionConfig{robot.meeting, "", "operator", "", "op-1", true},
                                              std::move(settings), op)) {}
  ~PairRig() { leader.reset(); }
  PairRig(const PairRig&) = delete;
  PairRig& operator=(const PairRig&) = delete;

  std::unique_ptr<LeaderHandle> second_leader() {
    return std::make_unique<LeaderHandle>(SessionConfig{robot.meeting, "", "operator-2", "", "op-2", true},
                                          leader_settings(), std::make_shared<HostOperator>());
  }

  HandleRig robot;
  std::shared_ptr<HostOperator> op;
  std::unique_ptr<LeaderHandle> leader;
};

}  // namespace teleop::binding::testing
