#pragma once
// The encoder-fed local video track of one published camera: a VP8 encoder
// with one temporal layer behind a lock, and the sample track that carries
// what it produces.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media/video/vp8_codec.hpp"
#include "media/webrtc/webrtc.hpp"

namespace teleop::media {

inline constexpr std::string_view kCodecTrackTarget = "tarnwick_webrtc::codec_track";

struct CodecTrackError {
  enum class Kind : std::uint8_t { EncoderInit = 0, Encode = 1, Write = 2 };
  Kind kind = Kind::Encode;
  std::string text;
  // "Encoder init: ", "Encode: " or "Write: " and the text.
  std::string message() const;
  friend bool operator==(const CodecTrackError&, const CodecTrackError&) = default;
};

class CodecTrack {
 public:
  [[nodiscard]] static std::expected<std::shared_ptr<CodecTrack>, CodecTrackError> create(std::uint32_t width,
                                                                                          std::uint32_t height,
                                                                                          std::uint32_t fps);

  // One frame through the encoder, under the encoder lock. A keyframe is
  // forced when asked, or when a receiver asked for one since the last
  // frame. An empty result is a frame the rate control dropped.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, CodecTrackError> encode(std::span<const std::uint8_t> i420,
                                                                                std::uint64_t frame_stamp,
                                                                                bool force_keyframe);
  // Holds from the next frame; waits for an encode in progress.
  [[nodiscard]] std::expected<void, CodecTrackError> set_bitrate(std::uint32_t kbps);

  // One encoded frame onto the track, the capture instant on every packet.
  // While no sender sends the track, nothing is written and the call succeeds.
  [[nodiscard]] std::expected<void, CodecTrackError> write_sample(std::span<const std::uint8_t> frame,
                                                                  std::uint64_t capture_ntp);

  std::chrono::milliseconds frame_duration() const { return frame_duration_; }
  const std::shared_ptr<SampleTrack>& sample_track() const { return sample_; }
  // The local track to publish.
  std::shared_ptr<RtcLocalTrack> local_track() const;

  CodecTrack(std::unique_ptr<VideoEncoder> encoder, std::chrono::milliseconds frame_duration);

 private:
  std::mutex encoder_m_;
  std::unique_ptr<VideoEncoder> encoder_;
  std::chrono::milliseconds frame_duration_;
  std::shared_ptr<SampleTrack> sample_;
};

}  // namespace teleop::media
