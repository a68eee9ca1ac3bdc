#pragma once
// The largest picture the system sends or decodes. A receiver's decoder
// allocates for whatever size a keyframe declares, so a camera larger than
// this could not be watched, and a peer's frame larger than this is refused
// before it costs the receiver anything.
#include <algorithm>
#include <cstdint>

namespace teleop::util {

// Either orientation fits: a portrait camera is as large as a landscape one.
struct PictureLimit {
  std::uint32_t long_side = 4096;
  std::uint32_t short_side = 2304;

  constexpr bool fits(std::uint32_t width, std::uint32_t height) const noexcept {
    const PictureLimit self = normalized();
    return std::max(width, height) <= self.long_side && std::min(width, height) <= self.short_side;
  }
  // A limit given as height x width reads the same as width x height.
  constexpr PictureLimit normalized() const noexcept {
    return {std::max(long_side, short_side), std::min(long_side, short_side)};
  }
  friend constexpr bool operator==(const PictureLimit&, const PictureLimit&) = default;
};

inline constexpr PictureLimit kPictureLimit{};

}  // namespace teleop::util
