#include "process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

extern char** environ;

namespace teleop::testsupport {
namespace {

std::atomic<int> g_children{0};

// Our environment with `env` set over it.
std::vector<std::string> merged_environment(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  std::map<std::string, std::size_t> at;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    at[entry.substr(0, entry.find('='))] = out.size();
    out.push_back(std::move(entry));
  }
  for (const auto& entry : env) {
    const std::string name = entry.substr(0, entry.find('='));
    if (auto it = at.find(name); it != at.end()) {
      out[it->second] = entry;
    } else {
      at[name] = out.size();
      out.push_back(entry);
    }
  }
  return out;
}

}  // namespace

namespace {

// `name` as execve() wants it: as given when it holds a slash, else the
// first executable file of that name on PATH. Found before the fork, since
// the child may only make async-signal-safe calls.
std::string resolve_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t from = 0;
  for (;;) {
    const std::size_t colon = dirs.find(':', from);
    std::string dir = dirs.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) return name;
    from = colon + 1;
  }
}

void close_pair(int p[2]) {
  close(p[0]);
  close(p[1]);
}

}  // namespace

std::expected<Spawned, int> spawn_piped(const std::vector<std::string>& args, const std::string& stderr_path,
                                        const std::vector<std::string>& env) {
  if (args.empty()) return std::unexpected(EINVAL);
  int in[2], out[2], failed[2];
  if (pipe2(in, O_CLOEXEC) != 0) return std::unexpected(errno);
  if (pipe2(out, O_CLOEXEC) != 0) {
    const int e = errno;
    close_pair(in);
    return std::unexpected(e);
  }
  // The child writes why its exec failed here; a successful exec closes it.
  if (pipe2(failed, O_CLOEXEC) != 0) {
    const int e = errno;
    close_pair(in);
    close_pair(out);
    return std::unexpected(e);
  }
  const std::string program = resolve_program(args.front());
  const std::string err_path = stderr_path.empty() ? "/dev/null" : stderr_path;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  std::vector<char*> envp;
  if (!env.empty()) {
    environment = merged_environment(env);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  char* const* child_env = env.empty() ? environ : envp.data();

  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    const int e = errno;
    close_pair(in);
    close_pair(out);
    close_pair(failed);
    return std::unexpected(e);
  }
  if (pid == 0) {
    // The child dies with the test program, even one killed outright: a
    // role left streaming after it would load the machine for minutes. The
    // signal follows the forking thread, so children are started from the
    // test's main thread. A parent already gone before the prctl took hold
    // is caught by the parent pid having changed.
    int e = 0;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) e = errno;
    if (e == 0 && ::getppid() != parent) _exit(127);
    if (e == 0 && (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0)) e = errno;
    if (e == 0) {
      const int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || (fd != 2 && dup2(fd, 2) < 0)) e = errno;
      if (fd > 2) close(fd);
    }
    if (e == 0) {
      ::execve(program.c_str(), argv.data(), child_env);
      e = errno;
    }
    (void)!::write(failed[1], &e, sizeof e);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(failed[1]);
  int child_errno = 0;
  ssize_t n = 0;
  do {
    n = read(failed[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close(failed[0]);
  if (n > 0) {
    // It never ran the program: reap it and say why.
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close(in[1]);
    close(out[0]);
    return std::unexpected(child_errno != 0 ? child_errno : ENOEXEC);
  }
  return Spawned{pid, in[1], out[0]};
}

std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno == ECHILD) return 0;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string file_tail(const std::string& path, std::size_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  if (s.size() > max_bytes) s = "..." + s.substr(s.size() - max_bytes);
  return s.empty() ? std::string("(stderr is empty)") : s;
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exited " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

ChildProcess::~ChildProcess() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    status_ = wait_exit(pid_, std::chrono::seconds(10)).value_or(0);
  }
  if (stdin_fd_ >= 0) close(stdin_fd_);
  reap_reader();
  if (!stderr_path_.empty()) {
    std::error_code ec;
    std::filesystem::remove(stderr_path_, ec);
  }
}

