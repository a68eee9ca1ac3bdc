// One control period of the follower runtime on a manual clock: the order of
// its steps as the event list and the room see them, link loss and rejoin,
// record-topic requests, driver failures, pacing and reproducibility.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <fstream>
#include <thread>

#include "follower/runtime_fixture.hpp"
#include "follower/session_fixture.hpp"
#include "support/wait.hpp"
#include "image/image.hpp"

namespace teleop::testing {

using control::FollowerCfg;
using control::FollowerEvent;
using control::Lease;
using follower::CameraSpec;
using follower::CloudRecordingState;
using follower::DriverError;
using protocol::JointMap;
using protocol::Lane;
using protocol::SafeState;
using protocol::SafeStateReason;
using protocol::SafetyConfig;
using session_dir::RecorderCfg;
using session_dir::SessionRecorder;
namespace {

using follower::FollowerCfg;
using follower::RuntimeEvent;

FollowerCfg active_cfg() {
  FollowerCfg cfg = Session::quiet_cfg();
  cfg.safety.require_deadman = false;
  cfg.safety.watchdog_timeout_s = 0.5;
  return cfg;
}

// Connected, the lease held by "op" and one command applied: Active.
Lease go_active(Session& s) {
  s.connect();
  const Lease lease = s.claim("op");
  s.shared->on_frame("op", s.command(1, lease), Lane::Unreliable);
  s.tick();
  {
    auto core = s.shared->core().lock();
    if ((*core)->state() != SafeState::Active) throw std::runtime_error("not active");
  }
  (void)s.events();
  (void)s.room->take();
  return lease;
}

TEST(FollowerTick, EventsOfOnePeriodComeInTheStepsOrder) {
  TempDir dir;
  FollowerCfg cfg = active_cfg();
  cfg.cloud_recording = true;
  cfg.observation_hz = 1e6;  // every period
  Session s(cfg);
  open_recording(s, dir.path);
  s.connect();
  s.tick();
  (void)s.events();

  // Link changes, the recorder pod, an episode request and a claim that
  // the sink already handed to the core: all waiting for one period.
  s.shared->on_control("op", nlohmann::json{{"op", "claim"}});
  s.shared->on_link(0, "meeting_left");
  s.shared->on_link(1, "joined");
  s.shared->on_record("pod", nlohmann::json{{"op", "status"}, {"state", "running"}});
  s.shared->on_record("op", nlohmann::json{{"op", "ep_req"}, {"action", "start"}, {"task", "pick"}});
  s.manual->advance(0.005);
  s.tick();
  EXPECT_EQ(describe(s.events()),
            (std::vector<std::string>{"disconnected meeting_left", "released transport:meeting_left", "rejoined",
                                      "cloud ready", "episode start", "granted op", "observed 2"}));

  // The lease again, a command that the slew clamps: the write's events,
  // then the observation's, then the period's own.
  const Lease lease = s.claim("op");
  s.shared->on_frame("op", s.command(1, lease, 2.0f), Lane::Unreliable);
  s.manual->advance(0.005);
  s.tick();
  EXPECT_EQ(describe(s.events()),
            (std::vector<std::string>{"granted op", "limited a slew 2.0 0.75", "limited b slew 2.0 0.75",
                                      "limited c slew 2.0 0.75", "applied seq=1 ok=true", "observed 3",
                                      "safe_state active -"}));
  (void)s.room->take();

  // Silence past the watchdog's timeout: the period's own hold comes last.
  s.manual->advance(1.0);
  s.tick();
  const auto last = describe(s.events());
  ASSERT_GE(last.size(), 2u);
  EXPECT_EQ(last[last.size() - 2].substr(0, 8), "observed");
  EXPECT_EQ(last.back(), "safe_state holding starvation");
}

TEST(FollowerTick, ALossThenJoinedRejoinsOnceRepublishingSplittingAndAnnouncing) {
  TempDir dir;
  FollowerCfg cfg = Session::quiet_cfg();
  cfg.cameras = {CameraSpec{"wrist", 32, 24, 30}, CameraSpec{"front", 32, 24, 30}};
  cfg.video_bitrate = 500'000;
  Session s(cfg);
  open_recording(s, dir.path);
  s.connect();
  s.tick();  // the "joined" of attach: no rejoin
  EXPECT_FALSE(s.rt->link_lost());
  ASSERT_TRUE(s.rt->start_episode("pick"));
  const std::string first_episode = *s.rt->recorder()->episode_id();
  (void)s.events();
  (void)s.room->take();
  const auto old_front = s.room->sinks["front"].back();

  s.room->refuse_cameras = {"wrist"};
  LogCapture logs;
  s.shared->on_link(0, "meeting_left");
  s.shared->on_link(1, "joined");
  s.shared->on_link(1, "joined");
  s.tick();
  const auto log = s.room->take();
  std::vector<std::string> room;
  for (const std::string& w : wheres(log)) {
    if (w != "rec" && w != "Reliable") room.push_back(w);
  }
  EXPECT_EQ(room, (std::vector<std::string>{"camera:wrist", "camera:front", "bitrate:front", "bitrate:wrist"}));
  EXPECT_EQ(kinds_on(log, "Reliable").back(), 4);  // the announce
  const auto events = kinds(s.events());
  EXPECT_EQ(std::count(events.begin(), events.end(), "rejoined"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "episode"), 2);  // end, start
  ASSERT_TRUE(s.rt->recorder()->episode_id());
  EXPECT_NE(*s.rt->recorder()->episode_id(), first_episode);
  EXPECT_EQ(s.rt->recorder()->task(), "pick");
  // The refused camera keeps its old sink and says so.
  const auto lines = logs.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("camera \"wrist\" did not come back after reconnecting; its video has stopped"),
            std::string::npos);
  EXPECT_EQ(s.room->sinks["wrist"].size(), 1u);
  EXPECT_EQ(s.room->sinks["front"].size(), 2u);
  EXPECT_NE(s.room->sinks["front"].back(), old_front);
  EXPECT_FALSE(s.rt->link_lost());
}

TEST(FollowerTick, RecordTopicStatusFromAnyoneAndEpisodeRequestsByAction) {
  TempDir dir;
  FollowerCfg cfg = Session::quiet_cfg();
  cfg.cloud_recording = true;
  Session s(cfg);
  open_recording(s, dir.path);
  s.connect();
  s.tick();
  (void)s.events();
  struct Case {
    nlohmann::json message;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases{
      {{{"op", "status"}, {"state", "running"}, {"recording_id", "r1"}}, {"cloud ready"}},
      {{{"op", "ep_req"}, {"action", "pause"}}, {}},
      {{{"op", "ep_req"}, {"action", "start"}, {"task", 42}}, {"episode start"}},
      {{{"op", "ep_req"}, {"action", "end"}, {"success", "yes"}}, {"episode end"}},
      {{{"op", "ep_req"}, {"action", "end"}}, {}},  // none open
      {{{"op", "ep_req"}}, {}},
      {{{"op", 7}}, {}},
      {nlohmann::json::array({1, 2}), {}},
      {{{"op", "status"}, {"state", "failed"}, {"detail", "no gpu"}}, {"cloud failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.dump());
    s.shared->on_record("anyone", c.message);
    s.tick();
    EXPECT_EQ(describe(s.events()), c.events);
  }
  EXPECT_EQ(s.rt->gate().recording_id(), std::optional<std::string>("r1"));
}

TEST(FollowerTick, EpisodeTaskAndSuccessAreTakenOnlyWhenOfTheirType) {
  TempDir dir;
  Session s;
  open_recording(s, dir.path);
  s.connect();
  s.shared->on_record("op", nlohmann::json{{"op", "ep_req"}, {"action", "start"}, {"task", 42}});
  s.shared->on_record("op", nlohmann::json{{"op", "ep_req"}, {"action", "end"}, {"success", "yes"}});
  s.tick();
  std::vector<RuntimeEvent::Episode> episodes;
  for (const RuntimeEvent& e : s.events()) {
    if (const auto* ep = e.get<RuntimeEvent::Episode>()) episodes.push_back(*ep);
  }
  ASSERT_EQ(episodes.size(), 2u);
  EXPECT_EQ(episodes[0].task, "");
  EXPECT_EQ(episodes[1].success, std::nullopt);
}

TEST(FollowerTick, AFailedReadGivesAFaultAndNoObservationWhileAnnounceAndStatisticsStillGoOut) {
  FollowerCfg cfg = Session::quiet_cfg();
  cfg.observation_hz = 1e6;
  cfg.announce_hz = 1e6;
  cfg.stats_hz = 1e6;
  Session s(cfg);
  s.connect();
  (void)s.events();
  (void)s.room->take();
  struct Case {
    std::function<void(sim::SimArmDriver&)> script;
    std::string why;
  };
  const std::vector<Case> cases{
      {[](auto& a) { a.fail_from_now(sim::SimArm::Call::ReadJoints, DriverError::unsupported("read_joints")); },
       "unsupported: read_joints"},
      {[](auto& a) { a.fail_from_now(sim::SimArm::Call::ReadJoints, DriverError::failed("bus timeout")); }, "bus timeout"},
      {[](auto& a) { a.set_reading(JointMap{{"a", 0.0}}); }, "missing joints: c, b"},
  };
  std::uint64_t faults = 0;
  for (const Case& c : cases) {
    s.arm->clear_script();
    c.script(*s.arm);
    s.manual->advance(0.005);
    s.tick();
    const auto events = describe(s.events());
    EXPECT_EQ(std::count(events.begin(), events.end(), "joint_read_fault " + c.why), 1) << c.why;
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.rfind("observed", 0) == 0; }),
              0);
    const auto sent = kinds_on(s.room->take(), "Reliable");
    EXPECT_NE(std::find(sent.begin(), sent.end(), 4), sent.end());  // announce
    EXPECT_NE(std::find(sent.begin(), sent.end(), 6), sent.end());  // statistics
    EXPECT_EQ(s.rt->joint_read_faults(), ++faults);
  }
  s.arm->clear_script();
  s.manual->advance(0.005);
  s.tick();
  const auto sent = kinds_on(s.room->take(), "Unreliable");
  EXPECT_NE(std::find(sent.begin(), sent.end(), 2), sent.end());  // a state frame again
  auto metrics = s.rt->runtime_metrics();
  ASSERT_TRUE(metrics);
  EXPECT_EQ((*metrics)["jointReadFaults"], 3);
}

// Counts events of one kind word.
std::size_t count_kind(const std::vector<std::string>& events, std::string_view kind) {
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const std::string& e) {
    return e.substr(0, e.find(' ')) == kind;
  }));
}

