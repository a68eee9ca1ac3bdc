// The C structures read into the handles' records, the texts handed out, and
// the adapters over the host's function tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "cabi_fixture.hpp"
#include "ffi/cabi.hpp"
#include "util/text.hpp"

namespace teleop::ffi::cabi {
namespace {

using binding::TeleopError;
using fixture::LogCapture;

TEST(CText, NulBecomesReplacementAtFullLengthAndBadBytesAreMended) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {std::string("a\0b", 3), "a\xEF\xBF\xBD" "b"},
      {std::string("\0\0", 2), "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"x\xFFy", "x\xEF\xBF\xBDy"},
  };
  for (const auto& c : cases) {
    // Each embedded NUL becomes the replacement bytes and each malformed byte is replaced too, so
    // strlen reaches the full mended length instead of stopping early; a well-formed multi-byte
    // sequence passes through unchanged.
    const CText t = to_c_string(c.in);
    EXPECT_EQ(std::string(t.get()), c.out);
    EXPECT_EQ(std::strlen(t.get()), c.out.size());
  }
  // A null pointer reads as empty, and a lead byte cut off at the end of the text is mended like
  // any other malformed byte.
  EXPECT_EQ(from_c(nullptr), "");
  EXPECT_EQ(from_c("a\xC3"), "a\xEF\xBF\xBD");
}

TEST(CConvert, SessionConfigAndLeaderSettings) {
  const teleop_session_config c{"room\xFF", nullptr, "name", "", "robot", true};
  const binding::SessionConfig s = session_config_from_c(c);
  // The malformed byte in the room is mended and the null field reads as an empty string.
  EXPECT_EQ(s, (binding::SessionConfig{"room\xEF\xBF\xBD", "", "name", "", "robot", true}));

  teleop_leader_settings l = fixture::leader_settings();
  const struct {
    double given;
    std::optional<double> read;
  } misalignment[] = {{-0.1, std::nullopt}, {-1.0, std::nullopt}, {0.0, 0.0}, {0.25, 0.25}};
  for (const auto& m : misalignment) {
    l.max_misalignment = m.given;
    EXPECT_EQ(leader_settings_from_c(l).max_misalignment, m.read) << m.given;
  }
  // NaN is not negative, so it is kept as a value instead of being read as no limit.
  l.max_misalignment = std::nan("");
  ASSERT_TRUE(leader_settings_from_c(l).max_misalignment);
  EXPECT_TRUE(std::isnan(*leader_settings_from_c(l).max_misalignment));
  // A null robot_id and an empty one both read as no id.
  for (const char* none : {static_cast<const char*>(nullptr), ""}) {
    l.robot_id = none;
    EXPECT_EQ(leader_settings_from_c(l).robot_id, std::nullopt);
  }
  l.robot_id = "arm-7";
  const binding::LeaderSettings r = leader_settings_from_c(l);
  EXPECT_EQ(r.robot_id, "arm-7");
  // The fixture sets neither field, so these values come from the conversion.
  EXPECT_EQ(r.max_wait_ms, 250.0);
  EXPECT_EQ(r.hold_ms, 120.0);
  EXPECT_TRUE(r.sync_video);
}

TEST(CConvert, FollowerSettingsWithTheValuesTheCPathSupplies) {
  const teleop_camera cams[2] = {{"front", 640, 480, 30, true, nullptr, nullptr},
                                 {"wrist\xFF", 320, 240, 15, false, "/dev/video0", "YUYV"}};
  teleop_follower_settings s = fixture::follower_settings();
  s.cameras = cams;
  s.camera_count = 2;
  s.on_starvation = 1;
  s.resume_requires_reclaim = true;
  s.video_bitrate = 1'000'000;
  // The camera list comes only from the second argument; the later calls pass {} while s still
  // points at cams.
  const binding::FollowerSettings r = follower_settings_from_c(s, cameras_from_c(s));
  ASSERT_EQ(r.cameras.size(), 2u);
  // A null device and a null format both read as empty strings.
  EXPECT_EQ(r.cameras[0], (binding::CameraSpecFfi{"front", 640, 480, 30, true, "", ""}));
  EXPECT_EQ(r.cameras[1], (binding::CameraSpecFfi{"wrist\xEF\xBF\xBD", 320, 240, 15, false, "/dev/video0", "YUYV"}));
  EXPECT_FALSE(r.cloud_recording);
  EXPECT_EQ(r.cloud_recording_timeout_s, 90.0);
  EXPECT_TRUE(r.safety.slew_per_joint.empty());
  // cloud_recording and its 90 s timeout come from the conversion, since the fixture sets neither;
  // slew 10.0 is the fixture's own value.
  EXPECT_EQ(r.safety.slew, 10.0);
  EXPECT_EQ(r.safety.on_starvation, binding::FailsafeActionFfi::TorqueOff);
  EXPECT_TRUE(r.safety.resume_requires_reclaim);
  EXPECT_EQ(r.video_bitrate, 1'000'000u);

  // Only 1 selects TorqueOff; 0, 2, -1 and 7 all fall back to Hold.
  for (std::int32_t hold : {0, 2, -1, 7}) {
    s.on_starvation = hold;
    EXPECT_EQ(follower_settings_from_c(s, {}).safety.on_starvation, binding::FailsafeActionFfi::Hold) << hold;
  }
  // A bitrate of 0 reads as unset.
  s.video_bitrate = 0;
  EXPECT_EQ(follower_settings_from_c(s, {}).video_bitrate, std::nullopt);
  const struct {
    double given;
    double read;
  } keyframes[] = {{0.0, 2.0}, {-1.0, 2.0}, {std::nan(""), 2.0}, {0.5, 0.5}};
  for (const auto& k : keyframes) {
    s.keyframe_interval_s = k.given;
    EXPECT_EQ(follower_settings_from_c(s, {}).keyframe_interval_s, k.read) << k.given;
  }
  s.cameras = nullptr;
  s.camera_count = 5;  // not read without an array
  EXPECT_TRUE(cameras_from_c(s).empty());
}

TEST(CConvert, DescriptorWordsCompareByteForByte) {
  const char* names[] = {"x", nullptr, "y\xFF"};
  // Space and units words match only byte for byte: a different case ("Velocity", "RAD"), a
  // trailing space, a null, an empty or an unknown word falls back to Position and Deg.
  const struct {
    const char* space;
    const char* units;
    binding::SpaceFfi s;
    binding::UnitsFfi u;
  } words[] = {
      {"velocity", "rad", binding::SpaceFfi::Velocity, binding::UnitsFfi::Rad},
      {"effort", "m", binding::SpaceFfi::Effort, binding::UnitsFfi::Meters},
      {"Velocity", "norm", binding::SpaceFfi::Position, binding::UnitsFfi::Normalized},
      {nullptr, "deg", binding::SpaceFfi::Position, binding::UnitsFfi::Deg},
      {"position", "xyz", binding::SpaceFfi::Position, binding::UnitsFfi::Deg},
      {"", nullptr, binding::SpaceFfi::Position, binding::UnitsFfi::Deg},
      {"velocity ", "RAD", binding::SpaceFfi::Position, binding::UnitsFfi::Deg},
  };
  for (const auto& w : words) {
    const teleop_group g{"arm", names, 3, w.space, w.units};
    const binding::DescriptorFfi d = descriptor_from_c({"r", "p", &g, 1, 30});
    ASSERT_EQ(d.groups.size(), 1u);
    EXPECT_EQ(d.groups[0].space, w.s) << (w.space ? w.space : "NULL");
    EXPECT_EQ(d.groups[0].units, w.u) << (w.units ? w.units : "NULL");
    // The null name reads as empty and the malformed byte is mended, so the group keeps all 3
    // positions.
    EXPECT_EQ(d.groups[0].names, (std::vector<std::string>{"x", "", "y\xEF\xBF\xBD"}));
    EXPECT_EQ(d.control_hz, 30u);
    EXPECT_TRUE(d.capabilities.empty());
  }
  const teleop_group no_names{"g", nullptr, 9, nullptr, nullptr};
  // A null names array gives no names even with count 9, and a null groups array gives no groups
  // even with count 4.
  EXPECT_TRUE(descriptor_from_c({nullptr, nullptr, &no_names, 1, 0}).groups.at(0).names.empty());
  EXPECT_TRUE(descriptor_from_c({nullptr, nullptr, nullptr, 4, 0}).groups.empty());
}

TEST(CConvert, JointsLaterDuplicateWinsAndNullArraysReadEmpty) {
  const char* names[] = {"a", "b", "a", nullptr};
  const double values[] = {1.0, 5.0, 2.0, 3.0};
  // "a" appears at indexes 0 and 2, so 2.0 replaces 1.0; the null name becomes the key "" with
  // 3.0.
  EXPECT_EQ(joints_from_c({names, values, 4}), (std::map<std::string, double>{{"", 3.0}, {"a", 2.0}, {"b", 5.0}}));
  EXPECT_TRUE(joints_from_c({names, nullptr, 4}).empty());
  EXPECT_TRUE(joints_from_c({nullptr, values, 4}).empty());
  EXPECT_TRUE(joints_from_c({names, values, 0}).empty());
}

// ---- the arm adapter

TEST(CArmDriver, EveryFunctionNull) {
  // With every function null, the descriptor falls back to robot id "follower" at 50 Hz, and a
  // missing connect counts as success.
  const teleop_arm_driver none{};
  CArmDriver arm(none);
  const binding::DescriptorFfi d = arm.descriptor();
  EXPECT_EQ(d.robot_id, "follower");
  EXPECT_EQ(d.control_hz, 50u);
  EXPECT_TRUE(d.profile.empty() && d.groups.empty() && d.capabilities.empty());
  EXPECT_TRUE(arm.limits().empty());
  EXPECT_TRUE(arm.connect().has_value());
  // read, write and torque calls fail with a driver error naming the missing function.
  EXPECT_EQ(arm.read_joints().error(), TeleopError::driver("no read_joints"));
  EXPECT_EQ(arm.read_joints().error().message(), "driver: no read_joints");
  EXPECT_EQ(arm.write_joints({{"a", 1.0}}).error(), TeleopError::driver("no write_joints"));
  EXPECT_EQ(arm.torque_enable(true).error(), TeleopError::driver("no torque_enable"));
  EXPECT_TRUE(arm.read_images().empty());
  EXPECT_FALSE(arm.telemetry());
  arm.disconnect();
  const teleop_operator_source no_source{};
  // The operator source has the same fallbacks, but with robot id "operator".
  COperatorSource op(no_source);
  EXPECT_EQ(op.descriptor().robot_id, "operator");
  EXPECT_EQ(op.descriptor().control_hz, 50u);
  EXPECT_EQ(op.read_joints().error(), TeleopError::driver("no read_joints"));
}

// Callbacks that each report failure; two returns the byte 2 through a slot typed to return bool.
struct Refusing {
  static bool no(void*, teleop_joints*) { return false; }
  static bool no_write(void*, const teleop_joints*) { return false; }
  static bool no_torque(void*, bool) { return false; }
  static bool no_connect(void*) { return false; }
  static unsigned char two(void*) { return 2; }
};

TEST(CArmDriver, RefusalsAndConnectCountsAnyNonZero) {
  teleop_arm_driver t{};
  t.read_joints = Refusing::no;
  t.write_joints = Refusing::no_write;
  t.torque_enable = Refusing::no_torque;
  t.connect = Refusing::no_connect;
  CArmDriver arm(t);
  EXPECT_EQ(arm.read_joints().error(), TeleopError::driver("read_joints failed"));
  EXPECT_EQ(arm.write_joints({}).error(), TeleopError::driver("write_joints failed"));
  EXPECT_EQ(arm.torque_enable(false).error(), TeleopError::driver("torque_enable failed"));
  // A false return gives "<name> failed", unlike the "no <name>" given when the pointer is null.
  EXPECT_EQ(arm.connect().error(), TeleopError::driver("connect failed"));
  // A host whose boolean is a byte wider than 0 and 1.
  t.connect = reinterpret_cast<bool (*)(void*)>(reinterpret_cast<void (*)()>(&Refusing::two));
  // connect returned 2, and any nonzero byte is read as success.
  EXPECT_TRUE(CArmDriver(t).connect().has_value());
}

struct Limits {
  static inline int calls = 0;
  static inline std::vector<std::size_t> caps;
  static inline std::size_t answer = 0;  // 0: the capacity itself
  // Records each capacity offered; with answer 0 it reports the buffer as full, which makes the
  // adapter ask again; otherwise it reports answer, which may exceed cap.
  static std::size_t fill(void*, teleop_joint_limit* buf, std::size_t cap) {
    ++calls;
    caps.push_back(cap);
    // min keeps the writes inside buf even when the reported answer is larger than cap.
    const std::size_t n = answer ? std::min(answer, cap) : cap;
    // Only even indexes are filled, so odd entries show how a zeroed limit is read.
    for (std::size_t i = 0; i < n; i += 2) buf[i] = {"j", -1.0, 1.0};  // every other entry left zeroed
    return answer ? answer : cap;
  }
};

TEST(CArmDriver, LimitsGrowToTheMostAndLogOnce) {
  LogCapture logs;
  teleop_arm_driver t{};
  t.limits = Limits::fill;
  const struct {
    std::size_t answer;
    int calls;
    std::size_t kept;
    std::size_t lines;
  } cases[] = {{0, 7, 4096, 1}, {64, 2, 64, 0}, {63, 1, 63, 0}, {5000, 7, 4096, 1}, {100, 2, 100, 0}};
  for (const auto& c : cases) {
    Limits::calls = 0;
    Limits::caps.clear();
    Limits::answer = c.answer;
    const auto got = CArmDriver(t).limits();
    EXPECT_EQ(Limits::calls, c.calls) << c.answer;
    EXPECT_EQ(got.size(), c.kept) << c.answer;
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], (binding::JointLimit{"j", -1.0, 1.0}));
    if (got.size() > 1) {
      // A zeroed entry reads as an empty name with both bounds 0.
      EXPECT_EQ(got[1], (binding::JointLimit{"", 0.0, 0.0}));
    }
    // take drains the lines, so each case counts only its own.
    const auto lines = logs.take();
    ASSERT_EQ(lines.size(), c.lines) << c.answer;
    if (!lines.empty()) {
      EXPECT_EQ(lines[0].level, util::log::Level::Error);
      EXPECT_NE(lines[0].text.find("the arm reported more than 4096 joint limits; the rest are being ignored"),
                std::string::npos);
    }
  }
  // The last case, answer 100, overflowed the first offer of 64 and stopped at 128.
  EXPECT_EQ(Limits::caps.back(), 128u);
}

