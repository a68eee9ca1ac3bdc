#pragma once
// What the room client tells the meeting about the room. Every event goes out
// on the client's room-event broadcast and is shared, not copied, between its
// receivers. The alternatives keep to a namespace of their own: several share
// a name with the signalling record they carry (PubSubMessage).
#include <nlohmann/json.hpp>  // full type: payloads hold JSON values

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "media/rtc/rtc.hpp"
#include "sdk/signalling/records.hpp"
#include "sdk/signalling/sdk_error.hpp"

namespace teleop::sdk {

namespace room_event {

// Payloads that carry a notification's data as received. The tag only keeps
// the types apart.
template <int Tag>
struct JsonPayload {
  nlohmann::json data;
};
// A `status` text of a notification (empty when it has none).
template <int Tag>
struct StatusPayload {
  std::string status;
};
template <int Tag>
struct ProducerPayload {
  std::string producer_id;
  std::string kind;  // "audio" or "video"
};
template <int Tag>
struct ConsumerStatePayload {
  std::string consumer_id;
  std::string peer_id;
  std::string kind;  // as the consumer was announced; a screen share stays "video"
};
template <int Tag>
struct Marker {};

struct ParticipantJoined {
  PeerData peer;
};
struct ParticipantLeft {
  std::string peer_id;
  LeaveReason reason = LeaveReason::Unknown;
};
struct AddConsumer {
  ConsumerData consumer;
  std::shared_ptr<media::RtcRemoteTrack> track;
};
struct RemoveConsumer {
  std::string consumer_id;
  std::string peer_id;  // may be empty
};
using AddProducer = ProducerPayload<4>;
using RemoveProducer = ProducerPayload<5>;
using MeetingJoined = Marker<6>;
using MeetingLeft = Marker<7>;
struct MeetingStateChanged {
  std::string state;
};
struct SpeakerChanged {
  ActiveSpeakerData speaker;
};
struct MediaStateChanged {
  MediaStateData media;
};
struct ConsumerLayersChanged {
  std::string peer_id;
  std::string spatial_quality = "HIGH";
  std::string temporal_quality = "HIGH";
  std::optional<std::uint8_t> spatial_layer = 0;
  std::optional<std::uint8_t> temporal_layer = 0;
};
using RecordingStateChanged = StatusPayload<12>;
using RecordingStarted = JsonPayload<13>;
using RecordingStopped = JsonPayload<14>;
using LivestreamStateChanged = StatusPayload<15>;
using LivestreamStarted = JsonPayload<16>;
using LivestreamStopped = JsonPayload<17>;
using HlsStateChanged = StatusPayload<18>;
using HlsStarted = JsonPayload<19>;
using HlsStopped = JsonPayload<20>;
using HlsPlayableStateChanged = JsonPayload<21>;
using WhiteboardStarted = JsonPayload<22>;
using WhiteboardStopped = JsonPayload<23>;
using TranscriptionStateChanged = StatusPayload<24>;
struct TranscriptionText {
  TranscriptionTextData text;
};
using ChatMessage = JsonPayload<26>;
struct PubSubMessage {
  sdk::PubSubMessage message;
};
// {"messages": the history as given, "topic": the topic}.
using PubSubHistory = JsonPayload<28>;
using RealtimeStoreValueChanged = JsonPayload<29>;
using PinStateChanged = JsonPayload<30>;
using MediaRelayRequestReceived = JsonPayload<31>;
using MediaRelayRequestResponse = JsonPayload<32>;
using MediaRelayStarted = JsonPayload<33>;
using MediaRelayStopped = JsonPayload<34>;
using MediaRelayError = JsonPayload<35>;
using MicRequested = JsonPayload<36>;
using WebcamRequested = JsonPayload<37>;
using EntryRequested = JsonPayload<38>;
struct EntryResponded {
  EntryResponse response;
};
// Never produced by the room client; a meeting still dispatches it.
struct Error {
  std::string message;
  std::optional<std::string> detail;
  std::uint32_t code = 0;
  std::uint32_t sub_code = 0;
};
using DataMessage = JsonPayload<41>;
// One message of a data consumer's channel. The sender's id is shared with
// the channel's callback, so handing a message on allocates nothing for it.
struct DataChannelMessage {
  std::vector<std::uint8_t> payload;
  std::shared_ptr<const std::string> sender;
  std::string reliability;  // "RELIABLE" or "UNRELIABLE"
  std::uint64_t arrival_ms = 0;  // since the Unix epoch; 0 for a clock before it
  bool is_binary = false;

