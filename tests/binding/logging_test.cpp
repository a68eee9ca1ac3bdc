/*
 * Tests the logging setup: `choose` turns the TARNWICK_LOG and TELEOP_LOG values into a
 * FilterChoice, meaning a filter and an optional warning. `set_filter` and `enabled` show which
 * targets and levels an installed filter lets through, `format_event` gives the text of each line
 * on standard error, and `tracer_level` maps words to a TracerLevel. `init` and `env_level` act
 * once per process, so their tests run in a child whose standard error goes to a file that is read
 * back after the calls.
 */
#include "binding/logging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace teleop::binding::logging {
namespace {

// The filter every debug-like word should give: warn for all targets, and debug for the three
// teleoperation targets.
const std::string kDebugFilter = "warn,tarnwick_teleop=debug,tarnwick_teleop_core=debug,tarnwick_teleop_ffi=debug";
// Copied into a std::string so the case tables can build expected choices from it like the literal
// filters.
const std::string kDefault(kDefaultFilter);

// Callers pass the value already trimmed, because the warning quotes it that way: " verbose " is
// expected as "verbose".
std::string warning_for(std::string_view v) {
  return "TARNWICK_LOG=\"" + std::string(v) +
         "\" is not a level (error, warn, info, debug, trace, all, off) or a log filter; logging stays quiet";
}

// A nullopt variable means the variable is unset, and an empty FilterChoice `{}` means logging is
// switched off, with no filter and no warning.
TEST(LoggingSetup, FilterTable) {
  using Opt = std::optional<std::string_view>;
  struct Case {
    Opt tarnwick;
    Opt teleop;
    FilterChoice expected;
  };
  // TELEOP_LOG set to exactly "off" wins even over TARNWICK_LOG=debug, while "OFF" or " off"
  // leaves the TARNWICK_LOG choice in force.
  const Case cases[] = {
      {std::nullopt, std::nullopt, {kDefault, std::nullopt}},
      {"", std::nullopt, {kDefault, std::nullopt}},
      {" \t ", std::nullopt, {kDefault, std::nullopt}},
      {"\xFF\xFE", std::nullopt, {kDefault, std::nullopt}},  // not UTF-8: read as empty, no warning
      // Switched off.
      {"off", std::nullopt, {}},
      {"  OFF  ", std::nullopt, {}},
      {"oFf", "on", {}},
      {std::nullopt, "off", {}},
      {"debug", "off", {}},
      // TELEOP_LOG switches off only as exactly "off".
      {"debug", "OFF", {kDebugFilter, std::nullopt}},
      {"debug", " off", {kDebugFilter, std::nullopt}},
      {std::nullopt, "Off", {kDefault, std::nullopt}},
      // Words for the three teleoperation targets; warnings elsewhere.
      {"Debug", std::nullopt, {kDebugFilter, std::nullopt}},
      {"1", std::nullopt, {kDebugFilter, std::nullopt}},
      {"on", std::nullopt, {kDebugFilter, std::nullopt}},
      {"YES", std::nullopt, {kDebugFilter, std::nullopt}},
      {" true\n", std::nullopt, {kDebugFilter, std::nullopt}},
      {"INFO", std::nullopt,
       {"warn,tarnwick_teleop=info,tarnwick_teleop_core=info,tarnwick_teleop_ffi=info", std::nullopt}},
      {"trace", std::nullopt,
       {"warn,tarnwick_teleop=trace,tarnwick_teleop_core=trace,tarnwick_teleop_ffi=trace", std::nullopt}},
      // Words for every target of the process.
      {"warn", std::nullopt, {"warn", std::nullopt}},
      {"Warning", std::nullopt, {"warn", std::nullopt}},
      {"ERROR", std::nullopt, {"error", std::nullopt}},
      {"all", std::nullopt, {"trace", std::nullopt}},
      // A filter of its own, trimmed, in its own letter case.
      {"  tarnwick_teleop=Debug ", std::nullopt, {"tarnwick_teleop=Debug", std::nullopt}},
      {"=", std::nullopt, {"=", std::nullopt}},
      // Anything else: the default and a warning quoting the trimmed value.
      {" verbose ", std::nullopt, {kDefault, warning_for("verbose")}},
      {"Debug2", std::nullopt, {kDefault, warning_for("Debug2")}},
      {"0", std::nullopt, {kDefault, warning_for("0")}},
  };
  // The message names both values and prints <unset> for a missing one, so a failing row can be
  // found in the table.
  for (const auto& c : cases) {
    EXPECT_EQ(choose(c.tarnwick, c.teleop), c.expected)
        << "TARNWICK_LOG=" << c.tarnwick.value_or("<unset>") << " TELEOP_LOG=" << c.teleop.value_or("<unset>");
  }
}

// What each installed filter lets through, target by target.
TEST(LoggingSetup, TargetsEachFilterCovers) {
  // Each case chooses a filter from TARNWICK_LOG alone, installs it, and asks whether `target` at
  // `level` is let through.
  struct Case {
    std::string_view tarnwick_log;
    std::string_view target;
    util::log::Level level;
    bool shown;
  };
  const Case cases[] = {
      {"", util::log::kTeleop, util::log::Level::Warn, true},
      {"", util::log::kFfi, util::log::Level::Info, false},
      {"", "tokio", util::log::Level::Error, false},
      // The room client's own targets stay quiet unless a host names them.
      {"", "tarnwick::room_client", util::log::Level::Error, false},
      {"", "tarnwick::room_client::services", util::log::Level::Error, false},
      {"debug", "tarnwick::room_client::services", util::log::Level::Debug, false},
      {"debug", util::log::kTeleop, util::log::Level::Debug, true},
      {"debug", util::log::kCore, util::log::Level::Debug, true},
      {"debug", "tarnwick_teleop::transport", util::log::Level::Debug, true},  // a child of the target
      {"debug", util::log::kFfi, util::log::Level::Trace, false},
      {"debug", "webrtc", util::log::Level::Warn, true},
      {"debug", "webrtc", util::log::Level::Info, false},
      {"debug", "tarnwick_teleop_corex", util::log::Level::Info, false},  // whole segments only
      {"trace", util::log::kCore, util::log::Level::Trace, true},
      {"trace", "webrtc", util::log::Level::Trace, false},
      {"all", "webrtc", util::log::Level::Trace, true},
      {"error", util::log::kTeleop, util::log::Level::Warn, false},
      {"error", "webrtc", util::log::Level::Error, true},
      {"tarnwick_teleop=info", "tarnwick_teleop::x", util::log::Level::Info, true},
      {"tarnwick_teleop=info", util::log::kCore, util::log::Level::Error, false},
      {"warn,tarnwick_teleop=off", util::log::kTeleop, util::log::Level::Error, false},
      {"warn,tarnwick_teleop=off", util::log::kCore, util::log::Level::Warn, true},
  };
  for (const auto& c : cases) {
    const FilterChoice s = choose(c.tarnwick_log, std::nullopt);
    // Every value in this table gives a filter, since none switches logging off, so a missing
    // filter is a broken table row.
    ASSERT_TRUE(s.filter);
    (void)util::log::set_filter(*s.filter);
    EXPECT_EQ(util::log::enabled(c.target, c.level), c.shown)
        << c.tarnwick_log << " " << c.target << " " << static_cast<int>(c.level);
  }
  // Leaves no filter installed for the tests that run after this one.
  util::log::clear_filter();
}

TEST(LoggingSetup, LineTexts) {
  // Error is labelled "error", Warn "warning", and every lower level "note"; each line has the
  // [tarnwick] prefix and a newline, even when the message is empty.
  EXPECT_EQ(format_event(util::log::Level::Error, "bus closed"), "[tarnwick] error: bus closed\n");
  EXPECT_EQ(format_event(util::log::Level::Warn, "x=1 y"), "[tarnwick] warning: x=1 y\n");
  for (auto l : {util::log::Level::Info, util::log::Level::Debug, util::log::Level::Trace}) {
    EXPECT_EQ(format_event(l, ""), "[tarnwick] note: \n");
  }
}

TEST(LoggingSetup, TracerLevels) {
  using Opt = std::optional<std::string_view>;
  // Unlike `choose`, only level words count here: "1", "on", "yes" and "true" give None rather
  // than debug, and so does a filter string.
  const std::pair<Opt, TracerLevel> cases[] = {
      {"all", TracerLevel::All},     {" TRACE ", TracerLevel::All},  {"Debug", TracerLevel::Debug},
      {"info", TracerLevel::Info},   {"warn", TracerLevel::Warn},    {"warning", TracerLevel::Warn},
      {"error", TracerLevel::Error}, {"1", TracerLevel::None},       {"on", TracerLevel::None},
      {"yes", TracerLevel::None},    {"true", TracerLevel::None},    {"off", TracerLevel::None},
      {"", TracerLevel::None},       {std::nullopt, TracerLevel::None}, {"tarnwick_teleop=debug", TracerLevel::None},
  };
  for (const auto& [v, level] : cases) EXPECT_EQ(tracer_level(v), level) << v.value_or("<unset>");
}

// init() and env_level() act once per process: each case runs in a fresh
// child, with standard error caught in a file.
int in_child(const std::function<bool(const std::string& (*)())>& body) {
  // `path` and `text` are static because unary + turns `read_back` into a plain function pointer,
  // which only a lambda without captures allows.
  static std::string path;
  // The pid in the name keeps each child's file apart from the others.
  path = ::testing::TempDir() + "logging_child_" + std::to_string(::getpid());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // After dup2, everything written to standard error lands in the file; 2 marks a failed setup,
  // kept apart from 1, a failed check.
  if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) return 2;
  ::close(fd);
  static std::string text;
  auto read_back = +[]() -> const std::string& {
    std::ifstream in(path);
    // Rereads the whole file on every call, so it returns everything written up to that point.
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return text;
  };
  return body(read_back) ? 0 : 1;
}

