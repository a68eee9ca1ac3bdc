#pragma once
// Shared helpers of the follower core tests: a three-joint arm, frame
// builders, and events written as short words so a scenario can assert the
// exact sequence it produced.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "control/follower.hpp"
#include "protocol/wire.hpp"
#include "sim/arm.hpp"
#include "sim/describe.hpp"
#include "support/builders.hpp"
#include "support/outputs.hpp"
#include "util/json_write.hpp"

namespace teleop::testing {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using sim::describe;
using support::fmt_num;
using support::us;

// The simulated arm, with action chunks.
inline protocol::RobotDescriptor arm3() {
  protocol::RobotDescriptor d = sim::three_joint_arm();
  d.caps = {"chunks"};
  return d;
}

inline protocol::SafetyConfig safety_default() { return protocol::SafetyConfig{}; }

inline control::FollowerCore make_core(protocol::SafetyConfig safety = protocol::SafetyConfig{}, control::FollowerCfg cfg = control::FollowerCfg{},
                              control::JointLimits limits = {}) {
  auto core = control::FollowerCore::create(arm3(), std::move(limits), std::move(safety), cfg);
  if (!core) throw std::runtime_error(core.error().message());
  core->set_lease_seed(0x0123456789ABCDEFull);
  return std::move(*core);
}

inline const protocol::JointMap kPose{{"a", 0.0}, {"b", 0.0}, {"c", 0.0}};

// Values in the descriptor's wire order (c, a, b) from a map.
inline std::vector<float> wire_of(const protocol::JointMap& m) { return arm3().pack(m); }

// A command whose one-way delay is `delay_s` (sent at now - delay).
inline std::string command(const control::FollowerCore& core, std::uint32_t seq, const protocol::JointMap& joints, double now,
                           std::optional<std::uint32_t> lease, double delay_s = 0.0,
                           std::optional<std::uint64_t> observation_id = std::nullopt,
                           std::optional<std::uint64_t> command_id = std::nullopt) {
  return support::command(core.wire_schema(), wire_of(joints), seq, us(now - delay_s), lease, observation_id,
                          command_id);
}

inline std::string chunk(const control::FollowerCore& core, std::uint32_t seq, const std::vector<protocol::JointMap>& rows,
                         std::uint32_t row_dt_us, double now, std::optional<std::uint32_t> lease,
                         double delay_s = 0.0) {
  std::vector<std::vector<float>> packed;
  for (const auto& r : rows) packed.push_back(wire_of(r));
  return support::chunk(core.wire_schema(), std::move(packed), row_dt_us, seq, us(now - delay_s), lease);
}

inline std::string heartbeat(std::optional<std::uint32_t> lease, bool deadman, double now) {
  return support::heartbeat(lease, deadman, us(now));
}

// Control-lane frames as their JSON text; other lanes as "<lane>:<kind byte>".
inline std::vector<std::string> describe(const std::vector<protocol::CoreOutput>& frames) {
  return support::lanes_and_kinds(frames);
}

inline control::FollowerControl ctl(std::string_view json_text) { return support::follower_control(json_text); }

// Set-up steps check what they are there for, so a scenario never builds on
// a step that quietly went another way.
// `connect` always ends with "ready".
inline void expect_connected(const control::FollowerOutput& out) {
  const std::vector<std::string> events = describe(out.events);
  EXPECT_TRUE(!events.empty() && events.back() == "ready") << ::testing::PrintToString(events);
}
// The output holds this event (as `describe` writes it).
inline void expect_event(const control::FollowerOutput& out, const std::string& event) {
  const std::vector<std::string> events = describe(out.events);
  EXPECT_NE(std::find(events.begin(), events.end(), event), events.end()) << ::testing::PrintToString(events);
}
// The participant was granted the lease.
inline void expect_granted(const control::FollowerOutput& out, std::string_view who) {
  expect_event(out, "granted " + std::string(who));
}
// Nothing was refused (a frame taken, a period that accepted what it got).
inline void expect_no_rejection(const std::vector<control::FollowerEvent>& events) {
  for (const control::FollowerEvent& e : events) EXPECT_EQ(e.get<control::FollowerEvent::Rejected>(), nullptr) << describe(e);
}
inline void expect_no_rejection(const control::FollowerOutput& out) { expect_no_rejection(out.events); }
inline void expect_no_rejection(const control::TickOutput& out) { expect_no_rejection(out.events); }

}  // namespace teleop::testing
