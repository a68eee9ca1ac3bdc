/*
 * Turns TARNWICK_LOG and TELEOP_LOG into a log filter and an SDK tracer level, each read from the
 * environment once per process. choose maps the two values to a filter and an optional warning
 * without touching the environment, so it can be checked alone; init reads the variables, applies
 * choose's result and logs its warning; env_level caches tracer_level's answer behind its own once
 * flag. Both paths trim and lower-case through the helpers below, so level words match in any case
 * while a "=" filter keeps its letters.
 */
#include "binding/logging.hpp"

#include <cstdlib>
#include <mutex>

#include "util/text.hpp"

namespace teleop::binding::logging {
namespace {

// Trimmed; empty when unset or not UTF-8.
std::string_view cleaned(std::optional<std::string_view> v) {
  // A value that is not UTF-8 counts as unset, so choose falls back to kDefaultFilter without a
  // warning instead of quoting those bytes.
  if (!v || !util::is_valid_utf8(*v)) return {};
  return util::trim(*v);
}

std::string ascii_lower(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    // Only ASCII letters change; bytes of multi-byte UTF-8 characters lie outside 'A'..'Z' and
    // pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// For "info" this gives "warn," followed by three comma-separated "<target>=info" entries: every
// other target stays at warn.
std::string teleop_targets_at(std::string_view level) {
  std::string f = "warn";
  for (std::string_view target : {util::log::kTeleop, util::log::kCore, util::log::kFfi}) {
    f += ',';
    f += target;
    f += '=';
    f += level;
  }
  return f;
}

std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::optional<std::string_view>(v) : std::nullopt;
}

}  // namespace

FilterChoice choose(std::optional<std::string_view> tarnwick_log, std::optional<std::string_view> teleop_log) {
  const std::string_view v = cleaned(tarnwick_log);
  const std::string word = ascii_lower(v);
  if (word == "off") return {};
  // Checked even when TARNWICK_LOG holds a level, so TARNWICK_LOG=debug with TELEOP_LOG=off
  // installs nothing.
  if (teleop_log && *teleop_log == "off") return {};
  // A value of only whitespace is empty after trimming and lands here too, with no warning.
  if (v.empty()) return {std::string(kDefaultFilter), std::nullopt};
  if (word == "1" || word == "on" || word == "yes" || word == "true") return {teleop_targets_at("debug"), std::nullopt};
  if (word == "info" || word == "debug" || word == "trace") return {teleop_targets_at(word), std::nullopt};
  if (word == "warn" || word == "warning") return {"warn", std::nullopt};
  if (word == "error") return {"error", std::nullopt};
  if (word == "all") return {"trace", std::nullopt};
  // Uses v, not word, so the filter keeps its own letter case; level words are matched first, so
  // "debug" never reaches here.
  if (v.find('=') != std::string_view::npos) return {std::string(v), std::nullopt};
  return {std::string(kDefaultFilter),
          "TARNWICK_LOG=\"" + std::string(v) +
              "\" is not a level (error, warn, info, debug, trace, all, off) or a log filter; logging stays quiet"};
}

void init() {
  static std::once_flag once;
  std::call_once(once, [] {
    const FilterChoice setup = choose(env("TARNWICK_LOG"), env("TELEOP_LOG"));
    if (!setup.filter) return;
    // A filter set earlier by a host or a test is kept; the warning is still logged, under
    // whichever filter is in force.
    if (!util::log::filter_installed()) (void)util::log::set_filter(*setup.filter);
    if (setup.warning) util::log::warn(util::log::kFfi, "{}", *setup.warning);
  });
}

std::string format_event(util::log::Level level, std::string_view message) {
  std::string line(util::log::prefix(level));
  line += message;
  line += '\n';
  return line;
}

TracerLevel tracer_level(std::optional<std::string_view> tarnwick_log) {
  const std::string word = ascii_lower(cleaned(tarnwick_log));
  // Unlike choose, there are no truthy words and no "=" filters here: "on" or "x=debug" give None.
  if (word == "all" || word == "trace") return TracerLevel::All;
  if (word == "debug") return TracerLevel::Debug;
  if (word == "info") return TracerLevel::Info;
  if (word == "warn" || word == "warning") return TracerLevel::Warn;
  if (word == "error") return TracerLevel::Error;
  return TracerLevel::None;
}

TracerLevel env_level() {
  static std::once_flag once;
  static TracerLevel level = TracerLevel::None;
  // The first caller's reading sticks; a later change to the environment is not seen, and
  // concurrent first callers wait for the one read.
  std::call_once(once, [] { level = tracer_level(env("TARNWICK_LOG")); });
  return level;
}

}  // namespace teleop::binding::logging
