#pragma once
// Shared helpers of the leader core and two-core session tests: an operator
// descriptor, robot frame builders, and events and frames written as short
// words so a scenario can assert exactly what it produced.
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "control/leader.hpp"
#include "protocol/wire.hpp"
#include "sim/arm.hpp"
#include "sim/describe.hpp"
#include "support/builders.hpp"
#include "support/outputs.hpp"
#include "util/json_write.hpp"

namespace teleop::leader_testing {

using sim::describe;
using support::announce;
using support::announce_body;
using support::floats;
using support::fmt_num;
using support::grant;
using support::opt_u64;
using support::state_frame;
using support::us;

// The simulated arm; wire order c, a, b differs from name order, so packing
// is exercised.
inline protocol::RobotDescriptor op_arm() { return sim::three_joint_arm(); }

// The same joints under another schema (one more joint).
inline protocol::RobotDescriptor other_arm() {
  protocol::RobotDescriptor d = op_arm();
  d.groups = {protocol::Group{"arm", {"c", "a", "b", "d"}, protocol::Space::Position, protocol::Units::Rad}};
  return d;
}

inline control::LeaderCoreCfg quiet_cfg() {
  control::LeaderCoreCfg cfg;
  cfg.publish_hz = 100;
  cfg.heartbeat_hz = 1;
  cfg.stats_hz = 0;  // no statistics frames unless a test asks
  cfg.ping_hz = 0;   // no pings unless a test asks
  return cfg;
}

inline control::LeaderCore make_leader(control::LeaderCoreCfg cfg = quiet_cfg(), protocol::RobotDescriptor d = op_arm()) {
  auto core = control::LeaderCore::create(std::move(d), cfg);
  if (!core) throw std::runtime_error(core.error().message());
  return std::move(*core);
}

// One output as text: control messages as their JSON, data frames decoded
// against `schema`.
inline std::string describe(const protocol::CoreOutput& out, const protocol::WireSchema& schema) {
  return support::describe_output(out, schema);
}
inline std::vector<std::string> describe(const std::vector<protocol::CoreOutput>& outs, const protocol::WireSchema& schema) {
  return support::describe_outputs(outs, schema);
}

}  // namespace teleop::leader_testing
