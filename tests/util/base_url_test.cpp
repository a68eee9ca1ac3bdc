#include "util/base_url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "util/text.hpp"

namespace teleop {
namespace {

TEST(Trim, UnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0" "a\xE3\x80\x80", "a"},                       // no-break space, ideographic space
      {"\xE2\x80\xA8" "a\xE2\x80\x8A\xC2\x85", "a"},           // line separator, hair space, next line
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},                 // zero width space is not white space
      {"a\xC2\xA0" "b", "a\xC2\xA0" "b"},                       // inner white space stays
      {"\xFF a \xFF", "\xFF a \xFF"},                           // invalid bytes are not white space
      {"a \xE3\x80", "a \xE3\x80"},                             // a cut sequence is not either
      {"\xE3\x80\x80", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(util::trim(c.in), c.out) << util::quoted(c.in);
}

TEST(BaseUrl, NormalisationTable) {
  struct Case {
    std::string_view in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"  https://api.example.com///  ", "https://api.example.com"},
      {"http://h", "http://h"},
      {"HTTP://h/", "http://h"},
      {"hTtP://h", "http://h"},
      {"https://h", "https://h"},
      {"ws://h", "https://h"},
      {"wss://h", "https://h"},
      {"ftp://h", "https://h"},
      {"httpx://h", "https://h"},
      {"htt://h", "https://h"},
      {"h", "https://h"},
      {"h:8080", "https://h:8080"},
      {"//h//", "https://h"},
      {"http://host/a/b/", "http://host/a/b"},
      {"http://127.0.0.1:9/v", "http://127.0.0.1:9/v"},
      {"http://a://b", "http://a://b"},  // only the first "://" separates
      {"\xC2\xA0https://h\xE3\x80\x80", "https://h"},
      {"https://", std::nullopt},
      {"http:///", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"///", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::normalize_base_url(c.in), c.out) << util::quoted(c.in);
}

TEST(BaseUrl, ResolveTakesTheFirstUsableOfTwo) {
  EXPECT_EQ(utils::resolve_api_base("", ""), "");
  EXPECT_EQ(utils::resolve_api_base("  ", "https://fallback/"), "https://fallback");
  EXPECT_EQ(utils::resolve_api_base("https://", "fallback"), "https://fallback");
  EXPECT_EQ(utils::resolve_api_base("http://first/", "https://fallback"), "http://first");
  EXPECT_EQ(utils::resolve_api_base("//", "/"), "");
}

}  // namespace
}  // namespace teleop
