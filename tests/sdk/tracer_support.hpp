/*
 * Test doubles for the tracer tests, filled from whichever threads the tracer calls them on and
 * emptied by take(). Captured gathers console lines through a sink callback under its mutex, and
 * hands them back without their newline and with elapsed milliseconds masked. RecordingOutput is a
 * LogOutput whose level set, raw-attribute, global-level and category answers all come from its
 * constructor. It stores each span start, span end, event, level change and flush it receives as a
 * Call. recorded() adds one all-level raw RecordingOutput to the process-wide tracer on first use.
 */
#pragma once
// Fixtures of the tracer tests: a console whose lines are kept, and an
// output that records every call it receives.
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "sdk/tracer/tracer.hpp"

namespace teleop::sdk::test_tracer {

// Lines printed by a console, newline included.
struct Captured {
  std::mutex mutex;
  std::vector<std::string> lines;
  // The callback keeps this, so Captured must outlive every console or tracer given the sink;
  // lines may arrive from several threads, hence the lock.
  ConsoleOutput::Sink sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    };
  }
  // The lines without their newline, with elapsed times written as N.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    // Masks timings so lines compare exactly: "(120 ms " becomes "(N ms ".
    static const std::regex elapsed(R"(\(\d+ ms )");
    for (auto& l : lines) {
      if (!l.empty() && l.back() == '\n') l.pop_back();
      out.push_back(std::regex_replace(l, elapsed, "(N ms "));
    }
    lines.clear();
    return out;
  }
};

struct Call {
  // Level and Flush records carry no name, and log_level is set only for Level.
  enum class Kind { Start, End, Event, Level, Flush } kind = Kind::Event;
  std::string name;  // span name or event message
  std::optional<std::string> parent;
  Attributes attributes;
  CallLevel level = CallLevel::Info;
  std::int64_t elapsed_ms = 0;
  bool success = false;
  std::string message;
  LogLevel log_level = LogLevel::None;
};

class RecordingOutput : public LogOutput {
 public:
  // The four settings are handed back unchanged to the tracer, which uses them to choose the calls
  // this output gets.
  RecordingOutput(LevelSet config, bool raw, bool global, std::uint32_t category)
      : config_(config), raw_(raw), global_(global), category_(category) {}
  LevelSet config() const override { return config_; }
  bool takes_raw_attributes() const override { return raw_; }
  bool uses_global_level() const override { return global_; }
  std::uint32_t category() const override { return category_; }
  void on_span_start(std::string_view, std::string_view name, std::optional<std::string_view> parent,
                     const Attributes& a, CallLevel level) override {
    Call c = make(Call::Kind::Start, name, a, level);
    if (parent) c.parent = std::string(*parent);
    push(std::move(c));
  }
  void on_span_end(std::string_view, std::string_view name, CallLevel level, std::int64_t elapsed, bool success,
                   std::string_view message, const Attributes& a, bool) override {
    Call c = make(Call::Kind::End, name, a, level);
    c.elapsed_ms = elapsed;
    c.success = success;
    c.message = std::string(message);
    push(std::move(c));
  }
  void on_event(std::string_view message, const Attributes& a, std::optional<std::string_view> parent, CallLevel level,
                bool) override {
    Call c = make(Call::Kind::Event, message, a, level);
    if (parent) c.parent = std::string(*parent);
    push(std::move(c));
  }
  void set_level(LogLevel l) override {
    Call c = make(Call::Kind::Level, {}, {}, CallLevel::Info);
    c.log_level = l;
    push(std::move(c));
  }
  void flush() override { push(make(Call::Kind::Flush, {}, {}, CallLevel::Info)); }

  std::vector<Call> take() {
    std::lock_guard lock(mutex_);
    // Returns what was recorded and leaves the list empty, so the next take sees only later calls.
    return std::exchange(calls_, {});
  }
  // Counts without clearing.
  std::size_t count(Call::Kind kind) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.kind == kind; }));
  }

 private:
  static Call make(Call::Kind kind, std::string_view name, const Attributes& a, CallLevel level) {
    Call c;
    c.kind = kind;
    c.name = std::string(name);
    c.attributes = a;
    c.level = level;
    return c;
  }
  void push(Call c) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(c));
  }
  LevelSet config_;
  bool raw_, global_;
  std::uint32_t category_;
  std::mutex mutex_;
  std::vector<Call> calls_;
};

inline const LevelSet kAllLevels{CallLevel::Debug, CallLevel::Trace, CallLevel::Info,
                                 CallLevel::Warn,  CallLevel::Error, CallLevel::Critical};

// One output on the process-wide tracer recording every call at every level,
// registered once: the tracer keeps its outputs for the process's life, so a
// test takes what is there before it acts.
inline const std::shared_ptr<RecordingOutput>& recorded() {
  // The lambda runs once, even with several threads, since a function-local static is initialised
  // only once.
  static const auto output = [] {
    auto o = std::make_shared<RecordingOutput>(kAllLevels, true, false, 0);
    tracer::global().add_output(o);
    return o;
  }();
  return output;
}

}  // namespace teleop::sdk::test_tracer
