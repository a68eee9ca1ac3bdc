// The recorder handle over the loopback net: calls before connect, one join,
// paced pumps, the closed-episode queue and a handle dropped mid-episode.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "binding/recorder_handle.hpp"
#include "binding/session.hpp"
#include "protocol/wire.hpp"
#include "recorder/recorder_fixture.hpp"
#include "transport/loopback.hpp"

using teleop::protocol::FrameKind;
using teleop::protocol::Lane;
using teleop::protocol::RobotDescriptor;
using teleop::protocol::WireSchema;
using teleop::transport::LoopbackMember;

using namespace teleop;
using namespace teleop::binding;
using teleop::testing::announce_without_cameras;
using teleop::testing::Scratch;

namespace {

SessionConfig loopback(std::string meeting) {
  SessionConfig c;
  c.meeting_id = std::move(meeting);
  c.name = "rec";
  c.loopback = true;
  return c;
}

// A robot in the meeting's loopback net, sending what a follower sends.
struct LoopbackRobot {
  std::shared_ptr<LoopbackMember> member;
  RobotDescriptor descriptor = *RobotDescriptor::from_json(announce_without_cameras());
  WireSchema schema = descriptor.wire_schema();

  explicit LoopbackRobot(const std::string& meeting) {
    reset_loopback(meeting);
    damage_loopback(meeting, 0, 0, 0);  // creates and registers the net
    member = *session::registered_net(meeting)->join("robot");
  }
  void announce() { (void)member->send(Lane::Reliable, protocol::wire::encode_json(FrameKind::Descriptor, announce_without_cameras())); }
  void state(std::uint64_t oid) {
    protocol::wire::StateFrame f;
    f.seq = static_cast<std::uint32_t>(oid);
    f.t_capture_us = oid * 10'000;
    f.observation_id = oid;
    f.joints.assign(descriptor.joint_count(), 1.0f);
    (void)member->send(Lane::Unreliable, protocol::wire::encode_state(schema, f));
  }
  // An event without "oid" applies at once.
  void event(const std::string& kind) {
    (void)member->send(Lane::Reliable, protocol::wire::encode_json(FrameKind::Event, {{"op", "ev"}, {"kind", kind}}));
  }
  // A boundary as a follower sends it: held until the rows reach its oid.
  void boundary(const std::string& kind, std::uint64_t oid) {
    const nlohmann::json e = {{"op", "ev"}, {"kind", kind}, {"s", static_cast<double>(oid) / 100.0}, {"oid", oid}};
    (void)member->send(Lane::Reliable, protocol::wire::encode_json(FrameKind::Event, e));
  }
};

RecorderSettings settings_in(const Scratch& scratch) {
  RecorderSettings s;
  s.root = scratch.root.string();
  return s;
}

TEST(RecorderHandle, BeforeConnectEveryCallAnswersEmpty) {
  RecorderHandle h(loopback("rh-before"), {});
  EXPECT_EQ(h.pump().error(), TeleopError::state("call connect() before pump()"));
  EXPECT_EQ(h.run(50, 3).error(), TeleopError::state("call connect() before run()"));
  h.close("closed");
  EXPECT_EQ(h.state(), RecorderStateFfi::Idle);
  EXPECT_EQ(h.stats(), "{}");
  EXPECT_EQ(h.idle_seconds(), 0.0);
  EXPECT_FALSE(h.session_id());
  EXPECT_FALSE(h.session_dir());
  EXPECT_FALSE(h.safety_json());
  EXPECT_FALSE(h.descriptor_json());
  EXPECT_TRUE(h.take_closed_episodes().empty());
}

TEST(RecorderHandle, ConnectJoinsOnceAndRunPacesItsPumps) {
  Scratch scratch;
  LoopbackRobot robot("rh-once");
  RecorderHandle h(loopback("rh-once"), settings_in(scratch));
  ASSERT_TRUE(h.connect());
  ASSERT_TRUE(h.connect());
  auto net = session::registered_net("rh-once");
  EXPECT_EQ(net->snapshot("robot")->size(), 1u);  // one recorder member

  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(h.run(1, 0));  // no pump, so none of its one-second sleeps either
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(h.run(100, 3));  // a sleep after every pump, the last too
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));

  robot.announce();
  ASSERT_TRUE(h.pump());
  EXPECT_TRUE(h.descriptor_json());
  EXPECT_TRUE(h.session_dir());
  h.close("closed");
  EXPECT_EQ(h.state(), RecorderStateFfi::Completed);
  ASSERT_TRUE(h.connect());  // closed: nothing more
  EXPECT_EQ(net->snapshot("robot")->size(), 0u);
  EXPECT_EQ(h.state(), RecorderStateFfi::Completed);
}

