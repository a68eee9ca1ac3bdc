// What the session writer does when the disk fails under it: every row that
// did not reach its file is counted as lost, files keep whole lines only, a
// failed image or summary leaves no file, the host is warned once per file
// and episode, and the writer recovers when space returns.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "failing_files.hpp"
#include "session_dir/session_recorder.hpp"
#include "temp_files.hpp"
#include "util/json_read.hpp"
#include "util/log.hpp"

using teleop::protocol::Group;
using teleop::protocol::RobotDescriptor;
using teleop::protocol::SafetyConfig;
using teleop::protocol::Space;
using teleop::protocol::Units;
using teleop::session_dir::CountMap;
using teleop::session_dir::RecorderCfg;
using teleop::session_dir::SessionRecorder;
using teleop::session_dir::BufferedFile;
using teleop::session_dir::CommandRow;
using teleop::session_dir::ObservationRow;
using teleop::session_dir::ShadowRow;
using teleop::session_dir::StateRow;
using teleop::session_dir::Stream;
using teleop::session_dir::line_of;
using teleop::session_dir::stream_name;

namespace fs = std::filesystem;
using namespace teleop;
using namespace teleop::session_dir;
using teleop::testing::FailingFiles;
using teleop::testing::slurp;
using Op = FailingFiles::Op;
using How = FailingFiles::How;

