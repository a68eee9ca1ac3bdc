// Observations, state frames, statistics records, the announce and the
// record-topic events of the follower core.
#include <gtest/gtest.h>

#include "follower_fixture.hpp"
#include "protocol/wire.hpp"
#include "util/json_read.hpp"

namespace teleop {

using control::AnnounceInfo;
using control::AnnouncedTrack;
using control::Applied;
using control::CameraCapture;
using control::CommandRecord;
using control::FollowerCfg;
using control::FollowerCore;
using control::FollowerEvent;
using control::JointLimits;
using control::Lease;
using control::Observation;
using control::ObservationHeader;
using control::ObservationHistory;
using control::ObserveResult;
using control::ServoTelemetry;
using control::TickOutput;
using control::WriteResult;
using protocol::CoreOutput;
using protocol::JointMap;
using protocol::LabelRow;
using protocol::Lane;
using protocol::LimitRule;
using protocol::RpcOutcome;
using protocol::SafeState;
using protocol::SafeStateReason;
using protocol::SafetyConfig;
using protocol::Slew;
namespace {

using testing::command;
using testing::ctl;
using testing::expect_connected;
using testing::expect_granted;
using testing::expect_no_rejection;
using testing::heartbeat;
using testing::kPose;
using testing::make_core;

// Decodes bytes with the core's wire schema and expects a state frame. A failed decode records a
// test failure and returns a default frame; any other frame kind makes std::get throw.
protocol::wire::StateFrame decode_state(const FollowerCore& core, const std::string& bytes) {
  auto f = protocol::wire::decode(core.wire_schema(), bytes);
  EXPECT_TRUE(f) << (f ? "" : f.error().message());
  if (!f) return {};
  return std::get<protocol::wire::StateFrame>(*f);
}

// Observes `reading` at `now`, with a wall clock in milliseconds that tracks it: for example, now
// = 2.5 gives 1.7e12 + 2500.
ObserveResult observe(FollowerCore& core, double now, std::vector<CameraCapture> cams = {},
                      std::optional<ServoTelemetry> tel = std::nullopt, const JointMap& reading = kPose) {
  return core.observe(reading, tel, cams, now, 1.7e12 + now * 1000.0);
}

// Observation ids and state seq numbers both start at 1 and keep counting across a second connect,
// while capture stamps restart from the new origin.
TEST(FollowerObserveTest, IdsStartAtOneAndSurviveReconnect) {
  FollowerCore core = make_core();
  EXPECT_EQ(core.last_observation_id(), 0u);
  // Before any observation the last id reads 0 and there is no current id.
  EXPECT_FALSE(core.current_observation_id());
  expect_connected(core.connect(kPose, 1.0, 0.0));
  ObserveResult a = observe(core, 1.0);
  EXPECT_EQ(a.header.observation_id, 1u);
  EXPECT_EQ(a.header.seq, 1u);
  // Each observe emits exactly one Observed event, carrying the newly minted id.
  ASSERT_EQ(a.events.size(), 1u);
  EXPECT_EQ(a.events[0].get<FollowerEvent::Observed>()->observation_id, 1u);
  expect_connected(core.connect(kPose, 2.0, 0.0));
  ObserveResult b = observe(core, 2.5);
  EXPECT_EQ(b.header.observation_id, 2u);
  EXPECT_EQ(b.header.seq, 2u);
  // The second connect set the origin to 2.0, so an observation at 2.5 is stamped (2.5 - 2.0) *
  // 1e6 = 500000 µs.
  EXPECT_EQ(b.header.t_capture_us, 500000u);  // from the new origin
  const protocol::wire::StateFrame f = decode_state(core, b.frame);
  EXPECT_EQ(f.seq, 2u);
  EXPECT_EQ(f.observation_id, 2u);
  EXPECT_EQ(f.safe_state, SafeState::Holding);
  // No command has been applied in this session, and applied_seq holds the all-ones 32-bit value.
  EXPECT_EQ(f.applied_seq, 4294967295u);
  EXPECT_EQ(core.counters().observations, 2u);
  EXPECT_EQ(core.current_observation_id(), 2u);
}

TEST(FollowerObserveTest, CaptureInstantsAndCameraStamps) {
  FollowerCore core = make_core();
  expect_connected(core.connect(kPose, 10.0, 0.0));
  core.set_cameras({"wrist", "front"});
  // Captures are given in an order different from both the set_cameras list and label order.
  // "side" was never passed to set_cameras.
  const ObserveResult r = observe(core, 10.05,
                                  {CameraCapture{"front", 10.015625, 5000.0, 7}, CameraCapture{"wrist", 10.03125, 4000.0, 8},
                                   CameraCapture{"side", 10.040, 4500.0, 9}});
  // These checks expect the smallest mono instant (front's 10.015625) and the smallest wall stamp
  // (wrist's 4000.0). They come from different cameras.
  EXPECT_DOUBLE_EQ(r.header.capture_mono, 10.015625);
  EXPECT_DOUBLE_EQ(r.header.capture_ts, 4000.0);
  // t_capture_us stays the observe instant less the origin: (10.05 - 10.0) * 1e6 = 50000,
  // independent of the cameras.
  EXPECT_EQ(r.header.t_capture_us, 50000u);
  const protocol::wire::StateFrame f = decode_state(core, r.frame);
  ASSERT_TRUE(f.cameras);
  ASSERT_EQ(f.cameras->size(), 3u);
  // Label order: front, side, wrist; "side" was never announced.
  EXPECT_EQ((*f.cameras)[0].camera, 1);
  EXPECT_EQ((*f.cameras)[0].frame_id, 7u);
  // Per-camera stamps are relative to the origin: 10.015625 - 10.0 = 0.015625 s = 15625 µs.
  EXPECT_EQ((*f.cameras)[0].capture_us, 15625u);
  EXPECT_EQ((*f.cameras)[1].camera, 0);
  EXPECT_EQ((*f.cameras)[2].camera, 0);
  EXPECT_EQ((*f.cameras)[2].capture_us, 31250u);

  // No cameras: an empty camera block, and the observe instant.
  const ObserveResult n = observe(core, 10.5);
  EXPECT_DOUBLE_EQ(n.header.capture_mono, 10.5);
  const protocol::wire::StateFrame g = decode_state(core, n.frame);
  ASSERT_TRUE(g.cameras);
  EXPECT_TRUE(g.cameras->empty());
  // A camera before the origin is stamped 0, not a wrapped huge number.
  const ObserveResult early = observe(core, 10.6, {CameraCapture{"front", 9.0, 0.0, 1}});
  EXPECT_EQ(decode_state(core, early.frame).cameras->at(0).capture_us, 0u);
}

// A capture a whole number of microseconds after the origin goes out as
// that number: origin + k µs in doubles comes back as k give or take a
// rounding error, often just under k (k = 1 already, at an origin of 0.01 s).
TEST(FollowerObserveTest, AWholeMicrosecondCaptureIsStampedExactly) {
  // The origins include a small one (0.01) and a large one (86400.25), so rounding error shows up
  // at both magnitudes.
  for (const double origin : {0.01, 0.068, 10.0, 86400.25}) {
    SCOPED_TRACE(origin);
    FollowerCore core = make_core();
    expect_connected(core.connect(kPose, origin, 0.0));
    core.set_cameras({"front"});
    for (std::uint64_t k = 1; k <= 3000; ++k) {
      // Built in doubles the same way a caller would, `at` can land just below origin + k µs. The
      // stamp must still come out as exactly k.
      const double at = origin + static_cast<double>(k) / 1e6;
      const ObserveResult r = observe(core, at, {CameraCapture{"front", at, 0.0, 1}});
      const auto cameras = decode_state(core, r.frame).cameras;
      ASSERT_TRUE(cameras && cameras->size() == 1);
      ASSERT_EQ(cameras->front().capture_us, k);
    }
  }
}

// Without a camera the capture is the reading, and a peer has only the
// state frame's stamp for it: it writes vepoch + us / 1e6 and vepoch_wall +
// us / 1000 from the announced epochs. The robot's own copy must be those
// very doubles, the stamp the whole microseconds the reading lies after the
// origin (never rounded past the reading, nor cut a microsecond short when
// the doubles land a hair under a whole one). Stamped with the truncated
// difference and holding the clock's own readings, a peer's copy came out a
// microsecond lower in many rows.
TEST(FollowerObserveTest, WithoutCamerasAPeerRebuildsTheReadingsInstantsToTheBit) {
  struct Case {
    double origin;   // the session clock at connect
    double wall_ms;  // the wall epoch announced with it
  };
  // Origins and wall epochs carry many fractional digits, so the sums below round differently in
  // each case.
  const Case cases[] = {{0.01, 1.7e12}, {0.0123456789, 1733000000123.4565}, {10.0, 1733000000999.9995},
                        {86400.25, 1733000000000.0005}, {123456.789012, 1733000000555.5555}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    FollowerCore core = make_core();
    expect_connected(core.connect(kPose, c.origin, c.wall_ms));
    const std::string announce = core.announce(AnnounceInfo{}, c.wall_ms);
    // The announce starts with one kind byte, and the JSON body follows it.
    const auto body = nlohmann::json::parse(std::string_view(announce).substr(1));
    const double vepoch = body["vepoch"].get<double>();
    const double vepoch_wall = body["vepoch_wall"].get<double>();
    for (std::uint64_t k = 0; k <= 2000; ++k) {
      // On a whole microsecond and between two.
      for (const double part : {0.0, 0.3, 0.999}) {
        const double now = c.origin + (static_cast<double>(k) + part) / 1e6;
        const ObserveResult r = observe(core, now);
        const std::uint64_t us = decode_state(core, r.frame).t_capture_us;
        ASSERT_EQ(us, k) << "at " << part << " of a microsecond";
        ASSERT_EQ(r.header.t_capture_us, us);
        ASSERT_EQ(r.observation.t_capture_us, us);
        // ASSERT_EQ on doubles demands bit equality. The header's instants must equal what a peer
        // computes from the announced epochs and the stamp.
        ASSERT_EQ(r.header.capture_mono, vepoch + static_cast<double>(us) / 1e6) << "at " << part;
        ASSERT_EQ(r.header.capture_ts, vepoch_wall + static_cast<double>(us) / 1000.0)
            << fmt::format("{} against {}, at {}", r.header.capture_ts, vepoch_wall + static_cast<double>(us) / 1000.0,
                           part);
        // Because the stamp is truncated, the rebuilt capture instant never lies after the actual
        // reading.
        ASSERT_LE(r.header.capture_mono, now);
        // The reading itself is kept where it was read.
        ASSERT_EQ(r.observation.read_mono, now);
      }
    }
  }
}

// Stored telemetry stays in later state frames until replaced. A non-finite set replaces it, drops
// the block, and counts an error on each observe while it stays stored.
TEST(FollowerObserveTest, TelemetryIsStickyAndNonFiniteIsDropped) {
  FollowerCore core = make_core();
  expect_connected(core.connect(kPose, 1.0, 0.0));
  const ServoTelemetry tel{{{"a", 1.5}, {"b", 2.5}, {"c", 3.5}}, {{"a", 40.0}}};
  protocol::wire::StateFrame f = decode_state(core, observe(core, 1.1, {}, tel).frame);
  ASSERT_TRUE(f.telemetry);
  // Load is packed in wire order c, a, b: {3.5, 1.5, 2.5}. Temperatures were given only for "a",
  // and the missing joints read 0.
  EXPECT_EQ(f.telemetry->load, (std::vector<float>{3.5f, 1.5f, 2.5f}));  // wire order c, a, b
  EXPECT_EQ(f.telemetry->temp_c, (std::vector<float>{0.0f, 40.0f, 0.0f}));
  f = decode_state(core, observe(core, 1.2).frame);
  EXPECT_TRUE(f.telemetry);  // still there without new telemetry

  const ServoTelemetry bad{{{"a", std::numeric_limits<double>::infinity()}}, {}};
  f = decode_state(core, observe(core, 1.3, {}, bad).frame);
  EXPECT_FALSE(f.telemetry);
  EXPECT_EQ(core.counters().telemetry_errors, 1u);
  observe(core, 1.4);
  // The stored bad set is rechecked on this observe without new telemetry, so the error count
  // rises again.
  EXPECT_EQ(core.counters().telemetry_errors, 2u);  // tried again every time while stored
  f = decode_state(core, observe(core, 1.5, {}, tel).frame);
  EXPECT_TRUE(f.telemetry);
  // A finite set replaces the bad one, and the count stops rising.
  EXPECT_EQ(core.counters().telemetry_errors, 2u);
}

// A core Active under "L" at 9.0, with observation 1 minted at 9.0.
struct Echo {
  // Lease seed fixed by make_core, so lease values are repeatable.
  FollowerCore core = make_core();
  Lease lease = 0;
  // Sets up connect, claim by "L", a deadman-held heartbeat and one period, so the core can apply
  // commands. It then mints observation 1 at 9.0.
  Echo() {
    expect_connected(core.connect(kPose, 9.0, 0.0));
    expect_granted(core.on_control("L", ctl(R"({"op":"claim"})")), "L");
    lease = *core.lease();
    expect_no_rejection(core.on_frame("L", heartbeat(lease, true, 9.0), 9.0));
    expect_no_rejection(core.control_step(9.0));
    observe(core, 9.0);
  }
  // A command echoing `oid`, one period, and the write reported at `write_at`.
  std::shared_ptr<const Applied> apply(std::uint32_t seq, std::uint64_t oid, double write_at) {
    // Command `seq` is sent at 9.0 + seq * 0.001 with zero delay, echoes `oid`, and carries
    // command id 500 + seq (501 for seq 1).
    expect_no_rejection(core.on_frame("L", command(core, seq, kPose, 9.0 + seq * 0.001, lease, 0.0, oid, 500 + seq), 9.0 + seq * 0.001));
    expect_no_rejection(core.control_step(9.0 + seq * 0.001));
    // Reports a successful write at `write_at` and returns the Applied record it produced, which
    // may be null.
    return core.on_write_result(true, write_at, 0.0).applied;
  }
};

TEST(FollowerObserveTest, AppliedBlockAndObsToApplied) {
  struct Case {
    double write_at;
    std::optional<std::uint16_t> tenths;
    std::uint64_t saturated;
  };
  // The gap from observation 1 at 9.0 is counted in tenths of a millisecond. A write at 9.01234
  // gives 12.34 ms, so 123. A write at 16.0 gives 70000 tenths, beyond a 16-bit value, so the
  // field is absent and one saturation is counted.
  for (const Case c : {Case{9.01234, 123, 0}, Case{16.0, std::nullopt, 1}}) {
    Echo e;
    const auto applied = e.apply(1, 1, c.write_at);
    ASSERT_TRUE(applied);
    EXPECT_TRUE(applied->echo_resolved);
    const protocol::wire::StateFrame f = decode_state(e.core, observe(e.core, c.write_at + 0.001).frame);
    ASSERT_TRUE(f.applied);
    EXPECT_EQ(f.applied->obs_to_applied, c.tenths) << c.write_at;
    EXPECT_EQ(f.applied->command_id, 501u);
    EXPECT_EQ(f.applied->observation_id, 1u);
    EXPECT_EQ(f.applied_command_id, 501u);
    EXPECT_EQ(f.applied_seq, 1u);
    EXPECT_EQ(e.core.counters().obs_to_applied_saturated, c.saturated);
    // The latest observation, taken after the write, carries the applied command id 501.
    EXPECT_EQ(e.core.latest_observation()->command_id, 501u);
  }
  // An unresolved echo: absent, not counted as saturated.
  Echo e;
  // Observation 99 was never minted, so the echo cannot be resolved.
  const auto applied = e.apply(1, 99, 9.01);
  EXPECT_FALSE(applied->echo_resolved);
  EXPECT_FALSE(applied->to_row().obs_to_applied_ms);
  EXPECT_EQ(e.core.counters().observations_unresolved, 1u);
  const protocol::wire::StateFrame f = decode_state(e.core, observe(e.core, 9.02).frame);
  // An unresolved echo leaves obs_to_applied empty but does not count as saturated; only a gap too
  // large to fit does.
  EXPECT_FALSE(f.applied->obs_to_applied);
  EXPECT_EQ(e.core.counters().obs_to_applied_saturated, 0u);
}

TEST(FollowerObserveTest, HistoryForgetsTheOldestAfter256) {
  Echo e;  // observation 1 exists
  // Together with Echo's observation 1, this mints ids 1 through 257. A history of 256 has then
  // dropped id 1 and kept id 2 onward.
  for (int i = 0; i < 256; ++i) observe(e.core, 9.0);
  EXPECT_EQ(e.core.last_observation_id(), 257u);
  EXPECT_FALSE(e.apply(1, 1, 9.01)->echo_resolved);
  EXPECT_TRUE(e.apply(2, 2, 9.02)->echo_resolved);
}

TEST(FollowerObserveTest, LimitEntriesInTheStateFrame) {
  SafetyConfig safety;
  // With a uniform slew of 0.25 starting from the zero pose, each joint can move at most 0.25 in
  // one period.
  safety.slew = Slew::uniform(0.25);
  FollowerCore core = make_core(safety);
  expect_connected(core.connect(kPose, 9.0, 0.0));
  expect_granted(core.on_control("L", ctl(R"({"op":"claim"})")), "L");
  const Lease lease = *core.lease();
  expect_no_rejection(core.on_frame("L", heartbeat(lease, true, 9.0), 9.0));
  // "a" asks for 1.0 and "c" for -0.5, so both exceed the slew; "b" stays at 0.
  expect_no_rejection(core.on_frame("L", command(core, 1, JointMap{{"a", 1.0}, {"b", 0.0}, {"c", -0.5}}, 9.0, lease), 9.0));
  expect_no_rejection(core.control_step(9.0));
  ASSERT_TRUE(core.on_write_result(true, 9.001, 0.0).applied);
  const protocol::wire::StateFrame f = decode_state(core, observe(core, 9.002).frame);
  ASSERT_TRUE(f.applied);
  // Wire order c, a, b: c is position 0, a is 1.
  ASSERT_EQ(f.applied->limits.size(), 2u);
  // "a" (wire position 1) is cut from 1.0 to 0.25, an amount of 0.75. "c" (position 0) is cut from
  // -0.5 to -0.25, an amount of 0.25. Unclamped "b" gets no entry.
  EXPECT_EQ(f.applied->limits[0].joint, 1);
  EXPECT_FLOAT_EQ(f.applied->limits[0].amount, 0.75f);
  EXPECT_EQ(f.applied->limits[0].rule, LimitRule::Slew);
  EXPECT_EQ(f.applied->limits[1].joint, 0);
  EXPECT_FLOAT_EQ(f.applied->limits[1].amount, 0.25f);
  // Both action and requested vectors are in wire order c, a, b.
  EXPECT_EQ(f.applied->action, (std::vector<float>{-0.25f, 0.25f, 0.0f}));
  EXPECT_EQ(f.applied->requested, (std::vector<float>{-0.5f, 1.0f, 0.0f}));
}

TEST(FollowerObserveTest, StatsRecordsBeforeAndAfterAnObservation) {
  FollowerCore core = make_core();
  const JointMap pose{{"a", 0.5}, {"b", 0.0}, {"c", 0.0}};
  // The connect wall time of 1000.0 becomes the session record's startedAt.
  expect_connected(core.connect(pose, 1.0, 1000.0));
  // Collects each record's "type" member in order, so the sequence can be compared as a whole.
  auto types = [](const std::vector<util::json::Map>& recs) {
    std::vector<std::string> out;
    for (const auto& r : recs) out.push_back(r.at("type").get<std::string>());
    return out;
  };
  std::vector<util::json::Map> recs = core.stats_records(1.0, 2000.0);
  // Ten records with no observation yet: one per area and one "teleop-joint" for each of the three
  // joints.
  const std::vector<std::string> base{"teleop-transport", "teleop-control", "teleop-latency", "teleop-control-glass",
                                      "teleop-dataloss",  "teleop-rtt",     "teleop-session", "teleop-joint",
                                      "teleop-joint",     "teleop-joint"};
  EXPECT_EQ(types(recs), base);
  EXPECT_TRUE(recs[2].contains("obsToAppliedSaturated"));
  EXPECT_EQ(recs[6].at("sessionId"), "arm-7");
  EXPECT_EQ(recs[6].at("startedAt"), 1000.0);
  // The two captures name "front" and "wrist", and the observation record reports camerasCurrent
  // 2.
  observe(core, 1.5, {CameraCapture{"front", 1.45, 0.0, 1}, CameraCapture{"wrist", 1.47, 0.0, 1}});
  recs = core.stats_records(1.5, 2500.0);
  std::vector<std::string> with_obs = base;
  // "teleop-observation" is appended last, and only once an observation exists.
  with_obs.push_back("teleop-observation");
  EXPECT_EQ(types(recs), with_obs);
  EXPECT_EQ(recs.back().at("camerasCurrent"), 2);
}

TEST(FollowerAnnounceTest, BodyMembersAndCameraList) {
  FollowerCore core = make_core();
  // Before connect the announce still builds. Epochs read 0, session and episode ids are null,
  // tracks are empty, and there is no holder or active operator.
  const std::string before = core.announce(AnnounceInfo{}, 1.5e12);
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before[0], '\x04');
  auto body = util::json::parse(std::string_view(before).substr(1));
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["vepoch"], 0.0);
  EXPECT_EQ((*body)["vepoch_wall"], 0.0);
  EXPECT_TRUE((*body)["sid"].is_null());
  EXPECT_TRUE((*body)["eid"].is_null());
  EXPECT_EQ((*body)["vtracks"], nlohmann::json::array());
  EXPECT_FALSE(body->contains("lh"));
  EXPECT_FALSE(body->contains("ao"));

