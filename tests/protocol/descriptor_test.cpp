/*
 * Tests the robot descriptor's schema_hash and schema_fp fingerprints, its validation, the packing
 * of joint maps into flat float vectors in wire order and back, and its JSON reading and writing.
 * Most tests build descriptors with the make helper and compare against pinned values. The hash
 * tests rebuild the hashed text by hand and digest it with OpenSSL's SHA-256, so the expected
 * canonical form is spelled out here. The JSON tests pin both accepted shapes, object and array,
 * and the exact error messages for refused input.
 */
#include "protocol/descriptor.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "util/json_read.hpp"
#include "util/json_write.hpp"

namespace teleop {

using protocol::DescriptorError;
using protocol::Group;
using protocol::JointMap;
using protocol::RobotDescriptor;
using protocol::Space;
using protocol::Units;
using protocol::WireSchema;
namespace {

// Only the groups vary between tests; robot_id is fixed at "bot" and every other field keeps its
// default, which the fingerprint tests rely on when they show those fields do not count.
RobotDescriptor make(std::vector<Group> groups) {
  RobotDescriptor d;
  d.robot_id = "bot";
  d.groups = std::move(groups);
  return d;
}

RobotDescriptor arm_j1_j2() { return make({{"arm", {"j1", "j2"}, Space::Position, Units::Rad}}); }

// A parse failure is recorded as a test failure, but a null JSON value is still returned, so
// from_json sees null and the calling test goes on.
nlohmann::json parsed(std::string_view text) {
  auto v = util::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(nlohmann::json());
}

// hash is the expected schema_hash text; fp is compared with schema_fp, and a zero fp skips that
// comparison.
struct FingerprintCase {
  const char* what;
  RobotDescriptor descriptor;
  const char* hash;
  std::uint32_t fp;
};

TEST(DescriptorFingerprints, MatchKnownValues) {
  const FingerprintCase cases[] = {
      {"one group", arm_j1_j2(), "ca410c6b", 0x5CE67088u},
      {"two groups",
       make({{"arm", {"shoulder_pan", "elbow"}, Space::Position, Units::Deg},
             {"gripper", {"grip"}, Space::Position, Units::Normalized}}),
       "6abe12db", 0x70CA5279u},
      {"no groups", make({}), "4f53cda1", 0x811C9DC5u},
      {"non-ascii joint", make({{"bras", {"\xC3\xA9paule"}, Space::Position, Units::Rad}}), "08fbd6b9", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.descriptor.schema_hash(), c.hash) << c.what;
    // The non-ASCII case sets fp to zero, so only its hash is pinned.
    if (c.fp != 0) {
      EXPECT_EQ(c.descriptor.schema_fp(), c.fp) << c.what;
    }
  }
}

TEST(DescriptorFingerprints, OnlyGroupsCount) {
  const RobotDescriptor base = arm_j1_j2();
  RobotDescriptor other = base;
  other.robot_id = "other";
  other.profile = "p";
  other.control_hz = 7;
  other.caps = {"torque"};
  EXPECT_EQ(other.schema_hash(), base.schema_hash());
  EXPECT_EQ(other.schema_fp(), base.schema_fp());
  // The second field matches the schema_fp pinned for this descriptor in MatchKnownValues, and the
  // first equals its two joints, j1 and j2.
  EXPECT_EQ(other.wire_schema(), (WireSchema{2, 0x5CE67088u}));

  // An empty group changes the hashed text but feeds nothing to the fp.
  RobotDescriptor with_empty = base;
  // The group still appears in the hashed text as an object with an empty names array.
  with_empty.groups.push_back({"spare", {}, Space::Velocity, Units::Meters});
  EXPECT_NE(with_empty.schema_hash(), base.schema_hash());
  EXPECT_EQ(with_empty.schema_fp(), base.schema_fp());

  // Every attribute of a joint enters both fingerprints.
  RobotDescriptor units = base;
  units.groups[0].units = Units::Deg;
  EXPECT_NE(units.schema_hash(), base.schema_hash());
  EXPECT_NE(units.schema_fp(), base.schema_fp());
  RobotDescriptor space = base;
  space.groups[0].space = Space::Effort;
  EXPECT_NE(space.schema_hash(), base.schema_hash());
  EXPECT_NE(space.schema_fp(), base.schema_fp());
  // Regrouping the same joints changes both.
  const RobotDescriptor split = make({{"arm", {"j1"}, Space::Position, Units::Rad}, {"arm", {"j2"}, Space::Position, Units::Rad}});
  EXPECT_NE(split.schema_hash(), base.schema_hash());
  // Two groups named "arm" holding j1 then j2 give the same fp as one "arm" group holding both,
  // while the hashed text gains a second object and so a different hash.
  EXPECT_EQ(split.schema_fp(), base.schema_fp());  // group name, not grouping, feeds the fp
}

TEST(DescriptorFingerprints, InvalidUtf8HashesLikeItsJsonForm) {
  // A host-given name with a stray byte: the hash and fp must be those of the
  // name after it crosses JSON (where the byte becomes U+FFFD), and computing
  // them must not crash.
  const RobotDescriptor raw = make({{"arm", {"j\xFF", "\xE2\x82"}, Space::Position, Units::Rad}});
  const RobotDescriptor replaced = make({{"arm", {"j\xEF\xBF\xBD", "\xEF\xBF\xBD"}, Space::Position, Units::Rad}});
  EXPECT_EQ(raw.schema_hash(), replaced.schema_hash());
  EXPECT_EQ(raw.schema_fp(), replaced.schema_fp());
  // The raw names cross a JSON dump and parse here, so the reread descriptor must fingerprint like
  // the raw one.
  const auto back = RobotDescriptor::from_json(parsed(util::json::dump(raw.to_json())));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->schema_hash(), raw.schema_hash());
  EXPECT_EQ(back->schema_fp(), raw.schema_fp());
}

// First 4 digest bytes of SHA-256 over `text`, as the hash is defined.
std::string sha_prefix(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 4; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 0xF]);
  }
  return out;
}

