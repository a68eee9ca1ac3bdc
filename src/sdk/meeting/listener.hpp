#pragma once
// What a meeting tells the application about its room: the operations of a
// MeetingEventListener, in their fixed slot order, and the responders a
// listener receives with a microphone, webcam or entry request.
//
// Every operation has a default that only lets go of its arguments, so an
// implementation overrides what it needs. Arguments are the listener's own
// (each listener gets its own copies), except those of
// on_data_channel_message: views of the received message, valid only for the
// call, which a listener copies if it keeps them.
//
// Operations run on the meeting's event-loop worker while the listener list
// is read-locked: they return promptly, never wait on the network, and never
// register a listener from inside a call (the registration waits for the
// lock the call runs under). A call that throws is logged and the other
// listeners are still called.
#include <nlohmann/json.hpp>  // full type: operations take JSON values by value

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sdk/room_client/room_event.hpp"
#include "sdk/signalling/records.hpp"
#include "sdk/signalling/sdk_error.hpp"

namespace teleop::sdk {

struct Meeting;
class Participant;
class RoomClient;

namespace meeting {
// The log target of the meeting, its event loop and its listener dispatch.
inline constexpr std::string_view kLogTarget = "tarnwick::core::meeting";
}  // namespace meeting

// Which device a media request asks for; the byte a responder carries.
enum class MediaRequestKind : std::uint8_t { Microphone = 0, Webcam = 1 };

// Handed with a microphone or webcam request. Nothing in this library answers
// such a request; the responder only says which meeting asked and for what.
class MediaRequestResponder {
 public:
  MediaRequestResponder(std::shared_ptr<Meeting> meeting, MediaRequestKind kind)
      : meeting_(std::move(meeting)), kind_(kind) {}
  const std::shared_ptr<Meeting>& meeting() const { return meeting_; }
  MediaRequestKind kind() const { return kind_; }

 private:
  std::shared_ptr<Meeting> meeting_;
  MediaRequestKind kind_;
};

// Handed with an entry request: whose entry it is and the room client an
// answer would go through.
class EntryRequestResponder {
 public:
  EntryRequestResponder(std::string participant_id, std::shared_ptr<RoomClient> room_client)
      : participant_id_(std::move(participant_id)), room_client_(std::move(room_client)) {}
  const std::string& participant_id() const { return participant_id_; }
  const std::shared_ptr<RoomClient>& room_client() const { return room_client_; }

 private:
  std::string participant_id_;
  std::shared_ptr<RoomClient> room_client_;
};

// The payload of an error the room reports, passed through unread.
using MeetingError = room_event::Error;
using TransportStatsData = room_event::TransportStats;

// The operations in slot order; the reserved slots keep their place and are
// never called by the meeting.
class MeetingEventListener {
 public:
  virtual ~MeetingEventListener();

