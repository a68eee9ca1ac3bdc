// Sequences of push, pop and available on the audio buffer, checked against
// a model of its positions: samples carry their stream number, so every pop
// must hand out exactly the run the model says is next.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "media/buffer/audio.hpp"
#include "tarn_audio_buffer.h"

namespace {

struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  bool empty() const { return n == 0; }
  std::uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::uint32_t u16() { return std::uint32_t{byte()} << 8 | byte(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  const std::uint32_t rate = in.u16();
  const std::uint32_t channels = 1 + in.byte() % 2;
  const std::uint32_t ms = in.u16() % 300;
  tarn_audio_buffer* b = tarn_audio_buffer_create(rate, channels, ms);
  if (b == nullptr) std::abort();
  const std::uint64_t cap = std::max<std::uint64_t>(std::uint64_t{rate} * channels * ms / 1000, 4096);
  if (b->capacity != cap) std::abort();
  std::uint64_t write = 0, read = 0;
  if (in.byte() & 1) {
    write = read = (std::uint64_t{1} << 32) - in.u16();
    teleop::media::audio_buffer_start_at(b, write);
  }
  std::vector<std::int16_t> samples(65536);
  while (!in.empty()) {
    const std::uint8_t op = in.byte();
    // Mostly short blocks; the top bit asks for one of up to 64K samples,
    // past any capacity these arguments give.
    const std::uint32_t count = (op & 0x80) ? in.u16() : in.u16() % 2048;
    switch (op % 3) {
      case 0: {
        for (std::uint32_t i = 0; i < count; ++i) samples[i] = static_cast<std::int16_t>(write + i);
        tarn_audio_buffer_push(b, samples.data(), count);
        write += count;
        if (write - read > cap) read = write - cap / 2;
        break;
      }
      case 1: {
        const std::int32_t got = tarn_audio_buffer_pop(b, samples.data(), count);
        const std::int32_t want = count == 0 || write - read >= count ? 1 : 0;
        if (got != want) std::abort();
        if (got == 1) {
          for (std::uint32_t i = 0; i < count; ++i) {
            if (samples[i] != static_cast<std::int16_t>(read + i)) std::abort();
          }
          read += count;
        }
        break;
      }
      default:
        if (tarn_audio_buffer_available(b) != static_cast<std::uint32_t>(write - read)) std::abort();
        break;
    }
  }
  tarn_audio_buffer_destroy(b);
  return 0;
}
