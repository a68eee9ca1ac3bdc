#pragma once
// One media stream the meeting consumes from a remote peer. It is built once,
// by the room-event handling, through the builder chain
//   Stream::from_track(track).with_consumer(..).with_app_data(..)
//       .with_rtp_parameters(..).into_shared()
// and never changed after it is shared, so any thread may read its fields
// without a lock.
#include <nlohmann/json.hpp>  // full type: the stream holds its appData

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "media/rtc/rtc.hpp"

namespace teleop::media {
class RemoteRtpTrack;
}

namespace teleop::sdk {

class RoomClient;

namespace stream {
// The log target of stream building.
inline constexpr std::string_view kLogTarget = "tarnwick::core::stream";
// The header extension a camera's capture instants ride in.
inline constexpr std::string_view kAbsCaptureTimeUri = "http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time";
}  // namespace stream

struct Stream;
// A built stream: shared, read-only.
using SharedStream = std::shared_ptr<const Stream>;

struct Stream {
  // The remote track's id.
  std::string id;
  // The SFU consumer id; the participant files the stream under it.
  std::optional<std::string> consumer_id;
  // The SFU producer id of the consumed stream.
  std::optional<std::string> producer_id;
  // The consumer's appData; null until set.
  nlohmann::json app_data;
  std::shared_ptr<media::RtcRemoteTrack> track;
  std::shared_ptr<RoomClient> room_client;
  // The consumer negotiated absolute capture times at a one-byte extension
  // id; `abs_capture_time_id` (1 to 14) means something only when set.
  bool abs_capture_time = false;
  std::uint8_t abs_capture_time_id = 0;
  media::MediaKind kind = media::MediaKind::Video;
  // A screen share rather than a camera.
  bool is_share = false;

  // Id and kind from the track; every other field empty or off.
  [[nodiscard]] static Stream from_track(std::shared_ptr<media::RtcRemoteTrack> track);
  [[nodiscard]] Stream with_consumer(std::string consumer_id, std::shared_ptr<RoomClient> room_client) &&;
  // Replaces the appData, dropping the former value.
  [[nodiscard]] Stream with_app_data(nlohmann::json app_data) &&;
  // Reads whether the consumer's "headerExtensions" carry absolute capture
  // times at an id a one-byte header can hold. The first such entry wins;
  // one at an id outside 1..14 is reported and passed over.
  [[nodiscard]] Stream with_rtp_parameters(const nlohmann::json& rtp_parameters) &&;
  // Moves the record into a new shared handle; nothing else is done.
  [[nodiscard]] SharedStream into_shared() &&;
  [[nodiscard]] static SharedStream into_shared(Stream stream);

  // The appData's "label" when it is a text. A remote camera is named by it.
  [[nodiscard]] std::optional<std::string> label() const;
  // The WebRTC stack's track this stream plays, when the track is the media
  // engine's own remote-track type; none for any other implementation.
  [[nodiscard]] std::shared_ptr<media::RemoteRtpTrack> remote_track() const;
};

}  // namespace teleop::sdk
