// The room client object without a network: construction and permissions,
// the events it sends, and the request refused before signalling exists.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <type_traits>

#include "rt/runtime.hpp"
#include "sdk/room_client/room_client.hpp"
#include "util/json_write.hpp"

namespace teleop::sdk {
namespace {

using json = nlohmann::json;

// Builds the config every test here starts from: room "room-1", participant "me" and token "tok".
// The join target checks compare against exactly this room id and token.
ClientConfig config_for(ParticipantMode mode, bool mic, bool webcam) {
  ClientConfig c;
  c.meetingId = "room-1";
  c.participantId = "me";
  c.token = "tok";
  c.participantName = "Me";
  c.mode = mode;
  c.micEnabled = mic;
  c.webcamEnabled = webcam;
  // Set the other way, so the client has to derive them itself.
  c.produce_permitted = !mode_may_produce(mode);
  c.consume_permitted = !mode_may_consume(mode);
  return c;
}

// Reports whether a client slot holds nothing, without waiting. A slot whose lock is already taken
// counts as not empty, so a construction that left a guard held fails the check instead of
// blocking it.
template <class T>
bool slot_empty(rt::AsyncMutex<T>& m) {
  auto g = m.try_lock();
  if (!g) return false;  // a new client holds no lock
  // Chosen at compile time. A type with empty() is a container and must hold no entries; any other
  // value must itself test false, as a null pointer or an empty optional does.
  if constexpr (requires(T& v) { v.empty(); }) {
    return (*g)->empty();
  } else {
    return !**g;
  }
}
// The same check for the reader-writer tables: a failed shared try, as when a writer holds the
// table, or any entry makes it false.
template <class T>
bool map_empty(rt::AsyncRwLock<T>& m) {
  auto g = m.try_read();
  return g && (*g)->empty();
}
// The same check for the span slots, whose lock() result can itself be empty; an empty result
// counts as not empty.
template <class T>
bool span_slot_empty(util::NamedMutex<T>& m) {
  auto g = m.lock();
  if (!g) return false;
  if constexpr (requires(T& v) { v.empty(); }) {
    return (*g)->empty();
  } else {
    return !**g;
  }
}

// Twenty clients in all: each of the five modes with every mic and webcam setting, each traced on
// its own.
TEST(RoomClient, ConstructionDerivesPermissionsAndStartsEmpty) {
  struct Row {
    ParticipantMode mode;
    bool produce;
    bool consume;
  };
  // Only Conference and SendAndRecv may produce, and SignallingOnly may neither produce nor
  // consume. The client has to derive these against the inverted flags config_for hands it.
  const Row rows[] = {
      {ParticipantMode::Conference, true, true},   {ParticipantMode::Viewer, false, true},
      {ParticipantMode::SendAndRecv, true, true},  {ParticipantMode::RecvOnly, false, true},
      {ParticipantMode::SignallingOnly, false, false},
  };
  for (const Row& row : rows) {
    for (const bool mic : {false, true}) {
      for (const bool webcam : {false, true}) {
        SCOPED_TRACE(::testing::Message() << row.mode.name() << " mic=" << mic << " webcam=" << webcam);
        // The second argument is null here, where the other suites pass the WebRTC double. first
        // is the client's first event receiver; it stays alive for the emit check at the end of
        // the loop.
        auto [client, first] = RoomClient::create(config_for(row.mode, mic, webcam), nullptr);
        ASSERT_TRUE(client);
        const ClientConfig& c = client->config();
        EXPECT_EQ(c.produce_permitted, row.produce);
        EXPECT_EQ(c.consume_permitted, row.consume);
        // A requested mic or webcam survives only where the mode may produce: Viewer with mic=true
        // comes out with micEnabled false.
        EXPECT_EQ(c.micEnabled, mic && row.produce);
        EXPECT_EQ(c.webcamEnabled, webcam && row.produce);
        EXPECT_EQ(c.mode, row.mode);

        {
          // The join target is the one slot filled at construction, copied from the config's room,
          // token and mode, and its lock must be free.
          auto target = client->join_target.try_lock();
          ASSERT_TRUE(target);
          EXPECT_EQ((*target)->room_id, "room-1");
          EXPECT_EQ((*target)->token, "tok");
          EXPECT_EQ((*target)->mode, row.mode);
        }
        // Everything that a join or a negotiation fills in later starts out empty.
        EXPECT_TRUE(slot_empty(client->pending_switch));
        EXPECT_TRUE(slot_empty(client->custom_mic_track));
        EXPECT_TRUE(slot_empty(client->custom_video_track));
        EXPECT_TRUE(slot_empty(client->signaling));
        EXPECT_TRUE(slot_empty(client->device));
        EXPECT_TRUE(slot_empty(client->send_transport));
        EXPECT_TRUE(slot_empty(client->recv_transport));
        EXPECT_TRUE(slot_empty(client->send_transport_params));
        EXPECT_TRUE(slot_empty(client->recv_transport_params));
        EXPECT_TRUE(slot_empty(client->recv_remote_sdp));
        EXPECT_TRUE(slot_empty(client->audio_producer));
        EXPECT_TRUE(slot_empty(client->video_producer));
        EXPECT_TRUE(slot_empty(client->share_producer));
        EXPECT_TRUE(slot_empty(client->producers));
        EXPECT_TRUE(slot_empty(client->reserved_recv_channels));
        EXPECT_TRUE(slot_empty(client->reliable_producer));
        EXPECT_TRUE(slot_empty(client->unreliable_producer));
        EXPECT_TRUE(slot_empty(client->base_url));
        EXPECT_TRUE(slot_empty(client->session_id));
        EXPECT_TRUE(slot_empty(client->observability));
        EXPECT_TRUE(slot_empty(client->join_span));
        EXPECT_TRUE(slot_empty(client->entry_span));
        EXPECT_TRUE(slot_empty(client->stats_history));
        EXPECT_TRUE(map_empty(client->consumers));
        EXPECT_TRUE(map_empty(client->data_consumers));
        EXPECT_TRUE(span_slot_empty(client->send_transport_span));
        EXPECT_TRUE(span_slot_empty(client->recv_transport_span));
        EXPECT_TRUE(span_slot_empty(client->current_span));
        EXPECT_TRUE(span_slot_empty(client->participant_spans));
        EXPECT_TRUE(span_slot_empty(client->stream_spans));
        {
          // The received-track state: nothing is waiting on its channel, and neither track map
          // holds an entry.
          auto tracks = client->recv_tracks.try_lock();
          ASSERT_TRUE(tracks);
          EXPECT_FALSE((*tracks)->channel.try_recv().has_value());
          EXPECT_TRUE((*tracks)->by_mid.empty());
          EXPECT_TRUE((*tracks)->without_mid.empty());
        }
        EXPECT_FALSE(client->shutdown.is_cancelled());
        // A new client holds neither of these locks, so the first produce or receive negotiation
        // does not wait on them.
        EXPECT_TRUE(client->produce_lock.try_lock().has_value());
        EXPECT_TRUE(client->recv_negotiation_lock.try_lock().has_value());
        EXPECT_EQ(client->next_stream_id.load(), 0);
        // None of the lifecycle flags is set before a join begins.
        for (auto* flag : {&client->join_started, &client->send_connected, &client->recv_connected,
                           &client->recv_sctp_negotiated, &client->switching, &client->left}) {
          EXPECT_FALSE(flag->load());
        }
        // Both sender lanes exist from construction with an empty queue and zero counters. spawned
        // turns true once start_data_sender runs a task for the lane, as the data tests show.
        for (const auto& sender : {client->reliable_sender, client->unreliable_sender}) {
          ASSERT_TRUE(sender);
          EXPECT_TRUE(span_slot_empty(sender->queue));
          auto counters = sender->counters.lock();
          ASSERT_TRUE(counters);
          EXPECT_EQ(**counters, DataSendCounters{});
          EXPECT_FALSE(sender->closed.load());
          EXPECT_FALSE(sender->spawned.load());
        }
        // The reliable and unreliable lanes are separate objects, so the counters of one never
        // move with the other.
        EXPECT_NE(client->reliable_sender, client->unreliable_sender);
        // The first receiver is the broadcast's only one.
        EXPECT_EQ(client->emit_event(room_event::MeetingJoined{}), 1u);
      }
    }
  }
}

// The custom tracks passed to create are stored as given: the slots hold the same shared pointers,
// compared by identity.
TEST(RoomClient, KeepsTheCustomTracksItIsGiven) {
  auto mic = std::make_shared<media::SampleTrack>();
  auto cam = std::make_shared<media::SampleTrack>();
  auto [client, first] = RoomClient::create(config_for(ParticipantMode::Conference, true, true), nullptr, mic, cam);
  auto m = client->custom_mic_track.try_lock();
  auto v = client->custom_video_track.try_lock();
  ASSERT_TRUE(m && v);
  EXPECT_EQ(**m, mic);
  EXPECT_EQ(**v, cam);
}

// mode() and request() are tasks, so this test starts a runtime to block on them.
TEST(RoomClient, ModeAndRequestBeforeAnyJoin) {
  auto runtime = rt::Runtime::start("rc-test", 1);
  ASSERT_TRUE(runtime);
  auto [client, first] = RoomClient::create(config_for(ParticipantMode::RecvOnly, true, true), nullptr);
  // block_on's result is truthy when the task ran to its end; the mode is its value.
  auto mode = (*runtime)->block_on(client->mode());
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode, ParticipantMode::RecvOnly);

