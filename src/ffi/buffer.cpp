/*
 * Routes every raw block for buffers that cross the binding boundary through three swappable
 * function pointers, and refuses sizes that are too large or that the allocator rejects by
 * throwing InternalFailure. BufferWriter grows a single block through reallocate and hands it out
 * with take; free_buffer later gives it back through release. The pointers are read afresh on each
 * call, so a block is freed by whichever free is installed at that moment, which is why
 * set_allocator is meant to run between calls.
 */
#include "ffi/buffer.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "binding/teleop_error.hpp"

namespace teleop::ffi {

using binding::InternalFailure;
namespace {

// The C library's functions, installed at start and again whenever set_allocator gets nullptr.
constexpr Allocator kSystem{&std::malloc, &std::realloc, &std::free};

// Read on every allocation from any thread; replaced only by tests between
// calls, so relaxed atomics suffice to keep the read tear-free.
std::atomic<void* (*)(std::size_t)> g_malloc{kSystem.malloc};
std::atomic<void* (*)(void*, std::size_t)> g_realloc{kSystem.realloc};
std::atomic<void (*)(void*)> g_free{kSystem.free};

// The message carries the requested size, for example "cannot allocate 4096 bytes".
[[noreturn]] void refuse(std::uint64_t size) { throw InternalFailure(fmt::format("cannot allocate {} bytes", size)); }

// Sizes beyond what a pointer difference can span are refused before the
// allocator sees them.
void check_size(std::uint64_t size) {
  // With a 64-bit ptrdiff_t the limit is 2^63 - 1, so a request for 2^63 bytes is refused here.
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) refuse(size);
}

}  // namespace

Allocator set_allocator(const Allocator* a) {
  const Allocator use = a ? *a : kSystem;
  // Each exchange returns the pointer it replaced, so passing the returned triple back restores
  // the earlier allocator.
  Allocator old{g_malloc.exchange(use.malloc, std::memory_order_relaxed),
                g_realloc.exchange(use.realloc, std::memory_order_relaxed),
                g_free.exchange(use.free, std::memory_order_relaxed)};
  return old;
}

std::uint8_t* allocate(std::uint64_t size) {
  // A zero size never reaches malloc; the null result is what makes BufferWriter(0) end up with
  // capacity 0.
  if (size == 0) return nullptr;
  check_size(size);
  // The cast cannot truncate, because check_size has already capped the size at the ptrdiff_t
  // maximum.
  void* p = g_malloc.load(std::memory_order_relaxed)(static_cast<std::size_t>(size));
  if (!p) refuse(size);
  return static_cast<std::uint8_t*>(p);
}

std::uint8_t* allocate_zeroed(std::uint64_t size) {
  std::uint8_t* p = allocate(size);
  // A zero size gives a null pointer, so there is nothing to clear.
  if (p) std::memset(p, 0, static_cast<std::size_t>(size));
  return p;
}

std::uint8_t* reallocate(std::uint8_t* p, std::uint64_t size) {
  // A null block is a fresh allocation, so reallocate(nullptr, 0) also returns null.
  if (!p) return allocate(size);
  check_size(size);
  // A size of 0 is passed as 1, so realloc is never asked for zero bytes and the caller keeps a
  // live one-byte block.
  void* q = g_realloc.load(std::memory_order_relaxed)(p, static_cast<std::size_t>(size == 0 ? 1 : size));
  if (!q) refuse(size);
  return static_cast<std::uint8_t*>(q);
}

void release(std::uint8_t* p) {
  if (p) g_free.load(std::memory_order_relaxed)(p);
}

void free_buffer(const ByteBuffer& b) noexcept {
  // Capacity 0 owns nothing, and a malformed buffer's pointer is not handed to free.
  if (b.capacity == 0 || malformed(b)) return;
  release(b.data);
}

ByteBuffer buffer_of(std::string_view bytes) {
  // The reserve is exact, so a copy costs one allocation; an empty view gives capacity 0 and an
  // empty buffer.
  BufferWriter w(bytes.size());
  w.bytes(bytes.data(), bytes.size());
  return w.take();
}

void BufferWriter::bytes(const void* p, std::size_t n) {
  if (n == 0) return;
  need(n);
  std::memcpy(data_ + len_, p, n);
  len_ += n;
}

ByteBuffer BufferWriter::take() {
  // Ownership moves to the caller; the nulled data_ makes the destructor's release do nothing.
  ByteBuffer b{cap_, len_, data_};
  data_ = nullptr;
  len_ = cap_ = 0;
  return b;
}

void BufferWriter::grow_to(std::uint64_t at_least) {
  if (at_least <= cap_) return;
  // The first growth starts from 64. Example: a writer with 60 of 64 bytes used that needs 8 more
  // asks for 68, and the capacity doubles to 128. If doubling would overflow, the capacity jumps
  // straight to at_least.
  std::uint64_t cap = cap_ == 0 ? 64 : cap_;
  while (cap < at_least) cap = cap > std::numeric_limits<std::uint64_t>::max() / 2 ? at_least : cap * 2;
  // If the allocator refuses, reallocate throws before data_ or cap_ change, so the writer still
  // owns its old block.
  data_ = reallocate(data_, cap);
  cap_ = cap;
}

}  // namespace teleop::ffi
