/*
 * Checks how SafetyConfig is read from JSON, written back, cleaned by normalized(), and how a Slew
 * picks a joint's limit. The JSON tests parse text, pass the value to SafetyConfig::from_json
 * through read(), and compare the result with default or hand-built configs. Output goes through
 * to_json and util::json::dump and is compared as exact text, with keys in sorted order and
 * doubles always carrying a decimal point, so any change to key names or number formatting shows
 * up here.
 */
#include "protocol/safety.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "util/json_read.hpp"
#include "util/json_write.hpp"

namespace teleop {

using protocol::FailsafeAction;
using protocol::SafetyConfig;
using protocol::Slew;
namespace {

// Non-finite values check both null output on write and the clamping done by normalized().
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::nan("");

// A parse failure is reported by the EXPECT but not returned early: from_json still runs, on a
// default nlohmann::json, which is null.
util::json::Read<SafetyConfig> read(std::string_view text) {
  auto v = util::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return SafetyConfig::from_json(v.value_or(nlohmann::json()));
}

// An empty object yields every default; the dump shows a uniform slew written as a bare number and
// the starvation action as its snake_case name.
TEST(SafetyConfigJson, DefaultsReadAndWrite) {
  const auto c = read("{}");
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(*c, SafetyConfig{});
  EXPECT_EQ(c->watchdog_timeout_s, 0.5);
  EXPECT_EQ(c->max_staleness_ms, 100.0);
  EXPECT_EQ(c->slew, Slew::uniform(0.75));
  EXPECT_TRUE(c->require_deadman);
  EXPECT_EQ(c->on_starvation, FailsafeAction::Hold);
  EXPECT_FALSE(c->resume_requires_reclaim);
  EXPECT_EQ(util::json::dump(c->to_json()),
            R"({"max_staleness_ms":100.0,"on_starvation":"hold","require_deadman":true,)"
            R"("resume_requires_reclaim":false,"slew":0.75,"watchdog_timeout_s":0.5})");
}

// Unknown keys such as comment are skipped, an integer is read into a double field (1 becomes
// 1.0), and an object slew becomes a per-joint map. The dump writes joints in sorted order, and
// reading that text again gives an equal config.
TEST(SafetyConfigJson, ReadsEveryFieldAndRoundTrips) {
  const auto c = read(
      R"({"watchdog_timeout_s":1,"max_staleness_ms":25.5,"slew":{"wrist":0.2,"elbow":3},"require_deadman":false,)"
      R"("on_starvation":"torque_off","resume_requires_reclaim":true,"comment":"ignored"})");
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->watchdog_timeout_s, 1.0);
  EXPECT_EQ(c->max_staleness_ms, 25.5);
  EXPECT_EQ(c->slew, Slew::per_joint({{"elbow", 3.0}, {"wrist", 0.2}}));
  EXPECT_FALSE(c->require_deadman);
  EXPECT_EQ(c->on_starvation, FailsafeAction::TorqueOff);
  EXPECT_TRUE(c->resume_requires_reclaim);
  const std::string text = util::json::dump(c->to_json());
  EXPECT_EQ(text,
            R"({"max_staleness_ms":25.5,"on_starvation":"torque_off","require_deadman":false,)"
            R"("resume_requires_reclaim":true,"slew":{"elbow":3.0,"wrist":0.2},"watchdog_timeout_s":1.0})");
  const auto back = read(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *c);
}

TEST(SafetyConfigJson, OtherFormsOfInput) {
  // The last of a repeated key counts.
  const auto twice = read(R"({"slew":"fast","slew":1.5})");
  ASSERT_TRUE(twice.has_value()) << twice.error().message;
  EXPECT_EQ(twice->slew, Slew::uniform(1.5));
  // Array form, trailing fields defaulted.
  const auto arr = read(R"([2, 50, {}])");
  ASSERT_TRUE(arr.has_value()) << arr.error().message;
  EXPECT_EQ(arr->watchdog_timeout_s, 2.0);
  EXPECT_EQ(arr->max_staleness_ms, 50.0);
  // An empty object in the slew slot is a per-joint slew with no joints, not the uniform default.
  EXPECT_EQ(arr->slew, Slew::per_joint({}));
  EXPECT_TRUE(arr->require_deadman);
  const auto full = read(R"([0.1, 1, 0.5, false, "torque_off", true])");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->on_starvation, FailsafeAction::TorqueOff);
}

