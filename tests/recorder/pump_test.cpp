// The pump: what the robot's frames, record events, video and link reports
// turn into, counted by cause, on a manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "recorder/recorder_peer.hpp"
#include "recorder_fixture.hpp"
#include "support/held_video.hpp"

using teleop::protocol::FrameKind;
using teleop::protocol::Lane;
using teleop::recorder::CameraIndex;
using teleop::recorder::ClosedEpisode;
using teleop::recorder::RecorderPeer;
using teleop::recorder::RecorderPeerCfg;
using teleop::recorder::RecorderState;

using namespace teleop;
using teleop::testing::announce_body;
using teleop::testing::announce_without_cameras;
using teleop::testing::PeerRig;
using teleop::testing::RobotFeed;
using teleop::testing::Scratch;

namespace {

constexpr const char* kIdle = R"({"op":"status","recording_id":null,"state":"idle"})";
constexpr const char* kRunning = R"({"op":"status","recording_id":null,"state":"running"})";
constexpr const char* kCompleted = R"({"op":"status","recording_id":null,"state":"completed"})";

using teleop::testing::ev;

nlohmann::json timed(std::string kind, double s, std::optional<std::uint64_t> oid = std::nullopt) {
  auto e = ev(std::move(kind));
  e["s"] = s;
  if (oid) e["oid"] = *oid;
  return e;
}

std::filesystem::path episode_dir(const RecorderPeer& peer) {
  return std::filesystem::path(*peer.session_dir()) / "episodes" / *peer.recorder()->episode_id();
}

// A robot without cameras that has announced itself to the peer.
RobotFeed announced_robot(RecorderPeer& peer) {
  RobotFeed robot(peer.sink(), announce_without_cameras());
  robot.announce(announce_without_cameras());
  return robot;
}

// The fixture's robot announced, with its camera "wrist" streaming.
RobotFeed robot_with_wrist(RecorderPeer& peer) {
  RobotFeed robot(peer.sink(), announce_body());
  robot.camera("wrist");
  robot.announce(announce_body());
  peer.pump();
  return robot;
}

// The same robot, with an episode started.
RobotFeed robot_in_episode(RecorderPeer& peer) {
  RobotFeed robot = announced_robot(peer);
  robot.event(ev("episode_start"));
  return robot;
}

TEST(RecorderPump, StateFramesWaitForTheDescriptorThenTurnTheRecorderRunningOnce) {
  PeerRig rig;
  RecorderPeer peer = rig.make();
  RobotFeed robot(peer.sink(), announce_without_cameras());
  auto partial = announce_without_cameras();
  partial.erase("caps");
  robot.announce(partial);  // adopts the robot, not its descriptor
  robot.state(1, 1000);
  peer.pump();
  EXPECT_TRUE(peer.observations().empty());
  EXPECT_EQ(peer.counters().state_undecodable + peer.counters().obs_dropped_no_time, 0u);
  EXPECT_EQ(peer.state(), RecorderState::Idle);
  EXPECT_EQ(rig.transport->records, std::vector<std::string>{kIdle});  // the first pump's heartbeat

  rig.clock->advance(0.1);
  robot.announce(announce_without_cameras());
  robot.state(2, 2000);
  robot.state(3, 3000);
  peer.pump();
  EXPECT_EQ(peer.state(), RecorderState::Running);
  EXPECT_EQ(peer.observations().size(), 2u);
  EXPECT_EQ(rig.transport->records, (std::vector<std::string>{kIdle, kRunning}));

  // The immediate status left the heartbeat's schedule alone: one period
  // after the first heartbeat, not after it, the next goes out.
  rig.clock->advance(0.9);
  peer.pump();
  EXPECT_EQ(rig.transport->records, (std::vector<std::string>{kIdle, kRunning, kRunning}));
}

TEST(RecorderPump, UnusableRobotFramesAreCountedByCause) {
  PeerRig rig;
  RecorderPeer peer = rig.make();
  RobotFeed robot = announced_robot(peer);
  auto five_joints = robot.observation(1, 1000);
  five_joints.joints.pop_back();
  robot.state(five_joints);
  auto no_oid = robot.observation(2, 2000);
  no_oid.observation_id.reset();
  robot.state(no_oid);
  robot.frame(std::string("\x02garbage", 8));
  robot.label(3, protocol::wire::kLabelHeld, 1.0f, std::vector<float>(5, 0.0f));  // one action value short
  robot.frame(std::string("\x05{not json", 10));                         // skipped, counted nowhere
  robot.frame(std::string());                                            // skipped
  robot.frame(std::string("\x63", 1));                                   // unknown kind: skipped
  robot.state(4, 4000);
  peer.pump();
  EXPECT_EQ(peer.counters().state_undecodable, 3u);
  EXPECT_EQ(peer.counters().obs_dropped_no_time, 1u);
  ASSERT_EQ(peer.observations().size(), 1u);
  EXPECT_EQ(peer.observations().begin()->first, 4u);
}

TEST(RecorderPump, StoresAndPendingRowsKeepTheNewest4096) {
  PeerRig rig;
  RecorderPeerCfg cfg;
  cfg.max_wait_ms = std::numeric_limits<double>::infinity();  // the cameras never deliver
  RecorderPeer peer = rig.make(cfg);
  RobotFeed robot(peer.sink(), announce_body());
  robot.announce(announce_body());
  for (std::uint64_t oid = 1; oid <= 5000; ++oid) {
    robot.state(oid, oid * 1000);
    if (oid % 1000 == 0) peer.pump();
  }
  peer.pump();
  EXPECT_EQ(peer.observations().size(), 4096u);
  EXPECT_EQ(peer.observations().begin()->first, 905u);
  EXPECT_EQ(peer.observation_order().front(), 905u);
  ASSERT_TRUE(peer.joiner());
  EXPECT_EQ(peer.joiner()->pending.size(), 4096u);
  EXPECT_EQ(peer.joiner()->pending.front().oid, 905u);
  EXPECT_EQ(peer.counters().dropped, 0u);
}

TEST(RecorderPump, ARepeatedStateFrameIsWrittenOnce) {
  PeerRig rig;
  RecorderPeer peer = rig.make();
  RobotFeed robot = robot_in_episode(peer);
  robot.state(1, 1000);
  robot.state(1, 1000);
  robot.state(2, 2000);
  peer.pump();
  robot.state(2, 2000);  // after its row was written
  peer.pump();
  const auto dir = episode_dir(peer);
  EXPECT_EQ(peer.counters().observations_written, 2u);
  EXPECT_EQ(peer.joiner()->samples.size(), 2u);
  peer.close("closed");
  EXPECT_EQ(Scratch::lines(dir / "observations.jsonl").size(), 2u);
  EXPECT_EQ(Scratch::lines(dir / "states.jsonl").size(), 2u);
}

TEST(RecorderPump, ALabelIsWrittenOnceItsObservationIsAndHeldBefore) {
  PeerRig rig;
  RecorderPeer peer = rig.make();
  RobotFeed robot = robot_in_episode(peer);
  robot.state(1, 1000);
  peer.pump();
  robot.label(1, protocol::wire::kLabelHeld, 2.5f);
  robot.label(2, protocol::wire::kLabelNone, 0.0f);
  peer.pump();
  const auto dir = episode_dir(peer);
  EXPECT_EQ(peer.held_labels().size(), 1u);  // oid 2's observation has not come
  EXPECT_EQ(peer.held_labels().begin()->first, 2u);
  robot.state(2, 2000);
  peer.pump();
  EXPECT_TRUE(peer.held_labels().empty());
  peer.close("closed");
  const auto actions = Scratch::read(dir / "actions.jsonl");
  EXPECT_EQ(actions,
            R"({"oid":1,"kind":"hold","dt_ms":2.5,"action":{"g":0.5,"j1":0.5,"j2":0.5,"j3":0.5,"j4":0.5,"j5":0.5}})"
            "\n"
            R"({"oid":2,"kind":"none","dt_ms":0.0})"
            "\n");
}

// A label frame carries observation minus sample, negative when the sample
// came after the observation; the actions row keeps the interval alone.
TEST(RecorderPump, ActionRowsKeepTheLabelsIntervalWithoutItsSign) {
  PeerRig rig;
  RecorderPeer peer = rig.make();
  RobotFeed robot = robot_in_episode(peer);
  robot.state(1, 1000);
  robot.state(2, 2000);
  peer.pump();
  robot.label(1, protocol::wire::kLabelNone, -19.25f);
  robot.label(2, protocol::wire::kLabelNone, 19.25f);
  peer.pump();
  const auto dir = episode_dir(peer);
  peer.close("closed");
  EXPECT_EQ(Scratch::read(dir / "actions.jsonl"),
            R"({"oid":1,"kind":"none","dt_ms":19.25})"
            "\n"
            R"({"oid":2,"kind":"none","dt_ms":19.25})"
            "\n");
}

TEST(RecorderPump, HeldLabelsKeepTheLargest4096Ids) {
  PeerRig rig;
  RecorderPeer peer = rig.make();
  RobotFeed robot = announced_robot(peer);
  for (std::uint64_t oid = 4097; oid >= 1; --oid) {
    robot.label(oid, protocol::wire::kLabelNone, 0.0f);
    if (oid % 1000 == 0) peer.pump();
  }
  peer.pump();
  EXPECT_EQ(peer.held_labels().size(), 4096u);
  EXPECT_EQ(peer.held_labels().begin()->first, 2u);
}

TEST(RecorderPump, AnEventFrameAndTheSameRecordCountOneRepeat) {
  PeerRig rig;
  RecorderPeer peer = rig.make();
  RobotFeed robot = announced_robot(peer);
  robot.event(timed("estop", 3.0));
  peer.sink()->on_record(robot.id, timed("estop", 3.0));
  peer.pump();
  EXPECT_EQ(peer.counters().rec_duplicates, 1u);
  EXPECT_EQ(peer.pending_events().size(), 1u);
}

TEST(RecorderPump, AHeldStartWithAnOidWaitsForItsRowAndHoldsBackLaterEvents) {
  PeerRig rig;
  RecorderPeer peer = rig.make();
  RobotFeed robot = announced_robot(peer);
  robot.event(timed("episode_start", 10.0, 5));
  robot.event(timed("estop", 10.5));
  // Far past both times: the time bound never releases an event with an oid.
  for (std::uint64_t oid = 1; oid <= 3; ++oid) robot.state(oid, 20'000'000 + oid);
  peer.pump();
  EXPECT_EQ(peer.pending_events().size(), 2u);
  EXPECT_FALSE(peer.recorder()->episode_id());

  robot.state(5, 20'000'005);
  peer.pump();
  EXPECT_TRUE(peer.pending_events().empty());
  EXPECT_EQ(peer.start_oid(), 5u);
  const auto dir = episode_dir(peer);
  peer.close("closed");
  const auto rows = Scratch::lines(dir / "observations.jsonl");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["oid"], 5);
  const auto events = Scratch::lines(std::filesystem::path(*peer.session_dir()) / "events.jsonl");
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& e) { return e["kind"] == "estop"; }));
}

