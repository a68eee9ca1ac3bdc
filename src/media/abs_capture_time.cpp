#include "media/abs_capture_time.hpp"

namespace teleop::media {

std::expected<std::size_t, MarshalError> AbsCaptureTimePayload::marshal_to(std::span<std::uint8_t> buf) const noexcept {
  if (buf.size() < kSize) return std::unexpected(MarshalError{});
  for (std::size_t i = 0; i < kSize; ++i) buf[i] = static_cast<std::uint8_t>(stamp >> (56 - 8 * i));
  return kSize;
}

namespace codec_track {
AbsCaptureTimeExtension abs_capture_time_extension(std::uint64_t stamp) noexcept {
  return {kAbsCaptureTimeUri, AbsCaptureTimePayload{stamp}};
}
}  // namespace codec_track

namespace rtp {
namespace {

constexpr std::size_t kFixedHeader = 12;
constexpr std::uint16_t kOneByteProfile = 0xBEDE;
constexpr std::uint16_t kTwoByteProfileMask = 0xFFF0;
constexpr std::uint16_t kTwoByteProfile = 0x1000;
constexpr std::uint8_t kOneByteStopId = 15;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

std::uint64_t be64(std::span<const std::uint8_t> p) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

struct Walk {
  bool well_formed = true;
  std::span<const std::uint8_t> value;  // the first element with the id, if any
  bool found = false;
};

// The elements of an RFC 8285 block. One-byte form: a header byte of id (4
// bits) and length - 1 (4 bits), id 15 ending the walk. Two-byte form: an id
// byte and a length byte. In both a zero byte is padding.
Walk walk_elements(std::span<const std::uint8_t> block, std::uint8_t id, bool one_byte) {
  Walk w;
  std::size_t i = 0;
  while (i < block.size()) {
    const std::uint8_t b = block[i];
    if (b == 0) {
      ++i;
      continue;
    }
    std::uint8_t eid = b;
    std::size_t len = 0;
    if (one_byte) {
      eid = b >> 4;
      if (eid == kOneByteStopId) break;
      len = std::size_t{b & 0x0Fu} + 1;
      i += 1;
    } else {
      if (block.size() - i < 2) return Walk{false, {}, false};
      len = block[i + 1];
      i += 2;
    }
    if (len > block.size() - i) return Walk{false, {}, false};
    if (!w.found && eid == id) {
      w.value = block.subspan(i, len);
      w.found = true;
    }
    i += len;
  }
  return w;
}

}  // namespace

std::optional<std::uint64_t> read_abs_capture_time(std::span<const std::uint8_t> packet, std::uint8_t id) noexcept {
  if (id == 0 || packet.size() < kFixedHeader) return std::nullopt;
  const std::uint8_t b0 = packet[0];
  if ((b0 >> 6) != 2) return std::nullopt;
  const bool has_padding = (b0 & 0x20) != 0;
  const bool has_extension = (b0 & 0x10) != 0;
  const std::size_t csrc_count = b0 & 0x0F;
  // Padding is counted by the packet's last byte and never overlaps the header.
  std::size_t end = packet.size();
  if (has_padding) {
    const std::size_t pad = packet[end - 1];
    if (pad == 0 || pad > end - kFixedHeader) return std::nullopt;
    end -= pad;
  }
  std::size_t off = kFixedHeader + 4 * csrc_count;
  if (!has_extension || off > end || end - off < 4) return std::nullopt;
  const std::uint16_t profile = be16(packet.data() + off);
  const std::size_t block_len = std::size_t{be16(packet.data() + off + 2)} * 4;
  off += 4;
  if (block_len > end - off) return std::nullopt;
  const auto block = packet.subspan(off, block_len);
  const bool one_byte = profile == kOneByteProfile;
  if (!one_byte && (profile & kTwoByteProfileMask) != kTwoByteProfile) return std::nullopt;
  if (one_byte && id >= kOneByteStopId) return std::nullopt;
  const Walk w = walk_elements(block, id, one_byte);
  if (!w.well_formed || !w.found || w.value.size() < AbsCaptureTimePayload::kSize) return std::nullopt;
  return be64(w.value);
}

}  // namespace rtp
}  // namespace teleop::media
