/*
 * Tests the absolute capture time header extension both ways: writing a 64-bit stamp as big-endian
 * bytes, and reading it back out of a raw RTP packet. Packet assembles test packets byte by byte
 * from a few fields, and the helpers below it build one-byte and two-byte extension elements to go
 * inside. The reader then runs over valid packets in both forms, where it must find the first
 * matching element, and over malformed ones, where it must return nothing.
 */
#include "media/abs_capture_time.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace teleop::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A stamp with distinct bytes 01 to 08 makes the byte order visible, and the 0xEE prefill of a
// 12-byte buffer shows that only 8 bytes are written.
TEST(AbsCaptureTime, MarshalsTheStampBigEndian) {
  const auto ext = codec_track::abs_capture_time_extension(0x0102030405060708ull);
  EXPECT_EQ(ext.uri, "http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time");
  EXPECT_EQ(ext.payload.marshal_size(), 8u);
  std::array<std::uint8_t, 12> buf{};
  buf.fill(0xEE);
  auto n = ext.payload.marshal_to(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 8u);
  EXPECT_EQ(buf, (std::array<std::uint8_t, 12>{1, 2, 3, 4, 5, 6, 7, 8, 0xEE, 0xEE, 0xEE, 0xEE}));
}

// Seven bytes is one short of the eight the payload needs; an empty span is refused as well.
TEST(AbsCaptureTime, AShortBufferIsRefusedAndLeftUntouched) {
  const auto ext = codec_track::abs_capture_time_extension(0x0102030405060708ull);
  std::array<std::uint8_t, 7> buf{};
  buf.fill(0xEE);
  auto n = ext.payload.marshal_to(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().text, "buffer too small");
  for (auto b : buf) EXPECT_EQ(b, 0xEE);
  EXPECT_FALSE(ext.payload.marshal_to({}).has_value());
}

// An RTP packet: version 2, the given CSRCs, an optional extension block
// (profile and already padded elements), a payload and optional padding.
struct Packet {
  // Count of CSRC entries, OR'd into the low bits of the first byte, so it must stay below 16.
  std::uint8_t csrcs = 0;
  std::optional<std::uint16_t> profile;
  Bytes elements;
  Bytes payload{0xAA, 0xBB};
  std::uint8_t padding = 0;

  Bytes build() const {
    Bytes p;
    // 0x80 sets version 2; 0x20 and 0x10 raise the padding and extension flags only when those
    // fields are set.
    p.push_back(static_cast<std::uint8_t>(0x80 | (padding ? 0x20 : 0) | (profile ? 0x10 : 0) | csrcs));
    p.push_back(96);
    for (std::uint8_t b : {0x12, 0x34, 0, 0, 0x10, 0, 0xCA, 0xFE, 0xBA, 0xBE}) p.push_back(b);
    // Each CSRC takes four bytes, numbered from 1 so that the entries differ.
    for (std::uint8_t i = 0; i < csrcs; ++i) p.insert(p.end(), {0, 0, 0, static_cast<std::uint8_t>(i + 1)});
    if (profile) {
      // The block is zero-padded to whole 32-bit words, and its length field counts words: a
      // one-byte element holding 8 bytes is 9 bytes long, pads to 12 and gives a length of 3.
      Bytes el = elements;
      while (el.size() % 4) el.push_back(0);
      const auto words = static_cast<std::uint16_t>(el.size() / 4);
      p.insert(p.end(), {static_cast<std::uint8_t>(*profile >> 8), static_cast<std::uint8_t>(*profile),
                         static_cast<std::uint8_t>(words >> 8), static_cast<std::uint8_t>(words)});
      p.insert(p.end(), el.begin(), el.end());
    }
    p.insert(p.end(), payload.begin(), payload.end());
    // Padding is count minus one zero bytes followed by the count itself, so padding 4 appends 0,
    // 0, 0, 4.
    if (padding) {
      p.insert(p.end(), padding - 1, 0);
      p.push_back(padding);
    }
    return p;
  }
};

// Bytes 1 to n; for n of 8 or more, the first eight read back as kStamp.
Bytes stamp_bytes(std::size_t n) {
  Bytes b;
  for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(i + 1));
  return b;
}

Bytes one_byte_element(std::uint8_t id, const Bytes& value) {
  // One-byte form: the id goes in the high nibble and the length minus one in the low nibble, so
  // the id must be below 16 and the value 1 to 16 bytes long; id 7 with 8 bytes gives 0x77.
  Bytes e{static_cast<std::uint8_t>(id << 4 | (value.size() - 1))};
  e.insert(e.end(), value.begin(), value.end());
  return e;
}

