// Failure paths with the three roles on their own threads: the follower's
// host stops ticking, the leader vanishes, the leader raises an e-stop.
// Each checks what every role shows and what the recorder wrote.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "binding/follower_handle.hpp"
#include "binding/leader_handle.hpp"
#include "binding/recorder_handle.hpp"
#include "binding/session.hpp"
#include "demo/room.hpp"
#include "sim/arm.hpp"
#include "sim/host_arm.hpp"
#include "sim/operator.hpp"
#include "failure_bodies.hpp"
#include "rig.hpp"
#include "transport/loopback.hpp"
#include "util/thread.hpp"

namespace teleop::demo {

using protocol::JointMap;
using protocol::Lane;
using protocol::RobotDescriptor;
using transport::RemoteFrame;
using transport::RemoteTrack;
using transport::TransportSink;
namespace {

using rig::Clock;
using rig::eventually;
using rig::kWatchdogS;
using rig::mono_us;
using rig::Rig;
using rig::RoleThread;
using namespace std::chrono_literals;

// A bare member of the meeting that notes when the stall hold reached it.
struct Watcher final : TransportSink {
  void on_frame(std::string_view, std::string_view, Lane) override {}
  void on_control(std::string_view, const nlohmann::json&) override {}
  void on_record(std::string_view, const nlohmann::json& m) override {
    // Called on the sender's thread; a null reason is no stall.
    const auto kind = m.find("kind");
    const auto reason = m.find("reason");
    if (kind != m.end() && *kind == "safe_state" && reason != m.end() && *reason == "stalled") {
      std::lock_guard g(mu);
      if (!stalled_at) stalled_at = Clock::now();
    }
  }
  void on_link(std::uint32_t, std::string_view) override {}
  bool wants_track(const RemoteTrack&) override { return false; }
  void on_track(RemoteTrack) override {}
  void on_video(RemoteFrame) override {}
  void on_track_removed(std::string_view) override {}
  std::optional<Clock::time_point> seen() {
    std::lock_guard g(mu);
    return stalled_at;
  }
  std::mutex mu;
  std::optional<Clock::time_point> stalled_at;
};

class HostStops : public ::testing::TestWithParam<bool> {};

TEST_P(HostStops, TheStallHoldReachesTheRoomOnce) {
  Rig rig(GetParam() ? "stall-host" : "stall-machine", GetParam());
  auto [rec, robot, op] = rig.start_active();
  ASSERT_EQ(rig.state.load(), binding::SafeStateFfi::Active);
  std::this_thread::sleep_for(200ms);

  auto watcher = std::make_shared<Watcher>();
  auto member = binding::session::registered_net(rig.meeting)->join("watch");
  ASSERT_TRUE(member);
  (*member)->attach(watcher);

  robot->paused = true;
  const auto paused_at = Clock::now();
  // The stall period is 50 ms by default; a loaded machine gets a margin.
  ASSERT_TRUE(eventually([&] { return watcher->seen().has_value(); }, 3.0)) << "the room never heard the hold";
  const double took = std::chrono::duration<double>(*watcher->seen() - paused_at).count();
  EXPECT_LT(took, kWatchdogS + 2 * 0.05 + 0.5);
  const Clock::time_point last_tick{Clock::duration{rig.tick_started.load()}};
  const double silent = std::chrono::duration<double>(*watcher->seen() - last_tick).count();
  EXPECT_GE(silent, kWatchdogS * 0.9) << "the hold came before the host had been silent for the watchdog time";

  // The operator lets go meanwhile; once the host ticks again its events
  // list the hold once, and the robot stays holding.
  op->join();
  ASSERT_TRUE(rig.leader->hold_deadman(false));
  op = rig.leader_thread(*rig.leader);
  rig.clear_follower_events();
  robot->paused = false;
  ASSERT_TRUE(eventually([&] { return rig.follower_events_like("safe_state", "\"stalled\"") >= 1; }, 3.0))
      << "the host's ticks never listed the hold";
  // Time for a repeat to show, were there one.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rig.follower_events_like("safe_state", "\"stalled\""), 1u);
  EXPECT_TRUE(eventually([&] { return rig.robot_holding.load(); }, 2.0));
  // The recorder writes events in observation order, so the hold lands
  // once the robot's rows move on again.
  EXPECT_TRUE(eventually([&] { return rig.recorder_events_like("safe_state", "\"stalled\"") == 1; }, 3.0))
      << "the recorder wrote the stall hold " << rig.recorder_events_like("safe_state", "\"stalled\"") << " times";
  (*member)->leave();
  op->join();
  robot->join();
  rec->join();
}

INSTANTIATE_TEST_SUITE_P(Clocks, HostStops, ::testing::Bool(),
                         [](const auto& instance) { return instance.param ? "host_clock" : "machine_clock"; });

TEST(LeaderVanishes, ADroppedHandleGivesTheLeaseBackAtOnce) {
  Rig rig("dropped");
  auto [rec, robot, op] = rig.start_active();
  ASSERT_EQ(rig.state.load(), binding::SafeStateFfi::Active);
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(rig.follower->lease_holder().has_value());

  // The leader's thread ends and its handle goes without disconnect().
  op->join();
  const auto dropped_at = Clock::now();
  rig.leader.reset();
  ASSERT_TRUE(eventually([&] { return !rig.follower->lease_holder().has_value(); }, 2.0));
  // At once: well inside the watchdog time that a silent leader would need.
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - dropped_at).count(), kWatchdogS);

