#include "media/video/vp8_codec.hpp"

#include <fmt/format.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "util/log.hpp"

namespace teleop::media {

std::uint64_t i420_size(std::uint32_t width, std::uint32_t height) noexcept {
  const std::uint64_t luma = std::uint64_t{width} * height;
  const std::uint64_t chroma = ((std::uint64_t{width} + 1) / 2) * ((std::uint64_t{height} + 1) / 2);
  std::uint64_t total = 0;
  // 2^32-1 squared plus twice 2^31 squared does not fit in 64 bits.
  if (__builtin_add_overflow(luma, 2 * chroma, &total)) return std::numeric_limits<std::uint64_t>::max();
  return total;
}

namespace vp8 {

namespace {

// libvpx's encoder threads wait for each other row by row, so on a busy
// machine one helper that is not scheduled holds up the whole frame: at
// 640x480 and 30 fps two threads had an encode p99 of several frame periods
// where one stayed well inside one. Up to that pixel rate one thread keeps
// up on its own; above it the picture's size decides.
constexpr std::uint64_t kOneThreadArea = 640 * 480;
constexpr std::uint64_t kOneThreadPixelRate = kOneThreadArea * 30;

std::uint32_t threads_for(std::uint64_t area, std::uint32_t fps) noexcept {
  // The area check first keeps the product within 64 bits.
  if (area <= kOneThreadArea && area * fps <= kOneThreadPixelRate) return 1;
  return area <= 57600 ? 1 : area <= 307200 ? 2 : 3;
}

}  // namespace

TemporalLayers temporal_layers_for(std::uint32_t layers, std::uint32_t target_kbps) noexcept {
  TemporalLayers t;
  const std::uint32_t t60 = target_kbps * 60u / 100u;
  const std::uint32_t t40 = target_kbps * 40u / 100u;
  if (layers <= 1) {
    t.number_layers = 1;
    t.periodicity = 1;
    t.layer_id = {0, 0, 0, 0};
    t.rate_decimator = {1, 0, 0};
    t.target_bitrate = {target_kbps, 0, 0};
  } else if (layers == 2) {
    t.number_layers = 2;
    t.periodicity = 2;
    t.layer_id = {0, 1, 0, 0};
    t.rate_decimator = {2, 1, 0};
    t.target_bitrate = {t60, target_kbps, 0};
  } else {
    t.number_layers = 3;
    t.periodicity = 4;
    t.layer_id = {0, 2, 1, 2};
    t.rate_decimator = {4, 2, 1};
    t.target_bitrate = {t40, t60, target_kbps};
  }
  return t;
}

Settings settings_for(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                      std::uint32_t temporal_layers) noexcept {
  Settings s;
  s.width = width;
  s.height = height;
  // Every other frame-rate reader in the system takes max(fps, 1).
  s.fps = std::max<std::uint32_t>(fps, 1);
  s.temporal_layers = std::clamp<std::uint32_t>(temporal_layers, 1, 3);
  const std::uint32_t longest = std::max(width, height);
  s.target_bitrate = longest >= 1280 ? 2500 : longest < 640 ? 150 : 500;
  const std::uint64_t area = std::uint64_t{width} * height;
  s.threads = threads_for(area, s.fps);
  s.kf_min_dist = 0;
  const std::uint64_t kf_max = std::uint64_t{5} * s.fps;
  s.kf_max_dist = static_cast<std::uint32_t>(std::min<std::uint64_t>(kf_max, std::numeric_limits<std::uint32_t>::max()));
  s.layers = temporal_layers_for(s.temporal_layers, s.target_bitrate);
  s.cpu_used = (area <= 101376 ? 6 : area <= 307200 ? 8 : 12) + (s.temporal_layers > 1 ? 2 : 0);
  // A step of 0 would stamp every frame alike; only rates above 90000 fps get here.
  s.timestamp_step = std::max<std::uint64_t>(90000 / s.fps, 1);
  return s;
}

}  // namespace vp8

namespace {

void apply_layers(const vp8::TemporalLayers& t, vpx_codec_enc_cfg_t& cfg) {
  cfg.ts_number_layers = t.number_layers;
  cfg.ts_periodicity = t.periodicity;
  std::fill(std::begin(cfg.ts_layer_id), std::end(cfg.ts_layer_id), 0u);
  std::fill(std::begin(cfg.ts_rate_decimator), std::end(cfg.ts_rate_decimator), 0u);
  std::fill(std::begin(cfg.ts_target_bitrate), std::end(cfg.ts_target_bitrate), 0u);
  std::copy_n(t.layer_id.begin(), t.periodicity, cfg.ts_layer_id);
  std::copy_n(t.rate_decimator.begin(), t.number_layers, cfg.ts_rate_decimator);
  std::copy_n(t.target_bitrate.begin(), t.number_layers, cfg.ts_target_bitrate);
}

void apply_settings(const vp8::Settings& s, vpx_codec_enc_cfg_t& cfg) {
  cfg.g_w = s.width;
  cfg.g_h = s.height;
  cfg.g_threads = s.threads;
  cfg.g_timebase.num = static_cast<int>(s.timebase_num);
  cfg.g_timebase.den = static_cast<int>(s.timebase_den);
  cfg.g_error_resilient = s.error_resilient;
  cfg.g_lag_in_frames = s.lag_in_frames;
  cfg.rc_dropframe_thresh = s.dropframe_thresh;
  cfg.rc_end_usage = VPX_CBR;
  cfg.rc_target_bitrate = s.target_bitrate;
  cfg.rc_undershoot_pct = s.undershoot_pct;
  cfg.rc_overshoot_pct = s.overshoot_pct;
  cfg.rc_buf_sz = s.buf_sz_ms;
  cfg.rc_buf_initial_sz = s.buf_initial_sz_ms;
  cfg.rc_buf_optimal_sz = s.buf_optimal_sz_ms;
  cfg.kf_min_dist = s.kf_min_dist;
  cfg.kf_max_dist = s.kf_max_dist;
  apply_layers(s.layers, cfg);
}

}  // namespace

// Each encoder keeps its own configuration, so any number of live encoders
// can change their bitrate and none shares state with another thread.
struct Vp8Encoder::Context {
  vpx_codec_ctx_t codec{};
  vpx_codec_enc_cfg_t cfg{};
  vpx_image_t image{};
  ~Context() { vpx_codec_destroy(&codec); }
};

std::expected<std::unique_ptr<Vp8Encoder>, CodecError> Vp8Encoder::create(std::uint32_t width, std::uint32_t height,
                                                                          std::uint32_t fps,
                                                                          std::uint32_t temporal_layers) {
  const vp8::Settings s = vp8::settings_for(width, height, fps, temporal_layers);
  vpx_codec_enc_cfg_t cfg{};
  if (const vpx_codec_err_t rc = vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0); rc != VPX_CODEC_OK) {
    return std::unexpected(CodecError::codec_init(fmt::format("VP8 config default failed: {}", static_cast<int>(rc))));
  }
  apply_settings(s, cfg);
  auto ctx = std::make_unique<Context>();
  ctx->cfg = cfg;
  if (const vpx_codec_err_t rc = vpx_codec_enc_init(&ctx->codec, vpx_codec_vp8_cx(), &ctx->cfg, 0);
      rc != VPX_CODEC_OK) {
    // A refused init leaves nothing to destroy beyond what destroy tolerates.
    return std::unexpected(CodecError::codec_init(fmt::format("VP8 encoder init failed: {}", static_cast<int>(rc))));
  }
  // The encoder works with libvpx's defaults when a control is refused.
  (void)vpx_codec_control(&ctx->codec, VP8E_SET_CPUUSED, s.cpu_used);
  (void)vpx_codec_control(&ctx->codec, VP8E_SET_STATIC_THRESHOLD, s.static_threshold);
  (void)vpx_codec_control(&ctx->codec, VP8E_SET_NOISE_SENSITIVITY, s.noise_sensitivity);
  (void)vpx_codec_control(&ctx->codec, VP8E_SET_TOKEN_PARTITIONS, s.token_partitions);
  (void)vpx_codec_control(&ctx->codec, VP8E_SET_MAX_INTRA_BITRATE_PCT, s.max_intra_bitrate_pct);
  util::log::info(kVp8LogTarget, "Vp8Encoder: {}x{}@{}fps, {}kbps, temporal_layers={}", width, height, s.fps,
            s.target_bitrate, s.temporal_layers);
  return std::unique_ptr<Vp8Encoder>(new Vp8Encoder(std::move(ctx), width, height, s.timestamp_step));
}

