// The notification handler on a client with no network: each case's room
// events, log lines and tracer calls, and the client's tables after it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rt/runtime.hpp"
#include "sdk/room_client/message_loop.hpp"
#include "sdk/room_client/room_client.hpp"
#include "sdk/tracer_support.hpp"
#include "sdk/vocabulary/vocabulary.hpp"
#include "support/log_capture.hpp"
#include "support/rtc_double.hpp"

namespace teleop::sdk::notification_test {
namespace {

using json = nlohmann::json;
using test_tracer::Call;
using test_tracer::RecordingOutput;
using test_tracer::recorded;


// "start:name", "event:name" or "end:name(ok|failed: message)".
std::string describe(const Call& c) {
  // Folding the outcome and closing message into the End form lets a row check the span's result
  // and its text with one string comparison. For example, a successful end of "X" with message "M"
  // reads "end:X(ok: M)". Any kind other than the three named here shows as "other", so it never
  // matches an expected entry.
  switch (c.kind) {
    case Call::Kind::Start: return "start:" + c.name;
    case Call::Kind::End: return "end:" + c.name + (c.success ? "(ok: " : "(failed: ") + c.message + ")";
    case Call::Kind::Event: return "event:" + c.name;
    default: return "other";
  }
}

// An absent key gives "(none)" rather than an empty string, so a test can tell a missing attribute
// from an empty one. The entry test relies on this by matching against value_or("(none)").
std::string text_of(const Attributes& a, const std::string& key) {
  const auto found = a.find(key);
  return found == a.end() ? std::string("(none)") : attribute_value_text(found->second);
}

// A room client with no network, built over the RTC double API. It captures the room client's
// message_loop and services log targets at debug level. The constructor drains the tracer calls
// recorded while the client was created, so each test sees only the calls its own handling
// produces.
struct Client {
  // Two worker threads. handle() blocks on this runtime from the test thread, while the
  // concurrency test's inserter thread also blocks on it.
  std::shared_ptr<rt::Runtime> runtime = *rt::Runtime::start("notify-test", 2);
  std::shared_ptr<support::RtcDoubleApi> api = std::make_shared<support::RtcDoubleApi>();
  std::shared_ptr<RoomClient> room;
  std::optional<RoomClient::EventReceiver> receiver;
  // Every other log target is off. Only the handler's debug, warn and dispatch lines arrive here,
  // and lines() then removes the dispatch line.
  testing::LogLines logs{"off,tarnwick::room_client::message_loop=debug,tarnwick::room_client::services=debug"};

  Client() {
    ClientConfig config;
    config.meetingId = "room-1";
    config.participantId = "me";
    auto [c, rx] = RoomClient::create(std::move(config), api);
    room = c;
    receiver.emplace(std::move(rx));
    (void)recorded()->take();
  }
  // The token is cancelled before the runtime stops, so the client's own tasks see the shutdown
  // while the runtime can still run them.
  ~Client() {
    room->shutdown.cancel();
    runtime->shutdown();
  }

  // Runs one notification to completion on the runtime and asserts that block_on reported a
  // result. Because it returns only when the handler has ended, the events, log lines and tracer
  // calls of that notification are all in place when a test reads them next.
  void handle(std::string method, json data) {
    auto done = runtime->block_on(message_loop::handle_notification(room, {std::move(method), std::move(data)}, nullptr));
    ASSERT_TRUE(done);
  }
  // Drains without waiting. Entries whose has_value() is false are skipped, so only delivered
  // events are returned, in order of emission.
  std::vector<RoomEvent> events() {
    std::vector<RoomEvent> out;
    while (auto e = receiver->try_recv()) {
      if (e->has_value()) out.push_back(*e->value());
    }
    return out;
  }
  // The lines after the dispatch's own.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (auto& l : logs.take()) {
      if (l.find("← notification") == std::string::npos) out.push_back(std::move(l));
    }
    return out;
  }
  // take() empties the recorder, so the next call of calls() or described() sees only later spans
  // and events.
  std::vector<Call> calls() { return recorded()->take(); }
  std::vector<std::string> described() {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(describe(c));
    return out;
  }

  // Writes straight into the room's consumer table through try_write().value(), which needs the
  // table to be free at that moment. The producer id is derived as "prod-" plus the consumer id;
  // the notification tests here do not read it.
  std::shared_ptr<Consumer> add_consumer(const std::string& id, const std::string& peer, const std::string& kind,
                                         std::optional<json> app_data = std::nullopt) {
    auto c = std::make_shared<Consumer>();
    c->id = id;
    c->producer_id = "prod-" + id;
    c->kind = kind;
    c->peer_id = peer;
    c->app_data = std::move(app_data);
    (*room->consumers.try_write().value())[id] = c;
    return c;
  }
  // The channel is opened first, so a later removal shows up both as a recorded "close" call and
  // as the Closed ready state.
  std::shared_ptr<support::RtcDoubleChannel> add_data_consumer(const std::string& id, const std::string& peer) {
    auto channel = std::make_shared<support::RtcDoubleChannel>("reliable_data_producer", std::nullopt);
    channel->open();
    (*room->data_consumers.try_write().value())[id] =
        std::make_shared<DataConsumer>(DataConsumer{id, "dp-" + id, peer, std::nullopt, channel});
    return channel;
  }
  // Ids are copied into a set, so comparisons ignore the table's iteration order.
  std::set<std::string> consumer_ids() {
    std::set<std::string> out;
    for (const auto& [id, c] : *room->consumers.try_read().value()) out.insert(id);
    return out;
  }
  // Same as consumer_ids, for the data consumer table.
  std::set<std::string> data_consumer_ids() {
    std::set<std::string> out;
    for (const auto& [id, c] : *room->data_consumers.try_read().value()) out.insert(id);
    return out;
  }
};

// The prefix that begins every captured line of that level. Tests prepend it to expected lines or
// strip its length from captured ones.
std::string level_name(util::log::Level l) { return std::string(util::log::prefix(l)); }

