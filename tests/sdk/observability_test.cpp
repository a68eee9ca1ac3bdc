// The tracer's backend set-up at a join, read back from the process's one
// tracer: the records its backend output hands to the sender.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "sdk/room_client/room_client.hpp"
#include "sdk/tracer/tracer.hpp"
#include "util/deployment.hpp"

namespace teleop::sdk {
namespace {

using json = nlohmann::json;
using Traces = JsonMap;

// The server configuration's observability part with only `traces` filled:
// the one map the set-up reads.
ObservabilityConfig with_traces(Traces traces) {
  ObservabilityConfig o;
  o.traces = std::move(traces);
  o.jwt = "not-read-here";
  o.logs = Traces{{"endPoint", "http://127.0.0.1:9/logs"}};
  return o;
}

struct RecordingSender : RecordSender {
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> sent;  // endpoint, record
  void send(std::string_view endpoint, const json& record) override {
    std::lock_guard lock(mutex);
    sent.emplace_back(std::string(endpoint), record);
  }
  std::vector<std::pair<std::string, json>> take() {
    std::lock_guard lock(mutex);
    return std::exchange(sent, {});
  }
};

// The tracer is the process's: the first test to run puts this sender's
// backend output in place; a backend output made elsewhere cannot be read.
std::shared_ptr<RecordingSender> process_sender() {
  static const auto sender = std::make_shared<RecordingSender>();
  auto backend = tracer::global().backend_output(sender);
  return std::dynamic_pointer_cast<RecordingSender>(backend->sender());
}

std::shared_ptr<RoomClient> client_with(std::optional<json> device_info) {
  ClientConfig c;
  c.meetingId = "room-a";
  c.participantId = "peer-me";
  c.deviceInfo = std::move(device_info);
  return RoomClient::create(std::move(c), nullptr).first;
}

// One error event through the process's tracer, and what the sender got.
std::vector<std::pair<std::string, json>> one_record(RecordingSender& sender) {
  (void)sender.take();
  tracer::global().log("probe", std::nullopt, {}, std::nullopt, CallLevel::Error);
  return sender.take();
}

TEST(ConfigureLogger, DefaultIdentityRoomAndPeer) {
  auto sender = process_sender();
  if (!sender) GTEST_SKIP() << "this process's backend output was made by another test";
  client_with(std::nullopt)->configure_logger("room-a", with_traces(Traces{{"endPoint", "http://127.0.0.1:9/traces"}}));
  const auto records = one_record(*sender);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].first, "http://127.0.0.1:9/traces");
  const json& a = records[0].second["attributes"];
  EXPECT_EQ(a["SDK"], std::string(util::kSdkType));
  EXPECT_EQ(a["SDK_VERSION"], "0.0.1-beta.5");
  EXPECT_EQ(a["brand"], "server");
  EXPECT_EQ(a["roomId"], "room-a");
  EXPECT_EQ(a["peerId"], "peer-me");
  EXPECT_FALSE(a.contains("sessionId"));
  EXPECT_FALSE(a.contains("modelName"));
  EXPECT_FALSE(a.contains("osVersion"));
  EXPECT_EQ(records[0].second["debugMode"], false);
}

TEST(ConfigureLogger, OnlyStringIdentityValuesCount) {
  auto sender = process_sender();
  if (!sender) GTEST_SKIP() << "this process's backend output was made by another test";
  client_with(json{{"sdkType", 5}, {"sdkVersion", "9.9.9"}, {"platform", nullptr}})
      ->configure_logger("room-b", with_traces(Traces{{"endPoint", "http://127.0.0.1:9/t"}}));
  const auto records = one_record(*sender);
  ASSERT_EQ(records.size(), 1u);
  const json& a = records[0].second["attributes"];
  EXPECT_EQ(a["SDK"], std::string(util::kSdkType));
  EXPECT_EQ(a["SDK_VERSION"], "9.9.9");
  EXPECT_EQ(a["brand"], "server");
  EXPECT_EQ(a["roomId"], "room-b");
}

TEST(ConfigureLogger, NoStringEndPointMeansNoEndpoint) {
  auto sender = process_sender();
  if (!sender) GTEST_SKIP() << "this process's backend output was made by another test";
  auto client = client_with(json{{"sdkType", "mine"}});
  for (const Traces& traces : {Traces{}, Traces{{"endpoint", "http://127.0.0.1:9/x"}}, Traces{{"endPoint", 7}},
                               Traces{{"endPoint", json::array({"http://127.0.0.1:9/x"})}}, Traces{{"endPoint", ""}}}) {
    // An endpoint from before is replaced, not kept.
    client->configure_logger("room-c", with_traces(Traces{{"endPoint", "http://127.0.0.1:9/before"}}));
    ASSERT_EQ(one_record(*sender).size(), 1u);
    client->configure_logger("room-c", with_traces(traces));
    EXPECT_TRUE(one_record(*sender).empty());
  }
}

TEST(ConfigureLogger, ASecondJoinReusesTheOutputAndReplacesEndpointAndMetadata) {
  auto sender = process_sender();
  if (!sender) GTEST_SKIP() << "this process's backend output was made by another test";
  const auto null_before = tracer::global().null_output();
  client_with(json{{"sdkType", "first"}, {"platform", "robot"}})
      ->configure_logger("room-1", with_traces(Traces{{"endPoint", "http://127.0.0.1:9/one"}}));
  client_with(std::nullopt)->configure_logger("room-2", with_traces(Traces{{"endPoint", "http://127.0.0.1:9/two"}}));
  EXPECT_EQ(tracer::global().null_output(), null_before);
  EXPECT_EQ(tracer::global().backend_output(nullptr)->sender(), sender);

  // One output: one record per event, with the second call's values only.
  const auto records = one_record(*sender);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].first, "http://127.0.0.1:9/two");
  const json& a = records[0].second["attributes"];
  EXPECT_EQ(a["SDK"], std::string(util::kSdkType));
  EXPECT_EQ(a["brand"], "server");
  EXPECT_EQ(a["roomId"], "room-2");
}

}  // namespace
}  // namespace teleop::sdk
