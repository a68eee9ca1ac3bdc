// Pixel conversion and JPEG, each beside the cheapest way to do the same
// work in the same run: libjpeg-turbo's own raw-data encode and plain RGB
// decode of the same frame, memcpy of the same input, a full decode for the
// header read.
#include <benchmark/benchmark.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jpeglib.h>

#include "follower/camera_threads.hpp"
#include "image/image.hpp"

using teleop::image::FramePixels;

namespace {

using namespace teleop;

// Both patterns are built once. Only the width chooses between them: any width other than 640 gets
// the 1280x720 frame.
const image::FramePixels& pattern(std::uint32_t w, std::uint32_t /*h*/) {
  static const image::FramePixels vga = *follower::camera::test_pattern(640, 480, 5);
  static const image::FramePixels hd = *follower::camera::test_pattern(1280, 720, 5);
  return w == 640 ? vga : hd;
}

std::vector<std::uint8_t> rgb_input(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
  // The bytes are deterministic and wrap modulo 256. The i >> 9 term keeps the 31-step cycle from
  // repeating exactly.
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 31 + (i >> 9));
  return rgb;
}

// The anchor: the library fed the I420 planes through jpeg_write_raw_data,
// 2x2 luma sampling, same quality and header; 640 is a whole number of MCUs.
std::size_t library_raw_encode(const std::uint8_t* i420, std::uint32_t w, std::uint32_t h, int quality) {
  jpeg_compress_struct ci;
  jpeg_error_mgr em;
  ci.err = jpeg_std_error(&em);
  jpeg_create_compress(&ci);
  unsigned char* out = nullptr;
  unsigned long len = 0;
  // The library grows its own output buffer into out. It is freed with free below, and only its
  // length leaves the function.
  jpeg_mem_dest(&ci, &out, &len);
  ci.image_width = w;
  ci.image_height = h;
  ci.input_components = 3;
  // With YCbCr input the library does no colour conversion. jpeg_set_defaults then uses 2x2
  // sampling on luma and 1x1 on chroma.
  ci.in_color_space = JCS_YCbCr;
  jpeg_set_defaults(&ci);
  jpeg_set_quality(&ci, quality, TRUE);
  ci.JFIF_minor_version = 2;
  // Raw data means the caller supplies already-downsampled planes, so the library does no
  // downsampling of its own.
  ci.raw_data_in = TRUE;
  jpeg_start_compress(&ci, TRUE);
  const std::uint8_t* Y = i420;
  const std::uint8_t* U = Y + std::size_t{w} * h;
  const std::uint8_t* V = U + std::size_t{w / 2} * (h / 2);
  // Each call writes one MCU row at 2x2 sampling: 16 luma rows and 8 rows of each chroma plane.
  JSAMPROW yp[16], up[8], vp[8];
  JSAMPARRAY planes[3] = {yp, up, vp};
  for (std::uint32_t row = 0; row < h; row += 16) {
    // Rows past the bottom repeat the last row. At h=488 the last band starts at row 480, and rows
    // 488 to 495 reuse row 487. Heights of 480 and 720 divide by 16 and never clamp.
    for (int k = 0; k < 16; ++k) yp[k] = const_cast<JSAMPROW>(Y + std::size_t{std::min(row + k, h - 1)} * w);
    for (int k = 0; k < 8; ++k) {
      // Chroma row c is half the luma band start plus k, clamped to the last of the h/2 chroma
      // rows.
      const std::size_t c = std::min(row / 2 + k, h / 2 - 1);
      up[k] = const_cast<JSAMPROW>(U + c * (w / 2));
      vp[k] = const_cast<JSAMPROW>(V + c * (w / 2));
    }
    jpeg_write_raw_data(&ci, planes, 16);
  }
  jpeg_finish_compress(&ci);
  jpeg_destroy_compress(&ci);
  std::free(out);
  return len;
}

