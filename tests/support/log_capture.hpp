#pragma once
// The library's log lines written while it lives, under the filter it is
// given; the sink and filter are process-wide, so one capture at a time.
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/log.hpp"

namespace teleop::testing {

class LogLines {
 public:
  explicit LogLines(std::string_view filter) {
    take();
    log::set_sink([](std::string_view, log::Level, std::string_view line) {
      std::lock_guard g(mu());
      lines().emplace_back(line);
    });
    (void)log::set_filter(filter);
  }
  ~LogLines() {
    log::set_sink(nullptr);
    log::clear_filter();
  }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;
  std::vector<std::string> take() {
    std::lock_guard g(mu());
    return std::exchange(lines(), {});
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
};

}  // namespace teleop::testing
