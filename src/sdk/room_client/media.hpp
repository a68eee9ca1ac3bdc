#pragma once
// What the room client decides about its own media: the bitrates of a video
// producer's simulcast encodings, the two built-in tracks it publishes when
// the host gave none, and the kind word a consumed stream is announced under.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "media/webrtc/webrtc.hpp"
#include "sdk/signalling/sdk_error.hpp"

namespace teleop::sdk {

namespace room_client {
inline constexpr std::string_view kMediaTarget = "tarnwick::room_client::media";
// The text of a negotiation step the WebRTC adapter refused: "<step> failed: <why>".
std::string adapter_failure(std::string_view step, const media::RtcAdapterError& e);
// An optional as the debug lines show it: None, Some("text") or Some(7).
inline std::string optional_debug(const std::optional<std::string>& v) {
  return v ? "Some(\"" + *v + "\")" : std::string("None");
}
inline std::string optional_debug(const std::optional<std::uint16_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}
}  // namespace room_client

// The video settings of the webcam: what fixes its producers' bitrates. Only
// `make` builds one, so the preset and layer always name a cell of the
// bitrate table.
class VideoSettings {
 public:
  static constexpr std::uint8_t kPresets = 13;
  static constexpr std::uint8_t kLayers = 3;

  // InvalidMeetingConfigError for a preset above 12 or a layer above 2.
  [[nodiscard]] static std::expected<VideoSettings, SdkError> make(std::uint8_t preset, std::uint8_t top_layer);

  std::uint8_t preset() const { return preset_; }
  std::uint8_t top_layer() const { return top_layer_; }
  friend bool operator==(const VideoSettings&, const VideoSettings&) = default;

 private:
  VideoSettings(std::uint8_t preset, std::uint8_t top_layer) : preset_(preset), top_layer_(top_layer) {}
  std::uint8_t preset_;
  std::uint8_t top_layer_;
};

// The maximum bitrate, in bits per second, of a preset's layer; absent
// outside the 13 by 3 table.
[[nodiscard]] std::optional<std::uint32_t> layer_max_bitrate(std::uint8_t preset, std::uint8_t layer);

// Sets "maxBitrate" on every object of the "encodings" array of
// `rtp_parameters` from the settings' top bitrate: the top for the last (or
// only) encoding, 20 % of it for the first and 40 % for those between, never
// below 40000. Only for the kind "video", exactly, with settings; elements
// that are not objects keep their places and their values.
void apply_encoding_bitrates(nlohmann::json& rtp_parameters, std::string_view kind,
                             const std::optional<VideoSettings>& settings);

// New local tracks nothing writes to: opus at 48000 and VP8 at 90000, each
// with fresh track and stream ids.
[[nodiscard]] std::shared_ptr<media::SampleTrack> builtin_audio_track();
[[nodiscard]] std::shared_ptr<media::SampleTrack> builtin_video_track();

// "share" for a video stream whose appData marks it a screen share (the
// boolean true under "share"), else the kind as given.
[[nodiscard]] std::string stream_kind_label(std::string_view kind, const nlohmann::json* app_data);

}  // namespace teleop::sdk
