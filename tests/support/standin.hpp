#pragma once
// The stand-in room as a child process: `node tools/standin/server.mjs` on
// 127.0.0.1 at ports the system picks, driven by JSON lines on its stdin and
// reporting JSON lines on its stdout. Every wait is bounded, and a failure
// carries the tail of the program's own stderr. The program ends by itself
// when our end of its stdin closes, so even a test killed with SIGKILL leaves
// no node process behind.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "util/thread.hpp"

namespace teleop::testsupport {

struct StandinOptions {
  bool tls = false;            // a second, TLS, port with the committed test certificate
  std::string ice_key = {};    // both empty: the REST endpoint answers 503
  std::string ice_iv = {};
  std::string router_file = {};  // empty: tools/standin/router-capabilities.json
  int max_life_s = 600;
  std::string node = "node";     // the program, looked up on PATH
  std::vector<std::string> extra_args = {};
  // Whether "frame" events (one for each message a peer sends) are kept for
  // events() and wait_event(). Every event is kept for the stand-in's life,
  // so a long session (a soak) turns this off: its log would grow with each
  // request the room sends and be read as the room's own memory.
  bool keep_frames = true;
};

class StandinServer {
 public:
  static constexpr std::chrono::seconds kReadyLimit{10};
  static constexpr std::chrono::seconds kCommandLimit{2};
  static constexpr std::chrono::seconds kStopLimit{3};

  StandinServer() = default;
  StandinServer(const StandinServer&) = delete;
  StandinServer& operator=(const StandinServer&) = delete;
  ~StandinServer();  // stops

  // Spawns the program and waits for its "ready" line. A missing or too old
  // node, a program that exits or one that stays silent past the limit gives
  // a text that says so and quotes the end of its stderr.
  [[nodiscard]] std::expected<void, std::string> start(StandinOptions options = {});
  // A new process on the same ports, with the same options.
  [[nodiscard]] std::expected<void, std::string> restart();
  // Closes stdin, sends SIGTERM, waits up to kStopLimit, then SIGKILL; reaps.
  void stop();

  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  std::uint16_t tls_port() const { return tls_port_; }
  std::string ws_url(const std::string& room, const std::string& peer, const std::string& mode = "SEND_AND_RECV") const;
  std::string http_base() const;

  // Sends one command (a "seq" is added when it has none) and waits up to
  // kCommandLimit for its ack; the ack line, or the error line's text.
  [[nodiscard]] std::expected<nlohmann::json, std::string> command(nlohmann::json cmd);

  // The first event since start() that satisfies `pred`, waiting up to `limit`.
  std::optional<nlohmann::json> wait_event(const std::function<bool(const nlohmann::json&)>& pred,
                                           std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Every event the stand-in reported before this call. The stand-in reports
  // each thing it is sent before it answers it, so what a test saw answered
  // has been reported; but our reader may not have read that line yet. A
  // command's round trip first makes sure it has.
  std::vector<nlohmann::json> events();
  // The last lines of the program's stderr, for failure messages.
  std::string stderr_tail(std::size_t max_bytes = 2000) const;

 private:
  std::expected<void, std::string> spawn(const std::vector<std::string>& args);
  void read_loop(int fd);

  StandinOptions options_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t tls_port_ = 0;
  std::string stderr_path_;
  std::atomic<long long> next_seq_ = 1;
  std::mutex write_mu_;  // a command's line is written whole
  util::NamedThread reader_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> events_;
  bool eof_ = false;
};

// A room id no other test of any program uses.
std::string fresh_room_id();

}  // namespace teleop::testsupport
