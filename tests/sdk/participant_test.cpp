// Participants, their streams and listeners, and the stream builder: what a
// listener hears and in which order, which lock is held while it hears it,
// and what a stream reads of the consumer's parameters.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "media/webrtc/webrtc.hpp"
#include "rt/runtime.hpp"
#include "sdk/meeting/participant.hpp"
#include "sdk/meeting/stream.hpp"
#include "sdk/room_client/room_client.hpp"
#include "support/log_capture.hpp"
#include "support/rtc_double.hpp"
#include "support/wait.hpp"

namespace teleop::sdk {
namespace {

using namespace std::chrono_literals;
using testsupport::wait_until;

// A function-local static, so the runtime starts once on first use and is shared by every test in
// this file; the dereference expects the start to succeed.
std::shared_ptr<rt::Runtime> runtime() {
  static const std::shared_ptr<rt::Runtime> r = *rt::Runtime::start("participant-test", 2);
  return r;
}

// Blocks the calling thread until the task ends; because ASSERT only leaves run itself, a failing
// task marks the test failed but the test body continues.
void run(rt::Task<void> task) { ASSERT_TRUE(runtime()->block_on(std::move(task)).has_value()); }

// The stream takes its id from the track id, which is what the listener lines print.
SharedStream make_stream(const std::string& track_id, media::MediaKind kind = media::MediaKind::Video) {
  return Stream::from_track(std::make_shared<support::RtcDoubleRemoteTrack>(track_id, "s-" + track_id, kind))
      .into_shared();
}

// No metadata, no device, no room client and not an agent; each test builds its own participant so
// no listener or stream carries over.
std::shared_ptr<Participant> remote(std::string id = "peer-1") {
  return Participant::create(std::move(id), "Robot", "CONFERENCE", std::nullopt, std::nullopt, nullptr, false);
}

// What one listener heard, as lines "op stream-id participant-id", with the
// streams it was handed. A check may run inside each call.
struct Heard {
  // Guards all three vectors; on_media_status_changed locks it directly instead of going through
  // add.
  std::mutex m;
  std::vector<std::string> lines;
  std::vector<SharedStream> streams;
  // Filled only by media status calls; stream events fill lines and streams.
  std::vector<MediaStateData> media;

  void add(std::string line, SharedStream s) {
    std::lock_guard g(m);
    lines.push_back(std::move(line));
    streams.push_back(std::move(s));
  }
  // Returns a copy made under the lock, so a test can compare it while listener calls may still
  // run on runtime threads.
  std::vector<std::string> taken() {
    std::lock_guard g(m);
    return lines;
  }
};

// during runs before anything is recorded, so a check inside it sees the participant's locks
// exactly as they are while this listener is being called.
class Recorder final : public ParticipantEventListener {
 public:
  explicit Recorder(std::shared_ptr<Heard> heard, std::function<void(const std::string&)> during = {})
      : heard_(std::move(heard)), during_(std::move(during)) {}
  void on_stream_enabled(SharedStream s, std::shared_ptr<Participant> p) override { note("enabled", s, p); }
  void on_stream_disabled(SharedStream s, std::shared_ptr<Participant> p) override { note("disabled", s, p); }
  void on_stream_paused(SharedStream s, std::shared_ptr<Participant> p) override { note("paused", s, p); }
  void on_stream_resumed(SharedStream s, std::shared_ptr<Participant> p) override { note("resumed", s, p); }
  // Builds lines such as "media peer-1 audio on" and moves its own copy of the record into media.
  void on_media_status_changed(MediaStateData media) override {
    if (during_) during_("media");
    std::lock_guard g(heard_->m);
    heard_->lines.push_back("media " + media.peerId + " " + media.kind + (media.enabled ? " on" : " off"));
    heard_->media.push_back(std::move(media));
  }

