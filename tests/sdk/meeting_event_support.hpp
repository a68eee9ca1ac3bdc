/*
 * MeetingRig starts a runtime, builds the meeting and registers one RecordingListener; handle()
 * then pushes a RoomEvent through handle_room_event on that runtime, and run() turns a failed task
 * into an exception. join() feeds a participant join, gives the new participant its own recording
 * listener, and empties the journal, so a test sees only what follows. Tests read the shared
 * Journal with take(), which empties it, and compare Call values by operation name and JSON
 * arguments. The event builders derive ids, producer names, tracks and display names from the ids
 * they are given.
 */
#pragma once
// A meeting over the scripted WebRTC double, with recording listeners, for
// the tests of the room-event handling: every listener call (meeting and
// participant listeners alike) lands in one journal, in the order it was
// made, with its arguments written as JSON.
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rt/runtime.hpp"
#include "sdk/meeting/dispatch.hpp"
#include "sdk/meeting/listener.hpp"
#include "sdk/meeting/meeting.hpp"
#include "sdk/meeting/participant.hpp"
#include "sdk/meeting/room_events.hpp"
#include "sdk/meeting/stream.hpp"
#include "sdk/tracer/tracer.hpp"
#include "support/rtc_double.hpp"

namespace teleop::sdk::testing_meeting {

using json = nlohmann::json;

// Defaulted equality compares the op name and the JSON arguments, so a vector of Calls can be
// checked with one EXPECT_EQ.
struct Call {
  std::string op;
  json args;
  friend bool operator==(const Call&, const Call&) = default;
};
// GoogleTest finds this overload by argument-dependent lookup and prints a Call as its op and
// compact JSON in failure messages.
inline void PrintTo(const Call& c, std::ostream* os) { *os << c.op << " " << c.args.dump(); }

// Written from listener calls on runtime workers and read from the test thread, so every member
// locks.
class Journal {
 public:
  void add(std::string op, json args = nullptr) {
    std::lock_guard g(m_);
    calls_.push_back({std::move(op), std::move(args)});
  }
  // Returns the calls so far and leaves the journal empty, so the next check starts from nothing.
  std::vector<Call> take() {
    std::lock_guard g(m_);
    return std::exchange(calls_, {});
  }
  // Unlike take(), this copies the calls and leaves them in place.
  std::vector<Call> calls() const {
    std::lock_guard g(m_);
    return calls_;
  }
  std::size_t size() const {
    std::lock_guard g(m_);
    return calls_.size();
  }