Bytes two_byte_element(std::uint8_t id, const Bytes& value) {
  // Two-byte form: a full id byte, then a length byte, which also allows the empty value used
  // below.
  Bytes e{id, static_cast<std::uint8_t>(value.size())};
  e.insert(e.end(), value.begin(), value.end());
  return e;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

constexpr std::uint64_t kStamp = 0x0102030405060708ull;

TEST(ReadAbsCaptureTime, FindsTheElementInEitherForm) {
  struct Case {
    const char* name;
    Packet packet;
    std::uint8_t id;
    std::optional<std::uint64_t> want;
  };
  const std::vector<Case> cases = {
      {"one-byte, alone", {0, 0xBEDE, one_byte_element(7, stamp_bytes(8))}, 7, kStamp},
      {"one-byte, with CSRCs and RTP padding",
       {3, 0xBEDE, one_byte_element(7, stamp_bytes(8)), {1, 2, 3}, 4},
       7,
       kStamp},
      {"one-byte, 16 bytes: stamp and clock offset", {0, 0xBEDE, one_byte_element(7, stamp_bytes(16))}, 7, kStamp},
      {"one-byte, 7 bytes", {0, 0xBEDE, one_byte_element(7, stamp_bytes(7))}, 7, std::nullopt},
      {"one-byte, after other elements and padding bytes",
       {0, 0xBEDE, concat({one_byte_element(3, {9}), {0, 0}, one_byte_element(5, {1, 2, 3}), {0},
                           one_byte_element(7, stamp_bytes(8))})},
       7,
       kStamp},
      {"one-byte, first of two with the id",
       {0, 0xBEDE, concat({one_byte_element(7, stamp_bytes(8)), one_byte_element(7, Bytes(8, 0xFF))})},
       7,
       kStamp},
      {"one-byte, id absent", {0, 0xBEDE, one_byte_element(3, stamp_bytes(8))}, 7, std::nullopt},
      {"one-byte, id 15 ends the walk",
       {0, 0xBEDE, concat({Bytes{0xF0}, one_byte_element(7, stamp_bytes(8))})},
       7,
       std::nullopt},
      {"one-byte, id 15 cannot be asked for", {0, 0xBEDE, one_byte_element(7, stamp_bytes(8))}, 15, std::nullopt},
      {"two-byte, alone", {0, 0x1000, two_byte_element(7, stamp_bytes(8))}, 7, kStamp},
      {"two-byte, app bits, large id, CSRCs",
       {15, 0x100F, concat({two_byte_element(1, {}), {0}, two_byte_element(200, stamp_bytes(16))})},
       200,
       kStamp},
      {"two-byte, 7 bytes", {0, 0x1000, two_byte_element(7, stamp_bytes(7))}, 7, std::nullopt},
      {"two-byte, id absent", {0, 0x1000, two_byte_element(8, stamp_bytes(8))}, 7, std::nullopt},
      {"no extension", {2, std::nullopt, {}}, 7, std::nullopt},
      {"unknown profile", {0, 0xABCD, one_byte_element(7, stamp_bytes(8))}, 7, std::nullopt},
      {"id 0 is padding", {0, 0x1000, two_byte_element(7, stamp_bytes(8))}, 0, std::nullopt},
  };
  // Each case is built into bytes and read with its own id; the result must be the stamp or
  // nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rtp::read_abs_capture_time(c.packet.build(), c.id), c.want);
  }
}

TEST(ReadAbsCaptureTime, MalformedPacketsReadNone) {
  const Bytes good = Packet{1, 0xBEDE, one_byte_element(7, stamp_bytes(8))}.build();
  ASSERT_EQ(rtp::read_abs_capture_time(good, 7), kStamp);
  struct Case {
    const char* name;
    Bytes packet;
  };
  std::vector<Case> cases;
  // Every truncation inside the header, the CSRCs and the extension block.
  const std::size_t header_end = 12 + 4 + 4 + 12;
  for (std::size_t n = 0; n < header_end; ++n) cases.push_back({"truncated", Bytes(good.begin(), good.begin() + n)});
  Bytes v1 = good;
  // Keeps the low six bits of the first byte and replaces the version with 1.
  v1[0] = static_cast<std::uint8_t>((v1[0] & 0x3F) | 0x40);
  cases.push_back({"version 1", v1});
  Bytes long_block = good;
  // The low byte of the extension's word count.
  long_block[12 + 4 + 3] = 4;  // four words claimed, three present before the payload
  cases.push_back({"block longer than the packet", long_block});
  // 0x7F means id 7 with 16 bytes of value.
  Bytes overrun = Packet{0, 0xBEDE, Bytes{0x7F, 1, 2, 3}}.build();  // 16 bytes claimed in a 4-byte block
  cases.push_back({"one-byte element past the block", overrun});
  // Id 7 claims 40 bytes, but only 2 follow it.
  cases.push_back({"two-byte element past the block", Packet{0, 0x1000, Bytes{7, 40, 1, 2}}.build()});
  // The 10-byte element leaves 2 bytes of the 12-byte block: a padding 0, then id 9, whose length
  // byte would lie past the block.
  cases.push_back({"two-byte header cut by the block", Packet{0, 0x1000, concat({two_byte_element(7, stamp_bytes(8)),
                                                                                Bytes{0, 9}})}
                                                           .build()});
  Bytes bad_pad = good;
  // The last byte of the payload becomes a padding count of 200, more than the whole packet.
  bad_pad[0] |= 0x20;
  bad_pad.back() = 200;  // more padding than the packet holds
  cases.push_back({"padding longer than the packet", bad_pad});
  Bytes zero_pad = good;
  zero_pad[0] |= 0x20;
  zero_pad.back() = 0;
  cases.push_back({"padding count of zero", zero_pad});
  Bytes pad_over_block = Packet{0, 0xBEDE, one_byte_element(7, stamp_bytes(8)), {}, 4}.build();
  // Eight bytes would cover the 4 real padding bytes, the 2 payload bytes and the last 2 bytes of
  // the extension block.
  pad_over_block.back() = 8;  // the padding would swallow the end of the block
  cases.push_back({"padding overlapping the block", pad_over_block});
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " (" << c.packet.size() << " bytes)");
    // A copy of exactly the packet's size, so that AddressSanitizer catches a read past it.
    auto heap = std::make_unique<std::uint8_t[]>(c.packet.size());
    std::copy(c.packet.begin(), c.packet.end(), heap.get());
    // The span covers the heap copy, so the reader sees exactly the packet's bytes.
    EXPECT_EQ(rtp::read_abs_capture_time({heap.get(), c.packet.size()}, 7), std::nullopt);
  }
}

}  // namespace
}  // namespace teleop::media
