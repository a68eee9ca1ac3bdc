/*
 * Checks how each signalling record reads from JSON through its static from_value, both from an
 * object keyed by field name and from an array in declared field order. It also pins the exact
 * error text given when a value does not fit. A shared run helper drives table cases whose
 * expected side holds either the record or the error message. The later tests cover the key sets
 * EntryResponse writes, the pin state reader, the reading of encoding layers and the lenient JSON
 * helpers.
 */
#include "sdk/signalling/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "sdk/signalling/json_helpers.hpp"
#include "json_text.hpp"
#include "util/json_read.hpp"
#include "util/json_write.hpp"

namespace teleop::sdk {
namespace {

using test_json::j;

// A reading case: the input text and either the record or the error text.
template <class T>
struct RecordCase {
  std::string input;
  // Holding a std::string selects the failure path in run, where the text is the exact error
  // message expected; holding a T gives the record expected on success.
  std::variant<T, std::string> want;
};

// Each input is parsed to JSON with j and handed to T::from_value. The ASSERTs return from run, so
// once one case fails the rest of that table go unchecked.
template <class T>
void run(const std::vector<RecordCase<T>>& cases) {
  for (const auto& c : cases) {
    // Every failure report carries the input text that produced it.
    SCOPED_TRACE(c.input);
    const auto got = T::from_value(j(c.input));
    if (const auto* err = std::get_if<std::string>(&c.want)) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, *err);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      // Success is judged by the record's own operator==, which must compare every field the case
      // sets.
      EXPECT_TRUE(*got == std::get<T>(c.want));
    }
  }
}

// Builds a record with only the id set, the expected value for inputs whose other fields are
// absent or null.
PeerData peer(std::string id) {
  PeerData p;
  p.id = std::move(id);
  return p;
}

// Unknown keys are ignored at any nesting, and a null optional field reads the same as an absent
// one. A null id is a type error ("unit value"), not a missing field.
TEST(SignallingRecords, PeerData) {
  PeerData full = peer("p1");
  full.displayName = "Ann";
  full.device = j(R"({"os":"linux"})");
  full.mode = "CONFERENCE";
  full.metaData = j("[1,2]");
  full.peerType = "agent";
  run<PeerData>({
      {R"({"id":"p1"})", peer("p1")},
      {R"({"id":"p1","displayName":null})", peer("p1")},
      {R"({"id":"p1","zzz":{"deep":[1]},"AAA":true})", peer("p1")},
      {R"({"id":"p1","displayName":"Ann","device":{"os":"linux"},"mode":"CONFERENCE","metaData":[1,2],"peerType":"agent"})",
       full},
      {R"({"displayName":"Ann"})", "missing field `id`"},
      {R"({"id":7})", "invalid type: integer `7`, expected a string"},
      {R"({"id":null})", "invalid type: unit value, expected a string"},
      // A bad value is reported before a missing key, and of two bad values
      // the alphabetically first.
      {R"({"mode":3})", "invalid type: integer `3`, expected a string"},
      {R"({"peerType":1,"displayName":false})", "invalid type: boolean `false`, expected a string"},
  });
}