// A write that throws (as a host's undeclared exception reaches the driver)
// is a failed write like a refused one: the arm holds, the period's events
// and frames still go out, the host hears of it once, and nothing more is
// written until a reading says where the arm is.
TEST(FollowerTick, AWriteThatThrowsIsAFailedWriteToldOnceWhileThePeriodGoesOn) {
  FollowerCfg cfg = active_cfg();
  cfg.observation_hz = 10.0;
  Session s(cfg);
  const Lease lease = go_active(s);
  // The schedule's second observation comes with the next period; the one
  // after it at 10.1.
  s.manual->advance(0.005);
  s.tick();
  (void)s.events();
  const std::uint64_t writes_before = s.arm->write_count();
  s.arm->on_write([](const JointMap&) { throw std::runtime_error("servo bus melted"); });
  std::uint32_t seq = 2;
  s.shared->on_frame("op", s.command(seq++, lease, 0.1f), Lane::Unreliable);
  s.manual->advance(0.005);
  ASSERT_NO_THROW(s.tick());
  EXPECT_EQ(describe(s.events()), (std::vector<std::string>{"applied seq=2 ok=false", "safe_state holding robot_fault",
                                                            "joint_write_fault servo bus melted"}));
  EXPECT_EQ(s.arm->write_count(), writes_before + 1);
  {
    auto core = s.shared->core().lock();
    EXPECT_EQ((*core)->state(), SafeState::Holding);
  }
  // Commands keep coming until the next observation (due at 10.1): nothing
  // is written and nothing told again.
  while (s.manual->mono_s() + 0.005 < 10.1) {
    s.shared->on_frame("op", s.command(seq++, lease, 0.1f), Lane::Unreliable);
    s.manual->advance(0.005);
    ASSERT_NO_THROW(s.tick());
    const auto events = describe(s.events());
    EXPECT_EQ(count_kind(events, "joint_write_fault"), 0u);
    EXPECT_EQ(count_kind(events, "applied"), 0u);
  }
  EXPECT_EQ(s.arm->write_count(), writes_before + 1);

  // The bus is back: the observation places the arm and the next command
  // moves it.
  s.arm->on_write(nullptr);
  s.manual->advance(0.01);
  s.tick();
  EXPECT_EQ(count_kind(describe(s.events()), "observed"), 1u);
  s.shared->on_frame("op", s.command(seq++, lease, 0.1f), Lane::Unreliable);
  s.manual->advance(0.005);
  s.tick();
  const auto events = describe(s.events());
  EXPECT_EQ(count_kind(events, "applied"), 1u) << ::testing::PrintToString(events);
  EXPECT_NE(std::find(events.begin(), events.end(), "safe_state active -"), events.end());
  EXPECT_EQ(s.arm->write_count(), writes_before + 2);
}

