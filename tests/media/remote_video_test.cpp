// The VP8 sample builder and the remote video receiver, with synthetic RTP.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "media/remote_video.hpp"
#include "media/video/vp8_sample_builder.hpp"
#include "rtp_fixture.hpp"

namespace teleop::media {
namespace {

using testing::Bytes;
using testing::encoded_frames;
using testing::packetize;
using testing::rtp_packet;
using testing::RtpSpec;
using testing::vp8_payload;

constexpr std::uint32_t kStep = 3000;  // 30 fps at 90 kHz

// value() makes a failed creation end the test with an exception.
std::unique_ptr<RemoteVideo> receiver(bool stamps = true) {
  return RemoteVideo::create(nullptr, stamps, testing::kStampId).value();
}

// Pops until pop_frames returns nothing.
std::vector<RemoteVideoFrame> drain(RemoteVideo& rv) {
  std::vector<RemoteVideoFrame> out;
  while (auto f = rv.pop_frames()) out.push_back(std::move(*f));
  return out;
}

// Packets of `frames` encoded frames, stamped 1000 + index, from `seq`.
std::vector<std::vector<Bytes>> stream(const std::vector<Bytes>& frames, std::uint16_t seq = 100,
                                       std::uint32_t step = kStep, std::size_t chunk = 60) {
  std::vector<std::vector<Bytes>> out;
  for (std::size_t f = 0; f < frames.size(); ++f) {
    // Frame f gets timestamp f * step and capture stamp 1000 + f, and its data is cut into packets
    // of chunk bytes.
    out.push_back(packetize(frames[f], seq, static_cast<std::uint32_t>(f) * step, 1000 + f, chunk));
    // The next frame's sequence number follows this frame's packets, wrapping in 16 bits.
    seq = static_cast<std::uint16_t>(seq + out.back().size());
  }
  return out;
}

TEST(Vp8Descriptor, ReadsEveryFieldAndRefusesTruncations) {
  struct Case {
    const char* name;
    Bytes payload;
    std::optional<std::size_t> size;
    bool start;
    std::uint8_t partition;
    std::optional<std::uint16_t> picture_id;
  };
  // First byte: 0x80 is X, 0x10 is S, and the low bits are the partition. Second byte: I, L, T and
  // K. A picture id with its top bit set takes two bytes, so 0x92 0x34 gives 0x1234 and a size of
  // 4. With I, L, T and K all set, the size is 1 + 1 + 2 + 1 + 1 = 6, because T and K share a
  // byte.
  const std::vector<Case> cases = {
      {"bare, start of partition 0", {0x10, 0xAA}, 1, true, 0, std::nullopt},
      {"bare, continuation of partition 2", {0x02, 0xAA}, 1, false, 2, std::nullopt},
      {"7-bit picture id", {0x90, 0x80, 0x35, 0xAA}, 3, true, 0, 0x35},
      {"15-bit picture id", {0x90, 0x80, 0x92, 0x34, 0xAA}, 4, true, 0, 0x1234},
      {"picture id, TL0PICIDX, TID/KEYIDX", {0x90, 0xF0, 0x92, 0x34, 0x07, 0x40, 0xAA}, 6, true, 0, 0x1234},
      {"K alone adds its byte", {0x80, 0x10, 0x00, 0xAA}, 3, false, 0, std::nullopt},
      {"descriptor only", {0x90, 0x80, 0x35}, 3, true, 0, 0x35},
      {"empty", {}, std::nullopt, false, 0, std::nullopt},
      {"X without its byte", {0x90}, std::nullopt, false, 0, std::nullopt},
      {"I without the picture id", {0x90, 0x80}, std::nullopt, false, 0, std::nullopt},
      {"15-bit id cut after one byte", {0x90, 0x80, 0x92}, std::nullopt, false, 0, std::nullopt},
      {"L and T past the end", {0x90, 0x60, 0x00}, std::nullopt, false, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One spare byte keeps the pointer valid even for the empty payload.
    auto heap = std::make_unique<std::uint8_t[]>(c.payload.size() + 1);
    std::copy(c.payload.begin(), c.payload.end(), heap.get());
    const auto d = read_vp8_descriptor({heap.get(), c.payload.size()});
    // Every truncated case must give no descriptor at all.
    ASSERT_EQ(d.has_value(), c.size.has_value());
    if (!d) continue;
    EXPECT_EQ(d->size, *c.size);
    EXPECT_EQ(d->start, c.start);
    EXPECT_EQ(d->partition, c.partition);
    EXPECT_EQ(d->picture_id, c.picture_id);
  }
}

TEST(Vp8SampleBuilder, InOrderAndReorderedWithinTheLimitsGiveEveryFrameInOrder) {
  const auto frames = encoded_frames(30, {}, 320, 240);
  const auto packets = stream(frames);
  std::vector<Bytes> flat;
  for (const auto& f : packets) flat.insert(flat.end(), f.begin(), f.end());
  // Frames must span several packets, so the shuffling also reorders packets within a frame.
  ASSERT_GT(flat.size(), frames.size() + 10) << "frames must span several packets";
  std::mt19937 rng(7);
  for (const bool shuffle : {false, true}) {
    SCOPED_TRACE(shuffle ? "reordered in windows of 6" : "in order");
    auto order = flat;
    if (shuffle) {
      // Each full window of 6 is shuffled. A shorter window left at the end stays in order.
      for (std::size_t i = 0; i + 6 <= order.size(); i += 6) std::shuffle(order.begin() + i, order.begin() + i + 6, rng);
    }
    auto rv = receiver();
    std::vector<RemoteVideoFrame> got;
    for (const auto& p : order) {
      rv->push_rtp(p);
      for (auto& f : drain(*rv)) got.push_back(std::move(f));
    }
    // On failure, the undecodable count is printed to help explain the missing frames.
    ASSERT_EQ(got.size(), frames.size()) << rv->undecodable_frames();
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].rtp_timestamp, i * kStep);
      EXPECT_EQ(got[i].capture_ntp, 1000 + i);
      EXPECT_EQ(got[i].width, 320u);
      // With an empty keyframe list, only the first frame is a keyframe.
      EXPECT_EQ(got[i].keyframe, i == 0);
    }
    // A number that jumps ahead counts the ones it skipped, even when they
    // come later.
    if (!shuffle) {
      EXPECT_EQ(rv->packets_lost(), 0u);
    }
    EXPECT_EQ(rv->undecodable_frames(), 0u);
  }
}