 private:
  // Records "op stream-id participant-id" together with the stream it was handed, so tests can
  // check identity as well as text.
  void note(const std::string& op, const SharedStream& s, const std::shared_ptr<Participant>& p) {
    if (during_) during_(op);
    heard_->add(op + " " + s->id + " " + p->id, s);
  }
  std::shared_ptr<Heard> heard_;
  std::function<void(const std::string&)> during_;
};

// One method throws a std::exception and the other a plain int, covering both forms of the logged
// failure message.
class Thrower final : public ParticipantEventListener {
 public:
  void on_stream_enabled(SharedStream, std::shared_ptr<Participant>) override { throw std::runtime_error("boom"); }
  void on_stream_disabled(SharedStream, std::shared_ptr<Participant>) override { throw 7; }
};

TEST(Participant, CreateBuildsAnEmptyRemoteOrLocalParticipant) {
  const auto client = RoomClient::create(ClientConfig{}, std::make_shared<support::RtcDoubleApi>()).first;
  const auto p = Participant::create("p1", "Ann", "VIEWER", nlohmann::json{{"a", 1}}, nlohmann::json{{"os", "x"}},
                                     client, true);
  // create_local takes no device, so device stays empty, while the JSON null passed as metadata is
  // stored.
  const auto local = Participant::create_local("me", "", "CONFERENCE", nlohmann::json(nullptr), client, false);
  EXPECT_EQ(p->id, "p1");
  EXPECT_EQ(p->display_name, "Ann");
  EXPECT_EQ(p->mode, "VIEWER");
  EXPECT_EQ(p->metaData, (nlohmann::json{{"a", 1}}));
  EXPECT_EQ(p->device, (nlohmann::json{{"os", "x"}}));
  EXPECT_FALSE(p->is_local);
  EXPECT_TRUE(p->is_agent);
  EXPECT_EQ(p->room_client, client);
  EXPECT_FALSE(p->audio_enabled.load());
  EXPECT_FALSE(p->video_enabled.load());
  // try_read yields a guard when the lock is free; a fresh participant has no streams, no
  // listeners and a default pin state.
  EXPECT_TRUE(p->streams.try_read().value()->empty());
  EXPECT_TRUE(p->listeners.try_read().value()->empty());
  EXPECT_EQ(*p->pin_state.try_read().value(), ParticipantPinState{});

  EXPECT_TRUE(local->is_local);
  EXPECT_FALSE(local->is_agent);
  EXPECT_FALSE(local->device.has_value());
  ASSERT_TRUE(local->metaData.has_value());  // JSON null is a value, not an absence
  EXPECT_TRUE(local->metaData->is_null());
}

TEST(Participant, AddListenerReplaysStoredStreamsToTheNewListenerOnly) {
  const auto p = remote();
  auto early = std::make_shared<Heard>();
  auto late = std::make_shared<Heard>();
  const auto a = make_stream("cam-a");
  const auto b = make_stream("cam-b");
  run(p->add_listener(std::make_unique<Recorder>(early)));
  // Keys c2 then c1: live calls arrive in the order of the adds, while the later replay comes in
  // key order.
  run(p->add_stream("c2", b));
  run(p->add_stream("c1", a));
  ASSERT_EQ(early->taken(), (std::vector<std::string>{"enabled cam-b peer-1", "enabled cam-a peer-1"}));

  run(p->add_listener(std::make_unique<Recorder>(late)));
  // The replay follows the map's order (by stream key), and is over when the
  // add returns.
  EXPECT_EQ(late->taken(), (std::vector<std::string>{"enabled cam-a peer-1", "enabled cam-b peer-1"}));
  EXPECT_EQ(late->streams[0], a);  // the stored stream itself, not a copy
  // The replay reaches the new listener only: the early one still has its two lines.
  EXPECT_EQ(early->taken().size(), 2u);
  EXPECT_EQ(p->listeners.try_read().value()->size(), 2u);

  // Both hear what comes next, in the order they were added.
  run(p->add_stream("c3", make_stream("cam-c")));
  EXPECT_EQ(early->taken().back(), "enabled cam-c peer-1");
  EXPECT_EQ(late->taken().back(), "enabled cam-c peer-1");
}

TEST(Participant, AddListenerHoldsTheStreamsForReadingAndTheListenersForWriting) {
  const auto p = remote();
  auto heard = std::make_shared<Heard>();
  std::optional<bool> streams_writable, streams_readable, listeners_readable;
  run(p->add_stream("c1", make_stream("cam")));
  // The check runs inside the replay call: writes to the streams fail and reads succeed, and the
  // listener list refuses even a read because the add holds it for writing.
  run(p->add_listener(std::make_unique<Recorder>(heard, [&](const std::string&) {
    streams_writable = p->streams.try_write().has_value();
    streams_readable = p->streams.try_read().has_value();
    listeners_readable = p->listeners.try_read().has_value();
  })));
  EXPECT_EQ(streams_writable, false);
  EXPECT_EQ(streams_readable, true);
  EXPECT_EQ(listeners_readable, false);
}

TEST(Participant, AddStreamWithAKnownKeyReplacesAndEnablesAgainWithoutDisabling) {
  const auto p = remote();
  auto heard = std::make_shared<Heard>();
  run(p->add_listener(std::make_unique<Recorder>(heard)));
  const auto old_stream = make_stream("old");
  const auto new_stream = make_stream("new");
  run(p->add_stream("c1", old_stream));
  // Reusing key c1 sends enabled for the new stream, with no disabled call for the old one.
  run(p->add_stream("c1", new_stream));
  EXPECT_EQ(heard->taken(), (std::vector<std::string>{"enabled old peer-1", "enabled new peer-1"}));
  EXPECT_EQ(heard->streams[1], new_stream);
  const auto held = p->streams.try_read().value();
  ASSERT_EQ(held->size(), 1u);
  EXPECT_EQ(held->at("c1"), new_stream);
  // The map let go of the replaced stream: only the listener's record and
  // this test still hold it.
  EXPECT_EQ(old_stream.use_count(), 2);
}

TEST(Participant, OperationsOnAKeyThatIsNotStoredCallNoListener) {
  const auto p = remote();
  auto heard = std::make_shared<Heard>();
  run(p->add_stream("c1", make_stream("cam")));
  run(p->add_listener(std::make_unique<Recorder>(heard)));
  const std::vector<std::string> replay{"enabled cam peer-1"};
  ASSERT_EQ(heard->taken(), replay);

  struct Row {
    const char* name;
    // A pointer to member function lets the three operations share one loop.
    rt::Task<void> (Participant::*op)(std::string);
  };
  const Row rows[] = {{"remove_stream", &Participant::remove_stream},
                      {"stream_paused", &Participant::stream_paused},
                      {"stream_resumed", &Participant::stream_resumed}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each call names a key that was never stored, so no listener is called and the map keeps its
    // one stream.
    run(((*p).*row.op)("nope"));
    EXPECT_EQ(heard->taken(), replay);
  }
  EXPECT_EQ(p->streams.try_read().value()->size(), 1u);
}

TEST(Participant, PausedAndResumedTellTheListenersAndLeaveTheStreamStored) {
  const auto p = remote();
  auto first = std::make_shared<Heard>();
  auto second = std::make_shared<Heard>();
  const auto cam = make_stream("cam");
  run(p->add_stream("c1", cam));
  run(p->add_listener(std::make_unique<Recorder>(first)));
  run(p->add_listener(std::make_unique<Recorder>(second)));
  // Both listeners hear paused and then resumed, each after its own replay line.
  run(p->stream_paused("c1"));
  run(p->stream_resumed("c1"));
  const std::vector<std::string> expected{"enabled cam peer-1", "paused cam peer-1", "resumed cam peer-1"};
  EXPECT_EQ(first->taken(), expected);
  EXPECT_EQ(second->taken(), expected);
  // The paused call passes the stored stream itself, and the map still holds it.
  EXPECT_EQ(first->streams[1], cam);
  EXPECT_EQ(p->streams.try_read().value()->at("c1"), cam);
}

TEST(Participant, RemoveStreamCallsDisabledWhileTheStreamsAreWriteLocked) {
  const auto p = remote();
  auto heard = std::make_shared<Heard>();
  std::optional<bool> streams_readable;
  // Checks only during the disabled call, when the streams are expected to be write-locked, so
  // even try_read fails.
  run(p->add_listener(std::make_unique<Recorder>(heard, [&](const std::string& op) {
    if (op != "disabled") return;
    streams_readable = p->streams.try_read().has_value();
  })));
  const auto cam = make_stream("cam");
  run(p->add_stream("c1", cam));
  run(p->add_stream("c2", make_stream("other")));
  run(p->remove_stream("c1"));
  EXPECT_EQ(heard->taken(),
            (std::vector<std::string>{"enabled cam peer-1", "enabled other peer-1", "disabled cam peer-1"}));
  // The listener receives the removed stream itself, taken from the map.
  EXPECT_EQ(heard->streams[2], cam);
  EXPECT_EQ(streams_readable, false);
  {
    const auto held = p->streams.try_read().value();
    EXPECT_FALSE(held->contains("c1"));
    EXPECT_TRUE(held->contains("c2"));
  }

  // A second removal of the same key finds nothing and calls nobody.
  run(p->remove_stream("c1"));
  EXPECT_EQ(heard->taken().size(), 3u);
}

TEST(Participant, SetMediaStatusKeepsOnlyAudioAndVideoButAlwaysCallsTheListeners) {
  struct Row {
    const char* kind;
    bool enabled;
    bool audio_after;
    bool video_after;
  };
  // Each row starts from both flags on, so that a stored false shows.
  const Row rows[] = {
      {"audio", false, false, true}, {"video", false, true, false}, {"audio", true, true, true},
      {"Audio", false, true, true},  {"screen", false, true, true}, {"", false, true, true},
  };
  // Only the exact texts "audio" and "video" change a flag: "Audio", "screen" and "" leave both
  // on, yet every listener is still called once.
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("kind '") + row.kind + "' enabled " + (row.enabled ? "true" : "false"));
    const auto p = remote();
    p->audio_enabled.store(true);
    p->video_enabled.store(true);
    auto first = std::make_shared<Heard>();
    auto second = std::make_shared<Heard>();
    run(p->add_listener(std::make_unique<Recorder>(first)));
    run(p->add_listener(std::make_unique<Recorder>(second)));
    // One record is shared by both listener calls, so each listener must get a copy of it.
    const MediaStateData media{"peer-1", row.kind, row.enabled};
    run(p->set_media_status(media));
    EXPECT_EQ(p->audio_enabled.load(), row.audio_after);
    EXPECT_EQ(p->video_enabled.load(), row.video_after);
    ASSERT_EQ(first->media.size(), 1u);
    ASSERT_EQ(second->media.size(), 1u);
    // Each listener owns its record: the first moves its own away, the
    // second still gets the whole.
    EXPECT_EQ(first->media[0], media);
    // Equal to the original, so the first listener's move did not empty what the second received.
    EXPECT_EQ(second->media[0], media);
  }
}