// Reads that keep failing, whatever way (an error, a reading without a
// joint, a NaN, a throw), stop the writes once the watchdog timeout has
// passed without a usable reading; a usable one lets the arm move again.
TEST(FollowerTick, ReadsFailingForTheWatchdogTimeoutStopTheWrites) {
  FollowerCfg cfg = active_cfg();
  cfg.observation_hz = 1e6;  // a read every period
  Session s(cfg);
  const Lease lease = go_active(s);
  bool throwing = false;
  s.arm->on_call = [&throwing](sim::SimArm::Call call) {
    if (call == sim::SimArm::Call::ReadJoints && throwing) throw std::runtime_error("bus reset");
  };
  const std::function<void()> faults[] = {
      [&] { s.arm->fail_from_now(sim::SimArm::Call::ReadJoints, DriverError::failed("bus timeout")); },
      [&] { s.arm->set_reading(JointMap{{"a", 0.0}, {"c", 0.0}}); },
      [&] { s.arm->set_reading(JointMap{{"a", 0.0}, {"b", std::nan("")}, {"c", 0.0}}); },
      [&] { throwing = true; },
  };
  std::uint32_t seq = 2;
  const double last_usable = s.manual->mono_s();
  std::uint64_t writes_past_timeout = 0;
  std::size_t faults_told = 0;
  std::size_t read_faults = 0;
  for (std::size_t i = 0; s.manual->mono_s() < last_usable + 1.0; ++i) {
    s.arm->clear_script();
    throwing = false;
    faults[i % 4]();
    s.shared->on_frame("op", s.command(seq++, lease, 0.0f), Lane::Unreliable);
    const std::uint64_t before = s.arm->write_count();
    s.manual->advance(0.005);
    const bool past_timeout = s.manual->mono_s() - last_usable > 0.5;
    s.tick();
    const auto events = describe(s.events());
    faults_told += count_kind(events, "robot_fault");
    read_faults += count_kind(events, "joint_read_fault");
    if (past_timeout) writes_past_timeout += s.arm->write_count() - before;
  }
  EXPECT_EQ(faults_told, 1u);
  EXPECT_EQ(writes_past_timeout, 0u);
  EXPECT_EQ(read_faults, s.rt->joint_read_faults());
  {
    auto core = s.shared->core().lock();
    EXPECT_EQ((*core)->state(), SafeState::Holding);
    EXPECT_EQ((*core)->reason(), SafeStateReason::RobotFault);
  }

  // A usable reading, then the next period writes again.
  s.arm->clear_script();
  throwing = false;
  const std::uint64_t before = s.arm->write_count();
  for (int i = 0; i < 2; ++i) {
    s.shared->on_frame("op", s.command(seq++, lease, 0.0f), Lane::Unreliable);
    s.manual->advance(0.005);
    s.tick();
  }
  EXPECT_EQ(s.arm->write_count(), before + 1);
  s.arm->on_call = nullptr;
}