TEST(Vp8SampleBuilder, ALostPacketDropsItsFrameOnceTooOldAndTheNextKeyframeDecodes) {
  const auto frames = encoded_frames(16, {10}, 320, 240);
  auto packets = stream(frames);
  ASSERT_GE(packets[3].size(), 2u);
  // Frame 3, at timestamp 9000, can never complete.
  packets[3].erase(packets[3].begin() + 1);  // frame 3 loses its second packet
  auto rv = receiver();
  std::vector<RemoteVideoFrame> got;
  for (std::size_t f = 0; f < packets.size(); ++f) {
    for (const auto& p : packets[f]) rv->push_rtp(p);
    auto out = drain(*rv);
    // Frames after the gap wait until the newest timestamp is 18000 ticks
    // (six frames) past the incomplete one.
    if (f >= 3 && f < 3 + 7) {
      // At frame 9 the newest timestamp is 27000, exactly 18000 past 9000, and still nothing comes
      // out. Frame 10 at 30000 goes past the limit.
      EXPECT_TRUE(out.empty()) << "frame " << f;
    }
    for (auto& x : out) got.push_back(std::move(x));
  }
  std::vector<std::uint32_t> ts;
  for (const auto& g : got) ts.push_back(g.rtp_timestamp / kStep);
  EXPECT_EQ(std::count(ts.begin(), ts.end(), 3u), 0) << "the incomplete frame never comes out";
  EXPECT_TRUE(std::is_sorted(ts.begin(), ts.end()));
  const auto key = std::find_if(got.begin(), got.end(), [](const auto& g) { return g.rtp_timestamp == 10 * kStep; });
  ASSERT_NE(key, got.end()) << "the keyframe after the loss decodes";
  EXPECT_TRUE(key->keyframe);
  EXPECT_EQ(got.back().rtp_timestamp, 15 * kStep);
  // Exactly one packet was removed, so exactly one is counted lost.
  EXPECT_EQ(rv->packets_lost(), 1u);
}

TEST(Vp8SampleBuilder, AGapIsGivenUpAfterFiveHundredNewerPackets) {
  // Timestamps one tick apart never reach the delay limit: only the
  // lateness limit can give the gap up.
  Vp8SampleBuilder b;
  const Bytes data{0x00, 0x01, 0x02};
  // Frame 0 starts at sequence 0 with no marker, and its end at sequence 1 never arrives.
  ASSERT_TRUE(b.push(rtp_packet(RtpSpec{0, 0, false}, vp8_payload(true, data))));
  // seq 1, the end of frame 0, is lost.
  std::uint16_t seq = 2;
  std::size_t popped = 0;
  for (std::uint32_t f = 1; f <= 499; ++f) {
    ASSERT_TRUE(b.push(rtp_packet(RtpSpec{seq++, f, true}, vp8_payload(true, data))));
    while (b.pop()) ++popped;
  }
  // Sequence 0 plus 499 newer packets are held, and the gap is still waited for.
  EXPECT_EQ(popped, 0u) << "500 packets kept: the gap is still waited for";
  // The 500th newer packet gives the gap up. Frame 0 is dropped, and frames 1 to 500 each come
  // out.
  ASSERT_TRUE(b.push(rtp_packet(RtpSpec{seq++, 500, true}, vp8_payload(true, data))));
  while (auto s = b.pop()) {
    EXPECT_EQ(s->payload.size(), data.size());
    ++popped;
  }
  EXPECT_EQ(popped, 500u) << "every complete frame after the gap";
  // Sequence 1 now arrives after the gap was given up, so the push is refused.
  EXPECT_FALSE(b.push(rtp_packet(RtpSpec{1, 0, true}, vp8_payload(false, data)))) << "too late now";
}