Vp8Encoder::Vp8Encoder(std::unique_ptr<Context> ctx, std::uint32_t width, std::uint32_t height, std::uint64_t step)
    : ctx_(std::move(ctx)), step_(step), width_(width), height_(height) {}

Vp8Encoder::~Vp8Encoder() = default;

std::expected<std::vector<std::uint8_t>, CodecError> Vp8Encoder::encode(std::span<const std::uint8_t> i420,
                                                                        std::uint64_t /*frame_stamp*/,
                                                                        bool force_keyframe) {
  // The encoder reads ceil(w/2) x ceil(h/2) chroma samples per plane, so that
  // is what the input must hold, odd sizes included.
  const std::uint64_t required = i420_size(width_, height_);
  if (i420.size() < required) {
    return std::unexpected(CodecError::encode(fmt::format("YUV too small: {} < {}", i420.size(), required)));
  }
  // libvpx only reads the wrapped planes.
  auto* data = const_cast<unsigned char*>(i420.data());
  vpx_img_wrap(&ctx_->image, VPX_IMG_FMT_I420, width_, height_, 1, data);
  // For odd sizes vpx_img_wrap lays chroma out with floor(w/2) strides after
  // floor(h/2) rows, which overlaps the planes (U and V coincide at h = 1) and
  // is not the packed I420 every frame in this system uses; point the planes
  // at their packed positions. Even sizes come out unchanged.
  const std::size_t luma = std::size_t{width_} * height_;
  const std::uint32_t chroma_w = (width_ + 1) / 2;
  const std::size_t chroma = std::size_t{chroma_w} * ((height_ + 1) / 2);
  ctx_->image.planes[VPX_PLANE_U] = data + luma;
  ctx_->image.planes[VPX_PLANE_V] = data + luma + chroma;
  ctx_->image.stride[VPX_PLANE_Y] = static_cast<int>(width_);
  ctx_->image.stride[VPX_PLANE_U] = static_cast<int>(chroma_w);
  ctx_->image.stride[VPX_PLANE_V] = static_cast<int>(chroma_w);
  const vpx_enc_frame_flags_t flags = force_keyframe ? VPX_EFLAG_FORCE_KF : 0;
  const vpx_codec_err_t rc = vpx_codec_encode(&ctx_->codec, &ctx_->image, pts_, 1, flags, VPX_DL_REALTIME);
  pts_ += static_cast<std::int64_t>(step_);
  int q = 0;
  if (rc == VPX_CODEC_OK) (void)vpx_codec_control(&ctx_->codec, VP8E_GET_LAST_QUANTIZER, &q);
  last_quantizer_ = rc == VPX_CODEC_OK ? q : 0;
  if (rc != VPX_CODEC_OK) {
    return std::unexpected(CodecError::encode(fmt::format("VP8 encode err={}", static_cast<int>(rc))));
  }
  std::vector<std::uint8_t> out;
  vpx_codec_iter_t iter = nullptr;
  while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&ctx_->codec, &iter)) {
    if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    const auto* bytes = static_cast<const std::uint8_t*>(pkt->data.frame.buf);
    if (out.empty()) out.assign(bytes, bytes + pkt->data.frame.sz);
    // Later packets are drained so the next frame starts from an empty queue.
  }
  return out;
}

