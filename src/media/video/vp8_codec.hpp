#pragma once
// VP8 over libvpx: the real-time, constant-bitrate encoder behind every
// published camera and the decoder of received video.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "media/video/codec_error.hpp"
#include "util/picture_limit.hpp"

namespace teleop::media {

inline constexpr std::string_view kVp8LogTarget = "tarnwick_codecs::video::vp8_codec";
inline constexpr std::string_view kVp8MimeType = "video/VP8";

// The bytes of a packed I420 picture of w x h: full-resolution Y, then U and
// V at ceil(w/2) x ceil(h/2). Saturates at UINT64_MAX instead of wrapping.
std::uint64_t i420_size(std::uint32_t width, std::uint32_t height) noexcept;

// What the codec track drives; slot order matters to the track.
class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  // One packed I420 frame in, the compressed frame out. An empty result is a
  // frame the rate control dropped.
  [[nodiscard]] virtual std::expected<std::vector<std::uint8_t>, CodecError> encode(
      std::span<const std::uint8_t> i420, std::uint64_t frame_stamp, bool force_keyframe) = 0;
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  virtual std::string_view mime_type() const = 0;
  [[nodiscard]] virtual std::expected<void, CodecError> set_bitrate(std::uint32_t kbps) = 0;
  virtual std::int32_t last_quantizer() const = 0;
};

namespace vp8 {

// The temporal-layer fields of the libvpx configuration.
struct TemporalLayers {
  std::uint32_t number_layers = 1;
  std::uint32_t periodicity = 1;
  std::array<std::uint32_t, 4> layer_id{};        // the first `periodicity` are used
  std::array<std::uint32_t, 3> rate_decimator{};  // the first `number_layers` are used
  std::array<std::uint32_t, 3> target_bitrate{};  // kbps, cumulative per layer
  friend bool operator==(const TemporalLayers&, const TemporalLayers&) = default;
};

// Every field the encoder sets on libvpx's default configuration and every
// control it applies; the rest of the configuration keeps libvpx's defaults.
struct Settings {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 1;              // 0 was taken as 1
  std::uint32_t temporal_layers = 1;  // clamped to 1..3
  std::uint32_t threads = 1;  // 1 up to 640x480 at 30 fps, then by picture size
  std::uint32_t timebase_num = 1;
  std::uint32_t timebase_den = 90000;
  std::uint32_t error_resilient = 1;
  std::uint32_t lag_in_frames = 0;
  std::uint32_t dropframe_thresh = 30;
  std::uint32_t target_bitrate = 0;  // kbps
  std::uint32_t undershoot_pct = 100;
  std::uint32_t overshoot_pct = 15;
  std::uint32_t buf_sz_ms = 1000;
  std::uint32_t buf_initial_sz_ms = 500;
  std::uint32_t buf_optimal_sz_ms = 600;
  std::uint32_t kf_min_dist = 0;
  std::uint32_t kf_max_dist = 0;
  TemporalLayers layers;
  // Controls.
  std::int32_t cpu_used = 0;
  std::uint32_t static_threshold = 1;
  std::uint32_t noise_sensitivity = 1;
  std::int32_t token_partitions = 0;
  std::uint32_t max_intra_bitrate_pct = 900;
  // Presentation-timestamp step per frame, in 1/90000 s.
  std::uint64_t timestamp_step = 90000;
};

// Pure: the settings the encoder is built with.
Settings settings_for(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                      std::uint32_t temporal_layers) noexcept;

// Pure: the layer fields for a layer count (1, 2, or 3 and more) at a total
// bitrate of `target_kbps`.
TemporalLayers temporal_layers_for(std::uint32_t layers, std::uint32_t target_kbps) noexcept;

}  // namespace vp8

class Vp8Encoder;
// Tears down the libvpx context under a live encoder, so that tests can see
// how every later libvpx call failing is reported.
void release_codec_for_test(Vp8Encoder& encoder);

class Vp8Encoder final : public VideoEncoder {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<Vp8Encoder>, CodecError> create(
      std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t temporal_layers);
  ~Vp8Encoder() override;
  Vp8Encoder(const Vp8Encoder&) = delete;
  Vp8Encoder& operator=(const Vp8Encoder&) = delete;

  // `frame_stamp` is not read: frames are stamped from the encoder's own
  // counter, one step per call that got past the size check.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, CodecError> encode(std::span<const std::uint8_t> i420,
                                                                          std::uint64_t frame_stamp,
                                                                          bool force_keyframe) override;
  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }
  std::string_view mime_type() const override { return kVp8MimeType; }
  [[nodiscard]] std::expected<void, CodecError> set_bitrate(std::uint32_t kbps) override;
  std::int32_t last_quantizer() const override { return last_quantizer_; }

  // The presentation timestamp the next frame gets, in 1/90000 s.
  std::int64_t next_pts() const { return pts_; }

 private:
  friend void release_codec_for_test(Vp8Encoder& encoder);
  struct Context;
  Vp8Encoder(std::unique_ptr<Context> ctx, std::uint32_t width, std::uint32_t height, std::uint64_t step);

  std::unique_ptr<Context> ctx_;
  std::int64_t pts_ = 0;
  std::uint64_t step_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::int32_t last_quantizer_ = 0;
};

// A decoded picture: packed I420 (Y, then U, then V, rows back to back, chroma
// at ceil(w/2) x ceil(h/2)).
struct DecodedPicture {
  std::vector<std::uint8_t> bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The picture size a VP8 keyframe declares: the 14-bit width and height
// after the 3-byte frame tag and the start code 9d 01 2a (the 2-bit scale
// above each is a display hint and does not change the decoded size). None
// for an interframe and for bytes too short or without the start code.
struct Vp8DeclaredSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Vp8DeclaredSize&, const Vp8DeclaredSize&) = default;
};
std::optional<Vp8DeclaredSize> vp8_keyframe_size(std::span<const std::uint8_t> frame) noexcept;

class Vp8Decoder {
 public:
  // libvpx allocates for whatever size a keyframe declares before it reads
  // the rest, so a keyframe larger than `limit` is refused before decoding.
  [[nodiscard]] static std::expected<std::unique_ptr<Vp8Decoder>, CodecError> create(
      util::PictureLimit limit = util::kPictureLimit);
  ~Vp8Decoder();
  Vp8Decoder(const Vp8Decoder&) = delete;
  Vp8Decoder& operator=(const Vp8Decoder&) = delete;

  [[nodiscard]] std::expected<DecodedPicture, CodecError> decode(std::span<const std::uint8_t> frame);

  util::PictureLimit limit() const { return limit_; }
  // Keyframes refused for their declared size.
  std::uint64_t oversize_frames() const { return oversize_; }

 private:
  struct Context;
  Vp8Decoder(std::unique_ptr<Context> ctx, util::PictureLimit limit);
  std::unique_ptr<Context> ctx_;
  util::PictureLimit limit_;
  std::uint64_t oversize_ = 0;
};

}  // namespace teleop::media
