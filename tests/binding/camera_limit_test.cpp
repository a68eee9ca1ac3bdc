// A camera no receiver could decode is a configuration error at connect.
#include <gtest/gtest.h>

#include "follower_handle_fixture.hpp"

namespace teleop::binding {
namespace {

using testing::HandleRig;
using testing::members;
using Call = sim::SimHostArm::Call;

TEST(FollowerHandleConnect, ACameraLargerThanAReceiverDecodesIsAConfigErrorNamingIt) {
  FollowerSettings s = testing::test_settings();
  // Pushed, so that nothing would fill it even if it were accepted.
  s.cameras = {{"front", 32, 24, 30, true, "", ""}, {"huge", 30000, 30000, 30, true, "", ""}};
  HandleRig rig(s);
  const auto r = rig.handle->connect();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), TeleopError::config("camera \"huge\" is 30000x30000, larger than the 4096x2304 a receiver decodes"));
  EXPECT_EQ(rig.arm->count(Call::Connect), 0U) << "refused before the arm was touched";
  EXPECT_TRUE(members(rig.meeting).empty()) << "nothing stays in the room";
  EXPECT_EQ(rig.handle->state(), SafeStateFfi::Disconnected);
  rig.handle->disconnect();
}

}  // namespace
}  // namespace teleop::binding