TEST(DescriptorFingerprints, HashedTextEscaping) {
  const struct {
    std::string name;
    const char* hashed_name;  // as it must appear in the hashed text
  } cases[] = {
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {std::string("\x08\x09\x0A\x0C\x0D", 5), R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1F\x7F", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xC3\xA9", R"("\u00e9")"},
      {"\xE2\x82\xAC", R"("\u20ac")"},
      {"a\xF0\x9F\x98\x80", R"("a\ud83d\ude00")"},
      {"x\xFFy", R"("x\ufffdy")"},  // invalid byte: as U+FFFD, never a crash
  };
  for (const auto& c : cases) {
    const RobotDescriptor d = make({{"g", {c.name}, Space::Velocity, Units::Meters}});
    const std::string text =
        std::string(R"([{"name":"g","names":[)") + c.hashed_name + R"(],"space":"velocity","units":"m"}])";
    EXPECT_EQ(d.schema_hash(), sha_prefix(text)) << c.hashed_name;
  }
  EXPECT_EQ(arm_j1_j2().schema_hash(),
            sha_prefix(R"([{"name":"arm","names":["j1","j2"],"space":"position","units":"rad"}])"));
  // No groups hash the text of an empty array.
  EXPECT_EQ(make({}).schema_hash(), sha_prefix("[]"));
}

// The scan runs in wire order: arm gives a and b, then hand's first name b is the first repeat, so
// "b" is reported rather than "a".
TEST(DescriptorValidate, ReportsFirstDuplicateBeforeNoJoints) {
  const RobotDescriptor dup = make({{"arm", {"a", "b"}, Space::Position, Units::Deg}, {"hand", {"b", "a"}, Space::Position, Units::Deg}});
  const auto r = dup.validate();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DescriptorError::duplicate_joint("b"));
  EXPECT_EQ(r.error().message(), "duplicate joint name \"b\"");

  EXPECT_EQ(make({}).validate().error().message(), "descriptor declares no joints");
  // A group with no names still leaves the descriptor with no joints, so NoJoints is reported even
  // though groups is not empty.
  EXPECT_EQ(make({{"a", {}, Space::Position, Units::Deg}}).validate().error().kind, DescriptorError::Kind::NoJoints);

  // Empty names and empty groups among non-empty ones are accepted.
  EXPECT_TRUE(make({{"a", {}, Space::Position, Units::Deg}, {"b", {""}, Space::Position, Units::Deg}}).validate());
  // Two empty names collide, and the error quotes the empty name.
  EXPECT_EQ(make({{"a", {"", ""}, Space::Position, Units::Deg}}).validate().error().message(),
            "duplicate joint name \"\"");
}

