/*
 * Tests ApiClient against a scripted local HTTP server, covering what it sends and how it turns
 * each answer or failure into a value or an ApiError. Each call is reduced by outcome to a single
 * comparable string, so table-driven cases can name a call, a server script, the expected text and
 * the number of requests the server must have seen. Across all cases, the token may appear only in
 * the Authorization header. Further tests check retries, redirects, the whole-call time limit,
 * body size limits, and how the token and base URL are chosen and validated.
 */
#include "api/api_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "support/env_guard.hpp"
#include "support/rest_server.hpp"
#include "support/token_watch.hpp"
#include "util/json_read.hpp"
#include "util/json_write.hpp"

namespace teleop::api {
namespace {

using namespace std::chrono_literals;
using teleop::testing::EnvGuard;
using teleop::testing::kToken;
using teleop::testing::RecordedRequest;
using teleop::testing::RestServer;
using teleop::testing::seen;
using teleop::testing::Step;

using Clock = std::chrono::steady_clock;

// What a call gave, as one comparable text: "ok <value>" or the error's
// display, with its status and code spelled out.
template <class T>
std::string outcome(const Result<T>& r, const std::function<std::string(const T&)>& show) {
  // A success gives "ok " plus the shown value. An error gives its message, with " [status]" and "
  // [code]" appended when those fields are set. For example, a 401 with no code ends in "
  // [status]".
  if (r) return "ok " + show(*r);
  const ApiError& e = r.error();
  return seen(e.message()) + (e.status ? " [status]" : "") + (e.code ? " [code]" : "");
}

std::string show_text(const std::string& s) { return s; }
// Absent fields print as "-". So RecordingRef{"c2", "stopped"} shows as "c2/stopped", and an empty
// ref shows as "-/-".
std::string show_ref(const RecordingRef& r) { return r.id.value_or("-") + "/" + r.status.value_or("-"); }
std::string show_json(const nlohmann::json& v) { return util::json::dump(v); }
std::string show_list(const std::vector<nlohmann::json>& v) { return util::json::dump(nlohmann::json(v)); }

using Call = std::function<std::string(ApiClient&)>;
// Each of these fixes the call's arguments, so a case only picks which endpoint it exercises.
const Call kCreateRoom = [](ApiClient& c) { return outcome<std::string>(c.create_room(), show_text); };
const Call kStartRecording = [](ApiClient& c) {
  return outcome<RecordingRef>(c.start_cloud_recording("room-1", std::nullopt), show_ref);
};
const Call kEndRecording = [](ApiClient& c) { return outcome<RecordingRef>(c.end_cloud_recording("room-1"), show_ref); };
const Call kStartConversion = [](ApiClient& c) {
  return outcome<nlohmann::json>(c.start_conversion("rec-1", nlohmann::json{{"format", {"lerobot"}}}), show_json);
};
const Call kListConversions = [](ApiClient& c) {
  return outcome<std::vector<nlohmann::json>>(c.list_conversions("rec-1"), show_list);
};

class RestClient : public teleop::testing::ScriptedServerTest {
 protected:
  // The default 5 s limit is well above what any non-stalling script needs.
  ApiClient client(double timeout_s = 5.0) { return ApiClient::create(kToken, server_->base(), timeout_s).value(); }
};

struct ScriptCase {
  std::string_view name;
  std::vector<Step> script;
  Call call;
  // For example, "x: unreadable body: Transferred*" matches any text that starts with everything
  // before the star.
  std::string expected;  // a final "*" matches any rest
  // Most calls make one request. Cases that expect a retry set this to 2.
  std::size_t requests = 1;
};

// Each case gets its own server and client, so a leftover script step or request cannot leak into
// the next case.
void run_cases(const std::vector<ScriptCase>& cases) {
  for (const auto& c : cases) {
    RestServer server(c.script);
    auto client = ApiClient::create(kToken, server.base(), 5.0).value();
    const std::string got = c.call(client);
    if (c.expected.ends_with('*')) {
      EXPECT_TRUE(got.starts_with(c.expected.substr(0, c.expected.size() - 1))) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
    // The server is stopped before its requests are read, so the count includes every connection
    // the call made.
    server.stop();
    const auto seen_requests = server.requests();
    EXPECT_EQ(seen_requests.size(), c.requests) << c.name;
    teleop::testing::expect_token_only_in_authorization(seen_requests);
  }
}

TEST_F(RestClient, RequestsCarryTheRawTokenAndCompactSortedBodies) {
  // One answer per call, in call order. finish() must then report exactly these six requests.
  serve({Step::json(200, R"({"roomId":"r-1"})"), Step::json(200, R"({"recordingId":"c1"})"),
         Step::json(200, R"({"recordingId":"c1"})"), Step::json(200, R"({"recordingId":"c1","status":"stopped"})"),
         Step::json(200, R"({"id":"v1"})"), Step::json(200, R"({"conversions":[]})")});
  auto c = client();
  EXPECT_EQ(c.create_room().value(), "r-1");
  const nlohmann::json dataset = nlohmann::json::parse(R"({"z":1,"format":["lerobot"],"fps":30.0})");
  EXPECT_EQ(c.start_cloud_recording("room 1", dataset).value(), (RecordingRef{"c1", std::nullopt}));
  EXPECT_EQ(c.start_cloud_recording(" room 1 ", std::nullopt).value(), (RecordingRef{"c1", std::nullopt}));
  EXPECT_EQ(c.end_cloud_recording("room 1").value(), (RecordingRef{"c1", "stopped"}));
  EXPECT_EQ(c.start_conversion(" rec 1.v2 ", dataset).value(), (nlohmann::json{{"id", "v1"}}));
  EXPECT_TRUE(c.list_conversions("rec 1.v2").value().empty());

  const auto r = finish();
  ASSERT_EQ(r.size(), 6u);
  struct Expect {
    std::string_view method, target, body;
  };
  // Body keys come out sorted and compact ("z" moves after "fps"). Ids in a path are trimmed and
  // percent-encoded, dots included: " rec 1.v2 " becomes rec%201%2Ev2. Room ids in a body are left
  // untouched.
  const Expect expected[] = {
      {"POST", "/v2/rooms", "{}"},
      {"POST", "/ai/v1/teleop-recordings/start", R"({"dataset":{"format":["lerobot"],"fps":30.0,"z":1},"roomId":"room 1"})"},
      // The room id is sent exactly as given.
      {"POST", "/ai/v1/teleop-recordings/start", R"({"roomId":" room 1 "})"},
      {"POST", "/ai/v1/teleop-recordings/end", R"({"roomId":"room 1"})"},
      {"POST", "/ai/v1/teleop-recordings/rec%201%2Ev2/convert", R"({"dataset":{"format":["lerobot"],"fps":30.0,"z":1}})"},
      {"GET", "/ai/v1/teleop-recordings/rec%201%2Ev2/conversions", ""},
  };
  for (std::size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(r[i].method, expected[i].method) << i;
    EXPECT_EQ(r[i].target, expected[i].target) << i;
    EXPECT_EQ(r[i].body, expected[i].body) << i;
    EXPECT_EQ(r[i].count("Authorization"), 1u) << i;
    EXPECT_EQ(r[i].header("Authorization"), std::string(kToken)) << i;
    EXPECT_EQ(r[i].count("Expect"), 0u) << i;
    // A GET carries no body, so it must not claim a JSON content type.
    if (r[i].method == "POST") {
      EXPECT_EQ(r[i].header("Content-Type"), "application/json") << i;
    } else {
      EXPECT_EQ(r[i].count("Content-Type"), 0u) << i;
    }
  }
}

TEST_F(RestClient, SuccessfulAnswersInEveryShape) {
  const std::string not_utf8 = "{\"roomId\":\"r\xFF\"}";
  // Room id: roomId wins, and a blank roomId falls back to the trimmed "id". Recording: an object,
  // a two-element array, null, 204 or a whitespace-only body are all accepted. "id" counts as
  // recordingId, so repeating it is a duplicate. Malformed or non-UTF-8 bodies keep the HTTP
  // status, even on a 400.
  run_cases({
      {"roomId", {Step::json(200, R"({"roomId":"r1","id":"x"})")}, kCreateRoom, "ok r1"},
      {"id fallback", {Step::json(200, R"({"id":" r2 "})")}, kCreateRoom, "ok r2"},
      {"blank roomId beside id", {Step::json(200, R"({"roomId":"   ","id":"r1"})")}, kCreateRoom, "ok r1"},
      {"no room id", {Step::json(200, R"({"room":"r1"})")}, kCreateRoom,
       R"(create room failed: no roomId in response: {"room":"r1"})"},
      {"recording object", {Step::json(200, R"({"recordingId":"c1","status":"starting"})")}, kStartRecording,
       "ok c1/starting"},
      {"recording array", {Step::json(200, R"(["c2","stopped"])")}, kEndRecording, "ok c2/stopped"},
      {"recording null", {Step::json(200, "null")}, kEndRecording, "ok -/-"},
      {"204 empty", {Step::answer(204, "")}, kEndRecording, "ok -/-"},
      {"200 white space", {Step::json(200, " \r\n ")}, kStartRecording, "ok -/-"},
      {"recording repeated key", {Step::json(200, R"({"id":"a","id":"b"})")}, kStartRecording,
       "start cloud recording failed: unreadable response: duplicate field `recordingId`"},
      {"conversion", {Step::json(200, R"({"state":"queued","id":"v1"})")}, kStartConversion,
       R"(ok {"id":"v1","state":"queued"})"},
      {"conversions", {Step::json(200, R"({"conversions":[{"b":2,"a":1}]})")}, kListConversions,
       R"(ok [{"a":1,"b":2}])"},
      {"conversions missing", {Step::json(200, R"({"items":[]})")}, kListConversions,
       "list conversions failed: unreadable response: missing field `conversions`"},
      {"malformed", {Step::json(200, R"({"roomId":)")}, kCreateRoom,
       "create room failed: HTTP 200 malformed JSON: " + util::json::parse_or_error(R"({"roomId":)").error().message +
           " [status]"},
      {"not UTF-8", {Step::json(200, not_utf8)}, kCreateRoom, "create room failed: HTTP 200 body was not UTF-8 [status]"},
      {"error not UTF-8", {Step::json(400, "{\"message\":\"\xC3\"}")}, kCreateRoom,
       "create room failed: HTTP 400 body was not UTF-8 [status]"},
  });
}

TEST_F(RestClient, RedirectsAreReportedNotFollowed) {
  // A 3xx is never followed, and a GET is not retried after one. The Location value is shown raw,
  // or "no Location" when it is missing or not printable ASCII. The last case declares 50 body
  // bytes but sends 3, and the redirect is still reported.
  run_cases({
      {"https location", {Step::answer(302, "moved", {{"Location", "https://elsewhere.example/v2/rooms"}})}, kCreateRoom,
       "create room failed: HTTP 302 redirect to https://elsewhere.example/v2/rooms not followed [status]"},
      {"relative location, raw", {Step::answer(302, "", {{"Location", "../other?a=1"}})}, kCreateRoom,
       "create room failed: HTTP 302 redirect to ../other?a=1 not followed [status]"},
      {"no location", {Step::answer(302, "")}, kCreateRoom,
       "create room failed: HTTP 302 redirect to no Location not followed [status]"},
      {"location outside printable ASCII", {Step::answer(301, "", {{"Location", "https://h/\xC3\xA9"}})}, kCreateRoom,
       "create room failed: HTTP 301 redirect to no Location not followed [status]"},
      {"GET is not retried either", {Step::answer(302, "", {{"Location", "/x"}}), Step::json(200, "{}")},
       kListConversions, "list conversions failed: HTTP 302 redirect to /x not followed [status]"},
      {"a body cut short does not hide the redirect",
       {Step::raw("HTTP/1.1 302 Found\r\nLocation: /y\r\nContent-Length: 50\r\n\r\nabc")}, kCreateRoom,
       "create room failed: HTTP 302 redirect to /y not followed [status]"},
  });
}

TEST_F(RestClient, ErrorAnswersCarryStatusCodeAndTheServicesWords) {
  std::string long_text;
  // Each pass adds two characters, so 150 passes give the first 300 characters. After trimming,
  // the 400-character text is cut to that length and followed by "...".
  for (int i = 0; i < 200; ++i) long_text += "n\xC3\xB6";  // 400 characters, 600 bytes
  std::string cut;
  for (int i = 0; i < 150; ++i) cut += "n\xC3\xB6";
  // The token hint appears only for 401, and for 400 when the code is 4001 or 4002. A code is read
  // from an integer or a signed digit string that fits in i64. A lone sign, a float or an
  // out-of-range value leave the code out.
  run_cases({
      {"400 text code", {Step::json(400, R"({"code":"4002","message":"bad token"})")}, kCreateRoom,
       "create room failed: HTTP 400 (code 4002) bad token -- the API token is invalid or expired [status] [code]"},
      {"400 numeric code only", {Step::json(400, R"({"code":4001})")}, kStartRecording,
       R"(start cloud recording failed: HTTP 400 (code 4001) {"code":4001} -- the API token is invalid or expired [status] [code])"},
      {"401", {Step::json(401, R"({"message":"unauthorized"})")}, kCreateRoom,
       "create room failed: HTTP 401 unauthorized -- the API token is invalid or expired [status]"},
      {"422 error", {Step::json(422, "{\"error\":\"dataset format \xE2\x80\x9Cx\xE2\x80\x9D unknown\"}")}, kStartConversion,
       "start conversion failed: HTTP 422 dataset format \xE2\x80\x9Cx\xE2\x80\x9D unknown [status]"},
      {"404 long plain text", {Step::answer(404, "\n  " + long_text + "  \n")}, kEndRecording,
       "stop cloud recording failed: HTTP 404 " + cut + "... [status]"},
      {"code +12", {Step::json(409, R"({"code":"+12","message":"busy"})")}, kCreateRoom,
       "create room failed: HTTP 409 (code 12) busy [status] [code]"},
      {"code lone sign", {Step::json(409, R"({"code":"-","message":"busy"})")}, kCreateRoom,
       "create room failed: HTTP 409 busy [status]"},
      {"code float", {Step::json(409, R"({"code":1.5,"message":"busy"})")}, kCreateRoom,
       "create room failed: HTTP 409 busy [status]"},
      {"code beyond i64", {Step::json(409, R"({"code":"9223372036854775808","message":"busy"})")}, kCreateRoom,
       "create room failed: HTTP 409 busy [status]"},
  });
}

TEST_F(RestClient, OnlyAGetIsRetriedAndOnlyOnceOnAServerFailure) {
  // Only a GET is retried, once, after a 5xx, a closed connection or a dropped body. A 404 is
  // final, and a 500 on a POST is final. The fourth field is the request count the server must
  // have seen.
  run_cases({
      {"GET 500 then 200", {Step::json(500, R"({"message":"later"})"), Step::json(200, R"({"conversions":[1]})")},
       kListConversions, "ok [1]", 2},
      {"GET 500 twice", {Step::json(500, "oops"), Step::json(503, "still")}, kListConversions,
       "list conversions failed: HTTP 503 still [status]", 2},
      {"GET 404 is final", {Step::json(404, "gone"), Step::json(200, R"({"conversions":[]})")}, kListConversions,
       "list conversions failed: HTTP 404 gone [status]", 1},
      {"POST 500", {Step::json(500, "oops"), Step::json(200, R"({"roomId":"r"})")}, kCreateRoom,
       "create room failed: HTTP 500 oops [status]", 1},
      {"GET closed without answer, then answered", {Step::close(), Step::json(200, R"({"conversions":[2]})")},
       kListConversions, "ok [2]", 2},
      {"GET mid-body drop twice", {Step::drop_mid_body(200, R"({"conversions":[]})", 5),
                                    Step::drop_mid_body(200, R"({"conversions":[]})", 5)},
       kListConversions, "list conversions failed: unreadable body: Transferred a partial file*", 2},
  });
}

TEST_F(RestClient, FailuresWithoutAStatus) {
  struct Case {
    std::string_view name;
    Step step;
    Call call;
    std::string_view prefix;
  };
  const Case cases[] = {
      {"closed without answer", Step::close(), kCreateRoom, "create room failed: "},
      {"not HTTP", Step::not_http(), kStartRecording, "start cloud recording failed: "},
      {"drop mid-body", Step::drop_mid_body(200, R"({"roomId":"r-123456789"})", 7), kCreateRoom,
       "create room failed: unreadable body: "},
      {"drop mid error body", Step::drop_mid_body(500, "internal trouble", 3), kEndRecording,
       "stop cloud recording failed: unreadable body: "},
  };
  // A failure below HTTP has no status, so the text never ends in "]". Something must follow the
  // operation prefix, and the server sees one request because every call here is a POST.
  for (const auto& c : cases) {
    RestServer server({c.step});
    auto client = ApiClient::create(kToken, server.base(), 5.0).value();
    const std::string got = c.call(client);
    EXPECT_TRUE(got.starts_with(c.prefix)) << c.name << ": " << got;
    EXPECT_FALSE(got.ends_with("]")) << c.name << ": " << got;  // no status, no code
    EXPECT_GT(got.size(), c.prefix.size()) << c.name;
    server.stop();
    EXPECT_EQ(server.requests().size(), 1u) << c.name;
  }
}

TEST_F(RestClient, HttpsAgainstAPlainPortFailsInTheHandshake) {
  serve({Step::json(200, R"({"roomId":"r"})")});
  std::string base = server_->base();
  // Replacing the first four characters turns "http" into "https", so the client tries TLS against
  // a plain port. The server records no request, and the error has no status.
  base.replace(0, 4, "https");
  auto c = ApiClient::create(kToken, base, 5.0).value();
  const auto r = c.create_room();
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().status.has_value());
  EXPECT_TRUE(seen(r.error().message()).starts_with("create room failed: ")) << r.error().message();
  EXPECT_TRUE(finish().empty());
}

TEST_F(RestClient, TimeLimitCoversTheWholeCallRetryIncluded) {
  struct Case {
    std::string_view name;
    std::vector<Step> script;
    Call call;
    std::size_t min_requests, max_requests;
  };
  // The 0.4 s limit covers the whole call. A stalled first try leaves room for at most one retry.
  // After an immediate close, the retry always happens and then stalls.
  const Case cases[] = {
      {"POST stalled", {Step::stall(3000)}, kCreateRoom, 1, 1},
      {"GET stalled", {Step::stall(3000), Step::stall(3000)}, kListConversions, 1, 2},
      {"GET closed, then stalled", {Step::close(), Step::stall(3000)}, kListConversions, 2, 2},
  };
  for (const auto& c : cases) {
    RestServer server(c.script);
    auto client = ApiClient::create(kToken, server.base(), 0.4).value();
    const auto start = Clock::now();
    const std::string got = c.call(client);
    const auto took = Clock::now() - start;
    EXPECT_TRUE(got.ends_with("failed: timed out")) << c.name << ": " << got;
    // The lower bound shows the full limit was waited out, and the upper bound that the 3 s stall
    // was never awaited.
    EXPECT_GE(took, 350ms) << c.name;
    EXPECT_LT(took, 2800ms) << c.name;  // the server stalls for 3 s
    server.stop();
    EXPECT_GE(server.requests().size(), c.min_requests) << c.name;
    EXPECT_LE(server.requests().size(), c.max_requests) << c.name;
  }
}

TEST_F(RestClient, TimeLimitTable) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Zero, negative and non-finite values give the 15 s default. Anything above 600 s is capped at
  // 600 s. Other values convert directly, so 0.001 gives 1 ms.
  const std::pair<double, std::chrono::nanoseconds> cases[] = {
      {0.0, 15s}, {-1.0, 15s}, {kInf, 15s}, {-kInf, 15s}, {std::nan(""), 15s},
      {1e6, 600s}, {600.0, 600s}, {2.5, 2500ms}, {0.001, 1ms},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(effective_timeout(in), out) << in;
    EXPECT_EQ(ApiClient::create(kToken, "", in).value().timeout(), out) << in;
  }
}

TEST_F(RestClient, TokenFromArgumentElseEnvironment) {
  {
    // A blank argument falls back to the environment variable, and a blank value there also counts
    // as no token.
    EnvGuard env("TARNWICK_TOKEN", "   ");
    const auto r = ApiClient::create(" \t", "", 1.0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (ApiError{"authorize", std::nullopt, std::nullopt, "no API token: pass one or set TARNWICK_TOKEN"}));
    EXPECT_EQ(seen(r.error().message()), "authorize failed: no API token: pass one or set TARNWICK_TOKEN");
  }
  {
    EnvGuard env("TARNWICK_TOKEN", nullptr);
    EXPECT_EQ(ApiClient::create("", "", 1.0).error().op, "authorize");
  }
  {
    // Bytes that cannot be read as text are treated as if the variable were unset.
    EnvGuard env("TARNWICK_TOKEN", "\xFF\xFE");  // not readable as text: absent
    EXPECT_EQ(ApiClient::create("", "", 1.0).error().op, "authorize");
  }
  serve({Step::json(200, R"({"roomId":"a"})"), Step::json(200, R"({"roomId":"b"})")});
  {
    const std::string padded = "  " + std::string(kToken) + "\n";
    EnvGuard env("TARNWICK_TOKEN", padded.c_str());
    // A blank argument takes the token from the environment, trimmed. The next call passes the
    // token padded and gets it trimmed as well. Both requests carry exactly kToken.
    EXPECT_EQ(ApiClient::create(" ", server_->base(), 5.0).value().create_room().value(), "a");
  }
  EXPECT_EQ(ApiClient::create(std::string(" ") + std::string(kToken) + " ", server_->base(), 5.0)
                .value()
                .create_room()
                .value(),
            "b");
  const auto r = finish();
  ASSERT_EQ(r.size(), 2u);
  for (const auto& q : r) EXPECT_EQ(q.header("Authorization"), std::string(kToken));
}

TEST_F(RestClient, BaseFromArgumentElseEnvironmentElseDeployment) {
  serve({Step::json(200, R"({"roomId":"a"})"), Step::json(200, R"({"roomId":"b"})")});
  const std::string port = std::to_string(server_->port());
  // The base is trimmed, trailing slashes are removed and the scheme is lower-cased. A path prefix
  // is kept.
  EXPECT_EQ(ApiClient::create(kToken, "  http://127.0.0.1:" + port + "///", 1.0).value().base(),
            "http://127.0.0.1:" + port);
  EXPECT_EQ(ApiClient::create(kToken, "HTTP://127.0.0.1:" + port + "/prefix/", 1.0).value().base(),
            "http://127.0.0.1:" + port + "/prefix");
  {
    EnvGuard env("TARNWICK_API_BASE", ("  http://127.0.0.1:" + port + "/ ").c_str());
    auto c = ApiClient::create(kToken, " ", 5.0).value();
    EXPECT_EQ(c.base(), "http://127.0.0.1:" + port);
    EXPECT_EQ(c.create_room().value(), "a");
  }
  {
    // A base with only a scheme is not used as given. The client ends up with a longer https base.
    EnvGuard env("TARNWICK_API_BASE", "https://");
    EXPECT_TRUE(ApiClient::create(kToken, "", 1.0).value().base().starts_with("https://"));
    EXPECT_GT(ApiClient::create(kToken, "", 1.0).value().base().size(), 8u);
  }
  {
    EnvGuard env("TARNWICK_API_BASE", "http://ignored");
    EXPECT_EQ(ApiClient::create(kToken, "h.example", 1.0).value().base(), "https://h.example");
  }
  // A prefix path is kept: paths are appended to it.
  serve({Step::json(200, R"({"roomId":"p"})")});
  EXPECT_EQ(ApiClient::create(kToken, server_->base() + "/prefix/", 5.0).value().create_room().value(), "p");
  const auto r = finish();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].target, "/prefix/v2/rooms");
}

