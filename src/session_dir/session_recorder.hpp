#pragma once
// SessionRecorder: the writer of one session directory.
//
//   <root>/<session_id>/manifest.json            written by open(), synced
//   <root>/<session_id>/events.jsonl             appended by the writer thread
//   <root>/<session_id>/metrics.jsonl            appended by the writer thread
//   <root>/<session_id>/episodes/<episode_id>/   manifest.json copy, the five
//       row streams (<stream>.jsonl), shadow-commands.jsonl, cam_<label>/
//       <frame id, 8 digits>.jpg, episode.json (written once the streams are
//       synced)
//
// One owner thread calls every operation (the recorder is not thread-safe for
// its owner); once open, every file write but the folders and manifest copies
// happens on the "teleop-recorder" writer thread, fed through a row queue and
// an image queue. The owner never waits on the disk: full queues drop and
// count what they cannot hold; only episode boundaries wait, at most 0.5 s,
// for room. The writer never holds a lock the owner takes while it does file
// work, so a snapshot never waits for a slow disk either.
//
// Ids and camera labels become folder names and may come from the network,
// so each must pass recorder::is_safe_path_component: a session or episode id
// that does not fails open()/start_episode() with EINVAL, and an image under
// such a label is counted as an image failure.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/descriptor.hpp"
#include "protocol/safety.hpp"
#include "session_dir/files.hpp"
#include "session_dir/rows.hpp"
#include "util/json_write.hpp"
#include "util/named_mutex.hpp"
#include "util/thread.hpp"

namespace teleop {

struct RecorderCfg {
  std::filesystem::path root = "./sessions";  // session directories are made here
  std::size_t row_queue_capacity = 2048;
  std::size_t image_queue_capacity = 64;
  std::uint32_t dataset_fps = 30;  // written into the manifest
  bool record_images = true;

  // The defaults above (`default` is a C++ keyword).
  static RecorderCfg defaults() { return RecorderCfg{}; }
};

// Name -> count, in name order.
using CountMap = std::map<std::string, std::uint64_t, std::less<>>;

namespace recorder {

// The names `counts` holds, and those `dropped` holds, at 0 after open and at
// every episode start. "events" and "metrics" join `dropped` when first used.
inline constexpr std::string_view kCountNames[] = {"observations", "commands", "applied",
                                                   "actions",      "states",   "images"};
inline constexpr std::string_view kDroppedNames[] = {"observations", "commands",  "applied",    "actions",
                                                     "states",       "images",    "structure",  "orphan_rows",
                                                     "unlabeled",    "orphan_labels"};

void bump_count(CountMap& counts, std::string_view name);
CountMap zero_counts(std::span<const std::string_view> names);

// ---- Writer items and the shared queue state -------------------------------

struct EpisodeOpen {
  std::filesystem::path episode_dir;  // the five stream files are created here
};
struct RowItem {
  Stream stream;
  std::string line;  // one complete row, no line feed
};
struct EventItem {
  std::string line;
};
struct MetricItem {
  std::string line;
};
struct ImageItem {
  std::filesystem::path episode_dir;
  std::string label;
  std::uint32_t frame_id = 0;
  std::vector<std::uint8_t> jpeg;
};
struct ShadowItem {
  std::filesystem::path episode_dir;
  std::string line;
};
struct EpisodeClose {
  std::filesystem::path summary_path;  // <episode folder>/episode.json
  std::string bytes;
};
using WriterItem = std::variant<EpisodeOpen, RowItem, EventItem, MetricItem, ImageItem, ShadowItem, EpisodeClose>;

// A first-in first-out queue of writer items over a ring of slots that only
// grows: once it has held as many items as the queue bound allows, pushing
// and taking allocate nothing (a deque would allocate a block every few
// items on the owner's thread and free it on the writer's).
class ItemQueue {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  void push_back(WriterItem item);
  WriterItem& front() { return slots_[head_]; }
  // Drops the front item; whatever it still held is released.
  void pop_front();
  void clear();

