#pragma once
// The three-role session: a follower, a leader and a recorder, each driven
// through its handle on its own thread, in one loopback meeting. The demo
// runs it and prints its summary; the tests run it and check the summary.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "binding/leader_records.hpp"
#include "transport/loopback.hpp"

namespace teleop::demo {

struct RoomOptions {
  double seconds = 5.0;  // of streaming
  std::filesystem::path out = "demo-out";
  std::optional<LoopbackNet::Damage> damage;
  bool host_clock = false;  // the follower and the leader are handed the machine's monotonic µs
  std::string connect_order = "flr";  // f follower, l leader, r recorder: each once, in any order
  std::string meeting = "demo-room";
};

// Calls `body` once a period until `stop`, with the deadline rule: a late
// period starts the next one at once, never a burst of periods to catch up.
template <class Body>
void paced(std::uint32_t hz, const std::atomic<bool>& stop, Body&& body) {
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::nanoseconds(1'000'000'000LL / hz);
  auto next = Clock::now();
  while (!stop.load(std::memory_order_acquire)) {
    body();
    next += period;
    const auto now = Clock::now();
    if (next < now) next = now;
    std::this_thread::sleep_until(next);
  }
}

// Whether the options can run; the refusal names the offending value.
[[nodiscard]] std::optional<std::string> refusal(const RoomOptions& options);

// One episode the recorder closed, checked against the follower's stream.
struct EpisodeCheck {
  std::string id;
  std::filesystem::path dir;
  std::uint64_t rows = 0;
  std::uint64_t images = 0;
  std::uint64_t dropped = 0;          // the recorder's own writer drops for this episode
  std::uint64_t missing = 0;          // observations from start to end not written
  std::uint64_t lost_on_link = 0;     // state frames the net dropped or holds on the robot-to-recorder link
  std::uint64_t duplicates = 0;       // observations written twice
  bool complete = false;
};

struct RoomSummary {
  std::uint64_t commands_sent = 0;
  std::uint64_t commands_applied = 0;
  std::uint64_t commands_lost = 0;
  std::uint64_t commands_stale = 0;
  std::uint64_t clamped = 0;
  std::uint64_t watchdog_trips = 0;
  std::optional<double> latency_p50_ms;  // leader tick that sent a command to follower tick that applied it
  std::optional<double> latency_p99_ms;
  std::uint64_t observations = 0;
  std::uint64_t synced_rows = 0;
  binding::SyncQuality quality;
  bool rpc_ok = false;
  bool chunk_ok = false;
  std::vector<std::string> follower_episodes;  // closed by the follower, in order
  std::vector<EpisodeCheck> recorder_episodes;
  std::vector<std::filesystem::path> dirs;  // follower, leader, recorder session directories
  std::string robot_peer;   // the peers' names on the loopback net
  std::string leader_peer;
  std::string recorder_peer;
  std::vector<std::string> problems;        // why the run is not complete; empty when it is
  [[nodiscard]] bool complete() const { return problems.empty(); }
};

// Runs the whole script; an error is a set-up failure reported before any
// role thread starts (an output folder that cannot be created, say).
[[nodiscard]] std::expected<RoomSummary, std::string> run_room(const RoomOptions& options);

}  // namespace teleop::demo
