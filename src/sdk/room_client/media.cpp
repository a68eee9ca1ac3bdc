/*
 * Works out the room client's own media choices from fixed data and its arguments, with no state
 * of its own. VideoSettings::make checks a preset and top layer against the 13 by 3 bitrate table,
 * and layer_max_bitrate reads the one cell they name. apply_encoding_bitrates takes that cell as
 * the top rate and writes a maxBitrate onto each object in a producer's RTP encodings.
 * builtin_track makes a fresh local track with new ids, and stream_kind_label chooses the word a
 * consumed stream is announced under.
 */
#include "sdk/room_client/media.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "util/log.hpp"
#include "util/uuid.hpp"

namespace teleop::sdk {

std::string room_client::adapter_failure(std::string_view step, const media::RtcAdapterError& e) {
  return fmt::format("{} failed: {}", step, e.display());
}

namespace {

using Row = std::array<std::uint32_t, VideoSettings::kLayers>;
// Presets 0 and 6 share a row; 1 and 7 part only at the lowest layer.
constexpr std::array<Row, VideoSettings::kPresets> kLayerMaxBitrate = {{
    {120000, 90000, 40000},
    {180000, 120000, 60000},
    {600000, 450000, 300000},
    {1200000, 900000, 600000},
    {2000000, 1500000, 1000000},
    {2700000, 2200000, 1500000},
    {120000, 90000, 40000},
    {180000, 120000, 90000},
    {200000, 150000, 100000},
    {540000, 360000, 270000},
    {900000, 600000, 350000},
    {1600000, 1200000, 900000},
    {2700000, 2000000, 1500000},
}};

// Only the first and middle encodings are raised to this floor; the last or only encoding takes
// the table cell exactly as it is.
constexpr std::uint32_t kBitrateFloor = 40000;

std::shared_ptr<media::SampleTrack> builtin_track(std::string mime_type, std::uint32_t clock_rate) {
  auto track = std::make_shared<media::SampleTrack>();
  track->id = util::uuid_v4();
  track->stream_id = util::uuid_v4();
  track->mime_type = std::move(mime_type);
  track->clock_rate = clock_rate;
  return track;
}

}  // namespace

// The preset is checked first, so make(13, 5) reports the preset; make(12, 2) is the largest pair
// that succeeds.
std::expected<VideoSettings, SdkError> VideoSettings::make(std::uint8_t preset, std::uint8_t top_layer) {
  if (preset >= kPresets) {
    return std::unexpected(SdkError::invalid_meeting_config(
        fmt::format("video settings: preset {} is not one of 0 to {}", preset, kPresets - 1)));
  }
  if (top_layer >= kLayers) {
    return std::unexpected(SdkError::invalid_meeting_config(
        fmt::format("video settings: top layer {} is not one of 0 to {}", top_layer, kLayers - 1)));
  }
  return VideoSettings(preset, top_layer);
}

std::optional<std::uint32_t> layer_max_bitrate(std::uint8_t preset, std::uint8_t layer) {
  if (preset >= VideoSettings::kPresets || layer >= VideoSettings::kLayers) return std::nullopt;
  return kLayerMaxBitrate[preset][layer];
}

void apply_encoding_bitrates(nlohmann::json& rtp_parameters, std::string_view kind,
                             const std::optional<VideoSettings>& settings) {
  if (kind != "video" || !settings || !rtp_parameters.is_object()) return;
  const auto top_cell = layer_max_bitrate(settings->preset(), settings->top_layer());
  if (!top_cell) return;  // make() rules this out
  const std::uint32_t top = *top_cell;
  const auto found = rtp_parameters.find("encodings");
  if (found == rtp_parameters.end() || !found->is_array() || found->empty()) return;
  auto& encodings = *found;
  // Every element counts towards n, objects or not, so a stray value never
  // moves another encoding into the first or last place.
  const std::size_t n = encodings.size();
  // Example: preset 3 with top layer 0 gives a top of 1200000, so three encodings get 240000,
  // 480000 and 1200000. With preset 0 and top layer 2 the top is 40000, and all three get 40000
  // because of the floor.
  for (std::size_t i = 0; i < n; ++i) {
    auto& encoding = encodings[i];
    if (!encoding.is_object()) continue;
    std::uint32_t value = top;
    // With a single encoding, n is 1, so neither branch applies and that encoding gets the full
    // top rate.
    if (n > 1 && i == 0) {
      value = std::max<std::uint32_t>(top * 20 / 100, kBitrateFloor);
    } else if (n > 1 && i + 1 < n) {
      value = std::max<std::uint32_t>(top * 40 / 100, kBitrateFloor);
    }
    encoding["maxBitrate"] = value;
    util::log::debug(room_client::kMediaTarget, "produce_track: encoding[{}] maxBitrate={} bps", i, value);
  }
}

std::shared_ptr<media::SampleTrack> builtin_audio_track() { return builtin_track("audio/opus", 48000); }

std::shared_ptr<media::SampleTrack> builtin_video_track() { return builtin_track("video/VP8", 90000); }

// A null or non-object app_data is accepted and gives the kind back unchanged.
std::string stream_kind_label(std::string_view kind, const nlohmann::json* app_data) {
  if (kind == "video" && app_data != nullptr && app_data->is_object()) {
    const auto share = app_data->find("share");
    if (share != app_data->end() && share->is_boolean() && share->get<bool>()) return "share";
  }
  return std::string(kind);
}

}  // namespace teleop::sdk
