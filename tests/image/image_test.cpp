#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "image/image.hpp"

namespace {

using namespace teleop;
using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

image::SharedBytes share(Bytes b) { return std::make_shared<const Bytes>(std::move(b)); }

Bytes read_fixture(const std::string& name) {
  std::ifstream in(std::filesystem::path(TELEOP_TEST_DATA) / "image" / name, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A smooth I420 frame with some texture, w x h.
Bytes gradient_i420(std::uint32_t w, std::uint32_t h) {
  const std::uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  Bytes b(std::size_t{w} * h + 2 * std::size_t{cw} * ch);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) b[std::size_t{y} * w + x] = static_cast<std::uint8_t>((3 * x + 5 * y + (x * y) % 17) & 0xFF);
  for (std::size_t i = 0; i < std::size_t{cw} * ch; ++i) {
    b[std::size_t{w} * h + i] = static_cast<std::uint8_t>(90 + (i * 7) % 80);
    b[std::size_t{w} * h + std::size_t{cw} * ch + i] = static_cast<std::uint8_t>(200 - (i * 3) % 90);
  }
  return b;
}

// The position of the first occurrence of the two-byte marker.
std::size_t find_marker(const Bytes& b, std::uint8_t m) {
  for (std::size_t i = 0; i + 1 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == m) return i;
  return kNone;
}

Bytes encode_ok(const Bytes& i420, std::uint32_t w, std::uint32_t h, std::uint8_t q) {
  auto r = image::i420_to_jpeg(i420, w, h, q);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : Bytes{};
}

// ------------------------------------------------------------------ RGB -> I420

struct PixelCase {
  const char* name;
  Bytes data;
  std::uint32_t w, h;
  bool bgr;
  Bytes expect;       // the I420 bytes, when it converts
  std::string error;  // else the error text
  std::uint32_t out_w = 2, out_h = 2;
};

Bytes solid(std::uint32_t w, std::uint32_t h, std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  Bytes out;
  for (std::uint32_t i = 0; i < w * h; ++i) out.insert(out.end(), {a, b, c});
  return out;
}

TEST(RgbToI420, PixelTable) {
  Bytes three = solid(3, 3, 255, 0, 0);
  // The odd column and row differ, so a conversion that reads them shows.
  for (std::size_t i : {6u, 7u, 8u, 15u, 16u, 17u, 24u, 25u, 26u, 18u, 19u, 20u, 21u, 22u, 23u}) three[i] = 0;
  const std::vector<PixelCase> cases = {
      {"white", solid(2, 2, 255, 255, 255), 2, 2, false, {255, 255, 255, 255, 128, 128}, ""},
      {"black", solid(2, 2, 0, 0, 0), 2, 2, false, {0, 0, 0, 0, 128, 128}, ""},
      {"red", solid(2, 2, 255, 0, 0), 2, 2, false, {76, 76, 76, 76, 85, 255}, ""},
      {"red as bgr", solid(2, 2, 0, 0, 255), 2, 2, true, {76, 76, 76, 76, 85, 255}, ""},
      {"3x3 crops to 2x2", three, 3, 3, false, {76, 76, 76, 76, 85, 255}, ""},
      {"26 bytes for 3x3", Bytes(26, 0), 3, 3, false, {}, "rgb buffer shorter than w*h*3"},
      {"1x1", Bytes(3, 0), 1, 1, false, {}, "rgb frame smaller than 2x2"},
      {"short beats small", Bytes(2, 0), 1, 1, false, {}, "rgb buffer shorter than w*h*3"},
      {"zero width", Bytes(), 0, 5, false, {}, "rgb frame smaller than 2x2"},
      {"u32 max sizes", Bytes(300, 0), 0xFFFFFFFFu, 0xFFFFFFFFu, false, {}, "rgb buffer shorter than w*h*3"},
      // w*h*3 wraps to 296 in 64 bits: a wrapping check would accept 296 bytes.
      {"size wraps to 296", Bytes(300, 0), 2707182199u, 2271333896u, false, {}, "rgb buffer shorter than w*h*3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = image::rgb_to_i420(c.data, c.w, c.h, c.bgr);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, image::ImageError::Kind::Invalid);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->kind, image::PixelKind::I420);
    EXPECT_EQ(r->width, c.out_w);
    EXPECT_EQ(r->height, c.out_h);
    EXPECT_EQ(*r->bytes, c.expect);
  }
}

TEST(RgbToI420, RgbAndBgrOfTheSameColourAgree) {
  auto a = image::rgb_to_i420(solid(4, 2, 10, 20, 30), 4, 2, false);
  auto b = image::rgb_to_i420(solid(4, 2, 30, 20, 10), 4, 2, true);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a->bytes, *b->bytes);
}

// Floating-point BT.601 full range, computed independently of the integer
// formulas: every sample within 1.
TEST(RgbToI420, RandomOddImagesMatchFloatingPointBt601) {
  std::mt19937 rng(12345);
  for (auto [w, h] : {std::pair{7u, 5u}, {33u, 17u}, {2u, 9u}, {64u, 3u}, {101u, 67u}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    Bytes rgb(std::size_t{w} * h * 3);
    for (auto& v : rgb) v = static_cast<std::uint8_t>(rng());
    auto r = image::rgb_to_i420(rgb, w, h, false);
    ASSERT_TRUE(r.has_value());
    const std::uint32_t W = w & ~1u, H = h & ~1u;
    ASSERT_EQ(r->width, W);
    ASSERT_EQ(r->height, H);
    ASSERT_EQ(r->bytes->size(), std::size_t{W} * H * 3 / 2);
    const std::uint8_t* Y = r->bytes->data();
    const std::uint8_t* U = Y + W * H;
    const std::uint8_t* V = U + W * H / 4;
    auto px = [&](std::uint32_t x, std::uint32_t y, int c) { return double(rgb[(std::size_t{y} * w + x) * 3 + c]); };
    auto luma = [&](std::uint32_t x, std::uint32_t y) { return 0.299 * px(x, y, 0) + 0.587 * px(x, y, 1) + 0.114 * px(x, y, 2); };
    int worst = 0;
    for (std::uint32_t y = 0; y < H; ++y)
      for (std::uint32_t x = 0; x < W; ++x) worst = std::max(worst, int(std::abs(Y[y * W + x] - std::round(luma(x, y)))));
    for (std::uint32_t j = 0; j < H / 2; ++j) {
      for (std::uint32_t i = 0; i < W / 2; ++i) {
        double r_ = 0, b_ = 0, l = 0;
        for (auto [dx, dy] : {std::pair{0u, 0u}, {1u, 0u}, {0u, 1u}, {1u, 1u}}) {
          r_ += px(2 * i + dx, 2 * j + dy, 0) / 4;
          b_ += px(2 * i + dx, 2 * j + dy, 2) / 4;
          l += luma(2 * i + dx, 2 * j + dy) / 4;
        }
        const double u = std::clamp(128 + (b_ - l) * 0.5 / (1 - 0.114), 0.0, 255.0);
        const double v = std::clamp(128 + (r_ - l) * 0.5 / (1 - 0.299), 0.0, 255.0);
        worst = std::max(worst, int(std::ceil(std::abs(U[j * (W / 2) + i] - u) - 1e-9)));
        worst = std::max(worst, int(std::ceil(std::abs(V[j * (W / 2) + i] - v) - 1e-9)));
      }
    }
    EXPECT_LE(worst, 1);
  }
}

// ------------------------------------------------------------------ I420 -> JPEG

TEST(I420ToJpeg, WritesJfif102WithoutDensity) {
  auto jpg = encode_ok(gradient_i420(32, 16), 32, 16, 85);
  ASSERT_GE(jpg.size(), 20u);
  const Bytes app0 = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0};
  EXPECT_EQ(Bytes(jpg.begin(), jpg.begin() + 20), app0);
}

TEST(I420ToJpeg, ChromaIsSubsampledBelowQuality90Only) {
  for (auto [q, sampling] : {std::pair{1, 0x22}, {85, 0x22}, {89, 0x22}, {90, 0x11}, {100, 0x11}}) {
    SCOPED_TRACE(q);
    auto jpg = encode_ok(gradient_i420(16, 16), 16, 16, static_cast<std::uint8_t>(q));
    const auto sof = find_marker(jpg, 0xC0);  // baseline
    ASSERT_NE(sof, kNone);
    ASSERT_EQ(jpg[sof + 9], 3);  // components
    EXPECT_EQ(jpg[sof + 11], sampling);  // luma's sampling factors
    EXPECT_EQ(jpg[sof + 14], 0x11);
    EXPECT_EQ(jpg[sof + 17], 0x11);
  }
}

// The planes-through-raw-data path must write exactly the file the literal
// interleave does, padding included.
TEST(I420ToJpeg, FastPathWritesTheSameFileAsTheInterleave) {
  for (auto [w, h] : {std::pair{2u, 2u}, {3u, 3u}, {15u, 9u}, {640u, 480u}, {641u, 481u}}) {
    const Bytes frame = gradient_i420(w, h);
    for (int q : {1, 50, 85, 89}) {
      SCOPED_TRACE(testing::Message() << w << "x" << h << " q" << q);
      auto fast = image::i420_to_jpeg(frame, w, h, static_cast<std::uint8_t>(q));
      auto slow = image::detail::i420_to_jpeg_interleaved(frame, w, h, static_cast<std::uint8_t>(q));
      ASSERT_TRUE(fast && slow);
      EXPECT_TRUE(*fast == *slow);
    }
  }
}

TEST(I420ToJpeg, RefusesBuffersShorterThanThePlanes) {
  struct Case {
    std::size_t len;
    std::uint32_t w, h;
  };
  for (auto c : {Case{26, 5, 3}, Case{0, 2, 2}, Case{100, 0xFFFFFFFFu, 0xFFFFFFFFu}, Case{100, 0xFFFFFFFFu, 2}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    auto r = image::i420_to_jpeg(Bytes(c.len, 0), c.w, c.h, 85);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "i420 buffer shorter than its planes");
  }
  EXPECT_TRUE(image::i420_to_jpeg(Bytes(27, 0), 5, 3, 85).has_value());
}

TEST(I420ToJpeg, AnEmptyImageIsAnEncoderError) {
  auto r = image::i420_to_jpeg(Bytes{}, 0, 4, 85);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, image::ImageError::Kind::EncodeFailed);
  EXPECT_FALSE(r.error().text.empty());
}

// An encoder failure after the output has outgrown its first buffer hands
// back an error and leaves exactly one buffer to free (the sanitizer builds
// catch a double free or a leak here).
TEST(I420ToJpeg, AFailurePartWayThroughTheFileIsAnErrorWithNothingLeft) {
  Bytes noise(640 * 480 * 3 / 2);
  std::uint32_t x = 12345;
  for (auto& b : noise) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  for (std::uint8_t q : {85, 95}) {
    SCOPED_TRACE(int{q});
    auto cut = image::detail::i420_to_jpeg_within(noise, 640, 480, q, 40 * 1024);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().kind, image::ImageError::Kind::EncodeFailed);
    EXPECT_NE(cut.error().text.find("Insufficient memory"), std::string::npos) << cut.error().text;
    auto whole = image::detail::i420_to_jpeg_within(noise, 640, 480, q, SIZE_MAX);
    ASSERT_TRUE(whole.has_value());
    EXPECT_GT(whole->size(), 40u * 1024);
    EXPECT_TRUE(*whole == encode_ok(noise, 640, 480, q));
  }
}

