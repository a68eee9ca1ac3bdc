#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "media/video/vp8_codec.hpp"

namespace teleop::media {
namespace {

TEST(Vp8Settings, FollowPictureSizeRateAndLayerCount) {
  struct Case {
    std::uint32_t w, h, fps, layers;
    std::uint32_t bitrate, threads;
    std::int32_t cpu_used;
    std::uint32_t layer_count, kf_max_dist;
    std::uint64_t step;
  };
  const std::vector<Case> cases = {
      // Bitrate from the longer side, either orientation.
      {1280, 720, 30, 1, 2500, 3, 12, 1, 150, 3000},
      {720, 1280, 30, 1, 2500, 3, 12, 1, 150, 3000},
      {640, 480, 30, 1, 500, 1, 8, 1, 150, 3000},
      {639, 480, 30, 1, 150, 1, 8, 1, 150, 3000},
      {1279, 720, 30, 1, 500, 3, 12, 1, 150, 3000},
      // Thread and CPU-used bands at their edges.
      {320, 180, 30, 1, 150, 1, 6, 1, 150, 3000},
      {321, 180, 30, 1, 150, 1, 6, 1, 150, 3000},
      {352, 288, 15, 1, 150, 1, 6, 1, 75, 6000},
      {353, 288, 15, 1, 150, 1, 8, 1, 75, 6000},
      {641, 480, 30, 1, 500, 3, 12, 1, 150, 3000},
      // More than one layer costs two more CPU-used steps; the count is clamped.
      {640, 480, 30, 2, 500, 1, 10, 2, 150, 3000},
      {640, 480, 30, 0, 500, 1, 8, 1, 150, 3000},
      {640, 480, 30, 5, 500, 1, 10, 3, 150, 3000},
      {1280, 720, 30, 3, 2500, 3, 14, 3, 150, 3000},
      // A rate of 0 is taken as 1 frame per second.
      {640, 480, 0, 1, 500, 1, 8, 1, 5, 90000},
      {640, 480, 7, 1, 500, 1, 8, 1, 35, 12857},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << "@" << c.fps << " layers=" << c.layers);
    const vp8::Settings s = vp8::settings_for(c.w, c.h, c.fps, c.layers);
    EXPECT_EQ(s.width, c.w);
    EXPECT_EQ(s.height, c.h);
    EXPECT_EQ(s.target_bitrate, c.bitrate);
    EXPECT_EQ(s.threads, c.threads);
    EXPECT_EQ(s.cpu_used, c.cpu_used);
    EXPECT_EQ(s.temporal_layers, c.layer_count);
    EXPECT_EQ(s.layers.number_layers, c.layer_count);
    EXPECT_EQ(s.kf_min_dist, 0u);
    EXPECT_EQ(s.kf_max_dist, c.kf_max_dist);
    EXPECT_EQ(s.timestamp_step, c.step);
    EXPECT_EQ(s.layers, vp8::temporal_layers_for(c.layer_count, c.bitrate));
  }
}

// libvpx's threads wait for each other and a busy machine makes every frame
// late, so one thread encodes up to 640x480 at 30 frames a second; above that
// pixel rate the picture's size picks 1, 2 or 3.
TEST(Vp8Settings, ThreadCountFollowsSizeAndRate) {
  struct Case {
    std::uint32_t w, h, fps, threads;
  };
  const std::vector<Case> cases = {
      {320, 180, 30, 1},
      {640, 480, 30, 1},
      {480, 640, 30, 1},
      {640, 480, 1, 1},
      {640, 480, 0, 1},  // taken as 1 fps
      // One pixel more, in either direction, is the size bands' 3.
      {641, 480, 30, 3},
      {640, 481, 30, 3},
      {1280, 720, 30, 3},
      {720, 1280, 30, 3},
      {1280, 720, 1, 3},
      // A faster rate at the same size is the size bands' 2.
      {640, 480, 31, 2},
      {640, 480, 60, 2},
      // The same pixel rate from a smaller picture stays at one thread.
      {320, 240, 120, 1},
      {320, 240, 121, 2},
      {240, 240, 1000, 1},  // the size band's own 1
      {241, 240, 1000, 2},
      // Neither the pixel rate nor the area wraps.
      {640, 480, 0xFFFFFFFFu, 2},
      {0xFFFFFFFFu, 0xFFFFFFFFu, 30, 3},
      {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << "@" << c.fps);
    EXPECT_EQ(vp8::settings_for(c.w, c.h, c.fps, 1).threads, c.threads);
    // Temporal layers do not change it.
    EXPECT_EQ(vp8::settings_for(c.w, c.h, c.fps, 3).threads, c.threads);
  }
}

TEST(Vp8Settings, ExtremeRatesNeitherStallTheClockNorWrapTheKeyframeDistance) {
  const vp8::Settings fast = vp8::settings_for(640, 480, 200000, 1);
  EXPECT_EQ(fast.timestamp_step, 1u);
  const vp8::Settings huge = vp8::settings_for(640, 480, 0xFFFFFFFFu, 1);
  EXPECT_EQ(huge.kf_max_dist, 0xFFFFFFFFu);
}

TEST(Vp8Settings, TemporalLayerTables) {
  using T = vp8::TemporalLayers;
  struct Case {
    std::uint32_t layers, kbps;
    T want;
  };
  const std::vector<Case> cases = {
      {1, 2500, T{1, 1, {0, 0, 0, 0}, {1, 0, 0}, {2500, 0, 0}}},
      {2, 2500, T{2, 2, {0, 1, 0, 0}, {2, 1, 0}, {1500, 2500, 0}}},
      {3, 2500, T{3, 4, {0, 2, 1, 2}, {4, 2, 1}, {1000, 1500, 2500}}},
      // Integer percentages round down.
      {2, 333, T{2, 2, {0, 1, 0, 0}, {2, 1, 0}, {199, 333, 0}}},
      {3, 333, T{3, 4, {0, 2, 1, 2}, {4, 2, 1}, {133, 199, 333}}},
      // Any count above three is three.
      {7, 100, T{3, 4, {0, 2, 1, 2}, {4, 2, 1}, {40, 60, 100}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.layers << " layers at " << c.kbps);
    EXPECT_EQ(vp8::temporal_layers_for(c.layers, c.kbps), c.want);
  }
}

TEST(I420Size, CountsRoundedUpChromaPlanes) {
  EXPECT_EQ(i420_size(640, 480), 460800u);
  EXPECT_EQ(i420_size(5, 3), 27u);
  EXPECT_EQ(i420_size(1, 1), 3u);
  EXPECT_EQ(i420_size(6, 1), 12u);
  EXPECT_EQ(i420_size(0, 480), 0u);
  EXPECT_EQ(i420_size(0xFFFFFFFFu, 0xFFFFFFFFu), UINT64_MAX);
}

TEST(CodecErrorText, EveryKindHasItsPrefix) {
  EXPECT_EQ(CodecError::codec_init("VP8 encoder init failed: 8").message(), "codec init: VP8 encoder init failed: 8");
  EXPECT_EQ(CodecError::encode("YUV too small: 1 < 2").message(), "encode: YUV too small: 1 < 2");
  EXPECT_EQ(CodecError::decode("NULL plane pointer").message(), "decode: NULL plane pointer");
  EXPECT_EQ(CodecError::unsupported("H264").message(), "unsupported: H264");
}

}  // namespace
}  // namespace teleop::media