namespace {

const std::vector<std::uint8_t> kBigJpeg(600, 0xAB);
const std::string kBigJpegText(kBigJpeg.begin(), kBigJpeg.end());
constexpr Stream kStreams[] = {Stream::Observations, Stream::Commands, Stream::Applied, Stream::Actions,
                               Stream::States};

// Command rows of one length, so the rows per 8 KiB flush are known.
CommandRow fixed_cmd(std::uint32_t i) {
  CommandRow c;
  c.seq = 100000 + i;
  c.command_id = 100000 + i;
  c.sent_ts = 1735732800123.4;
  c.lease = "0000002a";
  return c;
}
const std::size_t kCommandLine = line_of(fixed_cmd(0)).size() + 1;
const std::size_t kRowsPerFlush = BufferedFile::kBufferBytes / kCommandLine;

using teleop::testing::descriptor;

// Warning lines of the writer, captured from any thread.
struct Warnings {
  static std::mutex& m() {
    static std::mutex mu;
    return mu;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  Warnings() {
    clear();
    util::log::set_sink([](std::string_view, util::log::Level level, std::string_view line) {
      if (level != util::log::Level::Warn) return;
      std::lock_guard g(m());
      lines().emplace_back(line);
    });
    EXPECT_TRUE(util::log::set_filter("off,tarnwick_teleop_core=warn"));
  }
  ~Warnings() {
    util::log::clear_filter();
    util::log::set_sink(nullptr);
  }
  static void clear() {
    std::lock_guard g(m());
    lines().clear();
  }
  static std::vector<std::string> take() {
    std::lock_guard g(m());
    return std::exchange(lines(), {});
  }
};

using teleop::testing::file_lines;

std::uint64_t count_of(const CountMap& m, std::string_view name) {
  auto it = m.find(name);
  return it == m.end() ? 0 : it->second;
}

// Whatever the disk did: every JSON-lines file holds whole lines that each
// parse, and every image on disk is whole.
void expect_whole_files(const fs::path& dir, const std::string& context) {
  if (!fs::exists(dir)) return;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    if (e.path().extension() == ".jsonl") {
      const std::string text = slurp(e.path());
      if (!text.empty()) {
        EXPECT_EQ(text.back(), '\n') << context << ": torn last line in " << e.path();
      }
      for (const auto& line : file_lines(e.path())) {
        EXPECT_TRUE(util::json::parse(line)) << context << ": " << e.path() << " holds " << line;
      }
    } else if (e.path().extension() == ".jpg") {
      EXPECT_EQ(slurp(e.path()), kBigJpegText) << context << ": " << e.path();
    }
  }
}

std::size_t stream_lines(const fs::path& ep, Stream s) {
  return file_lines(ep / (std::string(stream_name(s)) + ".jsonl")).size();
}

std::size_t image_files(const fs::path& ep) {
  std::size_t n = 0;
  if (!fs::exists(ep / "cam_front")) return 0;
  for (const auto& e : fs::directory_iterator(ep / "cam_front")) n += e.is_regular_file() ? 1 : 0;
  return n;
}

// What was offered equals what is on disk plus what was reported lost.
void expect_accounting(const fs::path& ep, const CountMap& counts, const CountMap& dropped,
                       const std::string& context) {
  std::uint64_t offered = 0, on_disk = 0, lost = count_of(dropped, "orphan_rows");
  for (Stream s : kStreams) {
    offered += count_of(counts, stream_name(s));
    on_disk += stream_lines(ep, s);
    lost += count_of(dropped, stream_name(s));
  }
  EXPECT_EQ(offered, on_disk + lost) << context;
  EXPECT_EQ(count_of(counts, "images"), image_files(ep) + count_of(dropped, "images")) << context;
}

CountMap counts_in(const nlohmann::json& object) {
  CountMap m;
  for (auto it = object.begin(); it != object.end(); ++it) m[it.key()] = it.value().get<std::uint64_t>();
  return m;
}

constexpr std::size_t kCommands = 150;
constexpr std::size_t kObservations = 20;
constexpr std::size_t kImages = 3;

// One episode with rows of two streams, images, an event, a metric and a
// shadow line, all queued while the writer is held, so the writer meets them
// (and the disk's failures) in the same order on every run. `ticket` takes
// the summary's.
void run_script(SessionRecorder& rec, std::uint64_t* ticket = nullptr) {
  rec.set_writer_paused(true);
  ASSERT_TRUE(rec.start_episode("t", "ep", std::nullopt, 1.0));
  std::uint32_t image = 1;
  for (std::uint32_t i = 0; i < kCommands; ++i) {
    rec.command(fixed_cmd(i));
    if (i % 50 == 0 && image <= kImages) rec.image("front", image++, kBigJpeg);
  }
  for (std::uint32_t i = 0; i < kObservations; ++i) {
    ObservationRow o;
    o.oid = i;
    o.capture_ts = 1000.0 * (i + 1);
    StateRow s;
    s.state_seq = i;
    rec.observation(o, s);
  }
  rec.event("note", util::json::Map{{"a", 1}}, 2.0);
  rec.metrics(util::json::Map{{"m", 1}}, 2.0);
  rec.shadow_command(ShadowRow{"op", 1, 2, std::nullopt, 1.0, 2.0, {1.0f}});
  const std::uint64_t summary = rec.end_episode(true, 3.0);
  if (ticket != nullptr) *ticket = summary;
  // Drained before closing, so the close does not sit out a 20 ms poll.
  rec.set_writer_paused(false);
  for (int i = 0; i < 5000; ++i) {
    auto s = rec.snapshot();
    if (!s || (s->row_queue_depth == 0 && s->image_queue_depth == 0)) break;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  rec.close(4.0);
}

std::optional<SessionRecorder> open_on(const fs::path& root, std::shared_ptr<FailingFiles> files) {
  RecorderCfg cfg;
  cfg.root = root;
  auto r = SessionRecorder::open(cfg, descriptor(), SafetyConfig{}, "s1", 1000.0, std::move(files));
  if (!r) return std::nullopt;
  return std::optional<SessionRecorder>(std::move(*r));
}

}  // namespace

// One failure at a time, each where a real disk can fail; the counters are
// exact, the files whole, and the one warning names file, episode and error.
TEST(SessionWriterDiskFailures, EachFailureIsCountedAndLeavesWholeFiles) {
  ASSERT_GT(kCommands, 2 * kRowsPerFlush);  // the script needs three flushes of commands
  // A short write keeps the whole lines of its first half.
  const std::uint64_t short_kept = (kRowsPerFlush * kCommandLine / 2) / kCommandLine;
  struct Case {
    const char* name;
    Op op;
    const char* path;
    std::uint64_t nth;
    How how;
    int err;
    std::uint64_t commands_lost;
    std::uint64_t orphans;
    std::size_t images_on_disk;
    std::uint64_t write_errors;
    bool summary;
    const char* warned;  // the file the one warning names
    const char* error_text;
  } cases[] = {
      {"flush fails mid-episode", Op::Write, "/commands.jsonl", 2, How::Error, ENOSPC, kRowsPerFlush, 0, 3,
       kRowsPerFlush, true, "commands", "No space left on device"},
      {"short write mid-episode", Op::Write, "/commands.jsonl", 2, How::Short, ENOSPC, kRowsPerFlush - short_kept, 0,
       3, kRowsPerFlush - short_kept, true, "commands", "No space left on device"},
      {"final flush fails at close", Op::Write, "/commands.jsonl", 3, How::Error, ENOSPC,
       kCommands - 2 * kRowsPerFlush, 0, 3, kCommands - 2 * kRowsPerFlush, true, "commands",
       "No space left on device"},
      {"sync fails at close", Op::Sync, "/commands.jsonl", 1, How::Error, EIO, 0, 0, 3, 1, true, "commands",
       "Input/output error"},
      {"stream file cannot be created", Op::Open, "/commands.jsonl", 1, How::Error, ENOSPC, 0, kCommands, 3, 1, true,
       "commands", "No space left on device"},
      {"image write fails", Op::Write, "00000002.jpg", 1, How::Short, ENOSPC, 0, 0, 2, 0, true, "cam_front",
       "No space left on device"},
      {"image folder cannot be made", Op::Mkdir, "cam_front", 1, How::Error, ENOSPC, 0, 0, 2, 0, true, "cam_front",
       "No space left on device"},
      {"image close fails", Op::Close, "00000003.jpg", 1, How::Error, EIO, 0, 0, 2, 0, true, "cam_front",
       "Input/output error"},
      {"summary write fails", Op::Write, "episode.json", 1, How::Short, ENOSPC, 0, 0, 3, 1, false, "episode.json",
       "No space left on device"},
      {"event line fails", Op::Write, "events.jsonl", 2, How::Short, ENOSPC, 0, 0, 3, 1, true, "events",
       "No space left on device"},
      {"shadow line fails", Op::Write, "shadow-commands.jsonl", 1, How::Short, ENOSPC, 0, 0, 3, 1, true,
       "shadow-commands", "No space left on device"},
  };
  Warnings warnings;
  for (const auto& c : cases) {
    const fs::path root = teleop::testing::temp_path();
    auto files = std::make_shared<FailingFiles>();
    files->fail(c.op, c.path, c.nth, c.how, c.err);
    Warnings::clear();
    auto rec = open_on(root, files);
    ASSERT_TRUE(rec) << c.name;
    std::uint64_t ticket = 0;
    run_script(*rec, &ticket);
    const fs::path ep = root / "s1" / "episodes" / "ep";
    expect_whole_files(root, c.name);
    // Whoever hands the episode on learns whether its summary is missing.
    ASSERT_NE(ticket, 0u) << c.name;
    EXPECT_TRUE(rec->summary_written(ticket).value_or(false)) << c.name;
    EXPECT_EQ(rec->summary_lost(ticket).value_or(true), !c.summary) << c.name;

    auto snap = rec->snapshot();
    ASSERT_TRUE(snap) << c.name;
    const std::uint64_t rows = kCommands + 2 * kObservations;
    EXPECT_EQ(snap->rows_written, rows - c.commands_lost - c.orphans) << c.name;
    EXPECT_EQ(stream_lines(ep, Stream::Commands), kCommands - c.commands_lost - c.orphans) << c.name;
    EXPECT_EQ(snap->write_errors, c.write_errors) << c.name;
    EXPECT_EQ(snap->dropped.at("commands"), c.commands_lost) << c.name;
    EXPECT_EQ(snap->dropped.at("orphan_rows"), c.orphans) << c.name;
    EXPECT_EQ(image_files(ep), c.images_on_disk) << c.name;
    EXPECT_EQ(snap->dropped.at("images"), kImages - c.images_on_disk) << c.name;
    expect_accounting(ep, snap->counts, snap->dropped, c.name);

    EXPECT_EQ(fs::exists(ep / "episode.json"), c.summary) << c.name;
    if (c.summary) {
      const auto summary = util::json::parse(slurp(ep / "episode.json"));
      ASSERT_TRUE(summary) << c.name;
      const CountMap dropped = counts_in((*summary)["dropped"]);
      EXPECT_EQ(count_of(dropped, "commands"), c.commands_lost) << c.name;
      EXPECT_EQ(count_of(dropped, "orphan_rows"), c.orphans) << c.name;
      // The summary's own numbers say what reached the streams' files.
      for (Stream s : kStreams) {
        EXPECT_EQ(count_of(counts_in((*summary)["counts"]), stream_name(s)),
                  stream_lines(ep, s) + count_of(dropped, stream_name(s)) +
                      (s == Stream::Commands ? c.orphans : 0))
            << c.name << " " << stream_name(s);
      }
    }
    const auto lines = Warnings::take();
    ASSERT_EQ(lines.size(), 1u) << c.name << ": " << (lines.empty() ? "" : lines.front());
    EXPECT_NE(lines[0].find(std::string("writing ") + c.warned + " of episode ep failed: " + c.error_text),
              std::string::npos)
        << c.name << ": " << lines[0];
    fs::remove_all(root);
  }
}

// A stream that cannot even cut its torn line off takes no more rows in that
// episode, and gets one more try at the cut when it is closed.
TEST(SessionWriterDiskFailures, StreamThatCannotBeCutBackStopsForTheEpisode) {
  const fs::path root = teleop::testing::temp_path();
  auto files = std::make_shared<FailingFiles>();
  files->fail(Op::Write, "/commands.jsonl", 2, How::Short);
  files->fail(Op::Truncate, "/commands.jsonl", 1, How::Error, EIO);
  auto rec = open_on(root, files);
  ASSERT_TRUE(rec);
  run_script(*rec);
  expect_whole_files(root, "broken stream");
  const fs::path ep = root / "s1" / "episodes" / "ep";
  const std::uint64_t kept = kRowsPerFlush + (kRowsPerFlush * kCommandLine / 2) / kCommandLine;
  EXPECT_EQ(stream_lines(ep, Stream::Commands), kept);
  auto snap = rec->snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->dropped.at("commands"), kCommands - kept);
  EXPECT_EQ(snap->rows_written, kept + 2 * kObservations);
  const auto summary = util::json::parse(slurp(ep / "episode.json"));
  ASSERT_TRUE(summary);
  EXPECT_EQ((*summary)["dropped"]["commands"], kCommands - kept);
  fs::remove_all(root);
}

