#pragma once
// Shared helpers of the follower core tests: a three-joint arm, frame
// builders, and events written as short words so a scenario can assert the
// exact sequence it produced.
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "control/follower.hpp"
#include "protocol/wire.hpp"
#include "util/json_write.hpp"

namespace teleop::testing {

inline RobotDescriptor arm3() {
  RobotDescriptor d;
  d.robot_id = "arm-7";
  d.profile = "test";
  // Wire order c, a, b differs from name order, so packing is exercised.
  d.groups = {Group{"arm", {"c", "a", "b"}, Space::Position, Units::Rad}};
  d.control_hz = 100;
  d.caps = {"chunks"};
  return d;
}

inline SafetyConfig safety_default() { return SafetyConfig{}; }

inline FollowerCore make_core(SafetyConfig safety = SafetyConfig{}, FollowerCfg cfg = FollowerCfg{},
                              JointLimits limits = {}) {
  auto core = FollowerCore::create(arm3(), std::move(limits), std::move(safety), cfg);
  if (!core) throw std::runtime_error(core.error().message());
  core->set_lease_seed(0x0123456789ABCDEFull);
  return std::move(*core);
}

inline const JointMap kPose{{"a", 0.0}, {"b", 0.0}, {"c", 0.0}};

// Values in the descriptor's wire order (c, a, b) from a map.
inline std::vector<float> wire_of(const JointMap& m) { return arm3().pack(m); }

inline std::uint64_t us(double s) { return static_cast<std::uint64_t>(s * 1e6 + 0.5); }

// A command whose one-way delay is `delay_s` (sent at now - delay).
inline std::string command(const FollowerCore& core, std::uint32_t seq, const JointMap& joints, double now,
                           std::optional<std::uint32_t> lease, double delay_s = 0.0,
                           std::optional<std::uint64_t> observation_id = std::nullopt,
                           std::optional<std::uint64_t> command_id = std::nullopt) {
  wire::Command c;
  c.seq = seq;
  c.sent_us = us(now - delay_s);
  c.lease = lease;
  c.observation_id = observation_id;
  c.command_id = command_id;
  c.joints = wire_of(joints);
  return wire::encode_command(core.wire_schema(), c);
}

inline std::string chunk(const FollowerCore& core, std::uint32_t seq, const std::vector<JointMap>& rows,
                         std::uint32_t row_dt_us, double now, std::optional<std::uint32_t> lease,
                         double delay_s = 0.0) {
  wire::ActionChunk c;
  c.seq = seq;
  c.sent_us = us(now - delay_s);
  c.lease = lease;
  c.row_dt_us = row_dt_us;
  for (const auto& r : rows) c.rows.push_back(wire_of(r));
  return wire::encode_chunk(core.wire_schema(), c);
}

inline std::string heartbeat(std::optional<std::uint32_t> lease, bool deadman, double now) {
  return wire::encode_heartbeat(wire::Heartbeat{lease, deadman, us(now)});
}

inline std::string fmt_num(double v) { return json::format_double(v); }

// "ready", "safe_state holding starvation", "limited a position 1.2 1.0", ...
inline std::string describe(const FollowerEvent& e) {
  std::string s(e.kind());
  if (const auto* v = e.get<FollowerEvent::SafeState>()) {
    s += fmt::format(" {} {}", word(v->state), v->reason ? word(*v->reason) : "-");
    if (v->source) s += " " + *v->source;
  } else if (const auto* v = e.get<FollowerEvent::Limited>()) {
    s += fmt::format(" {} {} {} {}", v->limit.joint, word(v->limit.rule), fmt_num(v->limit.requested),
                     fmt_num(v->limit.applied));
  } else if (const auto* v = e.get<FollowerEvent::Applied>()) {
    s += fmt::format(" seq={} ok={}", static_cast<std::int32_t>(v->record->applied_seq), v->record->write_ok);
  } else if (const auto* v = e.get<FollowerEvent::Observed>()) {
    s += fmt::format(" {}", v->observation_id);
  } else if (const auto* v = e.get<FollowerEvent::Rejected>()) {
    s += fmt::format(" {} {}", v->seq ? std::to_string(*v->seq) : "-", v->why);
  } else if (const auto* v = e.get<FollowerEvent::Granted>()) {
    s += " " + v->holder;
  } else if (const auto* v = e.get<FollowerEvent::Released>()) {
    s += " " + v->why;
  } else if (const auto* v = e.get<FollowerEvent::RpcRequest>()) {
    s += fmt::format(" {} {} {}", v->from, v->method, v->id);
  } else if (const auto* v = e.get<FollowerEvent::RpcReply>()) {
    s += fmt::format(" {} {}", v->id, v->result ? json::dump(*v->result) : "error:" + v->result.error());
  } else if (const auto* v = e.get<FollowerEvent::ActiveOperator>()) {
    s += " " + v->operator_id.value_or("-");
  } else if (const auto* v = e.get<FollowerEvent::Deadman>()) {
    s += v->held ? " held" : " released";
  } else if (const auto* v = e.get<FollowerEvent::Disconnected>()) {
    s += " " + v->why;
  } else if (const auto* v = e.get<FollowerEvent::TorqueCutFailed>()) {
    s += fmt::format(" {}", word(v->reason));
  }
  return s;
}

inline std::vector<std::string> describe(const std::vector<FollowerEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

// Control-lane frames as their JSON text; other lanes as "<lane>:<kind byte>".
inline std::vector<std::string> describe(const std::vector<CoreOutput>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) {
    if (f.lane == Lane::Control) {
      out.push_back(f.bytes);
    } else {
      out.push_back(fmt::format("{}:{}", f.lane == Lane::Reliable ? "reliable" : "unreliable",
                                f.bytes.empty() ? -1 : static_cast<int>(static_cast<unsigned char>(f.bytes[0]))));
    }
  }
  return out;
}

inline FollowerControl ctl(std::string_view json_text) {
  auto v = json::parse(json_text);
  if (!v) throw std::runtime_error("bad test json");
  return follower::parse_control(*v);
}

}  // namespace teleop::testing
