// Connect, the camera threads and disconnect of the follower runtime.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <thread>
#include <tuple>
#include <utility>

#include "follower/camera_threads.hpp"
#include "follower/runtime_fixture.hpp"
#include "image/image.hpp"
#include "follower/session_fixture.hpp"
#include "support/wait.hpp"
#include "util/thread.hpp"

namespace teleop::testing {

using control::FollowerCfg;
using follower::CameraSource;
using follower::CameraSpec;
using follower::DriverError;
using follower::TestPatternSource;
using protocol::FailsafeAction;
using protocol::JointMap;
using protocol::RobotDescriptor;
using protocol::SafeState;
using protocol::SafetyConfig;
using session_dir::RecorderCfg;
using session_dir::SessionRecorder;
using transport::TransportError;
namespace {

using follower::FollowerCfg;
using follower::RuntimeError;

JointMap seven_pose() {
  JointMap m;
  const RobotDescriptor arm = sim::seven_joint_arm();  // the names point into it
  for (std::string_view n : arm.joint_names()) m[std::string(n)] = 0.1;
  return m;
}

FollowerCfg two_cameras() {
  FollowerCfg cfg = Session::quiet_cfg();
  cfg.cameras = {CameraSpec{"wrist", 320, 240, 30}, CameraSpec{"front", 640, 480, 15}};
  return cfg;
}

// The last state frame the room carried, decoded; none when none went out.
std::optional<protocol::wire::StateFrame> last_state_frame(Session& s) {
  std::optional<protocol::wire::StateFrame> state;
  auto core = s.shared->core().lock();
  if (!core) return state;
  for (const RoomEntry& e : s.room->take()) {
    if (e.where != "Unreliable" && e.where != "Reliable") continue;
    auto frame = protocol::wire::decode((*core)->wire_schema(), e.bytes);
    if (!frame) continue;
    if (const auto* f = std::get_if<protocol::wire::StateFrame>(&*frame)) state = *f;
  }
  return state;
}

// The session and wall epochs of the last announce the room carried; -1
// for each when none went out.
std::pair<double, double> announced_epochs(Session& s) {
  std::pair<double, double> epochs{-1.0, -1.0};
  for (const RoomEntry& e : s.room->take()) {
    if (e.where != "Reliable" || e.bytes.empty() || e.bytes[0] != 4) continue;
    auto body = nlohmann::json::parse(e.bytes.substr(1));
    epochs = {body["vepoch"].get<double>(), body["vepoch_wall"].get<double>()};
  }
  return epochs;
}

// A follower built on a manual clock reading `start_mono` and `wall0`,
// connected `connect_after` seconds later, observing every tick; with the
// epochs its connect announced.
struct ClockedSession {
  std::shared_ptr<ManualClock> clock;
  std::unique_ptr<Session> s;
  double vepoch = -1.0;
  double vepoch_wall = -1.0;
};
ClockedSession connected_on_manual_clock(FollowerCfg cfg, double start_mono, double wall0, double connect_after) {
  cfg.observation_hz = 1e6;
  ClockedSession out;
  out.clock = std::make_shared<ManualClock>(start_mono, wall0);
  out.s = std::make_unique<Session>(cfg, out.clock);
  out.clock->advance(connect_after);
  out.s->connect();
  std::tie(out.vepoch, out.vepoch_wall) = announced_epochs(*out.s);
  return out;
}

TEST(FollowerConnect, EachFailingStepStopsConnectWithItsText) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    std::function<void(Session&)> arrange;
    std::string text;
  };
  auto reading = [](std::function<void(JointMap&)> edit) {
    return [edit](Session& s) {
      JointMap m = seven_pose();
      edit(m);
      s.arm->set_reading(m);
    };
  };
  const std::vector<Case> cases{
      {"driver connect", [](Session& s) { s.arm->fail_from_now(sim::SimArm::Call::Connect, DriverError::failed("bus down")); },
       "arm driver: bus down"},
      {"driver read",
       [](Session& s) { s.arm->fail_from_now(sim::SimArm::Call::ReadJoints, DriverError::unsupported("read_joints")); },
       "arm driver: unsupported: read_joints"},
      {"elbow missing", reading([](JointMap& m) { m.erase("elbow"); }), "joint read: missing joints: elbow"},
      {"two missing", reading([](JointMap& m) { m.erase("gripper"), m.erase("shoulder_pan"); }),
       "joint read: missing joints: shoulder_pan, gripper"},
      {"NaN wrist", reading([nan](JointMap& m) { m["wrist_2"] = nan; }), "joint read: non-finite joint wrist_2: NaN"},
      {"inf", reading([inf](JointMap& m) { m["wrist_3"] = inf, m["wrist_1"] = 1.0; }),
       "joint read: non-finite joint wrist_3: inf"},
      {"-inf before a later NaN", reading([=](JointMap& m) { m["elbow"] = -inf, m["wrist_1"] = nan; }),
       "joint read: non-finite joint elbow: -inf"},
      {"refused camera", [](Session& s) { s.room->refuse_cameras = {"front"}; }, "transport: camera refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(two_cameras(), nullptr, sim::seven_joint_arm(), seven_pose());
    c.arrange(s);
    auto r = s.rt->connect();
    ASSERT_FALSE(r);
    EXPECT_EQ(follower::message(r.error()), c.text);
    EXPECT_FALSE(s.rt->connected());
    // Nothing after the failing step ran: no announce, no watchdog.
    EXPECT_TRUE(kinds_on(s.room->peek(), "Reliable").empty());
    EXPECT_EQ(thread_names().count("teleop-stall"), 0u);
    // What ran stays done: the sink is attached.
    EXPECT_EQ(s.room->attaches, 1);
  }
}

TEST(FollowerConnect, PublishesSeedsAnnouncesAndWatchesOnceAndASecondConnectDoesNothing) {
  FollowerCfg cfg = two_cameras();
  cfg.video_bitrate = 1'000'000;
  Session s(cfg);
  s.room->refuse_bitrate = {"wrist"};
  LogCapture logs;
  s.connect();
  EXPECT_TRUE(s.rt->connected());
  const auto log = s.room->take();
  // Cameras in declared order, pins in label order, then the announce.
  // The core's first safe state goes out on the record topic and as an
  // Event frame.
  EXPECT_EQ(wheres(log), (std::vector<std::string>{"camera:wrist", "camera:front", "bitrate:front", "bitrate:wrist",
                                                   "rec", "Reliable", "Reliable"}));
  EXPECT_EQ(kinds_on(log, "Reliable"), (std::vector<int>{5, 4}));
  EXPECT_EQ(threads_named("teleop-stall", 1), 1u);
  const auto lines = logs.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("camera \"wrist\": the video bitrate limit could not be applied, so it streams at the "
                          "default quality"),
            std::string::npos);
  auto cams = s.rt->pinned_bitrates(kSessionWall0);
  ASSERT_TRUE(cams);
  for (const util::json::Map& c : *cams) {
    SCOPED_TRACE(c.dump());
    EXPECT_EQ(c.contains("pinnedKbps"), c["label"] == "front");
  }
  {
    auto core = s.shared->core().lock();
    EXPECT_EQ((*core)->state(), SafeState::Holding);
    EXPECT_EQ((*core)->cameras(), (std::vector<std::string>{"wrist", "front"}));
  }
  EXPECT_EQ(kinds(s.events()), (std::vector<std::string>{"safe_state", "ready"}));