// rtpParameters must be present as a key but may be null, while appData may be left out. The array
// form needs all six fields, and a bare string is refused as not a struct.
TEST(SignallingRecords, ConsumerAndDataConsumer) {
  // Fields are given in declared order, which is also the element order of the array form: id,
  // producerId, kind, rtpParameters, peerId, appData.
  ConsumerData c{"c1", "pr1", "video", nullptr, "p1", std::nullopt};
  ConsumerData with_app = c;
  with_app.rtpParameters = j(R"({"codecs":[]})");
  with_app.appData = j(R"({"share":true})");
  run<ConsumerData>({
      {R"({"id":"c1","producerId":"pr1","kind":"video","rtpParameters":null,"peerId":"p1"})", c},
      {R"({"id":"c1","producerId":"pr1","kind":"video","rtpParameters":{"codecs":[]},"peerId":"p1","appData":{"share":true}})",
       with_app},
      {R"({"id":"c1","producerId":"pr1","rtpParameters":null})", "missing field `kind`"},
      {R"({"id":"c1","producerId":"pr1","kind":"video","peerId":"p1"})", "missing field `rtpParameters`"},
      {R"(["c1","pr1","video",null,"p1"])", "invalid length 5, expected struct ConsumerData with 6 elements"},
      {R"(["c1","pr1","video",null,"p1",null])", c},
      {R"("c1")", "invalid type: string \"c1\", expected struct ConsumerData"},
  });
  // Like rtpParameters above, sctpStreamParameters must appear as a key even though a null value
  // is accepted. An array longer than the seven fields is refused with the "fewer elements"
  // message.
  DataConsumerData d{"d1", "dp1", j(R"({"streamId":3})"), "unreliable_data_producer", std::nullopt, "p2",
                     std::nullopt};
  run<DataConsumerData>({
      {R"({"id":"d1","dataProducerId":"dp1","sctpStreamParameters":{"streamId":3},"label":"unreliable_data_producer","peerId":"p2"})",
       d},
      {R"(["d1","dp1",{"streamId":3},"unreliable_data_producer",null,"p2",null])", d},
      {R"({"id":"d1","dataProducerId":"dp1","peerId":"p2"})", "missing field `sctpStreamParameters`"},
      {R"({"id":"d1","dataProducerId":"dp1","sctpStreamParameters":null,"peerId":"p2","protocol":5})",
       "invalid type: integer `5`, expected a string"},
      {R"(["d1","dp1",null,null,null,"p2",null,8])", "invalid length 8, expected fewer elements in array"},
  });
}

// newState is read as another name for enabled, so supplying both is a duplicate reported under
// enabled. Here, unlike the lenient helper, an integer 1 is not accepted as a boolean.
TEST(SignallingRecords, MediaStateAcceptsNewStateOnce) {
  const MediaStateData on{"p1", "audio", true};
  run<MediaStateData>({
      {R"({"peerId":"p1","kind":"audio","enabled":true})", on},
      {R"({"peerId":"p1","kind":"audio","newState":true})", on},
      {R"({"peerId":"p1","kind":"audio","enabled":true,"newState":true})", "duplicate field `enabled`"},
      // "enabled" sorts first: its bad value is met before the duplicate.
      {R"({"peerId":"p1","kind":"audio","enabled":5,"newState":true})",
       "invalid type: integer `5`, expected a boolean"},
      {R"({"peerId":"p1","kind":"audio","enabled":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"peerId":"p1","kind":"audio"})", "missing field `enabled`"},
      {R"(["p1","audio",true])", on},
  });
}

// All ActiveSpeakerData fields are optional, an integer volume such as 3 reads as 3.0, and a
// top-level null is refused. The transcription timestamp is a signed 64-bit integer: INT64_MIN
// reads, 18446744073709551615 is out of range ("invalid value"), and 1.5 or "5" are wrong types
// ("invalid type").
TEST(SignallingRecords, SpeakerAndTranscription) {
  run<ActiveSpeakerData>({
      {"{}", ActiveSpeakerData{}},
      {R"({"volume":3})", ActiveSpeakerData{std::nullopt, 3.0}},
      {R"({"peerId":"p","volume":-12.5})", ActiveSpeakerData{"p", -12.5}},
      {R"({"volume":"loud"})", "invalid type: string \"loud\", expected f64"},
      {R"(["p"])", "invalid length 1, expected struct ActiveSpeakerData with 2 elements"},
      {"null", "invalid type: unit value, expected struct ActiveSpeakerData"},
  });
  run<TranscriptionTextData>({
      {R"({"text":"hi","timestamp":-9223372036854775808})",
       TranscriptionTextData{"hi", std::nullopt, std::nullopt, INT64_MIN}},
      {R"({"text":"hi","timestamp":null,"participantName":"Ann"})",
       TranscriptionTextData{"hi", std::nullopt, "Ann", std::nullopt}},
      {R"({"text":"hi","timestamp":18446744073709551615})",
       "invalid value: integer `18446744073709551615`, expected i64"},
      {R"({"text":"hi","timestamp":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"text":"hi","timestamp":"5"})", "invalid type: string \"5\", expected i64"},
      {R"({"peerId":"p"})", "missing field `text`"},
  });
}