std::size_t library_decode(const std::vector<std::uint8_t>& jpg, std::vector<std::uint8_t>& rgb) {
  jpeg_decompress_struct ci;
  jpeg_error_mgr em;
  ci.err = jpeg_std_error(&em);
  jpeg_create_decompress(&ci);
  jpeg_mem_src(&ci, jpg.data(), jpg.size());
  jpeg_read_header(&ci, TRUE);
  ci.out_color_space = JCS_RGB;
  jpeg_start_decompress(&ci);
  // Each scanline is written straight into its place in rgb, one row per jpeg_read_scanlines call.
  const std::size_t stride = std::size_t{ci.output_width} * 3;
  rgb.resize(stride * ci.output_height);
  while (ci.output_scanline < ci.output_height) {
    JSAMPROW row = rgb.data() + ci.output_scanline * stride;
    jpeg_read_scanlines(&ci, &row, 1);
  }
  jpeg_finish_decompress(&ci);
  jpeg_destroy_decompress(&ci);
  // rgb is reused across iterations, so after the first decode the resize finds the capacity
  // already there.
  return rgb.size();
}

const std::vector<std::uint8_t>& vga_jpeg() {
  // The JPEG is encoded once at quality 85 and then shared by every decode and header benchmark.
  static const auto jpg = *image::i420_to_jpeg(*pattern(640, 480).bytes, 640, 480, 85);
  return jpg;
}

void BM_AnchorLibraryRawEncode(benchmark::State& state) {
  const auto& px = pattern(640, 480);
  for (auto _ : state) benchmark::DoNotOptimize(library_raw_encode(px.bytes->data(), 640, 480, 85));
}
BENCHMARK(BM_AnchorLibraryRawEncode)->Unit(benchmark::kMicrosecond);

void BM_I420ToJpeg(benchmark::State& state) {
  const auto& px = pattern(640, 480);
  // The argument is the JPEG quality; 85 and 90 are registered.
  const auto q = static_cast<std::uint8_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(image::i420_to_jpeg(*px.bytes, 640, 480, q));
}
BENCHMARK(BM_I420ToJpeg)->Arg(85)->Arg(90)->Unit(benchmark::kMicrosecond);

void BM_I420ToJpegInterleaved(benchmark::State& state) {
  const auto& px = pattern(640, 480);
  for (auto _ : state) benchmark::DoNotOptimize(image::detail::i420_to_jpeg_interleaved(*px.bytes, 640, 480, 85));
}
BENCHMARK(BM_I420ToJpegInterleaved)->Unit(benchmark::kMicrosecond);

void BM_AnchorMemcpyRgb(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
  const auto rgb = rgb_input(w, h);
  std::vector<std::uint8_t> out(rgb.size());
  for (auto _ : state) {
    std::memcpy(out.data(), rgb.data(), rgb.size());
    // ClobberMemory makes the copied bytes count as observed, so the memcpy cannot be dropped.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_AnchorMemcpyRgb)->Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMicrosecond);

void BM_RgbToI420(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
  const auto rgb = rgb_input(w, h);
  for (auto _ : state) benchmark::DoNotOptimize(image::rgb_to_i420(rgb, w, h, false));
}
BENCHMARK(BM_RgbToI420)->Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMicrosecond);

void BM_AnchorLibraryDecode(benchmark::State& state) {
  std::vector<std::uint8_t> rgb;
  for (auto _ : state) benchmark::DoNotOptimize(library_decode(vga_jpeg(), rgb));
}
BENCHMARK(BM_AnchorLibraryDecode)->Unit(benchmark::kMicrosecond);

void BM_JpegToI420(benchmark::State& state) {
  // The JPEG bytes are copied into a shared buffer once, outside the timed loop.
  const auto px = image::FramePixels::jpeg(std::make_shared<const std::vector<std::uint8_t>>(vga_jpeg()));
  for (auto _ : state) benchmark::DoNotOptimize(image::jpeg_to_i420(px));
}
BENCHMARK(BM_JpegToI420)->Unit(benchmark::kMicrosecond);

// The same frame the long way: RGB from the library, converted back.
void BM_JpegToI420ViaRgb(benchmark::State& state) {
  const auto px = image::FramePixels::jpeg(std::make_shared<const std::vector<std::uint8_t>>(vga_jpeg()));
  for (auto _ : state) benchmark::DoNotOptimize(image::detail::jpeg_to_i420_via_rgb(px));
}
BENCHMARK(BM_JpegToI420ViaRgb)->Unit(benchmark::kMicrosecond);

void BM_JpegInfo(benchmark::State& state) {
  const auto px = image::FramePixels::jpeg(std::make_shared<const std::vector<std::uint8_t>>(vga_jpeg()));
  for (auto _ : state) benchmark::DoNotOptimize(image::jpeg_info(px));
}
BENCHMARK(BM_JpegInfo)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