TEST(Vp8SampleBuilder, FramesWithoutAStartOrWithoutAMarkerAreDropped) {
  const Bytes data{0x10, 0x20};
  Vp8SampleBuilder b;
  b.push(rtp_packet(RtpSpec{9, 0, true}, vp8_payload(true, data)));
  ASSERT_TRUE(b.pop().has_value());
  // Frame at ts 100: its first packet lacks S.
  b.push(rtp_packet(RtpSpec{10, 100, false}, vp8_payload(false, data)));
  // The frame at 100 has a marker but no start, so it is dropped.
  b.push(rtp_packet(RtpSpec{11, 100, true}, vp8_payload(false, data)));
  // Frame at ts 200: no marker, the next timestamp follows at once.
  b.push(rtp_packet(RtpSpec{12, 200, false}, vp8_payload(true, data)));
  // Frame at ts 300: whole, over two packets.
  b.push(rtp_packet(RtpSpec{13, 300, false}, vp8_payload(true, data)));
  // The frame at 200 had no marker, and it is dropped once timestamp 300 arrives.
  b.push(rtp_packet(RtpSpec{14, 300, true}, vp8_payload(false, data)));
  auto s = b.pop();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->timestamp, 300u);
  EXPECT_EQ(s->first_sequence, 13);
  EXPECT_EQ(s->packets, 2);
  // The payload joins the two packets' data with their descriptors stripped.
  EXPECT_EQ(Bytes(s->payload.begin(), s->payload.end()), (Bytes{0x10, 0x20, 0x10, 0x20}));
  EXPECT_FALSE(b.pop().has_value());
  // Sequence 14 was already taken, so the push is refused.
  EXPECT_FALSE(b.push(rtp_packet(RtpSpec{14, 300, true}, vp8_payload(false, data)))) << "a repeat";
}

TEST(Vp8SampleBuilder, OrdersAcrossTheSequenceWrap) {
  const auto frames = encoded_frames(8, {}, 320, 240);
  // Starting at 65530, the sequence wraps to 0 within the first few packets.
  auto packets = stream(frames, 65530);
  std::vector<Bytes> flat;
  for (const auto& f : packets) flat.insert(flat.end(), f.begin(), f.end());
  // The first 8 packets are 65530 to 65535, then 0 and 1, and they arrive reversed.
  std::reverse(flat.begin(), flat.begin() + 8);  // reordered right across 65535 -> 0
  auto rv = receiver();
  std::vector<RemoteVideoFrame> got;
  for (const auto& p : flat) {
    rv->push_rtp(p);
    for (auto& f : drain(*rv)) got.push_back(std::move(f));
  }
  ASSERT_EQ(got.size(), frames.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].rtp_timestamp, i * kStep);
}

