// The protoo messages: classification of received frames, the texts this
// side writes, the room client's error and the URL redaction.
#include <gtest/gtest.h>

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "sdk/signalling/protoo.hpp"
#include "sdk/signalling/sdk_error.hpp"
#include "sdk/vocabulary/vocabulary.hpp"
#include "util/text.hpp"

namespace teleop::sdk {
namespace {

using nlohmann::json;
using protoo_ws::parse_message;

// What a classification came to, in one comparable line.
std::string describe(const std::optional<ProtooMessage>& m) {
  // Returns the fixed word "nothing" for a refused frame, so the tables below can name a parse
  // failure as plainly as a success.
  if (!m) return "nothing";
  // A response prints its id, its ok flag and its data through describe_data, which the cases show
  // as None when data is absent or null and as Some(...) with sorted keys otherwise. Code and
  // reason are appended only when present, so a null errorCode or errorReason adds nothing.
  if (auto* r = std::get_if<ProtoResponse>(&*m)) {
    std::string s = "response id=" + std::to_string(r->id) + " ok=" + (r->ok ? "true" : "false") +
                    " data=" + protoo_ws::describe_data(r->data);
    if (r->error_code) s += " code=" + std::to_string(*r->error_code);
    if (r->error_reason) s += " reason=" + *r->error_reason;
    return s;
  }
  if (auto* n = std::get_if<ProtoNotification>(&*m)) return "notification " + n->method + " " + n->data.dump();
  // Response and notification are ruled out above, so the message is taken as a server request;
  // std::get throws std::bad_variant_access if the variant holds anything else.
  auto& q = std::get<ProtoServerRequest>(*m);
  return "request id=" + std::to_string(q.id) + " " + q.method + " " + q.data.dump();
}

// Ids must be non-negative integers no larger than 4294967295, and 7.0 or 7e0 are refused although
// they equal 7. errorCode takes values from -2147483648 to 2147483647. Unknown keys are ignored.
// Surrounding white space is allowed, but a byte order mark, a second value or trailing text
// refuses the whole frame.
TEST(ProtooParse, ClassifiesInOrderAndRefusesWhatDoesNotRead) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      // Responses.
      {R"({"response":true,"id":7})", "response id=7 ok=true data=None"},
      {R"({"response":true,"id":7,"ok":true,"data":null})", "response id=7 ok=true data=None"},
      {R"({"response":true,"id":7,"ok":true,"data":{"b":1,"a":[2]}})", R"(response id=7 ok=true data=Some({"a":[2],"b":1}))"},
      {R"({"response":true,"id":7,"ok":false})", "response id=7 ok=false data=None"},
      {R"({"response":true,"id":7,"ok":false,"errorCode":-404,"errorReason":"gone"})",
       "response id=7 ok=false data=None code=-404 reason=gone"},
      {R"({"response":true,"id":7,"ok":false,"errorCode":null,"errorReason":null})", "response id=7 ok=false data=None"},
      {R"({"response":true,"id":0})", "response id=0 ok=true data=None"},
      {R"({"response":true,"id":4294967295})", "response id=4294967295 ok=true data=None"},
      {R"({"response":true,"id":4294967296})", "nothing"},
      {R"({"response":true,"id":-1,"ok":true})", "nothing"},
      {R"({"response":true,"id":7.0})", "nothing"},
      {R"({"response":true,"id":7e0})", "nothing"},
      {R"({"response":true,"id":"7"})", "nothing"},
      {R"({"response":true})", "nothing"},
      {R"({"response":true,"id":7,"ok":"true"})", "nothing"},
      {R"({"response":true,"id":7,"ok":null})", "nothing"},
      {R"({"response":true,"id":7,"errorCode":2147483648})", "nothing"},
      {R"({"response":true,"id":7,"errorCode":-2147483648})", "response id=7 ok=true data=None code=-2147483648"},
      {R"({"response":true,"id":7,"errorCode":1.5})", "nothing"},
      {R"({"response":true,"id":7,"errorReason":5})", "nothing"},
      {R"({"response":true,"id":7,"extra":[1,2],"data":3})", "response id=7 ok=true data=Some(3)"},
      {R"({"response":true,"id":7,"id":8})", "response id=8 ok=true data=None"},  // the last of a repeated key
      // A response marker wins, and a response that does not read is not
      // tried as anything else.
      {R"({"response":true,"notification":true,"id":3})", "response id=3 ok=true data=None"},
      {R"({"response":true,"notification":true,"method":"x","data":{}})", "nothing"},
      {R"({"response":false,"notification":true,"method":"x","data":{}})", "notification x {}"},
      // Notifications.
      {R"({"notification":true,"method":"newPeer"})", "nothing"},
      {R"({"notification":true,"method":"newPeer","data":null})", "notification newPeer null"},
      {R"({"notification":true,"method":7,"data":{}})", "nothing"},
      // Server requests.
      {R"({"request":true,"id":9,"method":"newConsumer","data":{}})", "request id=9 newConsumer {}"},
      {R"({"request":true,"id":9,"method":"newConsumer"})", "nothing"},
      {R"({"request":true,"method":"newConsumer","data":{}})", "nothing"},
      {R"({"notification":false,"request":true,"id":1,"method":"m","data":[]})", "request id=1 m []"},
      // Markers count only as the boolean true.
      {R"({"response":"true","id":7})", "nothing"},
      {R"({"response":1,"id":7})", "nothing"},
      {R"({"notification":"true","method":"x","data":{}})", "nothing"},
      {R"({"request":1,"id":1,"method":"x","data":{}})", "nothing"},
      {R"({"request":false,"id":1,"method":"x","data":{}})", "nothing"},
      {R"({})", "nothing"},
      // Not one JSON object.
      {R"([{"response":true,"id":7}])", "nothing"},
      {R"("response")", "nothing"},
      {R"({"response":true,"id":7} x)", "nothing"},
      {R"({"response":true,"id":7}{})", "nothing"},
      {" \n{\"response\":true,\"id\":7}\t ", "response id=7 ok=true data=None"},
      {"\xEF\xBB\xBF{\"response\":true,\"id\":7}", "nothing"},
      {"", "nothing"},
      {"not json", "nothing"},
  };
  // The input text is streamed into the failure message so a mismatch names the frame that caused
  // it.
  for (const auto& c : cases) EXPECT_EQ(describe(parse_message(c.text)), c.want) << c.text;
}

