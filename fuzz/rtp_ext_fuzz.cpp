// Any packet and extension id into the RTP header reader and the
// capture-time reader. Neither may read outside the packet (the bytes are
// copied to an allocation of exactly their size); the header's payload and
// extension block lie inside the packet, every element found lies inside the
// block, and a stamp found is eight bytes of that packet.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "media/abs_capture_time.hpp"
#include "media/rtp/rtp_header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t id = data[0];
  const std::size_t n = size - 1;
  auto packet = std::make_unique<std::uint8_t[]>(n);
  if (n) std::memcpy(packet.get(), data + 1, n);
  const std::span<const std::uint8_t> bytes{packet.get(), n};
  if (const auto h = teleop::media::rtp::read_header(bytes)) {
    if (h->payload_offset > n || h->payload_size > n - h->payload_offset) std::abort();
    const auto* block = h->extension_block.data();
    if (!h->extension_block.empty() &&
        (block < packet.get() || block + h->extension_block.size() > packet.get() + n)) {
      std::abort();
    }
    for (int e = 0; e < 256; ++e) {
      const auto v = h->extension(static_cast<std::uint8_t>(e));
      if (v && !v->empty() && (v->data() < block || v->data() + v->size() > block + h->extension_block.size())) {
        std::abort();
      }
    }
  }
  const auto stamp = teleop::media::rtp::read_abs_capture_time(bytes, id);
  if (!stamp) return 0;
  std::uint8_t be[8];
  for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(*stamp >> (56 - 8 * i));
  bool inside = false;
  for (std::size_t off = 0; off + 8 <= n && !inside; ++off) inside = std::memcmp(packet.get() + off, be, 8) == 0;
  if (!inside || n < 12 + 4 + 1 + 8) std::abort();
  return 0;
}