// Every case must fail; a non-null error must match the message exactly, while a null one only
// requires the failure, without fixing its wording.
TEST(SafetyConfigJson, RefusesBadInput) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"slew":"fast"})", "data did not match any variant of untagged enum Slew"},
      {R"({"slew":{"a":1,"b":"x"}})", "data did not match any variant of untagged enum Slew"},
      {R"({"slew":[1]})", "data did not match any variant of untagged enum Slew"},
      {R"({"slew":null})", "data did not match any variant of untagged enum Slew"},
      {R"({"on_starvation":"off"})", "unknown variant `off`, expected `hold` or `torque_off`"},
      {R"({"on_starvation":0})", nullptr},
      {R"({"watchdog_timeout_s":null})", "invalid type: null, expected f64"},
      {R"({"max_staleness_ms":"5"})", nullptr},
      {R"({"require_deadman":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"resume_requires_reclaim":"true"})", nullptr},
      {R"([1,2,3,true,"hold",false,7])", "invalid length 7, expected struct SafetyConfig with 6 elements"},
      {R"(0.5)", "invalid type: floating point `0.5`, expected struct SafetyConfig"},
  };
  for (const auto& c : cases) {
    const auto r = read(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    if (c.error != nullptr) {
      EXPECT_EQ(r.error().message, c.error) << c.text;
    }
  }
}

// JSON has no literal for infinity or NaN, so to_json writes them as null, both in top-level
// fields and inside a per-joint slew.
TEST(SafetyConfigJson, NonFiniteNumbersAreWrittenAsNull) {
  SafetyConfig c;
  c.watchdog_timeout_s = kInf;
  c.max_staleness_ms = kNan;
  c.slew = Slew::per_joint({{"a", -kInf}, {"b", 1.0}});
  EXPECT_EQ(util::json::dump(c.to_json()),
            R"({"max_staleness_ms":null,"on_starvation":"hold","require_deadman":true,)"
            R"("resume_requires_reclaim":false,"slew":{"a":null,"b":1.0},"watchdog_timeout_s":null})");
}

// normalized() turns negative or non-finite durations and slews into 0.0 and keeps finite
// non-negative values, even huge ones. -0.0 comes out as -0.0, which signbit tells apart from the
// 0.0 returned for rejected inputs. The other fields pass through unchanged, and normalizing twice
// changes nothing.
TEST(SafetyConfigNormalized, CleansDurationsAndSlews) {
  const struct {
    double in;
    double out;
  } cases[] = {{-1.0, 0.0}, {kInf, 0.0}, {-kInf, 0.0}, {kNan, 0.0}, {0.0, 0.0}, {-0.0, -0.0}, {2.5, 2.5}, {1e300, 1e300}};
  for (const auto& c : cases) {
    SafetyConfig in;
    in.watchdog_timeout_s = c.in;
    in.max_staleness_ms = c.in;
    in.slew = Slew::uniform(c.in);
    in.require_deadman = false;
    in.on_starvation = FailsafeAction::TorqueOff;
    in.resume_requires_reclaim = true;
    const SafetyConfig n = in.normalized();
    // A uniform slew ignores the joint name, so "any" reads its single limit.
    for (double got : {n.watchdog_timeout_s, n.max_staleness_ms, n.slew.limit_for("any")}) {
      EXPECT_EQ(got, c.out) << c.in;
      EXPECT_EQ(std::signbit(got), std::signbit(c.out)) << c.in;
    }
    EXPECT_FALSE(n.require_deadman);
    EXPECT_EQ(n.on_starvation, FailsafeAction::TorqueOff);
    EXPECT_TRUE(n.resume_requires_reclaim);
    EXPECT_EQ(n.normalized(), n);
  }
  // Per-joint entries are cleaned one by one under the same rule.
  SafetyConfig per;
  per.slew = Slew::per_joint({{"a", -0.1}, {"b", kNan}, {"c", 0.3}});
  EXPECT_EQ(per.normalized().slew, Slew::per_joint({{"a", 0.0}, {"b", 0.0}, {"c", 0.3}}));
}

// A per-joint slew returns 5.0 for any joint it does not list, including the empty name and the
// case of an empty map; a uniform slew returns its value for every name.
TEST(SlewLimitFor, UniformAndPerJoint) {
  EXPECT_EQ(Slew::uniform(0.3).limit_for("anything"), 0.3);
  const Slew wrist = Slew::per_joint({{"wrist", 0.2}});
  EXPECT_EQ(wrist.limit_for("wrist"), 0.2);
  EXPECT_EQ(wrist.limit_for("elbow"), 5.0);
  EXPECT_EQ(wrist.limit_for(""), 5.0);
  EXPECT_EQ(Slew::per_joint({}).limit_for("wrist"), 5.0);
}

}  // namespace
}  // namespace teleop
