// The meeting's reaction to each room event, without a server: a meeting
// over the WebRTC double, events handed straight to the handler, and every
// listener call recorded in one journal, meeting and participant listeners
// alike, so the order across them shows.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "meeting_event_support.hpp"
#include "sdk/meeting/pubsub.hpp"
#include "sdk/vocabulary/track_settings.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace teleop::sdk::meeting_events_test {
namespace {

using namespace testing_meeting;
using json = nlohmann::json;

std::vector<Call> calls(std::initializer_list<Call> c) { return c; }

// Runs the session id cell's async lock and overwrites the stored value; tests drive it through
// rig.run so the cell holds a known earlier value (for example "s0") before an event arrives.
rt::Task<void> store_session(Meeting& m, std::string id) {
  // The guard lives until the coroutine returns, so the write through *g happens while the cell is
  // held and is released at the end of the body.
  auto g = co_await m.session_id.lock();
  *g = std::move(id);
}

// ---- participants

TEST(MeetingEvents, ParticipantJoinedAnnouncesAgentsByTheExactPeerType) {
  // One row per announced peer type: the type handed to peer_joined, the journal operation
  // expected, and the is_agent flag expected on the stored participant.
  struct Row {
    std::optional<std::string> peer_type;
    const char* op;
    bool agent;
  };
  // Only the exact text "agent" makes an agent. An absent type, a different case ("Agent") and a
  // trailing space ("agent ") all fall back to an ordinary participant_joined call.
  const Row rows[] = {
      {std::nullopt, "participant_joined", false},
      {"normal", "participant_joined", false},
      {"agent", "agent_joined", true},
      {"Agent", "participant_joined", false},
      {"agent ", "participant_joined", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.peer_type.value_or("(absent)"));
    // A fresh rig for each row, so the participant map and the journal start empty and rows cannot
    // see each other's joins.
    MeetingRig rig;
    rig.handle(peer_joined("p1", row.peer_type));
    auto p = rig.participant("p1");
    // ASSERT rather than EXPECT: the checks below dereference p, so a missing participant must
    // stop the row here.
    ASSERT_TRUE(p);
    EXPECT_EQ(p->is_agent, row.agent);
    EXPECT_FALSE(p->is_local);
    EXPECT_EQ(p->display_name, "name of p1");
    // Pointer equality: the participant shares the meeting's own room client rather than holding
    // one of its own.
    EXPECT_EQ(p->room_client, rig.meeting->room_client);
    // take() drains the journal, so exactly one call is expected and nothing else may have been
    // recorded for this join.
    EXPECT_EQ(rig.journal->take(), calls({{row.op, "p1"}}));
  }
}

// The second announcement carries another type and display name. The stored participant must
// survive as the same object, with its old flags and its stream, and no listener may hear of it.
TEST(MeetingEvents, AKnownIdJoiningAgainChangesNothing) {
  MeetingRig rig;
  auto first = rig.join("p1");
  rig.handle(add_consumer("c1", "p1", "video"));
  // Discards the first join's and the stream's calls, so only the repeated join is judged.
  rig.journal->take();

  room_event::ParticipantJoined again = peer_joined("p1", "agent");
  again.peer.displayName = "someone else";
  rig.handle(again);

  // Same pointer, not just equal fields: the map entry was not replaced by a new participant.
  EXPECT_EQ(rig.participant("p1"), first);
  EXPECT_FALSE(first->is_agent);
  EXPECT_EQ(rig.stream_keys(first), std::vector<std::string>{"c1"});
  EXPECT_TRUE(rig.journal->take().empty());
}

// The map holds remote participants only: a peer announced under the
// meeting's own id is not one, and would otherwise outlive every room switch.
TEST(MeetingEvents, ThePeerWithTheLocalIdIsNotTakenIn) {
  MeetingRig rig;
  // "me" is the rig's local participant id, as the meeting_joined call in a later test shows.
  rig.handle(peer_joined("me"));
  rig.handle(add_consumer("c1", "me", "video"));
  // A room switch removes every remote participant with a participant_left call, so an empty
  // journal here also proves "me" was never in the map to be removed.
  rig.handle(room_event::SwitchRoom{json::object()});
  EXPECT_TRUE(rig.participant_ids().empty());
  EXPECT_TRUE(rig.journal->take().empty());
}

TEST(MeetingEvents, ParticipantLeftClearsItsListenersBeforeTheMeetingsListenersHear) {
  // Each row gives the id that leaves, the reason sent, and the journal expected. The reason
  // decides the numeric code the listener receives: ManualLeaveCalled yields 1101, Unknown yields
  // 1007.
  struct Row {
    std::string leaving;
    LeaveReason reason;
    std::vector<Call> expected;
  };
  // The "nobody" row names an id that never joined: nothing is heard and both participants stay.
  const std::vector<Row> rows = {
      {"nobody", LeaveReason::RemovePeer, {}},
      {"p1", LeaveReason::ManualLeaveCalled, {{"participant_left", {"p1", 1101, 0}}}},
      {"bot", LeaveReason::Unknown, {{"agent_left", {"bot", 1007, 0}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.leaving);
    MeetingRig rig;
    rig.join("p1");
    rig.join("bot", "agent");
    rig.handle(room_event::ParticipantLeft{row.leaving, row.reason});
    EXPECT_EQ(rig.journal->take(), row.expected);
    // The expected remainder lists bot before p1 even though p1 joined first, so participant_ids
    // comes back ordered by id, not by join order.
    std::vector<std::string> left = {"bot", "p1"};
    // For the "nobody" row erase removes nothing and both ids are expected to remain.
    std::erase(left, row.leaving);
    EXPECT_EQ(rig.participant_ids(), left);
  }
}

// ---- remote streams

TEST(MeetingEvents, AddConsumerWritesTheTrackRegistryForVideoOnly) {
  // Four layers traced through the registry. "h" with 900999 keeps its rid and is stored as 900
  // (the bitrate divided by 1000, truncated). The layer with no rid and the one with an empty rid
  // are dropped. "l" has its bitrate given as text, which yields 0. The first surviving rid, "h",
  // becomes the entry's rid.
  const json layered = {{"encodings",
                         {{{"rid", "h"}, {"maxBitrate", 900999}},
                          {{"maxBitrate", 100000}},
                          {{"rid", ""}, {"maxBitrate", 100000}},
                          {{"rid", "l"}, {"maxBitrate", "300000"}}}}};
  // Each row holds the consumer's kind, appData and RTP parameters, and what the registry and the
  // stream should then hold. written says whether a registry entry appears at all.
  struct Row {
    const char* name;
    std::string kind;
    std::optional<json> app_data;
    json rtp;
    bool written;
    bool share;
    std::optional<std::string> rid;
    std::optional<std::vector<EncodingSetting>> layers;
  };
  const std::vector<Row> rows = {
      // The share flag is the stream's whatever its kind; only video is registered.
      {"audio", "audio", json{{"share", true}}, layered, false, true, std::nullopt, std::nullopt},
      {"video without rids", "video", json{{"share", true}}, {{"encodings", {{{"ssrc", 1}}}}}, true, true, std::nullopt,
       std::nullopt},
      {"video with layers", "video", std::nullopt, layered, true, false, "h",
       std::vector<EncodingSetting>{{"h", 0, 900}, {"l", 0, 0}}},
      {"share as a text", "video", json{{"share", "true"}}, json::object(), true, false, std::nullopt, std::nullopt},
      {"appData not an object", "video", json::array({true}), json::object(), true, false, std::nullopt,
       std::nullopt},
  };
  // track_settings::get is a free function keyed by track name, so entries are not owned by the
  // rig. A row counter plus a clock reading keeps every row, and every repeated run, on a track
  // name nothing else has written.
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MeetingRig rig;
    rig.join("p1");
    const std::string track = "registry-track-" + std::to_string(n++) + "-" +
                              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    rig.handle(add_consumer("c1", "p1", row.kind, row.app_data, row.rtp, track));
    const auto entry = track_settings::get(track);
    // ASSERT so that entry is only read when its presence matches; an audio row must leave no
    // entry behind.
    ASSERT_EQ(entry.has_value(), row.written);
    if (entry) {
      EXPECT_EQ(entry->share, row.share);
      EXPECT_EQ(entry->rid, row.rid);
      EXPECT_EQ(entry->encodings, row.layers);
    }
    // Whatever the registry does, every kind is stored as a stream on the participant, including
    // audio.
    auto p = rig.participant("p1");
    auto streams = p->streams.try_read();
    ASSERT_EQ((*streams)->count("c1"), 1u);
    // is_share follows the registry's share value: it is true only for a boolean true inside an
    // object appData. The text "true" and a non-object appData both give false.
    EXPECT_EQ((*streams)->at("c1")->is_share, row.share);
  }
}

TEST(MeetingEvents, AddConsumerBuildsTheStreamAndTellsTheParticipantsListeners) {
  MeetingRig rig;
  rig.join("p1");
  const json app = {{"share", false}, {"label", "wrist"}};
  // A header extension with the abs-capture-time URI is detected and its id, 7, is kept on the
  // stream.
  const json rtp = {{"headerExtensions",
                     {{{"uri", "http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time"}, {"id", 7}}}}};
  rig.handle(add_consumer("c1", "p1", "video", app, rtp));

  // A non-share stream produces only the participant-level stream_enabled call, and no
  // presenter_changed.
  EXPECT_EQ(rig.journal->take(), calls({{"stream_enabled", {"p1", "c1"}}}));
  auto streams = rig.participant("p1")->streams.try_read();
  const SharedStream s = (*streams)->at("c1");
  // The helper derives the track and producer names from the consumer id ("track-c1",
  // "producer-c1"); the stream must carry them over as given.
  EXPECT_EQ(s->id, "track-c1");
  EXPECT_EQ(s->consumer_id, "c1");
  EXPECT_EQ(s->producer_id, "producer-c1");
  EXPECT_EQ(s->app_data, app);
  EXPECT_EQ(s->label(), "wrist");
  EXPECT_EQ(s->room_client, rig.meeting->room_client);
  EXPECT_TRUE(s->abs_capture_time);
  EXPECT_EQ(s->abs_capture_time_id, 7);
  EXPECT_FALSE(s->is_share);
  // A camera stream leaves the presenter cell empty.
  EXPECT_EQ(rig.cell(rig.meeting->presenter_id), std::nullopt);
}

TEST(MeetingEvents, AShareStreamOfAnUnknownPeerIsDroppedWithAWarningYetSetsThePresenter) {
  MeetingRig rig;
  // Captures warn-level lines from the meeting's log target for the duration of the test.
  testing::LogLines log("tarnwick::core::meeting=warn", "tarnwick::core::meeting");
  // "ghost" never joined. The stream has no participant to live on, yet its share flag still names
  // a presenter.
  rig.handle(add_consumer("c9", "ghost", "video", json{{"share", true}}));

  // The exact text is checked, so any change to the warning's wording fails here.
  EXPECT_EQ(log.take(), std::vector<std::string>{
                            "[tarnwick] warning: consumer c9 names peer ghost, who is not in the participant list — "
                            "the video track is dropped"});
  EXPECT_TRUE(rig.participant_ids().empty());
  EXPECT_EQ(rig.cell(rig.meeting->presenter_id), "ghost");
  EXPECT_EQ(rig.journal->take(), calls({{"presenter_changed", {{"activePresenterId", "ghost"}}}}));
}

// Later share streams win: each presenter_changed follows its own stream_enabled, and the cell
// ends on the last sharer, "b".
TEST(MeetingEvents, ASecondShareStreamReplacesThePresenter) {
  MeetingRig rig;
  rig.join("a");
  rig.join("b");
  rig.handle(add_consumer("ca", "a", "video", json{{"share", true}}));
  rig.handle(add_consumer("cb", "b", "video", json{{"share", true}}));
  EXPECT_EQ(rig.journal->take(), calls({{"stream_enabled", {"a", "ca"}},
                                        {"presenter_changed", {{"activePresenterId", "a"}}},
                                        {"stream_enabled", {"b", "cb"}},
                                        {"presenter_changed", {{"activePresenterId", "b"}}}}));
  EXPECT_EQ(rig.cell(rig.meeting->presenter_id), "b");
}

TEST(MeetingEvents, RemoveConsumerClearsThePresenterOnlyForItsOwnShareStream) {
  // "a" presents; "b" also shares and holds a camera; "a" holds a camera.
  struct Row {
    const char* name;
    room_event::RemoveConsumer event;
    std::vector<Call> expected;
    std::optional<std::string> presenter;
  };
  // With a peer id given, only that peer's streams are searched, so share-a under "b" or under
  // "ghost" is silently ignored. An empty peer id searches every participant by consumer id.
  const std::vector<Row> rows = {
      {"the presenter's share stream",
       {"share-a", "a"},
       {{"stream_disabled", {"a", "share-a"}}, {"presenter_changed", {{"activePresenterId", nullptr}}}},
       std::nullopt},
      {"the presenter's camera", {"cam-a", "a"}, {{"stream_disabled", {"a", "cam-a"}}}, "a"},
      {"another participant's share stream", {"share-b", "b"}, {{"stream_disabled", {"b", "share-b"}}}, "a"},
      {"no peer id, found by consumer id",
       {"share-a", ""},
       {{"stream_disabled", {"a", "share-a"}}, {"presenter_changed", {{"activePresenterId", nullptr}}}},
       std::nullopt},
      {"no peer id, another's camera", {"cam-b", ""}, {{"stream_disabled", {"b", "cam-b"}}}, "a"},
      {"the wrong peer id", {"share-a", "b"}, {}, "a"},
      {"an unknown consumer", {"nothing", ""}, {}, "a"},
      {"an unknown peer", {"share-a", "ghost"}, {}, "a"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MeetingRig rig;
    rig.join("a");
    rig.join("b");
    rig.handle(add_consumer("share-b", "b", "video", json{{"share", true}}));
    rig.handle(add_consumer("share-a", "a", "video", json{{"share", true}}));
    rig.handle(add_consumer("cam-a", "a", "video"));
    rig.handle(add_consumer("cam-b", "b", "video"));
    // Drops the setup calls so each row sees only the removal's effect.
    rig.journal->take();

    rig.handle(row.event);
    EXPECT_EQ(rig.journal->take(), row.expected);
    EXPECT_EQ(rig.cell(rig.meeting->presenter_id), row.presenter);
  }
}

// Unknown peers and unknown consumers are ignored without a call. A media state change sets the
// matching flag: audio true sets audio_enabled. Neither "screen" nor the earlier video consumer
// sets video_enabled.
TEST(MeetingEvents, PausedResumedAndMediaStateReachOnlyTheParticipantsListeners) {
  MeetingRig rig;
  auto p = rig.join("p1");
  rig.handle(add_consumer("c1", "p1", "video"));
  rig.journal->take();

  rig.handle(room_event::ConsumerPaused{"c1", "p1", "video"});
  rig.handle(room_event::ConsumerResumed{"c1", "p1", "video"});
  rig.handle(room_event::ConsumerPaused{"c1", "ghost", "video"});
  rig.handle(room_event::ConsumerPaused{"other", "p1", "video"});
  rig.handle(room_event::MediaStateChanged{MediaStateData{"p1", "audio", true}});
  rig.handle(room_event::MediaStateChanged{MediaStateData{"p1", "screen", true}});
  rig.handle(room_event::MediaStateChanged{MediaStateData{"ghost", "video", true}});
  // No meeting-level call appears here; all four calls come from the participant's own listeners.
  EXPECT_EQ(rig.journal->take(), calls({{"stream_paused", {"p1", "c1"}},
                                        {"stream_resumed", {"p1", "c1"}},
                                        {"media_status_changed", {"p1", "audio", true}},
                                        {"media_status_changed", {"p1", "screen", true}}}));
  EXPECT_TRUE(p->audio_enabled.load());
  EXPECT_FALSE(p->video_enabled.load());
}

// A layers change for a known peer produces no call and touches neither the streams nor the
// presenter cell.
TEST(MeetingEvents, ConsumerLayersChangedHasNoEffect) {
  MeetingRig rig;
  auto p = rig.join("p1");
  rig.handle(add_consumer("c1", "p1", "video", json{{"share", true}}));
  rig.journal->take();
  rig.handle(room_event::ConsumerLayersChanged{"p1"});
  EXPECT_TRUE(rig.journal->take().empty());
  EXPECT_EQ(rig.stream_keys(p), std::vector<std::string>{"c1"});
  EXPECT_EQ(rig.cell(rig.meeting->presenter_id), "p1");
}

// ---- local producers

TEST(MeetingEvents, LocalProducersSetTheLocalFlagsOfAudioAndVideoOnly) {
  // Each row is a local producer event, the local flags expected after it, and the single call
  // expected.
  struct Row {
    RoomEvent event;
    bool audio, video;
    Call expected;
  };
  // Flags accumulate across rows. pa sets audio, pv sets video, "screen" and the differently cased
  // "Audio" change nothing. Removing pa clears audio, removing ps changes nothing, and removing pv
  // clears video. Every row still yields its call, with "me" and the kind as given.
  const std::vector<Row> rows = {
      {room_event::AddProducer{"pa", "audio"}, true, false, {"local_stream_enabled", {"me", "pa", "audio"}}},
      {room_event::AddProducer{"pv", "video"}, true, true, {"local_stream_enabled", {"me", "pv", "video"}}},
      {room_event::AddProducer{"ps", "screen"}, true, true, {"local_stream_enabled", {"me", "ps", "screen"}}},
      {room_event::AddProducer{"px", "Audio"}, true, true, {"local_stream_enabled", {"me", "px", "Audio"}}},
      {room_event::RemoveProducer{"pa", "audio"}, false, true, {"local_stream_disabled", {"me", "pa", "audio"}}},
      {room_event::RemoveProducer{"ps", "screen"}, false, true, {"local_stream_disabled", {"me", "ps", "screen"}}},
      {room_event::RemoveProducer{"pv", "video"}, false, false, {"local_stream_disabled", {"me", "pv", "video"}}},
  };
  MeetingRig rig;  // one meeting: each row starts from the flags the previous left
  const auto& local = rig.meeting->local_participant;
  for (const Row& row : rows) {
    // Rows have no name, so the expected arguments serve as the trace label.
    SCOPED_TRACE(row.expected.args.dump());
    rig.handle(row.event);
    EXPECT_EQ(local->audio_enabled.load(), row.audio);
    EXPECT_EQ(local->video_enabled.load(), row.video);
    EXPECT_EQ(rig.journal->take(), std::vector<Call>{row.expected});
  }
  // Local producers never put the local participant into the remote map.
  EXPECT_TRUE(rig.participant_ids().empty());
}

// ---- the meeting and its state cells

// A listener may read the meeting's state from its own callback: every
// state cell a handler writes must be free again by the time it dispatches,
// or such a listener would wait on the very handler that called it.
class CellProbe : public RecordingListener {
 public:
  // Holds the meeting by reference, so the probe must not outlive it; here the meeting owns it
  // once it is added as a listener.
  CellProbe(std::shared_ptr<Journal> journal, Meeting& m) : RecordingListener(std::move(journal)), m_(m) {}
  // The comma operator runs probe() first, while the handler is inside its dispatch, and then
  // records the call as the base listener would.
  void on_presenter_changed(json d) override { probe(), RecordingListener::on_presenter_changed(std::move(d)); }
  void on_speaker_changed(ActiveSpeakerData s) override { probe(), RecordingListener::on_speaker_changed(std::move(s)); }
  void on_recording_state_changed(std::string s) override {
    probe(), RecordingListener::on_recording_state_changed(std::move(s));
  }
  void on_livestream_state_changed(std::string s) override {
    probe(), RecordingListener::on_livestream_state_changed(std::move(s));
  }
  void on_hls_state_changed(std::string s) override { probe(), RecordingListener::on_hls_state_changed(std::move(s)); }
  void on_transcription_state_changed(std::string s) override {
    probe(), RecordingListener::on_transcription_state_changed(std::move(s));
  }
  void on_hls_playable_state_changed(json d) override {
    probe(), RecordingListener::on_hls_playable_state_changed(std::move(d));
  }
  void on_whiteboard_started(json d) override { probe(), RecordingListener::on_whiteboard_started(std::move(d)); }
  void on_whiteboard_stopped(json d) override { probe(), RecordingListener::on_whiteboard_stopped(std::move(d)); }
  void on_entry_responded(json d) override { probe(), RecordingListener::on_entry_responded(std::move(d)); }

  // Names of the cells found taken, one entry per cell per callback. probes counts the callbacks,
  // so a callback that never fired is told apart from one that found nothing held.
  std::vector<std::string> held;  // cells found taken during a callback
  int probes = 0;

 private:
  // Tries every state cell in turn. A cell that try_lock cannot take at that moment is still held
  // by the handler that is calling this listener.
  void probe() {
    ++probes;
    const auto check = [&](const char* name, auto& cell) {
      if (!cell.try_lock()) held.emplace_back(name);
    };
    check("session_id", m_.session_id);
    check("recording_state", m_.recording_state);
    check("transcription_state", m_.transcription_state);
    check("livestream_state", m_.livestream_state);
    check("hls_state", m_.hls_state);
    check("whiteboard_url", m_.whiteboard_url);
    check("presenter_id", m_.presenter_id);
    check("active_speaker_id", m_.active_speaker_id);
    check("hls_urls", m_.hls_urls);
  }
  Meeting& m_;
};

TEST(MeetingEvents, NoStateCellIsHeldWhileAListenerIsCalled) {
  MeetingRig rig;
  // Given its own journal so its calls do not mix with the rig's listener; only the probe counters
  // are checked.
  auto owned = std::make_unique<CellProbe>(std::make_shared<Journal>(), *rig.meeting);
  // The raw pointer stays usable after ownership moves into the meeting, because the meeting and
  // its listeners live as long as the rig.
  CellProbe* probe = owned.get();
  (void)rig.run(meeting::add_event_listener(*rig.meeting, std::move(owned)));
  // Each event reaches exactly one probed callback. The share stream from an unknown peer stands
  // for presenter_changed, so ten events should give ten probes.
  const std::vector<RoomEvent> events = {
      room_event::RecordingStateChanged{"RECORDING_STARTED"},
      room_event::LivestreamStateChanged{"LIVESTREAM_STARTING"},
      room_event::HlsStateChanged{"HLS_STARTED"},
      room_event::TranscriptionStateChanged{"TRANSCRIPTION_STARTED"},
      room_event::SpeakerChanged{ActiveSpeakerData{"p1", 0.5}},
      room_event::HlsPlayableStateChanged{json{{"playbackHlsUrl", "https://play"}}},
      room_event::WhiteboardStarted{json{{"url", "https://board/1"}}},
      room_event::WhiteboardStopped{json::object()},
      room_event::EntryResponded{EntryResponse{"s1", true, std::nullopt, std::nullopt, std::nullopt}},
      add_consumer("c9", "ghost", "video", json{{"share", true}}),
  };
  for (const RoomEvent& e : events) rig.handle(e);
  EXPECT_EQ(probe->probes, static_cast<int>(events.size()));
  EXPECT_EQ(probe->held, std::vector<std::string>{});
}

TEST(MeetingEvents, StatusTextsAreStoredThenHandedOn) {
  using Cell = rt::AsyncMutex<std::optional<std::string>> Meeting::*;
  struct Row {
    RoomEvent event;
    Cell cell;  // null: nothing stored
    Call expected;
  };
  // MeetingStateChanged is only handed on and has no cell. The empty HLS text is stored as an
  // empty string, not as an absent value.
  const std::vector<Row> rows = {
      {room_event::MeetingStateChanged{"CONNECTED"}, nullptr, {"meeting_state_changed", "CONNECTED"}},
      {room_event::RecordingStateChanged{"RECORDING_STARTED"}, &Meeting::recording_state,
       {"recording_state_changed", "RECORDING_STARTED"}},
      {room_event::LivestreamStateChanged{"LIVESTREAM_STARTING"}, &Meeting::livestream_state,
       {"livestream_state_changed", "LIVESTREAM_STARTING"}},
      {room_event::HlsStateChanged{""}, &Meeting::hls_state, {"hls_state_changed", ""}},
      {room_event::TranscriptionStateChanged{"TRANSCRIPTION_STOPPED"}, &Meeting::transcription_state,
       {"transcription_state_changed", "TRANSCRIPTION_STOPPED"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected.op);
    MeetingRig rig;
    rig.handle(row.event);
    EXPECT_EQ(rig.journal->take(), std::vector<Call>{row.expected});
    if (row.cell) {
      // Picks the row's cell through the member pointer and compares it with the text the listener
      // received, so the cell and the call must agree.
      EXPECT_EQ(rig.cell((*rig.meeting).*row.cell), row.expected.args.get<std::string>());
    }
  }
}

TEST(MeetingEvents, SpeakerWhiteboardAndHlsCellsKeepOrReplaceTheirValues) {
  MeetingRig rig;
  Meeting& m = *rig.meeting;

  // A speaker event with no id empties the cell rather than keeping the last speaker.
  rig.handle(room_event::SpeakerChanged{ActiveSpeakerData{"p1", 0.5}});
  EXPECT_EQ(rig.cell(m.active_speaker_id), "p1");
  rig.handle(room_event::SpeakerChanged{ActiveSpeakerData{std::nullopt, 0.1}});
  EXPECT_EQ(rig.cell(m.active_speaker_id), std::nullopt);

  rig.handle(room_event::WhiteboardStarted{{{"url", "https://board/1"}}});
  // A url that is not a string leaves the stored url as it was, though the listener still hears
  // the event.
  rig.handle(room_event::WhiteboardStarted{{{"url", 12}}});
  EXPECT_EQ(rig.cell(m.whiteboard_url), "https://board/1");
  rig.handle(room_event::WhiteboardStopped{json::object()});
  EXPECT_EQ(rig.cell(m.whiteboard_url), std::nullopt);

  const json hls = {{"playbackHlsUrl", "https://play"}, {"livestreamUrl", "https://live"}};
  rig.handle(room_event::HlsPlayableStateChanged{hls});
  // A non-object payload leaves the stored HLS urls as they were. Keys that are absent from the
  // first payload stay empty in the stored value.
  rig.handle(room_event::HlsPlayableStateChanged{json(5)});
  EXPECT_EQ(rig.cell(m.hls_urls), (HlsUrl{"", "https://play", "https://live"}));

  // Every event reaches the listeners in arrival order, including those that stored nothing (url
  // 12, payload 5).
  EXPECT_EQ(rig.journal->take(), calls({{"speaker_changed", "p1"},
                                        {"speaker_changed", nullptr},
                                        {"whiteboard_started", {{"url", "https://board/1"}}},
                                        {"whiteboard_started", {{"url", 12}}},
                                        {"whiteboard_stopped", json::object()},
                                        {"hls_playable_state_changed", hls},
                                        {"hls_playable_state_changed", 5}}));
}

TEST(MeetingEvents, MeetingJoinedNamesTheLocalParticipantAndMeetingLeftCancelsTheLoop) {
  MeetingRig rig;
  rig.handle(room_event::MeetingJoined{});
  // Joining must not cancel the meeting's shutdown token; only MeetingLeft does, and its listener
  // call carries null.
  EXPECT_FALSE(rig.meeting->shutdown.is_cancelled());
  rig.handle(room_event::MeetingLeft{});
  EXPECT_TRUE(rig.meeting->shutdown.is_cancelled());
  EXPECT_EQ(rig.journal->take(),
            calls({{"meeting_joined", {{"localParticipantId", "me"}}}, {"meeting_left", nullptr}}));
}

TEST(MeetingEvents, RealtimeStoreChangesReadOnlyTextsForObserversAndListeners) {
  // Records into the rig's journal, so the expectation also fixes the order: observers are told
  // before the meeting's listeners.
  struct Observer : RealtimeStoreObserver {
    explicit Observer(std::shared_ptr<Journal> journal) : out(std::move(journal)) {}
    void on_value_changed(std::string key, std::optional<std::string> value, std::string by) override {
      out->add("observer", {key, opt(value), by});
    }
    std::shared_ptr<Journal> out;
  };
  struct Row {
    json data;
    json args;
  };
  // A non-string value becomes null. A missing key or updatedBy becomes an empty text. A payload
  // that is not an object gives an empty key, a null value and an empty updater.
  const std::vector<Row> rows = {
      {{{"key", "k"}, {"value", "v"}, {"updatedBy", "p1"}}, {"k", "v", "p1"}},
      {{{"key", "k"}, {"value", 3}, {"updatedBy", "p1"}}, {"k", nullptr, "p1"}},
      {{{"value", "v"}}, {"", "v", ""}},
      {json::array({"k", "v"}), {"", nullptr, ""}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.data.dump());
    MeetingRig rig;
    // The observer is registered under the key the row expects. Rows without a key register under
    // the empty text and are still reached.
    const std::string key = row.args[0];
    rig.run(rig.meeting->realtime_store->add_observer(key, std::make_shared<Observer>(rig.journal)));
    rig.handle(room_event::RealtimeStoreValueChanged{row.data});
    EXPECT_EQ(rig.journal->take(), calls({{"observer", row.args}, {"realtime_store_value_changed", row.args}}));
  }
}

TEST(MeetingEvents, PubSubMessagesGoToTheirTopicsSubscribersOnly) {
  MeetingRig rig;
  auto journal = rig.journal;
  // Without signalling the server subscription fails; the callback stays.
  (void)rig.run(rig.meeting->pubsub->subscribe(
      "teleop/v2/ctl", [journal](PubSubMessage m) { journal->add("topic_message", {m.topic, m.message}); }));
  // Topic matching is exact and case-sensitive: the upper-case variant reaches no subscriber and
  // records nothing.
  for (const auto& [topic, text] : {std::pair{"teleop/v2/ctl", "hello"}, std::pair{"teleop/v2/CTL", "other"}}) {
    PubSubMessage m;
    m.topic = topic;
    m.message = text;
    rig.handle(room_event::PubSubMessage{m});
  }
  EXPECT_EQ(rig.journal->take(), calls({{"topic_message", {"teleop/v2/ctl", "hello"}}}));
}

TEST(MeetingEvents, PinStateSetsTheNamedParticipantsFlags) {
  struct Row {
    const char* name;
    json data;
    std::string who;  // whose pin state changes; empty: nobody's
    ParticipantPinState pins;
  };
  // With a readable state, the named participant's flags take it, and a missing flag becomes
  // absent. A state that is unreadable or missing resets that participant to the default pins. An
  // unknown or missing peer id changes nobody.
  const std::vector<Row> rows = {
      {"local", {{"peerId", "me"}, {"state", {{"cam", true}, {"share", false}}}}, "me", {true, false}},
      {"remote", {{"peerId", "p1"}, {"state", {{"cam", false}}}}, "p1", {false, std::nullopt}},
      {"remote, unreadable state", {{"peerId", "p1"}, {"state", "pinned"}}, "p1", {}},
      {"remote, no state", {{"peerId", "p1"}}, "p1", {}},
      {"unknown", {{"peerId", "ghost"}, {"state", {{"cam", true}}}}, "", {}},
      {"no peer id", {{"state", {{"cam", true}}}}, "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MeetingRig rig;
    auto p1 = rig.join("p1");
    auto& local = rig.meeting->local_participant;
    // Both participants start fully pinned, so any change, reset included, shows against this
    // value.
    const ParticipantPinState before{true, true};
    rig.run(p1->set_pin_state(true, true));
    rig.run(local->set_pin_state(true, true));

    rig.handle(room_event::PinStateChanged{row.data});
    // The listener always gets the raw payload, whether or not any participant's flags changed.
    EXPECT_EQ(rig.journal->take(), calls({{"pin_state_changed", row.data}}));
    EXPECT_EQ(**local->pin_state.try_read(), row.who == "me" ? row.pins : before);
    EXPECT_EQ(**p1->pin_state.try_read(), row.who == "p1" ? row.pins : before);
  }
}

// ---- requests and entry

TEST(MeetingEvents, MediaRequestsNameTheAskerByPeerIdFirst) {
  struct Row {
    json data;
    json id;
  };
  // peerId wins when present. A peerId that is not a string gives null without falling back to
  // participantId, and participantId is used only when peerId is absent. A non-object payload
  // gives null.
  const std::vector<Row> rows = {
      {{{"peerId", "a"}, {"participantId", "b"}}, "a"},
      {{{"peerId", 5}, {"participantId", "b"}}, nullptr},
      {{{"peerId", nullptr}, {"participantId", "b"}}, nullptr},
      {{{"participantId", "b"}}, "b"},
      {{{"participantId", 7}}, nullptr},
      {json::object(), nullptr},
      {"peerId", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.data.dump());
    MeetingRig rig;
    rig.handle(room_event::MicRequested{row.data});
    rig.handle(room_event::WebcamRequested{row.data});
    EXPECT_EQ(rig.journal->take(), calls({{"mic_requested", {row.id, 0, true}}, {"webcam_requested", {row.id, 1, true}}}));
  }
}

TEST(MeetingEvents, EntryRequestsCarryTheirIdAndTheRoomClient) {
  MeetingRig rig;
  // The id serves as both the first and the third argument. An entry whose id is not a string
  // yields empty texts for id and name.
  rig.handle(room_event::EntryRequested{{{"id", "p7"}, {"name", "Visitor"}}});
  rig.handle(room_event::EntryRequested{{{"id", 7}}});
  EXPECT_EQ(rig.journal->take(),
            calls({{"entry_requested", {"p7", "Visitor", "p7", true}}, {"entry_requested", {"", "", "", true}}}));
}

// Ids and texts long enough to live on the heap, so that a copy freed twice
// or read after its release on the way through an awaited call shows under
// AddressSanitizer (short ones sit inside the string and show nothing).
TEST(MeetingEvents, HeapHeldTextsPassThroughTheAwaitedCallsIntact) {
  // Longer than any in-string buffer, so every copy of these texts is a separate heap allocation.
  const std::string peer = "3f2b8c1e-9d4a-4c7b-8e21-5a6f0b9c2d71-returning-peer";
  const std::string status = "RECORDING_STARTED_WITH_A_STATUS_TEXT_LONG_ENOUGH_FOR_THE_HEAP";
  const std::string url = "https://whiteboard.example.invalid/boards/" + peer;
  const std::string session = "session-" + peer;
  MeetingRig rig;
  // The peer never joined, so this stream is dropped but still names the presenter. That is why
  // the journal opens with presenter_changed and has no stream_enabled.
  rig.handle(add_consumer("c-" + peer, peer, "video", json{{"share", true}}));
  rig.handle(room_event::RecordingStateChanged{status});
  rig.handle(room_event::WhiteboardStarted{json{{"url", url}}});
  rig.handle(room_event::MicRequested{json{{"peerId", peer}}});
  rig.handle(room_event::EntryRequested{json{{"id", peer}, {"name", status}}});
  rig.handle(room_event::EntryResponded{EntryResponse{session, true, std::nullopt, std::nullopt, std::nullopt}});
  // The dropped stream leaves nothing to remove, so this event adds no stream_disabled call.
  rig.handle(room_event::RemoveConsumer{"c-" + peer, ""});

  EXPECT_EQ(rig.cell(rig.meeting->recording_state), status);
  EXPECT_EQ(rig.cell(rig.meeting->whiteboard_url), url);
  EXPECT_EQ(rig.cell(rig.meeting->session_id), session);
  const auto journal = rig.journal->take();
  // Only the first five calls are fixed. The whiteboard call at index 2 is judged through the
  // stored url instead of its arguments.
  ASSERT_GE(journal.size(), 5u);
  EXPECT_EQ(journal[0], (Call{"presenter_changed", {{"activePresenterId", peer}}}));
  EXPECT_EQ(journal[1], (Call{"recording_state_changed", status}));
  EXPECT_EQ(journal[3], (Call{"mic_requested", {peer, 0, true}}));
  EXPECT_EQ(journal[4], (Call{"entry_requested", {peer, status, peer, true}}));
}

TEST(MeetingEvents, EntryRespondedStoresTheSessionAndSwitchesOnlyForAnotherRoom) {
  struct Row {
    const char* name;
    EntryResponse response;
    bool switches;
  };
  // A switch begins only when the response names a room other than the current one ("room-1"). A
  // response without a session id keeps the stored session.
  const std::vector<Row> rows = {
      {"no switch", {"s1", true, std::nullopt, std::nullopt, std::nullopt}, false},
      {"the same room", {"s1", true, "room-1", "me", "allowed"}, false},
      {"another room", {"s1", true, "room-2", std::nullopt, std::nullopt}, true},
      {"no session id", {std::nullopt, false, std::nullopt, std::nullopt, "denied"}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // One worker: tasks start in the order they were spawned, so a switch
    // begun by mistake shows before any switch spawned after it.
    MeetingRig rig(1);
    // Stores an earlier session so the rows without a session id can show it survives.
    rig.run(store_session(*rig.meeting, "s0"));
    // Subscribed before the event is handled, so a SwitchRoom emitted by the switch task cannot be
    // missed.
    auto events = rig.meeting->room_client->subscribe_events();
    testing::LogLines log("tarnwick::core::meeting=error", "tarnwick::core::meeting");

    rig.handle(room_event::EntryResponded{row.response});
    EXPECT_EQ(rig.journal->take(), calls({{"entry_responded", row.response.to_value()}}));
    // The stored session is the response's own when it has one, and otherwise the earlier "s0".
    EXPECT_EQ(rig.cell(rig.meeting->session_id), row.response.sessionId ? row.response.sessionId : "s0");

    if (!row.switches) {
      // A switch that should not have begun would run later on its own task,
      // so one that must begin is spawned after it: by the time that one has
      // failed, a mistaken one would have shown too.
      rig.handle(room_event::EntryResponded{EntryResponse{"s2", true, "room-2", std::nullopt, std::nullopt}});
      rig.journal->take();
    }
    // The switch runs on its own task: its SwitchRoom event shows it began,
    // and, the client having joined nothing, its failure is logged.
    std::optional<RoomClient::EventReceiver::Result> got;
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
          if (!got) got = events.try_recv();
          return got.has_value();
        },
        std::chrono::seconds(10)));
    // The receive must deliver an event, not an error, before the event's type is checked.
    ASSERT_TRUE(got->has_value());
    const auto* sw = std::get_if<room_event::SwitchRoom>(got->value().get());
    ASSERT_NE(sw, nullptr);
    // The switch announces itself with the action that removes the current meeting's participants.
    EXPECT_EQ(sw->data, (json{{"action", "remove_current_meeting_participants"}}));
    // The rig's client joined no room, so the switch fails and logs; waiting for that line ensures
    // the task has finished.
    EXPECT_TRUE(testsupport::wait_until([&] { return !log.matching("switching_room failed: ").empty(); },
                                        std::chrono::seconds(10)));
    // No second SwitchRoom: only the switch expected in this row began, and no mistaken one ran
    // alongside it.
    EXPECT_FALSE(events.try_recv().has_value());
    EXPECT_EQ(log.matching("switching_room failed: ").size(), 1u);
  }
}

// ---- the data road

TEST(MeetingEvents, DataChannelMessagesHandTheEventsOwnBytes) {
  MeetingRig rig;
  // Built as a shared event and handed to handle_room_event directly, so the test holds the very
  // event whose payload and sender the listener sees.
  auto event = std::make_shared<const RoomEvent>(room_event::DataChannelMessage{
      {'f', 'r', 'a', 'm', 'e'}, std::make_shared<const std::string>("robot"), "UNRELIABLE", 1234, true});
  const auto& message = std::get<room_event::DataChannelMessage>(*event);
  rig.run(meeting::handle_room_event(rig.meeting, event));
  // Pointer equality: the listener receives views into the event's own payload and sender buffers,
  // not copies, valid while the event lives.
  EXPECT_EQ(rig.listener->last_bytes, message.payload.data());
  EXPECT_EQ(rig.listener->last_sender, message.sender->data());
  EXPECT_EQ(rig.journal->take(), calls({{"data_channel_message", {"frame", "robot", true, "UNRELIABLE"}}}));

  // An empty payload and a null sender reach the listener as empty texts.
  rig.handle(room_event::DataChannelMessage{{}, nullptr, "RELIABLE", 0, false});
  EXPECT_EQ(rig.journal->take(), calls({{"data_channel_message", {"", "", false, "RELIABLE"}}}));
}

// ---- a room switch

TEST(MeetingEvents, SwitchRoomRemovesEveryRemoteParticipantWithCode1005) {
  MeetingRig rig;
  rig.join("zed");
  rig.join("bot", "agent");
  rig.join("amy");
  rig.handle(add_consumer("c1", "amy", "video", json{{"share", true}}));
  // A listener on the local participant writes to the same journal, so any call made on the local
  // participant during the switch would show.
  rig.run(rig.meeting->local_participant->add_listener(std::make_unique<RecordingParticipantListener>(rig.journal)));
  rig.journal->take();
  // Captured before the switch, because leavers are announced in participant_ids order.
  const std::vector<std::string> order = rig.participant_ids();

  rig.handle(room_event::SwitchRoom{{{"action", "remove_current_meeting_participants"}}});

  std::vector<Call> expected;
  for (const std::string& id : order) {
    // Each remote participant leaves with code 1005. The agent is announced as agent_left; the
    // others are announced as participant_left.
    expected.push_back({id == "bot" ? "agent_left" : "participant_left", {id, 1005, 0}});
  }
  EXPECT_EQ(rig.journal->take(), expected);
  EXPECT_TRUE(rig.participant_ids().empty());
  EXPECT_EQ(rig.meeting->local_participant->id, "me");
  // The local participant keeps its id and its listener: the switch empties only the remote map.
  EXPECT_EQ((*rig.meeting->local_participant->listeners.try_read())->size(), 1u);
  // Leaving does not clear the presenter.
  EXPECT_EQ(rig.cell(rig.meeting->presenter_id), "amy");
}

// ---- handed on unchanged

TEST(MeetingEvents, EventsHandedOnReachTheirOperationUnchanged) {
  // One payload is reused by every row, so each operation must hand it on unchanged.
  const json d = {{"some", {"data", 1}}};
  struct Row {
    RoomEvent event;
    Call expected;
  };
  TranscriptionTextData text;
  text.text = "hello";
  room_event::TransportStats stats;
  stats.rtt_ms = 42;
  stats.packets_lost = 3;
  // Transport stats are the one reshaped row: rtt_ms 42 reaches the listener as the text "42",
  // while packets_lost stays the number 3.
  const std::vector<Row> rows = {
      {room_event::RecordingStarted{d}, {"recording_started", d}},
      {room_event::RecordingStopped{d}, {"recording_stopped", d}},
      {room_event::LivestreamStarted{d}, {"livestream_started", d}},
      {room_event::LivestreamStopped{d}, {"livestream_stopped", d}},
      {room_event::HlsStarted{d}, {"hls_started", d}},
      {room_event::HlsStopped{d}, {"hls_stopped", d}},
      {room_event::TranscriptionText{text}, {"transcription_text", "hello"}},
      {room_event::ChatMessage{d}, {"chat_message", d}},
      {room_event::PubSubHistory{d}, {"pubsub_history", d}},
      {room_event::MediaRelayRequestReceived{d}, {"media_relay_request_received", d}},
      {room_event::MediaRelayRequestResponse{d}, {"media_relay_request_response", d}},
      {room_event::MediaRelayStarted{d}, {"media_relay_started", d}},
      {room_event::MediaRelayStopped{d}, {"media_relay_stopped", d}},
      {room_event::MediaRelayError{d}, {"media_relay_error", d}},
      {room_event::Error{"boom", "detail", 4, 5}, {"error", {"boom", "detail", 4, 5}}},
      {room_event::DataMessage{d}, {"data_message", d}},
      {room_event::AgentStateChanged{d}, {"agent_state_changed", d}},
      {room_event::AgentTranscript{d}, {"agent_transcript", d}},
      {room_event::AgentMetrics{d}, {"agent_metrics", d}},
      {room_event::CharacterJoined{d}, {"character_joined", d}},
      {room_event::CharacterLeft{d}, {"character_left", d}},
      {room_event::CharacterMessage{d}, {"character_message", d}},
      {room_event::CharacterStateChanged{d}, {"character_state_changed", d}},
      {stats, {"transport_stats", {"42", 3}}},
  };
  // One rig for all rows, with p1 joined, so the final check also shows that no row added or
  // removed a participant.
  MeetingRig rig;
  rig.join("p1");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected.op);
    rig.handle(row.event);
    EXPECT_EQ(rig.journal->take(), std::vector<Call>{row.expected});
  }
  // Nothing stored: characters are not participants.
  EXPECT_EQ(rig.participant_ids(), std::vector<std::string>{"p1"});
}

}  // namespace
}  // namespace teleop::sdk::meeting_events_test
