/*
 * Sizes I420 buffers with overflow checks and converts packed RGB or BGR to I420 in 2x2 blocks.
 * Each block yields four luma samples in two output rows, plus one U and one V sample from the
 * block's summed colour. All three planes share one buffer, laid out Y, then U, then V.
 */
#include <algorithm>
#include <cstring>
#include <memory>

#include "image/image.hpp"

namespace teleop::image {

using image::FramePixels;
using image::ImageError;
namespace {

// Product, or none when it exceeds 64 bits.
std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

}  // namespace

std::optional<std::uint64_t> i420_size(std::uint32_t w, std::uint32_t h) {
  const std::uint64_t luma = std::uint64_t{w} * h;  // < 2^64 for any two u32
  // Chroma sides round up: a 5x3 image has 3x2 chroma planes, so 15 + 6 + 6 = 27 bytes.
  const std::uint64_t chroma = ((std::uint64_t{w} + 1) / 2) * ((std::uint64_t{h} + 1) / 2);
  std::uint64_t total = 0;
  if (__builtin_add_overflow(luma, chroma, &total) || __builtin_add_overflow(total, chroma, &total)) {
    return std::nullopt;
  }
  return total;
}

std::expected<FramePixels, ImageError> rgb_to_i420(std::span<const std::uint8_t> data, std::uint32_t w,
                                                   std::uint32_t h, bool bgr) {
  // w*h always fits in 64 bits; only the factor 3 can overflow.
  const auto need = checked_mul(std::uint64_t{w} * h, 3);
  if (!need || data.size() < *need) return std::unexpected(ImageError::invalid(std::string(kRgbShort)));
  // The length check runs first, so a short buffer reports kRgbShort even when the frame is also
  // too small.
  if (w < 2 || h < 2) return std::unexpected(ImageError::invalid(std::string(kRgbTooSmall)));

  // Clearing bit 0 rounds down to even: w=5 gives W=4.
  const std::size_t W = w & ~1u;
  const std::size_t H = h & ~1u;
  const std::size_t stride = std::size_t{w} * 3;  // an odd last column stays in the input rows
  const std::size_t luma = W * H;
  // The input holds w*h*3 >= W*H*3 bytes, so this size is bounded by it.
  auto out = std::make_shared<std::vector<std::uint8_t>>(luma + luma / 2);
  std::uint8_t* Y = out->data();
  std::uint8_t* U = Y + luma;
  // Each chroma plane is (W/2)*(H/2) = luma/4 bytes, exact because W and H are even.
  std::uint8_t* V = U + luma / 4;
  // ri and bi pick each pixel's red and blue byte, swapped for BGR.
  const std::size_t ri = bgr ? 2 : 0;
  const std::size_t bi = bgr ? 0 : 2;
  const std::size_t half_w = W / 2;

  for (std::size_t j = 0; j < H / 2; ++j) {
    const std::uint8_t* r0 = data.data() + 2 * j * stride;
    const std::uint8_t* r1 = r0 + stride;
    std::uint8_t* y0 = Y + 2 * j * W;
    std::uint8_t* y1 = y0 + W;
    std::uint8_t* u = U + j * half_w;
    std::uint8_t* v = V + j * half_w;
    for (std::size_t i = 0; i < half_w; ++i) {
      const std::uint8_t* a = r0 + 6 * i;
      const std::uint8_t* b = r1 + 6 * i;
      const std::int32_t R[4] = {a[ri], a[3 + ri], b[ri], b[3 + ri]};
      const std::int32_t G[4] = {a[1], a[4], b[1], b[4]};
      const std::int32_t B[4] = {a[bi], a[3 + bi], b[bi], b[3 + bi]};
      // The weights sum to 16384, so white gives exactly 255 with no clamp; adding 8192 rounds to
      // nearest before the shift by 14.
      y0[2 * i] = static_cast<std::uint8_t>((4899 * R[0] + 9617 * G[0] + 1868 * B[0] + 8192) >> 14);
      y0[2 * i + 1] = static_cast<std::uint8_t>((4899 * R[1] + 9617 * G[1] + 1868 * B[1] + 8192) >> 14);
      y1[2 * i] = static_cast<std::uint8_t>((4899 * R[2] + 9617 * G[2] + 1868 * B[2] + 8192) >> 14);
      y1[2 * i + 1] = static_cast<std::uint8_t>((4899 * R[3] + 9617 * G[3] + 1868 * B[3] + 8192) >> 14);
      const std::int64_t sr = R[0] + R[1] + R[2] + R[3];
      const std::int64_t sg = G[0] + G[1] + G[2] + G[3];
      const std::int64_t sb = B[0] + B[1] + B[2] + B[3];
      // The weighted sum of four pixels divided by 4 is the block's mean luma scaled by 16384, the
      // same scale as 4096 times a four-pixel channel sum.
      const std::int64_t L = (4899 * sr + 9617 * sg + 1868 * sb) >> 2;
      // Multiplying by 9241 or 11682 and shifting by 28 removes both 16384 scales. A pure blue
      // block gives 127 + 128 = 255.
      const std::int64_t cu = (((4096 * sb - L) * 9241 + (std::int64_t{1} << 27)) >> 28) + 128;
      const std::int64_t cv = (((4096 * sr - L) * 11682 + (std::int64_t{1} << 27)) >> 28) + 128;
      u[i] = static_cast<std::uint8_t>(std::clamp<std::int64_t>(cu, 0, 255));
      v[i] = static_cast<std::uint8_t>(std::clamp<std::int64_t>(cv, 0, 255));
    }
  }
  return FramePixels::i420(std::move(out), static_cast<std::uint32_t>(W), static_cast<std::uint32_t>(H));
}

}  // namespace teleop::image