  expect_connected(core.connect(kPose, 3.25, 1.7e12));
  // Setting the active operator to "A" through participant "X" grants "A" the lease. Both "lh" and
  // "ao" then read "A".
  expect_granted(core.on_control("X", ctl(R"({"op":"set_active_operator","operator":"A"})")), "A");
  const AnnounceInfo info{{AnnouncedTrack{"wrist", std::nullopt, 320, 240, 15},
                           AnnouncedTrack{"front", std::string("prod-1"), 640, 480, 30}},
                          std::string("sess"), std::string("ep")};
  const std::string bytes = core.announce(info, 1.7e12 + 5);
  // Announcing tracks replaces the core's camera list with the track labels, in the order given.
  EXPECT_EQ(core.cameras(), (std::vector<std::string>{"wrist", "front"}));
  const std::string text = bytes.substr(1);
  // Members in ascending byte order.
  const char* keys[] = {"ao",      "caps",   "control_hz", "eid",        "groups",     "lh",  "obs_hz",
                        "profile", "robot_id", "safety",   "schema_fp", "schema_hash", "sid", "t",
                        "ts",      "v",      "vepoch",     "vepoch_wall", "vtracks"};
  // Each search starts at the previous key's position, so the loop fails unless every key appears
  // in the listed order.
  std::size_t at = 0;
  for (const char* k : keys) {
    const std::size_t p = text.find(std::string("\"") + k + "\":", at);
    ASSERT_NE(p, std::string::npos) << k;
    at = p;
  }
  body = util::json::parse(text);
  EXPECT_EQ((*body)["v"], 2);
  EXPECT_EQ((*body)["t"], "desc");
  EXPECT_EQ((*body)["lh"], "A");
  EXPECT_EQ((*body)["ao"], "A");
  EXPECT_EQ((*body)["vepoch"], 3.25);
  EXPECT_EQ((*body)["sid"], "sess");
  EXPECT_EQ((*body)["schema_hash"], core.descriptor().schema_hash());
  EXPECT_EQ((*body)["schema_fp"], core.descriptor().schema_fp());
  // A track without a pid is written without a "pid" member.
  EXPECT_EQ((*body)["vtracks"][0], (nlohmann::json{{"label", "wrist"}, {"w", 320}, {"h", 240}, {"fps", 15}}));
  EXPECT_EQ((*body)["vtracks"][1]["pid"], "prod-1");
  EXPECT_EQ((*body)["obs_hz"], 10.0);
  EXPECT_EQ((*body)["safety"], SafetyConfig{}.to_json());
}

