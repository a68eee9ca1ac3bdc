/*
 * Checks the session-directory helpers: the id and file-name formatters, the path-component
 * filter, the synced whole-file writer, directory creation and syncing, and the line-buffered
 * file. The formatters are pinned to fixed expected strings, so any change in how ids are formed
 * fails here first. Each file test works inside a directory from temp_dir, reads results back with
 * slurp, and removes the directory at the end.
 */
#include "session_dir/files.hpp"

#include "temp_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

using teleop::session_dir::BufferedFile;
using teleop::session_dir::create_dirs;
using teleop::session_dir::frame_file_name;
using teleop::session_dir::is_safe_path_component;
using teleop::session_dir::mint_episode_id;
using teleop::session_dir::session_id_from_time;
using teleop::session_dir::sync_dir;
using teleop::session_dir::write_file_synced;

namespace fs = std::filesystem;
using namespace teleop::session_dir;

namespace {

// Creates the directory before returning it, so a test can write into it at once.
// create_directories reports no error when the path already exists.
fs::path temp_dir() {
  fs::path p = teleop::testing::temp_path();
  fs::create_directories(p);
  return p;
}
using teleop::testing::slurp;

}  // namespace

TEST(RecorderIds, EpisodeIdVectors) {
  // The two calls differ only in the second argument, so that argument must change the minted id.
  EXPECT_EQ(mint_episode_id("20250101-120000", 1, 1735732800.0), "889fced0");
  EXPECT_EQ(mint_episode_id("20250101-120000", 2, 1735732800.0), "dcf835df");
  // Every input takes part.
  EXPECT_NE(mint_episode_id("20250101-120001", 1, 1735732800.0), "889fced0");
  // A half-second change in the time must also change the id, so the fraction takes part in
  // minting and is not cut off first.
  EXPECT_NE(mint_episode_id("20250101-120000", 1, 1735732800.5), "889fced0");
}

TEST(RecorderIds, SessionIdFromTime) {
  struct Case {
    double t;
    const char* id;
  } cases[] = {
      {1735732800.5, "20250101-120000"},
      {0.0, "19700101-000000"},
      {-5.0, "19700101-000000"},
      {std::nan(""), "19700101-000000"},
      {951782400.0, "20000229-000000"},     // leap day
      {4102444799.999, "20991231-235959"},  // fraction dropped, not rounded
  };
  // The time is streamed with each failure to name the failing case. Negative, zero and NaN times
  // all map to the epoch. The fraction is cut rather than rounded, so 4102444799.999 stays at
  // second 59.
  for (const auto& c : cases) EXPECT_EQ(session_id_from_time(c.t), c.id) << c.t;
}

TEST(RecorderIds, FrameFileName) {
  EXPECT_EQ(frame_file_name(42), "00000042.jpg");
  EXPECT_EQ(frame_file_name(0), "00000000.jpg");
  // Eight digits is a minimum width, not a limit: the largest 32-bit frame number prints all ten
  // of its digits.
  EXPECT_EQ(frame_file_name(4294967295u), "4294967295.jpg");
}

TEST(RecorderIds, PathComponentSafety) {
  const std::string refused[] = {
      "", ".", "..", "a/b", "/abs", "a\\b", std::string("a\0b", 3), "a\nb", "tab\there", "del\x7f",
      "c1\xC2\x85", std::string(256, 'x'),
  };
  for (const auto& s : refused) EXPECT_FALSE(is_safe_path_component(s)) << s;
  const std::string accepted[] = {"20250101-120000", "889fced0", "front", "...", "a.b", "caméra", std::string(255, 'x')};
  // The accepted cases mark the exact limits: three dots is a plain name, non-ASCII bytes pass,
  // and 255 bytes is accepted where 256 was refused.
  for (const auto& s : accepted) EXPECT_TRUE(is_safe_path_component(s)) << s;
}

TEST(RecorderFiles, WriteFileSyncedCreatesAndTruncates) {
  const fs::path dir = temp_dir();
  const fs::path f = dir / "m.json";
  // The second, shorter write must replace the file rather than overwrite its start, which would
  // leave the tail of the first content behind.
  ASSERT_TRUE(write_file_synced(f, "a longer first content"));
  ASSERT_TRUE(write_file_synced(f, "short"));
  EXPECT_EQ(slurp(f), "short");
  ASSERT_TRUE(write_file_synced(f, ""));
  EXPECT_EQ(slurp(f), "");

  // The umask can only be read by setting it, so it is set to 0 and then restored at once. The
  // file must then have mode 0666 minus the mask, for example 0644 under a mask of 022.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
  fs::remove_all(dir);
}

TEST(RecorderFiles, FailuresCarryTheOsError) {
  const fs::path dir = temp_dir();
  // The parent directory does not exist, so the open fails with ENOENT. The error must carry both
  // that code and the matching text.
  auto r = write_file_synced(dir / "missing" / "m.json", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, std::error_code(ENOENT, std::generic_category()));
  EXPECT_EQ(r.error().message, std::generic_category().message(ENOENT));

  ASSERT_TRUE(write_file_synced(dir / "plain", "x"));
  // A directory cannot be created below a regular file. This is expected to be an OS failure, not
  // one flagged as internal.
  auto d = create_dirs(dir / "plain" / "below");
  ASSERT_FALSE(d);
  EXPECT_FALSE(d.error().internal);

  sync_dir(dir / "nowhere");  // ignored
  fs::remove_all(dir);
}

TEST(RecorderFiles, BufferedFileHoldsLinesUntilFlushed) {
  const fs::path dir = temp_dir();
  auto f = BufferedFile::open(dir / "s.jsonl", BufferedFile::Mode::Truncate);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write_line("{\"a\":1}"));
  // The short line is still held in memory, so nothing has reached the file yet.
  EXPECT_EQ(slurp(dir / "s.jsonl"), "");
  // A line longer than the buffer goes straight through, after what was held.
  const std::string big(BufferedFile::kBufferBytes + 10, 'x');
  ASSERT_TRUE(f->write_line(big));
  // The held line is written first, so lines keep their order around the oversized one.
  EXPECT_EQ(slurp(dir / "s.jsonl"), "{\"a\":1}\n" + big + "\n");
  ASSERT_TRUE(f->write_line("tail"));
  // Closing writes out the held tail line before the file is closed.
  f->sync_and_close();
  EXPECT_FALSE(f->is_open());
  EXPECT_EQ(slurp(dir / "s.jsonl"), "{\"a\":1}\n" + big + "\ntail\n");

  // Append mode reopens the same file and keeps its content. flush pushes the held line out
  // without closing the file.
  auto g = BufferedFile::open(dir / "s.jsonl", BufferedFile::Mode::Append);
  ASSERT_TRUE(g);
  ASSERT_TRUE(g->write_line("more"));
  ASSERT_TRUE(g->flush());
  EXPECT_EQ(slurp(dir / "s.jsonl"), "{\"a\":1}\n" + big + "\ntail\nmore\n");
  fs::remove_all(dir);
}
