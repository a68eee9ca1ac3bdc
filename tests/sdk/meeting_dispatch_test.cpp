// The meeting's listener list and its dispatch: every operation reaches every
// listener in registration order with arguments of its own, a received
// data-channel message is handed over as views of the event's own bytes, a
// registration waits for the dispatch in progress, and a listener that throws
// keeps no other listener from its call.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "rt/runtime.hpp"
#include "sdk/meeting/dispatch.hpp"
#include "sdk/meeting/meeting.hpp"
#include "sdk/meeting/participant.hpp"
#include "sdk/meeting/pubsub.hpp"
#include "sdk/room_client/room_client.hpp"
#include "support/log_capture.hpp"
#include "support/rtc_double.hpp"
#include "support/wait.hpp"

namespace teleop::sdk::meeting_dispatch_test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Upper bound for every wait_until poll in these tests: five seconds for a spawned task to reach
// the state a test waits on.
constexpr std::chrono::milliseconds kDeadline{5000};

// One call a listener received: which listener, which slot, its arguments as
// JSON, and the addresses of what it was handed where identity matters.
struct Seen {
  std::string who;
  std::size_t slot = 0;
  json args;
  const void* first = nullptr;
  const void* second = nullptr;
  const void* third = nullptr;
};

// A journal shared by both listeners. Calls can land from the runtime's worker threads, so every
// access locks. take() empties the list under the same lock, so each case checks only the calls
// its own dispatch caused.
struct Journal {
  std::mutex m;
  std::vector<Seen> seen;
  void add(Seen s) {
    std::lock_guard lock(m);
    seen.push_back(std::move(s));
  }
  std::vector<Seen> take() {
    std::lock_guard lock(m);
    return std::exchange(seen, {});
  }
  std::size_t size() {
    std::lock_guard lock(m);
    return seen.size();
  }
};

// A listener held inside on_chat_message until the test lets it go.
struct Latch {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  // Marks the listener as inside the call and wakes anyone waiting on the latch, then blocks that
  // listener (and so the dispatch around it) until release() is called.
  void enter_and_wait() {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  }
  // Polled by wait_until from the test thread; it reads the flag under the same mutex that
  // enter_and_wait sets it under.
  bool is_entered() {
    std::lock_guard lock(m);
    return entered;
  }
  // The flag is set under the lock, so the waiting predicate cannot miss it. The notify comes
  // after the lock is dropped, so the woken listener need not block on it again.
  void release() {
    {
      std::lock_guard lock(m);
      released = true;
    }
    cv.notify_all();
  }
};

// An absent string becomes JSON null, which is why the expected arguments below use nullptr for
// empty optionals.
json text_or_null(const std::optional<std::string>& s) { return s ? json(*s) : json(); }

// Records every operation the meeting calls. `scribble` changes each JSON
// copy it receives after recording it, so a listener after it shows whether
// the copies are shared.
class Recorder : public MeetingEventListener {
 public:
  // `who` tags each Seen entry so order across listeners can be checked. Both recorders of a test
  // share one journal.
  Recorder(std::string who, std::shared_ptr<Journal> journal, bool scribble = false)
      : who_(std::move(who)), journal_(std::move(journal)), scribble_(scribble) {}

  // Checked at the top of on_chat_message, before any throw or record. A held listener therefore
  // keeps the whole dispatch from finishing.
  std::shared_ptr<Latch> hold_chat;  // when set, on_chat_message waits on it
  // Throws std::runtime_error("boom") before the call is recorded, so a thrower leaves no chat
  // entry in the journal.
  bool throw_from_chat = false;
  // Throws an int, which is no std::exception. The test uses it to see the "unknown type" form of
  // the log line.
  bool throw_unknown_from_frames = false;

