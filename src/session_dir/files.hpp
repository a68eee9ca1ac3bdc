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
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace teleop::session_dir {

// A file-system failure, or a name refused as a path component. `message` is
// the text callers show (the operating system's text for OS errors).
struct IoError {
  std::error_code code;
  std::string message;
  // True for a lock found broken ("recorder queue poisoned"): an internal
  // failure rather than a file-system one.
  bool internal = false;

  [[nodiscard]] static IoError from_errno(int err);
  [[nodiscard]] static IoError other(std::errc code, std::string message);
  friend bool operator==(const IoError&, const IoError&) = default;
};

template <class T>
using IoResult = std::expected<T, IoError>;

// Whether `name` may stand as one component of a path under the session
// root. Ids and camera labels can come from the network, so anything that
// could leave its folder or confuse the file system is refused: empty, ".",
// "..", longer than 255 bytes, or holding '/', '\', NUL or a control
// character (C0, DEL, or a UTF-8 encoded C1).
[[nodiscard]] bool is_safe_path_component(std::string_view name);
// The error an unsafe component gives (EINVAL, naming the component).
[[nodiscard]] IoError unsafe_component(std::string_view what, std::string_view name);

// The file operations of the session writer, one call each, answering as the
// system call does (-1 with errno set on failure). The writer's files all go
// through one of these so that tests can make the disk fail at any call; the
// default calls the system.
class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual int open(const char* path, int flags, unsigned mode);
  virtual long write(int fd, const char* data, std::size_t size);
  // fsync, or the device-cache flush where the platform offers one.
  virtual int sync(int fd);
  virtual int truncate(int fd, std::int64_t length);
  virtual int close(int fd);
  virtual int unlink(const char* path);
  virtual int mkdir(const char* path, unsigned mode);
};
// The system's operations; stateless, lives as long as the process.
FileOps& system_file_ops();

// Creates `dir` and every missing parent (mode 0777); an existing folder is
// no failure. Returns the OS error of the step that failed.
[[nodiscard]] IoResult<void> create_dirs(const std::filesystem::path& dir);
// The same through `ops`.
[[nodiscard]] IoResult<void> create_dirs(FileOps& ops, const std::filesystem::path& dir);

// Creates or truncates `path` (mode 0666), writes every byte (a write
// interrupted by a signal is retried; one that accepts nothing fails with
// "failed to write whole buffer"), syncs the data with the platform's
// strongest flush, and closes it. The first failure is returned, and the
// file it left is removed: a reader finds the whole content or no file.
[[nodiscard]] IoResult<void> write_file_synced(const std::filesystem::path& path, std::string_view bytes);
[[nodiscard]] IoResult<void> write_file_synced(FileOps& ops, const std::filesystem::path& path,
                                               std::string_view bytes);

// Opens a folder, syncs it the same way and closes it; every failure is
// ignored.
void sync_dir(const std::filesystem::path& dir);
void sync_dir(FileOps& ops, const std::filesystem::path& dir);

// Opens `path` through `ops` (mode 0666), retrying EINTR; the descriptor,
// or -1 with errno set.
[[nodiscard]] int open_file(FileOps& ops, const std::filesystem::path& path, int flags);

// Writes all of `bytes` to an open descriptor, retrying EINTR. On failure
// `*written` (when given) holds how many bytes did reach the file.
[[nodiscard]] IoResult<void> write_all(int fd, std::string_view bytes);
[[nodiscard]] IoResult<void> write_all(FileOps& ops, int fd, std::string_view bytes, std::size_t* written = nullptr);
// fsync, or the device-cache flush where the platform offers one.
[[nodiscard]] bool full_sync(int fd);

// A file of JSON lines behind an 8 KiB write buffer, for the writer thread.
// Lines reach the file when the buffer fills, on flush(), or when it is
// closed. The file never keeps a torn line: after a failed or short write it
// is cut back to its last complete line before anything else is written; if
// even that fails the file is broken and takes no more lines until
// recover() succeeds.
class BufferedFile {
 public:
  static constexpr std::size_t kBufferBytes = 8 * 1024;
  enum class Mode { Append, Truncate };

  // What one call did to the lines handed in so far.
  struct Outcome {
    std::uint64_t written = 0;     // lines that reached the file
    std::uint64_t lost = 0;        // lines given up
    std::optional<IoError> error;  // the first failure met
    explicit operator bool() const { return !error; }
    void merge(Outcome&& o);
  };

  BufferedFile() = default;
  BufferedFile(BufferedFile&& o) noexcept;
  BufferedFile& operator=(BufferedFile&& o) noexcept;
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;
  ~BufferedFile();  // flushes and closes, ignoring failures; no sync

  [[nodiscard]] static IoResult<BufferedFile> open(const std::filesystem::path& path, Mode mode,
                                                   FileOps& ops = system_file_ops());

  bool is_open() const { return fd_ >= 0; }
  bool is_broken() const { return broken_; }
  // Lines waiting in the buffer.
  std::uint64_t pending() const { return pending_; }
  // `line` and a line feed into the buffer, flushing first when they do not
  // fit; a line longer than the buffer goes straight through. On a broken
  // file the line is lost.
  [[nodiscard]] Outcome write_line(std::string_view line);
  // Writes the buffer out. On failure the complete lines that reached the
  // file stay, the rest are lost and the torn tail is cut off.
  [[nodiscard]] Outcome flush();
  // Flushes, syncs and closes; a failed sync is reported with no line lost
  // (the lines are in the file, only their durability is in doubt). A
  // broken file gets one more try at cutting its torn tail off first.
  [[nodiscard]] Outcome close_synced();
  // close_synced(), its failures ignored.
  void sync_and_close();
  // Cuts a broken file back to its last complete line; true when the file
  // takes lines again.
  [[nodiscard]] bool recover();

 private:
  FileOps* ops_ = nullptr;
  int fd_ = -1;
  std::string buf_;
  std::uint64_t pending_ = 0;   // complete lines in buf_
  std::uint64_t good_len_ = 0;  // bytes of the file that end with a complete line
  bool broken_ = false;
};

// "YYYYMMDD-HHMMSS" in UTC for wall-clock seconds since the Unix epoch; the
// fraction is dropped and a negative or NaN instant counts as 0.
[[nodiscard]] std::string session_id_from_time(double unix_seconds);

// 8 lower-case hex digits: 64-bit FNV-1a over the session id's bytes, the
// ordinal (8 bytes little-endian) and the start time's IEEE bits (8 bytes
// little-endian), high half XOR low half.
[[nodiscard]] std::string mint_episode_id(std::string_view session_id, std::uint64_t ordinal, double start_time);

// The file name of a camera frame: the id in decimal, at least 8 digits,
// then ".jpg" (42 -> "00000042.jpg").
[[nodiscard]] std::string frame_file_name(std::uint32_t frame_id);

}  // namespace teleop::session_dir
