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

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kWatchdogS = 0.3;

std::uint64_t mono_us() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
}

template <class F>
bool eventually(F&& done, double seconds) {
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (!done() && Clock::now() < until) std::this_thread::sleep_for(2ms);
  return done();
}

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

// One role's thread: calls `body` each period until stopped; `paused`
// skips the body (a host that stops calling) without ending the thread.
struct RoleThread {
  RoleThread(const char* name, std::uint32_t hz, std::function<void()> body) : body_(std::move(body)) {
    thread_ = util::NamedThread::spawn(name, [this, hz] {
      paced(hz, stop_, [this] {
        if (!paused.load()) body_();
      });
    });
  }
  ~RoleThread() { join(); }
  void join() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::atomic<bool> paused{false};

 private:
  std::function<void()> body_;
  std::atomic<bool> stop_{false};
  util::NamedThread thread_;
};

// A follower at 200 Hz on the simulated arm, a leader at 100 Hz on the
// simulated operator and a recorder, in one meeting of their own.
struct Rig {
  explicit Rig(const std::string& name, bool host_clock = false, bool auto_episode = false)
      : meeting("room-fail-" + name + "-" + std::to_string(::getpid())),
        out(std::filesystem::temp_directory_path() / meeting),
        descriptor(sim::numbered_arm(3, 200)),
        arm(std::make_shared<sim::SimHostArm>(descriptor)),
        op(std::make_shared<sim::SimOperator>(descriptor, JointMap{})) {
    std::filesystem::remove_all(out);
    binding::reset_loopback(meeting);
    arm->record_writes(false);
    binding::FollowerSettings fs;
    fs.control_hz = 200;
    fs.observation_hz = 50;
    fs.announce_hz = 1;
    fs.host_clock = host_clock;
    fs.auto_episode = auto_episode;
    fs.safety = {kWatchdogS, 1000, 0.05, {}, true, binding::FailsafeActionFfi::Hold, false};
    follower = std::make_unique<binding::FollowerHandle>(binding::SessionConfig{meeting, "", "robot", "", "arm", true},
                                                         fs, arm);
    leader = make_leader("operator");
    binding::RecorderSettings rs;
    rs.root = (out / "recorder").string();
    recorder = std::make_unique<binding::RecorderHandle>(binding::SessionConfig{meeting, "", "recorder", "", "arm", true},
                                                         rs);
    EXPECT_TRUE(recorder->connect());
    EXPECT_TRUE(follower->connect());
    EXPECT_TRUE(leader->connect());
  }
  ~Rig() {
    leader.reset();
    follower.reset();
    recorder.reset();
    binding::reset_loopback(meeting);
    std::filesystem::remove_all(out);
  }
  std::unique_ptr<binding::LeaderHandle> make_leader(const std::string& name) {
    binding::LeaderSettings ls;
    ls.publish_hz = 100;
    ls.heartbeat_hz = 10;
    ls.max_misalignment = 0.05;
    ls.tol_ms = 20;
    ls.max_wait_ms = 100;
    ls.hold_ms = 50;
    return std::make_unique<binding::LeaderHandle>(binding::SessionConfig{meeting, "", name, "", name, true}, ls, op);
  }

  // The follower's thread, keeping every event kind and payload it was handed.
  std::unique_ptr<RoleThread> follower_thread() {
    return std::make_unique<RoleThread>("test-follower", 200, [this] {
      tick_started.store(Clock::now().time_since_epoch().count());
      auto plan = follower->tick(mono_us());
      if (!plan) return;
      std::lock_guard g(mu);
      for (auto& e : plan->events) follower_events.push_back(std::move(e));
      state.store(follower->state());
    });
  }
  std::unique_ptr<RoleThread> leader_thread(binding::LeaderHandle& h) {
    return std::make_unique<RoleThread>("test-leader", 100, [this, &h] {
      (void)h.tick(mono_us());
      robot_holding.store(h.robot_safe_state() == "holding");
    });
  }
  std::unique_ptr<RoleThread> recorder_thread() {
    return std::make_unique<RoleThread>("test-recorder", 50, [this] { (void)recorder->pump(); });
  }
  std::size_t follower_events_like(std::string_view kind, std::string_view text) {
    std::lock_guard g(mu);
    std::size_t n = 0;
    for (const auto& e : follower_events) n += e.kind == kind && e.payload.find(text) != std::string::npos;
    return n;
  }
  void clear_follower_events() {
    std::lock_guard g(mu);
    follower_events.clear();
  }
  // Lines of the recorder's "events.jsonl" with this kind and text.
  std::size_t recorder_events_like(std::string_view kind, std::string_view text) {
    const auto dir = recorder->session_dir();
    if (!dir) return 0;
    std::ifstream in(std::filesystem::path(*dir) / "events.jsonl");
    std::string line;
    std::size_t n = 0;
    while (std::getline(in, line)) {
      const auto j = nlohmann::json::parse(line, nullptr, false);
      n += j.is_object() && j.value("kind", "") == kind && line.find(text) != std::string::npos;
    }
    return n;
  }
  // The leader claims and squeezes once aligned, then streams on its own
  // thread until the robot is active; the follower's thread must run.
  std::unique_ptr<RoleThread> take_control(binding::LeaderHandle& h) {
    EXPECT_TRUE(h.claim_control(5.0));
    EXPECT_TRUE(eventually([&] { return h.hold_deadman(true).has_value(); }, 3.0));
    auto t = leader_thread(h);
    EXPECT_TRUE(eventually([&] { return state.load() == binding::SafeStateFfi::Active; }, 3.0));
    return t;
  }