 private:
  std::vector<WriterItem> slots_;  // the ring; its size is the capacity
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// Guarded by "recorder queue".
struct QueueState {
  ItemQueue rows;    // every item but images
  ItemQueue images;  // ImageItem only
  // Emptied row lines (capacity kept) that the writer hands back for the
  // owner to format the next rows into, so no line is allocated per row.
  std::vector<std::string> spare_lines;
  std::size_t consecutive_rows = 0;  // row items taken since the image queue was last considered
  bool closing = false;
  std::size_t waiters = 0;  // threads waiting on the condition variable (no wake-up is sent to nobody)
  bool paused = false;      // the writer takes nothing while set (tests and benchmarks); closing overrides it
};

// The writer's choice of the next item: up to 32 rows in a row while images
// wait, then one image; images one after another while no rows wait. Nothing
// when both queues are empty.
std::optional<WriterItem> take_next(QueueState& q);

// Guarded by "recorder counters"; cumulative since open.
struct WriterCounters {
  std::uint64_t rows_written = 0;    // Row lines accepted by their stream file
  std::uint64_t write_errors = 0;    // failed rows, events, metrics, shadow lines, summaries, stream opens
  std::uint64_t orphan_rows = 0;     // Row items with no open stream file
  std::uint64_t image_failures = 0;  // images whose folder or file could not be written (or unsafe labels)
  std::uint64_t shadow_lines = 0;    // shadow lines written
  friend bool operator==(const WriterCounters&, const WriterCounters&) = default;
};

struct RecorderShared {
  util::NamedMutex<QueueState> queue{"recorder queue"};
  std::condition_variable cv;  // used with "recorder queue": the writer waits for work, producers for room
  util::NamedMutex<WriterCounters> counters{"recorder counters"};
};

}  // namespace recorder

// A recorder's state for reporting.
struct RecorderSnapshot {
  std::optional<std::string> episode_id;  // absent when no episode is open
  std::size_t row_queue_depth = 0;
  std::size_t row_queue_capacity = 0;
  std::size_t image_queue_depth = 0;
  std::size_t image_queue_capacity = 0;
  std::uint64_t rows_written = 0;
  std::uint64_t write_errors = 0;
  CountMap counts;
  CountMap dropped;  // the reported dropped map (see SessionRecorder::reported_dropped)
  bool recording = false;
};

class SessionRecorder {
 public:
  // Creates <root>/<session id>/episodes (with missing parents), writes the
  // manifest durably and starts the writer thread. Without a session id one
  // is made from `created_at` (wall-clock seconds). Fails with the OS error of
  // the step that failed, or EINVAL for an unsafe session id.
  static recorder::IoResult<SessionRecorder> open(RecorderCfg cfg, const RobotDescriptor& descriptor,
                                                  const SafetyConfig& safety, std::optional<std::string> session_id,
                                                  double created_at);

  SessionRecorder(SessionRecorder&& o) noexcept;
  // Not assignable: keep it in a std::optional and reset()/emplace() it.
  SessionRecorder& operator=(SessionRecorder&&) = delete;
  SessionRecorder(const SessionRecorder&) = delete;
  SessionRecorder& operator=(const SessionRecorder&) = delete;
  // Closes a recorder that is still running, at the start time of the last
  // episode it started (0.0 when none).
  ~SessionRecorder();

  const std::string& session_id() const { return session_id_; }
  const std::filesystem::path& session_dir() const { return session_dir_; }
  const RecorderCfg& config() const { return cfg_; }

  // ---- Episodes ----
  // Ends an open episode (success unknown), then opens a new one: the given
  // id (which must be a safe path component) or one minted from the session
  // id, the episode ordinal and `now`. Fails with the OS error when the
  // episode folder cannot be created; no episode is open then.
  recorder::IoResult<std::string> start_episode(std::string_view task, std::optional<std::string> episode_id,
                                                std::optional<std::uint64_t> start_oid, double now);
  // Queues the episode summary (after the streams are synced) and the
  // "episode_end" event. Does nothing when no episode is open.
  void end_episode(std::optional<bool> success, double now);

  const std::optional<std::string>& episode_id() const { return episode_id_; }
  const std::string& task() const { return task_; }
  std::optional<std::uint64_t> start_oid() const { return start_oid_; }
  // Set by the owner between its last row and the end of the episode.
  std::optional<std::uint64_t> end_oid() const { return end_oid_; }
  void set_end_oid(std::optional<std::uint64_t> oid) { end_oid_ = oid; }
  // The current (or last) episode's counters; they stay readable after the end.
  const CountMap& counts() const { return counts_; }
  const CountMap& dropped() const { return dropped_; }
  // `dropped` with "orphan_rows" and "images" raised by what the writer
  // failed on since the episode started.
  recorder::IoResult<CountMap> reported_dropped() const;

