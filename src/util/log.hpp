#pragma once
// The log facade of the teleoperation layers: lines with a target and a level,
// filtered per target, written to standard error as
// "[tarnwick] error|warning|note: message". The binding layer installs the
// filter from the environment; until then nothing is written.
//
// A call below every filter level costs one relaxed atomic load. An emitted
// line is assembled in a buffer the thread reuses (a fresh one when logging
// re-enters while a line is being formatted) and reaches standard error in
// one write(2), line feed included, so the lines of two threads do not mix
// (whole for lines up to PIPE_BUF bytes on a pipe).
#include <fmt/format.h>

#include <atomic>
#include <iterator>
#include <string>
#include <string_view>

namespace teleop::util::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr std::string_view kCore = "tarnwick_teleop_core";
inline constexpr std::string_view kTeleop = "tarnwick_teleop";
inline constexpr std::string_view kFfi = "tarnwick_teleop_ffi";

// A filter in the "off,target=level,..." form; a bare level sets the default.
// A directive that does not parse is skipped and the rest installed; the
// result is false when one was skipped.
bool set_filter(std::string_view filter);
void clear_filter();  // nothing is written
// True once any filter was set in this process, so a set-up that runs later
// leaves a host's or a test's choice in place.
bool filter_installed();

namespace detail {
// The most verbose level any directive allows; read inline, so a call
// below every filter level costs this one relaxed load.
extern std::atomic<int> g_max_level;
bool enabled_by_filter(std::string_view target, Level level);
}  // namespace detail

inline bool enabled(std::string_view target, Level level) {
  if (static_cast<int>(level) > detail::g_max_level.load(std::memory_order_relaxed)) return false;
  return detail::enabled_by_filter(target, level);
}
void write(std::string_view target, Level level, std::string_view message);

// Where lines go; tests capture them. Default: standard error. A sink gets
// the line without its line feed.
using Sink = void (*)(std::string_view target, Level level, std::string_view line);
void set_sink(Sink sink);

// "[tarnwick] error: ", "[tarnwick] warning: " or "[tarnwick] note: ".
std::string_view prefix(Level level);

namespace detail {
// The thread's line buffer while it is free, else a fresh one; holds the
// prefix on construction.
class LineBuffer {
 public:
  explicit LineBuffer(Level level);
  ~LineBuffer();
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  std::string& text() { return *text_; }
  // Adds the line feed and hands the line to the sink or standard error.
  void send(std::string_view target, Level level);

 private:
  std::string own_;
  std::string* text_;
  bool borrowed_;
};
}  // namespace detail

template <class... A>
void emit(std::string_view target, Level level, fmt::format_string<A...> f, A&&... a) {
  if (!enabled(target, level)) return;
  detail::LineBuffer line(level);
  fmt::format_to(std::back_inserter(line.text()), f, std::forward<A>(a)...);
  line.send(target, level);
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

}  // namespace teleop::util::log