struct Written {
  static inline std::vector<std::pair<std::string, double>> seen;
  static inline const void* names_ptr = nullptr;
  static inline bool null_arrays = false;
  static bool write(void*, const teleop_joints* j) {
    seen.clear();
    // True only when both arrays are null, so a count of 0 alone is not enough.
    null_arrays = j->names == nullptr && j->values == nullptr;
    names_ptr = j->names;
    for (std::size_t i = 0; i < j->count; ++i) seen.emplace_back(j->names[i], j->values[i]);
    return true;
  }
};

TEST(CArmDriver, WriteJointsPairsNamesAndValuesAndPassesNoArraysWhenEmpty) {
  teleop_arm_driver t{};
  t.write_joints = Written::write;
  CArmDriver arm(t);
  // A name holding an embedded NUL reaches the host as an empty string.
  ASSERT_TRUE(arm.write_joints({{"b", 2.0}, {"a", 1.0}, {std::string("n\0ul", 4), 3.0}}));
  auto seen = Written::seen;
  // Sorted because the test does not fix the order of delivery, only the name and value pairs.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, double>>{{"", 3.0}, {"a", 1.0}, {"b", 2.0}}));
  EXPECT_FALSE(Written::null_arrays);
  // An empty map passes null arrays and count 0.
  ASSERT_TRUE(arm.write_joints({}));
  EXPECT_TRUE(Written::null_arrays);
  EXPECT_TRUE(Written::seen.empty());
}

