#pragma once
// Threads of the library: named (the OS keeps 15 bytes of the name), with a
// 2 MiB stack, and never killed by an exception escaping their body.
#include <functional>
#include <string>

namespace teleop::util {

inline constexpr std::size_t kThreadStackBytes = 2u * 1024u * 1024u;

class NamedThread {
 public:
  NamedThread() = default;
  NamedThread(NamedThread&& o) noexcept;
  NamedThread& operator=(NamedThread&& o) noexcept;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  ~NamedThread();  // joins if still joinable

  // Starts `body` on a new thread; an empty name or a failure to start gives
  // a thread that is not joinable and an error text in `error`.
  static NamedThread spawn(std::string name, std::function<void()> body, std::string* error = nullptr);

  bool joinable() const { return started_; }
  void join();
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  unsigned long handle_ = 0;  // pthread_t
  bool started_ = false;
};

// The calling thread's OS name (for tests and logs).
std::string current_thread_name();

// Whether the calling thread is a worker of the room stack's asynchronous
// runtime. Work that must never run on a host's control thread (uploads of
// trace records) checks it; the runtime's workers set it for their lifetime.
[[nodiscard]] bool in_async_runtime() noexcept;

// Marks the calling thread as a runtime worker while it lives; the earlier
// mark comes back when it ends.
class AsyncRuntimeMark {
 public:
  AsyncRuntimeMark() noexcept;
  ~AsyncRuntimeMark();
  AsyncRuntimeMark(const AsyncRuntimeMark&) = delete;
  AsyncRuntimeMark& operator=(const AsyncRuntimeMark&) = delete;

 private:
  bool previous_;
};

}  // namespace teleop::util