  virtual void on_error(MeetingError error);                                                 // 0
  virtual void on_meeting_joined(nlohmann::json data);                                       // 1
  virtual void on_meeting_left(nlohmann::json data);                                         // 2: always null
  virtual void on_meeting_state_changed(std::string state);                                  // 3
  virtual void on_participant_joined(std::shared_ptr<Participant> participant);             // 4
  virtual void on_participant_left(std::shared_ptr<Participant> participant, LeaveReason reason);  // 5
  virtual void reserved_6(nlohmann::json data);                                              // 6
  virtual void on_speaker_changed(ActiveSpeakerData speaker);                                // 7
  virtual void on_presenter_changed(nlohmann::json data);                                    // 8
  virtual void reserved_9(nlohmann::json data);                                              // 9
  virtual void on_chat_message(nlohmann::json data);                                         // 10
  virtual void on_recording_state_changed(std::string status);                               // 11
  virtual void on_recording_started(nlohmann::json data);                                    // 12
  virtual void on_recording_stopped(nlohmann::json data);                                    // 13
  virtual void on_livestream_state_changed(std::string status);                              // 14
  virtual void on_livestream_started(nlohmann::json data);                                   // 15
  virtual void on_livestream_stopped(nlohmann::json data);                                   // 16
  virtual void on_hls_state_changed(std::string status);                                     // 17
  virtual void on_hls_started(nlohmann::json data);                                          // 18
  virtual void on_hls_stopped(nlohmann::json data);                                          // 19
  virtual void on_hls_playable_state_changed(nlohmann::json data);                           // 20
  virtual void reserved_21();                                                                // 21
  virtual void reserved_22();                                                                // 22
  virtual void on_transcription_state_changed(std::string status);                           // 23
  virtual void on_transcription_text(TranscriptionTextData text);                            // 24
  virtual void on_mic_requested(std::optional<std::string> participant_id, MediaRequestResponder responder);     // 25
  virtual void on_webcam_requested(std::optional<std::string> participant_id, MediaRequestResponder responder);  // 26
  virtual void reserved_27(std::string text);                                                // 27
  virtual void reserved_28(std::string text);                                                // 28
  virtual void reserved_29();                                                                // 29
  virtual void on_whiteboard_started(nlohmann::json data);                                   // 30
  virtual void on_whiteboard_stopped(nlohmann::json data);                                   // 31
  virtual void reserved_32(nlohmann::json data);                                             // 32
  virtual void on_pin_state_changed(nlohmann::json data);                                    // 33
  virtual void reserved_34(nlohmann::json data);                                             // 34
  virtual void reserved_35(nlohmann::json data);                                             // 35
  virtual void on_entry_requested(std::string participant_id, std::string name, EntryRequestResponder responder);  // 36
  virtual void on_entry_responded(nlohmann::json data);                                      // 37: null when unwritable
  virtual void on_data_message(nlohmann::json data);                                         // 38
  // The received message itself, not a copy: the views end with the call.
  virtual void on_data_channel_message(std::span<const std::uint8_t> bytes, std::string_view sender, bool is_binary,
                                       std::string_view label);                              // 39
  virtual void reserved_40(nlohmann::json data);                                             // 40
  virtual void on_pubsub_history(nlohmann::json data);                                       // 41
  virtual void on_realtime_store_value_changed(std::string key, std::optional<std::string> value,
                                               std::string updated_by);                      // 42
  virtual void on_media_relay_request_received(nlohmann::json data);                         // 43
  virtual void on_media_relay_request_response(nlohmann::json data);                         // 44
  virtual void on_media_relay_started(nlohmann::json data);                                  // 45
  virtual void on_media_relay_stopped(nlohmann::json data);                                  // 46
  virtual void on_media_relay_error(nlohmann::json data);                                    // 47
  virtual void on_local_stream_enabled(std::string participant_id, std::string producer_id, std::string kind);   // 48
  virtual void on_local_stream_disabled(std::string participant_id, std::string producer_id, std::string kind);  // 49
  virtual void reserved_50();                                                                // 50
  virtual void on_agent_joined(std::shared_ptr<Participant> participant);                   // 51
  virtual void on_agent_left(std::shared_ptr<Participant> participant, LeaveReason reason);  // 52
  virtual void on_agent_state_changed(nlohmann::json data);                                  // 53
  virtual void on_agent_transcript(nlohmann::json data);                                     // 54
  virtual void on_agent_metrics(nlohmann::json data);                                        // 55
  virtual void on_character_joined(nlohmann::json data);                                     // 56
  virtual void on_character_left(nlohmann::json data);                                       // 57
  virtual void on_character_message(nlohmann::json data);                                    // 58
  virtual void on_character_state_changed(nlohmann::json data);                              // 59
  virtual void on_transport_stats(TransportStatsData stats);                                 // 60
};

// The number of operations, reserved slots included.
inline constexpr std::size_t kMeetingListenerSlots = 61;

// The operation of a slot by name ("on_chat_message", "reserved_6"); empty
// past the last slot.
std::string_view listener_slot_name(std::size_t slot);

}  // namespace teleop::sdk
