// Which tracks feed the join, a track's label against an announce racing it,
// and a broken lock that would otherwise be logged at the rate of frames.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "leader_fixture.hpp"
#include "util/log.hpp"
#include "util/thread.hpp"

namespace teleop {

using protocol::Lane;
using transport::RemoteTrack;
namespace {

using namespace leader_testing;

TEST(LeaderTracks, OnlyTheAdoptedRobotsTracksFeedTheJoin) {
  Fixture f;
  f.robot_with_camera();  // robot r1, track T1 "wrist"
  // Another peer publishes a camera under the robot's label.
  f.shared->on_track(RemoteTrack{"T9", "intruder", "wrist", std::nullopt, true});
  f.shared->on_video(frame("T9", ntp_at(1'000)));
  EXPECT_TRUE(f.shared->pixels("wrist").empty());
  EXPECT_EQ(f.shared->track("T9")->frames, 0u);
  f.shared->on_video(frame("T1", ntp_at(2'000)));
  EXPECT_EQ(f.shared->pixels("wrist").size(), 1u);

  // A track that arrived before any adoption: the adoption decides.
  Fixture g;
  g.shared->on_track(RemoteTrack{"A", "r1", "wrist", std::nullopt, true});
  g.shared->on_track(RemoteTrack{"B", "other", "wrist", std::nullopt, true});
  g.shared->on_frame("r1", announce_frame("arm", kEpochMs, {{std::nullopt, "wrist"}}), Lane::Reliable);
  EXPECT_FALSE(g.shared->track("A")->foreign);
  EXPECT_TRUE(g.shared->track("B")->foreign);

  // A restarted robot publishes before it announces; once re-adopted, its
  // track flows.
  g.shared->on_track(RemoteTrack{"C", "r2", "wrist", std::nullopt, true});
  EXPECT_TRUE(g.shared->track("C")->foreign);
  g.clock->advance(5.0);
  g.shared->on_frame("r2", announce_frame("arm", kEpochMs, {{std::nullopt, "wrist"}}), Lane::Reliable);
  EXPECT_FALSE(g.shared->track("C")->foreign);
  EXPECT_TRUE(g.shared->track("B")->foreign);
}

// A track announced by producer id while the robot's announce naming that
// producer arrives on another thread ends up labelled either way.
TEST(LeaderTracks, LabelIsNotLostToARacingAnnounce) {
  for (int round = 0; round < 200; ++round) {
    Fixture f;
    std::atomic<bool> go{false};
    auto announcer = util::NamedThread::spawn("test-announce", [&] {
      while (!go.load()) {
      }
      f.shared->on_frame("r1", announce_frame("arm", kEpochMs, {{"pid-1", "wrist"}}), Lane::Reliable);
    });
    go.store(true);
    f.shared->on_track(RemoteTrack{"T1", "r1", std::nullopt, "pid-1", true});
    announcer.join();
    const auto st = f.shared->track("T1");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->label) << "round " << round;
    EXPECT_EQ(*st->label, "wrist");
  }
}

std::mutex g_lines_mu;
std::vector<std::string> g_lines;
void capture(std::string_view, util::log::Level, std::string_view line) {
  std::lock_guard g(g_lines_mu);
  g_lines.emplace_back(line);
}

TEST(LeaderTracks, ABrokenLockIsLoggedOnceThenCounted) {
  Fixture f;
  f.robot_with_camera();
  util::log::set_filter("tarnwick_teleop=error");
  util::log::set_sink(&capture);
  f.shared->core().poison();
  for (int i = 0; i < 100; ++i) f.shared->on_frame("r1", state_at(i + 1, 1000u * i), Lane::Unreliable);
  util::log::set_sink(nullptr);
  util::log::clear_filter();
  std::vector<std::string> lines;
  {
    std::lock_guard g(g_lines_mu);
    lines = std::exchange(g_lines, {});
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("leader core poisoned"), std::string::npos);
  EXPECT_EQ(f.shared->core().broken_calls(), 100u);
}

}  // namespace
}  // namespace teleop
