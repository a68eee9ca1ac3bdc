// JPEG through libjpeg-turbo's classic API. The library reports fatal errors
// by calling error_exit, which must not return; ours jumps back to the
// setjmp of the function that started the work. Those functions therefore
// hold no C++ object with a destructor (a longjmp would skip it): they work
// on plain structs owned by their caller, and every allocation on the way
// is either the library's own pool or a malloc the caller frees.
#include <fmt/format.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

#include "image/image.hpp"
#include "util/log.hpp"

namespace teleop::image {

using image::FramePixels;
using image::ImageError;
using image::PixelKind;
namespace {

struct ErrorMgr {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

void log_warning(j_common_ptr c) noexcept {
  char buf[JMSG_LENGTH_MAX];
  (*c->err->format_message)(c, buf);
  try {
    util::log::debug(util::log::kTeleop, "jpeg: {}", buf);
  } catch (...) {
  }
}

[[noreturn]] void on_error(j_common_ptr c) {
  auto* e = reinterpret_cast<ErrorMgr*>(c->err);
  (*c->err->format_message)(c, e->text);
  std::longjmp(e->jump, 1);
}

void on_emit(j_common_ptr c, int level) {
  if (level >= 0) return;  // trace messages
  // Running out of data in the middle of an image (the file ends, or the
  // scan ends before its last block) is a warning to the library, which
  // then makes the rest up; a truncated frame would come back as a success
  // with invented pixels, so it is an error here.
  if (c->err->msg_code == JWRN_JPEG_EOF || c->err->msg_code == JWRN_HIT_MARKER) on_error(c);
  c->err->num_warnings++;
  log_warning(c);
}

void on_output(j_common_ptr c) { log_warning(c); }

void install(ErrorMgr* err, j_common_ptr c) {
  c->err = jpeg_std_error(&err->pub);
  err->pub.error_exit = on_error;
  err->pub.emit_message = on_emit;
  err->pub.output_message = on_output;
  err->text[0] = '\0';
}

// ---------------------------------------------------------------- encoding

struct EncodeJob {
  const std::uint8_t* y;
  const std::uint8_t* u;
  const std::uint8_t* v;
  std::uint32_t w, h, cw, ch;
  int quality;
  bool raw;
  unsigned char* out;  // malloc'd by OutputDest, always the live buffer; the caller frees it
  std::size_t out_cap;
  std::size_t out_len;
  std::size_t out_limit;  // the buffer never grows past this many bytes
};

// The file grows in a buffer the job owns at every moment. The library's own
// memory destination frees its first buffer when it grows and hands the
// current one back only when the file is complete, so a failure part-way
// left its caller a freed pointer (freed again) and the live buffer leaked.
struct OutputDest {
  jpeg_destination_mgr pub;
  EncodeJob* job;
};

constexpr std::size_t kFirstOutputBytes = 16 * 1024;

void output_init(j_compress_ptr ci) {
  auto* d = reinterpret_cast<OutputDest*>(ci->dest);
  EncodeJob* job = d->job;
  if (job->out == nullptr) {
    job->out = static_cast<unsigned char*>(std::malloc(kFirstOutputBytes));
    if (job->out == nullptr) ERREXIT1(ci, JERR_OUT_OF_MEMORY, 10);
    job->out_cap = kFirstOutputBytes;
  }
  d->pub.next_output_byte = job->out;
  d->pub.free_in_buffer = job->out_cap;
}

// Called with the whole buffer full.
boolean output_grow(j_compress_ptr ci) {
  auto* d = reinterpret_cast<OutputDest*>(ci->dest);
  EncodeJob* job = d->job;
  const std::size_t used = job->out_cap;
  std::size_t next = 0;
  if (__builtin_mul_overflow(used, std::size_t{2}, &next) || next > job->out_limit) {
    ERREXIT1(ci, JERR_OUT_OF_MEMORY, 10);
  }
  auto* grown = static_cast<unsigned char*>(std::realloc(job->out, next));
  if (grown == nullptr) ERREXIT1(ci, JERR_OUT_OF_MEMORY, 10);  // job->out is still live
  job->out = grown;
  job->out_cap = next;
  d->pub.next_output_byte = grown + used;
  d->pub.free_in_buffer = next - used;
  return TRUE;
}

void output_term(j_compress_ptr ci) {
  auto* d = reinterpret_cast<OutputDest*>(ci->dest);
  d->job->out_len = d->job->out_cap - d->pub.free_in_buffer;
}

void write_interleaved(jpeg_compress_struct* ci, const EncodeJob* job) {
  JSAMPARRAY row = (*ci->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(ci), JPOOL_IMAGE,
                                            static_cast<JDIMENSION>(job->w) * 3, 1);
  for (std::uint32_t y = 0; y < job->h; ++y) {
    const std::uint8_t* ly = job->y + std::size_t{y} * job->w;
    const std::uint8_t* lu = job->u + std::size_t{y / 2} * job->cw;
    const std::uint8_t* lv = job->v + std::size_t{y / 2} * job->cw;
    JSAMPLE* o = row[0];
    for (std::uint32_t x = 0; x < job->w; ++x) {
      o[3 * x] = ly[x];
      o[3 * x + 1] = lu[x / 2];
      o[3 * x + 2] = lv[x / 2];
    }
    jpeg_write_scanlines(ci, row, 1);
  }
}

// Points `dst` at row `src` when it is already as wide as the library reads
// (`padded`), else copies it into `scratch` and repeats its last sample to
// the padded width, as the library's own edge expansion does.
JSAMPROW padded_row(const std::uint8_t* src, std::uint32_t width, JDIMENSION padded, JSAMPROW scratch) {
  if (width == padded) return const_cast<JSAMPROW>(src);  // read only
  std::memcpy(scratch, src, width);
  std::memset(scratch + width, src[width - 1], padded - width);
  return scratch;
}

// The I420 planes straight into the encoder: with 2x2 luma sampling the
// library would only average each chroma sample's four copies back to
// itself, so this writes the same file as the interleave without building it.
void write_raw(jpeg_compress_struct* ci, const EncodeJob* job) {
  const JDIMENSION lw = ci->comp_info[0].width_in_blocks * DCTSIZE;
  const JDIMENSION cwp = ci->comp_info[1].width_in_blocks * DCTSIZE;
  auto* common = reinterpret_cast<j_common_ptr>(ci);
  JSAMPARRAY ys = (*ci->mem->alloc_sarray)(common, JPOOL_IMAGE, lw, 2 * DCTSIZE);
  JSAMPARRAY us = (*ci->mem->alloc_sarray)(common, JPOOL_IMAGE, cwp, DCTSIZE);
  JSAMPARRAY vs = (*ci->mem->alloc_sarray)(common, JPOOL_IMAGE, cwp, DCTSIZE);
  JSAMPROW yp[2 * DCTSIZE];
  JSAMPROW up[DCTSIZE];
  JSAMPROW vp[DCTSIZE];
  JSAMPARRAY planes[3] = {yp, up, vp};
  for (std::uint32_t row = 0; row < job->h; row += 2 * DCTSIZE) {
    // Rows past the bottom repeat the last one, as the library pads.
    for (std::uint32_t k = 0; k < 2 * DCTSIZE; ++k) {
      const std::uint32_t sy = std::min(row + k, job->h - 1);
      yp[k] = padded_row(job->y + std::size_t{sy} * job->w, job->w, lw, ys[k]);
    }
    for (std::uint32_t k = 0; k < DCTSIZE; ++k) {
      const std::uint32_t sc = std::min(row / 2 + k, job->ch - 1);
      up[k] = padded_row(job->u + std::size_t{sc} * job->cw, job->cw, cwp, us[k]);
      vp[k] = padded_row(job->v + std::size_t{sc} * job->cw, job->cw, cwp, vs[k]);
    }
    jpeg_write_raw_data(ci, planes, 2 * DCTSIZE);
  }
}

bool encode(jpeg_compress_struct* ci, ErrorMgr* err, OutputDest* dest, EncodeJob* job) {
  install(err, reinterpret_cast<j_common_ptr>(ci));
  if (setjmp(err->jump)) {
    jpeg_destroy_compress(ci);
    return false;
  }
  jpeg_create_compress(ci);
  dest->job = job;
  dest->pub.init_destination = output_init;
  dest->pub.empty_output_buffer = output_grow;
  dest->pub.term_destination = output_term;
  ci->dest = &dest->pub;
  ci->image_width = job->w;
  ci->image_height = job->h;
  ci->input_components = 3;
  ci->in_color_space = JCS_YCbCr;  // the samples are already Y, Cb, Cr: no colour transform
  jpeg_set_defaults(ci);
  jpeg_set_quality(ci, job->quality, TRUE);
  ci->write_JFIF_header = TRUE;
  ci->JFIF_major_version = 1;
  ci->JFIF_minor_version = 2;
  ci->density_unit = 0;
  ci->X_density = 1;
  ci->Y_density = 1;
  const int luma_sampling = job->quality < 90 ? 2 : 1;
  ci->comp_info[0].h_samp_factor = luma_sampling;
  ci->comp_info[0].v_samp_factor = luma_sampling;
  for (int c = 1; c < 3; ++c) {
    ci->comp_info[c].h_samp_factor = 1;
    ci->comp_info[c].v_samp_factor = 1;
  }
  ci->raw_data_in = job->raw ? TRUE : FALSE;
  jpeg_start_compress(ci, TRUE);
  if (job->raw) {
    write_raw(ci, job);
  } else {
    write_interleaved(ci, job);
  }
  jpeg_finish_compress(ci);
  jpeg_destroy_compress(ci);
  return true;
}

std::expected<std::vector<std::uint8_t>, ImageError> encode_i420(std::span<const std::uint8_t> data, std::uint32_t w,
                                                                 std::uint32_t h, std::uint8_t quality, bool allow_raw,
                                                                 std::size_t out_limit = SIZE_MAX) {
  const auto need = i420_size(w, h);
  if (!need || data.size() < *need) return std::unexpected(ImageError::invalid(std::string(kI420Short)));
  const std::uint32_t cw = static_cast<std::uint32_t>((std::uint64_t{w} + 1) / 2);
  const std::uint32_t ch = static_cast<std::uint32_t>((std::uint64_t{h} + 1) / 2);
  EncodeJob job{};
  job.y = data.data();
  job.u = job.y + std::size_t{w} * h;
  job.v = job.u + std::size_t{cw} * ch;
  job.w = w;
  job.h = h;
  job.cw = cw;
  job.ch = ch;
  job.quality = quality;
  job.raw = allow_raw && quality < 90 && w > 0 && h > 0;
  job.out_limit = out_limit;
  jpeg_compress_struct ci{};
  ErrorMgr err{};
  OutputDest dest{};
  const bool ok = encode(&ci, &err, &dest, &job);
  std::unique_ptr<unsigned char, decltype(&std::free)> out(job.out, &std::free);
  if (!ok) return std::unexpected(ImageError::encode_failed(err.text));
  return std::vector<std::uint8_t>(job.out, job.out + job.out_len);
}

// ---------------------------------------------------------------- decoding

struct DecodeJob {
  const std::uint8_t* data;
  std::size_t len;
  bool header_only;
  bool no_info;
  bool too_big;
  bool no_memory;
  bool planar;  // a 4:2:0 YCbCr file: its own planes are the I420 frame
  std::uint32_t w, h;
  unsigned char* rgb;  // malloc'd here, freed by the caller
  std::size_t rgb_len;
};

// Three components of 8-bit YCbCr with luma sampled 2x2 and each chroma
// component 1x1: the layout of I420 itself, which the library can hand out
// before it upsamples and converts colour.
bool is_planar_420(const jpeg_decompress_struct* ci) {
  if (ci->num_components != 3 || ci->jpeg_color_space != JCS_YCbCr || ci->data_precision != 8) return false;
  const jpeg_component_info* c = ci->comp_info;
  return c[0].h_samp_factor == 2 && c[0].v_samp_factor == 2 && c[1].h_samp_factor == 1 && c[1].v_samp_factor == 1 &&
         c[2].h_samp_factor == 1 && c[2].v_samp_factor == 1;
}

// Reads the headers. The decompressor stays open for a read_* step unless
// the job is finished here (header only, no dimensions, too big).
bool open_decode(jpeg_decompress_struct* ci, ErrorMgr* err, DecodeJob* job) {
  install(err, reinterpret_cast<j_common_ptr>(ci));
  if (setjmp(err->jump)) {
    jpeg_destroy_decompress(ci);
    return false;
  }
  jpeg_create_decompress(ci);
  jpeg_mem_src(ci, job->data, static_cast<unsigned long>(job->len));
  if (jpeg_read_header(ci, FALSE) == JPEG_HEADER_TABLES_ONLY || ci->image_width == 0 || ci->image_height == 0) {
    job->no_info = true;
    jpeg_destroy_decompress(ci);
    return true;
  }
  job->w = ci->image_width;
  job->h = ci->image_height;
  if (job->header_only || std::uint64_t{job->w} * job->h * 3 > kMaxDecodedRgbBytes) {
    job->too_big = !job->header_only;
    jpeg_destroy_decompress(ci);
    return true;
  }
  job->planar = is_planar_420(ci) && job->w >= 2 && job->h >= 2;
  return true;
}

// Decodes an opened file to packed RGB in a buffer malloc'd for the job.
bool read_rgb(jpeg_decompress_struct* ci, ErrorMgr* err, DecodeJob* job) {
  if (setjmp(err->jump)) {
    jpeg_destroy_decompress(ci);
    return false;
  }
  // Asked for explicitly: the default for a CMYK or YCCK file would be four
  // samples per pixel, which the caller would misread as RGB.
  ci->out_color_space = JCS_RGB;
  jpeg_start_decompress(ci);
  const std::size_t stride = std::size_t{ci->output_width} * 3;
  job->rgb_len = stride * ci->output_height;
  job->rgb = static_cast<unsigned char*>(std::malloc(job->rgb_len));
  if (job->rgb == nullptr) {
    job->no_memory = true;
    jpeg_destroy_decompress(ci);
    return true;
  }
  while (ci->output_scanline < ci->output_height) {
    JSAMPROW row = job->rgb + std::size_t{ci->output_scanline} * stride;
    jpeg_read_scanlines(ci, &row, 1);
  }
  jpeg_finish_decompress(ci);
  jpeg_destroy_decompress(ci);
  return true;
}

// Decodes an opened 4:2:0 file straight into I420 planes of the even-cropped
// size (`out`, sized by the caller). The library writes whole blocks, so a
// row goes straight into `out` only when its padded width is the plane's
// width; other rows, and rows past the cropped height, land in scratch rows
// and the kept part is copied.
bool read_planar(jpeg_decompress_struct* ci, ErrorMgr* err, std::uint8_t* out) {
  if (setjmp(err->jump)) {
    jpeg_destroy_decompress(ci);
    return false;
  }
  ci->raw_data_out = TRUE;
  jpeg_start_decompress(ci);
  const JDIMENSION W = ci->image_width & ~1u;
  const JDIMENSION H = ci->image_height & ~1u;
  constexpr int kLumaRows = 2 * DCTSIZE;  // one row of MCUs: 2x2-sampled luma
  constexpr int kChromaRows = DCTSIZE;
  auto* common = reinterpret_cast<j_common_ptr>(ci);
  const JDIMENSION luma_padded = ci->comp_info[0].width_in_blocks * DCTSIZE;
  const JDIMENSION chroma_padded = ci->comp_info[1].width_in_blocks * DCTSIZE;
  JSAMPARRAY ys = (*ci->mem->alloc_sarray)(common, JPOOL_IMAGE, luma_padded, kLumaRows);
  JSAMPARRAY us = (*ci->mem->alloc_sarray)(common, JPOOL_IMAGE, chroma_padded, kChromaRows);
  JSAMPARRAY vs = (*ci->mem->alloc_sarray)(common, JPOOL_IMAGE, chroma_padded, kChromaRows);
  const bool luma_direct = luma_padded == W;
  const bool chroma_direct = chroma_padded == W / 2;
  std::uint8_t* Y = out;
  std::uint8_t* U = Y + std::size_t{W} * H;
  std::uint8_t* V = U + std::size_t{W / 2} * (H / 2);
  JSAMPROW yp[kLumaRows];
  JSAMPROW up[kChromaRows];
  JSAMPROW vp[kChromaRows];
  JSAMPARRAY planes[3] = {yp, up, vp};
  while (ci->output_scanline < ci->output_height) {
    const JDIMENSION row = ci->output_scanline;
    for (int k = 0; k < kLumaRows; ++k) {
      const JDIMENSION r = row + static_cast<JDIMENSION>(k);
      yp[k] = luma_direct && r < H ? Y + std::size_t{r} * W : ys[k];
    }
    for (int k = 0; k < kChromaRows; ++k) {
      const JDIMENSION r = row / 2 + static_cast<JDIMENSION>(k);
      const bool direct = chroma_direct && r < H / 2;
      up[k] = direct ? U + std::size_t{r} * (W / 2) : us[k];
      vp[k] = direct ? V + std::size_t{r} * (W / 2) : vs[k];
    }
    // The memory source never suspends; no rows would mean no progress.
    if (jpeg_read_raw_data(ci, planes, kLumaRows) == 0) WARNMS(ci, JWRN_JPEG_EOF);
    if (!luma_direct) {
      for (int k = 0; k < kLumaRows; ++k) {
        const JDIMENSION r = row + static_cast<JDIMENSION>(k);
        if (r < H) std::memcpy(Y + std::size_t{r} * W, ys[k], W);
      }
    }
    if (!chroma_direct) {
      for (int k = 0; k < kChromaRows; ++k) {
        const JDIMENSION r = row / 2 + static_cast<JDIMENSION>(k);
        if (r >= H / 2) break;
        std::memcpy(U + std::size_t{r} * (W / 2), us[k], W / 2);
        std::memcpy(V + std::size_t{r} * (W / 2), vs[k], W / 2);
      }
    }
  }
  jpeg_finish_decompress(ci);
  jpeg_destroy_decompress(ci);
  return true;
}

// Frees the decompressor on every way out of a two-step decode (destroying
// one twice, or one never created, does nothing).
struct DecompressGuard {
  jpeg_decompress_struct* ci;
  ~DecompressGuard() { jpeg_destroy_decompress(ci); }
};

std::expected<DecodeJob, ImageError> run_decode(const FramePixels& pixels, bool header_only) {
  DecodeJob job{};
  if (pixels.bytes) {
    job.data = pixels.bytes->data();
    job.len = pixels.bytes->size();
  }
  job.header_only = header_only;
  jpeg_decompress_struct ci{};
  DecompressGuard guard{&ci};
  ErrorMgr err{};
  bool ok = open_decode(&ci, &err, &job);
  if (ok && !job.no_info && !job.too_big && !header_only) ok = read_rgb(&ci, &err, &job);
  if (!ok) {
    std::free(job.rgb);
    return std::unexpected(ImageError::decode_failed(err.text));
  }
  if (job.no_info) return std::unexpected(ImageError::invalid(std::string(kNoJpegInfo)));
  return job;
}

ImageError too_big(const DecodeJob& job) {
  return ImageError::decode_failed(fmt::format("{}x{} image needs {} bytes of RGB, more than the {} allowed", job.w,
                                               job.h, std::uint64_t{job.w} * job.h * 3, kMaxDecodedRgbBytes));
}

ImageError no_memory(const DecodeJob& job) {
  return ImageError::decode_failed(fmt::format("{}x{} image needs {} bytes of RGB, which could not be allocated",
                                               job.w, job.h, std::uint64_t{job.w} * job.h * 3));
}

// The RGB of a finished read_rgb step converted to I420.
std::expected<FramePixels, ImageError> rgb_job_to_i420(const DecodeJob& job) {
  std::unique_ptr<unsigned char, decltype(&std::free)> rgb(job.rgb, &std::free);
  const std::uint64_t expected = std::uint64_t{job.w} * job.h * 3;
  if (job.too_big) return std::unexpected(too_big(job));
  if (job.no_memory) return std::unexpected(no_memory(job));
  if (job.rgb_len < expected) {
    return std::unexpected(
        ImageError::decode_failed(fmt::format("jpeg decoded to {} bytes, not {}x{} RGB", job.rgb_len, job.w, job.h)));
  }
  return rgb_to_i420(std::span<const std::uint8_t>(rgb.get(), job.rgb_len), job.w, job.h, false);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, ImageError> i420_to_jpeg(std::span<const std::uint8_t> data, std::uint32_t w,
                                                                  std::uint32_t h, std::uint8_t quality) {
  return encode_i420(data, w, h, quality, true);
}

namespace detail {
std::expected<std::vector<std::uint8_t>, ImageError> i420_to_jpeg_interleaved(std::span<const std::uint8_t> data,
                                                                              std::uint32_t w, std::uint32_t h,
                                                                              std::uint8_t quality) {
  return encode_i420(data, w, h, quality, false);
}

std::expected<std::vector<std::uint8_t>, ImageError> i420_to_jpeg_within(std::span<const std::uint8_t> data,
                                                                         std::uint32_t w, std::uint32_t h,
                                                                         std::uint8_t quality, std::size_t max_bytes) {
  return encode_i420(data, w, h, quality, true, max_bytes);
}
}  // namespace detail

std::expected<std::pair<std::uint32_t, std::uint32_t>, ImageError> jpeg_info(const FramePixels& pixels) {
  if (pixels.kind == PixelKind::I420) return std::pair{pixels.width, pixels.height};
  auto job = run_decode(pixels, true);
  if (!job) return std::unexpected(job.error());
  return std::pair{job->w, job->h};
}

std::expected<FramePixels, ImageError> jpeg_to_i420(const FramePixels& pixels) {
  if (pixels.kind == PixelKind::I420) return pixels;
  DecodeJob job{};
  if (pixels.bytes) {
    job.data = pixels.bytes->data();
    job.len = pixels.bytes->size();
  }
  jpeg_decompress_struct ci{};
  DecompressGuard guard{&ci};
  ErrorMgr err{};
  if (!open_decode(&ci, &err, &job)) return std::unexpected(ImageError::decode_failed(err.text));
  if (job.no_info) return std::unexpected(ImageError::invalid(std::string(kNoJpegInfo)));
  if (job.too_big) return std::unexpected(too_big(job));
  if (!job.planar) {
    // Any other layout takes the long way round: the library converts to
    // RGB and the result is converted back.
    if (!read_rgb(&ci, &err, &job)) {
      std::free(job.rgb);
      return std::unexpected(ImageError::decode_failed(err.text));
    }
    return rgb_job_to_i420(job);
  }
  const std::uint32_t W = job.w & ~1u;
  const std::uint32_t H = job.h & ~1u;
  std::shared_ptr<std::vector<std::uint8_t>> out;
  try {
    out = std::make_shared<std::vector<std::uint8_t>>(std::size_t{W} * H / 2 * 3);
  } catch (const std::bad_alloc&) {
    return std::unexpected(no_memory(job));
  }
  if (!read_planar(&ci, &err, out->data())) return std::unexpected(ImageError::decode_failed(err.text));
  return FramePixels::i420(std::move(out), W, H);
}

namespace detail {
std::expected<FramePixels, ImageError> jpeg_to_i420_via_rgb(const FramePixels& pixels) {
  if (pixels.kind == PixelKind::I420) return pixels;
  auto job = run_decode(pixels, false);
  if (!job) return std::unexpected(job.error());
  return rgb_job_to_i420(*job);
}
}  // namespace detail

}  // namespace teleop::image