// Rows run in order on one client, so state carries over between them. newPeer stores p9 before
// peerClosed removes it, and consumer c1 survives to the pause, resume and layers rows because
// consumerClosed names the unknown id "cx".
TEST(NotificationDispatch, EveryKindAndAnUnknownMethodReachTheirCase) {
  Client c;
  c.add_consumer("c1", "p1", "video");
  // Marks rows where the handler must emit no room event at all.
  constexpr int kNone = -1;
  struct Row {
    std::string method;
    json data;
    int event;  // the RoomEvent index, or kNone
    std::vector<std::string> lines;
    std::vector<std::string> tracer;
  };
  // A generic payload for rows whose expectations do not depend on any particular field.
  const json any = json{{"k", 1}};
  // The exact debug line for a method that RemoteEvent recognises but the notification path does
  // not handle. These rows expect no event and no tracer call.
  auto unhandled = [](const char* name) {
    return std::vector<std::string>{std::string("RemoteEvent::") + name +
                                    " recognised but unhandled on notification path"};
  };
  // The event column is the index of the alternative in the RoomEvent variant. For example,
  // newPeer expects 0, which the newPeer test below reads as ParticipantJoined. Reordering
  // RoomEvent's alternatives would break these numbers.
  const std::vector<Row> rows = {
      {"newPeer", {{"id", "p9"}, {"displayName", "Nine"}}, 0, {},
       {"start:Participant 'Nine' joined the room", "event:Emitting PARTICIPANT_JOINED event", "end:Participant 'Nine' joined the room(ok: Participant joined)"}},
      {"peerClosed", {{"peerId", "p9"}}, 1, {}, {"event:Emitting PARTICIPANT_LEFT Event", "event:Removing peer p9"}},
      {"newConsumer", any, kNone, unhandled("NewConsumer"), {}},
      {"newDataConsumer", any, kNone, unhandled("NewDataConsumer"), {}},
      {"consumerClosed", {{"consumerId", "cx"}, {"peerId", "p2"}}, 3, {},
       {"start:Closing participant's video stream", "event:Stream: Ended", "event:Emitting STREAM_DISABLE Event",
        "end:Closing participant's video stream(ok: Participant's stream disabled successfully)"}},
      {"consumerPaused", {{"consumerId", "c1"}}, 43, {"Consumer paused: c1"}, {"event:Stream: Paused"}},
      {"consumerResumed", {{"consumerId", "c1"}}, 44, {"Consumer resumed: c1"}, {"event:Stream: Resumed"}},
      {"consumerPausedSubManager", any, kNone, unhandled("ConsumerPausedSubManager"), {}},
      {"consumerResumedSubManager", any, kNone, unhandled("ConsumerResumedSubManager"), {}},
      {"consumerLayersChanged", {{"consumerId", "c1"}, {"spatialLayer", 1}}, 11, {},
       {"event:Consumer layers changed for peerId: p1"}},
      {"producerScore", {{"producerId", "pr"}, {"score", 10}}, kNone, {"Producer score: id=\"pr\" score=10"}, {}},
      {"activeSpeaker", {{"peerId", "p1"}, {"volume", 0.5}}, 9, {}, {}},
      {"participantMediaStateChanged", {{"peerId", "p1"}, {"kind", "audio"}, {"enabled", true}}, 10, {}, {}},
      {"recordingStarted", any, 13, {}, {}},
      {"recordingStopped", any, 14, {}, {}},
      {"recordingStateChanged", {{"status", "r"}}, 12, {}, {"event:Recording State: R"}},
      {"livestreamStarted", any, 16, {}, {}},
      {"livestreamStopped", any, 17, {}, {}},
      {"livestreamStateChanged", {{"status", "l"}}, 15, {}, {"event:LiveStream State: L"}},
      {"hlsStarted", any, 19, {}, {}},
      {"hlsStopped", any, 20, {}, {}},
      {"hlsStateChanged", {{"status", "h"}}, 18, {}, {"event:HLS State: H"}},
      {"hlsPlayableStateChanged", {{"isPlayable", true}}, 21, {}, {"event:HLS State: HLS_PLAYABLE"}},
      {"transcriptionStateChanged", {{"status", "t"}}, 24, {}, {"event:Transcription State: T"}},
      {"transcriptionText", {{"text", "hi"}}, 25, {}, {}},
      {"whiteboardStarted", any, 22, {}, {"event:Emitting WHITEBOARD_STARTED Event"}},
      {"whiteboardStopped", any, 23, {}, {"event:Emitting WHITEBOARD_STOPPED Event"}},
      {"meetingStateChanged", {{"status", "m"}}, 8, {}, {"event:Meeting State: M"}},
      {"switchRoom", any, 45, {}, {}},
      {"pinStateChanged", any, 30, {}, {"event:Emitting PIN_STATE_CHANGED Event"}},
      {"peerModeChanged", any, kNone, unhandled("PeerModeChanged"), {}},
      {"chatMessage", any, 26, {}, {}},
      {"dataMessage", any, 41, {}, {}},
      {"pubsubMessage", {{"topic", "t"}, {"message", "m"}}, 27, {}, {}},
      {"realtimeStoreValueChanged", any, 29, {}, {}},
      {"entryRequested", any, 38, {}, {}},
      {"entryResponded", json::object(), 39, {},
       {"start:Entry response: ALLOWED", "end:Entry response: ALLOWED(ok: Entry Responded)"}},
      {"enableMic", any, kNone, unhandled("EnableMic"), {}},
      {"enabledMic", any, kNone, unhandled("EnabledMic"), {}},
      {"disableMic", any, kNone, unhandled("DisableMic"), {}},
      {"enableWebcam", any, kNone, unhandled("EnableWebcam"), {}},
      {"disableWebcam", any, kNone, unhandled("DisableWebcam"), {}},
      {"close", any, kNone, unhandled("Close"), {}},
      {"restartIce", any, kNone, unhandled("RestartIce"), {}},
      {"iceRestarted", any, kNone, unhandled("IceRestarted"), {}},
      {"statsData", any, kNone, unhandled("StatsData"), {}},
      {"error", any, kNone, unhandled("Error"), {}},
      {"agentStateChanged", any, 46, {}, {}},
      {"agentTranscript", any, 47, {}, {}},
      {"agentMetrics", any, 48, {}, {}},
      {"addCharacter", any, 49, {}, {}},
      {"removeCharacter", any, 50, {}, {}},
      {"characterMessage", any, 51, {}, {}},
      {"characterStateChanged", any, 52, {}, {}},
      {"mediaRelayStarted", any, 33, {}, {}},
      {"mediaRelayStopped", any, 34, {}, {}},
      {"mediaRelayError", any, 35, {}, {}},
      {"mediaRelayRequestResponse", any, 32, {}, {}},
      {"mediaRelayRequestReceived", any, 31, {}, {}},
      // Exact and case-sensitive.
      {"NewPeer", {{"id", "p9"}}, kNone, {"Unhandled notification: NewPeer"}, {}},
      {"newPeer ", {{"id", "p9"}}, kNone, {"Unhandled notification: newPeer "}, {}},
  };
  // Collects each method that RemoteEvent::from_method recognises. The final size check then fails
  // if the vocabulary gains a kind that has no row here.
  std::set<std::string> kinds;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    // Strips a prefix as long as the debug prefix from every remaining line, so rows compare
    // message text only.
    c.handle(row.method, row.data);
    if (RemoteEvent::from_method(row.method)) kinds.insert(row.method);
    const auto events = c.events();
    if (row.event == kNone) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].index(), static_cast<std::size_t>(row.event));
    }
    std::vector<std::string> lines;
    // A row's lines are compared whole and in order, so any extra line from the handler fails the
    // row.
    for (const auto& l : c.lines()) lines.push_back(l.substr(level_name(util::log::Level::Debug).size()));
    EXPECT_EQ(lines, row.lines);
    EXPECT_EQ(c.described(), row.tracer);
  }
  // The two case-altered methods at the end are not recognised by from_method, so they are not
  // counted. Only the exact spellings make up kCount.
  EXPECT_EQ(kinds.size(), RemoteEvent::kCount);
}

