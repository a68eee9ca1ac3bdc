/*
 * Applies each room event to the meeting's state and then to its listeners. handle_room_event
 * visits the RoomEvent variant, and overload resolution picks one `on` per alternative. Most
 * handlers first change the participant map, a participant's streams or a state cell (presenter,
 * recording, HLS, whiteboard and others), and only then call the matching dispatch with the same
 * values. The participant map is a read/write lock, while the single-value cells are mutexes
 * written through `store`. Anything an overload throws is caught per event in handle_room_event
 * and logged, so the next event is still handled.
 */
#include "sdk/meeting/room_events.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sdk/meeting/dispatch.hpp"
#include "sdk/meeting/listener.hpp"
#include "sdk/meeting/meeting.hpp"
#include "sdk/meeting/participant.hpp"
#include "sdk/meeting/pubsub.hpp"
#include "sdk/meeting/stream.hpp"
#include "sdk/signalling/json_helpers.hpp"
#include "sdk/vocabulary/track_settings.hpp"
#include "util/forced_unwind.hpp"
#include "util/log.hpp"

namespace teleop::sdk::meeting {
namespace {

using json = nlohmann::json;
using MeetingPtr = std::shared_ptr<Meeting>;

constexpr std::string_view kTarget = kLogTarget;

// The text under `key` when `v` is an object holding a JSON string there.
std::optional<std::string> text_of(const json& v, std::string_view key) {
  // The result is nullopt for a non-object, a missing key or a non-string value; for example,
  // {"key": 5} gives nullopt, not "5".
  if (!v.is_object()) return std::nullopt;
  const auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
// A missing key and a non-string value both give "", so callers cannot tell either of them from a
// real empty text.
std::string text_or_empty(const json& v, std::string_view key) { return text_of(v, key).value_or(std::string()); }

// Stores a copy of `value` in one state cell, locked for that write alone.
// Every argument of an awaited call here is a named object, never a
// temporary: g++ 12 can destroy a temporary inside a co_await twice.
template <class T, class V>
rt::Task<void> store(rt::AsyncMutex<T>& cell, const V& value) {
  // The guard lives only for this assignment and is released when the task ends, so no other lock
  // is ever taken while the cell is held.
  auto g = co_await cell.lock();
  *g = value;
}

// ---- participants

rt::Task<void> on(const MeetingPtr& m, const room_event::ParticipantJoined& e) {
  // The map holds remote peers only: a peer announced under this meeting's
  // own id would sit there for good (a room switch keeps the local id) and
  // hand our own streams to a second participant.
  if (e.peer.id == m->local_participant->id) {
    util::log::debug(kTarget, "ParticipantJoined names the local participant {}; ignored", e.peer.id);
    co_return;
  }
  {
    // This read-locked check spares building a Participant for an id that is already known. The
    // lock is dropped before the write lock below is taken.
    auto known = co_await m->participants.read();
    if (known->contains(e.peer.id)) co_return;
  }
  // Only an explicit peerType of exactly "agent" makes an agent; an absent type gives a regular
  // participant.
  const bool agent = e.peer.peerType && *e.peer.peerType == "agent";
  auto participant = Participant::create(e.peer.id, e.peer.displayName.value_or(std::string()),
                                         e.peer.mode.value_or(std::string()), e.peer.metaData, e.peer.device,
                                         m->room_client, agent);
  {
    auto map = co_await m->participants.write();
    // The id is checked again under the write lock, because the read lock was released in between.
    // If try_emplace finds the id, the new Participant is dropped and no joined listener fires.
    if (!map->try_emplace(e.peer.id, participant).second) co_return;
  }
  if (agent) {
    co_await dispatch_listener(*m, ParticipantOp::agent_joined, participant);
  } else {
    co_await dispatch_listener(*m, ParticipantOp::participant_joined, participant);
  }
}

rt::Task<void> on(const MeetingPtr& m, const room_event::ParticipantLeft& e) {
  // The participant is taken out under the write lock, but its listeners are cleared and the
  // meeting's listeners are called after the lock is released, so they can read the map.
  std::shared_ptr<Participant> gone;
  {
    auto map = co_await m->participants.write();
    const auto it = map->find(e.peer_id);
    // An unknown peer id ends here, and no left listener fires.
    if (it == map->end()) co_return;
    gone = std::move(it->second);
    map->erase(it);
  }
  // The participant's own listeners are cleared before the meeting's left listeners get the
  // object.
  co_await gone->clear_listeners();
  const LeaveReason reason = e.reason;
  if (gone->is_agent) {
    co_await dispatch_listener(*m, ParticipantLeftOp::agent_left, gone, reason);
  } else {
    co_await dispatch_listener(*m, ParticipantLeftOp::participant_left, gone, reason);
  }
}

// ---- remote streams

bool share_flag(const std::optional<json>& app_data) {
  // Only a boolean true under "share" counts; {"share": "true"} or a missing appData gives false.
  if (!app_data || !app_data->is_object()) return false;
  const auto it = app_data->find("share");
  return it != app_data->end() && it->is_boolean() && it->get<bool>();
}

// Tells the outbound statistics which of this client's received video is a
// screen share, and its simulcast layers.
void note_track_settings(const room_event::AddConsumer& e, bool share) {
  const std::string track_id = e.track->id();
  // The share flag is recorded even when the encodings below are missing or malformed, because
  // each early return comes after it.
  track_settings::set_share(track_id, share);
  if (!e.consumer.rtpParameters.is_object()) return;
  const auto enc = e.consumer.rtpParameters.find("encodings");
  if (enc == e.consumer.rtpParameters.end() || !enc->is_array()) return;
  const auto& elements = enc->get_ref<const json::array_t&>();
  const std::vector<EncodingSetting> layers = read_encoding_layers(std::span<const json>(elements));
  // The first layer read is passed as the current rid along with the full list; an empty list sets
  // nothing.
  if (!layers.empty()) track_settings::set_encodings(track_id, layers.front().rid, layers);
}

rt::Task<void> on(const MeetingPtr& m, const room_event::AddConsumer& e) {
  const ConsumerData& c = e.consumer;
  util::log::debug(kTarget, "AddConsumer: peer={} kind={} consumer={}", c.peerId, c.kind, c.id);
  const bool share = share_flag(c.appData);
  // Track settings are noted only for video consumers that carry a track; audio and trackless
  // consumers skip them.
  if (c.kind == "video" && e.track) note_track_settings(e, share);

  // Without a track, no stream is built, but a share flag still makes this peer the presenter
  // below.
  if (e.track) {
    Stream built = Stream::from_track(e.track)
                       .with_consumer(c.id, m->room_client)
                       .with_app_data(c.appData ? *c.appData : json(nullptr));
    built.is_share = share;
    built.producer_id = c.producerId;
    SharedStream stream = std::move(built).with_rtp_parameters(c.rtpParameters).into_shared();

    // The map stays read-locked while add_stream is awaited, so the participant cannot be removed
    // during the add.
    auto map = co_await m->participants.read();
    const auto it = map->find(c.peerId);
    if (it != map->end()) {
      co_await it->second->add_stream(c.id, std::move(stream));
    } else {
      // A consumer for an unknown peer is dropped, yet the presenter update below still runs for a
      // share.
      util::log::warn(kTarget, "consumer {} names peer {}, who is not in the participant list — the {} track is dropped",
                      c.id, c.peerId, c.kind);
    }
  }

  if (share) {
    const std::optional<std::string> presenter(c.peerId);
    // The presenter cell is written before the listener runs, so a listener reading presenter_id
    // sees the new value.
    co_await store(m->presenter_id, presenter);
    co_await dispatch_presenter_changed(*m, presenter);
  }
}

// The stream `consumer_id` of `p`, when `p` holds it; its share flag.
rt::Task<std::optional<bool>> held_share_flag(Participant& p, const std::string& consumer_id) {
  auto streams = co_await p.streams.read();
  const auto it = streams->find(consumer_id);
  // nullopt means the participant does not hold this consumer; otherwise the result is the
  // stream's share flag.
  if (it == streams->end()) co_return std::nullopt;
  co_return it->second->is_share;
}

rt::Task<void> on(const MeetingPtr& m, const room_event::RemoveConsumer& e) {
  std::optional<std::string> candidate;
  {
    auto map = co_await m->participants.read();
    // With a peer id, only that participant is searched. With an empty one, every participant is
    // scanned and the first that holds the consumer handles it.
    if (!e.peer_id.empty()) {
      const auto it = map->find(e.peer_id);
      if (it != map->end()) {
        // The peer becomes the candidate only when the removed stream exists and is flagged as a
        // share.
        if (co_await held_share_flag(*it->second, e.consumer_id) == std::optional<bool>(true)) candidate = e.peer_id;
        co_await it->second->remove_stream(e.consumer_id);
      }
    } else {
      for (const auto& [id, p] : *map) {
        const std::optional<bool> held = co_await held_share_flag(*p, e.consumer_id);
        if (!held) continue;
        if (*held) candidate = id;
        co_await p->remove_stream(e.consumer_id);
        // A consumer id is handled once; the scan stops at the first holder.
        break;
      }
    }
  }
  // Removing a stream that is not a share leaves the presenter untouched.
  if (!candidate) co_return;
  bool cleared = false;
  {
    auto presenter = co_await m->presenter_id.lock();
    // The presenter is cleared only if it still names the candidate. For example, with presenter
    // "B", removing A's share stream leaves "B" in place and sends nothing.
    if (*presenter == candidate) {
      presenter->reset();
      cleared = true;
    }
  }
  const std::optional<std::string> none;
  // The dispatch runs after the presenter mutex is released.
  if (cleared) co_await dispatch_presenter_changed(*m, none);
}

// ---- local producers

void set_local_flag(Participant& local, const std::string& kind, bool on) {
  // Kinds other than "audio" and "video" change no flag, but the listener below is still called.
  if (kind == "audio") {
    local.audio_enabled.store(on, std::memory_order_release);
  } else if (kind == "video") {
    local.video_enabled.store(on, std::memory_order_release);
  }
}

rt::Task<void> on(const MeetingPtr& m, const room_event::AddProducer& e) {
  util::log::debug(kTarget, "AddProducer: local producer_id={} kind={}", e.producer_id, e.kind);
  set_local_flag(*m->local_participant, e.kind, true);
  co_await dispatch_listener(*m, LocalStreamOp::local_stream_enabled, m->local_participant->id, e.producer_id, e.kind);
}

rt::Task<void> on(const MeetingPtr& m, const room_event::RemoveProducer& e) {
  util::log::debug(kTarget, "RemoveProducer: local producer_id={} kind={}", e.producer_id, e.kind);
  set_local_flag(*m->local_participant, e.kind, false);
  co_await dispatch_listener(*m, LocalStreamOp::local_stream_disabled, m->local_participant->id, e.producer_id, e.kind);
}

// ---- the meeting itself

rt::Task<void> on(const MeetingPtr& m, const room_event::MeetingJoined&) {
  // Built outside the awaited call: g++ 12 cannot keep a braced list alive
  // across a suspension.
  json joined = json::object();
  // The listener receives {"localParticipantId": <local id>}.
  joined["localParticipantId"] = m->local_participant->id;
  co_await dispatch_listener(*m, JsonOp::meeting_joined, joined);
}

rt::Task<void> on(const MeetingPtr& m, const room_event::MeetingLeft&) {
  co_await dispatch_meeting_left(*m);
  // Shutdown is cancelled only after the meeting-left listeners have run.
  m->shutdown.cancel();
}

rt::Task<void> on(const MeetingPtr& m, const room_event::MeetingStateChanged& e) {
  co_await dispatch_listener(*m, TextOp::meeting_state_changed, e.state);
}
rt::Task<void> on(const MeetingPtr& m, const room_event::RecordingStateChanged& e) {
  // Each status is stored as an optional before the listener gets the raw text, so the cell
  // already holds it when the listener runs.
  const std::optional<std::string> status(e.status);
  co_await store(m->recording_state, status);
  co_await dispatch_listener(*m, TextOp::recording_state_changed, e.status);
}
rt::Task<void> on(const MeetingPtr& m, const room_event::LivestreamStateChanged& e) {
  const std::optional<std::string> status(e.status);
  co_await store(m->livestream_state, status);
  co_await dispatch_listener(*m, TextOp::livestream_state_changed, e.status);
}
rt::Task<void> on(const MeetingPtr& m, const room_event::HlsStateChanged& e) {
  const std::optional<std::string> status(e.status);
  co_await store(m->hls_state, status);
  co_await dispatch_listener(*m, TextOp::hls_state_changed, e.status);
}
rt::Task<void> on(const MeetingPtr& m, const room_event::TranscriptionStateChanged& e) {
  const std::optional<std::string> status(e.status);
  co_await store(m->transcription_state, status);
  co_await dispatch_listener(*m, TextOp::transcription_state_changed, e.status);
}

rt::Task<void> on(const MeetingPtr& m, const room_event::SpeakerChanged& e) {
  // peerId is stored as it arrives, so an absent speaker id clears the cell.
  co_await store(m->active_speaker_id, e.speaker.peerId);
  co_await dispatch_listener(*m, e.speaker);
}

rt::Task<void> on(const MeetingPtr& m, const room_event::MediaStateChanged& e) {
  // Media state for a peer that is not in the map is ignored.
  auto map = co_await m->participants.read();
  const auto it = map->find(e.media.peerId);
  if (it != map->end()) co_await it->second->set_media_status(e.media);
}

rt::Task<void> on(const MeetingPtr& m, const room_event::ConsumerPaused& e) {
  util::log::debug(kTarget, "ConsumerPaused: consumer={} peer={}", e.consumer_id, e.peer_id);
  auto map = co_await m->participants.read();
  const auto it = map->find(e.peer_id);
  if (it != map->end()) co_await it->second->stream_paused(e.consumer_id);
}
rt::Task<void> on(const MeetingPtr& m, const room_event::ConsumerResumed& e) {
  util::log::debug(kTarget, "ConsumerResumed: consumer={} peer={}", e.consumer_id, e.peer_id);
  auto map = co_await m->participants.read();
  const auto it = map->find(e.peer_id);
  if (it != map->end()) co_await it->second->stream_resumed(e.consumer_id);
}

// Layer changes update no state and reach no listener.
rt::Task<void> on(const MeetingPtr&, const room_event::ConsumerLayersChanged&) { co_return; }

rt::Task<void> on(const MeetingPtr& m, const room_event::HlsPlayableStateChanged& e) {
  auto urls = HlsUrl::from_value(e.data);
  // The parsed URLs are stored only when parsing succeeds; the listener always gets the raw data.
  if (urls) co_await store(m->hls_urls, *urls);
  co_await dispatch_listener(*m, JsonOp::hls_playable_state_changed, e.data);
}

rt::Task<void> on(const MeetingPtr& m, const room_event::WhiteboardStarted& e) {
  // A missing or non-string "url" leaves the previous URL in the cell.
  if (const std::optional<std::string> url = text_of(e.data, "url")) co_await store(m->whiteboard_url, url);
  co_await dispatch_listener(*m, JsonOp::whiteboard_started, e.data);
}
rt::Task<void> on(const MeetingPtr& m, const room_event::WhiteboardStopped& e) {
  const std::optional<std::string> none;
  co_await store(m->whiteboard_url, none);
  co_await dispatch_listener(*m, JsonOp::whiteboard_stopped, e.data);
}

// ---- messages and the store

rt::Task<void> on(const MeetingPtr& m, const room_event::PubSubMessage& e) { co_await m->pubsub->dispatch(e.message); }

rt::Task<void> on(const MeetingPtr& m, const room_event::RealtimeStoreValueChanged& e) {
  // A missing key gives "", and a missing or non-string value gives nullopt. The store's per-key
  // observers are notified before the meeting's listeners.
  const std::string key = text_or_empty(e.data, "key");
  const std::optional<std::string> value = text_of(e.data, "value");
  const std::string updated_by = text_or_empty(e.data, "updatedBy");
  co_await m->realtime_store->notify(key, value, updated_by);
  co_await dispatch_realtime_store_value_changed(*m, key, value, updated_by);
}

rt::Task<void> on(const MeetingPtr& m, const room_event::PinStateChanged& e) {
  const std::string peer_id = text_or_empty(e.data, "peerId");
  std::optional<json> state;
  if (e.data.is_object()) {
    // An absent "state" passes nullopt, and a state that cannot be read falls back to a default
    // ParticipantPinState.
    if (const auto it = e.data.find("state"); it != e.data.end()) state = *it;
  }
  const ParticipantPinState pins = ParticipantPinState::from_value(std::move(state)).value_or(ParticipantPinState{});
  // The local participant is checked first, because the map holds only remote peers.
  if (peer_id == m->local_participant->id) {
    co_await m->local_participant->set_pin_state(pins.cam, pins.share);
  } else {
    auto map = co_await m->participants.read();
    const auto it = map->find(peer_id);
    if (it != map->end()) co_await it->second->set_pin_state(pins.cam, pins.share);
  }
  co_await dispatch_listener(*m, JsonOp::pin_state_changed, e.data);
}

// ---- requests

// The asking participant: "peerId" decides when it is there at all, even when
// it is not a text; "participantId" is read only without it.
std::optional<std::string> asking_participant(const json& data) {
  // For example, {"peerId": 7, "participantId": "a"} gives nullopt, because the present but
  // non-text peerId decides.
  if (!data.is_object()) return std::nullopt;
  if (data.contains("peerId")) return text_of(data, "peerId");
  return text_of(data, "participantId");
}

rt::Task<void> on(const MeetingPtr& m, const room_event::MicRequested& e) {
  const std::optional<std::string> asking = asking_participant(e.data);
  co_await dispatch_listener(m, MediaRequestOp::mic_requested, asking);
}
rt::Task<void> on(const MeetingPtr& m, const room_event::WebcamRequested& e) {
  const std::optional<std::string> asking = asking_participant(e.data);
  co_await dispatch_listener(m, MediaRequestOp::webcam_requested, asking);
}

rt::Task<void> on(const MeetingPtr& m, const room_event::EntryRequested& e) {
  // A missing id or name reaches the listener as "".
  const std::string id = text_or_empty(e.data, "id");
  const std::string name = text_or_empty(e.data, "name");
  co_await dispatch_entry_requested(*m, id, name);
}

rt::Task<void> on(const MeetingPtr& m, const room_event::EntryResponded& e) {
  const EntryResponse& r = e.response;
  if (r.sessionId) co_await store(m->session_id, r.sessionId);
  // A room switch is spawned only when the answer names a room other than this meeting's own.
  if (r.switchingRoomId && *r.switchingRoomId != m->meeting_id) co_await spawn_switching_room(m->room_client);
  json written;
  // If to_value throws, the listener gets null instead of the event's handling ending here.
  try {
    written = r.to_value();
  } catch (const std::exception&) {
    written = nullptr;
  }
  co_await dispatch_listener(*m, JsonOp::entry_responded, written);
}

// ---- the data road: views of the event's own bytes, nothing copied

rt::Task<void> on(const MeetingPtr& m, const room_event::DataChannelMessage& e) {
  co_await dispatch_listener(*m, e);
}

// ---- a room switch: every remote participant leaves, under the map's lock

rt::Task<void> on(const MeetingPtr& m, const room_event::SwitchRoom&) {
  const std::string local_id = m->local_participant->id;
  auto map = co_await m->participants.write();
  // The ids are gathered first, because erasing entries inside the range-for over the map would
  // invalidate its iterator.
  std::vector<std::string> ids;
  ids.reserve(map->size());
  for (const auto& [id, p] : *map) {
    if (id != local_id) ids.push_back(id);
  }
  // Every remote peer gets the same sequence as ParticipantLeft (erase, clear listeners, left
  // listener) with reason SwitchRoom. All of this happens while the write lock is held.
  for (const std::string& id : ids) {
    const auto it = map->find(id);
    if (it == map->end()) continue;
    std::shared_ptr<Participant> gone = std::move(it->second);
    map->erase(it);
    co_await gone->clear_listeners();
    const LeaveReason reason = LeaveReason::SwitchRoom;
    if (gone->is_agent) {
      co_await dispatch_listener(*m, ParticipantLeftOp::agent_left, gone, reason);
    } else {
      co_await dispatch_listener(*m, ParticipantLeftOp::participant_left, gone, reason);
    }
  }
}

// ---- handed on unchanged: each listener gets its own copy of the data

constexpr std::optional<JsonOp> handed_on(int tag) {
  // A tag without a case yields nullopt, which disables the template below for that tag.
  switch (tag) {
    case 13: return JsonOp::recording_started;
    case 14: return JsonOp::recording_stopped;
    case 16: return JsonOp::livestream_started;
    case 17: return JsonOp::livestream_stopped;
    case 19: return JsonOp::hls_started;
    case 20: return JsonOp::hls_stopped;
    case 26: return JsonOp::chat_message;
    case 28: return JsonOp::pubsub_history;
    case 31: return JsonOp::media_relay_request_received;
    case 32: return JsonOp::media_relay_request_response;
    case 33: return JsonOp::media_relay_started;
    case 34: return JsonOp::media_relay_stopped;
    case 35: return JsonOp::media_relay_error;
    case 41: return JsonOp::data_message;
    case 46: return JsonOp::agent_state_changed;
    case 47: return JsonOp::agent_transcript;
    case 48: return JsonOp::agent_metrics;
    case 49: return JsonOp::character_joined;
    case 50: return JsonOp::character_left;
    case 51: return JsonOp::character_message;
    case 52: return JsonOp::character_state_changed;
    default: return std::nullopt;
  }
}

// Because handed_on is constexpr, the requires clause is checked at compile time, and this
// overload exists only for the tags listed above.
template <int Tag>
  requires(handed_on(Tag).has_value())
rt::Task<void> on(const MeetingPtr& m, const room_event::JsonPayload<Tag>& e) {
  co_await dispatch_listener(*m, *handed_on(Tag), e.data);
}
rt::Task<void> on(const MeetingPtr& m, const room_event::TranscriptionText& e) {
  co_await dispatch_listener(*m, e.text);
}
rt::Task<void> on(const MeetingPtr& m, const room_event::Error& e) { co_await dispatch_listener(*m, e); }
rt::Task<void> on(const MeetingPtr& m, const room_event::TransportStats& e) {
  co_await dispatch_listener(*m, e);
}

void report_unfinished(std::size_t tag, std::exception_ptr failure) {
  try {
    // The exception is rethrown only to reach its message for the log.
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    util::log::error(kTarget, "room event {} was not fully handled: {}", tag, e.what());
  } catch (...) {
    util::log::error(kTarget, "room event {} was not fully handled: unknown exception", tag);
  }
}

}  // namespace

rt::Task<void> handle_room_event(std::shared_ptr<Meeting> meeting, std::shared_ptr<const RoomEvent> event) {
  // A null meeting or event is ignored without logging.
  if (!meeting || !event) co_return;
  // Whatever a participant's listener throws ends this event's handling, not
  // the loop that every later event (every received frame) passes through.
  try {
    // The chosen `on` returns a task, and it is awaited here so that its exceptions land in this
    // try.
    co_await std::visit([&meeting](const auto& e) { return on(meeting, e); }, *event);
  } catch (...) {
    util::pass_forced_unwind();
    // The variant index identifies which alternative failed.
    report_unfinished(event->index(), std::current_exception());
  }
}

rt::Task<void> handle_room_event(std::shared_ptr<Meeting> meeting, RoomEvent event) {
  // The event is moved into a shared const object, which the handling task owns until it ends.
  auto shared = std::make_shared<const RoomEvent>(std::move(event));
  co_await handle_room_event(std::move(meeting), std::move(shared));
}

}  // namespace teleop::sdk::meeting