TEST(FollowerTick, ATickBeforeConnectOrAfterDisconnectChangesNothing) {
  Session s;
  s.shared->on_record("anyone", nlohmann::json{{"op", "status"}});
  s.tick();
  s.tick();
  EXPECT_EQ(s.rt->tick_intervals_held(), 0u);
  EXPECT_TRUE(s.room->take().empty());
  EXPECT_TRUE(s.events().empty());
  EXPECT_EQ((*s.rt->runtime_metrics())["queueHeld"], 1);  // not drained
  s.connect();
  s.tick();
  ASSERT_TRUE(s.rt->disconnect());
  (void)s.room->take();
  (void)s.events();
  const std::size_t held = s.rt->tick_intervals_held();
  s.shared->on_record("anyone", nlohmann::json{{"op", "status"}});
  s.tick();
  EXPECT_EQ(s.rt->tick_intervals_held(), held);
  EXPECT_TRUE(s.room->take().empty());
  EXPECT_TRUE(s.events().empty());
}

TEST(FollowerTick, TheAppliedInstantIsReadAfterTheWrite) {
  Session s(active_cfg());
  const Lease lease = go_active(s);
  s.arm->on_write([&](const JointMap&) { s.manual->advance(0.003); });
  s.shared->on_frame("op", s.command(2, lease, 0.1f), Lane::Unreliable);
  const double tick_at = s.manual->mono_s();
  s.tick();
  bool seen = false;
  for (const RuntimeEvent& e : s.events()) {
    const auto* c = e.get<FollowerEvent>();
    if (c == nullptr) continue;
    if (const auto* a = c->get<FollowerEvent::Applied>()) {
      EXPECT_DOUBLE_EQ(a->record->applied_mono, tick_at + 0.003);
      EXPECT_TRUE(a->record->write_ok);
      seen = true;
    }
  }
  EXPECT_TRUE(seen);
}