TEST(RecorderHandle, ACloseFromAnotherThreadWaitsForARunningRun) {
  Scratch scratch;
  LoopbackRobot robot("rh-close-wait");
  RecorderHandle h(loopback("rh-close-wait"), settings_in(scratch));
  ASSERT_TRUE(h.connect());
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> running{false};
  std::atomic<bool> run_ok{false};
  Clock::time_point run_start;
  Clock::time_point run_end;
  std::thread host([&] {
    run_start = Clock::now();
    running = true;
    run_ok = h.run(100, 60).has_value();
    run_end = Clock::now();
  });
  while (!running.load()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // run holds the handle by now
  h.close("closed");
  const auto close_returned = Clock::now();
  host.join();
  // A loaded machine can let close take the handle before run begins; run
  // then starts only after close returned and still needs its 60 periods
  // (600 ms) from there.
  if (!run_ok.load() || run_end - close_returned >= std::chrono::milliseconds(550)) {
    GTEST_SKIP() << "the run thread was not scheduled before close took the handle";
  }
  // Run held the handle first, so close could return only once run's 60
  // periods had been slept; a close that did not wait would return about
  // 100 ms after run began.
  EXPECT_GE(close_returned - run_start, std::chrono::milliseconds(590));
  EXPECT_EQ(h.state(), RecorderStateFfi::Completed);
}

TEST(RecorderHandle, TheClosedEpisodeQueueKeepsTheNewest4096) {
  ClosedEpisodeQueue q;
  for (int i = 0; i < 4097; ++i) q.push(ClosedEpisodeRecord{"d" + std::to_string(i), "{}"});
  auto taken = q.take();
  ASSERT_EQ(taken.size(), 4096u);
  EXPECT_EQ(taken.front().dir, "d1");
  EXPECT_EQ(taken.back().dir, "d4096");
  EXPECT_TRUE(q.take().empty());
}

TEST(RecorderHandle, AnUploaderTakesEpisodesWhileRunHoldsTheHandle) {
  Scratch scratch;
  LoopbackRobot robot("rh-uploader");
  RecorderHandle h(loopback("rh-uploader"), settings_in(scratch));
  ASSERT_TRUE(h.connect());
  robot.announce();
  std::atomic<bool> done{false};
  std::vector<ClosedEpisodeRecord> taken;
  std::thread uploader([&] {
    while (!done.load()) {
      for (auto& e : h.take_closed_episodes()) taken.push_back(std::move(e));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::thread feeder([&] {
    for (std::uint64_t ep = 0; ep < 5; ++ep) {
      robot.boundary("episode_start", ep * 10 + 1);
      for (std::uint64_t i = 1; i <= 3; ++i) robot.state(ep * 10 + i);
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
      robot.boundary("episode_end", ep * 10 + 3);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  ASSERT_TRUE(h.run(200, 40));
  feeder.join();
  ASSERT_TRUE(h.run(200, 4));
  h.close("closed");  // the last end waits for a later row, or the close
  done = true;
  uploader.join();
  for (auto& e : h.take_closed_episodes()) taken.push_back(std::move(e));
  ASSERT_EQ(taken.size(), 5u);
  for (const auto& e : taken) {
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(e.dir) / "episode.json")) << e.dir;
    EXPECT_EQ(nlohmann::json::parse(e.meta_json)["counts"]["observations"], 3) << e.meta_json;
  }
}

// An uploader that takes each episode the moment it appears finds its folder
// complete: the summary, and every row the meta counts. Episodes come once
// each, oldest first.
// A root that cannot hold a session refuses the connect, naming the root,
// before the recorder joins the room; once mended, the same handle connects.
TEST(RecorderHandle, AnUnusableRootRefusesTheConnectNamingIt) {
  Scratch scratch;
  std::ofstream(scratch.root) << "a file where the folder should be";
  const std::filesystem::path roots[] = {scratch.root, scratch.root / "below", "/proc/teleop-no-such-root"};
  for (const auto& root : roots) {
    SCOPED_TRACE(root.string());
    LoopbackRobot robot("rh-refused-root");
    RecorderSettings s;
    s.root = root.string();
    RecorderHandle h(loopback("rh-refused-root"), s);
    const auto r = h.connect();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, TeleopError::Kind::Io);
    EXPECT_TRUE(r.error().msg.starts_with("no session can be recorded under " + root.string() + ": ")) << r.error().msg;
    auto others = session::registered_net("rh-refused-root")->snapshot("robot");
    ASSERT_TRUE(others.has_value());
    EXPECT_TRUE(others->empty()) << "the recorder never joined";
    EXPECT_EQ(h.pump().error(), TeleopError::state("call connect() before pump()"));
  }
  std::filesystem::remove(scratch.root);
  RecorderHandle h(loopback("rh-refused-root"), settings_in(scratch));
  EXPECT_TRUE(h.connect());
  EXPECT_TRUE(std::filesystem::is_directory(scratch.root));
  h.close("closed");
  reset_loopback("rh-refused-root");
}

// A root that goes bad after the connect, where no session folder can then
// be made: the host hears it once, as an I/O error from the pump that found
// it, naming the folder, and the log says it once; later pumps go on (still
// counting the events) without repeating either.
TEST(RecorderHandle, AnUnusableRootIsToldOnceNotAtEveryPump) {
  Scratch scratch;
  LoopbackRobot robot("rh-unusable-root");
  teleop::testing::LogCapture logs;
  RecorderHandle h(loopback("rh-unusable-root"), settings_in(scratch));
  ASSERT_TRUE(h.connect());
  std::filesystem::remove_all(scratch.root);
  std::ofstream(scratch.root) << "a file where the folder should be";
  std::vector<TeleopError> errors;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (errors.empty() && std::chrono::steady_clock::now() < deadline) {
    robot.announce();  // each announce after adoption tries the folder again
    if (auto r = h.pump(); !r) errors.push_back(r.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(errors.size(), 1u) << "no pump reported the root";
  EXPECT_EQ(errors[0].kind, TeleopError::Kind::Io);
  EXPECT_TRUE(errors[0].msg.starts_with("this session is not being recorded: its folder could not be created (" +
                                         scratch.root.string() + "/"))
      << errors[0].msg;
  for (int i = 0; i < 20; ++i) {
    robot.announce();
    robot.event("note-" + std::to_string(i));
    if (auto r = h.pump(); !r) errors.push_back(r.error());
  }
  ASSERT_TRUE(h.run(200, 5));
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_EQ(h.session_dir(), std::nullopt);
  const auto lines = logs.take();
  EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) { return l.find("not being recorded") != std::string::npos; }),
            1);
  h.close("closed");
}

TEST(RecorderHandle, AnEpisodeTakenAtOnceIsCompleteOnDisk) {
  Scratch scratch;
  LoopbackRobot robot("rh-complete");
  RecorderHandle h(loopback("rh-complete"), settings_in(scratch));
  ASSERT_TRUE(h.connect());
  robot.announce();
  constexpr std::uint64_t kEpisodes = 6;
  std::atomic<bool> done{false};
  std::vector<std::string> taken;  // folders, in the order taken
  std::vector<std::string> faults;
  std::thread uploader([&] {
    auto take = [&] {
      for (auto& e : h.take_closed_episodes()) {
        const std::filesystem::path dir(e.dir);
        const auto meta = nlohmann::json::parse(e.meta_json);
        if (!std::filesystem::exists(dir / "episode.json")) {
          faults.push_back(e.dir + ": no episode.json");
        } else if (nlohmann::json::parse(Scratch::read(dir / "episode.json"))["episode_id"] != meta["episode_id"]) {
          faults.push_back(e.dir + ": another episode's summary");
        }
        const auto rows = Scratch::lines(dir / "observations.jsonl").size();
        if (meta["counts"]["observations"] != rows) faults.push_back(e.dir + ": " + std::to_string(rows) + " rows");
        taken.push_back(e.dir);
      }
    };
    while (!done.load()) take();
    take();
  });
  std::thread feeder([&] {
    for (std::uint64_t ep = 0; ep < kEpisodes; ++ep) {
      const nlohmann::json start = {{"op", "ev"}, {"kind", "episode_start"}, {"episode_id", "ep" + std::to_string(ep)}};
      (void)robot.member->send(Lane::Reliable, protocol::wire::encode_json(FrameKind::Event, start));
      for (std::uint64_t i = 1; i <= 40; ++i) robot.state(ep * 100 + i);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // Equal events repeat one another; the id keeps each end apart.
      const nlohmann::json end = {{"op", "ev"}, {"kind", "episode_end"}, {"episode_id", "ep" + std::to_string(ep)}};
      (void)robot.member->send(Lane::Reliable, protocol::wire::encode_json(FrameKind::Event, end));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  ASSERT_TRUE(h.run(200, 60));
  feeder.join();
  ASSERT_TRUE(h.run(200, 40));
  h.close("closed");
  done = true;
  uploader.join();
  EXPECT_TRUE(faults.empty()) << faults.front();
  ASSERT_EQ(taken.size(), kEpisodes);
  for (std::uint64_t ep = 0; ep < kEpisodes; ++ep) {
    EXPECT_EQ(std::filesystem::path(taken[ep]).filename(), "ep" + std::to_string(ep));
  }
}

TEST(RecorderHandle, AHandleDroppedMidEpisodeLeavesItComplete) {
  Scratch scratch;
  LoopbackRobot robot("rh-dropped");
  std::string dir;
  {
    RecorderHandle h(loopback("rh-dropped"), settings_in(scratch));
    ASSERT_TRUE(h.connect());
    robot.announce();
    robot.event("episode_start");
    for (std::uint64_t i = 1; i <= 4; ++i) robot.state(i);
    ASSERT_TRUE(h.pump());
    dir = *h.session_dir();
    robot.state(5);  // queued after the last pump
  }
  std::filesystem::path episode;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(dir) / "episodes")) episode = e.path();
  const auto summary = nlohmann::json::parse(Scratch::read(episode / "episode.json"));
  EXPECT_EQ(summary["counts"]["observations"], 5);
  EXPECT_EQ(summary["success"], nullptr);
  EXPECT_EQ(Scratch::lines(episode / "observations.jsonl").size(), 5u);
  EXPECT_EQ(Scratch::lines(episode / "states.jsonl").size(), 5u);
}

}  // namespace