TEST(DescriptorValues, PackUnpackFollowWireOrder) {
  // Wire order is not map order: z comes before a.
  const RobotDescriptor d = make({{"arm", {"z", "a"}, Space::Position, Units::Rad}, {"g", {"m"}, Space::Position, Units::Normalized}});
  const JointMap partial{{"a", 1.5}, {"z", -2.0}, {"not_a_joint", 9.0}};
  // Values follow the group and name order z, a, m; the unknown key is ignored and the absent
  // joint m packs as 0.0.
  EXPECT_EQ(d.pack(partial), (std::vector<float>{-2.0f, 1.5f, 0.0f}));
  EXPECT_EQ(d.missing_joints(partial), (std::vector<std::string>{"m"}));
  EXPECT_TRUE(d.missing_joints({{"a", 0}, {"m", 0}, {"z", 0}}).empty());
  EXPECT_EQ(d.joint_names(), (std::vector<std::string_view>{"z", "a", "m"}));

  std::vector<float> reused{7.0f, 7.0f, 7.0f, 7.0f, 7.0f};
  // The output vector is resized from five entries to the descriptor's three, with no stale sevens
  // left behind.
  d.pack(partial, reused);
  EXPECT_EQ(reused, (std::vector<float>{-2.0f, 1.5f, 0.0f}));

  const float values[] = {0.25f, -1.0f, 0.1f};
  const auto m = d.unpack(values);
  ASSERT_TRUE(m.has_value());
  // Unpacked values are the floats widened to double, so m holds 0.1f widened, not the double 0.1.
  EXPECT_EQ(*m, (JointMap{{"z", 0.25}, {"a", -1.0}, {"m", static_cast<double>(0.1f)}}));
}

TEST(DescriptorValues, PackNarrowsOutOfRangeValuesLikeIeee) {
  // Host values beyond the float range must not hit the undefined cast.
  const double fmax = std::numeric_limits<float>::max();
  const float inf = std::numeric_limits<float>::infinity();
  const RobotDescriptor d = make({{"g", {"a", "b", "c", "d", "e"}, Space::Position, Units::Rad}});
  // Tracing the narrowing: 1e300 and -1e300 become plus and minus infinity, the double just above
  // the float maximum rounds down to that maximum, -fmax is exact, and NaN stays NaN.
  const auto p = d.pack({{"a", 1e300}, {"b", -1e300}, {"c", std::nextafter(fmax, 1e300)}, {"d", -fmax}, {"e", std::nan("")}});
  EXPECT_EQ(p[0], inf);
  EXPECT_EQ(p[1], -inf);
  EXPECT_EQ(p[2], std::numeric_limits<float>::max());
  EXPECT_EQ(p[3], -std::numeric_limits<float>::max());
  EXPECT_TRUE(std::isnan(p[4]));
}

TEST(DescriptorValues, UnpackRefusesWrongLength) {
  const float three[] = {1, 2, 3};
  const auto r = arm_j1_j2().unpack(three);
  ASSERT_FALSE(r.has_value());
  // wrong_length takes the expected count first and the received count second, as the message
  // shows.
  EXPECT_EQ(r.error(), DescriptorError::wrong_length(2, 3));
  EXPECT_EQ(r.error().message(), "expected 2 values for this descriptor, got 3");
  // An empty span is refused as well.
  EXPECT_FALSE(arm_j1_j2().unpack({}).has_value());
}