  // A second leader then claims the robot.
  auto second = rig.make_leader("operator-2");
  ASSERT_TRUE(second->connect());
  EXPECT_TRUE(second->claim_control(5.0));
  second.reset();
  robot->join();
  rec->join();
}

TEST(LeaderVanishes, ASilentLeaderStarvesTheRobotUntilItTicksAgain) {
  Rig rig("silent");
  rig::silent_leader_starves_the_robot(rig);
}

TEST(LeaderEstop, LatchesTheFollowerUntilItsHostClears) {
  Rig rig("estop");
  rig::estop_latches_the_follower(rig);
}

TEST(AutoEpisode, TheDeadmanOpensAndClosesOneEpisodeTheRecorderKeeps) {
  Rig rig("auto", false, true);
  ASSERT_TRUE(rig.follower->start_recording((rig.out / "follower").string()));
  auto [rec, robot, op] = rig.start_active();  // the deadman squeezed
  ASSERT_EQ(rig.state.load(), binding::SafeStateFfi::Active);
  std::this_thread::sleep_for(300ms);
  op->paused = true;
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(rig.leader->hold_deadman(false));
  op->paused = false;
  // The release leaves with the leader's next tick; the episode closes on a
  // follower's tick after it.
  ASSERT_TRUE(eventually([&] { return rig.follower_events_like("episode", "\"end\"") == 1; }, 5.0))
      << "the episode never closed";
  op->join();
  // The recorder closes its copy once the robot's rows pass the end, so the
  // follower runs on until then.
  std::vector<binding::ClosedEpisodeRecord> closed;
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& c : rig.recorder->take_closed_episodes()) closed.push_back(std::move(c));
        return !closed.empty();
      },
      5.0));
  robot->join();
  rec->join();

  std::vector<std::string> opened;
  std::vector<std::string> ended;
  for (const auto& e : rig.follower_events) {
    if (e.kind != "episode") continue;
    const auto j = nlohmann::json::parse(e.payload);
    (j["action"] == "start" ? opened : ended).push_back(j["id"]);
  }
  ASSERT_EQ(opened.size(), 1u);
  ASSERT_EQ(ended, opened);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(closed[0].meta_json)["episode_id"], opened[0]);
}

// Each handle in turn is dropped on its own thread while the other two run,
// an episode open: no thread outlives its handle, nothing touches freed
// memory (AddressSanitizer), and every session directory is complete.
class Released : public ::testing::TestWithParam<char> {};

// Folders holding an episode's rows; the writers may be creating entries
// while this walks.
std::size_t episode_folders(const std::filesystem::path& root) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code exists_ec;
    n += it->is_directory(exists_ec) && std::filesystem::exists(it->path() / "observations.jsonl", exists_ec);
  }
  return n;
}

TEST_P(Released, OneHandleDroppedOnItsThreadWhileTheOthersRun) {
  const char role = GetParam();
  Rig rig(std::string("drop-") + role);
  ASSERT_TRUE(rig.follower->start_recording((rig.out / "follower").string()));
  std::atomic<bool> drop{false};
  auto rec = std::make_unique<RoleThread>("test-recorder", 50, [&] {
    if (!rig.recorder) return;
    if (role == 'r' && drop.load()) return rig.recorder.reset();
    (void)rig.recorder->pump();
  });
  auto robot = std::make_unique<RoleThread>("test-follower", 200, [&] {
    if (!rig.follower) return;
    if (role == 'f' && drop.load()) return rig.follower.reset();
    (void)rig.follower->tick(mono_us());
    rig.state.store(rig.follower->state());
  });
  ASSERT_TRUE(rig.leader->claim_control(5.0));
  ASSERT_TRUE(eventually([&] { return rig.leader->hold_deadman(true).has_value(); }, 3.0));
  auto op = std::make_unique<RoleThread>("test-leader", 100, [&] {
    if (!rig.leader) return;
    if (role == 'l' && drop.load()) return rig.leader.reset();
    (void)rig.leader->tick(mono_us());
  });
  ASSERT_TRUE(eventually([&] { return rig.state.load() == binding::SafeStateFfi::Active; }, 3.0));
  std::this_thread::sleep_for(100ms);
  // The episode opens through the leader's request, on the leader's thread.
  op->paused = true;
  std::this_thread::sleep_for(20ms);
  rig.leader->request_episode("start", "drop", std::nullopt);
  op->paused = false;
  // Both copies of the episode begin before anything is dropped.
  ASSERT_TRUE(eventually([&] { return episode_folders(rig.out) >= 2; }, 5.0))
      << "episode folders: " << episode_folders(rig.out);

  drop = true;
  std::this_thread::sleep_for(300ms);
  op->join();
  robot->join();
  rec->join();
  rig.leader.reset();
  rig.follower.reset();
  rig.recorder.reset();

  std::size_t summaries = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(rig.out)) {
    if (!e.is_directory() || !std::filesystem::exists(e.path() / "observations.jsonl")) continue;
    EXPECT_TRUE(std::filesystem::exists(e.path() / "episode.json")) << e.path();
    ++summaries;
  }
  EXPECT_GE(summaries, 2u) << "the follower's and the recorder's copy of the episode";
}

INSTANTIATE_TEST_SUITE_P(Roles, Released, ::testing::Values('f', 'l', 'r'), [](const auto& instance) {
  return instance.param == 'f' ? "follower" : instance.param == 'l' ? "leader" : "recorder";
});

}  // namespace
}  // namespace teleop::demo