TEST(FollowerAnnounceTest, RecordTopicMessages) {
  using E = FollowerEvent;
  struct Case {
    FollowerEvent event;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {E::SafeState{SafeState::Holding, std::nullopt, std::nullopt},
       R"({"kind":"safe_state","op":"ev","reason":null,"s":1.234568,"state":"holding"})"},
      {E::SafeState{SafeState::Estopped, SafeStateReason::Estop, std::string("remote:L")},
       R"({"kind":"safe_state","op":"ev","reason":"estop","s":1.234568,"source":"remote:L","state":"estopped"})"},
      {E::Released{"estop"}, R"({"kind":"lease_released","op":"ev","s":1.234568,"why":"estop"})"},
      {E::Granted{"L"}, R"({"holder":"L","kind":"lease_granted","op":"ev","s":1.234568})"},
      {E::Disconnected{"gone"}, R"({"kind":"disconnected","op":"ev","s":1.234568,"why":"gone"})"},
      {E::RpcRequest{"L", "m", nullptr, 1}, std::nullopt},
      {E::Deadman{true}, std::nullopt},
      {E::Ready{}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The second argument decides whether the "s" stamp is written. It is rounded to six decimals:
    // 1.23456789 becomes 1.234568.
    const auto m = FollowerEvent::to_rec_message(c.event, true, 1.23456789);
    // Events with no record-topic form (RPC requests, deadman, ready) give an empty result.
    if (!c.want) {
      EXPECT_FALSE(m) << c.event.kind();
      continue;
    }
    ASSERT_TRUE(m);
    // Members are dumped in ascending key order, and a SafeState with no reason writes "reason" as
    // null.
    EXPECT_EQ(util::json::dump(*m), *c.want);
  }
  EXPECT_EQ(util::json::dump(*FollowerEvent::to_rec_message(E::Released{"released"}, false, 9.0)),
            R"({"kind":"lease_released","op":"ev","why":"released"})");
}

TEST(FollowerAnnounceTest, EventKinds) {
  using E = FollowerEvent;
  EXPECT_EQ(FollowerEvent(E::Ready{}).kind(), "ready");
  EXPECT_EQ(FollowerEvent(E::TorqueCutFailed{}).kind(), "torque_cut_failed");
  EXPECT_EQ(FollowerEvent(E::TorqueRestoreFailed{}).kind(), "torque_restore_failed");
  EXPECT_EQ(FollowerEvent(E::RemoteStats{}).kind(), "remote_stats");
  EXPECT_EQ(FollowerEvent(E::ActiveOperator{}).kind(), "active_operator");
  EXPECT_EQ(FollowerEvent(E::RpcReply{1, RpcOutcome(nullptr)}).kind(), "rpc_reply");
}

TEST(FollowerObserveTest, LabelsTravelOnTheReliableLane) {
  Echo e;
  // Observation 1 at 9.0 is labelled in the period that brings a later target.
  expect_no_rejection(e.core.on_frame("L", command(e.core, 1, kPose, 9.001, e.lease), 9.001));
  const TickOutput t = e.core.control_step(9.001);
  ASSERT_FALSE(t.labels.empty());
  EXPECT_EQ(t.labels[0].observation_id, 1u);
  bool label_frame = false;
  // Every frame starting with the byte the test takes for label frames must go on the reliable
  // lane, and at least one must exist.
  for (const CoreOutput& f : t.frames) {
    if (!f.bytes.empty() && f.bytes[0] == '\x0a') {
      EXPECT_EQ(f.lane, Lane::Reliable);
      label_frame = true;
    }
  }
  EXPECT_TRUE(label_frame);
}

}  // namespace
}  // namespace teleop

