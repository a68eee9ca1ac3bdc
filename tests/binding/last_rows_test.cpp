// The follower's last rows: the newest state frame as one JSON text, numbers
// as held.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "binding/last_rows.hpp"
#include "sim/arm.hpp"

namespace teleop::follower {

using control::CameraCapture;
using control::FollowerCore;
using control::ServoTelemetry;
using protocol::JointMap;
using protocol::SafetyConfig;
using binding::last_rows_json;
namespace {

FollowerCore core_of() {
  // A telemetry rate of 1.0 makes every observation carry telemetry, so the load and temperatures
  // passed to `observe` reach the rows.
  control::FollowerCfg cfg;
  cfg.telemetry_hz = 1.0;  // telemetry with every observation
  auto core = FollowerCore::create(sim::three_joint_arm(), {}, SafetyConfig{}, cfg);
  EXPECT_TRUE(core.has_value());
  return std::move(*core);
}

TEST(LastRows, NoneBeforeTheFirstObservationThenTheFrameAsHeld) {
  FollowerCore core = core_of();
  // There are no rows before connect, and still none after connect; only an observation produces
  // the frame.
  EXPECT_FALSE(last_rows_json(core).has_value());
  const JointMap pose{{"a", 0.1}, {"b", -0.25}, {"c", 1.0 / 3.0}};
  (void)core.connect(pose, 1.0, 1.7e12);
  EXPECT_FALSE(last_rows_json(core).has_value());

  // The first map is read back as "load", the second as "temp_c". A NaN temperature for "a" is
  // written as JSON null rather than as a number.
  ServoTelemetry telemetry{{{"a", 0.5}}, {{"a", std::numeric_limits<double>::quiet_NaN()}, {"b", 31.5}}};
  // The observation's `capture_mono` and `capture_ts` in the expected text are those of "front",
  // the earlier of the two captures. "wrist" is 4.0234567 ms later, which gives the skew.
  const std::vector<CameraCapture> cameras = {{"wrist", 1.0041234567, 1.7e12 + 4.1234567, 7},
                                              {"front", 1.0001, 1.7e12 + 0.1, 3}};
  (void)core.observe(pose, telemetry, cameras, 1.25, 1.7e12 + 250.0001);
  const auto rows = last_rows_json(core);
  ASSERT_TRUE(rows.has_value());
  // Joint time 0.25 s after connect; the skew is (1.0041234567 - 1.0001) s as
  // the doubles hold it; a NaN temperature is null; 1.7e12 + 250.0001 is
  // held as 1700000000250.0.
  EXPECT_EQ(*rows,
            R"({"observation":{"capture_mono":1.0001,"capture_ts":1700000000000.1,)"
            R"("frames":{"front":{"capture_mono":1.0001,"capture_ts":1700000000000.1,"frame_id":3,"label":"front"},)"
            R"("wrist":{"capture_mono":1.0041234567,"capture_ts":1700000000004.1235,"frame_id":7,"label":"wrist"}},)"
            R"("joint_s":0.25,"observation_id":1,"skew_ms":4.023456699999928,"state_seq":1},)"
            R"("state":{"applied_seq":-1,"command_id":null,"control_g2g_ms":null,)"
            R"("joints":{"a":0.1,"b":-0.25,"c":0.3333333333333333},"lease_holder":null,"load":{"a":0.5},)"
            R"("mono":1.25,"reason":"starvation","safe_state":"holding","state_seq":1,"teleop_latency_ms":null,)"
            R"("temp_c":{"a":null,"b":31.5},"ts":1700000000250.0,"wire_ms":null}})");
}

// With a single camera there is no second capture to differ from, so the skew is written as 0.0.
// Passing `std::nullopt` for telemetry still yields rows.
TEST(LastRows, OneCameraHasNoSkew) {
  FollowerCore core = core_of();
  const JointMap pose{{"a", 0.0}, {"b", 0.0}, {"c", 0.0}};
  (void)core.connect(pose, 1.0, 1.7e12);
  (void)core.observe(pose, std::nullopt, {{"front", 1.1, 1.7e12 + 100, 1}}, 1.2, 1.7e12 + 200);
  const auto rows = last_rows_json(core);
  ASSERT_TRUE(rows.has_value());
  EXPECT_NE(rows->find(R"("skew_ms":0.0,)"), std::string::npos) << *rows;
  EXPECT_NE(rows->find(R"("frames":{"front":{)"), std::string::npos) << *rows;
}

}  // namespace
}  // namespace teleop::follower
