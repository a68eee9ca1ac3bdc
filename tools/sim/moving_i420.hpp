#pragma once
// Synthetic packed I420 pictures for codec tests and benchmarks: a smooth
// gradient with a bright square that moves a few pixels per frame, and
// frames of noise that no encoder can compress. Any size, odd ones included.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace teleop::sim {

inline std::size_t i420_bytes(std::uint32_t w, std::uint32_t h) {
  return std::size_t{w} * h + 2 * (std::size_t{(w + 1) / 2} * ((h + 1) / 2));
}

inline void fill_moving_i420(std::span<std::uint8_t> out, std::uint32_t w, std::uint32_t h, std::uint32_t frame) {
  const std::uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  std::uint8_t* y = out.data();
  std::uint8_t* u = y + std::size_t{w} * h;
  std::uint8_t* v = u + std::size_t{cw} * ch;
  const std::uint32_t side = std::max<std::uint32_t>(std::min(w, h) / 4, 1);
  const std::uint32_t bx = (frame * 4) % std::max<std::uint32_t>(w - std::min(side, w) + 1, 1);
  const std::uint32_t by = (frame * 3) % std::max<std::uint32_t>(h - std::min(side, h) + 1, 1);
  for (std::uint32_t r = 0; r < h; ++r) {
    for (std::uint32_t c = 0; c < w; ++c) {
      const bool in_square = c >= bx && c < bx + side && r >= by && r < by + side;
      y[std::size_t{r} * w + c] = in_square ? 235 : static_cast<std::uint8_t>(16 + ((c + r + frame) * 200) / (w + h + 1) % 200);
    }
  }
  for (std::uint32_t r = 0; r < ch; ++r) {
    for (std::uint32_t c = 0; c < cw; ++c) {
      u[std::size_t{r} * cw + c] = static_cast<std::uint8_t>(64 + (c * 128) / cw);
      v[std::size_t{r} * cw + c] = static_cast<std::uint8_t>(64 + (r * 128) / ch);
    }
  }
}

inline std::vector<std::uint8_t> moving_i420(std::uint32_t w, std::uint32_t h, std::uint32_t frame) {
  std::vector<std::uint8_t> out(i420_bytes(w, h));
  fill_moving_i420(out, w, h, frame);
  return out;
}

inline std::vector<std::uint8_t> noise_i420(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  std::vector<std::uint8_t> out(i420_bytes(w, h));
  std::mt19937 rng(seed);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Peak signal-to-noise ratio of two equally sized 8-bit pictures, in dB.
inline double psnr(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  double sse = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = double(a[i]) - double(b[i]);
    sse += d * d;
  }
  if (sse == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 * double(a.size()) / sse);
}

}  // namespace teleop::sim