  // ---- Rows (ignored without an open episode; losses land in `dropped`) ----
  void observation(const recorder::ObservationRow& observation, const recorder::StateRow& state);
  void command(const recorder::CommandRow& row);
  void applied(const recorder::AppliedRow& row);
  void action(const recorder::ActionRow& row);
  void shadow_command(const recorder::ShadowRow& row);
  // Whether the open episode recorded this observation and no action row has
  // matched it yet.
  bool has_observation(std::uint64_t oid) const;

  // A camera frame's JPEG bytes (copied). A frame repeating its label's last
  // frame id is ignored.
  void image(std::string_view label, std::uint32_t frame_id, std::span<const std::uint8_t> jpeg);

  // ---- Events, metrics, reporting ----
  // {"ts": now, "kind": kind, ...fields} (fields may override both), keys sorted.
  void event(std::string_view kind, const json::Map& fields, double now);
  // {"ts": now, ...record} (the record may override "ts"), keys sorted.
  void metrics(const json::Map& record, double now);

  recorder::IoResult<RecorderSnapshot> snapshot() const;
  // The "teleop-recorder" statistics record.
  static json::Map stats(const RecorderSnapshot& snapshot, double timestamp);

  // Queues one item (not an image) on the row queue; a full queue drops rows,
  // events and metrics (counted) and shadow lines (not counted), and lets
  // episode boundaries wait up to 0.5 s before dropping them as "structure".
  void enqueue(recorder::WriterItem item);

  // Ends the open episode, waits up to 10 s (500 polls 20 ms apart) for both
  // queues to empty, then stops and joins the writer, which writes whatever
  // is still queued first, and syncs the session folder.
  void close(double now);

  // Holds the writer thread without stopping it, so tests can fill the
  // queues deterministically. close() releases it.
  void set_writer_paused(bool paused);

 private:
  SessionRecorder() = default;
  void reset_episode_maps();
  // The row's line for the queue. It is formatted in `scratch_`, which only
  // this thread touches, then copied in one go into a line the writer handed
  // back (or a new one): formatting piece by piece straight into memory the
  // writer's core last held costs a cache-line transfer per few bytes.
  template <class Row>
  std::string format_line(const Row& row);
  // Queues one or two rows under one hold of "recorder queue"; each row that
  // finds the queue full is dropped and counted.
  void enqueue_rows(recorder::RowItem first, std::optional<recorder::RowItem> second = std::nullopt);

  RecorderCfg cfg_;
  std::string session_id_;
  std::filesystem::path session_dir_;
  std::shared_ptr<recorder::RecorderShared> shared_;
  util::NamedThread writer_;

  // The open episode.
  std::optional<std::string> episode_id_;
  std::optional<std::filesystem::path> episode_dir_;
  std::string task_;
  std::uint64_t episode_count_ = 0;
  double started_at_ = 0.0;
  std::optional<std::uint64_t> start_oid_;
  std::optional<std::uint64_t> end_oid_;
  std::optional<std::pair<std::uint64_t, double>> first_observation_;  // id, wall seconds
  std::optional<std::pair<std::uint64_t, double>> last_observation_;
  double camera_skew_ms_max_ = 0.0;
  CountMap counts_;
  CountMap dropped_;
  CountMap images_per_label_;
  std::map<std::string, std::uint32_t, std::less<>> last_frame_id_;
  // Observation ids waiting for their action row, and action ids waiting for
  // their observation; sorted. Ids arrive nearly in order and are matched
  // soon, so a flat vector mostly appends and erases near its end.
  std::vector<std::uint64_t> awaiting_label_;
  std::vector<std::uint64_t> awaiting_observation_;
  std::vector<std::string> spare_lines_;  // owner's share of the recycled lines
  std::string scratch_;                   // where the owner formats each row
  std::uint64_t start_orphan_rows_ = 0;
  std::uint64_t start_image_failures_ = 0;
};

}  // namespace teleop
