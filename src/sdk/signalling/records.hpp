#pragma once
// The records the room client reads out of signalling: who joined, which
// consumer and data consumer the server opened, media and speaker changes,
// transcription, publish/subscribe messages and HLS addresses; and the entry
// answer and pin state the meeting hands on.
//
// Every reader takes the JSON value the caller already parsed (and hands
// over), and returns the record or one line of error text. One rule set for
// all: an object's keys are visited in byte order and converted at once,
// unknown keys are skipped, null leaves an optional field absent; missing
// required keys are reported afterwards in declared order; a record may also
// be an array of its fields in declared order. Errors name a found null
// "unit value".
#include <nlohmann/json.hpp>  // full type: records hold their fields by value

#include <cstdint>
#include <optional>
#include <string>

#include "util/json_read.hpp"
#include "util/json_write.hpp"

namespace teleop::sdk {

// A peer as signalling describes it.
struct PeerData {
  std::string id;
  std::optional<std::string> displayName;
  std::optional<nlohmann::json> device;
  std::optional<std::string> mode;  // a participant mode name
  std::optional<nlohmann::json> metaData;
  std::optional<std::string> peerType;  // exactly "agent" marks an agent

  static util::json::Read<PeerData> from_value(nlohmann::json v);
  friend bool operator==(const PeerData&, const PeerData&) = default;
};

// A consumer the server created for this client.
struct ConsumerData {
  std::string id;
  std::string producerId;
  std::string kind;  // "audio" or "video"; not checked
  nlohmann::json rtpParameters;  // required, but null is a value
  std::string peerId;
  std::optional<nlohmann::json> appData;

  static util::json::Read<ConsumerData> from_value(nlohmann::json v);
  friend bool operator==(const ConsumerData&, const ConsumerData&) = default;
};

// A data consumer the server created for this client.
struct DataConsumerData {
  std::string id;
  std::string dataProducerId;
  nlohmann::json sctpStreamParameters;  // required, but null is a value
  std::optional<std::string> label;
  std::optional<std::string> protocol;
  std::string peerId;
  std::optional<nlohmann::json> appData;

  static util::json::Read<DataConsumerData> from_value(nlohmann::json v);
  friend bool operator==(const DataConsumerData&, const DataConsumerData&) = default;
};

// A peer's microphone or camera switched on or off. `enabled` is also
// accepted as "newState".
struct MediaStateData {
  std::string peerId;
  std::string kind;
  bool enabled = false;

  static util::json::Read<MediaStateData> from_value(nlohmann::json v);
  friend bool operator==(const MediaStateData&, const MediaStateData&) = default;
};

struct ActiveSpeakerData {
  std::optional<std::string> peerId;
  std::optional<double> volume;

  static util::json::Read<ActiveSpeakerData> from_value(nlohmann::json v);
  friend bool operator==(const ActiveSpeakerData&, const ActiveSpeakerData&) = default;
};

struct TranscriptionTextData {
  std::string text;
  std::optional<std::string> peerId;
  std::optional<std::string> participantName;
  std::optional<std::int64_t> timestamp;

  static util::json::Read<TranscriptionTextData> from_value(nlohmann::json v);
  friend bool operator==(const TranscriptionTextData&, const TranscriptionTextData&) = default;
};

// A message received on a publish/subscribe topic. Nothing is required:
// `topic` and `message` are empty when absent (but a null is refused);
// "senderId" and "senderName" are accepted for the two sender fields; an
// integer time stamp is kept as its decimal text.
struct PubSubMessage {
  std::string topic;
  std::string message;
  std::optional<std::string> sender_id;
  std::optional<std::string> sender_name;
  std::optional<std::string> timestamp;
  std::optional<nlohmann::json> payload;

  static util::json::Read<PubSubMessage> from_value(nlohmann::json v);
  friend bool operator==(const PubSubMessage&, const PubSubMessage&) = default;
};

// The addresses of an HLS stream; each is empty when absent.
struct HlsUrl {
  std::string downstreamUrl;
  std::string playbackHlsUrl;
  std::string livestreamUrl;

  static util::json::Read<HlsUrl> from_value(nlohmann::json v);
  friend bool operator==(const HlsUrl&, const HlsUrl&) = default;
};

// The answer to an entry request, as the meeting hands it to its listeners.
struct EntryResponse {
  std::optional<std::string> sessionId;
  bool allowed = false;
  std::optional<std::string> switchingRoomId;
  std::optional<std::string> peerId;
  std::optional<std::string> decision;

  // `sessionId` always (null when absent) and `allowed`; the other three only
  // when present.
  util::json::Map to_value() const;
  friend bool operator==(const EntryResponse&, const EntryResponse&) = default;
};

// Which of a participant's streams are pinned; absent is not false.
struct ParticipantPinState {
  std::optional<bool> cam;
  std::optional<bool> share;

  // None when there is no value or it does not read: an object whose "cam"
  // and "share" are each missing, null or a boolean, or an array of exactly
  // those two.
  static std::optional<ParticipantPinState> from_value(std::optional<nlohmann::json> v);
  friend bool operator==(const ParticipantPinState&, const ParticipantPinState&) = default;
};

}  // namespace teleop::sdk
