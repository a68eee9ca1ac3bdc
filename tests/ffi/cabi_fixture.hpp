#pragma once
// A C host's arm and operator device behind the C function tables, and a
// robot and an operator record in a loopback meeting of their own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "teleop.h"
#include "util/log.hpp"

namespace teleop::ffi::cabi::fixture {

// A three-joint arm in radians whose servos reach the written target at once.
struct CArm {
  const char* names[3] = {"a", "b", "c"};
  teleop_group group{"arm", names, 3, "position", "rad"};
  double pose[3] = {0.0, 0.0, 0.0};
  double read_buf[3] = {0.0, 0.0, 0.0};
  std::mutex mu;
  std::atomic<int> writes{0};
  std::atomic<int> torque_calls{0};
  std::atomic<bool> torque{true};
  std::atomic<bool> fail_write{false};
  std::atomic<bool> fail_read{false};

  static teleop_descriptor describe(void* self) {
    auto* arm = static_cast<CArm*>(self);
    return teleop_descriptor{"arm-1", "test", &arm->group, 1, 100};
  }
  static bool read(void* self, teleop_joints* out) {
    auto* arm = static_cast<CArm*>(self);
    if (arm->fail_read) return false;
    std::lock_guard g(arm->mu);
    std::memcpy(arm->read_buf, arm->pose, sizeof arm->pose);
    out->names = arm->names;
    out->values = arm->read_buf;
    out->count = 3;
    return true;
  }
  static bool write(void* self, const teleop_joints* j) {
    auto* arm = static_cast<CArm*>(self);
    ++arm->writes;
    if (arm->fail_write) return false;
    std::lock_guard g(arm->mu);
    for (std::size_t i = 0; i < j->count; ++i) {
      for (int k = 0; k < 3; ++k) {
        if (std::strcmp(j->names[i], arm->names[k]) == 0) arm->pose[k] = j->values[i];
      }
    }
    return true;
  }
  static bool torque_enable(void* self, bool on) {
    auto* arm = static_cast<CArm*>(self);
    ++arm->torque_calls;
    arm->torque = on;
    return true;
  }
  static bool connect(void*) { return true; }

  teleop_arm_driver table() { return {this, describe, nullptr, read, write, torque_enable, connect, nullptr}; }
  teleop_operator_source source() { return {this, describe, read}; }
};

inline std::string fresh_meeting(const char* stem = "cabi") {
  static std::atomic<int> n{0};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(stem) + "-" + (info ? info->name() : "x") + "-" + std::to_string(n.fetch_add(1));
}

inline teleop_follower_settings follower_settings() {
  teleop_follower_settings s{};
  s.control_hz = 100;
  s.observation_hz = 10;
  s.telemetry_hz = 1;
  s.announce_hz = 0.5;
  s.stats_hz = 0;
  s.host_clock = true;
  s.torque_control = true;
  s.watchdog_timeout_s = 0.5;
  s.max_staleness_ms = 1000;
  s.slew = 10.0;
  s.keyframe_interval_s = 2.0;
  return s;
}

inline teleop_leader_settings leader_settings() {
  teleop_leader_settings s{};
  s.publish_hz = 100;
  s.heartbeat_hz = 10;
  s.max_misalignment = -1;
  s.tol_ms = 20;
  s.sync_video = true;
  s.host_clock = true;
  return s;
}

// The lines written on the C interface's target, kept in order.
struct LogCapture : teleop::testing::LogLines {
  using Line = teleop::testing::LogLine;
  LogCapture() : LogLines("warn,tarnwick_teleop_ffi=debug", "tarnwick_teleop_ffi::cabi") {}
  std::vector<Line> take() { return take_lines(); }
};

// A follower and a leader on one loopback net, both on driven clocks.
struct Pair {
  std::string meeting = fresh_meeting();
  CArm arm;
  CArm op;
  teleop_follower_settings fs = follower_settings();
  teleop_leader_settings ls = leader_settings();
  teleop_follower* f = nullptr;
  teleop_leader* l = nullptr;
  std::uint64_t now_us = 1'000'000;

  void make() { make(arm.table()); }
  // With the arm's table changed by the test (a callback swapped for one of its own).
  void make(const teleop_arm_driver& d) {
    const teleop_session_config fc{meeting.c_str(), nullptr, "robot", nullptr, "arm-1", true};
    const teleop_session_config lc{meeting.c_str(), nullptr, "operator", nullptr, "op-1", true};
    const teleop_operator_source s = op.source();
    f = teleop_follower_new(&fc, &fs, &d);
    l = teleop_leader_new(&lc, &ls, &s);
    ASSERT_NE(f, nullptr);
    ASSERT_NE(l, nullptr);
  }
  void connect() {
    if (!f) make();
    ASSERT_EQ(teleop_follower_connect(f), 1) << teleop_follower_last_error(f);
    ASSERT_EQ(teleop_leader_connect(l), 1) << teleop_leader_last_error(l);
  }
  // One period of both sides, 10 ms on.
  std::uint64_t step() {
    now_us += 10'000;
    (void)teleop_leader_tick(l, now_us);
    return teleop_follower_tick(f, now_us);
  }
  // Connected, the lease held and the deadman squeezed, commands applied.
  void activate() {
    connect();
    step();
    (void)teleop_leader_claim_control(l, 0.0);
    step();
    ASSERT_EQ(teleop_leader_claim_control(l, 0.0), 1);
    ASSERT_EQ(teleop_leader_hold_deadman(l, true), 1) << teleop_leader_last_error(l);
    for (int i = 0; i < 20; ++i) step();
  }
  std::string state() { return teleop_follower_state(f); }
  ~Pair() {
    teleop_leader_free(l);
    teleop_follower_free(f);
    teleop_reset_loopback(meeting.c_str());
  }
};

}  // namespace teleop::ffi::cabi::fixture
