#pragma once
// A test fixture base with one stand-in room for a whole suite; each test
// takes a room of its own.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "standin.hpp"

namespace teleop::testsupport {

class StandinSuite : public ::testing::Test {
 protected:
  // From SetUpTestSuite and TearDownTestSuite.
  static void start_suite(StandinOptions options = {}) {
    server_ = std::make_unique<StandinServer>();
    auto r = server_->start(std::move(options));
    start_error_ = r ? std::string() : r.error();
  }
  static void stop_suite() {
    server_.reset();
    start_error_.clear();
  }
  // From SetUp: fails the test when the suite's stand-in did not start.
  void take_room() {
    ASSERT_TRUE(server_ && start_error_.empty()) << start_error_;
    room_ = fresh_room_id();
  }

  inline static std::unique_ptr<StandinServer> server_;
  inline static std::string start_error_;
  std::string room_;
};

}  // namespace teleop::testsupport
