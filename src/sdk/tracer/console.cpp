/*
 * Prints tracer calls as indented single lines to a sink, by default a file descriptor.
 * on_span_start records each span's component, depth and level in a table keyed by span id. Later
 * events and child spans then indent one step under that span, and its end is shown at the start's
 * depth, gated by the start's level. The console_line functions build each line from a head of
 * prefix, indents, mark and optional bracketed component, then make the whole line valid UTF-8.
 * flush drops every open span, so ends that arrive afterwards print at the top level.
 */
#include "sdk/tracer/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "util/text.hpp"

namespace teleop::sdk {
namespace {

constexpr std::string_view kPrefix = "Tarnwick: ";
constexpr std::string_view kIndent = "|   ";
constexpr std::string_view kStartMark = "\u25B6";
constexpr std::string_view kEndMark = "\u25C0";
constexpr std::string_view kEventMark = "\u26A1";
constexpr std::string_view kSuccessMark = "\u2713";
constexpr std::string_view kFailureMark = "\u2717";
constexpr std::string_view kDefaultEndComponent = "MEETING";

// Depth 2, the start mark and component "ROOM" give the prefix, two indents, then the mark
// followed by " [ROOM] ". An empty component leaves out the brackets but keeps the trailing space.
std::string head(std::size_t depth, std::string_view mark, std::string_view component) {
  std::string out;
  // Sixty-four spare bytes are only a guess for the mark, component and name; the string still
  // grows past that.
  out.reserve(kPrefix.size() + depth * kIndent.size() + 64);
  out += kPrefix;
  for (std::size_t i = 0; i < depth; ++i) out += kIndent;
  out += mark;
  if (!component.empty()) {
    out += " [";
    out += component;
    out += ']';
  }
  out += ' ';
  return out;
}

// Keys and values are the caller's bytes; a terminal gets valid UTF-8 only.
std::string valid(std::string line) {
  // Valid lines pass through unchanged; only invalid ones go through the lossy conversion.
  if (util::is_valid_utf8(line)) return line;
  return util::lossy_utf8(line);
}

std::string component_text(const Attributes& attributes) {
  const auto it = attributes.find(kComponentKey);
  // A missing component yields an empty text, which makes head omit the brackets.
  return it == attributes.end() ? std::string() : attribute_value_text(it->second);
}

}  // namespace

namespace console_line {

std::string attribute_text(const Attributes& attributes) {
  std::string out;
  for (const auto& [key, value] : attributes) {
    // The component already appears in the head, so {component: X, a: 1, b: true} renders as " {
    // a: 1, b: true }".
    if (key == kComponentKey) continue;
    out += out.empty() ? " { " : ", ";
    out += key;
    out += ": ";
    append_attribute_value_text(out, value);
  }
  // The braces close only if they were opened; with no other attributes the text is empty.
  if (!out.empty()) out += " }";
  return out;
}

std::string span_start(std::size_t depth, std::string_view component, std::string_view name, const Attributes& attributes) {
  std::string out = head(depth, kStartMark, component);
  out += name;
  out += attribute_text(attributes);
  return valid(std::move(out));
}

std::string span_end(std::size_t depth, std::string_view component, std::string_view name, std::int64_t elapsed_ms,
                     bool success, std::string_view message, const Attributes& attributes) {
  std::string out = head(depth, kEndMark, component);
  out += name;
  out += " (";
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, elapsed_ms);
  out.append(buf, r.ptr);
  out += " ms ";
  out += success ? kSuccessMark : kFailureMark;
  out += ')';
  // A plain success prints just the name and "(12 ms" with the success mark; the message and the
  // attributes appear only when the message is non-empty and not "SUCCESS".
  if (!message.empty() && message != "SUCCESS") {
    out += " - ";
    out += message;
    out += attribute_text(attributes);
  }
  return valid(std::move(out));
}

std::string event(std::size_t depth, std::string_view component, std::string_view message, const Attributes& attributes) {
  std::string out = head(depth, kEventMark, component);
  out += message;
  out += attribute_text(attributes);
  return valid(std::move(out));
}

}  // namespace console_line