// Every field is optional. senderId and senderName also read from sender_id and sender_name, and
// giving both spellings is a duplicate named by the snake_case key. An integer timestamp is kept
// as its decimal text, so -5 becomes "-5", while a string timestamp is kept unchanged; a float or
// a boolean is refused.
TEST(SignallingRecords, PubSubMessage) {
  // Fields in array order: topic, message, senderId, senderName, timestamp, payload.
  PubSubMessage full{"teleop/v2/ctl", "{\"op\":\"claim\"}", "p1", "Ann", "-5", j(R"({"k":[1]})")};
  PubSubMessage stamped;
  stamped.timestamp = "1700000000000";
  PubSubMessage texty;
  texty.timestamp = "2024-01-01T00:00:00Z";
  PubSubMessage topic_only;
  topic_only.topic = "t";
  run<PubSubMessage>({
      {"{}", PubSubMessage{}},
      {R"({"topic":"teleop/v2/ctl","message":"{\"op\":\"claim\"}","senderId":"p1","senderName":"Ann","timestamp":-5,"payload":{"k":[1]}})",
       full},
      {R"({"topic":"teleop/v2/ctl","message":"{\"op\":\"claim\"}","sender_id":"p1","sender_name":"Ann","timestamp":-5,"payload":{"k":[1]}})",
       full},
      {R"({"timestamp":1700000000000})", stamped},
      {R"({"timestamp":"2024-01-01T00:00:00Z"})", texty},
      {R"({"payload":null})", PubSubMessage{}},
      {R"({"timestamp":1.5})", "invalid type: floating point `1.5`, expected a string or integer timestamp, or null"},
      {R"({"timestamp":true})", "invalid type: boolean `true`, expected a string or integer timestamp, or null"},
      {R"({"senderId":"a","sender_id":"b"})", "duplicate field `sender_id`"},
      {R"({"senderName":"a","sender_name":"b"})", "duplicate field `sender_name`"},
      {R"({"topic":null})", "invalid type: unit value, expected a string"},
      {R"({"message":{}})", "invalid type: map, expected a string"},
      // Any shorter array fills the defaults; a null is still refused.
      {"[]", PubSubMessage{}},
      {R"(["t"])", topic_only},
      {R"([null])", "invalid type: unit value, expected a string"},
      {R"(["t","m",null,null,null,null,7])", "invalid length 7, expected fewer elements in array"},
      {"5", "invalid type: integer `5`, expected struct PubSubMessage"},
  });
}

