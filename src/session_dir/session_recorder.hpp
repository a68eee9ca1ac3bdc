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
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/descriptor.hpp"
#include "protocol/safety.hpp"
#include "session_dir/files.hpp"
#include "session_dir/rows.hpp"
#include "session_dir/writer.hpp"
#include "util/json_write.hpp"
#include "util/named_mutex.hpp"
#include "util/thread.hpp"

namespace teleop::session_dir {

struct RecorderCfg {
  std::filesystem::path root = "./sessions";  // session directories are made here
  std::size_t row_queue_capacity = 2048;
  std::size_t image_queue_capacity = 64;
  std::uint32_t dataset_fps = 30;  // written into the manifest
  bool record_images = true;

  // The defaults above (`default` is a C++ keyword).
  [[nodiscard]] static RecorderCfg defaults() { return RecorderCfg{}; }
};

// The names `counts` holds, and those `dropped` holds, at 0 after open and at
// every episode start. "events" and "metrics" join `dropped` when first used.
inline constexpr std::string_view kCountNames[] = {"observations", "commands", "applied",
                                                   "actions",      "states",   "images"};
inline constexpr std::string_view kDroppedNames[] = {"observations", "commands",  "applied",    "actions",
                                                     "states",       "images",    "structure",  "orphan_rows",
                                                     "unlabeled",    "orphan_labels"};

void bump_count(CountMap& counts, std::string_view name);
[[nodiscard]] CountMap zero_counts(std::span<const std::string_view> names);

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
  // the step that failed, or EINVAL for an unsafe session id. The manifest and
  // every file of the writer thread go through `files` (the system's when
  // none is given).
  [[nodiscard]] static IoResult<SessionRecorder> open(RecorderCfg cfg, const protocol::RobotDescriptor& descriptor,
                                                                const protocol::SafetyConfig& safety,
                                                                std::optional<std::string> session_id,
                                                                double created_at,
                                                                std::shared_ptr<FileOps> files = nullptr);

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
  [[nodiscard]] IoResult<std::string> start_episode(std::string_view task, std::optional<std::string> episode_id,
                                                std::optional<std::uint64_t> start_oid, double now);
  // Queues the episode summary and the "episode_end" event. The writer
  // completes the summary's "dropped" with the rows it failed to write once
  // it has closed the episode's streams. Does nothing when no episode is
  // open. Returns the summary's ticket for summary_written, or 0 when no
  // summary was queued (no episode open, or dropped as "structure").
  std::uint64_t end_episode(std::optional<bool> success, double now);
  // Whether the writer has handled the summary with this ticket: the
  // episode's streams are closed and synced and its "episode.json" was
  // written (or its failure counted). Ticket 0 is always handled.
  [[nodiscard]] IoResult<bool> summary_written(std::uint64_t ticket) const;
  // Whether the writer handled the summary with this ticket and failed to
  // write its "episode.json" (a full disk): the episode's folder stays
  // incomplete. False for ticket 0 and for a summary not handled yet.
  [[nodiscard]] IoResult<bool> summary_lost(std::uint64_t ticket) const;

  const std::optional<std::string>& episode_id() const { return episode_id_; }
  const std::string& task() const { return task_; }
  std::optional<std::uint64_t> start_oid() const { return start_oid_; }
  // Set by the owner between its last row and the end of the episode.
  std::optional<std::uint64_t> end_oid() const { return end_oid_; }
  void set_end_oid(std::optional<std::uint64_t> oid) { end_oid_ = oid; }
  // The current (or last) episode's counters; they stay readable after the end.
  const CountMap& counts() const { return counts_; }
  const CountMap& dropped() const { return dropped_; }
  // `dropped` with "orphan_rows", "images" and each stream's name raised by
  // what the writer failed on since the episode started (rows with no open
  // file, images, rows a failed write gave up).
  [[nodiscard]] IoResult<CountMap> reported_dropped() const;

