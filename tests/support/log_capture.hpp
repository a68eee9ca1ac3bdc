#pragma once
// The library's log lines written while a capture lives, under the filter it
// is given; the sink and filter are process-wide, so one capture at a time.
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/log.hpp"

namespace teleop::testing {

struct LogLine {
  util::log::Level level;
  std::string text;
};

class LogLines {
 public:
  // `filter` is installed for the capture's life; with a `target`, lines of
  // every other target are left out.
  explicit LogLines(std::string_view filter, std::string_view target = {}) {
    {
      std::lock_guard g(mu());
      state().target = std::string(target);
      state().lines.clear();
    }
    (void)util::log::set_filter(filter);
    util::log::set_sink([](std::string_view t, util::log::Level level, std::string_view line) {
      std::lock_guard g(mu());
      if (state().target.empty() || t == state().target) state().lines.push_back({level, std::string(line)});
    });
  }
  ~LogLines() {
    util::log::set_sink(nullptr);
    util::log::clear_filter();
  }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // The lines since the last take, with their levels, and forgets them.
  std::vector<LogLine> take_lines() {
    std::lock_guard g(mu());
    return std::exchange(state().lines, {});
  }
  // The same, the text only.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    for (auto& l : take_lines()) out.push_back(std::move(l.text));
    return out;
  }
  // The lines since the last take, kept.
  std::vector<LogLine> lines() const {
    std::lock_guard g(mu());
    return state().lines;
  }
  std::vector<std::string> matching(std::string_view part) const {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.text.find(part) != std::string::npos) out.push_back(std::move(l.text));
    }
    return out;
  }
  std::size_t count(std::string_view part) const { return matching(part).size(); }

 private:
  struct State {
    std::string target;
    std::vector<LogLine> lines;
  };
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static State& state() {
    static State s;
    return s;
  }
};

}  // namespace teleop::testing
