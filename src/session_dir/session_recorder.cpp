/*
 * Records one teleop session into a folder tree. open() writes the manifest, then starts a writer
 * thread that shares a RecorderShared with the owner: a locked queue state, locked counters and a
 * condition variable. The owner formats rows, events, metrics and images into items and pushes
 * them onto a bounded row queue or image queue, and anything that finds no room is dropped and
 * counted in dropped_. start_episode and end_episode bracket the rows: the start records the
 * writer's counters so losses can be reported per episode, and the end queues a summary whose
 * ticket summary_written and summary_lost check against the writer's published counters. close
 * drains the queues, stops the writer and joins it.
 */
#include "session_dir/session_recorder.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <utility>

#include "session_dir/manifest.hpp"
#include "util/log.hpp"
#include "util/numeric.hpp"
#include "util/text.hpp"

namespace teleop::session_dir {

using protocol::RobotDescriptor;
using protocol::SafetyConfig;

// Looks up by view first, so a name already present costs no string allocation. An absent name is
// inserted at 0 and then raised; for example, the first dropped event makes "events" appear in the
// map with 1.
void bump_count(CountMap& counts, std::string_view name) {
  auto it = counts.find(name);
  if (it == counts.end()) it = counts.emplace(std::string(name), 0).first;
  ++it->second;
}

CountMap zero_counts(std::span<const std::string_view> names) {
  CountMap m;
  for (std::string_view n : names) m.emplace(std::string(n), 0);
  return m;
}

namespace {

// The system's words alone ("No such file or directory") leave a host
// guessing which of its folders is wrong.
IoError naming(const std::filesystem::path& path, IoError e) {
  // Internal errors keep their message as it is; the others get the path in front, as in
  // "./sessions/abc/episodes: No such file or directory". The path is converted lossily so that
  // bytes that are not UTF-8 still give a message.
  if (!e.internal) e.message = util::lossy_utf8(path.string()) + ": " + e.message;
  return e;
}

IoError poisoned(const util::Poisoned& p) {
  // A poisoned lock is reported as state_not_recoverable with the poisoning message, so callers
  // see it as an IoError like any disk failure.
  return IoError{std::make_error_code(std::errc::state_not_recoverable), p.message, true};
}

// The drop count name of a row-queue item; null for shadow lines, which are
// dropped without a count.
const char* drop_name(const WriterItem& item) {
  // Row items are counted under their stream's name. Any alternative not matched here, such as
  // EpisodeOpen or EpisodeClose, falls through to "structure".
  if (const auto* r = std::get_if<RowItem>(&item)) return stream_name(r->stream).data();
  if (std::holds_alternative<EventItem>(item)) return "events";
  if (std::holds_alternative<MetricItem>(item)) return "metrics";
  if (std::holds_alternative<ShadowItem>(item)) return nullptr;
  if (std::holds_alternative<ImageItem>(item)) return "images";
  return "structure";
}

}  // namespace

// ---- Opening and closing ----------------------------------------------------

IoResult<SessionRecorder> SessionRecorder::open(RecorderCfg cfg, const RobotDescriptor& descriptor,
                                                const SafetyConfig& safety, std::optional<std::string> session_id,
                                                double created_at, std::shared_ptr<FileOps> files) {
  // The system's operations live as long as the process: shared, not owned.
  if (!files) files = std::shared_ptr<FileOps>(std::shared_ptr<void>(), &system_file_ops());
  // Either id must pass is_safe_path_component before it is joined under cfg.root, so an unsafe id
  // fails before any folder is made.
  std::string id = session_id ? std::move(*session_id) : session_id_from_time(created_at);
  if (!is_safe_path_component(id)) return std::unexpected(unsafe_component("session id", id));
  std::filesystem::path dir = cfg.root / id;
  // Making "episodes" also makes the session folder and any missing parents.
  if (auto r = create_dirs(dir / "episodes"); !r) return std::unexpected(naming(dir / "episodes", r.error()));

  std::string text;
  text.reserve(128);
  text = Manifest::build(id, descriptor, safety, cfg.dataset_fps, created_at).text();
  // The manifest is written and synced before the writer is spawned, so a recorder is only
  // returned for a session folder that holds its manifest.
  if (auto r = write_file_synced(*files, dir / "manifest.json", text); !r) {
    return std::unexpected(naming(dir / "manifest.json", r.error()));
  }

  auto shared = std::make_shared<RecorderShared>();
  shared->files = std::move(files);
  std::string error;
  util::NamedThread writer = util::NamedThread::spawn(
      "teleop-recorder",
      [events = dir / "events.jsonl", metrics = dir / "metrics.jsonl", shared] {
        writer_loop(events, metrics, shared);
      },
      &error);
  // spawn reports failure through `error` and a non-joinable thread. The manifest already written
  // stays on disk.
  if (!writer.joinable()) {
    return std::unexpected(IoError::other(std::errc::resource_unavailable_try_again, error));
  }

  SessionRecorder rec;
  // Both halves of the line pool get their capacity up front, so the swaps in enqueue_rows trade
  // ready buffers instead of growing them.
  if (auto g = shared->queue.lock()) (*g)->spare_lines.reserve(kSpareLines);
  rec.spare_lines_.reserve(kSpareLines);
  rec.scratch_.reserve(1024);
  rec.cfg_ = std::move(cfg);
  rec.session_id_ = std::move(id);
  rec.session_dir_ = std::move(dir);
  rec.shared_ = std::move(shared);
  rec.writer_ = std::move(writer);
  // Fills counts_ and dropped_ with every known name at 0 before any episode starts.
  rec.reset_episode_maps();
  return rec;
}

// A moved-from recorder keeps a null shared_, which every shared_ guard treats as not open.
SessionRecorder::SessionRecorder(SessionRecorder&& o) noexcept = default;

SessionRecorder::~SessionRecorder() {
  // started_at_ stands in for a clock here; it is 0.0 when no episode was ever started.
  if (writer_.joinable()) close(started_at_);
}

void SessionRecorder::close(double now) {
  if (!shared_) return;
  // Ending the episode first puts its EpisodeClose and "episode_end" event on the queue before the
  // drain below.
  end_episode(std::nullopt, now);
  if (!writer_.joinable()) {
    // Closed before: nothing drains the queues any more.
    sync_dir(*shared_->files, session_dir_);
    return;
  }
  // A paused writer would never drain, and the poll below would then run its full 10 s.
  set_writer_paused(false);
  // The wait is bounded at 500 polls of 20 ms, 10 s in all. A poisoned lock ends it at once.
  for (int i = 0; i < 500; ++i) {
    {
      auto g = shared_->queue.lock();
      if (!g || ((*g)->rows.empty() && (*g)->images.empty())) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The flag is set under the lock and then broadcast, so a writer asleep on cv sees it. Per the
  // header, the writer still writes what is queued before it exits.
  if (auto g = shared_->queue.lock()) (*g)->closing = true;
  shared_->cv.notify_all();
  // After the join the writer is no longer joinable, so the destructor will not close a second
  // time.
  if (writer_.joinable()) writer_.join();
  sync_dir(*shared_->files, session_dir_);
}

void SessionRecorder::set_writer_paused(bool paused) {
  if (!shared_) return;
  // A poisoned lock leaves the flag unchanged, but the writer is still woken.
  if (auto g = shared_->queue.lock()) (*g)->paused = paused;
  shared_->cv.notify_all();
}

// ---- Queues -----------------------------------------------------------------

namespace {

// The writer only waits while both queues are empty, so the push that ends
// the emptiness is the one that must wake it; waking it for every later item
// would cost the owner a system call per row.
bool idle(const QueueState& q) { return q.rows.empty() && q.images.empty(); }
// After a push, a combined size of exactly 1 means both queues were empty just before. For
// example, rows 0 and images 0, then one push gives 1 and a notify; the next push gives 2 and no
// notify.
bool wake_needed(const QueueState& q) { return q.waiters > 0 && q.rows.size() + q.images.size() == 1; }

}  // namespace

bool SessionRecorder::enqueue(WriterItem item) {
  if (!shared_) return false;
  const std::size_t cap = cfg_.row_queue_capacity;
  // The drop name is taken before `item` is moved into the queue.
  const char* drop = drop_name(item);
  const bool structural =
      std::holds_alternative<EpisodeOpen>(item) || std::holds_alternative<EpisodeClose>(item);
  {
    auto g = shared_->queue.lock();
    if (!g) {
      util::log::error(util::log::kCore, "{}", g.error().message);
      // A poisoned queue lock counts the item as dropped, except for shadow lines.
      if (drop != nullptr) bump_count(dropped_, drop);
      return false;
    }
    // Only EpisodeOpen and EpisodeClose wait for room, for at most 500 ms. waiters counts the
    // sleepers on cv around each wait. The loop rechecks the size and the deadline because
    // wait_until can return early.
    if ((*g)->rows.size() >= cap && structural) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
      while ((*g)->rows.size() >= cap && std::chrono::steady_clock::now() < deadline) {
        ++(*g)->waiters;
        g->wait_until(shared_->cv, deadline);
        --(*g)->waiters;
      }
    }
    if ((*g)->rows.size() < cap) {
      // The close records how many images had been queued ahead of it in all, for the writer to
      // compare with.
      if (auto* close = std::get_if<EpisodeClose>(&item)) close->images_before = (*g)->images_queued;
      (*g)->rows.push_back(std::move(item));
      const bool wake = wake_needed(**g);
      // The lock is released before the notify, so the woken writer does not block at once on a
      // lock still held.
      g->unlock();
      if (wake) shared_->cv.notify_one();
      return true;
    }
  }
  if (drop != nullptr) bump_count(dropped_, drop);
  return false;
}

template <class Row>
std::string SessionRecorder::format_line(const Row& row) {
  // clear() keeps scratch_'s capacity, so after the first few rows formatting allocates nothing.
  scratch_.clear();
  append_line(scratch_, row);
  std::string line;
  if (!spare_lines_.empty()) {
    line = std::move(spare_lines_.back());
    spare_lines_.pop_back();
  }
  // A reused buffer too small for this line grows geometrically, so buffers
  // that travel between streams of different line lengths soon fit them all.
  line.assign(scratch_);
  return line;
}

void SessionRecorder::enqueue_rows(RowItem first, std::optional<RowItem> second) {
  if (!shared_) return;
  const std::size_t cap = cfg_.row_queue_capacity;
  bool dropped_first = true;
  bool dropped_second = second.has_value();
  {
    auto g = shared_->queue.lock();
    if (!g) {
      util::log::error(util::log::kCore, "{}", g.error().message);
    } else {
      QueueState& q = **g;
      // Idleness is checked before either push, because two rows may go in and the size-1 test of
      // wake_needed would miss the second.
      const bool wake = q.waiters > 0 && idle(q);
      if (q.rows.size() < cap) {
        q.rows.push_back(std::move(first));
        dropped_first = false;
      }
      // The second row goes in only if room is left after the first. For example, with capacity
      // 2048 and 2047 rows queued, the observation is queued and the state row is dropped as
      // "states".
      if (second && q.rows.size() < cap) {
        q.rows.push_back(std::move(*second));
        dropped_second = false;
      }
      // The owner's lines run out; take those the writer handed back.
      if (spare_lines_.empty()) spare_lines_.swap(q.spare_lines);
      g->unlock();
      // There is no wake when both rows were dropped, since nothing new is there to write.
      if (wake && !(dropped_first && dropped_second)) shared_->cv.notify_one();
    }
  }
  // A stream is read only from a row that was not moved: a row is moved only when it is queued,
  // which clears its dropped flag. When the lock is poisoned, both rows count as dropped.
  if (dropped_first) bump_count(dropped_, stream_name(first.stream));
  if (dropped_second) bump_count(dropped_, stream_name(second->stream));
}

// Only the label's last id is compared. The ids 5, 6, 5 are all new, while 5, 5 ignores the second
// frame.
bool SessionRecorder::new_frame_id(std::string_view label, std::uint32_t frame_id) {
  if (auto it = last_frame_id_.find(label); it != last_frame_id_.end()) {
    if (it->second == frame_id) return false;
    it->second = frame_id;
  } else {
    last_frame_id_.emplace(std::string(label), frame_id);
  }
  return true;
}

// Counts are raised before queuing, so "images" in counts_ includes images that queue_image later
// drops; those are counted again in dropped_.
bool SessionRecorder::take_image(std::string_view label, std::uint32_t frame_id) {
  if (!episode_id_ || !episode_dir_ || !cfg_.record_images || !shared_) return false;
  if (!new_frame_id(label, frame_id)) return false;
  bump_count(images_per_label_, label);
  bump_count(counts_, "images");
  return true;
}

// No shared_ check is needed since nothing is queued. Marking the id as last counts a loss once
// per frame, and a later image() with that id is ignored.
void SessionRecorder::image_lost(std::string_view label, std::uint32_t frame_id) {
  if (!episode_id_ || !episode_dir_ || !cfg_.record_images) return;
  if (new_frame_id(label, frame_id)) bump_count(dropped_, "images");
}

// This is reached only after take_image has checked shared_. images_queued is the running total
// that each EpisodeClose copies.
void SessionRecorder::queue_image(ImageItem item) {
  {
    auto g = shared_->queue.lock();
    if (!g) {
      util::log::error(util::log::kCore, "{}", g.error().message);
    } else if ((*g)->images.size() < cfg_.image_queue_capacity) {
      (*g)->images.push_back(std::move(item));
      ++(*g)->images_queued;
      const bool wake = wake_needed(**g);
      g->unlock();
      if (wake) shared_->cv.notify_one();
      return;
    }
  }
  bump_count(dropped_, "images");
}

void SessionRecorder::image(std::string_view label, std::uint32_t frame_id, std::span<const std::uint8_t> jpeg) {
  if (!take_image(label, frame_id)) return;
  // The JPEG bytes are copied into the item, so the caller's span may be reused once this returns.
  queue_image(ImageItem{*episode_dir_, std::string(label), frame_id,
                                  std::vector<std::uint8_t>(jpeg.begin(), jpeg.end()), std::nullopt, nullptr});
}

void SessionRecorder::image_raw(std::string_view label, std::uint32_t frame_id, RawImage raw,
                                std::shared_ptr<const ImageEncoder> encoder) {
  if (!take_image(label, frame_id)) return;
  // The raw pixels and encoder travel in the item; encoding happens on the writer thread.
  queue_image(ImageItem{*episode_dir_, std::string(label), frame_id, {}, std::move(raw), std::move(encoder)});
}

// ---- Episodes ---------------------------------------------------------------

void SessionRecorder::reset_episode_maps() {
  // Every name in kCountNames and kDroppedNames is set to 0; names added on first use, like
  // "events", disappear.
  counts_ = zero_counts(kCountNames);
  dropped_ = zero_counts(kDroppedNames);
}

IoResult<std::string> SessionRecorder::start_episode(std::string_view task, std::optional<std::string> episode_id,
                                                     std::optional<std::uint64_t> start_oid, double now) {
  if (!shared_) return std::unexpected(IoError::other(std::errc::bad_file_descriptor, "recorder is not open"));
  // An episode still open is ended first, with success unknown.
  if (episode_id_) end_episode(std::nullopt, now);
  first_observation_.reset();
  last_observation_.reset();
  start_oid_ = start_oid;
  end_oid_.reset();
  awaiting_label_.clear();
  awaiting_observation_.clear();
  // The ordinal is raised before the id is checked, so a failed start still uses one up.
  ++episode_count_;

  std::string id = episode_id ? std::move(*episode_id) : mint_episode_id(session_id_, episode_count_, now);
  // Returning here leaves no episode open, since end_episode has already cleared it.
  if (!is_safe_path_component(id)) return std::unexpected(unsafe_component("episode id", id));
  std::filesystem::path dir = session_dir_ / "episodes" / id;
  if (auto r = create_dirs(dir); !r) return std::unexpected(naming(dir, r.error()));
  {
    std::error_code ec;  // an episode without its manifest copy is still an episode
    std::filesystem::copy_file(session_dir_ / "manifest.json", dir / "manifest.json",
                               std::filesystem::copy_options::overwrite_existing, ec);
  }

  task_ = std::string(task);
  reset_episode_maps();
  camera_skew_ms_max_ = 0.0;
  last_frame_id_.clear();
  images_per_label_.clear();
  started_at_ = now;
  {
    // Recording the writer's totals now lets writer_losses report only what failed in this
    // episode. A poisoned lock fails the start after the folder exists, with no episode open.
    auto c = shared_->counters.lock();
    if (!c) return std::unexpected(poisoned(c.error()));
    start_orphan_rows_ = (*c)->orphan_rows;
    start_image_failures_ = (*c)->image_failures;
    start_rows_lost_ = (*c)->rows_lost;
  }
  // The episode becomes open only after every step that can fail.
  episode_id_ = id;
  episode_dir_ = dir;
  // On the row queue, EpisodeOpen comes ahead of this episode's rows. If it is dropped as
  // "structure", the rows that follow find no open file and are counted as orphan rows.
  enqueue(EpisodeOpen{std::move(dir)});

  util::json::Map fields = util::json::Map::object();
  fields["episode"] = id;
  fields["task"] = task_;
  fields["oid"] = start_oid ? util::json::Map(*start_oid) : util::json::Map(nullptr);
  event("episode_start", fields, now);
  return id;
}

namespace {

template <class T>
util::json::Record optional_json(const std::optional<T>& v) {
  // An absent value becomes JSON null.
  return v ? util::json::Record(*v) : util::json::Record(nullptr);
}

}  // namespace

std::uint64_t SessionRecorder::end_episode(std::optional<bool> success, double now) {
  // Clearing the episode at once makes later rows ignored and a second call return 0.
  std::optional<std::string> id = std::exchange(episode_id_, std::nullopt);
  std::optional<std::filesystem::path> dir = std::exchange(episode_dir_, std::nullopt);
  if (!id || !dir) return 0;

  // Each observation still waiting for its action row counts as "unlabeled".
  dropped_["unlabeled"] += awaiting_label_.size();
  // The image failures so far; the writer adds the rows it could not write,
  // which it knows in full only once it has closed the episode's streams.
  auto pending = std::make_shared<PendingSummary>();
  // The summary gets a copy of dropped_ as it stands. The owner's own dropped_ is not raised by
  // writer image failures; those are added to the copy only.
  pending->dropped = dropped_;
  if (auto losses = writer_losses()) {
    pending->dropped["images"] += losses->image_failures;
  } else {
    util::log::error(util::log::kCore, "{}", losses.error().message);
  }

  util::json::Record summary = util::json::Record::object();
  summary["episode_id"] = *id;
  summary["task"] = task_;
  // The start and end times come from capture times when observations arrived, and otherwise from
  // start_episode's and this call's `now`.
  summary["started_at"] = first_observation_ ? first_observation_->second : started_at_;
  summary["ended_at"] = last_observation_ ? last_observation_->second : now;
  summary["start_oid"] = optional_json(start_oid_);
  summary["end_oid"] = optional_json(end_oid_);
  summary["first_oid"] = first_observation_ ? util::json::Record(first_observation_->first) : util::json::Record(nullptr);
  summary["last_oid"] = last_observation_ ? util::json::Record(last_observation_->first) : util::json::Record(nullptr);
  summary["success"] = optional_json(success);
  summary["counts"] = count_record(counts_);
  summary["dropped"] = util::json::Record::object();  // completed by the writer
  summary["camera_skew_ms_max"] = util::round_to(camera_skew_ms_max_, 3);
  summary["images_per_label"] = count_record(images_per_label_);
  pending->record = std::move(summary);
  std::uint64_t ticket = 0;
  EpisodeClose close{*dir / "episode.json", std::string(), std::move(pending)};
  // The ticket is committed only if the close is queued, so tickets stay consecutive for the
  // writer's handled count. For example, with 3 queued, this close carries 4; if it is dropped, 0
  // is returned and the next close carries 4 again.
  close.ticket = summaries_queued_ + 1;
  if (enqueue(std::move(close))) ticket = ++summaries_queued_;

  util::json::Map fields = util::json::Map::object();
  fields["episode"] = *id;
  const auto obs = counts_.find("observations");
  // A missing "observations" entry reports 0.
  fields["observations"] = obs == counts_.end() ? 0 : obs->second;
  fields["success"] = success ? util::json::Map(*success) : util::json::Map(nullptr);
  fields["oid"] = last_observation_ ? util::json::Map(last_observation_->first) : util::json::Map(nullptr);
  event("episode_end", fields, now);
  return ticket;
}

IoResult<bool> SessionRecorder::summary_written(std::uint64_t ticket) const {
  // A nonzero ticket is handled once the writer's in-order summary count reaches it. A recorder
  // that is not open reports false.
  if (ticket == 0) return true;
  if (!shared_) return false;
  auto c = shared_->counters.lock();
  if (!c) return std::unexpected(poisoned(c.error()));
  return (*c)->summaries >= ticket;
}

IoResult<bool> SessionRecorder::summary_lost(std::uint64_t ticket) const {
  if (ticket == 0 || !shared_) return false;
  auto c = shared_->counters.lock();
  if (!c) return std::unexpected(poisoned(c.error()));
  // The list of lost tickets is searched linearly.
  const auto& lost = (*c)->summaries_lost;
  return std::find(lost.begin(), lost.end(), ticket) != lost.end();
}

IoResult<WriterCounters> SessionRecorder::writer_losses() const {
  WriterCounters d;
  if (!shared_) return d;
  auto c = shared_->counters.lock();
  if (!c) return std::unexpected(poisoned(c.error()));
  // Deltas are clamped at 0, so a counter below its start value reports nothing. For example, a
  // start of 7 and a current 10 give 3.
  auto since = [](std::uint64_t now, std::uint64_t start) { return now > start ? now - start : 0; };
  d.orphan_rows = since((*c)->orphan_rows, start_orphan_rows_);
  d.image_failures = since((*c)->image_failures, start_image_failures_);
  for (std::size_t i = 0; i < kStreamCount; ++i) d.rows_lost[i] = since((*c)->rows_lost[i], start_rows_lost_[i]);
  return d;
}

IoResult<CountMap> SessionRecorder::reported_dropped() const {
  CountMap d = dropped_;
  auto losses = writer_losses();
  if (!losses) return std::unexpected(losses.error());
  d["orphan_rows"] += losses->orphan_rows;
  d["images"] += losses->image_failures;
  for (std::size_t i = 0; i < kStreamCount; ++i) {
    // Only nonzero stream losses are added, so a stream with no losses gains no entry.
    if (losses->rows_lost[i] != 0) d[std::string(stream_name(static_cast<Stream>(i)))] += losses->rows_lost[i];
  }
  return d;
}

// ---- Rows -------------------------------------------------------------------

namespace {

// Sorted id sets as flat vectors. New ids are nearly always the largest, and
// matched ids nearly always recent ones, so both ends of the work stay short.
void insert_id(std::vector<std::uint64_t>& ids, std::uint64_t id) {
  // Fast path: an id larger than every one held is appended.
  if (ids.empty() || ids.back() < id) {
    ids.push_back(id);
    return;
  }
  auto it = std::lower_bound(ids.begin(), ids.end(), id);
  // `it` cannot be end() here, because back() >= id. An id already present is not inserted again.
  if (*it != id) ids.insert(it, id);
}

bool erase_id(std::vector<std::uint64_t>& ids, std::uint64_t id) {
  // The id is removed only if it is present; the return value tells whether a match was made.
  auto it = std::lower_bound(ids.begin(), ids.end(), id);
  if (it == ids.end() || *it != id) return false;
  ids.erase(it);
  return true;
}

bool has_id(const std::vector<std::uint64_t>& ids, std::uint64_t id) {
  return std::binary_search(ids.begin(), ids.end(), id);
}

}  // namespace

void SessionRecorder::observation(const ObservationRow& observation, const StateRow& state) {
  if (!episode_id_) return;
  camera_skew_ms_max_ = util::max_ignoring_nan(camera_skew_ms_max_, observation.skew_ms);
  // capture_ts is in milliseconds and is kept in seconds, so 2500 becomes 2.5.
  const std::pair<std::uint64_t, double> seen{observation.oid, observation.capture_ts / 1000.0};
  if (!first_observation_) first_observation_ = seen;
  last_observation_ = seen;
  // An action that came first is matched and removed. Otherwise the observation waits for its
  // label, but only when labels are expected.
  if (!erase_id(awaiting_observation_, observation.oid) && labels_expected_) insert_id(awaiting_label_, observation.oid);
  bump_count(counts_, "observations");
  bump_count(counts_, "states");
  std::string obs_line = format_line(observation);
  std::string state_line = format_line(state);
  // Both rows are queued under one hold of the queue lock.
  enqueue_rows(RowItem{Stream::Observations, std::move(obs_line)},
               RowItem{Stream::States, std::move(state_line)});
}

void SessionRecorder::command(const CommandRow& row) {
  if (!episode_id_) return;
  bump_count(counts_, "commands");
  std::string line = format_line(row);
  enqueue_rows(RowItem{Stream::Commands, std::move(line)});
}

void SessionRecorder::applied(const AppliedRow& row) {
  if (!episode_id_) return;
  bump_count(counts_, "applied");
  std::string line = format_line(row);
  enqueue_rows(RowItem{Stream::Applied, std::move(line)});
}

void SessionRecorder::action(const ActionRow& row) {
  if (!episode_id_) return;
  if (start_oid_ && row.oid < *start_oid_) {
    bump_count(dropped_, "orphan_labels");  // labels an observation from before the episode
    return;
  }
  // This mirrors observation(): an action matches an observation that is waiting, or else waits
  // for one.
  if (!erase_id(awaiting_label_, row.oid)) insert_id(awaiting_observation_, row.oid);
  bump_count(counts_, "actions");
  std::string line = format_line(row);
  enqueue_rows(RowItem{Stream::Actions, std::move(line)});
}

void SessionRecorder::shadow_command(const ShadowRow& row) {
  if (!episode_id_ || !episode_dir_) return;
  // This goes through enqueue, where a full queue drops the line without counting it.
  enqueue(ShadowItem{*episode_dir_, line_of(row)});
}

// When labels are not expected, no id is ever recorded here, so the answer is false.
bool SessionRecorder::has_observation(std::uint64_t oid) const { return has_id(awaiting_label_, oid); }

// ---- Events, metrics, reporting --------------------------------------------

void SessionRecorder::event(std::string_view kind, const util::json::Map& fields, double now) {
  // The fields are copied after "ts" and "kind", so they override both. A fields value that is not
  // an object is ignored.
  util::json::Map m = util::json::Map::object();
  m["ts"] = now;
  m["kind"] = std::string(kind);
  if (fields.is_object()) {
    for (auto it = fields.begin(); it != fields.end(); ++it) m[it.key()] = it.value();
  }
  std::string line;
  line.reserve(128);
  util::json::append(line, m);
  enqueue(EventItem{std::move(line)});
}

void SessionRecorder::metrics(const util::json::Map& record, double now) {
  // The record's keys are copied after "ts", so a record key "ts" replaces it. A record that is
  // not an object adds nothing.
  util::json::Map m = util::json::Map::object();
  m["ts"] = now;
  if (record.is_object()) {
    for (auto it = record.begin(); it != record.end(); ++it) m[it.key()] = it.value();
  }
  std::string line;
  line.reserve(128);
  util::json::append(line, m);
  enqueue(MetricItem{std::move(line)});
}

IoResult<RecorderSnapshot> SessionRecorder::snapshot() const {
  RecorderSnapshot s;
  // When the recorder is not open, this is dropped_ with zero writer losses and both queue depths
  // are 0.
  auto dropped = reported_dropped();
  if (!dropped) return std::unexpected(dropped.error());
  s.dropped = std::move(*dropped);
  if (shared_) {
    {
      // The counters lock is released before the queue lock is taken, so the two are never held
      // together.
      auto c = shared_->counters.lock();
      if (!c) return std::unexpected(poisoned(c.error()));
      s.rows_written = (*c)->rows_written;
      s.write_errors = (*c)->write_errors;
    }
    auto g = shared_->queue.lock();
    if (!g) return std::unexpected(poisoned(g.error()));
    s.row_queue_depth = (*g)->rows.size();
    s.image_queue_depth = (*g)->images.size();
  }
  s.episode_id = episode_id_;
  s.row_queue_capacity = cfg_.row_queue_capacity;
  s.image_queue_capacity = cfg_.image_queue_capacity;
  s.counts = counts_;
  s.recording = episode_id_.has_value();
  return s;
}

util::json::Map SessionRecorder::stats(const RecorderSnapshot& s, double timestamp) {
  // A count name that is missing reads as 0.
  auto count = [&s](std::string_view name) -> std::uint64_t {
    auto it = s.counts.find(name);
    return it == s.counts.end() ? 0 : it->second;
  };
  std::uint64_t dropped = 0;
  // rowsDropped sums every dropped entry, including images, structure and labels, not only rows.
  for (const auto& [name, n] : s.dropped) dropped += n;
  util::json::Map r = util::json::Map::object();
  r["type"] = "teleop-recorder";
  r["id"] = "recorder";
  r["timestamp"] = timestamp;
  r["recordingCurrent"] = s.recording;
  // An empty string means no episode is open.
  r["episodeIdCurrent"] = s.episode_id.value_or("");
  r["queueDepthCurrent"] = s.row_queue_depth;
  r["queueCapacityCurrent"] = s.row_queue_capacity;
  r["rowsWritten"] = s.rows_written;
  r["writeErrors"] = s.write_errors;
  r["observationsRecorded"] = count("observations");
  r["commandsRecorded"] = count("commands");
  r["appliedRecorded"] = count("applied");
  r["imagesRecorded"] = count("images");
  r["rowsDropped"] = dropped;
  return r;
}

}  // namespace teleop::session_dir