  // The signalling slot is still empty. The outer result says the task ran, and the inner one
  // carries the websocket "Not connected" error.
  auto r = (*runtime)->block_on(client->request(RequestMethod::PubsubPublish, json{{"topic", "t"}}));
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error(), SdkError::websocket("Not connected"));
  (*runtime)->shutdown();
}

// Events emitted while no receiver exists are lost; they are not kept for a later subscriber.
TEST(RoomClient, EventsWithoutAReceiverAreDroppedQuietly) {
  auto [client, first] = RoomClient::create(config_for(ParticipantMode::Conference, false, false), nullptr);
  { auto gone = std::move(first); }
  // emit_event returns how many receivers got the event; with first dropped, there are none.
  EXPECT_EQ(client->emit_event(room_event::MeetingStateChanged{"CONNECTING"}), 0u);
  client->emit_pubsub_history("t", json::array({1}));  // nothing to see, nothing thrown

  // subscribe_events adds a fresh receiver to the same broadcast, and only emits after this point
  // reach it.
  auto rx = client->subscribe_events();
  EXPECT_FALSE(rx.try_recv().has_value());  // what went before is gone
  // The message keys are written b before a. The expected dump has them sorted, since
  // nlohmann::json objects keep their keys in key order.
  const json messages = json::parse(R"([{"message":"m","b":1,"a":2}])");
  client->emit_pubsub_history("teleop/v2/ctl", messages);
  auto got = rx.try_recv();
  ASSERT_TRUE(got && got->has_value());
  const auto* history = std::get_if<room_event::PubSubHistory>(got->value().get());
  ASSERT_NE(history, nullptr);
  // PubSubHistory wraps the topic and the message array into one object under "topic" and
  // "messages".
  EXPECT_EQ(util::json::dump(history->data), R"({"messages":[{"a":2,"b":1,"message":"m"}],"topic":"teleop/v2/ctl"})");
}