 private:
  // Mutable so the const readers can still lock it.
  mutable std::mutex m_;
  std::vector<Call> calls_;
};

// A missing participant is written as JSON null rather than failing.
inline json participant_args(const std::shared_ptr<Participant>& p) { return p ? json(p->id) : json(nullptr); }
// nullopt becomes JSON null; a set value becomes its text.
inline json opt(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// Records every operation the handling calls; the views of a data-channel
// message are kept as the address of the bytes and copies of the texts.
class RecordingListener : public MeetingEventListener {
 public:
  explicit RecordingListener(std::shared_ptr<Journal> journal) : j_(std::move(journal)) {}

  // Written as an array: message, detail or null, code, sub_code.
  void on_error(MeetingError e) override { j_->add("error", {e.message, opt(e.detail), e.code, e.sub_code}); }
  void on_meeting_joined(json d) override { j_->add("meeting_joined", std::move(d)); }
  void on_meeting_left(json d) override { j_->add("meeting_left", std::move(d)); }
  void on_meeting_state_changed(std::string s) override { j_->add("meeting_state_changed", s); }
  void on_participant_joined(std::shared_ptr<Participant> p) override {
    j_->add("participant_joined", participant_args(p));
  }
  void on_participant_left(std::shared_ptr<Participant> p, LeaveReason r) override {
    // Records the participant's id, the reason and how many listeners the participant still has at
    // the moment the meeting listener hears of the departure.
    j_->add("participant_left", {participant_args(p), code(r), listeners_left(*p)});
  }
  void on_speaker_changed(ActiveSpeakerData s) override { j_->add("speaker_changed", opt(s.peerId)); }
  void on_presenter_changed(json d) override { j_->add("presenter_changed", std::move(d)); }
  void on_chat_message(json d) override { j_->add("chat_message", std::move(d)); }
  void on_recording_state_changed(std::string s) override { j_->add("recording_state_changed", s); }
  void on_recording_started(json d) override { j_->add("recording_started", std::move(d)); }
  void on_recording_stopped(json d) override { j_->add("recording_stopped", std::move(d)); }
  void on_livestream_state_changed(std::string s) override { j_->add("livestream_state_changed", s); }
  void on_livestream_started(json d) override { j_->add("livestream_started", std::move(d)); }
  void on_livestream_stopped(json d) override { j_->add("livestream_stopped", std::move(d)); }
  void on_hls_state_changed(std::string s) override { j_->add("hls_state_changed", s); }
  void on_hls_started(json d) override { j_->add("hls_started", std::move(d)); }
  void on_hls_stopped(json d) override { j_->add("hls_stopped", std::move(d)); }
  void on_hls_playable_state_changed(json d) override { j_->add("hls_playable_state_changed", std::move(d)); }
  void on_transcription_state_changed(std::string s) override { j_->add("transcription_state_changed", s); }
  void on_transcription_text(TranscriptionTextData t) override { j_->add("transcription_text", t.text); }
  void on_mic_requested(std::optional<std::string> id, MediaRequestResponder r) override {
    // Only whether the responder carries a meeting is recorded, not its address.
    j_->add("mic_requested", {opt(id), static_cast<int>(r.kind()), r.meeting() != nullptr});
  }
  void on_webcam_requested(std::optional<std::string> id, MediaRequestResponder r) override {
    j_->add("webcam_requested", {opt(id), static_cast<int>(r.kind()), r.meeting() != nullptr});
  }
  void on_whiteboard_started(json d) override { j_->add("whiteboard_started", std::move(d)); }
  void on_whiteboard_stopped(json d) override { j_->add("whiteboard_stopped", std::move(d)); }
  void on_pin_state_changed(json d) override { j_->add("pin_state_changed", std::move(d)); }
  void on_entry_requested(std::string id, std::string name, EntryRequestResponder r) override {
    // The last element records only whether the responder holds a room client.
    j_->add("entry_requested", {id, name, r.participant_id(), r.room_client() != nullptr});
  }
  void on_entry_responded(json d) override { j_->add("entry_responded", std::move(d)); }
  void on_data_message(json d) override { j_->add("data_message", std::move(d)); }
  void on_data_channel_message(std::span<const std::uint8_t> bytes, std::string_view sender, bool is_binary,
                               std::string_view label) override {
    // The two addresses are kept outside the journal, so a test can compare them with the event's
    // own buffers after handling.
    last_bytes = bytes.data();
    last_sender = sender.data();
    // The bytes become a std::string, so a text payload reads as text in the expected Call.
    j_->add("data_channel_message", {std::string(bytes.begin(), bytes.end()), sender, is_binary, label});
  }
  void on_pubsub_history(json d) override { j_->add("pubsub_history", std::move(d)); }
  void on_realtime_store_value_changed(std::string key, std::optional<std::string> value,
                                       std::string updated_by) override {
    j_->add("realtime_store_value_changed", {key, opt(value), updated_by});
  }
  void on_media_relay_request_received(json d) override { j_->add("media_relay_request_received", std::move(d)); }
  void on_media_relay_request_response(json d) override { j_->add("media_relay_request_response", std::move(d)); }
  void on_media_relay_started(json d) override { j_->add("media_relay_started", std::move(d)); }
  void on_media_relay_stopped(json d) override { j_->add("media_relay_stopped", std::move(d)); }
  void on_media_relay_error(json d) override { j_->add("media_relay_error", std::move(d)); }
  void on_local_stream_enabled(std::string p, std::string producer, std::string kind) override {
    j_->add("local_stream_enabled", {p, producer, kind});
  }
  void on_local_stream_disabled(std::string p, std::string producer, std::string kind) override {
    j_->add("local_stream_disabled", {p, producer, kind});
  }
  void on_agent_joined(std::shared_ptr<Participant> p) override { j_->add("agent_joined", participant_args(p)); }
  void on_agent_left(std::shared_ptr<Participant> p, LeaveReason r) override {
    j_->add("agent_left", {participant_args(p), code(r), listeners_left(*p)});
  }
  void on_agent_state_changed(json d) override { j_->add("agent_state_changed", std::move(d)); }
  void on_agent_transcript(json d) override { j_->add("agent_transcript", std::move(d)); }
  void on_agent_metrics(json d) override { j_->add("agent_metrics", std::move(d)); }
  void on_character_joined(json d) override { j_->add("character_joined", std::move(d)); }
  void on_character_left(json d) override { j_->add("character_left", std::move(d)); }
  void on_character_message(json d) override { j_->add("character_message", std::move(d)); }
  void on_character_state_changed(json d) override { j_->add("character_state_changed", std::move(d)); }
  void on_transport_stats(TransportStatsData s) override {
    // Only the round-trip time and packets lost are kept. The round-trip time is written as the
    // text of std::to_string, or null when absent.
    j_->add("transport_stats", {opt(s.rtt_ms ? std::optional<std::string>(std::to_string(*s.rtt_ms)) : std::nullopt),
                                s.packets_lost});
  }

  const void* last_bytes = nullptr;
  const void* last_sender = nullptr;

 private:
  // How many listeners the departing participant still has (-1: its list
  // was busy), read while the meeting's listener is called.
  static int listeners_left(Participant& p) {
    // A non-blocking read: if the list's lock is held, -1 is recorded instead of waiting.
    auto g = p.listeners.try_read();
    return g ? static_cast<int>((*g)->size()) : -1;
  }
  std::shared_ptr<Journal> j_;
};

// A participant's listener writing to the same journal, so the order across
// both kinds of listener shows.
class RecordingParticipantListener : public ParticipantEventListener {
 public:
  explicit RecordingParticipantListener(std::shared_ptr<Journal> journal) : j_(std::move(journal)) {}
  void on_stream_enabled(SharedStream s, std::shared_ptr<Participant> p) override { add("stream_enabled", s, p); }
  void on_stream_disabled(SharedStream s, std::shared_ptr<Participant> p) override { add("stream_disabled", s, p); }
  void on_stream_paused(SharedStream s, std::shared_ptr<Participant> p) override { add("stream_paused", s, p); }
  void on_stream_resumed(SharedStream s, std::shared_ptr<Participant> p) override { add("stream_resumed", s, p); }
  void on_media_status_changed(MediaStateData m) override { j_->add("media_status_changed", {m.peerId, m.kind, m.enabled}); }

 private:
  void add(std::string op, const SharedStream& s, const std::shared_ptr<Participant>& p) {
    // Records the participant id and the stream's consumer id, or null for either when absent.
    j_->add(std::move(op), {participant_args(p), s ? opt(s->consumer_id) : json(nullptr)});
  }
  std::shared_ptr<Journal> j_;
};

// A video or audio track of the double.
inline std::shared_ptr<media::RtcRemoteTrack> remote_track(const std::string& id,
                                                          media::MediaKind kind = media::MediaKind::Video) {
  // The double's track gets stream id "stream-" plus the track id; for example, "t1" gives
  // "stream-t1".
  return std::make_shared<support::RtcDoubleRemoteTrack>(id, "stream-" + id, kind);
}

inline room_event::AddConsumer add_consumer(std::string consumer_id, std::string peer_id, std::string kind,
                                            std::optional<json> app_data = std::nullopt,
                                            json rtp_parameters = json::object(), std::string track_id = {}) {
  // For example, add_consumer("c1", "p1", "audio") gives producer "producer-c1", track "track-c1"
  // and an audio track. Any kind other than "audio" gets a video track.
  room_event::AddConsumer e;
  e.consumer.id = consumer_id;
  e.consumer.producerId = "producer-" + consumer_id;
  e.consumer.kind = kind;
  e.consumer.peerId = std::move(peer_id);
  e.consumer.rtpParameters = std::move(rtp_parameters);
  e.consumer.appData = std::move(app_data);
  // A given track_id replaces the derived "track-" name; the empty default keeps it.
  e.track = remote_track(track_id.empty() ? "track-" + consumer_id : track_id,
                         kind == "audio" ? media::MediaKind::Audio : media::MediaKind::Video);
  return e;
}

inline room_event::ParticipantJoined peer_joined(std::string id, std::optional<std::string> peer_type = std::nullopt) {
  room_event::ParticipantJoined e;
  e.peer.id = std::move(id);
  // The display name is derived from the id: "p1" gives "name of p1".
  e.peer.displayName = "name of " + e.peer.id;
  e.peer.peerType = std::move(peer_type);
  return e;
}

// One meeting (local participant "me", room "room-1"), one recording
// listener, and a runtime to handle events on.
class MeetingRig {
 public:
  explicit MeetingRig(std::size_t workers = 2) {
    // Silences the global tracer, so the rig's tests log nothing.
    tracer::global().set_level(LogLevel::None);
    runtime = *rt::Runtime::start("meeting-test", workers);
    MeetingConfig config;
    config.token = "token";
    config.meetingId = "room-1";
    config.participantId = "me";
    // The same meeting setup as the dispatch fixture: participant "me", room "room-1", over the
    // WebRTC double.
    meeting = *meeting::init_meeting_with(std::move(config), std::make_shared<support::RtcDoubleApi>());
    auto l = std::make_unique<RecordingListener>(journal);
    // The raw pointer is taken before ownership moves into the meeting. The test can then read
    // last_bytes and last_sender through it.
    listener = l.get();
    (void)run(meeting::add_event_listener(*meeting, std::move(l)));
  }
  ~MeetingRig() { runtime->shutdown(); }

  template <class T>
  T run(rt::Task<T> task) {
    // Both branches block on the runtime and turn a failed task into std::runtime_error with the
    // error's text; only the non-void branch returns the value.
    if constexpr (std::is_void_v<T>) {
      auto r = runtime->block_on(std::move(task));
      if (!r) throw std::runtime_error(r.error().text);
    } else {
      auto r = runtime->block_on(std::move(task));
      if (!r) throw std::runtime_error(r.error().text);
      return std::move(*r);
    }
  }
  void handle(RoomEvent e) { run(meeting::handle_room_event(meeting, std::move(e))); }

  // A remote participant that joined, with a recording listener of its own.
  std::shared_ptr<Participant> join(const std::string& id, std::optional<std::string> peer_type = std::nullopt) {
    // The join is handled first, so the participant exists before it is looked up.
    handle(peer_joined(id, std::move(peer_type)));
    auto p = participant(id);
    // Nothing is registered if the join did not produce a participant, and then nullptr is
    // returned.
    if (p) run(p->add_listener(std::make_unique<RecordingParticipantListener>(journal)));
    // Drops the calls the join itself caused, so a test's expectations begin after the participant
    // exists.
    journal->take();
    return p;
  }
  std::shared_ptr<Participant> participant(const std::string& id) {
    // try_read does not wait: if the map is locked, this returns nullptr just as it does for an
    // unknown id.
    auto map = meeting->participants.try_read();
    if (!map) return nullptr;
    auto it = (*map)->find(id);
    return it == (*map)->end() ? nullptr : it->second;
  }
  std::vector<std::string> participant_ids() {
    std::vector<std::string> out;
    auto map = meeting->participants.try_read();
    // Ids come out in the map's own iteration order.
    for (const auto& [id, p] : **map) out.push_back(id);
    return out;
  }
  std::vector<std::string> stream_keys(const std::shared_ptr<Participant>& p) {
    std::vector<std::string> out;
    auto streams = p->streams.try_read();
    for (const auto& [key, s] : **streams) out.push_back(key);
    return out;
  }
  template <class T>
  T cell(rt::AsyncMutex<T>& m) {
    // Takes the lock without waiting and returns a copy of the held value.
    auto g = m.try_lock();
    return **g;
  }

  // Created where it is declared, so the constructor can hand it to the RecordingListener, and
  // join() to each participant listener.
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<rt::Runtime> runtime;
  std::shared_ptr<Meeting> meeting;
  RecordingListener* listener = nullptr;
};

}  // namespace teleop::sdk::testing_meeting
