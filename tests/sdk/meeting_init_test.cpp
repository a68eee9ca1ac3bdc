// A meeting's initialisation over the scripted WebRTC double: what is
// refused, which defaults fill what, what the room client and the local
// participant are given, and the span that traces it all.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "sdk/meeting/meeting.hpp"
#include "sdk/meeting/participant.hpp"
#include "sdk/tracer_support.hpp"
#include "support/rtc_double.hpp"
#include "util/deployment.hpp"

namespace teleop::sdk::meeting_init_test {
namespace {

using json = nlohmann::json;
using test_tracer::Call;
using test_tracer::RecordingOutput;
using test_tracer::recorded;

// The span name that traced() filters on; the start and the end of the initialisation span both
// carry it.
constexpr std::string_view kSpan = "Initializing the meeting";


// The smallest config that passes validation: a non-empty token and meeting id. Every other field
// stays absent, so the defaults apply.
MeetingConfig minimal() {
  MeetingConfig c;
  c.token = "token-1";
  c.meetingId = "room-1";
  return c;
}

// Each call gets a fresh RtcDoubleApi, so no room-client state carries over from one
// initialisation to the next. The result is either the shared meeting or the SdkError that refused
// it.
std::expected<std::shared_ptr<Meeting>, SdkError> init(MeetingConfig config) {
  return meeting::init_meeting_with(std::move(config), std::make_shared<support::RtcDoubleApi>());
}

// The start and the end of the initialisation span, taken from what the
// tracer recorded since the last take.
struct TracedSpan {
  std::optional<Call> start;
  std::optional<Call> end;
};
// Drains recorded() with take(), so a later call sees only what was recorded after this one. Calls
// for other span names are skipped. If the span was recorded more than once, the last start and
// the last end win. Both stay empty when nothing was recorded.
TracedSpan traced() {
  TracedSpan s;
  for (auto& c : recorded()->take()) {
    if (c.name != kSpan) continue;
    if (c.kind == Call::Kind::Start) s.start = c;
    if (c.kind == Call::Kind::End) s.end = c;
  }
  return s;
}

// Returns "(none)" for a missing key, so expectations compare plain text without a separate
// presence check.
std::string attribute(const Call& c, const std::string& key) {
  const auto found = c.attributes.find(key);
  return found == c.attributes.end() ? std::string("(none)") : attribute_value_text(found->second);
}

class MeetingInit : public ::testing::Test {
 protected:
  // Discards whatever the tracer recorded before this test, so the first traced() call sees only
  // this test's spans.
  void SetUp() override { (void)recorded()->take(); }
};

// Each case calls init and then traced(), which drains the tracer, so every iteration sees only
// its own span. The third case, with both values empty, shows that the token is checked before the
// meeting id.
TEST_F(MeetingInit, OnlyAnEmptyTokenOrMeetingIdIsRefusedAndTheTokenIsNamedFirst) {
  struct Case {
    std::string token, meeting_id;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"", "room-1", "Invalid meeting configuration: token is required"},
      {"token-1", "", "Invalid meeting configuration: meeting_id is required"},
      {"", "", "Invalid meeting configuration: token is required"},
      // Only emptiness counts.
      {" ", " ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("token '" + c.token + "' meeting id '" + c.meeting_id + "'");
    MeetingConfig config;
    config.token = c.token;
    config.meetingId = c.meeting_id;
    auto made = init(std::move(config));
    const auto span = traced();
    // Both start and end are recorded on success and on refusal alike.
    ASSERT_TRUE(span.start && span.end);
    if (!c.error) {
      ASSERT_TRUE(made) << made.error().display();
      EXPECT_TRUE(span.end->success);
      EXPECT_EQ(span.end->message, "Meeting initialised successfully and ready to join!");
      EXPECT_EQ(span.end->level, CallLevel::Info);
      continue;
    }
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind(), SdkError::Kind::InvalidMeetingConfigError);
    EXPECT_EQ(made.error().display(), *c.error);
    EXPECT_FALSE(span.end->success);
    EXPECT_EQ(span.end->level, CallLevel::Error);
    // The end message is a fixed prefix plus the error's display text, and the "error" attribute
    // carries that same text.
    EXPECT_EQ(span.end->message, "Error while initialising the meeting: " + *c.error);
    EXPECT_EQ(attribute(*span.end, "error"), *c.error);
  }
}

// The boundary pairs show the accepted range: preset 0 to 12 with top layer 0 to 2. So {12,2}
// passes, {13,0} and {0,3} each fail on one value, and {255,255} fails on both.
TEST_F(MeetingInit, VideoSettingsOutsideTheBitrateTableAreRefused) {
  struct Case {
    std::uint8_t preset, top_layer;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {0, 0, true}, {12, 2, true}, {13, 0, false}, {0, 3, false}, {255, 255, false},
  };
  for (const auto& c : cases) {
    // The int casts make the uint8_t values print as numbers rather than as characters.
    SCOPED_TRACE(::testing::Message() << "preset " << int(c.preset) << " top layer " << int(c.top_layer));
    MeetingConfig config = minimal();
    config.videoSettings = VideoSettingsRequest{c.preset, c.top_layer};
    auto made = init(std::move(config));
    const auto span = traced();
    // A refused config still ends its span, and the end's success flag mirrors whether the case is
    // accepted.
    ASSERT_TRUE(span.end);
    EXPECT_EQ(span.end->success, c.accepted);
    if (!c.accepted) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().kind(), SdkError::Kind::InvalidMeetingConfigError);
      continue;
    }
    ASSERT_TRUE(made) << made.error().display();
    // Accepted settings reach the room client's config unchanged.
    const auto& given = (*made)->room_client->config().video_settings;
    ASSERT_TRUE(given);
    EXPECT_EQ(given->preset(), c.preset);
    EXPECT_EQ(given->top_layer(), c.top_layer);
  }
  // Without settings the room client gets none.
  auto plain = init(minimal());
  ASSERT_TRUE(plain);
  EXPECT_FALSE((*plain)->room_client->config().video_settings);
}

