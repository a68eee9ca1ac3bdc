/*
 * Runs a callable on a new POSIX thread with a set stack size and an OS-visible name, and keeps
 * per-thread marks that tell library code what kind of thread it is on. spawn passes a
 * heap-allocated Start through pthread_create to trampoline, which frees it, names the thread,
 * runs the body and logs any exception that escapes it. NamedThread holds the handle, and started_
 * makes join, detach, moves and destruction act at most once per thread.
 */
#include "util/thread.hpp"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "util/forced_unwind.hpp"
#include "util/log.hpp"

namespace teleop::util {
namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

// Taking ownership of the Start that spawn allocated means it is freed on every way out. In the
// catch-all, pass_forced_unwind runs before anything is logged.
void* trampoline(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  // The OS keeps at most 15 bytes of a thread's name.
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  try {
    start->body();
  } catch (const std::exception& e) {
    log::error(log::kTeleop, "thread {} ended by an internal failure: {}", start->name, e.what());
  } catch (...) {
    util::pass_forced_unwind();
    log::error(log::kTeleop, "thread {} ended by an internal failure", start->name);
  }
  return nullptr;
}

// Function-local statics are built on first use, so the hook can be set at any time.
std::mutex& fault_mutex() {
  static std::mutex m;
  return m;
}
std::function<int(const std::string&)>& fault_hook() {
  static std::function<int(const std::string&)> hook;
  return hook;
}

// The hook runs while the mutex is held, so it must not call set_spawn_fault_for_test. With no
// hook this gives 0 and spawn goes ahead.
int injected_fault(const std::string& name) {
  std::lock_guard g(fault_mutex());
  return fault_hook() ? fault_hook()(name) : 0;
}

}  // namespace

void set_spawn_fault_for_test(std::function<int(const std::string& name)> hook) {
  std::lock_guard g(fault_mutex());
  fault_hook() = std::move(hook);
}

NamedThread::NamedThread(NamedThread&& o) noexcept
    : name_(std::move(o.name_)), handle_(o.handle_), started_(std::exchange(o.started_, false)) {}

// Any thread this object already holds is joined first, because its handle is overwritten below.
NamedThread& NamedThread::operator=(NamedThread&& o) noexcept {
  if (this != &o) {
    join();
    name_ = std::move(o.name_);
    handle_ = o.handle_;
    started_ = std::exchange(o.started_, false);
  }
  return *this;
}

NamedThread::~NamedThread() { join(); }

NamedThread NamedThread::spawn(std::string name, std::function<void()> body, std::string* error) {
  NamedThread t;
  // The name is copied here because it is moved into Start below and is still needed for the error
  // text.
  t.name_ = name;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStackBytes);
  auto* start = new Start{std::move(name), std::move(body)};
  pthread_t handle;
  const int fault = injected_fault(t.name_);
  // When the hook returns a non-zero number, that number is used as the result and pthread_create
  // is never called, so Start is deleted below.
  const int rc = fault != 0 ? fault : pthread_create(&handle, &attr, trampoline, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    if (error != nullptr) *error = std::string("failed to spawn thread ") + t.name_ + ": " + std::strerror(rc);
    return t;
  }
  t.handle_ = static_cast<unsigned long>(handle);
  t.started_ = true;
  return t;
}

void NamedThread::join() {
  if (!started_) return;
  // Clearing started_ first makes a second join, a later detach or the destructor do nothing.
  started_ = false;
  pthread_join(static_cast<pthread_t>(handle_), nullptr);
}

void NamedThread::detach() {
  if (!started_) return;
  started_ = false;
  pthread_detach(static_cast<pthread_t>(handle_));
}

namespace {
thread_local const void* worker_mark = nullptr;
thread_local HostCodeThread host_code_mark = HostCodeThread::None;
}  // namespace

void set_runtime_worker_mark(const void* runtime) { worker_mark = runtime; }
const void* runtime_worker_mark() noexcept { return worker_mark; }

std::string current_thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

HostCodeThread host_code_thread() noexcept { return host_code_mark; }
HostCodeThreadMark::HostCodeThreadMark(HostCodeThread kind) noexcept : previous_(host_code_mark) {
  host_code_mark = kind;
}
HostCodeThreadMark::~HostCodeThreadMark() { host_code_mark = previous_; }

AsyncRuntimeMark::AsyncRuntimeMark() noexcept : previous_(worker_mark) { worker_mark = this; }
AsyncRuntimeMark::~AsyncRuntimeMark() { worker_mark = previous_; }

}  // namespace teleop::util