std::expected<void, CodecError> Vp8Encoder::set_bitrate(std::uint32_t kbps) {
  vpx_codec_enc_cfg_t cfg = ctx_->cfg;
  cfg.rc_target_bitrate = kbps;
  apply_layers(vp8::temporal_layers_for(cfg.ts_number_layers, kbps), cfg);
  if (const vpx_codec_err_t rc = vpx_codec_enc_config_set(&ctx_->codec, &cfg); rc != VPX_CODEC_OK) {
    return std::unexpected(CodecError::encode(fmt::format("set_bitrate failed: {}", static_cast<int>(rc))));
  }
  // Kept only once libvpx took it, so a refusal leaves the running setup intact.
  ctx_->cfg = cfg;
  return {};
}

void release_codec_for_test(Vp8Encoder& encoder) { vpx_codec_destroy(&encoder.ctx_->codec); }

struct Vp8Decoder::Context {
  vpx_codec_ctx_t codec{};
  ~Context() { vpx_codec_destroy(&codec); }
};

std::optional<Vp8DeclaredSize> vp8_keyframe_size(std::span<const std::uint8_t> frame) noexcept {
  if (frame.size() < 10 || (frame[0] & 0x01) != 0) return std::nullopt;
  if (frame[3] != 0x9d || frame[4] != 0x01 || frame[5] != 0x2a) return std::nullopt;
  const auto le14 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(frame[at] | (frame[at + 1] << 8)) & 0x3fffu;
  };
  return Vp8DeclaredSize{le14(6), le14(8)};
}