std::expected<void, std::string> ChildProcess::start(const std::vector<std::string>& args,
                                                     const std::vector<std::string>& env) {
  if (pid_ > 0) return std::unexpected(std::string("the child was already started"));
  // A write to a child that has died must come back as an error, not end
  // the test program.
  ::signal(SIGPIPE, SIG_IGN);
  stderr_path_ = (std::filesystem::temp_directory_path() /
                  ("child-" + std::to_string(getpid()) + "-" + std::to_string(++g_children) + ".stderr"))
                     .string();
  auto s = spawn_piped(args, stderr_path_, env);
  if (!s) return std::unexpected("cannot start `" + args.front() + "`: " + std::strerror(s.error()));
  pid_ = s->pid;
  stdin_fd_ = s->in;
  const int out = s->out;
  if (pipe2(reader_stop_, O_CLOEXEC) != 0) {
    const int e = errno;
    close(out);
    (void)stop();
    return std::unexpected(std::string("cannot make the reader's stop pipe: ") + std::strerror(e));
  }
  std::string err;
  reader_ = util::NamedThread::spawn("child-read", [this, out] { read_loop(out); }, &err);
  if (!reader_.joinable()) {
    close(out);
    close(reader_stop_[0]);
    close(reader_stop_[1]);
    reader_stop_[0] = reader_stop_[1] = -1;
    (void)stop();
    return std::unexpected("cannot start the child's reader thread: " + err);
  }
  return {};
}

bool ChildProcess::signal(int sig) { return running() && ::kill(pid_, sig) == 0; }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  if (!status_) status_ = wait_exit(pid_, limit);
  if (status_) reap_reader();
  return status_;
}

int ChildProcess::stop() {
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (running()) {
    ::kill(pid_, SIGCONT);  // a stopped child cannot act on SIGTERM
    ::kill(pid_, SIGTERM);
    status_ = wait_exit(pid_, kStopLimit);
    if (!status_) {
      ::kill(pid_, SIGKILL);
      status_ = wait_exit(pid_, std::chrono::seconds(10)).value_or(0);
    }
  }
  reap_reader();
  return status_.value_or(0);
}

void ChildProcess::reap_reader() {
  if (!reader_.joinable()) return;
  // The pipe's write end died with the child, unless a process of its own
  // still holds it (or the child hangs in the kernel): then the reader is
  // told to stop after a bounded wait, and the output says so.
  bool ended = false;
  {
    std::unique_lock lk(mu_);
    ended = cv_.wait_for(lk, kReaderLimit, [&] { return eof_; });
  }
  if (!ended) {
    const char stop = 1;
    (void)!::write(reader_stop_[1], &stop, 1);
  }
  reader_.join();
  close(reader_stop_[0]);
  close(reader_stop_[1]);
  reader_stop_[0] = reader_stop_[1] = -1;
  if (!ended) {
    std::lock_guard lk(mu_);
    output_ += "\n[the child's standard output was still open " + std::to_string(kReaderLimit.count()) +
               " s after it ended (a process it started holds it?); reading stopped]\n";
  }
}

void ChildProcess::read_loop(int fd) {
  char chunk[4096];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {reader_stop_[0], POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || fds[1].revents != 0) break;
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    {
      std::lock_guard lk(mu_);
      output_.append(chunk, static_cast<std::size_t>(n));
    }
    cv_.notify_all();
  }
  close(fd);
  {
    std::lock_guard lk(mu_);
    eof_ = true;
  }
  cv_.notify_all();
}

std::string ChildProcess::output() const {
  std::lock_guard lk(mu_);
  return output_;
}

bool ChildProcess::wait_output(std::string_view text, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, limit, [&] { return output_.find(text) != std::string::npos || eof_; });
  return output_.find(text) != std::string::npos;
}

std::string ChildProcess::stderr_tail(std::size_t max_bytes) const {
  return stderr_path_.empty() ? std::string("(no stderr)") : file_tail(stderr_path_, max_bytes);
}

}  // namespace teleop::testsupport
