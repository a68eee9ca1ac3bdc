#pragma once
// A program of the build as a child process of a test: spawned with its
// standard input and output on pipes whose ends we keep are close-on-exec
// (no later child inherits them), its standard error in a file, every wait
// bounded, and the child reaped however the test ends, and killed when the
// test program dies (even by SIGKILL). The stand-in room's fixture spawns
// through the same code.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/thread.hpp"

namespace teleop::testsupport {

// A spawned child and our ends of its pipes.
struct Spawned {
  pid_t pid = -1;
  int in = -1;   // we write its standard input
  int out = -1;  // we read its standard output
};

// Spawns `args` (looked up on PATH) with standard input and output on new
// pipes and standard error to `stderr_path` (or /dev/null when empty); the
// child's environment is ours with `env` ("NAME=value") set over it. The
// child gets SIGKILL when the thread that spawned it ends, so spawn from a
// thread that lives as long as the child should (the test's main thread).
// The error is an errno value.
[[nodiscard]] std::expected<Spawned, int> spawn_piped(const std::vector<std::string>& args,
                                                      const std::string& stderr_path,
                                                      const std::vector<std::string>& env = {});

// Waits up to `limit` for `pid` to end and reaps it; its wait status when
// it has (or 0 when it was reaped elsewhere), none when it still runs.
[[nodiscard]] std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit);

// The last `max_bytes` of a file, for failure messages.
[[nodiscard]] std::string file_tail(const std::string& path, std::size_t max_bytes);

class ChildProcess {
 public:
  static constexpr std::chrono::seconds kStopLimit{5};
  // How long the reader may wait for the output's end once the child ended.
  static constexpr std::chrono::seconds kReaderLimit{5};

  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Ends a child still running: SIGKILL, then reaps it.
  ~ChildProcess();

  // Spawns the program; its standard output is read on a thread of ours.
  [[nodiscard]] std::expected<void, std::string> start(const std::vector<std::string>& args,
                                                       const std::vector<std::string>& env = {});

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !status_; }
  // Sends `sig` to a child that has not been reaped.
  bool signal(int sig);
  // Waits up to `limit` for the child to end; its wait status, none when it
  // still runs.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // Closes its standard input, sends SIGTERM, waits up to kStopLimit, then
  // SIGKILL; reaps. Its wait status.
  int stop();

  // What it wrote to its standard output so far.
  std::string output() const;
  // True once its output holds `text`; false after `limit` or once the
  // output ended without it.
  bool wait_output(std::string_view text, std::chrono::milliseconds limit);
  std::string stderr_tail(std::size_t max_bytes = 2000) const;

 private:
  void read_loop(int fd);
  void reap_reader();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> status_;
  std::string stderr_path_;
  util::NamedThread reader_;
  int reader_stop_[2] = {-1, -1};  // a byte on it ends the reader

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
  bool eof_ = false;
};

// "exited 1", "killed by signal 9": a wait status in words.
[[nodiscard]] std::string describe_status(int status);

}  // namespace teleop::testsupport
