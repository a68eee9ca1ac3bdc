// Pixel conversion and JPEG encoding with sizes, format and buffer from the
// input: a result must have exactly the promised size, every encoded file
// must read back with the size it was written at, and short buffers must be
// refused rather than over-read.
//
// Input: width (2 bytes), height (2 bytes), flags (bit 0: the buffer is
// I420, bit 1: BGR), quality, then the pixel bytes.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "image/image.hpp"

using teleop::image::FramePixels;

namespace {

void check_jpeg(const std::vector<std::uint8_t>& jpg, std::uint32_t w, std::uint32_t h) {
  using namespace teleop;
  const auto info = image::jpeg_info(image::FramePixels::jpeg(std::make_shared<const std::vector<std::uint8_t>>(jpg)));
  if (!info || info->first != w || info->second != h) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace teleop;
  if (size < 6) return 0;
  // Sizes are kept small enough to stay fast, large enough to cross the
  // encoder's 16-pixel blocks several times.
  const std::uint32_t w = (data[0] | (data[1] << 8)) % 300;
  const std::uint32_t h = (data[2] | (data[3] << 8)) % 300;
  const bool i420 = data[4] & 1;
  const bool bgr = data[4] & 2;
  const std::uint8_t quality = data[5];
  // An exact-size copy, so reading past the end is caught by the sanitizers.
  const std::vector<std::uint8_t> pixels(data + 6, data + size);
  if (i420) {
    auto jpg = image::i420_to_jpeg(pixels, w, h, quality);
    const auto need = image::i420_size(w, h);
    if (pixels.size() < *need && jpg) std::abort();
    if (jpg) check_jpeg(*jpg, w, h);
    return 0;
  }
  auto out = image::rgb_to_i420(pixels, w, h, bgr);
  if (!out) {
    if (pixels.size() >= std::size_t{w} * h * 3 && w >= 2 && h >= 2) std::abort();
    return 0;
  }
  if (out->width != (w & ~1u) || out->height != (h & ~1u) ||
      out->bytes->size() != std::size_t{out->width} * out->height * 3 / 2) {
    std::abort();
  }
  auto jpg = image::i420_to_jpeg(*out->bytes, out->width, out->height, quality);
  if (!jpg) std::abort();
  check_jpeg(*jpg, out->width, out->height);
  return 0;
}
