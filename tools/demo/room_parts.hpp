#pragma once
// The parts run_room puts together: the cues the main thread's script gives
// the role threads, the three role loops, the script and the checks of what
// the run left behind. A role reaches the room only through the handle and
// the cues it is given; what is particular to the loopback meeting stays in
// room.cpp.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/follower_handle.hpp"
#include "binding/leader_handle.hpp"
#include "binding/recorder_handle.hpp"
#include "demo/room.hpp"
#include "sim/operator.hpp"
#include "util/thread.hpp"

namespace teleop::demo {

inline constexpr std::uint32_t kFollowerHz = 1000;
inline constexpr std::uint32_t kLeaderHz = 200;
inline constexpr std::uint32_t kRecorderHz = 50;
inline constexpr std::size_t kJoints = 6;
inline constexpr std::uint32_t kCameraFps = 30;
inline constexpr double kMaxWaitMs = 100;  // the leader's joiner: how long a row waits for every camera
inline constexpr double kPositionLimit = 1.0;  // rad, every joint; the operator's trajectory stays inside

// The script the main thread drives; role threads only read it.
enum Phase : int {
  kConnect = 0,  // + k: the k-th role of the connect order may connect
  kStream = 10,  // the leader claims, opens the episode and streams
  kEnd = 20,     // the leader ends the episode and releases
  kStop = 30,    // the leader stops recording and leaves
};

// What the script tells the roles and what the roles tell the script.
struct Cues {
  explicit Cues(std::string order) : connect_order(std::move(order)) {}

  const std::string connect_order;  // as the options give it
  std::atomic<int> phase{kConnect};
  std::array<std::atomic<bool>, 3> connected{};  // by role: f, l, r
  std::array<std::atomic<bool>, 3> failed{};
  std::atomic<bool> stop_leader{false};
  std::atomic<bool> stop_follower{false};
  std::atomic<bool> stop_recorder{false};
  std::atomic<bool> leader_done{false};
  std::atomic<bool> adopted{false};  // the recorder has the robot's descriptor
  std::atomic<bool> follower_ended{false};  // the follower has closed the episode
  std::atomic<bool> leader_sees_robot{false};  // the leader has had the robot's state
  std::atomic<bool> leader_sees_cameras{false};  // a row reached the leader with every declared camera
  // With host clocks: the instant the follower's session clock starts at
  // (its origin, machine monotonic µs), set before it connects.
  std::atomic<std::uint64_t> follower_origin_us{0};

  // Set before the roles start. A role run alone connects at once and
  // follows what it sees in the room, each wait with a deadline, instead of
  // the script's phase; a hosted room gets the checks a loopback net has no
  // answer for.
  bool solo = false;
  bool hosted = false;
  double seconds = 0;  // of streaming, for a role alone
  std::chrono::duration<double> role_wait{60.0};  // the options' `role_wait_s`
  // The leader's own id and the robot's as the leader saw it, written by
  // the leader's thread before it ends.
  std::string leader_peer_id;
  std::string robot_peer_id;

  // Progress while streaming: the script asks by raising `asked`; each role
  // answers on its next period, with its handle on its own thread, by
  // storing its figures and then the number it answered.
  struct Live {
    std::atomic<std::uint64_t> asked{0};
    std::array<std::atomic<std::uint64_t>, 3> answered{};  // by role: f, l, r
    std::atomic<std::uint64_t> commands_sent{0};
    std::atomic<std::uint64_t> follower_sent{0};  // the follower's messages sent, both lanes
    std::atomic<std::uint64_t> commands_applied{0};  // distinct
    std::atomic<std::uint64_t> rows_written{0};
    std::array<std::atomic<std::uint64_t>, 3> dropped{};  // by role
  } live;

  // The question the script asked that `role` (0 f, 1 l, 2 r) has not yet
  // answered, if any; the role calls `answered` once its figures are stored.
  [[nodiscard]] std::optional<std::uint64_t> question(std::size_t role) const {
    const std::uint64_t asked = live.asked.load(std::memory_order_acquire);
    if (asked == live.answered[role].load(std::memory_order_relaxed)) return std::nullopt;
    return asked;
  }
  void answered(std::size_t role, std::uint64_t asked) { live.answered[role].store(asked, std::memory_order_release); }