TEST(RoomClient, SctpCapabilitiesAreTheDevicesOwn) {
  // The capabilities are fixed, with both stream counts at 1024. A Device reports the same value
  // even when it is built with a null argument.
  EXPECT_EQ(util::json::dump(room_client::sctp_capabilities()), R"({"numStreams":{"MIS":1024,"OS":1024}})");
  EXPECT_EQ(Device(nullptr).sctp_capabilities(), room_client::sctp_capabilities());
  // Held as an integer, so the dump shows 1024 rather than 1024.0.
  EXPECT_TRUE(room_client::sctp_capabilities()["numStreams"]["OS"].is_number_integer());
}

// Every tag of the room event is pinned: the meeting and any peer of this
// code rely on the order.
template <std::size_t Tag, class Payload>
constexpr bool tagged() {
  // True when alternative Tag of RoomEvent is exactly Payload. Each static_assert below fails the
  // build if an alternative moves.
  return std::is_same_v<std::variant_alternative_t<Tag, RoomEvent>, Payload>;
}
static_assert(tagged<0, room_event::ParticipantJoined>());
static_assert(tagged<1, room_event::ParticipantLeft>());
static_assert(tagged<2, room_event::AddConsumer>());
static_assert(tagged<3, room_event::RemoveConsumer>());
static_assert(tagged<4, room_event::AddProducer>());
static_assert(tagged<5, room_event::RemoveProducer>());
static_assert(tagged<6, room_event::MeetingJoined>());
static_assert(tagged<7, room_event::MeetingLeft>());
static_assert(tagged<8, room_event::MeetingStateChanged>());
static_assert(tagged<9, room_event::SpeakerChanged>());
static_assert(tagged<10, room_event::MediaStateChanged>());
static_assert(tagged<11, room_event::ConsumerLayersChanged>());
static_assert(tagged<12, room_event::RecordingStateChanged>());
static_assert(tagged<13, room_event::RecordingStarted>());
static_assert(tagged<14, room_event::RecordingStopped>());
static_assert(tagged<15, room_event::LivestreamStateChanged>());
static_assert(tagged<16, room_event::LivestreamStarted>());
static_assert(tagged<17, room_event::LivestreamStopped>());
static_assert(tagged<18, room_event::HlsStateChanged>());
static_assert(tagged<19, room_event::HlsStarted>());
static_assert(tagged<20, room_event::HlsStopped>());
static_assert(tagged<21, room_event::HlsPlayableStateChanged>());
static_assert(tagged<22, room_event::WhiteboardStarted>());
static_assert(tagged<23, room_event::WhiteboardStopped>());
static_assert(tagged<24, room_event::TranscriptionStateChanged>());
static_assert(tagged<25, room_event::TranscriptionText>());
static_assert(tagged<26, room_event::ChatMessage>());
static_assert(tagged<27, room_event::PubSubMessage>());
static_assert(tagged<28, room_event::PubSubHistory>());
static_assert(tagged<29, room_event::RealtimeStoreValueChanged>());
static_assert(tagged<30, room_event::PinStateChanged>());
static_assert(tagged<31, room_event::MediaRelayRequestReceived>());
static_assert(tagged<32, room_event::MediaRelayRequestResponse>());
static_assert(tagged<33, room_event::MediaRelayStarted>());
static_assert(tagged<34, room_event::MediaRelayStopped>());
static_assert(tagged<35, room_event::MediaRelayError>());
static_assert(tagged<36, room_event::MicRequested>());
static_assert(tagged<37, room_event::WebcamRequested>());
static_assert(tagged<38, room_event::EntryRequested>());
static_assert(tagged<39, room_event::EntryResponded>());
static_assert(tagged<40, room_event::Error>());
static_assert(tagged<41, room_event::DataMessage>());
static_assert(tagged<42, room_event::DataChannelMessage>());
static_assert(tagged<43, room_event::ConsumerPaused>());
static_assert(tagged<44, room_event::ConsumerResumed>());
static_assert(tagged<45, room_event::SwitchRoom>());
static_assert(tagged<46, room_event::AgentStateChanged>());
static_assert(tagged<47, room_event::AgentTranscript>());
static_assert(tagged<48, room_event::AgentMetrics>());
static_assert(tagged<49, room_event::CharacterJoined>());
static_assert(tagged<50, room_event::CharacterLeft>());
static_assert(tagged<51, room_event::CharacterMessage>());
static_assert(tagged<52, room_event::CharacterStateChanged>());
static_assert(tagged<53, room_event::TransportStats>());
// With this count, adding or removing an alternative anywhere breaks the build until this list is
// brought up to date.
static_assert(std::variant_size_v<RoomEvent> == 54);

TEST(RoomEvent, PayloadsStartAsTheirPartsSay) {
  // The layer numbers of a re-layered consumer are always present.
  const room_event::ConsumerLayersChanged layers;
  // Both layers default to 0, set rather than empty, and both qualities default to "HIGH".
  EXPECT_EQ(layers.spatial_layer, std::optional<std::uint8_t>(0));
  EXPECT_EQ(layers.temporal_layer, std::optional<std::uint8_t>(0));
  EXPECT_EQ(layers.spatial_quality, "HIGH");
  EXPECT_EQ(layers.temporal_quality, "HIGH");
  // A departure with no reason given reads as Unknown, and a default channel message names no
  // sender.
  EXPECT_EQ(room_event::ParticipantLeft{}.reason, LeaveReason::Unknown);
  EXPECT_EQ(room_event::DataChannelMessage{}.sender_id(), "");
}

}  // namespace
}  // namespace teleop::sdk