void expect_in_child(const std::function<bool(const std::string& (*)())>& body) {
  // The threadsafe style runs the child as a fresh execution of the test binary, so
  // once-per-process state starts unset in it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Any exit code but 0 fails the test, whether 1 from a false body or 2 from setup; the empty
  // pattern accepts any output.
  EXPECT_EXIT(std::exit(in_child(body)), ::testing::ExitedWithCode(0), "");
}

TEST(LoggingInit, UnknownWordWarnsOnceAndInstallsTheDefault) {
  expect_in_child([](auto stderr_text) {
    ::setenv("TARNWICK_LOG", " verbose ", 1);
    ::unsetenv("TELEOP_LOG");
    // Stops if a filter is already installed, since the checks below rely on this `init` call
    // installing one.
    if (util::log::filter_installed()) return false;
    init();
    ::setenv("TARNWICK_LOG", "bogus", 1);
    // The second call, with another unknown value, must neither warn again nor change the filter.
    init();
    // The exact match proves one warning only, and the default filter lets teleop warnings through
    // but not its info or other targets.
    return stderr_text() == "[tarnwick] warning: " + warning_for("verbose") + "\n" &&
           util::log::enabled(util::log::kTeleop, util::log::Level::Warn) && !util::log::enabled(util::log::kTeleop, util::log::Level::Info) &&
           !util::log::enabled("other", util::log::Level::Error);
  });
}

