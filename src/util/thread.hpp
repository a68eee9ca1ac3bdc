#pragma once
// Threads of the library: named (the OS keeps 15 bytes of the name), with a
// 2 MiB stack, and never killed by an exception escaping their body.
#include <cstdint>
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
  // Lets the thread run on alone; for a thread that must outlive its owner
  // (one that joins the owner's own threads, say).
  void detach();
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  unsigned long handle_ = 0;  // pthread_t
  bool started_ = false;
};

// Tests only: while set, a spawn whose name the hook returns a non-zero
// error number for fails as if the system had refused it with that number.
// Cleared with an empty function.
void set_spawn_fault_for_test(std::function<int(const std::string& name)> hook);

// The calling thread's OS name (for tests and logs).
std::string current_thread_name();

// Which asynchronous runtime, if any, the calling thread works for. Every
// runtime worker sets it on start, so code that must never wait on a worker
// (a blocking wait, a backend that flushes synchronously) can tell.
void set_runtime_worker_mark(const void* runtime);
const void* runtime_worker_mark() noexcept;
inline bool on_runtime_worker() { return runtime_worker_mark() != nullptr; }

// The same mark as a yes or no (trace uploads check it: records from a
// host's control thread are never sent).
[[nodiscard]] inline bool in_async_runtime() noexcept { return runtime_worker_mark() != nullptr; }

// Marks the calling thread as a runtime worker while it lives (tests and
// threads that run runtime work outside a runtime); the earlier mark comes
// back when it ends.
class AsyncRuntimeMark {
 public:
  AsyncRuntimeMark() noexcept;
  ~AsyncRuntimeMark();
  AsyncRuntimeMark(const AsyncRuntimeMark&) = delete;
  AsyncRuntimeMark& operator=(const AsyncRuntimeMark&) = delete;

 private:
  const void* previous_;
};

// Library threads that run host code. A host callback there may call back
// into a handle while the host's own thread is inside that handle waiting for
// something this thread holds (the stall watchdog's torque cut runs under the
// driver lock), so handle methods reached there must never wait for a handle.
//   Callbacks: everything the thread runs for a handle is host code (the
//              stall watchdog, a future's continuation).
//   Jobs:      the thread runs handle calls (connect or disconnect on the
//              blocking pool); host code runs only inside such a call.
enum class HostCodeThread : std::uint8_t { None, Callbacks, Jobs };
[[nodiscard]] HostCodeThread host_code_thread() noexcept;

// Marks the calling thread while it lives; the earlier mark comes back when
// it ends.
class HostCodeThreadMark {
 public:
  explicit HostCodeThreadMark(HostCodeThread kind) noexcept;
  ~HostCodeThreadMark();
  HostCodeThreadMark(const HostCodeThreadMark&) = delete;
  HostCodeThreadMark& operator=(const HostCodeThreadMark&) = delete;

 private:
  HostCodeThread previous_;
};

}  // namespace teleop::util
