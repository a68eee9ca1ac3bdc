#pragma once
// The SDK side's process-wide tracer: spans and events, filtered by level or
// by category, redacted, and handed to every registered output. No call
// fails, none blocks on an output's lock, and an output that throws is
// skipped for that call without touching the others.
#include <fmt/format.h>

#include <atomic>
#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/tracer/attributes.hpp"
#include "sdk/tracer/backend.hpp"
#include "sdk/tracer/console.hpp"
#include "sdk/tracer/levels.hpp"
#include "sdk/tracer/output.hpp"
#include "sdk/tracer/redact.hpp"

namespace teleop::sdk {

class Tracer;

// An open traced step, owned by whoever opened it.
struct Span {
  std::string id;  // random version-4 UUID, lower case
  std::string name;
  std::int64_t start_ms = 0;  // wall clock; 0 before the epoch
  CallLevel level = CallLevel::Info;
  std::uint32_t mask = 0;

  // Ends the span with the step's result: on success at the span's own level
  // with `success_message`; on failure at Error with "{prefix}: {text}" and
  // the attribute "error" holding the error's display text. Any error type
  // with a display text (formattable, or with `message()`) fits.
  template <class T, class E>
  static void finish(const std::optional<Span>& span, const std::expected<T, E>& result,
                     std::string_view success_message, std::string_view failure_prefix);
  template <class T, class E>
  static void finish(Tracer& tracer, const std::optional<Span>& span, const std::expected<T, E>& result,
                     std::string_view success_message, std::string_view failure_prefix);
  // The same with the error's display text already at hand.
  static void finish_with(Tracer& tracer, const std::optional<Span>& span, const std::optional<std::string>& error,
                          std::string_view success_message, std::string_view failure_prefix);
};

// A call's parent: a span, a span id, or none.
struct ParentRef {
  std::optional<std::string_view> id;
  ParentRef() = default;
  ParentRef(const Span& span) : id(span.id) {}                    // NOLINT(google-explicit-constructor)
  ParentRef(const std::optional<Span>& span) {                     // NOLINT(google-explicit-constructor)
    if (span) id = span->id;
  }
  ParentRef(std::string_view span_id) : id(span_id) {}            // NOLINT(google-explicit-constructor)
  ParentRef(const std::string& span_id) : id(span_id) {}          // NOLINT(google-explicit-constructor)
  ParentRef(const char* span_id) : id(std::string_view(span_id)) {}  // NOLINT(google-explicit-constructor)
};

class Tracer {
 public:
  // Starts with a null output followed by a console over `console_sink`,
  // at level INFO, with the default key sets and mask style.
  explicit Tracer(ConsoleOutput::Sink console_sink = ConsoleOutput::fd_sink(1));
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  Span start_span(std::string_view name, std::optional<Attributes> attributes = std::nullopt, ParentRef parent = {},
                  std::optional<LogComponent> component = std::nullopt, CallLevel level = CallLevel::Info,
                  std::uint32_t mask = 0);
  // Without a span nothing happens. The attributes are the given ones only
  // (no "component"); the elapsed time is never below 0.
  void end_span(const std::optional<Span>& span, std::optional<CallLevel> level = std::nullopt,
                std::optional<Attributes> attributes = std::nullopt, bool success = true, std::string_view message = {},
                bool dashboard = false);
  void log(std::string_view message, std::optional<Attributes> attributes = std::nullopt, ParentRef parent = {},
           std::optional<LogComponent> component = std::nullopt, CallLevel level = CallLevel::Info,
           bool dashboard = false);
  // Addressed to outputs by category; component INTERNAL unless given.
  void log_at(std::uint32_t mask, std::string_view message, std::optional<LogComponent> component = std::nullopt,
              std::optional<Attributes> attributes = std::nullopt, CallLevel level = CallLevel::Info,
              bool dashboard = false);
  void error(std::uint32_t mask, std::string_view message, std::optional<LogComponent> component = std::nullopt,
             std::optional<Attributes> attributes = std::nullopt, bool dashboard = false);