TEST(DescriptorJson, ReadsWithDefaults) {
  // The unknown key "extra" is ignored; absent fields take profile "", control_hz 200 and no caps,
  // and a group without space or units defaults to Position and Deg.
  const auto d = RobotDescriptor::from_json(parsed(R"({"robot_id":"r1","groups":[{"name":"arm","names":["a","b"]}],"extra":1})"));
  ASSERT_TRUE(d.has_value()) << d.error().message;
  EXPECT_EQ(d->robot_id, "r1");
  EXPECT_EQ(d->profile, "");
  EXPECT_EQ(d->control_hz, 200u);
  EXPECT_TRUE(d->caps.empty());
  ASSERT_EQ(d->groups.size(), 1u);
  EXPECT_EQ(d->groups[0], (Group{"arm", {"a", "b"}, Space::Position, Units::Deg}));

  // Array forms, trailing defaults left out; the last of a repeated key counts.
  const auto a = RobotDescriptor::from_json(parsed(R"(["r2","p",[["g",["x"],"effort","m"]],30])"));
  ASSERT_TRUE(a.has_value()) << a.error().message;
  EXPECT_EQ(a->control_hz, 30u);
  EXPECT_EQ(a->groups[0], (Group{"g", {"x"}, Space::Effort, Units::Meters}));
  const auto rep = RobotDescriptor::from_json(parsed(R"({"robot_id":"a","robot_id":"b","groups":[]})"));
  ASSERT_TRUE(rep.has_value());
  EXPECT_EQ(rep->robot_id, "b");
}

TEST(DescriptorJson, RoundTripsThroughText) {
  RobotDescriptor d = make({{"arm", {"shoulder_pan", "elbow"}, Space::Velocity, Units::Rad},
                            {"gripper", {"grip"}, Space::Effort, Units::Normalized},
                            {"empty", {}, Space::Position, Units::Meters}});
  d.profile = "so100";
  d.control_hz = 4294967295u;
  d.caps = {"torque", "cameras"};
  const std::string text = util::json::dump(d.to_json());
  // Object keys come out in alphabetical order at both levels, the u32 maximum is written as a
  // plain integer, and Normalized is written as "norm".
  EXPECT_EQ(text,
            R"({"caps":["torque","cameras"],"control_hz":4294967295,"groups":[)"
            R"({"name":"arm","names":["shoulder_pan","elbow"],"space":"velocity","units":"rad"},)"
            R"({"name":"gripper","names":["grip"],"space":"effort","units":"norm"},)"
            R"({"name":"empty","names":[],"space":"position","units":"m"}],"profile":"so100","robot_id":"bot"})");
  const auto back = RobotDescriptor::from_json(parsed(text));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, d);
}

// Messages are pinned exactly; a null error only requires refusal, as for 3e1, whose wording is
// left open even though its value would fit a u32.
TEST(DescriptorJson, RefusesBadInput) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"groups":[]})", "missing field `robot_id`"},
      {R"({"robot_id":"r"})", "missing field `groups`"},
      {R"({"robot_id":"r","groups":[],"control_hz":30.0})", "invalid type: floating point `30.0`, expected u32"},
      {R"({"robot_id":"r","groups":[],"control_hz":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"robot_id":"r","groups":[],"control_hz":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"robot_id":"r","groups":[],"control_hz":3e1})", nullptr},
      {R"({"robot_id":"r","groups":[],"caps":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"robot_id":"r","groups":{}})", "invalid type: map, expected a sequence"},
      {R"({"robot_id":"r","groups":[{"names":[]}]})", "missing field `name`"},
      {R"({"robot_id":"r","groups":[{"name":"g"}]})", "missing field `names`"},
      {R"({"robot_id":"r","groups":[{"name":"g","names":[],"space":"angle"}]})",
       "unknown variant `angle`, expected one of `position`, `velocity`, `effort`"},
      {R"({"robot_id":"r","groups":[{"name":"g","names":[],"units":"mm"}]})",
       "unknown variant `mm`, expected one of `deg`, `rad`, `m`, `norm`"},
      {R"({"robot_id":"r","groups":[5]})", "invalid type: integer `5`, expected struct Group"},
      {R"({"robot_id":"r","groups":[["g",[],"position","deg",1]]})",
       "invalid length 5, expected struct Group with 4 elements"},
      {R"(["r","p",[],1,[],6])", "invalid length 6, expected struct RobotDescriptor with 5 elements"},
      {R"(["r","p"])", "invalid length 2, expected struct RobotDescriptor with 5 elements"},
      {R"("r")", "invalid type: string \"r\", expected struct RobotDescriptor"},
      {R"(null)", "invalid type: null, expected struct RobotDescriptor"},
  };
  for (const auto& c : cases) {
    const auto r = RobotDescriptor::from_json(parsed(c.text));
    ASSERT_FALSE(r.has_value()) << c.text;
    if (c.error != nullptr) {
      EXPECT_EQ(r.error().message, c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace teleop