TEST(Participant, SetPinStateStoresBothFlags) {
  const auto p = remote();
  // Each call replaces both fields, so the earlier true does not survive the second call.
  run(p->set_pin_state(true, std::nullopt));
  EXPECT_EQ(*p->pin_state.try_read().value(), (ParticipantPinState{true, std::nullopt}));
  run(p->set_pin_state(std::nullopt, false));
  EXPECT_EQ(*p->pin_state.try_read().value(), (ParticipantPinState{std::nullopt, false}));
}

TEST(Participant, ClearedListenersHearNothingMore) {
  const auto p = remote();
  auto heard = std::make_shared<Heard>();
  run(p->add_listener(std::make_unique<Recorder>(heard)));
  run(p->clear_listeners());
  EXPECT_TRUE(p->listeners.try_read().value()->empty());
  run(p->add_stream("c1", make_stream("cam")));
  // Neither the stream add nor the media status reaches the cleared listener.
  run(p->set_media_status({"peer-1", "audio", true}));
  EXPECT_TRUE(heard->taken().empty());
}

TEST(Participant, AThrowingListenerIsLoggedAndTheNextStillHears) {
  // Captures error lines for the meeting log target for the length of this test.
  testing::LogLines log("error", "tarnwick::core::meeting");
  const auto p = remote();
  auto heard = std::make_shared<Heard>();
  run(p->add_listener(std::make_unique<Thrower>()));
  run(p->add_listener(std::make_unique<Recorder>(heard)));
  run(p->add_stream("c1", make_stream("cam")));
  run(p->remove_stream("c1"));
  EXPECT_EQ(heard->taken(), (std::vector<std::string>{"enabled cam peer-1", "disabled cam peer-1"}));
  // A std::exception logs its what() text, while a non-standard throw logs "unknown exception";
  // each appears once.
  EXPECT_EQ(log.count("participant listener on_stream_enabled failed: boom"), 1u);
  EXPECT_EQ(log.count("participant listener on_stream_disabled failed: unknown exception"), 1u);

  // The replay of a new listener survives a throw the same way.
  run(p->add_stream("c2", make_stream("cam2")));
  // This Thrower throws during its own replay of c2, yet it is still added, making three
  // listeners.
  run(p->add_listener(std::make_unique<Thrower>()));
  EXPECT_EQ(p->listeners.try_read().value()->size(), 3u);
}