TEST(ProtooWrite, RequestKeepsItsOrderRepliesSortTheirKeys) {
  const struct {
    std::string got;
    const char* want;
  } cases[] = {
      {protoo_ws::write_request(7, "join", json{{"a", 1}}), R"({"request":true,"id":7,"method":"join","data":{"a":1}})"},
      {protoo_ws::write_request(0, "m", json::object()), R"({"request":true,"id":0,"method":"m","data":{}})"},
      {protoo_ws::write_request(4294967295u, "m", nullptr),
       R"({"request":true,"id":4294967295,"method":"m","data":null})"},
      {protoo_ws::write_request(1, "a\"b\\c\n\x01", json::parse(R"({"z":{"y":1,"b":2},"a":[1.0,"\u00e9"]})")),
       R"({"request":true,"id":1,"method":"a\"b\\c\n\u0001","data":{"a":[1.0,"é"],"z":{"b":2,"y":1}}})"},
      {protoo_ws::write_response_ok(7, json::object()), R"({"data":{},"id":7,"ok":true,"response":true})"},
      {protoo_ws::write_response_ok(4294967295u, json{{"k", "v"}}),
       R"({"data":{"k":"v"},"id":4294967295,"ok":true,"response":true})"},
      {protoo_ws::write_response_error(5, 500, "method not handled as server request"),
       R"({"errorCode":500,"errorReason":"method not handled as server request","id":5,"ok":false,"response":true})"},
      {protoo_ws::write_response_error(0, -32, "bad \"x\""),
       R"({"errorCode":-32,"errorReason":"bad \"x\"","id":0,"ok":false,"response":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // What we write, we read back as the same kind.
  auto back = parse_message(protoo_ws::write_response_error(5, -1, "r"));
  // ASSERT stops the test before std::get could throw on a refused or different message.
  ASSERT_TRUE(back && std::holds_alternative<ProtoResponse>(*back));
  EXPECT_EQ(std::get<ProtoResponse>(*back).error_code, -1);
}

// outcome maps a successful response to its data, or JSON null when data is absent, and a failed
// one to SdkError::rtc carrying errorReason. Without a reason the text is "Unknown error" even
// when errorCode is given, as the 404 case shows.
TEST(ProtooWrite, ResponseOutcome) {
  // Every input here must parse as a response, since the lambda dereferences the optional and
  // calls std::get unchecked.
  auto r = [](const char* text) { return protoo_ws::outcome(std::get<ProtoResponse>(*parse_message(text))); };
  EXPECT_EQ(r(R"({"response":true,"id":1})"), json(nullptr));
  EXPECT_EQ(r(R"({"response":true,"id":1,"data":{"x":1}})"), json({{"x", 1}}));
  EXPECT_EQ(r(R"({"response":true,"id":1,"ok":false})").error(), SdkError::rtc("Unknown error"));
  EXPECT_EQ(r(R"({"response":true,"id":1,"ok":false,"errorCode":404})").error(), SdkError::rtc("Unknown error"));
  EXPECT_EQ(r(R"({"response":true,"id":1,"ok":false,"errorCode":404,"errorReason":"no"})").error(), SdkError::rtc("no"));
}

// Each kind displays as its label, a colon, a space and the text, and debugs as its kind name with
// the text in quotes. ChannelClosed carries no text in either form, and Other displays the text
// alone.
TEST(SdkErrorTexts, DisplayAndDebugOfEveryVariant) {
  using K = SdkError::Kind;
  const struct {
    K kind;
    const char* display;
    const char* debug;
  } cases[] = {
      {K::InternalServerError, "Internal server error: x", R"(InternalServerError("x"))"},
      {K::MeetingInitializationError, "Meeting initialization error: x", R"(MeetingInitializationError("x"))"},
      {K::InvalidMeetingConfigError, "Invalid meeting configuration: x", R"(InvalidMeetingConfigError("x"))"},
      {K::ValidationError, "Validation error: x", R"(ValidationError("x"))"},
      {K::RtcError, "RTC error: x", R"(RtcError("x"))"},
      {K::WebSocketError, "WebSocket error: x", R"(WebSocketError("x"))"},
      {K::HttpError, "HTTP error: x", R"(HttpError("x"))"},
      {K::DecryptionError, "Decryption error: x", R"(DecryptionError("x"))"},
      {K::SerializationError, "Serialization error: x", R"(SerializationError("x"))"},
      {K::Timeout, "Timeout: x", R"(Timeout("x"))"},
      {K::ChannelClosed, "Channel closed", "ChannelClosed"},
      {K::Other, "x", R"(Other("x"))"},
  };
  // The row count is asserted against kKinds, so adding a kind without a row here fails before the
  // loop runs.
  ASSERT_EQ(std::size(cases), SdkError::kKinds);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // Rows must follow the enum's declared order: the index of each row has to equal the numeric
    // value of its kind.
    EXPECT_EQ(static_cast<std::size_t>(c.kind), i);  // variant order
    SdkError e(c.kind, "x");
    EXPECT_EQ(e.display(), c.display);
    EXPECT_EQ(e.debug(), c.debug);
  }
  // An empty text still keeps the label and the colon-space.
  EXPECT_EQ(SdkError::rtc("").display(), "RTC error: ");
  EXPECT_EQ(SdkError::other("abc").display(), "abc");
  // debug escapes the text like a string literal: the quote becomes backslash-quote and the
  // newline becomes backslash-n.
  EXPECT_EQ(SdkError::rtc("a\"b\n").debug(), R"(RtcError("a\"b\n"))");
  // channel_closed holds an empty text, matching its text-free display and debug forms.
  EXPECT_EQ(SdkError::channel_closed().text(), "");
}

