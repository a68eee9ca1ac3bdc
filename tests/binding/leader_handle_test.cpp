// The operator handle: its event vocabulary, the values without a session,
// connect, re-entry from host callbacks, the latched e-stop, RPC, the local
// recording, reports, observations and the release of a dropped handle.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <thread>

#include "binding/leader_events.hpp"
#include "leader_handle_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/quiet_sink.hpp"

namespace teleop::binding {

using binding::InternalFailure;
using control::LeaderEvent;
using leader::LeaderCfg;
using leader::LeaderShared;
using leader::OperatorEvent;
using protocol::RobotDescriptor;
using transport::RemoteTrack;
namespace {

using testing::HostOperator;
using testing::leader_settings;
using testing::PairRig;

// Looks for a kind anywhere in a tick's events, since the tests do not rely on the order in which
// events arrive.
bool has_kind(const std::vector<TeleopEvent>& events, std::string_view kind) {
  return std::ranges::any_of(events, [&](const TeleopEvent& e) { return e.kind == kind; });
}

TEST(LeaderEvents, Vocabulary) {
  using OE = OperatorEvent;
  // Wraps a leader-core event as an operator event, so core and operator-level events can share
  // one table.
  const auto core = [](LeaderEvent e) { return OE{OE::Core{std::move(e)}}; };
  // Payload keys come out in name order (e.g. "error", "id", "ok" for a failed RPC). An absent
  // value is written as null in some events (identity, label, success) but is omitted entirely
  // from an observation without staleness. Staleness is rounded to three decimals: 12.345678
  // becomes 12.346.
  const std::vector<std::tuple<OperatorEvent, std::string, std::string>> table = {
      {core(LeaderEvent::Granted{42}), "granted", R"({"lease":42})"},
      {core(LeaderEvent::Denied{"busy"}), "denied", R"({"reason":"busy"})"},
      {core(LeaderEvent::RpcReply{7, util::json::Map{{"x", 1}}}), "rpc_reply", R"({"id":7,"ok":true,"result":{"x":1}})"},
      {core(LeaderEvent::RpcReply{8, std::unexpected(std::string("nope"))}), "rpc_reply",
       R"({"error":"nope","id":8,"ok":false})"},
      {core(LeaderEvent::ActiveOperator{std::nullopt}), "active_operator", R"({"identity":null})"},
      {core(LeaderEvent::RefusedPartial{{"b", "c"}}), "refused_partial", R"({"missing":["b","c"]})"},
      {core(LeaderEvent::ReadError{}), "read_error", "{}"},
      {core(LeaderEvent::Descriptor{"abc"}), "descriptor", R"({"schema_hash":"abc"})"},
      {core(LeaderEvent::Rejected{"schema"}), "rejected", R"({"why":"schema"})"},
      {core(LeaderEvent::Reordered{}), "reordered", "{}"},
      {core(LeaderEvent::Synced{5}), "synced", R"({"oid":5})"},
      {core(LeaderEvent::Observation{6, 12.345678}), "observation", R"({"oid":6,"staleness_ms":12.346})"},
      {core(LeaderEvent::Observation{6, std::nullopt}), "observation", R"({"oid":6})"},
      {core(LeaderEvent::Stats{}), "stats", "{}"},
      {core(LeaderEvent::Released{"holder_left"}), "released", R"({"why":"holder_left"})"},
      {OE{OE::TrackNamed{"producer_id", "wrist"}}, "track_named", R"({"how":"producer_id","label":"wrist"})"},
      {OE{OE::TrackUnnamed{RemoteTrack{"T1", "r1", std::nullopt, std::nullopt, true}}}, "track_unnamed",
       R"({"track":"T1"})"},
      {OE{OE::FrameUnsynced{std::nullopt}}, "frame_unsynced", R"({"label":null})"},
      {OE{OE::Keyframe{"subscribe", std::nullopt}}, "keyframe", R"({"label":null,"why":"subscribe"})"},
      {OE{OE::Episode{"start", "7f4a7c15", "pick", std::nullopt}}, "episode",
       R"({"action":"start","id":"7f4a7c15","success":null,"task":"pick"})"},
      {OE{OE::EpisodeRefused{"idle", "pick", "no local recording is open"}}, "episode_refused",
       R"({"state":"idle","task":"pick","why":"no local recording is open"})"},
  };
  std::vector<OperatorEvent> all;
  for (const auto& [event, kind, payload] : table) {
    EXPECT_EQ(events::from_operator_event(event), (TeleopEvent{kind, payload})) << kind;
    all.push_back(event);
  }
  // The batch conversion keeps both count and order, so index 2 is the table's first `rpc_reply`.
  const auto converted = events::from_operator_events(all);
  ASSERT_EQ(converted.size(), table.size());
  EXPECT_EQ(converted[2].kind, "rpc_reply");
}

TEST(LeaderHandle, ValuesWithoutASession) {
  PairRig rig;
  LeaderHandle& h = *rig.leader;
  const std::string not_connected = "call connect() before tick()";
  // Every call that answers through the session gives the same State error before connect. The
  // driven clock (`host_clock` is true in `leader_settings`) still takes the 3'000'000 µs, so it
  // reads 3.0 s.
  EXPECT_EQ(h.tick(3'000'000).error(), TeleopError::state(not_connected));
  EXPECT_DOUBLE_EQ(h.clock()->mono_s(), 3.0);  // the driven clock moved anyway
  EXPECT_EQ(h.ticks(100, 2).error(), TeleopError::state(not_connected));
  EXPECT_EQ(h.hold_deadman(true).error(), TeleopError::state(not_connected));
  EXPECT_EQ(h.send_action_chunk({}, 0.02, std::nullopt).error(), TeleopError::state(not_connected));
  EXPECT_EQ(h.perform_rpc("r", "m", "{}", 1.0).error(), TeleopError::state(not_connected));
  EXPECT_EQ(h.start_episode("t", std::nullopt).error(), TeleopError::state(not_connected));
  EXPECT_EQ(h.start_recording("/tmp").error(), TeleopError::state(not_connected));
  EXPECT_EQ(h.observation().error(), TeleopError::state(not_connected));
  EXPECT_EQ(h.peek().error(), TeleopError::state(not_connected));
  // The payload is checked before the session.
  const auto bad = h.perform_rpc("r", "m", "{nope", 1.0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, TeleopError::Kind::Config);
  EXPECT_EQ(bad.error().msg.rfind("payload is not JSON: ", 0), 0u) << bad.error().msg;
  // Worked bound: a quote, 49151 'x' and a quote make 49153 bytes, one over the 49152-byte limit,
  // so the call fails as Config before the session check.
  const std::string big = "\"" + std::string(49152 - 1, 'x') + "\"";
  EXPECT_EQ(h.perform_rpc("r", "m", big, 1.0).error(),
            TeleopError::config("payload is larger than the 49152 bytes an RPC carries"));
  // Here 49150 'x' plus two quotes is exactly 49152 bytes. That passes the size check and reaches
  // the not-connected State error, whose message starts with "call".
  EXPECT_TRUE(h.perform_rpc("r", "m", "\"" + std::string(49152 - 2, 'x') + "\"", 1.0).error().msg.starts_with("call"))
      << "a payload at the bound goes on to the session check";

  // The fire-and-forget calls return nothing and must do nothing without a session. The queries
  // after them answer with empty values: -1, "", "[]" and defaults.
  h.claim();
  h.release_control();
  h.estop();
  h.cancel_chunk();
  h.set_active_operator("x");
  h.request_episode("start", "t", std::nullopt);
  h.end_episode(true);
  h.stop_recording();
  EXPECT_TRUE(h.poll_events().empty());
  EXPECT_FALSE(h.claim_control(1.0));
  EXPECT_FALSE(h.has_control());
  EXPECT_EQ(h.applied_seq(), -1);
  EXPECT_EQ(h.robot_peer(), "");
  EXPECT_EQ(h.peer_id(), "");
  EXPECT_FALSE(h.active_operator());
  EXPECT_EQ(h.robot_safe_state(), "");
  EXPECT_EQ(h.schema(), "");
  EXPECT_TRUE(h.cameras().empty());
  EXPECT_TRUE(h.camera_sizes().empty());
  EXPECT_EQ(h.remote_stats(), "[]");
  EXPECT_EQ(h.quality(), SyncQuality{});
  EXPECT_TRUE(h.counters().empty());
  EXPECT_FALSE(h.alignment());
  EXPECT_EQ(h.stats(), StatsReport{"[]"});
  // No call without a session reads the operator's device or asks for its descriptor.
  EXPECT_EQ(rig.op->reads.load(), 0);
  EXPECT_EQ(rig.op->descriptor_calls.load(), 0);
}

// A broken "leader core" is an internal failure of every operation that
// answers from it, never an answer of its own: not "no lease", not the deadman's
// NotAligned, not a State error of the RPC, not a quiet period.
TEST(LeaderHandle, ABrokenCoreIsAnInternalFailure) {
  const std::vector<std::pair<const char*, std::function<void(LeaderHandle&)>>> calls = {
      {"send_action_chunk",
       [](LeaderHandle& h) { (void)h.send_action_chunk({{{"a", 0.0}, {"b", 0.0}, {"c", 0.0}}}, 0.02, std::nullopt); }},
      {"hold_deadman", [](LeaderHandle& h) { (void)h.hold_deadman(true); }},
      {"perform_rpc", [](LeaderHandle& h) { (void)h.perform_rpc("robot", "status", "{}", 0.0); }},
      {"tick", [](LeaderHandle& h) { (void)h.tick(2'000'000); }},
      {"ticks", [](LeaderHandle& h) { (void)h.ticks(100, 1); }},
      {"claim_control", [](LeaderHandle& h) { (void)h.claim_control(0.0); }},
      {"observation", [](LeaderHandle& h) { (void)h.observation(); }},
      {"peek", [](LeaderHandle& h) { (void)h.peek(); }},
      {"has_control", [](LeaderHandle& h) { (void)h.has_control(); }},
      {"active_operator", [](LeaderHandle& h) { (void)h.active_operator(); }},
      {"cameras", [](LeaderHandle& h) { (void)h.cameras(); }},
      {"counters", [](LeaderHandle& h) { (void)h.counters(); }},
  };
  // Each case gets a fresh meeting and a fresh handle, so one poisoned core never reaches the next
  // case. The constructor's last argument hands the test the handle's shared state so it can
  // poison the core.
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    const std::string meeting = testing::fresh_meeting();
    std::shared_ptr<LeaderShared> shared;
    {
      LeaderHandle h(SessionConfig{meeting, "", "operator", "", "op-1", true}, leader_settings(),
                     std::make_shared<HostOperator>(), [&](const std::shared_ptr<LeaderShared>& s) { shared = s; });
      ASSERT_TRUE(h.connect());
      // The handle is connected and ticked once first, so the failure comes from the poisoned core
      // and not from the not-connected State error.
      ASSERT_TRUE(h.tick(1'000'000));
      ASSERT_NE(shared, nullptr);
      shared->core().poison();
      try {
        call(h);
        ADD_FAILURE() << "no internal failure";
      } catch (const InternalFailure& e) {
        EXPECT_STREQ(e.what(), "leader core poisoned");
      }
    }
    // The handle is destroyed at the end of the block first. Then the test drops its own reference
    // to the shared state, and only then is the loopback meeting reset.
    shared.reset();
    reset_loopback(meeting);
  }
}

TEST(LeaderHandle, SettingsBecomeTheRuntimesConfiguration) {
  LeaderSettings s = leader_settings();
  s.publish_hz = 0;
  s.heartbeat_hz = 0;
  s.robot_id = "";
  const LeaderCfg cfg = leader_cfg(s);
  // Zero rates are raised to 1, and an empty robot id becomes no id. The remaining fields are the
  // values `leader_cfg` fills in itself, since the settings do not carry them.
  EXPECT_EQ(cfg.publish_hz, 1u);
  EXPECT_EQ(cfg.heartbeat_hz, 1u);
  EXPECT_FALSE(cfg.robot_id);
  EXPECT_EQ(cfg.ping_hz, 1.0);
  EXPECT_EQ(cfg.tol_periods, 1.0);
  EXPECT_EQ(cfg.jpeg_quality, 85);
  s.robot_id = "arm-7";
  EXPECT_EQ(leader_cfg(s).robot_id, "arm-7");
}

TEST(LeaderHandle, ConnectJoinsOnceAndRefusesABadDescriptorAfterJoining) {
  PairRig rig;
  ASSERT_TRUE(rig.leader->connect());
  // A second `connect` on a connected handle succeeds without asking the device again; the
  // descriptor is fetched once.
  ASSERT_TRUE(rig.leader->connect());
  EXPECT_EQ(rig.op->descriptor_calls.load(), 1);
  // Only the operator has joined so far, so the meeting lists one member.
  EXPECT_EQ(testing::members(rig.robot.meeting).size(), 1u);  // the robot is not connected yet

  RobotDescriptor twice = sim::three_joint_arm();
  // Repeating the first group's first joint name makes the descriptor invalid. It is refused with
  // a Config error after the join, and the handle reports no peer id afterwards.
  twice.groups[0].names.push_back(twice.groups[0].names[0]);
  auto bad = std::make_shared<HostOperator>(twice);
  LeaderHandle h(SessionConfig{rig.robot.meeting, "", "bad", "", "op-bad", true}, leader_settings(), bad);
  const auto refused = h.connect();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, TeleopError::Kind::Config);
  EXPECT_EQ(refused.error().msg.rfind("duplicate joint name", 0), 0u) << refused.error().msg;
  EXPECT_EQ(h.peer_id(), "");

