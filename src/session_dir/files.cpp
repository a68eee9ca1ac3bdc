/*
 * Provides the disk layer for a session folder: name checks, a FileOps indirection over the POSIX
 * calls, whole-file writes that are synced or removed, and a line-buffered appender. Helpers
 * taking a FileOps route every call through it; the overloads without one use system_file_ops().
 * BufferedFile gathers lines in memory, writes them in batches, tracks in good_len_ how many bytes
 * of whole lines the file holds, and cuts a torn tail back to that length after a failed write. It
 * also builds the text ids for sessions, episodes and frame files.
 */
#include "session_dir/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "util/numeric.hpp"
#include "util/text.hpp"

namespace teleop::session_dir {

IoError IoError::from_errno(int err) {
  return IoError{std::error_code(err, std::generic_category()), std::generic_category().message(err), false};
}

IoError IoError::other(std::errc code, std::string message) {
  return IoError{std::make_error_code(code), std::move(message), false};
}

bool is_safe_path_component(std::string_view name) {
  // Rejected outright: empty names, names over 255 bytes, and the two names that mean the folder
  // itself or its parent.
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < name.size()) {
      // Other bytes from 0x80 up pass, so ordinary UTF-8 letters are allowed.
      const auto n = static_cast<unsigned char>(name[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return false;
    }
  }
  return true;
}

IoError unsafe_component(std::string_view what, std::string_view name) {
  // Names over 64 bytes are shown as their first 64 bytes plus "...", keeping the message short.
  std::string shown = name.size() > 64 ? std::string(name.substr(0, 64)) + "..." : std::string(name);
  return IoError::other(std::errc::invalid_argument,
                        std::string(what) + " " + util::quoted(shown) + " cannot be used as a folder name");
}

int FileOps::open(const char* path, int flags, unsigned mode) { return ::open(path, flags, static_cast<mode_t>(mode)); }
long FileOps::write(int fd, const char* data, std::size_t size) { return ::write(fd, data, size); }
int FileOps::sync(int fd) {
#ifdef F_FULLFSYNC
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd);
}
int FileOps::truncate(int fd, std::int64_t length) { return ::ftruncate(fd, static_cast<off_t>(length)); }
int FileOps::close(int fd) { return ::close(fd); }
int FileOps::unlink(const char* path) { return ::unlink(path); }
int FileOps::mkdir(const char* path, unsigned mode) { return ::mkdir(path, static_cast<mode_t>(mode)); }

FileOps& system_file_ops() {
  // Never destroyed: function-local statics die at exit in the reverse order
  // of their making, and this one is made at the first recording, after the
  // handles a host may keep until exit (a static handle, an interpreter's
  // last collection); closing their recordings then went through a dead
  // object.
  static FileOps* const ops = new FileOps;
  return *ops;
}

