/*
 * Tests the exported REST bindings: reading a dataset argument, rendering responses as compact
 * JSON with sorted keys, which argument check fails first, and calls against a scripted local
 * server. The scripted-server tests queue one response step per expected request with serve(),
 * make the calls, then read the recorded requests back from finish() to check bodies and targets.
 * error_of turns a result expected to fail into its error, so an error can be compared whole.
 */
#include "binding/rest.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "support/env_guard.hpp"
#include "support/rest_server.hpp"
#include "support/token_watch.hpp"
#include "util/json_read.hpp"
#include "util/log.hpp"
#include "util/thread.hpp"

namespace teleop::api {

using binding::Exported;
using binding::create_room;
using binding::end_cloud_recording;
using binding::list_conversions;
using binding::parse_dataset;
using binding::response_text;
using binding::start_cloud_recording;
using binding::start_conversion;
using binding::wire_version;
namespace {

using binding::TeleopError;
using teleop::testing::EnvGuard;
using teleop::testing::kToken;
using teleop::testing::RecordedRequest;
using teleop::testing::seen;
using teleop::testing::Step;

// Expects a failure; an unexpected success yields a state error reading "<succeeded>", so the
// caller's comparison fails with a readable value instead of reaching for an error that is not
// there.
template <class T>
TeleopError error_of(const Exported<T>& r) {
  EXPECT_FALSE(r.has_value());
  if (r) return TeleopError::state("<succeeded>");
  seen(r.error().message());
  return r.error();
}

TEST(ExportedRest, ParseDataset) {
  // Input that is only whitespace, including the multibyte characters here, means no dataset; the
  // same characters around JSON are stripped before parsing.
  EXPECT_EQ(parse_dataset("").value(), std::nullopt);
  EXPECT_EQ(parse_dataset(" \t\n\xC2\xA0\xE3\x80\x80").value(), std::nullopt);
  EXPECT_EQ(parse_dataset("\xC2\xA0{\"a\":1}\xE3\x80\x80").value(), (nlohmann::json{{"a", 1}}));
  EXPECT_EQ(parse_dataset(" [1] ").value(), nlohmann::json::array({1}));
  // Truncated JSON, a missing value, plain words, a prefixed document and two documents in a row
  // are all refused with the same prefix.
  for (std::string_view bad : {"{", "{\"a\":}", "nope", "\xEF\xBB\xBF{}", "{} {}"}) {
    const TeleopError e = error_of(parse_dataset(bad));
    EXPECT_EQ(e.kind, TeleopError::Kind::Config) << bad;
    EXPECT_TRUE(e.msg.starts_with("dataset is not JSON: ")) << e.msg;
    // The message carries parser detail after the prefix, and message() puts the kind in front.
    EXPECT_GT(e.msg.size(), std::string_view("dataset is not JSON: ").size());
    EXPECT_EQ(e.message(), "config: " + e.msg);
  }
}

TEST(ExportedRest, ResponseTextIsCompactWithSortedKeys) {
  // Whitespace is dropped, keys are sorted at every depth, 2.50 prints as 2.5 and the escape comes
  // out as raw UTF-8.
  EXPECT_EQ(response_text(nlohmann::json::parse(R"({ "b" : [ 1 , 2.50 ], "a" : { "z":null, "c":"\u00e9" } })")).value(),
            "{\"a\":{\"c\":\"\xC3\xA9\",\"z\":null},\"b\":[1,2.5]}");
  EXPECT_EQ(wire_version(), 2u);
}

// Which error a caller sees first when the token and the dataset are both wrong.
TEST(ExportedRest, CheckOrders) {
  // With the variable unset, no token can be found, so every call below reaches the authorize
  // failure once its earlier checks pass.
  EnvGuard no_token("TARNWICK_TOKEN", nullptr);
  const std::string conversion_text = "a conversion needs a dataset, e.g. {\"format\":[\xE2\x80\xA6]}";
  // Recording: the client comes first.
  TeleopError e = error_of(start_cloud_recording("", "", "room", "{", 1.0));
  EXPECT_EQ(e, TeleopError::api("authorize failed: no API token: pass one or set TARNWICK_TOKEN"));
  // Conversion: the dataset comes first.
  e = error_of(start_conversion("", "", "rec", "{", 1.0));
  EXPECT_EQ(e.kind, TeleopError::Kind::Config);
  EXPECT_TRUE(e.msg.starts_with("dataset is not JSON: ")) << e.msg;
  // A conversion refuses each of these, none a usable object with a "format" list, with one config
  // message before any token check.
  for (std::string_view dataset : {"", "   ", "{}", "[]", "[{\"format\":1}]", "\"format\"", "null", "3"}) {
    EXPECT_EQ(error_of(start_conversion("", "", "rec", dataset, 1.0)), TeleopError::config(conversion_text)) << dataset;
  }
  // Only a usable dataset gets as far as the token.
  EXPECT_EQ(error_of(start_conversion("", "", "rec", "{\"format\":[\"x\"]}", 1.0)).msg,
            "authorize failed: no API token: pass one or set TARNWICK_TOKEN");
  // Calls without a dataset fail on the token alone, a whitespace token included.
  for (const auto& r : {create_room("", "", 1.0), end_cloud_recording(" ", "", "room", 1.0),
                        list_conversions("", "", "rec", 1.0)}) {
    EXPECT_EQ(error_of(r).kind, TeleopError::Kind::Api);
  }
}

using ExportedRestCalls = teleop::testing::ScriptedServerTest;

TEST_F(ExportedRestCalls, ResultsAndFailuresReachTheHostAsText) {
  // Steps answer requests in order: seven calls, the last meeting the 401.
  serve({Step::json(200, R"({"roomId":" r1 "})"), Step::json(200, R"({"status":"pending"})"),
         Step::json(200, R"({"recordingId":"c1"})"), Step::json(200, R"({"id":"c2"})"),
         Step::json(200, R"({"id":"v1","format":["lerobot"]})"),
         Step::json(200, R"({"conversions":[{"z":1,"a":{"y":2,"b":3}},{"id":"v1"}]})"),
         Step::json(401, R"({"message":"unauthorized"})")});
  const std::string base = server_->base();
  // The room id " r1 " comes back trimmed.
  EXPECT_EQ(create_room(kToken, base, 5).value(), "r1");
  // A blank dataset is sent without a "dataset" key, and a response with no recordingId yields an
  // empty id.
  EXPECT_EQ(start_cloud_recording(kToken, base, "r1", "   ", 5).value(), "");
  EXPECT_EQ(start_cloud_recording(kToken, base, "r1", R"({"format":["lerobot"]})", 5).value(), "c1");
  EXPECT_EQ(end_cloud_recording(kToken, base, "r1", 5).value(), "c2");
  EXPECT_EQ(start_conversion(kToken, base, "c1", R"( {"format":["lerobot"]} )", 5).value(),
            R"({"format":["lerobot"],"id":"v1"})");
  EXPECT_EQ(list_conversions(kToken, base, "c1", 5).value(), R"([{"a":{"b":3,"y":2},"z":1},{"id":"v1"}])");
  // A 401 gets a hint about the token added to the server's message.
  EXPECT_EQ(error_of(create_room(kToken, base, 5)),
            TeleopError::api("create room failed: HTTP 401 unauthorized -- the API token is invalid or expired"));
  const auto r = finish();
  ASSERT_EQ(r.size(), 7u);
  EXPECT_EQ(r[1].body, R"({"roomId":"r1"})");  // spaces only: no "dataset" key
  EXPECT_EQ(r[2].body, R"({"dataset":{"format":["lerobot"]},"roomId":"r1"})");
  EXPECT_EQ(r[4].target, "/ai/v1/teleop-recordings/c1/convert");
}

TEST_F(ExportedRestCalls, NothingIsLogged) {
  // Static so the capture-free sink lambda can reach it.
  static std::atomic<int> lines{0};
  // A trace filter passes every level, so any line at all would be counted.
  util::log::set_filter("trace");
  util::log::set_sink([](std::string_view, util::log::Level, std::string_view) { ++lines; });
  // The error names the second body, "y", so the call made two requests before failing.
  serve({Step::json(500, "x"), Step::json(500, "y")});
  EXPECT_EQ(error_of(list_conversions(kToken, server_->base(), "c1", 5)).msg,
            "list conversions failed: HTTP 500 y");
  // Sink and filter are restored before asserting, so a failure leaves no global sink behind.
  util::log::set_sink(nullptr);
  util::log::clear_filter();
  EXPECT_EQ(lines.load(), 0);
}

// Each call owns its client: eight threads at once against one server.
TEST_F(ExportedRestCalls, ConcurrentCallsDoNotInteract) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 4;
  std::vector<Step> script;
  for (int i = 0; i < kThreads * kRounds; ++i) {
    // Threads interleave, so each response is chosen by the request's target rather than its place
    // in the script.
    script.push_back(Step::respond([](const RecordedRequest& r) {
      if (r.target == "/v2/rooms") return teleop::testing::json_response(200, R"({"roomId":"room"})");
      if (r.target.ends_with("/start")) return teleop::testing::json_response(200, R"({"recordingId":"rec"})");
      if (r.target.ends_with("/end")) return teleop::testing::json_response(401, R"({"message":"unauthorized"})");
      if (r.target.ends_with("/convert")) return teleop::testing::json_response(200, R"({"b":1,"a":2})");
      return teleop::testing::json_response(200, R"({"conversions":[]})");
    }));
  }
  serve(std::move(script));
  const std::string base = server_->base();
  std::atomic<int> wrong{0};
  std::vector<util::NamedThread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(util::NamedThread::spawn("rest-caller", [&, t] {
      for (int round = 0; round < kRounds; ++round) {
        std::string got;
        // With eight threads and four rounds, (t + round) % 5 reaches all five calls.
        switch ((t + round) % 5) {
          case 0: got = create_room(kToken, base, 10).value_or("?"); break;
          case 1: got = start_cloud_recording(kToken, base, "room", "{\"a\":1}", 10).value_or("?"); break;
          // The end call always meets the 401, so its error message is what gets compared.
          case 2: got = seen(end_cloud_recording(kToken, base, "room", 10).error().message()); break;
          case 3: got = start_conversion(kToken, base, "rec", "{\"f\":1}", 10).value_or("?"); break;
          default: got = list_conversions(kToken, base, "rec", 10).value_or("?"); break;
        }
        static const std::string expected[] = {
            "room", "rec", "stop cloud recording failed: HTTP 401 unauthorized -- the API token is invalid or expired",
            R"({"a":2,"b":1})", "[]"};
        if (got != expected[(t + round) % 5]) ++wrong;
      }
    }));
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // Thirty-two calls, thirty-two recorded requests: each call made exactly one.
  EXPECT_EQ(finish().size(), static_cast<std::size_t>(kThreads * kRounds));
}

}  // namespace
}  // namespace teleop::api