// The record of the period's write, from its Applied event.
std::shared_ptr<const control::Applied> applied_of(const std::vector<RuntimeEvent>& events) {
  for (const RuntimeEvent& e : events) {
    const auto* c = e.get<FollowerEvent>();
    if (c == nullptr) continue;
    if (const auto* a = c->get<FollowerEvent::Applied>()) return a->record;
  }
  return nullptr;
}

nlohmann::json release_of(Lease lease) { return {{"op", "release"}, {"lease", control::lease_text(lease)}}; }

// Each of `first`, `then` is among the events told, the first event that
// starts with `first` before the first that starts with `then`.
void expect_told_before(const std::vector<std::string>& told, std::string_view first, std::string_view then) {
  const auto at = [&](std::string_view prefix) {
    return std::find_if(told.begin(), told.end(), [&](const std::string& e) { return e.starts_with(prefix); });
  };
  ASSERT_NE(at(first), told.end()) << first << " in " << ::testing::PrintToString(told);
  ASSERT_NE(at(then), told.end()) << then << " in " << ::testing::PrintToString(told);
  EXPECT_LT(at(first), at(then)) << ::testing::PrintToString(told);
}

// A release that reaches the robot while its write is on the bus. From
// another thread it waits until the write is recorded under the lease it
// went out under; from the writing thread itself (a host write callback
// that makes the operator let go over the in-process room) it is taken at
// once, without waiting for itself. Either way the record says what was
// written and what was asked for, and nothing is written after it.
TEST(FollowerTick, AReleaseDuringTheWriteFollowsTheWriteAndItsRecord) {
  for (const bool other_thread : {false, true}) {
    SCOPED_TRACE(other_thread ? "another thread" : "the writing thread");
    FollowerCfg cfg = active_cfg();
    cfg.safety.slew = protocol::Slew::uniform(0.05);
    Session s(cfg);
    const Lease lease = go_active(s);
    std::atomic<bool> released{false};
    std::optional<bool> taken_during_write;
    std::jthread releaser;
    bool once = true;
    s.arm->on_write([&](const JointMap&) {
      if (!std::exchange(once, false)) return;
      if (!other_thread) {
        s.shared->on_control("op", release_of(lease));
        return;
      }
      releaser = std::jthread([&] {
        s.shared->on_control("op", release_of(lease));
        released = true;
      });
      // Long enough for the release to be taken, were it not held back.
      (void)testsupport::wait_until([&] { return released.load(); }, std::chrono::milliseconds(100));
      taken_during_write = !s.rt->lease_holder().value().has_value();
    });
    s.shared->on_frame("op", s.command(2, lease, 0.2f), Lane::Unreliable);
    const std::uint64_t writes = s.arm->write_count();
    s.tick();
    if (releaser.joinable()) releaser.join();
    EXPECT_EQ(taken_during_write, other_thread ? std::optional(false) : std::nullopt);
    EXPECT_FALSE(s.rt->lease_holder().value().has_value());
    const auto record = applied_of(s.events());
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->write_ok);
    EXPECT_EQ(record->target, (JointMap{{"a", 0.05}, {"b", 0.05}, {"c", 0.05}}));
    EXPECT_EQ(record->requested, (JointMap{{"a", 0.2f}, {"b", 0.2f}, {"c", 0.2f}}));
    EXPECT_EQ(s.arm->write_count(), writes + 1);
    // The next period holds: no write.
    s.manual->advance(0.005);
    s.tick();
    EXPECT_FALSE(applied_of(s.events()));
    EXPECT_EQ(s.arm->write_count(), writes + 1);
    s.arm->on_write(nullptr);
  }
}

