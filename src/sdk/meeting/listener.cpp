// The listener's defaults, which only let go of their arguments, and the
// names of its operations.
#include "sdk/meeting/listener.hpp"

#include <array>

namespace teleop::sdk {

// The destructor is defined out of line, and every default below simply takes its arguments by
// value and drops them, so a listener only needs to override the operations it cares about.
MeetingEventListener::~MeetingEventListener() = default;

// Arguments are released when the default returns. For example, a responder passed to an
// on_mic_requested that is not overridden is destroyed unused.
void MeetingEventListener::on_error(MeetingError) {}
void MeetingEventListener::on_meeting_joined(nlohmann::json) {}
void MeetingEventListener::on_meeting_left(nlohmann::json) {}
void MeetingEventListener::on_meeting_state_changed(std::string) {}
void MeetingEventListener::on_participant_joined(std::shared_ptr<Participant>) {}
void MeetingEventListener::on_participant_left(std::shared_ptr<Participant>, LeaveReason) {}
// Reserved operations also get empty bodies, so every slot number in the table below corresponds
// to a callable operation.
void MeetingEventListener::reserved_6(nlohmann::json) {}
void MeetingEventListener::on_speaker_changed(ActiveSpeakerData) {}
void MeetingEventListener::on_presenter_changed(nlohmann::json) {}
void MeetingEventListener::reserved_9(nlohmann::json) {}
void MeetingEventListener::on_chat_message(nlohmann::json) {}
void MeetingEventListener::on_recording_state_changed(std::string) {}
void MeetingEventListener::on_recording_started(nlohmann::json) {}
void MeetingEventListener::on_recording_stopped(nlohmann::json) {}
void MeetingEventListener::on_livestream_state_changed(std::string) {}
void MeetingEventListener::on_livestream_started(nlohmann::json) {}
void MeetingEventListener::on_livestream_stopped(nlohmann::json) {}
void MeetingEventListener::on_hls_state_changed(std::string) {}
void MeetingEventListener::on_hls_started(nlohmann::json) {}
void MeetingEventListener::on_hls_stopped(nlohmann::json) {}
void MeetingEventListener::on_hls_playable_state_changed(nlohmann::json) {}
// reserved_21, reserved_22, reserved_29 and reserved_50 take no arguments, unlike the other
// reserved slots.
void MeetingEventListener::reserved_21() {}
void MeetingEventListener::reserved_22() {}
void MeetingEventListener::on_transcription_state_changed(std::string) {}
void MeetingEventListener::on_transcription_text(TranscriptionTextData) {}
void MeetingEventListener::on_mic_requested(std::optional<std::string>, MediaRequestResponder) {}
void MeetingEventListener::on_webcam_requested(std::optional<std::string>, MediaRequestResponder) {}
void MeetingEventListener::reserved_27(std::string) {}
void MeetingEventListener::reserved_28(std::string) {}
void MeetingEventListener::reserved_29() {}
void MeetingEventListener::on_whiteboard_started(nlohmann::json) {}
void MeetingEventListener::on_whiteboard_stopped(nlohmann::json) {}
void MeetingEventListener::reserved_32(nlohmann::json) {}
void MeetingEventListener::on_pin_state_changed(nlohmann::json) {}
void MeetingEventListener::reserved_34(nlohmann::json) {}
void MeetingEventListener::reserved_35(nlohmann::json) {}
void MeetingEventListener::on_entry_requested(std::string, std::string, EntryRequestResponder) {}
void MeetingEventListener::on_entry_responded(nlohmann::json) {}
void MeetingEventListener::on_data_message(nlohmann::json) {}
// The span and string views point into the message being dispatched, so a listener that wants to
// keep the bytes, the sender or the reliability word past the call has to copy them.
void MeetingEventListener::on_data_channel_message(std::span<const std::uint8_t>, std::string_view, bool, std::string_view) {}
void MeetingEventListener::reserved_40(nlohmann::json) {}
void MeetingEventListener::on_pubsub_history(nlohmann::json) {}
// The value is optional, while the key and the updater arrive as owned strings.
void MeetingEventListener::on_realtime_store_value_changed(std::string, std::optional<std::string>, std::string) {}
void MeetingEventListener::on_media_relay_request_received(nlohmann::json) {}
void MeetingEventListener::on_media_relay_request_response(nlohmann::json) {}
void MeetingEventListener::on_media_relay_started(nlohmann::json) {}
void MeetingEventListener::on_media_relay_stopped(nlohmann::json) {}
void MeetingEventListener::on_media_relay_error(nlohmann::json) {}
void MeetingEventListener::on_local_stream_enabled(std::string, std::string, std::string) {}
void MeetingEventListener::on_local_stream_disabled(std::string, std::string, std::string) {}
void MeetingEventListener::reserved_50() {}
void MeetingEventListener::on_agent_joined(std::shared_ptr<Participant>) {}
void MeetingEventListener::on_agent_left(std::shared_ptr<Participant>, LeaveReason) {}
void MeetingEventListener::on_agent_state_changed(nlohmann::json) {}
void MeetingEventListener::on_agent_transcript(nlohmann::json) {}
void MeetingEventListener::on_agent_metrics(nlohmann::json) {}
void MeetingEventListener::on_character_joined(nlohmann::json) {}
void MeetingEventListener::on_character_left(nlohmann::json) {}
void MeetingEventListener::on_character_message(nlohmann::json) {}
void MeetingEventListener::on_character_state_changed(nlohmann::json) {}
// This is the last operation and matches slot 60, the final name in the table below.
void MeetingEventListener::on_transport_stats(TransportStatsData) {}

namespace {
// The index into this table is the slot number used by the dispatch enums and the log line of a
// failing listener call. For example, JsonOp::chat_message = 10 resolves to "on_chat_message", and
// slot 0 resolves to "on_error". An entry out of place would give a failure a wrong name in the
// log.
constexpr std::array<std::string_view, kMeetingListenerSlots> kSlotNames = {
    "on_error",
    "on_meeting_joined",
    "on_meeting_left",
    "on_meeting_state_changed",
    "on_participant_joined",
    "on_participant_left",
    "reserved_6",
    "on_speaker_changed",
    "on_presenter_changed",
    "reserved_9",
    "on_chat_message",
    "on_recording_state_changed",
    "on_recording_started",
    "on_recording_stopped",
    "on_livestream_state_changed",
    "on_livestream_started",
    "on_livestream_stopped",
    "on_hls_state_changed",
    "on_hls_started",
    "on_hls_stopped",
    "on_hls_playable_state_changed",
    "reserved_21",
    "reserved_22",
    "on_transcription_state_changed",
    "on_transcription_text",
    "on_mic_requested",
    "on_webcam_requested",
    "reserved_27",
    "reserved_28",
    "reserved_29",
    "on_whiteboard_started",
    "on_whiteboard_stopped",
    "reserved_32",
    "on_pin_state_changed",
    "reserved_34",
    "reserved_35",
    "on_entry_requested",
    "on_entry_responded",
    "on_data_message",
    "on_data_channel_message",
    "reserved_40",
    "on_pubsub_history",
    "on_realtime_store_value_changed",
    "on_media_relay_request_received",
    "on_media_relay_request_response",
    "on_media_relay_started",
    "on_media_relay_stopped",
    "on_media_relay_error",
    "on_local_stream_enabled",
    "on_local_stream_disabled",
    "reserved_50",
    "on_agent_joined",
    "on_agent_left",
    "on_agent_state_changed",
    "on_agent_transcript",
    "on_agent_metrics",
    "on_character_joined",
    "on_character_left",
    "on_character_message",
    "on_character_state_changed",
    "on_transport_stats",
};
}  // namespace

// A slot outside the table yields an empty name instead of reading past the array; for example,
// slot 200 gives "".
std::string_view listener_slot_name(std::size_t slot) { return slot < kSlotNames.size() ? kSlotNames[slot] : std::string_view(); }

}  // namespace teleop::sdk