// ------------------------------------------------------------------ decoding

TEST(JpegDecode, RoundTripKeepsSizeAndCropsOddSides) {
  for (auto [w, h] : {std::pair{64u, 48u}, {15u, 9u}}) {
    auto jpg = encode_ok(gradient_i420(w, h), w, h, 90);
    const auto px = image::FramePixels::jpeg(share(jpg));
    auto info = image::jpeg_info(px);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(*info, std::pair(w, h));
    auto i420 = image::jpeg_to_i420(px);
    ASSERT_TRUE(i420.has_value()) << i420.error().message();
    EXPECT_EQ(i420->kind, image::PixelKind::I420);
    EXPECT_EQ(i420->width, w & ~1u);
    EXPECT_EQ(i420->height, h & ~1u);
    EXPECT_EQ(i420->bytes->size(), std::size_t{w & ~1u} * (h & ~1u) * 3 / 2);
  }
}

// A smooth I420 frame whose colours stay inside what RGB can hold: the kind
// of picture on which decoding straight to planes and the RGB round trip
// must agree. Chroma changes by about one code value per sample at most.
Bytes smooth_i420(std::uint32_t w, std::uint32_t h) {
  const std::uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  Bytes b(std::size_t{w} * h + 2 * std::size_t{cw} * ch);
  auto at = [](double v) { return static_cast<std::uint8_t>(std::lround(v)); };
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) b[std::size_t{y} * w + x] = at(128 + 60 * std::sin(x / 70.0 + y / 90.0));
  std::uint8_t* u = b.data() + std::size_t{w} * h;
  std::uint8_t* v = u + std::size_t{cw} * ch;
  for (std::uint32_t j = 0; j < ch; ++j) {
    for (std::uint32_t i = 0; i < cw; ++i) {
      u[std::size_t{j} * cw + i] = at(128 + 30 * std::sin(i / 35.0 - j / 40.0 + 1));
      v[std::size_t{j} * cw + i] = at(128 + 30 * std::cos(i / 30.0 + j / 45.0));
    }
  }
  return b;
}

