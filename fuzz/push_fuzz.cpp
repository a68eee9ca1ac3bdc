// The push path of host frames with label, size, format, age and bytes from
// the input, into a two-camera bank: nothing may crash or over-read, and
// every I420 frame the bank ends up holding is at least as long as its three
// planes (an encoder or a JPEG writer reads them whole).
//
// Input: label (1 byte: front, wrist, rear, empty), width and height (2
// bytes each; flag bit 3 makes them near 2^32), format (1 byte, out-of-range
// values included), age in µs (4 bytes), flags (1 byte: bit 0 rebinds with
// no epoch, bits 1-2 move the clock), then the pixel bytes.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "binding/frames.hpp"
#include "image/image.hpp"

using teleop::follower::CameraBank;
using teleop::follower::CameraSpec;

namespace {

class Clock final : public teleop::util::SessionClock {
 public:
  std::string debug_text() const override { return "fuzz clock"; }
  double mono_s() const override { return now; }
  double wall_ms() const override { return 0.0; }
  double now = 12.5;
};

void check(const teleop::follower::CameraBank& bank) {
  for (const auto& [label, slot] : bank.slots()) {
    const auto f = slot->newest();
    if (!f) std::abort();
    if (!*f || (*f)->pixels.kind != teleop::image::PixelKind::I420) continue;
    const auto need = teleop::image::i420_size((*f)->pixels.width, (*f)->pixels.height);
    if (!need || (*f)->pixels.bytes->size() < *need) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace teleop;
  using binding::PixelFormat;
  static const auto clock = std::make_shared<Clock>();
  static const auto bank = std::make_shared<CameraBank>(
      std::vector<CameraSpec>{{"front", 64, 48, 30}, {"wrist", 32, 24, 15}}, 10.0, 1.0e12);
  static const auto target = [] {
    auto t = std::make_shared<binding::PushTarget>(clock);
    t->bind(bank, binding::Epoch{10.0, 1.0e12});
    return t;
  }();
  if (size < 11) return 0;
  static const char* const kLabels[] = {"front", "wrist", "rear", ""};
  const std::string label = kLabels[data[0] % 4];
  const std::uint8_t flags = data[10];
  std::uint32_t w = data[1] | (data[2] << 8);
  std::uint32_t h = data[3] | (data[4] << 8);
  if (flags & 8) {
    w |= 0xFFFF0000u;
    h |= 0xFFFF0000u;
  }
  const auto format = static_cast<PixelFormat>(static_cast<std::int8_t>(data[5]) % 6);
  const std::uint64_t ago = std::uint64_t{data[6]} | (std::uint64_t{data[7]} << 8) | (std::uint64_t{data[8]} << 16) |
                            (std::uint64_t{data[9]} << 24);
  clock->now = 10.0 + ((flags >> 1) & 3) * 0.75 - 0.5;
  target->bind(bank, (flags & 1) ? std::nullopt : std::optional(binding::Epoch{10.0, 1.0e12}));
  // An exact-size copy, so reading past the end is caught by the sanitizers.
  const std::vector<std::uint8_t> pixels(data + 11, data + size);
  target->push(label, pixels, w, h, format, ago);
  check(*bank);
  return 0;
}
