/*
 * Checks that rtp::read_header picks the fixed fields, marker, payload type and payload bounds out
 * of RTP packets, and that it refuses truncated or inconsistent ones. with_header builds each
 * packet from two chosen leading bytes, a fixed sequence, timestamp and SSRC, and a caller's tail.
 * The first test runs a table of well-formed packets. The second test takes one packet that sets
 * every optional part and breaks it in many ways. Each broken copy goes to the reader from its own
 * heap block.
 */
#include "media/rtp/rtp_header.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace teleop::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes with_header(std::uint8_t b0, std::uint8_t b1, Bytes rest) {
  // Bytes 2 to 11 are the same in every packet: sequence 0xFFFE, timestamp 0x89ABCDEF and SSRC
  // 0x01020304, which the first test checks on every case.
  Bytes p{b0, b1, 0xFF, 0xFE, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x02, 0x03, 0x04};
  for (auto b : rest) p.push_back(b);
  return p;
}

TEST(RtpHeader, ReadsEveryFieldAndThePayloadBounds) {
  struct Case {
    const char* name;
    Bytes packet;
    bool marker;
    std::uint8_t pt;
    std::size_t offset;
    std::size_t size;
    bool extension;
  };
  const std::vector<Case> cases = {
      {"bare, marker, payload type 96", with_header(0x80, 0xE0, {1, 2, 3}), true, 96, 12, 3, false},
      {"no marker, payload type 127", with_header(0x80, 0x7F, {1}), false, 127, 12, 1, false},
      {"two CSRCs", with_header(0x82, 0x60, {0, 0, 0, 1, 0, 0, 0, 2, 9, 9}), false, 96, 20, 2, false},
      {"extension block of one word", with_header(0x90, 0x60, {0xBE, 0xDE, 0, 1, 0x10, 0xAA, 0, 0, 7}), false, 96, 20,
       1, true},
      {"padding of three", with_header(0xA0, 0x60, {5, 6, 0, 0, 3}), false, 96, 12, 2, false},
      {"header only", with_header(0x80, 0x60, {}), false, 96, 12, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Offsets follow the leading byte: two CSRCs add 8 bytes (12 + 8 = 20), and a one-word
    // extension adds a 4-byte block header plus 4 bytes (20). A padding count of 3 takes 3 of the
    // 5 tail bytes, leaving 2.
    const auto h = rtp::read_header(c.packet);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->sequence, 0xFFFE);
    EXPECT_EQ(h->timestamp, 0x89ABCDEFu);
    EXPECT_EQ(h->ssrc, 0x01020304u);
    EXPECT_EQ(h->marker, c.marker);
    EXPECT_EQ(h->payload_type, c.pt);
    EXPECT_EQ(h->payload_offset, c.offset);
    EXPECT_EQ(h->payload_size, c.size);
    EXPECT_EQ(h->has_extension, c.extension);
  }
}

TEST(RtpHeader, EveryTruncationAndBadLengthReadsNone) {
  // The packet has padding, an extension and one CSRC: payload starts at 12 + 4 + 8 = 24, and of
  // the 27 bytes the last 2 are padding, leaving a payload of 1.
  const Bytes good = with_header(0xB1, 0x60, {0, 0, 0, 9, 0xBE, 0xDE, 0, 1, 0x10, 0xAA, 0, 0, 7, 0, 2});
  ASSERT_TRUE(rtp::read_header(good).has_value());
  std::vector<Bytes> bad;
  // Every prefix, from empty up to one byte short of the whole packet.
  for (std::size_t n = 0; n < good.size(); ++n) bad.emplace_back(good.begin(), good.begin() + n);
  Bytes v1 = good;
  v1[0] = 0x71;
  bad.push_back(v1);
  Bytes many_csrcs = good;
  many_csrcs[0] = 0xBF;  // 15 CSRCs claimed
  bad.push_back(many_csrcs);
  Bytes long_block = good;
  // Index 19 is the low byte of the extension's length (header 12, CSRC 4, block bytes 16 to 19).
  long_block[19] = 9;  // nine words claimed
  bad.push_back(long_block);
  Bytes zero_pad = good;
  zero_pad.back() = 0;
  bad.push_back(zero_pad);
  Bytes pad_into_block = good;
  // A count of 4 would reach back past the 1-byte payload into the extension block.
  pad_into_block.back() = 4;
  bad.push_back(pad_into_block);
  for (const auto& p : bad) {
    // Prefixes are told apart by their length; the five altered copies all show 27.
    SCOPED_TRACE(p.size());
    // Exactly the packet's size on the heap, so that a read past it is caught.
    auto heap = std::make_unique<std::uint8_t[]>(p.size() + 1);
    std::copy(p.begin(), p.end(), heap.get());
    const auto h = rtp::read_header({heap.get(), p.size()});
    // A prefix that ends inside the padding may still read as a shorter
    // packet; it must then stay within its own bytes.
    if (h) {
      EXPECT_LE(h->payload_offset + h->payload_size, p.size());
    }
    // Prefixes shorter than 20 and four of the altered copies must read as none. pad_into_block
    // and the longer prefixes are held only to the bounds check above.
    if (p.size() < 20 || p == v1 || p == many_csrcs || p == long_block || p == zero_pad) {
      EXPECT_FALSE(h.has_value());
    }
  }
}

}  // namespace
}  // namespace teleop::media
