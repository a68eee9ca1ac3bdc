#pragma once
// Library objects as host handles: one allocation holding a strong count and
// the object, the handle being the object's address. Every handle the host
// holds owns one reference; a method call consumes the one it is given.
#include <fmt/format.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string_view>
#include <utility>

#include "binding/teleop_error.hpp"
#include "ffi/call.hpp"

namespace teleop::ffi {

// Which object a block holds: a handle of one kind handed to another
// kind's export is refused instead of being read as the wrong type.
enum class ObjectKind : std::uint32_t { Follower = 0x464f4c31, Recorder = 0x52454331, Leader = 0x4c454131 };

struct alignas(alignof(std::max_align_t)) ObjectHeader {
  std::atomic<std::int64_t> strong{1};
  ObjectKind kind;
  void (*destroy)(ObjectHeader*) noexcept;
};

inline ObjectHeader* header_of(std::uint64_t handle) {
  return reinterpret_cast<ObjectHeader*>(static_cast<std::uintptr_t>(handle) - sizeof(ObjectHeader));
}

template <class T>
struct ObjectTraits;  // kKind and kName per object type

}  // namespace teleop::ffi

namespace teleop::binding {
class FollowerHandle;
class LeaderHandle;
class RecorderHandle;
}  // namespace teleop::binding

namespace teleop::ffi {

template <>
struct ObjectTraits<binding::FollowerHandle> {
  static constexpr ObjectKind kKind = ObjectKind::Follower;
  static constexpr std::string_view kName = "FollowerHandle";
};
template <>
struct ObjectTraits<binding::LeaderHandle> {
  static constexpr ObjectKind kKind = ObjectKind::Leader;
  static constexpr std::string_view kName = "LeaderHandle";
};
template <>
struct ObjectTraits<binding::RecorderHandle> {
  static constexpr ObjectKind kKind = ObjectKind::Recorder;
  static constexpr std::string_view kName = "RecorderHandle";
};

// A new object with a count of 1; its handle.
template <class T, class... Args>
std::uint64_t make_object(Args&&... args) {
  static_assert(alignof(T) <= alignof(ObjectHeader));
  void* mem = ::operator new(sizeof(ObjectHeader) + sizeof(T));
  auto* h = new (mem) ObjectHeader{};
  h->kind = ObjectTraits<T>::kKind;
  h->destroy = [](ObjectHeader* hd) noexcept {
    auto* obj = reinterpret_cast<T*>(reinterpret_cast<std::byte*>(hd) + sizeof(ObjectHeader));
    obj->~T();
    hd->~ObjectHeader();
    ::operator delete(hd);
  };
  try {
    T* obj = new (static_cast<std::byte*>(mem) + sizeof(ObjectHeader)) T(std::forward<Args>(args)...);
    return reinterpret_cast<std::uintptr_t>(obj);
  } catch (...) {
    h->~ObjectHeader();
    ::operator delete(mem);
    throw;
  }
}

// Adds a reference. A count already past the largest value aborts rather
// than wrap to a count that would free a live object.
inline void clone_object(std::uint64_t handle) {
  if (header_of(handle)->strong.fetch_add(1, std::memory_order_relaxed) < 0) std::abort();
}

// Drops a reference; the last one destroys the object on this thread.
inline void free_object(std::uint64_t handle) noexcept {
  ObjectHeader* h = header_of(handle);
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer does not model fences: the same ordering on the
  // subtraction itself, so it sees the last free synchronise with the others.
  if (h->strong.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
#else
  if (h->strong.fetch_sub(1, std::memory_order_release) != 1) return;
  std::atomic_thread_fence(std::memory_order_acquire);
#endif
  h->destroy(h);
}

// The object behind a live handle of kind T; 0 and another kind's handle
// are refused.
template <class T>
T& object_at(std::uint64_t handle) {
  if (handle == 0) throw binding::InternalFailure("object handle 0 is not a live object");
  if (header_of(handle)->kind != ObjectTraits<T>::kKind)
    throw binding::InternalFailure(fmt::format("object handle {} is not a {}", handle, ObjectTraits<T>::kName));
  return *reinterpret_cast<T*>(static_cast<std::uintptr_t>(handle));
}

// The receiver of one method call: it owns the reference the call was given
// and drops it when the call has ended.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (handle_) free_object(handle_);
  }
  // Takes over `handle`'s reference; 0 and another kind's handle are refused
  // (and then not released: they are not this kind's references).
  T& take(std::uint64_t handle) {
    T& object = object_at<T>(handle);
    handle_ = handle;
    return object;
  }

 private:
  std::uint64_t handle_ = 0;
};

// One method export: the receiver's reference taken over, `body` run on the
// object (lifting its own arguments in declared order), the result
// serialised, and only then the reference released, on every path.
template <class T, class F>
auto method(std::uint64_t handle, CallStatus* status, F&& body) {
  Receiver<T> self;
  return call(status, [&] { return body(self.take(handle)); });
}

}  // namespace teleop::ffi
