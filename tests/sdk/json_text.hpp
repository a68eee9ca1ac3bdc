#pragma once
// JSON values for the tables of the sdk tests, written as text.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string_view>

#include "util/json_read.hpp"

namespace teleop::sdk::test_json {

inline nlohmann::json j(std::string_view text) {
  auto v = util::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : nlohmann::json();
}

}  // namespace teleop::sdk::test_json
