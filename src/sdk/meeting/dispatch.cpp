// The listener list and the dispatch of each operation by the copying rule of
// its kind of arguments.
#include "sdk/meeting/dispatch.hpp"

#include <exception>
#include <stdexcept>

#include "sdk/meeting/meeting.hpp"
#include "util/log.hpp"

namespace teleop::sdk {

// The id is drawn before the null check, so a null listener still uses up an id and gets it back,
// but nothing is stored. fetch_add gives every call a distinct id.
rt::Task<std::uint64_t> ListenerList::add(std::unique_ptr<MeetingEventListener> listener) {
  const std::uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
  if (!listener) co_return id;
  // Waits for write access to the entries before appending, so the new listener is added alongside
  // any dispatch under way rather than racing it.
  auto entries = co_await entries_.write();
  entries->push_back(ListenerEntry{id, std::move(listener)});
  co_return id;
}

std::size_t ListenerList::size_now() const {
  // Does not wait. When read access is not free at once, it reports 0 instead of blocking, so the
  // count can read 0 during a write.
  auto guard = entries_.try_read();
  return guard ? (*guard)->size() : 0;
}

// Rethrows only to read the message. An exception not derived from std::exception keeps the
// default text.
void ListenerList::report_failure(std::uint64_t id, std::size_t slot, std::exception_ptr failure) {
  std::string what = "an exception of unknown type";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    util::pass_forced_unwind();
  }
  // Logs the listener's id and the slot's name; the function then returns normally.
  util::log::error(meeting::kLogTarget, "meeting listener {} failed in {}: {}; the other listeners are still called",
                   id, listener_slot_name(slot), what);
}

