// The server initialisation call against the stand-in room, started with the
// deployment's ICE key and IV: its cipher (Node's) and our decoder must agree
// on every stage, from base64 to PKCS#7.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "sdk/room_client/server_config.hpp"
#include "standin.hpp"
#include "standin_suite.hpp"
#include "util/deployment.hpp"

namespace teleop::sdk {
namespace {

using json = nlohmann::json;
using testsupport::StandinOptions;

// Outcome of one POST. The status is filled in only when curl completed the transfer; otherwise
// error carries curl's message. So an empty error is what makes the status meaningful.
struct Reply {
  long status = 0;
  std::string body = {};
  std::string error = {};
};

// libcurl write callback: appends each received chunk to the std::string given through
// CURLOPT_WRITEDATA. Returning size * n tells curl every byte was taken; any other count would
// abort the transfer.
std::size_t append(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One blocking JSON POST. The token is sent as the whole Authorization value, with no scheme in
// front, so the server's record can be compared to it exactly.
Reply post(const std::string& url, const std::string& token, const std::string& body) {
  Reply r;
  CURL* h = curl_easy_init();
  if (h == nullptr) return {.error = "no curl handle"};
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, ("Authorization: " + token).c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 5000L);
  // The timeout must not raise signals in a test process that runs other threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (const CURLcode code = curl_easy_perform(h); code != CURLE_OK) {
    r.error = curl_easy_strerror(code);
  } else {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  }
  // The header list is freed only after the perform, because curl reads it during the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return r;
}

class ServerInitConfigAtStandin : public testsupport::StandinSuite {
 protected:
  // One server serves every test in the suite. Given the ICE key and IV, it returns iceServers
  // enciphered.
  static void SetUpTestSuite() {
    start_suite(StandinOptions{.ice_key = std::string(util::kIceKey), .ice_iv = std::string(util::kIceIv)});
  }
  static void TearDownTestSuite() { stop_suite(); }
  void SetUp() override { take_room(); }
};

TEST_F(ServerInitConfigAtStandin, TheAnswerReadsWithTheIceListItEnciphered) {
  // The base is given with a trailing slash, and the expected URL has no doubled slash: with a
  // base of B, "B/" becomes "B/infra/v1/meetings/server-init-config".
  const auto url = utils::server_init_config_url(server_->http_base() + "/");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(*url, server_->http_base() + "/infra/v1/meetings/server-init-config");
  const Reply r = post(*url, "tok-ice", json{{"roomId", room_}}.dump());
  ASSERT_TRUE(r.error.empty()) << r.error;
  ASSERT_EQ(r.status, 200) << r.body;

  const json body = json::parse(r.body);
  // Before decoding, iceServers arrives as a string (the ciphertext), not as an array.
  ASSERT_TRUE(body["data"]["iceServers"].is_string()) << r.body;
  const auto config = utils::read_server_init_config(body);
  ASSERT_TRUE(config.has_value()) << config.error().debug();
  const std::string host = "127.0.0.1:" + std::to_string(server_->port());
  EXPECT_EQ(config->baseUrl, host);
  EXPECT_EQ(config->signalingUrl, "ws://" + host);
  EXPECT_TRUE(config->iceServers.empty());
  EXPECT_EQ(config->observability.jwt, "test");
  EXPECT_TRUE(config->observability.traces.empty());

  // The server logs each REST call as a "rest" event. Matching on the room id in the body finds
  // this test's call, so the header check below shows the token arrived unchanged.
  const auto seen = server_->wait_event([&](const json& e) {
    return e.value("event", "") == "rest" && e.value("body", "").find(room_) != std::string::npos;
  });
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ((*seen)["headers"]["authorization"], "tok-ice");
}

}  // namespace
}  // namespace teleop::sdk
