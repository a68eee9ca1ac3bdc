#pragma once
// A disk for the session writer's tests: the system's file operations, except
// that a chosen call fails, a write stops half-way, or the disk fills up once
// a number of bytes has been written.
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "session_dir/files.hpp"

namespace teleop::testing {

class FailingFiles : public session_dir::FileOps {
 public:
  enum class Op { Any, Open, Write, Sync, Truncate, Close, Unlink, Mkdir };
  // Short: the write stores half its bytes and the next write to that file
  // fails, as a disk that fills mid-write does.
  enum class How { Error, Short };

  // The nth call (from 1) of `op` on a path holding `path_part` fails with
  // `err`; later calls pass. Rules add up, each counting its own calls.
  void fail(Op op, std::string path_part, std::uint64_t nth, How how = How::Error, int err = ENOSPC) {
    std::lock_guard l(m_);
    rules_.push_back(Rule{op, std::move(path_part), nth, how, err, 0});
  }
  // Writes store at most this many more bytes in all, then fail with ENOSPC
  // (the write that crosses the limit is short); nullopt: no limit.
  void set_space(std::optional<std::uint64_t> bytes) {
    std::lock_guard l(m_);
    space_ = bytes;
  }
  // Calls made so far of one kind, or of every kind.
  std::uint64_t calls(Op op = Op::Any) const {
    std::lock_guard l(m_);
    return op == Op::Any ? calls_ : by_op_.count(op) ? by_op_.at(op) : 0;
  }

  int open(const char* path, int flags, unsigned mode) override {
    std::unique_lock l(m_);
    if (fails(Op::Open, path)) return -1;
    l.unlock();
    const int fd = FileOps::open(path, flags, mode);
    l.lock();
    if (fd >= 0) paths_[fd] = path;
    return fd;
  }
  long write(int fd, const char* data, std::size_t size) override {
    std::unique_lock l(m_);
    const std::string path = path_of(fd);
    if (auto it = torn_.find(fd); it != torn_.end()) {
      torn_.erase(it);
      errno = ENOSPC;
      ++calls_;
      ++by_op_[Op::Write];
      return -1;
    }
    if (fails(Op::Write, path)) {
      if (last_how_ != How::Short || size < 2) return -1;
      torn_[fd] = true;
      size /= 2;
    }
    if (space_) {
      if (*space_ == 0) {
        errno = ENOSPC;
        return -1;
      }
      size = std::min<std::uint64_t>(size, *space_);
    }
    l.unlock();
    const long n = FileOps::write(fd, data, size);
    l.lock();
    if (n > 0 && space_) *space_ -= static_cast<std::uint64_t>(n);
    return n;
  }
  // Durability is not what these tests look at, and a real sync per file
  // would make a sweep of hundreds of episodes wait on the machine's disk.
  int sync(int fd) override { return on_fd(Op::Sync, fd) ? -1 : 0; }
  int truncate(int fd, std::int64_t length) override {
    return on_fd(Op::Truncate, fd) ? -1 : FileOps::truncate(fd, length);
  }
  int close(int fd) override {
    std::unique_lock l(m_);
    const bool failed = fails(Op::Close, path_of(fd));
    paths_.erase(fd);
    torn_.erase(fd);
    l.unlock();
    const int r = FileOps::close(fd);  // the descriptor is released either way
    if (failed) errno = EIO;
    return failed ? -1 : r;
  }
  int unlink(const char* path) override {
    std::unique_lock l(m_);
    if (fails(Op::Unlink, path)) return -1;
    l.unlock();
    return FileOps::unlink(path);
  }
  int mkdir(const char* path, unsigned mode) override {
    std::unique_lock l(m_);
    if (fails(Op::Mkdir, path)) return -1;
    l.unlock();
    return FileOps::mkdir(path, mode);
  }

 private:
  struct Rule {
    Op op;
    std::string path_part;
    std::uint64_t nth;
    How how;
    int err;
    std::uint64_t seen;
  };

  std::string path_of(int fd) const {
    auto it = paths_.find(fd);
    return it == paths_.end() ? std::string() : it->second;
  }
  bool on_fd(Op op, int fd) {
    std::lock_guard l(m_);
    return fails(op, path_of(fd));
  }
  // Counts the call; true, with errno set, when it is the one to fail.
  bool fails(Op op, const std::string& path) {
    ++calls_;
    ++by_op_[op];
    bool hit = false;
    for (Rule& r : rules_) {
      if (r.op != Op::Any && r.op != op) continue;
      if (path.find(r.path_part) == std::string::npos) continue;
      if (++r.seen != r.nth || hit) continue;
      hit = true;
      last_how_ = r.how;
      errno = r.err;
    }
    return hit;
  }

  mutable std::mutex m_;
  std::vector<Rule> rules_;
  How last_how_ = How::Error;
  std::optional<std::uint64_t> space_;
  std::map<int, std::string> paths_;
  std::map<int, bool> torn_;
  std::uint64_t calls_ = 0;
  std::map<Op, std::uint64_t> by_op_;
};

}  // namespace teleop::testing
