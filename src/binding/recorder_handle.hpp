#pragma once
// RecorderHandle: the host's object for a recorder in a room. Built without
// touching the network; connect() joins as "recorder", then the host pumps
// (or lets run() pace the pumps) and an uploader takes the finished
// episodes from the closed-episode queue.
//
// Every method but take_closed_episodes() runs under the handle guard, so a
// close() from another thread waits until a running run() ends. The queue
// has its own lock, "closed-episode queue", which no other lock is held
// with: the peer's sink pushes under it from inside pump, run or close, and
// take_closed_episodes() drains it from any thread meanwhile.
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/handle_guard.hpp"
#include "binding/records.hpp"
#include "binding/teleop_error.hpp"
#include "recorder/recorder_peer.hpp"
#include "util/named_mutex.hpp"

namespace teleop::binding {

// Every field reaches the recorder unchanged.
struct RecorderSettings {
  std::string root = "./cloud-sessions";
  std::optional<std::string> recording_id;
  double tol_ms = 50.0;
  double max_wait_ms = 400.0;
  double obs_hold_s = 1.0;
  double status_period_s = 1.0;
  friend bool operator==(const RecorderSettings&, const RecorderSettings&) = default;
};

enum class RecorderStateFfi : std::int32_t { Idle = 1, Running = 2, Completed = 3, Failed = 4 };
[[nodiscard]] RecorderStateFfi to_ffi(recorder::RecorderState state);

// A finished episode as the host sees it: its folder (what an uploader
// retries from) and its meta as compact JSON.
struct ClosedEpisodeRecord {
  std::string dir;
  std::string meta_json;
  friend bool operator==(const ClosedEpisodeRecord&, const ClosedEpisodeRecord&) = default;
};

inline constexpr std::string_view kPumpBeforeConnect = "call connect() before pump()";
inline constexpr std::string_view kRunBeforeConnect = "call connect() before run()";

// The finished episodes waiting for the host, oldest first; the oldest give
// way beyond kBound.
class ClosedEpisodeQueue {
 public:
  static constexpr std::size_t kBound = 4096;
  // Throws InternalFailure on a broken lock.
  void push(ClosedEpisodeRecord episode);
  [[nodiscard]] std::vector<ClosedEpisodeRecord> take();

 private:
  util::NamedMutex<std::deque<ClosedEpisodeRecord>> list_{"closed-episode queue"};
};

class RecorderHandle {
 public:
  // Runs the process's logging set-up once; no network, threads or files.
  RecorderHandle(SessionConfig config, RecorderSettings settings);
  // A handle dropped while connected closes its recorder with "closed".
  ~RecorderHandle() = default;
  RecorderHandle(const RecorderHandle&) = delete;
  RecorderHandle& operator=(const RecorderHandle&) = delete;

  // Joins and starts the recorder; a connected (or closed) handle does
  // nothing more.
  [[nodiscard]] std::expected<void, TeleopError> connect();
  [[nodiscard]] std::expected<void, TeleopError> pump();
  // n pumps, each followed by a sleep of one period (1 / max(hz, 1) s),
  // holding the handle throughout.
  [[nodiscard]] std::expected<void, TeleopError> run(std::uint32_t hz, std::uint64_t n);
  // Closes the recorder with the reason; it stays, so the getters keep
  // answering and a later connect() does nothing.
  void close(std::string_view reason);

  [[nodiscard]] RecorderStateFfi state();
  [[nodiscard]] std::string stats();
  [[nodiscard]] double idle_seconds();
  [[nodiscard]] std::optional<std::string> session_id();
  [[nodiscard]] std::optional<std::string> session_dir();
  [[nodiscard]] std::optional<std::string> safety_json();
  [[nodiscard]] std::optional<std::string> descriptor_json();
  // Takes only the queue's lock, so it answers while run() holds the handle.
  [[nodiscard]] std::vector<ClosedEpisodeRecord> take_closed_episodes();

 private:
  SessionConfig config_;
  RecorderSettings settings_;
  std::shared_ptr<ClosedEpisodeQueue> closed_ = std::make_shared<ClosedEpisodeQueue>();
  HandleState<std::optional<recorder::RecorderPeer>> state_;
};

}  // namespace teleop::binding
