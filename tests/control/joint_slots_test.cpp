// Both cores look joint names up once, when the descriptor is set, and then
// work by position. These scenarios use arms whose wire order crosses groups
// and runs against the name order, with names too long for a short-string
// buffer, so a value landing on the wrong joint, or a clamp counted for the
// wrong one, shows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "control/follower.hpp"
#include "control/leader.hpp"
#include "follower_fixture.hpp"
#include "leader_fixture.hpp"

namespace teleop {
namespace {

using control::FollowerCore;
using control::FollowerEvent;
using control::JointLimits;
using control::LeaderCore;
using control::TickOutput;
using control::WriteResult;
using protocol::Group;
using protocol::JointMap;
using protocol::LimitRule;
using protocol::RobotDescriptor;
using protocol::SafeState;
using protocol::SafetyConfig;
using protocol::Slew;
using protocol::Space;
using protocol::Units;
using ::testing::ElementsAre;

using testing::kNaN;

const std::string kWrist = "wrist_roll_joint_with_a_long_name";
const std::string kBase = "base_yaw_joint_with_a_long_name";
const std::string kElbow = "elbow";
const std::string kFinger = "finger_b";
const std::string kFirst = "a_first_by_name_and_long_as_well";

// Wire order: wrist, elbow, base | finger, first. Name order: first, base,
// elbow, finger, wrist.
RobotDescriptor crossed_arm() {
  RobotDescriptor d;
  d.robot_id = "crossed";
  d.groups = {Group{"arm", {kWrist, kElbow, kBase}, Space::Position, Units::Rad},
              Group{"hand", {kFinger, kFirst}, Space::Position, Units::Rad}};
  return d;
}

JointMap pose(double wrist, double elbow, double base, double finger, double first) {
  return JointMap{{kWrist, wrist}, {kElbow, elbow}, {kBase, base}, {kFinger, finger}, {kFirst, first}};
}

// Connected, "L" holding the lease, Active at t = 8.0.
struct Crossed {
  FollowerCore core;
  std::uint32_t lease = 0;
  std::uint32_t seq = 0;
  double now = 8.0;

  Crossed(SafetyConfig safety, JointLimits limits, const JointMap& reading)
      : core(std::move(*FollowerCore::create(crossed_arm(), std::move(limits), std::move(safety), {}))) {
    testing::expect_connected(core.connect(reading, now, 1.7e12));
    testing::expect_granted(core.on_control("L", testing::ctl(R"({"op":"claim"})")), "L");
    lease = *core.lease();
    testing::expect_no_rejection(core.on_frame("L", testing::heartbeat(lease, true, now), now));
  }

  // A command (values by name) and the period that takes it.
  TickOutput command(const JointMap& joints) {
    now += 0.01;
    const std::string bytes = support::command(core.wire_schema(), crossed_arm().pack(joints), ++seq,
                                               support::us(now), lease, std::nullopt, std::nullopt);
    testing::expect_no_rejection(core.on_frame("L", bytes, now));
    return core.control_step(now);
  }
};

struct Clamped {
  std::string joint;
  double requested;
  double applied;
  LimitRule rule;
};

std::vector<Clamped> limited_events(const WriteResult& w) {
  std::vector<Clamped> out;
  for (const FollowerEvent& e : w.events) {
    if (const auto* l = e.get<FollowerEvent::Limited>()) {
      out.push_back(Clamped{l->limit.joint, l->limit.requested, l->limit.applied, l->limit.rule});
    }
  }
  return out;
}

void expect_clamps(const std::vector<Clamped>& got, const std::vector<Clamped>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].joint, want[i].joint) << i;
    EXPECT_EQ(got[i].requested, want[i].requested) << i;
    EXPECT_EQ(got[i].applied, want[i].applied) << i;
    EXPECT_EQ(got[i].rule, want[i].rule) << i;
  }
}

void expect_applied_limits(const control::Applied& a, const std::vector<Clamped>& want) {
  std::vector<Clamped> got;
  for (const control::LimitEvent& l : a.limits) got.push_back(Clamped{l.joint, l.requested, l.applied, l.rule});
  expect_clamps(got, want);
}