  ASSERT_TRUE(s.rt->connect());
  EXPECT_EQ(s.arm->count(sim::SimArm::Call::Connect), 1u);
  EXPECT_TRUE(s.room->take().empty());
  EXPECT_EQ(threads_named("teleop-stall", 1), 1u);  // it names itself as it starts
  ASSERT_TRUE(s.rt->disconnect());
  // A joined thread can stay listed for a moment while the kernel reaps it.
  EXPECT_EQ(threads_named("teleop-stall", 0), 0u);
}

TEST(FollowerConnect, CameraThreadsForDeclaredSourcesAndEveryPublishedCamera) {
  Session s(two_cameras());
  s.connect();
  LogCapture logs;
  std::vector<std::shared_ptr<CameraSource>> sources{
      std::make_shared<TestPatternSource>("wrist", 32, 24, 30, s.clock),
      std::make_shared<TestPatternSource>("rear", 32, 24, 30, s.clock)};
  s.rt->start_cameras(std::move(sources));
  const auto lines = logs.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("camera \"rear\" is not in this robot's camera list, so it will not be sent"),
            std::string::npos);
  EXPECT_EQ(threads_named("teleop-cam-wris", 1), 1u);  // the OS keeps 15 bytes
  // "front" has no source and still gets its publisher.
  EXPECT_EQ(threads_named("teleop-pub-wris", 1), 1u);
  EXPECT_EQ(threads_named("teleop-pub-fron", 1), 1u);
  EXPECT_EQ(thread_names().count("teleop-cam-rear"), 0u);
  ASSERT_TRUE(s.rt->disconnect());
  for (const char* n : {"teleop-cam-wris", "teleop-pub-wris", "teleop-pub-fron"}) EXPECT_EQ(threads_named(n, 0), 0u) << n;
}