// Another thread may hand the core a grant after the tick's first look at
// the queue and before its period, which then writes under that lease (here
// a host RPC handler run by the tick makes the claim, as a claim over the
// in-process room would arrive): the host hears of the grant before it
// hears of the write, never after.
TEST(FollowerTick, AGrantTakenJustBeforeThePeriodIsToldBeforeTheWriteItAllows) {
  Session s(active_cfg());
  const Lease lease = go_active(s);
  s.rt->register_rpc("reclaim", [&](std::string_view, const util::json::Map&) -> protocol::RpcOutcome {
    s.shared->on_control("op2", nlohmann::json{{"op", "claim"}});
    Lease granted = 0;
    {
      auto core = s.shared->core().lock();
      granted = (*core)->lease().value_or(0);
    }
    s.shared->on_frame("op2", s.command(2, granted), Lane::Unreliable);
    return util::json::Map::object();
  });
  s.shared->on_control("op", nlohmann::json{{"op", "rpc"}, {"id", 1}, {"method", "reclaim"}, {"payload", nlohmann::json::object()}});
  s.shared->on_control("op", release_of(lease));
  const std::uint64_t writes = s.arm->write_count();
  s.manual->advance(0.005);
  s.tick();
  ASSERT_EQ(s.arm->write_count(), writes + 1) << "the period wrote under the new lease: " << ::testing::PrintToString(describe(s.events()));
  const auto told = describe(s.events());
  expect_told_before(told, "granted op2", "applied");
  expect_told_before(told, "released", "granted op2");
}

