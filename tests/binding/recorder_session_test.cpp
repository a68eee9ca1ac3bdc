// A follower runtime (simulated arm, two test-pattern cameras, its own local
// recording) and a recorder peer in one loopback room on real threads: the
// follower opens and closes two episodes, and the recorder's copy of each
// holds exactly its observations, matched actions and paired images, also
// when the data lanes duplicate or reorder payloads.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <set>
#include <thread>

#include "follower/camera_threads.hpp"
#include "follower/runtime.hpp"
#include "follower/session_fixture.hpp"
#include "recorder/recorder_fixture.hpp"
#include "recorder/recorder_peer.hpp"
#include "transport/loopback.hpp"

namespace teleop::testing {

using follower::CameraSpec;
using follower::TestPatternSource;
using protocol::SafetyConfig;
using recorder::ClosedEpisode;
using recorder::RecorderPeer;
using recorder::RecorderPeerCfg;
using session_dir::RecorderCfg;
using session_dir::SessionRecorder;
using transport::LoopbackNet;
namespace {

struct Damage {
  const char* name;
  std::uint32_t dup_every;
  std::uint32_t reorder_every;
};

// Names the case in test listings (the default prints the record's bytes,
// a pointer among them, which differ from run to run).
[[maybe_unused]] void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

std::string camera_file(std::uint64_t number) {
  char name[32];
  std::snprintf(name, sizeof name, "%08llu.jpg", static_cast<unsigned long long>(number));
  return name;
}

class RecorderSession : public ::testing::TestWithParam<Damage> {};

TEST_P(RecorderSession, TwoEpisodesOfAFollowerLandWhole) {
  const Damage damage = GetParam();
  Scratch scratch;
  auto net = LoopbackNet::create();
  ASSERT_TRUE(net->set_damage(0, damage.dup_every, damage.reorder_every));
  auto clock = std::make_shared<util::SystemClock>();

  follower::FollowerCfg cfg;
  cfg.cameras = {CameraSpec{"wrist", 32, 24, 30}, CameraSpec{"front", 32, 24, 30}};
  cfg.observation_hz = 100;
  cfg.announce_hz = 2;
  cfg.stall_period_s = 0.01;
  auto arm = std::make_shared<sim::SimArmDriver>(session_arm(), kSessionPose, 0.02);
  auto rt = std::move(*follower::FollowerRuntime::create(cfg, *net->join("robot"), arm, clock));
  RecorderCfg local = RecorderCfg::defaults();
  local.root = scratch.base / "robot";
  rt->set_recorder(std::move(*SessionRecorder::open(local, session_arm(), SafetyConfig{}, std::string("robot-s"),
                                                    clock->wall_ms() / 1000.0)));

  RecorderPeerCfg rcfg;
  rcfg.root = scratch.root;
  RecorderPeer peer = RecorderPeer::create(rcfg, *net->join("rec"));
  std::vector<ClosedEpisode> closed;
  peer.set_closed_episode_sink([&](ClosedEpisode e) { closed.push_back(std::move(e)); });
  peer.start();

  ASSERT_TRUE(rt->connect());
  rt->start_cameras({std::make_shared<TestPatternSource>("wrist", 32, 24, 30, clock),
                     std::make_shared<TestPatternSource>("front", 32, 24, 30, clock)});
  auto run_for = [&](int periods) {
    for (int i = 0; i < periods; ++i) {
      ASSERT_TRUE(rt->run(200, 2));
      peer.pump();
    }
    (void)rt->take_events();
  };
  run_for(30);
  ASSERT_TRUE(rt->start_episode("pick"));
  run_for(40);
  ASSERT_TRUE(rt->end_episode(true));
  run_for(10);
  ASSERT_TRUE(rt->start_episode("place"));
  run_for(40);
  ASSERT_TRUE(rt->end_episode(false));
  run_for(30);
  ASSERT_TRUE(rt->disconnect());
  peer.close("closed");

  ASSERT_EQ(closed.size(), 2u) << damage.name;
  EXPECT_EQ(peer.counters().state_undecodable, 0u);
  // Every event comes as a frame and on the record topic. Reordering holds a
  // frame back until the next frame of its kind, so when every event frame of
  // the run was held, the recorder sees each event only once.
  if (damage.reorder_every == 0) {
    EXPECT_GT(peer.counters().rec_duplicates, 0u);
  }
  for (std::size_t k = 0; k < closed.size(); ++k) {
    SCOPED_TRACE(std::string(damage.name) + " episode " + std::to_string(k));
    const auto meta = nlohmann::json::parse(closed[k].meta_json);
    EXPECT_EQ(meta["success"], k == 0);
    EXPECT_EQ(meta["task"], k == 0 ? "pick" : "place");
    const auto summary = nlohmann::json::parse(Scratch::read(closed[k].dir / "episode.json"));
    EXPECT_EQ(meta["counts"], summary["counts"]);
    EXPECT_EQ(meta["dropped"], summary["dropped"]);

    const std::uint64_t start = meta["quality"]["start_oid"];
    const std::uint64_t end = meta["quality"]["end_oid"];
    ASSERT_LT(start, end);
    const auto observations = Scratch::lines(closed[k].dir / "observations.jsonl");
    const auto states = Scratch::lines(closed[k].dir / "states.jsonl");
    EXPECT_EQ(states.size(), observations.size());
    std::vector<std::uint64_t> oids;
    for (const auto& row : observations) oids.push_back(row["oid"]);
    // Both copies of the episode hold the same rows, the start's oid to the
    // end's: the follower's own recording and the recorder's.
    ASSERT_FALSE(oids.empty());
    std::vector<std::uint64_t> expected;
    for (std::uint64_t o = start; o <= end; ++o) expected.push_back(o);
    const auto robot_dir = scratch.base / "robot" / "robot-s" / "episodes" / meta["episode_id"].get<std::string>();
    std::vector<std::uint64_t> robot_oids;
    for (const auto& row : Scratch::lines(robot_dir / "observations.jsonl")) robot_oids.push_back(row["oid"]);
    EXPECT_EQ(robot_oids, expected);
    const auto robot_summary = nlohmann::json::parse(Scratch::read(robot_dir / "episode.json"));
    EXPECT_EQ(robot_summary["start_oid"], start);
    EXPECT_EQ(robot_summary["first_oid"], start);
    EXPECT_EQ(robot_summary["end_oid"], end);
    if (damage.reorder_every == 0) {
      EXPECT_EQ(peer.counters().boundaries_late, 0u);
      EXPECT_EQ(oids, expected);  // written once each, in order, none missing
    } else {
      // Reordering may push a boundary's neighbour out; never a repeat.
      EXPECT_EQ(std::set<std::uint64_t>(oids.begin(), oids.end()).size(), oids.size());
      for (std::uint64_t o : oids) EXPECT_TRUE(o >= start && o <= end) << o;
    }
    const std::set<std::uint64_t> observed(oids.begin(), oids.end());
    std::set<std::uint64_t> labelled;
    for (const auto& row : Scratch::lines(closed[k].dir / "actions.jsonl")) {
      EXPECT_TRUE(observed.count(row["oid"].get<std::uint64_t>())) << row;
      EXPECT_TRUE(labelled.insert(row["oid"].get<std::uint64_t>()).second) << row;
    }
    std::size_t paired = 0;
    for (const auto& row : observations) {
      for (const auto& [label, frame] : row["frames"].items()) {
        ++paired;
        EXPECT_TRUE(std::filesystem::exists(closed[k].dir / ("cam_" + label) /
                                            camera_file(frame["frame_id"].get<std::uint64_t>())))
            << row;
      }
    }
    EXPECT_GT(paired, 0u);
  }
  // Held boundaries applied in their order: each start before its end.
  std::vector<std::string> kinds;
  for (const auto& e : Scratch::lines(std::filesystem::path(*peer.session_dir()) / "events.jsonl")) {
    const std::string kind = e["kind"];
    if (kind == "episode_start" || kind == "episode_end") kinds.push_back(kind);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"episode_start", "episode_end", "episode_start", "episode_end"}));
}

INSTANTIATE_TEST_SUITE_P(Damage, RecorderSession,
                         ::testing::Values(Damage{"clean", 0, 0}, Damage{"duplicated", 2, 0},
                                           Damage{"reordered", 0, 3}),
                         [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
}  // namespace teleop::testing
