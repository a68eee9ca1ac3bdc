#pragma once
// The receiving end of one remote camera: RTP packets in, decoded I420
// pictures out, each with the capture instant its sender stamped on it.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "media/video/codec_error.hpp"
#include "media/video/vp8_codec.hpp"
#include "media/video/vp8_sample_builder.hpp"

namespace teleop::media {

class RemoteRtpTrack;

struct RemoteVideoFrame {
  std::vector<std::uint8_t> i420;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t rtp_timestamp = 0;
  std::optional<std::uint64_t> capture_ntp;
  bool keyframe = false;
  std::uint64_t packets_lost = 0;  // cumulative for the track
};

class RemoteVideo {
 public:
  static constexpr std::size_t kCaptureStamps = 64;

  // Fails only when the decoder cannot start. `track` is kept for its
  // reader; it may be null when packets come from elsewhere.
  [[nodiscard]] static std::expected<std::unique_ptr<RemoteVideo>, CodecError> create(
      std::shared_ptr<RemoteRtpTrack> track, bool read_capture_stamps, std::uint8_t extension_id);

  void push_rtp(std::span<const std::uint8_t> packet);
  // The next decoded frame, or none until more packets come. Frames that do
  // not decode are skipped and counted.
  std::optional<RemoteVideoFrame> pop_frames();

  const std::shared_ptr<RemoteRtpTrack>& track() const { return track_; }
  std::uint64_t packets_lost() const { return packets_lost_; }
  std::uint64_t undecodable_frames() const { return undecodable_; }
  // Of those, keyframes refused for the size they declared.
  std::uint64_t oversize_frames() const { return decoder_->oversize_frames(); }

 private:
  RemoteVideo(std::shared_ptr<RemoteRtpTrack> track, bool read_capture_stamps, std::uint8_t extension_id,
              std::unique_ptr<Vp8Decoder> decoder);
  void note_stamp(std::uint32_t rtp_timestamp, std::uint64_t stamp);
  std::optional<std::uint64_t> stamp_for(std::uint32_t rtp_timestamp) const;

  std::shared_ptr<RemoteRtpTrack> track_;
  bool read_capture_stamps_;
  std::uint8_t extension_id_;
  std::unique_ptr<Vp8Decoder> decoder_;
  Vp8SampleBuilder builder_;
  // The newest capture stamps by RTP timestamp: a ring, `stamps_next_` the
  // slot the next pair goes to.
  std::array<std::pair<std::uint32_t, std::uint64_t>, kCaptureStamps> stamps_{};
  std::size_t stamps_count_ = 0;
  std::size_t stamps_next_ = 0;
  std::optional<std::uint16_t> last_sequence_;
  std::uint64_t packets_lost_ = 0;
  std::uint64_t undecodable_ = 0;
};

}  // namespace teleop::media
