/*
 * Unit tests for LeaderCore, the operator-side control core. Each test builds a core from the
 * fixture's three-joint arm and quiet config. It then drives the core with tick, on_control,
 * on_frame, on_record and the operator calls, and asserts the queued frames (rendered as short
 * words by describe), the events and the counters. Order matters throughout: a lease comes from a
 * grant through on_control, commands flow only once hold_deadman succeeds as well, and the robot's
 * state frames, announces and record-topic messages are what end a lease. The Robot helper wraps a
 * core that knows its own id, so lease-end scenarios can feed each of the robot's streams
 * separately.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "control/leader.hpp"
#include "leader_fixture.hpp"
#include "util/json_read.hpp"
#include "util/text.hpp"

namespace teleop {

using control::ArmError;
using control::LeaderControl;
using control::LeaderCore;
using control::LeaderCoreCfg;
using control::LeaderOutput;
using control::Lease;
using protocol::DescriptorError;
using protocol::Group;
using protocol::JointMap;
using protocol::Lane;
using protocol::RobotDescriptor;
using protocol::RpcOutcome;
using protocol::SafeState;
using protocol::Space;
using protocol::Units;
namespace {

using leader_testing::announce;
using leader_testing::announce_body;
using leader_testing::describe;
using leader_testing::grant;
using leader_testing::make_leader;
using leader_testing::op_arm;
using leader_testing::other_arm;
using leader_testing::quiet_cfg;
using leader_testing::state_frame;
using leader_testing::us;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The operator pose used by most ticks. Packed in the arm's wire order c, a, b, it reads
// [3.0,1.0,2.0] in every command frame below.
const JointMap kPose{{"a", 1.0}, {"b", 2.0}, {"c", 3.0}};
// Non-finite values used to probe pose read errors, chunk row checks, unusable tick instants and
// alignment limits.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Renders only the frames of a tick or call, decoded against the core's own wire schema so command
// frames show their joint values.
std::vector<std::string> frames_of(const LeaderCore& core, const LeaderOutput& out) {
  return describe(out.frames, core.wire_schema());
}

// A core holding lease 0x2a with the deadman squeezed.
LeaderCore armed(LeaderCoreCfg cfg = quiet_cfg()) {
  // The grant's own output is dropped; only the lease it leaves behind matters to the callers.
  LeaderCore core = make_leader(cfg);
  (void)core.on_control("robot", grant(0x2a));
  // No pose is passed; with the config handed in, the squeeze is expected to succeed. A refusal
  // shows up as a test failure in whichever test called armed().
  EXPECT_TRUE(core.hold_deadman(true, nullptr).has_value());
  return core;
}

// Group "extra" reuses joint "a", so the name appears twice. create reports this as an error value
// whose message quotes the name; it does not throw.
TEST(LeaderCore, ConstructionRefusesAnUnusableDescriptor) {
  RobotDescriptor dup = op_arm();
  dup.groups.push_back(Group{"extra", {"a"}, Space::Position, Units::Rad});
  auto r = LeaderCore::create(dup, quiet_cfg());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "duplicate joint name \"a\"");

  // With every group cleared no joints remain, which is refused with its own error kind.
  RobotDescriptor none = op_arm();
  none.groups.clear();
  auto n = LeaderCore::create(none, quiet_cfg());
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().kind, DescriptorError::Kind::NoJoints);

  // A fresh core starts with the descriptor's schema hash, no applied sequence (-1), and command
  // ids counting from 1.
  auto ok = LeaderCore::create(op_arm(), quiet_cfg());
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->schema_hash(), op_arm().schema_hash());
  EXPECT_EQ(ok->applied_seq(), -1);
  EXPECT_EQ(ok->next_command_id(), 1u);
}

// ------------------------------------------------------------ heartbeats

TEST(LeaderHeartbeat, WithoutAGrantOnlyHeartbeatsWithLeaseZeroGoOut) {
  // Both settings run the same 251 ticks, 0.00 through 2.50 s in 10 ms steps. At 1 Hz that gives
  // heartbeats at 0, 1 and 2 s and at no other tick.
  for (std::uint32_t hz : {0u, 1u}) {  // 0 behaves like 1
    LeaderCoreCfg cfg = quiet_cfg();
    cfg.heartbeat_hz = hz;
    LeaderCore core = make_leader(cfg);
    (void)core.hold_deadman(true, nullptr);
    // The squeeze above succeeds without a lease. The heartbeats then carry dm=1 while the lease
    // stays "-", and no command is built, because a command needs a lease as well as the deadman.
    std::vector<std::string> sent;
    for (int i = 0; i <= 250; ++i) {
      const double t = i * 0.01;
      // Each frame is prefixed with its tick time, so the assertion pins both the cadence and the
      // content.
      for (auto& f : frames_of(core, core.tick(&kPose, t))) sent.push_back(fmt::format("{:.2f} {}", t, f));
    }
    EXPECT_THAT(sent, ElementsAre("0.00 U:hb lease=- dm=1", "1.00 U:hb lease=- dm=1", "2.00 U:hb lease=- dm=1"))
        << hz;
    EXPECT_EQ(core.counters().commands_sent, 0u);
  }
}

TEST(LeaderHeartbeat, KeepsItsPhaseAndSkipsMissedPeriods) {
  LeaderCoreCfg cfg = quiet_cfg();
  cfg.heartbeat_hz = 20;
  LeaderCore core = make_leader(cfg);
  std::vector<int> beats;  // tick index in 10 ms
  auto run = [&](int from, int to) {
    for (int i = from; i <= to; ++i) {
      if (!core.tick(&kPose, i * 0.01).frames.empty()) beats.push_back(i);
    }
  };
  // At 20 Hz the period is 50 ms, five 10 ms ticks, so ticks 0 to 10 beat at 0, 5 and 10.
  run(0, 10);
  // Ticks 11 to 29 never run. The beats due at 15, 20 and 25 are not sent late; the next one goes
  // at tick 30, still on the 50 ms grid.
  run(30, 40);
  EXPECT_THAT(beats, ElementsAre(0, 5, 10, 30, 35, 40));
  ASSERT_TRUE(core.next_heartbeat().has_value());
  // After the beat at 0.40 s the schedule points one period on: 0.40 + 0.05 = 0.45.
  EXPECT_NEAR(*core.next_heartbeat(), 0.45, 1e-9);
}

TEST(LeaderHeartbeat, CarriesTheLeaseAndTheDeadman) {
  LeaderCore core = make_leader();
  (void)core.on_control("robot", grant(0x2a));
  // A lease but no squeeze: dm=0 and no command. The lease prints as eight hex digits.
  auto out = core.tick(&kPose, 0.0);
  EXPECT_THAT(frames_of(core, out), ElementsAre("U:hb lease=0000002a dm=0"));
  // The heartbeat is written directly: 14 bytes, kind 3.
  ASSERT_EQ(out.frames[0].bytes.size(), 14u);
  EXPECT_EQ(out.frames[0].bytes[0], 3);
}

TEST(LeaderHeartbeat, AnUnusableInstantDoesNotSilenceLaterHeartbeats) {
  LeaderCoreCfg cfg = quiet_cfg();
  cfg.heartbeat_hz = 10;
  for (double bad : {kNaN, kInf}) {
    LeaderCore core = make_leader(cfg);
    (void)core.on_control("robot", grant(1));
    // A NaN or infinite instant sends nothing, not even the first heartbeat. The next finite tick
    // at 0.0 still sends it, and 0.1 s later the 10 Hz schedule is intact.
    EXPECT_THAT(frames_of(core, core.tick(&kPose, bad)), IsEmpty());
    EXPECT_THAT(frames_of(core, core.tick(&kPose, 0.0)), ElementsAre("U:hb lease=00000001 dm=0"));
    EXPECT_THAT(frames_of(core, core.tick(&kPose, bad)), IsEmpty());
    EXPECT_THAT(frames_of(core, core.tick(&kPose, 0.1)), ElementsAre("U:hb lease=00000001 dm=0"));
    // A chunk sent at such an instant pauses nothing.
    ASSERT_TRUE(core.send_action_chunk({kPose, kPose}, std::nullopt, 0.1, bad).has_value());
    EXPECT_FALSE(core.chunk_until().has_value());
  }
}

// ------------------------------------------------------------ statistics cadence

TEST(LeaderStats, CadenceRoundsTheRatioTiesToEven) {
  // One cadence case: the publish rate, the statistics rate, and which of ticks 1 to 10 carry a
  // stats frame.
  struct Case {
    std::uint32_t publish_hz;
    double stats_hz;
    std::vector<int> ticks_with_stats;  // among the first 10 (1-based)
  };
  // The interval in ticks is publish_hz / stats_hz rounded half to even, with a minimum of 1; a
  // zero or negative stats_hz disables stats. For example, 35/10 = 3.5 rounds up to 4, giving
  // ticks 4 and 8, while 50/20 = 2.5 rounds down to 2.
  const Case cases[] = {
      {50, 2.0, {}},                              // every 25th
      {50, 100.0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},  // 0.5 -> 0 -> at least 1
      {50, 20.0, {2, 4, 6, 8, 10}},                // 2.5 -> 2
      {50, 0.0, {}},                              // disabled
      {50, -1.0, {}},
      {30, 12.0, {2, 4, 6, 8, 10}},  // 2.5 -> 2
      {10, 4.0, {2, 4, 6, 8, 10}},   // 2.5 -> 2
      {35, 10.0, {4, 8}},            // 3.5 -> 4
  };
  for (const auto& c : cases) {
    LeaderCoreCfg cfg = quiet_cfg();
    cfg.publish_hz = c.publish_hz;
    cfg.stats_hz = c.stats_hz;
    cfg.heartbeat_hz = 1000;  // heartbeats on every tick; ignore them
    LeaderCore core = make_leader(cfg);
    std::vector<int> got;
    // The ticks are 1 ms apart whatever publish_hz says, so the cases show the cadence is counted
    // in ticks, not in seconds.
    for (int i = 1; i <= 10; ++i) {
      for (const auto& f : frames_of(core, core.tick(&kPose, i * 0.001)))
        if (f == "U:stats") got.push_back(i);
    }
    EXPECT_EQ(got, c.ticks_with_stats) << c.publish_hz << "/" << c.stats_hz;
  }
  // 50/2 = 25: the first stats frame comes on the 25th tick and none comes before it.
  LeaderCoreCfg cfg = quiet_cfg();
  cfg.publish_hz = 50;
  cfg.stats_hz = 2.0;
  LeaderCore core = make_leader(cfg);
  int first = 0;
  for (int i = 1; i <= 50 && first == 0; ++i) {
    for (const auto& f : frames_of(core, core.tick(&kPose, i * 0.02)))
      if (f == "U:stats") first = i;
  }
  EXPECT_EQ(first, 25);
}

TEST(LeaderStats, RecordsInReportOrderWithOptionalOnesLeftOut) {
  LeaderCore core = make_leader();
  auto types = [](const std::vector<util::json::Map>& records) {
    std::vector<std::string> t;
    for (const auto& r : records) t.push_back(r["type"].get<std::string>());
    return t;
  };
  // Without cameras or any RPC traffic, only the six records that are always present appear, in
  // this fixed order.
  EXPECT_THAT(types(core.stats_records(1000.0)),
              ElementsAre("teleop-transport", "teleop-control-glass", "teleop-dataloss", "teleop-leader",
                          "teleop-glass", "teleop-rtt"));
  // The last argument, 50000, comes back as syncBufferMsCurrent 50.0 below, so it is given in
  // microseconds.
  core.set_cameras({"front"}, "front", 20000, 100000, 50000);
  (void)core.request_rpc("robot", "ping", nullptr);
  (void)core.on_control("robot", LeaderControl{LeaderControl::Rpc{protocol::rpc::Reply{99, util::json::Map(1)}}});  // unmatched
  const auto records = core.stats_records(1000.0);
  EXPECT_THAT(types(records), ElementsAre("teleop-transport", "teleop-control-glass", "teleop-dataloss",
                                          "teleop-leader", "teleop-glass", "teleop-rtt", "teleop-rpc",
                                          "teleop-videosync"));
  // records[3] is teleop-leader. With no lease held, leaseCurrent is an empty string rather than
  // absent.
  EXPECT_EQ(records[3]["leaseCurrent"], "");
  EXPECT_EQ(records[4]["syncBufferMsCurrent"], 50.0);

  // The frame carries the same records in a Stats body stamped now_ms.
  auto f = protocol::wire::decode(core.wire_schema(), core.stats_frame(1234.5));
  // The stats frame decodes as a Stats frame whose JSON body holds the envelope fields and the
  // record list.
  ASSERT_TRUE(f.has_value());
  const auto& body = std::get<protocol::wire::Stats>(*f).value;
  EXPECT_EQ(body["t"], "stats");
  EXPECT_EQ(body["v"], 2);
  EXPECT_EQ(body["ts"], 1234.5);
  // Eight records, the same set stats_records returned above.
  EXPECT_EQ(body["stats"].size(), 8u);
}

// ------------------------------------------------------------ commands

TEST(LeaderCommand, FlowsOnlyWithLeaseAndDeadmanAndCarriesItsStamps) {
  LeaderCore core = make_leader();
  // No lease and no deadman: only the heartbeat goes, with the lease shown as "-".
  EXPECT_THAT(frames_of(core, core.tick(&kPose, 0.0)), ElementsAre("U:hb lease=- dm=0"));
  (void)core.on_control("robot", grant(0x2a));
  EXPECT_THAT(frames_of(core, core.tick(&kPose, 0.01)), IsEmpty());  // deadman released
  EXPECT_EQ(core.counters().commands_sent, 0u);

  ASSERT_TRUE(core.hold_deadman(true, nullptr).has_value());
  // A device read time of 1.5 ms is stamped as lead_us 1500. set_send_us passes its 250 through
  // unchanged.
  core.note_read_time(true, 1.5);
  core.set_send_us(250);
  auto out = core.tick(&kPose, 0.02);
  // Wire order c, a, b.
  EXPECT_THAT(frames_of(core, out), ElementsAre("U:cmd seq=1 cid=1 oid=- lease=0000002a [3.0,1.0,2.0]"));
  // sent_us is the tick instant in microseconds: 0.02 s gives 20000.
  auto cmd = std::get<protocol::wire::Command>(*protocol::wire::decode(core.wire_schema(), out.frames[0].bytes));
  EXPECT_EQ(cmd.sent_us, 20000u);
  EXPECT_EQ(cmd.lead_us, std::optional<std::uint16_t>(1500));
  EXPECT_EQ(cmd.send_us, std::optional<std::uint16_t>(250));
  EXPECT_EQ(core.counters().commands_sent, 1u);

  // A negative time is stamped 0.
  auto neg = core.tick(&kPose, -5.0);
  cmd = std::get<protocol::wire::Command>(*protocol::wire::decode(core.wire_schema(), neg.frames[0].bytes));
  EXPECT_EQ(cmd.sent_us, 0u);
}

// Publish, stats and ping rates are all 1 Hz, so the first tick emits every kind of frame. The
// assertion fixes their order.
TEST(LeaderCommand, OneTickQueuesCommandHeartbeatStatsThenPing) {
  LeaderCoreCfg cfg = quiet_cfg();
  cfg.publish_hz = 1;
  cfg.stats_hz = 1.0;
  cfg.ping_hz = 1.0;
  LeaderCore core = armed(cfg);
  // The command takes seq 1 and cid 1, then come the heartbeat, the stats and the ping.
  auto out = core.tick(&kPose, 0.0);
  EXPECT_THAT(frames_of(core, out), ElementsAre("U:cmd seq=1 cid=1 oid=- lease=0000002a [3.0,1.0,2.0]",
                                                "U:hb lease=0000002a dm=1", "U:stats", "U:ping"));
  // A queued ping is answered by the next tick, after its own frames.
  protocol::wire::Ping ping{123};
  // An incoming ping is not answered at once. Its pong is queued and leaves at the end of the next
  // tick.
  EXPECT_TRUE(core.on_frame("robot", protocol::wire::encode_ping(ping), 0.2, 0.0).frames.empty());
  // At 0.5 s no heartbeat is due (1 Hz, last one at 0.0), but stats still go because their
  // interval here is one tick.
  EXPECT_THAT(frames_of(core, core.tick(&kPose, 0.5)),
              ElementsAre("U:cmd seq=2 cid=2 oid=- lease=0000002a [3.0,1.0,2.0]", "U:stats", "U:pong"));
}

TEST(LeaderCommand, PoseChecksCountEveryRefusalAndReportPartialOnce) {
  // An extra joint the schema does not know still makes the pose unusable when its value is NaN.
  const JointMap nan_extra{{"a", 1.0}, {"b", 2.0}, {"c", 3.0}, {"zz", kNaN}};
  const JointMap inf_joint{{"a", kInf}, {"b", 2.0}, {"c", 3.0}};
  const JointMap partial{{"a", 1.0}, {"zz", 0.0}};
  const JointMap partial_nan{{"a", kNaN}};  // non-finite is checked before missing joints
  const JointMap too_big{{"a", 1e39}, {"b", 2.0}, {"c", 3.0}};  // finite, but not as a 32-bit float
  // 2^127 is finite as a 32-bit float (below its maximum of about 3.4e38), while the 1e39 above is
  // not.
  const JointMap just_fits{{"a", std::ldexp(1.0, 127)}, {"b", 2.0}, {"c", 3.0}};

  LeaderCore core = armed();
  std::vector<std::string> events;
  // step runs one tick, appends that tick's events to events, and returns its frames.
  auto step = [&](const JointMap* pose, double t) {
    auto out = core.tick(pose, t);
    for (auto& e : describe(out.events)) events.push_back(e);
    return frames_of(core, out);
  };
  // Every refused tick still sends its heartbeat.
  EXPECT_THAT(step(nullptr, 0.0), ElementsAre("U:hb lease=0000002a dm=1"));
  EXPECT_THAT(step(&nan_extra, 0.1), IsEmpty());
  EXPECT_THAT(step(&inf_joint, 0.2), IsEmpty());
  // partial lacks c and b. The first refusal names them in wire order.
  EXPECT_THAT(step(&partial, 0.3), IsEmpty());
  // The same partial pose again is counted, but it reports no second event.
  EXPECT_THAT(step(&partial, 0.4), IsEmpty());
  EXPECT_THAT(step(&partial_nan, 0.5), IsEmpty());
  EXPECT_THAT(step(&too_big, 0.6), IsEmpty());
  // Six events for seven refused ticks: the repeated partial pose is the only one without an
  // event.
  EXPECT_THAT(events, ElementsAre("read_error", "read_error", "read_error", "refused_partial c,b", "read_error",
                                  "read_error"));
  // read_errors counts the missing pose, both non-finite poses, partial_nan and too_big (5).
  // refused_partial counts both partial ticks.
  EXPECT_EQ(core.counters().read_errors, 5u);
  EXPECT_EQ(core.counters().refused_partial, 2u);
  EXPECT_EQ(core.counters().commands_sent, 0u);
  // Refused ticks consume neither a sequence number nor a command id.
  EXPECT_EQ(core.seq(), 0u);
  EXPECT_EQ(core.next_command_id(), 1u);

  // The first usable pose gets seq 1 and cid 1; 2^127 passes through to the frame.
  EXPECT_THAT(step(&just_fits, 0.7),
              ElementsAre("U:cmd seq=1 cid=1 oid=- lease=0000002a [3.0," + leader_testing::fmt_num(std::ldexp(1.0, 127)) +
                          ",2.0]"));
}

TEST(LeaderCommand, SequenceResetsOnANewLeaseButCommandIdsNever) {
  // Two commands take seq 1 and 2 and cid 1 and 2.
  LeaderCore core = armed();
  (void)core.tick(&kPose, 0.0);
  (void)core.tick(&kPose, 0.01);
  (void)core.on_control("robot", grant(0x2a));  // same lease: no reset
  // Regranting the lease already held keeps numbering: seq 3, cid 3.
  EXPECT_THAT(frames_of(core, core.tick(&kPose, 0.02)),
              ElementsAre("U:cmd seq=3 cid=3 oid=- lease=0000002a [3.0,1.0,2.0]"));
  (void)core.on_control("robot", grant(0x2b));  // another lease
  // A new lease restarts seq at 1 while cid goes on to 4.
  EXPECT_THAT(frames_of(core, core.tick(&kPose, 0.03)),
              ElementsAre("U:cmd seq=1 cid=4 oid=- lease=0000002b [3.0,1.0,2.0]"));
  (void)core.release();
  (void)core.on_control("robot", grant(0x2b));  // held none: also a reset
  ASSERT_TRUE(core.hold_deadman(true, nullptr).has_value());  // the release let go of it
  // seq restarts at 1 again and cid continues to 5. Command ids never repeat across leases.
  EXPECT_THAT(frames_of(core, core.tick(&kPose, 0.04)),
              ElementsAre("U:cmd seq=1 cid=5 oid=- lease=0000002b [3.0,1.0,2.0]"));
}

TEST(LeaderCommand, ReadTimeStampSaturates) {
  struct Case {
    bool present;
    double ms;
    std::optional<std::uint16_t> lead_us;
  };
  // lead_us is the millisecond value times 1000, truncated and clamped to 0..65534. For example,
  // 70 ms is 70000 and saturates to 65534, 65.5339 ms is 65533.9 and truncates to 65533, and -1 ms
  // clamps to 0. An absent read gives no stamp at all.
  const Case cases[] = {{true, 70.0, 65534}, {true, -1.0, 0},       {true, 0.0, 0},
                        {true, 65.5339, 65533}, {true, 1e300, 65534}, {false, 5.0, std::nullopt}};
  for (const auto& c : cases) {
    LeaderCore core = make_leader();
    core.note_read_time(c.present, c.ms);
    EXPECT_EQ(core.lead_us(), c.lead_us) << c.ms;
    // Only a present read counts as a sample.
    EXPECT_EQ(core.lead_stats().samples, c.present ? 1u : 0u);
  }
  LeaderCore core = make_leader();
  // The raw reading is kept unclamped in lead_stats, even where the stamp clamps it to 0.
  core.note_read_time(true, -1.0);
  EXPECT_EQ(core.lead_stats().latest_read, std::optional<double>(-1.0));
}

// ------------------------------------------------------------ action chunks

TEST(LeaderChunk, RefusalsInCheckOrderQueueNothing) {
  const JointMap good = kPose;
  struct Case {
    const char* name;
    bool lease;
    std::vector<JointMap> rows;
    std::string text;
  };
  // Checks run in a fixed order: lease, then a non-empty chunk, then each row in turn. Within a
  // row, missing joints are reported before non-finite values. Missing joints are listed in wire
  // order (c before b), while non-finite ones go by name (b before c). A name outside the schema
  // is checked too. A value beyond the 32-bit float range is reported as non-finite.
  const std::vector<Case> cases = {
      {"no lease", false, {good}, "no lease: claim control first"},
      {"no lease before empty", false, {}, "no lease: claim control first"},
      {"empty", true, {}, "an action chunk needs at least one row"},
      {"missing before non-finite", true, {good, {{"a", kNaN}}}, "row is missing joints: [\"c\", \"b\"]"},
      {"first non-finite by name", true, {{{"a", 1}, {"b", kInf}, {"c", kNaN}}},
       "row has a non-finite value for joint b"},
      {"extra name counts", true, {{{"a", 1}, {"b", 2}, {"c", 3}, {"x", kNaN}}},
       "row has a non-finite value for joint x"},
      {"first failing row decides", true, {good, {{"c", 1}}, {{"a", kNaN}}}, "row is missing joints: [\"a\", \"b\"]"},
      {"beyond the float range", true, {good, {{"a", 1}, {"b", -1e39}, {"c", 3}}},
       "row has a non-finite value for joint b"},
  };
  // A refused chunk leaves seq, command id and pause untouched, and the next tick sends only the
  // heartbeat, with dm=0 since no squeeze was made.
  for (const auto& c : cases) {
    LeaderCore core = make_leader();
    if (c.lease) (void)core.on_control("robot", grant(7));
    // Row spacing 0.1 s, sent at 1.0 s.
    auto r = core.send_action_chunk(c.rows, std::nullopt, 0.1, 1.0);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.text) << c.name;
    EXPECT_EQ(core.seq(), 0u) << c.name;
    EXPECT_EQ(core.next_command_id(), 1u) << c.name;
    EXPECT_FALSE(core.chunk_until().has_value()) << c.name;
    EXPECT_THAT(frames_of(core, core.tick(&kPose, 1.0)),
                ElementsAre(c.lease ? "U:hb lease=00000007 dm=0" : "U:hb lease=- dm=0"))
        << c.name;
  }
}

TEST(LeaderChunk, PausesCommandsForItsHorizonWithoutTheDeadman) {
  LeaderCore core = make_leader();
  (void)core.on_control("robot", grant(0x2a));
  // Five identical rows.
  std::vector<JointMap> rows(5, kPose);
  // The deadman is not needed for a chunk.
  auto sent = core.send_action_chunk(rows, std::nullopt, 0.1, 10.0);
  ASSERT_TRUE(sent.has_value());
  // The chunk takes seq 1 and cid 1 from the same counters commands use. The 0.1 s row spacing is
  // carried as 100000 µs.
  EXPECT_THAT(frames_of(core, *sent), ElementsAre("R:chunk seq=1 cid=1 oid=- lease=0000002a dt=100000 rows=5"));
  ASSERT_TRUE(core.chunk_until().has_value());
  // The pause ends at the last row's time: 10.0 + (5 - 1) × 0.1 = 10.4.
  EXPECT_DOUBLE_EQ(*core.chunk_until(), 10.4);

  // Squeezing while the pause runs ends it (a false -> true edge)...
  ASSERT_TRUE(core.hold_deadman(true, nullptr).has_value());
  EXPECT_FALSE(core.chunk_until().has_value());
  // ...squeezing again while held does not.
  ASSERT_TRUE(core.send_action_chunk(rows, std::nullopt, 0.1, 10.0).has_value());
  ASSERT_TRUE(core.hold_deadman(true, nullptr).has_value());
  EXPECT_TRUE(core.chunk_until().has_value());

  // At 10.0 the pause holds the command back. Only the first heartbeat goes.
  EXPECT_THAT(frames_of(core, core.tick(&kPose, 10.0)), ElementsAre("U:hb lease=0000002a dm=1"));
  EXPECT_THAT(frames_of(core, core.tick(&kPose, 10.3)), IsEmpty());
  // At exactly chunk_until commands resume. Since the second chunk used seq 2, this command is seq
  // 3.
  EXPECT_THAT(frames_of(core, core.tick(&kPose, 10.4)),
              ElementsAre("U:cmd seq=3 cid=3 oid=- lease=0000002a [3.0,1.0,2.0]"));
  EXPECT_FALSE(core.chunk_until().has_value());

  // The third chunk takes seq 4 at 11.0, and cancel_chunk drops its pause at once. The tick at
  // 11.01 therefore sends command seq 5, plus the heartbeat due at 11.0 on the 1 Hz grid.
  ASSERT_TRUE(core.send_action_chunk(rows, std::nullopt, 0.1, 11.0).has_value());
  core.cancel_chunk();
  EXPECT_THAT(frames_of(core, core.tick(&kPose, 11.01)),
              ElementsAre("U:cmd seq=5 cid=5 oid=- lease=0000002a [3.0,1.0,2.0]", "U:hb lease=0000002a dm=1"));
}

TEST(LeaderChunk, OnlyANewLeaseEndsThePause) {
  LeaderCore core = armed();
  // Three rows 0.5 s apart from 1.0 pause commands until 2.0.
  ASSERT_TRUE(core.send_action_chunk(std::vector<JointMap>(3, kPose), std::nullopt, 0.5, 1.0).has_value());
  (void)core.on_control("robot", grant(0x2a));  // the lease already held: the pause runs on
  EXPECT_THAT(frames_of(core, core.tick(&kPose, 1.5)), ElementsAre("U:hb lease=0000002a dm=1"));
  (void)core.on_control("robot", grant(0x2b));  // another lease: commands resume at once, numbered afresh
  EXPECT_FALSE(core.chunk_until().has_value());
  // cid 2 because the chunk took cid 1, while seq starts over for the new lease.
  EXPECT_THAT(frames_of(core, core.tick(&kPose, 1.6)),
              ElementsAre("U:cmd seq=1 cid=2 oid=- lease=0000002b [3.0,1.0,2.0]"));
}

TEST(LeaderChunk, RowSpacingIsAtLeastOneMicrosecond) {
  struct Case {
    double row_dt_s;
    std::size_t rows;
    std::uint32_t row_dt_us;
    double until;  // chunk_until for a chunk sent at 5.0
  };
  // row_dt_us is the spacing in whole microseconds, at least 1, and saturates at the 32-bit
  // maximum for infinity. chunk_until adds (rows - 1) times the given seconds; zero, negative and
  // NaN spacing add nothing. So 2 rows at 0.4 µs give row_dt_us 1 but chunk_until 5.0000004, not
  // 5.000001.
  const Case cases[] = {
      {0.0, 3, 1, 5.0},   {-0.2, 3, 1, 5.0},  {kNaN, 3, 1, 5.0},  // NaN is taken as 0
      {0.02, 1, 20000, 5.0},  {kInf, 1, 4294967295u, 5.0},           // one row: no pause
      {0.0000004, 2, 1, 5.0000004},
  };
  for (const auto& c : cases) {
    LeaderCore core = make_leader();
    (void)core.on_control("robot", grant(1));
    auto sent = core.send_action_chunk(std::vector<JointMap>(c.rows, kPose), std::nullopt, c.row_dt_s, 5.0);
    ASSERT_TRUE(sent.has_value());
    auto chunk = std::get<protocol::wire::ActionChunk>(*protocol::wire::decode(core.wire_schema(), sent->frames.at(0).bytes));
    EXPECT_EQ(chunk.row_dt_us, c.row_dt_us) << c.row_dt_s;
    // 5.0 s is stamped as 5000000 µs.
    EXPECT_EQ(chunk.sent_us, 5000000u);
    ASSERT_TRUE(core.chunk_until().has_value());
    EXPECT_DOUBLE_EQ(*core.chunk_until(), c.until) << c.row_dt_s;
  }
}

TEST(LeaderChunk, ObservationIdPrefersReplyThenEchoThenLatest) {
  LeaderCore core = make_leader();
  (void)core.on_control("robot", grant(1));
  // The state frame that follows carries observation 7, which becomes the latest observation.
  const auto& d = op_arm();
  (void)core.on_frame("robot", state_frame(d, 1, 7, kPose, 1000), 0.0, 0.0);
  // oid_of sends a one-row chunk with the given reply id and reads back the observation id the
  // chunk carries.
  auto oid_of = [&](std::optional<std::uint64_t> reply) {
    auto sent = core.send_action_chunk({kPose}, reply, 0.0, 0.0);
    return std::get<protocol::wire::ActionChunk>(*protocol::wire::decode(core.wire_schema(), sent->frames.at(0).bytes)).observation_id;
  };
  // With neither a reply id nor an armed echo, the latest observation is used.
  EXPECT_EQ(oid_of(std::nullopt), std::optional<std::uint64_t>(7));
  (void)core.observation(0, 0.0);  // arms 7
  (void)core.on_frame("robot", state_frame(d, 2, 8, kPose, 2000), 0.0, 0.0);
  EXPECT_EQ(oid_of(std::nullopt), std::optional<std::uint64_t>(7));  // the armed echo wins over the latest
  // An explicit reply id wins even over the armed echo 7.
  EXPECT_EQ(oid_of(3), std::optional<std::uint64_t>(3));
}

// ------------------------------------------------------------ control messages

TEST(LeaderControlOut, MessagesAreCompactWithSortedKeys) {
  LeaderCore core = make_leader();
  // Control messages go out as compact JSON text.
  EXPECT_THAT(frames_of(core, core.claim()), ElementsAre(R"(C:{"op":"claim"})"));
  EXPECT_THAT(frames_of(core, core.estop()), ElementsAre(R"(C:{"op":"estop"})"));
  // A release without a lease sends nothing.
  EXPECT_THAT(frames_of(core, core.release()), IsEmpty());
  // An empty operator name is still sent, as an empty string.
  EXPECT_THAT(frames_of(core, core.set_active_operator("")), ElementsAre(R"(C:{"op":"set_active_operator","operator":""})"));
  EXPECT_THAT(frames_of(core, core.set_active_operator("op-2")),
              ElementsAre(R"(C:{"op":"set_active_operator","operator":"op-2"})"));
  (void)core.on_control("robot", grant(0x2a));
  ASSERT_TRUE(core.hold_deadman(true, nullptr).has_value());
  // Keys are sorted, so "lease" comes before "op"; the lease is written as eight hex digits.
  EXPECT_THAT(frames_of(core, core.release()), ElementsAre(R"(C:{"lease":"0000002a","op":"release"})"));
  EXPECT_FALSE(core.lease().has_value());
  EXPECT_FALSE(core.deadman());  // a release lets go of the deadman too
  // A second release finds nothing held and sends nothing.
  EXPECT_THAT(frames_of(core, core.release()), IsEmpty());

  // Request ids start at 1. The request goes on the control lane as JSON with op "rpc" naming the
  // participant.
  auto [id, out] = core.request_rpc("robot-1", "status", util::json::Map{{"x", 1}});
  EXPECT_EQ(id, 1u);
  ASSERT_EQ(out.frames.size(), 1u);
  EXPECT_EQ(out.frames[0].lane, Lane::Control);
  auto msg = util::json::parse(out.frames[0].bytes);
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ((*msg)["op"], "rpc");
  EXPECT_EQ((*msg)["participant"], "robot-1");
}

TEST(LeaderControlIn, GrantsDenialsAndReassignment) {
  LeaderCore core = make_leader();
  std::vector<std::string> seen;
  auto feed = [&](const LeaderControl& c) {
    auto out = core.on_control("robot", c);
    for (auto& e : describe(out.events)) seen.push_back(e);
    for (auto& f : frames_of(core, out)) seen.push_back(f);
  };
  // The hash of the four-joint schema, which differs from the operator's.
  const std::string theirs = other_arm().schema_hash();
  // A grant whose schema differs is refused with a denied event and answered with a release frame
  // for that lease.
  feed(grant(0x2a, theirs));
  feed(grant(0x2b, core.schema_hash()));
  // An explicit denial carries its reason through unchanged.
  feed(LeaderControl{LeaderControl::Deny{"held"}});
  // Naming this operator reports the operator and touches no lease.
  feed(LeaderControl{LeaderControl::ActiveOperator{"me", true}});
  // While lease 0x2b is held, naming another operator produces a "reassigned" denial, drops the
  // lease, and then reports the new operator.
  feed(LeaderControl{LeaderControl::ActiveOperator{"op-9", false}});
  // The same operator again, with nothing held, produces no event at all.
  feed(LeaderControl{LeaderControl::ActiveOperator{"op-9", false}});  // no lease now, same operator
  feed(grant(3));  // without a schema: no check, taken without a claim
  // Clearing the operator reports "-".
  feed(LeaderControl{LeaderControl::ActiveOperator{std::nullopt, false}});
  EXPECT_THAT(seen, ElementsAre("denied schema mismatch: follower " + theirs + ", we derived " + core.schema_hash(),
                                R"(C:{"lease":"0000002a","op":"release"})", "granted 0000002b", "denied held",
                                "active_operator me", "denied reassigned", "released reassigned", "active_operator op-9",
                                "granted 00000003",
                                "active_operator -"));
  // The last grant leaves lease 3 and clears the recorded refusal.
  EXPECT_EQ(core.lease(), std::optional<Lease>(3));
  EXPECT_EQ(core.last_refusal(), std::nullopt);
}

// The hashes alone say only that the schemas differ; the host is told which
// joints, warned once per distinct mismatch, until a grant is taken.
TEST(LeaderControlIn, ARefusedGrantNamesTheJointsThatDiffer) {
  LeaderCore core = make_leader();
  RobotDescriptor renamed = op_arm();
  // The robot's joints c, x, b, y share c and b with the operator's c, a, b.
  renamed.groups = {Group{"arm", {"c", "x", "b", "y"}, Space::Position, Units::Rad}};
  const std::string denial =
      "schema mismatch: follower " + renamed.schema_hash() + ", we derived " + core.schema_hash();

  (void)core.on_control("robot", grant(1, renamed.schema_hash()));
  // Before any announce the core knows only the operator's joints, listed in wire order.
  const std::string before =
      denial + ": the robot has not announced its joints yet; the operator's are \"c\", \"a\", \"b\"";
  EXPECT_EQ(core.schema_mismatch(), before);
  // Taking the warning returns the text once; the same text is not returned again (see below).
  EXPECT_EQ(core.take_schema_mismatch_warning(), before);

  (void)core.on_frame("robot", announce(announce_body(renamed, std::nullopt)), 0.0, 0.0);
  (void)core.on_control("robot", grant(2, renamed.schema_hash()));
  // After the announce the text names the joints each side lacks: x and y on the robot only, a on
  // the operator only.
  const std::string named = denial + ": joints only the robot has: \"x\", \"y\"; joints only the operator has: \"a\"";
  EXPECT_EQ(core.schema_mismatch(), named);
  EXPECT_EQ(core.last_refusal(), denial);  // the event's text stays as it was
  EXPECT_EQ(core.take_schema_mismatch_warning(), named);
  (void)core.on_control("robot", grant(3, renamed.schema_hash()));
  EXPECT_EQ(core.take_schema_mismatch_warning(), std::nullopt);  // the same again: warned once
  EXPECT_EQ(core.schema_mismatch(), named);
  // A later refusal for another reason is the one a host must be told of.
  (void)core.on_control("robot", LeaderControl{LeaderControl::Deny{"held"}});
  // The mismatch view follows the latest refusal, so a denial for another reason clears it.
  EXPECT_EQ(core.schema_mismatch(), std::nullopt);
  EXPECT_EQ(core.last_refusal(), "held");
  (void)core.on_control("robot", grant(4, renamed.schema_hash()));
  // A fresh mismatched grant brings the named text back.
  EXPECT_EQ(core.schema_mismatch(), named);

  (void)core.on_control("robot", grant(5, core.schema_hash()));
  // A grant with the matching hash is taken and clears the mismatch.
  EXPECT_EQ(core.schema_mismatch(), std::nullopt);
  EXPECT_EQ(core.lease(), std::optional<Lease>(5));
}

TEST(LeaderControlIn, SchemaDifferenceInWords) {
  const RobotDescriptor ours = op_arm();  // "arm": c, a, b; position rad
  auto with = [&](std::vector<Group> groups) {
    RobotDescriptor d = ours;
    d.groups = std::move(groups);
    return d;
  };
  // Fifteen names, more than the difference text lists.
  std::vector<std::string> many;
  for (int i = 0; i < 15; ++i) many.push_back("m" + std::to_string(i));
  struct Case {
    RobotDescriptor robot;
    std::string words;
  };
  // The cases are an extra robot joint, a missing one, the same set reordered, a joint moved to
  // another group, space and units, an added empty group, a long list cut to twelve names plus a
  // count of the rest, and a name with a newline, shown escaped.
  const Case cases[] = {
      {with({Group{"arm", {"c", "a", "b", "d"}, Space::Position, Units::Rad}}), "joints only the robot has: \"d\""},
      {with({Group{"arm", {"c", "a"}, Space::Position, Units::Rad}}), "joints only the operator has: \"b\""},
      {with({Group{"arm", {"a", "b", "c"}, Space::Position, Units::Rad}}),
       "the same joints in another wire order (the robot's order: \"a\", \"b\", \"c\")"},
      {with({Group{"arm", {"c", "a"}, Space::Position, Units::Rad},
             Group{"grip", {"b"}, Space::Effort, Units::Normalized}}),
       "\"b\" is \"grip\" effort norm on the robot, \"arm\" position rad on the operator"},
      {with({Group{"arm", {"c", "a", "b"}, Space::Position, Units::Rad},
             Group{"spare", {}, Space::Position, Units::Deg}}),
       "the same joints, grouped differently"},
      {with({Group{"arm", many, Space::Position, Units::Rad}}),
       "joints only the robot has: \"m0\", \"m1\", \"m2\", \"m3\", \"m4\", \"m5\", \"m6\", \"m7\", \"m8\", \"m9\", "
       "\"m10\", \"m11\" and 3 more; joints only the operator has: \"c\", \"a\", \"b\""},
      {with({Group{"arm", {"c", "a\n", "b"}, Space::Position, Units::Rad}}),
       "joints only the robot has: \"a\\n\"; joints only the operator has: \"a\""},
  };
  // The robot's descriptor is compared against ours joint by joint.
  for (const Case& c : cases) EXPECT_EQ(control::schema_difference(&c.robot, ours), c.words) << c.words;
}

TEST(LeaderControlIn, ParsedMessagesReachTheCore) {
  // Through the shared reader, as the runtime wires it.
  LeaderCore core = make_leader();
  // parse_control reads the JSON and is given the own id "me", which decides whether a grant is
  // this operator's.
  auto feed = [&](const char* text) {
    auto out = core.on_control("robot", control::leader::parse_control(*util::json::parse(text), "me"));
    return describe(out.events);
  };
  // A missing or non-string reason becomes "denied"; an empty string is kept as it is.
  EXPECT_THAT(feed(R"({"op":"deny"})"), ElementsAre("denied denied"));
  EXPECT_THAT(feed(R"({"op":"deny","reason":5})"), ElementsAre("denied denied"));
  EXPECT_THAT(feed(R"({"op":"deny","reason":""})"), ElementsAre("denied "));
  // A grant naming another participant produces no event and takes no lease.
  EXPECT_THAT(feed(R"({"op":"grant","lease":"2a","participant":"someone-else"})"), IsEmpty());
  // The lease text "2a" is read as hex: 0x2a.
  EXPECT_THAT(feed(R"({"op":"grant","lease":"2a","participant":"me"})"), ElementsAre("granted 0000002a"));
  EXPECT_THAT(feed(R"({"op":"active_operator","operator":""})"), IsEmpty());  // none == none
  EXPECT_EQ(core.lease(), std::optional<Lease>(0x2a));
  // Naming "me" is reported, and so is an absent operator (as "-"); neither changes the lease
  // held.
  EXPECT_THAT(feed(R"({"op":"active_operator","operator":"me"})"), ElementsAre("active_operator me"));
  EXPECT_THAT(feed(R"({"op":"active_operator"})"), ElementsAre("active_operator -"));
  EXPECT_EQ(core.lease(), std::optional<Lease>(0x2a));
}

TEST(LeaderControlIn, RpcRepliesMatchOnlyPendingRequestsOfThatPeer) {
  LeaderCore core = make_leader();
  // The first request gets id 1 and stays pending until its peer answers it.
  auto [id, out] = core.request_rpc("robot", "home", nullptr);
  auto reply = [&](const char* from, std::uint64_t rid, RpcOutcome outcome) {
    return describe(core.on_control(from, LeaderControl{LeaderControl::Rpc{protocol::rpc::Reply{rid, std::move(outcome)}}}).events);
  };
  // A reply from a peer that was not asked is dropped, as is a reply with an id never requested.
  EXPECT_THAT(reply("intruder", id, util::json::Map(1)), IsEmpty());
  EXPECT_THAT(reply("robot", id + 1, util::json::Map(1)), IsEmpty());
  // An error outcome is reported with its text.
  EXPECT_THAT(reply("robot", id, std::unexpected(std::string("busy"))), ElementsAre("rpc_reply 1 error:busy"));
  EXPECT_THAT(reply("robot", id, util::json::Map(1)), IsEmpty());  // answered already
  // A request to the leader is not served.
  auto req = core.on_control("robot", LeaderControl{LeaderControl::Rpc{protocol::rpc::Request{5, "x", nullptr}}});
  EXPECT_TRUE(req.empty());
}

// ------------------------------------------------------------ robot frames

TEST(LeaderFrames, RejectedFramesAreCountedByKind) {
  LeaderCore core = make_leader();
  const RobotDescriptor theirs = other_arm();
  // A three-byte frame of no kind the core knows.
  std::string unknown = "\x0b\x01\x02";
  auto out = core.on_frame("robot", unknown, 0.0, 0.0);
  EXPECT_THAT(describe(out.events), ElementsAre("rejected unknown"));
  // A state frame of a robot whose schema differs, before its announce.
  out = core.on_frame("robot", state_frame(theirs, 1, 1, kPose, 0), 0.0, 0.0);
  EXPECT_THAT(describe(out.events), ElementsAre("rejected schema"));
  out = core.on_frame("robot", std::string("\x02\x00", 2), 0.0, 0.0);  // truncated
  EXPECT_THAT(describe(out.events), ElementsAre("rejected schema"));
  // Of the three frames, only the unknown one shows in frames_received and bytes_received (1
  // frame, 3 bytes). Both schema rejections are counted on their own.
  const auto& t = core.transport_counters();
  EXPECT_EQ(t.frames_received, 1u);
  EXPECT_EQ(t.bytes_received, 3u);
  EXPECT_EQ(t.frames_rejected_unknown, 1u);
  EXPECT_EQ(t.frames_rejected_schema, 2u);
  // No rejected frame reaches the sequence window.
  EXPECT_EQ(core.seq_window().last_seq, -1);

  // After the announce the same frame is taken.
  out = core.on_frame("robot", announce(announce_body(theirs, std::nullopt)), 0.0, 0.0);
  // The announce is reported with the robot's hash, and its descriptor is then used to decode the
  // robot's frames.
  EXPECT_THAT(describe(out.events), ElementsAre("descriptor " + theirs.schema_hash()));
  EXPECT_EQ(core.schema_hash(), op_arm().schema_hash());  // the grant check keeps the operator's
  JointMap four = kPose;
  four["d"] = 4.0;
  // With d added the robot's four-joint frame decodes, and follower_joints then holds all four
  // joints.
  out = core.on_frame("robot", state_frame(theirs, 1, 1, four, 0), 0.0, 0.0);
  EXPECT_THAT(describe(out.events), ElementsAre("observation 1"));
  EXPECT_EQ(core.follower_joints(), four);
}

TEST(LeaderFrames, StateFramesOrderAndAccounting) {
  LeaderCore core = make_leader();
  const auto d = op_arm();
  const JointMap p7{{"a", 7}, {"b", 7}, {"c", 7}};
  const JointMap p5{{"a", 5}, {"b", 5}, {"c", 5}};
  std::vector<std::string> ev;
  auto feed = [&](const std::string& bytes) {
    for (auto& e : describe(core.on_frame("robot", bytes, 1.0, 0.0).events)) ev.push_back(e);
  };
  feed(state_frame(d, 1, std::nullopt, p5, 10));  // sequence window only
  EXPECT_EQ(core.counters().observations_seen, 0u);
  EXPECT_EQ(core.seq_window().last_seq, 1);
  // This frame sets observation 7, applied sequence 4 and the holding state.
  feed(state_frame(d, 2, 7, p7, 20, SafeState::Holding, 4));
  feed(state_frame(d, 3, 5, p5, 30));  // newer sequence, older observation
  feed(state_frame(d, 2, 9, p5, 40));  // newer observation, repeated sequence
  EXPECT_THAT(ev, ElementsAre("observation 7", "reordered", "reordered"));
  // Neither reordered frame replaces the joints of observation 7.
  EXPECT_EQ(core.follower_joints(), p7);
  // Every frame carrying an observation id is counted, reordered or not. The first frame carried
  // none.
  EXPECT_EQ(core.counters().observations_seen, 3u);
  EXPECT_EQ(core.counters().observations_reordered, 2u);
  EXPECT_EQ(core.latest_observation_id(), std::optional<std::uint64_t>(7));
  EXPECT_EQ(core.latest_capture_us(), std::optional<std::uint64_t>(20));
  EXPECT_EQ(core.applied_seq(), 4);
  EXPECT_EQ(core.robot_safe_state(), "holding");

  // An applied value of 0xFFFFFFFF reads back as -1, the same as a fresh core reports.
  feed(state_frame(d, 4, 8, p5, 50, SafeState::Active, 0xFFFFFFFFu));
  EXPECT_EQ(core.applied_seq(), -1);
  EXPECT_EQ(core.robot_safe_state(), "active");
}

TEST(LeaderFrames, StalenessAndGlassBlock) {
  LeaderCore core = make_leader();
  const auto d = op_arm();
  (void)core.on_frame("robot", announce(announce_body(d, 1000.0)), 0.0, 0.0);
  // The announce above set the robot's epoch at 1000.0 ms wall time.
  protocol::wire::StateFrame f;
  f.seq = 1;
  f.t_capture_us = 500000;
  f.observation_id = 3;
  f.joints = d.pack(kPose);
  f.glass = protocol::wire::Glass{12.5f, 20.25f, 3.0f};
  // A capture 500000 µs after the epoch is 1500 ms wall time. Received at 1600 ms, the event
  // reports 100.0 ms of staleness.
  auto out = core.on_frame("robot", protocol::wire::encode_state(d.wire_schema(), f), 0.0, 1600.0);
  EXPECT_THAT(describe(out.events), ElementsAre("observation 3 100.0"));
  EXPECT_EQ(core.glass_block().control_g2g_ms, std::optional<double>(12.5));
  f.seq = 2;
  f.observation_id = 4;
  // The second frame carries no glass block.
  f.glass.reset();
  (void)core.on_frame("robot", protocol::wire::encode_state(d.wire_schema(), f), 0.0, 1600.0);
  EXPECT_EQ(core.glass_block().wire_ms, std::optional<double>(3.0));  // kept
}

TEST(LeaderFrames, AnnounceFieldsAndActiveOperatorView) {
  LeaderCore core = make_leader();
  const auto d = op_arm();
  auto ev = [&](const nlohmann::json& body) { return describe(core.on_frame("robot", announce(body), 0.0, 0.0).events); };
  // The announce_body arguments after the cameras are the lease holder and then the active
  // operator, as the broken case below also shows.
  EXPECT_THAT(ev(announce_body(d, 1000.0, {"front", "wrist"}, "op-1", "op-1")),
              ElementsAre("descriptor " + d.schema_hash(), "active_operator op-1"));
  EXPECT_THAT(core.cameras(), ElementsAre("front", "wrist"));
  EXPECT_EQ(core.lease_holder(), std::optional<std::string>("op-1"));
  // No "ao": the view clears once; a second such announce changes nothing.
  nlohmann::json bare = announce_body(d, 1000.0);
  bare.erase("vtracks");
  EXPECT_THAT(ev(bare), ElementsAre("descriptor " + d.schema_hash(), "active_operator -"));
  EXPECT_THAT(ev(bare), ElementsAre("descriptor " + d.schema_hash()));
  EXPECT_THAT(core.cameras(), ElementsAre("front", "wrist"));  // kept without "vtracks"
  EXPECT_EQ(core.lease_holder(), std::nullopt);
  // An unreadable descriptor is ignored silently; the other members still count.
  nlohmann::json broken = announce_body(d, 1000.0, {"top"}, "", "op-2");
  // With its groups unreadable the descriptor event is missing, yet the cameras, the holder and
  // the operator still count.
  broken["groups"] = 5;
  EXPECT_THAT(ev(broken), ElementsAre("active_operator op-2"));
  EXPECT_EQ(core.lease_holder(), std::optional<std::string>(""));
  EXPECT_THAT(core.cameras(), ElementsAre("top"));
  // vtracks elements that are not objects or lack a text label are skipped.
  nlohmann::json odd = announce_body(d, 1000.0);
  // Of the four vtracks entries, only the object with a text label yields a camera.
  odd["vtracks"] = nlohmann::json::parse(R"([1, {"label": 2}, {"label": "side"}, {}])");
  (void)ev(odd);
  EXPECT_THAT(core.cameras(), ElementsAre("side"));
  // A body that is not an object: every member reads as absent.
  EXPECT_THAT(ev(nlohmann::json::array({1, 2})), IsEmpty());
  EXPECT_EQ(core.active_operator(), std::nullopt);
  EXPECT_THAT(core.cameras(), ElementsAre("side"));
  // The epoch from the earlier announces is kept.
  EXPECT_EQ(core.vepoch_wall(), std::optional<double>(1000.0));
}

TEST(LeaderFrames, EpochResetForgetsTheOldSession) {
  LeaderCore core = make_leader();
  const auto d = op_arm();
  const JointMap robot{{"a", 0.5}, {"b", 0.5}, {"c", 0.5}};
  // front is the joiner camera, with a buffer of 0.
  core.set_cameras({"front"}, "front", 20000, 100000, 0);
  (void)core.on_frame("robot", announce(announce_body(d, 1000.0)), 0.0, 0.0);
  (void)core.on_control("robot", grant(9));
  ASSERT_TRUE(core.hold_deadman(true, nullptr).has_value());
  (void)core.on_frame("robot", state_frame(d, 5, 40, robot, 4000000), 0.0, 0.0);
  (void)core.observation(0, 0.0);
  // A camera frame captured at 4000000 µs fills the joiner before the restart.
  core.on_camera_frame("front", 4000000, 1, 0);
  (void)core.tick(&kPose, 1.0);

  auto out = core.on_frame("robot", announce(announce_body(d, 1000.0)), 0.0, 0.0);  // same epoch
  EXPECT_EQ(core.lease(), std::optional<Lease>(9));
  // Echo 40, armed by observation(), survives an announce with the same epoch.
  EXPECT_EQ(core.armed_echo(), std::optional<std::uint64_t>(40));

  // A different epoch wall time reads as a robot restart. The lease, the deadman and the
  // per-session robot state go, and nothing is sent.
  out = core.on_frame("robot", announce(announce_body(d, 2000.0)), 0.0, 0.0);
  EXPECT_THAT(describe(out.events), ElementsAre("descriptor " + d.schema_hash(), "released restart"));
  EXPECT_TRUE(out.frames.empty());  // no release is sent
  EXPECT_EQ(core.lease(), std::nullopt);
  EXPECT_FALSE(core.deadman());
  EXPECT_EQ(core.applied_seq(), -1);
  EXPECT_EQ(core.latest_observation_id(), std::nullopt);
  EXPECT_EQ(core.armed_echo(), std::nullopt);
  EXPECT_EQ(core.latest_capture_us(), std::nullopt);
  EXPECT_EQ(core.seq_window().last_seq, -1);
  EXPECT_TRUE(core.video_sync()->rows().empty());
  EXPECT_TRUE(core.video_sync()->buffer().empty());
  EXPECT_EQ(core.vepoch_wall(), std::optional<double>(2000.0));
  EXPECT_EQ(core.seq(), 1u);  // kept
  EXPECT_EQ(core.counters().observations_seen, 1u);
  // The alignment keeps using the last pose until a new state frame comes.
  EXPECT_EQ(core.alignment(kPose), (JointMap{{"a", 0.5}, {"b", 1.5}, {"c", 2.5}}));

  // The restarted robot's low sequence numbers are taken again.
  out = core.on_frame("robot", state_frame(d, 1, 1, kPose, 500), 0.0, 2000.5);
  // 500 µs after the new epoch of 2000.0 ms is 2000.5 ms; received at 2000.5, the staleness is
  // 0.0.
  EXPECT_THAT(describe(out.events), ElementsAre("observation 1 0.0"));
}

// ------------------------------------------------------------ lease end

nlohmann::json lease_record(std::string_view kind, std::string_view field, std::string_view value,
                            std::optional<double> s = std::nullopt) {
  // Builds a record-topic message: op "ev", the kind, one named field, and the optional stamp "s"
  // that the lease tests use to order records against each other.
  nlohmann::json m{{"op", "ev"}, {"kind", kind}, {std::string(field), value}};
  if (s) m["s"] = *s;
  return m;
}
// A record that the lease went to holder.
nlohmann::json granted_to(std::string_view holder, std::optional<double> s = std::nullopt) {
  return lease_record("lease_granted", "holder", holder, s);
}
// A record that the lease ended, with its reason.
nlohmann::json released(std::string_view why, std::optional<double> s = std::nullopt) {
  return lease_record("lease_released", "why", why, s);
}

// Only what a host is told about the lease: grants, refusals and ends.
std::vector<std::string> lease_news(const LeaderOutput& out) {
  // Collects only the lease-related events from one output.
  std::vector<std::string> news;
  for (const auto& e : out.events) {
    // Observation, operator and other events are dropped, so scenarios compare only what ends or
    // starts a lease.
    if (e.get<control::LeaderEvent::Granted>() || e.get<control::LeaderEvent::Denied>() ||
        e.get<control::LeaderEvent::Released>()) {
      news.push_back(describe(e));
    }
  }
  return news;
}

// The robot's three streams as a leader called "me" receives them.
struct Robot {
  // The core never gets a grant by default; each scenario grants its own lease.
  LeaderCore core = make_leader();
  RobotDescriptor d = op_arm();
  // Each state frame uses this counter as sequence number, observation id and capture time (times
  // 1000 µs), so every frame is newer than the last.
  std::uint32_t state_seq = 0;

  Robot() {
    // With its own id known, announces and records that name a holder can end a lease (compare
    // WithoutItsOwnIdOnlyTheStateFramesCount).
    core.set_own_id("me");
    (void)core.on_frame("robot", announce(announce_body(d, 1000.0)), 0.0, 0.0);
  }
  // Sends one state frame in the given state and returns the lease news it caused.
  std::vector<std::string> state(SafeState st) {
    ++state_seq;
    return lease_news(core.on_frame("robot", state_frame(d, state_seq, state_seq, kPose, state_seq * 1000, st), 0.0, 0.0));
  }
  // An epoch other than 1000.0 reads as a restart of the robot.
  std::vector<std::string> announced(std::optional<std::string> holder, double vepoch_wall = 1000.0) {
    return lease_news(core.on_frame("robot", announce(announce_body(d, vepoch_wall, {}, std::move(holder))), 0.0, 0.0));
  }
  // Feeds a record-topic message and returns its lease news.
  std::vector<std::string> record(const nlohmann::json& m) { return lease_news(core.on_record(m)); }
  std::vector<std::string> control(const LeaderControl& c) { return lease_news(core.on_control("robot", c)); }
  // Granted `lease`, squeezed, and shown alive by every stream.
  void hold(Lease lease) {
    (void)control(grant(lease));
    // The lease must be shown alive by every stream afterwards, so that a later end on any one
    // stream is not taken for news older than the grant.
    ASSERT_TRUE(core.hold_deadman(true, nullptr).has_value());
    (void)state(SafeState::Active);
    (void)announced("me");
    (void)record(granted_to("me"));
  }
  // What one operator period sends: "command" when a command went out.
  std::vector<std::string> period(double now) {
    // Runs one tick with kPose and keeps only the command frames.
    std::vector<std::string> sent;
    for (const auto& f : describe(core.tick(&kPose, now).frames, core.wire_schema())) {
      if (f.find("cmd seq=") != std::string::npos) sent.push_back("command");
    }
    return sent;
  }
};

// Every way the robot ends a lease reaches a holder as soon as one stream
// shows it: the lease, the deadman and any chunk pause go, the host is told
// why, and the next period sends no command.
TEST(LeaderLease, EveryEndTheRobotShowsDropsTheLease) {
  // One way the lease ends, and the lease news that end must produce.
  struct Case {
    const char* name;
    std::function<std::vector<std::string>(Robot&)> end;
    std::vector<std::string> news;
  };
  // Besides the robot's e-stops and releases, a release record without a "why" reads as
  // "released", an announce naming nobody or another holder reads as "not_holder", and this
  // operator's own e-stop ends the lease locally.
  const std::vector<Case> cases = {
      {"e-stop in a state frame", [](Robot& r) { return r.state(SafeState::Estopped); }, {"released estop"}},
      {"e-stop on the record topic", [](Robot& r) { return r.record(released("estop")); }, {"released estop"}},
      {"the robot released it", [](Robot& r) { return r.record(released("released")); }, {"released released"}},
      {"the holder counted as left", [](Robot& r) { return r.record(released("holder_left")); },
       {"released holder_left"}},
      {"the robot's link went down", [](Robot& r) { return r.record(released("transport:ice failed")); },
       {"released transport:ice failed"}},
      {"a release without a reason", [](Robot& r) { return r.record(nlohmann::json{{"op", "ev"}, {"kind", "lease_released"}}); },
       {"released released"}},
      {"an announce naming nobody", [](Robot& r) { return r.announced(std::nullopt); }, {"released not_holder"}},
      {"an announce naming another", [](Robot& r) { return r.announced("op-2"); }, {"released not_holder"}},
      {"reassignment", [](Robot& r) { return r.control(LeaderControl{LeaderControl::ActiveOperator{"op-9", false}}); },
       {"denied reassigned", "released reassigned"}},
      {"the robot restarted", [](Robot& r) { return r.announced("me", 2000.0); }, {"released restart"}},
      {"the robot left the room", [](Robot& r) { return lease_news(r.core.on_robot_left()); }, {"released robot_left"}},
      {"this operator's own e-stop", [](Robot& r) { return lease_news(r.core.estop()); }, {"released estop"}},
  };
  // Each case starts from a fresh Robot holding lease 0x2a.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Robot r;
    // 0x2a is granted, squeezed, and shown alive on all three streams.
    r.hold(0x2a);
    ASSERT_THAT(r.period(1.0), ElementsAre("command"));
    // Two rows 10 s apart from 1.0 pause commands until 11.0, so the end must also clear that
    // pause.
    ASSERT_TRUE(r.core.send_action_chunk({kPose, kPose}, std::nullopt, 10.0, 1.0).has_value());
    EXPECT_EQ(c.end(r), c.news);
    EXPECT_EQ(r.core.lease(), std::nullopt);
    EXPECT_FALSE(r.core.deadman());
    EXPECT_EQ(r.core.chunk_until(), std::nullopt);
    EXPECT_THAT(r.period(20.0), IsEmpty());
    // With no lease left, a new chunk is refused with the NoLease kind.
    EXPECT_EQ(r.core.send_action_chunk({kPose}, std::nullopt, 0.1, 20.0).error().kind, control::ChunkError::Kind::NoLease);
    // Heard again from another stream, the end is not told twice.
    EXPECT_THAT(r.record(released("estop")), IsEmpty());
    EXPECT_THAT(r.announced(std::nullopt), IsEmpty());
  }
}

// The streams overtake one another and the grants: news the robot sent
// before it minted the lease now held must not end that lease, while the
// same stream's news after it has shown the lease alive does.
TEST(LeaderLease, NewsOlderThanTheGrantKeepsTheLease) {
  // stale news arrives after the grant but was sent before it; alive shows the same stream seeing
  // the lease; end then ends it.
  struct Case {
    const char* name;
    std::function<std::vector<std::string>(Robot&)> stale;  // arrives after the grant, sent before it
    std::function<std::vector<std::string>(Robot&)> alive;  // the same stream showing the lease held
    std::function<std::vector<std::string>(Robot&)> end;
    std::vector<std::string> news;
  };
  // In the record cases, stamp 4.0 is earlier than the grant record's 5.0, so that release
  // predates the grant even when it arrives after it.
  const std::vector<Case> cases = {
      {"granted while e-stopped",
       [](Robot& r) { return r.state(SafeState::Estopped); },
       [](Robot& r) { return r.state(SafeState::Holding); },
       [](Robot& r) { return r.state(SafeState::Estopped); },
       {"released estop"}},
      {"an announce built before the grant",
       [](Robot& r) { return r.announced(std::nullopt); },
       [](Robot& r) { return r.announced("me"); },
       [](Robot& r) { return r.announced("op-2"); },
       {"released not_holder"}},
      {"the previous lease's release record",
       [](Robot& r) { return r.record(released("estop", 4.0)); },
       [](Robot& r) { return r.record(granted_to("me", 5.0)); },
       [](Robot& r) { return r.record(released("holder_left", 6.0)); },
       {"released holder_left"}},
      {"a record the room kept and hands out again",
       [](Robot& r) {
         // The grant record arrives first and the older release replays after it. Neither produces
         // news.
         auto news = r.record(granted_to("me", 5.0));
         auto replayed = r.record(released("estop", 4.0));
         news.insert(news.end(), replayed.begin(), replayed.end());
         return news;
       },
       [](Robot& r) { return r.record(granted_to("me", 5.0)); },
       [](Robot& r) { return r.record(released("released", 5.5)); },
       {"released released"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Robot r;
    // The grant from control comes first, before any stream has shown it.
    EXPECT_THAT(r.control(grant(0x2b)), ElementsAre("granted 0000002b"));
    ASSERT_TRUE(r.core.hold_deadman(true, nullptr).has_value());
    // News that predates the grant must not end it.
    EXPECT_THAT(c.stale(r), IsEmpty());
    EXPECT_THAT(c.alive(r), IsEmpty());
    EXPECT_EQ(r.core.lease(), std::optional<Lease>(0x2b));
    // The lease still drives commands after the stale news.
    EXPECT_THAT(r.period(1.0), ElementsAre("command"));
    EXPECT_EQ(c.end(r), c.news);
    EXPECT_EQ(r.core.lease(), std::nullopt);
  }
}

// A record of the grant that overtakes the grant itself still counts for it.
TEST(LeaderLease, ARecordOfTheGrantMayComeFirst) {
  Robot r;
  // A record of the grant before the grant itself: nothing to report yet.
  EXPECT_THAT(r.record(granted_to("me")), IsEmpty());
  EXPECT_THAT(r.control(grant(7)), ElementsAre("granted 00000007"));
  // Since that record already showed the lease held, an unstamped release now ends lease 7.
  EXPECT_THAT(r.record(released("estop")), ElementsAre("released estop"));

  // One granted to another, or released, before this operator's grant came
  // says nothing of the grant that follows.
  for (const auto& before : {granted_to("op-2"), released("estop")}) {
    SCOPED_TRACE(before.dump());
    // A grant record for "me", then a record granting another or ending a lease, and only then
    // this operator's grant.
    Robot q;
    (void)q.record(granted_to("me"));
    (void)q.record(before);
    (void)q.control(grant(8));
    // The release after the grant does not end lease 8, because the last record before the grant
    // did not show it held by "me".
    EXPECT_THAT(q.record(released("estop")), IsEmpty());
    EXPECT_EQ(q.core.lease(), std::optional<Lease>(8));
  }
}

// Without its own id the core cannot tell whom an announce or a record
// names, so neither ends a lease; the state frames still do.
TEST(LeaderLease, WithoutItsOwnIdOnlyTheStateFramesCount) {
  // No set_own_id here, so the core cannot match names in announces or records.
  LeaderCore core = make_leader();
  const RobotDescriptor d = op_arm();
  (void)core.on_control("robot", grant(3));
  (void)core.on_frame("robot", announce(announce_body(d, 1000.0, {}, "me")), 0.0, 0.0);
  (void)core.on_record(granted_to("me"));
  // An announce naming nobody would end a lease for a core that knows its id.
  EXPECT_THAT(lease_news(core.on_frame("robot", announce(announce_body(d, 1000.0)), 0.0, 0.0)), IsEmpty());
  // Nor does a release record end it.
  EXPECT_THAT(lease_news(core.on_record(released("estop"))), IsEmpty());
  (void)core.on_frame("robot", state_frame(d, 1, 1, kPose, 1000, SafeState::Active), 0.0, 0.0);
  // The state frame shows the arm live, and the next one's e-stop ends the lease.
  EXPECT_THAT(lease_news(core.on_frame("robot", state_frame(d, 2, 2, kPose, 2000, SafeState::Estopped), 0.0, 0.0)),
              ElementsAre("released estop"));
}

// After this operator's e-stop, state frames sent before the robot latched
// it still show the arm live; a lease claimed at once must outlive them, and
// the robot's next e-stop must still end it.
// The operator's own release ends the lease as the robot's ends do: the
// next grant moves nothing until the deadman is squeezed again, and that
// squeeze is checked against the robot's pose. Left held, a claim after the
// operator moved away drove the arm there unchecked.
TEST(LeaderLease, OwnReleaseThenClaimAgainNeedsAFreshSqueeze) {
  Robot r;
  r.hold(0x2a);
  EXPECT_TRUE(r.core.deadman());
  EXPECT_THAT(describe(r.core.release().frames, r.core.wire_schema()),
              ElementsAre(R"(C:{"lease":"0000002a","op":"release"})"));
  EXPECT_FALSE(r.core.deadman());
  EXPECT_THAT(r.period(1.0), IsEmpty());
  EXPECT_THAT(r.control(grant(0x2b)), ElementsAre("granted 0000002b"));
  EXPECT_THAT(r.period(2.0), IsEmpty());  // no command under the new lease yet
  ASSERT_TRUE(r.core.hold_deadman(true, nullptr).has_value());
  EXPECT_THAT(r.period(3.0), ElementsAre("command"));
}

TEST(LeaderLease, OwnEstopThenClaimAgain) {
  Robot r;
  r.hold(0x2a);
  auto out = r.core.estop();
  EXPECT_THAT(describe(out.frames, r.core.wire_schema()), ElementsAre(R"(C:{"op":"estop"})"));
  EXPECT_THAT(lease_news(out), ElementsAre("released estop"));
  EXPECT_THAT(r.period(1.0), IsEmpty());

  // A claim only sends a control message; it brings no lease news.
  EXPECT_THAT(lease_news(r.core.claim()), IsEmpty());
  EXPECT_EQ(r.core.lease(), std::nullopt);  // a claim waits for a fresh grant
  EXPECT_THAT(r.control(grant(0x2c)), ElementsAre("granted 0000002c"));
  EXPECT_FALSE(r.core.deadman());  // squeezed again before commands flow
  EXPECT_THAT(r.period(2.0), IsEmpty());
  EXPECT_THAT(r.state(SafeState::Active), IsEmpty());    // sent before the latch
  EXPECT_THAT(r.state(SafeState::Estopped), IsEmpty());  // the latch, which came before the grant
  EXPECT_THAT(r.state(SafeState::Holding), IsEmpty());   // cleared
  ASSERT_TRUE(r.core.hold_deadman(true, nullptr).has_value());
  EXPECT_THAT(r.period(3.0), ElementsAre("command"));
  EXPECT_EQ(r.core.seq(), 1u);  // the new lease numbers from 1
  // After a state frame has shown the latch cleared, the next e-stop ends lease 0x2c.
  EXPECT_THAT(r.state(SafeState::Estopped), ElementsAre("released estop"));
}

// An e-stop heard first on the record topic, a claim at once, and the robot
// grants while still latched: the state frames from before the latch, still
// on their way, show the arm live and then the latch that ended the previous
// lease. Neither may end the lease just granted; the robot's next e-stop,
// after the clear, does.
TEST(LeaderLease, StateFramesOfAnEstopHeardFromTheRecordsEndNoLaterLease) {
  Robot r;
  r.hold(0x2a);
  // The record stamped 10.0 ends 0x2a at once, before any state frame shows the latch.
  EXPECT_THAT(r.record(released("estop", 10.0)), ElementsAre("released estop"));
  (void)r.core.claim();
  EXPECT_THAT(r.control(grant(0x2c)), ElementsAre("granted 0000002c"));
  // The new grant's record is stamped 10.1, later than the release at 10.0.
  EXPECT_THAT(r.record(granted_to("me", 10.1)), IsEmpty());
  EXPECT_THAT(r.state(SafeState::Active), IsEmpty());    // sent before the latch
  EXPECT_THAT(r.state(SafeState::Estopped), IsEmpty());  // the latch, before the grant
  EXPECT_EQ(r.core.lease(), std::optional<Lease>(0x2c));
  EXPECT_THAT(r.state(SafeState::Holding), IsEmpty());  // cleared
  ASSERT_TRUE(r.core.hold_deadman(true, nullptr).has_value());
  EXPECT_THAT(r.period(3.0), ElementsAre("command"));
  EXPECT_THAT(r.state(SafeState::Estopped), ElementsAre("released estop"));
}

// A record topic carries more than the lease; the rest is not read here.
TEST(LeaderLease, OtherRecordsAreNotRead) {
  Robot r;
  r.hold(5);
  // An e-stop of kind safe_state, a lease_released kind under op "status", a bare string, and a
  // non-string kind are all ignored by the lease logic.
  for (const auto& m : {nlohmann::json{{"op", "ev"}, {"kind", "safe_state"}, {"state", "estopped"}},
                        nlohmann::json{{"op", "status"}, {"kind", "lease_released"}}, nlohmann::json("lease_released"),
                        nlohmann::json{{"op", "ev"}, {"kind", 3}}}) {
    SCOPED_TRACE(m.dump());
    EXPECT_THAT(r.record(m), IsEmpty());
  }
  EXPECT_EQ(r.core.lease(), std::optional<Lease>(5));
}

// ------------------------------------------------------------ deadman

TEST(LeaderDeadman, AlignmentDecidesTheSqueeze) {
  // The follower pose that every case with state is checked against.
  const JointMap follower{{"a", 0.0}, {"b", 10.0}, {"c", 0.0}};
  struct Case {
    const char* name;
    std::optional<double> limit;
    std::optional<JointMap> pose;
    bool with_state;
    std::string error;  // empty: accepted
  };
  // Differences are operator minus follower, and a difference equal to the limit passes. The
  // largest absolute difference is reported, ties go to the later name, and NaN ranks above any
  // number. For example, in "beyond", a is 3 - 0 = +3 and b is 16 - 10 = +6, which exceeds 5. With
  // a NaN limit every comparison fails, so b's +0.0 is named, being the later name among equal
  // differences. A pose sharing no joint reads as no follower state.
  const std::vector<Case> cases = {
      {"no limit, no state", std::nullopt, std::nullopt, false, ""},
      {"no limit, NaN pose", std::nullopt, JointMap{{"a", kNaN}}, true, ""},
      {"within", 5.0, JointMap{{"a", 3}, {"b", 14}, {"c", 0}}, true, ""},
      {"exactly the limit", 5.0, JointMap{{"a", 5}, {"b", 5}, {"c", -5}}, true, ""},
      {"no state", 5.0, kPose, false, "cannot arm: no follower state received yet, so the pose difference is unknown"},
      {"no pose", 5.0, std::nullopt, true,
       "cannot arm: the operator's device could not be read, so the pose difference is unknown"},
      {"no shared joint", 5.0, JointMap{{"x", 0}}, true,
       "cannot arm: no follower state received yet, so the pose difference is unknown"},
      {"beyond", 5.0, JointMap{{"a", 3}, {"b", 16}, {"c", 0}}, true,
       "cannot arm: b differs by +6.0 (limit 5). Move the leader to match the follower first."},
      {"tie goes to the later name", 5.0, JointMap{{"a", -6}, {"b", 16}}, true,
       "cannot arm: b differs by +6.0 (limit 5). Move the leader to match the follower first."},
      {"negative difference", 0.25, JointMap{{"a", -0.96}, {"b", 10}}, true,
       "cannot arm: a differs by -1.0 (limit 0.25). Move the leader to match the follower first."},
      {"NaN difference", 5.0, JointMap{{"a", kNaN}, {"b", 100}}, true,
       "cannot arm: a differs by NaN (limit 5). Move the leader to match the follower first."},
      {"NaN limit fails closed", kNaN, JointMap{{"a", 0}, {"b", 10}}, true,
       "cannot arm: b differs by +0.0 (limit NaN). Move the leader to match the follower first."},
      {"tiny limit", 0.0000001, JointMap{{"a", 12.34}}, true,
       "cannot arm: a differs by +12.3 (limit 0.0000001). Move the leader to match the follower first."},
  };
  for (const auto& c : cases) {
    LeaderCoreCfg cfg = quiet_cfg();
    cfg.max_misalignment = c.limit;
    LeaderCore core = make_leader(cfg);
    // Only the cases with state see a follower frame before the squeeze.
    if (c.with_state) (void)core.on_frame("robot", state_frame(op_arm(), 1, 1, follower, 0), 0.0, 0.0);
    // The pose is optional: none stands for a device that could not be read.
    auto r = core.hold_deadman(true, c.pose);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      EXPECT_TRUE(core.deadman()) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
      EXPECT_FALSE(core.deadman()) << c.name;
    }
  }
}

// A refusal names what is really missing: the operator's pose, the
// robot's, or the robot itself. A robot that left counts with none of its
// poses; one heard again counts from its next state on.
TEST(LeaderDeadman, TheRefusalNamesWhatIsMissing) {
  const JointMap follower{{"a", 0.0}, {"b", 10.0}, {"c", 0.0}};
  const JointMap far{{"a", 9.0}, {"b", 10.0}, {"c", 0.0}};
  const std::string unread = "cannot arm: the operator's device could not be read, so the pose difference is unknown";
  const std::string no_state = "cannot arm: no follower state received yet, so the pose difference is unknown";
  const std::string left = "cannot arm: the robot has left the room, so the pose difference is unknown";
  // What the core heard before the squeeze, in order.
  enum Step { kState, kFarState, kLeft, kOtherAnnounces };
  struct Case {
    const char* name;
    std::optional<double> limit;
    std::vector<Step> history;
    std::optional<JointMap> pose;  // the operator's; none: the device could not be read
    std::string error;             // empty: accepted
  };
  // A robot that left outranks an unread device. After it leaves, another participant's announce
  // alone brings no state; the next state frame from either counts again. With no limit set,
  // nothing is checked.
  const std::vector<Case> cases = {
      {"device unread, the robot's state known", 5.0, {kState}, std::nullopt, unread},
      {"device unread, no state yet", 5.0, {}, std::nullopt, no_state},
      {"the robot left", 5.0, {kState, kLeft}, follower, left},
      {"the robot left, device unread", 5.0, {kState, kLeft}, std::nullopt, left},
      {"the robot left before any state", 5.0, {kLeft}, follower, left},
      {"another robot announced, no state of its own yet", 5.0, {kState, kLeft, kOtherAnnounces}, follower, no_state},
      {"another robot's state", 5.0, {kState, kLeft, kOtherAnnounces, kState}, follower, ""},
      {"another robot's state decides", 5.0, {kState, kLeft, kOtherAnnounces, kFarState}, follower,
       "cannot arm: a differs by -9.0 (limit 5). Move the leader to match the follower first."},
      {"the same robot heard again", 5.0, {kState, kLeft, kState}, follower, ""},
      {"no limit: the robot left", std::nullopt, {kState, kLeft}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LeaderCoreCfg cfg = quiet_cfg();
    cfg.max_misalignment = c.limit;
    LeaderCore core = make_leader(cfg);
    std::uint32_t seq = 0;
    // History steps in order; each state frame gets a fresh sequence number and observation id.
    for (const Step step : c.history) {
      switch (step) {
        case kState:
        case kFarState:
          ++seq;
          (void)core.on_frame("robot", state_frame(op_arm(), seq, seq, step == kState ? follower : far, seq * 1000),
                              0.0, 0.0);
          break;
        case kLeft: (void)core.on_robot_left(); break;
        // An announce from robot-2, a different participant, after the robot left.
        case kOtherAnnounces: (void)core.on_frame("robot-2", announce(announce_body(op_arm(), 1000.0)), 0.0, 0.0); break;
      }
    }
    auto r = core.hold_deadman(true, c.pose);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
      EXPECT_TRUE(core.deadman());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_FALSE(core.deadman());
    }
    EXPECT_TRUE(core.hold_deadman(false, c.pose).has_value());  // releasing never fails
    EXPECT_FALSE(core.deadman());
  }
}

TEST(LeaderDeadman, RefusalKeepsThePreviousStateAndReleaseNeverFails) {
  LeaderCoreCfg cfg = quiet_cfg();
  cfg.max_misalignment = 1.0;
  LeaderCore core = make_leader(cfg);
  (void)core.on_frame("robot", state_frame(op_arm(), 1, 1, kPose, 0), 0.0, 0.0);
  // The operator pose matches the follower exactly, so the squeeze holds.
  ASSERT_TRUE(core.hold_deadman(true, kPose).has_value());
  const JointMap far{{"a", 9}, {"b", 2}, {"c", 3}};
  // a differs by 9 - 1 = 8, beyond the limit of 1. The refusal carries the joint and the raw
  // difference.
  auto r = core.hold_deadman(true, far);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ArmError::Kind::Misaligned);
  EXPECT_EQ(r.error().joint, "a");
  EXPECT_DOUBLE_EQ(r.error().difference, 8.0);
  EXPECT_TRUE(core.deadman());  // still held
  EXPECT_TRUE(core.hold_deadman(false, std::nullopt).has_value());
  EXPECT_FALSE(core.deadman());
  // Alignment covers only the joints both sides have: a is 2 - 1 = 1, and zz is dropped.
  EXPECT_EQ(core.alignment(JointMap{{"a", 2}, {"zz", 1}}), (JointMap{{"a", 1.0}}));
  EXPECT_EQ(core.alignment(JointMap{{"zz", 1}}), JointMap{});
  LeaderCore fresh = make_leader();
  // With no follower state, alignment is nullopt rather than an empty map.
  EXPECT_EQ(fresh.alignment(kPose), std::nullopt);
}

TEST(LeaderTexts, NumberForms) {
  // One decimal, rounded on the exact binary value with ties to even. The sign is always shown,
  // except for NaN.
  const std::pair<double, const char*> signed_cases[] = {
      {12.34, "+12.3"}, {-0.96, "-1.0"}, {6.0, "+6.0"}, {0.25, "+0.2"},  // exact tie to even
      {0.35, "+0.3"},                                                     // 0.34999... in binary
      {-0.04, "-0.0"},  {0.0, "+0.0"},   {kInf, "+inf"}, {-kInf, "-inf"}, {kNaN, "NaN"},
  };
  for (const auto& [v, text] : signed_cases) EXPECT_EQ(control::leader::signed_one_decimal(v), text) << v;
  // The shortest decimal: whole numbers without a point, and never an exponent, so 1e21 prints in
  // full.
  const std::pair<double, const char*> fixed_cases[] = {
      {5.0, "5"}, {0.25, "0.25"}, {0.0000001, "0.0000001"}, {1e21, "1000000000000000000000"},
      {0.1, "0.1"}, {-2.5, "-2.5"}, {kNaN, "NaN"}, {kInf, "inf"},
  };
  for (const auto& [v, text] : fixed_cases) EXPECT_EQ(util::shortest_decimal(v), text) << v;
}

// ------------------------------------------------------------ synced observations

TEST(LeaderObservation, EchoArmsAndDisarms) {
  LeaderCore core = armed();
  const auto d = op_arm();
  // Before any state frame, observation() has no id and no joints, and arms no echo.
  auto none = core.observation(0, 0.0);
  EXPECT_EQ(none.observation_id, std::nullopt);
  EXPECT_TRUE(none.joints.empty());
  EXPECT_EQ(core.armed_echo(), std::nullopt);

  (void)core.on_frame("robot", state_frame(d, 1, 11, kPose, 100), 0.0, 0.0);
  // Unarmed: the command carries the latest observation id.
  EXPECT_THAT(frames_of(core, core.tick(&kPose, 0.0)),
              ElementsAre("U:cmd seq=1 cid=1 oid=11 lease=0000002a [3.0,1.0,2.0]", "U:hb lease=0000002a dm=1"));
  // This call arms echo 11 for the commands that follow.
  auto obs = core.observation(0, 0.0);
  EXPECT_EQ(obs.observation_id, std::optional<std::uint64_t>(11));
  EXPECT_EQ(obs.t_capture_us, std::optional<std::uint64_t>(100));
  EXPECT_EQ(obs.capture_ts_ms, std::nullopt);  // epoch unknown
  EXPECT_EQ(obs.joints, kPose);
  (void)core.on_frame("robot", state_frame(d, 2, 12, kPose, 200), 0.0, 0.0);
  // Armed: every command repeats the echo until the next observation call.
  EXPECT_THAT(frames_of(core, core.tick(&kPose, 0.01)),
              ElementsAre("U:cmd seq=2 cid=2 oid=11 lease=0000002a [3.0,1.0,2.0]"));
  EXPECT_THAT(frames_of(core, core.tick(&kPose, 0.02)),
              ElementsAre("U:cmd seq=3 cid=3 oid=11 lease=0000002a [3.0,1.0,2.0]"));
  // peek shows the newest observation, 12, without rearming.
  EXPECT_EQ(core.peek().observation_id, std::optional<std::uint64_t>(12));
  EXPECT_EQ(core.armed_echo(), std::optional<std::uint64_t>(11));  // peek arms nothing
}

TEST(LeaderObservation, RowsJoinCameraFramesWithInterpolatedJoints) {
  LeaderCore core = make_leader();
  const auto d = op_arm();
  (void)core.on_frame("robot", announce(announce_body(d, 1000.0, {"front", "wrist"})), 0.0, 0.0);
  // Without a joiner camera frames are ignored.
  core.on_camera_frame("front", 1000, 1, 0);
  // Counting a frame is ignored too while there is no joiner.
  core.count_camera_frame("front");
  EXPECT_FALSE(core.has_video_sync());

  // front becomes the joiner camera. The final argument is the sync buffer, in microseconds as
  // above.
  core.set_cameras(core.cameras(), "front", 5000, 100000, 50000);
  const JointMap p0{{"a", 0}, {"b", 0}, {"c", 0}};
  const JointMap p1{{"a", 1}, {"b", 2}, {"c", 4}};
  (void)core.on_frame("robot", state_frame(d, 1, 1, p0, 100000), 0.1, 0.0);
  (void)core.on_frame("robot", state_frame(d, 2, 2, p1, 120000), 0.12, 0.0);
  // front is captured at 114000 µs, between the state samples at 100000 and 120000.
  core.on_camera_frame("front", 114000, 77, 130000);
  core.on_camera_frame("wrist", 115000, 5, 130000);
  core.on_camera_frame("side", 116000, 9, 130000);  // not announced: joins the rows
  core.count_camera_frame("wrist");

  auto obs = core.observation(130000, 1200.0);
  // 114000 is 14000 µs from sample 1 and 6000 µs from sample 2, so the row takes observation 2
  // with gap 6000.
  EXPECT_EQ(obs.observation_id, std::optional<std::uint64_t>(2));  // nearer sample
  EXPECT_EQ(obs.t_capture_us, std::optional<std::uint64_t>(114000));
  // The epoch's 1000 ms plus the 114 ms capture.
  EXPECT_EQ(obs.capture_ts_ms, std::optional<double>(1114.0));
  EXPECT_EQ(obs.gap_us, 6000u);
  EXPECT_TRUE(obs.bracketed);
  EXPECT_FALSE(obs.exact);
  // The spread of the three capture times, 114000 to 116000 µs.
  EXPECT_EQ(obs.skew_us, 2000u);
  EXPECT_THAT(obs.missing, IsEmpty());
  EXPECT_EQ(obs.frames, (std::map<std::string, std::uint32_t>{{"front", 77}, {"side", 9}, {"wrist", 5}}));
  // Two samples only: the curve is the straight line between them.
  EXPECT_NEAR(obs.joints.at("a"), 0.7, 1e-9);
  // The fraction 14000 / 20000 = 0.7 of the way from p0 to p1.
  EXPECT_NEAR(obs.joints.at("b"), 1.4, 1e-9);
  EXPECT_NEAR(obs.joints.at("c"), 2.8, 1e-9);
  // The row's observation arms echo 2.
  EXPECT_EQ(core.armed_echo(), std::optional<std::uint64_t>(2));

  // The row's event waits for the next drain.
  auto out = core.tick(nullptr, 0.13);
  EXPECT_THAT(describe(out.events), ElementsAre("synced 2"));
  EXPECT_EQ(core.counters().frames_synced, 1u);
  EXPECT_EQ(core.sync_summary().synced_frames, 1u);
  // The 1200 ms wall time passed to observation() minus the capture at 1114 ms gives 86 ms.
  EXPECT_EQ(core.glass().latest_g2g, std::optional<double>(86.0));

  const auto records = core.stats_records(0.0);
  const auto& vs = records.back();
  EXPECT_EQ(vs["type"], "teleop-videosync");
  EXPECT_EQ(vs["framesSeen"], 4);  // three placed frames and one that could not be placed
  EXPECT_EQ(vs["framesUnsynced"], 1);
  EXPECT_EQ(vs["rowsEmitted"], 1);
}

}  // namespace
}  // namespace teleop