  // The three threads with the robot active under the first leader.
  struct Threads {
    std::unique_ptr<RoleThread> rec, robot, op;
  };
  Threads start_active() {
    Threads t;
    t.rec = recorder_thread();
    t.robot = follower_thread();
    t.op = take_control(*leader);
    return t;
  }

  std::string meeting;
  std::filesystem::path out;
  RobotDescriptor descriptor;
  std::shared_ptr<sim::SimHostArm> arm;
  std::shared_ptr<sim::SimOperator> op;
  std::unique_ptr<binding::FollowerHandle> follower;
  std::unique_ptr<binding::LeaderHandle> leader;
  std::unique_ptr<binding::RecorderHandle> recorder;
  std::mutex mu;
  std::vector<binding::TeleopEvent> follower_events;
  std::atomic<binding::SafeStateFfi> state{binding::SafeStateFfi::Disconnected};
  // When the follower's thread last entered a tick: the host's silence runs
  // from there, not from when the test paused the thread.
  std::atomic<Clock::rep> tick_started{0};
  std::atomic<bool> robot_holding{false};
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
  auto [rec, robot, op] = rig.start_active();
  ASSERT_EQ(rig.state.load(), binding::SafeStateFfi::Active);

  // The leader's thread stops calling its handle, which it keeps.
  op->paused = true;
  const auto paused_at = Clock::now();
  ASSERT_TRUE(eventually([&] { return rig.state.load() == binding::SafeStateFfi::Holding; }, 3.0));
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - paused_at).count(), kWatchdogS + 0.5);
  EXPECT_EQ(rig.follower->reason(), binding::SafeStateReasonFfi::Starvation);
  op->paused = false;
  EXPECT_TRUE(eventually([&] { return rig.state.load() == binding::SafeStateFfi::Active; }, 3.0))
      << "the robot did not resume once the leader ticked again";

  // Then it disconnects mid-stream: the lease goes and the robot holds.
  rig.leader->disconnect();
  op->join();
  ASSERT_TRUE(eventually([&] { return !rig.follower->lease_holder().has_value(); }, 2.0));
  EXPECT_TRUE(eventually([&] { return rig.state.load() == binding::SafeStateFfi::Holding; }, 2.0));
  EXPECT_EQ(rig.follower->reason(), binding::SafeStateReasonFfi::LeaseLost);
  robot->join();
  rec->join();
}

TEST(LeaderEstop, LatchesTheFollowerUntilItsHostClears) {
  Rig rig("estop");
  auto [rec, robot, op] = rig.start_active();
  ASSERT_EQ(rig.state.load(), binding::SafeStateFfi::Active);
  std::this_thread::sleep_for(100ms);
  op->join();
  rig.leader->estop();
  op = rig.leader_thread(*rig.leader);
  ASSERT_TRUE(eventually([&] { return rig.state.load() == binding::SafeStateFfi::Estopped; }, 5.0));

  // The operator keeps streaming; nothing is applied while latched.
  rig.clear_follower_events();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rig.state.load(), binding::SafeStateFfi::Estopped);
  EXPECT_EQ(rig.follower_events_like("applied", ""), 0u);
  ASSERT_TRUE(eventually([&] { return rig.recorder_events_like("safe_state", "\"estop\"") > 0; }, 3.0))
      << "the recorder wrote no e-stop";

  // Only the follower's host clears it.
  robot->join();
  rig.follower->clear_estop();
  EXPECT_NE(rig.follower->state(), binding::SafeStateFfi::Estopped);
  op->join();
  rec->join();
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
