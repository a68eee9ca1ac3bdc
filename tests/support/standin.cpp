#include "standin.hpp"

#include "process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

namespace teleop::testsupport {
namespace {

constexpr const char* kSetupHint = "run `bash scripts/setup.sh` to install Node.js 18 or later and the stand-in's npm packages";

std::string program_path() { return std::string(TELEOP_STANDIN_DIR) + "/server.mjs"; }

// "v20.1.0" -> 20; 0 when unreadable.
int node_major(const std::string& node) {
  // Gives -1 when node cannot be spawned, hangs, or exits non-zero, and 0 when the output does not
  // start with 'v'; spawn treats -1 as not runnable and 0 as too old.
  auto s = spawn_piped({node, "--version"}, "");
  if (!s) return -1;
  close(s->in);
  std::string text;
  char buf[128];
  ssize_t n;
  while ((n = read(s->out, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(s->out);
  // On a timeout the child is killed and still reaped, so no zombie is left behind.
  const auto status = wait_exit(s->pid, std::chrono::seconds(10));
  if (!status) {
    kill(s->pid, SIGKILL);
    (void)wait_exit(s->pid, std::chrono::seconds(10));
    return -1;
  }
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return -1;
  if (text.size() < 2 || text[0] != 'v') return 0;
  // atoi stops at the first non-digit, so "v20.1.0\n" gives 20.
  return std::atoi(text.c_str() + 1);
}

// Numbers the servers made in this process, so each gets its own stderr file.
std::atomic<int> g_instances{0};

}  // namespace

std::string fresh_room_id() {
  static std::atomic<int> n{0};
  // The random salt keeps ids apart across runs that reuse a pid; n makes each call unique within
  // the process, e.g. "room-4321-<salt>-1", then "...-2".
  static const unsigned salt = std::random_device{}();
  return "room-" + std::to_string(getpid()) + "-" + std::to_string(salt) + "-" + std::to_string(++n);
}

StandinServer::~StandinServer() {
  stop();
  if (!stderr_path_.empty()) {
    std::error_code ec;
    // Removal errors are swallowed through ec, so the destructor never throws.
    std::filesystem::remove(stderr_path_, ec);
  }
}

std::expected<void, std::string> StandinServer::start(StandinOptions options) {
  stop();
  options_ = std::move(options);
  // Listening on port 0 lets the system pick; the real ports come from the ready event.
  port_ = tls_port_ = 0;
  return spawn({"--listen", "127.0.0.1:0"});
}

std::expected<void, std::string> StandinServer::restart() {
  // port_ stays 0 until a ready event has set it.
  if (port_ == 0) return std::unexpected(std::string("restart() before a successful start()"));
  std::vector<std::string> args = {"--listen", "127.0.0.1:" + std::to_string(port_)};
  if (options_.tls) args.insert(args.end(), {"--tls-port", std::to_string(tls_port_)});
  // The old process must be gone before the new one can bind the same ports.
  stop();
  return spawn(args);
}

std::expected<void, std::string> StandinServer::spawn(const std::vector<std::string>& listen) {
  // A write to a stand-in that has died must come back as an error, not end
  // the test program.
  signal(SIGPIPE, SIG_IGN);
  const int major = node_major(options_.node);
  if (major < 0) return std::unexpected("`" + options_.node + "` cannot be run (is Node.js installed?); " + kSetupHint);
  if (major < 18) {
    return std::unexpected("`" + options_.node + "` is Node.js " + std::to_string(major) + ", older than 18; " +
                           kSetupHint);
  }
  // Chosen once and kept across restarts, so stderr_tail always reads the same file.
  if (stderr_path_.empty()) {
    stderr_path_ = (std::filesystem::temp_directory_path() /
                    ("standin-" + std::to_string(getpid()) + "-" + std::to_string(++g_instances) + ".stderr"))
                       .string();
  }
  std::vector<std::string> args = {options_.node, program_path()};
  args.insert(args.end(), listen.begin(), listen.end());
  if (options_.tls) {
    const std::string tls = std::string(TELEOP_STANDIN_TLS_DIR);
    args.insert(args.end(), {"--tls-cert", tls + "/server.pem", "--tls-key", tls + "/server.key"});
  }
  // Both values are passed together as soon as either one is set.
  if (!options_.ice_key.empty() || !options_.ice_iv.empty()) {
    args.insert(args.end(), {"--ice-key", options_.ice_key, "--ice-iv", options_.ice_iv});
  }
  if (!options_.router_file.empty()) args.insert(args.end(), {"--router", options_.router_file});
  args.insert(args.end(), {"--max-life-s", std::to_string(options_.max_life_s)});
  args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());

  auto s = spawn_piped(args, stderr_path_);
  if (!s) {
    return std::unexpected("cannot start `" + options_.node + "`: " + std::strerror(s.error()) + "; " + kSetupHint);
  }
  pid_ = s->pid;
  stdin_fd_ = s->in;
  {
    // Cleared before the reader starts, so a restart cannot match the previous process's ready
    // line or eof.
    std::lock_guard lk(mu_);
    events_.clear();
    eof_ = false;
  }
  const int out = s->out;
  std::string err;
  reader_ = util::NamedThread::spawn("standin-read", [this, out] { read_loop(out); }, &err);
  // The reader never started, so it cannot close out; it is closed here instead.
  if (!reader_.joinable()) {
    close(out);
    stop();
    return std::unexpected("cannot start the stand-in's reader thread: " + err);
  }

  std::unique_lock lk(mu_);
  const auto is_ready = [](const nlohmann::json& e) { return e.value("event", "") == "ready"; };
  const auto found = [&] {
    for (const auto& e : events_)
      if (is_ready(e)) return &e;
    return static_cast<const nlohmann::json*>(nullptr);
  };
  // Stops early on eof, so a program that exits fails at once rather than after kReadyLimit.
  cv_.wait_for(lk, kReadyLimit, [&] { return found() != nullptr || eof_; });
  if (const auto* e = found()) {
    // A ready event with no port leaves port_ at 0, which later makes restart refuse.
    port_ = static_cast<std::uint16_t>(e->value("port", 0));
    if (options_.tls && e->contains("tls_port") && (*e)["tls_port"].is_number())
      tls_port_ = static_cast<std::uint16_t>((*e)["tls_port"].get<int>());
    return {};
  }
  const bool exited = eof_;
  // The lock is released before stop, because stop joins the reader and the reader needs mu_ to
  // finish.
  lk.unlock();
  stop();
  return std::unexpected(std::string(exited ? "the stand-in exited before it was ready"
                                            : "the stand-in was not ready within 10 s") +
                         "; its stderr:\n" + stderr_tail() + "\n(" + kSetupHint + " if a package is missing)");
}

void StandinServer::read_loop(int fd) {
  std::string buf;
  char chunk[8192];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Both 0 (the child closed its stdout) and a real error end the loop.
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // Only complete lines are parsed; the erase below keeps a partial tail, so "a\nb" parses "a"
    // and leaves "b" for the next read.
    for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string line = buf.substr(start, nl - start);
      auto j = nlohmann::json::parse(line, nullptr, false);
      // Non-JSON or non-object lines are still recorded, with their raw text.
      if (j.is_discarded() || !j.is_object()) j = {{"event", "unparsed"}, {"line", line}};
      if (!options_.keep_frames && j.value("event", "") == "frame") continue;
      {
        std::lock_guard lk(mu_);
        events_.push_back(std::move(j));
      }
      cv_.notify_all();
    }
    buf.erase(0, start);
  }
  close(fd);
  {
    std::lock_guard lk(mu_);
    // Setting eof_ wakes every waiter, so none of them waits out its full limit once the child is
    // gone.
    eof_ = true;
  }
  cv_.notify_all();
}

void StandinServer::stop() {
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // The child gets kStopLimit to exit on SIGTERM; after that SIGKILL, then a reap.
    if (!wait_exit(pid_, kStopLimit).has_value()) {
      kill(pid_, SIGKILL);
      (void)wait_exit(pid_, std::chrono::seconds(10));
    }
    pid_ = -1;
  }
  // The pipe's write end died with the process, so the reader sees its end.
  if (reader_.joinable()) reader_.join();
}

