#pragma once
// The logging set-up of the teleoperation layers, from the environment, once
// per process: the first handle built runs init(); the free REST functions
// never do. The SDK tracer's level follows the same variable.
//
//   TARNWICK_LOG (trimmed)         filter
//   off (any case)                 none installed
//   empty or unset                 kDefaultFilter
//   1, on, yes, true               warn,<each teleoperation target>=debug
//   info, debug, trace             warn,<each teleoperation target>=<word>
//   warn, warning / error / all    warn / error / trace, for every target
//   anything with "="              the value itself, in its own letter case
//   anything else                  kDefaultFilter, and one warning line
// TELEOP_LOG exactly "off" (lower case, untrimmed) also installs none.
#include <optional>
#include <string>
#include <string_view>

#include "util/log.hpp"

namespace teleop::binding::logging {

inline constexpr std::string_view kDefaultFilter =
    "off,tarnwick_teleop=warn,tarnwick_teleop_core=warn,tarnwick_teleop_ffi=warn";

struct FilterChoice {
  std::optional<std::string> filter;   // none: install nothing
  std::optional<std::string> warning;  // logged on the ffi target once installed
  friend bool operator==(const FilterChoice&, const FilterChoice&) = default;
};

// What init() does for these values of TARNWICK_LOG and TELEOP_LOG (none:
// unset).
[[nodiscard]] FilterChoice choose(std::optional<std::string_view> tarnwick_log, std::optional<std::string_view> teleop_log);

// Installs the chosen filter once per process, unless a host or a test set
// one already; later calls do nothing, whatever the environment then says.
void init();

// One line as standard error receives it: "[tarnwick] ", "error", "warning"
// or "note", ": ", the message, a line feed.
[[nodiscard]] std::string format_event(util::log::Level level, std::string_view message);

// The SDK tracer's levels.
enum class TracerLevel { None, Error, Warn, Info, Debug, All };
// The tracer level for a value of TARNWICK_LOG (trimmed, lower-cased): "all"
// or "trace", "debug", "info", "warn" or "warning", "error"; anything else,
// "off", the truthy words and an unset variable mean None.
[[nodiscard]] TracerLevel tracer_level(std::optional<std::string_view> tarnwick_log);
// Reads TARNWICK_LOG once per process and gives the level chosen then.
TracerLevel env_level();

}  // namespace teleop::binding::logging