TEST(RecorderPump, CloseReleasesAStartThatNoRowReached) {
  PeerRig rig;
  RecorderPeer peer = rig.make();
  RobotFeed robot = announced_robot(peer);
  std::vector<ClosedEpisode> closed;
  peer.set_closed_episode_sink([&](ClosedEpisode e) { closed.push_back(std::move(e)); });
  robot.event(timed("episode_start", 10.0, 50));
  robot.state(1, 20'000'000);
  peer.pump();
  EXPECT_EQ(peer.pending_events().size(), 1u);
  peer.close("closed");
  EXPECT_EQ(peer.counters().events_applied, 1u);
  EXPECT_EQ(closed.size(), 1u);  // opened by the release, closed with unknown success
}

TEST(RecorderPump, AnEventWithoutOidWaitsForTheStreamToOutrunIt) {
  PeerRig rig;
  RecorderPeerCfg cfg;
  cfg.max_wait_ms = 1e9;  // rows wait for cameras that never come, so only the time bound releases
  RecorderPeer peer = rig.make(cfg);
  RobotFeed robot(peer.sink(), announce_body());
  robot.announce(announce_body());
  robot.event(timed("estop", 10.0));
  robot.state(1, 10'999'999);
  peer.pump();
  EXPECT_EQ(peer.pending_events().size(), 1u);
  robot.state(2, 11'000'000);
  peer.pump();
  EXPECT_TRUE(peer.pending_events().empty());
  EXPECT_EQ(peer.counters().events_applied, 1u);
}