namespace meeting {

namespace {
// An operation's numeric value is used directly as its slot, the number passed to for_each and
// named by listener_slot_name.
constexpr std::size_t slot_of(auto op) { return static_cast<std::size_t>(op); }
}  // namespace

rt::Task<std::uint64_t> add_event_listener(Meeting& meeting, std::unique_ptr<MeetingEventListener> listener) {
  return meeting.listeners.add(std::move(listener));
}

// Like most overloads here, this is not a coroutine. It returns for_each's task, whose lambda
// refers to `data`, so the caller must keep `data` alive until that task completes.
rt::Task<void> dispatch_listener(const Meeting& meeting, JsonOp op, const nlohmann::json& data) {
  using Fn = void (MeetingEventListener::*)(nlohmann::json);
  Fn fn = nullptr;
  switch (op) {
    case JsonOp::meeting_joined: fn = &MeetingEventListener::on_meeting_joined; break;
    case JsonOp::chat_message: fn = &MeetingEventListener::on_chat_message; break;
    case JsonOp::recording_started: fn = &MeetingEventListener::on_recording_started; break;
    case JsonOp::recording_stopped: fn = &MeetingEventListener::on_recording_stopped; break;
    case JsonOp::livestream_started: fn = &MeetingEventListener::on_livestream_started; break;
    case JsonOp::livestream_stopped: fn = &MeetingEventListener::on_livestream_stopped; break;
    case JsonOp::hls_started: fn = &MeetingEventListener::on_hls_started; break;
    case JsonOp::hls_stopped: fn = &MeetingEventListener::on_hls_stopped; break;
    case JsonOp::hls_playable_state_changed: fn = &MeetingEventListener::on_hls_playable_state_changed; break;
    case JsonOp::whiteboard_started: fn = &MeetingEventListener::on_whiteboard_started; break;
    case JsonOp::whiteboard_stopped: fn = &MeetingEventListener::on_whiteboard_stopped; break;
    case JsonOp::pin_state_changed: fn = &MeetingEventListener::on_pin_state_changed; break;
    case JsonOp::entry_responded: fn = &MeetingEventListener::on_entry_responded; break;
    case JsonOp::data_message: fn = &MeetingEventListener::on_data_message; break;
    case JsonOp::pubsub_history: fn = &MeetingEventListener::on_pubsub_history; break;
    case JsonOp::media_relay_request_received: fn = &MeetingEventListener::on_media_relay_request_received; break;
    case JsonOp::media_relay_request_response: fn = &MeetingEventListener::on_media_relay_request_response; break;
    case JsonOp::media_relay_started: fn = &MeetingEventListener::on_media_relay_started; break;
    case JsonOp::media_relay_stopped: fn = &MeetingEventListener::on_media_relay_stopped; break;
    case JsonOp::media_relay_error: fn = &MeetingEventListener::on_media_relay_error; break;
    case JsonOp::agent_state_changed: fn = &MeetingEventListener::on_agent_state_changed; break;
    case JsonOp::agent_transcript: fn = &MeetingEventListener::on_agent_transcript; break;
    case JsonOp::agent_metrics: fn = &MeetingEventListener::on_agent_metrics; break;
    case JsonOp::character_joined: fn = &MeetingEventListener::on_character_joined; break;
    case JsonOp::character_left: fn = &MeetingEventListener::on_character_left; break;
    case JsonOp::character_message: fn = &MeetingEventListener::on_character_message; break;
    case JsonOp::character_state_changed: fn = &MeetingEventListener::on_character_state_changed; break;
  }
  // A value outside the enumeration names no operation: nobody is called.
  return meeting.listeners.for_each(slot_of(op), [fn, &data](MeetingEventListener& l) {
    // The handler takes its JSON by value, so each listener gets a fresh copy of `data` and one
    // listener's changes never reach the next.
    if (fn != nullptr) (l.*fn)(data);
  });
}

rt::Task<void> dispatch_listener(const Meeting& meeting, TextOp op, std::string_view text) {
  using Fn = void (MeetingEventListener::*)(std::string);
  Fn fn = nullptr;
  switch (op) {
    case TextOp::meeting_state_changed: fn = &MeetingEventListener::on_meeting_state_changed; break;
    case TextOp::recording_state_changed: fn = &MeetingEventListener::on_recording_state_changed; break;
    case TextOp::livestream_state_changed: fn = &MeetingEventListener::on_livestream_state_changed; break;
    case TextOp::hls_state_changed: fn = &MeetingEventListener::on_hls_state_changed; break;
    case TextOp::transcription_state_changed: fn = &MeetingEventListener::on_transcription_state_changed; break;
  }
  // The view is captured, not the text, and each listener gets its own std::string made from it.
  // The caller's bytes must outlive the returned task.
  return meeting.listeners.for_each(slot_of(op), [fn, text](MeetingEventListener& l) {
    if (fn != nullptr) (l.*fn)(std::string(text));
  });
}

rt::Task<void> dispatch_listener(const Meeting& meeting, ParticipantOp op, const std::shared_ptr<Participant>& participant) {
  // Every operation other than agent_joined goes to on_participant_joined.
  auto fn = op == ParticipantOp::agent_joined ? &MeetingEventListener::on_agent_joined
                                              : &MeetingEventListener::on_participant_joined;
  return meeting.listeners.for_each(slot_of(op), [fn, &participant](MeetingEventListener& l) { (l.*fn)(participant); });
}

rt::Task<void> dispatch_listener(const Meeting& meeting, ParticipantLeftOp op,
                                 const std::shared_ptr<Participant>& participant, LeaveReason reason) {
  auto fn = op == ParticipantLeftOp::agent_left ? &MeetingEventListener::on_agent_left
                                                : &MeetingEventListener::on_participant_left;
  return meeting.listeners.for_each(
      slot_of(op), [fn, &participant, reason](MeetingEventListener& l) { (l.*fn)(participant, reason); });
}

rt::Task<void> dispatch_listener(const std::shared_ptr<Meeting>& meeting, MediaRequestOp op,
                                 const std::optional<std::string>& participant_id) {
  // Unlike its neighbours this overload is a coroutine and takes the meeting by shared_ptr. A null
  // meeting returns at once, and each listener gets its own MediaRequestResponder built from the
  // meeting and the request kind.
  if (!meeting) co_return;
  // Any operation other than webcam_requested is treated as a microphone request.
  const bool webcam = op == MediaRequestOp::webcam_requested;
  const auto kind = webcam ? MediaRequestKind::Webcam : MediaRequestKind::Microphone;
  auto fn = webcam ? &MeetingEventListener::on_webcam_requested : &MeetingEventListener::on_mic_requested;
  auto call = meeting->listeners.for_each(slot_of(op), [fn, kind, &meeting, &participant_id](MeetingEventListener& l) {
    (l.*fn)(participant_id, MediaRequestResponder(meeting, kind));
  });
  co_await std::move(call);
}

rt::Task<void> dispatch_listener(const Meeting& meeting, LocalStreamOp op, std::string_view participant_id,
                                 std::string_view producer_id, std::string_view kind) {
  // Any operation other than local_stream_disabled goes to on_local_stream_enabled.
  auto fn = op == LocalStreamOp::local_stream_disabled ? &MeetingEventListener::on_local_stream_disabled
                                                       : &MeetingEventListener::on_local_stream_enabled;
  return meeting.listeners.for_each(slot_of(op), [fn, participant_id, producer_id, kind](MeetingEventListener& l) {
    (l.*fn)(std::string(participant_id), std::string(producer_id), std::string(kind));
  });
}

rt::Task<void> dispatch_listener(const Meeting& meeting, const MeetingError& error) {
  // Events without an operation enum use fixed slot numbers. This literal is what for_each
  // receives and what listener_slot_name names in a failure report.
  return meeting.listeners.for_each(0, [&error](MeetingEventListener& l) { l.on_error(error); });
}

rt::Task<void> dispatch_meeting_left(const Meeting& meeting) {
  // on_meeting_left always receives a null JSON value, never any event data.
  return meeting.listeners.for_each(2, [](MeetingEventListener& l) { l.on_meeting_left(nlohmann::json()); });
}

rt::Task<void> dispatch_listener(const Meeting& meeting, const ActiveSpeakerData& speaker) {
  return meeting.listeners.for_each(7, [&speaker](MeetingEventListener& l) { l.on_speaker_changed(speaker); });
}

rt::Task<void> dispatch_presenter_changed(const Meeting& meeting, const std::optional<std::string>& presenter_id) {
  return meeting.listeners.for_each(8, [&presenter_id](MeetingEventListener& l) {
    // Built inside the lambda, so each listener gets its own object. For example, "p1" gives
    // {"activePresenterId":"p1"}, and no presenter gives a JSON null under that key.
    nlohmann::json data = nlohmann::json::object();
    data["activePresenterId"] = presenter_id ? nlohmann::json(*presenter_id) : nlohmann::json();
    l.on_presenter_changed(std::move(data));
  });
}

rt::Task<void> dispatch_listener(const Meeting& meeting, const TranscriptionTextData& text) {
  return meeting.listeners.for_each(24, [&text](MeetingEventListener& l) { l.on_transcription_text(text); });
}

rt::Task<void> dispatch_entry_requested(const Meeting& meeting, std::string_view participant_id, std::string_view name) {
  // Captured by reference: every responder is built from the meeting's room_client together with
  // its own copy of the participant id.
  const auto& room_client = meeting.room_client;
  return meeting.listeners.for_each(36, [participant_id, name, &room_client](MeetingEventListener& l) {
    l.on_entry_requested(std::string(participant_id), std::string(name),
                         EntryRequestResponder(std::string(participant_id), room_client));
  });
}

rt::Task<void> dispatch_listener(const Meeting& meeting, const room_event::DataChannelMessage& message) {
  // Views of the event's own bytes and texts: the main road of every
  // received frame copies nothing here.
  const std::span<const std::uint8_t> bytes(message.payload);
  const std::string_view sender = message.sender_id();
  const std::string_view label = message.reliability;
  const bool is_binary = message.is_binary;
  // The span and the views point into `message`, so `message` must outlive the returned task. Only
  // is_binary is copied.
  return meeting.listeners.for_each(39, [bytes, sender, label, is_binary](MeetingEventListener& l) {
    l.on_data_channel_message(bytes, sender, is_binary, label);
  });
}

rt::Task<void> dispatch_realtime_store_value_changed(const Meeting& meeting, std::string_view key,
                                                     const std::optional<std::string>& value,
                                                     std::string_view updated_by) {
  // Key and updater are copied into new strings for each listener, while every listener receives
  // the same optional by reference.
  return meeting.listeners.for_each(42, [key, &value, updated_by](MeetingEventListener& l) {
    l.on_realtime_store_value_changed(std::string(key), value, std::string(updated_by));
  });
}

rt::Task<void> dispatch_listener(const Meeting& meeting, const TransportStatsData& stats) {
  // Each listener receives the same stats object by reference, under the fixed slot 60.
  return meeting.listeners.for_each(60, [&stats](MeetingEventListener& l) { l.on_transport_stats(stats); });
}

}  // namespace meeting

}  // namespace teleop::sdk
