/*
 * Writes and reads the 8-byte big-endian stamp of the absolute-capture-time header extension. The
 * payload marshals the stamp, and a helper pairs it with the extension URI. The readers take it
 * back from a parsed or raw RTP header.
 */
#include "media/abs_capture_time.hpp"

#include "media/rtp/rtp_header.hpp"

namespace teleop::media {

std::expected<std::size_t, MarshalError> AbsCaptureTimePayload::marshal_to(std::span<std::uint8_t> buf) const noexcept {
  if (buf.size() < kSize) return std::unexpected(MarshalError{});
  // Byte i takes stamp >> (56 - 8i), so byte 0 holds the top eight bits and byte 7 the lowest.
  for (std::size_t i = 0; i < kSize; ++i) buf[i] = static_cast<std::uint8_t>(stamp >> (56 - 8 * i));
  return kSize;
}

namespace codec_track {
AbsCaptureTimeExtension abs_capture_time_extension(std::uint64_t stamp) noexcept {
  return {kAbsCaptureTimeUri, AbsCaptureTimePayload{stamp}};
}
}  // namespace codec_track

namespace rtp {

std::optional<std::uint64_t> read_abs_capture_time(const Header& header, std::uint8_t id) noexcept {
  const auto value = header.extension(id);
  if (!value || value->size() < AbsCaptureTimePayload::kSize) return std::nullopt;
  std::uint64_t v = 0;
  // Only the first 8 bytes are folded in, most significant first; the trailing bytes of a longer
  // element are ignored.
  for (std::size_t i = 0; i < AbsCaptureTimePayload::kSize; ++i) v = v << 8 | (*value)[i];
  return v;
}

std::optional<std::uint64_t> read_abs_capture_time(std::span<const std::uint8_t> packet, std::uint8_t id) noexcept {
  const auto header = read_header(packet);
  if (!header) return std::nullopt;
  return read_abs_capture_time(*header, id);
}

}  // namespace rtp
}  // namespace teleop::media