  void on_error(MeetingError e) override {
    // Slot 0. The expected JSON for the error case mirrors these four keys; detail becomes null
    // when absent.
    note(0, {{"message", e.message}, {"detail", text_or_null(e.detail)}, {"code", e.code}, {"sub_code", e.sub_code}});
  }
  void on_meeting_joined(json d) override { note_json(1, d); }
  void on_meeting_left(json d) override { note_json(2, d); }
  void on_meeting_state_changed(std::string s) override { note(3, s); }
  // The participant's address goes in `first`, so SharedArgumentsAreNewReferencesToTheSameObjects
  // can compare it with meeting_->local_participant.
  void on_participant_joined(std::shared_ptr<Participant> p) override { note(4, p->id, p.get()); }
  void on_participant_left(std::shared_ptr<Participant> p, LeaveReason r) override {
    // The reason is recorded as its integer value. The cases expect 1005 for SwitchRoom and 1007
    // for Unknown.
    note(5, {p->id, static_cast<int>(r)}, p.get());
  }
  void on_speaker_changed(ActiveSpeakerData s) override {
    note(7, {{"peerId", text_or_null(s.peerId)}, {"volume", s.volume ? json(*s.volume) : json()}});
  }
  void on_presenter_changed(json d) override { note_json(8, d); }
  void on_chat_message(json d) override {
    if (hold_chat) hold_chat->enter_and_wait();
    if (throw_from_chat) throw std::runtime_error("boom");
    note_json(10, d);
  }
  void on_recording_state_changed(std::string s) override { note(11, s); }
  void on_recording_started(json d) override { note_json(12, d); }
  void on_recording_stopped(json d) override { note_json(13, d); }
  void on_livestream_state_changed(std::string s) override { note(14, s); }
  void on_livestream_started(json d) override { note_json(15, d); }
  void on_livestream_stopped(json d) override { note_json(16, d); }
  void on_hls_state_changed(std::string s) override { note(17, s); }
  void on_hls_started(json d) override { note_json(18, d); }
  void on_hls_stopped(json d) override { note_json(19, d); }
  void on_hls_playable_state_changed(json d) override { note_json(20, d); }
  void on_transcription_state_changed(std::string s) override { note(23, s); }
  void on_transcription_text(TranscriptionTextData t) override {
    note(24, {{"text", t.text}, {"peerId", text_or_null(t.peerId)}, {"participantName", text_or_null(t.participantName)},
              {"timestamp", t.timestamp ? json(*t.timestamp) : json()}});
  }
  void on_mic_requested(std::optional<std::string> id, MediaRequestResponder r) override {
    // The responder's meeting address is kept so the test can check that it is the very meeting
    // that dispatched. The kind is 0 for mic and 1 for webcam in the expected cases.
    note(25, {text_or_null(id), static_cast<int>(r.kind())}, r.meeting().get());
  }
  void on_webcam_requested(std::optional<std::string> id, MediaRequestResponder r) override {
    note(26, {text_or_null(id), static_cast<int>(r.kind())}, r.meeting().get());
  }
  void on_whiteboard_started(json d) override { note_json(30, d); }
  void on_whiteboard_stopped(json d) override { note_json(31, d); }
  void on_pin_state_changed(json d) override { note_json(33, d); }
  void on_entry_requested(std::string id, std::string name, EntryRequestResponder r) override {
    // Records the responder's room client address and the address of its participant_id text, so
    // the test can check both identities.
    note(36, {id, name, r.participant_id()}, r.room_client().get(), r.participant_id().data());
  }
  void on_entry_responded(json d) override { note_json(37, d); }
  void on_data_message(json d) override { note_json(38, d); }
  void on_data_channel_message(std::span<const std::uint8_t> bytes, std::string_view sender, bool is_binary,
                               std::string_view label) override {
    // Throws before recording, so only the listener after a thrower shows slot 39 for the frame.
    if (throw_unknown_from_frames) throw 7;
    // The bytes are copied into a JSON binary for comparison. The three data pointers are kept
    // raw, so the test can check that the span and views point into the event's own storage.
    note(39, {json::binary_t(std::vector<std::uint8_t>(bytes.begin(), bytes.end())), sender, is_binary, label},
         bytes.data(), sender.data(), label.data());
  }
  void on_pubsub_history(json d) override { note_json(41, d); }
  void on_realtime_store_value_changed(std::string key, std::optional<std::string> value, std::string by) override {
    note(42, {key, text_or_null(value), by});
  }
  void on_media_relay_request_received(json d) override { note_json(43, d); }
  void on_media_relay_request_response(json d) override { note_json(44, d); }
  void on_media_relay_started(json d) override { note_json(45, d); }
  void on_media_relay_stopped(json d) override { note_json(46, d); }
  void on_media_relay_error(json d) override { note_json(47, d); }
  void on_local_stream_enabled(std::string id, std::string producer, std::string kind) override {
    note(48, {id, producer, kind});
  }
  void on_local_stream_disabled(std::string id, std::string producer, std::string kind) override {
    note(49, {id, producer, kind});
  }
  void on_agent_joined(std::shared_ptr<Participant> p) override { note(51, p->id, p.get()); }
  void on_agent_left(std::shared_ptr<Participant> p, LeaveReason r) override {
    note(52, {p->id, static_cast<int>(r)}, p.get());
  }
  void on_agent_state_changed(json d) override { note_json(53, d); }
  void on_agent_transcript(json d) override { note_json(54, d); }
  void on_agent_metrics(json d) override { note_json(55, d); }
  void on_character_joined(json d) override { note_json(56, d); }
  void on_character_left(json d) override { note_json(57, d); }
  void on_character_message(json d) override { note_json(58, d); }
  void on_character_state_changed(json d) override { note_json(59, d); }
  void on_transport_stats(TransportStatsData s) override {
    note(60, {s.rtt_ms ? json(*s.rtt_ms) : json(), s.audio_bytes_sent, s.audio_bytes_received, s.video_bytes_sent,
              s.video_bytes_received, s.packets_lost, s.outgoing_kbps, s.incoming_kbps, s.fraction_lost});
  }

