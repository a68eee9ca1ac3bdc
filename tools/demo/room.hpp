#pragma once
// The three-role session: a follower, a leader and a recorder, each driven
// through its handle on its own thread, in one loopback meeting or in a
// hosted room. The demo runs it (or one role of it) and prints its summary;
// the tests run it and check the summary.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "binding/leader_records.hpp"
#include "binding/records.hpp"
#include "transport/loopback.hpp"
#include "util/pacer.hpp"
#include "util/thread.hpp"

namespace teleop::demo {

// What the run has done so far, for a progress line while it streams.
struct Progress {
  double elapsed_s = 0;              // since the streaming began
  std::uint64_t commands_sent = 0;   // by the leader
  std::uint64_t commands_applied = 0;  // distinct commands the follower applied
  std::uint64_t rows_written = 0;    // observation rows the recorder wrote
  // The peers' own drops: the follower's queue, the leader's queue and row
  // triggers, the recorder's inbox. The session writers' drops are only
  // known once an episode's summary is written.
  std::uint64_t dropped = 0;
};

enum class RoomKind { loopback, hosted };
enum class Role { all, follower, leader, recorder };

// A hosted room: the stand-in the caller started on 127.0.0.1 (or a real service).
struct HostedRoom {
  std::string token;               // never printed, never logged
  std::string meeting_id;
  std::string signaling_base_url;  // e.g. "http://127.0.0.1:PORT"
  // What the stand-in reports, for the checks; empty functions (a real
  // service) skip those checks, said in the summary.
  std::function<std::optional<nlohmann::json>()> link_stats;  // the answer to {"cmd":"stats"}
  std::function<std::vector<nlohmann::json>()> room_events;   // the stand-in's event lines so far
};

struct RoomOptions {
  double seconds = 5.0;  // of streaming
  // A relative folder is taken from the process's working folder.
  std::filesystem::path out = "demo-out";
  std::optional<transport::LoopbackNet::Damage> damage;
  bool host_clock = false;  // the follower and the leader are handed the machine's monotonic µs
  std::string connect_order = "flr";  // f follower, l leader, r recorder: each once, in any order
  std::string meeting = "demo-room";  // the loopback room's; a hosted room's is `hosted.meeting_id`
  RoomKind room = RoomKind::loopback;
  HostedRoom hosted;  // with `room` hosted
  // all: the whole script, every role on its own thread of this process;
  // otherwise this process runs that role's part alone.
  Role role = Role::all;
  // How long a role run alone waits for the other roles' processes (to
  // join, to claim, to leave) before it gives up on its goal; a hosted join
  // on a loaded machine, in a sanitizer build, takes seconds.
  double role_wait_s = 60.0;
  // Off: the follower and the leader keep no session directory and no
  // episode is opened, so the recorder writes no rows; the command path is
  // then timed without any recording beside it (the benchmark's anchor).
  bool record = true;
  // Called on the main thread every `progress_every_s` of streaming, on runs
  // that stream longer than twice that (see `progress_wanted`).
  std::function<void(const Progress&)> progress;
  double progress_every_s = 5.0;
};

// Whether a run with these options reports its progress: a short run would
// print a line or none before its summary, which says it all anyway.
[[nodiscard]] inline bool progress_wanted(const RoomOptions& o) {
  return o.progress && o.progress_every_s > 0 && o.seconds > 2.0 * o.progress_every_s;
}

// Calls `body` once a period until `stop`, with the pacer's deadline rule: a
// late period starts the next one at once, never a burst of periods to catch up.
template <class Body>
void paced(std::uint32_t hz, const std::atomic<bool>& stop, Body&& body) {
  util::Pacer pacer(hz);
  while (!stop.load(std::memory_order_acquire)) {
    body();
    pacer.wait();
  }
}

// Command send instants by sequence number, written by the leader's thread
// and read by the follower's without a lock: a slot holds its sequence
// beside its instant so a reused slot is never mistaken.
class SendTimes {
 public:
  void sent(std::uint32_t seq, std::uint64_t us) {
    Slot& s = slots_[seq % kSlots];
    s.us.store(us, std::memory_order_relaxed);
    s.seq.store(seq, std::memory_order_release);
  }
  [[nodiscard]] std::optional<std::uint64_t> at(std::uint32_t seq) const {
    const Slot& s = slots_[seq % kSlots];
    if (s.seq.load(std::memory_order_acquire) != seq) return std::nullopt;
    return s.us.load(std::memory_order_relaxed);
  }

