// The reader of an ICE server entry's "urls".
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "media/ice_server.hpp"
#include "util/json_read.hpp"

namespace teleop::media {
namespace {

// A single string becomes a one-element list, and an array of strings, even an empty one, becomes
// that list. A non-string element gives one error, and any other JSON type (null, object, bool or
// number) gives the other.
TEST(IceServerConfig, ReadsOneStringOrAnArrayOfStrings) {
  using Urls = std::vector<std::string>;
  const struct {
    std::string_view input;
    util::json::Read<Urls> want;
  } cases[] = {
      {R"("turn:a.example:443")", Urls{"turn:a.example:443"}},
      {"[]", Urls{}},
      {R"(["stun:a","turn:b"])", Urls{"stun:a", "turn:b"}},
      {R"(["stun:a",3])", std::unexpected(util::json::ReadError{"expected string in urls array"})},
      {R"([null])", std::unexpected(util::json::ReadError{"expected string in urls array"})},
      {"null", std::unexpected(util::json::ReadError{"expected string or array for urls"})},
      {R"({"urls":"x"})", std::unexpected(util::json::ReadError{"expected string or array for urls"})},
      {"true", std::unexpected(util::json::ReadError{"expected string or array for urls"})},
      {"7", std::unexpected(util::json::ReadError{"expected string or array for urls"})},
  };
  for (const auto& c : cases) {
    // Each input is parsed first, so that only read_urls is under test.
    const auto v = util::json::parse(c.input);
    ASSERT_TRUE(v.has_value()) << c.input;
    // The expected value is compared as a whole, so an error's text must match exactly.
    EXPECT_EQ(IceServerConfig::read_urls(*v), c.want) << c.input;
  }
}

}  // namespace
}  // namespace teleop::media
