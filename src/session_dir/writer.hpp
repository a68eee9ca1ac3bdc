#pragma once
// The "teleop-recorder" writer thread of a SessionRecorder: the items it is
// fed, the two bounded queues they wait in, its choice of the next item, the
// counters it keeps and its loop.
//
// Losses are counted where they happen: a row counts as written only once its
// bytes reached its file, and every row a failed write gave up counts as a
// write error of its stream. The first write failure of each file in an
// episode is logged as one warning naming the file, the episode and the
// error; the rest only count.
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "session_dir/files.hpp"
#include "session_dir/rows.hpp"
#include "util/json_write.hpp"
#include "util/named_mutex.hpp"

namespace teleop::session_dir {

// Name -> count, in name order.
using CountMap = std::map<std::string, std::uint64_t, std::less<>>;

// A count map as a JSON object, keys in name order.
[[nodiscard]] util::json::Record count_record(const CountMap& counts);

// ---- Writer items -----------------------------------------------------------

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
// Planar 4:2:0 pixels the writer thread encodes to JPEG just before writing
// them, so the owner's thread never pays for the encoding. The bytes are
// shared with whoever else holds the frame, never copied.
struct RawImage {
  std::shared_ptr<const std::vector<std::uint8_t>> i420;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t quality = 85;
};
// Encodes the raw image of camera `label` into `jpeg`; false skips the image
// (the encoder accounts for its own failure).
using ImageEncoder =
    std::function<bool(std::string_view label, const RawImage& raw, std::vector<std::uint8_t>& jpeg)>;
struct ImageItem {
  std::filesystem::path episode_dir;
  std::string label;
  std::uint32_t frame_id = 0;
  std::vector<std::uint8_t> jpeg;
  // Set: `jpeg` is empty and is made from `raw` by `encoder` on the writer.
  std::optional<RawImage> raw;
  std::shared_ptr<const ImageEncoder> encoder;
};
struct ShadowItem {
  std::filesystem::path episode_dir;
  std::string line;
};
// An episode summary the writer completes: only it knows, once it has closed
// the episode's streams, how many of their rows failed to reach the disk.
struct PendingSummary {
  util::json::Record record;  // every key; "dropped" is replaced
  CountMap dropped;     // the owner's losses; the writer adds its own
};
struct EpisodeClose {
  std::filesystem::path summary_path;  // <episode folder>/episode.json
  std::string bytes;                   // the text, when `pending` is not set
  std::shared_ptr<PendingSummary> pending = nullptr;
  // Images queued before the summary (QueueState::images_queued when it was
  // queued): the writer writes them first, so a present summary means the
  // episode's images are on disk too.
  std::uint64_t images_before = 0;
  // The owner's ticket for this summary (SessionRecorder::end_episode); 0
  // for a summary no owner waits on.
  std::uint64_t ticket = 0;
};
using WriterItem = std::variant<EpisodeOpen, RowItem, EventItem, MetricItem, ImageItem, ShadowItem, EpisodeClose>;

// ---- Queues -----------------------------------------------------------------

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
  std::uint64_t images_queued = 0;  // ever pushed on `images`
  std::uint64_t images_taken = 0;   // ever taken from `images`
};

// Row lines kept for reuse: at most this many wait in the queue state.
inline constexpr std::size_t kSpareLines = 256;

// The writer's choice of the next item: up to 32 rows in a row while images
// wait, then one image; images one after another while no rows wait; an
// episode summary only once the images queued before it are taken. Nothing
// when both queues are empty.
[[nodiscard]] std::optional<WriterItem> take_next(QueueState& q);

// ---- Counters -----------------------------------------------------------------

inline constexpr std::size_t kLostSummariesKept = 256;

// Guarded by "recorder counters"; cumulative since open.
struct WriterCounters {
  std::uint64_t rows_written = 0;    // Row lines that reached their stream file
  std::uint64_t write_errors = 0;    // rows, events, metrics, shadow lines and summaries lost; failed
                                     // stream opens and syncs
  std::uint64_t orphan_rows = 0;     // Row items with no open stream file
  std::uint64_t image_failures = 0;  // images whose folder or file could not be written (or unsafe labels)
  std::uint64_t shadow_lines = 0;    // shadow lines written
  // Rows of each stream (by Stream) that a failed write gave up; each is
  // also one of write_errors.
  std::array<std::uint64_t, kStreamCount> rows_lost{};
  // Episode summaries handled (written, or counted as a write error): each
  // one's streams were closed and its file attempted before this moved.
  std::uint64_t summaries = 0;
  // The tickets of the newest summaries the writer could not write (their
  // episode folder has no "episode.json"), oldest first, at most
  // kLostSummariesKept.
  std::vector<std::uint64_t> summaries_lost;
  friend bool operator==(const WriterCounters&, const WriterCounters&) = default;
  WriterCounters& operator+=(const WriterCounters& d);
};

struct RecorderShared {
  util::NamedMutex<QueueState> queue{"recorder queue"};
  std::condition_variable cv;  // used with "recorder queue": the writer waits for work, producers for room
  util::NamedMutex<WriterCounters> counters{"recorder counters"};
  // Every file the writer touches goes through these; set before the thread
  // starts and never changed.
  std::shared_ptr<FileOps> files;
};

// The body of the "teleop-recorder" thread: writes items until the recorder
// closes and both queues are empty, then closes every file it holds.
void writer_loop(const std::filesystem::path& events, const std::filesystem::path& metrics,
                 const std::shared_ptr<RecorderShared>& shared);

}  // namespace teleop::session_dir
