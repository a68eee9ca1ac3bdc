// The process fixture that role processes run under: what a child writes
// and is given reaches it, and a child is ended and reaped within bounds
// whatever state the test left it in.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "process.hpp"

namespace teleop::testsupport {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcess, ReadsTheOutputOfAChildGivenItsEnvironment) {
  ChildProcess child;
  ASSERT_TRUE(child.start({"sh", "-c", "echo \"probe=$CHILD_PROBE\"; echo oops >&2; exit 3"}, {"CHILD_PROBE=seen"}));
  EXPECT_TRUE(child.wait_output("probe=seen", 10s)) << child.output();
  const auto status = child.wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(describe_status(*status), "exited 3");
  EXPECT_NE(child.stderr_tail().find("oops"), std::string::npos);
  EXPECT_FALSE(child.running());
}

// A child stopped, and one left running when the fixture goes: each ends
// and is reaped.
TEST(ChildProcess, EndsAStoppedOrRunningChildAndReapsIt) {
  {
    ChildProcess stopped;
    ASSERT_TRUE(stopped.start({"sleep", "60"}));
    ASSERT_TRUE(stopped.signal(SIGSTOP));
    EXPECT_EQ(describe_status(stopped.stop()), "killed by signal 15");
    EXPECT_FALSE(stopped.running());
  }
  pid_t left = -1;
  {
    ChildProcess running;
    ASSERT_TRUE(running.start({"sleep", "60"}));
    left = running.pid();
    EXPECT_FALSE(running.wait(20ms).has_value());
  }
  // Reaped, so the pid names no process of ours any more.
  EXPECT_EQ(::kill(left, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(ChildProcess, AProgramThatCannotRunSaysSo) {
  ChildProcess child;
  const auto r = child.start({"/nonexistent/program"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("/nonexistent/program"), std::string::npos);
}

}  // namespace
}  // namespace teleop::testsupport