int open_file(FileOps& ops, const std::filesystem::path& path, int flags) {
  int fd;
  do {
    fd = ops.open(path.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

IoResult<void> create_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(IoError{ec, ec.message(), false});
  return {};
}

IoResult<void> create_dirs(FileOps& ops, const std::filesystem::path& dir) {
  // For a/b/c where only a exists: mkdir fails with ENOENT, the call recurses to create a/b, then
  // tries a/b/c again.
  if (ops.mkdir(dir.c_str(), 0777) == 0) return {};
  const int err = errno;
  if (err == EEXIST) {
    std::error_code ec;
    // An existing name counts as success only if it is a directory; a plain file there gives
    // ENOTDIR.
    if (std::filesystem::is_directory(dir, ec)) return {};
    return std::unexpected(IoError::from_errno(ENOTDIR));
  }
  const auto parent = dir.parent_path();
  // Any error other than a missing parent is final, and so is a path with no shorter parent left,
  // which ends the recursion at the root.
  if (err != ENOENT || parent.empty() || parent == dir) return std::unexpected(IoError::from_errno(err));
  if (auto r = create_dirs(ops, parent); !r) return r;
  // EEXIST on the retry is accepted, since another creator may have made the folder in between.
  if (ops.mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST) return {};
  return std::unexpected(IoError::from_errno(errno));
}

IoResult<void> write_all(int fd, std::string_view bytes) { return write_all(system_file_ops(), fd, bytes); }

IoResult<void> write_all(FileOps& ops, int fd, std::string_view bytes, std::size_t* written) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  IoResult<void> result;
  while (left > 0) {
    const long n = ops.write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = std::unexpected(IoError::from_errno(errno));
      break;
    }
    if (n == 0) {
      result = std::unexpected(IoError::other(std::errc::io_error, "failed to write whole buffer"));
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Set even on failure, so a caller learns how much of the buffer reached the file.
  if (written != nullptr) *written = bytes.size() - left;
  return result;
}

bool full_sync(int fd) { return system_file_ops().sync(fd) == 0; }

IoResult<void> write_file_synced(const std::filesystem::path& path, std::string_view bytes) {
  return write_file_synced(system_file_ops(), path, bytes);
}

IoResult<void> write_file_synced(FileOps& ops, const std::filesystem::path& path, std::string_view bytes) {
  // O_TRUNC drops earlier content, so the file ends up holding exactly these bytes or, after a
  // failure, is removed.
  const int fd = open_file(ops, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  IoResult<void> result = write_all(ops, fd, bytes);
  if (result && ops.sync(fd) != 0) result = std::unexpected(IoError::from_errno(errno));
  // A close failure after a successful sync loses nothing.
  ops.close(fd);
  // A half-written summary or manifest reads as a complete but wrong one;
  // no file says plainly that it is missing.
  if (!result) (void)ops.unlink(path.c_str());
  return result;
}

void sync_dir(const std::filesystem::path& dir) { sync_dir(system_file_ops(), dir); }

void sync_dir(FileOps& ops, const std::filesystem::path& dir) {
  // Best effort: a folder that cannot be opened or synced is left as is. Syncing the folder makes
  // the entries of files just created in it durable.
  const int fd = ops.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return;
  (void)ops.sync(fd);
  ops.close(fd);
}

void BufferedFile::Outcome::merge(Outcome&& o) {
  written += o.written;
  lost += o.lost;
  if (!error && o.error) error = std::move(o.error);
}

// The source is left with fd -1 and no pending lines, so its destructor neither flushes nor
// closes.
BufferedFile::BufferedFile(BufferedFile&& o) noexcept
    : ops_(o.ops_),
      fd_(std::exchange(o.fd_, -1)),
      buf_(std::move(o.buf_)),
      pending_(std::exchange(o.pending_, 0)),
      good_len_(o.good_len_),
      broken_(o.broken_) {}

BufferedFile& BufferedFile::operator=(BufferedFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) {
      (void)flush();
      ops_->close(fd_);
    }
    ops_ = o.ops_;
    fd_ = std::exchange(o.fd_, -1);
    buf_ = std::move(o.buf_);
    pending_ = std::exchange(o.pending_, 0);
    good_len_ = o.good_len_;
    broken_ = o.broken_;
  }
  return *this;
}

BufferedFile::~BufferedFile() {
  if (fd_ >= 0) {
    (void)flush();
    ops_->close(fd_);
  }
}

IoResult<BufferedFile> BufferedFile::open(const std::filesystem::path& path, Mode mode, FileOps& ops) {
  // Appending in both modes: after a torn tail is cut off, the next write
  // must land at the new end, not at the old offset behind a hole of zeros.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_APPEND | (mode == Mode::Truncate ? O_TRUNC : 0);
  const int fd = open_file(ops, path, flags);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  BufferedFile f;
  f.ops_ = &ops;
  f.fd_ = fd;
  if (mode == Mode::Append) {
    struct stat st {};
    // The current size marks where whole lines end, so a later cut never reaches into data already
    // in the file.
    if (::fstat(fd, &st) == 0) f.good_len_ = static_cast<std::uint64_t>(st.st_size);
  }
  f.buf_.reserve(kBufferBytes);
  return f;
}

namespace {

IoError closed_file() { return IoError::other(std::errc::bad_file_descriptor, "file closed after a failed write"); }

}  // namespace

BufferedFile::Outcome BufferedFile::write_line(std::string_view line) {
  Outcome out;
  // Flushing first keeps each write at most one buffer long unless one line alone exceeds it: with
  // a 100-byte buffer holding 97 bytes, a 5-byte line (6 with its newline) sends the 97 out before
  // it is added.
  if (!buf_.empty() && buf_.size() + line.size() + 1 > kBufferBytes) out = flush();
  // A closed or broken file takes nothing: the line counts as lost with a closed-file error,
  // unless the flush above already set an error.
  if (fd_ < 0 || broken_) {
    ++out.lost;
    if (!out.error) out.error = closed_file();
    return out;
  }
  buf_.append(line);
  buf_ += '\n';
  ++pending_;
  if (buf_.size() > kBufferBytes) {
    // Longer than the buffer: straight through, and the buffer does not keep
    // the room it took.
    out.merge(flush());
    // Capacity up to twice the buffer is kept for reuse; beyond that the string is replaced by a
    // fresh one with the normal reservation.
    if (buf_.capacity() > 2 * kBufferBytes) {
      std::string().swap(buf_);
      buf_.reserve(kBufferBytes);
    }
  }
  return out;
}

BufferedFile::Outcome BufferedFile::flush() {
  Outcome out;
  if (pending_ == 0) return out;
  if (fd_ < 0 || broken_) {
    out.lost = std::exchange(pending_, 0);
    out.error = closed_file();
    buf_.clear();
    return out;
  }
  std::size_t reached = 0;
  auto r = write_all(*ops_, fd_, buf_, &reached);
  if (r) {
    good_len_ += buf_.size();
    out.written = pending_;
  } else {
    // The complete lines that reached the file stay; a torn tail is cut off
    // before anything else is appended, or it would glue to the next line.
    std::size_t keep = 0;
    if (reached > 0) {
      // With buffer "ab\ncd\nef\n" and 7 bytes reached, the last newline before byte 7 is at 5, so
      // keep is 6: two lines written, one lost, and the file is cut back past the stray "e".
      const auto nl = buf_.rfind('\n', reached - 1);
      if (nl != std::string::npos) keep = nl + 1;
    }
    out.written = static_cast<std::uint64_t>(std::count(buf_.begin(), buf_.begin() + static_cast<long>(keep), '\n'));
    out.lost = pending_ - out.written;
    out.error = std::move(r.error());
    good_len_ += keep;
    // The cut happens only when part of a line landed; if it fails, the file is marked broken and
    // every later line is lost until recover() succeeds.
    if (reached > keep && ops_->truncate(fd_, static_cast<std::int64_t>(good_len_)) != 0) broken_ = true;
  }
  buf_.clear();
  pending_ = 0;
  return out;
}

BufferedFile::Outcome BufferedFile::close_synced() {
  Outcome out = flush();
  // One more try at cutting a torn tail off: the failure that left it may
  // have passed, and a reader should meet whole lines only.
  if (broken_) (void)recover();
  if (fd_ >= 0) {
    // A sync failure is reported only when the flush had none, so the caller sees the first
    // failure.
    if (ops_->sync(fd_) != 0 && !out.error) out.error = IoError::from_errno(errno);
    ops_->close(fd_);
    fd_ = -1;
  }
  buf_.clear();
  return out;
}

void BufferedFile::sync_and_close() { (void)close_synced(); }

bool BufferedFile::recover() {
  if (fd_ < 0) return false;
  if (!broken_) return true;
  // Cutting back to good_len_ drops whatever partial line lies past the last whole one; a closed
  // file cannot be recovered.
  if (ops_->truncate(fd_, static_cast<std::int64_t>(good_len_)) != 0) return false;
  broken_ = false;
  return true;
}

std::string session_id_from_time(double unix_seconds) {
  // Negative and NaN times both fail the comparison and give 0.
  const std::int64_t secs = unix_seconds > 0.0 ? util::saturating_cast<std::int64_t>(unix_seconds) : 0;
  std::int64_t days = secs / 86400;
  // rem is the seconds into the day: 3725 gives hours 1, minutes 2, seconds 5, printed as 010205
  // after the date.
  const std::int64_t rem = secs % 86400;
  // Days since 1970-01-01 to a proleptic Gregorian civil date.
  days += 719468;
  const std::int64_t era = days / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t year = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld%02lld%02lld-%02lld%02lld%02lld", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(rem / 3600),
                static_cast<long long>(rem / 60 % 60), static_cast<long long>(rem % 60));
  return buf;
}

