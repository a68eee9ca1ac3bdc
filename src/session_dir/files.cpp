#include "session_dir/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "util/numeric.hpp"
#include "util/text.hpp"

namespace teleop::recorder {

IoError IoError::from_errno(int err) {
  return IoError{std::error_code(err, std::generic_category()), std::generic_category().message(err), false};
}

IoError IoError::other(std::errc code, std::string message) {
  return IoError{std::make_error_code(code), std::move(message), false};
}

bool is_safe_path_component(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < name.size()) {
      const auto n = static_cast<unsigned char>(name[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return false;
    }
  }
  return true;
}

IoError unsafe_component(std::string_view what, std::string_view name) {
  std::string shown = name.size() > 64 ? std::string(name.substr(0, 64)) + "..." : std::string(name);
  return IoError::other(std::errc::invalid_argument,
                        std::string(what) + " " + util::quoted(shown) + " cannot be used as a folder name");
}

IoResult<void> create_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(IoError{ec, ec.message(), false});
  return {};
}

IoResult<void> write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return std::unexpected(IoError::other(std::errc::io_error, "failed to write whole buffer"));
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

bool full_sync(int fd) {
#ifdef F_FULLFSYNC
  if (::fcntl(fd, F_FULLFSYNC) == 0) return true;
#endif
  return ::fsync(fd) == 0;
}

IoResult<void> write_file_synced(const std::filesystem::path& path, std::string_view bytes) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  IoResult<void> result = write_all(fd, bytes);
  if (result && !full_sync(fd)) result = std::unexpected(IoError::from_errno(errno));
  // A close failure after a successful sync loses nothing.
  ::close(fd);
  return result;
}

void sync_dir(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)full_sync(fd);
  ::close(fd);
}

BufferedFile::BufferedFile(BufferedFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)) {}

BufferedFile& BufferedFile::operator=(BufferedFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) {
      (void)flush();
      ::close(fd_);
    }
    fd_ = std::exchange(o.fd_, -1);
    buf_ = std::move(o.buf_);
  }
  return *this;
}

BufferedFile::~BufferedFile() {
  if (fd_ >= 0) {
    (void)flush();
    ::close(fd_);
  }
}

IoResult<BufferedFile> BufferedFile::open(const std::filesystem::path& path, Mode mode) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == Mode::Append ? O_APPEND : O_TRUNC);
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  BufferedFile f;
  f.fd_ = fd;
  f.buf_.reserve(kBufferBytes);
  return f;
}

bool BufferedFile::write_line(std::string_view line) {
  if (fd_ < 0) return false;
  bool ok = true;
  if (buf_.size() + line.size() + 1 > kBufferBytes) ok = flush();
  if (line.size() + 1 > kBufferBytes) {
    // Too long to buffer: straight to the file (the buffer is empty now).
    if (!write_all(fd_, line)) return false;
    return write_all(fd_, "\n").has_value() && ok;
  }
  buf_.append(line);
  buf_ += '\n';
  return ok;
}

bool BufferedFile::flush() {
  if (fd_ < 0) return false;
  if (buf_.empty()) return true;
  const bool ok = write_all(fd_, buf_).has_value();
  buf_.clear();
  return ok;
}

void BufferedFile::sync_and_close() {
  if (fd_ < 0) return;
  (void)flush();
  (void)full_sync(fd_);
  ::close(fd_);
  fd_ = -1;
  buf_.clear();
}

std::string session_id_from_time(double unix_seconds) {
  const std::int64_t secs = unix_seconds > 0.0 ? util::saturating_cast<std::int64_t>(unix_seconds) : 0;
  std::int64_t days = secs / 86400;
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
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto feed = [&h](unsigned char c) { h = (h ^ c) * 0x100000001b3ull; };
  for (unsigned char c : session_id) feed(c);
  for (int i = 0; i < 8; ++i) feed(static_cast<unsigned char>(ordinal >> (8 * i)));
  std::uint64_t bits;
  std::memcpy(&bits, &start_time, sizeof bits);
  for (int i = 0; i < 8; ++i) feed(static_cast<unsigned char>(bits >> (8 * i)));
  return util::hex8(static_cast<std::uint32_t>((h >> 32) ^ (h & 0xFFFFFFFFull)));
}

std::string frame_file_name(std::uint32_t frame_id) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%08u.jpg", static_cast<unsigned>(frame_id));
  return buf;
}

}  // namespace teleop::recorder