TEST(RemoteVideo, PacketsLostCountJumpsAheadOnlyAcrossTheWrap) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> seqs;
    std::uint64_t lost;
  };
  // Lost packets are the numbers a forward jump skips, and forward means less than half the 16-bit
  // space ahead. 65535 to 0 skips nothing and 0 to 3 skips 2. A jump of 32767 skips 32766. 32768
  // counts as older and adds nothing, and 1 then follows 0.
  const std::vector<Case> cases = {
      {"in order", {1, 2, 3}, 0},
      {"across the wrap", {65534, 65535, 0, 3}, 2},
      {"a repeat and an older one add nothing", {10, 12, 12, 11, 13}, 1},
      {"half the space ahead is a jump", {0, 32767}, 32766},
      {"more than half is older", {0, 32768, 1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rv = receiver();
    // No packet has a start or marker, so no frame forms; only the lost count is checked.
    for (auto s : c.seqs) rv->push_rtp(rtp_packet(RtpSpec{s, 0, false}, vp8_payload(false, {1})));
    EXPECT_EQ(rv->packets_lost(), c.lost);
  }
}

TEST(RemoteVideo, CaptureStampsFirstPacketWinsSwitchedOffAndShortValues) {
  const auto frames = encoded_frames(3);
  // Frame 0: every packet stamped, the first with 5, the others with 6.
  auto f0 = packetize(frames[0], 0, 0, 5, 40);
  // Frame 0 needs at least two packets, so a later one can carry a different stamp.
  ASSERT_GE(f0.size(), 2u);
  for (std::size_t i = 1; i < f0.size(); ++i) {
    const auto again = packetize(frames[0], 0, 0, 6, 40);
    f0[i] = again[i];
  }
  // Frame 1: a 7-byte element adds nothing. Frame 2: no element.
  Bytes f1 = rtp_packet(RtpSpec{static_cast<std::uint16_t>(f0.size()), kStep, true, 9, 7}, vp8_payload(true, frames[1]));
  // Frame 2 follows directly after frame 1's single packet.
  auto f2 = packetize(frames[2], static_cast<std::uint16_t>(f0.size() + 1), 2 * kStep);
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "stamps read" : "stamps off");
    auto rv = receiver(on);
    for (const auto& p : f0) rv->push_rtp(p);
    rv->push_rtp(f1);
    for (const auto& p : f2) rv->push_rtp(p);
    auto got = drain(*rv);
    ASSERT_EQ(got.size(), 3u);
    // The first packet's stamp, 5, wins over the 6 on the others. With stamps switched off,
    // nothing is read.
    EXPECT_EQ(got[0].capture_ntp, on ? std::optional<std::uint64_t>(5) : std::nullopt);
    EXPECT_EQ(got[1].capture_ntp, std::nullopt);
    EXPECT_EQ(got[2].capture_ntp, std::nullopt);
  }
}

TEST(RemoteVideo, SixtyFiveTimestampsEvictTheFirstStamp) {
  const auto frames = encoded_frames(65);
  // One tick apart: neither limit gives frame 0 up while it waits.
  auto packets = stream(frames, 0, 1, 100);
  // Frame 0 needs two packets so that its last one can be held back.
  ASSERT_GE(packets[0].size(), 2u);
  // The packet that completes frame 0 comes last, and without a stamp of
  // its own (one would be remembered afresh as the newest pair).
  const Bytes held = packetize(frames[0], 0, 0, std::nullopt, 100).back();
  packets[0].pop_back();
  auto rv = receiver();
  for (const auto& f : packets) {
    for (const auto& p : f) rv->push_rtp(p);
  }
  // No frame comes out, because everything waits behind incomplete frame 0.
  EXPECT_FALSE(rv->pop_frames().has_value()) << "everything waits for frame 0";
  rv->push_rtp(held);
  auto got = drain(*rv);
  ASSERT_EQ(got.size(), 65u);
  // Frames 1 to 64 keep their stamps, so only the 64 newest timestamps keep theirs.
  EXPECT_EQ(got[0].capture_ntp, std::nullopt) << "its pair was pushed out by the 65th timestamp";
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].capture_ntp, 1000 + i);
}

TEST(RemoteVideo, ACorruptFrameIsSkippedAndCounted) {
  auto frames = encoded_frames(4);
  // A keyframe tag (bit 0 clear) with a broken start code.
  frames[2] = Bytes{0x00, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  auto rv = receiver();
  for (const auto& f : stream(frames)) {
    for (const auto& p : f) rv->push_rtp(p);
  }
  auto got = drain(*rv);
  // Frame 2 is left out, and the frames on each side still come out in order.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].rtp_timestamp, 0u);
  EXPECT_EQ(got[1].rtp_timestamp, kStep);
  EXPECT_EQ(got[2].rtp_timestamp, 3 * kStep);
  EXPECT_TRUE(got[0].keyframe);
  EXPECT_FALSE(got[1].keyframe);
  EXPECT_EQ(rv->undecodable_frames(), 1u);
}

// What any peer of a room can send to every receiver: a few bytes whose
// keyframe header declares 16383 x 16383.
TEST(RemoteVideo, AKeyframeDeclaringAHugePictureIsRefusedAndCounted) {
  auto frames = encoded_frames(4);
  // This replaces frame 2, which must be refused like any frame that cannot be decoded.
  frames[2] = Bytes{0x10, 0x02, 0x00, 0x9d, 0x01, 0x2a, 0xff, 0x3f, 0xff, 0x3f, 0x00, 0x00, 0x00, 0x00};
  auto rv = receiver();
  for (const auto& f : stream(frames)) {
    for (const auto& p : f) rv->push_rtp(p);
  }
  auto got = drain(*rv);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].rtp_timestamp, 3 * kStep);
  EXPECT_EQ(rv->undecodable_frames(), 1u);
  // The frame counts both as undecodable and as oversize.
  EXPECT_EQ(rv->oversize_frames(), 1u);
}

}  // namespace
}  // namespace teleop::media
