/*
 * Exercises Vp8Encoder and Vp8Decoder: round trips of moving and noise pictures, scored by PSNR,
 * across the thread counts the encoder picks. Other tests cover keyframe marking, bitrate changes
 * and rate-control drops, and input-size and timestamp rules. Error messages are checked both
 * after construction and after the codec has been released, as is the setup log line. On the
 * decoder side they cover odd-sized pictures, garbage input and the declared-size check, which
 * refuses oversized keyframes before decoding. make_encoder and make_decoder report a creation
 * failure as a test failure and return nullptr, so each test asserts on the pointer before use.
 * Each test builds its own encoders and decoders.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "media/video/vp8_codec.hpp"
#include "sim/moving_i420.hpp"
#include "util/log.hpp"

namespace teleop::media {
namespace {

std::unique_ptr<Vp8Encoder> make_encoder(std::uint32_t w, std::uint32_t h, std::uint32_t fps = 30,
                                         std::uint32_t layers = 1) {
  auto enc = Vp8Encoder::create(w, h, fps, layers);
  EXPECT_TRUE(enc.has_value()) << enc.error().message();
  // On failure, nullptr; the EXPECT above has already recorded the error text.
  return enc ? std::move(*enc) : nullptr;
}

std::unique_ptr<Vp8Decoder> make_decoder() {
  auto dec = Vp8Decoder::create();
  EXPECT_TRUE(dec.has_value());
  return dec ? std::move(*dec) : nullptr;
}

// A picture whose planes are each one flat value: survives VP8 almost exactly.
std::vector<std::uint8_t> flat_i420(std::uint32_t w, std::uint32_t h, std::uint8_t y, std::uint8_t u,
                                    std::uint8_t v) {
  const std::size_t luma = std::size_t{w} * h;
  // Chroma planes round each dimension up: 5 x 3 gives 15 + 2 x (3 x 2) = 27 bytes.
  const std::size_t chroma = std::size_t{(w + 1) / 2} * ((h + 1) / 2);
  std::vector<std::uint8_t> out(luma + 2 * chroma);
  std::fill_n(out.begin(), luma, y);
  std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(luma), chroma, u);
  std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(luma + chroma), chroma, v);
  return out;
}

TEST(Vp8Encoder, MovingPatternSurvivesARoundTrip) {
  constexpr std::uint32_t kW = 640, kH = 480;
  auto enc = make_encoder(kW, kH);
  auto dec = make_decoder();
  ASSERT_TRUE(enc && dec);
  EXPECT_EQ(enc->width(), kW);
  EXPECT_EQ(enc->height(), kH);
  EXPECT_EQ(enc->mime_type(), "video/VP8");
  double psnr_sum = 0;
  int decoded = 0;
  for (std::uint32_t f = 0; f < 60; ++f) {
    const auto src = sim::moving_i420(kW, kH, f);
    // Only frame 0 is forced to a keyframe; the rest are left to the encoder.
    auto frame = enc->encode(src, f, f == 0);
    ASSERT_TRUE(frame.has_value()) << frame.error().message();
    if (frame->empty()) continue;  // dropped by the rate control
    auto pic = dec->decode(*frame);
    ASSERT_TRUE(pic.has_value()) << pic.error().message();
    ASSERT_EQ(pic->width, kW);
    ASSERT_EQ(pic->height, kH);
    ASSERT_EQ(pic->bytes.size(), src.size());
    psnr_sum += sim::psnr(src, pic->bytes);
    ++decoded;
  }
  // Allows up to 9 of the 60 frames to be dropped; the mean is over decoded frames only.
  ASSERT_GT(decoded, 50);
  EXPECT_GT(psnr_sum / decoded, 30.0);
  // last_quantizer reports the most recent encode's value. It is 0 before any encode and after a
  // failed one.
  EXPECT_GT(enc->last_quantizer(), 0);
}

// Each thread count the encoder can pick produces pictures that decode: the
// sizes and rates here are the ones where it picks 1, 2 and 3.
TEST(Vp8Encoder, EveryThreadCountRoundTrips) {
  struct Case {
    std::uint32_t w, h, fps, threads;
  };
  const std::vector<Case> cases = {{640, 480, 30, 1}, {640, 480, 60, 2}, {1280, 720, 30, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << "@" << c.fps);
    // Checking settings_for first ties each row to the thread count it is meant to cover, so a
    // change in the chooser fails here instead of silently testing another count.
    ASSERT_EQ(vp8::settings_for(c.w, c.h, c.fps, 1).threads, c.threads);
    auto enc = make_encoder(c.w, c.h, c.fps);
    auto dec = make_decoder();
    ASSERT_TRUE(enc && dec);
    double psnr_sum = 0;
    int decoded = 0;
    for (std::uint32_t f = 0; f < 20; ++f) {
      const auto src = sim::moving_i420(c.w, c.h, f);
      auto frame = enc->encode(src, f, f == 0);
      ASSERT_TRUE(frame.has_value()) << frame.error().message();
      if (frame->empty()) continue;
      auto pic = dec->decode(*frame);
      ASSERT_TRUE(pic.has_value()) << pic.error().message();
      ASSERT_EQ(pic->bytes.size(), src.size());
      psnr_sum += sim::psnr(src, pic->bytes);
      ++decoded;
    }
    ASSERT_GT(decoded, 15);
    EXPECT_GT(psnr_sum / decoded, 30.0);
  }
}

TEST(Vp8Encoder, ForcedKeyframesAndInterframesAreMarkedInTheFirstByte) {
  auto enc = make_encoder(320, 240);
  ASSERT_TRUE(enc);
  for (std::uint32_t f = 0; f < 12; ++f) {
    const bool force = f == 0 || f == 7;
    // The timestamp is 0 on every call. The test relies only on the force flag for which frames
    // are keyframes.
    auto frame = enc->encode(sim::moving_i420(320, 240, f), 0, force);
    ASSERT_TRUE(frame.has_value()) << frame.error().message();
    // Unlike the other tests, no frame may be dropped here, since the first byte of each is read.
    ASSERT_FALSE(frame->empty()) << "frame " << f;
    // Bit 0 of the frame tag is clear for a keyframe.
    EXPECT_EQ((*frame)[0] & 1, force ? 0 : 1) << "frame " << f;
  }
}

TEST(Vp8Encoder, LowerBitrateShrinksFrames) {
  // Noise keeps both streams at their budgets. An easy picture would leave the
  // fast stream below its budget, at a size set by the speed the encoder picks
  // from its own timing, which a loaded machine changes.
  constexpr std::uint32_t kW = 320, kH = 240;
  auto high = make_encoder(kW, kH);
  auto low = make_encoder(kW, kH);
  ASSERT_TRUE(high && low);
  ASSERT_TRUE(high->set_bitrate(2000).has_value());
  ASSERT_TRUE(low->set_bitrate(100).has_value());
  std::size_t high_bytes = 0, low_bytes = 0;
  for (std::uint32_t f = 0; f < 60; ++f) {
    const auto src = sim::noise_i420(kW, kH, f);
    auto a = high->encode(src, f, false);
    auto b = low->encode(src, f, false);
    ASSERT_TRUE(a && b);
    high_bytes += a->size();
    low_bytes += b->size();
  }
  // The low stream must come in below a fifth of the high one.
  EXPECT_LT(low_bytes * 5, high_bytes) << "100 kbps: " << low_bytes << " bytes, 2000 kbps: " << high_bytes;
}

TEST(Vp8Encoder, NoiseAtATinyBitrateIsDroppedAsAnEmptySuccess) {
  auto enc = make_encoder(320, 240);
  ASSERT_TRUE(enc);
  ASSERT_TRUE(enc->set_bitrate(10).has_value());
  int dropped = 0;
  for (std::uint32_t f = 0; f < 30; ++f) {
    auto frame = enc->encode(sim::noise_i420(320, 240, f), f, false);
    ASSERT_TRUE(frame.has_value()) << frame.error().message();
    // A drop is a success holding an empty frame, not an error.
    if (frame->empty()) ++dropped;
  }
  EXPECT_GT(dropped, 0);
}

TEST(Vp8Encoder, InputMustHoldTheWholeI420Picture) {
  struct Case {
    std::uint32_t w, h;
    std::size_t given;
    const char* error;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {640, 480, 460799, "encode: YUV too small: 460799 < 460800"},
      {640, 480, 460800, nullptr},
      {640, 480, 460801, nullptr},  // extra bytes are ignored
      {640, 480, 0, "encode: YUV too small: 0 < 460800"},
      // Odd sizes need rounded-up chroma planes: 15 + 2 x (3 x 2).
      {5, 3, 22, "encode: YUV too small: 22 < 27"},
      {5, 3, 26, "encode: YUV too small: 26 < 27"},
      {5, 3, 27, nullptr},
      {7, 1, 14, "encode: YUV too small: 14 < 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " given " << c.given);
    auto enc = make_encoder(c.w, c.h);
    ASSERT_TRUE(enc);
    // An allocation of exactly the given size, so that AddressSanitizer sees
    // any read past it.
    auto storage = std::make_unique<std::uint8_t[]>(c.given);
    std::span<const std::uint8_t> input(storage.get(), c.given);
    auto frame = enc->encode(input, 0, true);
    if (c.error == nullptr) {
      EXPECT_TRUE(frame.has_value()) << frame.error().message();
      // One accepted frame moves the timestamp by 3000 at 30 fps (3600 at 25 fps below), 90000
      // divided by the rate.
      EXPECT_EQ(enc->next_pts(), 3000);
    } else {
      ASSERT_FALSE(frame.has_value());
      EXPECT_EQ(frame.error().message(), c.error);
      EXPECT_EQ(enc->next_pts(), 0);  // a refused input takes no timestamp step
      EXPECT_EQ(enc->last_quantizer(), 0);
    }
  }
}

TEST(Vp8Encoder, TimestampAdvancesOnEveryLibvpxCallEvenAFailedOne) {
  auto enc = make_encoder(160, 120, 25);
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->last_quantizer(), 0);
  const auto src = sim::moving_i420(160, 120, 0);
  ASSERT_TRUE(enc->encode(src, 0, true).has_value());
  EXPECT_EQ(enc->next_pts(), 3600);
  EXPECT_GT(enc->last_quantizer(), 0);

  // Frees the encoder's libvpx context, so the next encode reaches libvpx and fails.
  release_codec_for_test(*enc);
  auto failed = enc->encode(src, 0, false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, CodecError::Kind::Encode);
  EXPECT_TRUE(failed.error().text.starts_with("VP8 encode err=")) << failed.error().text;
  // The failed call still moves the timestamp by one step, from 3600 to 7200, while the quantizer
  // falls back to 0.
  EXPECT_EQ(enc->next_pts(), 7200);
  EXPECT_EQ(enc->last_quantizer(), 0);

  // With the context gone, a bitrate change fails too, and reports it.
  auto refused = enc->set_bitrate(300);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("encode: set_bitrate failed: ")) << refused.error().message();
}

TEST(Vp8Encoder, EveryLiveEncoderCanChangeItsBitrate) {
  std::vector<std::unique_ptr<Vp8Encoder>> encoders;
  // Six encoders, cycling through 1, 2 and 3 temporal layers, all alive at once.
  for (int i = 0; i < 6; ++i) encoders.push_back(make_encoder(160, 120, 30, static_cast<std::uint32_t>(1 + i % 3)));
  for (std::size_t i = 0; i < encoders.size(); ++i) {
    ASSERT_TRUE(encoders[i]);
    auto r = encoders[i]->set_bitrate(static_cast<std::uint32_t>(100 + 50 * i));
    EXPECT_TRUE(r.has_value()) << "encoder " << i << ": " << r.error().message();
    auto frame = encoders[i]->encode(sim::moving_i420(160, 120, 0), 0, true);
    EXPECT_TRUE(frame.has_value() && !frame->empty()) << "encoder " << i;
  }
}

TEST(Vp8Encoder, EncodersOnSeparateThreadsShareNothing) {
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  // One slot per thread, so no two threads write the same counter; they are read only after every
  // join.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int round = 0; round < 3; ++round) {
        auto enc = Vp8Encoder::create(96, 64, 30, 2);
        if (!enc) {
          ++failures[t];
          continue;
        }
        for (std::uint32_t f = 0; f < 4; ++f) {
          if (!(*enc)->set_bitrate(100 + 20 * f)) ++failures[t];
          if (!(*enc)->encode(sim::moving_i420(96, 64, f), f, f == 0)) ++failures[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

TEST(Vp8Encoder, RefusedSizesFailAtConstruction) {
  // A zero width, a zero height and an oversized width are all refused by create rather than at
  // the first encode.
  for (auto [w, h] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 480}, {640, 0}, {20000, 480}}) {
    auto enc = Vp8Encoder::create(w, h, 30, 1);
    ASSERT_FALSE(enc.has_value()) << w << "x" << h;
    EXPECT_TRUE(enc.error().message().starts_with("codec init: VP8 encoder init failed: ")) << enc.error().message();
  }
}

std::vector<std::string>* g_lines = nullptr;
void capture(std::string_view target, util::log::Level, std::string_view line) {
  // g_lines must point at a live vector while the sink is installed.
  g_lines->push_back(std::string(target) + " " + std::string(line));
}

TEST(Vp8Encoder, AnnouncesItsSetupUnderItsLogTarget) {
  std::vector<std::string> lines;
  g_lines = &lines;
  util::log::set_sink(capture);
  ASSERT_TRUE(util::log::set_filter("off,tarnwick_codecs::video::vp8_codec=info"));
  // The log lines show the requested values being adjusted: 5 layers become 3, and 0 fps becomes 1
  // with 1 layer.
  auto a = Vp8Encoder::create(1280, 720, 30, 5);
  auto b = Vp8Encoder::create(320, 240, 0, 0);
  // The filter and sink are reset before any assertion, so a failing ASSERT cannot leave the sink
  // writing to this test's vector after it ends.
  util::log::clear_filter();
  util::log::set_sink(nullptr);
  g_lines = nullptr;
  ASSERT_TRUE(a && b);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "tarnwick_codecs::video::vp8_codec [tarnwick] note: Vp8Encoder: 1280x720@30fps, 2500kbps, temporal_layers=3");
  EXPECT_EQ(lines[1],
            "tarnwick_codecs::video::vp8_codec [tarnwick] note: Vp8Encoder: 320x240@1fps, 150kbps, temporal_layers=1");
}

TEST(Vp8Decoder, OddPicturesDecodeToFullChromaPlanes) {
  struct Case {
    std::uint32_t w, h;
    std::size_t bytes;
  };
  // 17 x 9 gives 153 luma bytes and 2 x (9 x 5) chroma bytes, and 6 x 1 gives 6 + 2 x 3 = 12.
  const std::vector<Case> cases = {{5, 3, 27}, {6, 1, 12}, {7, 1, 15}, {1, 1, 3}, {17, 9, 153 + 2 * 45}, {64, 48, 4608}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    auto enc = make_encoder(c.w, c.h);
    auto dec = make_decoder();
    ASSERT_TRUE(enc && dec);
    // A generous bitrate and a few frames let the picture settle.
    ASSERT_TRUE(enc->set_bitrate(5000).has_value());
    const auto src = flat_i420(c.w, c.h, 120, 60, 200);
    // Starts as an error, so if every frame were dropped, the assertion after the loop fails
    // instead of reading an empty picture.
    std::expected<DecodedPicture, CodecError> pic = std::unexpected(CodecError::decode("none"));
    for (std::uint32_t f = 0; f < 8; ++f) {
      auto frame = enc->encode(src, f, f == 0);
      ASSERT_TRUE(frame.has_value());
      if (frame->empty()) continue;
      pic = dec->decode(*frame);
      ASSERT_TRUE(pic.has_value()) << pic.error().message();
    }
    ASSERT_TRUE(pic.has_value());
    EXPECT_EQ(pic->width, c.w);
    EXPECT_EQ(pic->height, c.h);
    ASSERT_EQ(pic->bytes.size(), c.bytes);
    const std::size_t luma = std::size_t{c.w} * c.h;
    // Derived from the expected total, so it checks the rounded-up chroma plane size.
    const std::size_t chroma = (c.bytes - luma) / 2;
    // Every chroma byte carries the picture's colour: none left at zero.
    for (std::size_t i = 0; i < chroma; ++i) {
      EXPECT_NEAR(pic->bytes[luma + i], 60, 8) << "U " << i;
      EXPECT_NEAR(pic->bytes[luma + chroma + i], 200, 8) << "V " << i;
    }
    for (std::size_t i = 0; i < luma; ++i) EXPECT_NEAR(pic->bytes[i], 120, 8) << "Y " << i;
  }
}

TEST(Vp8Decoder, RefusesWhatIsNotAPicture) {
  auto dec = make_decoder();
  ASSERT_TRUE(dec);
  const std::vector<std::vector<std::uint8_t>> garbage = {
      {0x00},
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
      // A keyframe tag with a broken start code.
      {0x10, 0x02, 0x00, 0x9d, 0x01, 0x2b, 0x80, 0x02, 0xe0, 0x01, 0x00, 0x00},
      std::vector<std::uint8_t>(64, 0x5A),
  };
  for (const auto& g : garbage) {
    auto pic = dec->decode(g);
    ASSERT_FALSE(pic.has_value()) << "garbage of " << g.size() << " bytes decoded";
    EXPECT_EQ(pic.error().kind, CodecError::Kind::Decode);
    EXPECT_TRUE(pic.error().text.starts_with("VP8 decode err=")) << pic.error().text;
  }
  // Nothing in, nothing ready.
  auto none = dec->decode({});
  ASSERT_FALSE(none.has_value());
  // Empty input gives the libvpx error code itself; message() prefixes the kind, "decode: ".
  EXPECT_EQ(none.error().message(), "decode: VP8 decode err=-1");

  // The decoder still works afterwards.
  auto enc = make_encoder(32, 32);
  ASSERT_TRUE(enc);
  auto frame = enc->encode(flat_i420(32, 32, 100, 100, 100), 0, true);
  ASSERT_TRUE(frame && !frame->empty());
  // A keyframe after the refusals decodes, so a failed decode leaves the decoder usable.
  EXPECT_TRUE(dec->decode(*frame).has_value());
}

// A keyframe's first ten bytes declaring `w` x `h`, then bytes that are no
// picture: what a hostile peer sends to make a receiver allocate.
std::vector<std::uint8_t> declared_keyframe(std::uint32_t w, std::uint32_t h) {
  // Width and height go in as two little-endian bytes each, at bytes 6 to 9. The tail is padded
  // with zeros to 64 bytes.
  std::vector<std::uint8_t> f = {0x10, 0x02, 0x00, 0x9d, 0x01, 0x2a, static_cast<std::uint8_t>(w & 0xff),
                                 static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(h & 0xff),
                                 static_cast<std::uint8_t>(h >> 8)};
  f.resize(64, 0x00);
  return f;
}

TEST(Vp8Decoder, ReadsTheDeclaredSizeOfKeyframesOnly) {
  EXPECT_EQ(vp8_keyframe_size(declared_keyframe(640, 480)), (Vp8DeclaredSize{640, 480}));
  // The two scale bits above each 14-bit field are a display hint.
  EXPECT_EQ(vp8_keyframe_size(declared_keyframe(0xFFFF, 0xC000 | 2304)), (Vp8DeclaredSize{16383, 2304}));
  auto inter = declared_keyframe(640, 480);
  // Setting bit 0 marks an interframe, which declares no size.
  inter[0] |= 0x01;
  EXPECT_EQ(vp8_keyframe_size(inter), std::nullopt);
  auto no_start = declared_keyframe(640, 480);
  no_start[5] = 0x2b;
  EXPECT_EQ(vp8_keyframe_size(no_start), std::nullopt);
  const auto whole = declared_keyframe(640, 480);
  // Nine bytes stop short of the height's high byte, so no size is read.
  EXPECT_EQ(vp8_keyframe_size(std::span(whole).first(9)), std::nullopt);

  auto enc = make_encoder(17, 9);
  ASSERT_TRUE(enc);
  auto key = enc->encode(flat_i420(17, 9, 1, 2, 3), 0, true);
  ASSERT_TRUE(key && !key->empty());
  // A real keyframe from the encoder declares its true odd size.
  EXPECT_EQ(vp8_keyframe_size(*key), (Vp8DeclaredSize{17, 9}));
}

TEST(Vp8Decoder, KeyframesLargerThanTheLimitAreRefusedBeforeDecodingAndCounted) {
  struct Case {
    std::uint32_t w, h;
    bool fits;
  };
  // Default limit 4096 x 2304, either orientation.
  const std::vector<Case> cases = {{16383, 16383, false}, {4097, 2304, false}, {4096, 2305, false},
                                   {2305, 4096, false},   {2304, 4097, false}, {4096, 2304, true},
                                   {2304, 4096, true},    {1, 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    // The default limit fits a picture in either orientation, so 2304 x 4096 passes while 2305 x
    // 4096 does not.
    EXPECT_EQ(util::kPictureLimit.fits(c.w, c.h), c.fits);
  }
  auto dec = make_decoder();
  ASSERT_TRUE(dec);
  auto refused = dec->decode(declared_keyframe(16383, 16383));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), CodecError::decode("VP8 keyframe of 16383x16383 is larger than 4096x2304"));
  auto rotated = dec->decode(declared_keyframe(2305, 4096));
  ASSERT_FALSE(rotated.has_value());
  EXPECT_EQ(rotated.error().text, "VP8 keyframe of 2305x4096 is larger than 4096x2304");
  // Both refusals came from the declared size alone: the data after it is zeros, and each still
  // counts as an oversize frame.
  EXPECT_EQ(dec->oversize_frames(), 2u);

  // A configured limit, with real frames: one pixel over is refused and
  // counted, and the same decoder goes on with a keyframe that fits.
  auto small = Vp8Decoder::create(util::PictureLimit{48, 32});
  ASSERT_TRUE(small.has_value());
  for (const auto& [w, h, fits] : std::vector<Case>{{49, 32, false}, {48, 33, false}, {32, 48, true}, {48, 32, true}}) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    auto enc = make_encoder(w, h);
    ASSERT_TRUE(enc);
    auto key = enc->encode(flat_i420(w, h, 90, 100, 110), 0, true);
    ASSERT_TRUE(key && !key->empty());
    auto pic = (*small)->decode(*key);
    // 32 x 48 fits the 48 x 32 limit turned on its side.
    ASSERT_EQ(pic.has_value(), fits) << (pic ? "" : pic.error().message());
    if (fits) {
      EXPECT_EQ(std::pair(pic->width, pic->height), std::pair(w, h));
    }
  }
  // Only the two over-limit keyframes are counted; the accepted ones leave the counter alone.
  EXPECT_EQ((*small)->oversize_frames(), 2u);
}

}  // namespace
}  // namespace teleop::media