// The object is built with b before a, but the logged data is a compact dump with keys sorted ("a"
// first), as nlohmann::json objects keep their keys ordered.
TEST(NotificationDispatch, TheDebugLineCarriesTheMethodAndTheCompactData) {
  Client c;
  c.handle("someMethod", json{{"b", 1}, {"a", {1, "x"}}});
  const auto lines = c.logs.take();
  // Two lines: the dispatch line, and the handler's own line for a method it does not know.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], level_name(util::log::Level::Debug) + R"(← notification method=someMethod data={"a":[1,"x"],"b":1})");
}

// The newPeer span is a root span. The event recorded inside it is parented under the span kept in
// participant_spans, which is how later peerClosed and consumerClosed calls find their parent.
TEST(NotificationParticipants, NewPeerOpensAndEndsItsSpanStoresItAndEmitsTheRecord) {
  Client c;
  const json data = {{"id", "p1"}, {"displayName", "Ann"}, {"mode", "CONFERENCE"}};
  c.handle("newPeer", data);
  const auto calls = c.calls();
  // Start, the PARTICIPANT_JOINED event, then end, in that order.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].name, "Participant 'Ann' joined the room");
  EXPECT_FALSE(calls[0].parent);
  EXPECT_EQ(text_of(calls[0].attributes, "peer.id"), "p1");
  EXPECT_EQ(text_of(calls[0].attributes, "peer.displayName"), "Ann");
  // peerData is the compact dump of the whole payload, with keys sorted, including fields such as
  // mode that the handler does not otherwise use.
  EXPECT_EQ(text_of(calls[0].attributes, "peerData"), R"({"displayName":"Ann","id":"p1","mode":"CONFERENCE"})");
  EXPECT_EQ(text_of(calls[0].attributes, "component"), "PARTICIPANT");
  // The span kept for p1 must be the one the event call names as its parent. That ties the stored
  // entry to the span that was actually used.
  const auto stored = c.room->participant_spans.lock().value()->at("p1");
  EXPECT_EQ(calls[1].parent, stored.id);
  EXPECT_EQ(calls[2].kind, Call::Kind::End);
  const auto events = c.events();
  ASSERT_EQ(events.size(), 1u);
  const auto& joined = std::get<room_event::ParticipantJoined>(events[0]);
  EXPECT_EQ(joined.peer.id, "p1");
  EXPECT_EQ(joined.peer.displayName, "Ann");

  // A second newPeer replaces the stored span.
  c.handle("newPeer", data);
  (void)c.events();
  // The table keeps one span per peer id, so the second newPeer overwrites the entry instead of
  // adding one.
  EXPECT_NE(c.room->participant_spans.lock().value()->at("p1").id, stored.id);
  (void)c.calls();

  // Without a display name the span names an empty one; without an id there is nothing at all.
  c.handle("newPeer", json{{"id", "p2"}});
  EXPECT_EQ(c.calls().at(0).name, "Participant '' joined the room");
  EXPECT_EQ(c.events().size(), 1u);
  // A missing id, a numeric id, a bare string and null are all dropped silently: no span, no event
  // and no log line. p1 and p2 therefore stay the only stored spans.
  for (const json& unreadable : {json{{"displayName", "NoId"}}, json{{"id", 5}}, json("p3"), json(nullptr)}) {
    SCOPED_TRACE(unreadable.dump());
    c.handle("newPeer", unreadable);
    EXPECT_TRUE(c.calls().empty());
    EXPECT_TRUE(c.events().empty());
    EXPECT_TRUE(c.lines().empty());
  }
  // Only p1 and p2 remain, because none of the unreadable payloads stored anything.
  EXPECT_EQ(c.room->participant_spans.lock().value()->size(), 2u);
}