// The "teleop-joint" records' clamp counts, position then slew, by joint.
std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> clamp_counts(const FollowerCore& core) {
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> out;
  for (const util::json::Map& r : core.stats_records(9.0, 1.7e12)) {
    if (r.value("type", "") != "teleop-joint") continue;
    out[r.at("joint").get<std::string>()] = {r.at("clampPositionCount").get<std::uint64_t>(),
                                             r.at("clampSlewCount").get<std::uint64_t>()};
  }
  return out;
}

TEST(JointSlotsTest, EachJointIsClampedByItsOwnLimitsAndCountedUnderItsOwnName) {
  SafetyConfig safety;
  safety.slew = Slew::per_joint({{kElbow, 0.5}, {kFinger, 0.01}, {kBase, 2.0}});  // wrist, first: 5.0
  const JointLimits limits{{kElbow, {-1.0, 1.0}}, {kFirst, {0.0, 0.5}}};
  Crossed s(safety, limits, pose(0.0, 0.9, 0.0, 0.0, 0.0));

  // Every joint asks for something different; four of them are clamped,
  // each by a rule only its own settings give.
  const TickOutput t = s.command(pose(-0.25, 1.5, 3.0, 0.5, 0.75));
  ASSERT_EQ(s.core.state(), SafeState::Active);
  ASSERT_TRUE(t.target);
  EXPECT_EQ(*t.target, pose(-0.25, 1.0, 2.0, 0.01, 0.5));
  const WriteResult w = s.core.on_write_result(true, s.now + 0.001, 1.7e12);
  ASSERT_TRUE(w.applied);
  // In name order, whatever the wire order.
  const std::vector<Clamped> first{{kFirst, 0.75, 0.5, LimitRule::Position},
                                   {kBase, 3.0, 2.0, LimitRule::Slew},
                                   {kElbow, 1.5, 1.0, LimitRule::Position},
                                   {kFinger, 0.5, 0.01, LimitRule::Slew}};
  expect_clamps(limited_events(w), first);
  expect_applied_limits(*w.applied, first);
  EXPECT_EQ(w.applied->target, pose(-0.25, 1.0, 2.0, 0.01, 0.5));
  EXPECT_EQ(w.applied->requested.at(kWrist), -0.25);
  EXPECT_EQ(w.applied->requested.at(kFirst), 0.75);
  EXPECT_EQ(s.core.hold_pose(), pose(-0.25, 1.0, 2.0, 0.01, 0.5));

  // The next request is within every limit: nothing clamped, and the
  // applied record's limits are emptied.
  const TickOutput t2 = s.command(pose(0.0, 0.75, 3.0, 0.0078125, 0.25));
  ASSERT_TRUE(t2.target);
  EXPECT_EQ(*t2.target, pose(0.0, 0.75, 3.0, 0.0078125, 0.25));
  const WriteResult w2 = s.core.on_write_result(true, s.now + 0.001, 1.7e12);
  expect_clamps(limited_events(w2), {});
  expect_applied_limits(*w2.applied, {});

  // Then one clamp, of the joint last in name order; the slew steps from
  // the pose the previous write left.
  const TickOutput t3 = s.command(pose(9.0, 0.75, 3.0, 0.0078125, 0.25));
  ASSERT_TRUE(t3.target);
  EXPECT_EQ(t3.target->at(kWrist), 5.0);
  const WriteResult w3 = s.core.on_write_result(true, s.now + 0.001, 1.7e12);
  const std::vector<Clamped> third{{kWrist, 9.0, 5.0, LimitRule::Slew}};
  expect_clamps(limited_events(w3), third);
  expect_applied_limits(*w3.applied, third);
  EXPECT_EQ(s.core.target(), pose(9.0, 0.75, 3.0, 0.0078125, 0.25));

  using Counts = std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>;
  EXPECT_EQ(clamp_counts(s.core),
            (Counts{{kFirst, {1, 0}}, {kBase, {0, 1}}, {kElbow, {1, 0}}, {kFinger, {0, 1}}, {kWrist, {0, 1}}}));
}