  const std::string& sender_id() const {
    static const std::string kNone;
    return sender ? *sender : kNone;
  }
};
using ConsumerPaused = ConsumerStatePayload<43>;
using ConsumerResumed = ConsumerStatePayload<44>;
using SwitchRoom = JsonPayload<45>;
using AgentStateChanged = JsonPayload<46>;
using AgentTranscript = JsonPayload<47>;
using AgentMetrics = JsonPayload<48>;
using CharacterJoined = JsonPayload<49>;
using CharacterLeft = JsonPayload<50>;
using CharacterMessage = JsonPayload<51>;
using CharacterStateChanged = JsonPayload<52>;
// Figures of the two transports; a missing transport contributes zeros.
struct TransportStats {
  std::optional<std::uint32_t> rtt_ms;
  std::uint64_t audio_bytes_sent = 0;
  std::uint64_t audio_bytes_received = 0;
  std::uint64_t video_bytes_sent = 0;
  std::uint64_t video_bytes_received = 0;
  std::uint64_t packets_lost = 0;
  std::uint32_t outgoing_kbps = 0;
  std::uint32_t incoming_kbps = 0;
  float fraction_lost = 0;
  // False when no statistics of the send side were read this cycle (a failed
  // query, no send transport): packets_lost and fraction_lost then say
  // nothing, and the last known loss still stands.
  bool loss_measured = true;
};

}  // namespace room_event

// The tag of an event is its index; peers of this code (the meeting, tests)
// rely on the order, so a new alternative goes at the end.
using RoomEvent = std::variant<
    room_event::ParticipantJoined, room_event::ParticipantLeft, room_event::AddConsumer, room_event::RemoveConsumer,
    room_event::AddProducer, room_event::RemoveProducer, room_event::MeetingJoined, room_event::MeetingLeft,
    room_event::MeetingStateChanged, room_event::SpeakerChanged, room_event::MediaStateChanged,
    room_event::ConsumerLayersChanged, room_event::RecordingStateChanged, room_event::RecordingStarted,
    room_event::RecordingStopped, room_event::LivestreamStateChanged, room_event::LivestreamStarted,
    room_event::LivestreamStopped, room_event::HlsStateChanged, room_event::HlsStarted, room_event::HlsStopped,
    room_event::HlsPlayableStateChanged, room_event::WhiteboardStarted, room_event::WhiteboardStopped,
    room_event::TranscriptionStateChanged, room_event::TranscriptionText, room_event::ChatMessage,
    room_event::PubSubMessage, room_event::PubSubHistory, room_event::RealtimeStoreValueChanged,
    room_event::PinStateChanged, room_event::MediaRelayRequestReceived, room_event::MediaRelayRequestResponse,
    room_event::MediaRelayStarted, room_event::MediaRelayStopped, room_event::MediaRelayError,
    room_event::MicRequested, room_event::WebcamRequested, room_event::EntryRequested, room_event::EntryResponded,
    room_event::Error, room_event::DataMessage, room_event::DataChannelMessage, room_event::ConsumerPaused,
    room_event::ConsumerResumed, room_event::SwitchRoom, room_event::AgentStateChanged, room_event::AgentTranscript,
    room_event::AgentMetrics, room_event::CharacterJoined, room_event::CharacterLeft, room_event::CharacterMessage,
    room_event::CharacterStateChanged, room_event::TransportStats>;

inline constexpr std::size_t kRoomEventKinds = 54;
static_assert(std::variant_size_v<RoomEvent> == kRoomEventKinds);

// The room-event broadcast's slots.
inline constexpr std::size_t kRoomEventSlots = 256;

}  // namespace teleop::sdk
