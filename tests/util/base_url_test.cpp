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

// The three rules side by side: what each takes from the ends and what it
// leaves, so a caller that switches rules sees the difference here.
TEST(Trim, EachRuleTakesItsOwnSetFromTheEndsOnly) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view in, unicode, ascii, blanks;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"a", "a", "a", "a"},
      {" \t a b \t ", "a b", "a b", "a b"},
      {" \t ", "", "", ""},
      {"\n\v\f\r a \r\n", "a", "a", "\n\v\f\r a \r\n"},
      {"\n \ta\t \n", "a", "a", "\n \ta\t \n"},
      {" \r\n ", "", "", "\r\n"},
      // No-break space and ideographic space are Unicode white space only;
      // the ASCII rules cut no byte of them.
      {"\xC2\xA0" "a" "\xE3\x80\x80", "a", "\xC2\xA0" "a" "\xE3\x80\x80", "\xC2\xA0" "a" "\xE3\x80\x80"},
      {" \xC2\xA0 a ", "a", "\xC2\xA0 a", "\xC2\xA0 a"},
      // A byte from 0x80 up stays, alone or ending a character ("a" with grave).
      {"\xC3\xA0", "\xC3\xA0", "\xC3\xA0", "\xC3\xA0"},
      {"\xA0", "\xA0", "\xA0", "\xA0"},
      {"\0 a"sv, "\0 a"sv, "\0 a"sv, "\0 a"sv},  // NUL is not white space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(util::quoted(c.in));
    EXPECT_EQ(util::trim(c.in), c.unicode);
    EXPECT_EQ(util::trim_ascii_whitespace(c.in), c.ascii);
    EXPECT_EQ(util::trim_blanks(c.in), c.blanks);
  }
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
      {"HTTPS://h", "https://h"},
      {"ws://h", "https://h"},
      {"WSS://h/", "https://h"},
      {"h", "https://h"},
      {"h:8080", "https://h:8080"},
      {"//h//", "https://h"},
      {"http://host/a/b/", "http://host/a/b"},
      {"http://127.0.0.1:9/v", "http://127.0.0.1:9/v"},
      {"http://a://b", "http://a://b"},  // only the first "://" separates
      {"\xC2\xA0https://h\xE3\x80\x80", "https://h"},
      {"\vhttps://h/\t\n", "https://h"},  // white space at the ends is trimmed, not refused
      {"https://", std::nullopt},
      {"http:///", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"///", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = util::normalize_base_url(c.in);
    ASSERT_TRUE(got.has_value()) << util::quoted(c.in) << ": " << got.error().message;
    EXPECT_EQ(*got, c.out) << util::quoted(c.in);
  }
}

// A scheme other than http or https, or a control character, used to become
// an https origin silently; the error names the value as it was given.
TEST(BaseUrl, OtherSchemesAndControlCharactersAreRefusedByName) {
  struct Case {
    std::string_view in;
    std::string message;
  };
  const Case cases[] = {
      {"ftp://h", R"(base URL "ftp://h" has the scheme "ftp": only http, https, ws and wss are served)"},
      {"file:///etc/passwd", R"(base URL "file:///etc/passwd" has the scheme "file": only http, https, ws and wss are served)"},
      {"httpx://h", R"(base URL "httpx://h" has the scheme "httpx": only http, https, ws and wss are served)"},
      {"htt://h", R"(base URL "htt://h" has the scheme "htt": only http, https, ws and wss are served)"},
      {"://h", R"(base URL "://h" has the scheme "": only http, https, ws and wss are served)"},
      {"/\v/\v", R"(base URL "/\u{b}/" holds a control character)"},
      {"https://h\r\nX-Injected: 1", R"(base URL "https://h\r\nX-Injected: 1" holds a control character)"},
      {std::string_view("http://h\0x", 10), R"(base URL "http://h\0x" holds a control character)"},
      {"https://h\x7f", R"(base URL "https://h\u{7f}" holds a control character)"},
      {"https://h\xC2\x85x", R"(base URL "https://h\u{85}x" holds a control character)"},  // C1 next line, inside
      {"ftp://h\x01", R"(base URL "ftp://h\u{1}" holds a control character)"},
  };
  for (const auto& c : cases) {
    const auto got = util::normalize_base_url(c.in);
    ASSERT_FALSE(got.has_value()) << util::quoted(c.in) << " gave " << got->value_or("none");
    EXPECT_EQ(got.error().message, c.message) << util::quoted(c.in);
  }
}

TEST(BaseUrl, ResolveTakesTheFirstUsableOfTwo) {
  EXPECT_EQ(util::resolve_api_base("", ""), "");
  EXPECT_EQ(util::resolve_api_base("  ", "https://fallback/"), "https://fallback");
  EXPECT_EQ(util::resolve_api_base("https://", "fallback"), "https://fallback");
  EXPECT_EQ(util::resolve_api_base("http://first/", "https://fallback"), "http://first");
  EXPECT_EQ(util::resolve_api_base("//", "/"), "");
  // A refused first base is not passed over for the fallback.
  const auto refused = util::resolve_api_base("ftp://first", "https://fallback");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find(R"("ftp://first")"), std::string::npos) << refused.error().message;
}

}  // namespace
}  // namespace teleop