// ---- the RPC adapter

struct Answer {
  // Checks that the user pointer and a cleared out pointer reach the host, records the method and
  // payload it was given, and returns whatever text and status the case sets.
  static inline bool ok = true;
  static inline const char* text = nullptr;
  static inline std::string method, payload;
  static bool call(void* user, const char* m, const char* p, char** out) {
    EXPECT_EQ(user, &ok);
    EXPECT_EQ(*out, nullptr);  // cleared before the call
    method = m;
    payload = p;
    *out = const_cast<char*>(text);
    return ok;
  }
};

TEST(CRpcHandler, EveryOutcome) {
  const CRpcHandler h(Answer::call, &Answer::ok);
  // A successful call with JSON text returns the parsed value; one with non-JSON or null text
  // returns the prefix plus some detail; a failed call returns its text as given, and with null or
  // empty text returns "rpc handler failed".
  const struct {
    bool ok;
    const char* text;
    std::optional<nlohmann::json> value;
    std::string error_prefix;
  } cases[] = {
      {true, R"({"b":[1,2],"a":"x"})", nlohmann::json{{"a", "x"}, {"b", {1, 2}}}, ""},
      {true, "null", nlohmann::json(nullptr), ""},
      {true, "not json", std::nullopt, "handler returned non-JSON: "},
      {true, nullptr, std::nullopt, "handler returned non-JSON: "},
      {false, "motor hot", std::nullopt, "motor hot"},
      {false, nullptr, std::nullopt, "rpc handler failed"},
      {false, "", std::nullopt, "rpc handler failed"},
  };
  for (const auto& c : cases) {
    Answer::ok = c.ok;
    Answer::text = c.text;
    // The NUL in the method is mended to the replacement bytes, unlike joint names, and the
    // payload is sent compact with its keys sorted.
    const auto r = h(std::string_view("move\0x", 6), nlohmann::json{{"v", 1.5}, {"n", nullptr}});
    EXPECT_EQ(Answer::method, "move\xEF\xBF\xBDx");
    EXPECT_EQ(Answer::payload, R"({"n":null,"v":1.5})");
    if (c.value) {
      ASSERT_TRUE(r) << (c.text ? c.text : "NULL");
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r) << (c.text ? c.text : "NULL");
      if (c.ok) {
        EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << r.error();
        EXPECT_GT(r.error().size(), c.error_prefix.size());
      } else {
        EXPECT_EQ(r.error(), c.error_prefix);
      }
    }
  }
}