ConsoleOutput::Sink ConsoleOutput::fd_sink(int fd) {
  // One mutex is shared by every copy of this sink, so lines from different threads never
  // interleave within a single line.
  auto lock = std::make_shared<std::mutex>();
  return [fd, lock](std::string_view line) {
    std::lock_guard guard(*lock);
    while (!line.empty()) {
      const ssize_t n = ::write(fd, line.data(), line.size());
      // An interrupted write is retried, and a partial write continues with the bytes that remain.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a closed or full console loses the line, never the caller
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  };
}

ConsoleOutput::ConsoleOutput(Sink sink) : sink_(std::move(sink)) {}

LevelSet ConsoleOutput::config() const {
  return {CallLevel::Debug, CallLevel::Trace, CallLevel::Info, CallLevel::Warn, CallLevel::Error, CallLevel::Critical};
}

LogLevel ConsoleOutput::level() const {
  std::shared_lock lock(level_mutex_);
  return level_;
}

bool ConsoleOutput::accepts_level(CallLevel level) const { return accepts(this->level(), level); }

std::size_t ConsoleOutput::open_spans() const {
  std::lock_guard lock(table_mutex_);
  return table_.size();
}

std::size_t ConsoleOutput::depth_under(std::optional<std::string_view> parent_id) const {
  if (!parent_id) return 0;
  std::lock_guard lock(table_mutex_);
  const auto it = table_.find(*parent_id);
  // A parent that is unknown or already ended still gives depth 1, so the line indents one step.
  return it == table_.end() ? 1 : it->second.depth + 1;
}

void ConsoleOutput::print(std::string line) {
  line += '\n';
  if (sink_) sink_(line);
}

void ConsoleOutput::on_span_start(std::string_view span_id, std::string_view name,
                                  std::optional<std::string_view> parent_id, const Attributes& attributes,
                                  CallLevel level) {
  // The depth comes from the parent's entry, looked up before this span's own entry is added.
  const std::size_t depth = depth_under(parent_id);
  std::string component = component_text(attributes);
  {
    std::lock_guard lock(table_mutex_);
    // A reused span id replaces the earlier entry instead of keeping both.
    table_.insert_or_assign(std::string(span_id), OpenSpan{component, depth, level});
  }
  // The entry is stored even when the level is filtered out, so children still indent correctly
  // and the end is gated by the same level.
  if (accepts_level(level)) print(console_line::span_start(depth, component, name, attributes));
}

void ConsoleOutput::on_span_end(std::string_view span_id, std::string_view name, CallLevel level,
                                std::int64_t elapsed_ms, bool success, std::string_view message,
                                const Attributes& attributes, bool /*dashboard*/) {
  std::optional<OpenSpan> entry;
  {
    std::lock_guard lock(table_mutex_);
    if (const auto it = table_.find(span_id); it != table_.end()) {
      entry = std::move(it->second);
      table_.erase(it);
    }
  }
  if (!entry) {
    std::string component = component_text(attributes);
    // An unknown span (ended twice, or after a flush) shows at the top level
    // and is gated by the end call's own level.
    entry = OpenSpan{attributes.contains(kComponentKey) ? std::move(component) : std::string(kDefaultEndComponent), 0,
                     level};
  }
  // The gate uses the start's level: a span started at Debug prints no end line while Debug is
  // filtered, even if it ends at Error.
  if (!accepts_level(entry->level)) return;
  print(console_line::span_end(entry->depth, entry->component, name, elapsed_ms, success, message, attributes));
}

void ConsoleOutput::on_event(std::string_view message, const Attributes& attributes,
                             std::optional<std::string_view> parent_id, CallLevel level, bool /*dashboard*/) {
  // Filtered events return before the parent lookup takes the table lock.
  if (!accepts_level(level)) return;
  print(console_line::event(depth_under(parent_id), component_text(attributes), message, attributes));
}

void ConsoleOutput::set_level(LogLevel level) {
  std::unique_lock lock(level_mutex_);
  level_ = level;
}

void ConsoleOutput::flush() {
  std::lock_guard lock(table_mutex_);
  // Spans open at this point end up on the unknown-span path, at depth 0.
  table_.clear();
}

}  // namespace teleop::sdk
