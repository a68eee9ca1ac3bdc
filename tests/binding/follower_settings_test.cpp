// From the host's follower settings to the runtime's configuration.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "binding/follower_handle.hpp"
#include "binding/settings_check.hpp"
#include "sim/arm.hpp"

namespace teleop::binding {

using follower::CameraSpec;
using protocol::FailsafeAction;
using protocol::Slew;
namespace {

// Baseline settings that move almost every field away from its default, so each assertion below
// shows the value was carried over rather than defaulted; the one camera is pushed and carries a
// device and fourcc that the conversion drops.
FollowerSettings settings() {
  FollowerSettings s;
  s.control_hz = 100;
  s.observation_hz = 20;
  s.telemetry_hz = 2;
  s.announce_hz = 0.25;
  s.stats_hz = 0;
  s.torque_control = true;
  s.cloud_recording = true;
  s.cloud_recording_timeout_s = 5;
  s.auto_episode = false;
  // Positional fields as the tests below use them: label, width 64, height 48, fps 0, pushed,
  // device, fourcc.
  s.cameras = {{"front", 64, 48, 0, true, "/dev/video0", "YUYV"}};
  s.video_bitrate = 500'000;
  s.keyframe_interval_s = 1.5;
  // Positional safety fields, matched by the assertions that follow: watchdog 0.25 s, staleness 80
  // ms, scalar slew 0.1, empty per-joint map, no deadman, torque off on starvation, reclaim needed
  // to resume.
  s.safety = {0.25, 80, 0.1, {}, false, FailsafeActionFfi::TorqueOff, true};
  return s;
}

TEST(FollowerSettingsConversion, EveryFieldFromTheSettingsButTheFixedOnes) {
  // The arm is passed along with the settings so the conversion can work with the arm's joints.
  const follower::FollowerCfg cfg = follower_cfg(settings(), sim::three_joint_arm());
  EXPECT_EQ(cfg.safety.slew, Slew::uniform(0.1));
  EXPECT_EQ(cfg.safety.watchdog_timeout_s, 0.25);
  EXPECT_EQ(cfg.safety.max_staleness_ms, 80);
  EXPECT_FALSE(cfg.safety.require_deadman);
  EXPECT_EQ(cfg.safety.on_starvation, FailsafeAction::TorqueOff);
  EXPECT_TRUE(cfg.safety.resume_requires_reclaim);
  // Pushed, device and fourcc stay behind.
  EXPECT_EQ(cfg.cameras, (std::vector<CameraSpec>{{"front", 64, 48, 0}}));
  EXPECT_EQ(cfg.video_bitrate, 500'000U);
  EXPECT_EQ(cfg.observation_hz, 20);
  EXPECT_EQ(cfg.telemetry_hz, 2);
  EXPECT_EQ(cfg.announce_hz, 0.25);
  EXPECT_EQ(cfg.stats_hz, 0);
  EXPECT_EQ(cfg.control_hz, 100U);
  EXPECT_TRUE(cfg.torque_control);
  EXPECT_EQ(cfg.keyframe_interval_s, 1.5);
  EXPECT_EQ(cfg.cloud_recording_timeout_s, 5);
  EXPECT_TRUE(cfg.cloud_recording);
  EXPECT_FALSE(cfg.auto_episode);
  // A default-built config is the reference for the fields the settings cannot reach.
  const follower::FollowerCfg defaults;
  EXPECT_EQ(cfg.ping_hz, defaults.ping_hz);
  EXPECT_EQ(cfg.stall_period_s, defaults.stall_period_s);
  EXPECT_EQ(cfg.jpeg_quality, defaults.jpeg_quality);
}

TEST(FollowerSettingsConversion, ZerosAndNonsenseTakeTheirFallbacks) {
  struct Case {
    const char* name;
    std::uint32_t control_hz;
    std::optional<std::uint32_t> bitrate;
    double keyframe;
    std::uint32_t want_hz;
    std::optional<std::uint32_t> want_bitrate;
    double want_keyframe;
  };
  // Each row holds inputs, then expected outputs: 0 Hz becomes 1 Hz, a bitrate of 0 becomes no
  // bitrate, and an interval that is zero, negative or NaN becomes 2.0 s; any positive interval is
  // kept, however small.
  const Case cases[] = {
      {"zeros", 0, 0U, 0.0, 1, std::nullopt, 2.0},
      {"absent bitrate, negative interval", 7, std::nullopt, -1.0, 7, std::nullopt, 2.0},
      {"NaN interval", 200, 1U, std::numeric_limits<double>::quiet_NaN(), 200, 1U, 2.0},
      {"tiny interval kept", 200, 9U, 1e-9, 200, 9U, 1e-9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh baseline for each case keeps one row's overrides from leaking into the next.
    FollowerSettings s = settings();
    s.control_hz = c.control_hz;
    s.video_bitrate = c.bitrate;
    s.keyframe_interval_s = c.keyframe;
    const auto cfg = follower_cfg(s, sim::three_joint_arm());
    EXPECT_EQ(cfg.control_hz, c.want_hz);
    EXPECT_EQ(cfg.video_bitrate, c.want_bitrate);
    // The doubles are compared exactly, so the NaN row can pass only because it is replaced by
    // 2.0, since NaN never compares equal.
    EXPECT_EQ(cfg.keyframe_interval_s, c.want_keyframe);
  }
}

// The scalar slew bounds every joint the per-joint map leaves out, instead of
// those joints falling to the far looser per-joint default.
TEST(FollowerSettingsConversion, PerJointSlewIsCompletedWithTheScalar) {
  FollowerSettings s = settings();
  s.safety.slew = 0.1;
  s.safety.slew_per_joint = {{"b", 0.5}};
  // Joint a is absent from the map and c is too, so both take the 0.1 scalar, while b keeps its
  // own 0.5.
  const auto cfg = follower_cfg(s, sim::three_joint_arm());
  EXPECT_EQ(cfg.safety.slew.limit_for("a"), 0.1);
  EXPECT_EQ(cfg.safety.slew.limit_for("b"), 0.5);
  EXPECT_EQ(cfg.safety.slew.limit_for("c"), 0.1);

  // Where the scalar is the per-joint default, the limits are what the map
  // alone would give.
  s.safety.slew = Slew::kUnnamedJointLimit;
  // With the scalar at the unnamed-joint default, completing the map changes nothing.
  s.safety.slew_per_joint = {{"a", 2.0}};
  const auto same = follower_cfg(s, sim::three_joint_arm());
  const Slew alone = Slew::per_joint({{"a", 2.0}});
  // Each of the arm's three joints is checked against a Slew built from the map alone.
  for (const char* j : {"a", "b", "c"}) EXPECT_EQ(same.safety.slew.limit_for(j), alone.limit_for(j)) << j;
}

TEST(FollowerSettingsConversion, OnlyANonPushedCameraNamingADeviceIsRefused) {
  // A pushed camera may name a device, and a device of only whitespace counts as none. The refusal
  // text repeats the device unchanged, with its spaces kept.
  EXPECT_FALSE(camera_device_refusal({"front", 1, 1, 1, true, "/dev/video0", ""}).has_value());
  EXPECT_FALSE(camera_device_refusal({"front", 1, 1, 1, false, " \t\n", ""}).has_value());
  EXPECT_FALSE(camera_device_refusal({"front", 1, 1, 1, false, "", ""}).has_value());
  const auto refusal = camera_device_refusal({"wrist", 1, 1, 1, false, " /dev/video2 ", ""});
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(*refusal,
            TeleopError::config("camera wrist names the device  /dev/video2 , but this build has no V4L2 capture "
                                "(Linux + the `v4l2` feature). Declare the camera without a device to get a "
                                "synthetic source, or push frames for it yourself."));
}

// The publisher serves a camera four times a frame in whole microseconds:
// above 250000 fps its period would be 0.
TEST(FollowerSettingsConversion, ACameraFasterThanItsPublisherCanPaceIsRefused) {
  // Both 0 and the 250000 boundary pass. At four services a frame, 1e6 / (4 × 250000) gives 1 µs.
  for (const std::uint32_t fps : {0u, 1u, 30u, 250'000u}) {
    EXPECT_FALSE(camera_rate_refusal({"front", 1, 1, fps, true, "", ""}).has_value()) << fps;
  }
  // At 250001 fps the whole-microsecond period 1e6 / 1000004 truncates to 0, so that rate and the
  // largest uint32 rate are refused.
  for (const std::uint32_t fps : {250'001u, 4'294'967'295u}) {
    const auto refusal = camera_rate_refusal({"wrist", 1, 1, fps, false, "", ""});
    ASSERT_TRUE(refusal.has_value()) << fps;
    EXPECT_EQ(*refusal, TeleopError::config("camera wrist is at " + std::to_string(fps) +
                                            " fps: a camera needs a rate of at most 250000 fps"));
  }
}

}  // namespace
}  // namespace teleop::binding
