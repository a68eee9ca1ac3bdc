#include "session_dir/session_recorder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <exception>
#include <thread>
#include <utility>

#include "session_dir/manifest.hpp"
#include "util/log.hpp"
#include "util/numeric.hpp"
#include "util/text.hpp"

namespace teleop {

using recorder::IoError;
using recorder::IoResult;
using recorder::Stream;
using recorder::WriterItem;

namespace recorder {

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

void ItemQueue::push_back(WriterItem item) {
  if (size_ == slots_.size()) {
    // Full: move the items in order into a ring twice as large.
    std::vector<WriterItem> grown(slots_.empty() ? 16 : slots_.size() * 2);
    for (std::size_t i = 0; i < size_; ++i) grown[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(grown);
    head_ = 0;
  }
  slots_[(head_ + size_) % slots_.size()] = std::move(item);
  ++size_;
}

void ItemQueue::pop_front() {
  slots_[head_] = WriterItem{};  // an empty episode folder path: nothing held
  head_ = (head_ + 1) % slots_.size();
  --size_;
}

void ItemQueue::clear() {
  while (!empty()) pop_front();
}

namespace {

// The writer may take this many rows in a row while an image waits.
constexpr std::size_t kRowsPerImage = 32;
// Items the writer takes per hold of "recorder queue".
constexpr std::size_t kBatchItems = 64;
// Short naps an idle writer takes before it waits to be woken.
constexpr std::size_t kIdleNaps = 20;
constexpr std::chrono::microseconds kNap{500};
// Row lines kept for reuse: at most this many wait in the queue state, and
// none larger than this (a rare huge row is not worth holding on to).
constexpr std::size_t kSpareLines = 256;
constexpr std::size_t kSpareLineBytes = 16 * 1024;

}  // namespace

std::optional<WriterItem> take_next(QueueState& q) {
  ItemQueue* from = nullptr;
  if (q.consecutive_rows < kRowsPerImage && !q.rows.empty()) {
    ++q.consecutive_rows;
    from = &q.rows;
  } else {
    q.consecutive_rows = 0;
    if (!q.images.empty()) {
      from = &q.images;
    } else if (!q.rows.empty()) {
      q.consecutive_rows = 1;
      from = &q.rows;
    }
  }
  if (from == nullptr) return std::nullopt;
  std::optional<WriterItem> item(std::move(from->front()));
  from->pop_front();
  return item;
}

namespace {

IoError poisoned(const util::Poisoned& p) {
  return IoError{std::make_error_code(std::errc::state_not_recoverable), p.message, true};
}

// The writer thread's files. Every failure becomes a count; nothing here
// stops the thread.
class Writer {
 public:
  Writer(const std::filesystem::path& events, const std::filesystem::path& metrics)
      : events_(open_log(events)), metrics_(open_log(metrics)) {}

  WriterCounters handle(WriterItem& item) {
    WriterCounters d;
    std::visit([&](auto& it) { handle_one(it, d); }, item);
    return d;
  }

  // End of the thread: streams closed durably, then both logs.
  void finish() {
    close_streams();
    for (auto* f : {&events_, &metrics_}) {
      if (*f) (*f)->sync_and_close();
    }
  }

 private:
  static std::optional<BufferedFile> open_log(const std::filesystem::path& p) {
    auto f = BufferedFile::open(p, BufferedFile::Mode::Append);
    if (!f) {
      log::debug(log::kCore, "recorder: cannot open {}: {}", p.string(), f.error().message);
      return std::nullopt;
    }
    return std::move(*f);
  }

  void close_streams() {
    // In name order: actions, applied, commands, observations, states.
    for (Stream s : {Stream::Actions, Stream::Applied, Stream::Commands, Stream::Observations, Stream::States}) {
      auto& f = streams_[static_cast<std::size_t>(s)];
      if (f) f->sync_and_close();
      f.reset();
    }
  }

  static void write_line(std::optional<BufferedFile>& f, std::string_view line, WriterCounters& d) {
    if (!f) {
      ++d.write_errors;
      return;
    }
    const bool ok = f->write_line(line);
    if (!f->flush() || !ok) ++d.write_errors;
  }

  void handle_one(EpisodeOpen& it, WriterCounters& d) {
    close_streams();
    for (Stream s : {Stream::Observations, Stream::Commands, Stream::Applied, Stream::Actions, Stream::States}) {
      auto path = it.episode_dir / (std::string(stream_name(s)) + ".jsonl");
      auto f = BufferedFile::open(path, BufferedFile::Mode::Truncate);
      if (!f) {
        ++d.write_errors;
        log::debug(log::kCore, "recorder: cannot create {}: {}", path.string(), f.error().message);
        continue;
      }
      streams_[static_cast<std::size_t>(s)] = std::move(*f);
    }
  }

  void handle_one(RowItem& it, WriterCounters& d) {
    auto& f = streams_[static_cast<std::size_t>(it.stream)];
    if (!f) {
      ++d.orphan_rows;
      return;
    }
    if (f->write_line(it.line)) {
      ++d.rows_written;
    } else {
      ++d.write_errors;
      log::debug(log::kCore, "recorder: write to {} failed", stream_name(it.stream));
    }
  }

  void handle_one(EventItem& it, WriterCounters& d) { write_line(events_, it.line, d); }
  void handle_one(MetricItem& it, WriterCounters& d) { write_line(metrics_, it.line, d); }

  void handle_one(ImageItem& it, WriterCounters& d) {
    std::string folder = "cam_" + it.label;
    if (!is_safe_path_component(it.label) || !is_safe_path_component(folder)) {
      ++d.image_failures;
      log::debug(log::kCore, "recorder: camera label {} cannot be a folder name", util::quoted(it.label));
      return;
    }
    const auto dir = it.episode_dir / folder;
    if (auto r = create_dirs(dir); !r) {
      ++d.image_failures;
      log::debug(log::kCore, "recorder: cannot create {}: {}", dir.string(), r.error().message);
      return;
    }
    const auto path = dir / frame_file_name(it.frame_id);
    int fd;
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      ++d.image_failures;
      log::debug(log::kCore, "recorder: cannot create {}: {}", path.string(), IoError::from_errno(errno).message);
      return;
    }
    auto r = write_all(fd, std::string_view(reinterpret_cast<const char*>(it.jpeg.data()), it.jpeg.size()));
    const bool closed = ::close(fd) == 0;
    if (!r || !closed) {
      ++d.image_failures;
      log::debug(log::kCore, "recorder: cannot write {}", path.string());
    }
  }

  void handle_one(ShadowItem& it, WriterCounters& d) {
    const auto path = it.episode_dir / "shadow-commands.jsonl";
    int fd;
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      ++d.write_errors;
      return;
    }
    it.line += '\n';
    if (write_all(fd, it.line)) {
      ++d.shadow_lines;
    } else {
      ++d.write_errors;
    }
    ::close(fd);  // a failure while closing is ignored
  }

  void handle_one(EpisodeClose& it, WriterCounters& d) {
    // The streams are synced before the summary exists, so a present
    // "episode.json" means complete streams.
    close_streams();
    if (auto r = write_file_synced(it.summary_path, it.bytes); !r) {
      ++d.write_errors;
      log::debug(log::kCore, "recorder: cannot write {}: {}", it.summary_path.string(), r.error().message);
    }
    sync_dir(it.summary_path.parent_path());
  }

  std::optional<BufferedFile> events_;
  std::optional<BufferedFile> metrics_;
  std::array<std::optional<BufferedFile>, kStreamCount> streams_;
};

void add(WriterCounters& to, const WriterCounters& d) {
  to.rows_written += d.rows_written;
  to.write_errors += d.write_errors;
  to.orphan_rows += d.orphan_rows;
  to.image_failures += d.image_failures;
  to.shadow_lines += d.shadow_lines;
}

void writer_loop(const std::filesystem::path& events, const std::filesystem::path& metrics,
                 const std::shared_ptr<RecorderShared>& shared) {
  Writer writer(events, metrics);
  std::vector<WriterItem> batch;
  batch.reserve(kBatchItems);
  std::vector<std::string> written_lines;  // emptied lines of the last batch, to hand back
  written_lines.reserve(kBatchItems);
  std::size_t naps = 0;
  for (;;) {
    bool wake = false;
    bool nap = false;
    {
      auto g = shared->queue.lock();
      if (!g) {
        log::error(log::kCore, "{}", g.error().message);
        break;
      }
      {
        auto& spare = (*g)->spare_lines;
        for (auto& line : written_lines) {
          if (spare.size() >= kSpareLines) break;
          spare.push_back(std::move(line));
        }
      }
      for (;;) {
        QueueState& q = **g;
        if (!q.paused || q.closing) {
          // Several choices per lock hold, in the order single choices would
          // make them, so the owner meets a free lock more often.
          while (batch.size() < kBatchItems) {
            auto item = take_next(q);
            if (!item) break;
            batch.push_back(std::move(*item));
          }
        }
        if (!batch.empty() || q.closing) break;
        // Rows come in bursts every control period: a writer that naps
        // briefly before it sleeps on the condition variable is found awake
        // by the next burst, and the owner pays no wake-up call per row.
        if (naps < kIdleNaps && !q.paused) {
          ++naps;
          nap = true;
          break;
        }
        ++q.waiters;
        g->wait_until(shared->cv, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
        --(*g)->waiters;
      }
      if (!nap && batch.empty()) break;  // closing, and both queues are empty
      wake = (*g)->waiters > 0;
    }
    written_lines.clear();  // those the owner has enough of are freed here, with no lock held
    if (wake) shared->cv.notify_all();
    if (nap) {
      std::this_thread::sleep_for(kNap);
      continue;
    }
    naps = 0;

    // File work happens with no lock held; only the totals are published.
    WriterCounters d;
    for (WriterItem& item : batch) {
      try {
        add(d, writer.handle(item));
      } catch (const std::exception& e) {
        ++d.write_errors;
        log::error(log::kCore, "recorder: item could not be written: {}", e.what());
      } catch (...) {
        ++d.write_errors;
        log::error(log::kCore, "recorder: item could not be written");
      }
      if (auto* row = std::get_if<RowItem>(&item); row != nullptr && row->line.capacity() <= kSpareLineBytes) {
        row->line.clear();
        written_lines.push_back(std::move(row->line));
      }
    }
    batch.clear();
    if (d == WriterCounters{}) continue;
    auto c = shared->counters.lock();
    if (!c) {
      log::error(log::kCore, "{}", c.error().message);
      continue;
    }
    add(**c, d);
  }
  writer.finish();
}

// The drop count name of a row-queue item; null for shadow lines, which are
// dropped without a count.
const char* drop_name(const WriterItem& item) {
  if (const auto* r = std::get_if<RowItem>(&item)) return stream_name(r->stream).data();
  if (std::holds_alternative<EventItem>(item)) return "events";
  if (std::holds_alternative<MetricItem>(item)) return "metrics";
  if (std::holds_alternative<ShadowItem>(item)) return nullptr;
  if (std::holds_alternative<ImageItem>(item)) return "images";
  return "structure";
}

}  // namespace
}  // namespace recorder

// ---- Opening and closing ----------------------------------------------------

IoResult<SessionRecorder> SessionRecorder::open(RecorderCfg cfg, const RobotDescriptor& descriptor,
                                                const SafetyConfig& safety, std::optional<std::string> session_id,
                                                double created_at) {
  std::string id = session_id ? std::move(*session_id) : recorder::session_id_from_time(created_at);
  if (!recorder::is_safe_path_component(id)) return std::unexpected(recorder::unsafe_component("session id", id));
  std::filesystem::path dir = cfg.root / id;
  if (auto r = recorder::create_dirs(dir / "episodes"); !r) return std::unexpected(r.error());

  std::string text;
  text.reserve(128);
  text = Manifest::build(id, descriptor, safety, cfg.dataset_fps, created_at).text();
  if (auto r = recorder::write_file_synced(dir / "manifest.json", text); !r) return std::unexpected(r.error());

  auto shared = std::make_shared<recorder::RecorderShared>();
  std::string error;
  util::NamedThread writer = util::NamedThread::spawn(
      "teleop-recorder",
      [events = dir / "events.jsonl", metrics = dir / "metrics.jsonl", shared] {
        recorder::writer_loop(events, metrics, shared);
      },
      &error);
  if (!writer.joinable()) {
    return std::unexpected(IoError::other(std::errc::resource_unavailable_try_again, error));
  }

  SessionRecorder rec;
  if (auto g = shared->queue.lock()) (*g)->spare_lines.reserve(recorder::kSpareLines);
  rec.spare_lines_.reserve(recorder::kSpareLines);
  rec.scratch_.reserve(1024);
  rec.cfg_ = std::move(cfg);
  rec.session_id_ = std::move(id);
  rec.session_dir_ = std::move(dir);
  rec.shared_ = std::move(shared);
  rec.writer_ = std::move(writer);
  rec.reset_episode_maps();
  return rec;
}

SessionRecorder::SessionRecorder(SessionRecorder&& o) noexcept = default;

SessionRecorder::~SessionRecorder() {
  if (writer_.joinable()) close(started_at_);
}

void SessionRecorder::close(double now) {
  if (!shared_) return;
  end_episode(std::nullopt, now);
  if (!writer_.joinable()) {
    // Closed before: nothing drains the queues any more.
    recorder::sync_dir(session_dir_);
    return;
  }
  set_writer_paused(false);
  for (int i = 0; i < 500; ++i) {
    {
      auto g = shared_->queue.lock();
      if (!g || ((*g)->rows.empty() && (*g)->images.empty())) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (auto g = shared_->queue.lock()) (*g)->closing = true;
  shared_->cv.notify_all();
  if (writer_.joinable()) writer_.join();
  recorder::sync_dir(session_dir_);
}

void SessionRecorder::set_writer_paused(bool paused) {
  if (!shared_) return;
  if (auto g = shared_->queue.lock()) (*g)->paused = paused;
  shared_->cv.notify_all();
}

// ---- Queues -----------------------------------------------------------------

namespace {

// The writer only waits while both queues are empty, so the push that ends
// the emptiness is the one that must wake it; waking it for every later item
// would cost the owner a system call per row.
bool idle(const recorder::QueueState& q) { return q.rows.empty() && q.images.empty(); }
bool wake_needed(const recorder::QueueState& q) { return q.waiters > 0 && q.rows.size() + q.images.size() == 1; }

}  // namespace

void SessionRecorder::enqueue(WriterItem item) {
  if (!shared_) return;
  const std::size_t cap = cfg_.row_queue_capacity;
  const char* drop = recorder::drop_name(item);
  const bool structural =
      std::holds_alternative<recorder::EpisodeOpen>(item) || std::holds_alternative<recorder::EpisodeClose>(item);
  {
    auto g = shared_->queue.lock();
    if (!g) {
      log::error(log::kCore, "{}", g.error().message);
      if (drop != nullptr) recorder::bump_count(dropped_, drop);
      return;
    }
    if ((*g)->rows.size() >= cap && structural) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
      while ((*g)->rows.size() >= cap && std::chrono::steady_clock::now() < deadline) {
        ++(*g)->waiters;
        g->wait_until(shared_->cv, deadline);
        --(*g)->waiters;
      }
    }
    if ((*g)->rows.size() < cap) {
      (*g)->rows.push_back(std::move(item));
      const bool wake = wake_needed(**g);
      g->unlock();
      if (wake) shared_->cv.notify_one();
      return;
    }
  }
  if (drop != nullptr) recorder::bump_count(dropped_, drop);
}

template <class Row>
std::string SessionRecorder::format_line(const Row& row) {
  scratch_.clear();
  recorder::append_line(scratch_, row);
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

void SessionRecorder::enqueue_rows(recorder::RowItem first, std::optional<recorder::RowItem> second) {
  if (!shared_) return;
  const std::size_t cap = cfg_.row_queue_capacity;
  bool dropped_first = true;
  bool dropped_second = second.has_value();
  {
    auto g = shared_->queue.lock();
    if (!g) {
      log::error(log::kCore, "{}", g.error().message);
    } else {
      recorder::QueueState& q = **g;
      const bool wake = q.waiters > 0 && idle(q);
      if (q.rows.size() < cap) {
        q.rows.push_back(std::move(first));
        dropped_first = false;
      }
      if (second && q.rows.size() < cap) {
        q.rows.push_back(std::move(*second));
        dropped_second = false;
      }
      // The owner's lines run out; take those the writer handed back.
      if (spare_lines_.empty()) spare_lines_.swap(q.spare_lines);
      g->unlock();
      if (wake && !(dropped_first && dropped_second)) shared_->cv.notify_one();
    }
  }
  if (dropped_first) recorder::bump_count(dropped_, stream_name(first.stream));
  if (dropped_second) recorder::bump_count(dropped_, stream_name(second->stream));
}

void SessionRecorder::image(std::string_view label, std::uint32_t frame_id, std::span<const std::uint8_t> jpeg) {
  if (!episode_id_ || !episode_dir_ || !cfg_.record_images || !shared_) return;
  if (auto it = last_frame_id_.find(label); it != last_frame_id_.end()) {
    if (it->second == frame_id) return;
    it->second = frame_id;
  } else {
    last_frame_id_.emplace(std::string(label), frame_id);
  }
  recorder::bump_count(images_per_label_, label);
  recorder::bump_count(counts_, "images");
  recorder::ImageItem item{*episode_dir_, std::string(label), frame_id,
                           std::vector<std::uint8_t>(jpeg.begin(), jpeg.end())};
  {
    auto g = shared_->queue.lock();
    if (!g) {
      log::error(log::kCore, "{}", g.error().message);
    } else if ((*g)->images.size() < cfg_.image_queue_capacity) {
      (*g)->images.push_back(std::move(item));
      const bool wake = wake_needed(**g);
      g->unlock();
      if (wake) shared_->cv.notify_one();
      return;
    }
  }
  recorder::bump_count(dropped_, "images");
}

// ---- Episodes ---------------------------------------------------------------

void SessionRecorder::reset_episode_maps() {
  counts_ = recorder::zero_counts(recorder::kCountNames);
  dropped_ = recorder::zero_counts(recorder::kDroppedNames);
}

IoResult<std::string> SessionRecorder::start_episode(std::string_view task, std::optional<std::string> episode_id,
                                                     std::optional<std::uint64_t> start_oid, double now) {
  if (!shared_) return std::unexpected(IoError::other(std::errc::bad_file_descriptor, "recorder is not open"));
  if (episode_id_) end_episode(std::nullopt, now);
  first_observation_.reset();
  last_observation_.reset();
  start_oid_ = start_oid;
  end_oid_.reset();
  awaiting_label_.clear();
  awaiting_observation_.clear();
  ++episode_count_;

  std::string id = episode_id ? std::move(*episode_id) : recorder::mint_episode_id(session_id_, episode_count_, now);
  if (!recorder::is_safe_path_component(id)) return std::unexpected(recorder::unsafe_component("episode id", id));
  std::filesystem::path dir = session_dir_ / "episodes" / id;
  if (auto r = recorder::create_dirs(dir); !r) return std::unexpected(r.error());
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
    auto c = shared_->counters.lock();
    if (!c) return std::unexpected(recorder::poisoned(c.error()));
    start_orphan_rows_ = (*c)->orphan_rows;
    start_image_failures_ = (*c)->image_failures;
  }
  episode_id_ = id;
  episode_dir_ = dir;
  enqueue(recorder::EpisodeOpen{std::move(dir)});

  json::Map fields = json::Map::object();
  fields["episode"] = id;
  fields["task"] = task_;
  fields["oid"] = start_oid ? json::Map(*start_oid) : json::Map(nullptr);
  event("episode_start", fields, now);
  return id;
}

namespace {

template <class J>
J count_object(const CountMap& m) {
  J o = J::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

template <class T>
json::Record optional_json(const std::optional<T>& v) {
  return v ? json::Record(*v) : json::Record(nullptr);
}

}  // namespace

void SessionRecorder::end_episode(std::optional<bool> success, double now) {
  std::optional<std::string> id = std::exchange(episode_id_, std::nullopt);
  std::optional<std::filesystem::path> dir = std::exchange(episode_dir_, std::nullopt);
  if (!id || !dir) return;

  dropped_["unlabeled"] += awaiting_label_.size();
  CountMap reported;
  if (auto r = reported_dropped()) {
    reported = std::move(*r);
  } else {
    log::error(log::kCore, "{}", r.error().message);
    reported = dropped_;
  }

  json::Record summary = json::Record::object();
  summary["episode_id"] = *id;
  summary["task"] = task_;
  summary["started_at"] = first_observation_ ? first_observation_->second : started_at_;
  summary["ended_at"] = last_observation_ ? last_observation_->second : now;
  summary["start_oid"] = optional_json(start_oid_);
  summary["end_oid"] = optional_json(end_oid_);
  summary["first_oid"] = first_observation_ ? json::Record(first_observation_->first) : json::Record(nullptr);
  summary["last_oid"] = last_observation_ ? json::Record(last_observation_->first) : json::Record(nullptr);
  summary["success"] = optional_json(success);
  summary["counts"] = count_object<json::Record>(counts_);
  summary["dropped"] = count_object<json::Record>(reported);
  summary["camera_skew_ms_max"] = recorder::round_to(camera_skew_ms_max_, 3);
  summary["images_per_label"] = count_object<json::Record>(images_per_label_);
  enqueue(recorder::EpisodeClose{*dir / "episode.json", json::dump_pretty(summary)});

  json::Map fields = json::Map::object();
  fields["episode"] = *id;
  const auto obs = counts_.find("observations");
  fields["observations"] = obs == counts_.end() ? 0 : obs->second;
  fields["success"] = success ? json::Map(*success) : json::Map(nullptr);
  fields["oid"] = last_observation_ ? json::Map(last_observation_->first) : json::Map(nullptr);
  event("episode_end", fields, now);
}

IoResult<CountMap> SessionRecorder::reported_dropped() const {
  CountMap d = dropped_;
  if (!shared_) return d;
  auto c = shared_->counters.lock();
  if (!c) return std::unexpected(recorder::poisoned(c.error()));
  const std::uint64_t orphans = (*c)->orphan_rows;
  const std::uint64_t failures = (*c)->image_failures;
  c->unlock();
  d["orphan_rows"] += orphans > start_orphan_rows_ ? orphans - start_orphan_rows_ : 0;
  d["images"] += failures > start_image_failures_ ? failures - start_image_failures_ : 0;
  return d;
}

// ---- Rows -------------------------------------------------------------------

namespace {

// Sorted id sets as flat vectors. New ids are nearly always the largest, and
// matched ids nearly always recent ones, so both ends of the work stay short.
void insert_id(std::vector<std::uint64_t>& ids, std::uint64_t id) {
  if (ids.empty() || ids.back() < id) {
    ids.push_back(id);
    return;
  }
  auto it = std::lower_bound(ids.begin(), ids.end(), id);
  if (*it != id) ids.insert(it, id);
}

bool erase_id(std::vector<std::uint64_t>& ids, std::uint64_t id) {
  auto it = std::lower_bound(ids.begin(), ids.end(), id);
  if (it == ids.end() || *it != id) return false;
  ids.erase(it);
  return true;
}

bool has_id(const std::vector<std::uint64_t>& ids, std::uint64_t id) {
  return std::binary_search(ids.begin(), ids.end(), id);
}

}  // namespace

void SessionRecorder::observation(const recorder::ObservationRow& observation, const recorder::StateRow& state) {
  if (!episode_id_) return;
  camera_skew_ms_max_ = util::max_ignoring_nan(camera_skew_ms_max_, observation.skew_ms);
  const std::pair<std::uint64_t, double> seen{observation.oid, observation.capture_ts / 1000.0};
  if (!first_observation_) first_observation_ = seen;
  last_observation_ = seen;
  if (!erase_id(awaiting_observation_, observation.oid)) insert_id(awaiting_label_, observation.oid);
  recorder::bump_count(counts_, "observations");
  recorder::bump_count(counts_, "states");
  std::string obs_line = format_line(observation);
  std::string state_line = format_line(state);
  enqueue_rows(recorder::RowItem{Stream::Observations, std::move(obs_line)},
               recorder::RowItem{Stream::States, std::move(state_line)});
}

void SessionRecorder::command(const recorder::CommandRow& row) {
  if (!episode_id_) return;
  recorder::bump_count(counts_, "commands");
  std::string line = format_line(row);
  enqueue_rows(recorder::RowItem{Stream::Commands, std::move(line)});
}

void SessionRecorder::applied(const recorder::AppliedRow& row) {
  if (!episode_id_) return;
  recorder::bump_count(counts_, "applied");
  std::string line = format_line(row);
  enqueue_rows(recorder::RowItem{Stream::Applied, std::move(line)});
}

void SessionRecorder::action(const recorder::ActionRow& row) {
  if (!episode_id_) return;
  if (start_oid_ && row.oid < *start_oid_) {
    recorder::bump_count(dropped_, "orphan_labels");  // labels an observation from before the episode
    return;
  }
  if (!erase_id(awaiting_label_, row.oid)) insert_id(awaiting_observation_, row.oid);
  recorder::bump_count(counts_, "actions");
  std::string line = format_line(row);
  enqueue_rows(recorder::RowItem{Stream::Actions, std::move(line)});
}

void SessionRecorder::shadow_command(const recorder::ShadowRow& row) {
  if (!episode_id_ || !episode_dir_) return;
  enqueue(recorder::ShadowItem{*episode_dir_, recorder::line_of(row)});
}

bool SessionRecorder::has_observation(std::uint64_t oid) const { return has_id(awaiting_label_, oid); }

// ---- Events, metrics, reporting --------------------------------------------

void SessionRecorder::event(std::string_view kind, const json::Map& fields, double now) {
  json::Map m = json::Map::object();
  m["ts"] = now;
  m["kind"] = std::string(kind);
  if (fields.is_object()) {
    for (auto it = fields.begin(); it != fields.end(); ++it) m[it.key()] = it.value();
  }
  std::string line;
  line.reserve(128);
  json::append(line, m);
  enqueue(recorder::EventItem{std::move(line)});
}

void SessionRecorder::metrics(const json::Map& record, double now) {
  json::Map m = json::Map::object();
  m["ts"] = now;
  if (record.is_object()) {
    for (auto it = record.begin(); it != record.end(); ++it) m[it.key()] = it.value();
  }
  std::string line;
  line.reserve(128);
  json::append(line, m);
  enqueue(recorder::MetricItem{std::move(line)});
}

IoResult<RecorderSnapshot> SessionRecorder::snapshot() const {
  RecorderSnapshot s;
  auto dropped = reported_dropped();
  if (!dropped) return std::unexpected(dropped.error());
  s.dropped = std::move(*dropped);
  if (shared_) {
    {
      auto c = shared_->counters.lock();
      if (!c) return std::unexpected(recorder::poisoned(c.error()));
      s.rows_written = (*c)->rows_written;
      s.write_errors = (*c)->write_errors;
    }
    auto g = shared_->queue.lock();
    if (!g) return std::unexpected(recorder::poisoned(g.error()));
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

json::Map SessionRecorder::stats(const RecorderSnapshot& s, double timestamp) {
  auto count = [&s](std::string_view name) -> std::uint64_t {
    auto it = s.counts.find(name);
    return it == s.counts.end() ? 0 : it->second;
  };
  std::uint64_t dropped = 0;
  for (const auto& [name, n] : s.dropped) dropped += n;
  json::Map r = json::Map::object();
  r["type"] = "teleop-recorder";
  r["id"] = "recorder";
  r["timestamp"] = timestamp;
  r["recordingCurrent"] = s.recording;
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

}  // namespace teleop