TEST(JointSlotsTest, ChunkRowsInterpolateJointByJoint) {
  SafetyConfig safety;
  safety.slew = Slew::uniform(10.0);
  Crossed s(safety, {}, pose(0.0, 0.0, 0.0, 0.0, 0.0));
  const std::vector<JointMap> rows{pose(1.0, 2.0, 3.0, 4.0, 5.0), pose(2.0, 4.0, 6.0, 8.0, 0.0)};
  std::vector<std::vector<float>> packed;
  for (const JointMap& r : rows) packed.push_back(crossed_arm().pack(r));
  s.now += 0.01;
  testing::expect_no_rejection(
      s.core.on_frame("L", support::chunk(s.core.wire_schema(), packed, 100'000, 1, support::us(s.now), s.lease), s.now));
  const double start = s.now;
  ASSERT_TRUE(s.core.control_step(start).target);
  (void)s.core.on_write_result(true, start, 1.7e12);
  const TickOutput half = s.core.control_step(start + 0.05);
  ASSERT_TRUE(half.target);
  EXPECT_EQ(*half.target, pose(1.5, 3.0, 4.5, 6.0, 2.5));
}

TEST(JointSlotsTest, AReadingsOtherJointsAreNeitherHeldNorWritten) {
  SafetyConfig safety;
  safety.require_deadman = false;
  JointMap reading = pose(0.25, 0.5, -0.5, 0.0, 1.0);
  reading["aaa_not_a_joint"] = 7.0;  // before every joint by name
  reading["c_not_a_joint"] = 7.0;    // between them
  reading["zzz_not_a_joint"] = kNaN;
  Crossed s(safety, {}, reading);
  // Active before any command: the target is the reading, but only the
  // descriptor's joints are written.
  const TickOutput t = s.core.control_step(s.now);
  ASSERT_EQ(s.core.state(), SafeState::Active);
  ASSERT_TRUE(t.target);
  EXPECT_EQ(*t.target, pose(0.25, 0.5, -0.5, 0.0, 1.0));
  EXPECT_EQ(s.core.hold_pose(), pose(0.25, 0.5, -0.5, 0.0, 1.0));

  // An unusable reading is kept as it came: a joint it lacks is no key,
  // a NaN one stays NaN; nothing is written from it.
  JointMap partial = pose(0.0, 0.0, 0.0, kNaN, 0.0);
  partial.erase(kElbow);
  partial["zzz_not_a_joint"] = 1.0;
  (void)s.core.connect(partial, 9.0, 1.7e12);
  const JointMap& held = s.core.hold_pose();
  EXPECT_FALSE(held.contains(kElbow));
  EXPECT_FALSE(held.contains("zzz_not_a_joint"));
  ASSERT_TRUE(held.contains(kFinger));
  EXPECT_TRUE(std::isnan(held.at(kFinger)));
  EXPECT_EQ(held.size(), 4u);
  EXPECT_FALSE(s.core.pose_usable());
  EXPECT_FALSE(s.core.control_step(9.0).target);
}

TEST(JointSlotsTest, LeaderPacksByPositionAndAgainAfterTheDescriptorChanges) {
  LeaderCore core = leader_testing::make_leader();
  (void)core.on_control("robot", support::grant(0x2a));
  ASSERT_TRUE(core.hold_deadman(true, nullptr).has_value());
  auto frames = [&](const JointMap& p, double t) { return leader_testing::describe(core.tick(&p, t).frames, core.wire_schema()); };
  // Wire order c, a, b; keys the descriptor lacks around and between them.
  const JointMap extras{{"a", 1.0}, {"a0", 9.0}, {"b", 2.0}, {"bz", 9.0}, {"c", 3.0}, {"zz", 9.0}, {"0", 9.0}};
  EXPECT_THAT(frames(extras, 0.0), ElementsAre("U:cmd seq=1 cid=1 oid=- lease=0000002a [3.0,1.0,2.0]",
                                               "U:hb lease=0000002a dm=1"));

  // The robot announces a fourth joint: a pose without it is refused,
  // one with it travels in the new wire order.
  const RobotDescriptor four_joints = leader_testing::other_arm();
  EXPECT_THAT(leader_testing::describe(
                  core.on_frame("robot", support::announce(support::announce_body(four_joints, std::nullopt)), 0.1, 0.0)
                      .events),
              ElementsAre("descriptor " + four_joints.schema_hash()));
  const JointMap three{{"a", 1.0}, {"b", 2.0}, {"c", 3.0}};
  auto refused = core.tick(&three, 0.2);
  EXPECT_THAT(leader_testing::describe(refused.events), ElementsAre("refused_partial d"));
  JointMap four = three;
  four["d"] = 4.0;
  EXPECT_THAT(frames(four, 0.3), ElementsAre("U:cmd seq=2 cid=2 oid=- lease=0000002a [3.0,1.0,2.0,4.0]"));
}

}  // namespace
}  // namespace teleop
