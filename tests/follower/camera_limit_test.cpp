// Camera sizes are checked when the runtime is built, before any frame of
// that size is allocated or published.
#include <gtest/gtest.h>

#include "follower/runtime_fixture.hpp"

namespace teleop::testing {

using control::FollowerCfgError;
namespace {

// Each case builds a runtime whose "wrist" camera has the given size. In either orientation, a
// long side over 4096 or a short side over 2304 is refused with a message naming the camera and
// its size, while 4096x2304 and 2304x4096 are accepted.
TEST(FollowerRuntimeCreate, ACameraLargerThanAReceiverDecodesIsRefusedByName) {
  struct Case {
    std::uint32_t w, h;
    const char* refusal;  // null: accepted
  };
  const std::vector<Case> cases = {
      {30000, 30000, "camera \"wrist\" is 30000x30000, larger than the 4096x2304 a receiver decodes"},
      {4097, 2304, "camera \"wrist\" is 4097x2304, larger than the 4096x2304 a receiver decodes"},
      {2304, 4097, "camera \"wrist\" is 2304x4097, larger than the 4096x2304 a receiver decodes"},
      {4096, 2304, nullptr},
      {2304, 4096, nullptr},
  };
  // One transport serves every case.
  auto transport = std::make_shared<LogTransport>();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    follower::FollowerCfg cfg;
    cfg.cameras = {{"front", 640, 480, 30}, {"wrist", c.w, c.h, 30}};
    auto made = follower::FollowerRuntime::create(cfg, transport, sim::pose_driver(arm3(), kPose),
                                                  std::make_shared<ManualClock>());
    if (c.refusal == nullptr) {
      // The streamed message is built only when the check fails, so error() is read only when the
      // runtime was refused.
      EXPECT_TRUE(made.has_value()) << made.error().message();
      continue;
    }
    ASSERT_FALSE(made.has_value());
    // The CameraSize kind separates this refusal from other configuration errors.
    EXPECT_EQ(made.error().kind, FollowerCfgError::Kind::CameraSize);
    EXPECT_EQ(made.error().message(), c.refusal);
  }
}

}  // namespace
}  // namespace teleop::testing