TEST(LoggingInit, SecondCallKeepsTheFirstFilter) {
  expect_in_child([](auto stderr_text) {
    ::setenv("TARNWICK_LOG", "debug", 1);
    ::unsetenv("TELEOP_LOG");
    init();
    ::setenv("TARNWICK_LOG", "error", 1);
    init();
    // This info line appears only if the first call's debug filter stayed in place; the error
    // filter would have dropped it.
    util::log::info(util::log::kTeleop, "reached the {}", "robot");
    return stderr_text() == "[tarnwick] note: reached the robot\n" && util::log::enabled(util::log::kCore, util::log::Level::Debug);
  });
}

TEST(LoggingInit, OffInstallsNothing) {
  expect_in_child([](auto stderr_text) {
    ::setenv("TARNWICK_LOG", "debug", 1);
    ::setenv("TELEOP_LOG", "off", 1);
    init();
    util::log::error(util::log::kTeleop, "unseen");
    // TELEOP_LOG=off leaves no filter installed, and not even an error reaches standard error.
    return !util::log::filter_installed() && stderr_text().empty();
  });
}

TEST(LoggingInit, AFilterSetBeforeStays) {
  expect_in_child([](auto stderr_text) {
    ::setenv("TARNWICK_LOG", "error", 1);
    ::unsetenv("TELEOP_LOG");
    (void)util::log::set_filter("off,tarnwick_teleop_ffi=trace");
    // A filter installed beforehand makes `init` install nothing and warn about nothing, even with
    // TARNWICK_LOG set.
    init();
    return stderr_text().empty() && util::log::enabled(util::log::kFfi, util::log::Level::Trace) &&
           !util::log::enabled(util::log::kTeleop, util::log::Level::Error);
  });
}

TEST(LoggingInit, TracerLevelIsReadOnce) {
  expect_in_child([](auto) {
    ::setenv("TARNWICK_LOG", " Trace", 1);
    // " Trace" in any case and spacing gives All; the second call ignores the new value and
    // repeats the first answer.
    const TracerLevel first = env_level();
    ::setenv("TARNWICK_LOG", "error", 1);
    return first == TracerLevel::All && env_level() == TracerLevel::All;
  });
}

}  // namespace
}  // namespace teleop::binding::logging