  // A hosted join with no token fails before anything else.
  LeaderHandle hosted(SessionConfig{"m", "", "x", "", "op", false}, leader_settings(), std::make_shared<HostOperator>());
  const auto no_token = hosted.connect();
  ASSERT_FALSE(no_token);
  EXPECT_EQ(no_token.error().kind, TeleopError::Kind::Config);
}

TEST(LeaderHandle, ReentryFromTheOperatorsDevice) {
  PairRig rig;
  ASSERT_TRUE(rig.robot.handle->connect());
  ASSERT_TRUE(rig.leader->connect());
  std::optional<std::expected<std::vector<TeleopEvent>, TeleopError>> inner_tick, inner_ticks;
  std::optional<std::expected<void, TeleopError>> inner_connect;
  // The device read happens inside `tick`, so these calls run on a thread that is already inside
  // the handle.
  rig.op->on_read = [&] {
    inner_tick.emplace(rig.leader->tick(1));
    inner_ticks.emplace(rig.leader->ticks(100, 1));
    inner_connect.emplace(rig.leader->connect());
  };
  ASSERT_TRUE(rig.leader->tick(1'000'000));
  rig.op->on_read = nullptr;
  ASSERT_TRUE(inner_tick && inner_ticks && inner_connect) << rig.op->reads.load();
  // The nested `tick` is refused as re-entrant. The nested `ticks` sees an unconnected handle
  // instead, and the nested `connect` has a re-entrant message of its own.
  EXPECT_EQ(inner_tick->error().msg,
            "re-entrant call: this thread is already inside tick(); a driver callback must not call back into the "
            "handle");
  EXPECT_EQ(inner_ticks->error().msg, "call connect() before tick()");
  EXPECT_EQ(inner_connect->error(),
            TeleopError::state("re-entrant call: connect() must not be called from inside a callback of this handle"));
}

