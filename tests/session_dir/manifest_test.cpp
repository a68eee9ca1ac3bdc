/*
 * Checks the manifest built from a session id, robot descriptor, safety config, dataset rate and
 * creation time. It covers the full pretty-printed text for one robot, how each slew form resolves
 * per joint, and the empty and non-finite edge cases. Fields are checked either by exact text or
 * by key through util::json, so key order, number form and nulls all matter.
 */
#include "session_dir/manifest.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "util/json_read.hpp"

using teleop::protocol::FailsafeAction;
using teleop::protocol::Group;
using teleop::protocol::RobotDescriptor;
using teleop::protocol::SafetyConfig;
using teleop::protocol::Slew;
using teleop::protocol::Space;
using teleop::protocol::Units;
using teleop::session_dir::Manifest;

using namespace teleop;

namespace {

// A one-group arm with two radian joints. The caps value must not appear in the manifest, and
// ExactText confirms this because it is absent from the expected text.
RobotDescriptor arm_rad() {
  RobotDescriptor d;
  d.robot_id = "r1";
  d.profile = "p";
  d.groups = {Group{"arm", {"j1", "j2"}, Space::Position, Units::Rad}};
  d.control_hz = 200;
  d.caps = {"never-written"};
  return d;
}

}  // namespace

TEST(Manifest, ExactText) {
  // Built with the default safety config, 30 fps, and a half-second fraction on the time, which
  // the text keeps as 1735732800.5.
  const std::string text = Manifest::build("20250101-120000", arm_rad(), SafetyConfig{}, 30, 1735732800.5).text();
  const std::string expected = R"({
  "session_id": "20250101-120000",
  "created_at": 1735732800.5,
  "wire_version": 2,
  "schema": "teleop-staging/3",
  "labels": "v1",
  "robot": {
    "robot_id": "r1",
    "profile": "p",
    "control_hz": 200,
    "schema_hash": "ca410c6b",
    "groups": [
      {
        "name": "arm",
        "names": [
          "j1",
          "j2"
        ],
        "space": "position",
        "units": "rad"
      }
    ]
  },
  "safety": {
    "watchdog_timeout_s": 0.5,
    "max_staleness_ms": 100.0,
    "slew": 0.75,
    "slew_resolved": {
      "j1": {
        "limit": 0.75,
        "units": "rad"
      },
      "j2": {
        "limit": 0.75,
        "units": "rad"
      }
    },
    "on_starvation": "hold",
    "resume_requires_reclaim": false
  },
  "dataset_fps": 30,
  "clocks": {
    "capture_ts": "wall clock ms on the follower",
    "capture_mono": "perf_counter seconds on the follower",
    "note": "all timestamps in this session share one machine's clocks; no cross-machine timestamps are recorded"
  },
  "writer": {
    "version": "0.0.1-beta.5",
    "build": "dev"
  }
})";
  // The exact comparison pins key order, indentation and number form. The default slew of 0.75
  // appears once as given, and again for each joint under slew_resolved with that joint's group
  // units.
  EXPECT_EQ(text, expected);
}

TEST(Manifest, SlewForms) {
  RobotDescriptor d = arm_rad();
  // Switching the arm to degrees shows that the units in slew_resolved follow each joint's group.
  d.groups[0].units = Units::Deg;
  // A joint in two groups keeps the later group's entry.
  d.groups.push_back(Group{"tool", {"j2"}, Space::Position, Units::Normalized});

  struct Case {
    Slew slew;
    const char* slew_text;
    const char* resolved_text;
  } cases[] = {
      {Slew::per_joint({{"j1", 2.0}}), R"({"j1":2.0})",
       R"({"j1":{"limit":2.0,"units":"deg"},"j2":{"limit":5.0,"units":"norm"}})"},
      {Slew::uniform(3.0), "3.0", R"({"j1":{"limit":3.0,"units":"deg"},"j2":{"limit":3.0,"units":"norm"}})"},
      {Slew::uniform(std::nan("")), "null",
       R"({"j1":{"limit":null,"units":"deg"},"j2":{"limit":null,"units":"norm"}})"},
  };
  // A per-joint slew resolves an unlisted joint such as j2 to 5.0, as the expected text shows. A
  // uniform slew fills every joint. NaN is written as null both in slew and per joint.
  for (const auto& c : cases) {
    SafetyConfig s;
    s.slew = c.slew;
    // Choosing TorqueOff checks that the failsafe action is written as the word torque_off.
    s.on_starvation = FailsafeAction::TorqueOff;
    const util::json::Record m = Manifest::build("s", d, s, 15, 0.0).value;
    const util::json::Record& safety = m["safety"];
    EXPECT_EQ(util::json::dump(safety["slew"]), c.slew_text);
    EXPECT_EQ(util::json::dump(safety["slew_resolved"]), c.resolved_text);
    EXPECT_EQ(safety["on_starvation"], "torque_off");
    // require_deadman must be absent as a key, not merely false.
    EXPECT_FALSE(safety.contains("require_deadman"));
    EXPECT_EQ(m["dataset_fps"], 15);
  }
}

TEST(Manifest, NoGroupsAndNonFiniteTime) {
  RobotDescriptor d;
  d.robot_id = "empty";
  // With no groups, the lists and maps are written empty rather than left out, and the infinite
  // creation time becomes null.
  const std::string text = util::json::dump(Manifest::build("s", d, SafetyConfig{}, 30, INFINITY).value);
  EXPECT_NE(text.find(R"("created_at":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("groups":[])"), std::string::npos);
  EXPECT_NE(text.find(R"("slew_resolved":{})"), std::string::npos);
  // A descriptor with no groups still gets a schema hash, and that hash is fixed.
  EXPECT_NE(text.find(R"("schema_hash":"4f53cda1")"), std::string::npos);
}
