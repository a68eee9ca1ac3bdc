// Arbitrary sequences of RTP packets into the VP8 sample builder: each
// packet is a length byte and that many bytes (the rest of the input when it
// runs short). Every frame it gives is made of bytes pushed, no bigger than
// the payloads still kept, and the builder keeps at most its window of
// packets, so it cannot grow without bound.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "media/rtp/rtp_header.hpp"
#include "media/video/vp8_sample_builder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  teleop::media::Vp8SampleBuilder builder;
  std::size_t kept_bytes = 0;  // an upper bound of what the builder holds
  std::size_t i = 0;
  while (i < size) {
    const std::size_t want = data[i++];
    const std::size_t n = std::min(want, size - i);
    auto packet = std::make_unique<std::uint8_t[]>(n);
    if (n) std::memcpy(packet.get(), data + i, n);
    i += n;
    const std::span<const std::uint8_t> bytes{packet.get(), n};
    (void)teleop::media::read_vp8_descriptor(bytes);
    if (builder.push(bytes)) kept_bytes += n;
    while (auto s = builder.pop()) {
      if (s->payload.size() > kept_bytes) std::abort();
      if (s->packets == 0 || s->packets > teleop::media::Vp8SampleBuilder::kMaxLate + 1) std::abort();
    }
  }
  return 0;
}