 private:
  // Every recording goes through here. A missing address stays nullptr, so Seen entries for
  // operations without identity checks compare equal on those fields.
  void note(std::size_t slot, json args, const void* first = nullptr, const void* second = nullptr,
            const void* third = nullptr) {
    journal_->add(Seen{who_, slot, std::move(args), first, second, third});
  }
  // Records the copy as received, then spoils it.
  void note_json(std::size_t slot, json& d) {
    // The record is made first, so a later scribble cannot reach it: note takes its own JSON copy.
    note(slot, d);
    // Overwrites this listener's by-value parameter. If the meeting handed the same object to the
    // next listener, that listener would record {"spoilt by": ...} instead of the case's args.
    if (scribble_) d = json{{"spoilt by", who_}};
  }

  std::string who_;
  std::shared_ptr<Journal> journal_;
  bool scribble_;
};

// Each test gets a fresh runtime with two workers and a meeting built on the WebRTC double as
// participant "me" in "room-1". Listener ids therefore start anew for each test.
class MeetingDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = *rt::Runtime::start("dispatch-test", 2);
    MeetingConfig config;
    config.token = "token";
    config.meetingId = "room-1";
    config.participantId = "me";
    auto made = meeting::init_meeting_with(std::move(config), std::make_shared<support::RtcDoubleApi>());
    ASSERT_TRUE(made.has_value());
    meeting_ = *made;
  }
  void TearDown() override {
    // The meeting is released while the runtime is still running; only then is the runtime shut
    // down.
    meeting_.reset();
    if (runtime_) runtime_->shutdown();
  }

  // Registers on the runtime and returns the listener id. The tests show ids start at 1 and go up
  // by one. On failure the EXPECT is recorded and 0 is returned.
  std::uint64_t add(std::unique_ptr<MeetingEventListener> listener) {
    auto id = runtime_->block_on(meeting::add_event_listener(*meeting_, std::move(listener)));
    EXPECT_TRUE(id.has_value());
    return id.value_or(0);
  }
  // The ASSERT returns only from run itself, not from the calling test, but the failure is still
  // recorded.
  void run(rt::Task<void> task) { ASSERT_TRUE(runtime_->block_on(std::move(task)).has_value()); }

  std::shared_ptr<rt::Runtime> runtime_;
  std::shared_ptr<Meeting> meeting_;
};

using Dispatch = std::function<rt::Task<void>(std::shared_ptr<Meeting>)>;
// `slot` is the listener slot the Recorder notes for the operation. `args` is the JSON the case
// expects every listener to record.
struct DispatchCase {
  std::size_t slot;
  Dispatch dispatch;
  json args;  // as every listener receives them
};

// Kept static, so the payload, sender and label the dispatch hands out as views outlive every
// dispatch in every test. The fifth field, true here, is what listeners receive as is_binary; 99
// never reaches them.
const room_event::DataChannelMessage& frame() {
  static const room_event::DataChannelMessage m{
      {1, 2, 3}, std::make_shared<const std::string>("robot"), "UNRELIABLE", 99, true};
  return m;
}

// The dispatch borrows its payload: each case's coroutine owns the payload
// until the dispatch has completed (and names the task, as no temporary may
// live inside a co_await with GCC 12).
#define DISPATCH(...)                                            \
  [](std::shared_ptr<Meeting> m) -> rt::Task<void> {             \
    auto call = __VA_ARGS__;                                     \
    co_await std::move(call);                                    \
  }

