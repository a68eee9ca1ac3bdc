/*
 * Checks how the RTP capability records read from JSON and write back to it. Each record reads
 * both as an object keyed by field name and as an array holding its fields in a fixed order.
 * Unknown keys are skipped, and a null field reads as absent. Errors are compared by their exact
 * text, including which fault is reported when an input has several. Writing emits every field in
 * sorted key order, with absent fields as null, and reading that text back gives an equal value.
 * The last test pins the exact default capabilities text and checks that each call returns a value
 * independent of the others.
 */
#include "sdk/signalling/rtp_capabilities.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/signalling/ortc.hpp"
#include "json_text.hpp"
#include "util/json_read.hpp"
#include "util/json_write.hpp"

namespace teleop::sdk {
namespace {

using test_json::j;

// Reads the text as `T` and gives the error text, or "" when it read.
template <class T>
std::string error_of(std::string_view text) {
  // The result converts to true on success; on failure the message comes from its error.
  const auto r = T::from_value(j(text));
  return r ? std::string() : r.error().message;
}

// Leaving out the parameter gives nullopt, which is what both a JSON null and a missing parameter
// read as.
RtcpFeedback fb(std::string type, std::optional<std::string> parameter = std::nullopt) {
  return RtcpFeedback{std::move(type), std::move(parameter)};
}

TEST(RtpCapabilityRecords, BothForms) {
  // Every form in the table must read as this value; the array form takes the six fields in the
  // order mimeType, clockRate, channels, preferredPayloadType, parameters, rtcpFeedback.
  RtpCodecCapability opus{"audio/opus", 48000, 2u, std::uint8_t{111}, RtpCodecParameters{{"minptime", 10}},
                          std::nullopt};
  // The second object has an unknown key "zzz" with nested content and no rtcpFeedback, yet must
  // equal the first: unknown keys are skipped and a missing optional reads the same as null.
  const struct {
    std::string object, array;
  } codec_forms[] = {
      {R"({"mimeType":"audio/opus","clockRate":48000,"channels":2,"preferredPayloadType":111,"parameters":{"minptime":10},"rtcpFeedback":null})",
       R"(["audio/opus",48000,2,111,{"minptime":10},null])"},
      {R"({"mimeType":"audio/opus","clockRate":48000,"channels":2,"preferredPayloadType":111,"parameters":{"minptime":10},"zzz":[1,{"a":null}]})",
       R"(["audio/opus",48000,2,111,{"minptime":10},null])"},
  };
  for (const auto& f : codec_forms) {
    EXPECT_EQ(*RtpCodecCapability::from_value(j(f.object)), opus) << f.object;
    EXPECT_EQ(*RtpCodecCapability::from_value(j(f.array)), opus) << f.array;
  }

  // In array form the order is kind, uri, preferredId, preferredEncrypt, direction.
  const RtpHeaderExtension mid{"video", "urn:ietf:params:rtp-hdrext:sdes:mid", std::uint16_t{1}, false, "sendrecv"};
  EXPECT_EQ(*RtpHeaderExtension::from_value(j(
                R"({"kind":"video","uri":"urn:ietf:params:rtp-hdrext:sdes:mid","preferredId":1,"preferredEncrypt":false,"direction":"sendrecv"})")),
            mid);
  EXPECT_EQ(*RtpHeaderExtension::from_value(j(R"(["video","urn:ietf:params:rtp-hdrext:sdes:mid",1,false,"sendrecv"])")),
            mid);
  EXPECT_EQ(*RtcpFeedback::from_value(j(R"(["nack","pli"])")), fb("nack", "pli"));
  // An object with a null parameter equals the one-argument helper, so null and nullopt match
  // here.
  EXPECT_EQ(*RtcpFeedback::from_value(j(R"({"type":"nack","parameter":null})")), fb("nack"));

  // In the nested array form the outer pair is codecs then headerExtensions. The one codec gives
  // nulls for channels, payload type and parameters, and its feedback entries are arrays too.
  const auto caps = RtpCapabilities::from_value(j(R"([[["video/VP8",90000,null,null,null,[["nack",null]]]],[]])"));
  ASSERT_TRUE(caps.has_value()) << caps.error().message;
  ASSERT_EQ(caps->codecs.size(), 1u);
  EXPECT_EQ(caps->codecs[0].rtcpFeedback, std::vector<RtcpFeedback>{fb("nack")});
  // Empty lists in object form equal a default-built value.
  EXPECT_EQ(*RtpCapabilities::from_value(j(R"({"codecs":[],"headerExtensions":[]})")), RtpCapabilities{});
}

TEST(RtpCapabilityRecords, Errors) {
  // A short array names the expected element count, while a long one only asks for fewer. A wrong
  // top-level type names the struct, but a wrong field type names only the expected shape.
  const struct {
    std::string input;
    std::string want;
  } caps[] = {
      {R"({"codecs":[]})", "missing field `headerExtensions`"},
      {"{}", "missing field `codecs`"},
      {R"({"codecs":null,"headerExtensions":[]})", "invalid type: unit value, expected a sequence"},
      {R"({"codecs":{},"headerExtensions":[]})", "invalid type: map, expected a sequence"},
      {"null", "invalid type: unit value, expected struct RtpCapabilities"},
      {R"("caps")", "invalid type: string \"caps\", expected struct RtpCapabilities"},
      {R"([[]])", "invalid length 1, expected struct RtpCapabilities with 2 elements"},
      {R"([[],[],[]])", "invalid length 3, expected fewer elements in array"},
      // Keys are met in byte order: of two bad values the alphabetically
      // first wins, and any bad value wins over a missing key.
      {R"({"headerExtensions":5,"codecs":5})", "invalid type: integer `5`, expected a sequence"},
      {R"({"headerExtensions":[{"uri":1}],"codecs":[{"mimeType":2}]})",
       "invalid type: integer `2`, expected a string"},
      {R"({"headerExtensions":[{"uri":1}]})", "invalid type: integer `1`, expected a string"},
      {R"({"codecs":[{"mimeType":"video/VP8","clockRate":90000}, 7],"headerExtensions":[]})",
       "invalid type: integer `7`, expected struct RtpCodecCapability"},
  };
  // The input is streamed on failure so the failing row can be seen.
  for (const auto& c : caps) EXPECT_EQ(error_of<RtpCapabilities>(c.input), c.want) << c.input;

  // Row two shows that a present clockRate still leaves mimeType reported missing. Row five
  // reports channels' -1 rather than the missing mimeType, since channels sorts first and a bad
  // value beats a missing key. 96.0 fails as u8 although it is integral, and 4294967296 is one
  // past the u32 maximum.
  const struct {
    std::string input;
    std::string want;
  } codecs[] = {
      {"{}", "missing field `mimeType`"},
      {R"({"clockRate":90000})", "missing field `mimeType`"},
      {R"({"mimeType":"video/VP8"})", "missing field `clockRate`"},
      // "clockRate" sorts before "mimeType": its error wins over the other bad value.
      {R"({"mimeType":5,"clockRate":"fast"})", "invalid type: string \"fast\", expected u32"},
      {R"({"channels":-1,"preferredPayloadType":256})", "invalid value: integer `-1`, expected u32"},
      {R"({"mimeType":"a/b","preferredPayloadType":256})", "invalid value: integer `256`, expected u8"},
      {R"({"mimeType":"a/b","clockRate":1,"preferredPayloadType":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"mimeType":"a/b","clockRate":1,"preferredPayloadType":96.0})",
       "invalid type: floating point `96.0`, expected u8"},
      {R"({"mimeType":"a/b","clockRate":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"mimeType":"a/b","clockRate":null})", "invalid type: unit value, expected u32"},
      {R"({"mimeType":"a/b","clockRate":1,"parameters":[]})", "invalid type: sequence, expected a map"},
      {R"({"mimeType":"a/b","clockRate":1,"rtcpFeedback":{}})", "invalid type: map, expected a sequence"},
      {R"({"mimeType":"a/b","clockRate":1,"rtcpFeedback":[5]})",
       "invalid type: integer `5`, expected struct RtcpFeedback"},
      {R"({"mimeType":"a/b","clockRate":1,"rtcpFeedback":[["nack"]]})",
       "invalid length 1, expected struct RtcpFeedback with 2 elements"},
      {R"({"mimeType":"a/b","clockRate":1,"rtcpFeedback":[{"parameter":"pli"}]})", "missing field `type`"},
      {R"(["audio/opus",48000,2,111,{"minptime":10}])",
       "invalid length 5, expected struct RtpCodecCapability with 6 elements"},
      {R"(["audio/opus",48000,2,111,{"minptime":10},null,null])",
       "invalid length 7, expected fewer elements in array"},
  };
  for (const auto& c : codecs) EXPECT_EQ(error_of<RtpCodecCapability>(c.input), c.want) << c.input;

  // Only uri is required. 65535 is the largest u16 that reads and 65536 the first that fails. The
  // string "true" is not taken as a boolean.
  const struct {
    std::string input;
    std::string want;
  } extensions[] = {
      {R"({"uri":"u","preferredId":65535})", ""},
      {R"({"uri":"u","preferredId":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"uri":"u","preferredId":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"uri":"u","preferredId":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"uri":"u","preferredEncrypt":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"uri":null})", "invalid type: unit value, expected a string"},
      {R"({"kind":"video"})", "missing field `uri`"},
      {R"(["video","u",1,false])", "invalid length 4, expected struct RtpHeaderExtension with 5 elements"},
  };
  for (const auto& c : extensions) EXPECT_EQ(error_of<RtpHeaderExtension>(c.input), c.want) << c.input;
}

TEST(RtpCapabilityRecords, WidthBoundariesAndAbsence) {
  // Builds a codec with clockRate at the u32 maximum 4294967295. The extra text must start with a
  // comma so the result stays valid JSON; "" gives just the two required fields.
  auto codec = [](std::string_view extra) {
    return RtpCodecCapability::from_value(j(std::string(R"({"mimeType":"a/b","clockRate":4294967295)") +
                                            std::string(extra) + "}"));
  };
  // The u8 payload type accepts both ends of its range, 0 and 255.
  EXPECT_EQ(codec(R"(,"preferredPayloadType":255)")->preferredPayloadType, std::uint8_t{255});
  EXPECT_EQ(codec(R"(,"preferredPayloadType":0)")->preferredPayloadType, std::uint8_t{0});
  EXPECT_EQ(codec(R"(,"channels":4294967295)")->channels, 4294967295u);
  EXPECT_EQ(codec("")->clockRate, 4294967295u);

  // Absent stays distinct from 0, from an empty map and from an empty list.
  const auto bare = codec(R"(,"channels":null,"rtcpFeedback":null)");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->channels, std::nullopt);
  EXPECT_EQ(bare->preferredPayloadType, std::nullopt);
  EXPECT_EQ(bare->parameters, std::nullopt);
  EXPECT_EQ(bare->rtcpFeedback, std::nullopt);
  // Zero and empty containers read as present values, so this record differs from bare even though
  // each field is zero or empty.
  const auto empty = codec(R"(,"channels":0,"preferredPayloadType":0,"parameters":{},"rtcpFeedback":[])");
  ASSERT_TRUE(empty.has_value());
  EXPECT_NE(*empty, *bare);
  EXPECT_EQ(empty->parameters, RtpCodecParameters{});
  EXPECT_EQ(empty->rtcpFeedback, std::vector<RtcpFeedback>{});

