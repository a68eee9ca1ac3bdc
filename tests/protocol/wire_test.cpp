/*
 * Checks the teleop wire codec against hand-written bytes. Each fixture must encode byte for byte
 * and decode back to an equal frame, and the same fixtures drive the decode_into reuse tests. Test
 * frames come either from typed structs through encode, or byte by byte from the little-endian
 * builder B and the *_head helpers when a test needs malformed input the encoder cannot produce.
 * Decode failures are compared as whole WireError values, so each case pins both the error kind
 * and which check fires first. The schemas s0, s1 and s6 share one fingerprint and differ only in
 * joint count.
 */
#include "protocol/wire.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

namespace teleop::protocol::wire {

using protocol::LimitRule;
using protocol::SafeState;
using protocol::WireSchema;
namespace {

// Fingerprint shared by every schema here. In the fixtures it appears little-endian as 44332211,
// right after the kind byte of command, state, chunk and label frames.
constexpr std::uint32_t kFp = 0x11223344;
// Schemas with 0, 1 and 6 joints. The joint count sets how many f32 values each joint vector takes
// on the wire.
const WireSchema s0{0, kFp};
const WireSchema s1{1, kFp};
const WireSchema s6{6, kFp};
const std::vector<float> six{1.0f, -2.5f, 0.5f, 0.0f, 100.0f, -0.25f};
// The 24 bytes that `six` encodes to, four little-endian bytes per float. Six-joint fixtures
// splice it in wherever a six-float vector is expected.
constexpr char kSixHex[] = "0000803f000020c00000003f000000000000c842000080be";

// Turns fixture hex into bytes, skipping spaces so fields can be grouped for reading; "2c01" gives
// the byte 0x2c, then 0x01. Input is not validated, and a lone final digit is dropped.
std::string unhex(std::string_view h) {
  std::string out;
  int hi = -1;
  for (char ch : h) {
    if (ch == ' ') continue;
    // OR-ing with 0x20 folds A-F to a-f, so either case is accepted.
    const int v = (ch >= '0' && ch <= '9') ? ch - '0' : (ch | 0x20) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// Produces lowercase, unspaced hex of raw bytes. Comparing hex strings instead of raw bytes makes
// a failing EXPECT print a readable diff.
std::string hex(std::string_view b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Little-endian byte builder for hand-made frames.
struct B {
  // Holds the bytes built so far. Each call appends and returns *this, so a whole frame reads as
  // one chain.
  std::string s;
  B& u8(std::uint8_t v) { s.push_back(static_cast<char>(v)); return *this; }
  B& u16(std::uint16_t v) { return le(v, 2); }
  B& u32(std::uint32_t v) { return le(v, 4); }
  B& u64(std::uint64_t v) { return le(v, 8); }
  // Writes the IEEE-754 bit pattern unchanged, so NaN and infinity payloads reach the decoder
  // exactly as given.
  B& f32(float f) { return u32(std::bit_cast<std::uint32_t>(f)); }
  B& f32s(std::size_t n, float f) { for (std::size_t i = 0; i < n; ++i) f32(f); return *this; }
  B& zeros(std::size_t n) { s.append(n, '\0'); return *this; }
  // Emits the low w bytes of v, least significant first; u16(300) appends 0x2c, then 0x01.
  B& le(std::uint64_t v, int w) {
    for (int i = 0; i < w; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  // The implicit conversion lets a chain stand wherever a std::string is expected, as in the error
  // table.
  operator std::string() const { return s; }
};

// Builds the error value decode should return for a Malformed check carrying the given text
// constant.
WireError malformed(std::string_view t) { return WireError{Malformed{t}}; }

// ------------------------------------------------------------ byte fixtures

struct Fixture {
  // Shown by SCOPED_TRACE so a failing fixture can be identified.
  const char* name;
  WireSchema schema;
  Frame frame;
  // Expected bytes in spaced hex, one field per group.
  std::string hex;
};

// Each fixture is used for both encoding and decoding, so its hex must be exactly what encode
// writes. Kinds that carry joints appear with 0, 1 and 6 joints.
std::vector<Fixture> fixtures() {
  std::vector<Fixture> v;
  // Command layout: kind 01, fingerprint, u32, u64, then three optional slots (u64, u64, u32)
  // written as zero when absent, then two optional u16 written as ffff when absent, then one f32
  // per joint. That is 41 bytes before the joints.
  v.push_back({"command n0 all absent", s0, Command{1, 2, {}, {}, {}, {}, {}, {}},
               "01 44332211 01000000 0200000000000000 0000000000000000 0000000000000000 00000000 ffff ffff"});
  // 300 becomes 2c01 and 0xAABBCCDD becomes ddccbbaa, because every integer is little-endian.
  v.push_back({"command n1", s1, Command{5, 0x0102030405060708, 9, {}, 0xAABBCCDD, 300, {}, {1.0f}},
               "01 44332211 05000000 0807060504030201 0900000000000000 0000000000000000 ddccbbaa 2c01 ffff "
               "0000803f"});
  // 65534 is the largest u16 that still reads back as present, since ffff marks absence.
  v.push_back({"command n6", s6, Command{0xFFFFFFFF, 0, {}, 7, {}, {}, 65534, six},
               std::string("01 44332211 ffffffff 0000000000000000 0000000000000000 0700000000000000 00000000 ffff "
                           "feff ") + kSixHex});
  // Chunk layout: kind 09, the same leading fields as a command, a u16 row count taken from
  // rows.size(), a u32, then rows of n floats each. With n = 0 a row takes no bytes, so three rows
  // add nothing after the 43-byte header.
  v.push_back({"chunk n0 three empty rows", s0, ActionChunk{1, 2, {}, {}, {}, 3, {{}, {}, {}}},
               "09 44332211 01000000 0200000000000000 0000000000000000 0000000000000000 00000000 0300 03000000"});
  v.push_back({"chunk n1", s1, ActionChunk{4, 10, 5, 6, 7, 20000, {{1.0f}, {-2.5f}}},
               "09 44332211 04000000 0a00000000000000 0500000000000000 0600000000000000 07000000 0200 204e0000 "
               "0000803f 000020c0"});
  v.push_back({"chunk n6", s6, ActionChunk{0, 0, {}, {}, {}, 0, {six}},
               std::string("09 44332211 00000000 0000000000000000 0000000000000000 0000000000000000 00000000 0100 "
                           "00000000 ") + kSixHex});
  // Label layout: kind 0a, fingerprint, u64, kind byte, f32, then the action only when the kind is
  // not kLabelNone. This one is 18 bytes.
  v.push_back({"label n0 none", s0, Label{16, kLabelNone, 0.5f, {}}, "0a 44332211 1000000000000000 00 0000003f"});
  v.push_back({"label n1 interpolated", s1, Label{16, kLabelInterpolated, 12.5f, {1.0f}},
               "0a 44332211 1000000000000000 01 00004841 0000803f"});
  v.push_back({"label n6 held", s6, Label{1, kLabelHeld, -0.25f, six},
               std::string("0a 44332211 0100000000000000 02 000080be ") + kSixHex});
  // A heartbeat has no fingerprint and a fixed 14 bytes: u32 lease (zero when absent), deadman
  // byte, u64.
  v.push_back({"heartbeat held", s0, Heartbeat{0xAABBCCDD, true, 1}, "03 ddccbbaa 01 0100000000000000"});
  v.push_back({"heartbeat released no lease", s6, Heartbeat{{}, false, 0x0102030405060708},
               "03 00000000 00 0807060504030201"});
  // Ping and pong carry no fingerprint and no joints. Their append forms take no schema at all.
  v.push_back({"ping", s1, Ping{0x0102030405060708}, "07 0807060504030201"});
  v.push_back({"pong", s1, Pong{2, 0xFFFFFFFF}, "08 0200000000000000 ffffffff"});
  // State layout: kind 02, fingerprint, u32, u64, optional u64, safe-state byte, flags byte, u32,
  // optional u64, then the joints. That is 39 + 4n bytes before any block.
  v.push_back({"state n0 bare", s0, StateFrame{1, 2, {}, SafeState::Holding, 3, {}, {}, {}, {}, {}, {}},
               "02 44332211 01000000 0200000000000000 0000000000000000 01 00 03000000 0000000000000000"});
  {
    StateFrame s{3, 1000, 77, SafeState::Active, 2, {}, {0.5f}, {}, {}, {}, {}};
    // Count byte 02, then 13 bytes per stamp (u8, u32, u64).
    s.cameras = std::vector<CameraStamp>{{1, 0x102, 5}, {0, 0, 0}};
    s.telemetry = Telemetry{{1.0f}, {100.0f}};
    s.glass = Glass{1.0f, 0.5f, -0.25f};
    // The hex shows the blocks after the joints in the order cameras, telemetry, glass, applied,
    // while flags 0f sets all four bits.
    s.applied = AppliedBlock{9, {}, 123, {0.5f}, {1.0f}, {{0, 0.5f, LimitRule::Slew}}};
    v.push_back({"state n1 every block", s1, s,
                 "02 44332211 03000000 e803000000000000 4d00000000000000 02 0f 02000000 0000000000000000 "
                 "0000003f "
                 "02 01 02010000 0500000000000000 00 00000000 0000000000000000 "  // cameras
                 "0000803f 0000c842 "                                            // telemetry
                 "0000803f 0000003f 000080be "                                   // glass
                 "0900000000000000 0000000000000000 7b00 0000003f 0000803f 01 00 0000003f 01"});  // applied
  }
  {
    // TorqueOff is written as 04, and flags 02 mark the applied block alone.
    StateFrame s{0, 0, {}, SafeState::TorqueOff, 0, 5, six, {}, {}, {}, {}};
    // The absent first id is written as eight zero bytes and the absent u16 as ffff, as in
    // commands. The limit list is empty, so the frame ends with count 00.
    s.applied = AppliedBlock{{}, 8, {}, six, six, {}};
    v.push_back({"state n6 applied only", s6, s,
                 std::string("02 44332211 00000000 0000000000000000 0000000000000000 04 02 00000000 "
                             "0500000000000000 ") +
                     kSixHex + " 0000000000000000 0800000000000000 ffff " + kSixHex + kSixHex + " 00"});
  }
  // The body is compact JSON with object keys sorted, so b, given first, is written after a.
  v.push_back({"descriptor", s1, Descriptor{nlohmann::json{{"b", 1}, {"a", {1.5, "x"}}}},
               hex("\x04{\"a\":[1.5,\"x\"],\"b\":1}")});
  v.push_back({"event", s1, Event{nlohmann::json{{"op", "ev"}}}, hex("\x05{\"op\":\"ev\"}")});
  // A JSON body may be any value, not only an object.
  v.push_back({"stats bare number", s1, Stats{42}, hex("\x06" "42")});
  return v;
}

// Decoding uses the expected bytes rather than the encoder's output, so the decode check does not
// depend on encode being right.
TEST(WireFixtures, EncodeIsByteExactAndDecodesBack) {
  for (const auto& f : fixtures()) {
    SCOPED_TRACE(f.name);
    const std::string want = unhex(f.hex);
    const std::string got = encode(f.schema, f.frame);
    EXPECT_EQ(hex(got), hex(want));
    auto back = decode(f.schema, want);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(kind_of(*back), kind_of(f.frame));
    EXPECT_TRUE(*back == f.frame);
  }
}

// The append_* forms write after whatever the buffer already holds and must not reallocate when
// capacity suffices.
TEST(WireFixtures, AppendFormsAppendAndReuseTheBuffer) {
  std::string buf = "xy";
  append_command(buf, s6, Command{1, 2, {}, {}, {}, {}, {}, six});
  EXPECT_EQ(buf.substr(2), encode_command(s6, Command{1, 2, {}, {}, {}, {}, {}, six}));
  EXPECT_EQ(buf.substr(0, 2), "xy");

  // A cleared buffer with room keeps its storage across frames.
  buf.clear();
  // 256 bytes exceeds the 101 bytes each round writes, so an unchanged data() pointer shows that
  // no append regrew the storage.
  buf.reserve(256);
  const char* storage = buf.data();
  for (int i = 0; i < 3; ++i) {
    buf.clear();
    append_command(buf, s6, Command{static_cast<std::uint32_t>(i), 2, {}, {}, {}, {}, {}, six});
    append_heartbeat(buf, Heartbeat{1, true, 3});
    append_ping(buf, Ping{4});
    append_pong(buf, Pong{5, 6});
    EXPECT_EQ(buf.data(), storage);
    // 65 bytes for a six-joint command (41 + 24), 14 for the heartbeat, 9 for the ping and 13 for
    // the pong.
    EXPECT_EQ(buf.size(), 65u + 14 + 9 + 13);
  }
}

// Values equal to the absence codes (zero for the ids and lease, 0xFFFF for the two u16 fields)
// encode to the same bytes as absent fields, and so decode as absent.
TEST(WireFixtures, AbsentCodesWrittenAsPresentReadBackAbsent) {
  Command c{1, 2, 0, 0, 0, 0xFFFF, 0xFFFF, {1.0f}};
  auto back = decode(s1, encode_command(s1, c));
  ASSERT_TRUE(back);
  const auto& d = std::get<Command>(*back);
  EXPECT_FALSE(d.observation_id);
  EXPECT_FALSE(d.command_id);
  EXPECT_FALSE(d.lease);
  EXPECT_FALSE(d.lead_us);
  EXPECT_FALSE(d.send_us);
}

// For kLabelNone only kind and dt reach the wire, which gives 18 bytes and an empty action after
// decoding.
TEST(WireFixtures, LabelKindNoneDropsAGivenAction) {
  const std::string bytes = encode_label(s1, Label{3, kLabelNone, 1.0f, {2.0f}});
  EXPECT_EQ(bytes.size(), 18u);
  auto back = decode(s1, bytes);
  ASSERT_TRUE(back);
  EXPECT_TRUE(std::get<Label>(*back).action.empty());
}

// ------------------------------------------------------------ state blocks

StateFrame state_with(unsigned mask, std::size_t n) {
  // Fixed header fields with n joints of 1.5. Mask bit 1 adds cameras, 2 applied, 4 telemetry and
  // 8 glass, matching the wire flag bits.
  StateFrame s{7, 123456789, 42, SafeState::Estopped, 6, 99, std::vector<float>(n, 1.5f), {}, {}, {}, {}};
  if (mask & 1) s.cameras = std::vector<CameraStamp>{{2, 10, 1000}, {0, 11, 2000}, {1, 12, 3000}};
  if (mask & 2) {
    std::vector<LimitEntry> limits;
    // One limit per joint, alternating Position on even joints and Slew on odd ones, so both rule
    // codes are exercised.
    for (std::size_t j = 0; j < n; ++j)
      limits.push_back({static_cast<std::uint8_t>(j), 0.125f, j % 2 ? LimitRule::Slew : LimitRule::Position});
    s.applied = AppliedBlock{5, 41, 4, std::vector<float>(n, 2.0f), std::vector<float>(n, 2.5f), limits};
  }
  if (mask & 4) s.telemetry = Telemetry{std::vector<float>(n, 3.0f), std::vector<float>(n, 40.0f)};
  if (mask & 8) s.glass = Glass{10.0f, 8.0f, 2.0f};
  return s;
}

// Runs all 16 block subsets at 0, 1 and 6 joints, checking size, flags and round trip together.
TEST(WireState, EveryBlockCombinationRoundTripsWithTheRightFlagsAndSize) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{6}}) {
    const WireSchema schema{n, kFp};
    for (unsigned mask = 0; mask < 16; ++mask) {
      SCOPED_TRACE(testing::Message() << "n=" << n << " mask=" << mask);
      const StateFrame s = state_with(mask, n);
      const std::string bytes = encode_state(schema, s);
      // Worked size for n = 6, mask 15: 63 for header and joints, 40 for cameras, 18 + 48 + 1 + 36
      // for applied, 48 for telemetry and 12 for glass, giving 266.
      std::size_t size = 39 + 4 * n;
      if (mask & 1) size += 1 + 3 * 13;
      if (mask & 2) size += 18 + 8 * n + 1 + 6 * n;
      if (mask & 4) size += 8 * n;
      if (mask & 8) size += 12;
      EXPECT_EQ(bytes.size(), size);
      // Kind 1 + fingerprint 4 + 4 + 8 + 8 + safe state 1 puts the flags at index 26.
      EXPECT_EQ(static_cast<unsigned char>(bytes[26]), mask);  // bit numbering matches the mask
      auto back = decode(schema, bytes);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_TRUE(std::get<StateFrame>(*back) == s);
    }
  }
}

// Bits above the four block flags are ignored on decode. A present but empty camera list still
// sets bit 1 and is written as one zero count byte.
TEST(WireState, FlagsHighBitsIgnoredAndEmptyCameraListIsPresent) {
  std::string bytes = encode_state(s1, state_with(0, 1));
  // 0xF0 sets only high bits, so the frame must decode as if no block were present.
  bytes[26] = static_cast<char>(0xF0);
  auto back = decode(s1, bytes);
  ASSERT_TRUE(back);
  EXPECT_TRUE(std::get<StateFrame>(*back) == state_with(0, 1));

  StateFrame s = state_with(0, 1);
  s.cameras.emplace();
  bytes = encode_state(s1, s);
  EXPECT_EQ(static_cast<unsigned char>(bytes[26]), 1u);
  EXPECT_EQ(bytes.back(), '\0');  // count 0
  back = decode(s1, bytes);
  ASSERT_TRUE(back);
  const auto& d = std::get<StateFrame>(*back);
  ASSERT_TRUE(d.cameras.has_value());
  EXPECT_TRUE(d.cameras->empty());
}

// Lists longer than their count field can hold are cut to the field's maximum, not rejected: 255
// for the u8 camera and limit counts, 65535 for the u16 chunk row count.
TEST(WireState, CountsSaturate) {
  StateFrame s = state_with(0, 1);
  s.cameras = std::vector<CameraStamp>(300, CameraStamp{1, 2, 3});
  s.applied = AppliedBlock{{}, {}, {}, {1.0f}, {1.0f}, std::vector<LimitEntry>(256, LimitEntry{0, 1.0f, LimitRule::Slew})};
  const std::string bytes = encode_state(s1, s);
  // 43 is the 39-byte header plus one joint. Then come the camera count and 255 stamps, the 18 id
  // bytes, two one-float vectors, and the limit count with 255 six-byte limits.
  EXPECT_EQ(bytes.size(), 43 + 1 + 255 * 13 + 18 + 8 + 1 + 255 * 6);
  auto back = decode(s1, bytes);
  ASSERT_TRUE(back);
  const auto& d = std::get<StateFrame>(*back);
  EXPECT_EQ(d.cameras->size(), 255u);
  EXPECT_EQ(d.applied->limits.size(), 255u);

  // 65537 rows exceeds the u16 maximum by two; each one-float row is 4 bytes.
  ActionChunk ch{1, 2, {}, {}, {}, 3, std::vector<std::vector<float>>(65537, std::vector<float>{0.5f})};
  const std::string cb = encode_chunk(s1, ch);
  EXPECT_EQ(cb.size(), 43u + 65535u * 4u);
  auto cback = decode(s1, cb);
  ASSERT_TRUE(cback);
  EXPECT_EQ(std::get<ActionChunk>(*cback).rows.size(), 65535u);
}

// Converts milliseconds to tenths; 12.34 ms gives 123. Negatives and -infinity clamp to 0. Values
// reaching 65535, which would collide with the absent code, give no value, as do +infinity and
// NaN.
TEST(WireState, ObsToAppliedTenths) {
  struct Case {
    double ms;
    std::optional<std::uint16_t> want;
  };
  const Case cases[] = {
      {12.34, 123},
      {0.0, 0},
      {-5.0, 0},
      {6553.4, 65534},
      {6553.5, std::nullopt},
      {7000.0, std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {-std::numeric_limits<double>::infinity(), 0},
      {std::nan(""), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(obs_to_applied_tenths(c.ms), c.want) << c.ms;
}

// ------------------------------------------------------------ decode errors

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Command header with the fingerprint as a parameter and every optional absent. It is 41 bytes, so
// joints must follow for a whole frame.
B cmd_head(std::uint32_t fp = kFp) { return B{}.u8(1).u32(fp).u32(1).u64(2).u64(0).u64(0).u32(0).u16(0xFFFF).u16(0xFFFF); }
// State header up to the optional u64, 39 bytes. The flags and safe-state bytes are parameters so
// bad values can be injected; the caller appends joints and blocks.
B state_head(std::uint8_t flags, std::uint8_t safe = 2) {
  return B{}.u8(2).u32(kFp).u32(1).u64(2).u64(3).u8(safe).u8(flags).u32(4).u64(5);
}
// 43-byte chunk header with a chosen row count and a trailing u32 of 100.
B chunk_head(std::uint16_t rows) { return B{}.u8(9).u32(kFp).u32(1).u64(2).u64(0).u64(0).u32(0).u16(rows).u32(100); }
// 18-byte label header; the kind can be any byte and dt any float bit pattern.
B label_head(std::uint8_t kind, float dt = 1.0f) { return B{}.u8(10).u32(kFp).u64(1).u8(kind).f32(dt); }
// Keeps the first n bytes, for cutting a frame inside a chosen field.
std::string cut(std::string s, std::size_t n) { return s.substr(0, n); }
// Reads four bytes at `at` as a little-endian u32, building from the highest byte down, so decoded
// floats can be compared by bit pattern.
std::uint32_t get_bits(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

// Each case pins the exact error, which also fixes the order of the checks inside decode.
TEST(WireDecode, ErrorTable) {
  struct Case {
    const char* name;
    WireSchema schema;
    std::string bytes;
    WireError want;
  };
  // With n = max/8, 4n still fits in size_t, but 65535 rows of 4n bytes do not.
  const WireSchema huge{std::numeric_limits<std::size_t>::max() / 8, kFp};
  // With n = max, 4n itself overflows.
  const WireSchema endless{std::numeric_limits<std::size_t>::max(), kFp};
  // A whole one-joint command of 45 bytes; foreign_cmd differs only in its fingerprint.
  const std::string good_cmd = cmd_head().f32(1.0f);
  const std::string foreign_cmd = cmd_head(0xDEADBEEF).f32(1.0f);
  // Precedence the cases rely on: the kind is judged from byte 0 alone. The fingerprint is
  // compared as soon as its four bytes exist, so five foreign bytes give SchemaMismatch but four
  // give kTruncated. Safe-state and label-kind bytes are rejected as soon as they are read, and a
  // zero chunk row count as soon as its u16 is. Length is checked before finiteness. An
  // overflowing 4n is kLengthOverflow for a command but kChunkShort for a chunk.
  const Case cases[] = {
      {"empty", s1, "", malformed(text::kEmptyFrame)},
      {"kind 0", s1, B{}.u8(0).zeros(40), WireError{UnknownKind{0}}},
      {"kind 11", s1, B{}.u8(11), WireError{UnknownKind{11}}},
      {"kind 255", s1, B{}.u8(255).zeros(3), WireError{UnknownKind{255}}},

      {"command 4 bytes", s1, cut(good_cmd, 4), malformed(text::kTruncated)},
      {"command foreign fp", s1, foreign_cmd, WireError{SchemaMismatch{kFp, 0xDEADBEEF}}},
      {"command foreign fp 5 bytes", s1, cut(foreign_cmd, 5), WireError{SchemaMismatch{kFp, 0xDEADBEEF}}},
      {"command foreign fp cut to 4", s1, cut(foreign_cmd, 4), malformed(text::kTruncated)},
      {"command 40 bytes", s0, cut(good_cmd, 40), malformed(text::kTruncated)},
      {"command short joints", s1, cut(good_cmd, 44), malformed(text::kTruncated)},
      {"command NaN joint", s6, cmd_head().f32s(3, 1.0f).f32(kNaN).f32s(2, 1.0f), malformed(text::kNonFinite)},
      {"command inf joint", s1, cmd_head().f32(-kInf), malformed(text::kNonFinite)},
      {"command trailing", s1, good_cmd + "x", malformed(text::kTrailing)},
      {"command 4n overflows", endless, good_cmd, malformed(text::kLengthOverflow)},
      {"command truncated beats non-finite", s6, cmd_head().f32(kNaN), malformed(text::kTruncated)},

      {"state 4 bytes", s1, cut(state_head(0), 4), malformed(text::kTruncated)},
      {"state foreign fp", s1, B{}.u8(2).u32(7).zeros(60), WireError{SchemaMismatch{kFp, 7}}},
      {"state 25 bytes", s1, cut(state_head(0), 25), malformed(text::kTruncated)},
      {"state bad safe at 30 bytes", s1, cut(state_head(0, 7), 30), malformed(text::kUnknownSafeState)},
      {"state safe 5 at 26 bytes", s1, cut(state_head(0, 5), 26), malformed(text::kUnknownSafeState)},
      {"state 30 bytes", s1, cut(state_head(0), 30), malformed(text::kTruncated)},
      {"state no joints", s1, state_head(0), malformed(text::kTruncated)},
      {"state NaN joint", s1, state_head(0).f32(kNaN), malformed(text::kNonFinite)},
      {"state cameras no count", s1, state_head(1).f32(1), malformed(text::kTruncated)},
      {"state cameras short", s1, state_head(1).f32(1).u8(2).zeros(13 + 12), malformed(text::kTruncated)},
      {"state cameras trailing", s1, state_head(1).f32(1).u8(1).zeros(14), malformed(text::kTrailing)},
      {"state telemetry short", s1, state_head(4).f32(1).f32(1), malformed(text::kTruncated)},
      {"state telemetry NaN", s1, state_head(4).f32(1).f32(1).f32(kNaN), malformed(text::kNonFinite)},
      {"state glass short", s1, state_head(8).f32(1).f32(1).f32(1), malformed(text::kTruncated)},
      {"state glass NaN", s1, state_head(8).f32(1).f32(1).f32(kInf).f32(1), malformed(text::kNonFinite)},
      {"state applied ids short", s1, state_head(2).f32(1).zeros(17), malformed(text::kTruncated)},
      {"state applied vectors short", s1, state_head(2).f32(1).zeros(18).f32(1), malformed(text::kTruncated)},
      {"state applied NaN requested", s1, state_head(2).f32(1).zeros(18).f32(1).f32(kNaN).u8(0),
       malformed(text::kNonFinite)},
      {"state applied no count", s1, state_head(2).f32(1).zeros(18).f32(1).f32(1), malformed(text::kTruncated)},
      {"state limit rule 2", s1, state_head(2).f32(1).zeros(18).f32s(2, 1).u8(1).u8(0).f32(1).u8(2),
       malformed(text::kUnknownLimitRule)},
      {"state limit amount NaN", s1, state_head(2).f32(1).zeros(18).f32s(2, 1).u8(1).u8(0).f32(kNaN).u8(0),
       malformed(text::kNonFinite)},
      {"state limit amount cut", s1, state_head(2).f32(1).zeros(18).f32s(2, 1).u8(1).u8(0).u16(0),
       malformed(text::kTruncated)},
      {"state limit no rule", s1, state_head(2).f32(1).zeros(18).f32s(2, 1).u8(1).u8(0).f32(1),
       malformed(text::kTruncated)},
      {"state second limit missing", s1, state_head(2).f32(1).zeros(18).f32s(2, 1).u8(2).u8(0).f32(1).u8(1),
       malformed(text::kTruncated)},
      {"state trailing", s1, state_head(0xF0).f32(1).u8(0), malformed(text::kTrailing)},

      {"heartbeat 13", s1, B{}.u8(3).zeros(12), malformed(text::kTruncated)},
      {"heartbeat 15", s1, B{}.u8(3).zeros(14), malformed(text::kTrailing)},
      {"ping 8", s1, B{}.u8(7).zeros(7), malformed(text::kTruncated)},
      {"ping 10", s1, B{}.u8(7).zeros(9), malformed(text::kTrailing)},
      {"pong 12", s1, B{}.u8(8).zeros(11), malformed(text::kTruncated)},
      {"pong 14", s1, B{}.u8(8).zeros(13), malformed(text::kTrailing)},

      {"descriptor empty body", s1, "\x04", malformed(text::kBodyNotJson)},
      {"descriptor two values", s1, "\x04" "1 2", malformed(text::kBodyNotJson)},
      {"event unclosed", s1, "\x05{\"a\":", malformed(text::kBodyNotJson)},
      {"stats junk after", s1, "\x06[1]x", malformed(text::kBodyNotJson)},
      {"stats invalid utf8 string", s1, "\x06\"\xff\"", malformed(text::kBodyNotJson)},
      {"descriptor body after a byte-order mark", s1, "\x04\xEF\xBB\xBF{}", malformed(text::kBodyNotJson)},

      {"chunk 4 bytes", s1, cut(chunk_head(1).f32(1), 4), malformed(text::kTruncated)},
      {"chunk foreign fp", s1, B{}.u8(9).u32(1).zeros(50), WireError{SchemaMismatch{kFp, 1}}},
      {"chunk 38 bytes", s1, cut(chunk_head(1), 38), malformed(text::kTruncated)},
      {"chunk no rows at 39 bytes", s1, cut(chunk_head(0), 39), malformed(text::kChunkNoRows)},
      {"chunk 42 bytes", s1, cut(chunk_head(1), 42), malformed(text::kTruncated)},
      {"chunk 2 rows 1 given", s1, chunk_head(2).f32(1), malformed(text::kChunkShort)},
      {"chunk 2 rows 3 given", s1, chunk_head(2).f32s(3, 1), malformed(text::kTrailing)},
      {"chunk partial row", s6, chunk_head(1).f32s(5, 1), malformed(text::kChunkShort)},
      {"chunk NaN in row 2", s1, chunk_head(2).f32(1).f32(kNaN), malformed(text::kNonFinite)},
      {"chunk rows x 4n overflows", huge, chunk_head(65535).f32(1), malformed(text::kChunkShort)},
      {"chunk 4n overflows", endless, chunk_head(1).f32(1), malformed(text::kChunkShort)},
      {"chunk n0 trailing", s0, chunk_head(3).u8(0), malformed(text::kTrailing)},

      {"label 4 bytes", s1, cut(label_head(1), 4), malformed(text::kTruncated)},
      {"label foreign fp", s1, B{}.u8(10).u32(0).zeros(20), WireError{SchemaMismatch{kFp, 0}}},
      {"label 13 bytes", s1, cut(label_head(1), 13), malformed(text::kTruncated)},
      {"label kind 3 at 14 bytes", s1, cut(label_head(3), 14), malformed(text::kUnknownLabelKind)},
      {"label kind 255", s1, label_head(255).f32(1), malformed(text::kUnknownLabelKind)},
      {"label 17 bytes", s1, cut(label_head(1), 17), malformed(text::kTruncated)},
      {"label dt NaN", s1, label_head(0, kNaN), malformed(text::kNonFinite)},
      {"label kind 0 with 22 bytes", s1, label_head(0).f32(1), malformed(text::kTrailing)},
      {"label kind 1 no action", s1, label_head(1), malformed(text::kTruncated)},
      {"label kind 1 NaN action", s1, label_head(1).f32(kNaN), malformed(text::kNonFinite)},
      {"label kind 2 trailing", s1, label_head(2).f32(1).u8(0), malformed(text::kTrailing)},
  };
  // Any row that decodes counts as a failure, reported with the error it should have given.
  for (const auto& c : cases) {
    auto r = decode(c.schema, c.bytes);
    if (r) {
      ADD_FAILURE() << c.name << ": decoded, wanted " << c.want.message();
      continue;
    }
    EXPECT_EQ(r.error(), c.want) << c.name << ": got " << r.error().message();
  }
}

// A command of exactly its joints is read in one pass that checks and copies
// together. Every joint position, for counts that fill whole vector lanes
// and leave a tail, must refuse each non-finite pattern (with either sign,
// quiet or signalling) and let the finite extremes through bit for bit, in
// decode and in decode_into over a frame last holding another count.
TEST(WireDecode, EveryJointOfAWholeCommandIsCheckedBitForBit) {
  // IEEE-754 patterns for +infinity, -infinity, a quiet NaN, a negative all-ones NaN and a
  // signalling NaN.
  const std::uint32_t non_finite[] = {0x7F800000u, 0xFF800000u, 0x7FC00000u, 0xFFFFFFFFu, 0x7F800001u};
  // The largest and most negative finite values, the smallest subnormal, negative zero, 1.0 and
  // the smallest normal. Each must pass through untouched, including the sign of zero.
  const std::uint32_t finite[] = {0x7F7FFFFFu, 0xFF7FFFFFu, 0x00000001u, 0x80000000u, 0x3F800000u, 0x00800000u};
  // Carried across all joint counts, so decode_into repeatedly overwrites a command left at a
  // different size.
  Frame reused{std::in_place_type<Command>};
  for (std::size_t n : {1u, 6u, 7u, 17u}) {
    const WireSchema schema{n, kFp};
    for (std::size_t at = 0; at < n; ++at) {
      SCOPED_TRACE(testing::Message() << n << " joints, position " << at);
      auto with = [&](std::uint32_t bits) {
        B b = cmd_head();
        // The filler cycles through the finite patterns, so the neighbours of the tested joint are
        // themselves edge values.
        for (std::size_t i = 0; i < n; ++i) b.u32(i == at ? bits : finite[i % std::size(finite)]);
        return std::string(b);
      };
      for (std::uint32_t bits : non_finite) {
        const std::string bytes = with(bits);
        auto fresh = decode(schema, bytes);
        ASSERT_FALSE(fresh);
        EXPECT_EQ(fresh.error(), malformed(text::kNonFinite));
        auto into = decode_into(schema, bytes, reused);
        ASSERT_FALSE(into);
        EXPECT_EQ(into.error(), malformed(text::kNonFinite));
      }
      // Uses the pattern after the one the cycle would place here, so the tested position differs
      // from its usual filler.
      const std::string bytes = with(finite[(at + 1) % std::size(finite)]);
      ASSERT_TRUE(decode_into(schema, bytes, reused));
      const auto& joints = std::get<Command>(reused).joints;
      ASSERT_EQ(joints.size(), n);
      for (std::size_t i = 0; i < n; ++i)
        EXPECT_EQ(std::bit_cast<std::uint32_t>(joints[i]), get_bits(bytes, 41 + 4 * i)) << i;
      auto fresh = decode(schema, bytes);
      ASSERT_TRUE(fresh);
      EXPECT_TRUE(*fresh == reused);
    }
  }
}

TEST(WireDecode, AcceptedOddities) {
  // A held deadman is any nonzero byte.
  auto hb = decode(s1, B{}.u8(3).u32(0).u8(2).u64(9).s);
  ASSERT_TRUE(hb);
  EXPECT_TRUE(std::get<Heartbeat>(*hb).deadman);
  EXPECT_FALSE(std::get<Heartbeat>(*hb).lease);

  // Any single JSON value is a body, white space around it allowed.
  auto d = decode(s1, "\x04 42 ");
  ASSERT_TRUE(d);
  EXPECT_EQ(std::get<Descriptor>(*d).value, nlohmann::json(42));

  // Limit and camera positions are not checked against anything.
  auto st = decode(s1, state_head(3).f32(1).u8(1).u8(200).u32(1).u64(2).zeros(18).f32s(2, 1).u8(1).u8(250).f32(0).u8(1).s);
  ASSERT_TRUE(st) << st.error().message();
  const auto& s = std::get<StateFrame>(*st);
  EXPECT_EQ((*s.cameras)[0].camera, 200);
  EXPECT_EQ(s.applied->limits[0].joint, 250);
  EXPECT_EQ(s.applied->obs_to_applied, std::optional<std::uint16_t>{0});  // only 0xFFFF is absent
}

// A Cursor reads from pos onward in its buffer; a read advances pos only when it succeeds.
TEST(WireDecode, Cursor) {
  const std::string bytes = B{}.u8(0).f32(1.5f).f32(kNaN).f32(2.0f);
  // Starting at 1 skips the leading byte, so the floats sit at offsets 1, 5 and 9.
  Cursor c{bytes, 1};
  auto a = read_f32(c);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, 1.5f);
  EXPECT_EQ(c.pos, 5u);
  EXPECT_EQ(read_f32(c).error(), malformed(text::kNonFinite));
  EXPECT_EQ(c.pos, 5u);  // a failed read does not move
  // A multi-float read fails as a whole when any value in it is non-finite.
  EXPECT_EQ(read_f32s(c, 2).error(), malformed(text::kNonFinite));
  c.pos = 9;
  auto v = read_f32s(c, 1);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, std::vector<float>{2.0f});
  EXPECT_EQ(c.pos, 13u);
  // pos 13 is the end of the buffer, so any further float is truncated, while a zero-count read
  // still succeeds there.
  EXPECT_EQ(read_f32(c).error(), malformed(text::kTruncated));
  EXPECT_EQ(read_f32s(c, 1).error(), malformed(text::kTruncated));
  EXPECT_TRUE(read_f32s(c, 0).has_value());

  // 4 * count wraps around size_t, which is reported as overflow rather than truncation.
  EXPECT_EQ(read_f32s(c, std::numeric_limits<std::size_t>::max() / 4 + 1).error(), malformed(text::kLengthOverflow));
  // pos + 4 would wrap, which is overflow. A position merely past the end, as at 100, gives
  // kTruncated instead.
  Cursor far{bytes, std::numeric_limits<std::size_t>::max() - 2};
  EXPECT_EQ(read_f32(far).error(), malformed(text::kLengthOverflow));
  EXPECT_EQ(read_f32s(far, 1).error(), malformed(text::kLengthOverflow));
  Cursor past{bytes, 100};
  EXPECT_EQ(read_f32(past).error(), malformed(text::kTruncated));
}

TEST(WireDecode, ErrorMessages) {
  EXPECT_EQ(malformed(text::kTrailing).message(), "trailing bytes");
  // Fingerprints render as eight lowercase hex digits; kinds render in decimal.
  EXPECT_EQ((WireError{SchemaMismatch{0x0a0b0c0d, 1}}.message()), "schema mismatch: expected 0a0b0c0d, got 00000001");
  EXPECT_EQ((WireError{UnknownKind{11}}.message()), "unknown frame kind 11");
}

// Every input the fuzzer ever kept (seeds and past crashes) still decodes to a
// frame or an error, and accepted frames survive a re-encode.
TEST(WireDecode, FuzzCorpusRegressions) {
  // TELEOP_SOURCE_DIR comes from the build. Without the corpus directory the test is skipped
  // rather than failed.
  const std::filesystem::path dir = std::filesystem::path(TELEOP_SOURCE_DIR) / "fuzz" / "corpus" / "wire_fuzz";
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no corpus at " << dir;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ++files;
    // Each file is tried under every test schema; a schema it fails to decode under is simply
    // passed over.
    for (const WireSchema& schema : {s0, s1, s6}) {
      auto first = decode(schema, bytes);
      if (!first) continue;
      // The check compares frames, not bytes, because decode accepts inputs such as a deadman byte
      // of 2 or high flag bits that encode does not reproduce.
      auto again = decode(schema, encode(schema, *first));
      ASSERT_TRUE(again) << entry.path() << ": " << again.error().message();
      EXPECT_TRUE(*again == *first) << entry.path();
    }
  }
  // Keeps an empty directory from passing silently.
  EXPECT_GT(files, 0u);
}

// ------------------------------------------------------------ decode_into

// One frame reused for every fixture, in both orders, so each kind follows
// itself with more and with fewer joints, rows and blocks, and follows
// other kinds.
TEST(WireDecodeInto, OneReusedFrameMatchesEveryFixtureInEitherOrder) {
  const auto fx = fixtures();
  for (bool reverse : {false, true}) {
    SCOPED_TRACE(reverse ? "reverse" : "forward");
    // A fresh Frame per direction. Within a direction, each decode starts from whatever the
    // previous fixture left.
    Frame out;
    for (std::size_t k = 0; k < fx.size(); ++k) {
      const Fixture& f = fx[reverse ? fx.size() - 1 - k : k];
      SCOPED_TRACE(f.name);
      auto ok = decode_into(f.schema, unhex(f.hex), out);
      ASSERT_TRUE(ok) << ok.error().message();
      EXPECT_TRUE(out == f.frame);
    }
  }
}

// When the kind matches and the length is the same, decode_into keeps the vector storage already
// inside the target frame.
TEST(WireDecodeInto, ReusesTheVectorsItHolds) {
  Frame out;
  // Every optional is present here, so the second decode must clear them.
  ASSERT_TRUE(decode_into(s6, encode_command(s6, Command{1, 2, 3, 4, 5, 6, 7, six}), out));
  const float* joints = std::get<Command>(out).joints.data();
  const Command next{2, 9, {}, {}, {}, {}, {}, std::vector<float>(6, -1.0f)};
  ASSERT_TRUE(decode_into(s6, encode_command(s6, next), out));
  EXPECT_EQ(std::get<Command>(out).joints.data(), joints);
  EXPECT_TRUE(std::get<Command>(out) == next);  // the optionals went absent again

  // Starts from a state with every block. The next frame has only the applied block, so the other
  // blocks must become absent while the action storage is kept.
  const StateFrame full = state_with(15, 6);
  ASSERT_TRUE(decode_into(s6, encode_state(s6, full), out));
  const float* action = std::get<StateFrame>(out).applied->action.data();
  ASSERT_TRUE(decode_into(s6, encode_state(s6, state_with(2, 6)), out));
  EXPECT_EQ(std::get<StateFrame>(out).applied->action.data(), action);
  EXPECT_TRUE(std::get<StateFrame>(out) == state_with(2, 6));
}

// After any failure, decode_into must return the same error as decode, and the next good decode
// must leave no trace of the failed input or of the frame before it.
TEST(WireDecodeInto, FailuresMatchDecodeAndLeaveNothingBehind) {
  const std::string full = encode_state(s6, state_with(15, 6));
  // The cases cover each stage: empty input, unknown kind, a cut command header, a one-joint
  // command under the six-joint schema, a frame cut in its final limit, a trailing byte, a
  // zero-row chunk, an unknown label kind and unfinished JSON.
  const std::string cases[] = {
      "",
      B{}.u8(11),
      cut(encode_command(s6, Command{1, 2, {}, {}, {}, {}, {}, six}), 30),
      encode_command(s1, Command{1, 2, {}, {}, {}, {}, {}, {1.0f}}),  // six joints expected
      cut(full, full.size() - 1),                                     // inside the applied block
      full + "x",
      chunk_head(0),
      label_head(3),
      "\x04{",
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(hex(bytes));
    // Each case starts from a full state, so leftovers from any block would show.
    Frame out{std::in_place_type<StateFrame>, state_with(15, 6)};
    auto got = decode_into(s6, bytes, out);
    auto want = decode(s6, bytes);
    ASSERT_FALSE(got);
    ASSERT_FALSE(want);
    EXPECT_EQ(got.error(), want.error());
    // Whatever a failure left in the frame, the next good decode replaces it.
    ASSERT_TRUE(decode_into(s6, encode_state(s6, state_with(0, 6)), out));
    EXPECT_TRUE(out == Frame{state_with(0, 6)});
  }
}

}  // namespace
}  // namespace teleop::protocol::wire
