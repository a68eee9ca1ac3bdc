// The owner's queueing path: the ring under the row queue, the line buffers
// that travel to the writer and back, and rows offered two at a time.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "session_dir/session_recorder.hpp"
#include "temp_files.hpp"

using teleop::protocol::Group;
using teleop::protocol::RobotDescriptor;
using teleop::protocol::SafetyConfig;
using teleop::protocol::Space;
using teleop::protocol::Units;
using teleop::session_dir::RecorderCfg;
using teleop::session_dir::SessionRecorder;
using teleop::session_dir::ImageItem;
using teleop::session_dir::WriterItem;

namespace fs = std::filesystem;
using namespace teleop;
using namespace teleop::session_dir;

namespace {

using teleop::testing::file_lines;

SessionRecorder open_in(const fs::path& root, RecorderCfg cfg = {}) {
  cfg.root = root;
  RobotDescriptor d;
  d.robot_id = "r1";
  d.groups = {Group{"arm", {"j1", "j2"}, Space::Position, Units::Rad}};
  auto r = SessionRecorder::open(cfg, d, SafetyConfig{}, "s1", 1000.0);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return std::move(*r);
}

std::uint32_t frame_of(const WriterItem& item) { return std::get<ImageItem>(item).frame_id; }

TEST(RecorderItemQueue, KeepsOrderAcrossWrapAndGrowth) {
  ItemQueue q;
  std::uint32_t pushed = 0;
  std::uint32_t popped = 0;
  // Pops leave the head mid-ring, so later growth has to unwrap the items.
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 11 + 7 * round; ++i) q.push_back(ImageItem{"d", "front", pushed++, {1, 2, 3}, std::nullopt, nullptr});
    for (int i = 0; i < 9; ++i) {
      ASSERT_EQ(frame_of(q.front()), popped++);
      q.pop_front();
    }
    ASSERT_EQ(q.size(), pushed - popped);
  }
  while (!q.empty()) {
    ASSERT_EQ(frame_of(q.front()), popped++);
    q.pop_front();
  }
  EXPECT_EQ(popped, pushed);
  q.push_back(RowItem{Stream::Commands, "x"});
  q.clear();
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.size(), 0u);
}

