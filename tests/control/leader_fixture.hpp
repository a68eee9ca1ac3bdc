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
#include "util/json_write.hpp"

namespace teleop::leader_testing {

// Wire order c, a, b differs from name order, so packing is exercised.
inline RobotDescriptor op_arm() {
  RobotDescriptor d;
  d.robot_id = "arm-7";
  d.profile = "test";
  d.groups = {Group{"arm", {"c", "a", "b"}, Space::Position, Units::Rad}};
  d.control_hz = 100;
  return d;
}

// The same joints under another schema (one more joint).
inline RobotDescriptor other_arm() {
  RobotDescriptor d = op_arm();
  d.groups = {Group{"arm", {"c", "a", "b", "d"}, Space::Position, Units::Rad}};
  return d;
}

inline LeaderCoreCfg quiet_cfg() {
  LeaderCoreCfg cfg;
  cfg.publish_hz = 100;
  cfg.heartbeat_hz = 1;
  cfg.stats_hz = 0;  // no statistics frames unless a test asks
  cfg.ping_hz = 0;   // no pings unless a test asks
  return cfg;
}

inline LeaderCore make_leader(LeaderCoreCfg cfg = quiet_cfg(), RobotDescriptor d = op_arm()) {
  auto core = LeaderCore::create(std::move(d), cfg);
  if (!core) throw std::runtime_error(core.error().message());
  return std::move(*core);
}

inline std::uint64_t us(double s) { return static_cast<std::uint64_t>(s * 1e6 + 0.5); }

inline std::string state_frame(const RobotDescriptor& d, std::uint32_t seq, std::optional<std::uint64_t> oid,
                               const JointMap& joints, std::uint64_t t_capture_us,
                               SafeState state = SafeState::Active, std::uint32_t applied_seq = 0) {
  wire::StateFrame f;
  f.seq = seq;
  f.t_capture_us = t_capture_us;
  f.observation_id = oid;
  f.safe_state = state;
  f.applied_seq = applied_seq;
  f.joints = d.pack(joints);
  return wire::encode_state(d.wire_schema(), f);
}

// A descriptor announce body as the robot writes it, with the members the
// leader reads.
inline nlohmann::json announce_body(const RobotDescriptor& d, std::optional<double> vepoch_wall,
                                    std::vector<std::string> cameras = {},
                                    std::optional<std::string> lh = std::nullopt,
                                    std::optional<std::string> ao = std::nullopt) {
  nlohmann::json b = d.to_json();
  b["v"] = 2;
  b["t"] = "desc";
  b["schema_hash"] = d.schema_hash();
  b["schema_fp"] = d.schema_fp();
  if (vepoch_wall) b["vepoch_wall"] = *vepoch_wall;
  nlohmann::json tracks = nlohmann::json::array();
  for (const auto& c : cameras) tracks.push_back({{"label", c}, {"w", 640}, {"h", 480}, {"fps", 30}});
  b["vtracks"] = tracks;
  if (lh) b["lh"] = *lh;
  if (ao) b["ao"] = *ao;
  return b;
}

inline std::string announce(const nlohmann::json& body) { return wire::encode_json(FrameKind::Descriptor, body); }

inline std::string fmt_num(double v) { return json::format_double(v); }

inline std::string describe(const LeaderEvent& e) {
  std::string s(e.kind());
  if (const auto* v = e.get<LeaderEvent::Granted>()) {
    s += " " + control::lease_text(v->lease);
  } else if (const auto* v = e.get<LeaderEvent::Denied>()) {
    s += " " + v->reason;
  } else if (const auto* v = e.get<LeaderEvent::RpcReply>()) {
    s += fmt::format(" {} {}", v->id, v->result ? json::dump(*v->result) : "error:" + v->result.error());
  } else if (const auto* v = e.get<LeaderEvent::ActiveOperator>()) {
    s += " " + v->operator_id.value_or("-");
  } else if (const auto* v = e.get<LeaderEvent::RefusedPartial>()) {
    s += " " + fmt::format("{}", fmt::join(v->missing, ","));
  } else if (const auto* v = e.get<LeaderEvent::Descriptor>()) {
    s += " " + v->schema_hash;
  } else if (const auto* v = e.get<LeaderEvent::Rejected>()) {
    s += fmt::format(" {}", v->why);
  } else if (const auto* v = e.get<LeaderEvent::Synced>()) {
    s += fmt::format(" {}", v->observation_id);
  } else if (const auto* v = e.get<LeaderEvent::Observation>()) {
    s += fmt::format(" {}", v->observation_id);
    if (v->staleness_ms) s += " " + fmt_num(*v->staleness_ms);
  }
  return s;
}

inline std::vector<std::string> describe(const std::vector<LeaderEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

inline std::string opt_u64(std::optional<std::uint64_t> v) { return v ? std::to_string(*v) : "-"; }

inline std::string floats(const std::vector<float>& v) {
  std::vector<std::string> parts;
  for (float f : v) parts.push_back(fmt_num(static_cast<double>(f)));
  return "[" + fmt::format("{}", fmt::join(parts, ",")) + "]";
}

// One output as text: control messages as their JSON, data frames decoded
// against `schema` ("cmd seq=1 cid=1 oid=- lease=0000002a [c,a,b]",
// "hb lease=- dm=0", "stats", "ping", "pong", "chunk ...").
inline std::string describe(const CoreOutput& out, const WireSchema& schema) {
  const char* lane = out.lane == Lane::Unreliable ? "U" : out.lane == Lane::Reliable ? "R"
                     : out.lane == Lane::Control  ? "C"
                                                  : "rec";
  if (out.lane == Lane::Control || out.lane == Lane::Rec) return fmt::format("{}:{}", lane, out.bytes);
  auto f = wire::decode(schema, out.bytes);
  if (!f) return fmt::format("{}:undecodable {}", lane, f.error().message());
  std::string s;
  if (const auto* c = std::get_if<wire::Command>(&*f)) {
    s = fmt::format("cmd seq={} cid={} oid={} lease={} {}", c->seq, opt_u64(c->command_id), opt_u64(c->observation_id),
                    c->lease ? control::lease_text(*c->lease) : "-", floats(c->joints));
  } else if (const auto* h = std::get_if<wire::Heartbeat>(&*f)) {
    s = fmt::format("hb lease={} dm={}", h->lease ? control::lease_text(*h->lease) : "-", h->deadman ? 1 : 0);
  } else if (std::holds_alternative<wire::Stats>(*f)) {
    s = "stats";
  } else if (std::holds_alternative<wire::Ping>(*f)) {
    s = "ping";
  } else if (std::holds_alternative<wire::Pong>(*f)) {
    s = "pong";
  } else if (const auto* k = std::get_if<wire::ActionChunk>(&*f)) {
    s = fmt::format("chunk seq={} cid={} oid={} lease={} dt={} rows={}", k->seq, opt_u64(k->command_id),
                    opt_u64(k->observation_id), k->lease ? control::lease_text(*k->lease) : "-", k->row_dt_us,
                    k->rows.size());
  } else {
    s = fmt::format("kind{}", static_cast<int>(kind_of(*f)));
  }
  return fmt::format("{}:{}", lane, s);
}

inline std::vector<std::string> describe(const std::vector<CoreOutput>& outs, const WireSchema& schema) {
  std::vector<std::string> v;
  for (const auto& o : outs) v.push_back(describe(o, schema));
  return v;
}

inline LeaderControl grant(Lease lease, std::optional<std::string> schema = std::nullopt) {
  return LeaderControl{LeaderControl::Grant{lease, std::move(schema)}};
}

}  // namespace teleop::leader_testing