// HlsUrl has three optional string fields. Unknown keys are ignored and a shorter array fills the
// rest with empty strings, but a null value is refused.
TEST(SignallingRecords, HlsUrl) {
  run<HlsUrl>({
      {"{}", HlsUrl{}},
      {R"({"playbackHlsUrl":"https://h/p.m3u8","other":1})", HlsUrl{"", "https://h/p.m3u8", ""}},
      {R"(["d"])", HlsUrl{"d", "", ""}},
      {R"({"playbackHlsUrl":null})", "invalid type: unit value, expected a string"},
      {R"(["a","b","c","d"])", "invalid length 4, expected fewer elements in array"},
  });
}

// The array form of PeerData must hold exactly six elements: one or none is too short, seven or
// more too many.
TEST(SignallingRecords, ArrayFormOfPeerData) {
  run<PeerData>({
      {R"(["p1"])", "invalid length 1, expected struct PeerData with 6 elements"},
      {R"(["p1",null,null,null,null,null])", peer("p1")},
      {R"(["p1",null,null,null,null,null,null])", "invalid length 7, expected fewer elements in array"},
      // Elements are converted in order before the length is judged.
      {R"([5])", "invalid type: integer `5`, expected a string"},
      {R"(["p1",null,null,null,null,null,"extra",1])", "invalid length 8, expected fewer elements in array"},
      {"[]", "invalid length 0, expected struct PeerData with 6 elements"},
  });
}

// Every record names itself the same way in its type and length errors, and
// reads its full array form.
TEST(SignallingRecords, RecordDescriptions) {
  // One row per record type, so a single loop can check every record's type and length errors.
  struct Row {
    std::string name;
    // A type-erased reader that runs the record's from_value and keeps only success or the error.
    util::json::Read<bool> (*read)(nlohmann::json);
    std::string full_array;  // every field, in declared order
    // Whether the array minus its last element still reads; only records that fill defaults for
    // missing elements set this.
    bool short_array;
  };
  // The template lambda takes the record type from a type_identity tag. The inner lambda captures
  // nothing, so unary + turns it into a plain function pointer that fits the Row field.
  auto wrap = []<class T>(std::type_identity<T>) {
    return +[](nlohmann::json v) -> util::json::Read<bool> {
      auto r = T::from_value(std::move(v));
      if (!r) return std::unexpected(r.error());
      return true;
    };
  };
  const std::vector<Row> rows = {
      {"PeerData", wrap(std::type_identity<PeerData>{}), R"(["p",null,null,null,null,null])", false},
      {"ConsumerData", wrap(std::type_identity<ConsumerData>{}), R"(["c","pr","video",null,"p",null])", false},
      {"DataConsumerData", wrap(std::type_identity<DataConsumerData>{}), R"(["d","dp",{},null,null,"p",null])",
       false},
      {"MediaStateData", wrap(std::type_identity<MediaStateData>{}), R"(["p","video",false])", false},
      {"ActiveSpeakerData", wrap(std::type_identity<ActiveSpeakerData>{}), R"([null,0.5])", false},
      {"TranscriptionTextData", wrap(std::type_identity<TranscriptionTextData>{}), R"(["t",null,null,5])", false},
      {"PubSubMessage", wrap(std::type_identity<PubSubMessage>{}), R"(["t","m",null,null,5,null])", true},
      {"HlsUrl", wrap(std::type_identity<HlsUrl>{}), R"(["a","b","c"])", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A string, null and boolean each fail as not a struct, with the value shown quoted, as "unit
    // value", or in backticks respectively.
    EXPECT_EQ(r.read(j("\"x\"")).error().message, "invalid type: string \"x\", expected struct " + r.name);
    EXPECT_EQ(r.read(j("null")).error().message, "invalid type: unit value, expected struct " + r.name);
    EXPECT_EQ(r.read(j("true")).error().message, "invalid type: boolean `true`, expected struct " + r.name);

    auto full = j(r.full_array);
    const std::size_t n = full.size();
    EXPECT_TRUE(r.read(full).has_value());
    auto shorter = full;
    // json::erase with an index removes the last element. For PeerData n is 6, so the expected
    // text is "invalid length 5, expected struct PeerData with 6 elements".
    shorter.erase(n - 1);
    const auto short_read = r.read(shorter);
    if (r.short_array) {
      EXPECT_TRUE(short_read.has_value());
    } else {
      EXPECT_EQ(short_read.error().message, "invalid length " + std::to_string(n - 1) + ", expected struct " + r.name +
                                                " with " + std::to_string(n) + " elements");
    }
    auto longer = full;
    // Every record refuses one extra null, including those that accept shorter arrays, giving the
    // "fewer elements" message with length n + 1.
    longer.push_back(nullptr);
    EXPECT_EQ(r.read(longer).error().message,
              "invalid length " + std::to_string(n + 1) + ", expected fewer elements in array");
  }
}

// In each case to_value writes allowed and sessionId, writing sessionId as null when absent. It
// omits switchingRoomId, peerId and decision when they are absent, and dump prints the keys
// sorted.
TEST(SignallingRecords, EntryResponseKeySets) {
  EXPECT_EQ(util::json::dump(EntryResponse{std::nullopt, false, std::nullopt, std::nullopt, std::nullopt}.to_value()),
            R"({"allowed":false,"sessionId":null})");
  EXPECT_EQ(util::json::dump(EntryResponse{"s1", true, "room2", "p9", "accepted"}.to_value()),
            R"({"allowed":true,"decision":"accepted","peerId":"p9","sessionId":"s1","switchingRoomId":"room2"})");
  EXPECT_EQ(util::json::dump(EntryResponse{"s1", true, std::nullopt, "p9", std::nullopt}.to_value()),
            R"({"allowed":true,"peerId":"p9","sessionId":"s1"})");
}

// from_value takes an optional JSON and gives an optional state. An object reads cam and share,
// ignoring other keys and treating null as unset. An array must hold exactly two elements. Any
// other value, a wrongly typed field or no value at all gives nullopt.
TEST(SignallingRecords, PinState) {
  using P = ParticipantPinState;
  const struct {
    std::optional<std::string> input;
    std::optional<P> want;
  } cases[] = {
      {R"({"cam":true})", P{true, std::nullopt}},
      {R"({"cam":true,"other":5})", P{true, std::nullopt}},
      {R"({"cam":false,"share":true})", P{false, true}},
      {R"({"cam":null,"share":null})", P{}},
      {"{}", P{}},
      {R"({"cam":"yes"})", std::nullopt},
      {R"({"share":1})", std::nullopt},
      {"[true,null]", P{true, std::nullopt}},
      {"[true]", std::nullopt},
      {"[true,false,true]", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {R"("cam")", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.value_or("(no value)"));
    std::optional<nlohmann::json> v;
    if (c.input) v = j(*c.input);
    EXPECT_EQ(P::from_value(std::move(v)), c.want);
  }
}

TEST(SignallingRecords, EncodingLayers) {
  // Entries are read in order, and the one with an empty rid and the one without a rid are
  // dropped. maxBitrate is divided by 1000 to give the third field, so 150000 becomes 150, and a
  // negative or fractional maxBitrate gives 0. The middle field is 0 in every result here.
  const auto layers = meeting::read_encoding_layers(j(R"([
      {"rid":"q","maxBitrate":150000},
      {"rid":"","maxBitrate":500000},
      {"maxBitrate":9},
      {"rid":"f","maxBitrate":-1},
      {"rid":"h","maxBitrate":1500.5}])")
                                                        .get_ref<const nlohmann::json::array_t&>());
  EXPECT_EQ(layers, (std::vector<EncodingSetting>{{"q", 0, 150}, {"f", 0, 0}, {"h", 0, 0}}));

  // The quotient keeps only its low 32 bits: 4294967296000 / 1000 is 2^32 and wraps to 0,
  // 4294967297000 gives 1, and 18446744073709551615 gives 18446744073709551, which is cut to
  // 1271310319. A string or missing maxBitrate gives 0. An entry whose rid is not a string, or
  // that is not an object, is dropped.
  const struct {
    std::string element;
    std::vector<EncodingSetting> want;
  } cases[] = {
      {R"({"rid":"a","maxBitrate":999})", {{"a", 0, 0}}},
      {R"({"rid":"a","maxBitrate":1000})", {{"a", 0, 1}}},
      {R"({"rid":"a","maxBitrate":4294967296000})", {{"a", 0, 0}}},
      {R"({"rid":"a","maxBitrate":4294967297000})", {{"a", 0, 1}}},
      {R"({"rid":"a","maxBitrate":18446744073709551615})", {{"a", 0, 1271310319u}}},
      {R"({"rid":"a","maxBitrate":"1000"})", {{"a", 0, 0}}},
      {R"({"rid":"a"})", {{"a", 0, 0}}},
      {R"({"rid":7,"maxBitrate":1000})", {}},
      {R"(["a",1000])", {}},
      {"null", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.element);
    // Each element is wrapped in a one-entry array so read_encoding_layers sees it alone.
    const nlohmann::json one[] = {j(c.element)};
    EXPECT_EQ(meeting::read_encoding_layers(one), c.want);
  }
}

// json_lenient_bool maps a boolean to itself. A string is true only for "true" in any letter case
// or "1", with no trimming. An integer is true when it is non-zero and within the signed 64-bit
// range, so 9223372036854775808 and 18446744073709551615 are false. Floats, even 1.0, and null,
// arrays and objects are false. Only a null pointer gives nullopt.
TEST(SignallingHelpers, LenientBool) {
  const struct {
    std::string input;
    bool want;
  } cases[] = {
      {"true", true},        {"false", false},     {R"("TRUE")", true},         {R"("True")", true},
      {R"("tRuE")", true},   {R"("1")", true},     {R"("1 ")", false},          {R"("true ")", false},
      {R"("yes")", false},   {R"("0")", false},    {R"("")", false},            {"2", true},
      {"-5", true},          {"0", false},         {"9223372036854775807", true}, {"9223372036854775808", false},
      {"18446744073709551615", false}, {"-9223372036854775808", true}, {"1.0", false}, {"0.0", false},
      {"1e3", false},        {"null", false},      {"[true]", false},           {R"({"a":true})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto v = j(c.input);
    EXPECT_EQ(json_lenient_bool(&v), std::optional<bool>(c.want));
  }
  EXPECT_EQ(json_lenient_bool(nullptr), std::nullopt);
}

TEST(SignallingHelpers, TextsAndCopies) {
  // With no text the fallback "{}" is returned; any given text, even "null", comes back unchanged.
  EXPECT_EQ(json_text_or_empty_object(std::nullopt), "{}");
  EXPECT_EQ(json_text_or_empty_object("null"), "null");
  const auto s = j(R"("abc")");
  // json_value_text serializes the value, so a string keeps its quotes (5 bytes for abc) and
  // object keys come out sorted without spaces. A null pointer gives nullopt.
  EXPECT_EQ(json_value_text(&s), std::optional<std::string>("\"abc\""));
  EXPECT_EQ(json_value_text(&s)->size(), 5u);
  const auto obj = j(R"({"b": [1, 2], "a": "x"})");
  EXPECT_EQ(json_value_text(&obj), std::optional<std::string>(R"({"a":"x","b":[1,2]})"));
  EXPECT_EQ(json_value_to_string(obj), R"({"a":"x","b":[1,2]})");
  EXPECT_EQ(json_value_text(nullptr), std::nullopt);

  // The clone is a separate copy: changing it leaves obj untouched.
  auto clone = json_value_clone(&obj);
  ASSERT_TRUE(clone.has_value());
  (*clone)["a"] = "changed";
  EXPECT_EQ(obj["a"], "x");
  EXPECT_EQ(json_value_clone(nullptr), std::nullopt);

  const std::string text = "sess";
  // optional_text has overloads for a string pointer and an optional string; a null pointer gives
  // nullopt.
  EXPECT_EQ(optional_text(&text), std::optional<std::string>("sess"));
  EXPECT_EQ(optional_text(static_cast<const std::string*>(nullptr)), std::nullopt);
  EXPECT_EQ(optional_text(std::optional<std::string>("x")), std::optional<std::string>("x"));
  EXPECT_EQ(json_string_value("a\"b"), nlohmann::json("a\"b"));

  const auto params = j(R"({"headerExtensions":[{"id":1}],"codecs":[]})");
  // find_header_extensions returns a pointer to the headerExtensions member of an object. It gives
  // nullptr when the key is absent or when the value is an array rather than an object.
  ASSERT_NE(sdk::find_header_extensions(params), nullptr);
  EXPECT_EQ(*sdk::find_header_extensions(params), j(R"([{"id":1}])"));
  EXPECT_EQ(sdk::find_header_extensions(j(R"({"codecs":[]})")), nullptr);
  EXPECT_EQ(sdk::find_header_extensions(j(R"([{"headerExtensions":[]}])")), nullptr);
}

}  // namespace
}  // namespace teleop::sdk