// The largest difference between two decoded frames of the same size.
int max_difference(const image::FramePixels& a, const image::FramePixels& b) {
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  EXPECT_EQ(a.bytes->size(), b.bytes->size());
  int worst = 0;
  for (std::size_t i = 0; i < std::min(a.bytes->size(), b.bytes->size()); ++i)
    worst = std::max(worst, std::abs(int{(*a.bytes)[i]} - int{(*b.bytes)[i]}));
  return worst;
}

// A 4:2:0 file is decoded straight to its planes. Odd sides are where the
// planes differ from the cropped frame (padded blocks, a last chroma column
// or row that covers one pixel) and where whole-block widths let rows go
// straight into the frame or not; every sample stays within one code value
// of the RGB round trip. Sides below 2 keep its error.
TEST(JpegDecode, PlanarDecodeAgreesWithTheRgbRoundTripAtEverySize) {
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {
      {2, 2},   {3, 3},   {2, 7},   {7, 2},   {15, 9},    {16, 16},   {17, 17},   {33, 7},
      {40, 30}, {48, 32}, {99, 101}, {640, 480}, {641, 481}, {1280, 720}, {1, 1},     {1, 9}, {9, 1}};
  for (auto [w, h] : sizes) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    const auto px = image::FramePixels::jpeg(share(encode_ok(smooth_i420(w, h), w, h, 85)));
    auto direct = image::jpeg_to_i420(px);
    auto round_trip = image::detail::jpeg_to_i420_via_rgb(px);
    ASSERT_EQ(direct.has_value(), round_trip.has_value());
    if (!direct) {
      EXPECT_EQ(direct.error(), round_trip.error());
      EXPECT_EQ(direct.error().message(), "rgb frame smaller than 2x2");
      continue;
    }
    EXPECT_EQ(direct->kind, image::PixelKind::I420);
    EXPECT_EQ(direct->width, w & ~1u);
    EXPECT_EQ(direct->height, h & ~1u);
    EXPECT_LE(max_difference(*direct, *round_trip), 1);
  }
}