// A listener added from a task of its own while the event loop is inside a
// call waits for that call, then hears of the stream by replay.
TEST(Participant, AnAddWaitsForTheCallInProgressAndThenReplays) {
  const auto p = remote();
  auto blocked = std::make_shared<Heard>();
  auto late = std::make_shared<Heard>();
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  // This listener spins inside its call until release is set, keeping add_stream busy inside the
  // notification.
  run(p->add_listener(std::make_unique<Recorder>(blocked, [&](const std::string&) {
    inside = true;
    while (!release) std::this_thread::yield();
  })));

  std::atomic<bool> stream_added{false};
  std::atomic<bool> listener_added{false};
  // A captureless lambda coroutine gets its arguments by value, so they live in the coroutine
  // frame and nothing refers to the test's locals except the two atomics, which outlive the waits
  // below.
  runtime()->spawn([](std::shared_ptr<Participant> who, std::atomic<bool>* done) -> rt::Task<void> {
    auto adding = who->add_stream("c1", make_stream("cam"));
    co_await std::move(adding);
    *done = true;
  }(p, &stream_added));
  // Waits until the blocked listener is inside the enabled call for cam.
  ASSERT_TRUE(wait_until([&] { return inside.load(); }, 5s));

  runtime()->spawn([](std::shared_ptr<Participant> who, std::shared_ptr<Heard> heard,
                      std::atomic<bool>* done) -> rt::Task<void> {
    auto adding = who->add_listener(std::make_unique<Recorder>(std::move(heard)));
    co_await std::move(adding);
    *done = true;
  }(p, late, &listener_added));
  // The add has the streams and queues for the listener list.
  ASSERT_TRUE(wait_until([&] { return p->listeners.waiting() == 1; }, 5s));
  // The add can hold the stream map for reading but not the listener list, which the blocked call
  // still holds, so it has not finished and has replayed nothing.
  EXPECT_FALSE(listener_added.load());
  EXPECT_TRUE(late->taken().empty());

  // Ends the spin, letting the in-progress add and then the queued listener add finish.
  release = true;
  ASSERT_TRUE(wait_until([&] { return stream_added.load() && listener_added.load(); }, 5s));
  EXPECT_EQ(blocked->taken(), (std::vector<std::string>{"enabled cam peer-1"}));
  // The late listener hears cam once, by replay; it joined the list only after the enabled call
  // had finished, so the add in progress did not reach it.
  EXPECT_EQ(late->taken(), (std::vector<std::string>{"enabled cam peer-1"}));
}