TEST(LeaderHandle, EstopFromInsideACallbackReachesTheRobot) {
  PairRig rig;
  ASSERT_TRUE(rig.robot.handle->connect());
  ASSERT_TRUE(rig.leader->connect());
  rig.robot.tick_at(1.0);
  ASSERT_TRUE(rig.leader->tick(1'000'000));
  // `estop` returns nothing and is not refused from inside the device read. It still takes effect:
  // after the robot's next period at 1.01 s, matching the leader's 1'010'000 µs, the robot is
  // Estopped.
  rig.op->on_read = [&] { rig.leader->estop(); };
  ASSERT_TRUE(rig.leader->tick(1'010'000));
  rig.op->on_read = nullptr;
  rig.robot.tick_at(1.01);
  EXPECT_EQ(rig.robot.handle->state(), SafeStateFfi::Estopped);
}

TEST(LeaderHandle, RecordingStatsAndEventsBetweenTicks) {
  PairRig rig;
  ASSERT_TRUE(rig.robot.handle->connect());
  ASSERT_TRUE(rig.leader->connect());
  rig.robot.tick_at(1.0);
  ASSERT_TRUE(rig.leader->tick(1'000'000));
  EXPECT_TRUE(rig.leader->poll_events().empty());
  rig.leader->claim();
  // The grant is made in the robot's period at 1.005 s and reaches the operator in its next tick
  // at 1.01 s.
  rig.robot.tick_at(1.005);  // the robot grants in its period
  const auto events = rig.leader->tick(1'010'000);
  ASSERT_TRUE(events);
  EXPECT_TRUE(has_kind(*events, "granted"));
  EXPECT_TRUE(rig.leader->has_control());
  EXPECT_NE(rig.leader->robot_peer(), "");
  EXPECT_NE(rig.leader->robot_peer(), rig.leader->peer_id());

  // The process id keeps concurrent test runs in separate directories, and the `remove_all` clears
  // anything left over from a previous run.
  const std::string root = ::testing::TempDir() + "leader-rec-" + std::to_string(::getpid());
  std::filesystem::remove_all(root);
  EXPECT_NE(rig.leader->stats().json.find("teleop-network"), std::string::npos);
  ASSERT_TRUE(rig.leader->start_recording(root));
  // A second `start_recording` succeeds but keeps the first recording; the "-other" directory is
  // never created.
  ASSERT_TRUE(rig.leader->start_recording(root + "-other"));  // the first stays in use
  EXPECT_FALSE(std::filesystem::exists(root + "-other"));
  const auto all = nlohmann::json::parse(rig.leader->stats().json);
  ASSERT_FALSE(all.empty());
  // While recording, the last entry of the stats array is the recorder's. After `stop_recording`
  // that entry is gone.
  EXPECT_EQ(all.back().at("type"), "teleop-recorder");
  ASSERT_TRUE(rig.leader->start_episode("pick", std::string("ep-1")));
  rig.leader->end_episode(true);
  rig.leader->stop_recording();
  EXPECT_NE(nlohmann::json::parse(rig.leader->stats().json).back().at("type"), "teleop-recorder");
  std::filesystem::remove_all(root);
}

