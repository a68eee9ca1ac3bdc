#include "session_dir/writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <string_view>
#include <thread>
#include <utility>

#include "util/forced_unwind.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace teleop::session_dir {

util::json::Record count_record(const CountMap& counts) {
  util::json::Record o = util::json::Record::object();
  for (const auto& [k, v] : counts) o[k] = v;
  return o;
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

WriterCounters& WriterCounters::operator+=(const WriterCounters& d) {
  rows_written += d.rows_written;
  write_errors += d.write_errors;
  orphan_rows += d.orphan_rows;
  image_failures += d.image_failures;
  shadow_lines += d.shadow_lines;
  for (std::size_t i = 0; i < kStreamCount; ++i) rows_lost[i] += d.rows_lost[i];
  summaries += d.summaries;
  summaries_lost.insert(summaries_lost.end(), d.summaries_lost.begin(), d.summaries_lost.end());
  if (summaries_lost.size() > kLostSummariesKept) {
    summaries_lost.erase(summaries_lost.begin(),
                         summaries_lost.end() - static_cast<std::ptrdiff_t>(kLostSummariesKept));
  }
  return *this;
}

namespace {

// The writer may take this many rows in a row while an image waits.
constexpr std::size_t kRowsPerImage = 32;
// Items the writer takes per hold of "recorder queue".
constexpr std::size_t kBatchItems = 64;
// Short naps an idle writer takes before it waits to be woken.
constexpr std::size_t kIdleNaps = 20;
constexpr std::chrono::microseconds kNap{500};
// No row line larger than this is kept for reuse (a rare huge row is not
// worth holding on to).
constexpr std::size_t kSpareLineBytes = 16 * 1024;

}  // namespace

std::optional<WriterItem> take_next(QueueState& q) {
  ItemQueue* from = nullptr;
  const auto* close = q.rows.empty() ? nullptr : std::get_if<EpisodeClose>(&q.rows.front());
  if (close != nullptr && q.images_taken < close->images_before && !q.images.empty()) {
    q.consecutive_rows = 0;
    from = &q.images;
  } else if (q.consecutive_rows < kRowsPerImage && !q.rows.empty()) {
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
  if (from == &q.images) ++q.images_taken;
  std::optional<WriterItem> item(std::move(from->front()));
  from->pop_front();
  return item;
}

namespace {

constexpr Stream kStreamsInNameOrder[] = {Stream::Actions, Stream::Applied, Stream::Commands, Stream::Observations,
                                          Stream::States};
constexpr Stream kStreamsInCreateOrder[] = {Stream::Observations, Stream::Commands, Stream::Applied, Stream::Actions,
                                            Stream::States};

// The writer thread's files. Every failure becomes a count (and, the first
// time per file and episode, a warning); nothing here stops the thread.
class Writer {
 public:
  Writer(FileOps& ops, const std::filesystem::path& events, const std::filesystem::path& metrics)
      : ops_(ops), events_(open_log(events)), metrics_(open_log(metrics)) {}

  WriterCounters handle(WriterItem& item) {
    WriterCounters d;
    std::visit([&](auto& it) { handle_one(it, d); }, item);
    return d;
  }

  bool has_buffered() const {
    return std::any_of(streams_.begin(), streams_.end(), [](const auto& f) { return f && f->pending() > 0; });
  }

  // Rows still in the buffers go to their files.
  WriterCounters flush_streams() {
    WriterCounters d;
    for (Stream s : kStreamsInNameOrder) {
      auto& f = streams_[static_cast<std::size_t>(s)];
      if (f && f->pending() > 0) account(f->flush(), stream_name(s), s, d);
    }
    return d;
  }

  // End of the thread: streams closed durably, then both logs.
  WriterCounters finish() {
    WriterCounters d;
    close_streams(d);
    if (events_) account(events_->close_synced(), "events", std::nullopt, d);
    if (metrics_) account(metrics_->close_synced(), "metrics", std::nullopt, d);
    return d;
  }

 private:
  std::optional<BufferedFile> open_log(const std::filesystem::path& p) {
    auto f = BufferedFile::open(p, BufferedFile::Mode::Append, ops_);
    if (!f) {
      util::log::warn(util::log::kCore, "recorder: cannot open {}: {}", p.string(), f.error().message);
      return std::nullopt;
    }
    return std::move(*f);
  }

  void warn_once(std::string_view file, const IoError& e) {
    if (std::find(warned_.begin(), warned_.end(), file) != warned_.end()) return;
    warned_.emplace_back(file);
    util::log::warn(util::log::kCore, "recorder: writing {} of episode {} failed: {}", file,
              episode_.empty() ? std::string_view("(none)") : std::string_view(episode_), e.message);
  }

  // Counts what a buffered file did with its lines. A failure that gave up
  // no line (a failed sync) is one write error of its own.
  void account(BufferedFile::Outcome&& o, std::string_view file, std::optional<Stream> stream, WriterCounters& d) {
    d.write_errors += o.lost;
    if (stream) {
      const auto i = static_cast<std::size_t>(*stream);
      d.rows_written += o.written;
      d.rows_lost[i] += o.lost;
      episode_rows_lost_[i] += o.lost;
    }
    if (o.error) {
      if (o.lost == 0) ++d.write_errors;
      warn_once(file, *o.error);
    }
  }

  void close_streams(WriterCounters& d) {
    for (Stream s : kStreamsInNameOrder) {
      auto& f = streams_[static_cast<std::size_t>(s)];
      if (f) account(f->close_synced(), stream_name(s), s, d);
      f.reset();
    }
  }

  void reset_episode(std::string id) {
    episode_ = std::move(id);
    episode_rows_lost_ = {};
    episode_orphans_ = 0;
    warned_.clear();
  }

  void write_log(std::optional<BufferedFile>& f, std::string_view name, std::string_view line, WriterCounters& d) {
    if (!f) {
      ++d.write_errors;
      return;
    }
    // A log that could not cut off a torn line takes nothing until it can:
    // the space may have come back since.
    if (f->is_broken()) (void)f->recover();
    auto o = f->write_line(line);
    o.merge(f->flush());
    account(std::move(o), name, std::nullopt, d);
  }

  void handle_one(EpisodeOpen& it, WriterCounters& d) {
    close_streams(d);
    reset_episode(it.episode_dir.filename().string());
    for (Stream s : kStreamsInCreateOrder) {
      auto path = it.episode_dir / (std::string(stream_name(s)) + ".jsonl");
      auto f = BufferedFile::open(path, BufferedFile::Mode::Truncate, ops_);
      if (!f) {
        ++d.write_errors;
        warn_once(stream_name(s), f.error());
        continue;
      }
      streams_[static_cast<std::size_t>(s)] = std::move(*f);
    }
  }

  void handle_one(RowItem& it, WriterCounters& d) {
    auto& f = streams_[static_cast<std::size_t>(it.stream)];
    if (!f) {
      ++d.orphan_rows;
      ++episode_orphans_;
      return;
    }
    account(f->write_line(it.line), stream_name(it.stream), it.stream, d);
  }

  void handle_one(EventItem& it, WriterCounters& d) { write_log(events_, "events", it.line, d); }
  void handle_one(MetricItem& it, WriterCounters& d) { write_log(metrics_, "metrics", it.line, d); }

  void handle_one(ImageItem& it, WriterCounters& d) {
    if (it.raw && (!it.encoder || !(*it.encoder)(it.label, *it.raw, it.jpeg))) return;
    std::string folder = "cam_" + it.label;
    if (!is_safe_path_component(it.label) || !is_safe_path_component(folder)) {
      ++d.image_failures;
      util::log::debug(util::log::kCore, "recorder: camera label {} cannot be a folder name", util::quoted(it.label));
      return;
    }
    const auto dir = it.episode_dir / folder;
    if (auto r = create_dirs(ops_, dir); !r) {
      ++d.image_failures;
      warn_once(folder, r.error());
      return;
    }
    const auto path = dir / frame_file_name(it.frame_id);
    const int fd = open_file(ops_, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
      ++d.image_failures;
      warn_once(folder, IoError::from_errno(errno));
      return;
    }
    auto r = write_all(ops_, fd, std::string_view(reinterpret_cast<const char*>(it.jpeg.data()), it.jpeg.size()));
    if (ops_.close(fd) != 0 && r) r = std::unexpected(IoError::from_errno(errno));
    if (!r) {
      // An empty or cut JPEG would pass for a frame; no file is a plain loss.
      (void)ops_.unlink(path.c_str());
      ++d.image_failures;
      warn_once(folder, r.error());
    }
  }

  void handle_one(ShadowItem& it, WriterCounters& d) {
    const auto path = it.episode_dir / "shadow-commands.jsonl";
    const int fd = open_file(ops_, path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
      ++d.write_errors;
      warn_once("shadow-commands", IoError::from_errno(errno));
      return;
    }
    struct stat st {};
    const bool sized = ::fstat(fd, &st) == 0;
    it.line += '\n';
    std::size_t reached = 0;
    if (auto r = write_all(ops_, fd, it.line, &reached); r) {
      ++d.shadow_lines;
    } else {
      ++d.write_errors;
      // Cut the torn line off, or the next line would be glued to it.
      if (reached > 0 && sized) (void)ops_.truncate(fd, static_cast<std::int64_t>(st.st_size));
      warn_once("shadow-commands", r.error());
    }
    ops_.close(fd);  // a failure while closing is ignored
  }

  void handle_one(EpisodeClose& it, WriterCounters& d) {
    // The streams are synced before the summary exists, so a present
    // "episode.json" means complete streams, and its losses are final.
    close_streams(d);
    std::string text;
    std::string_view bytes = it.bytes;
    if (it.pending) {
      CountMap dropped = std::move(it.pending->dropped);
      for (Stream s : kStreamsInNameOrder) dropped[std::string(stream_name(s))] += episode_rows_lost_[static_cast<std::size_t>(s)];
      dropped["orphan_rows"] += episode_orphans_;
      it.pending->record["dropped"] = count_record(dropped);
      text = util::json::dump_pretty(it.pending->record);
      bytes = text;
    }
    if (auto r = write_file_synced(ops_, it.summary_path, bytes); !r) {
      ++d.write_errors;
      if (it.ticket != 0) d.summaries_lost.push_back(it.ticket);
      warn_once(it.summary_path.filename().string(), r.error());
    }
    sync_dir(ops_, it.summary_path.parent_path());
    // Rows after the close belong to no episode.
    episode_rows_lost_ = {};
    episode_orphans_ = 0;
    ++d.summaries;
  }

  FileOps& ops_;
  std::optional<BufferedFile> events_;
  std::optional<BufferedFile> metrics_;
  std::array<std::optional<BufferedFile>, kStreamCount> streams_;
  // The episode whose streams are open (for warnings), and what it lost.
  std::string episode_;
  std::array<std::uint64_t, kStreamCount> episode_rows_lost_{};
  std::uint64_t episode_orphans_ = 0;
  std::vector<std::string> warned_;  // files already warned about in this episode
};

}  // namespace

void writer_loop(const std::filesystem::path& events, const std::filesystem::path& metrics,
                 const std::shared_ptr<RecorderShared>& shared) {
  Writer writer(*shared->files, events, metrics);
  auto publish = [&shared](const WriterCounters& d) {
    if (d == WriterCounters{}) return;
    auto c = shared->counters.lock();
    if (!c) {
      util::log::error(util::log::kCore, "{}", c.error().message);
      return;
    }
    **c += d;
  };
  std::vector<WriterItem> batch;
  batch.reserve(kBatchItems);
  std::vector<std::string> written_lines;  // emptied lines of the last batch, to hand back
  written_lines.reserve(kBatchItems);
  std::size_t naps = 0;
  for (;;) {
    bool wake = false;
    bool nap = false;
    bool flush = false;
    {
      auto g = shared->queue.lock();
      if (!g) {
        util::log::error(util::log::kCore, "{}", g.error().message);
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
        // Nothing waits: the rows still buffered go to their files now, so
        // that what the counters call written is on disk, and a crash while
        // the owner is quiet loses nothing it had handed over.
        if (writer.has_buffered()) {
          flush = true;
          break;
        }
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
      if (!nap && !flush && batch.empty()) break;  // closing, and both queues are empty
      wake = (*g)->waiters > 0;
    }
    written_lines.clear();  // those the owner has enough of are freed here, with no lock held
    if (wake) shared->cv.notify_all();
    if (nap) {
      std::this_thread::sleep_for(kNap);
      continue;
    }
    if (flush) {
      publish(writer.flush_streams());
      continue;
    }
    naps = 0;

    // File work happens with no lock held; only the totals are published.
    WriterCounters d;
    for (WriterItem& item : batch) {
      try {
        d += writer.handle(item);
      } catch (const std::exception& e) {
        ++d.write_errors;
        util::log::error(util::log::kCore, "recorder: item could not be written: {}", e.what());
      } catch (...) {
        util::pass_forced_unwind();
        ++d.write_errors;
        util::log::error(util::log::kCore, "recorder: item could not be written");
      }
      if (auto* row = std::get_if<RowItem>(&item); row != nullptr && row->line.capacity() <= kSpareLineBytes) {
        row->line.clear();
        written_lines.push_back(std::move(row->line));
      }
    }
    batch.clear();
    publish(d);
  }
  publish(writer.finish());
}

}  // namespace teleop::session_dir