TEST(RecorderPump, VideoTimesComeFromTheStampAndTheEpochWithoutOverflow) {
  const double epoch = 1'700'000'000'000.5;
  const std::uint64_t at_epoch = (std::uint64_t{2'208'988'800 + 1'700'000'000} << 32) | 2'147'484u;  // +0.5 ms
  struct Case {
    std::uint64_t ntp;
    double epoch_ms;
    std::optional<std::int64_t> t_us;
  };
  const Case cases[] = {
      {at_epoch, epoch, 0},
      {at_epoch + (std::uint64_t{1} << 32), epoch, 1'000'000},
      {at_epoch, epoch + 1.0, -1000},
      {0, 0.0, -2'208'988'800'000'000},
      {~std::uint64_t{0}, -9.1e15, 9'102'085'978'496'000'000},  // the largest stamp, far from the epoch
      {~std::uint64_t{0}, -9.3e15, std::nullopt},          // an epoch beyond the range
      {at_epoch, std::nan(""), std::nullopt},
      {at_epoch, std::numeric_limits<double>::infinity(), std::nullopt},
      {at_epoch, 1e300, std::nullopt},
      {at_epoch, -1e300, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(recorder::frame_time_us(c.ntp, c.epoch_ms), c.t_us) << c.ntp << " " << c.epoch_ms;
  }
}

TEST(RecorderPump, VideoIsPlacedOnTheRobotsClockOrCountedUnsynced) {
  PeerRig rig;
  RecorderPeer peer = rig.make();
  RobotFeed robot(peer.sink(), announce_body());
  robot.camera("wrist");
  robot.video("wrist", 1000);  // no epoch yet: dropped uncounted
  peer.pump();
  EXPECT_EQ(peer.joiner()->frames.at("wrist").seen, 0u);
  robot.announce(announce_body());
  peer.pump();
  robot.video("wrist", -5000);         // before the robot's epoch
  robot.video("wrist", std::nullopt);  // no stamp
  robot.video("wrist", 3000);
  robot.video("wrist", 1000);  // late: sorted in
  robot.video("wrist", 3000);  // equal instant: after the first
  peer.pump();
  const CameraIndex& index = peer.joiner()->frames.at("wrist");
  EXPECT_EQ(index.seen, 5u);
  EXPECT_EQ(index.unsynced, 2u);
  using E = std::pair<std::uint64_t, std::uint32_t>;
  EXPECT_EQ(std::vector<E>(index.entries.begin(), index.entries.end()), (std::vector<E>{{1000, 2}, {3000, 1}, {3000, 3}}));
}

TEST(RecorderPump, VideoThatComesTooLongAfterItsCaptureIsDroppedAndCounted) {
  PeerRig rig;
  RecorderPeer peer = rig.make();
  RobotFeed robot = robot_with_wrist(peer);
  const std::uint64_t dropped_before = peer.counters().dropped;
  // The robot's clock and the recorder's are 10 ms apart at the quickest;
  // each frame is judged on its arrival at the sink.
  struct Arrival {
    std::int64_t capture_us;
    double arrival_s;
  };
  const std::vector<Arrival> arrivals = {
      {4'990'000, 5.000},  // the baseline
      {5'023'000, 5.300},  // 277 ms: 267 past the baseline, dropped
      {5'056'000, 5.300},  // 244 ms: kept
      {5'089'000, 5.099},  // caught up
      {5'122'000, 5.500},  // 378 ms: dropped
      {5'255'000, 5.500},  // 245 ms: kept
  };
  for (const auto& a : arrivals) {
    rig.clock->set(a.arrival_s);
    robot.video("wrist", a.capture_us);
  }
  // A host that pumps seldom loses nothing by it: the pump comes a second
  // after the last arrival.
  rig.clock->set(6.5);
  peer.pump();
  EXPECT_EQ(peer.counters().dropped - dropped_before, 2u);
  EXPECT_EQ(peer.counters().frames_late, 2u) << "the late ones are told apart from a recorder behind";
  const CameraIndex& index = peer.joiner()->frames.at("wrist");
  EXPECT_EQ(index.seen, 4u);
  EXPECT_EQ(index.unsynced, 0u);
  using E = std::pair<std::uint64_t, std::uint32_t>;
  EXPECT_EQ(std::vector<E>(index.entries.begin(), index.entries.end()),
            (std::vector<E>{{4'990'000, 1}, {5'056'000, 2}, {5'089'000, 3}, {5'255'000, 4}}));
}

// The robot's state frames, on time on their own lane, tell a video backlog
// from a clock that moved: a stall drained at 1.2 times real time is cut
// until it is within the bound again, judged on the arrivals the sink stamped.
TEST(RecorderPump, AgainstTheStateFramesADrainingBacklogIsNotWritten) {
  PeerRig rig;
  RecorderPeer peer = rig.make();
  RobotFeed robot = robot_with_wrist(peer);
  const std::uint64_t dropped_before = peer.counters().dropped;
  std::uint64_t pictures = 0;
  std::uint64_t late = 0;
  std::uint64_t oid = 0;
  std::uint64_t pumped_at = 0;
  for (const auto& item : testsupport::held_video(1'000'000, 16'000'000, 3'000'000, 2'000'000, 1.2)) {
    rig.clock->set(5.0 + static_cast<double>(item.arrival_us) / 1e6);
    if (item.picture) {
      robot.video("wrist", static_cast<std::int64_t>(item.capture_us));
      ++pictures;
      late += item.late;
    } else {
      robot.state(++oid, item.capture_us);
    }
    // Pumped late, as a busy host would: the sink's stamps still hold.
    if (item.arrival_us - pumped_at >= 500'000) {
      peer.pump();
      pumped_at = item.arrival_us;
    }
  }
  peer.pump();
  EXPECT_GT(late, 30u);
  EXPECT_EQ(peer.counters().frames_late, late);
  EXPECT_EQ(peer.counters().dropped - dropped_before, late);
  EXPECT_EQ(peer.joiner()->frames.at("wrist").seen, pictures - late);
}

// The robot's clock steps 5 s ahead, state frames and pictures together,
// while the host pumps every half second, so that a pump hands over state
// frames on the new clock before pictures that came earlier on the old one:
// at most those captured before the step that came after the first state
// frame on the new clock (video is 35 ms slower on its way) may be taken for
// late, never the pictures of a whole pump.
TEST(RecorderPump, AClockStepWhileTheHostPumpsSlowlyCostsNoPumpOfPictures) {
  PeerRig rig;
  RecorderPeer peer = rig.make();
  RobotFeed robot = robot_with_wrist(peer);
  constexpr std::uint64_t kStepAtUs = 2'000'000;
  std::uint64_t oid = 0;
  std::uint64_t pumped_at = 0;
  std::uint64_t pictures = 0;
  std::uint64_t after_the_first_stepped_state = 0;
  struct Item {
    std::uint64_t arrival_us;
    std::uint64_t t_us;
    bool picture;
  };
  std::vector<Item> items;
  for (std::uint64_t t = 1'000'000; t < 4'000'000; t += 10'000) items.push_back({t + 5'000, t, false});
  for (std::uint64_t t = 1'000'000; t < 4'000'000; t += 33'333) items.push_back({t + 40'000, t, true});
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.arrival_us < b.arrival_us; });
  for (const Item& item : items) {
    rig.clock->set(5.0 + static_cast<double>(item.arrival_us) / 1e6);
    const std::uint64_t stamp = item.t_us + (item.t_us >= kStepAtUs ? 5'000'000 : 0);
    if (item.picture) {
      robot.video("wrist", static_cast<std::int64_t>(stamp));
      ++pictures;
      after_the_first_stepped_state += item.t_us < kStepAtUs && item.arrival_us > kStepAtUs + 5'000;
    } else {
      robot.state(++oid, stamp);
    }
    if (item.arrival_us - pumped_at >= 500'000) {
      peer.pump();
      pumped_at = item.arrival_us;
    }
  }
  peer.pump();
  EXPECT_GT(after_the_first_stepped_state, 0u);
  EXPECT_LE(peer.counters().frames_late, after_the_first_stepped_state);
  EXPECT_GE(peer.joiner()->frames.at("wrist").seen, pictures - after_the_first_stepped_state);
}