TEST(FollowerConnect, DisconnectStopsRecordingLeavesAndDisconnectsTheArmOnceEvenBeforeConnect) {
  TempDir dir;
  Session s;
  open_recording(s, dir.path);
  ASSERT_TRUE(s.rt->start_episode("pick"));
  ASSERT_TRUE(s.rt->disconnect());
  EXPECT_FALSE(s.rt->recorder());
  EXPECT_EQ(wheres(s.room->take()).back(), "leave");
  EXPECT_EQ(s.arm->count(sim::SimArm::Call::Disconnect), 1u);
  EXPECT_TRUE(std::filesystem::exists(dir.path / "s1" / "episodes"));
  ASSERT_TRUE(s.rt->disconnect());
  EXPECT_TRUE(s.room->take().empty());
  EXPECT_EQ(s.arm->count(sim::SimArm::Call::Disconnect), 1u);
  // A disconnected runtime never comes back.
  EXPECT_FALSE(s.rt->connect());
}

struct SpawnFault {
  explicit SpawnFault(std::string prefix) {
    util::set_spawn_fault_for_test(
        [prefix = std::move(prefix)](const std::string& name) { return name.rfind(prefix, 0) == 0 ? EAGAIN : 0; });
  }
  ~SpawnFault() { util::set_spawn_fault_for_test(nullptr); }
};

TEST(FollowerConnect, AWatchdogThatCannotStartFailsConnectAndACameraThreadThatCannotIsLogged) {
  {
    Session s;
    SpawnFault fault("teleop-stall");
    auto r = s.rt->connect();
    ASSERT_FALSE(r);
    const auto* e = std::get_if<RuntimeError>(&r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind(), RuntimeError::Kind::Thread);
    EXPECT_EQ(e->message(), "failed to spawn thread teleop-stall: " + std::string(std::strerror(EAGAIN)));
    EXPECT_FALSE(s.rt->connected());
  }
  Session s(two_cameras());
  s.connect();
  LogCapture logs;
  {
    SpawnFault fault("teleop-pub-front");
    s.rt->start_cameras({});
  }
  const auto lines = logs.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("camera \"front\" will not be sent: failed to spawn thread teleop-pub-front"),
            std::string::npos);
  EXPECT_EQ(threads_named("teleop-pub-wris", 1), 1u);
}

// A recorder orders the robot's events against its rows by comparing "s"
// with the state frames' capture instants. A host that takes its time
// between building the runtime and connecting it must not put the two
// clocks apart: held behind an event whose time the rows had not reached, a
// whole episode landed empty.
TEST(FollowerConnect, EventTimesAndStateFramesCountFromOneOrigin) {
  TempDir dir;
  FollowerCfg cfg = Session::quiet_cfg();
  cfg.observation_hz = 4;
  Session s(cfg);
  open_recording(s, dir.path);
  s.manual->advance(5.0);
  s.connect();
  s.manual->advance(0.25);
  s.tick();
  ASSERT_TRUE(s.rt->start_episode("pick"));
  s.manual->advance(0.5);
  s.tick();
  ASSERT_TRUE(s.rt->end_episode(true));

  std::vector<double> state_times;
  std::map<std::string, double> event_times;
  auto core = s.shared->core().lock();
  for (const RoomEntry& e : s.room->take()) {
    if (e.where == "rec" && e.message.contains("s")) event_times[e.message["kind"]] = e.message["s"];
    if (e.where != "Unreliable" && e.where != "Reliable") continue;
    auto frame = protocol::wire::decode((*core)->wire_schema(), e.bytes);
    if (!frame) continue;
    if (const auto* state = std::get_if<protocol::wire::StateFrame>(&*frame)) {
      state_times.push_back(static_cast<double>(state->t_capture_us) / 1e6);
    }
  }
  EXPECT_EQ(state_times, (std::vector<double>{0.25, 0.75}));
  EXPECT_EQ(event_times, (std::map<std::string, double>{{"safe_state", 0.0}, {"episode_start", 0.25},
                                                        {"episode_end", 0.75}}));
}

