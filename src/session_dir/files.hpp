#pragma once
// File work of the session directory writer: durable whole-file writes,
// folder syncs, buffered append/truncate files for the writer thread, and the
// names the directory is made of (session ids, episode ids, path components).
//
// Files are created with mode 0666 and folders with 0777, both as reduced by
// the process's file-creation mask.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace teleop::recorder {

// A file-system failure, or a name refused as a path component. `message` is
// the text callers show (the operating system's text for OS errors).
struct IoError {
  std::error_code code;
  std::string message;
  // True for a lock found broken ("recorder queue poisoned"): an internal
  // failure rather than a file-system one.
  bool internal = false;

  static IoError from_errno(int err);
  static IoError other(std::errc code, std::string message);
  friend bool operator==(const IoError&, const IoError&) = default;
};

template <class T>
using IoResult = std::expected<T, IoError>;

// Whether `name` may stand as one component of a path under the session
// root. Ids and camera labels can come from the network, so anything that
// could leave its folder or confuse the file system is refused: empty, ".",
// "..", longer than 255 bytes, or holding '/', '\', NUL or a control
// character (C0, DEL, or a UTF-8 encoded C1).
bool is_safe_path_component(std::string_view name);
// The error an unsafe component gives (EINVAL, naming the component).
IoError unsafe_component(std::string_view what, std::string_view name);

// Creates `dir` and every missing parent (mode 0777); an existing folder is
// no failure. Returns the OS error of the step that failed.
IoResult<void> create_dirs(const std::filesystem::path& dir);

// Creates or truncates `path` (mode 0666), writes every byte (a write
// interrupted by a signal is retried; one that accepts nothing fails with
// "failed to write whole buffer"), syncs the data with the platform's
// strongest flush, and closes it. The first failure is returned; a partly
// written file is left as it is.
IoResult<void> write_file_synced(const std::filesystem::path& path, std::string_view bytes);

// Opens a folder, syncs it the same way and closes it; every failure is
// ignored.
void sync_dir(const std::filesystem::path& dir);

// Writes all of `bytes` to an open descriptor, retrying EINTR.
IoResult<void> write_all(int fd, std::string_view bytes);
// fsync, or the device-cache flush where the platform offers one.
bool full_sync(int fd);

// A file behind an 8 KiB write buffer, for the writer thread. Lines reach the
// file when the buffer fills, on flush(), or when it is closed.
class BufferedFile {
 public:
  static constexpr std::size_t kBufferBytes = 8 * 1024;
  enum class Mode { Append, Truncate };

  BufferedFile() = default;
  BufferedFile(BufferedFile&& o) noexcept;
  BufferedFile& operator=(BufferedFile&& o) noexcept;
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;
  ~BufferedFile();  // flushes and closes, ignoring failures; no sync

  static IoResult<BufferedFile> open(const std::filesystem::path& path, Mode mode);

  bool is_open() const { return fd_ >= 0; }
  // `line` and a line feed into the buffer; false when a flush this caused
  // failed (the buffered bytes are then given up, so one bad disk moment does
  // not make every later line fail too).
  bool write_line(std::string_view line);
  bool flush();
  // Flushes, syncs and closes, ignoring every failure.
  void sync_and_close();

 private:
  int fd_ = -1;
  std::string buf_;
};

// "YYYYMMDD-HHMMSS" in UTC for wall-clock seconds since the Unix epoch; the
// fraction is dropped and a negative or NaN instant counts as 0.
std::string session_id_from_time(double unix_seconds);

// 8 lower-case hex digits: 64-bit FNV-1a over the session id's bytes, the
// ordinal (8 bytes little-endian) and the start time's IEEE bits (8 bytes
// little-endian), high half XOR low half.
std::string mint_episode_id(std::string_view session_id, std::uint64_t ordinal, double start_time);

// The file name of a camera frame: the id in decimal, at least 8 digits,
// then ".jpg" (42 -> "00000042.jpg").
std::string frame_file_name(std::uint32_t frame_id);

}  // namespace teleop::recorder