  // Parameters keep their JSON types.
  const auto as_int = codec(R"(,"parameters":{"packetization-mode":1})");
  const auto as_text = codec(R"(,"parameters":{"packetization-mode":"1"})");
  EXPECT_TRUE(as_int->parameters->at("packetization-mode").is_number_integer());
  EXPECT_TRUE(as_text->parameters->at("packetization-mode").is_string());
  // Integer 1 and string "1" compare unequal, so parameter values are not turned into text.
  EXPECT_NE(*as_int, *as_text);
}

TEST(RtpCapabilityRecords, WriteThenRead) {
  // The input mixes key order and adds keys the records don't hold: kind on the codec, x on the
  // feedback, mystery on the extension and extra at the top.
  const auto read = RtpCapabilities::from_value(j(R"({
    "codecs":[{"rtcpFeedback":[{"type":"nack","parameter":"pli","x":1}],"mimeType":"Video/H264","kind":"video",
               "clockRate":90000,"parameters":{"b":"1","a":1,"c":{"n":[true,null]}},"preferredPayloadType":107}],
    "headerExtensions":[{"uri":"u","preferredId":3,"mystery":[1]}],
    "extra":"gone"})"));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  // The expected text has keys sorted at every depth, including inside parameters. It drops the
  // unknown keys, keeps the case of Video/H264, and writes absent fields such as channels as null
  // instead of leaving them out.
  const std::string text = util::json::dump(read->to_value());
  EXPECT_EQ(text,
            R"({"codecs":[{"channels":null,"clockRate":90000,"mimeType":"Video/H264","parameters":{"a":1,"b":"1","c":{"n":[true,null]}},)"
            R"("preferredPayloadType":107,"rtcpFeedback":[{"parameter":"pli","type":"nack"}]}],)"
            R"("headerExtensions":[{"direction":null,"kind":null,"preferredEncrypt":null,"preferredId":3,"uri":"u"}]})");
  // Reading the written text back gives a value equal to the first read, so nothing the records
  // hold is lost in the round trip.
  const auto again = RtpCapabilities::from_value(j(text));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *read);