// One dispatch of every operation the meeting calls, in slot order.
std::vector<DispatchCase> every_operation() {
  // Static because the DISPATCH lambdas capture nothing. They can name these arguments only if
  // they have static storage, and they then stay alive for as long as any dispatch borrows them.
  static const MeetingError error{"bad", "detail", 4, 5};
  static const ActiveSpeakerData speaker{"p2", 0.5};
  static const std::optional<std::string> presenter = "p3", nobody, asker = "p5", no_value;
  static const TranscriptionTextData words{"words", "p4", std::nullopt, 7};
  // 0.25f is exact in binary, so after widening to JSON it compares equal to the 0.25 in the
  // expected array.
  static const TransportStatsData stats{12, 1, 2, 3, 4, 5, 6, 7, 0.25f};
  static const json chat = {{"text", "hi"}, {"nested", {{"a", json::array({1, 2})}}}};
  // Slot 8 appears twice: a set presenter gives {"activePresenterId": "p3"}, and nobody gives that
  // key with null. The entry-request case expects the responder's participant_id to equal the
  // requested id, "p6".
  std::vector<DispatchCase> cases = {
      {0, DISPATCH(meeting::dispatch_listener(*m, error)),
       {{"message", "bad"}, {"detail", "detail"}, {"code", 4}, {"sub_code", 5}}},
      {2, DISPATCH(meeting::dispatch_meeting_left(*m)), json()},
      {3, DISPATCH(meeting::dispatch_listener(*m, TextOp::meeting_state_changed, "CONNECTED")), "CONNECTED"},
      {4, DISPATCH(meeting::dispatch_listener(*m, ParticipantOp::participant_joined, m->local_participant)), "me"},
      {5, DISPATCH(meeting::dispatch_listener(*m, ParticipantLeftOp::participant_left, m->local_participant,
                                              LeaveReason::SwitchRoom)),
       json::array({"me", 1005})},
      {7, DISPATCH(meeting::dispatch_listener(*m, speaker)), {{"peerId", "p2"}, {"volume", 0.5}}},
      {8, DISPATCH(meeting::dispatch_presenter_changed(*m, presenter)), {{"activePresenterId", "p3"}}},
      {8, DISPATCH(meeting::dispatch_presenter_changed(*m, nobody)), {{"activePresenterId", nullptr}}},
      {11, DISPATCH(meeting::dispatch_listener(*m, TextOp::recording_state_changed, "")), ""},
      {14, DISPATCH(meeting::dispatch_listener(*m, TextOp::livestream_state_changed, "LS")), "LS"},
      {17, DISPATCH(meeting::dispatch_listener(*m, TextOp::hls_state_changed, "HLS")), "HLS"},
      {23, DISPATCH(meeting::dispatch_listener(*m, TextOp::transcription_state_changed, "TR")), "TR"},
      {24, DISPATCH(meeting::dispatch_listener(*m, words)),
       {{"text", "words"}, {"peerId", "p4"}, {"participantName", nullptr}, {"timestamp", 7}}},
      {25, DISPATCH(meeting::dispatch_listener(m, MediaRequestOp::mic_requested, asker)), json::array({"p5", 0})},
      {26, DISPATCH(meeting::dispatch_listener(m, MediaRequestOp::webcam_requested, nobody)),
       json::array({nullptr, 1})},
      {36, DISPATCH(meeting::dispatch_entry_requested(*m, "p6", "Six")), json::array({"p6", "Six", "p6"})},
      {39, DISPATCH(meeting::dispatch_listener(*m, frame())),
       json::array({json::binary_t({1, 2, 3}), "robot", true, "UNRELIABLE"})},
      {42, DISPATCH(meeting::dispatch_realtime_store_value_changed(*m, "k", no_value, "p7")),
       json::array({"k", nullptr, "p7"})},
      {48, DISPATCH(meeting::dispatch_listener(*m, LocalStreamOp::local_stream_enabled, "me", "prod-1", "video")),
       json::array({"me", "prod-1", "video"})},
      {49, DISPATCH(meeting::dispatch_listener(*m, LocalStreamOp::local_stream_disabled, "me", "prod-1", "screen")),
       json::array({"me", "prod-1", "screen"})},
      {51, DISPATCH(meeting::dispatch_listener(*m, ParticipantOp::agent_joined, m->local_participant)), "me"},
      {52, DISPATCH(meeting::dispatch_listener(*m, ParticipantLeftOp::agent_left, m->local_participant,
                                               LeaveReason::Unknown)),
       json::array({"me", 1007})},
      {60, DISPATCH(meeting::dispatch_listener(*m, stats)), json::array({12, 1, 2, 3, 4, 5, 6, 7, 0.25})},
  };
  // Every operation whose argument is a JSON value, with the same value.
  for (auto op : {JsonOp::meeting_joined, JsonOp::chat_message, JsonOp::recording_started, JsonOp::recording_stopped,
                  JsonOp::livestream_started, JsonOp::livestream_stopped, JsonOp::hls_started, JsonOp::hls_stopped,
                  JsonOp::hls_playable_state_changed, JsonOp::whiteboard_started, JsonOp::whiteboard_stopped,
                  JsonOp::pin_state_changed, JsonOp::entry_responded, JsonOp::data_message, JsonOp::pubsub_history,
                  JsonOp::media_relay_request_received, JsonOp::media_relay_request_response,
                  JsonOp::media_relay_started, JsonOp::media_relay_stopped, JsonOp::media_relay_error,
                  JsonOp::agent_state_changed, JsonOp::agent_transcript, JsonOp::agent_metrics,
                  JsonOp::character_joined, JsonOp::character_left, JsonOp::character_message,
                  JsonOp::character_state_changed}) {
    // The op travels as a parameter: a coroutine lambda's captures are gone
    // once its task is made.
    auto with_op = [](std::shared_ptr<Meeting> m, JsonOp o) -> rt::Task<void> {
      // `chat` is a static, so the reference the dispatch borrows stays valid however long the
      // task runs.
      auto call = meeting::dispatch_listener(*m, o, chat);
      co_await std::move(call);
    };
    // The op's numeric value is used as its slot, so each JsonOp must equal the slot its Recorder
    // method notes; for example, chat_message notes 10. Every JSON case expects the same `chat`
    // value back.
    cases.push_back({static_cast<std::size_t>(op), [with_op, op](std::shared_ptr<Meeting> m) { return with_op(m, op); },
                     chat});
  }
  return cases;
}
#undef DISPATCH

