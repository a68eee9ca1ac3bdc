// The operator period on the host thread: what a tick drains, in which
// order, the cameras (and the warning when video is off), the subscription
// keyframes, the routing time, the first report, and run's pacing.
#include <gtest/gtest.h>

#include <chrono>

#include "leader_fixture.hpp"
#include "runtime_doubles.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace teleop {

using control::LeaderEvent;
using leader::LeaderCfg;
using leader::LeaderQueue;
using leader::LeaderRuntime;
using leader::LinkEvent;
using leader::OperatorEvent;
using protocol::CoreOutput;
using protocol::Lane;
using protocol::SyncedRow;
using transport::RemoteTrack;
namespace {

using namespace leader_testing;

TEST(LeaderTick, NothingBeforeConnectAndOneAttach) {
  auto clock = std::make_shared<CountingClock>();
  auto transport = std::make_shared<RecordingTransport>();
  auto reads = std::make_shared<std::atomic<int>>(0);
  auto rt = LeaderRuntime::create(default_cfg(), transport, std::make_unique<CountingOperator>(reads), clock).value();
  EXPECT_EQ(transport->attaches, 0);  // construction touches no network
  const int before = clock->reads.load();
  rt.tick();
  rt.tick();
  EXPECT_EQ(clock->reads.load(), before);  // not even a clock read
  EXPECT_EQ(reads->load(), 0);
  EXPECT_TRUE(transport->frames.empty());

  rt.connect();
  rt.connect();
  EXPECT_EQ(transport->attaches, 1);
  EXPECT_EQ(transport->controls, (std::vector<std::string>{R"({"op":"desc_req"})"}));
  rt.tick();
  EXPECT_EQ(reads->load(), 1);
}

TEST(LeaderTick, DrainsTheQueueInOrderAndDeliversRows) {
  Rig r;
  r.rt->connect();
  r.rt->tick();
  (void)r.rt->take_events();
  r.transport->frames.clear();
  {
    auto q = r.shared().queue().lock().value();
    q->push(q->operator_events, OperatorEvent{OperatorEvent::FrameUnsynced{"cam"}});
    q->push(q->core_events, LeaderEvent{LeaderEvent::Reordered{}});
    q->push(q->core_events, LeaderEvent{LeaderEvent::RpcReply{9, util::json::Map{{"ok", true}}}});
    q->push(q->core_frames, CoreOutput{"queued-frame", Lane::Reliable});
    q->push(q->records, nlohmann::json{{"op", "status"}});
    q->push(q->links, LinkEvent{0, "meeting_left"}, LeaderQueue::kLinkCapacity);
    SyncedRow row;
    row.skew_us = 3000;
    q->push(q->rows, row);
  }
  r.rt->tick();
  const auto events = r.rt->take_events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0], (OperatorEvent{OperatorEvent::FrameUnsynced{"cam"}}));  // operator events first
  EXPECT_EQ(events[1], (OperatorEvent{OperatorEvent::Core{LeaderEvent{LeaderEvent::Reordered{}}}}));
  EXPECT_TRUE(r.rt->replies().contains(9));
  ASSERT_FALSE(r.transport->frames.empty());
  EXPECT_EQ(r.transport->frames.front(), "queued-frame");  // routed before the period's own frames
  EXPECT_EQ(r.rt->sync_quality().rows, 1u);
  EXPECT_EQ(r.rt->sync_quality().skew_max_ms, 3.0);

  auto q = r.shared().queue().lock().value();
  EXPECT_TRUE(q->records.empty() && q->links.empty() && q->rows.empty() && q->core_frames.empty());
}

// Nothing slow stands before the send: rows the transport queued are
// delivered (and recorded) only once the operator was read and the period's
// command routed.
TEST(LeaderTick, TheCommandGoesOutBeforeQueuedRowsAreDelivered) {
  const LeaderRuntime* runtime = nullptr;
  std::vector<std::uint64_t> rows_at_read;
  std::vector<std::uint64_t> rows_at_send;
  Rig r(default_cfg(), [&] { rows_at_read.push_back(runtime->sync_stats().rows_emitted); });
  runtime = &*r.rt;
  r.rt->connect();
  r.grant();
  ASSERT_TRUE(r.rt->hold_deadman(true));
  r.rt->tick();
  const std::uint64_t commands = r.command_count();
  ASSERT_GT(commands, 0u);
  rows_at_read.clear();
  r.transport->on_send = [&] { rows_at_send.push_back(runtime->sync_stats().rows_emitted); };
  {
    auto q = r.shared().queue().lock().value();
    q->push(q->rows, SyncedRow{});
    q->push(q->rows, SyncedRow{});
  }
  r.clock->advance(0.02);  // past the next 100 Hz send
  r.rt->tick();
  EXPECT_EQ(r.command_count(), commands + 1);
  EXPECT_EQ(rows_at_read, std::vector<std::uint64_t>{0});
  ASSERT_FALSE(rows_at_send.empty());
  for (const std::uint64_t n : rows_at_send) EXPECT_EQ(n, 0u);
  EXPECT_EQ(r.rt->sync_stats().rows_emitted, 2u);
}