  LogLevel level() const;
  // Stores the level, logs "Tarnwick Log Level set to: {NAME}" at Info, then
  // sets every output's level.
  void set_level(LogLevel level);
  void flush();
  // Registers an output once (by identity), at the tracer's level.
  void add_output(const std::shared_ptr<LogOutput>& output);
  // The backend output, created around `sender` on the first call; later
  // senders are discarded.
  std::shared_ptr<BackendOutput> backend_output(std::shared_ptr<RecordSender> sender);
  std::shared_ptr<NullOutput> null_output();
  // Replaces the backend output's session id; discarded without one.
  void set_session_id(std::optional<std::string> session_id);

  // The console the tracer was created with.
  const std::shared_ptr<ConsoleOutput>& console() const { return console_; }

 private:
  using OutputList = std::vector<std::shared_ptr<LogOutput>>;
  struct Settings {
    std::shared_ptr<const KeySet> mask_keys;
    std::shared_ptr<const KeySet> drop_keys;
    std::shared_ptr<const MaskStyle> style;
  };
  // A snapshot of the outputs that accept a call, or none accept (no
  // allocation on that path).
  std::shared_ptr<const OutputList> outputs() const;
  bool accepted_by(const LogOutput& output, LogLevel level, CallLevel call, std::uint32_t mask) const;
  template <class F>
  void fan_out(CallLevel call, std::uint32_t mask, const Attributes& attributes, F&& deliver);
  static Attributes with_component(std::optional<Attributes> attributes, LogComponent component);
  // Recomputes which call levels some output takes without a mask, after
  // the level or the output list changed.
  void refresh_accepted();

  mutable std::shared_mutex mask_keys_mutex_;
  std::shared_ptr<const KeySet> mask_keys_;
  mutable std::shared_mutex drop_keys_mutex_;
  std::shared_ptr<const KeySet> drop_keys_;
  mutable std::shared_mutex style_mutex_;
  std::shared_ptr<const MaskStyle> style_;
  mutable std::shared_mutex level_mutex_;
  LogLevel level_ = LogLevel::Info;
  // Copied on write, so a call takes a snapshot without allocating.
  mutable std::shared_mutex outputs_mutex_;
  std::shared_ptr<const OutputList> outputs_;
  mutable std::shared_mutex backend_mutex_;
  std::shared_ptr<BackendOutput> backend_;
  mutable std::shared_mutex null_mutex_;
  std::shared_ptr<NullOutput> null_;
  std::shared_ptr<ConsoleOutput> console_;
  // One bit per call level that at least one output accepts without a mask:
  // an event no output takes is turned away with one atomic load, no lock.
  std::mutex refresh_mutex_;
  std::atomic<std::uint32_t> accepted_levels_{0};
};

namespace tracer {
// The process-wide tracer, created on first use (concurrent first uses see
// one), printing to standard output.
Tracer& global();
}  // namespace tracer

namespace tracer_detail {
template <class E>
std::string display_text(const E& e) {
  if constexpr (fmt::is_formattable<E>::value) {
    return fmt::format("{}", e);
  } else {
    return std::string(e.message());
  }
}
}  // namespace tracer_detail

template <class T, class E>
void Span::finish(Tracer& tracer, const std::optional<Span>& span, const std::expected<T, E>& result,
                  std::string_view success_message, std::string_view failure_prefix) {
  std::optional<std::string> error;
  if (!result) error = tracer_detail::display_text(result.error());
  finish_with(tracer, span, error, success_message, failure_prefix);
}

template <class T, class E>
void Span::finish(const std::optional<Span>& span, const std::expected<T, E>& result, std::string_view success_message,
                  std::string_view failure_prefix) {
  finish(tracer::global(), span, result, success_message, failure_prefix);
}

}  // namespace teleop::sdk