TEST(CObservation, KeysSortedNullsKeptNonFiniteAsNull) {
  binding::SyncedObservation o;
  o.joints = {{"b", 1.5}, {"a", std::nan("")}};
  o.images = {"wrist", "front"};
  o.interpolated_ms = std::numeric_limits<double>::infinity();
  o.skew_ms = 2.0;
  o.missing = {"side"};
  // Keys come out sorted and absent optionals as null; the NaN joint and the infinite
  // interpolated_ms both become null, while images keep the order they were given.
  EXPECT_EQ(observation_text(o),
            R"({"bracketed":false,"capture_ts_ms":null,"exact":false,"images":["wrist","front"],)"
            R"("interpolated_ms":null,"joints":{"a":null,"b":1.5},"missing":["side"],"observation_id":null,)"
            R"("skew_ms":2.0,"t_capture_us":null})");
  o.observation_id = 7;
  o.t_capture_us = 123456;
  o.capture_ts_ms = 1.7e12;
  o.bracketed = o.exact = true;
  const std::string t = observation_text(o);
  EXPECT_NE(t.find(R"("observation_id":7,)"), std::string::npos) << t;
  EXPECT_NE(t.find(R"("t_capture_us":123456})"), std::string::npos) << t;
  // The output is compact, with no spaces anywhere.
  EXPECT_EQ(t.find(' '), std::string::npos);
}

}  // namespace
}  // namespace teleop::ffi::cabi
