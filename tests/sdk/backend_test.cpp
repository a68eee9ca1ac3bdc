// The backend output's records, and their upload over HTTP to a scripted
// local server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

#include "support/rest_server.hpp"
#include "sdk/tracer/http_sender.hpp"
#include "tracer_support.hpp"
#include "util/json_write.hpp"
#include "util/thread.hpp"

namespace teleop::sdk {
namespace {

using namespace std::chrono_literals;
using test_tracer::Captured;
using testing::RestServer;
using testing::Step;
using V = AttributeValue;

// Stands in for the uploader: it keeps each record as compact JSON so the tests can compare exact
// texts, and the mutex covers senders on other threads.
struct RecordingSender : RecordSender {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> sent;  // endpoint, compact record
  void send(std::string_view endpoint, const nlohmann::json& record) override {
    std::lock_guard lock(mutex);
    sent.emplace_back(std::string(endpoint), util::json::dump(record));
  }
  // Hands back the records and clears them, so each check sees only what was logged since the
  // previous one.
  std::vector<std::string> records() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto& [e, r] : sent) out.push_back(r);
    sent.clear();
    return out;
  }
};

// The tracer writes to the captured lines, and the backend output is made from the tracer with the
// recording sender.
struct BackendFixture {
  Captured lines;
  Tracer tracer{lines.sink()};
  std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
  std::shared_ptr<BackendOutput> backend = tracer.backend_output(sender);
};

// With no endpoint, or after it is set to the empty string, records are dropped rather than
// queued, so none of them turns up later.
TEST(BackendOutput, RecordsOnlyOnceAnEndpointIsSet) {
  BackendFixture f;
  f.tracer.log("early", std::nullopt, {}, std::nullopt, CallLevel::Error);
  EXPECT_TRUE(f.sender->records().empty());
  f.backend->set_endpoint("http://127.0.0.1:9/traces");
  f.tracer.log("now", std::nullopt, {}, std::nullopt, CallLevel::Error);
  EXPECT_EQ(f.sender->records().size(), 1u);
  f.backend->set_endpoint("");
  f.tracer.log("stopped", std::nullopt, {}, std::nullopt, CallLevel::Critical);
  EXPECT_TRUE(f.sender->records().empty());
}

