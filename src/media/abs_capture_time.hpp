#pragma once
// The absolute-capture-time RTP header extension: each published frame's
// capture instant as a 64-bit NTP time, big-endian, so that a receiver can
// pair the frame with the joints read at the same moment.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

namespace teleop::media {

inline constexpr std::string_view kAbsCaptureTimeUri = "http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time";

// The one marshalling failure of a header-extension payload.
struct MarshalError {
  static constexpr std::string_view kBufferTooSmall = "buffer too small";
  std::string_view text = kBufferTooSmall;
  friend bool operator==(const MarshalError&, const MarshalError&) = default;
};

// The extension's payload; the estimated clock offset the format allows
// after the stamp is never written.
struct AbsCaptureTimePayload {
  std::uint64_t stamp = 0;

  static constexpr std::size_t kSize = 8;
  std::size_t marshal_size() const noexcept { return kSize; }
  // Writes the stamp big-endian into the first 8 bytes; a shorter buffer is
  // refused and left untouched. Answers the bytes written.
  [[nodiscard]] std::expected<std::size_t, MarshalError> marshal_to(std::span<std::uint8_t> buf) const noexcept;
};

struct AbsCaptureTimeExtension {
  std::string_view uri;
  AbsCaptureTimePayload payload;
};

namespace codec_track {
AbsCaptureTimeExtension abs_capture_time_extension(std::uint64_t stamp) noexcept;
}  // namespace codec_track

namespace rtp {
struct Header;
// The stamp carried by the header extension with local id `id` of an RTP
// packet, in the one-byte or two-byte header-extension form. None when the
// element is absent or shorter than 8 bytes, or the packet is malformed.
std::optional<std::uint64_t> read_abs_capture_time(std::span<const std::uint8_t> packet, std::uint8_t id) noexcept;
// The same from a header already read.
std::optional<std::uint64_t> read_abs_capture_time(const Header& header, std::uint8_t id) noexcept;
}  // namespace rtp

}  // namespace teleop::media