TEST(LeaderTick, CamerasAreSetOnceAtTheFirstTickAfterTheAnnounceAndOnlyWithVideo) {
  for (const bool sync_video : {true, false}) {
    LeaderCfg cfg = default_cfg();
    cfg.sync_video = sync_video;
    Rig r(cfg);
    r.rt->connect();
    r.rt->tick();
    r.rt->tick();
    EXPECT_FALSE(r.rt->session().cameras_set);
    r.announce();
    EXPECT_FALSE(r.shared().core().lock().value()->has_video_sync());
    r.rt->tick();
    EXPECT_EQ(r.rt->session().cameras_set, sync_video);
    auto core = r.shared().core().lock().value();
    EXPECT_EQ(core->has_video_sync(), sync_video);
    if (sync_video) {
      // One period of the announced 30 fps bound, above the 20 ms floor.
      EXPECT_EQ(core->join_tolerance_us(), 33'333u);
      EXPECT_DOUBLE_EQ(r.shared().join_tolerance_ms(), 1000.0 / 30.0);
      EXPECT_EQ(core->max_wait_us(), 400'000u);
    }
  }
}

// A robot on the loopback net announces its cameras to a leader built on
// its own member; the warning about video left off comes once however many
// periods run, and never when there is nothing to miss.
TEST(LeaderTick, CamerasUnusedWithoutVideoAreWarnedOfOnce) {
  struct Case {
    const char* name;
    bool sync_video;
    std::vector<VTrack> tracks;
    std::size_t warnings;
  };
  const std::vector<Case> cases = {
      {"video off", false, {{std::nullopt, "front"}, {std::nullopt, "wrist"}}, 1},
      {"video on", true, {{std::nullopt, "front"}, {std::nullopt, "wrist"}}, 0},
      {"no cameras", false, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    teleop::testing::LogLines logs("off,tarnwick_teleop=warn", util::log::kTeleop);
    auto net = transport::LoopbackNet::create();
    auto robot = net->join("r1").value();
    auto op = net->join("op").value();
    LeaderCfg cfg = default_cfg();
    cfg.sync_video = c.sync_video;
    auto clock = std::make_shared<testing::ManualClock>(10.0, kEpochMs + 10'000.0);
    auto reads = std::make_shared<std::atomic<int>>(0);
    auto rt = LeaderRuntime::create(cfg, op, std::make_unique<CountingOperator>(reads), clock).value();
    rt.connect();
    for (int i = 0; i < 5; ++i) rt.tick();  // before the announce: nothing to say yet
    EXPECT_TRUE(logs.matching("sync_video").empty());

    ASSERT_TRUE(robot->send(Lane::Reliable, announce_frame("arm", kEpochMs, c.tracks)));
    ASSERT_TRUE(testsupport::wait_until([&] { return rt.robot_peer() == "r1"; }, std::chrono::seconds(5)));
    for (int i = 0; i < 200; ++i) {
      clock->advance(0.01);
      rt.tick();
    }
    const auto lines = logs.lines();
    std::vector<std::string> warned;
    for (const auto& l : lines) {
      if (l.text.find("sync_video") == std::string::npos) continue;
      EXPECT_EQ(l.level, util::log::Level::Warn);
      warned.push_back(l.text);
    }
    ASSERT_EQ(warned.size(), c.warnings);
    if (c.warnings > 0) {
      EXPECT_NE(warned[0].find("leader: the robot publishes cameras front, wrist, but sync_video is off"),
                std::string::npos)
          << warned[0];
      EXPECT_NE(warned[0].find("set sync_video in the leader settings"), std::string::npos) << warned[0];
    }
    rt.disconnect();
  }
}

TEST(LeaderTick, SubscriptionKeyframesFollowTheScheduleOnePerTick) {
  Rig r;
  r.rt->connect();
  r.announce();
  r.shared().on_track(RemoteTrack{"T1", "r1", "left", std::nullopt, true});  // armed at 10.0
  // (tick instant, requests made so far)
  const std::vector<std::pair<double, std::size_t>> steps = {
      {10.0, 1}, {10.1, 1}, {10.25, 2}, {10.5, 2}, {10.76, 3},
      // A slow tick past two due instants makes one request.
      {13.5, 4}, {13.6, 5}, {20.0, 5}};
  for (const auto& [t, n] : steps) {
    r.clock->set(t);
    r.rt->tick();
    EXPECT_EQ(r.transport->keyframes.size(), n) << "at " << t;
  }
  const auto st = r.shared().track("T1");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->subscribe_requests, 5u);
  EXPECT_FALSE(st->armed_at);
  EXPECT_EQ(st->recovery.requests(), 5u);
  EXPECT_EQ(st->recovery.last_request(), 13.6);

  std::size_t keyframe_events = 0;
  for (const auto& e : r.rt->take_events()) {
    if (const auto* k = e.get<OperatorEvent::Keyframe>()) {
      ++keyframe_events;
      EXPECT_EQ(k->why, "subscribe");
      EXPECT_EQ(k->label, "left");
    }
  }
  EXPECT_EQ(keyframe_events, 5u);
}

TEST(LeaderTick, RoutingTimeIsCappedAndHandedToTheNextCommand) {
  Rig r;
  r.rt->connect();
  r.grant();
  ASSERT_TRUE(r.rt->hold_deadman(true));
  r.transport->on_send = [clock = r.clock] { clock->advance(0.080); };
  r.rt->tick();
  EXPECT_EQ(r.rt->session().route_us, 65534);
  r.transport->on_send = [clock = r.clock] { clock->advance(0.000'250'7); };
  r.rt->tick();
  EXPECT_EQ(r.shared().core().lock().value()->send_us(), 65534);  // the previous tick's
  EXPECT_EQ(r.rt->session().route_us, 250);                       // truncated to whole µs
}

TEST(LeaderTick, OperatorFailureRunsThePeriodWithoutJoints) {
  Rig r;
  r.rt->connect();
  r.grant();
  ASSERT_TRUE(r.rt->hold_deadman(true));
  r.op->fail = true;
  r.rt->tick();
  EXPECT_EQ(r.command_count(), 0u);
  EXPECT_EQ(r.rt->counters().at("read_errors"), 1u);
  r.op->fail = false;
  r.clock->advance(0.01);
  r.rt->tick();
  EXPECT_EQ(r.command_count(), 1u);
}

TEST(LeaderTick, FirstReportOneSecondAfterTheFirstConnectedTick) {
  Rig r;
  r.rt->connect();
  r.rt->tick();  // arms the report
  for (const double t : {10.5, 10.99}) {
    r.clock->set(t);
    r.rt->tick();
  }
  EXPECT_TRUE(r.transport->stats_published.empty());
  r.clock->set(11.0);
  r.rt->tick();
  ASSERT_EQ(r.transport->stats_published.size(), 1u);
  EXPECT_EQ(r.transport->stats_published[0]["role"], "leader");
  r.clock->set(11.9);
  r.rt->tick();
  EXPECT_EQ(r.transport->stats_published.size(), 1u);
}

TEST(LeaderTick, RunPacesWithoutCatchingUp) {
  Rig r;
  r.rt->connect();
  r.rt->run(100, 0);
  EXPECT_EQ(r.reads->load(), 0);
  const auto t0 = std::chrono::steady_clock::now();
  r.rt->run(0, 1);  // 0 Hz is 1 Hz: one tick, then its period
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.reads->load(), 1);
  EXPECT_GE(took, std::chrono::milliseconds(990));
  EXPECT_LT(took, std::chrono::milliseconds(1900));  // not two periods

  // A slow tick is not followed by a burst.
  std::vector<std::chrono::steady_clock::time_point> at;
  Rig slow(default_cfg(), [&] {
    at.push_back(std::chrono::steady_clock::now());
    if (at.size() == 1) std::this_thread::sleep_for(std::chrono::milliseconds(60));
  });
  slow.rt->connect();
  slow.rt->run(100, 3);
  ASSERT_EQ(at.size(), 3u);
  // The slow tick ends 60 ms after the first stamp at the least; the next
  // period is counted from its end, so the third tick comes a period later.
  // A burst would bring it at once.
  EXPECT_GE(at[2] - at[0], std::chrono::milliseconds(70));
}

}  // namespace
}  // namespace teleop
