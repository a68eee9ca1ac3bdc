#pragma once
// The one allocator behind every buffer that crosses the binding boundary,
// and the writer that encodes into it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ffi/abi.hpp"

namespace teleop::ffi {

// The allocator, replaceable only by tests (to show how a refused size is
// reported). Never exported.
struct Allocator {
  void* (*malloc)(std::size_t);
  void* (*realloc)(void*, std::size_t);
  void (*free)(void*);
};
// Installs `a` (nullptr: the C library's) and returns the one it replaced.
Allocator set_allocator(const Allocator* a);

// Raw blocks from the current allocator; allocate and grow throw
// std::bad_alloc-like InternalFailure "cannot allocate {} bytes".
std::uint8_t* allocate(std::uint64_t size);
std::uint8_t* allocate_zeroed(std::uint64_t size);
std::uint8_t* reallocate(std::uint8_t* p, std::uint64_t size);
void release(std::uint8_t* p);

// A buffer with capacity 0: owns nothing.
inline constexpr ByteBuffer empty_buffer() { return ByteBuffer{0, 0, nullptr}; }

// A buffer the library must not trust: null data behind a non-zero length or
// capacity, or a length beyond its capacity.
inline bool malformed(const ByteBuffer& b) {
  return (b.data == nullptr && (b.capacity != 0 || b.length != 0)) || b.length > b.capacity;
}

// Frees a well-formed buffer; a malformed one is left alone.
void free_buffer(const ByteBuffer& b) noexcept;

// A new buffer holding a copy of `bytes`, length and capacity equal.
ByteBuffer buffer_of(std::string_view bytes);

// Big-endian encoding into one growing block. Grows by doubling; releases
// its block as a ByteBuffer, or frees it when dropped unreleased.
class BufferWriter {
 public:
  BufferWriter() = default;
  // Exactly `reserve` bytes up front: one allocation when the size is known.
  explicit BufferWriter(std::uint64_t reserve) : data_(allocate(reserve)), cap_(data_ ? reserve : 0) {}
  BufferWriter(const BufferWriter&) = delete;
  BufferWriter& operator=(const BufferWriter&) = delete;
  ~BufferWriter() { release(data_); }

  void u8(std::uint8_t v) {
    need(1);
    data_[len_++] = v;
  }
  void u32(std::uint32_t v) { big_endian(v); }
  void u64(std::uint64_t v) { big_endian(v); }
  void bytes(const void* p, std::size_t n);

  [[nodiscard]] std::uint64_t length() const { return len_; }
  [[nodiscard]] std::uint64_t capacity() const { return cap_; }
  // Hands the block over; the writer is then empty.
  [[nodiscard]] ByteBuffer take();

 private:
  template <class U>
  void big_endian(U v) {
    need(sizeof(U));
    for (int s = 8 * static_cast<int>(sizeof(U) - 1); s >= 0; s -= 8) data_[len_++] = static_cast<std::uint8_t>(v >> s);
  }
  void need(std::size_t n) {
    if (cap_ - len_ < n) grow_to(len_ + n);
  }
  void grow_to(std::uint64_t at_least);

  std::uint8_t* data_ = nullptr;
  std::uint64_t len_ = 0;
  std::uint64_t cap_ = 0;
};

}  // namespace teleop::ffi
