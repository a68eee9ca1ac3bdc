// The process fixture that role processes run under: what a child writes
// and is given reaches it, and a child is ended and reaped within bounds
// whatever state the test left it in.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "process.hpp"
#include "wait.hpp"

namespace teleop::testsupport {
namespace {

using namespace std::chrono_literals;
using testsupport::wait_until;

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
  // Reaped, so the pid names no child of ours any more (another process
  // may have taken the number since).
  EXPECT_EQ(::waitpid(left, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Whether the process `pid` that started at `started` has ended (or is a
// zombie): its number may have been taken by another since.
bool gone(pid_t pid, const std::string& started) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const auto fields = stat.substr(stat.rfind(')') + 2);
  std::istringstream words(fields);
  std::vector<std::string> f{std::istream_iterator<std::string>(words), {}};
  // After the name: state is the first field, the start time the 20th.
  return f.size() < 20 || f[0] == "Z" || f[0] == "X" || f[19] != started;
}

std::string start_time(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  std::istringstream words(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(words), {}};
  return f.size() >= 20 ? f[19] : std::string();
}

// A test program killed outright takes its children with it: a process of
// its own spawns a child, then gets SIGKILL.
TEST(ChildProcess, AChildDiesWithTheProgramThatSpawnedIt) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    close(report[0]);
    auto s = spawn_piped({"sleep", "60"}, "");
    const pid_t child = s ? s->pid : -1;
    (void)!::write(report[1], &child, sizeof child);
    for (;;) ::pause();
  }
  close(report[1]);
  pid_t child = -1;
  ASSERT_EQ(::read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  close(report[0]);
  ASSERT_GT(child, 0) << "the program could not spawn its child";
  const std::string started = start_time(child);
  ASSERT_FALSE(started.empty());
  ASSERT_FALSE(gone(child, started));
  ::kill(program, SIGKILL);
  ASSERT_TRUE(wait_exit(program, 10s).has_value());
  const bool ended = wait_until([&] { return gone(child, started); }, 20s);
  if (!ended) ::kill(child, SIGKILL);
  EXPECT_TRUE(ended) << "the child outlived the program that spawned it";
}

// A child whose own child keeps its output open once it ended: the fixture
// stops reading within its bound and says so, rather than hanging.
TEST(ChildProcess, StopsReadingAnOutputAGrandchildKeepsOpen) {
  ChildProcess child;
  ASSERT_TRUE(child.start({"sh", "-c", "sleep 60 & echo \"grandchild=$!\"; exit 0"}));
  ASSERT_TRUE(child.wait_output("grandchild=", 10s)) << child.output();
  const auto status = child.wait(20s);
  const std::string out = child.output();
  const pid_t grandchild = std::atoi(out.c_str() + out.find("grandchild=") + 11);
  if (grandchild > 0) ::kill(grandchild, SIGKILL);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(describe_status(*status), "exited 0");
  EXPECT_NE(out.find("reading stopped"), std::string::npos) << out;
}

TEST(ChildProcess, AProgramThatCannotRunSaysSo) {
  ChildProcess child;
  const auto r = child.start({"/nonexistent/program"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("/nonexistent/program"), std::string::npos);
}

}  // namespace
}  // namespace teleop::testsupport
