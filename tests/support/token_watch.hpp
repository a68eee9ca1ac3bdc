#pragma once
// The REST tests' token and a watch over every error text they see: at the
// end of the program none may hold the token, and no recorded request may
// carry it anywhere but the Authorization header.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/rest_server.hpp"

namespace teleop::testing {

inline constexpr std::string_view kToken = "tok-9b1f-SECRET-d04e";

inline std::mutex& seen_mutex() {
  static std::mutex m;
  return m;
}
inline std::vector<std::string>& seen_texts() {
  static std::vector<std::string> v;
  return v;
}

// Notes an error text for the final check and hands it back.
inline std::string seen(std::string text) {
  std::lock_guard lock(seen_mutex());
  seen_texts().push_back(text);
  return text;
}

inline void expect_token_only_in_authorization(const std::vector<RecordedRequest>& requests) {
  for (const auto& r : requests) {
    EXPECT_EQ(r.target.find(kToken), std::string::npos) << r.target;
    EXPECT_EQ(r.body.find(kToken), std::string::npos) << r.body;
    for (const auto& [name, value] : r.headers) {
      if (name == "Authorization") continue;
      EXPECT_EQ(value.find(kToken), std::string::npos) << name;
    }
  }
}

class TokenWatch : public ::testing::Environment {
 public:
  void TearDown() override {
    std::lock_guard lock(seen_mutex());
    for (const auto& t : seen_texts()) EXPECT_EQ(t.find(kToken), std::string::npos) << "token leaked into: " << t;
  }
};

// A test that runs one scripted server at a time and, at its end, checks
// where the token went in every request the server saw.
class ScriptedServerTest : public ::testing::Test {
 protected:
  void serve(std::vector<Step> script) { server_ = std::make_unique<RestServer>(std::move(script)); }
  // Stops the server and hands back what it saw.
  std::vector<RecordedRequest> finish() {
    server_->stop();
    auto r = server_->requests();
    expect_token_only_in_authorization(r);
    return r;
  }
  void TearDown() override {
    if (server_) finish();
  }
  std::unique_ptr<RestServer> server_;
};

inline const bool kTokenWatchInstalled = (::testing::AddGlobalTestEnvironment(new TokenWatch), true);

}  // namespace teleop::testing
