/*
 * Tests the pure readers behind ApiClient: how an ApiError is displayed, how ids are checked and
 * percent-encoded, how an error body yields a code and text, how long text is excerpted, and how
 * answer bodies become room ids, recording refs and conversion lists. Each case feeds a string
 * straight in, with no server involved, and compares the exact value or error text produced.
 */
#include "api/readers.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "support/token_watch.hpp"
#include "util/json_read.hpp"

namespace teleop::api {
namespace {

using teleop::testing::seen;

// Parses a body that the case assumes is valid JSON, or empty.
Answer answer(std::string body) { return read_answer(std::move(body)).value(); }

std::string text_of(const ApiError& e) { return seen(e.message()); }

TEST(ApiError, DisplayTable) {
  struct Case {
    ApiError e;
    std::string_view shown;
  };
  // The hint is added for 401, and for 400 only with code 4001 or 4002. A code is shown only when
  // a status is present. Empty text leaves just the status and code before the hint.
  const Case cases[] = {
      {{"create room", 401, std::nullopt, "unauthorized"},
       "create room failed: HTTP 401 unauthorized -- the API token is invalid or expired"},
      {{"list conversions", std::nullopt, std::nullopt, "timed out"}, "list conversions failed: timed out"},
      {{"start conversion", 400, 4002, "bad token"},
       "start conversion failed: HTTP 400 (code 4002) bad token -- the API token is invalid or expired"},
      {{"create room", 400, 4001, ""}, "create room failed: HTTP 400 (code 4001) -- the API token is invalid or expired"},
      {{"create room", 400, 4003, "x"}, "create room failed: HTTP 400 (code 4003) x"},
      {{"create room", 400, std::nullopt, "x"}, "create room failed: HTTP 400 x"},
      {{"create room", 403, 4001, "x"}, "create room failed: HTTP 403 (code 4001) x"},
      {{"create room", 500, -7, ""}, "create room failed: HTTP 500 (code -7)"},
      // Without a status the code is not shown, nor the token hint.
      {{"authorize", std::nullopt, 4001, "no API token: pass one or set TARNWICK_TOKEN"},
       "authorize failed: no API token: pass one or set TARNWICK_TOKEN"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(c.e), c.shown);
}

TEST(CheckId, RefusesPathTricksAndEncodesEveryOtherByte) {
  struct Case {
    std::string_view id;
    std::string_view encoded;  // empty: refused
    std::string_view refusal = {};
  };
  // The id is trimmed first. Letters, digits, "-", "_" and "~" are kept, and every other byte,
  // dots included, becomes an upper-case %XX. Refusals quote the trimmed id with escapes: an id
  // made only of whitespace shows as "".
  const Case cases[] = {
      {"rec-1_~Z9", "rec-1_~Z9"},
      {"  r1\t", "r1"},
      {"a b", "a%20b"},
      {"v1.2", "v1%2E2"},
      {"...", "%2E%2E%2E"},
      {"\xC3\xA9", "%C3%A9"},
      {"a?b#c&d=e+f", "a%3Fb%23c%26d%3De%2Bf"},
      {"", "", "\"\" is not a usable id"},
      {" \xC2\xA0 ", "", "\"\" is not a usable id"},
      {".", "", "\".\" is not a usable id"},
      {" .. ", "", "\"..\" is not a usable id"},
      {"../etc", "", "\"../etc\" is not a usable id"},
      {"../../x", "", "\"../../x\" is not a usable id"},
      {"a/b", "", "\"a/b\" is not a usable id"},
      {"..\\x", "", "\"..\\\\x\" is not a usable id"},
      {"%2E%2E", "", "\"%2E%2E\" is not a usable id"},
      {"a\nb/", "", "\"a\\nb/\" is not a usable id"},
  };
  for (const auto& c : cases) {
    const auto r = check_id("start conversion", c.id);
    if (c.encoded.empty()) {
      ASSERT_FALSE(r.has_value()) << c.id;
      EXPECT_EQ(r.error(), (ApiError{"start conversion", std::nullopt, std::nullopt, std::string(c.refusal)}));
      EXPECT_EQ(text_of(r.error()), "start conversion failed: " + std::string(c.refusal));
    } else {
      EXPECT_EQ(r.value(), c.encoded) << c.id;
    }
  }
}

TEST(ErrorBody, CodeAndMessageRules) {
  constexpr auto kNone = std::optional<std::int64_t>{};
  struct Case {
    std::string_view body;
    std::optional<std::int64_t> code;
    std::string_view text;
  };
  // A code comes from an integer within i64 or from a string of digits with at most one leading
  // sign. Floats, including 4.0, and booleans give no code. The text is a string "message" (even
  // an empty one), else a string "error", else the whole body trimmed, without re-sorting.
  const Case cases[] = {
      {R"({"code":"4002","message":"bad token"})", 4002, "bad token"},
      {R"({"code":4001})", 4001, R"({"code":4001})"},
      {R"({"message":"unauthorized"})", kNone, "unauthorized"},
      {R"({"error":"no such room"})", kNone, "no such room"},
      {R"({"message":"m","error":"e"})", kNone, "m"},
      {R"({"message":"","error":"e"})", kNone, ""},
      // "message" is there but holds no text: the body itself.
      {R"( {"message":5,"error":"e"} )", kNone, R"({"message":5,"error":"e"})"},
      {R"({"error":null})", kNone, R"({"error":null})"},
      {R"({"code":"+12","message":"m"})", 12, "m"},
      {R"({"code":"-12","message":"m"})", -12, "m"},
      {R"({"code":"-","message":"m"})", kNone, "m"},
      {R"({"code":"+","message":"m"})", kNone, "m"},
      {R"({"code":"+-5","message":"m"})", kNone, "m"},
      {R"({"code":" 5","message":"m"})", kNone, "m"},
      {R"({"code":"5x","message":"m"})", kNone, "m"},
      {R"({"code":"","message":"m"})", kNone, "m"},
      {R"({"code":1.5,"message":"m"})", kNone, "m"},
      {R"({"code":4.0,"message":"m"})", kNone, "m"},
      {R"({"code":true,"message":"m"})", kNone, "m"},
      {R"({"code":9223372036854775807,"message":"m"})", std::numeric_limits<std::int64_t>::max(), "m"},
      {R"({"code":9223372036854775808,"message":"m"})", kNone, "m"},
      {R"({"code":-9223372036854775808,"message":"m"})", std::numeric_limits<std::int64_t>::min(), "m"},
      {R"({"code":"-9223372036854775808","message":"m"})", std::numeric_limits<std::int64_t>::min(), "m"},
      {R"({"code":"9223372036854775808","message":"m"})", kNone, "m"},
      {R"({"code":123456789012345678901234567890,"message":"m"})", kNone, "m"},
      {"  plain words \n", kNone, "plain words"},
      {R"(["message","x"])", kNone, R"(["message","x"])"},
      {"", kNone, ""},
  };
  for (const auto& c : cases) {
    const ErrorBody e = read_error_body(c.body);
    EXPECT_EQ(e.code, c.code) << c.body;
    EXPECT_EQ(e.text, c.text) << c.body;
  }
}

TEST(ErrorBody, ExcerptCutsAfter300CharactersNotBytes) {
  const std::string two_byte = "\xC3\xA9";  // é
  std::string exactly;
  for (int i = 0; i < 300; ++i) exactly += two_byte;
  // The limit counts characters. 300 two-byte characters pass whole, and one more character adds
  // "...". In the mixed case, 299 "a" plus one four-byte character reach 300, so the cut falls
  // there.
  EXPECT_EQ(excerpt("  " + exactly + "\n"), exactly);
  EXPECT_EQ(excerpt(exactly + "x"), exactly + "...");
  std::string mixed = std::string(299, 'a') + "\xF0\x9F\x98\x80" + "\xE4\xB8\xAD" + std::string(1000, 'b');
  EXPECT_EQ(excerpt(mixed), std::string(299, 'a') + "\xF0\x9F\x98\x80" + "...");
  EXPECT_EQ(read_error_body(mixed).text, excerpt(mixed));
}

TEST(Answers, RecordingTable) {
  struct Case {
    std::string_view body;
    std::optional<RecordingRef> ref;  // none: refused
    std::string_view why = {};
  };
  // Empty and null bodies give an empty ref, and a null field counts as absent. "id" is an alias
  // of recordingId, so having both is a duplicate. Top-level duplicates of known fields are
  // refused, while repeats of unknown or nested keys are ignored. Arrays take one or two strings.
  const Case cases[] = {
      {"", RecordingRef{}},
      {"null", RecordingRef{}},
      {R"({"recordingId":"r1","status":"starting","extra":[1]})", RecordingRef{"r1", "starting"}},
      {R"({"id":"r2"})", RecordingRef{"r2", std::nullopt}},
      {R"({"recordingId":null,"status":null})", RecordingRef{}},
      {R"({})", RecordingRef{}},
      {R"({"x":1,"x":2,"id":"r"})", RecordingRef{"r", std::nullopt}},
      {R"(["r3","done"])", RecordingRef{"r3", "done"}},
      {R"(["r3"])", RecordingRef{"r3", std::nullopt}},
      {R"([null,"done"])", RecordingRef{std::nullopt, "done"}},
      {R"({"recordingId":"a","id":"b"})", std::nullopt, "duplicate field `recordingId`"},
      {R"({"id":"a","id":"b"})", std::nullopt, "duplicate field `recordingId`"},
      {R"({"status":"a","nested":{"status":1},"status":"b"})", std::nullopt, "duplicate field `status`"},
      {R"({"id":"a","nested":{"id":1,"id":2}})", RecordingRef{"a", std::nullopt}},
      {R"({"recordingId":7})", std::nullopt, "invalid type: integer `7`, expected a string"},
      {R"({"status":{}})", std::nullopt, "invalid type: map, expected a string"},
      {R"(["r",1])", std::nullopt, "invalid type: integer `1`, expected a string"},
      {R"(["r","s","t"])", std::nullopt, "invalid length 3, expected struct RecordingRef with 2 elements"},
      {"5", std::nullopt, "invalid type: integer `5`, expected struct RecordingRef"},
      {R"("r")", std::nullopt, "invalid type: string \"r\", expected struct RecordingRef"},
  };
  for (const auto& c : cases) {
    const auto r = read_recording("stop cloud recording", answer(std::string(c.body)));
    if (c.ref) {
      EXPECT_EQ(r.value(), *c.ref) << c.body;
    } else {
      ASSERT_FALSE(r.has_value()) << c.body;
      EXPECT_EQ(r.error(), (ApiError{"stop cloud recording", std::nullopt, std::nullopt,
                                     "unreadable response: " + std::string(c.why)}))
          << c.body;
    }
  }
}

TEST(Answers, RoomIdAndConversions) {
  // A blank or non-string roomId falls back to "id", and both values are trimmed. The failure text
  // dumps the body compact and sorted, so 1.50 shows as 1.5, and an empty body shows as null.
  EXPECT_EQ(read_room_id(answer(R"({"roomId":"  ","id":"r1"})")).value(), "r1");
  EXPECT_EQ(read_room_id(answer(R"({"roomId":" r2 ","id":"r1"})")).value(), "r2");
  EXPECT_EQ(read_room_id(answer(R"({"roomId":5,"id":" r3"})")).value(), "r3");
  const auto none = read_room_id(answer(R"({"id":5, "b":[1.50]})"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(text_of(none.error()), R"(create room failed: no roomId in response: {"b":[1.5],"id":5})");
  EXPECT_EQ(text_of(read_room_id(answer("")).error()), "create room failed: no roomId in response: null");

  // List elements may be any JSON. Object members come back in sorted order.
  EXPECT_EQ(read_conversions(answer(R"({"conversions":[{"b":1,"a":2},"x"]})")).value(),
            (std::vector<nlohmann::json>{nlohmann::json{{"a", 2}, {"b", 1}}, "x"}));
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"{}", "missing field `conversions`"},
      {R"({"conversions":{}})", "invalid type: map, expected a sequence"},
      {R"({"conversions":null})", "invalid type: null, expected a sequence"},
      {"null", "invalid type: null, expected struct ConversionList"},
  };
  for (const auto& [body, why] : refused) {
    const auto r = read_conversions(answer(std::string(body)));
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_EQ(r.error(), (ApiError{"list conversions", std::nullopt, std::nullopt,
                                   "unreadable response: " + std::string(why)}));
  }
}

TEST(Answers, EmptyOrWhiteBodyIsNullAndBadJsonKeepsTheReadersWords) {
  // Whitespace-only bodies read as null, like empty ones. A parse failure carries exactly the JSON
  // reader's own message.
  EXPECT_TRUE(read_answer("").value().value.is_null());
  EXPECT_TRUE(read_answer(" \r\n\t").value().value.is_null());
  const auto bad = read_answer("{\"a\":");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), util::json::parse_or_error("{\"a\":").error().message);
}

}  // namespace
}  // namespace teleop::api