// Each dispatch has to complete and return a value with no listener registered, and again when one
// plain base-class listener is registered.
TEST_F(MeetingDispatchTest, WithoutListenersOrWithDefaultBodiesEveryDispatchCompletes) {
  // No listener at all, then one that overrides nothing: its defaults take
  // every call and only let go of the arguments.
  for (bool with_default : {false, true}) {
    SCOPED_TRACE(with_default ? "a listener of defaults" : "no listener");
    // The base listener is constructed directly, so every on_* has a default body. Only one is
    // added, in the second pass.
    if (with_default) add(std::make_unique<MeetingEventListener>());
    for (const auto& c : every_operation()) {
      SCOPED_TRACE(c.slot);
      run(c.dispatch(meeting_));
    }
  }
  // One registration took id 1, so the next id to be drawn is 2.
  EXPECT_EQ(meeting_->listeners.next_id(), 2u);
}

TEST_F(MeetingDispatchTest, EveryOperationReachesBothListenersInOrderEachWithItsOwnArguments) {
  auto journal = std::make_shared<Journal>();
  // Only the first recorder scribbles. The second one is what would show a copy shared between the
  // two.
  EXPECT_EQ(add(std::make_unique<Recorder>("first", journal, /*scribble=*/true)), 1u);
  EXPECT_EQ(add(std::make_unique<Recorder>("second", journal)), 2u);
  // Two registrations drew ids 1 and 2, so the next id to be drawn is 3.
  EXPECT_EQ(meeting_->listeners.next_id(), 3u);

  for (const auto& c : every_operation()) {
    // Failures name the slot, for example "on_chat_message", rather than its number.
    SCOPED_TRACE(std::string(listener_slot_name(c.slot)));
    run(c.dispatch(meeting_));
    // take() clears the journal, so the next case starts from nothing.
    const auto seen = journal->take();
    // Exactly one call per listener per dispatch, first before second in registration order.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].who, "first");
    EXPECT_EQ(seen[1].who, "second");
    for (const auto& s : seen) {
      EXPECT_EQ(s.slot, c.slot);
      // The first spoilt its JSON copy after recording it: the second still
      // sees the event's value.
      EXPECT_EQ(s.args, c.args);
    }
  }
}

