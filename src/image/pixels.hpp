#pragma once
// The pixels of one camera frame as every layer that carries them sees them:
// the camera bank, the publishers, the transports, the frame slots and the C
// borrowers share one immutable buffer and never copy it.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace teleop::image {

// Image bytes shared between the camera slot, the transport and the sinks;
// forwarded by reference, never copied.
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

enum class PixelKind : std::uint8_t { Jpeg = 0, I420 = 1 };

// One image: JPEG bytes, or planar 4:2:0 pixels (width x height x 3 / 2
// bytes) with their size. A JPEG's width and height are 0 when unknown.
struct FramePixels {
  PixelKind kind = PixelKind::Jpeg;
  SharedBytes bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  static FramePixels jpeg(SharedBytes b, std::uint32_t w = 0, std::uint32_t h = 0) {
    return {PixelKind::Jpeg, std::move(b), w, h};
  }
  static FramePixels i420(SharedBytes b, std::uint32_t w, std::uint32_t h) {
    return {PixelKind::I420, std::move(b), w, h};
  }
  friend bool operator==(const FramePixels&, const FramePixels&) = default;  // same buffer, not same content
};

}  // namespace teleop::image
