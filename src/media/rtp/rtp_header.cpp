/*
 * Parses the 12-byte RTP fixed header, strips padding, skips CSRCs and exposes the
 * header-extension block, then looks up extension elements by id in either RFC 8285 form.
 * read_header computes the payload bounds once. Header::extension later walks the block span,
 * which points into the caller's packet, so that buffer must outlive the Header.
 */
#include "media/rtp/rtp_header.hpp"

namespace teleop::media::rtp {
namespace {

constexpr std::size_t kFixedHeader = 12;
constexpr std::uint16_t kOneByteProfile = 0xBEDE;
constexpr std::uint16_t kTwoByteProfileMask = 0xFFF0;
constexpr std::uint16_t kTwoByteProfile = 0x1000;
constexpr std::uint8_t kOneByteStopId = 15;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

std::optional<Header> read_header(std::span<const std::uint8_t> packet) noexcept {
  if (packet.size() < kFixedHeader) return std::nullopt;
  const std::uint8_t b0 = packet[0];
  if ((b0 >> 6) != 2) return std::nullopt;
  Header h;
  const bool has_padding = (b0 & 0x20) != 0;
  h.has_extension = (b0 & 0x10) != 0;
  h.csrc_count = b0 & 0x0F;
  h.marker = (packet[1] & 0x80) != 0;
  h.payload_type = packet[1] & 0x7F;
  h.sequence = be16(packet.data() + 2);
  h.timestamp = be32(packet.data() + 4);
  h.ssrc = be32(packet.data() + 8);
  // Padding is counted by the packet's last byte and never overlaps the header.
  std::size_t end = packet.size();
  if (has_padding) {
    const std::size_t pad = packet[end - 1];
    // The padding count must be nonzero and may not reach into the 12-byte fixed header; CSRCs and
    // the extension are then checked against the reduced end.
    if (pad == 0 || pad > end - kFixedHeader) return std::nullopt;
    end -= pad;
  }
  std::size_t off = kFixedHeader + 4 * std::size_t{h.csrc_count};
  if (off > end) return std::nullopt;
  if (h.has_extension) {
    if (end - off < 4) return std::nullopt;
    h.extension_profile = be16(packet.data() + off);
    // The extension length counts 32-bit words after the 4-byte profile-and-length preamble, so a
    // value of 2 means an 8-byte block.
    const std::size_t block_len = std::size_t{be16(packet.data() + off + 2)} * 4;
    off += 4;
    if (block_len > end - off) return std::nullopt;
    h.extension_block = packet.subspan(off, block_len);
    off += block_len;
  }
  h.payload_offset = off;
  h.payload_size = end - off;
  return h;
}

// The elements of an RFC 8285 block. One-byte form: a header byte of id (4
// bits) and length - 1 (4 bits), id 15 ending the walk. Two-byte form: an id
// byte and a length byte. In both a zero byte is padding.
std::optional<std::span<const std::uint8_t>> Header::extension(std::uint8_t id) const noexcept {
  if (!has_extension || id == 0) return std::nullopt;
  const bool one_byte = extension_profile == kOneByteProfile;
  if (!one_byte && (extension_profile & kTwoByteProfileMask) != kTwoByteProfile) return std::nullopt;
  if (one_byte && id >= kOneByteStopId) return std::nullopt;
  const auto block = extension_block;
  std::optional<std::span<const std::uint8_t>> found;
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
      // The one-byte form stores the length minus one: header byte 0x12 is id 1 with a 3-byte
      // value.
      len = std::size_t{b & 0x0Fu} + 1;
      i += 1;
    } else {
      if (block.size() - i < 2) return std::nullopt;
      len = block[i + 1];
      i += 2;
    }
    if (len > block.size() - i) return std::nullopt;
    // The first match is kept, but the walk continues to the end or the stop id, so a malformed
    // later element still makes the lookup return none.
    if (!found && eid == id) found = block.subspan(i, len);
    i += len;
  }
  return found;
}

}  // namespace teleop::media::rtp
