// Building a consumed stream, and what the hosted transport reads of it.
#include "sdk/meeting/stream.hpp"

#include <any>
#include <utility>

#include "media/webrtc/webrtc.hpp"
#include "sdk/signalling/json_helpers.hpp"
#include "util/log.hpp"

namespace teleop::sdk {

namespace {
// A one-byte RTP header extension id; 0 is padding and 15 is reserved.
constexpr std::uint64_t kFirstOneByteId = 1;
constexpr std::uint64_t kLastOneByteId = 14;

// Parsed text gives a non-negative integer the unsigned type, a value built
// in code may hold it signed.
bool is_non_negative_integer(const nlohmann::json& v) {
  // A parsed non-negative number arrives as unsigned, so it passes at once; a signed integer must
  // be checked, and floats, strings and other types are refused.
  if (v.is_number_unsigned()) return true;
  return v.is_number_integer() && v.get<std::int64_t>() >= 0;
}
}  // namespace

// A null track leaves the id empty and the kind at its default of Video, and remote_track later
// answers nullptr.
Stream Stream::from_track(std::shared_ptr<media::RtcRemoteTrack> track) {
  Stream s;
  if (track) {
    s.id = track->id();
    s.kind = track->kind();
  }
  s.track = std::move(track);
  return s;
}

Stream Stream::with_consumer(std::string consumer, std::shared_ptr<RoomClient> client) && {
  consumer_id = std::move(consumer);
  room_client = std::move(client);
  return std::move(*this);
}

Stream Stream::with_app_data(nlohmann::json data) && {
  app_data = std::move(data);
  return std::move(*this);
}

Stream Stream::with_rtp_parameters(const nlohmann::json& rtp_parameters) && {
  const nlohmann::json* extensions = find_header_extensions(rtp_parameters);
  // With no header extensions found, or with something other than an array, the flag stays off and
  // the record passes through unchanged.
  if (extensions == nullptr || !extensions->is_array()) return std::move(*this);
  for (const nlohmann::json& entry : *extensions) {
    if (!entry.is_object()) continue;
    const auto uri = entry.find("uri");
    const auto id_member = entry.find("id");
    if (uri == entry.end() || !uri->is_string()) continue;
    // An entry whose id is missing, negative or fractional is skipped before the id is read as
    // unsigned.
    if (id_member == entry.end() || !is_non_negative_integer(*id_member)) continue;
    if (uri->get_ref<const std::string&>() != stream::kAbsCaptureTimeUri) continue;
    const auto ext_id = id_member->get<std::uint64_t>();
    // For example, an entry at id 3 sets the flag and the id to 3 and ends the search, while one
    // at id 15 is logged and the loop moves on to later entries.
    if (ext_id >= kFirstOneByteId && ext_id <= kLastOneByteId) {
      abs_capture_time = true;
      abs_capture_time_id = static_cast<std::uint8_t>(ext_id);
      break;
    }
    util::log::warn(stream::kLogTarget,
                    "abs-capture-time negotiated at id {}, outside the one-byte extension profile (1..=14) — "
                    "ignoring it; frames on this track will carry no capture stamp",
                    ext_id);
  }
  return std::move(*this);
}

SharedStream Stream::into_shared() && { return std::make_shared<const Stream>(std::move(*this)); }

SharedStream Stream::into_shared(Stream stream) { return std::move(stream).into_shared(); }

std::optional<std::string> Stream::label() const {
  if (!app_data.is_object()) return std::nullopt;
  const auto it = app_data.find("label");
  if (it == app_data.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::shared_ptr<media::RemoteRtpTrack> Stream::remote_track() const {
  if (!track) return nullptr;
  // The any_cast on a pointer yields null unless the any holds exactly the WebRtcRemoteTrack
  // pointer type, so any other track implementation gives nullptr.
  const std::any any = track->as_any();
  auto* const* own = std::any_cast<media::WebRtcRemoteTrack*>(&any);
  if (own == nullptr || *own == nullptr) return nullptr;
  return (*own)->inner();
}

}  // namespace teleop::sdk