// A host clock that moves only when its host ticks stands still through
// connect, while publishing the cameras takes wall time (tens of
// milliseconds in a hosted room, seconds on a loaded machine). The wall
// capture instants the cameras send and the epoch the robot announces must
// still come from one pairing of the two clocks: from two, every receiver
// placed each frame that much earlier than the joints read with it, and a
// recorder's rows went without their frames.
TEST(FollowerConnect, AFrameLandsWithTheJointsOfItsInstantHoweverLongPublishingTook) {
  FollowerCfg cfg = Session::quiet_cfg();
  cfg.cameras = {CameraSpec{"wrist", 32, 24, 30}, CameraSpec{"front", 32, 24, 30}};
  cfg.observation_hz = 1e6;  // every tick observes
  Session s(cfg);
  s.room->on_camera_published = [&](std::string_view) { s.manual->set_wall(s.manual->wall_ms() + 80.0); };
  s.connect();
  ASSERT_EQ(s.manual->wall_ms(), kSessionWall0 + 160.0);  // both cameras took their time

  const auto [vepoch, vepoch_wall] = announced_epochs(s);
  ASSERT_EQ(vepoch, s.manual->mono_s());  // the announce went out, stamped at connect

  // The host's next instant: the arm is read and each camera captures there.
  s.manual->advance(0.5);
  const auto since_origin = static_cast<std::uint64_t>(std::llround((s.manual->mono_s() - s.rt->start_mono_s()) * 1e6));
  for (const CameraSpec& c : cfg.cameras) {
    auto px = follower::camera::test_pattern(c.width, c.height, 0);
    ASSERT_TRUE(px);
    ASSERT_TRUE(s.rt->bank()->push(c.label, *px, since_origin));
  }
  s.tick();
  const std::optional<protocol::wire::StateFrame> state = last_state_frame(s);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->t_capture_us, 500'000u);
  ASSERT_TRUE(state->cameras);
  ASSERT_EQ(state->cameras->size(), 2u);
  for (const protocol::wire::CameraStamp& c : *state->cameras) EXPECT_EQ(c.capture_us, 500'000u);

  // What a receiver makes of each sent frame: its wall capture instant
  // against the announced epoch, in microseconds of the robot's session.
  s.rt->start_cameras({});
  for (const CameraSpec& c : cfg.cameras) {
    SCOPED_TRACE(c.label);
    const auto sink = s.room->sinks.at(c.label).back();
    ASSERT_TRUE(testsupport::wait_until([&] { return sink->pushed.load() > 0; }, std::chrono::seconds(20)));
    const transport::PublishFrame sent = sink->frames().front();
    EXPECT_EQ(sent.frame_id, 1u);
    const std::uint64_t secs = sent.capture_ntp >> 32;
    const std::uint64_t frac = sent.capture_ntp & 0xffff'ffffu;
    const std::int64_t wall_us = static_cast<std::int64_t>((secs - 2'208'988'800u) * 1'000'000u +
                                                           ((frac * 1'000'000u + (1u << 31)) >> 32));
    EXPECT_EQ(wall_us - static_cast<std::int64_t>(std::trunc(vepoch_wall * 1000.0)),
              static_cast<std::int64_t>(state->t_capture_us));
  }
}

// A camera captures a whole number of microseconds after the bank's origin.
// A peer rebuilds the capture's instants from the state frame's stamp and
// the announced epoch, by the sums vepoch + us / 1e6 and vepoch_wall +
// us / 1000; the robot's own copy must be the very same doubles, whatever
// the clock read at construction and at connect (a machine clock reads
// nanoseconds). From a truncated stamp the peers' copies came out a
// microsecond early.
TEST(FollowerConnect, APeerRebuildsTheRobotsCaptureInstantsToTheBit) {
  struct Case {
    const char* name;
    double start_mono;    // the clock at construction
    double wall0;         // the wall clock then
    double connect_after; // seconds from construction to connect
  };
  const Case cases[] = {
      {"connect at construction", 0.01, kSessionWall0, 0.0},
      {"nanosecond clock", 0.0123456789, kSessionWall0 + 0.3337, 0.0500001234},
      {"whole microseconds", 10.0, kSessionWall0 + 0.9999, 0.068},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FollowerCfg cfg = Session::quiet_cfg();
    cfg.cameras = {CameraSpec{"wrist", 32, 24, 30}};
    ClockedSession cs = connected_on_manual_clock(cfg, c.start_mono, c.wall0, c.connect_after);
    Session& s = *cs.s;
    const std::shared_ptr<ManualClock>& clock = cs.clock;
    const double vepoch = cs.vepoch;
    const double vepoch_wall = cs.vepoch_wall;
    ASSERT_GE(vepoch, c.start_mono);
    // The epoch is as many whole microseconds after the bank's origin on the
    // wall clock as on the session clock: a frame's NTP stamp less the epoch
    // is its state frame stamp.
    EXPECT_EQ(static_cast<std::int64_t>(std::trunc(vepoch_wall * 1000.0)) -
                  static_cast<std::int64_t>(std::trunc(c.wall0 * 1000.0)),
              std::llround((vepoch - c.start_mono) * 1e6));

    auto px = follower::camera::test_pattern(32, 24, 0);
    ASSERT_TRUE(px);
    std::size_t checked = 0;
    for (int i = 0; i < 300; ++i) {
      clock->advance(0.000997);
      // Captured a few microseconds ago, on the bank's timeline.
      const auto captured_us = static_cast<std::uint64_t>(std::floor((clock->mono_s() - c.start_mono) * 1e6)) - 3 -
                               static_cast<std::uint64_t>(i % 7);
      ASSERT_TRUE(s.rt->bank()->push("wrist", *px, captured_us));
      s.tick();
      const std::optional<protocol::wire::StateFrame> state = last_state_frame(s);
      auto core = s.shared->core().lock();
      ASSERT_TRUE(core);
      ASSERT_TRUE(state);
      ASSERT_TRUE(state->cameras);
      ASSERT_EQ(state->cameras->size(), 1u);
      const control::ObservationHeader* h = (*core)->latest_header();
      ASSERT_NE(h, nullptr);
      const std::uint64_t us = state->cameras->front().capture_us;
      SCOPED_TRACE(captured_us);
      EXPECT_EQ(vepoch + static_cast<double>(us) / 1e6, h->capture_mono);
      EXPECT_EQ(vepoch_wall + static_cast<double>(us) / 1000.0, h->capture_ts);
      // Still the instant the bank holds.
      EXPECT_NEAR(h->capture_mono, c.start_mono + static_cast<double>(captured_us) / 1e6, 1e-9);
      EXPECT_NEAR(h->capture_ts, c.wall0 + static_cast<double>(captured_us) / 1000.0, 1e-3);
      ++checked;
      if (HasFailure()) break;
    }
    EXPECT_EQ(checked, 300u);
  }
}

// With no camera frame to observe (no camera at all, or one that has not
// captured yet) the capture is the reading, read on a clock of nanoseconds.
// A peer has only the state frame's whole microseconds for it and adds them
// to the announced epochs; the robot's own copy must be those doubles, never
// after the reading and less than a microsecond before it. With the
// clock's own readings in the robot's rows and a truncated stamp, a
// recorder's copy of a cameraless robot's rows ran a microsecond low in
// many of them.
TEST(FollowerConnect, APeerRebuildsACameralessRobotsReadingInstantsToTheBit) {
  struct Case {
    const char* name;
    double start_mono;     // the clock at construction
    double wall0;          // the wall clock then
    double connect_after;  // seconds from construction to connect
    bool camera;           // one declared, never capturing
  };
  const Case cases[] = {
      {"connect at construction", 0.01, kSessionWall0, 0.0, false},
      {"nanosecond clock", 0.0123456789, kSessionWall0 + 0.3337, 0.0500001234, false},
      {"whole microseconds", 10.0, kSessionWall0 + 0.9999, 0.068, false},
      {"a machine up for a day", 86400.123456789, kSessionWall0 + 0.0001, 1.0000007, false},
      {"a camera yet to capture", 0.0123456789, kSessionWall0 + 0.3337, 0.0500001234, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FollowerCfg cfg = Session::quiet_cfg();
    if (c.camera) cfg.cameras = {CameraSpec{"wrist", 32, 24, 30}};
    ClockedSession cs = connected_on_manual_clock(cfg, c.start_mono, c.wall0, c.connect_after);
    Session& s = *cs.s;
    const std::shared_ptr<ManualClock>& clock = cs.clock;
    const double vepoch = cs.vepoch;
    const double vepoch_wall = cs.vepoch_wall;
    ASSERT_GE(vepoch, c.start_mono);
    std::size_t checked = 0;
    for (int i = 0; i < 300; ++i) {
      // Periods of a nanosecond clock, off the microsecond grid by varying amounts.
      clock->advance(0.000997 + 1.37e-7 * static_cast<double>(i % 7));
      s.tick();
      const std::optional<protocol::wire::StateFrame> state = last_state_frame(s);
      auto core = s.shared->core().lock();
      ASSERT_TRUE(core);
      ASSERT_TRUE(state);
      ASSERT_TRUE(!state->cameras || state->cameras->empty());
      const control::ObservationHeader* h = (*core)->latest_header();
      ASSERT_NE(h, nullptr);
      const std::uint64_t us = state->t_capture_us;
      const double read_at = clock->mono_s();
      SCOPED_TRACE(read_at);
      EXPECT_EQ(h->t_capture_us, us);
      EXPECT_EQ(vepoch + static_cast<double>(us) / 1e6, h->capture_mono);
      EXPECT_EQ(vepoch_wall + static_cast<double>(us) / 1000.0, h->capture_ts)
          << fmt::format("{} against {}", vepoch_wall + static_cast<double>(us) / 1000.0, h->capture_ts);
      EXPECT_LE(h->capture_mono, read_at);
      EXPECT_LT(read_at - h->capture_mono, 1e-6);
      ++checked;
      if (HasFailure()) break;
    }
    EXPECT_EQ(checked, 300u);
  }
}

TEST(FollowerConnect, ARuntimeDestroyedWhileConnectedDisconnectsItself) {
  TempDir dir;
  FollowerCfg cfg = two_cameras();
  cfg.torque_control = true;
  cfg.safety.on_starvation = FailsafeAction::TorqueOff;
  cfg.stall_period_s = 0.005;
  cfg.safety.watchdog_timeout_s = 0.02;
  auto clock = std::make_shared<util::SystemClock>();
  Session s(cfg, clock);
  open_recording(s, dir.path);
  s.connect();
  ASSERT_TRUE(s.rt->start_episode("pick"));
  s.rt->start_cameras({std::make_shared<TestPatternSource>("wrist", 32, 24, 30, s.clock),
                       std::make_shared<TestPatternSource>("front", 32, 24, 30, s.clock)});
  for (int i = 0; i < 5; ++i) {
    s.tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the watchdog holds and cuts meanwhile
  s.rt.reset();
  for (const char* n : {"teleop-stall", "teleop-cam-wris", "teleop-pub-wris", "teleop-cam-fron", "teleop-pub-fron",
                        "teleop-recorder"}) {
    EXPECT_EQ(threads_named(n, 0), 0u) << n;
  }
  EXPECT_EQ(wheres(s.room->take()).back(), "leave");
  EXPECT_EQ(s.arm->count(sim::SimArm::Call::Disconnect), 1u);
  EXPECT_TRUE(std::filesystem::exists(dir.path / "s1" / "episodes"));
  // The episode was closed with its summary.
  bool summary = false;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path)) {
    summary = summary || e.path().filename() == "episode.json";
  }
  EXPECT_TRUE(summary);
}

// Two synthetic cameras of one size once drew the same picture in every
// frame, so a dataset held byte-identical files under both labels. Each
// declared camera now has its own colour, numbered by the declared order
// (not the order the sources are handed in), and keeps it in its JPEGs.
TEST(FollowerCameras, TwoSyntheticCamerasOfOneSizeRecordPicturesOfTheirOwn) {
  TempDir dir;
  FollowerCfg cfg = Session::quiet_cfg();
  cfg.cameras = {CameraSpec{"front", 32, 24, 30}, CameraSpec{"wrist", 32, 24, 30}};
  cfg.observation_hz = 100;
  Session s(cfg, std::make_shared<util::SystemClock>());
  open_recording(s, dir.path);
  s.connect();
  ASSERT_TRUE(s.rt->start_episode("look"));
  s.rt->start_cameras({std::make_shared<TestPatternSource>("wrist", 32, 24, 30, s.clock),
                       std::make_shared<TestPatternSource>("front", 32, 24, 30, s.clock)});
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       s.rt->recorder()->counts().at("images") < 8 && std::chrono::steady_clock::now() < until;) {
    s.tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(s.rt->end_episode(true));
  ASSERT_TRUE(s.rt->stop_recording());  // the writer has written every file

  std::filesystem::path ep;
  for (const auto& e : std::filesystem::directory_iterator(dir.path / "s1" / "episodes")) ep = e.path();
  const auto mean_chroma = [](const std::string& jpeg) {
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(jpeg.begin(), jpeg.end());
    auto px = image::jpeg_to_i420(image::FramePixels::jpeg(bytes));
    EXPECT_TRUE(px.has_value());
    if (!px) return std::pair(0.0, 0.0);
    const std::size_t luma = std::size_t{px->width} * px->height;
    const std::size_t plane = (px->bytes->size() - luma) / 2;
    double u = 0, v = 0;
    for (std::size_t i = 0; i < plane; ++i) {
      u += (*px->bytes)[luma + i];
      v += (*px->bytes)[luma + plane + i];
    }
    return std::pair(u / double(plane), v / double(plane));
  };
  const auto read_file = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const auto wrist_colour = follower::camera::test_pattern_chroma(1);
  std::size_t both = 0;
  for (const auto& f : std::filesystem::directory_iterator(ep / "cam_front")) {
    const auto other = ep / "cam_wrist" / f.path().filename();
    if (!std::filesystem::exists(other)) continue;
    ++both;
    SCOPED_TRACE(f.path().filename().string());
    const std::string front = read_file(f.path());
    const std::string wrist = read_file(other);
    EXPECT_NE(front, wrist);  // the same frame number of each camera
    const auto [fu, fv] = mean_chroma(front);
    const auto [wu, wv] = mean_chroma(wrist);
    EXPECT_NEAR(fu, 128, 2);  // the first declared camera: the plain pattern
    EXPECT_NEAR(fv, 128, 2);
    EXPECT_NEAR(wu, wrist_colour.first, 2);
    EXPECT_NEAR(wv, wrist_colour.second, 2);
  }
  EXPECT_GT(both, 0u);
}

TEST(RuntimeErrorText, NestsTheCarriedErrorsText) {
  EXPECT_EQ(RuntimeError::driver(DriverError::unsupported("telemetry")).message(),
            "arm driver: unsupported: telemetry");
  EXPECT_EQ(RuntimeError::driver(DriverError::failed("bus timeout")).message(), "arm driver: bus timeout");
  EXPECT_EQ(RuntimeError::transport(TransportError::not_connected(TransportError::kLeftTheRoom)).message(),
            "transport: not connected: left the room");
  EXPECT_EQ(RuntimeError::transport(TransportError::failed("refused")).message(), "transport: refused");
  EXPECT_EQ(RuntimeError::joint_read("missing joint elbow").message(), "joint read: missing joint elbow");
  EXPECT_EQ(RuntimeError::joint_read("x").kind(), RuntimeError::Kind::JointRead);
  EXPECT_EQ(RuntimeError::transport(TransportError::other("x")).kind(), RuntimeError::Kind::Transport);
}

}  // namespace
}  // namespace teleop::testing