// The disk fills mid-episode and space returns: rows lost in between are
// counted, nothing is glued to a torn line, rows after recovery are written,
// the summary says what was lost, and the host hears once per file.
TEST(SessionWriterDiskFailures, RecoversWhenSpaceReturns) {
  Warnings warnings;
  const fs::path root = teleop::testing::temp_path();
  auto files = std::make_shared<FailingFiles>();
  auto rec = open_on(root, files);
  ASSERT_TRUE(rec);
  ASSERT_TRUE(rec->start_episode("t", "ep", std::nullopt, 1.0));
  std::uint32_t offered = 0;
  auto offer = [&](std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) rec->command(fixed_cmd(offered++));
    // Until the writer has dealt with every row: written or counted lost.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < until;) {
      auto s = rec->snapshot();
      ASSERT_TRUE(s);
      if (s->rows_written + s->dropped.at("commands") == offered) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    FAIL() << "the writer never accounted for " << offered << " rows";
  };
  offer(100);
  files->set_space(3 * kCommandLine + kCommandLine / 2);  // three rows and a half, then full
  offer(400);
  auto full = rec->snapshot();
  ASSERT_TRUE(full);
  EXPECT_GT(full->dropped.at("commands"), 0u);
  EXPECT_EQ(full->write_errors, full->dropped.at("commands"));  // the event line went before the disk filled
  files->set_space(std::nullopt);
  offer(300);
  rec->end_episode(std::nullopt, 2.0);
  rec->close(3.0);

  expect_whole_files(root, "recovery");
  const fs::path ep = root / "s1" / "episodes" / "ep";
  const auto lines = file_lines(ep / "commands.jsonl");
  auto snap = rec->snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(lines.size(), snap->rows_written);
  EXPECT_EQ(lines.size() + snap->dropped.at("commands"), 800u);
  EXPECT_EQ(snap->dropped.at("commands"), full->dropped.at("commands"));  // nothing lost after recovery
  // The statistics record the host already receives carries the losses.
  const util::json::Map stats = SessionRecorder::stats(*snap, 5.0);
  EXPECT_EQ(stats["rowsDropped"], snap->dropped.at("commands"));
  EXPECT_EQ(stats["writeErrors"], snap->dropped.at("commands"));
  EXPECT_EQ(stats["rowsWritten"], lines.size());
  // The rows after recovery are all there, in order, after the last whole
  // row from before.
  ASSERT_GE(lines.size(), 300u);
  for (std::uint32_t i = 0; i < 300; ++i) EXPECT_EQ(lines[lines.size() - 300 + i], line_of(fixed_cmd(500 + i)));
  const auto summary = util::json::parse(slurp(ep / "episode.json"));
  ASSERT_TRUE(summary);
  EXPECT_EQ((*summary)["counts"]["commands"], 800);
  EXPECT_EQ((*summary)["dropped"]["commands"], 800 - lines.size());

  const auto warned = Warnings::take();
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("writing commands of episode ep failed: No space left on device"), std::string::npos)
      << warned[0];
  fs::remove_all(root);
}

