#pragma once
// A machine's joint schema: which joints exist, the order their values travel
// in binary frames (the wire order: groups in list order, names in list order
// within a group), what the numbers mean and their units. Both ends of a
// session derive two fingerprints from it that must agree: `schema_hash` for
// control messages, announcements and the manifest, and `schema_fp` for the
// header of every binary frame. Only `groups` enters either fingerprint.
//
// Descriptors are immutable values; every operation here is pure.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/wire_schema.hpp"
#include "util/json_read.hpp"
#include "util/json_write.hpp"

namespace teleop::protocol {

// Joint name to value, ordered by the names' bytes. What hosts, cores and the
// recorder exchange; binary frames carry float lists in wire order instead.
using JointMap = std::map<std::string, double>;

// Copies `src` into `dst`. When both already name the same joints (the usual
// case from one period to the next) only the values are written: no node is
// freed or made and no key string copied, whatever the names' lengths.
void assign_joint_map(JointMap& dst, const JointMap& src);

// What a group's numbers mean. The code is the declared order.
enum class Space : std::uint8_t { Position = 0, Velocity = 1, Effort = 2 };
// What they are measured in.
enum class Units : std::uint8_t { Deg = 0, Rad = 1, Meters = 2, Normalized = 3 };

// Wire words: "position", "velocity", "effort"; "deg", "rad", "m", "norm".
std::string_view word(Space s);
std::string_view word(Units u);
// A wire word as a JSON string; another word is refused with an error listing
// the accepted ones.
[[nodiscard]] util::json::Read<Space> space_from_json(const nlohmann::json& v);
[[nodiscard]] util::json::Read<Units> units_from_json(const nlohmann::json& v);

struct Group {
  std::string name;
  std::vector<std::string> names;  // in wire order
  Space space = Space::Position;
  Units units = Units::Deg;

  // {"name","names","space","units"}; space and units default to position
  // and deg. Also accepts the array form [name, names, space?, units?].
  [[nodiscard]] static util::json::Read<Group> from_json(const nlohmann::json& v);
  util::json::Map to_json() const;

  friend bool operator==(const Group&, const Group&) = default;
};

struct DescriptorError {
  enum class Kind : std::uint8_t { WrongLength, DuplicateJoint, NoJoints };

  Kind kind = Kind::NoJoints;
  std::size_t expected = 0;  // WrongLength: the joint count
  std::size_t got = 0;       // WrongLength: the number of values given
  std::string name;          // DuplicateJoint: the repeated joint name

  static DescriptorError wrong_length(std::size_t expected, std::size_t got);
  static DescriptorError duplicate_joint(std::string name);
  static DescriptorError no_joints();

  // "expected 2 values for this descriptor, got 3"
  // "duplicate joint name \"b\""
  // "descriptor declares no joints"
  std::string message() const;

  friend bool operator==(const DescriptorError&, const DescriptorError&) = default;
};

struct RobotDescriptor {
  std::string robot_id;
  std::string profile;
  std::vector<Group> groups;  // in wire order
  std::uint32_t control_hz = 200;
  std::vector<std::string> caps;  // carried as they are, never interpreted here

  // Every joint name in wire order; the views borrow from this descriptor.
  std::vector<std::string_view> joint_names() const;
  std::size_t joint_count() const;

  // 8 lower-case hex digits: the first 4 bytes of SHA-256 over the groups
  // written as compact JSON with every non-ASCII character as \uXXXX UTF-16
  // units. Names that are not valid UTF-8 are hashed as if each maximal
  // invalid sequence were U+FFFD, which is what they become once written as
  // JSON, so both ends of a session agree.
  std::string schema_hash() const;
  // 32-bit FNV-1a over, per joint in wire order: name \0 "f32" \0 group \0
  // space word \0 units word \0. Invalid UTF-8 is fed as its U+FFFD
  // replacement for the same reason as above; valid names are fed unchanged.
  std::uint32_t schema_fp() const;
  WireSchema wire_schema() const;

  // One float per joint in wire order, 0.0 for a joint the map lacks; map
  // entries that are not joints are ignored.
  std::vector<float> pack(const JointMap& values) const;
  // The same into a caller's buffer (resized to the joint count), so a
  // per-frame caller can reuse its capacity.
  void pack(const JointMap& values, std::vector<float>& out) const;
  // WrongLength unless exactly one value per joint.
  [[nodiscard]] std::expected<JointMap, DescriptorError> unpack(std::span<const float> values) const;
  // Joints the map lacks, in wire order.
  std::vector<std::string> missing_joints(const JointMap& values) const;

  // DuplicateJoint (the first repeat in wire order, across groups too) before
  // NoJoints; empty names, empty groups and any control_hz are accepted.
  [[nodiscard]] std::expected<void, DescriptorError> validate() const;

  // Reads robot_id, profile, groups, control_hz and caps from an object
  // (other members ignored) or from an array of those fields in that order.
  // Defaults: profile "", control_hz 200, caps []. Any refusal fails the
  // whole read.
  [[nodiscard]] static util::json::Read<RobotDescriptor> from_json(const nlohmann::json& v);
  // The five members as a map (keys alphabetical).
  util::json::Map to_json() const;

  friend bool operator==(const RobotDescriptor&, const RobotDescriptor&) = default;
};

}  // namespace teleop::protocol