std::expected<std::unique_ptr<Vp8Decoder>, CodecError> Vp8Decoder::create(util::PictureLimit limit) {
  auto ctx = std::make_unique<Context>();
  if (const vpx_codec_err_t rc = vpx_codec_dec_init(&ctx->codec, vpx_codec_vp8_dx(), nullptr, 0); rc != VPX_CODEC_OK) {
    return std::unexpected(CodecError::codec_init(fmt::format("VP8 decoder init failed: {}", static_cast<int>(rc))));
  }
  return std::unique_ptr<Vp8Decoder>(new Vp8Decoder(std::move(ctx), limit.normalized()));
}

Vp8Decoder::Vp8Decoder(std::unique_ptr<Context> ctx, util::PictureLimit limit) : ctx_(std::move(ctx)), limit_(limit) {}
Vp8Decoder::~Vp8Decoder() = default;

namespace {

void copy_plane(const unsigned char* src, int stride, std::uint32_t row_bytes, std::uint32_t rows, std::uint8_t* dst) {
  for (std::uint32_t r = 0; r < rows; ++r) {
    std::memcpy(dst + std::size_t{r} * row_bytes, src + static_cast<std::ptrdiff_t>(r) * stride, row_bytes);
  }
}

}  // namespace

std::expected<DecodedPicture, CodecError> Vp8Decoder::decode(std::span<const std::uint8_t> frame) {
  // Any peer of a room can send a few bytes declaring 16383 x 16383, which
  // would cost seconds and most of a gigabyte inside libvpx before it gives up.
  if (const auto declared = vp8_keyframe_size(frame); declared && !limit_.fits(declared->width, declared->height)) {
    ++oversize_;
    const auto level = oversize_ == 1 ? util::log::Level::Warn : util::log::Level::Debug;
    util::log::emit(kVp8LogTarget, level, "VP8 keyframe of {}x{} refused: larger than {}x{} ({} refused)", declared->width,
             declared->height, limit_.long_side, limit_.short_side, oversize_);
    return std::unexpected(CodecError::decode(fmt::format("VP8 keyframe of {}x{} is larger than {}x{}", declared->width,
                                                          declared->height, limit_.long_side, limit_.short_side)));
  }
  // libvpx refuses a non-null pointer with size 0; null with 0 asks for what
  // is pending, which for VP8 is nothing.
  const unsigned char* data = frame.empty() ? nullptr : frame.data();
  const auto size = static_cast<unsigned int>(std::min<std::size_t>(frame.size(), std::numeric_limits<unsigned int>::max()));
  if (const vpx_codec_err_t rc = vpx_codec_decode(&ctx_->codec, data, size, nullptr, 0); rc != VPX_CODEC_OK) {
    return std::unexpected(CodecError::decode(fmt::format("VP8 decode err={}", static_cast<int>(rc))));
  }
  vpx_codec_iter_t iter = nullptr;
  const vpx_image_t* img = vpx_codec_get_frame(&ctx_->codec, &iter);
  if (img == nullptr) return std::unexpected(CodecError::decode("VP8 decode err=-1"));
  // Drain so the next frame's picture is the first one again.
  while (vpx_codec_get_frame(&ctx_->codec, &iter) != nullptr) {
  }
  if (img->planes[VPX_PLANE_Y] == nullptr || img->planes[VPX_PLANE_U] == nullptr ||
      img->planes[VPX_PLANE_V] == nullptr) {
    return std::unexpected(CodecError::decode("NULL plane pointer"));
  }
  const std::uint32_t w = img->d_w;
  const std::uint32_t h = img->d_h;
  if (w == 0 || h == 0 || img->stride[VPX_PLANE_Y] < 1 || img->stride[VPX_PLANE_U] < 1 ||
      img->stride[VPX_PLANE_V] < 1) {
    return std::unexpected(CodecError::decode("Invalid frame dimensions"));
  }
  const std::uint32_t cw = (w + 1) / 2;
  const std::uint32_t ch = (h + 1) / 2;
  const std::size_t luma = std::size_t{w} * h;
  const std::size_t chroma = std::size_t{cw} * ch;
  DecodedPicture pic;
  pic.width = w;
  pic.height = h;
  pic.bytes.resize(luma + 2 * chroma);
  copy_plane(img->planes[VPX_PLANE_Y], img->stride[VPX_PLANE_Y], w, h, pic.bytes.data());
  copy_plane(img->planes[VPX_PLANE_U], img->stride[VPX_PLANE_U], cw, ch, pic.bytes.data() + luma);
  copy_plane(img->planes[VPX_PLANE_V], img->stride[VPX_PLANE_V], cw, ch, pic.bytes.data() + luma + chroma);
  return pic;
}

}  // namespace teleop::media