TEST(BackendOutput, ExactRecordTexts) {
  BackendFixture f;
  f.backend->set_endpoint("http://127.0.0.1:9/traces");
  LogMetadata meta;
  meta.sdk = "cpp";
  // An empty version adds no version key: the expected records below carry "SDK" but nothing for
  // the version.
  meta.sdk_version = "";
  meta.room_id = "room-1";
  meta.peer_id = "peer-1";
  meta.session_id = "session-in-clear";
  meta.brand = "server";
  f.backend->set_metadata(meta);

  // Events.
  f.tracer.log("boom", std::nullopt, {}, std::nullopt, CallLevel::Error);
  f.tracer.log("careful", std::nullopt, {}, LogComponent::Media, CallLevel::Warn);
  // Info is below the level that plain log calls record (see "ignored" on the next line), but the
  // backend category's log_at is recorded, with component INTERNAL.
  f.tracer.log_at(kBackendCategory, "info by mask", std::nullopt, std::nullopt, CallLevel::Info);
  f.tracer.log("ignored", std::nullopt, {}, std::nullopt, CallLevel::Info);
  // Attributes given by the caller win over the metadata: roomId becomes "callers-room", and the
  // 12-character session id is masked to its first three and last three characters, "abc***jkl".
  f.tracer.log("mine", Attributes{{"roomId", V::Text("callers-room")}, {"sessionId", V::Text("abcdefghijkl")}}, {},
               std::nullopt, CallLevel::Error);
  // Non-finite floats are written as null, valid JSON text is embedded as an object and invalid
  // JSON is kept as a string; a Critical call is recorded with logType "ERROR".
  f.tracer.log("values",
               Attributes{{"inf", V::Float(std::numeric_limits<double>::infinity())},
                          {"nan", V::Float(std::numeric_limits<double>::quiet_NaN())},
                          {"half", V::Float(0.5)},
                          {"n", V::Int(-3)},
                          {"b", V::Bool(false)},
                          {"obj", V::Json(R"({"a":1})")},
                          {"bad", V::Json("{nope")}},
               {}, std::nullopt, CallLevel::Critical);
  const Span s = f.tracer.start_span("Join");
  // A span that ends with success writes no record at all; the two failed spans below write one
  // each.
  f.tracer.end_span(s, std::nullopt, std::nullopt, true, "fine");
  const Span s2 = f.tracer.start_span("Join");
  f.tracer.end_span(s2, CallLevel::Error, std::nullopt, false, "refused");
  const Span s3 = f.tracer.start_span("Join");
  // With an empty reason the text is the bare span name, where "refused" gave "Join: refused";
  // span records carry no component attribute.
  f.tracer.end_span(s3, CallLevel::Error, std::nullopt, false, "");

  // The keys in each record are sorted, so these exact strings also pin down the key order.
  EXPECT_THAT(
      f.sender->records(),
      ::testing::ElementsAre(
          R"({"attributes":{"SDK":"cpp","brand":"server","component":"MEETING","peerId":"peer-1","roomId":"room-1","sessionId":"session-in-clear"},"dashboardLog":false,"debugMode":false,"logText":"boom","logType":"ERROR"})",
          R"({"attributes":{"SDK":"cpp","brand":"server","component":"MEDIA","peerId":"peer-1","roomId":"room-1","sessionId":"session-in-clear"},"dashboardLog":false,"debugMode":false,"logText":"careful","logType":"WARN"})",
          R"({"attributes":{"SDK":"cpp","brand":"server","component":"INTERNAL","peerId":"peer-1","roomId":"room-1","sessionId":"session-in-clear"},"dashboardLog":false,"debugMode":false,"logText":"info by mask","logType":"INFO"})",
          R"({"attributes":{"SDK":"cpp","brand":"server","component":"MEETING","peerId":"peer-1","roomId":"callers-room","sessionId":"abc***jkl"},"dashboardLog":false,"debugMode":false,"logText":"mine","logType":"ERROR"})",
          R"({"attributes":{"SDK":"cpp","b":false,"bad":"{nope","brand":"server","component":"MEETING","half":0.5,"inf":null,"n":-3,"nan":null,"obj":{"a":1},"peerId":"peer-1","roomId":"room-1","sessionId":"session-in-clear"},"dashboardLog":false,"debugMode":false,"logText":"values","logType":"ERROR"})",
          R"({"attributes":{"SDK":"cpp","brand":"server","peerId":"peer-1","roomId":"room-1","sessionId":"session-in-clear"},"dashboardLog":false,"debugMode":false,"logText":"Join: refused","logType":"ERROR"})",
          R"({"attributes":{"SDK":"cpp","brand":"server","peerId":"peer-1","roomId":"room-1","sessionId":"session-in-clear"},"dashboardLog":false,"debugMode":false,"logText":"Join","logType":"ERROR"})"));

  // Clearing the metadata drops SDK, brand, roomId and peerId, and the session id set afterwards
  // through the tracer appears unmasked as "s2".
  f.tracer.set_session_id(std::nullopt);
  meta = {};
  meta.debug_mode = true;
  f.backend->set_metadata(meta);
  f.tracer.set_session_id("s2");
  f.tracer.error(kBackendCategory, "subscribe failed", std::nullopt, std::nullopt, false);
  EXPECT_THAT(f.sender->records(),
              ::testing::ElementsAre(
                  R"({"attributes":{"component":"INTERNAL","sessionId":"s2"},"dashboardLog":false,"debugMode":true,"logText":"subscribe failed","logType":"ERROR"})"));
}

// A second backend_output call returns the existing output and never uses the new sender, so only
// the first sender receives the record.
TEST(BackendOutput, ASecondSenderIsDiscarded) {
  BackendFixture f;
  auto second = std::make_shared<RecordingSender>();
  EXPECT_EQ(f.tracer.backend_output(second), f.backend);
  f.backend->set_endpoint("http://127.0.0.1:9/t");
  f.tracer.log("x", std::nullopt, {}, std::nullopt, CallLevel::Error);
  EXPECT_EQ(f.sender->records().size(), 1u);
  EXPECT_TRUE(second->records().empty());
  // null_output hands back one shared instance on every call.
  EXPECT_EQ(f.tracer.null_output(), f.tracer.null_output());
}

// Waits until `pred` holds, for at most `limit`.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One final check after the deadline, so a condition that comes true during the last sleep still
  // counts.
  return pred();
}

// The server answers the first POST with 500 and the second with 200, so both must reach it
// despite the error.
TEST(HttpRecordSender, PostsTheCompactRecordWithOnlyItsContentType) {
  RestServer server({Step::json(500, "{}"), Step::json(200, "{}")});
  HttpRecordSender sender;
  // Without this mark, as the next test shows, send discards records instead of uploading them.
  util::AsyncRuntimeMark runtime;
  const nlohmann::json record = {{"logText", "a"}, {"attributes", {{"k", 1}}}};
  sender.send(server.base() + "/v1/traces?x=1", record);
  sender.send(server.base() + "/v1/traces?x=1", record);
  ASSERT_TRUE(eventually([&] { return sender.completed() == 2; }));
  server.stop();
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);  // a 500 changes nothing for the next record
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/traces?x=1");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, R"({"attributes":{"k":1},"logText":"a"})");
    // No Accept or Expect header is sent; Content-Type is the only header the test requires.
    EXPECT_EQ(r.count("Accept"), 0u);
    EXPECT_EQ(r.count("Expect"), 0u);
  }
}