  // ---- Rows (ignored without an open episode; losses land in `dropped`) ----
  void observation(const ObservationRow& observation, const StateRow& state);
  void command(const CommandRow& row);
  void applied(const AppliedRow& row);
  void action(const ActionRow& row);
  void shadow_command(const ShadowRow& row);
  // Whether the open episode recorded this observation and no action row has
  // matched it yet.
  [[nodiscard]] bool has_observation(std::uint64_t oid) const;
  // Whether the owner writes an action row for its observations (on by
  // default). An owner that records no actions at all, as the leader's synced
  // stream does, turns it off: an observation without an action row is then
  // no loss, and "unlabeled" stays 0 instead of counting every observation.
  void set_labels_expected(bool expected) { labels_expected_ = expected; }

  // A camera frame's JPEG bytes (copied). A frame repeating its label's last
  // frame id is ignored.
  void image(std::string_view label, std::uint32_t frame_id, std::span<const std::uint8_t> jpeg);
  // The same for raw pixels, encoded by `encoder` on the writer thread (the
  // bytes are shared, not copied): the file is what `encoder` makes of them.
  void image_raw(std::string_view label, std::uint32_t frame_id, RawImage raw,
                 std::shared_ptr<const ImageEncoder> encoder);

  // An image a row references whose pixels its owner no longer holds: the
  // row keeps the reference, no file comes under it, and the loss is counted
  // in "images" once per image, so a reader can tell it from a write lost.
  void image_lost(std::string_view label, std::uint32_t frame_id);

  // ---- Events, metrics, reporting ----
  // {"ts": now, "kind": kind, ...fields} (fields may override both), keys sorted.
  void event(std::string_view kind, const util::json::Map& fields, double now);
  // {"ts": now, ...record} (the record may override "ts"), keys sorted.
  void metrics(const util::json::Map& record, double now);

  [[nodiscard]] IoResult<RecorderSnapshot> snapshot() const;
  // The "teleop-recorder" statistics record.
  [[nodiscard]] static util::json::Map stats(const RecorderSnapshot& snapshot, double timestamp);

  // Queues one item (not an image) on the row queue; a full queue drops rows,
  // events and metrics (counted) and shadow lines (not counted), and lets
  // episode boundaries wait up to 0.5 s before dropping them as "structure".
  // Returns whether the item was queued.
  bool enqueue(WriterItem item);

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
  // Whether `frame_id` differs from the label's last (and makes it the last).
  bool new_frame_id(std::string_view label, std::uint32_t frame_id);
  // Whether an image of `label` with `frame_id` is to be queued (counted).
  bool take_image(std::string_view label, std::uint32_t frame_id);
  void queue_image(ImageItem item);
  // What the writer failed on since the episode started, from the counters
  // it has published: orphan rows, image failures and rows lost per stream.
  [[nodiscard]] IoResult<WriterCounters> writer_losses() const;
  // The row's line for the queue. It is formatted in `scratch_`, which only
  // this thread touches, then copied in one go into a line the writer handed
  // back (or a new one): formatting piece by piece straight into memory the
  // writer's core last held costs a cache-line transfer per few bytes.
  template <class Row>
  std::string format_line(const Row& row);
  // Queues one or two rows under one hold of "recorder queue"; each row that
  // finds the queue full is dropped and counted.
  void enqueue_rows(RowItem first, std::optional<RowItem> second = std::nullopt);

  RecorderCfg cfg_;
  std::string session_id_;
  std::filesystem::path session_dir_;
  std::shared_ptr<RecorderShared> shared_;
  util::NamedThread writer_;

  // The open episode.
  std::optional<std::string> episode_id_;
  std::optional<std::filesystem::path> episode_dir_;
  std::string task_;
  std::uint64_t episode_count_ = 0;
  std::uint64_t summaries_queued_ = 0;  // the writer handles them in this order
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
  bool labels_expected_ = true;
  std::vector<std::string> spare_lines_;  // owner's share of the recycled lines
  std::string scratch_;                   // where the owner formats each row
  // The writer's counters when the episode started.
  std::uint64_t start_orphan_rows_ = 0;
  std::uint64_t start_image_failures_ = 0;
  std::array<std::uint64_t, kStreamCount> start_rows_lost_{};
};

}  // namespace teleop::session_dir