TEST_F(MeetingInit, DefaultsFillOnlyAbsentTextsAndAnEmptyTextStaysEmpty) {
  // Matches a lowercase version-4 UUID: the third group starts with 4 and the fourth with 8, 9, a
  // or b.
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

  // Absent: the defaults.
  auto absent = init(minimal());
  ASSERT_TRUE(absent);
  const auto& a = (*absent)->room_client->config();
  EXPECT_TRUE(std::regex_match(a.participantId, uuid)) << a.participantId;
  EXPECT_EQ(a.participantName, "Tarnwick User");
  EXPECT_EQ(a.signalingBaseUrl, util::kDefaultHost);
  EXPECT_EQ(a.peer_type, "normal");
  // The local participant and the room client carry one id.
  EXPECT_EQ((*absent)->local_participant->id, a.participantId);
  EXPECT_EQ((*absent)->local_participant->display_name, "Tarnwick User");

  // A second initialisation draws another id.
  auto again = init(minimal());
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::regex_match((*again)->room_client->config().participantId, uuid));
  // Two back-to-back initialisations must draw different ids, so a fixed or cached id would fail
  // here.
  EXPECT_NE((*again)->room_client->config().participantId, a.participantId);

  // Empty: kept empty, though the trace says "not provided".
  (void)recorded()->take();
  MeetingConfig config = minimal();
  config.participantId = "";
  config.participantName = "";
  config.signalingBaseUrl = "";
  config.peerType = "";
  auto empty = init(std::move(config));
  ASSERT_TRUE(empty);
  const auto& e = (*empty)->room_client->config();
  EXPECT_EQ(e.participantId, "");
  EXPECT_EQ(e.participantName, "");
  EXPECT_EQ(e.signalingBaseUrl, "");
  EXPECT_EQ(e.peer_type, "");
  EXPECT_EQ((*empty)->local_participant->id, "");
  EXPECT_EQ((*empty)->local_participant->display_name, "");
  const auto span = traced();
  ASSERT_TRUE(span.start);
  // The trace text treats an empty value like an absent one, while the config keeps the empty
  // string.
  EXPECT_EQ(attribute(*span.start, "participantId"), "Participant ID not provided");
  EXPECT_EQ(attribute(*span.start, "participantName"), "Participant Name not provided");
  EXPECT_EQ(attribute(*span.start, "signalingBaseUrl"), "Signaling base url not provided");

  // Given: passed on as they are.
  config = minimal();
  config.participantId = "p-7";
  config.participantName = "Operator";
  config.signalingBaseUrl = "signal.example";
  config.peerType = "recorder";
  auto given = init(std::move(config));
  ASSERT_TRUE(given);
  const auto& g = (*given)->room_client->config();
  EXPECT_EQ(g.participantId, "p-7");
  EXPECT_EQ(g.participantName, "Operator");
  EXPECT_EQ(g.signalingBaseUrl, "signal.example");
  EXPECT_EQ(g.peer_type, "recorder");
  EXPECT_EQ(g.meetingId, "room-1");
  EXPECT_EQ(g.token, "token-1");
}

