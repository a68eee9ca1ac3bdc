#pragma once
// The log facade of the teleoperation layers: lines with a target and a level,
// filtered per target, written to standard error as
// "[tarnwick] error|warning|note: message". The binding layer installs the
// filter from the environment; until then nothing is written.
#include <fmt/format.h>

#include <string>
#include <string_view>

namespace teleop::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr std::string_view kCore = "tarnwick_teleop_core";
inline constexpr std::string_view kTeleop = "tarnwick_teleop";
inline constexpr std::string_view kFfi = "tarnwick_teleop_ffi";

// A filter in the "off,target=level,..." form; a bare level sets the default.
// Returns false (and keeps the current filter) when the text does not parse.
bool set_filter(std::string_view filter);
void clear_filter();  // nothing is written
bool enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, std::string_view message);

// Where lines go; tests capture them. Default: standard error.
using Sink = void (*)(std::string_view target, Level level, std::string_view line);
void set_sink(Sink sink);

template <class... A>
void emit(std::string_view target, Level level, fmt::format_string<A...> f, A&&... a) {
  if (enabled(target, level)) write(target, level, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  emit(target, Level::Error, f, std::forward<A>(a)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  emit(target, Level::Warn, f, std::forward<A>(a)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  emit(target, Level::Info, f, std::forward<A>(a)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  emit(target, Level::Debug, f, std::forward<A>(a)...);
}

}  // namespace teleop::log
