// Any packet and extension id into the capture-time reader. It must never
// read outside the packet (the bytes are copied to an allocation of exactly
// their size), and a stamp it finds must be eight bytes of that packet.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "media/abs_capture_time.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t id = data[0];
  const std::size_t n = size - 1;
  auto packet = std::make_unique<std::uint8_t[]>(n);
  if (n) std::memcpy(packet.get(), data + 1, n);
  const auto stamp = teleop::media::rtp::read_abs_capture_time({packet.get(), n}, id);
  if (!stamp) return 0;
  std::uint8_t be[8];
  for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(*stamp >> (56 - 8 * i));
  bool inside = false;
  for (std::size_t off = 0; off + 8 <= n && !inside; ++off) inside = std::memcmp(packet.get() + off, be, 8) == 0;
  if (!inside || n < 12 + 4 + 1 + 8) std::abort();
  return 0;
}
