/*
 * Turns one remote camera's RTP packets into decoded VP8 frames. push_rtp parses each header,
 * counts sequence gaps as losses, and keeps capture stamps by RTP timestamp in a 64-entry ring. It
 * then feeds the packet to the sample builder. pop_frames drains built samples through the decoder
 * and attaches the stamp found for each frame's timestamp. The two calls share the ring and
 * counters and take no lock.
 */
#include "media/remote_video.hpp"

#include "media/abs_capture_time.hpp"
#include "media/rtp/rtp_header.hpp"

namespace teleop::media {

std::expected<std::unique_ptr<RemoteVideo>, CodecError> RemoteVideo::create(std::shared_ptr<RemoteRtpTrack> track,
                                                                            bool read_capture_stamps,
                                                                            std::uint8_t extension_id) {
  auto decoder = Vp8Decoder::create();
  if (!decoder) return std::unexpected(decoder.error());
  // std::make_unique cannot reach the private constructor, hence the explicit new.
  return std::unique_ptr<RemoteVideo>(
      new RemoteVideo(std::move(track), read_capture_stamps, extension_id, std::move(*decoder)));
}

RemoteVideo::RemoteVideo(std::shared_ptr<RemoteRtpTrack> track, bool read_capture_stamps, std::uint8_t extension_id,
                         std::unique_ptr<Vp8Decoder> decoder)
    : track_(std::move(track)),
      read_capture_stamps_(read_capture_stamps),
      extension_id_(extension_id),
      decoder_(std::move(decoder)) {}

void RemoteVideo::note_stamp(std::uint32_t rtp_timestamp, std::uint64_t stamp) {
  if (stamps_count_ > 0) {
    // The newest pair sits one slot before stamps_next_; adding kCaptureStamps - 1 keeps the index
    // non-negative, so a stamps_next_ of 0 gives slot 63.
    const auto newest = (stamps_next_ + kCaptureStamps - 1) % kCaptureStamps;
    if (stamps_[newest].first == rtp_timestamp) return;  // the frame's first packet wins
  }
  stamps_[stamps_next_] = {rtp_timestamp, stamp};
  stamps_next_ = (stamps_next_ + 1) % kCaptureStamps;
  // Once the ring is full the count stays at 64, and each new pair overwrites the oldest.
  if (stamps_count_ < kCaptureStamps) ++stamps_count_;
}

std::optional<std::uint64_t> RemoteVideo::stamp_for(std::uint32_t rtp_timestamp) const {
  // Searching goes newest first, k = 1 being the last pair stored; a timestamp older than the last
  // 64 stored pairs is no longer found.
  for (std::size_t k = 1; k <= stamps_count_; ++k) {
    const auto& [ts, stamp] = stamps_[(stamps_next_ + kCaptureStamps - k) % kCaptureStamps];
    if (ts == rtp_timestamp) return stamp;
  }
  return std::nullopt;
}

void RemoteVideo::push_rtp(std::span<const std::uint8_t> packet) {
  const auto header = rtp::read_header(packet);
  if (!header) return;
  // A number ahead of the last by k (mod 2^16, up to half the space) means
  // k - 1 went missing; older or repeated numbers add nothing.
  if (last_sequence_) {
    // For example, last 65535 and now 2 gives k = 3, two lost. Now 65530 gives k = 65531, past
    // half the space, so the packet is taken as late and last_sequence_ stays.
    const auto k = static_cast<std::uint16_t>(header->sequence - *last_sequence_);
    if (k >= 1 && k <= 32767) {
      packets_lost_ += k - 1u;
      last_sequence_ = header->sequence;
    }
  } else {
    last_sequence_ = header->sequence;
  }
  if (read_capture_stamps_) {
    if (auto stamp = rtp::read_abs_capture_time(*header, extension_id_)) note_stamp(header->timestamp, *stamp);
  }
  (void)builder_.push(packet);
}

std::optional<RemoteVideoFrame> RemoteVideo::pop_frames() {
  while (auto sample = builder_.pop()) {
    if (sample->payload.empty()) continue;
    // In VP8 the low bit of the first payload byte is 0 for a key frame.
    const bool keyframe = (sample->payload[0] & 0x01) == 0;
    auto picture = decoder_->decode(sample->payload);
    if (!picture) {
      ++undecodable_;
      continue;
    }
    RemoteVideoFrame f;
    f.i420 = std::move(picture->bytes);
    f.width = picture->width;
    f.height = picture->height;
    f.rtp_timestamp = sample->timestamp;
    f.capture_ntp = read_capture_stamps_ ? stamp_for(sample->timestamp) : std::nullopt;
    f.keyframe = keyframe;
    // The running loss total at the moment this frame comes out, not the loss within this frame.
    f.packets_lost = packets_lost_;
    return f;
  }
  return std::nullopt;
}

}  // namespace teleop::media