TEST(RecorderPump, ALostLinkClosesCompletedInThatPumpWithNoHeartbeat) {
  PeerRig rig;
  RecorderPeer peer = rig.make();
  RobotFeed robot = announced_robot(peer);
  robot.state(1, 1000);
  peer.sink()->on_link(1, "joined");
  peer.sink()->on_link(0, "meeting_left");
  peer.sink()->on_link(0, "other");
  peer.pump();
  EXPECT_EQ(peer.state(), RecorderState::Completed);
  EXPECT_TRUE(peer.closed());
  EXPECT_FALSE(peer.recorder());
  EXPECT_EQ(rig.transport->leaves, 1);
  EXPECT_EQ(rig.transport->records, (std::vector<std::string>{kRunning, kCompleted}));
  rig.clock->advance(5.0);
  peer.pump();
  peer.close("boom");
  EXPECT_EQ(rig.transport->records.size(), 2u);
  EXPECT_EQ(rig.transport->leaves, 1);
}

TEST(RecorderPump, ShadowCommandsNeedALeaseHolderAndASession) {
  PeerRig rig;
  RecorderPeerCfg cfg;
  cfg.record_shadow_commands = true;
  RecorderPeer peer = rig.make(cfg);
  auto body = announce_without_cameras();
  body.erase("lh");
  RobotFeed robot(peer.sink(), body);
  protocol::wire::Command cmd;
  cmd.seq = 7;
  cmd.sent_us = 1'234'567;
  cmd.observation_id = 3;
  cmd.command_id = 9;
  cmd.joints.assign(6, 0.25f);
  const std::string bytes = protocol::wire::encode_command(robot.schema, cmd);
  robot.announce(body);
  peer.sink()->on_frame("op-2", bytes, Lane::Unreliable);  // no lease holder known yet
  peer.pump();
  body["lh"] = "op-1";
  robot.announce(body);
  robot.event(ev("episode_start"));
  peer.sink()->on_frame("op-1", bytes, Lane::Unreliable);  // the holder's own: skipped
  peer.sink()->on_frame("op-2", std::string("\x01zz", 3), Lane::Unreliable);
  peer.sink()->on_frame("op-2", bytes, Lane::Unreliable);
  peer.sink()->on_frame("op-2", protocol::wire::encode_json(FrameKind::Descriptor, body), Lane::Unreliable);  // not a command
  peer.pump();
  EXPECT_EQ(peer.counters().shadow_unlabelled, 1u);
  EXPECT_EQ(peer.counters().shadow_undecodable, 1u);
  EXPECT_EQ(peer.counters().shadow_rows, 1u);
  const auto dir = episode_dir(peer);
  peer.close("closed");
  EXPECT_EQ(Scratch::read(dir / "shadow-commands.jsonl"),
            R"({"sender":"op-2","command_id":9,"seq":7,"observation_id":3,"sent_ts":1234.6,"recv_mono":5.0,)"
            R"("target":[0.25,0.25,0.25,0.25,0.25,0.25]})"
            "\n");
}

}  // namespace
