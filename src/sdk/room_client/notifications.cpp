// The room client's handler of the server's notifications: one function per
// case or group of cases. Notification data is read leniently and never
// trusted for shape: a member of the wrong type takes its default, only a
// whole record can fail to read, and no case throws on what it is sent.
// Locks are taken one at a time and released before a channel closes or a
// cascade's events go out.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sdk/room_client/media.hpp"
#include "sdk/room_client/message_loop.hpp"
#include "sdk/room_client/room_client.hpp"
#include "sdk/signalling/json_helpers.hpp"
#include "sdk/signalling/sdk_error.hpp"
#include "sdk/tracer/tracer.hpp"
#include "sdk/vocabulary/vocabulary.hpp"
#include "util/json_write.hpp"
#include "util/log.hpp"

namespace teleop::sdk::message_loop {

namespace {

using json = nlohmann::json;
using SpanTable = util::NamedMutex<std::unordered_map<std::string, Span>>;

// Log target for the data-consumer removal in peer_closed, so that message is logged under the
// services target rather than kLogTarget.
constexpr std::string_view kServicesTarget = "tarnwick::room_client::services";

// ---- reading the data

std::string text_field(const json& data, std::string_view key) {
  // A missing key and a non-string value both give an empty string, so callers cannot tell an
  // absent member from one sent as "". For example, "peerId": 42 reads as "".
  const json* v = json_member(data, key);
  return v != nullptr && v->is_string() ? v->get_ref<const std::string&>() : std::string();
}

// Unlike text_field, this keeps absence apart from emptiness: a missing or non-string member is
// nullopt, while an empty string stays an engaged "".
std::optional<std::string> optional_text_field(const json& data, std::string_view key) {
  const json* v = json_member(data, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get_ref<const std::string&>();
}

// json_member may return null for a missing key, and that null goes straight to
// json_unsigned_or_zero.
std::uint64_t unsigned_field(const json& data, std::string_view key) {
  return json_unsigned_or_zero(json_member(data, key));
}

// ASCII letters only: a status or a decision keeps its other bytes as sent.
std::string ascii_upper(std::string text) {
  // Only bytes 'a' to 'z' are shifted. For example, "hls_started" becomes "HLS_STARTED", and bytes
  // of a UTF-8 sequence are never touched.
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  // The four-iterator std::equal returns false on any length difference, so "allow" does not match
  // "allowed". Only 'A' to 'Z' are folded, so "ALLOWED" matches but non-ASCII case variants do
  // not.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

AttributeValue number(std::uint64_t v) {
  // Attribute integers are signed, so larger values are clamped rather than cast. For example,
  // 2^64−1 becomes 9223372036854775807 instead of wrapping to −1.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return AttributeValue::Int(static_cast<std::int64_t>(std::min(v, kMax)));
}

// ---- the span tables: a broken mutex is a table without entries

std::optional<Span> copy_span(SpanTable& table, const std::string& key) {
  // When the lock fails, this answers as if the key were absent. A found span is copied and stays
  // in the table for later lookups.
  auto g = table.lock();
  if (!g) return std::nullopt;
  const auto found = (*g)->find(key);
  if (found == (*g)->end()) return std::nullopt;
  return found->second;
}

// Removes and returns the entry, so a second take for the same key finds nothing.
std::optional<Span> take_span(SpanTable& table, const std::string& key) {
  auto g = table.lock();
  if (!g) return std::nullopt;
  // extract moves the node out of the map, so the span is moved, not copied, into the result.
  auto node = (*g)->extract(key);
  if (!node) return std::nullopt;
  return std::move(node.mapped());
}

// insert_or_assign replaces any span already stored under the key, so a peer announced twice keeps
// only the latest span. When the lock fails, the span is dropped without notice.
void store_span(SpanTable& table, const std::string& key, const Span& span) {
  auto g = table.lock();
  if (g) (*g)->insert_or_assign(key, span);
}

// ---- participants

void new_peer(RoomClient& client, const json& data) {
  // A record that fails to read is dropped here, with no trace and no ParticipantJoined.
  auto read = PeerData::from_value(data);
  if (!read) return;
  PeerData peer = std::move(*read);
  // A peer without a display name is traced as "Participant '' joined the room".
  const std::string name = peer.displayName.value_or("");
  Attributes attributes;
  attributes.emplace("peer.id", AttributeValue::Text(peer.id));
  attributes.emplace("peer.displayName", AttributeValue::Text(name));
  // The whole notification, not just the parsed record, is attached as JSON.
  attributes.emplace("peerData", AttributeValue::Json(util::json::dump(data)));
  Tracer& tracer = tracer::global();
  // The span is stored under the peer id even though it ends at once. peer_closed takes it and
  // consumer_closed copies it, so their logs are parented to this peer's join.
  const Span span = tracer.start_span(fmt::format("Participant '{}' joined the room", name), std::move(attributes), {},
                                      LogComponent::Participant, CallLevel::Info);
  store_span(client.participant_spans, peer.id, span);
  tracer.log("Emitting PARTICIPANT_JOINED event", std::nullopt, span, LogComponent::Participant, CallLevel::Info);
  tracer.end_span(span, span.level, std::nullopt, true, "Participant joined");
  // The event goes out only after the span has been stored and ended, so a handler reacting to it
  // can already find the participant span.
  client.emit_event(room_event::ParticipantJoined{std::move(peer)});
}

rt::Task<void> peer_closed(std::shared_ptr<RoomClient> client, const json& data) {
  // A missing or non-string peerId reads as "".
  const std::string peer_id = text_field(data, "peerId");

  std::vector<std::string> consumer_ids;
  {
    // Only ids are collected under the read lock; null table entries are skipped. The removal
    // itself needs the write lock taken below.
    auto reading = client->consumers.read();
    auto table = co_await std::move(reading);
    for (const auto& [id, consumer] : *table) {
      if (consumer && consumer->peer_id == peer_id) consumer_ids.push_back(id);
    }
  }
  if (!consumer_ids.empty()) {
    util::log::debug(kLogTarget, "peerClosed: cascading removal of {} consumer(s) for peer {}", consumer_ids.size(),
                     peer_id);
    std::vector<std::shared_ptr<Consumer>> removed;  // released after the lock
    {
      auto writing = client->consumers.write();
      auto table = co_await std::move(writing);
      for (const auto& id : consumer_ids) {
        // extract returns an empty node for an id that another task removed between the two locks,
        // so such ids are skipped without error.
        if (auto node = table->extract(id)) removed.push_back(std::move(node.mapped()));
      }
    }
    // Events go out after the write lock is released, one for each id collected under the read
    // lock.
    for (const auto& id : consumer_ids) client->emit_event(room_event::RemoveConsumer{id, peer_id});
  }

  std::vector<std::shared_ptr<DataConsumer>> removed_data;
  {
    // The data-consumer table is filtered in a single pass under its write lock. erase returns the
    // next iterator, which keeps the loop valid while removing.
    auto writing = client->data_consumers.write();
    auto table = co_await std::move(writing);
    for (auto it = table->begin(); it != table->end();) {
      if (it->second && it->second->peerId == peer_id) {
        // The shared_ptr is moved out before erase, so the consumer outlives its table entry until
        // its channel is closed below.
        removed_data.push_back(std::move(it->second));
        it = table->erase(it);
      } else {
        ++it;
      }
    }
  }
  // Channels are closed only after the table lock is released, one at a time and in table order. A
  // consumer without a channel is skipped, and each close's result is discarded.
  for (const auto& consumer : removed_data) {
    if (!consumer->channel) continue;
    auto closing = consumer->channel->close();
    (void)co_await std::move(closing);
  }
  if (!removed_data.empty()) {
    util::log::debug(kServicesTarget, "[datachannel] removed {} data consumer(s) for peer {}", removed_data.size(),
                     peer_id);
  }

  // json_member may return null, so leave_reason_from receives whatever pointer it gives for a
  // missing "reason".
  const LeaveReason reason = leave_reason_from(json_member(data, "reason"));
  const std::string reason_name(name(reason));
  // The participant span is taken, not copied, so later lookups for this peer find nothing. With
  // no stored span, both logs below go out without a parent.
  const std::optional<Span> span = take_span(client->participant_spans, peer_id);
  Tracer& tracer = tracer::global();
  Attributes left;
  // The reason's code is logged through number(), which clamps it into the signed attribute range.
  left.emplace("leaveReasonCode", number(code(reason)));
  left.emplace("leaveReason", AttributeValue::Text(reason_name));
  tracer.log("Emitting PARTICIPANT_LEFT Event", std::move(left), span, LogComponent::Participant, CallLevel::Info);
  Attributes removing;
  removing.emplace("peerId", AttributeValue::Text(peer_id));
  removing.emplace("leaveReason", AttributeValue::Text(reason_name));
  tracer.log(fmt::format("Removing peer {}", peer_id), std::move(removing), span, LogComponent::Meeting,
             CallLevel::Info);
  // ParticipantLeft is the last step, after the consumer removals, channel closes and traces
  // above.
  client->emit_event(room_event::ParticipantLeft{peer_id, reason});
}

// A record that fails to read is dropped silently; the same holds for media_state_changed and
// transcription_text.
void active_speaker(RoomClient& client, const json& data) {
  auto read = ActiveSpeakerData::from_value(data);
  if (read) client.emit_event(room_event::SpeakerChanged{std::move(*read)});
}

void media_state_changed(RoomClient& client, const json& data) {
  auto read = MediaStateData::from_value(data);
  if (read) client.emit_event(room_event::MediaStateChanged{std::move(*read)});
}

void pin_state_changed(RoomClient& client, const json& data) {
  const json* state = json_member(data, "state");
  Attributes attributes;
  // A missing "state" is traced as the text "{}". Any present value, of any type, is dumped as
  // sent.
  attributes.emplace("state", AttributeValue::Json(state != nullptr ? util::json::dump(*state) : std::string("{}")));
  attributes.emplace("peerId", AttributeValue::Text(text_field(data, "peerId")));
  attributes.emplace("pinnedBy", AttributeValue::Text(text_field(data, "pinnedBy")));
  tracer::global().log("Emitting PIN_STATE_CHANGED Event", std::move(attributes), {}, LogComponent::Meeting,
                       CallLevel::Info);
  // The event carries the whole notification data, not just its "state" member.
  client.emit_event(room_event::PinStateChanged{data});
}

void producer_score(const json& data) {
  // Returning early avoids dumping both members to text when debug logging is off.
  if (!util::log::enabled(kLogTarget, util::log::Level::Debug)) return;
  const json* id = json_member(data, "producerId");
  const json* score = json_member(data, "score");
  // A missing id or score is logged as the word null.
  util::log::debug(kLogTarget, "Producer score: id={} score={}", id != nullptr ? util::json::dump(*id) : "null",
                   score != nullptr ? util::json::dump(*score) : "null");
}

// ---- room states

template <class Event>
void status_changed(RoomClient& client, const json& data, std::string_view prefix, bool trace_empty) {
  // A missing or non-string status reads as "" and is still emitted in the event.
  std::string status = text_field(data, "status");
  // With trace_empty false, an empty status skips the trace, but the event still goes out. For
  // example, a meeting status of "" emits MeetingStateChanged{""} with no log line.
  if (trace_empty || !status.empty()) {
    // For example, prefix "HLS State: " with status "hls_started" traces "HLS State: HLS_STARTED".
    // The event keeps the status in its original case.
    tracer::global().log(fmt::format("{}{}", prefix, ascii_upper(status)), std::nullopt, {}, LogComponent::Meeting,
                         CallLevel::Info);
  }
  client.emit_event(Event{std::move(status)});
}

void hls_playable_state_changed(RoomClient& client, const json& data) {
  // The trace is written only when json_lenient_bool yields true; a nullopt result counts as
  // false. The event is emitted in every case.
  if (json_lenient_bool(json_member(data, "isPlayable")).value_or(false)) {
    Attributes attributes;
    attributes.emplace("eventPayload", AttributeValue::Json(util::json::dump(data)));
    tracer::global().log("HLS State: HLS_PLAYABLE", std::move(attributes), {}, LogComponent::Meeting,
                         CallLevel::Info);
  }
  client.emit_event(room_event::HlsPlayableStateChanged{data});
}

void transcription_text(RoomClient& client, const json& data) {
  auto read = TranscriptionTextData::from_value(data);
  if (read) client.emit_event(room_event::TranscriptionText{std::move(*read)});
}

void whiteboard_started(RoomClient& client, const json& data) {
  // attributes stays nullopt when "url" is missing or not a string, so the log carries no
  // attribute set at all rather than an empty one.
  std::optional<Attributes> attributes;
  if (auto url = optional_text_field(data, "url")) {
    attributes.emplace();
    attributes->emplace("url", AttributeValue::Text(std::move(*url)));
  }
  tracer::global().log("Emitting WHITEBOARD_STARTED Event", std::move(attributes), {}, LogComponent::Meeting,
                       CallLevel::Info);
  client.emit_event(room_event::WhiteboardStarted{data});
}

void whiteboard_stopped(RoomClient& client, const json& data) {
  tracer::global().log("Emitting WHITEBOARD_STOPPED Event", std::nullopt, {}, LogComponent::Meeting, CallLevel::Info);
  client.emit_event(room_event::WhiteboardStopped{data});
}

template <class Event>
void pass_through(RoomClient& client, const json& data) {
  // The notification data is forwarded whole and unread, so these events accept data of any shape.
  client.emit_event(Event{data});
}

// ---- messages and entry

// A control message that does not read as a record still reaches the
// meeting, as a chat message with the data as sent.
void pubsub_message(RoomClient& client, const json& data) {
  auto read = PubSubMessage::from_value(data);
  if (read) {
    client.emit_event(room_event::PubSubMessage{std::move(*read)});
    return;
  }
  // The read error and the raw data are logged at warn level before the fallback event.
  util::log::warn(kLogTarget, "Failed to deserialize PubSubMessage: {} — raw data: {}", read.error().message,
                  util::json::dump(data));
  client.emit_event(room_event::ChatMessage{data});
}

rt::Task<void> entry_responded(std::shared_ptr<RoomClient> client, const json& data) {
  // The slot below is overwritten even when sessionId is absent, so a response without one clears
  // an earlier session id.
  std::optional<std::string> session_id = optional_text_field(data, "sessionId");
  {
    auto locking = client->session_id.lock();
    auto slot = co_await std::move(locking);
    *slot = session_id;
  }
  Tracer& tracer = tracer::global();
  // The tracer's session id is changed only when one was sent.
  if (session_id) tracer.set_session_id(session_id);

  std::optional<std::string> switching_room_id = optional_text_field(data, "switchingRoomId");
  const json* id = json_member(data, "id");
  std::optional<std::string> peer =
      id != nullptr && id->is_string() ? optional_text_field(data, "id") : optional_text_field(data, "peerId");
  std::optional<std::string> decision = optional_text_field(data, "decision");
  const json* allowed_member = json_member(data, "allowed");
  // Only an explicit boolean false denies. An absent member or a non-boolean one, such as
  // "allowed": "no", counts as allowed.
  const bool allowed = allowed_member == nullptr || !allowed_member->is_boolean() || allowed_member->get<bool>();

  std::optional<Span> entry;
  {
    auto locking = client->entry_span.lock();
    auto slot = co_await std::move(locking);
    // exchange empties the slot, so a second entry response finds no entry span and cannot end it
    // twice.
    entry = std::exchange(*slot, std::nullopt);
  }
  std::optional<Span> join;
  {
    auto locking = client->join_span.lock();
    auto slot = co_await std::move(locking);
    // The join span is copied and left in its slot for other users.
    join = *slot;
  }
  // The entry span is preferred as the parent; the join span is used only when no entry span was
  // pending.
  const std::optional<Span>& parent = entry ? entry : join;

  // An explicit decision wins over "allowed". For example, decision "DENIED" with allowed true
  // gives "DENIED", while no decision with allowed false gives "denied".
  const std::string decision_text = decision ? *decision : std::string(allowed ? "allowed" : "denied");
  // Matching ignores ASCII case, so "ALLOWED" or "Allowed" counts as accepted and any other text
  // counts as denied.
  const bool accepted = ascii_equal_ignoring_case(decision_text, "allowed");

  Attributes attributes;
  if (peer) attributes.emplace("peer.id", AttributeValue::Text(*peer));
  if (session_id) attributes.emplace("sessionId", AttributeValue::Text(*session_id));
  attributes.emplace("entry.decision", AttributeValue::Text(decision_text));
  attributes.emplace("switching_room", AttributeValue::Text(switching_room_id.value_or("N/A")));
  const Span span = tracer.start_span(fmt::format("Entry response: {}", ascii_upper(decision_text)),
                                      std::move(attributes), parent, LogComponent::Meeting, CallLevel::Info);
  const std::string_view closing = accepted ? "Entry Responded" : "Entry denied";
  // The span's success flag and closing text both follow the decision, not the "allowed" member.
  tracer.end_span(span, span.level, std::nullopt, accepted, closing);
  // The pending entry span is closed with the same outcome as the response span.
  if (entry) tracer.end_span(entry, entry->level, std::nullopt, accepted, closing);
  // The ENTRY_RESPONDED log is written only when both a peer and an explicit decision were sent,
  // though the event below is always emitted.
  if (peer && decision) {
    Attributes emitting;
    emitting.emplace("peerId", AttributeValue::Text(*peer));
    emitting.emplace("decision", AttributeValue::Text(*decision));
    tracer.log("Emitting ENTRY_RESPONDED Event", std::move(emitting), parent, LogComponent::Meeting, CallLevel::Info);
  }
  // The response keeps the decision as sent (possibly nullopt), while "allowed" carries the
  // derived default.
  EntryResponse response;
  response.sessionId = std::move(session_id);
  response.allowed = allowed;
  response.switchingRoomId = std::move(switching_room_id);
  response.peerId = std::move(peer);
  response.decision = std::move(decision);
  client->emit_event(room_event::EntryResponded{std::move(response)});
}

// ---- streams

rt::Task<void> consumer_closed(std::shared_ptr<RoomClient> client, const json& data) {
  const std::string consumer_id = text_field(data, "consumerId");
  std::string peer_id = text_field(data, "peerId");
  // The label stays "video" when the consumer is not in the table.
  std::string label = "video";
  std::optional<std::string> app_peer;
  {
    auto reading = client->consumers.read();
    auto table = co_await std::move(reading);
    const auto found = table->find(consumer_id);
    if (found != table->end() && found->second) {
      const Consumer& consumer = *found->second;
      const json* app_data = consumer.app_data ? &*consumer.app_data : nullptr;
      // The label comes from the consumer's kind and, when present, its app data.
      label = stream_kind_label(consumer.kind, app_data);
      if (app_data != nullptr) {
        auto text = optional_text_field(*app_data, "peerId");
        // An empty peerId in the app data is ignored, so it cannot replace the notification's
        // value with another empty one.
        if (text && !text->empty()) app_peer = std::move(text);
      }
    }
  }
  // The notification's peerId wins; the consumer's app-data peerId fills in only when the
  // notification sent none.
  if (peer_id.empty() && app_peer) peer_id = std::move(*app_peer);
  (void)take_span(client->stream_spans, consumer_id);
  // The participant span is copied, not taken, so it stays available for the peer's other streams
  // and for peer_closed.
  const std::optional<Span> participant = copy_span(client->participant_spans, peer_id);

  Tracer& tracer = tracer::global();
  Attributes opening;
  opening.emplace("peerId", AttributeValue::Text(peer_id));
  opening.emplace("consumerId", AttributeValue::Text(consumer_id));
  // When no participant span is stored, the closing span starts with no parent.
  const Span span = tracer.start_span(fmt::format("Closing participant's {} stream", label), opening, participant,
                                      LogComponent::Participant, CallLevel::Info);
  // The log attributes are a copy of the span's, plus the kind.
  Attributes ended = opening;
  ended.emplace("kind", AttributeValue::Text(label));
  tracer.log("Stream: Ended", ended, span, LogComponent::Participant, CallLevel::Info);
  tracer.log("Emitting STREAM_DISABLE Event", std::move(ended), span, LogComponent::Media, CallLevel::Info);
  tracer.end_span(span, span.level, std::nullopt, true, "Participant's stream disabled successfully");

  std::shared_ptr<Consumer> removed;  // released after the lock
  {
    auto writing = client->consumers.write();
    auto table = co_await std::move(writing);
    // The consumer is removed only after the traces. An id that is already gone leaves removed
    // null.
    if (auto node = table->extract(consumer_id)) removed = std::move(node.mapped());
  }
  // RemoveConsumer is emitted whether or not the consumer was found in either lookup.
  client->emit_event(room_event::RemoveConsumer{consumer_id, std::move(peer_id)});
}

// Pause and resume change nothing in the client; the event goes out while
// the read lock is held, so a concurrent close cannot slip in between the
// lookup and the event.
template <class Event>
rt::Task<void> consumer_state(std::shared_ptr<RoomClient> client, const json& data, std::string_view word) {
  // A missing consumerId reads as "" and is looked up like any other id.
  const std::string consumer_id = text_field(data, "consumerId");
  util::log::debug(kLogTarget, "Consumer {}: {}", word, consumer_id);
  auto reading = client->consumers.read();
  auto table = co_await std::move(reading);
  const auto found = table->find(consumer_id);
  // An unknown id ends the handler after the debug line, with no trace and no event.
  if (found == table->end() || !found->second) co_return;
  const Consumer& consumer = *found->second;
  const std::string label =
      stream_kind_label(consumer.kind, consumer.app_data ? &*consumer.app_data : nullptr);
  // The stream span is copied, so both pause and resume can use it as parent.
  const std::optional<Span> stream = copy_span(client->stream_spans, consumer_id);
  Attributes attributes;
  attributes.emplace("peerId", AttributeValue::Text(consumer.peer_id));
  attributes.emplace("kind", AttributeValue::Text(label));
  // Any word other than "paused" is traced as a resume.
  const std::string message = word == "paused" ? "Stream: Paused" : "Stream: Resumed";
  tracer::global().log(message, std::move(attributes), stream, LogComponent::Media, CallLevel::Info);
  client->emit_event(Event{consumer_id, consumer.peer_id, consumer.kind});
}

rt::Task<void> consumer_layers_changed(std::shared_ptr<RoomClient> client, const json& data) {
  const auto consumer_id = optional_text_field(data, "consumerId");
  // Without a string consumerId the notification is ignored.
  if (!consumer_id) co_return;
  auto reading = client->consumers.read();
  auto table = co_await std::move(reading);
  const auto found = table->find(*consumer_id);
  if (found == table->end() || !found->second) co_return;
  const Consumer& consumer = *found->second;
  // Both layers are read through unsigned_field, so a member that is absent or of another type
  // gives that function's result.
  const std::uint64_t spatial = unsigned_field(data, "spatialLayer");
  const std::uint64_t temporal = unsigned_field(data, "temporalLayer");
  Attributes attributes;
  attributes.emplace("consumerId", AttributeValue::Text(*consumer_id));
  attributes.emplace("spatialLayer", number(spatial));
  attributes.emplace("temporalLayer", number(temporal));
  // The log has no parent span and is written at Trace level.
  tracer::global().log(fmt::format("Consumer layers changed for peerId: {}", consumer.peer_id), std::move(attributes),
                       {}, LogComponent::Meeting, CallLevel::Trace);
  room_event::ConsumerLayersChanged changed;
  changed.peer_id = consumer.peer_id;
  // Only the low 8 bits are kept, so 257 becomes 1 and 300 becomes 44, while the trace above shows
  // the full value.
  changed.spatial_layer = static_cast<std::uint8_t>(spatial & 0xFFu);
  changed.temporal_layer = static_cast<std::uint8_t>(temporal & 0xFFu);
  client->emit_event(std::move(changed));
}

void unhandled(RemoteEvent kind) {
  // Logged at debug level only, so a recognised kind without a handler leaves no other trace.
  util::log::debug(kLogTarget, "RemoteEvent::{} recognised but unhandled on notification path", kind.display_name());
}

}  // namespace

rt::Task<void> handle_notification(std::shared_ptr<RoomClient> client, ProtoNotification notification,
                                   std::shared_ptr<SignalingClient> signaling) {
  (void)signaling;
  const std::string& method = notification.method;
  const json& data = notification.data;
  // The data is dumped only when debug logging is enabled, to avoid that cost otherwise.
  if (util::log::enabled(kLogTarget, util::log::Level::Debug)) {
    util::log::debug(kLogTarget, "← notification method={} data={}", method, util::json::dump(data));
  }
  // A method that maps to no RemoteEvent is logged and ignored.
  const auto kind = RemoteEvent::from_method(method);
  if (!kind) {
    util::log::debug(kLogTarget, "Unhandled notification: {}", method);
    co_return;
  }
  // Synchronous handlers get a reference; the coroutine handlers get the shared_ptr, which keeps
  // the client alive across their awaits.
  RoomClient& room = *client;
  namespace ev = room_event;
  switch (kind->kind()) {
    case RemoteEvent::NewPeer: new_peer(room, data); break;
    case RemoteEvent::PeerClosed: {
      // Each coroutine handler is awaited before this returns, so its table changes and events
      // finish before the next notification is handled.
      auto closing = peer_closed(client, data);
      co_await std::move(closing);
      break;
    }
    case RemoteEvent::ActiveSpeaker: active_speaker(room, data); break;
    case RemoteEvent::ParticipantMediaStateChanged: media_state_changed(room, data); break;
    case RemoteEvent::PinStateChanged: pin_state_changed(room, data); break;
    // A producer score only reaches the debug log; no event is emitted.
    case RemoteEvent::ProducerScore: producer_score(data); break;

    case RemoteEvent::ConsumerClosed: {
      auto closing = consumer_closed(client, data);
      co_await std::move(closing);
      break;
    }
    case RemoteEvent::ConsumerPaused: {
      auto pausing = consumer_state<ev::ConsumerPaused>(client, data, "paused");
      co_await std::move(pausing);
      break;
    }
    case RemoteEvent::ConsumerResumed: {
      auto resuming = consumer_state<ev::ConsumerResumed>(client, data, "resumed");
      co_await std::move(resuming);
      break;
    }
    case RemoteEvent::ConsumerLayersChanged: {
      auto changing = consumer_layers_changed(client, data);
      co_await std::move(changing);
      break;
    }

    case RemoteEvent::RecordingStateChanged:
      // Recording, livestream, HLS and transcription states are traced even when empty; only the
      // meeting state skips an empty status.
      status_changed<ev::RecordingStateChanged>(room, data, "Recording State: ", true);
      break;
    case RemoteEvent::LivestreamStateChanged:
      status_changed<ev::LivestreamStateChanged>(room, data, "LiveStream State: ", true);
      break;
    case RemoteEvent::HlsStateChanged: status_changed<ev::HlsStateChanged>(room, data, "HLS State: ", true); break;
    case RemoteEvent::TranscriptionStateChanged:
      status_changed<ev::TranscriptionStateChanged>(room, data, "Transcription State: ", true);
      break;
    case RemoteEvent::MeetingStateChanged:
      status_changed<ev::MeetingStateChanged>(room, data, "Meeting State: ", false);
      break;
    case RemoteEvent::HlsPlayableStateChanged: hls_playable_state_changed(room, data); break;
    case RemoteEvent::TranscriptionText: transcription_text(room, data); break;
    case RemoteEvent::WhiteboardStarted: whiteboard_started(room, data); break;
    case RemoteEvent::WhiteboardStopped: whiteboard_stopped(room, data); break;
    case RemoteEvent::RecordingStarted: pass_through<ev::RecordingStarted>(room, data); break;
    case RemoteEvent::RecordingStopped: pass_through<ev::RecordingStopped>(room, data); break;
    case RemoteEvent::LivestreamStarted: pass_through<ev::LivestreamStarted>(room, data); break;
    case RemoteEvent::LivestreamStopped: pass_through<ev::LivestreamStopped>(room, data); break;
    case RemoteEvent::HlsStarted: pass_through<ev::HlsStarted>(room, data); break;
    case RemoteEvent::HlsStopped: pass_through<ev::HlsStopped>(room, data); break;
    case RemoteEvent::SwitchRoom: pass_through<ev::SwitchRoom>(room, data); break;

    case RemoteEvent::PubsubMessage: pubsub_message(room, data); break;
    case RemoteEvent::EntryResponded: {
      auto responding = entry_responded(client, data);
      co_await std::move(responding);
      break;
    }
    case RemoteEvent::ChatMessage: pass_through<ev::ChatMessage>(room, data); break;
    case RemoteEvent::DataMessage: pass_through<ev::DataMessage>(room, data); break;
    case RemoteEvent::RealtimeStoreValueChanged: pass_through<ev::RealtimeStoreValueChanged>(room, data); break;
    case RemoteEvent::EntryRequested: pass_through<ev::EntryRequested>(room, data); break;
    case RemoteEvent::AgentStateChanged: pass_through<ev::AgentStateChanged>(room, data); break;
    case RemoteEvent::AgentTranscript: pass_through<ev::AgentTranscript>(room, data); break;
    case RemoteEvent::AgentMetrics: pass_through<ev::AgentMetrics>(room, data); break;
    // AddCharacter and RemoveCharacter are forwarded under event names that differ from their
    // methods.
    case RemoteEvent::AddCharacter: pass_through<ev::CharacterJoined>(room, data); break;
    case RemoteEvent::RemoveCharacter: pass_through<ev::CharacterLeft>(room, data); break;
    case RemoteEvent::CharacterMessage: pass_through<ev::CharacterMessage>(room, data); break;
    case RemoteEvent::CharacterStateChanged: pass_through<ev::CharacterStateChanged>(room, data); break;
    case RemoteEvent::MediaRelayStarted: pass_through<ev::MediaRelayStarted>(room, data); break;
    case RemoteEvent::MediaRelayStopped: pass_through<ev::MediaRelayStopped>(room, data); break;
    case RemoteEvent::MediaRelayError: pass_through<ev::MediaRelayError>(room, data); break;
    case RemoteEvent::MediaRelayRequestResponse: pass_through<ev::MediaRelayRequestResponse>(room, data); break;
    case RemoteEvent::MediaRelayRequestReceived: pass_through<ev::MediaRelayRequestReceived>(room, data); break;

    case RemoteEvent::NewConsumer:
    case RemoteEvent::NewDataConsumer:
    case RemoteEvent::ConsumerPausedSubManager:
    case RemoteEvent::ConsumerResumedSubManager:
    case RemoteEvent::PeerModeChanged:
    case RemoteEvent::EnableMic:
    case RemoteEvent::EnabledMic:
    case RemoteEvent::DisableMic:
    case RemoteEvent::EnableWebcam:
    case RemoteEvent::DisableWebcam:
    case RemoteEvent::Close:
    case RemoteEvent::RestartIce:
    case RemoteEvent::IceRestarted:
    case RemoteEvent::StatsData:
    // These kinds are recognised on this path but only logged; none of them changes the client or
    // emits an event.
    case RemoteEvent::Error: unhandled(*kind); break;
  }
}

}  // namespace teleop::sdk::message_loop