// A base that names another scheme, or holds a control character, is an
// error of the client's construction, whether it came as the argument or
// from the environment; it never turns into a request to an https origin.
TEST_F(RestClient, ABaseWithAnotherSchemeOrAControlCharacterIsRefused) {
  const auto arg = ApiClient::create(kToken, "ftp://h.example", 1.0);
  ASSERT_FALSE(arg.has_value()) << arg->base();
  EXPECT_EQ(arg.error(), (ApiError{"build the HTTP client", std::nullopt, std::nullopt,
                                   R"(base URL "ftp://h.example" has the scheme "ftp": only http, https, ws and wss are served)"}));
  EXPECT_EQ(seen(arg.error().message()),
            R"(build the HTTP client failed: base URL "ftp://h.example" has the scheme "ftp": only http, https, ws and wss are served)");
  {
    EnvGuard env("TARNWICK_API_BASE", "file:///etc/passwd");
    const auto r = ApiClient::create(kToken, "", 1.0);
    ASSERT_FALSE(r.has_value()) << r->base();
    EXPECT_EQ(r.error().op, "build the HTTP client");
    EXPECT_NE(r.error().message().find(R"("file:///etc/passwd")"), std::string::npos) << r.error().message();
  }
  const auto control = ApiClient::create(kToken, "/\v/\v", 1.0);
  ASSERT_FALSE(control.has_value()) << control->base();
  EXPECT_EQ(control.error().text, R"(base URL "/\u{b}/" holds a control character)");
}

TEST_F(RestClient, ATokenThatCouldInjectAHeaderNeverReachesTheWire) {
  serve({Step::json(200, R"({"roomId":"r"})"), Step::json(200, R"({"roomId":"r"})")});
  // CR, LF, DEL, NUL and other control characters in the token make every call fail before
  // sending, with no status. A tab is allowed. Only the tab request reaches the server.
  const std::string tokens[] = {std::string(kToken) + "\r\nX-Injected: 1", std::string(kToken) + "\nX: y",
                                std::string(kToken) + "\x7f", std::string(kToken) + std::string(1, '\0') + "z",
                                std::string(kToken) + "\x01"};
  for (const auto& token : tokens) {
    auto c = ApiClient::create(token, server_->base(), 5.0).value();
    for (const auto& got : {kCreateRoom(c), kListConversions(c)}) {
      EXPECT_NE(got.find("Authorization header"), std::string::npos) << got;
      EXPECT_EQ(got.find("[status]"), std::string::npos) << got;
    }
  }
  // A tab is allowed inside a header value.
  EXPECT_EQ(ApiClient::create(std::string(kToken) + "\tx", server_->base(), 5.0).value().create_room().value(), "r");
  const auto r = finish();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].header("Authorization"), std::string(kToken) + "\tx");
  EXPECT_EQ(r[0].count("X-Injected"), 0u);
}

TEST_F(RestClient, ABodyIsReadUpTo16MiB) {
  // The quoted string is exactly kMaxBodyBytes long, so it fits. The all-space body is one byte
  // over the limit.
  const std::string fits = "\"" + std::string(kMaxBodyBytes - 2, 'a') + "\"";
  const std::string too_big(kMaxBodyBytes + 1, ' ');
  serve({Step::json(200, fits), Step::json(200, too_big), Step::json(500, too_big)});
  // A larger limit gives the 16 MiB transfer time to finish.
  auto c = client(20.0);
  const auto ok = c.start_conversion("rec", nlohmann::json{{"format", "x"}});
  ASSERT_TRUE(ok.has_value()) << seen(ok.error().message());
  EXPECT_EQ(ok->get_ref<const std::string&>().size(), kMaxBodyBytes - 2);
  // The oversized body is refused the same way under 200 and under 500. The POST is not retried,
  // so the server sees three requests in all.
  for (int i = 0; i < 2; ++i) {
    const auto r = c.create_room();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (ApiError{"create room", std::nullopt, std::nullopt,
                                   "unreadable body: response larger than 16 MiB"}));
  }
  EXPECT_EQ(finish().size(), 3u);
}

TEST_F(RestClient, IdsAreCheckedBeforeAnythingIsSent) {
  serve({Step::json(200, "{}")});
  auto c = client();
  // Empty ids, dot segments, slashes and encoded slashes are refused before any request. finish()
  // must therefore report nothing sent.
  for (std::string_view id : {"", "..", "../x", "a/b", "a%2F"}) {
    const auto l = c.list_conversions(id);
    ASSERT_FALSE(l.has_value()) << id;
    EXPECT_TRUE(seen(l.error().message()).ends_with(" is not a usable id")) << l.error().message();
    const auto s = c.start_conversion(id, nlohmann::json{{"format", "x"}});
    ASSERT_FALSE(s.has_value()) << id;
    EXPECT_EQ(s.error().op, "start conversion");
    EXPECT_TRUE(seen(s.error().message()).ends_with(" is not a usable id"));
  }
  EXPECT_TRUE(finish().empty());
}

}  // namespace
}  // namespace teleop::api