// ---- streams

TEST(Stream, FromTrackTakesIdAndKindAndLeavesTheRestEmpty) {
  for (const auto kind : {media::MediaKind::Audio, media::MediaKind::Video}) {
    const auto track = std::make_shared<support::RtcDoubleRemoteTrack>("t1", "s1", kind);
    const Stream s = Stream::from_track(track);
    EXPECT_EQ(s.id, "t1");
    EXPECT_EQ(s.kind, kind);
    EXPECT_EQ(s.track, track);
    EXPECT_FALSE(s.consumer_id.has_value());
    EXPECT_FALSE(s.producer_id.has_value());
    // app_data starts as JSON null, not an empty object.
    EXPECT_TRUE(s.app_data.is_null());
    EXPECT_EQ(s.room_client, nullptr);
    EXPECT_FALSE(s.abs_capture_time);
    EXPECT_FALSE(s.is_share);
  }
}

// A second with_app_data replaces the first value whole, so "first" is gone rather than merged.
TEST(Stream, TheBuilderChainSetsEachFieldAndSharesTheResult) {
  const auto client = RoomClient::create(ClientConfig{}, std::make_shared<support::RtcDoubleApi>()).first;
  Stream built = Stream::from_track(std::make_shared<support::RtcDoubleRemoteTrack>("t1", "s1", media::MediaKind::Video))
                     .with_consumer("consumer-1", client)
                     .with_app_data(nlohmann::json{{"label", "first"}})
                     .with_app_data(nlohmann::json{{"label", "wrist"}, {"share", false}});
  // Fields without a builder step are set directly on the value between builder calls.
  built.is_share = true;
  built.producer_id = "producer-1";
  // with_rtp_parameters finds abs-capture-time at id 4, which sets the flag and the id.
  const SharedStream s =
      std::move(built)
          .with_rtp_parameters({{"headerExtensions", {{{"uri", stream::kAbsCaptureTimeUri}, {"id", 4}}}}})
          .into_shared();
  // into_shared hands back the sole owner of the built stream.
  EXPECT_EQ(s.use_count(), 1);
  EXPECT_EQ(s->consumer_id, "consumer-1");
  EXPECT_EQ(s->room_client, client);
  EXPECT_EQ(s->app_data, (nlohmann::json{{"label", "wrist"}, {"share", false}}));
  EXPECT_EQ(s->label(), "wrist");
  EXPECT_EQ(s->producer_id, "producer-1");
  EXPECT_TRUE(s->is_share);
  EXPECT_TRUE(s->abs_capture_time);
  EXPECT_EQ(s->abs_capture_time_id, 4);
}

