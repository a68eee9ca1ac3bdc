// Every observation of an episode, from its start to its end, is either in
// the recording or counted where it was lost: on the way to the recorder,
// dropped by a recorder that fell behind, or passed before the episode was
// open here.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "recorder/recorder_peer.hpp"
#include "recorder_fixture.hpp"

using teleop::recorder::ClosedEpisode;
using teleop::recorder::RecorderPeer;
using teleop::recorder::RecorderPeerCfg;

using namespace teleop;
using teleop::testing::announce_body;
using teleop::testing::announce_without_cameras;
using teleop::testing::PeerRig;
using teleop::testing::RobotFeed;
using teleop::testing::Scratch;

namespace {

constexpr std::uint64_t kStart = 5;
constexpr std::uint64_t kEnd = 24;
constexpr std::uint64_t kSpan = kEnd - kStart + 1;

nlohmann::json boundary_event(std::string kind, std::uint64_t oid) {
  return {{"op", "ev"}, {"kind", std::move(kind)}, {"oid", oid}, {"s", 0.0}, {"episode_id", "ep"}};
}

std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t oid = from; oid <= to; ++oid) out.push_back(oid);
  return out;
}

std::vector<std::uint64_t> without(std::vector<std::uint64_t> v, const std::set<std::uint64_t>& gone) {
  std::erase_if(v, [&](std::uint64_t oid) { return gone.contains(oid); });
  return v;
}

std::vector<std::uint64_t> twice(const std::vector<std::uint64_t>& v) {
  std::vector<std::uint64_t> out;
  for (auto oid : v) out.insert(out.end(), {oid, oid});
  return out;
}

struct Outcome {
  std::uint64_t written = 0;  // distinct oids in the episode's file
  std::uint64_t duplicates = 0;
  nlohmann::json quality;
  nlohmann::json stats;
};

// A robot streaming oids 1..30 in batches, one pump after each; the episode
// start and end are sent with batch `start_batch`.
Outcome run(const std::vector<std::vector<std::uint64_t>>& batches, std::size_t start_batch) {
  PeerRig rig;
  RecorderPeer peer = rig.make();
  std::vector<ClosedEpisode> closed;
  peer.set_closed_episode_sink([&](ClosedEpisode e) { closed.push_back(std::move(e)); });
  RobotFeed robot(peer.sink(), announce_without_cameras());
  robot.announce(announce_without_cameras());
  for (std::size_t b = 0; b < batches.size(); ++b) {
    if (b == start_batch) {
      robot.event(boundary_event("episode_start", kStart));
      robot.event(boundary_event("episode_end", kEnd));
    }
    for (auto oid : batches[b]) robot.state(oid, 1'000'000 + oid * 1000);
    peer.pump();
  }
  Outcome out;
  out.stats = nlohmann::json::parse(util::json::dump(peer.stats_json()));
  peer.close("closed");
  EXPECT_EQ(closed.size(), 1u);
  if (closed.empty()) return out;
  out.quality = nlohmann::json::parse(closed[0].meta_json)["quality"];
  std::set<std::uint64_t> oids;
  for (const auto& row : Scratch::lines(closed[0].dir / "observations.jsonl")) {
    if (!oids.insert(row["oid"].get<std::uint64_t>()).second) ++out.duplicates;
  }
  out.written = oids.size();
  return out;
}

TEST(RecorderLosses, WrittenRowsAndCountedLossesMakeTheWholeEpisode) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint64_t>> batches;
    std::size_t start_batch;
    std::uint64_t written, transit, before_open, frames_lost_in;
  };
  const Case cases[] = {
      {"sound", {range(1, 30)}, 0, kSpan, 0, 0, 0},
      {"dropped inside", {without(range(1, 30), {7, 8, 15})}, 0, kSpan - 3, 3, 0, 3},
      {"dropped at both ends", {without(range(1, 30), {5, 6, 23, 24})}, 0, kSpan - 4, 4, 0, 4},
      // Nothing after the end arrives: the tail is counted at the end.
      {"tail never sent on", {range(1, 21)}, 0, 17, 3, 0, 0},
      {"every frame twice", {twice(range(1, 30))}, 0, kSpan, 0, 0, 0},
      // A frame counted lost that turns up in a later pump is written.
      {"held back a pump", {without(range(1, 20), {10}), {10}, range(21, 30)}, 0, kSpan, 0, 0, 0},
      // Rows the recorder passed before the start reached it.
      {"start arrives late", {range(1, 9), range(10, 30)}, 1, kSpan - 5, 0, 5, 0},
      {"nothing of the episode arrives", {without(range(1, 30), std::set<std::uint64_t>{
                                                                   5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                                                                   15, 16, 17, 18, 19, 20, 21, 22, 23, 24})},
       0, 0, kSpan, 0, kSpan},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run(c.batches, c.start_batch);
    ASSERT_TRUE(o.quality.is_object());
    EXPECT_EQ(o.duplicates, 0u);
    EXPECT_EQ(o.written, c.written);
    EXPECT_EQ(o.quality["frames"], c.written);
    EXPECT_EQ(o.quality["rows_lost_in_transit"], c.transit);
    EXPECT_EQ(o.quality["rows_before_open"], c.before_open);
    EXPECT_EQ(o.quality["rows_dropped_behind"], 0);
    EXPECT_EQ(o.written + o.quality["rows_lost_in_transit"].get<std::uint64_t>() +
                  o.quality["rows_before_open"].get<std::uint64_t>(),
              kSpan);
    EXPECT_EQ(o.stats["framesLostIn"], c.frames_lost_in);
  }
}

// A recorder that cannot finish its rows (a camera that never delivers,
// rows still waiting at the close) counts them as dropped behind, not as
// lost on the way.
TEST(RecorderLosses, RowsStillWaitingAtTheCloseAreCountedBehind) {
  RecorderPeerCfg cfg;
  cfg.max_wait_ms = 60'000.0;
  PeerRig rig;
  RecorderPeer peer = rig.make(cfg);
  std::vector<ClosedEpisode> closed;
  peer.set_closed_episode_sink([&](ClosedEpisode e) { closed.push_back(std::move(e)); });
  auto body = announce_body();
  body["vtracks"] = nlohmann::json::array({{{"label", "wrist"}, {"pid", "p-wrist"}}});
  RobotFeed robot(peer.sink(), body);
  robot.camera("wrist");
  robot.announce(body);
  robot.event(boundary_event("episode_start", kStart));
  robot.event(boundary_event("episode_end", kEnd));
  // The camera caught up with the first rows only.
  robot.video("wrist", 1'000'000 + 12 * 1000);
  for (auto oid : without(range(1, 30), {8})) robot.state(oid, 1'000'000 + oid * 1000);
  peer.pump();
  peer.close("closed");
  ASSERT_EQ(closed.size(), 1u);
  const auto quality = nlohmann::json::parse(closed[0].meta_json)["quality"];
  const auto frames = quality["frames"].get<std::uint64_t>();
  EXPECT_EQ(frames, 7u);  // 5 to 12 but the lost 8
  EXPECT_EQ(quality["rows_lost_in_transit"], 1);
  EXPECT_EQ(quality["rows_dropped_behind"], kEnd - 12);
  EXPECT_EQ(frames + quality["rows_lost_in_transit"].get<std::uint64_t>() +
                quality["rows_dropped_behind"].get<std::uint64_t>(),
            kSpan);
  EXPECT_GE(peer.counters().obs_dropped_behind, kEnd - 12);
}

}  // namespace