// A connected leader holding the lease, dropped without disconnect: the robot
// hears it leave, lets the lease go at once, and a second operator can claim.
TEST(LeaderHandle, DroppingAConnectedLeaderReleasesTheLease) {
  PairRig rig;
  ASSERT_TRUE(rig.robot.handle->connect());
  ASSERT_TRUE(rig.leader->connect());
  rig.robot.tick_at(1.0);
  rig.leader->claim();
  rig.robot.tick_at(1.01);
  // The robot granted in its 1.01 s period, so `claim_control(0.0)` finds the lease already held.
  ASSERT_TRUE(rig.leader->claim_control(0.0));
  ASSERT_TRUE(rig.robot.handle->lease());
  // This destroys the handle without a disconnect. The robot's very next period reports "released"
  // and drops the lease.
  rig.leader.reset();
  const auto plan = rig.robot.tick_at(1.02);
  EXPECT_TRUE(has_kind(plan.events, "released"));
  EXPECT_FALSE(rig.robot.handle->lease());

  // The second operator uses its own identity "op-2" and claims successfully once the robot's 1.03
  // s period has run.
  auto second = rig.second_leader();
  ASSERT_TRUE(second->connect());
  second->claim();
  rig.robot.tick_at(1.03);
  EXPECT_TRUE(second->claim_control(0.0));
}