// Every file operation of one scripted episode fails in turn (outright, or
// as a write that stops half-way): no crash, no torn line, no cut image, and
// what was offered equals what is on disk plus what was reported lost.
// TELEOP_FULL_SWEEP=1 fails every call; by default every write and a sample
// of the other calls.
TEST(SessionWriterDiskFailures, SweepFailingEveryFileOperation) {
  std::uint64_t total = 0;
  std::uint64_t writes = 0;
  {
    const fs::path root = teleop::testing::temp_path();
    auto files = std::make_shared<FailingFiles>();
    auto rec = open_on(root, files);
    ASSERT_TRUE(rec);
    run_script(*rec);
    total = files->calls();
    writes = files->calls(Op::Write);
    fs::remove_all(root);
  }
  ASSERT_GT(total, 50u);
  ASSERT_GT(writes, 10u);
  const char* full = std::getenv("TELEOP_FULL_SWEEP");
  const bool every = full != nullptr && std::string(full) == "1";
  struct Run {
    Op op;
    std::uint64_t n;
    How how;
  };
  std::vector<Run> runs;
  for (How how : {How::Error, How::Short}) {
    for (std::uint64_t n = 1; n <= total + 1; ++n) {
      if (every || n <= 8 || n + 8 > total || n % 9 == 0) runs.push_back({Op::Any, n, how});
    }
    if (!every) {
      for (std::uint64_t n = 1; n <= writes; ++n) runs.push_back({Op::Write, n, how});
    }
  }
  for (const Run& run : runs) {
    const std::string context = std::string(run.how == How::Short ? "short " : "failed ") +
                                (run.op == Op::Write ? "write " : "call ") + std::to_string(run.n);
    const fs::path root = teleop::testing::temp_path();
    auto files = std::make_shared<FailingFiles>();
    files->fail(run.op, "", run.n, run.how);
    auto rec = open_on(root, files);
    if (!rec) {
      // Only the manifest can stop a session from opening; none is left half-written.
      EXPECT_FALSE(fs::exists(root / "s1" / "manifest.json")) << context;
      fs::remove_all(root);
      continue;
    }
    std::uint64_t ticket = 0;
    run_script(*rec, &ticket);
    expect_whole_files(root, context);
    const fs::path ep = root / "s1" / "episodes" / "ep";
    EXPECT_EQ(rec->summary_lost(ticket).value_or(true), !fs::exists(ep / "episode.json")) << context;
    auto snap = rec->snapshot();
    ASSERT_TRUE(snap) << context;
    std::uint64_t on_disk = 0;
    for (Stream s : kStreams) on_disk += stream_lines(ep, s);
    EXPECT_EQ(snap->rows_written, on_disk) << context;
    expect_accounting(ep, snap->counts, snap->dropped, context);
    if (fs::exists(ep / "episode.json")) {
      const auto summary = util::json::parse(slurp(ep / "episode.json"));
      ASSERT_TRUE(summary) << context;
      CountMap dropped = counts_in((*summary)["dropped"]);
      // Images may still be waiting when the summary is written; rows never are.
      dropped["images"] = snap->dropped.at("images");
      expect_accounting(ep, counts_in((*summary)["counts"]), dropped, context);
    }
    fs::remove_all(root);
  }
}