TEST(HttpRecordSender, DiscardsRecordsFromOutsideTheRuntime) {
  RestServer server({Step::json(200, "{}")});
  HttpRecordSender sender;
  sender.send(server.base() + "/t", nlohmann::json::object());
  // Gives a wrongly queued upload time to reach the server before the checks.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sender.pending(), 0u);
  EXPECT_EQ(sender.completed(), 0u);
  server.stop();
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpRecordSender, AStalledRequestHitsItsLimitAndLaterRecordsGoOut) {
  RestServer server({Step::stall(8000), Step::json(200, "{}")});
  // A queue of 256 records and a 300 ms limit on each request.
  HttpRecordSender sender({256, 300ms});
  util::AsyncRuntimeMark runtime;
  const auto start = std::chrono::steady_clock::now();
  sender.send(server.base() + "/t", nlohmann::json{{"n", 1}});
  sender.send(server.base() + "/t", nlohmann::json{{"n", 2}});
  // Send never waits: one that waited on the stalled request would take its 300 ms limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
  ASSERT_TRUE(eventually([&] { return sender.completed() == 2; }));
  // Well under the server's stall, so the first request must have been cut off at its own limit
  // before the second one went out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  server.stop();
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].body, R"({"n":2})");
}

TEST(HttpRecordSender, AFullQueueDropsTheOldestAndCountsExactly) {
  std::vector<Step> script{Step::stall(8000)};
  RestServer server(std::move(script));
  constexpr std::size_t kCapacity = 256;
  constexpr std::size_t kExtra = 37;
  auto sender = std::make_unique<HttpRecordSender>(HttpRecordSender::Options{kCapacity, 10s});
  util::AsyncRuntimeMark runtime;
  sender->send(server.base() + "/t", nlohmann::json{{"n", 0}});
  // Record 0 must already be in flight and off the queue; otherwise it would take a slot, and
  // pending and dropped would each be off by one.
  ASSERT_TRUE(eventually([&] { return server.requests().size() == 1; }));  // the uploader is stuck on it
  // 256 + 37 sends into a queue of 256: the 37 oldest (n = 1 to 37) are dropped and n = 38 to 293
  // remain.
  for (std::size_t i = 1; i <= kCapacity + kExtra; ++i) sender->send(server.base() + "/t", nlohmann::json{{"n", i}});
  EXPECT_EQ(sender->pending(), kCapacity);
  EXPECT_EQ(sender->dropped(), kExtra);
  // Stopping abandons the stalled request at once rather than at its limit.
  const auto start = std::chrono::steady_clock::now();
  // Destroying the sender stops its uploader.
  sender.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  server.stop();
}

TEST(HttpRecordSender, DropsAreLoggedAtDebugOnceTheQueueDrains) {
  std::vector<Step> script{Step::stall(8000)};
  for (int i = 0; i < 4; ++i) script.push_back(Step::json(200, "{}"));
  RestServer server(std::move(script));
  auto seen = std::make_shared<test_tracer::RecordingOutput>(test_tracer::kAllLevels, true, false, 64);
  // Drop notices go to the global tracer, so the recording output is attached there to catch the
  // debug event.
  tracer::global().add_output(seen);
  // The stalled request must outlast the nine sends below, however slowly
  // they come, or the queue drains before it can overflow.
  HttpRecordSender sender({4, 2s});
  util::AsyncRuntimeMark runtime;
  sender.send(server.base() + "/t", nlohmann::json{{"n", 0}});
  ASSERT_TRUE(eventually([&] { return server.requests().size() == 1; }));
  // Nine sends into a queue of four while n = 0 stalls: n = 1 to 5 are dropped and n = 6 to 9
  // stay, hence five drops.
  for (int i = 1; i <= 9; ++i) sender.send(server.base() + "/t", nlohmann::json{{"n", i}});
  EXPECT_EQ(sender.dropped(), 5u);
  // Five completions: the stalled request once it reaches its 2 s limit, then the four queued
  // records.
  ASSERT_TRUE(eventually([&] { return sender.completed() == 5; }));
  server.stop();
  // The four newest records went out after the stalled one.
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[1].body, R"({"n":6})");
  EXPECT_EQ(reqs[4].body, R"({"n":9})");
  // The notice is written only after the queue drains, so it is waited for rather than read at
  // once.
  ASSERT_TRUE(eventually([&] {
    for (const auto& c : seen->take()) {
      if (c.kind == test_tracer::Call::Kind::Event && c.level == CallLevel::Debug &&
          c.name == "Dropped 5 trace records: the upload queue was full") {
        return true;
      }
    }
    return false;
  }));
}

}  // namespace
}  // namespace teleop::sdk
