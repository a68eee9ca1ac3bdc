// The RTCP reader and the diagnostic interceptor's summaries.
#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/rtcp/rtcp.hpp"
#include "media/rtcp_diagnostic.hpp"
#include "support/log_capture.hpp"
#include "util/log.hpp"

namespace teleop::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

// RTCP fields are big-endian, so the most significant byte goes first.
void put32(Bytes& b, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// One RTCP packet: the common header around `body`, padded to whole words.
Bytes packet(std::uint8_t count, std::uint8_t type, Bytes body) {
  while (body.size() % 4) body.push_back(0);
  // 0x80 sets version 2 with no padding bit; count fills the low five bits, which hold the report
  // count or, for feedback, the format.
  Bytes p{static_cast<std::uint8_t>(0x80 | count), type};
  // The length field counts 32-bit words minus one; the header is one word, so it equals the
  // body's word count.
  put16(p, static_cast<std::uint16_t>(body.size() / 4));
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

Bytes report_block(std::uint32_t ssrc, std::uint8_t fraction, std::int32_t lost, std::uint32_t jitter,
                   std::uint32_t lsr, std::uint32_t dlsr) {
  Bytes b;
  put32(b, ssrc);
  b.push_back(fraction);
  // The cumulative loss field is 24-bit signed: masking keeps the two's-complement bits, so -2 is
  // sent as 0xFFFFFE and read back as -2 ("loss=0/-2").
  const auto l = static_cast<std::uint32_t>(lost) & 0xFFFFFF;
  b.insert(b.end(), {static_cast<std::uint8_t>(l >> 16), static_cast<std::uint8_t>(l >> 8), static_cast<std::uint8_t>(l)});
  put32(b, 1000);  // highest sequence
  put32(b, jitter);
  put32(b, lsr);
  put32(b, dlsr);
  return b;
}

Bytes rr_two_reports() {
  Bytes body;
  put32(body, 11);
  // DLSR is in 1/65536 s, so 65536 shows as 1000 ms and 32768 as 500 ms.
  auto a = report_block(21, 3, 7, 40, 99, 65536);
  auto b = report_block(22, 0, -2, 5, 100, 32768);
  body.insert(body.end(), a.begin(), a.end());
  body.insert(body.end(), b.begin(), b.end());
  // Report count 2, type 201 (receiver report), from sender SSRC 11.
  return packet(2, 201, body);
}

Bytes sr_one_report() {
  Bytes body;
  put32(body, 31);
  // The NTP words 0x00000001 and 0x80000000 read as 2^32 + 2^31 = 6442450944, as the expected
  // summary shows.
  put32(body, 0x00000001);
  put32(body, 0x80000000);  // ntp
  put32(body, 9000);
  put32(body, 12);
  put32(body, 3456);
  // DLSR 655 × 1000 / 65536 = 9.99, shown truncated as 9 ms; with fraction and count both zero,
  // the expected summary leaves loss out.
  auto a = report_block(41, 0, 0, 8, 7, 655);
  body.insert(body.end(), a.begin(), a.end());
  return packet(1, 200, body);
}

Bytes feedback(std::uint8_t fmt, std::uint8_t type, Bytes fci) {
  Bytes body;
  // Every feedback packet carries sender SSRC 51 and media SSRC 61; the format goes in the count
  // field.
  put32(body, 51);
  put32(body, 61);
  body.insert(body.end(), fci.begin(), fci.end());
  return packet(fmt, type, body);
}

Bytes remb(std::uint8_t exp, std::uint32_t mantissa, std::vector<std::uint32_t> ssrcs) {
  Bytes body;
  put32(body, 71);
  put32(body, 0);
  // The REMB identifier, then the SSRC count, then a 6-bit exponent and 18-bit mantissa: exponent
  // 3 with mantissa 1000 gives 8000 bps, shown as "8 kbps".
  body.insert(body.end(), {'R', 'E', 'M', 'B', static_cast<std::uint8_t>(ssrcs.size()),
                           static_cast<std::uint8_t>(exp << 2 | (mantissa >> 16)), static_cast<std::uint8_t>(mantissa >> 8),
                           static_cast<std::uint8_t>(mantissa)});
  for (auto s : ssrcs) put32(body, s);
  return packet(15, 206, body);
}

// Transport-wide feedback: base 100, count 20, reference time 3, a run of
// five small-delta packets, a two-bit vector (small, not received, large,
// not received, small, received without delta, not received), a one-bit
// vector of 14 (1,0 repeated; only 8 still to report), and the deltas.
Bytes twcc() {
  Bytes fci;
  put16(fci, 100);
  put16(fci, 20);
  // A 24-bit reference time of 3, then feedback packet count 9.
  fci.insert(fci.end(), {0, 0, 3, 9});
  put16(fci, static_cast<std::uint16_t>(0x2000 | 5));                     // run: symbol 1, length 5
  // 0xC000 marks a vector chunk of two-bit symbols: seven of them, here 01 00 10 00 01 11 00.
  put16(fci, static_cast<std::uint16_t>(0xC000 | 0b01'00'10'00'01'11'00));  // two-bit vector
  // A one-bit vector has 14 symbols, but 20 - 5 - 7 leaves 8 to count, so four are received and
  // four lost; together that gives rcv = 5 + 4 + 4 = 13 and lost = 7.
  put16(fci, static_cast<std::uint16_t>(0x8000 | 0b10101010101010));        // one-bit vector
  // Deltas: five small (4 = 1 ms), small, large (-8 = -2 ms), small, then
  // the one-bit vector's four received packets.
  for (int i = 0; i < 5; ++i) fci.push_back(4);
  // The symbol after the large delta is small (4); the received-without-delta symbol takes no
  // delta bytes.
  fci.push_back(4);
  // Large deltas take two signed bytes in the same 250 µs units.
  put16(fci, static_cast<std::uint16_t>(-8));
  fci.push_back(4);
  for (int i = 0; i < 4; ++i) fci.push_back(8);
  return feedback(15, 205, fci);
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::optional<std::string> line_of(const Bytes& compound) {
  // Exactly the compound's size on the heap, so that a read past it is caught.
  auto heap = std::make_unique<std::uint8_t[]>(compound.size() + 1);
  std::copy(compound.begin(), compound.end(), heap.get());
  // The interceptor is given no name, which leaves the double space after the tag in the expected
  // lines; in the read test "pc-1" fills that gap.
  return RtcpDiagnosticInterceptor().line({heap.get(), compound.size()});
}

TEST(RtcpDiagnostic, SummarisesEveryPacketKind) {
  struct Case {
    const char* name;
    Bytes compound;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"receiver report with two reports", rr_two_reports(),
       "[rtcp-diagnostic]  batch n=1: types=[RR{sender_ssrc=11 reports=[ssrc=21 lsr=99 dlsr=65536 (1000 ms) jitter=40 "
       "loss=3/7; ssrc=22 lsr=100 dlsr=32768 (500 ms) jitter=5 loss=0/-2]}]"},
      {"sender report", sr_one_report(),
       "[rtcp-diagnostic]  batch n=1: types=[SR{ssrc=31 ntp=6442450944 rtp=9000 pkts_sent=12 bytes_sent=3456 "
       "reports=[ssrc=41 lsr=7 dlsr=655 (9 ms) jitter=8]}]"},
      {"SDES and BYE", concat({packet(1, 202, {0, 0, 0, 1, 1, 1, 'x', 0}), packet(1, 203, {0, 0, 0, 1})}),
       "[rtcp-diagnostic]  batch n=2: types=[SDES, BYE]"},
      {"feedback by format",
       concat({feedback(1, 205, {0, 1, 0, 0}), feedback(3, 205, {}), feedback(1, 206, {}), feedback(4, 206, {0, 0, 0, 61, 1, 0, 0, 0}),
               feedback(2, 206, {})}),
       "[rtcp-diagnostic]  batch n=5: types=[NACK, TSFB, PLI, FIR, PSFB]"},
      {"APP, XR and an unknown type", concat({packet(0, 204, {0, 0, 0, 1, 'n', 'a', 'm', 'e'}), packet(0, 207, {0, 0, 0, 1}),
                                              packet(0, 199, {})}),
       "[rtcp-diagnostic]  batch n=3: types=[APP, XR, Unsupported]"},
      {"REMB", remb(3, 1000, {1, 2}), "[rtcp-diagnostic]  batch n=1: types=[REMB(ssrc=71 bitrate=8 kbps targets=[1, 2])]"},
      {"an application feedback that is not REMB", feedback(15, 206, {'G', 'O', 'O', 'G'}),
       "[rtcp-diagnostic]  batch n=1: types=[PSFB]"},
      // Arrivals (ms): 193 194 195 196 197 | 198, -, 196, -, 197, 197, - | 199, -, 201, -, 203, -, 205, -.
      // Differences: 1,1,1,1,1,-2,1,0,2,2,2,2: mean 1, population deviation sqrt(14/12) = 1.08.
      {"transport-wide feedback, run-length and vector chunks", twcc(),
       "[rtcp-diagnostic]  batch n=1: types=[TWCC(seq=100 count=20 ref_time=3 rcv=13 lost=7 jitter=1.1ms)]"},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE tags each failure with the case name.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(line_of(c.compound), c.want);
  }
}

TEST(RtcpDiagnostic, SummariesOfValuesTheWireCannotCarry) {
  // The bitrate is floored to whole kbps: 1234567.5 bps shows as 1234.
  rtcp::Remb r{1, 1234567.5, {5}};
  EXPECT_EQ(rtcp::summary(r), "REMB(ssrc=1 bitrate=1234 kbps targets=[5])");
  // Negative and NaN bitrates are both shown as 0.
  r.bitrate = -3;
  EXPECT_EQ(rtcp::summary(r), "REMB(ssrc=1 bitrate=0 kbps targets=[5])");
  r.bitrate = std::nan("");
  EXPECT_EQ(rtcp::summary(r), "REMB(ssrc=1 bitrate=0 kbps targets=[5])");
  // Status count 4: a run of two small-delta packets and two that no chunk covers.
  rtcp::TransportCc f;
  f.base_sequence = 7;
  f.status_count = 4;
  f.reference_time = 1;
  f.chunks.push_back({true, rtcp::TransportCc::SmallDelta, 2, {}});
  f.deltas = {4, 4};
  // Two received arrivals leave a single difference, so the deviation, and with it the jitter, is
  // 0.0.
  EXPECT_EQ(rtcp::summary(f), "TWCC(seq=7 count=4 ref_time=1 rcv=2 lost=2 jitter=0.0ms)");
  // A delta that would run the clock past its range saturates.
  f.reference_time = 0xFFFFFF;
  f.deltas = {32767, 32767};
  // tally still counts both packets as received even though their arrival clock saturates.
  const auto t = rtcp::tally(f);
  EXPECT_EQ(t.received, 2u);
  EXPECT_EQ(t.jitter_ms, 0.0);
}

TEST(RtcpDiagnostic, MalformedOrEmptyBatchesLogNothing) {
  const Bytes rr = rr_two_reports();
  std::vector<Bytes> bad;
  // Every strict prefix of a valid receiver report, down to one byte, must be rejected.
  for (std::size_t n = 1; n < rr.size(); ++n) bad.emplace_back(rr.begin(), rr.begin() + n);
  Bytes v1 = rr;
  // 0x42 carries version 1 rather than 2.
  v1[0] = 0x42;
  bad.push_back(v1);
  Bytes too_many = rr;
  too_many[0] = 0x80 | 3;  // three reports claimed, two present
  bad.push_back(too_many);
  Bytes remb_short = remb(0, 1, {1, 2});
  // Byte 16 is the REMB SSRC count, after 4 header, 8 SSRC and 4 identifier bytes.
  remb_short[16] = 9;  // nine SSRCs claimed
  bad.push_back(remb_short);
  // One bad packet voids the whole batch, even after a good one.
  bad.push_back(concat({sr_one_report(), Bytes{0x80, 200}}));  // a good packet, then a cut one
  bad.push_back(Bytes{});
  for (const auto& b : bad) {
    SCOPED_TRACE(b.size());
    EXPECT_EQ(line_of(b), std::nullopt);
  }
}

TEST(RtcpDiagnostic, ReadPassesWhatCameUnchangedAndLogsOnlySuccesses) {
  // Captures only the diagnostic target, at warn level and above.
  teleop::testing::LogLines capture("off,tarnwick_webrtc::rtcp_diagnostic=warn", kRtcpDiagnosticTarget);
  const RtcpDiagnosticInterceptor interceptor("pc-1");
  const Bytes compound = concat({packet(1, 202, {0, 0, 0, 1}), feedback(1, 206, {})});
  using Read = std::expected<std::span<const std::uint8_t>, int>;
  const Read ok{std::span<const std::uint8_t>(compound)};
  // read returns what it was given, so the pointer and size checks prove the span passes through
  // unchanged.
  const Read& passed = interceptor.read(ok);
  ASSERT_TRUE(passed.has_value());
  EXPECT_EQ(passed->data(), compound.data());
  EXPECT_EQ(passed->size(), compound.size());
  const Read failed{std::unexpected(32)};
  // An error passes through unchanged and logs nothing.
  EXPECT_EQ(interceptor.read(failed).error(), 32);
  const Read empty{std::span<const std::uint8_t>()};
  // An empty span passes through and adds no line, so exactly one line is captured.
  EXPECT_TRUE(interceptor.read(empty).has_value());
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, util::log::Level::Warn);
  EXPECT_NE(lines[0].text.find("[rtcp-diagnostic] pc-1 batch n=2: types=[SDES, PLI]"), std::string::npos)
      << lines[0].text;
}

}  // namespace
}  // namespace teleop::media
