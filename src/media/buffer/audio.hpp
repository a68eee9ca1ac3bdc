#pragma once
// The layout behind the opaque tarn_audio_buffer, for the library's own tests.
#include <atomic>
#include <cstdint>

#include "tarn_audio_buffer.h"

struct tarn_audio_buffer {
  std::int16_t* ring = nullptr;
  std::uint64_t capacity = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  // Samples ever written and ever consumed; sample n lives in slot n % capacity.
  alignas(64) std::atomic<std::uint64_t> write{0};
  alignas(64) std::atomic<std::uint64_t> read{0};
};

namespace teleop::media {
// Starts an empty buffer's counts at `position`, so that tests can cross 2^32
// without pushing four billion samples.
void audio_buffer_start_at(tarn_audio_buffer* buffer, std::uint64_t position);
}  // namespace teleop::media