// Each leave reason pairs with a numeric code and a name by index. The first eleven codes run from
// 1001 to 1011, then 1101, 1103 and 1104 follow, with 1102 skipped.
TEST(SignallingEnums, LeaveReasonsProtocolsAndRemoteEventNames) {
  const std::pair<LeaveReason, const char*> reasons[] = {
      {LeaveReason::WebsocketDisconnected, "WebsocketDisconnected"},
      {LeaveReason::RemovePeer, "RemovePeer"},
      {LeaveReason::RemovePeerViewerModeChanged, "RemovePeerViewerModeChanged"},
      {LeaveReason::RemovePeerMediaRelayStop, "RemovePeerMediaRelayStop"},
      {LeaveReason::SwitchRoom, "SwitchRoom"},
      {LeaveReason::RoomClose, "RoomClose"},
      {LeaveReason::Unknown, "Unknown"},
      {LeaveReason::RemoveAll, "RemoveAll"},
      {LeaveReason::MeetingEndApi, "MeetingEndApi"},
      {LeaveReason::RemovePeerApi, "RemovePeerApi"},
      {LeaveReason::DuplicateParticipant, "DuplicateParticipant"},
      {LeaveReason::ManualLeaveCalled, "ManualLeaveCalled"},
      {LeaveReason::JoinRoomFailed, "JoinRoomFailed"},
      {LeaveReason::SwitchRoomFailed, "SwitchRoomFailed"},
  };
  // Parallel to reasons: entry i is the code of reasons[i], so both arrays must keep the same
  // order.
  const std::uint16_t codes[] = {1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009, 1010, 1011, 1101, 1103, 1104};
  for (std::size_t i = 0; i < std::size(reasons); ++i) {
    EXPECT_EQ(code(reasons[i].first), codes[i]);
    EXPECT_EQ(name(reasons[i].first), reasons[i].second);
  }
  EXPECT_EQ(name(PreferredProtocol::UdpOverTcp), "UdpOverTcp");
  EXPECT_EQ(name(PreferredProtocol::UdpOnly), "UdpOnly");
  EXPECT_EQ(name(PreferredProtocol::TcpOnly), "TcpOnly");
  // TcpOnly is checked as the numeric value 2, so the protocol enumerators' values matter as well
  // as their names.
  EXPECT_EQ(static_cast<int>(PreferredProtocol::TcpOnly), 2);

  // The diagnostic names that the handlers' log lines show, kind by kind.
  const std::array<const char*, RemoteEvent::kCount> names = {
      "NewPeer", "PeerClosed", "NewConsumer", "NewDataConsumer", "ConsumerClosed", "ConsumerPaused",
      "ConsumerResumed", "ConsumerPausedSubManager", "ConsumerResumedSubManager", "ConsumerLayersChanged",
      "ProducerScore", "ActiveSpeaker", "ParticipantMediaStateChanged", "RecordingStarted", "RecordingStopped",
      "RecordingStateChanged", "LivestreamStarted", "LivestreamStopped", "LivestreamStateChanged", "HlsStarted",
      "HlsStopped", "HlsStateChanged", "HlsPlayableStateChanged", "TranscriptionStateChanged", "TranscriptionText",
      "WhiteboardStarted", "WhiteboardStopped", "MeetingStateChanged", "SwitchRoom", "PinStateChanged",
      "PeerModeChanged", "ChatMessage", "DataMessage", "PubsubMessage", "RealtimeStoreValueChanged",
      "EntryRequested", "EntryResponded", "EnableMic", "EnabledMic", "DisableMic", "EnableWebcam", "DisableWebcam",
      "Close", "RestartIce", "IceRestarted", "StatsData", "Error", "AgentStateChanged", "AgentTranscript",
      "AgentMetrics", "AddCharacter", "RemoveCharacter", "CharacterMessage", "CharacterStateChanged",
      "MediaRelayStarted", "MediaRelayStopped", "MediaRelayError", "MediaRelayRequestResponse",
      "MediaRelayRequestReceived"};
  // Each index from 0 to kCount - 1 is cast to a Kind, so the names list must follow the kinds'
  // declared order. The index is streamed on failure to point at the wrong entry.
  for (std::size_t k = 0; k < names.size(); ++k) {
    EXPECT_EQ(RemoteEvent(static_cast<RemoteEvent::Kind>(k)).display_name(), names[k]) << k;
  }
}

