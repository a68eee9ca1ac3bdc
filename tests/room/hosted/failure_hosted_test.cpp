// Failures a user meets, over the stand-in room with real media: the three
// roles as threads of one process, each test in a room of its own. Each
// checks the safety outcome first: no target reached the arm without a
// lease the follower's events show held. Each outcome is waited for with a
// deadline; how long it took is printed, never asserted.
#include <gtest/gtest.h>

#include "../failure_bodies.hpp"
#include "../rig.hpp"
#include "standin_room.hpp"

namespace teleop::demo::rig {
namespace {

class HostedFailure : public StandinRoom {};

TEST_F(HostedFailure, TheThreeRolesMeetAndTheRobotGoesActive) {
  Rig rig(place(), "meet");
  {
    auto [rec, robot, op] = rig.start_active();
    ASSERT_EQ(rig.state.load(), binding::SafeStateFfi::Active);
    EXPECT_TRUE(eventually([&] { return rig.follower_events_like("applied", "") >= 20; }, 10.0));
  }
  const auto verdict = rig.safety();
  EXPECT_TRUE(verdict.safe()) << verdict;
  EXPECT_GT(verdict.writes, 0u);
}

TEST_F(HostedFailure, ASilentLeaderStarvesTheRobotUntilItTicksAgain) {
  Rig rig(place(), "silent");
  silent_leader_starves_the_robot(rig);
}

TEST_F(HostedFailure, AnEstopLatchesTheFollowerUntilItsHostClears) {
  Rig rig(place(), "estop");
  estop_latches_the_follower(rig);
}

}  // namespace
}  // namespace teleop::demo::rig