// ---- A real, small file system ---------------------------------------------

namespace {

// A 256 KiB tmpfs mounted for one test; mounting needs root and a system that
// allows it (CI runs as root), so `mounted` may be false, and `why` is the
// skip's message: what the README promises to a user who is not root.
struct SmallTmpfs {
  fs::path dir = teleop::testing::temp_path();
  bool mounted = false;
  std::string why;
  SmallTmpfs() {
    fs::create_directories(dir);
    mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k") == 0;
    if (mounted) return;
    const int error = errno;
    why = "the full-disk test mounts a 256 KiB tmpfs, which needs root";
    why += ::geteuid() != 0 ? std::string(": run the tests as root to include it")
                            : std::string(" and a system that lets root mount (mount: ") + std::strerror(error) + ")";
  }
  ~SmallTmpfs() {
    if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
    fs::remove_all(dir);
  }
};

// Offers command rows `from`..`from + n - 1` (with an image every 20 rows
// when asked), pausing while the queues are deep so nothing is refused, then
// waits until the writer has either written or counted every row offered.
void feed(SessionRecorder& rec, std::uint32_t from, std::uint32_t n, bool images) {
  for (std::uint32_t i = from; i < from + n; ++i) {
    rec.command(fixed_cmd(i));
    if (images && i % 20 == 0) rec.image("front", i, kBigJpeg);
    for (int w = 0; w < 2000; ++w) {
      auto s = rec.snapshot();
      if (!s || (s->row_queue_depth < 1000 && s->image_queue_depth < 32)) break;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       std::chrono::steady_clock::now() < until;) {
    auto s = rec.snapshot();
    ASSERT_TRUE(s);
    if (s->rows_written + s->dropped.at("commands") == from + n) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  FAIL() << "the writer never accounted for " << from + n << " rows";
}

// A recorder on the tmpfs with the episode "ep" open.
std::optional<SessionRecorder> recording_on(const SmallTmpfs& disk) {
  RecorderCfg cfg;
  cfg.root = disk.dir;
  auto rec = SessionRecorder::open(cfg, descriptor(), SafetyConfig{}, "s1", 1000.0);
  EXPECT_TRUE(rec) << rec.error().message;
  if (!rec || !rec->start_episode("t", "ep", std::nullopt, 1.0)) return std::nullopt;
  return std::optional<SessionRecorder>(std::move(*rec));
}

struct DiskReport {
  std::uint64_t lines = 0, rows_written = 0, write_errors = 0, lost = 0, images = 0, image_losses = 0;
  bool summary = false;
};

// Whole files, and the counters agree with the disk.
DiskReport check_disk(const fs::path& root, const SessionRecorder& rec, std::uint64_t offered) {
  DiskReport r;
  expect_whole_files(root, "tmpfs");
  const fs::path ep = root / "s1" / "episodes" / "ep";
  auto snap = rec.snapshot();
  EXPECT_TRUE(snap);
  if (!snap) return r;
  r.lines = stream_lines(ep, Stream::Commands);
  r.rows_written = snap->rows_written;
  r.write_errors = snap->write_errors;
  r.lost = snap->dropped.at("commands");
  r.images = image_files(ep);
  r.image_losses = snap->dropped.at("images");
  EXPECT_EQ(snap->counts.at("commands"), offered);
  EXPECT_EQ(r.rows_written, r.lines);
  EXPECT_EQ(r.lines + r.lost, offered);
  EXPECT_EQ(r.images + r.image_losses, snap->counts.at("images"));
  r.summary = fs::exists(ep / "episode.json");
  if (r.summary) {
    const auto summary = util::json::parse(slurp(ep / "episode.json"));
    EXPECT_TRUE(summary);
    if (summary) {
      EXPECT_EQ((*summary)["counts"]["commands"], offered);
      EXPECT_EQ((*summary)["dropped"]["commands"], r.lost);
    }
  }
  return r;
}

std::ostream& operator<<(std::ostream& o, const DiskReport& r) {
  return o << r.lines << " lines on disk, " << r.rows_written << " rows written, " << r.lost << " rows lost, "
           << r.write_errors << " write errors, " << r.images << " images on disk, " << r.image_losses
           << " images lost, summary " << (r.summary ? "written" : "absent");
}

}  // namespace

// 6000 command rows (and an image every 20) onto a 256 KiB file system that
// fills up; then again with 128 KiB taken by another file that is deleted
// once the disk is full, and 500 rows more (without images, so they fit).
TEST(SessionWriterTmpfs, FullDiskLosesNothingSilently) {
  {
    SmallTmpfs disk;
    if (!disk.mounted) GTEST_SKIP() << disk.why;
    auto rec = recording_on(disk);
    ASSERT_TRUE(rec);
    feed(*rec, 0, 6000, true);
    rec->end_episode(std::nullopt, 2.0);
    rec->close(3.0);
    const DiskReport r = check_disk(disk.dir, *rec, 6000);
    EXPECT_GT(r.lost, 0u) << "the disk never filled";
    std::cout << "full disk: " << r << "\n";
  }
  {
    SmallTmpfs disk;
    if (!disk.mounted) GTEST_SKIP() << disk.why;
    { std::ofstream(disk.dir / "filler") << std::string(128 * 1024, 'f'); }
    auto rec = recording_on(disk);
    ASSERT_TRUE(rec);
    feed(*rec, 0, 6000, true);
    const auto full = rec->snapshot();
    ASSERT_TRUE(full);
    fs::remove(disk.dir / "filler");
    feed(*rec, 6000, 500, false);
    rec->end_episode(std::nullopt, 2.0);
    rec->close(3.0);
    const DiskReport r = check_disk(disk.dir, *rec, 6500);
    EXPECT_TRUE(r.summary);
    // Everything after the space came back reached the disk, in order.
    EXPECT_EQ(r.lost, full->dropped.at("commands"));
    const auto lines = file_lines(disk.dir / "s1" / "episodes" / "ep" / "commands.jsonl");
    ASSERT_GE(lines.size(), 500u);
    for (std::uint32_t i = 0; i < 500; ++i) EXPECT_EQ(lines[lines.size() - 500 + i], line_of(fixed_cmd(6000 + i)));
    std::cout << "space freed part-way: " << r << "\n";
  }
}