// Line buffers are reused once the writer is done with them; rows of every
// length, in every stream, must still come out byte for byte and in order.
TEST(RecorderLineBuffers, ReusedBuffersWriteExactLines) {
  const fs::path root = teleop::testing::temp_path();
  SessionRecorder rec = open_in(root);
  ASSERT_TRUE(rec.start_episode("t", "ep", std::nullopt, 1.0));
  std::vector<std::string> commands, observations, states, applied;
  for (std::uint32_t i = 0; i < 3000; ++i) {
    CommandRow c;
    c.seq = i;
    c.sent_ts = 1000.5 + i;
    if (i % 3 == 0) c.lease = std::string(i % 50, 'L');  // short and long lines alternate
    rec.command(c);
    commands.push_back(line_of(c));
    if (i % 2 == 0) {
      ObservationRow o;
      o.oid = i;
      o.capture_ts = 2000.0 + i;
      for (std::uint32_t k = 0; k < i % 4; ++k) o.frames["cam" + std::to_string(k)] = CameraStamp{k, 0.25, 3.5};
      StateRow s;
      s.state_seq = i;
      for (std::uint32_t k = 0; k < i % 40; ++k) s.joints["joint_" + std::to_string(k)] = 0.0001 * i;
      rec.observation(o, s);
      observations.push_back(line_of(o));
      states.push_back(line_of(s));
    }
    if (i % 5 == 0) {
      AppliedRow a;
      a.applied_seq = i;
      a.action = {{"j1", 1.5}};
      rec.applied(a);
      applied.push_back(line_of(a));
    }
    // Let the writer catch up now and then, so buffers come back for reuse.
    if (i % 200 == 199) {
      for (int w = 0; w < 500; ++w) {
        auto snap = rec.snapshot();
        if (!snap || snap->row_queue_depth == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
  }
  EXPECT_EQ(rec.dropped().at("commands") + rec.dropped().at("states"), 0u);
  rec.close(2.0);
  const fs::path ep = root / "s1" / "episodes" / "ep";
  EXPECT_EQ(file_lines(ep / "commands.jsonl"), commands);
  EXPECT_EQ(file_lines(ep / "observations.jsonl"), observations);
  EXPECT_EQ(file_lines(ep / "states.jsonl"), states);
  EXPECT_EQ(file_lines(ep / "applied.jsonl"), applied);
  fs::remove_all(root);
}

// An observation and its state row go in together, but each row still takes
// a place of its own: with room for one, the state row is the one dropped.
TEST(RecorderLineBuffers, PairWithRoomForOneDropsTheStateRow) {
  const fs::path root = teleop::testing::temp_path();
  RecorderCfg cfg;
  cfg.row_queue_capacity = 3;
  SessionRecorder rec = open_in(root, cfg);
  rec.set_writer_paused(true);
  ASSERT_TRUE(rec.start_episode("t", "ep", std::nullopt, 1.0));  // the boundary and its event
  ObservationRow o;
  o.oid = 1;
  rec.observation(o, StateRow{});
  EXPECT_EQ(rec.dropped().at("observations"), 0u);
  EXPECT_EQ(rec.dropped().at("states"), 1u);
  EXPECT_EQ(rec.counts().at("states"), 1u);  // counted when offered
  rec.set_writer_paused(false);
  rec.close(2.0);
  const fs::path ep = root / "s1" / "episodes" / "ep";
  EXPECT_EQ(file_lines(ep / "observations.jsonl"), std::vector<std::string>{line_of(o)});
  EXPECT_TRUE(file_lines(ep / "states.jsonl").empty());
  fs::remove_all(root);
}

// Observations and their action rows meet in any order; an id seen twice is
// still one id.
TEST(RecorderLabels, IdsMatchInAnyOrder) {
  const fs::path root = teleop::testing::temp_path();
  SessionRecorder rec = open_in(root);
  ASSERT_TRUE(rec.start_episode("t", "ep", std::nullopt, 1.0));
  auto observe = [&rec](std::uint64_t oid) {
    ObservationRow o;
    o.oid = oid;
    rec.observation(o, StateRow{});
  };
  auto label = [&rec](std::uint64_t oid) {
    ActionRow a;
    a.oid = oid;
    a.kind = "next_obs";
    rec.action(a);
  };
  for (std::uint64_t oid : {5, 3, 9, 5, 1}) observe(oid);
  label(3);
  label(7);  // before its observation
  label(5);
  observe(7);
  label(2);  // never observed
  EXPECT_FALSE(rec.has_observation(3));
  EXPECT_FALSE(rec.has_observation(5));
  EXPECT_FALSE(rec.has_observation(7));
  EXPECT_FALSE(rec.has_observation(2));
  EXPECT_TRUE(rec.has_observation(1));
  EXPECT_TRUE(rec.has_observation(9));
  rec.end_episode(true, 2.0);
  EXPECT_EQ(rec.dropped().at("unlabeled"), 2u);  // 1 and 9
  rec.close(3.0);
  fs::remove_all(root);
}

// An owner that records no actions at all (the leader's synced stream) has
// no observation waiting for one: "unlabeled" stays 0, the other losses and
// the action rows it might still offer count as before.
TEST(RecorderLabels, AnOwnerWithoutActionsLeavesNoObservationUnlabeled) {
  const fs::path root = teleop::testing::temp_path();
  SessionRecorder rec = open_in(root);
  rec.set_labels_expected(false);
  ASSERT_TRUE(rec.start_episode("t", "ep", 4, 1.0));
  for (std::uint64_t oid : {4, 5, 6}) {
    ObservationRow o;
    o.oid = oid;
    rec.observation(o, StateRow{});
  }
  ActionRow a;
  a.oid = 3;  // before the episode's first observation
  rec.action(a);
  rec.end_episode(true, 2.0);
  EXPECT_EQ(rec.dropped().at("unlabeled"), 0u);
  EXPECT_EQ(rec.dropped().at("orphan_labels"), 1u);
  EXPECT_EQ(rec.counts().at("observations"), 3u);
  EXPECT_FALSE(rec.has_observation(5));
  rec.close(3.0);
  fs::remove_all(root);
}

}  // namespace
