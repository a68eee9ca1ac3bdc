// The follower handle's lifecycle and control period over the loopback net.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "binding/frames.hpp"
#include "follower_handle_fixture.hpp"

namespace teleop::binding {
namespace {

using testing::HandleRig;
using testing::kinds;
using testing::members;
using Call = sim::SimHostArm::Call;

TEST(FollowerHandleConnect, SecondConnectDoesNothingAndReconnectTakesANewPeer) {
  HandleRig rig;
  EXPECT_EQ(rig.arm->total_calls(), 0U) << "construction calls nothing of the host's";
  ASSERT_TRUE(rig.handle->connect().has_value());
  const auto first = members(rig.meeting);
  ASSERT_EQ(first.size(), 1U);
  ASSERT_TRUE(rig.handle->connect().has_value());
  EXPECT_EQ(members(rig.meeting), first) << "one join";
  EXPECT_EQ(rig.arm->count(Call::Descriptor), 1U);
  EXPECT_EQ(rig.arm->count(Call::Connect), 1U);

  rig.handle->disconnect();
  EXPECT_TRUE(members(rig.meeting).empty());
  EXPECT_EQ(rig.arm->count(Call::Disconnect), 1U);
  EXPECT_EQ(rig.handle->state(), SafeStateFfi::Disconnected);
  ASSERT_TRUE(rig.handle->connect().has_value());
  const auto second = members(rig.meeting);
  ASSERT_EQ(second.size(), 1U);
  // "robot-<n>": the counter only grows.
  const auto number = [](const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1)); };
  EXPECT_GT(number(second[0]), number(first[0]));
  rig.handle->disconnect();
  rig.handle->disconnect();  // nothing left to do
}

TEST(FollowerHandleConnect, EmptyRobotIdIsAskedOnceForJoinAndRuntime) {
  HandleRig rig(testing::test_settings(), "");
  ASSERT_TRUE(rig.handle->connect().has_value());
  EXPECT_EQ(rig.arm->count(Call::Descriptor), 1U);
  EXPECT_EQ(rig.handle->state(), SafeStateFfi::Holding);
}

TEST(FollowerHandleConnect, CameraChecks) {
  {
    SCOPED_TRACE("a pushed camera with a device, a device of spaces");
    FollowerSettings s = testing::test_settings();
    s.cameras = {{"front", 32, 24, 30, true, "/dev/video0", ""}, {"side", 32, 24, 0, false, "  \t", ""}};
    HandleRig rig(s);
    ASSERT_TRUE(rig.handle->connect().has_value());
    // The synthetic source of "side" fills its slot; an observed period
    // publishes it.
    bool seen = false;
    for (int i = 1; i <= 200 && !seen; ++i) {
      const TickPlan plan = rig.tick_at(i * 0.01);
      if (plan.observed) seen = frames::borrow(rig.handle->frame_handle(), "side").has_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(seen);
  }
  {
    SCOPED_TRACE("a device");
    FollowerSettings s = testing::test_settings();
    s.cameras = {{"front", 32, 24, 30, true, "", ""}, {"wrist", 32, 24, 30, false, " /dev/video1", ""}};
    HandleRig rig(s);
    const auto r = rig.handle->connect();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), *camera_device_refusal(s.cameras[1]));
    EXPECT_EQ(rig.arm->count(Call::Connect), 1U);
    EXPECT_EQ(rig.arm->count(Call::Disconnect), 1U);
    EXPECT_TRUE(members(rig.meeting).empty()) << "the runtime left the room";
    EXPECT_EQ(rig.handle->state(), SafeStateFfi::Disconnected);
  }
}

TEST(FollowerHandleConnect, RuntimeFailuresAreTransportAndConfigErrors) {
  {
    HandleRig rig;
    rig.arm->fail_from_now(Call::Connect, TeleopError::driver("no port"));
    const auto r = rig.handle->connect();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), TeleopError::transport("arm driver: driver: no port"));
    EXPECT_TRUE(members(rig.meeting).empty());
  }
  {
    HandleRig rig;
    rig.arm->descriptor_value.groups.push_back({"extra", {"a"}, SpaceFfi::Position, UnitsFfi::Deg});
    const auto r = rig.handle->connect();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), TeleopError::config("duplicate joint name \"a\""));
    EXPECT_EQ(rig.arm->count(Call::Connect), 0U);
  }
}

TEST(FollowerHandleTick, BeforeConnectFailsButFeedsTheClock) {
  HandleRig rig;
  const auto r = rig.handle->tick(1'500'000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), TeleopError::state("call connect() before tick()"));
  EXPECT_EQ(rig.handle->clock()->mono_s(), 1.5);
  const auto batch = rig.handle->ticks(100, 3);
  ASSERT_FALSE(batch.has_value());
  EXPECT_EQ(batch.error(), TeleopError::state("call connect() before tick()"));
}

TEST(FollowerHandleTick, HostEstopBetweenTicksLeadsTheNextTick) {
  HandleRig rig;
  ASSERT_TRUE(rig.handle->connect().has_value());
  (void)rig.tick_at(0.01);
  rig.handle->estop("host");
  const TickPlan plan = rig.tick_at(0.02);
  ASSERT_FALSE(plan.events.empty());
  EXPECT_EQ(plan.events[0], (TeleopEvent{"safe_state", R"({"reason":"estop","source":"host","state":"estopped"})"}));
  EXPECT_EQ(rig.handle->state(), SafeStateFfi::Estopped);
  EXPECT_EQ(rig.handle->reason(), SafeStateReasonFfi::Estop);
}

}  // namespace
}  // namespace teleop::binding