// Each mode runs with the requests off and on. Mic and webcam reach the room client only when
// asked for and when the mode permits producing. autoConsume passes through as asked even where
// consuming is not permitted: SignallingOnly with asked true gives autoConsume true but
// consume_permitted false.
TEST_F(MeetingInit, TheModeDecidesWhatTheRoomClientMayProduceAndConsume) {
  struct Case {
    ParticipantMode mode;
    bool produce, consume;
  };
  const std::vector<Case> cases = {
      {ParticipantMode::Conference, true, true},      {ParticipantMode::SendAndRecv, true, true},
      {ParticipantMode::Viewer, false, true},         {ParticipantMode::RecvOnly, false, true},
      {ParticipantMode::SignallingOnly, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode.name()));
    for (const bool asked : {false, true}) {
      MeetingConfig config = minimal();
      config.mode = c.mode;
      config.micEnabled = asked;
      config.webcamEnabled = asked;
      config.autoConsume = asked;
      // A non-default protocol shows that preferredProtocol passes through unchanged.
      config.preferredProtocol = PreferredProtocol::TcpOnly;
      auto made = init(std::move(config));
      ASSERT_TRUE(made);
      const auto& rc = (*made)->room_client->config();
      EXPECT_EQ(rc.produce_permitted, c.produce);
      EXPECT_EQ(rc.consume_permitted, c.consume);
      EXPECT_EQ(rc.micEnabled, asked && c.produce);
      EXPECT_EQ(rc.webcamEnabled, asked && c.produce);
      EXPECT_EQ(rc.autoConsume, asked);
      EXPECT_EQ(rc.mode, c.mode);
      EXPECT_EQ(rc.preferredProtocol, PreferredProtocol::TcpOnly);
      // The local participant stores the mode's name text, not the enum value.
      EXPECT_EQ((*made)->local_participant->mode, c.mode.name());
    }
  }
}

TEST_F(MeetingInit, TheSpanShowsTheConfigurationAsPassed) {
  struct Case {
    std::string label;
    std::optional<json> meta;
    std::string traced_meta;
  };
  // An absent value traces as "Metadata not provided", JSON null as the text "null", and an object
  // as its compact JSON dump.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, "Metadata not provided"},
      {"JSON null", json(nullptr), "null"},
      {"an object", json{{"robot_id", "arm-1"}, {"role", "follower"}}, R"({"robot_id":"arm-1","role":"follower"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MeetingConfig config = minimal();
    config.participantId = "p-1";
    config.participantName = "Robot";
    config.signalingBaseUrl = "signal.example";
    config.micEnabled = true;
    config.mode = ParticipantMode::RecvOnly;
    config.preferredProtocol = PreferredProtocol::UdpOnly;
    config.metaData = c.meta;
    ASSERT_TRUE(init(std::move(config)));
    const auto span = traced();
    ASSERT_TRUE(span.start);
    // The initialisation span has no parent; it is a root span.
    EXPECT_FALSE(span.start->parent);
    std::vector<std::string> shown;
    for (const auto& [key, value] : span.start->attributes) {
      // The component key is left out of the list and is checked on its own below, where it must
      // be "MEETING".
      if (key == kComponentKey) continue;
      shown.push_back(key + "=" + attribute_value_text(value));
    }
    // The expected list is sorted by key, so shown must come out of the attribute map in that
    // order. webcamEnabled was never set and shows false; RecvOnly is shown by its name.
    const std::vector<std::string> expected = {
        "meetingId=room-1",      "metaData=" + c.traced_meta,    "micEnabled=true",
        "mode=RECV_ONLY",        "participantId=p-1",            "participantName=Robot",
        "preferredProtocol=UdpOnly", "signalingBaseUrl=signal.example", "webcamEnabled=false",
    };
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(attribute(*span.start, std::string(kComponentKey)), "MEETING");
    // micEnabled is recorded as a Bool attribute, not as the text "true".
    EXPECT_EQ(span.start->attributes.at("micEnabled").kind(), AttributeValue::Kind::Bool);
  }
}