// Two robots given one robot id in one room: both run and grant, the
// operator drives the one adopted first and the other holds. The operator's
// log says so once, naming both peers, however often the second announces;
// which robot is driven does not change.
TEST(LeaderHandle, TwoRobotsOfOneIdAreWarnedOfOnce) {
  teleop::testing::LogLines logs("off,tarnwick_teleop=warn", util::log::kTeleop);
  PairRig rig;
  ASSERT_TRUE(rig.robot.handle->connect());
  ASSERT_TRUE(rig.leader->connect());
  double t = 1.0;
  // Each period advances 10 ms and ticks the robot, the twin if given, and then the operator at
  // the same instant. `llround` is used because truncating, for example 1.01 × 1e6, could fall one
  // microsecond short.
  const auto period = [&](FollowerHandle* twin) {
    t += 0.01;
    const auto us = static_cast<std::uint64_t>(std::llround(t * 1e6));
    rig.robot.tick_at(t);
    if (twin != nullptr) {
      EXPECT_TRUE(twin->tick(us));
    }
    EXPECT_TRUE(rig.leader->tick(us));
  };
  // One 20 s wall-clock budget covers both waits below: adopting a robot, and collecting the
  // twin's announces.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (rig.leader->robot_peer().empty() && std::chrono::steady_clock::now() < give_up) period(nullptr);
  const std::string robot = rig.leader->robot_peer();
  ASSERT_NE(robot, "");

  // Counts the twin's announces as the room carries them.
  struct Announces final : support::QuietSink {
    // Counts descriptor frames per sender, recognised by their first byte. `by_peer` is guarded by
    // `mu` in both `on_frame` and `of`.
    void on_frame(std::string_view from, std::string_view bytes, protocol::Lane) override {
      if (!bytes.empty() && static_cast<std::uint8_t>(bytes[0]) == static_cast<std::uint8_t>(protocol::FrameKind::Descriptor)) {
        std::lock_guard g(mu);
        ++by_peer[std::string(from)];
      }
    }
    int of(const std::string& peer) {
      std::lock_guard g(mu);
      return by_peer[peer];
    }
    std::mutex mu;
    std::map<std::string, int> by_peer;
  };
  auto announces = std::make_shared<Announces>();
  // A separate watcher peer joins the meeting only to see the frames the room carries.
  auto watcher = session::registered_net(rig.robot.meeting)->join("watcher").value();
  watcher->attach(announces);

  FollowerSettings twin_settings = testing::test_settings();
  // The twin announces at 20 Hz, so five announces arrive quickly within the budget.
  twin_settings.announce_hz = 20;
  FollowerHandle twin(SessionConfig{rig.robot.meeting, "", "twin", "", "arm-7", true}, twin_settings,
                      std::make_shared<sim::SimHostArm>(sim::three_joint_arm()));
  ASSERT_TRUE(twin.connect());
  std::string twin_peer;
  // The twin's peer id is found among the members by its "twin-" prefix.
  for (const std::string& m : testing::members(rig.robot.meeting)) {
    if (m.starts_with("twin-")) twin_peer = m;
  }
  ASSERT_NE(twin_peer, "");
  while (announces->of(twin_peer) < 5 && std::chrono::steady_clock::now() < give_up) period(&twin);
  // Five announces show that the warning count of one holds across repeated announces, not only
  // after the first.
  ASSERT_GE(announces->of(twin_peer), 5);

  const auto warned = logs.matching("both announce robot id");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("peers " + robot + " and " + twin_peer + " both announce robot id \"arm-7\""),
            std::string::npos)
      << warned[0];
  // The robot adopted first is still the one driven.
  EXPECT_EQ(rig.leader->robot_peer(), robot);
  watcher->leave();
}

