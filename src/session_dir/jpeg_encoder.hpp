#pragma once
// The encoder every recording role hands the session writer for its raw I420
// frames, so that no control or operator period spends time on JPEG.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "session_dir/writer.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace teleop::session_dir {

// `encode` is the image layer's I420-to-JPEG conversion, given by the caller
// because this layer does not link it. A failure loses that image alone: it
// is logged, and counted in `faults` when one is given.
template <class Encode>
[[nodiscard]] std::shared_ptr<const ImageEncoder> jpeg_encoder(
    Encode encode, std::shared_ptr<std::atomic<std::uint64_t>> faults = nullptr) {
  return std::make_shared<const ImageEncoder>(
      [encode, faults = std::move(faults)](std::string_view label, const RawImage& raw, std::vector<std::uint8_t>& jpeg) {
        auto encoded = encode(*raw.i420, raw.width, raw.height, raw.quality);
        if (!encoded) {
          if (faults) faults->fetch_add(1, std::memory_order_relaxed);
          util::log::debug(util::log::kTeleop, "camera {}: jpeg failed: {}", util::lossy_utf8(label),
                           encoded.error().message());
          return false;
        }
        jpeg = std::move(*encoded);
        return true;
      });
}

}  // namespace teleop::session_dir