// redact_url replaces the value after every occurrence of "secret=" with ***, the value ending at
// '&' or white space. The match is case-sensitive, so Secret= and SECRET= pass untouched, but it
// also matches inside a longer key such as clientsecret=. An empty value still becomes ***, and in
// secret=secret=abc the second key is swallowed as part of the first value.
TEST(RedactUrl, MasksEverySecretValueUpToAmpersandOrWhiteSpace) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"wss://h/?roomId=r&peerId=p&secret=tok&mode=CONFERENCE&peerType=teleop",
       "wss://h/?roomId=r&peerId=p&secret=***&mode=CONFERENCE&peerType=teleop"},
      {"a?secret=", "a?secret=***"},
      {"secret=abc def&x", "secret=*** def&x"},
      {"secret=a&secret=b", "secret=***&secret=***"},
      {"x secret=1\tsecret=2\nsecret=3", "x secret=***\tsecret=***\nsecret=***"},
      {"Secret=abc&SECRET=abc", "Secret=abc&SECRET=abc"},
      {"clientsecret=abc&x=1", "clientsecret=***&x=1"},
      {"secret=secret=abc", "secret=***"},
      {"no secret here", "no secret here"},
      {"", ""},
      {"secret=abc\xC2\xA0tail", "secret=***\xC2\xA0tail"},          // U+00A0
      {"secret=abc\xE3\x80\x80tail", "secret=***\xE3\x80\x80tail"},  // U+3000
      {"secret=ab\xE2\x80\xA8z", "secret=***\xE2\x80\xA8z"},          // U+2028
      {"secret=ab\xC2\x85z", "secret=***\xC2\x85z"},                  // U+0085
      {"secret=\xC3\xA9t\xC3\xA9&k", "secret=***&k"},                  // a non-space character is value
      {"secret=ab\xE2\x80\x8Bz", "secret=***"},                        // U+200B is no white space
      {"\xFF\xFE secret=ab\xFF&z\xC0", "\xFF\xFE secret=***&z\xC0"},   // invalid bytes: copied, or masked as value
      {"secret=ab\xC2", "secret=***"},
  };
  // The multi-byte spaces U+00A0, U+3000, U+2028 and U+0085 end a value just as ASCII white space
  // does. A value cut short by a lone 0xC2 lead byte at the end of the text is still masked.
  for (const auto& c : cases) EXPECT_EQ(signaling::redact_url(c.in), c.want) << c.in;
}