TEST(LeaderHandle, ObservationRecordFromARow) {
  teleop::leader::SyncedObservation row;
  row.core.joints = {{"a", 1.0}};
  row.core.gap_us = 1500;
  row.core.skew_us = 2500;
  row.core.observation_id = 9;
  row.core.missing = {"side"};
  // The images are emplaced with "wrist" first, yet the record lists labels in name order.
  row.images.emplace("wrist", image::FramePixels::jpeg(nullptr));
  row.images.emplace("front", image::FramePixels::jpeg(nullptr));
  const SyncedObservation o = from_row(row);
  EXPECT_EQ(o.images, (std::vector<std::string>{"front", "wrist"}));
  // The row's microsecond values become milliseconds: a gap of 1500 µs is 1.5 ms interpolated, and
  // a skew of 2500 µs is 2.5 ms.
  EXPECT_EQ(o.interpolated_ms, 1.5);
  EXPECT_EQ(o.skew_ms, 2.5);
  EXPECT_EQ(o.observation_id, 9u);
  EXPECT_EQ(o.missing, (std::vector<std::string>{"side"}));
  EXPECT_FALSE(o.t_capture_us);
}

// The operator's episode request is intent only, but the robot's answer comes
// back to the operator's host: a refusal naming why while the robot has no
// local recording, the episode once it has one. Another peer's word for the
// robot is not taken.
TEST(LeaderHandle, TheRobotsAnswerToAnEpisodeRequestReachesTheOperator) {
  PairRig rig;
  ASSERT_TRUE(rig.robot.handle->connect());
  ASSERT_TRUE(rig.leader->connect());
  double t = 1.0;
  rig.robot.tick_at(t);
  ASSERT_TRUE(rig.leader->tick(1'000'000));
  ASSERT_NE(rig.leader->robot_peer(), "");

  // Ticks both sides until the operator's host has an event of `kind`.
  const auto answer = [&](std::string_view kind) -> std::optional<TeleopEvent> {
    // Each loop advances 10 ms, ticks both sides and sleeps 1 ms, for up to 10 s of wall time. It
    // returns the first event of the requested kind, or nothing if a tick fails or time runs out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      t += 0.01;
      rig.robot.tick_at(t);
      auto events = rig.leader->tick(static_cast<std::uint64_t>(std::llround(t * 1e6)));
      if (!events) return std::nullopt;
      for (TeleopEvent& e : *events) {
        if (e.kind == kind) return std::move(e);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  };

  // A stranger's refusal in the robot's name.
  auto stranger = rig.robot.leader();
  // Another operator in the room publishes a forged refusal with task "x". The payload check below
  // expects task "pick" and the robot's own reason, which shows the forged record was not taken.
  stranger->publish_record(nlohmann::json{
      {"op", "ev"}, {"kind", "episode_refused"}, {"state", "idle"}, {"task", "x"}, {"why", "forged"}});

  rig.leader->request_episode("start", "pick", std::nullopt);
  const auto refused = answer("episode_refused");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->payload, R"({"state":"idle","task":"pick","why":"no local recording is open"})");
  const auto robot_side = rig.robot.handle->poll_events();
  (void)robot_side;  // the robot's own refusal went out with its tick's plan

  const std::string root = ::testing::TempDir() + "answer-rec-" + std::to_string(::getpid());
  std::filesystem::remove_all(root);
  // Once the robot has a local recording open, the same kind of request starts an episode. The
  // robot supplies a non-empty string id.
  ASSERT_TRUE(rig.robot.handle->start_recording(root));
  rig.leader->request_episode("start", "place", std::nullopt);
  const auto started = answer("episode");
  ASSERT_TRUE(started);
  const auto payload = nlohmann::json::parse(started->payload);
  EXPECT_EQ(payload["action"], "start");
  EXPECT_EQ(payload["task"], "place");
  EXPECT_TRUE(payload["id"].is_string() && !payload["id"].get<std::string>().empty()) << started->payload;
  rig.robot.handle->stop_recording();
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace teleop::binding
