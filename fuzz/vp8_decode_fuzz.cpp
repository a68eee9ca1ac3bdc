// Any bytes into the VP8 decoder, on a decoder kept across inputs (so that
// state left by one input meets the next) and sometimes a fresh one. Every
// picture that comes out must be packed I420 of its own size, and none may be
// larger than the decoder's limit.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "media/video/vp8_codec.hpp"

namespace {

using teleop::media::Vp8Decoder;

std::unique_ptr<Vp8Decoder> fresh() {
  auto d = Vp8Decoder::create();
  if (!d) std::abort();
  return std::move(*d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::unique_ptr<Vp8Decoder> kept = fresh();
  if (size == 0) return 0;
  // The first byte picks the decoder; the rest is the frame.
  const bool use_fresh = (data[0] & 0x07) == 0;
  std::unique_ptr<Vp8Decoder> own = use_fresh ? fresh() : nullptr;
  Vp8Decoder& dec = use_fresh ? *own : *kept;
  auto pic = dec.decode(std::span<const std::uint8_t>(data + 1, size - 1));
  if (!pic) {
    if (pic.error().text.empty()) std::abort();
    return 0;
  }
  const std::uint64_t w = pic->width, h = pic->height;
  if (w == 0 || h == 0) std::abort();
  if (!dec.limit().fits(pic->width, pic->height)) std::abort();
  if (pic->bytes.size() != w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2)) std::abort();
  return 0;
}
