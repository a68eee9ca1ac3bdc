#pragma once
// One reader of the RTP fixed header and its RFC 8285 header-extension block,
// shared by the capture-time reader and the VP8 sample builder. Every length
// is checked against the packet: a malformed packet reads as none.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace teleop::media::rtp {

struct Header {
  bool marker = false;
  std::uint8_t payload_type = 0;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::uint8_t csrc_count = 0;
  // The header-extension block (after its 4-byte preamble) and its profile;
  // empty with profile 0 when the packet has none.
  std::uint16_t extension_profile = 0;
  std::span<const std::uint8_t> extension_block;
  bool has_extension = false;
  // The payload: from `payload_offset` up to the padding.
  std::size_t payload_offset = 0;
  std::size_t payload_size = 0;

  // The value of the first element with local id `id`, in the one-byte
  // (0xBEDE) or two-byte (0x100x) form; none when absent, when the profile
  // is neither, or when the block is malformed.
  std::optional<std::span<const std::uint8_t>> extension(std::uint8_t id) const noexcept;
};

// The header of an RTP packet (version 2), or none when the packet is
// shorter than what its own fields announce.
std::optional<Header> read_header(std::span<const std::uint8_t> packet) noexcept;

}  // namespace teleop::media::rtp
