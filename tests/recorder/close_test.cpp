// The ends of a recorder's life: start attaches and asks, close takes in the
// last arrivals, finishes the session and reports once.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "recorder/recorder_peer.hpp"
#include "recorder_fixture.hpp"

using teleop::recorder::ClosedEpisode;
using teleop::recorder::RecorderPeer;
using teleop::recorder::RecorderState;

using namespace teleop;
using teleop::testing::announce_without_cameras;
using teleop::testing::PeerRig;
using teleop::testing::RobotFeed;
using teleop::testing::Scratch;

namespace {

// Builds an episode boundary event whose time s is the oid divided by 1000, so oid 5 gives s
// 0.005.
nlohmann::json boundary(std::string kind, std::uint64_t oid) {
  return {{"op", "ev"}, {"kind", std::move(kind)}, {"s", static_cast<double>(oid) / 1000.0}, {"oid", oid}};
}

// start attaches once and sends one desc_req. Closing with "closed" before any descriptor ends
// Completed, publishes one status with a null recording_id, leaves once and creates no folder. A
// second close changes nothing.
TEST(RecorderClose, AnIdlePeerClosesCompletedWithOneStatusAndNoSession) {
  PeerRig rig;
  RecorderPeer peer = rig.make();
  peer.start();
  EXPECT_EQ(rig.transport->attached, 1);
  EXPECT_EQ(rig.transport->control, std::vector<std::string>{R"({"op":"desc_req"})"});
  peer.close("closed");
  EXPECT_EQ(peer.state(), RecorderState::Completed);
  EXPECT_EQ(rig.transport->records,
            std::vector<std::string>{R"({"op":"status","recording_id":null,"state":"completed"})"});
  EXPECT_EQ(rig.transport->leaves, 1);
  EXPECT_FALSE(peer.session_dir());
  EXPECT_FALSE(std::filesystem::exists(rig.scratch.root));
  peer.close("boom");  // nothing more
  EXPECT_EQ(peer.state(), RecorderState::Completed);
  EXPECT_EQ(rig.transport->records.size(), 1u);
  EXPECT_EQ(rig.transport->leaves, 1);
}

// Only the exact strings "left", "meeting_left" and "closed" end Completed. Case matters ("Closed"
// fails), and an empty reason fails too.
TEST(RecorderClose, OnlyThreeReasonsCloseCompleted) {
  const std::pair<const char*, RecorderState> cases[] = {
      {"left", RecorderState::Completed},  {"meeting_left", RecorderState::Completed},
      {"closed", RecorderState::Completed}, {"", RecorderState::Failed},
      {"Closed", RecorderState::Failed},    {"link lost", RecorderState::Failed},
  };
  for (const auto& [reason, state] : cases) {
    PeerRig rig;
    RecorderPeer peer = rig.make();
    peer.close(reason);
    EXPECT_EQ(peer.state(), state) << reason;
  }
}

// Rows 4 and 5 and the end event arrive after the last pump, and close takes them in before
// finishing. The one closed episode therefore counts 5 observations, end_oid 5 and success true,
// with nothing dropped between episodes.
TEST(RecorderClose, WhatArrivedAfterTheLastPumpLandsInTheEpisode) {
  PeerRig rig;
  RecorderPeer peer = rig.make();
  std::vector<ClosedEpisode> closed;
  peer.set_closed_episode_sink([&](ClosedEpisode e) { closed.push_back(std::move(e)); });
  RobotFeed robot(peer.sink(), announce_without_cameras());
  robot.announce(announce_without_cameras());
  robot.event(boundary("episode_start", 1));
  for (std::uint64_t oid = 1; oid <= 3; ++oid) robot.state(oid, oid * 1000);
  peer.pump();
  // The robot's last observations and its end, not yet pumped.
  robot.state(4, 4000);
  robot.state(5, 5000);
  auto end = boundary("episode_end", 5);
  end["success"] = true;
  robot.event(end);
  peer.close("left");
  ASSERT_EQ(closed.size(), 1u);
  const auto meta = nlohmann::json::parse(closed[0].meta_json);
  EXPECT_EQ(meta["success"], true);
  EXPECT_EQ(meta["counts"]["observations"], 5);
  EXPECT_EQ(meta["quality"]["end_oid"], 5);
  EXPECT_EQ(Scratch::lines(closed[0].dir / "observations.jsonl").size(), 5u);
  EXPECT_EQ(peer.counters().obs_dropped_between_episodes, 0u);
}

// Destroying the peer without calling close still finishes the episode. Its summary counts 3
// observations, including the unpumped row 3, success is null because no end event arrived, and a
// final completed status is sent.
TEST(RecorderClose, APeerDroppedMidEpisodeFinishesItsFiles) {
  PeerRig rig;
  std::filesystem::path session;
  {
    RecorderPeer peer = rig.make();
    RobotFeed robot(peer.sink(), announce_without_cameras());
    robot.announce(announce_without_cameras());
    robot.event(boundary("episode_start", 1));
    robot.state(1, 1000);
    robot.state(2, 2000);
    peer.pump();
    session = *peer.session_dir();
    robot.state(3, 3000);
  }
  std::vector<std::filesystem::path> episodes;
  for (const auto& e : std::filesystem::directory_iterator(session / "episodes")) episodes.push_back(e.path());
  ASSERT_EQ(episodes.size(), 1u);
  const auto summary = nlohmann::json::parse(Scratch::read(episodes[0] / "episode.json"));
  EXPECT_EQ(summary["counts"]["observations"], 3);
  EXPECT_EQ(summary["success"], nullptr);
  EXPECT_EQ(Scratch::lines(episodes[0] / "states.jsonl").size(), 3u);
  EXPECT_EQ(rig.transport->records.back(), R"({"op":"status","recording_id":null,"state":"completed"})");
}

// The writer learns of a stream it cannot open only on its own thread: the
// meta handed on at close carries those losses, as the summary does.
TEST(RecorderClose, TheLastEpisodesMetaCountsWhatTheWritersFinalFlushLost) {
  PeerRig rig;
  RecorderPeer peer = rig.make();
  std::vector<ClosedEpisode> closed;
  peer.set_closed_episode_sink([&](ClosedEpisode e) { closed.push_back(std::move(e)); });
  auto body = announce_without_cameras();
  body["sid"] = "s1";
  RobotFeed robot(peer.sink(), body);
  robot.announce(body);
  peer.pump();
  // A folder where the stream's file should be: every states row is lost.
  std::filesystem::create_directories(rig.scratch.root / "s1" / "episodes" / "e1" / "states.jsonl");
  auto start = boundary("episode_start", 1);
  start["episode_id"] = "e1";
  robot.event(start);
  for (std::uint64_t oid = 1; oid <= 20; ++oid) robot.state(oid, oid * 1000);
  peer.pump();
  peer.close("closed");
  ASSERT_EQ(closed.size(), 1u);
  const auto meta = nlohmann::json::parse(closed[0].meta_json);
  const auto summary = nlohmann::json::parse(Scratch::read(closed[0].dir / "episode.json"));
  // The lost rows may be counted under states or under orphan_rows, so the test checks only their
  // sum.
  EXPECT_GT(summary["dropped"]["states"].get<std::uint64_t>() + summary["dropped"]["orphan_rows"].get<std::uint64_t>(),
            0u)
      << summary["dropped"];
  // The meta handed to the sink matches the summary's dropped block, so it reflects the writer's
  // final flush.
  EXPECT_EQ(meta["dropped"], summary["dropped"]);
}

}  // namespace