// The host's own calls on the core between ticks hand over first what other
// threads did to it before: an e-stop after a release already taken lists
// the release first, as the core took them.
TEST(FollowerTick, AHostCallBetweenTicksTellsWhatCameBeforeItFirst) {
  Session s(active_cfg());
  const Lease lease = go_active(s);
  s.shared->on_control("op", release_of(lease));
  ASSERT_TRUE(s.rt->estop("host"));
  expect_told_before(describe(s.events()), "released released", "safe_state estopped");
  // Told once: the next tick does not list the release again.
  s.manual->advance(0.005);
  s.tick();
  for (const std::string& e : describe(s.events())) EXPECT_FALSE(e.starts_with("released")) << e;
}

TEST(FollowerTick, TheIntervalRingKeepsTheNewest4096) {
  Session s;
  s.connect();
  for (int i = 0; i < 5000; ++i) {
    s.manual->advance(0.0001);  // never a summary's second
    s.tick();
  }
  EXPECT_EQ(s.rt->tick_intervals_held(), 4096u);
}

TEST(FollowerTick, EventsTakenIntoAKeptVectorKeepBothCapacities) {
  Session s;
  s.connect();
  std::vector<RuntimeEvent> kept;
  s.rt->take_events_into(kept);
  s.rt->take_events_into(kept);
  EXPECT_GE(kept.capacity(), follower::kEventsMax);
  EXPECT_GE(s.rt->events().capacity(), follower::kEventsMax);
}

// The whole observable session as text: every send and publish in order.
std::vector<std::string> scripted_session() {
  FollowerCfg cfg = active_cfg();
  cfg.observation_hz = 50;
  cfg.stats_hz = 2;
  cfg.announce_hz = 1;
  Session s(cfg);
  {
    auto core = s.shared->core().lock();
    (*core)->set_lease_seed(7);
  }
  set_episode_seed(*s.rt, 9);
  s.connect();
  const Lease lease = s.claim("op");
  std::vector<std::string> out;
  for (std::uint32_t i = 1; i <= 400; ++i) {
    if (i % 2 == 0) s.shared->on_frame("op", s.command(i, lease, 0.001f * static_cast<float>(i)), Lane::Unreliable);
    if (i == 200) s.shared->on_link(0, "meeting_left");
    if (i == 201) s.shared->on_link(1, "joined");
    s.tick();
    s.manual->advance(0.005);
    s.manual->set_wall(kSessionWall0 + s.manual->mono_s() * 1000.0);
  }
  for (const RoomEntry& e : s.room->take()) out.push_back(e.where + "|" + e.bytes + "|" + e.message.dump());
  return out;
}

TEST(FollowerTick, AScriptedSessionWithoutCamerasSendsTheSameBytesEveryRun) {
  const auto first = scripted_session();
  EXPECT_GT(first.size(), 200u);
  EXPECT_EQ(scripted_session(), first);
}

