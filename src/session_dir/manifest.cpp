/*
 * Builds the session manifest as one ordered JSON record, with no clock or file involved. build()
 * sets the caller's session id and creation time, then fixed format tags. It then adds a robot
 * block from the descriptor's groups and a safety block that pairs each joint's slew limit with
 * its group's units. Clock notes and writer details come last, and text() renders the record. Keys
 * keep insertion order, so the order of the assignments in build() is the order readers see.
 */
#include "session_dir/manifest.hpp"

#include <map>
#include <utility>
#include <variant>

namespace teleop::session_dir {

using protocol::Group;
using protocol::RobotDescriptor;
using protocol::SafetyConfig;
using protocol::Slew;
using protocol::Units;
namespace {

// Groups keep the descriptor's order, each with its joint names in order; space and units are
// stored as the text word() gives them.
util::json::Record robot_block(const RobotDescriptor& d) {
  util::json::Record groups = util::json::Record::array();
  for (const Group& g : d.groups) {
    util::json::Record group = util::json::Record::object();
    group["name"] = g.name;
    util::json::Record names = util::json::Record::array();
    for (const std::string& n : g.names) names.push_back(n);
    group["names"] = std::move(names);
    group["space"] = std::string(word(g.space));
    group["units"] = std::string(word(g.units));
    groups.push_back(std::move(group));
  }
  util::json::Record robot = util::json::Record::object();
  robot["robot_id"] = d.robot_id;
  robot["profile"] = d.profile;
  robot["control_hz"] = d.control_hz;
  robot["schema_hash"] = d.schema_hash();
  robot["groups"] = std::move(groups);
  return robot;
}

util::json::Record slew_value(const Slew& slew) {
  // A uniform slew is written as one bare number; a per-joint slew becomes an object of limits
  // keyed by joint name.
  if (const auto* u = std::get_if<Slew::Uniform>(&slew.form)) return util::json::Record(u->limit);
  util::json::Record per = util::json::Record::object();
  for (const auto& [name, limit] : std::get<Slew::PerJoint>(slew.form).limits) per[name] = limit;
  return per;
}

util::json::Record safety_block(const RobotDescriptor& d, const SafetyConfig& s) {
  // A joint named in two groups keeps the later group's entry.
  std::map<std::string, std::pair<double, Units>> resolved;
  for (const Group& g : d.groups) {
    for (const std::string& n : g.names) resolved[n] = {s.slew.limit_for(n), g.units};
  }
  util::json::Record slew_resolved = util::json::Record::object();
  for (const auto& [name, entry] : resolved) {
    util::json::Record e = util::json::Record::object();
    e["limit"] = entry.first;
    e["units"] = std::string(word(entry.second));
    slew_resolved[name] = std::move(e);
  }
  util::json::Record safety = util::json::Record::object();
  safety["watchdog_timeout_s"] = s.watchdog_timeout_s;
  safety["max_staleness_ms"] = s.max_staleness_ms;
  safety["slew"] = slew_value(s.slew);
  safety["slew_resolved"] = std::move(slew_resolved);
  safety["on_starvation"] = std::string(word(s.on_starvation));
  safety["resume_requires_reclaim"] = s.resume_requires_reclaim;
  return safety;
}

}  // namespace

Manifest Manifest::build(std::string_view session_id, const RobotDescriptor& descriptor, const SafetyConfig& safety,
                         std::uint32_t dataset_fps, double created_at) {
  util::json::Record m = util::json::Record::object();
  m["session_id"] = std::string(session_id);
  m["created_at"] = created_at;
  // These three values are constants, the same in every manifest, unlike session_id and
  // created_at, which the caller supplies.
  m["wire_version"] = 2;
  m["schema"] = "teleop-staging/3";
  m["labels"] = "v1";
  m["robot"] = robot_block(descriptor);
  m["safety"] = safety_block(descriptor, safety);
  m["dataset_fps"] = dataset_fps;
  // The clocks block holds prose describing the timestamp fields, not clock readings.
  util::json::Record clocks = util::json::Record::object();
  clocks["capture_ts"] = "wall clock ms on the follower";
  clocks["capture_mono"] = "perf_counter seconds on the follower";
  clocks["note"] = "all timestamps in this session share one machine's clocks; no cross-machine timestamps are recorded";
  m["clocks"] = std::move(clocks);
  util::json::Record writer = util::json::Record::object();
  writer["version"] = "0.0.1-beta.5";
  writer["build"] = "dev";
  m["writer"] = std::move(writer);
  return Manifest{std::move(m)};
}

std::string Manifest::text() const {
  std::string out;
  out.reserve(128);
  out = util::json::dump_pretty(value);
  return out;
}

}  // namespace teleop::session_dir
