/*
 * Implements the record readers by pairing each record with a constant field list and a per-field
 * converter. A reader passes its JSON value, the list and a lambda to util::json::visit_record
 * through the local read template. The visitor calls the lambda with the index of the matched
 * entry in the list, and the lambda's switch stores the value into the field at that position
 * using the field:: converters. The first converter error ends the read and becomes the result.
 * EntryResponse goes the other way, and ParticipantPinState folds any error into nothing.
 */
#include "sdk/signalling/records.hpp"

#include <array>
#include <utility>

#include "sdk/signalling/record_fields.hpp"

namespace teleop::sdk {
namespace {

using util::json::FieldKey;
using util::json::VisitSpec;

// Every record shares field::kNull, so a found null is worded the same way in all their errors;
// only PubSubMessage and HlsUrl pass short_array as true.
constexpr util::json::VisitSpec spec(std::string_view name, std::span<const FieldKey> fields, bool short_array = false) {
  return VisitSpec{name, fields, short_array, field::kNull};
}

// Reads `T` by its field list `spec`, with `convert(record, index, value)` per field.
template <class T, class F>
util::json::Read<T> read(nlohmann::json& v, const VisitSpec& s, F&& convert) {
  // T starts value-initialised, so a field the converter is never called for keeps its default: an
  // empty string, false or an absent optional.
  T out{};
  // visit_record hands f as a non-const reference into v, which lets the converters move strings
  // and values out of the document instead of copying them.
  auto r = util::json::visit_record(v, s, [&](std::size_t i, nlohmann::json& f) { return convert(out, i, f); });
  if (!r) return std::unexpected(r.error());
  return out;
}

// Each FieldKey gives a key name, an optional second accepted name and whether the key is
// required, as "enabled"/"newState" and "sender_id"/"senderId" show. An entry's position is the
// index the converter switches on, so reordering a list without reordering its switch stores
// values into the wrong fields. Here only id is required.
constexpr std::array<FieldKey, 6> kPeerData{{{"id", {}, true},
                                             {"displayName"},
                                             {"device"},
                                             {"mode"},
                                             {"metaData"},
                                             {"peerType"}}};
// Every key but appData is required; rtpParameters is still taken through field::value, so a
// present null satisfies it.
constexpr std::array<FieldKey, 6> kConsumerData{{{"id", {}, true},
                                                 {"producerId", {}, true},
                                                 {"kind", {}, true},
                                                 {"rtpParameters", {}, true},
                                                 {"peerId", {}, true},
                                                 {"appData"}}};
// label and protocol are optional texts; sctpStreamParameters, like rtpParameters above, accepts
// any JSON value including null.
constexpr std::array<FieldKey, 7> kDataConsumerData{{{"id", {}, true},
                                                     {"dataProducerId", {}, true},
                                                     {"sctpStreamParameters", {}, true},
                                                     {"label"},
                                                     {"protocol"},
                                                     {"peerId", {}, true},
                                                     {"appData"}}};
// Example: {"peerId":"p1","kind":"audio","newState":true} reads with enabled set to true through
// the second name.
constexpr std::array<FieldKey, 3> kMediaStateData{
    {{"peerId", {}, true}, {"kind", {}, true}, {"enabled", "newState", true}}};
// Neither key is required, so an empty object reads as an ActiveSpeakerData with both fields
// absent.
constexpr std::array<FieldKey, 2> kActiveSpeakerData{{{"peerId"}, {"volume"}}};
constexpr std::array<FieldKey, 4> kTranscriptionTextData{
    {{"text", {}, true}, {"peerId"}, {"participantName"}, {"timestamp"}}};
// No key is required, so an empty object reads with empty topic and message and every optional
// absent.
constexpr std::array<FieldKey, 6> kPubSubMessage{{{"topic"},
                                                  {"message"},
                                                  {"sender_id", "senderId"},
                                                  {"sender_name", "senderName"},
                                                  {"timestamp"},
                                                  {"payload"}}};
// None is required; since field::text refuses null, a present null URL fails the record while a
// missing one leaves an empty string.
constexpr std::array<FieldKey, 3> kHlsUrl{{{"downstreamUrl"}, {"playbackHlsUrl"}, {"livestreamUrl"}}};
constexpr std::array<FieldKey, 2> kPinState{{{"cam"}, {"share"}}};

}  // namespace

// v is taken by value so the converters can move out of this copy; a caller that hands over its
// document with std::move avoids copying it.
util::json::Read<PeerData> PeerData::from_value(nlohmann::json v) {
  return read<PeerData>(v, spec("PeerData", kPeerData), [](PeerData& r, std::size_t i, nlohmann::json& f) {
    switch (i) {
      case 0: return field::text(f, r.id);
      case 1: return field::opt_text(f, r.displayName);
      case 2: return field::opt_value(f, r.device);
      case 3: return field::opt_text(f, r.mode);
      case 4: return field::opt_value(f, r.metaData);
      default: return field::opt_text(f, r.peerType);
    }
  });
}

util::json::Read<ConsumerData> ConsumerData::from_value(nlohmann::json v) {
  return read<ConsumerData>(v, spec("ConsumerData", kConsumerData),
                            [](ConsumerData& r, std::size_t i, nlohmann::json& f) {
                              switch (i) {
                                case 0: return field::text(f, r.id);
                                case 1: return field::text(f, r.producerId);
                                case 2: return field::text(f, r.kind);
                                // field::value keeps whatever JSON it finds, object or not.
                                case 3: return field::value(f, r.rtpParameters);
                                case 4: return field::text(f, r.peerId);
                                default: return field::opt_value(f, r.appData);
                              }
                            });
}

util::json::Read<DataConsumerData> DataConsumerData::from_value(nlohmann::json v) {
  return read<DataConsumerData>(v, spec("DataConsumerData", kDataConsumerData),
                                [](DataConsumerData& r, std::size_t i, nlohmann::json& f) {
                                  switch (i) {
                                    case 0: return field::text(f, r.id);
                                    case 1: return field::text(f, r.dataProducerId);
                                    case 2: return field::value(f, r.sctpStreamParameters);
                                    case 3: return field::opt_text(f, r.label);
                                    case 4: return field::opt_text(f, r.protocol);
                                    case 5: return field::text(f, r.peerId);
                                    default: return field::opt_value(f, r.appData);
                                  }
                                });
}

util::json::Read<MediaStateData> MediaStateData::from_value(nlohmann::json v) {
  return read<MediaStateData>(v, spec("MediaStateData", kMediaStateData),
                              [](MediaStateData& r, std::size_t i, nlohmann::json& f) {
                                switch (i) {
                                  case 0: return field::text(f, r.peerId);
                                  case 1: return field::text(f, r.kind);
                                  // Only a JSON boolean is accepted; 1 or "true" fails the record
                                  // through refuse.
                                  default: return field::boolean(f, r.enabled);
                                }
                              });
}

util::json::Read<ActiveSpeakerData> ActiveSpeakerData::from_value(nlohmann::json v) {
  return read<ActiveSpeakerData>(v, spec("ActiveSpeakerData", kActiveSpeakerData),
                                 [](ActiveSpeakerData& r, std::size_t i, nlohmann::json& f) {
                                   // With two fields an index test replaces the switch: 0 is
                                   // peerId and 1 is volume. opt_f64 accepts any JSON number,
                                   // integer included, as a double.
                                   return i == 0 ? field::opt_text(f, r.peerId) : field::opt_f64(f, r.volume);
                                 });
}

util::json::Read<TranscriptionTextData> TranscriptionTextData::from_value(nlohmann::json v) {
  return read<TranscriptionTextData>(v, spec("TranscriptionTextData", kTranscriptionTextData),
                                     [](TranscriptionTextData& r, std::size_t i, nlohmann::json& f) {
                                       switch (i) {
                                         case 0: return field::text(f, r.text);
                                         case 1: return field::opt_text(f, r.peerId);
                                         case 2: return field::opt_text(f, r.participantName);
                                         // The timestamp goes through
                                         // util::json::opt_i64_from_value, whose handling of null
                                         // and of non-integers decides this field.
                                         default: return field::opt_i64(f, r.timestamp);
                                       }
                                     });
}

util::json::Read<PubSubMessage> PubSubMessage::from_value(nlohmann::json v) {
  return read<PubSubMessage>(v, spec("PubSubMessage", kPubSubMessage, true),
                             [](PubSubMessage& r, std::size_t i, nlohmann::json& f) {
                               switch (i) {
                                 case 0: return field::text(f, r.topic);
                                 case 1: return field::text(f, r.message);
                                 case 2: return field::opt_text(f, r.sender_id);
                                 case 3: return field::opt_text(f, r.sender_name);
                                 // Through timestamp_text, so the field holds text even when the
                                 // JSON gave a number.
                                 case 4: return field::timestamp_text(f, r.timestamp);
                                 default: return field::opt_value(f, r.payload);
                               }
                             });
}

util::json::Read<HlsUrl> HlsUrl::from_value(nlohmann::json v) {
  // All three converters are field::text, so each present value must be a string.
  return read<HlsUrl>(v, spec("HlsUrl", kHlsUrl, true), [](HlsUrl& r, std::size_t i, nlohmann::json& f) {
    switch (i) {
      case 0: return field::text(f, r.downstreamUrl);
      case 1: return field::text(f, r.playbackHlsUrl);
      default: return field::text(f, r.livestreamUrl);
    }
  });
}

// Example: with only allowed set to true, the map holds "sessionId": null and "allowed": true and
// nothing else.
util::json::Map EntryResponse::to_value() const {
  util::json::Map m = util::json::Map::object();
  // The two branches build the Map from a string or from nullptr, so an absent sessionId is
  // written as JSON null rather than left out.
  m["sessionId"] = sessionId ? util::json::Map(*sessionId) : util::json::Map(nullptr);
  m["allowed"] = allowed;
  if (switchingRoomId) m["switchingRoomId"] = *switchingRoomId;
  if (peerId) m["peerId"] = *peerId;
  if (decision) m["decision"] = *decision;
  return m;
}

// An empty input returns nullopt before any reading, and a read error is dropped rather than
// reported.
std::optional<ParticipantPinState> ParticipantPinState::from_value(std::optional<nlohmann::json> v) {
  if (!v) return std::nullopt;
  auto r = read<ParticipantPinState>(*v, spec("ParticipantPinState", kPinState),
                                     [](ParticipantPinState& p, std::size_t i, nlohmann::json& f) {
                                       // The conditional picks a reference to cam or share by
                                       // index; both are lvalues of the same type, so opt_boolean
                                       // writes straight into the chosen member.
                                       return field::opt_boolean(f, i == 0 ? p.cam : p.share);
                                     });
  if (!r) return std::nullopt;
  return *r;
}

}  // namespace teleop::sdk
