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

// The operator's frames that reach a latched follower before "nothing
// applied" is judged: at most one in ten is a heartbeat, so over twenty are
// commands.
inline constexpr std::uint64_t kFramesWhileLatched = 25;

// The leader raises an e-stop: the follower latches it, applies nothing
// while the operator keeps streaming, the recorder writes it, and only the
// follower's host clears it.
inline void estop_latches_the_follower(Rig& rig) {
  auto [rec, robot, op] = rig.start_active();
  ASSERT_EQ(rig.state.load(), binding::SafeStateFfi::Active);
  std::this_thread::sleep_for(100ms);
  op->join();
  const auto raised_at = Clock::now();
  rig.leader->estop();
  op = rig.leader_thread(*rig.leader);
  ASSERT_TRUE(eventually([&] { return rig.state.load() == binding::SafeStateFfi::Estopped; }, rig.patience(5.0)));
  std::printf("[ figure ] e-stop: latched on the follower after %.3f s\n", seconds_since(raised_at));

  // The operator keeps streaming under the lease it still believes held;
  // nothing is applied while latched. Judged once a run of its frames has
  // reached the follower since the latch, so that an applied command would
  // show: refused as from a peer without the lease (the latch took it), or
  // taken in by the gate.
  rig.clear_follower_events();
  const auto reached = [&] {
    const auto report = rig.follower->stats().json;
    return frames_from_non_holder(report) + commands_arrived(report);
  };
  const std::uint64_t reached_at_latch = reached();
  std::uint64_t since = 0;
  ASSERT_TRUE(eventually(
      [&] {
        since = reached() - reached_at_latch;
        return since >= kFramesWhileLatched;
      },
      rig.patience(5.0)))
      << "only " << since << " of the operator's frames reached the follower since the latch";
  std::printf("[ figure ] e-stop: %llu of the operator's frames reached the latched follower before it was judged\n",
              static_cast<unsigned long long>(since));
  EXPECT_EQ(rig.state.load(), binding::SafeStateFfi::Estopped);
  EXPECT_EQ(rig.follower_events_like("applied", ""), 0u);
  ASSERT_TRUE(eventually([&] { return rig.recorder_events_like("safe_state", "\"estop\"") > 0; }, rig.patience(3.0)))
      << "the recorder wrote no e-stop";

  // Only the follower's host clears it.
  robot->join();
  rig.follower->clear_estop();
  EXPECT_NE(rig.follower->state(), binding::SafeStateFfi::Estopped);
  op->join();
  rec->join();
  // The rig judges the arm's writes against the lease when it goes.
  EXPECT_GT(rig.safety().writes, 0u) << "no target reached the arm";
}

}  // namespace teleop::demo::rig