// utf8_prefix returns at most limit bytes of the text and cuts back to the start of any character
// the limit would split, so the result must itself be valid UTF-8.
TEST(Preview, CutsBackToACharacterBoundary) {
  const std::string two = "\xC3\xA9", three = "\xE2\x82\xAC", four = "\xF0\x9F\x98\x80";
  for (std::size_t limit : {160u, 500u, 1000u}) {
    for (const std::string& ch : {two, three, four}) {
      // The character starts 1 .. len-1 bytes before the limit, so the limit
      // splits it; and once exactly at the limit, so it is whole.
      for (std::size_t before = 1; before <= ch.size(); ++before) {
        // The character starts at byte limit - before. For limit 160 and the three-byte euro sign,
        // before = 1 puts it at bytes 159..161, so the cut falls back to 159. With before = 3 it
        // sits at 157..159, whole within the limit, so all 160 bytes are kept.
        const std::string text = std::string(limit - before, 'a') + ch + std::string(20, 'b');
        const std::string_view cut = util::utf8_prefix(text, limit);
        // Only when before equals the character's length does the character end exactly at the
        // limit.
        const std::size_t want = before == ch.size() ? limit : limit - before;
        EXPECT_EQ(cut.size(), want) << limit << " " << ch.size() << " " << before;
        EXPECT_TRUE(util::is_valid_utf8(cut));
      }
    }
    // A text of exactly limit ASCII bytes is kept whole.
    const std::string shorter(limit, 'x');
    EXPECT_EQ(util::utf8_prefix(shorter, limit).size(), limit);
  }
  EXPECT_EQ(util::utf8_prefix("", 3), "");
  // A four-byte character with a limit of 3 leaves nothing rather than a partial sequence.
  EXPECT_EQ(util::utf8_prefix(four, 3), "");
}

}  // namespace
}  // namespace teleop::sdk
