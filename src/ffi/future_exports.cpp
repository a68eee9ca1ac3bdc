// The future exports, one set per result kind, and the asynchronous
// starters of the three objects.
#include "ffi/future_exports.hpp"

#include "binding/follower_handle.hpp"
#include "binding/leader_handle.hpp"
#include "binding/recorder_handle.hpp"
#include "ffi/future.hpp"
#include "ffi/objects.hpp"

namespace teleop::ffi {

using binding::InternalFailure;
namespace {

// One reference to an object, released when it goes.
template <class T>
class ObjectRef {
 public:
  // Adopts a reference the caller already holds without adding one, so the destructor's release
  // balances it.
  explicit ObjectRef(std::uint64_t handle) : handle_(handle) {}
  // The source is left holding 0, which its destructor skips, so a moved reference is released
  // exactly once.
  ObjectRef(ObjectRef&& o) noexcept : handle_(std::exchange(o.handle_, 0)) {}
  ObjectRef(const ObjectRef&) = delete;
  ObjectRef& operator=(const ObjectRef&) = delete;
  ObjectRef& operator=(ObjectRef&&) = delete;
  ~ObjectRef() {
    if (handle_) free_object(handle_);
  }
  // clone_object adds a count before the new wrapper adopts it, so each of the two wrappers
  // releases a count of its own.
  [[nodiscard]] ObjectRef clone() const {
    clone_object(handle_);
    return ObjectRef(handle_);
  }
  // Resolves the handle on every call rather than caching a pointer.
  T& get() const { return object_at<T>(handle_); }

 private:
  std::uint64_t handle_;
};

// The call owns the receiver's reference; the task, once started, a second
// one, so the object outlives a call freed while its method runs.
template <class T, class Run>
std::uint64_t start_on_pool(std::uint64_t self, Run run) {
  // The kind is checked before anything adopts self, so a handle of another kind is never released
  // by an ObjectRef.
  try {
    (void)object_at<T>(self);
  } catch (const InternalFailure& e) {
    // Not this kind's reference: nothing to take over; the call fails at once.
    return start_future([why = std::string(e.what())](const Waker&) -> std::optional<Outcome> {
      // The message is copied out of the exception, which ends with the catch block; the future
      // yields this failure when it is polled.
      return Outcome::unexpected(why);
    });
  }
  ObjectRef<T> receiver(self);
  return start_future(
      [receiver = std::move(receiver), run, inner = Body{}](const Waker& waker) mutable -> std::optional<Outcome> {
        // Created once, on the first poll, and reused by every later poll of the same future.
        if (!inner)
          inner = blocking_body([task_ref = receiver.clone(), run](std::uint64_t task) mutable {
            return run(task_ref.get(), task);
          });
        // Every poll, the first included, passes the waker through to the blocking body.
        return inner(waker);
      });
}

template <class T>
std::uint64_t connect_async(std::uint64_t self) {
  // Connect ignores the task number that disconnect forwards.
  return start_on_pool<T>(self, [](T& h, std::uint64_t) { return connect_outcome(h.connect()); });
}
template <class T>
std::uint64_t disconnect_async(std::uint64_t self) {
  return start_on_pool<T>(self, [](T& h, std::uint64_t task) {
    return disconnect_outcome([&h] { h.disconnect(); }, task);
  });
}

void poll(std::uint64_t f, TeleopFfiContinuation fn, std::uint64_t data) {
  // An unknown future handle still wakes the host as ready when a continuation was given; the
  // failure then arrives through complete.
  if (FutureCall* c = future_at(f)) {
    c->poll(fn, data);
  } else if (fn) {
    fn(data, kReady);
  }
}
template <class R>
R complete(std::uint64_t f, CallStatus* status) {
  if (FutureCall* c = future_at(f)) {
    c->complete(status);
  } else {
    fail(status, kUnexpected, "future handle 0 is not a pending call");
  }
  // Value-initialised in every non-void kind, for example 0 for u32 and ByteBuffer{} for buffer.
  if constexpr (!std::is_void_v<R>) return R{};  // no call of this interface yields a value
}
void cancel(std::uint64_t f) {
  // Cancelling an unknown handle does nothing.
  if (FutureCall* c = future_at(f)) c->cancel();
}

}  // namespace
}  // namespace teleop::ffi

extern "C" {

// Only complete's return type varies by kind; poll, cancel and free forward to the same helpers
// for all kinds.
#define TELEOP_FFI_FUTURE_SET(kind, R)                                                                    \
  void tarnwick_teleop_ffi_future_poll_##kind(std::uint64_t f, TeleopFfiContinuation fn, std::uint64_t d) { \
    teleop::ffi::poll(f, fn, d);                                                                          \
  }                                                                                                       \
  R tarnwick_teleop_ffi_future_complete_##kind(std::uint64_t f, CallStatus* status) {                     \
    return teleop::ffi::complete<R>(f, status);                                                           \
  }                                                                                                       \
  void tarnwick_teleop_ffi_future_cancel_##kind(std::uint64_t f) { teleop::ffi::cancel(f); }              \
  void tarnwick_teleop_ffi_future_free_##kind(std::uint64_t f) { teleop::ffi::free_future(f); }
// Expands to four exports for each of the twelve kinds listed in TELEOP_FFI_FUTURE_KINDS.
TELEOP_FFI_FUTURE_KINDS(TELEOP_FFI_FUTURE_SET)
#undef TELEOP_FFI_FUTURE_SET

std::uint64_t tarnwick_teleop_ffi_fn_method_followerhandle_connect_async(std::uint64_t self) {
  return teleop::ffi::connect_async<teleop::binding::FollowerHandle>(self);
}
std::uint64_t tarnwick_teleop_ffi_fn_method_followerhandle_disconnect_async(std::uint64_t self) {
  return teleop::ffi::disconnect_async<teleop::binding::FollowerHandle>(self);
}
std::uint64_t tarnwick_teleop_ffi_fn_method_leaderhandle_connect_async(std::uint64_t self) {
  return teleop::ffi::connect_async<teleop::binding::LeaderHandle>(self);
}
std::uint64_t tarnwick_teleop_ffi_fn_method_leaderhandle_disconnect_async(std::uint64_t self) {
  return teleop::ffi::disconnect_async<teleop::binding::LeaderHandle>(self);
}
// RecorderHandle has a connect starter but no disconnect starter.
std::uint64_t tarnwick_teleop_ffi_fn_method_recorderhandle_connect_async(std::uint64_t self) {
  return teleop::ffi::connect_async<teleop::binding::RecorderHandle>(self);
}

}  // extern "C"