TEST(Stream, RtpParametersSetTheCaptureTimeFlagOnlyForAOneByteId) {
  const std::string abs(stream::kAbsCaptureTimeUri);
  const auto ext = [](nlohmann::json uri, nlohmann::json id) { return nlohmann::json{{"id", id}, {"uri", uri}}; };
  struct Row {
    const char* name;
    nlohmann::json rtp;
    std::optional<int> id;             // none: the flag stays off
    std::vector<std::string> warned;  // ids named by warnings
  };
  // Ids 1 through 14 are accepted; the first accepted entry wins, and 0, 15 or 256 each log one
  // warning before the search goes on. Text, negative or fractional ids, uris differing in case
  // and entries that are not objects are skipped without a warning, and another extension at the
  // same id is not checked.
  const Row rows[] = {
      {"no header extensions", nlohmann::json::object(), std::nullopt, {}},
      {"not an object", nlohmann::json::array({1}), std::nullopt, {}},
      {"extensions not an array", {{"headerExtensions", {{"uri", abs}, {"id", 3}}}}, std::nullopt, {}},
      {"at id 3", {{"headerExtensions", {ext(abs, 3)}}}, 3, {}},
      {"ids 1 and 14 are the edges", {{"headerExtensions", {ext(abs, 1)}}}, 1, {}},
      {"id 14", {{"headerExtensions", {ext(abs, 14)}}}, 14, {}},
      {"at 15, then at 3", {{"headerExtensions", {ext(abs, 15), ext(abs, 3)}}}, 3, {"15"}},
      {"at 0 only", {{"headerExtensions", {ext(abs, 0)}}}, std::nullopt, {"0"}},
      {"a large id", {{"headerExtensions", {ext(abs, 256)}}}, std::nullopt, {"256"}},
      {"the first one-byte id wins", {{"headerExtensions", {ext(abs, 4), ext(abs, 6)}}}, 4, {}},
      {"id as a text is skipped silently", {{"headerExtensions", {ext(abs, "3")}}}, std::nullopt, {}},
      {"a negative id is skipped silently", {{"headerExtensions", {ext(abs, -3)}}}, std::nullopt, {}},
      {"a fractional id is skipped silently", {{"headerExtensions", {ext(abs, 3.5)}}}, std::nullopt, {}},
      {"another extension at the id first",
       {{"headerExtensions", {ext("urn:ietf:params:rtp-hdrext:sdes:mid", 5), ext(abs, 5)}}},
       5,
       {}},
      {"a uri differing in case", {{"headerExtensions", {ext(abs.substr(0, 11) + "WebRTC.org" + abs.substr(21), 3)}}},
       std::nullopt,
       {}},
      {"a uri that is not a text", {{"headerExtensions", {ext(7, 3)}}}, std::nullopt, {}},
      {"entries that are not objects", {{"headerExtensions", {1, "x", nullptr, ext(abs, 2)}}}, 2, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh capture per row, so each row's warnings start empty.
    testing::LogLines log("warn", stream::kLogTarget);
    const Stream s =
        Stream::from_track(std::make_shared<support::RtcDoubleRemoteTrack>("t", "s", media::MediaKind::Video))
            .with_rtp_parameters(row.rtp);
    // The flag is set exactly when the row expects an id.
    EXPECT_EQ(s.abs_capture_time, row.id.has_value());
    if (row.id) {
      EXPECT_EQ(s.abs_capture_time_id, *row.id);
    }
    std::vector<std::string> expected;
    for (const auto& id : row.warned) {
      // One full warning line per rejected id, in the order the entries appear.
      expected.push_back("[tarnwick] warning: abs-capture-time negotiated at id " + id +
                         ", outside the one-byte extension profile (1..=14) — ignoring it; frames on this track "
                         "will carry no capture stamp");
    }
    EXPECT_EQ(log.take(), expected);
  }
}

TEST(Stream, LabelIsTheAppDataLabelText) {
  struct Row {
    nlohmann::json app_data;
    std::optional<std::string> label;
  };
  // Only a text under the exact key "label" of an object counts; an empty text is still a label,
  // while a number, null, other key case, an array or a bare text give none.
  const Row rows[] = {
      {nullptr, std::nullopt},
      {{{"label", "wrist"}}, "wrist"},
      {{{"label", ""}}, ""},
      {{{"label", 5}}, std::nullopt},
      {{{"label", nullptr}}, std::nullopt},
      {{{"Label", "wrist"}}, std::nullopt},
      {nlohmann::json::array({"label", "wrist"}), std::nullopt},
      {"wrist", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.app_data.dump());
    // A stream without a track still answers label, which reads only app_data.
    const auto s = Stream::from_track(nullptr).with_app_data(row.app_data);
    EXPECT_EQ(s.label(), row.label);
  }
}

TEST(Stream, RemoteTrackIsOnlyTheMediaEnginesOwn) {
  const auto inner = std::make_shared<media::RemoteRtpTrack>("t1", "s1", media::MediaKind::Video, 1234u);
  // remote_track unwraps the inner track only when the stream holds the media engine's wrapper;
  // the stream id then comes from the inner track.
  const auto own = Stream::from_track(std::make_shared<media::WebRtcRemoteTrack>(inner)).into_shared();
  EXPECT_EQ(own->remote_track(), inner);
  EXPECT_EQ(own->id, "t1");

  const auto other = make_stream("t2");
  // A test-double track and a null track both give nullptr.
  EXPECT_EQ(other->remote_track(), nullptr);
  EXPECT_EQ(Stream::from_track(nullptr).remote_track(), nullptr);
}

}  // namespace
}  // namespace teleop::sdk
