#pragma once
// The lines logged under one target while an instance lives, for tests
// that check what was logged. One capture at a time per program.
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/log.hpp"

namespace teleop::media::testing {

class LogCapture {
 public:
  // `filter` is installed for the capture's life; lines of other targets
  // are ignored.
  LogCapture(std::string_view filter, std::string_view target) {
    {
      std::lock_guard<std::mutex> lock(m());
      state().target = std::string(target);
      state().lines.clear();
    }
    log::set_filter(filter);
    log::set_sink([](std::string_view t, log::Level level, std::string_view line) {
      std::lock_guard<std::mutex> lock(m());
      if (t == state().target) state().lines.emplace_back(level, std::string(line));
    });
  }
  ~LogCapture() {
    log::set_sink(nullptr);
    log::clear_filter();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::pair<log::Level, std::string>> lines() const {
    std::lock_guard<std::mutex> lock(m());
    return state().lines;
  }
  std::vector<std::string> matching(std::string_view part) const {
    std::vector<std::string> out;
    for (auto& [level, l] : lines()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  std::size_t count(std::string_view part) const { return matching(part).size(); }

 private:
  struct State {
    std::string target;
    std::vector<std::pair<log::Level, std::string>> lines;
  };
  static std::mutex& m() {
    static std::mutex mm;
    return mm;
  }
  static State& state() {
    static State s;
    return s;
  }
};

}  // namespace teleop::media::testing
