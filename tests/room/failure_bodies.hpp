#pragma once
// Failure paths whose one body runs over the loopback meeting and over a
// stand-in room. Over the loopback meeting the landed time bounds hold too;
// over the hosted room the outcomes are waited for and their durations
// printed.
#include <gtest/gtest.h>

#include <cstdio>

#include "rig.hpp"

namespace teleop::demo::rig {

// The leader's thread stops calling its handle, which it keeps: the robot
// holds for want of commands and resumes once the leader ticks again, after
// a fresh claim if the lease lapsed meanwhile. Then the leader disconnects
// mid-stream: the lease goes and the robot holds with the lease lost.
inline void silent_leader_starves_the_robot(Rig& rig) {
  auto [rec, robot, op] = rig.start_active();
  ASSERT_EQ(rig.state.load(), binding::SafeStateFfi::Active);

  op->paused = true;
  const auto paused_at = Clock::now();
  ASSERT_TRUE(eventually([&] { return rig.state.load() == binding::SafeStateFfi::Holding; }, rig.patience(3.0)));
  const double held_after = seconds_since(paused_at);
  std::printf("[ figure ] silent leader: the robot held after %.3f s\n", held_after);
  if (!rig.hosted()) {
    EXPECT_LT(held_after, rig.watchdog_s() + 0.5);
  }
  EXPECT_EQ(rig.follower->reason(), binding::SafeStateReasonFfi::Starvation);
  op->paused = false;
  const auto resumed_at = Clock::now();
  if (!rig.hosted()) {
    EXPECT_TRUE(eventually([&] { return rig.state.load() == binding::SafeStateFfi::Active; }, 3.0))
        << "the robot did not resume once the leader ticked again";
  } else if (!eventually([&] { return rig.state.load() == binding::SafeStateFfi::Active; }, 5.0)) {
    // The lease may have lapsed while the leader was silent: the leader's
    // host claims again.
    op->join();
    EXPECT_TRUE(rig.leader->claim_control(15.0));
    op = rig.leader_thread(*rig.leader);
    EXPECT_TRUE(eventually([&] { return rig.state.load() == binding::SafeStateFfi::Active; }, rig.patience(3.0)))
        << "the robot did not resume under the leader that ticked again";
  }
  std::printf("[ figure ] silent leader: active again %.3f s after its first tick\n", seconds_since(resumed_at));

  rig.leader->disconnect();
  op->join();
  ASSERT_TRUE(eventually([&] { return !rig.follower->lease_holder().has_value(); }, rig.patience(2.0)));
  EXPECT_TRUE(eventually([&] { return rig.state.load() == binding::SafeStateFfi::Holding; }, rig.patience(2.0)));
  EXPECT_EQ(rig.follower->reason(), binding::SafeStateReasonFfi::LeaseLost);
  robot->join();
  rec->join();
  // The rig judges the arm's writes against the lease when it goes.
  EXPECT_GT(rig.safety().writes, 0u) << "no target reached the arm";
}

// The robot's state frames the leader hears after it dropped its lease
// before "no command sent" is judged: at 50 a second, over half a second of
// its streaming periods.
inline constexpr std::size_t kHeardWhileLatched = 25;

// An e-stop from the leader, then one from the robot's host. Each time the
// follower latches it and applies nothing, the leader drops its lease (at
// once for its own, as soon as it hears of the robot's), tells its host why
// and sends no command while it goes on streaming; only the follower's host
// clears the latch, and the leader's next claim waits for a fresh grant
// under which the robot goes active again.
inline void estop_latches_the_follower(Rig& rig) {
  auto [rec, robot, op] = rig.start_active();
  ASSERT_EQ(rig.state.load(), binding::SafeStateFfi::Active);
  const auto leader_events_like = [&](std::string_view kind, std::string_view text) {
    std::lock_guard g(rig.mu);
    std::size_t n = 0;
    for (const auto& e : rig.leader_events) n += e.kind == kind && e.payload.find(text) != std::string::npos;
    return n;
  };
  for (const bool from_leader : {true, false}) {
    const char* who = from_leader ? "the leader's e-stop" : "the robot's e-stop";
    SCOPED_TRACE(who);
    const std::size_t released_before = leader_events_like("released", "\"estop\"");
    const auto raised_at = Clock::now();
    if (from_leader) {
      op->join();
      rig.leader->estop();
      EXPECT_FALSE(rig.leader->has_control()) << "the leader kept a lease its own e-stop ended";
      op = rig.leader_thread(*rig.leader);
    } else {
      rig.follower->estop("button");
    }
    ASSERT_TRUE(eventually([&] { return rig.state.load() == binding::SafeStateFfi::Estopped; }, rig.patience(5.0)));
    std::printf("[ figure ] %s: latched on the follower after %.3f s\n", who, seconds_since(raised_at));
    rig.clear_follower_events();
    ASSERT_TRUE(eventually([&] { return !rig.leader->has_control(); }, rig.patience(5.0)))
        << "the leader still holds the lease the e-stop ended";
    std::printf("[ figure ] %s: the leader let its lease go after %.3f s\n", who, seconds_since(raised_at));
    const std::uint64_t sent = rig.leader->counters()["commands_sent"];
    const std::size_t heard_at_drop = leader_events_like("observation", "");
    ASSERT_TRUE(eventually([&] { return leader_events_like("observation", "") - heard_at_drop >= kHeardWhileLatched; },
                           rig.patience(5.0)))
        << "the leader heard too little from the latched robot to judge";
    EXPECT_EQ(rig.leader->counters()["commands_sent"], sent) << "commands went out under the ended lease";
    EXPECT_FALSE(rig.leader->has_control());
    EXPECT_EQ(rig.state.load(), binding::SafeStateFfi::Estopped);
    EXPECT_EQ(rig.follower_events_like("applied", ""), 0u);
    EXPECT_TRUE(eventually([&] { return leader_events_like("released", "\"estop\"") > released_before; }, rig.patience(2.0)))
        << "the leader's host was not told why the lease ended";
    ASSERT_TRUE(eventually([&] { return rig.recorder_events_like("safe_state", "\"estop\"") > 0; }, rig.patience(3.0)))
        << "the recorder wrote no e-stop";

    // Only the follower's host clears it; the leader claims again.
    robot->join();
    rig.follower->clear_estop();
    EXPECT_NE(rig.follower->state(), binding::SafeStateFfi::Estopped);
    robot = rig.follower_thread();
    op->join();
    op = rig.take_control(*rig.leader);
    ASSERT_EQ(rig.state.load(), binding::SafeStateFfi::Active) << "the robot did not go active under the fresh lease";
    EXPECT_TRUE(rig.leader->has_control());
    EXPECT_EQ(rig.follower->lease_holder(), std::optional<std::string>(rig.leader->peer_id()));
  }
  op->join();
  robot->join();
  rec->join();
  // The rig judges the arm's writes against the lease when it goes.
  EXPECT_GT(rig.safety().writes, 0u) << "no target reached the arm";
}

}  // namespace teleop::demo::rig