TEST_F(MeetingInit, MetadataReachesTheRoomClientAndTheLocalParticipant) {
  MeetingConfig config = minimal();
  config.metaData = json{{"seat", 3}};
  config.deviceInfo = json{{"os", "linux"}};
  // set_metadata consumes the config and returns it, hence the reassignment. It fills sdkMetadata,
  // which is kept apart from metaData.
  config = std::move(config).set_metadata(json{{"sdk", "first"}});
  config = std::move(config).set_metadata(json{{"sdk", "teleop"}, {"sdk_version", "0.1.8"}});
  auto made = init(std::move(config));
  ASSERT_TRUE(made);
  const auto& rc = (*made)->room_client->config();
  // The second value replaced the first.
  EXPECT_EQ(rc.sdkMetadata, (json{{"sdk", "teleop"}, {"sdk_version", "0.1.8"}}));
  EXPECT_EQ(rc.metaData, (json{{"seat", 3}}));
  EXPECT_EQ(rc.deviceInfo, (json{{"os", "linux"}}));
  const auto& local = *(*made)->local_participant;
  EXPECT_EQ(local.metaData, (json{{"seat", 3}}));
  // deviceInfo reaches the room client only; the local participant's device stays empty.
  EXPECT_FALSE(local.device);
  EXPECT_TRUE(local.is_local);
  // The local participant holds the very same room-client pointer as the meeting, not a separate
  // client.
  EXPECT_EQ(local.room_client, (*made)->room_client);
  EXPECT_FALSE(local.audio_enabled.load());
  EXPECT_FALSE(local.video_enabled.load());
}

// The peer type must equal "agent" exactly: case and trailing spaces count. An absent peer type
// reaches the room client as "normal" and does not make an agent.
TEST_F(MeetingInit, OnlyThePeerTypeAgentExactlyMakesTheLocalParticipantAnAgent) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, false}, {"agent", true}, {"Agent", false}, {"agent ", false}, {"normal", false},
  };
  for (const auto& [peer_type, agent] : cases) {
    SCOPED_TRACE(peer_type.value_or("(absent)"));
    MeetingConfig config = minimal();
    config.peerType = peer_type;
    auto made = init(std::move(config));
    ASSERT_TRUE(made);
    EXPECT_EQ((*made)->local_participant->is_agent, agent);
    EXPECT_EQ((*made)->room_client->config().peer_type, peer_type.value_or("normal"));
  }
}

// A fresh meeting holds the room-event receiver in its slot, has no participants or listeners,
// gives out listener id 1 next, and has counted no lag.
TEST_F(MeetingInit, ANewMeetingHoldsItsReceiverAndEmptyState) {
  auto made = init(minimal());
  ASSERT_TRUE(made);
  Meeting& m = **made;
  EXPECT_EQ(m.meeting_id, "room-1");
  EXPECT_TRUE(m.pubsub);
  EXPECT_TRUE(m.realtime_store);
  EXPECT_FALSE(m.shutdown.is_cancelled());
  EXPECT_EQ(m.listeners.next_id(), 1u);
  EXPECT_EQ(m.listeners.size_now(), 0u);
  EXPECT_EQ(m.lagged_events(), 0u);
  {
    // try_read and try_lock succeed because nothing else holds these locks right after
    // initialisation.
    auto participants = m.participants.try_read();
    ASSERT_TRUE(participants);
    EXPECT_TRUE((**participants).empty());
  }
  {
    auto slot = m.room_events.try_lock();
    ASSERT_TRUE(slot);
    EXPECT_TRUE((**slot).has_value());
  }
  // The receiver in the slot is the room client's only one: an event sent
  // now waits there for the loop.
  EXPECT_EQ(m.room_client->emit_event(room_event::ChatMessage{json{{"text", "early"}}}), 1u);
  // Every per-meeting state cell starts empty; looping over their addresses checks them all the
  // same way.
  for (auto* cell : {&m.session_id, &m.recording_state, &m.transcription_state, &m.livestream_state, &m.hls_state,
                     &m.whiteboard_url, &m.presenter_id, &m.active_speaker_id}) {
    auto held = cell->try_lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE((**held).has_value());
  }
}

}  // namespace
}  // namespace teleop::sdk::meeting_init_test
