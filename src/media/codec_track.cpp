/*
 * Wraps a VP8 encoder and a sample track into one publishable video track. create checks the rate
 * and builds the encoder, and encode and set_bitrate share one mutex over that encoder.
 * write_sample hands encoded frames to the sample track with the frame duration fixed at creation.
 * Each stage's failure is rewrapped as a CodecTrackError whose kind names the stage.
 */
#include "media/codec_track.hpp"

#include "util/log.hpp"
#include "util/uuid.hpp"

namespace teleop::media {

std::string CodecTrackError::message() const {
  switch (kind) {
    case Kind::EncoderInit: return "Encoder init: " + text;
    case Kind::Encode: return "Encode: " + text;
    // Write breaks out of the switch so that every path returns; a kind outside the enumeration
    // also gets the Write prefix.
    case Kind::Write: break;
  }
  return "Write: " + text;
}

std::expected<std::shared_ptr<CodecTrack>, CodecTrackError> CodecTrack::create(std::uint32_t width,
                                                                               std::uint32_t height,
                                                                               std::uint32_t fps) {
  // Both the frame duration and the encoder's step divide by the rate.
  if (fps == 0) {
    return std::unexpected(CodecTrackError{CodecTrackError::Kind::EncoderInit,
                                           CodecError::codec_init("frame rate must be at least 1").message()});
  }
  auto encoder = Vp8Encoder::create(width, height, fps, 1);
  if (!encoder) return std::unexpected(CodecTrackError{CodecTrackError::Kind::EncoderInit, encoder.error().message()});
  util::log::info(kCodecTrackTarget, "CodecTrack: {} encoder ready ({}x{}@{}fps)", kVp8MimeType, width, height, fps);
  // Integer division truncates: 30 fps gives 33 ms, and any rate above 1000 gives 0 ms.
  return std::make_shared<CodecTrack>(std::move(*encoder), std::chrono::milliseconds(1000 / fps));
}

// The sample track gets fresh random ids for track and stream, the VP8 MIME type and 90000 as its
// clock.
CodecTrack::CodecTrack(std::unique_ptr<VideoEncoder> encoder, std::chrono::milliseconds frame_duration)
    : encoder_(std::move(encoder)),
      frame_duration_(frame_duration),
      sample_(std::make_shared<SampleTrack>(
          SampleTrack{util::uuid_v4(), util::uuid_v4(), std::string(kVp8MimeType), 90000})) {}

std::shared_ptr<RtcLocalTrack> CodecTrack::local_track() const { return WebRtcLocalTrack::make(sample_, MediaKind::Video); }

std::expected<std::vector<std::uint8_t>, CodecTrackError> CodecTrack::encode(std::span<const std::uint8_t> i420,
                                                                            std::uint64_t frame_stamp,
                                                                            bool force_keyframe) {
  std::lock_guard<std::mutex> lock(encoder_m_);
  // The pending request is taken only by a frame that was not forced anyway.
  const bool keyframe = force_keyframe || sample_->sinks->keyframe_requested.exchange(false);
  // The encoder is called with the lock still held, so a concurrent set_bitrate waits until this
  // frame is done.
  auto r = encoder_->encode(i420, frame_stamp, keyframe);
  if (!r) return std::unexpected(CodecTrackError{CodecTrackError::Kind::Encode, r.error().message()});
  return std::move(*r);
}

std::expected<void, CodecTrackError> CodecTrack::set_bitrate(std::uint32_t kbps) {
  std::lock_guard<std::mutex> lock(encoder_m_);
  auto r = encoder_->set_bitrate(kbps);
  // A refused bitrate is reported under Kind::Encode, as there is no separate kind for it.
  if (!r) return std::unexpected(CodecTrackError{CodecTrackError::Kind::Encode, r.error().message()});
  return {};
}

std::expected<void, CodecTrackError> CodecTrack::write_sample(std::span<const std::uint8_t> frame,
                                                              std::uint64_t capture_ntp) {
  // This takes no lock: it touches only the sample track, not the encoder, so it may run while
  // another frame is being encoded.
  auto r = media::write_sample(*sample_, frame, frame_duration_, capture_ntp);
  if (!r) return std::unexpected(CodecTrackError{CodecTrackError::Kind::Write, r.error()});
  return {};
}

}  // namespace teleop::media
