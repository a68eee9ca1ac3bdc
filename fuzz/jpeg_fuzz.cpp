// Arbitrary bytes as a JPEG frame: the header reader and the decoder must
// answer with a value or an ImageError, never crash, hang or over-allocate,
// and a decoded frame must have the size its header announced, cropped even.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "image/image.hpp"

using teleop::image::FramePixels;
using teleop::image::PixelKind;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace teleop;
  const auto px = image::FramePixels::jpeg(std::make_shared<const std::vector<std::uint8_t>>(data, data + size));
  const auto info = image::jpeg_info(px);
  if (!info) {
    if (image::jpeg_to_i420(px)) std::abort();  // no header, no image
    return 0;
  }
  const auto [w, h] = *info;
  if (w == 0 || h == 0) std::abort();
  if (std::uint64_t{w} * h > 4096u * 4096u) return 0;  // decoding it would only be slow
  const auto i420 = image::jpeg_to_i420(px);
  if (!i420) return 0;
  if (i420->kind != image::PixelKind::I420 || i420->width != (w & ~1u) || i420->height != (h & ~1u)) std::abort();
  if (i420->bytes->size() != std::size_t{i420->width} * i420->height * 3 / 2) std::abort();
  return 0;
}