std::string mint_episode_id(std::string_view session_id, std::uint64_t ordinal, double start_time) {
  // Each byte is xored into h and h is then multiplied by a constant; the session id, the
  // ordinal's eight bytes low first and the raw bits of start_time go in that order, so equal
  // inputs give equal ids while 0.0 and -0.0 differ.
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto feed = [&h](unsigned char c) { h = (h ^ c) * 0x100000001b3ull; };
  for (unsigned char c : session_id) feed(c);
  for (int i = 0; i < 8; ++i) feed(static_cast<unsigned char>(ordinal >> (8 * i)));
  std::uint64_t bits;
  std::memcpy(&bits, &start_time, sizeof bits);
  for (int i = 0; i < 8; ++i) feed(static_cast<unsigned char>(bits >> (8 * i)));
  // Xoring the two 32-bit halves lets every bit of the hash affect the result.
  return util::hex8(static_cast<std::uint32_t>((h >> 32) ^ (h & 0xFFFFFFFFull)));
}

std::string frame_file_name(std::uint32_t frame_id) {
  char buf[24];
  // Zero-padded to eight digits, so frame 42 gives 00000042.jpg; ids past eight digits print in
  // full and still fit the buffer.
  std::snprintf(buf, sizeof buf, "%08u.jpg", static_cast<unsigned>(frame_id));
  return buf;
}

}  // namespace teleop::session_dir