// p1 owns two consumers and one data consumer, and p2 owns one of each. Only p1's entries may go.
// The span id is captured before the close, because the close drops the entry from
// participant_spans.
TEST(NotificationParticipants, PeerClosedCascadesOverItsConsumersAndDataConsumersBeforeItLeaves) {
  Client c;
  c.add_consumer("a1", "p1", "audio");
  c.add_consumer("v1", "p1", "video");
  c.add_consumer("v2", "p2", "video");
  const auto channel = c.add_data_consumer("d1", "p1");
  const auto other = c.add_data_consumer("d2", "p2");
  c.handle("newPeer", json{{"id", "p1"}});
  const std::string span_id = c.room->participant_spans.lock().value()->at("p1").id;
  (void)c.events();
  (void)c.calls();
  (void)c.lines();

  // Reason 1101 is one of the listed codes, so it maps to ManualLeaveCalled.
  c.handle("peerClosed", json{{"peerId", "p1"}, {"reason", 1101}});
  const auto events = c.events();
  // The two RemoveConsumer events come first and ParticipantLeft comes last. Their order between
  // a1 and v1 is not fixed, so they are compared as a set.
  ASSERT_EQ(events.size(), 3u);
  std::set<std::string> removed;
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& r = std::get<room_event::RemoveConsumer>(events[i]);
    EXPECT_EQ(r.peer_id, "p1");
    removed.insert(r.consumer_id);
  }
  EXPECT_EQ(removed, (std::set<std::string>{"a1", "v1"}));
  const auto& left = std::get<room_event::ParticipantLeft>(events[2]);
  EXPECT_EQ(left.peer_id, "p1");
  EXPECT_EQ(left.reason, LeaveReason::ManualLeaveCalled);

  EXPECT_EQ(c.consumer_ids(), (std::set<std::string>{"v2"}));
  EXPECT_EQ(c.data_consumer_ids(), (std::set<std::string>{"d2"}));
  // A removed data consumer's channel is closed, while p2's channel is left untouched.
  EXPECT_TRUE(channel->calls().contains("close"));
  EXPECT_EQ(channel->ready_state(), media::DataChannelState::Closed);
  EXPECT_FALSE(other->calls().contains("close"));
  const std::string debug = level_name(util::log::Level::Debug);
  // One line per table, with counts: 2 consumers and 1 data consumer for p1.
  EXPECT_EQ(c.lines(), (std::vector<std::string>{debug + "peerClosed: cascading removal of 2 consumer(s) for peer p1",
                                                 debug + "[datachannel] removed 1 data consumer(s) for peer p1"}));
  // Both calls are parented under the participant span captured before the close, even though the
  // close removes it from the table.
  const auto calls = c.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "Emitting PARTICIPANT_LEFT Event");
  EXPECT_EQ(calls[0].parent, span_id);
  EXPECT_EQ(text_of(calls[0].attributes, "leaveReasonCode"), "1101");
  EXPECT_EQ(text_of(calls[0].attributes, "leaveReason"), "ManualLeaveCalled");
  EXPECT_EQ(text_of(calls[0].attributes, "component"), "PARTICIPANT");
  EXPECT_EQ(calls[1].name, "Removing peer p1");
  EXPECT_EQ(calls[1].parent, span_id);
  EXPECT_EQ(text_of(calls[1].attributes, "peerId"), "p1");
  EXPECT_EQ(text_of(calls[1].attributes, "component"), "MEETING");
  // The span was dropped unended.
  EXPECT_TRUE(c.room->participant_spans.lock().value()->empty());

  // The second finds nothing to remove and still leaves, without a parent.
  c.handle("peerClosed", json{{"peerId", "p1"}});
  const auto again = c.events();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(std::get<room_event::ParticipantLeft>(again[0]).reason, LeaveReason::Unknown);
  EXPECT_TRUE(c.lines().empty());
  for (const auto& call : c.calls()) EXPECT_FALSE(call.parent);
  // d1 already left the table on the first close, so its channel is closed exactly once.
  const auto channel_calls = channel->calls().lines();
  EXPECT_EQ(std::count(channel_calls.begin(), channel_calls.end(), "close"), 1);
}

// A missing peerId acts as the empty string. It matches only the consumers whose peer is empty, so
// v1 of p1 stays.
TEST(NotificationParticipants, PeerClosedWithoutAPeerIdRemovesWhatHasAnEmptyPeer) {
  Client c;
  c.add_consumer("anon", "", "audio");
  c.add_consumer("v1", "p1", "video");
  c.add_data_consumer("d0", "");
  // The string "1002" is not read as a code (see the reason table), but the payload still produces
  // a leave event.
  c.handle("peerClosed", json{{"reason", "1002"}});
  const auto events = c.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<room_event::RemoveConsumer>(events[0]).consumer_id, "anon");
  EXPECT_EQ(std::get<room_event::ParticipantLeft>(events[1]).peer_id, "");
  EXPECT_EQ(c.consumer_ids(), (std::set<std::string>{"v1"}));
  EXPECT_TRUE(c.data_consumer_ids().empty());
}

