/*
 * Converts the safety configuration and its slew limits to and from JSON, and normalises their
 * numbers. `SafetyConfig::from_json` reads each field by its index in the key list given to
 * `RecordIn::open`. A missing field takes the value of a default-constructed `SafetyConfig`, and
 * the first refused field ends the read. `to_json` writes non-finite numbers as null. `normalized`
 * passes every duration and slew limit through `clean`.
 */
#include "protocol/safety.hpp"

#include <array>
#include <cmath>

namespace teleop::protocol {

namespace {

// The index `read_word` returns is cast straight to `FailsafeAction`, so this order must match the
// enum values: 0 is Hold, 1 is TorqueOff.
constexpr std::array<std::string_view, 2> kFailsafeWords{"hold", "torque_off"};

// The same message is used whether a per-joint value is not a number or the whole value is neither
// a number nor an object.
constexpr std::string_view kSlewMismatch = "data did not match any variant of untagged enum Slew";

// JSON numbers have no form for NaN or infinity, so those are written as null.
util::json::Map number_or_null(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

// `!(v < 0.0)` keeps -0.0, because -0.0 < 0.0 is false. So -1 and NaN become 0.0, infinity becomes
// 0.0, and 0.5 is kept.
double clean(double v) { return (std::isfinite(v) && !(v < 0.0)) ? v : 0.0; }

}  // namespace

// Any value other than TorqueOff is written as "hold".
std::string_view word(FailsafeAction a) { return a == FailsafeAction::TorqueOff ? kFailsafeWords[1] : kFailsafeWords[0]; }

[[nodiscard]] util::json::Read<FailsafeAction> failsafe_action_from_json(const nlohmann::json& v) {
  auto i = util::json::read_word(v, kFailsafeWords);
  if (!i) return std::unexpected(std::move(i.error()));
  return static_cast<FailsafeAction>(*i);
}

// ---------------------------------------------------------------- Slew

double Slew::limit_for(std::string_view joint) const {
  // A uniform limit applies to every joint name, including names no descriptor knows.
  if (const auto* u = std::get_if<Uniform>(&form)) return u->limit;
  const auto& limits = std::get<PerJoint>(form).limits;
  const auto it = limits.find(joint);
  return it == limits.end() ? kUnnamedJointLimit : it->second;
}

util::json::Read<Slew> Slew::from_json(const nlohmann::json& v) {
  // Integer and floating JSON numbers both count and are read as double.
  if (v.is_number()) return Slew::uniform(v.get<double>());
  if (v.is_object()) {
    PerJoint per;
    // One non-numeric value refuses the whole object. An empty object yields a PerJoint with no
    // entries, so every joint falls back to `kUnnamedJointLimit`.
    for (const auto& [name, value] : v.items()) {
      if (!value.is_number()) return std::unexpected(util::json::ReadError{std::string(kSlewMismatch)});
      per.limits.emplace(name, value.get<double>());
    }
    return Slew{std::move(per)};
  }
  return std::unexpected(util::json::ReadError{std::string(kSlewMismatch)});
}

util::json::Map Slew::to_json() const {
  // The uniform form writes a bare number, not an object, which `from_json` reads back as Uniform.
  if (const auto* u = std::get_if<Uniform>(&form)) return number_or_null(u->limit);
  util::json::Map out = util::json::Map::object();
  for (const auto& [name, limit] : std::get<PerJoint>(form).limits) out[name] = number_or_null(limit);
  return out;
}

// ---------------------------------------------------------------- SafetyConfig

util::json::Map SafetyConfig::to_json() const {
  util::json::Map out = util::json::Map::object();
  out["max_staleness_ms"] = number_or_null(max_staleness_ms);
  out["on_starvation"] = std::string(word(on_starvation));
  out["require_deadman"] = require_deadman;
  out["resume_requires_reclaim"] = resume_requires_reclaim;
  out["slew"] = slew.to_json();
  out["watchdog_timeout_s"] = number_or_null(watchdog_timeout_s);
  return out;
}

util::json::Read<SafetyConfig> SafetyConfig::from_json(const nlohmann::json& v) {
  // The indices passed to `optional` below are positions in this key list, and the array form uses
  // the same order, so the two must change together.
  auto rec = util::json::RecordIn::open(v, "SafetyConfig",
                                  {"watchdog_timeout_s", "max_staleness_ms", "slew", "require_deadman",
                                   "on_starvation", "resume_requires_reclaim"});
  if (!rec) return std::unexpected(std::move(rec.error()));
  // Fallbacks come from the member initialisers, so changing a default there changes what a
  // missing key reads as.
  const SafetyConfig defaults;
  auto watchdog = rec->optional(0, util::json::read_f64, defaults.watchdog_timeout_s);
  if (!watchdog) return std::unexpected(std::move(watchdog.error()));
  auto staleness = rec->optional(1, util::json::read_f64, defaults.max_staleness_ms);
  if (!staleness) return std::unexpected(std::move(staleness.error()));
  auto slew_read = rec->optional(2, Slew::from_json, defaults.slew);
  if (!slew_read) return std::unexpected(std::move(slew_read.error()));
  auto deadman = rec->optional(3, util::json::read_bool, defaults.require_deadman);
  if (!deadman) return std::unexpected(std::move(deadman.error()));
  auto action = rec->optional(4, failsafe_action_from_json, defaults.on_starvation);
  if (!action) return std::unexpected(std::move(action.error()));
  auto reclaim = rec->optional(5, util::json::read_bool, defaults.resume_requires_reclaim);
  if (!reclaim) return std::unexpected(std::move(reclaim.error()));
  // The result is built only after all six reads succeed, so a refusal never yields a partly
  // filled config.
  SafetyConfig out;
  out.watchdog_timeout_s = *watchdog;
  out.max_staleness_ms = *staleness;
  out.slew = std::move(*slew_read);
  out.require_deadman = *deadman;
  out.on_starvation = *action;
  out.resume_requires_reclaim = *reclaim;
  return out;
}

// The slew limits are cleaned in place on the copy, keeping every per-joint key. Running it again
// changes nothing, since `clean` only outputs finite, non-negative values.
SafetyConfig SafetyConfig::normalized() const {
  SafetyConfig out = *this;
  out.watchdog_timeout_s = clean(watchdog_timeout_s);
  out.max_staleness_ms = clean(max_staleness_ms);
  if (auto* u = std::get_if<Slew::Uniform>(&out.slew.form)) {
    u->limit = clean(u->limit);
  } else {
    for (auto& [name, limit] : std::get<Slew::PerJoint>(out.slew.form).limits) limit = clean(limit);
  }
  return out;
}

}  // namespace teleop::protocol