  // With every optional empty, all four optional fields still appear in the output, each as null.
  const RtpCodecCapability bare{"video/VP8", 90000, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(util::json::dump(bare.to_value()),
            R"({"channels":null,"clockRate":90000,"mimeType":"video/VP8","parameters":null,"preferredPayloadType":null,"rtcpFeedback":null})");
}

TEST(DefaultRtpCapabilities, ExactTextAndFreshValues) {
  // Both video codecs share this list. The entries keep their list order; only the keys inside
  // each entry are sorted, and an entry with no parameter writes it as null.
  const std::string video_fb =
      R"([{"parameter":null,"type":"goog-remb"},{"parameter":null,"type":"transport-cc"},{"parameter":"fir","type":"ccm"},{"parameter":null,"type":"nack"}])";
  // Three codecs (opus, VP8, H264) and two sdes:mid extensions, one per kind, both with preferred
  // id 1.
  const std::string want =
      R"({"codecs":[)"
      R"({"channels":2,"clockRate":48000,"mimeType":"audio/opus","parameters":{"minptime":10,"useinbandfec":1},"preferredPayloadType":111,"rtcpFeedback":[{"parameter":null,"type":"transport-cc"}]},)"
      R"({"channels":null,"clockRate":90000,"mimeType":"video/VP8","parameters":null,"preferredPayloadType":96,"rtcpFeedback":)" +
      video_fb +
      "},"
      R"({"channels":null,"clockRate":90000,"mimeType":"video/H264","parameters":{"level-asymmetry-allowed":1,"packetization-mode":1,"profile-level-id":"42e01f"},"preferredPayloadType":125,"rtcpFeedback":)" +
      video_fb +
      "}],"
      R"("headerExtensions":[)"
      R"({"direction":"sendrecv","kind":"audio","preferredEncrypt":false,"preferredId":1,"uri":"urn:ietf:params:rtp-hdrext:sdes:mid"},)"
      R"({"direction":"sendrecv","kind":"video","preferredEncrypt":false,"preferredId":1,"uri":"urn:ietf:params:rtp-hdrext:sdes:mid"}]})";
  EXPECT_EQ(util::json::dump(ortc::default_rtp_capabilities().to_value()), want);

  // Two calls must compare equal and then stay apart. Editing a's opus minptime through at and
  // dropping its last codec must not show up in b or in a later call.
  auto a = ortc::default_rtp_capabilities();
  const auto b = ortc::default_rtp_capabilities();
  EXPECT_EQ(a, b);
  a.codecs[0].parameters->at("minptime") = 99;
  a.codecs.pop_back();
  EXPECT_NE(a, b);
  EXPECT_EQ(ortc::default_rtp_capabilities(), b);
  // The text is checked again after the edits, so a change made through one returned value cannot
  // reach the output of a later call.
  EXPECT_EQ(util::json::dump(ortc::default_rtp_capabilities().to_value()), want);
}

}  // namespace
}  // namespace teleop::sdk