// Only an integer equal to a listed code keeps that code. Anything else, including floats, strings
// and negative numbers, becomes Unknown with code 1007. For example, 65536 + 1002 = 66538 would
// truncate to 1002 in 16 bits, yet it expects 1007, so the value is not narrowed first.
TEST(NotificationParticipants, LeaveReasonsOutsideTheListAreUnknown) {
  Client c;
  struct Row {
    json reason;
    std::uint16_t code;
    std::string name;
  };
  const std::vector<Row> rows = {
      {1102, 1007, "Unknown"},        {1007, 1007, "Unknown"},       {2000, 1007, "Unknown"},
      {-1, 1007, "Unknown"},          {1002.0, 1007, "Unknown"},     {"1002", 1007, "Unknown"},
      {65536 + 1002, 1007, "Unknown"}, {1101, 1101, "ManualLeaveCalled"}, {1002, 1002, "RemovePeer"},
      {1104, 1104, "SwitchRoomFailed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason.dump());
    // Peer "p" has no stored span, so each row records just the two unparented calls: the
    // PARTICIPANT_LEFT event and the peer removal.
    c.handle("peerClosed", json{{"peerId", "p"}, {"reason", row.reason}});
    const auto events = c.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(code(std::get<room_event::ParticipantLeft>(events[0]).reason), row.code);
    const auto calls = c.calls();
    ASSERT_EQ(calls.size(), 2u);
    // The first call carries both the numeric code and the name, while the second carries the name
    // alone.
    EXPECT_EQ(text_of(calls[0].attributes, "leaveReasonCode"), std::to_string(row.code));
    EXPECT_EQ(text_of(calls[0].attributes, "leaveReason"), row.name);
    EXPECT_EQ(text_of(calls[1].attributes, "leaveReason"), row.name);
  }
}

// activeSpeaker with an empty object still emits, but a numeric peerId does not.
// participantMediaStateChanged emits only with a boolean enabled. None of these rows trace or log
// anything.
TEST(NotificationParticipants, RecordsOrSilenceAndThePinState) {
  Client c;
  struct Row {
    std::string method;
    json data;
    bool emits;
  };
  const std::vector<Row> rows = {
      {"activeSpeaker", json::object(), true},
      {"activeSpeaker", {{"peerId", 3}}, false},
      {"participantMediaStateChanged", {{"peerId", "p"}, {"kind", "video"}}, false},
      {"participantMediaStateChanged", {{"peerId", "p"}, {"kind", "video"}, {"enabled", "yes"}}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method + " " + row.data.dump());
    c.handle(row.method, row.data);
    EXPECT_EQ(c.events().size(), row.emits ? 1u : 0u);
    EXPECT_TRUE(c.calls().empty());
    EXPECT_TRUE(c.lines().empty());
  }

  // Without state or pinnedBy, the trace shows "{}" and an empty pinnedBy. The emitted event
  // carries the payload exactly as received.
  c.handle("pinStateChanged", json{{"peerId", "p1"}});
  auto calls = c.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(text_of(calls[0].attributes, "state"), "{}");
  EXPECT_EQ(text_of(calls[0].attributes, "pinnedBy"), "");
  EXPECT_EQ(text_of(calls[0].attributes, "peerId"), "p1");
  c.handle("pinStateChanged", json{{"state", {{"share", true}, {"cam", false}}}, {"pinnedBy", "p2"}});
  calls = c.calls();
  EXPECT_EQ(text_of(calls.at(0).attributes, "state"), R"({"cam":false,"share":true})");
  const auto events = c.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<room_event::PinStateChanged>(events[0]).data, (json{{"peerId", "p1"}}));
}

// The traced name upper-cases a string status, while the event keeps it as received. A missing or
// non-string status gives an empty string in both. meetingStateChanged without a status traces
// nothing but still emits.
TEST(NotificationRoomStates, TracedInUpperCaseAndEmittedAsReceived) {
  Client c;
  struct Row {
    std::string method;
    json data;
    std::vector<std::string> traced;
    std::string status;
  };
  const std::vector<Row> rows = {
      {"recordingStateChanged", {{"status", "recording_started"}}, {"event:Recording State: RECORDING_STARTED"},
       "recording_started"},
      {"recordingStateChanged", {{"status", "RECORDING_STOPPED"}}, {"event:Recording State: RECORDING_STOPPED"},
       "RECORDING_STOPPED"},
      {"hlsStateChanged", json::object(), {"event:HLS State: "}, ""},
      {"livestreamStateChanged", {{"status", 7}}, {"event:LiveStream State: "}, ""},
      {"transcriptionStateChanged", {{"status", "on"}}, {"event:Transcription State: ON"}, "on"},
      {"meetingStateChanged", json::object(), {}, ""},
      {"meetingStateChanged", {{"status", "closing"}}, {"event:Meeting State: CLOSING"}, "closing"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method + " " + row.data.dump());
    c.handle(row.method, row.data);
    EXPECT_EQ(c.described(), row.traced);
    const auto events = c.events();
    ASSERT_EQ(events.size(), 1u);
    // MeetingStateChanged names its field state, while the other status events name it status. The
    // requires-expression accepts any alternative with a status member, and anything else fails
    // the row.
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, room_event::MeetingStateChanged>) {
            EXPECT_EQ(e.state, row.status);
          } else if constexpr (requires { e.status; }) {
            EXPECT_EQ(e.status, row.status);
          } else {
            ADD_FAILURE() << "not a status event";
          }
        },
        events[0]);
  }
}

TEST(NotificationRoomStates, PlayableWhiteboardAndTranscription) {
  Client c;
  struct Row {
    std::string method;
    json data;
    std::vector<std::string> traced;
    bool emits;
  };
  const std::vector<Row> rows = {
      {"hlsPlayableStateChanged", {{"isPlayable", "TRUE"}}, {"event:HLS State: HLS_PLAYABLE"}, true},
      {"hlsPlayableStateChanged", {{"isPlayable", 1}}, {"event:HLS State: HLS_PLAYABLE"}, true},
      {"hlsPlayableStateChanged", {{"isPlayable", false}}, {}, true},
      {"hlsPlayableStateChanged", {{"isPlayable", 1.0}}, {}, true},
      {"hlsPlayableStateChanged", json::array(), {}, true},
      {"whiteboardStarted", {{"url", 42}}, {"event:Emitting WHITEBOARD_STARTED Event"}, true},
      {"transcriptionText", {{"peerId", "p"}}, {}, false},
      {"transcriptionText", {{"text", "hello"}, {"peerId", "p"}}, {}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method + " " + row.data.dump());
    c.handle(row.method, row.data);
    const auto calls = c.calls();
    std::vector<std::string> traced;
    for (const auto& call : calls) traced.push_back(describe(call));
    EXPECT_EQ(traced, row.traced);
    // A non-string url leaves the attribute out altogether rather than recording it in another
    // form.
    if (row.method == "whiteboardStarted") {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].attributes.count("url"), 0u);
    }
    // When traced, eventPayload is the compact dump of the payload as received.
    if (!calls.empty() && row.method == "hlsPlayableStateChanged") {
      EXPECT_EQ(text_of(calls[0].attributes, "eventPayload"), row.data.dump());
    }
    EXPECT_EQ(c.events().size(), row.emits ? 1u : 0u);
  }
  // A string url is attached to the span unchanged.
  c.handle("whiteboardStarted", json{{"url", "https://wb"}});
  EXPECT_EQ(text_of(c.calls().at(0).attributes, "url"), "https://wb");
}