// Files from other encoders: a progressive 4:2:0 file takes the same planar
// way and agrees as closely; other samplings (4:2:2, 4:4:4 and grey) take
// the RGB round trip itself and give the very same bytes.
TEST(JpegDecode, OtherLayoutsMatchTheRgbRoundTrip) {
  struct Case {
    const char* name;
    Bytes jpeg;
    int tolerance;
  };
  const std::vector<Case> cases = {
      {"progressive 4:2:0", read_fixture("progressive_420_37x23.jpg"), 1},
      {"4:2:2", read_fixture("sampled_422_37x23.jpg"), 0},
      {"4:4:4", encode_ok(smooth_i420(37, 23), 37, 23, 95), 0},
      {"grey", read_fixture("grey_8x6.jpg"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.jpeg.empty());
    const auto px = image::FramePixels::jpeg(share(c.jpeg));
    auto direct = image::jpeg_to_i420(px);
    auto round_trip = image::detail::jpeg_to_i420_via_rgb(px);
    ASSERT_TRUE(direct.has_value()) << direct.error().message();
    ASSERT_TRUE(round_trip.has_value()) << round_trip.error().message();
    EXPECT_LE(max_difference(*direct, *round_trip), c.tolerance);
  }
}

// Where the two ways part: at a sharp chroma edge the RGB round trip blurs
// the chroma (the library's upsampling spreads each sample over its
// neighbours before it is averaged back), while the planar decode hands out
// the file's own samples.
TEST(JpegDecode, PlanarDecodeKeepsASharpChromaEdge) {
  constexpr std::uint32_t w = 64, h = 32, cw = w / 2;
  Bytes frame(w * h * 3 / 2, 128);
  std::uint8_t* u = frame.data() + w * h;
  for (std::uint32_t j = 0; j < h / 2; ++j)
    for (std::uint32_t i = 0; i < cw; ++i) u[j * cw + i] = i < 16 ? 64 : 192;  // an edge between two chroma blocks
  const auto px = image::FramePixels::jpeg(share(encode_ok(frame, w, h, 85)));
  auto direct = image::jpeg_to_i420(px);
  auto round_trip = image::detail::jpeg_to_i420_via_rgb(px);
  ASSERT_TRUE(direct && round_trip);
  const std::uint8_t* du = direct->bytes->data() + w * h;
  const std::uint8_t* ru = round_trip->bytes->data() + w * h;
  for (std::uint32_t j = 0; j < h / 2; ++j) {
    SCOPED_TRACE(j);
    EXPECT_NEAR(du[j * cw + 15], 64, 1);
    EXPECT_NEAR(du[j * cw + 16], 192, 1);
    EXPECT_GT(std::abs(ru[j * cw + 15] - 64), 8);  // the picture does tell the two ways apart
  }
}

TEST(JpegDecode, I420PassesThroughWithoutReadingTheBytes) {
  // Shorter than its planes, and no buffer at all: still answered from the stored size.
  for (image::SharedBytes bytes : {share(Bytes(10, 0)), image::SharedBytes{}}) {
    const auto px = image::FramePixels::i420(bytes, 640, 480);
    auto info = image::jpeg_info(px);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(*info, std::pair(640u, 480u));
    auto same = image::jpeg_to_i420(px);
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->bytes.get(), bytes.get());
  }
}

