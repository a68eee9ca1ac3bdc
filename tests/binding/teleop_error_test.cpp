#include "binding/teleop_error.hpp"

#include <gtest/gtest.h>

namespace teleop::binding {
namespace {

TEST(TeleopError, DisplayAndVariantIndices) {
  struct Case {
    TeleopError e;
    std::int32_t index;
    std::string_view shown;
  };
  const Case cases[] = {
      {TeleopError::transport("m"), 1, "transport: m"},
      {TeleopError::config("m"), 2, "config: m"},
      {TeleopError::driver("m"), 3, "driver: m"},
      {TeleopError::io("m"), 4, "io: m"},
      {TeleopError::state("m"), 5, "m"},
      {TeleopError::not_aligned("m"), 6, "m"},
      {TeleopError::api("m"), 7, "m"},
      {TeleopError::io(""), 4, "io: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.message(), c.shown);
    EXPECT_EQ(static_cast<std::int32_t>(c.e.kind), c.index) << c.shown;
  }
  EXPECT_EQ(TeleopError::kVariants, 7);
}

}  // namespace
}  // namespace teleop::binding
