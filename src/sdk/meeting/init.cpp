// A meeting's birth from its configuration: the two required settings, the
// defaults of the optional ones, the room client's own configuration and
// everything the meeting keeps, in one traced span.
#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "media/webrtc/webrtc.hpp"
#include "sdk/meeting/meeting.hpp"
#include "sdk/meeting/participant.hpp"
#include "sdk/meeting/pubsub.hpp"
#include "sdk/room_client/media.hpp"
#include "sdk/signalling/json_helpers.hpp"
#include "sdk/tracer/tracer.hpp"
#include "util/deployment.hpp"
#include "util/uuid.hpp"

namespace teleop::sdk {

// Callable only on an rvalue, as in std::move(config).set_metadata(meta): it replaces sdkMetadata
// and moves the whole configuration out into the result, so the object it was called on is left
// moved-from and should not be read again.
MeetingConfig MeetingConfig::set_metadata(nlohmann::json metadata) && {
  sdkMetadata = std::move(metadata);
  return std::move(*this);
}

// The receiver is stored inside an optional so that start_event_loop can take it out exactly once;
// after that the slot is empty, and a later start finds nothing and returns false instead of
// starting a second loop.
Meeting::Meeting(std::string meeting_id_, std::shared_ptr<RoomClient> room_client_, EventReceiver events,
                 std::shared_ptr<Participant> local_participant_, std::shared_ptr<PubSub> pubsub_,
                 std::shared_ptr<RealtimeStore> realtime_store_)
    : meeting_id(std::move(meeting_id_)),
      room_client(std::move(room_client_)),
      local_participant(std::move(local_participant_)),
      pubsub(std::move(pubsub_)),
      realtime_store(std::move(realtime_store_)),
      room_events(std::optional<EventReceiver>(std::move(events))) {}

namespace meeting {

namespace {

constexpr std::string_view kSpanName = "Initializing the meeting";
// The span's name and its two closing messages are handed to Span::finish_with together with the
// error text, if any, that init_meeting_with collected.
constexpr std::string_view kSucceeded = "Meeting initialised successfully and ready to join!";
constexpr std::string_view kFailed = "Error while initialising the meeting";

// An absent value and an empty one both trace as the fallback text. For example, participantId ""
// shows as "Participant ID not provided", even though assemble keeps "" as the id because only an
// absent value gets a default.
AttributeValue text_or(const std::optional<std::string>& value, std::string_view absent) {
  return AttributeValue::Text(value && !value->empty() ? *value : std::string(absent));
}

// The configuration as the caller passed it, before any default.
Attributes traced_configuration(const MeetingConfig& config) {
  Attributes a;
  a.emplace("meetingId", AttributeValue::Text(config.meetingId));
  a.emplace("participantId", text_or(config.participantId, "Participant ID not provided"));
  a.emplace("participantName", text_or(config.participantName, "Participant Name not provided"));
  a.emplace("micEnabled", AttributeValue::Bool(config.micEnabled));
  a.emplace("webcamEnabled", AttributeValue::Bool(config.webcamEnabled));
  a.emplace("mode", AttributeValue::Text(std::string(config.mode.name())));
  a.emplace("preferredProtocol", AttributeValue::Text(std::string(name(config.preferredProtocol))));
  a.emplace("signalingBaseUrl", text_or(config.signalingBaseUrl, "Signaling base url not provided"));
  // JSON null is metadata given, and shows as "null".
  a.emplace("metaData", AttributeValue::Text(config.metaData ? json_value_to_string(*config.metaData)
                                                             : std::string("Metadata not provided")));
  return a;
}

// The settings without which no room can be joined, and video settings the
// room client's bitrate table holds: a preset or layer outside it would
// have the webcam's bitrates read past the table.
std::expected<std::optional<VideoSettings>, SdkError> validate(const MeetingConfig& config) {
  // Empty strings count as missing. The token is checked before meetingId, so a configuration
  // lacking both reports only the token error.
  if (config.token.empty()) return std::unexpected(SdkError::invalid_meeting_config("token is required"));
  if (config.meetingId.empty()) return std::unexpected(SdkError::invalid_meeting_config("meeting_id is required"));
  // No video settings is still a success: the empty optional reaches the room client unchanged.
  if (!config.videoSettings) return std::optional<VideoSettings>();
  // VideoSettings::make checks the preset and top layer together, and its error is passed back to
  // the caller as it stands.
  auto settings = VideoSettings::make(config.videoSettings->preset, config.videoSettings->top_layer);
  if (!settings) return std::unexpected(std::move(settings.error()));
  return std::optional<VideoSettings>(*settings);
}

std::shared_ptr<Meeting> assemble(MeetingConfig config, std::optional<VideoSettings> video_settings,
                                  std::shared_ptr<media::RtcApi> api) {
  // Defaults only for what is absent: an empty text is the caller's choice.
  std::string participant_id = config.participantId ? std::move(*config.participantId) : util::uuid_v4();
  std::string participant_name =
      config.participantName ? std::move(*config.participantName) : std::string(kDefaultParticipantName);
  std::string signaling_host =
      config.signalingBaseUrl ? std::move(*config.signalingBaseUrl) : std::string(util::kDefaultHost);
  // is_agent must be computed before the next line moves the string out of config.peerType,
  // because after the move its contents can no longer be compared.
  const bool is_agent = config.peerType && *config.peerType == kAgentPeerType;
  std::string peer_type = config.peerType ? std::move(*config.peerType) : std::string(kDefaultPeerType);

  // Mic and webcam stay off whenever the mode may not produce media. For example, micEnabled true
  // in a consume-only mode gives client.micEnabled false, while the traced span still shows the
  // caller's true.
  const bool may_produce = mode_may_produce(config.mode);
  ClientConfig client;
  // meetingId, participantId, participantName and metaData are copied here, not moved, because the
  // originals are moved later into the Meeting and the local Participant.
  client.meetingId = config.meetingId;
  client.participantId = participant_id;
  client.token = std::move(config.token);
  client.participantName = participant_name;
  client.signalingBaseUrl = std::move(signaling_host);
  client.peer_type = std::move(peer_type);
  client.video_settings = video_settings;
  client.metaData = config.metaData;
  client.sdkMetadata = std::move(config.sdkMetadata);
  client.deviceInfo = std::move(config.deviceInfo);
  client.produce_permitted = may_produce;
  client.consume_permitted = mode_may_consume(config.mode);
  client.micEnabled = config.micEnabled && may_produce;
  client.webcamEnabled = config.webcamEnabled && may_produce;
  client.autoConsume = config.autoConsume;
  client.preferredProtocol = config.preferredProtocol;
  client.mode = config.mode;

  // RoomClient::create returns the client paired with the event receiver. The receiver is stored
  // in the Meeting until its event loop starts.
  auto [room_client, events] = RoomClient::create(std::move(client), std::move(api),
                                                  std::move(config.customMicrophoneTrack),
                                                  std::move(config.customVideoTrack));

  auto local = Participant::create_local(std::move(participant_id), std::move(participant_name),
                                         std::string(config.mode.name()), std::move(config.metaData), room_client,
                                         is_agent);
  // PubSub and RealtimeStore each hold a shared reference to the same room client that the meeting
  // and the local participant use.
  auto pubsub = PubSub::create(room_client);
  auto store = RealtimeStore::create(room_client);
  return std::make_shared<Meeting>(std::move(config.meetingId), std::move(room_client), std::move(events),
                                   std::move(local), std::move(pubsub), std::move(store));
}

}  // namespace

std::expected<std::shared_ptr<Meeting>, SdkError> init_meeting_with(MeetingConfig config,
                                                                    std::shared_ptr<media::RtcApi> api) {
  Tracer& tracer = tracer::global();
  // The span is opened before validation, so a rejected configuration is traced as well. The
  // tracer may return no span, which is why the span is optional.
  const std::optional<Span> span =
      tracer.start_span(kSpanName, traced_configuration(config), {}, LogComponent::Meeting, CallLevel::Info);

  // The configuration is only read up to this point; it is moved into assemble only once
  // validation has succeeded.
  auto checked = validate(config);
  std::expected<std::shared_ptr<Meeting>, SdkError> result =
      checked ? std::expected<std::shared_ptr<Meeting>, SdkError>(
                    assemble(std::move(config), std::move(*checked), std::move(api)))
              : std::unexpected(std::move(checked.error()));
  std::optional<std::string> error;
  // The error text is set only on failure; on success finish_with receives nullopt.
  if (!result) error = result.error().display();
  Span::finish_with(tracer, span, error, kSucceeded, kFailed);
  return result;
}

std::expected<std::shared_ptr<Meeting>, SdkError> init_meeting(MeetingConfig config) {
  // The default WebRTC API is used here; init_meeting_with lets a caller supply another
  // media::RtcApi.
  return init_meeting_with(std::move(config), std::make_shared<media::WebRtcApi>());
}

}  // namespace meeting

}  // namespace teleop::sdk