TEST_F(MeetingDispatchTest, SharedArgumentsAreNewReferencesToTheSameObjects) {
  auto journal = std::make_shared<Journal>();
  add(std::make_unique<Recorder>("first", journal));
  add(std::make_unique<Recorder>("second", journal));
  // Baseline count of owners of the participant. It is compared again after the listeners have
  // been called.
  const auto uses_before = meeting_->local_participant.use_count();

  const std::optional<std::string> asker = "p";
  run(meeting::dispatch_listener(*meeting_, ParticipantOp::participant_joined, meeting_->local_participant));
  // This overload takes the shared pointer itself rather than *meeting_; the responder's meeting()
  // is expected to hand it back.
  run(meeting::dispatch_listener(meeting_, MediaRequestOp::mic_requested, asker));
  run(meeting::dispatch_entry_requested(*meeting_, "asker", "Name"));

  const auto seen = journal->take();
  // Three dispatches times two listeners, in dispatch order and listener order within each
  // dispatch.
  ASSERT_EQ(seen.size(), 6u);
  // Entries 0 and 1 come from participant_joined, 2 and 3 from mic_requested, and 4 and 5 from
  // entry_requested, each pair in listener order.
  for (std::size_t i : {0u, 1u}) EXPECT_EQ(seen[i].first, meeting_->local_participant.get());
  for (std::size_t i : {2u, 3u}) EXPECT_EQ(seen[i].first, meeting_.get());
  for (std::size_t i : {4u, 5u}) EXPECT_EQ(seen[i].first, meeting_->room_client.get());
  // Nothing the listeners were handed stays behind in the list.
  EXPECT_EQ(meeting_->local_participant.use_count(), uses_before);
}

// The message is a local, and the addresses are compared with its own buffers. Any copy made along
// the way would give other addresses.
TEST_F(MeetingDispatchTest, AReceivedFrameIsHandedOverAsViewsOfTheEventsOwnBytes) {
  auto journal = std::make_shared<Journal>();
  add(std::make_unique<Recorder>("first", journal));
  add(std::make_unique<Recorder>("second", journal));
  room_event::DataChannelMessage message{{9, 8, 7, 6}, std::make_shared<const std::string>("leader-1"), "RELIABLE", 1234,
                                         false};

  run(meeting::dispatch_listener(*meeting_, message));

  const auto seen = journal->take();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.args, json::array({json::binary_t({9, 8, 7, 6}), "leader-1", false, "RELIABLE"}));
    // The span's data must be the payload vector's own storage, for each listener.
    EXPECT_EQ(s.first, message.payload.data());
    // The sender view must point into the string the event's shared pointer holds.
    EXPECT_EQ(s.second, message.sender->data());
    EXPECT_EQ(s.third, message.reliability.data());
  }
}

// The first listener is held inside on_chat_message, a second registration is started meanwhile,
// and the test checks that the registration finishes only after the dispatch and hears only the
// event sent after it.
TEST_F(MeetingDispatchTest, ARegistrationWaitsForTheDispatchInProgressAndHearsOnlyLaterEvents) {
  auto journal = std::make_shared<Journal>();
  auto first = std::make_unique<Recorder>("first", journal);
  auto latch = std::make_shared<Latch>();
  first->hold_chat = latch;
  add(std::move(first));

  std::atomic<bool> dispatched{false};
  // The flag travels as a pointer parameter, as coroutine lambda captures would be gone. `held`
  // lives in the coroutine frame, which outlives the borrowed dispatch.
  auto dispatch = [](std::shared_ptr<Meeting> m, std::atomic<bool>* done) -> rt::Task<void> {
    const json held = "held";
    auto call = meeting::dispatch_listener(*m, JsonOp::chat_message, held);
    co_await std::move(call);
    done->store(true);
  };
  // Spawned rather than blocked on: the test thread must stay free to release the latch.
  runtime_->spawn(dispatch(meeting_, &dispatched));
  // Once the listener is inside, the dispatch is in progress and holds the listener list.
  ASSERT_TRUE(testsupport::wait_until([&] { return latch->is_entered(); }, kDeadline));

  std::atomic<std::uint64_t> second_id{0};
  // Spawned for the same reason as the dispatch: it is expected to block until the latch is
  // released.
  auto registration = [](std::shared_ptr<Meeting> m, std::shared_ptr<Journal> j,
                         std::atomic<std::uint64_t>* id) -> rt::Task<void> {
    auto added = meeting::add_event_listener(*m, std::make_unique<Recorder>("second", j));
    id->store(co_await std::move(added));
  };
  runtime_->spawn(registration(meeting_, journal, &second_id));
  // The id is drawn before the list is locked: once it is taken, the
  // registration stands in front of the lock the held call keeps.
  ASSERT_TRUE(testsupport::wait_until([&] { return meeting_->listeners.next_id() == 3; }, kDeadline));
  // The id has been drawn but not yet delivered, so the registration is still waiting.
  EXPECT_EQ(second_id.load(), 0u);
  EXPECT_FALSE(dispatched.load());

  // Lets the held listener record and return. The dispatch then ends and the waiting registration
  // can take the list.
  latch->release();
  // The second listener gets id 2, the one drawn while it was waiting.
  ASSERT_TRUE(testsupport::wait_until([&] { return dispatched.load() && second_id.load() == 2; }, kDeadline));
  auto seen = journal->take();
  // Only the held chat message was dispatched before the second registration completed, so the
  // second listener did not hear it.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].who, "first");

  run(meeting::dispatch_listener(*meeting_, TextOp::meeting_state_changed, "later"));
  seen = journal->take();
  ASSERT_EQ(seen.size(), 2u);
  // seen[0] is the first listener; the second follows in registration order.
  EXPECT_EQ(seen[1].who, "second");
  EXPECT_EQ(seen[1].args, "later");
}