std::string StandinServer::ws_url(const std::string& room, const std::string& peer, const std::string& mode) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + "/?roomId=" + room + "&peerId=" + peer + "&secret=test&mode=" +
         mode + "&peerType=teleop";
}

std::string StandinServer::http_base() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::expected<nlohmann::json, std::string> StandinServer::command(nlohmann::json cmd) {
  if (stdin_fd_ < 0) return std::unexpected(std::string("the stand-in is not running"));
  // A caller's own seq is kept as given; otherwise the counter supplies the next one.
  if (!cmd.contains("seq")) cmd["seq"] = next_seq_++;
  const auto seq = cmd["seq"];
  const std::string line = cmd.dump() + "\n";
  // The lock covers only the write, so concurrent commands never interleave bytes but can wait for
  // their acks in parallel.
  std::unique_lock write_lock(write_mu_);
  for (std::size_t off = 0; off < line.size();) {
    const ssize_t n = write(stdin_fd_, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // Because SIGPIPE is ignored, a dead child shows up here as an EPIPE error.
    if (n <= 0) return std::unexpected("cannot write to the stand-in: " + std::string(std::strerror(errno)) +
                                       "; its stderr:\n" + stderr_tail());
    off += static_cast<std::size_t>(n);
  }
  write_lock.unlock();
  auto e = wait_event(
      [&](const nlohmann::json& ev) {
        const auto kind = ev.value("event", "");
        return (kind == "ack" || kind == "error") && ev.contains("seq") && ev["seq"] == seq;
      },
      kCommandLimit);
  if (!e) return std::unexpected("no ack for " + cmd.dump() + " within 2 s; its stderr:\n" + stderr_tail());
  // An error event without text becomes the word "error".
  if ((*e)["event"] == "error") return std::unexpected(e->value("error", std::string("error")));
  return *e;
}

std::optional<nlohmann::json> StandinServer::wait_event(const std::function<bool(const nlohmann::json&)>& pred,
                                                        std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  // seen survives each wake, so every event is tested once and the earliest match since start
  // wins.
  std::size_t seen = 0;
  std::optional<nlohmann::json> hit;
  const auto scan = [&] {
    for (; seen < events_.size(); ++seen) {
      if (pred(events_[seen])) {
        hit = events_[seen];
        return true;
      }
    }
    // Ends the wait when the child is gone; hit then stays empty unless something matched.
    return eof_;
  };
  cv_.wait_for(lk, limit, scan);
  return hit;
}

std::vector<nlohmann::json> StandinServer::events() {
  // A stand-in that has stopped has nothing more to report: its reader read
  // every line before stop() returned.
  if (stdin_fd_ >= 0) (void)command({{"cmd", "sync"}});
  std::lock_guard lk(mu_);
  return events_;
}

std::string StandinServer::stderr_tail(std::size_t max_bytes) const {
  // Before the first spawn there is no file to read.
  return stderr_path_.empty() ? std::string("(no stderr)") : file_tail(stderr_path_, max_bytes);
}

}  // namespace teleop::testsupport