TEST(JpegDecode, BadBytesAreDecodeErrors) {
  const Bytes good = encode_ok(gradient_i420(64, 64), 64, 64, 85);
  const auto sos = find_marker(good, 0xDA);
  ASSERT_NE(sos, kNone);
  struct Case {
    const char* name;
    Bytes bytes;
    bool info_fails;  // truncated inside the pixels, the headers still read
  };
  const std::vector<Case> cases = {
      {"empty", {}, true},
      {"not a jpeg", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, true},
      {"soi only", Bytes{0xFF, 0xD8}, true},
      {"cut in the headers", Bytes(good.begin(), good.begin() + static_cast<long>(sos) - 10), true},
      {"cut in the pixels", Bytes(good.begin(), good.begin() + static_cast<long>(sos) + 40), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto px = image::FramePixels::jpeg(share(c.bytes));
    auto info = image::jpeg_info(px);
    EXPECT_EQ(info.has_value(), !c.info_fails);
    if (!info) {
      EXPECT_EQ(info.error().kind, image::ImageError::Kind::DecodeFailed);
      EXPECT_FALSE(info.error().text.empty());
    }
    auto dec = image::jpeg_to_i420(px);
    ASSERT_FALSE(dec.has_value());
    EXPECT_EQ(dec.error().kind, image::ImageError::Kind::DecodeFailed) << dec.error().message();
    EXPECT_FALSE(dec.error().text.empty());
  }
}

TEST(JpegDecode, TablesOnlyStreamHasNoInfo) {
  const auto px = image::FramePixels::jpeg(share(read_fixture("tables_only.jpg")));
  for (auto err : {image::jpeg_info(px).error(), image::jpeg_to_i420(px).error()}) {
    EXPECT_EQ(err.kind, image::ImageError::Kind::Invalid);
    EXPECT_EQ(err.message(), "no jpeg info");
  }
}

TEST(JpegDecode, ColourModelsOtherThanYCbCr) {
  // Greyscale decodes to grey: neutral chroma and the file's own levels.
  auto grey = image::jpeg_to_i420(image::FramePixels::jpeg(share(read_fixture("grey_8x6.jpg"))));
  ASSERT_TRUE(grey.has_value()) << grey.error().message();
  EXPECT_EQ(grey->width, 8u);
  EXPECT_EQ(grey->height, 6u);
  const auto& b = *grey->bytes;
  for (std::size_t i = 48; i < b.size(); ++i) EXPECT_NEAR(b[i], 128, 1) << i;
  EXPECT_NEAR(b[0], 40, 6);
  // CMYK and YCCK would come out as four samples per pixel by default; they
  // are refused with the decoder's own words instead of misread as RGB.
  for (const char* name : {"cmyk_8x6.jpg", "ycck_8x6.jpg"}) {
    SCOPED_TRACE(name);
    const auto px = image::FramePixels::jpeg(share(read_fixture(name)));
    auto info = image::jpeg_info(px);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(*info, std::pair(8u, 6u));
    auto r = image::jpeg_to_i420(px);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, image::ImageError::Kind::DecodeFailed);
    EXPECT_EQ(r.error().text, "Unsupported color conversion request");
  }
}