 private:
  static constexpr std::size_t kSlots = 4096;
  struct Slot {
    std::atomic<std::uint32_t> seq{0};
    std::atomic<std::uint64_t> us{0};
  };
  std::array<Slot, kSlots> slots_{};
};

// The p-quantile (0..1) of `v` by the nearest-rank rule; none when empty.
inline std::optional<double> percentile(std::vector<double> v, double p) {
  if (v.empty()) return std::nullopt;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

// The session's arm (6 joints at 1 kHz) and the follower's and leader's
// settings, shared with the benchmark's runtime path.
[[nodiscard]] protocol::RobotDescriptor room_descriptor();
[[nodiscard]] binding::FollowerSettings room_follower_settings(bool host_clock);
[[nodiscard]] binding::LeaderSettings room_leader_settings(bool host_clock);

// The process's resident memory in bytes; 0 where it cannot be read.
[[nodiscard]] std::uint64_t resident_bytes();

// Reads resident memory every `period` on its own thread ("demo-rss") until
// stopped; the k-th reading is taken k periods after construction.
class ResidentSampler {
 public:
  explicit ResidentSampler(std::chrono::milliseconds period);
  ~ResidentSampler() { (void)stop(); }
  ResidentSampler(const ResidentSampler&) = delete;
  ResidentSampler& operator=(const ResidentSampler&) = delete;
  // Joins the thread; the readings so far, in bytes.
  std::vector<std::uint64_t> stop();
  // The heap's bytes in use (malloc's count) at each reading: resident
  // memory that grows while these stay flat is the allocator keeping pages.
  std::vector<std::uint64_t> heap_in_use();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<std::uint64_t> readings_;
  std::vector<std::uint64_t> heap_;
  util::NamedThread thread_;
};

// Whether the options can run; the refusal names the offending value.
[[nodiscard]] std::optional<std::string> refusal(const RoomOptions& options);

// The sum of `key` over the records of `type` in a handle's stats report
// (a JSON array of typed records); 0 for an unreadable report.
[[nodiscard]] std::uint64_t report_sum(const std::string& report, std::string_view type, std::string_view key);

// One episode the recorder closed, checked against the follower's stream.
struct EpisodeCheck {
  std::string id;
  std::filesystem::path dir;
  std::uint64_t rows = 0;
  // Image files the writer wrote ("counts" "images" of its episode.json).
  // Rows reference frames, and a frame serves every row near its instant,
  // so the rows' references (`image_refs`) outnumber the files.
  std::uint64_t images = 0;
  std::uint64_t image_refs = 0;
  std::uint64_t dropped = 0;          // the recorder's own writer drops for this episode (its "dropped" map)
  // Of those, the images its rows reference that were never written
  // (pixels released before a late row came, or a write that failed).
  std::uint64_t images_lost = 0;
  std::uint64_t unlabelled = 0;       // its rows without an action ("unlabeled", "orphan_*"): not drops
  std::uint64_t missing = 0;          // observations from start to end not written
  std::uint64_t lost_on_link = 0;     // state frames the net dropped or holds on the robot-to-recorder link
  // A hosted room: what the robot sent while the episode ran that the room
  // never saw on the robot-to-recorder link.
  std::uint64_t lost_before_room = 0;
  // Whether the room's own counts above are known: the loopback net counts
  // every loss; a hosted room where it counts its links and the follower's
  // sends are known (a run of the three roles together).
  bool link_counted = true;
  // The recorder's own account of the missing rows (its episode's quality):
  // state frames that never reached its row pass (lost on the way),
  // rows it dropped falling behind, rows it passed before the episode was
  // open there; and rows its writer dropped (its "dropped" "observations").
  // Missing rows equal their sum: none goes uncounted.
  std::uint64_t lost_in_transit = 0;
  std::uint64_t dropped_behind = 0;
  std::uint64_t before_open = 0;
  std::uint64_t writer_rows_dropped = 0;
  [[nodiscard]] std::uint64_t counted_losses() const {
    return lost_in_transit + dropped_behind + before_open + writer_rows_dropped;
  }
  std::uint64_t late_start = 0;       // the first rows, written before a late start reached the recorder
  std::uint64_t duplicates = 0;       // observations written twice
  std::string meta_json;               // as the closed-episode queue handed it over
  bool complete = false;
};

// The follower's receive accounting of what the leader numbered: each
// command or chunk is accepted, rejected for one reason, or lost, once.
struct GateCount {
  std::uint64_t sequenced = 0;   // the leader's last sequence number: commands and chunks sent
  std::uint64_t accepted = 0;    // "framesRecvIn"
  std::uint64_t lost = 0;        // "framesLostIn": gaps never filled
  std::uint64_t duplicates = 0;  // extra copies, not sent frames
  std::uint64_t reordered = 0;   // arrived after a newer one, so never applied
  std::uint64_t lease = 0;       // a stale lease
  // Commands, chunks and heartbeats from a peer not holding the lease: the
  // heartbeats a releasing leader still sends make this no share of the
  // numbered frames, so it stays out of `accounted`.
  std::uint64_t sender = 0;
  [[nodiscard]] std::uint64_t accounted() const { return accepted + lost + reordered + lease; }
  // Numbers the follower never saw after the last it received: no later
  // frame showed them as a gap (lost on the way, still held by a damaged
  // net, or refused from a leader that no longer held the lease).
  [[nodiscard]] std::uint64_t trailing() const { return sequenced > accounted() ? sequenced - accounted() : 0; }
};

struct RoomSummary {
  std::uint64_t commands_sent = 0;
  std::uint64_t commands_applied = 0;    // follower periods that applied a command ("commandsApplied")
  std::uint64_t commands_distinct = 0;   // commands applied, each counted at its first applying period
  std::uint64_t commands_lost = 0;
  std::uint64_t commands_stale = 0;
  // Taken in by the follower but replaced by a newer command or chunk, or by
  // the lease's end, before a period applied them ("commandsOvertaken").
  std::uint64_t commands_overtaken = 0;
  std::uint64_t clamped = 0;
  std::uint64_t watchdog_trips = 0;
  GateCount gate;
  std::uint64_t applied_backwards = 0;   // periods whose applied sequence was older than an earlier one
  std::uint64_t synced_events = 0;       // "synced" events the leader's host was handed
  std::uint64_t rows_emitted = 0;        // rows the leader's frame joiner emitted ("rowsEmitted") before its last period
  std::uint64_t rows_emitted_by_end = 0; // the same, read after that period
  // Rows the recorder wrote without some camera's frame, which had not come
  // within its wait (its joiner's "incomplete").
  std::uint64_t recorder_rows_incomplete = 0;
  std::optional<double> latency_p50_ms;  // leader tick that sent a command to follower tick that applied it
  std::optional<double> latency_p99_ms;
  double latency_budget_ms = 0;          // one follower period plus 50 us
  // The leader's wall time at observation() minus the row's capture wall
  // time, per row; the bound is one camera period plus the joiner's wait.
  std::optional<double> glass_p50_ms;
  std::optional<double> glass_p95_ms;
  double glass_bound_ms = 0;
  std::uint64_t observations = 0;
  std::uint64_t synced_rows = 0;
  binding::SyncQuality quality;
  bool rpc_ok = false;
  bool chunk_ok = false;
  std::vector<std::string> follower_episodes;  // closed by the follower, in order
  std::vector<EpisodeCheck> recorder_episodes;
  // Every drop counter of the run; each is 0 in a healthy one.
  struct Drops {
    std::uint64_t follower_queue = 0;   // the follower runtime's "queueDropped"
    std::uint64_t leader_queue = 0;     // the leader queue's and event list's
    std::uint64_t leader_triggers = 0;  // row triggers the leader's frame joiner shed
    std::uint64_t leader_late = 0;      // camera frames that reached the leader too late
    std::uint64_t recorder_inbox = 0;   // the recorder's inbox "dropped"
    std::uint64_t recorder_late = 0;    // of those, camera frames that came too late ("framesLate")
    // Each session writer's per-episode "dropped" map summed, keyed
    // "<role> <stream>" (rows, images, "structure"); only non-zero entries.
    std::map<std::string, std::uint64_t> writers;
    // Observations the writers could not pair with an action row
    // ("unlabeled", "orphan_rows", "orphan_labels"), keyed the same way. Not
    // losses: the leader records no actions, so none of its rows is labelled.
    std::map<std::string, std::uint64_t> unlabelled;
    [[nodiscard]] std::uint64_t total() const {
      std::uint64_t n = follower_queue + leader_queue + leader_triggers + leader_late + recorder_inbox;
      for (const auto& [key, count] : writers) n += count;
      return n;
    }
  } drops;
  // This run's session directories (the timestamped folders under the
  // follower's, the leader's and the recorder's roots), absolute.
  std::vector<std::filesystem::path> dirs;
  std::string robot_peer;   // the peers' names on the loopback net, their ids in a hosted room
  std::string leader_peer;
  std::string recorder_peer;
  // What a role reached on its own: the follower was active under a lease,
  // the leader was granted control, the recorder closed an episode. A role
  // run alone fails without it; the whole script sets all three.
  bool follower_active = false;
  bool leader_granted = false;
  bool recorder_closed = false;
  // The cameras the leader was told of by label ("track_named"), and the
  // synced rows that carried every declared camera at a capture instant.
  std::set<std::string> cameras_named;
  std::uint64_t rows_every_camera = 0;
  // A hosted room: the follower's last "teleop-network" and "teleopLink"
  // records (the link's wire figures and its tracks' statistics), and the
  // leave requests the stand-in saw from each peer, in order, by peer id.
  nlohmann::json follower_network;
  nlohmann::json follower_link;
  // A hosted room, the three roles together: the follower's messages sent
  // and the room's link counts as the streaming began, so that what the
  // robot sent while the episode ran can be set against what the room saw.
  std::uint64_t follower_sent_at_stream = 0;
  std::optional<nlohmann::json> link_stats_at_stream;
  std::map<std::string, std::vector<std::string>> leave_requests;
  // Checks a room could not make (a hosted service that reports nothing of
  // its own), each with why.
  std::vector<std::string> skipped;
  std::vector<std::string> problems;        // why the run is not complete; empty when it is
  [[nodiscard]] bool complete() const { return problems.empty(); }
};

// What a role's root held before a run: each session folder with the time
// of its manifest and the episode folders in it. An output folder keeps
// earlier runs' sessions beside this run's, and a session reopened within
// the same second (the ids are whole seconds) keeps its earlier episodes.
struct EarlierSessions {
  struct Session {
    std::filesystem::file_time_type manifest_written{};
    std::set<std::filesystem::path> episodes;
  };
  std::map<std::filesystem::path, Session> sessions;
};
[[nodiscard]] EarlierSessions earlier_sessions(const std::filesystem::path& root);

// Every session under `root` has its "manifest.json" and every episode
// folder in it (at any depth) its "episode.json"; what is missing is added to
// `problems`, and each writer's "dropped" map is summed into `drops` under
// "<role> <stream>". With `earlier`, the sessions and episodes it lists are
// left out, unless a session's manifest was written again (reopened).
// Returns the sessions looked at, in name order.
std::vector<std::filesystem::path> check_session_root(const std::filesystem::path& root, std::string_view role,
                                                      std::vector<std::string>& problems, RoomSummary::Drops& drops,
                                                      const EarlierSessions* earlier = nullptr);

// The summary the main job prints after a run, line by line, and the line
// that opens it (what ran, with which damage).
[[nodiscard]] std::string heading(const RoomOptions& options);
[[nodiscard]] std::vector<std::string> summary_lines(const RoomOptions& options, const RoomSummary& summary);

// Where each command the leader sent went: applied by a follower period,
// overtaken by a newer one first, lost (a sequence gap at the follower, or
// never followed by anything it received), stale or refused (late, or under
// an old lease). What none of these counts is `unaccounted`.
struct CommandSplit {
  std::uint64_t sent = 0;
  std::uint64_t applied = 0;
  std::uint64_t overtaken = 0;
  std::uint64_t lost = 0;
  std::uint64_t stale = 0;
  std::uint64_t refused = 0;
  std::uint64_t chunks = 0;  // action chunks numbered with the commands
  std::uint64_t unaccounted = 0;
};
[[nodiscard]] CommandSplit split_commands(const RoomSummary& summary);
// The split as the summary's "command split" line prints it.
[[nodiscard]] std::string command_split(const RoomSummary& summary);
[[nodiscard]] std::string progress_line(const Progress& p);

// Runs the whole script (for Role::all, else the one role's part); an error is a set-up failure reported before any
// role thread starts (an output folder that cannot be created, say).
[[nodiscard]] std::expected<RoomSummary, std::string> run_room(const RoomOptions& options);

}  // namespace teleop::demo
