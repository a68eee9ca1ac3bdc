#pragma once
// The follower's safety envelope and failsafe policy. The follower normalises
// it once when its core is built and then enforces and announces exactly the
// normalised values; the recorder reads it back from the announcement.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "util/json_read.hpp"
#include "util/json_write.hpp"

namespace teleop::protocol {

// What a watchdog trip does to the servos.
enum class FailsafeAction : std::uint8_t {
  Hold = 0,       // "hold": freeze the last commanded position
  TorqueOff = 1,  // "torque_off": release the servos
};

std::string_view word(FailsafeAction a);
// "hold" or "torque_off"; another word is refused with an error listing both.
[[nodiscard]] util::json::Read<FailsafeAction> failsafe_action_from_json(const nlohmann::json& v);

// Maximum travel per control tick, in the joint's own units.
struct Slew {
  // One limit for every joint.
  struct Uniform {
    double limit = 0.75;
    friend bool operator==(const Uniform&, const Uniform&) = default;
  };
  // A limit per named joint; joints the map does not name get
  // kUnnamedJointLimit. std::less<> so lookups by string_view do not allocate.
  struct PerJoint {
    std::map<std::string, double, std::less<>> limits;
    friend bool operator==(const PerJoint&, const PerJoint&) = default;
  };

  static constexpr double kUnnamedJointLimit = 5.0;

  std::variant<Uniform, PerJoint> form = Uniform{};

  static Slew uniform(double limit) { return Slew{Uniform{limit}}; }
  static Slew per_joint(std::map<std::string, double, std::less<>> limits) { return Slew{PerJoint{std::move(limits)}}; }

  // This joint's limit per control tick.
  double limit_for(std::string_view joint) const;

  // A number gives Uniform; an object whose every value is a number gives
  // PerJoint (empty included); anything else is refused with
  // "data did not match any variant of untagged enum Slew".
  [[nodiscard]] static util::json::Read<Slew> from_json(const nlohmann::json& v);
  // A number, or an object from joint name to number; null where a value is
  // not finite.
  util::json::Map to_json() const;

  friend bool operator==(const Slew&, const Slew&) = default;
};

struct SafetyConfig {
  double watchdog_timeout_s = 0.5;  // silence that trips the failsafe
  double max_staleness_ms = 100.0;  // an older command is dropped
  Slew slew{};                      // uniform 0.75
  bool require_deadman = true;      // heartbeats feed the watchdog only with the deadman held
  FailsafeAction on_starvation = FailsafeAction::Hold;
  bool resume_requires_reclaim = false;  // an explicit re-arm after a trip

  // Six members as a map (keys alphabetical): max_staleness_ms,
  // on_starvation, require_deadman, resume_requires_reclaim, slew,
  // watchdog_timeout_s. Non-finite numbers are written as null (and are then
  // refused by from_json; a normalised record has none).
  util::json::Map to_json() const;
  // An object (every key optional, unknown keys ignored) or an array of the
  // six fields in declared order with trailing ones optional. Any refusal
  // fails the whole read.
  [[nodiscard]] static util::json::Read<SafetyConfig> from_json(const nlohmann::json& v);

  // Negative, infinite and NaN durations and slew limits become 0.0; every
  // other value (zero and -0.0 included) is kept. Idempotent; looks at no
  // descriptor, so per-joint keys are all kept.
  SafetyConfig normalized() const;

  friend bool operator==(const SafetyConfig&, const SafetyConfig&) = default;
};

}  // namespace teleop::protocol