// A few header bytes claiming a huge image must not allocate its pixels.
TEST(JpegDecode, HugeHeadersAreRefusedBeforeAllocating) {
  Bytes jpg = encode_ok(gradient_i420(16, 16), 16, 16, 85);
  const auto sof = find_marker(jpg, 0xC0);
  ASSERT_NE(sof, kNone);
  auto with_size = [&](std::uint16_t w, std::uint16_t h) {
    Bytes b = jpg;
    b[sof + 5] = static_cast<std::uint8_t>(h >> 8);
    b[sof + 6] = static_cast<std::uint8_t>(h);
    b[sof + 7] = static_cast<std::uint8_t>(w >> 8);
    b[sof + 8] = static_cast<std::uint8_t>(w);
    return image::FramePixels::jpeg(share(std::move(b)));
  };
  // The largest a header can claim: the decoder itself refuses it.
  const auto claimed = with_size(65535, 65535);
  for (auto err : {image::jpeg_info(claimed).error(), image::jpeg_to_i420(claimed).error()}) {
    EXPECT_EQ(err.kind, image::ImageError::Kind::DecodeFailed);
    EXPECT_NE(err.text.find("65500"), std::string::npos) << err.text;
  }
  // The largest it accepts: readable, but 12 GB of RGB is refused by size.
  const auto huge = with_size(65500, 65500);
  auto info = image::jpeg_info(huge);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(*info, std::pair(65500u, 65500u));
  auto r = image::jpeg_to_i420(huge);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, image::ImageError::Kind::DecodeFailed);
  EXPECT_EQ(r.error().text, "65500x65500 image needs 12870750000 bytes of RGB, more than the 268435456 allowed");
  // 8192 x 8192 is within the limit: it gets as far as the (missing) pixels.
  auto big = image::jpeg_to_i420(with_size(8192, 8192));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().text.find("8192x8192"), std::string::npos) << big.error().text;
}

// ------------------------------------------------------------------ decoder choice

TEST(JpegDecoder, ChoiceFromTheEnvironment) {
  struct Case {
    std::optional<std::string_view> env;
    bool warns;
    const char* quoted;  // a text the warning must contain
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, ""},       {"", false, ""},
      {"jpeglib", false, ""},          {"  JPEGLIB\t", false, ""},
      {" TurboJPEG ", true, "TurboJPEG"}, {"turbo", true, "TurboJPEG"},
      {"libjpeg", true, "\"libjpeg\""}, {"  Fast\n", true, "\"Fast\""},
      {"\xff\xfe", false, ""},  // not valid UTF-8: as if unset
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.env.value_or("<unset>")));
    auto choice = image::choose_jpeg_decoder(c.env);
    EXPECT_EQ(choice.name, "jpeglib");
    EXPECT_EQ(choice.warning.has_value(), c.warns);
    if (choice.warning) {
      EXPECT_NE(choice.warning->find(c.quoted), std::string::npos) << *choice.warning;
    }
  }
  EXPECT_EQ(image::jpeg_decoder(), "jpeglib");
  EXPECT_EQ(image::jpeg_decoder().data(), image::jpeg_decoder().data());
}

TEST(ImageErrorText, EveryVariant) {
  EXPECT_EQ(image::ImageError::decode_failed("bad huffman").message(), "jpeg decode: bad huffman");
  EXPECT_EQ(image::ImageError::encode_failed("oom").message(), "jpeg encode: oom");
  EXPECT_EQ(image::ImageError::invalid("odd width").message(), "odd width");
}

}  // namespace