namespace teleop {
namespace {

// Everything one scripted step hands back, copied out.
struct StepOut {
  // Each member is a copy, so one step's results stay intact when a kept result object is
  // overwritten in a later step.
  std::optional<JointMap> target;
  std::optional<CommandRecord> command;
  std::vector<FollowerEvent> tick_events;
  std::vector<CoreOutput> tick_frames;
  std::vector<LabelRow> labels;
  std::optional<Applied> applied;
  std::vector<FollowerEvent> write_events;
  std::vector<CoreOutput> write_frames;
  std::optional<Observation> observation;
  std::optional<ObservationHeader> header;
  std::string state_frame;
  std::vector<FollowerEvent> observe_events;
  std::vector<CoreOutput> observe_frames;
  // Defaulted equality lets the two runs be compared step by step, state-frame bytes included.
  friend bool operator==(const StepOut&, const StepOut&) = default;
};

// One session (commands with clamps and echoes, observations with changing
// cameras and telemetry, labels) driven through the returning forms or
// through the *_into forms with one kept result of each kind.
std::vector<StepOut> scripted_periods(bool reuse) {
  SafetyConfig safety;
  safety.slew = Slew::uniform(0.2);
  // "a" is limited to [-1, 1] on top of a 0.2 slew, so targets can hit either limit.
  JointLimits limits{{"a", {-1.0, 1.0}}};
  FollowerCore core = make_core(safety, FollowerCfg{}, limits);
  // Three labels are listed. Some of the capture sets below omit cameras or name "side" twice.
  core.set_cameras({"front", "wrist", "side"});
  expect_connected(core.connect(kPose, 1.0, 1.7e12));
  expect_granted(core.on_control("L", ctl(R"({"op":"claim"})")), "L");
  const Lease lease = *core.lease();
  expect_no_rejection(core.on_frame("L", heartbeat(lease, true, 1.0), 1.0));

  TickOutput tick;
  WriteResult write;
  ObserveResult observed;
  std::vector<StepOut> log;
  const std::vector<std::vector<CameraCapture>> camera_sets = {
      {CameraCapture{"front", 0.0, 0.0, 1}, CameraCapture{"wrist", 0.0, 0.0, 2}},
      {CameraCapture{"wrist", 0.0, 0.0, 3}},
      {},
      {CameraCapture{"side", 0.0, 0.0, 4}, CameraCapture{"front", 0.0, 0.0, 5}, CameraCapture{"side", 0.0, 0.0, 6}},
  };
  // 120 periods of 0.01 s starting at 1.0. Commands go out on even k, and observations on every
  // third k.
  for (int k = 0; k < 120; ++k) {
    const double now = 1.0 + 0.01 * k;
    const double wall = 1.7e12 + now * 1000.0;
    StepOut s;
    if (k % 2 == 0) {
      // The magnitude is 0.3 times 1 to 5. For example, k = 4 gives -0.3 * 5 = -1.5, beyond the
      // [-1, 1] limit of "a"; k = 2 gives 0.9, past the 0.2 slew.
      const double v = (k % 8 < 4 ? 0.3 : -0.3) * (1 + k % 5);  // some beyond the limit of "a" or the slew
      const JointMap target{{"a", v}, {"b", -v / 2}, {"c", v / 3}};
      // Echoes the newest observation id, or none while it is still 0 (before the first
      // observation).
      const std::optional<std::uint64_t> echo =
          core.last_observation_id() ? std::optional(core.last_observation_id()) : std::nullopt;
      // Command ids equal k, the send time is 2 ms before `now`, and the seq is k + 1.
      expect_no_rejection(core.on_frame("L", command(core, static_cast<std::uint32_t>(k + 1), target, now, lease, 0.002, echo, k), now));
    }
    // Either branch yields a reference to the same kept `tick`. It is filled in place or assigned
    // from the returning form, so the copy below sees one object in both runs.
    const TickOutput& t = reuse ? (core.control_step_into(now, tick), tick) : (tick = core.control_step(now), tick);
    s.target = t.target;
    s.command = t.command;
    s.tick_events = t.events;
    s.tick_frames = t.frames;
    s.labels = t.labels;
    // A write is reported only for periods that produced a target.
    if (t.target) {
      const bool ok = true;
      const WriteResult& w = reuse ? (core.on_write_result_into(ok, now + 0.001, wall + 1.0, write), write)
                                   : (write = core.on_write_result(ok, now + 0.001, wall + 1.0), write);
      if (w.applied) s.applied = *w.applied;
      s.write_events = w.events;
      s.write_frames = w.frames;
    }
    if (k % 3 == 0) {
      // Capture sets cycle every three periods through the four lists, by k / 3.
      std::vector<CameraCapture> cams = camera_sets[static_cast<std::size_t>(k / 3) % camera_sets.size()];
      for (CameraCapture& c : cams) {
        // Stamps derived from frame_id keep each capture distinct. For example, frame 5 at now =
        // 1.12 is captured at 1.115 mono and wall - 5.
        c.capture_mono = now - 0.001 * c.frame_id;
        c.capture_ts = wall - c.frame_id;
      }
      std::optional<ServoTelemetry> tel;
      // Telemetry comes only on periods that are multiples of both 3 and 5, that is, every 15th.
      if (k % 5 == 0) tel = ServoTelemetry{{{"a", 0.1 * k}, {"b", 0.2}, {"c", 0.3}}, {{"a", 30.0}, {"b", 31.0}, {"c", 32.0}}};
      // The reading is the core's current hold pose, so the observation follows what was applied.
      JointMap reading = core.hold_pose();
      const ObserveResult& o = reuse ? (core.observe_into(reading, tel, cams, now, wall, observed), observed)
                                     : (observed = core.observe(reading, tel, cams, now, wall), observed);
      s.observation = o.observation;
      s.header = o.header;
      s.state_frame = o.frame;
      s.observe_events = o.events;
      s.observe_frames = o.frames;
      // The core's stored latest header and observation must match what this call returned, in
      // both forms.
      EXPECT_EQ(*core.latest_header(), o.header);
      EXPECT_EQ(*core.latest_observation(), o.observation);
    }
    log.push_back(std::move(s));
  }
  // Labels still pending after the last period, and their frames, are flushed into one extra step,
  // making 121 entries.
  auto [rows, rest] = core.flush_labels();
  StepOut last;
  last.labels = rows;
  last.tick_frames = rest.frames;
  log.push_back(std::move(last));
  return log;
}

TEST(FollowerIntoForms, SameOutputsAsTheReturningForms) {
  const std::vector<StepOut> fresh = scripted_periods(false);
  const std::vector<StepOut> reused = scripted_periods(true);
  ASSERT_EQ(fresh.size(), reused.size());
  std::size_t labels = 0;
  std::size_t clamps = 0;
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    EXPECT_EQ(fresh[i], reused[i]) << "step " << i;
    labels += fresh[i].labels.size();
    if (fresh[i].applied) clamps += fresh[i].applied->limits.size();
  }
  // The script reached the paths it is meant to compare.
  EXPECT_GT(labels, 20u);
  EXPECT_GT(clamps, 0u);
}

TEST(FollowerIntoForms, KeptObserveResultReusesItsBuffers) {
  FollowerCore core = make_core();
  expect_connected(core.connect(kPose, 1.0, 0.0));
  ObserveResult r;
  core.observe_into(kPose, std::nullopt, {CameraCapture{"front", 1.0, 0.0, 1}}, 1.0, 0.0, r);
  // Node and buffer addresses are taken after the first call, so the second call can be checked
  // for reusing them.
  const auto* joint_node = &*r.observation.joints.begin();
  const auto* camera_node = &*r.header.cameras.begin();
  const char* frame = r.frame.data();
  core.observe_into(kPose, std::nullopt, {CameraCapture{"front", 1.1, 0.0, 2}}, 1.1, 0.0, r);
  // The same map nodes and string buffer are reused, yet they hold the second observation's
  // values.
  EXPECT_EQ(&*r.observation.joints.begin(), joint_node);
  EXPECT_EQ(&*r.header.cameras.begin(), camera_node);
  EXPECT_EQ(r.frame.data(), frame);
  EXPECT_EQ(r.header.cameras.at("front").frame_id, 2u);
  EXPECT_EQ(r.header.observation_id, 2u);
}

// The history keeps exactly the newest 256 headers while it recycles nodes.
TEST(FollowerIntoForms, HistoryKeepsTheNewest256) {
  ObservationHistory h;
  // 700 pushes into a 256-entry history leave ids 445 through 700, since 700 - 256 + 1 = 445.
  for (std::uint64_t id = 1; id <= 700; ++id) {
    ObservationHeader header;
    header.observation_id = id;
    header.seq = static_cast<std::uint32_t>(id * 3);
    // Only odd ids get a camera, so each found header's camera count equals id % 2. This checks
    // that recycled nodes do not keep a previous header's cameras.
    if (id % 2) header.cameras["cam"] = CameraCapture{"cam", 0.0, 0.0, static_cast<std::uint32_t>(id)};
    h.push(header);
  }
  EXPECT_EQ(h.size(), ObservationHistory::kCapacity);
  // Id 444 is the newest one dropped.
  EXPECT_EQ(h.find(444), nullptr);
  for (std::uint64_t id : {445u, 600u, 699u, 700u}) {
    const ObservationHeader* found = h.find(id);
    ASSERT_NE(found, nullptr) << id;
    EXPECT_EQ(found->seq, id * 3);
    EXPECT_EQ(found->cameras.size(), id % 2);
  }
  EXPECT_EQ(h.latest()->observation_id, 700u);
}

}  // namespace
}  // namespace teleop