// The timestamp is larger than 32 bits, yet the message still reads: topic and message arrive
// intact and nothing is logged.
TEST(NotificationMessages, PubSubMessagesAreNeverLost) {
  Client c;
  const json control = {{"topic", "teleop/v2/ctl"},
                        {"message", R"({"t":"claim","seq":4})"},
                        {"senderId", "leader-1"},
                        {"senderName", "Leader"},
                        {"timestamp", 1765700000000}};
  c.handle("pubsubMessage", control);
  auto events = c.events();
  ASSERT_EQ(events.size(), 1u);
  const auto& message = std::get<room_event::PubSubMessage>(events[0]).message;
  EXPECT_EQ(message.topic, "teleop/v2/ctl");
  EXPECT_EQ(message.message, R"({"t":"claim","seq":4})");
  EXPECT_TRUE(c.lines().empty());

  // A record that does not read reaches the meeting as chat, after the warning.
  for (const json& unreadable : {json{{"topic", 5}, {"message", "m"}}, json("bare"), json::array({1})}) {
    SCOPED_TRACE(unreadable.dump());
    c.handle("pubsubMessage", unreadable);
    events = c.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<room_event::ChatMessage>(events[0]).data, unreadable);
    const auto lines = c.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(level_name(util::log::Level::Warn) + "Failed to deserialize PubSubMessage: ", 0), 0u);
    EXPECT_NE(lines[0].find(" — raw data: " + unreadable.dump()), std::string::npos) << lines[0];
  }

  // chatMessage passes even a bare string through unchanged.
  c.handle("chatMessage", json("bare string"));
  events = c.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<room_event::ChatMessage>(events[0]).data, json("bare string"));
}

using Text = std::optional<std::string>;
// Builds the expected EntryResponse. The arguments follow the field order: session, allowed,
// switching room, peer, decision.
EntryResponse response(Text session, bool allowed, Text switching, Text peer, Text decision) {
  EntryResponse r;
  r.sessionId = std::move(session);
  r.allowed = allowed;
  r.switchingRoomId = std::move(switching);
  r.peerId = std::move(peer);
  r.decision = std::move(decision);
  return r;
}

// Each row gets a fresh client holding an open "Requesting Entry" span and session id "old". The
// response span ends with the same outcome as the entry span. ENTRY_RESPONDED is announced only in
// the rows whose decision reads "allowed" in either case. The last row is accepted without a
// decision, takes its peer from the text id over peerId, and emits allowed despite the string
// "false".
TEST(NotificationEntry, TheFiveCasesOfTheResponse) {
  struct Row {
    std::string name;
    json data;
    std::string span;
    bool accepted;
    bool announced;  // "Emitting ENTRY_RESPONDED Event"
    EntryResponse emitted;
  };
  const std::vector<Row> rows = {
      {"only allowed false", {{"allowed", false}}, "Entry response: DENIED", false, false, response(std::nullopt, false, std::nullopt, std::nullopt, std::nullopt)},
      {"Allowed with a capital", {{"decision", "Allowed"}, {"peerId", "p1"}}, "Entry response: ALLOWED", true, true,
       response(std::nullopt, true, std::nullopt, "p1", "Allowed")},
      {"accept is not allowed", {{"decision", "accept"}, {"allowed", true}}, "Entry response: ACCEPT", false, false,
       response(std::nullopt, true, std::nullopt, std::nullopt, "accept")},
      {"numeric id, text peerId", {{"id", 7}, {"peerId", "p2"}, {"decision", "allowed"}, {"sessionId", "s1"}},
       "Entry response: ALLOWED", true, true, response("s1", true, std::nullopt, "p2", "allowed")},
      {"text id wins, allowed not a boolean",
       {{"id", "p3"}, {"peerId", "p4"}, {"allowed", "false"}, {"switchingRoomId", "room-2"}}, "Entry response: ALLOWED",
       true, false, response(std::nullopt, true, "room-2", "p3", std::nullopt)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Client c;
    Tracer& tracer = tracer::global();
    // Starting the span records a call, which the discard just below removes, so only the
    // handler's calls are compared.
    const Span entry = tracer.start_span("Requesting Entry");
    *c.room->entry_span.try_lock().value() = entry;
    *c.room->session_id.try_lock().value() = "old";
    (void)c.calls();
    c.handle("entryResponded", row.data);
    const auto calls = c.calls();
    std::vector<std::string> traced;
    for (const auto& call : calls) traced.push_back(describe(call));
    const std::string closing = row.accepted ? "Entry Responded" : "Entry denied";
    const std::string ok = row.accepted ? "(ok: " : "(failed: ";
    std::vector<std::string> expected = {"start:" + row.span, "end:" + row.span + ok + closing + ")",
                                         "end:Requesting Entry" + ok + closing + ")"};
    if (row.announced) expected.push_back("event:Emitting ENTRY_RESPONDED Event");
    EXPECT_EQ(traced, expected);
    ASSERT_FALSE(calls.empty());
    // The response span is opened under the entry span held in the room's entry slot.
    EXPECT_EQ(calls[0].parent, entry.id);
    // switching_room reads "N/A" when the response has none. peer.id and sessionId are left out
    // when absent, matching text_of's "(none)".
    EXPECT_EQ(text_of(calls[0].attributes, "switching_room"), row.emitted.switchingRoomId.value_or("N/A"));
    EXPECT_EQ(text_of(calls[0].attributes, "peer.id"), row.emitted.peerId.value_or("(none)"));
    EXPECT_EQ(text_of(calls[0].attributes, "sessionId"), row.emitted.sessionId.value_or("(none)"));
    const auto events = c.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<room_event::EntryResponded>(events[0]).response, row.emitted);
    // The session slot takes the response's session id. If the response has none, the slot is
    // cleared rather than keeping "old".
    EXPECT_EQ(*c.room->session_id.try_lock().value(), row.emitted.sessionId);
    // The entry slot is emptied, so a later response cannot end the same span again.
    EXPECT_FALSE(*c.room->entry_span.try_lock().value());
  }
}