  // The phase at which `role` may connect.
  [[nodiscard]] int connect_step(char role) const {
    return kConnect + static_cast<int>(connect_order.find(role)) + 1;
  }
};

// The role loops, each on its own thread until the script stops it. A role
// fills only its own fields of `sum` and appends to its own `problems`; the
// main thread reads them once that thread has joined.

// Connects, records under `root` (not at all when it is empty), ticks at
// kFollowerHz and times each command from the leader's send instant to its
// first applying period (`latency_ms`); the follower's counters go into
// `sum` at the stop.
void follower_role(binding::FollowerHandle& follower, const std::filesystem::path& root, Cues& cues,
                   const SendTimes& send_times, RoomSummary& sum, std::vector<std::string>& problems,
                   std::vector<double>& latency_ms);

// Connects, records under `root`, and at kStream claims, arms and opens the
// episode (with the options' `record` off: no recording and no episode),
// driving `op` along its trajectory; sends one chunk and one RPC on the way,
// ends at kEnd and notes each command's send instant. Each synced row's age
// is a glass-to-glass sample (`glass_ms`).
void leader_role(binding::LeaderHandle& leader, sim::SimOperator& op, const std::filesystem::path& root,
                 const RoomOptions& o, Cues& cues, SendTimes& send_times, RoomSummary& sum,
                 std::vector<std::string>& problems, std::vector<double>& glass_ms);

// Connects and pumps at kRecorderHz until stopped, then closes. Alone, it
// stops by itself once an episode is in the closed-episode queue, which it
// moves to `closed`.
void recorder_role(binding::RecorderHandle& recorder, Cues& cues, RoomSummary& sum, std::vector<std::string>& problems,
                   std::vector<binding::ClosedEpisodeRecord>& closed);

// The role threads the script stops and joins.
struct RoleThreads {
  util::NamedThread follower;
  util::NamedThread leader;
  util::NamedThread recorder;
};

// The main thread's part: the roles connect in the options' order, the
// streaming waits for the recorder and the leader to have the robot, runs
// for the options' seconds and ends; then the roles stop, the leader first.
// The episodes the recorder closed are appended to `closed`; false when a
// role never came up.
bool play_script(const RoomOptions& o, Cues& cues, RoleThreads& threads, binding::RecorderHandle& recorder,
                 RoomSummary& sum, std::vector<binding::ClosedEpisodeRecord>& closed);

// ---- what a run asks of its room

// Where a handle of the options' room joins, under `name`.
[[nodiscard]] binding::SessionConfig session_config(const RoomOptions& o, std::string name, std::string robot_id);
// The loopback net made ready for a whole run: a fresh net for the meeting,
// damaged as the options say. Nothing for a hosted room.
void prepare_room(const RoomOptions& o);
// The peers' names, for the link accounting: on the loopback net from its
// members, while the roles are in it; in a hosted room once the roles have
// ended, from what the leader saw (`cues`) and from the join requests the
// stand-in reports, by role.
void name_peers(const RoomOptions& o, RoomSummary& sum);
void name_hosted_peers(const RoomOptions& o, const Cues& cues, RoomSummary& sum);
// State frames the room lost (or, on the loopback net, still holds) from the
// robot to the recorder: the loopback net's count, or what the stand-in
// dropped (a real link also loses at the receiver, which nobody counts).
[[nodiscard]] std::uint64_t link_losses(const RoomOptions& o, RoomSummary& sum);
// A hosted room: the messages the robot sent from the streaming's start to
// its stop that the room never saw on the robot-to-recorder link (lost
// before the room); none when the room's counts or the follower's sends
// are not known.
[[nodiscard]] std::optional<std::uint64_t> lost_before_room(const RoomOptions& o, RoomSummary& sum);
// The hosted room's own checks once the roles have left: the leader was
// offered every camera by label with capture instants, each peer's leave
// reached the stand-in in its order, the follower's link figures are
// filled. Checks the room cannot answer are noted in `sum.skipped`.
void check_hosted(const RoomOptions& o, RoomSummary& sum);

// Checks each episode the recorder closed against what the follower closed
// (`against_follower`; a recorder run alone has no follower to ask), given
// the state frames lost on the robot-to-recorder link, none when the room
// cannot count them all; a hosted room's bound also takes what was lost
// before the room (`lost_before_room`) and a receiver's allowance. What
// falls short goes to `sum.problems`.
void check_episodes(const std::vector<binding::ClosedEpisodeRecord>& closed, std::optional<std::uint64_t> lost_on_link,
                    RoomSummary& sum, bool against_follower = true,
                    std::optional<std::uint64_t> lost_before_room = std::nullopt);

}  // namespace teleop::demo
