/*
 * Keeps a process-wide log filter and writes log lines either to a settable sink or to standard
 * error. set_filter parses a comma list of level words and target=level pairs into State under its
 * mutex. enabled_by_filter picks the longest directive whose target covers the given target.
 * LineBuffer builds one line, reusing a per-thread string, and send hands it to the sink or writes
 * it whole.
 */
#include "util/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/text.hpp"

namespace teleop::util::log {

// The highest level enabled by the default or by any directive. It is 0 until a filter is set, and
// 0 again after clear_filter.
std::atomic<int> detail::g_max_level{0};

namespace {

struct Directive {
  std::string target;  // empty: every target
  int level = 0;       // 0 = off
};

struct State {
  std::mutex mu;
  std::vector<Directive> directives;  // most specific match wins
  int default_level = 0;
};

State& state() {
  static State s;
  return s;
}

std::atomic<bool> g_installed{false};
std::atomic<Sink> g_sink{nullptr};

// Level words in any letter case.
std::optional<int> parse_level(std::string_view text) {
  std::string w(text);
  // Only ASCII letters are lowered, so "WARN" and "Warn" both give 2.
  for (char& c : w) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (w == "off") return 0;
  if (w == "error") return 1;
  if (w == "warn") return 2;
  if (w == "info") return 3;
  if (w == "debug") return 4;
  if (w == "trace") return 5;
  return std::nullopt;
}

// Whole line, retrying interrupted and short writes; a failing standard
// error leaves nothing else to tell.
void write_stderr(std::string_view line) {
  // Retries on EINTR, and after a short write it continues from the first unwritten byte; any
  // other error drops the rest of the line.
  while (!line.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A directive names a target and every target below it ("a" covers "a::b").
bool covers(std::string_view directive, std::string_view target) {
  // "a" covers "a" and "a::b" but not "ab", because what follows the prefix must be either the end
  // or "::".
  if (target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

thread_local std::string t_line;
// Set while a LineBuffer on this thread holds t_line, so a nested log call gets its own string and
// does not overwrite the outer line.
thread_local bool t_line_busy = false;

}  // namespace

bool set_filter(std::string_view filter) {
  std::vector<Directive> parsed;
  int def = 0;
  bool all_parsed = true;
  std::size_t start = 0;
  // The test uses <= so that the item after a trailing comma, or the whole text when it is empty,
  // is still visited; empty items are then skipped.
  while (start <= filter.size()) {
    std::size_t comma = filter.find(',', start);
    if (comma == std::string_view::npos) comma = filter.size();
    std::string_view item = util::trim_blanks(filter.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      // Only a level may stand alone; a bare word is a typo or a missing
      // "=level", and guessing trace for it would flood the log.
      if (auto l = parse_level(item)) {
        def = *l;
      } else {
        all_parsed = false;
      }
      continue;
    }
    const std::string_view target = util::trim_blanks(item.substr(0, eq));
    auto l = parse_level(util::trim_blanks(item.substr(eq + 1)));
    if (!l || target.empty()) {
      all_parsed = false;
      continue;
    }
    parsed.push_back({std::string(target), *l});
  }
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.directives = std::move(parsed);
  s.default_level = def;
  // For "warn,net=debug", the default is 2, there is one directive at 4, and the maximum is 4.
  int mx = def;
  for (const auto& d : s.directives) mx = d.level > mx ? d.level : mx;
  detail::g_max_level.store(mx, std::memory_order_relaxed);
  // Bad items are dropped but the valid ones are still installed; the return value tells whether
  // every item parsed.
  g_installed.store(true, std::memory_order_release);
  return all_parsed;
}

// Resets levels and directives only, so filter_installed stays true once any filter has been set.
void clear_filter() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.directives.clear();
  s.default_level = 0;
  detail::g_max_level.store(0, std::memory_order_relaxed);
}

bool filter_installed() { return g_installed.load(std::memory_order_acquire); }

bool detail::enabled_by_filter(std::string_view target, Level level) {
  const int l = static_cast<int>(level);
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  int best = s.default_level;
  std::size_t best_len = 0;
  bool found = false;
  for (const auto& d : s.directives) {
    // The >= test lets a later directive of equal length replace an earlier one. With
    // "net=debug,net::tcp=off", the target net::tcp::x takes off.
    if (covers(d.target, target) && (!found || d.target.size() >= best_len)) {
      best = d.level;
      best_len = d.target.size();
      found = true;
    }
  }
  return l <= best;
}

std::string_view prefix(Level level) {
  switch (level) {
    case Level::Error: return "[tarnwick] error: ";
    case Level::Warn: return "[tarnwick] warning: ";
    default: return "[tarnwick] note: ";
  }
}

void write(std::string_view target, Level level, std::string_view message) {
  detail::LineBuffer line(level);
  line.text().append(message);
  line.send(target, level);
}

void set_sink(Sink sink) { g_sink.store(sink, std::memory_order_release); }

namespace detail {

// Borrows the thread's buffer unless an outer LineBuffer on the same thread already holds it, in
// which case it writes into own_.
LineBuffer::LineBuffer(Level level) : text_(&own_), borrowed_(!t_line_busy) {
  if (borrowed_) {
    t_line_busy = true;
    text_ = &t_line;
    text_->clear();
  }
  text_->append(prefix(level));
}

LineBuffer::~LineBuffer() {
  if (borrowed_) t_line_busy = false;
}

void LineBuffer::send(std::string_view target, Level level) {
  text_->push_back('\n');
  const std::string_view whole(*text_);
  if (Sink sink = g_sink.load(std::memory_order_acquire)) {
    // The sink gets the line without the newline just appended; standard error gets it with the
    // newline.
    sink(target, level, whole.substr(0, whole.size() - 1));
  } else {
    write_stderr(whole);
  }
}

}  // namespace detail

}  // namespace teleop::util::log