// The entry span is a child of the join span, and both slots are filled before either response
// arrives.
TEST(NotificationEntry, TwoResponsesCloseTheEntrySpanOnceAndTheSecondParentsUnderTheJoin) {
  Client c;
  Tracer& tracer = tracer::global();
  const Span join = tracer.start_span("Joining");
  const Span entry = tracer.start_span("Requesting Entry", std::nullopt, join);
  *c.room->join_span.try_lock().value() = join;
  *c.room->entry_span.try_lock().value() = entry;
  (void)c.calls();
  c.handle("entryResponded", json{{"sessionId", "s1"}, {"decision", "allowed"}});
  c.handle("entryResponded", json{{"decision", "allowed"}});
  const auto calls = c.calls();
  std::size_t entry_ends = 0;
  std::vector<std::optional<std::string>> parents;
  for (const auto& call : calls) {
    // Counts the ends of the entry span and collects the parent of every span started, one per
    // response.
    if (call.kind == Call::Kind::End && call.name == "Requesting Entry") ++entry_ends;
    if (call.kind == Call::Kind::Start) parents.push_back(call.parent);
  }
  EXPECT_EQ(entry_ends, 1u);
  // The first response parents under the entry span and empties its slot, so the second falls back
  // to the join span.
  EXPECT_EQ(parents, (std::vector<std::optional<std::string>>{entry.id, join.id}));
  // The second response carried no session id: the slot is cleared.
  EXPECT_FALSE(*c.room->session_id.try_lock().value());
  EXPECT_EQ(c.events().size(), 2u);
}