TEST_F(MeetingDispatchTest, AListenerThatThrowsIsLoggedAndTheNextIsStillCalled) {
  // Captures error-level log lines of the meeting's log target for the rest of the test.
  testing::LogLines log("error", meeting::kLogTarget);
  auto journal = std::make_shared<Journal>();
  auto thrower = std::make_unique<Recorder>("thrower", journal);
  thrower->throw_from_chat = true;
  thrower->throw_unknown_from_frames = true;
  add(std::move(thrower));
  add(std::make_unique<Recorder>("after", journal));

  // The thrower fails before recording, so this dispatch leaves only an "after" entry with slot
  // 10.
  run(meeting::dispatch_listener(*meeting_, JsonOp::chat_message, json("hello")));
  // The frame makes the thrower throw an int; again only "after" records, with slot 39.
  run(meeting::dispatch_listener(*meeting_, frame()));
  // The list still works after both failures.
  run(meeting::dispatch_listener(*meeting_, TextOp::meeting_state_changed, "still"));

  const auto seen = journal->take();
  // One entry each from the first two dispatches, and two from the last, where neither listener
  // throws.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].who, "after");
  EXPECT_EQ(seen[0].slot, 10u);
  EXPECT_EQ(seen[1].who, "after");
  EXPECT_EQ(seen[1].slot, 39u);
  EXPECT_EQ(seen[2].who, "thrower");
  EXPECT_EQ(seen[2].slot, 3u);
  EXPECT_EQ(seen[3].who, "after");
  const auto lines = log.take();
  ASSERT_EQ(lines.size(), 2u);
  // Listener 1 is the thrower, registered first. The line gives its id, the slot name and the
  // exception's message.
  EXPECT_NE(lines[0].find("meeting listener 1 failed in on_chat_message: boom"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("meeting listener 1 failed in on_data_channel_message: an exception of unknown type"),
            std::string::npos)
      << lines[1];
}

// Topic callbacks and store observers run inside the event loop like the
// listeners: one that throws is logged and the others still run.
class MeetingServicesTest : public ::testing::Test {
 protected:
  // One worker is enough: these tests only block on single tasks.
  void SetUp() override {
    runtime_ = *rt::Runtime::start("services-test", 1);
    // A room client with a default config and nothing else. The topic test relies on its having no
    // signalling client.
    room_ = RoomClient::create(ClientConfig{}, nullptr).first;
  }
  void TearDown() override { runtime_->shutdown(); }
  void run(rt::Task<void> task) { ASSERT_TRUE(runtime_->block_on(std::move(task)).has_value()); }

  std::shared_ptr<rt::Runtime> runtime_;
  std::shared_ptr<RoomClient> room_;
};

// Records slot 42 with the key, value and updater, or throws before recording when built with
// `throws`.
class StoreObserver : public RealtimeStoreObserver {
 public:
  StoreObserver(std::string who, std::shared_ptr<Journal> journal, bool throws = false)
      : who_(std::move(who)), journal_(std::move(journal)), throws_(throws) {}
  void on_value_changed(std::string key, std::optional<std::string> value, std::string by) override {
    if (throws_) throw std::runtime_error("observer broke");
    journal_->add(Seen{who_, 42, json::array({key, text_or_null(value), by})});
  }

 private:
  std::string who_;
  std::shared_ptr<Journal> journal_;
  bool throws_;
};

// Observers are called in the order they were added. A throwing one is logged and skipped past,
// and keys are compared case-sensitively.
TEST_F(MeetingServicesTest, StoreChangesReachTheKeysObserversInOrderPastOneThatThrows) {
  testing::LogLines log("error", pubsub::kLogTarget);
  auto store = RealtimeStore::create(room_);
  auto journal = std::make_shared<Journal>();
  run(store->add_observer("speed", std::make_shared<StoreObserver>("breaks", journal, true)));
  run(store->add_observer("speed", std::make_shared<StoreObserver>("first", journal)));
  run(store->add_observer("speed", std::make_shared<StoreObserver>("second", journal)));
  // "Speed" differs from "speed" only in case, and the test expects its observer never to be
  // called.
  run(store->add_observer("Speed", std::make_shared<StoreObserver>("other key", journal)));

  run(store->notify("speed", std::string("fast"), "p1"));
  run(store->notify("speed", std::nullopt, ""));
  // No observer watches this key, so it adds nothing to the journal.
  run(store->notify("unwatched", std::string("x"), "p2"));

  const auto seen = journal->take();
  // Two notifications of "speed" times the two observers that do not throw; the thrower adds log
  // lines, not entries.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].who, "first");
  EXPECT_EQ(seen[0].args, json::array({"speed", "fast", "p1"}));
  EXPECT_EQ(seen[1].who, "second");
  EXPECT_EQ(seen[2].who, "first");
  EXPECT_EQ(seen[2].args, json::array({"speed", nullptr, ""}));
  EXPECT_EQ(seen[3].who, "second");
  const auto lines = log.take();
  // One failure line per notification of "speed".
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("an observer of \"speed\" failed: observer broke"), std::string::npos) << lines[0];
}

