#pragma once
// The console output, which prints one line per span start, span end and
// event, indented by the nesting of spans; and the null output, which takes
// calls and does nothing.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "sdk/tracer/output.hpp"

namespace teleop::sdk {

namespace console_line {
// The pieces of a line, exactly as printed; `attributes` are shown without
// "component", and the result is always valid UTF-8 (anything that is not
// is shown with U+FFFD). No newline.
std::string span_start(std::size_t depth, std::string_view component, std::string_view name, const Attributes& attributes);
std::string span_end(std::size_t depth, std::string_view component, std::string_view name, std::int64_t elapsed_ms,
                     bool success, std::string_view message, const Attributes& attributes);
std::string event(std::size_t depth, std::string_view component, std::string_view message, const Attributes& attributes);
// " { a: true, b: 1 }", or nothing when no attribute but "component" is left.
std::string attribute_text(const Attributes& attributes);
}  // namespace console_line

class ConsoleOutput final : public LogOutput {
 public:
  // Receives each line with its newline; one call per line.
  using Sink = std::function<void(std::string_view)>;
  // Writes to a file descriptor: the whole buffer, retrying short writes,
  // under a lock of the sink's own, so that lines never mix.
  static Sink fd_sink(int fd);

  explicit ConsoleOutput(Sink sink = fd_sink(1));

  LevelSet config() const override;
  bool takes_raw_attributes() const override { return false; }
  bool uses_global_level() const override { return true; }
  std::uint32_t category() const override { return kConsoleCategory; }

  void on_span_start(std::string_view span_id, std::string_view name, std::optional<std::string_view> parent_id,
                     const Attributes& attributes, CallLevel level) override;
  void on_span_end(std::string_view span_id, std::string_view name, CallLevel level, std::int64_t elapsed_ms,
                   bool success, std::string_view message, const Attributes& attributes, bool dashboard) override;
  void on_event(std::string_view message, const Attributes& attributes, std::optional<std::string_view> parent_id,
                CallLevel level, bool dashboard) override;
  void set_level(LogLevel level) override;
  // Forgets every open span.
  void flush() override;

  LogLevel level() const;
  bool accepts_level(CallLevel level) const;
  std::size_t open_spans() const;

 private:
  struct OpenSpan {
    std::string component;
    std::size_t depth = 0;
    CallLevel level = CallLevel::Info;
  };
  std::size_t depth_under(std::optional<std::string_view> parent_id) const;
  void print(std::string line);

  Sink sink_;
  mutable std::mutex table_mutex_;
  std::map<std::string, OpenSpan, std::less<>> table_;
  mutable std::shared_mutex level_mutex_;
  LogLevel level_ = LogLevel::Info;
};

class NullOutput final : public LogOutput {
 public:
  LevelSet config() const override { return {CallLevel::Info, CallLevel::Error, CallLevel::Debug}; }
  bool takes_raw_attributes() const override { return true; }
  bool uses_global_level() const override { return false; }
  std::uint32_t category() const override { return kNullCategory; }
  void on_span_start(std::string_view, std::string_view, std::optional<std::string_view>, const Attributes&,
                     CallLevel) override {}
  void on_span_end(std::string_view, std::string_view, CallLevel, std::int64_t, bool, std::string_view,
                   const Attributes&, bool) override {}
  void on_event(std::string_view, const Attributes&, std::optional<std::string_view>, CallLevel, bool) override {}
  void set_level(LogLevel) override {}
  void flush() override {}
};

}  // namespace teleop::sdk