// The label is "share" only when appData's share is the boolean true; otherwise it is the stored
// kind, or "video" for a consumer the client does not hold. The peer is the data's peerId, or else
// appData's peerId (even when empty). It never comes from the stored consumer's peer_id, which is
// "holder" here.
TEST(NotificationStreams, ConsumerClosedLabelsPeersAndRemovesEvenAnUnknownConsumer) {
  struct Row {
    std::string name;
    std::string kind;  // empty: the client holds no such consumer
    std::optional<json> app_data;
    json data;
    std::string label;
    std::string peer;
  };
  const std::vector<Row> rows = {
      {"a screen share", "video", json{{"share", true}}, {{"consumerId", "c1"}, {"peerId", "p1"}}, "share", "p1"},
      {"share not a boolean", "video", json{{"share", "true"}}, {{"consumerId", "c1"}, {"peerId", "p1"}}, "video", "p1"},
      {"audio", "audio", std::nullopt, {{"consumerId", "c1"}, {"peerId", "p1"}}, "audio", "p1"},
      {"an unknown consumer", "", std::nullopt, {{"consumerId", "c1"}, {"peerId", "p1"}}, "video", "p1"},
      {"appData peer fallback", "audio", json{{"peerId", "p-app"}}, {{"consumerId", "c1"}}, "audio", "p-app"},
      {"an empty appData peer", "audio", json{{"peerId", ""}}, {{"consumerId", "c1"}}, "audio", ""},
      {"the data's peer wins", "audio", json{{"peerId", "p-app"}}, {{"consumerId", "c1"}, {"peerId", "p1"}}, "audio",
       "p1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Client c;
    // The stored consumer's peer "holder" appears in no expectation. That proves the resolved peer
    // comes from the payload.
    if (!row.kind.empty()) c.add_consumer("c1", "holder", row.kind, row.app_data);
    c.add_consumer("c2", "p1", "video");
    // A participant span is stored for the peer the row expects, so the close span has something
    // to be parented under. This holds even for the empty peer id.
    c.handle("newPeer", json{{"id", row.peer}});
    const std::string participant = c.room->participant_spans.lock().value()->at(row.peer).id;
    Tracer& tracer = tracer::global();
    // A stream span for c1 must be gone after the close, whether or not the consumer was known.
    c.room->stream_spans.lock().value()->insert_or_assign("c1", tracer.start_span("stream"));
    (void)c.events();
    (void)c.calls();

    c.handle("consumerClosed", row.data);
    const auto calls = c.calls();
    // Start, two events, then end. The two events are not parented under the participant span.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].name, "Closing participant's " + row.label + " stream");
    EXPECT_EQ(calls[0].parent, participant);
    EXPECT_EQ(text_of(calls[1].attributes, "kind"), row.label);
    EXPECT_EQ(text_of(calls[1].attributes, "peerId"), row.peer);
    EXPECT_EQ(text_of(calls[2].attributes, "component"), "MEDIA");
    for (std::size_t i = 1; i < 3; ++i) EXPECT_NE(calls[i].parent, participant);
    EXPECT_TRUE(c.room->stream_spans.lock().value()->empty());
    EXPECT_EQ(c.consumer_ids(), (std::set<std::string>{"c2"}));
    const auto events = c.events();
    ASSERT_EQ(events.size(), 1u);
    const auto& removed = std::get<room_event::RemoveConsumer>(events[0]);
    EXPECT_EQ(removed.consumer_id, "c1");
    EXPECT_EQ(removed.peer_id, row.peer);
  }
}

// The stored consumer is video with share set, so the trace labels it "share" while the events
// carry the stored kind.
TEST(NotificationStreams, PauseAndResumeCarryTheStoredKindAndAnUnknownConsumerOnlyLogs) {
  Client c;
  c.add_consumer("s1", "p1", "video", json{{"share", true}});
  const Span stream = tracer::global().start_span("stream");
  c.room->stream_spans.lock().value()->insert_or_assign("s1", stream);
  (void)c.calls();
  c.handle("consumerPaused", json{{"consumerId", "s1"}});
  c.handle("consumerResumed", json{{"consumerId", "s1"}});
  const auto events = c.events();
  ASSERT_EQ(events.size(), 2u);
  const auto& paused = std::get<room_event::ConsumerPaused>(events[0]);
  EXPECT_EQ(paused.consumer_id, "s1");
  EXPECT_EQ(paused.peer_id, "p1");
  EXPECT_EQ(paused.kind, "video");  // the label is the trace's, not the event's
  EXPECT_EQ(std::get<room_event::ConsumerResumed>(events[1]).kind, "video");
  const auto calls = c.calls();
  ASSERT_EQ(calls.size(), 2u);
  // Pause and resume events are recorded under the consumer's stream span.
  EXPECT_EQ(calls[0].parent, stream.id);
  EXPECT_EQ(text_of(calls[0].attributes, "kind"), "share");

  // An unknown consumer yields only its debug line: no event and no tracer call.
  c.handle("consumerPaused", json{{"consumerId", "nobody"}});
  EXPECT_TRUE(c.events().empty());
  EXPECT_TRUE(c.calls().empty());
  EXPECT_EQ(c.lines(), (std::vector<std::string>{level_name(util::log::Level::Debug) + "Consumer paused: s1",
                                                 level_name(util::log::Level::Debug) + "Consumer resumed: s1",
                                                 level_name(util::log::Level::Debug) + "Consumer paused: nobody"}));
}

// Layers are read only from integers that are not negative; any other value becomes 0. The event
// keeps the low eight bits, so 258 gives 258 mod 256 = 2, while the trace records 258. A
// non-string or unknown consumerId produces nothing.
TEST(NotificationStreams, LayersAreUnsignedIntegersKeptToEightBits) {
  Client c;
  c.add_consumer("c1", "p1", "video");
  struct Row {
    json data;
    std::optional<std::pair<std::uint8_t, std::uint8_t>> layers;  // none: nothing at all
    std::string traced_spatial;
  };
  // Rows run on one client, and c1 stays stored throughout. Every reported quality is "HIGH"
  // whatever the layers.
  const std::vector<Row> rows = {
      {{{"consumerId", "c1"}, {"spatialLayer", 2}}, std::pair<std::uint8_t, std::uint8_t>{2, 0}, "2"},
      {{{"consumerId", "c1"}, {"spatialLayer", -1}, {"temporalLayer", 1.5}}, std::pair<std::uint8_t, std::uint8_t>{0, 0}, "0"},
      {{{"consumerId", "c1"}, {"spatialLayer", 2.0}, {"temporalLayer", "1"}}, std::pair<std::uint8_t, std::uint8_t>{0, 0}, "0"},
      {{{"consumerId", "c1"}, {"spatialLayer", 258}, {"temporalLayer", 3}}, std::pair<std::uint8_t, std::uint8_t>{2, 3}, "258"},
      {{{"consumerId", 1}, {"spatialLayer", 2}}, std::nullopt, ""},
      {{{"consumerId", "other"}, {"spatialLayer", 2}}, std::nullopt, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.data.dump());
    c.handle("consumerLayersChanged", row.data);
    const auto events = c.events();
    const auto calls = c.calls();
    EXPECT_TRUE(c.lines().empty());
    if (!row.layers) {
      EXPECT_TRUE(events.empty());
      EXPECT_TRUE(calls.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    const auto& changed = std::get<room_event::ConsumerLayersChanged>(events[0]);
    EXPECT_EQ(changed.peer_id, "p1");
    EXPECT_EQ(changed.spatial_quality, "HIGH");
    EXPECT_EQ(changed.temporal_quality, "HIGH");
    EXPECT_EQ(changed.spatial_layer, row.layers->first);
    EXPECT_EQ(changed.temporal_layer, row.layers->second);
    ASSERT_EQ(calls.size(), 1u);
    // These layer calls are recorded at trace level.
    EXPECT_EQ(calls[0].level, CallLevel::Trace);  // shown only at ALL
    EXPECT_EQ(text_of(calls[0].attributes, "spatialLayer"), row.traced_spatial);
  }
}

// Notifications about consumers while another thread inserts consumers, as
// the server-request loop does: a consumer once removed is never emitted
// again by a pause or a resume.
TEST(NotificationConcurrency, HandledWhileConsumersAreInsertedElsewhere) {
  Client c;
  // Ids c0 to c299 are each inserted once, alternating between peers "even" and "odd".
  constexpr int kRounds = 300;
  std::atomic<int> inserted{0};
  // The inserter takes the table's awaited write lock on the runtime, the same table the handler
  // reads and removes from on the test thread.
  std::thread inserter([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto adding = [](std::shared_ptr<RoomClient> room, int n) -> rt::Task<void> {
        auto consumer = std::make_shared<Consumer>();
        consumer->id = "c" + std::to_string(n);
        consumer->peer_id = n % 2 == 0 ? "even" : "odd";
        consumer->kind = "video";
        auto writing = room->consumers.write();
        auto table = co_await std::move(writing);
        (*table)[consumer->id] = consumer;
      };
      ASSERT_TRUE(c.runtime->block_on(adding(c.room, i)));
      // Published only after the insert's block_on returns, so every id below this count is
      // already in the table.
      inserted.store(i + 1);
    }
  });
  std::vector<RoomEvent> events;
  for (int n = 0; n < kRounds; ++n) {
    // Only ids already inserted: a close of an unknown id removes nothing.
    const int available = inserted.load();
    // Picks among the inserted ids. For example, round n = 7 with 5 inserted gives "c2". Ids
    // repeat, so a removed consumer is often asked about again.
    const std::string id = "c" + std::to_string(available == 0 ? 0 : n % available);
    // Until the first insert, the round is retried without handling anything.
    if (available == 0) {
      --n;
      std::this_thread::yield();
      continue;
    }
    c.handle("consumerPaused", json{{"consumerId", id}});
    // Every third round closes the consumer instead of resuming it, removing it from the table.
    c.handle(n % 3 == 0 ? "consumerClosed" : "consumerResumed", json{{"consumerId", id}});
    // Every fiftieth round removes every odd-peer consumer inserted so far. Later pauses of those
    // ids must then find nothing.
    if (n % 50 == 0) c.handle("peerClosed", json{{"peerId", "odd"}});
    for (auto& e : c.events()) events.push_back(std::move(e));
  }
  inserter.join();
  // Events are walked in emission order, and removed grows as each RemoveConsumer passes. Any
  // pause or resume for an id already removed fails.
  std::set<std::string> removed;
  std::size_t states = 0;
  for (const auto& e : events) {
    if (const auto* r = std::get_if<room_event::RemoveConsumer>(&e)) removed.insert(r->consumer_id);
    auto check = [&](const std::string& id) {
      ++states;
      EXPECT_EQ(removed.count(id), 0u) << id << " emitted after its removal";
    };
    if (const auto* p = std::get_if<room_event::ConsumerPaused>(&e)) check(p->consumer_id);
    if (const auto* p = std::get_if<room_event::ConsumerResumed>(&e)) check(p->consumer_id);
  }
  // At least one pause or resume must have been checked, so the loop cannot pass vacuously.
  EXPECT_GT(states, 0u);
}

}  // namespace
}  // namespace teleop::sdk::notification_test
