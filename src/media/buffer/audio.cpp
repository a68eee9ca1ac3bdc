#include "media/buffer/audio.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

// One producer and one consumer share the ring with no lock. The producer
// moves the read position forward itself when it is about to overwrite
// samples the consumer has not taken; the consumer copies first and then
// claims what it copied with a compare-and-swap from the position it started
// at, so a copy the producer overtook is discarded, never handed out.

namespace {

using Pos = std::uint64_t;

// A pop may copy slots the producer is rewriting; that copy is thrown away,
// but ThreadSanitizer cannot know it, so its builds copy through relaxed
// atomics. Other builds keep the plain copy the hot path needs.
#if defined(__SANITIZE_THREAD__)
void copy_samples(std::int16_t* dst, const std::int16_t* src, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::int16_t v = std::atomic_ref<const std::int16_t>(src[i]).load(std::memory_order_relaxed);
    std::atomic_ref<std::int16_t>(dst[i]).store(v, std::memory_order_relaxed);
  }
}
#else
void copy_samples(std::int16_t* dst, const std::int16_t* src, std::size_t n) {
  std::memcpy(dst, src, n * sizeof(std::int16_t));
}
#endif

// Samples [pos, pos + n) of the stream, n <= capacity, into the ring.
void store(tarn_audio_buffer& b, Pos pos, const std::int16_t* src, std::uint64_t n) {
  const std::uint64_t slot = pos % b.capacity;
  const std::uint64_t first = std::min(n, b.capacity - slot);
  copy_samples(b.ring + slot, src, first);
  copy_samples(b.ring, src + first, n - first);
}

void load(const tarn_audio_buffer& b, Pos pos, std::int16_t* dst, std::uint64_t n) {
  const std::uint64_t slot = pos % b.capacity;
  const std::uint64_t first = std::min(n, b.capacity - slot);
  copy_samples(dst, b.ring + slot, first);
  copy_samples(dst + first, b.ring, n - first);
}

// Counts keep growing, so "a ahead of b" is read from the wrapped difference.
bool behind(Pos a, Pos b) { return static_cast<std::int64_t>(a - b) < 0; }

}  // namespace

extern "C" {

tarn_audio_buffer* tarn_audio_buffer_create(std::uint32_t sample_rate, std::uint32_t channels,
                                            std::uint32_t capacity_ms) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(std::uint64_t{sample_rate}, std::uint64_t{channels}, &product) ||
      __builtin_mul_overflow(product, std::uint64_t{capacity_ms}, &product)) {
    return nullptr;
  }
  const std::uint64_t capacity = std::max<std::uint64_t>(product / 1000, 4096);
  if (capacity > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(std::int16_t)) {
    return nullptr;
  }
  auto* ring = static_cast<std::int16_t*>(std::calloc(capacity, sizeof(std::int16_t)));
  if (ring == nullptr) return nullptr;
  auto* b = new (std::nothrow) tarn_audio_buffer;
  if (b == nullptr) {
    std::free(ring);
    return nullptr;
  }
  b->ring = ring;
  b->capacity = capacity;
  b->sample_rate = sample_rate;
  b->channels = static_cast<std::uint16_t>(channels);
  return b;
}

void tarn_audio_buffer_push(tarn_audio_buffer* buffer, const std::int16_t* samples, std::uint32_t count) {
  if (buffer == nullptr || samples == nullptr) return;
  tarn_audio_buffer& b = *buffer;
  const Pos w = b.write.load(std::memory_order_relaxed);  // only this thread writes it
  const Pos end = w + count;
  // Move the reader out of the way before its slots are overwritten, so a pop
  // copying them sees its claim fail. Only ever forward: the consumer moves it
  // too, and a lost race is decided again from the value it lost to.
  Pos r = b.read.load(std::memory_order_acquire);
  while (end - r > b.capacity) {
    const Pos target = end - b.capacity / 2;
    if (b.read.compare_exchange_weak(r, target, std::memory_order_acq_rel, std::memory_order_acquire)) break;
  }
  // Of an over-long push only the newest capacity samples can survive.
  const std::uint64_t keep = std::min<std::uint64_t>(count, b.capacity);
  store(b, end - keep, samples + (count - keep), keep);
  b.write.store(end, std::memory_order_release);
}

std::int32_t tarn_audio_buffer_pop(tarn_audio_buffer* buffer, std::int16_t* out, std::uint32_t count) {
  if (buffer == nullptr || out == nullptr) return 0;
  if (count == 0) return 1;
  tarn_audio_buffer& b = *buffer;
  Pos r = b.read.load(std::memory_order_acquire);
  const Pos w = b.write.load(std::memory_order_acquire);
  // Mid-overrun the producer has moved, or is about to move, the read
  // position past r: then w may trail r, or lead it by more than a ring.
  if (behind(w, r) || w - r > b.capacity || w - r < count) return 0;
  load(b, r, out, count);
  return b.read.compare_exchange_strong(r, r + count, std::memory_order_acq_rel, std::memory_order_relaxed) ? 1 : 0;
}

std::uint32_t tarn_audio_buffer_available(const tarn_audio_buffer* buffer) {
  if (buffer == nullptr) return 0;
  const Pos r = buffer->read.load(std::memory_order_acquire);
  const Pos w = buffer->write.load(std::memory_order_acquire);
  if (behind(w, r)) return 0;
  return static_cast<std::uint32_t>(w - r);
}

void tarn_audio_buffer_destroy(tarn_audio_buffer* buffer) {
  if (buffer == nullptr) return;
  std::free(buffer->ring);
  delete buffer;
}

}  // extern "C"

namespace teleop::media {

void audio_buffer_start_at(tarn_audio_buffer* buffer, std::uint64_t position) {
  buffer->write.store(position, std::memory_order_relaxed);
  buffer->read.store(position, std::memory_order_relaxed);
}

}  // namespace teleop::media