TEST_F(MeetingServicesTest, ATopicCallbackThatThrowsKeepsTheNextFromItsMessage) {
  testing::LogLines log("error", pubsub::kLogTarget);
  auto topics = PubSub::create(room_);
  std::vector<std::string> got;
  // Without a signalling client the server subscription fails; the
  // callbacks stay all the same.
  auto first = runtime_->block_on(topics->subscribe("t", [](PubSubMessage) { throw 3; }));
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value());
  // The second callback on the same topic is expected to report success, unlike the first.
  auto second = runtime_->block_on(topics->subscribe("t", [&got](PubSubMessage m) { got.push_back(m.message); }));
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->has_value());

  // The first field is the topic and the second the message; the other four are left empty.
  run(topics->dispatch(PubSubMessage{"t", "one", {}, {}, {}, {}}));
  // Topic matching is case-sensitive, so "T" reaches neither callback.
  run(topics->dispatch(PubSubMessage{"T", "other topic", {}, {}, {}, {}}));

  EXPECT_EQ(got, (std::vector<std::string>{"one"}));
  const auto lines = log.take();
  // The throwing callback ran once, for "t" only, so there is one log line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("a subscriber of \"t\" failed: an exception of unknown type"), std::string::npos)
      << lines[0];
}

TEST(MeetingListenerSlots, NamesFollowTheSlotOrderWithTheReservedSlotsInPlace) {
  const std::vector<std::pair<std::size_t, std::string_view>> known = {
      {0, "on_error"},         {2, "on_meeting_left"},         {6, "reserved_6"},
      {8, "on_presenter_changed"}, {21, "reserved_21"},         {22, "reserved_22"},
      {29, "reserved_29"},     {39, "on_data_channel_message"}, {50, "reserved_50"},
      {52, "on_agent_left"},   {60, "on_transport_stats"},      {61, ""},
  };
  // Slot 61 lies past the last named slot and has an empty name.
  for (const auto& [slot, name] : known) EXPECT_EQ(listener_slot_name(slot), name) << slot;
  std::size_t reserved = 0;
  // Counts reserved names over the whole slot range. The test expects 12, five of which are pinned
  // by name above.
  for (std::size_t s = 0; s < kMeetingListenerSlots; ++s) {
    reserved += listener_slot_name(s).starts_with("reserved_") ? 1 : 0;
  }
  EXPECT_EQ(reserved, 12u);
}

}  // namespace
}  // namespace teleop::sdk::meeting_dispatch_test