TEST(FollowerTick, RunPacesOnTheMachineClockWithoutCatchingUp) {
  {
    Session s;
    s.connect();
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(s.rt->run(200, 100));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(took, 0.49);
    EXPECT_LT(took, 3.0);  // a loaded machine stretches it, never by this much
    EXPECT_EQ(s.rt->tick_intervals_held(), 99u);
  }
  // One write that takes 100 ms: the periods after it keep their length.
  Session s(active_cfg());
  (void)go_active(s);
  int writes = 0;
  s.arm->on_write([&](const JointMap&) {
    if (++writes == 3) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.rt->run(100, 20));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(writes, 3);
  EXPECT_GE(took, 0.27);  // caught up it would be about 0.2 s
}

TEST(FollowerTick, RecordedI420FramesAreTheSameJpegFilesAsEncodedInPlace) {
  TempDir dir;
  FollowerCfg cfg = Session::quiet_cfg();
  cfg.cameras = {CameraSpec{"wrist", 64, 48, 30}, CameraSpec{"front", 32, 16, 30}};
  cfg.observation_hz = 1e6;
  Session s(cfg);
  open_recording(s, dir.path);
  s.connect();
  ASSERT_TRUE(s.rt->start_episode("pick"));
  const std::string episode = *s.rt->recorder()->episode_id();
  std::map<std::string, std::vector<std::vector<std::uint8_t>>> expected;
  for (std::uint64_t n = 0; n < 4; ++n) {
    for (const CameraSpec& c : cfg.cameras) {
      auto px = follower::camera::test_pattern(c.width, c.height, n + (c.label == "front" ? 100 : 0));
      ASSERT_TRUE(px);
      expected[c.label].push_back(*image::i420_to_jpeg(*px->bytes, c.width, c.height, cfg.jpeg_quality));
      ASSERT_TRUE(s.rt->bank()->push(c.label, *px, n * 1000));
    }
    s.manual->advance(0.005);
    s.tick();
  }
  // A frame whose bytes do not fit its size is skipped and counted.
  ASSERT_TRUE(s.rt->bank()->push("front", image::FramePixels::i420(std::make_shared<std::vector<std::uint8_t>>(10), 32, 16), 9000));
  s.manual->advance(0.005);
  s.tick();
  EXPECT_EQ(s.rt->image_faults(), 1u);
  ASSERT_TRUE(s.rt->disconnect());  // closes the recording: everything queued is written
  for (const auto& [label, jpegs] : expected) {
    for (std::size_t i = 0; i < jpegs.size(); ++i) {
      const auto path = dir.path / "s1" / "episodes" / episode / ("cam_" + label) /
                        fmt::format("{:08}.jpg", i + 1);
      std::ifstream in(path, std::ios::binary);
      ASSERT_TRUE(in) << path;
      const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(bytes, jpegs[i]) << path;
    }
  }
}

// An operator's start that the robot cannot turn into an episode is answered:
// the robot's host gets the refusal with its reason, the room gets the
// refusal in the cloud gate's words with the reason beside them, and no
// episode start goes out.
TEST(FollowerTick, AnEpisodeRequestTheRobotCannotOpenIsRefusedAloud) {
  struct Case {
    const char* name;
    bool recording;        // a local recording is open
    bool episodes_blocked;  // ... but cannot make an episode folder
    std::string why;
  };
  const Case cases[] = {
      {"no local recording", false, false, "no local recording is open"},
      {"a recording that cannot open the episode", true, true, "the local recording could not open the episode: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Session s;
    if (c.recording) open_recording(s, dir.path);
    if (c.episodes_blocked) {
      std::filesystem::remove_all(dir.path / "s1" / "episodes");
      std::ofstream(dir.path / "s1" / "episodes") << "in the way";
    }
    s.connect();
    s.tick();
    (void)s.events();
    (void)s.room->take();

    s.shared->on_record("op", nlohmann::json{{"op", "ep_req"}, {"action", "start"}, {"task", "pick"}});
    s.tick();
    std::vector<RuntimeEvent::EpisodeRefused> refused;
    for (const RuntimeEvent& e : s.events()) {
      EXPECT_EQ(e.get<RuntimeEvent::Episode>(), nullptr);
      if (const auto* r = e.get<RuntimeEvent::EpisodeRefused>()) refused.push_back(*r);
    }
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].state, CloudRecordingState::Idle);
    ASSERT_TRUE(refused[0].why);
    EXPECT_EQ(refused[0].why->substr(0, c.why.size()), c.why);

    std::vector<nlohmann::json> answers;
    for (const RoomEntry& e : s.room->take()) {
      if (e.where != "rec") continue;
      EXPECT_NE(e.message.value("kind", ""), "episode_start");
      if (e.message.value("kind", "") == "episode_refused") answers.push_back(e.message);
    }
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["op"], "ev");
    EXPECT_EQ(answers[0]["state"], "idle");
    EXPECT_EQ(answers[0]["task"], "pick");
    EXPECT_EQ(answers[0]["why"], *refused[0].why);
  }
}

}  // namespace
}  // namespace teleop::testing
