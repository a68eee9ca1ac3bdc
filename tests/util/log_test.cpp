#include "util/log.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "util/thread.hpp"

namespace {

struct Noisy {};

}  // namespace

// Formatting that logs itself, as a value's formatter might.
template <>
struct fmt::formatter<Noisy> : fmt::formatter<std::string_view> {
  auto format(const Noisy&, fmt::format_context& ctx) const {
    teleop::util::log::warn(teleop::util::log::kTeleop, "inner {}", 2);
    return fmt::formatter<std::string_view>::format("noisy", ctx);
  }
};

namespace teleop::util::log {

namespace {

std::vector<std::string>& captured() {
  static std::vector<std::string> lines;
  return lines;
}

class Capture {
 public:
  Capture() {
    captured().clear();
    set_sink([](std::string_view, Level, std::string_view line) { captured().emplace_back(line); });
  }
  ~Capture() {
    clear_filter();
    set_sink(nullptr);
  }
};

// A directive that does not parse is skipped, not the whole filter.
TEST(LogFilter, BadDirectiveIsSkipped) {
  Capture c;
  EXPECT_FALSE(set_filter("tarnwick_teleop=loud, tarnwick_teleop_core = DEBUG ,=info"));
  EXPECT_TRUE(filter_installed());
  EXPECT_FALSE(enabled(kTeleop, Level::Error));
  EXPECT_TRUE(enabled(kCore, Level::Debug));
  EXPECT_FALSE(enabled(kCore, Level::Trace));
  EXPECT_TRUE(set_filter("Warn,tarnwick_teleop=Trace"));
  EXPECT_TRUE(enabled("other", Level::Warn));
  EXPECT_TRUE(enabled(kTeleop, Level::Trace));
  // A bare word that is not a level names no level: skipped, never trace.
  EXPECT_FALSE(set_filter("tarnwick_teleop,tarnwick_teleop_core=warn"));
  EXPECT_FALSE(enabled(kTeleop, Level::Error));
  EXPECT_TRUE(enabled(kCore, Level::Warn));
  EXPECT_FALSE(enabled(kCore, Level::Info));
  EXPECT_FALSE(set_filter("info,tarnwick_teleop"));
  EXPECT_TRUE(enabled(kTeleop, Level::Info));
  EXPECT_FALSE(enabled(kTeleop, Level::Debug));
}

// A line logged while another is being formatted on the same thread gets a
// buffer of its own; the outer line comes out whole.
TEST(LogLine, ReentrantLoggingDoesNotMixLines) {
  Capture c;
  ASSERT_TRUE(set_filter("warn"));
  warn(kTeleop, "outer {} end", Noisy{});
  warn(kTeleop, "plain {}", 3);
  EXPECT_EQ(captured(), (std::vector<std::string>{"[tarnwick] warning: inner 2",
                                                  "[tarnwick] warning: outer noisy end",
                                                  "[tarnwick] warning: plain 3"}));
}

// Eight threads writing to standard error at once, here a pipe: every line
// arrives whole, and none is lost.
TEST(LogLine, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  std::string received;
  auto reader = util::NamedThread::spawn("pipe-reader", [&] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, static_cast<std::size_t>(n));
    }
  });
  ASSERT_EQ(::dup2(fds[1], STDERR_FILENO), STDERR_FILENO);
  ::close(fds[1]);
  ASSERT_TRUE(set_filter("off,tarnwick_teleop=info"));
  {
    std::vector<util::NamedThread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.push_back(util::NamedThread::spawn("logger", [t] {
        const std::string pad(100 + 37 * t, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) info(kTeleop, "t{} n{} {}", t, i, pad);
      }));
    }
  }
  clear_filter();
  ::dup2(saved, STDERR_FILENO);  // closes the pipe's last writer
  ::close(saved);
  reader.join();
  ::close(fds[0]);

  std::map<int, int> next;  // thread -> next line number
  std::size_t start = 0;
  int lines = 0;
  while (start < received.size()) {
    const std::size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "a line without its line feed";
    const std::string line = received.substr(start, end - start);
    start = end + 1;
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "[tarnwick] note: t%d n%d ", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(line, fmt::format("[tarnwick] note: t{} n{} {}", t, i, std::string(100 + 37 * t, static_cast<char>('a' + t))));
    EXPECT_EQ(i, next[t]++) << line;
    ++lines;
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

}  // namespace
}  // namespace teleop::util::log
