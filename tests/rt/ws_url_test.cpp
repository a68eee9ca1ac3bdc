/*
 * Checks parse_ws_url against two tables: accepted URLs with the flag (true for wss), host, port
 * and request target each must yield, and refused URLs whose error text must quote the input. The
 * accepted cases show the defaults it applies: port 80 for ws and 443 for wss, target "/" when no
 * path is given, a leading "/" added before a bare query, brackets stripped from IPv6 hosts, and
 * the scheme matched without regard to case.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rt/ws_url.hpp"

namespace teleop::rt {
namespace {

TEST(WsUrl, ReadsHostPortAndTarget) {
  struct Case {
    std::string url;
    WsUrl want;
  };
  const std::vector<Case> cases = {
      {"ws://example.com", {false, "example.com", 80, "/"}},
      {"wss://example.com", {true, "example.com", 443, "/"}},
      {"WSS://Example.com:8443/a/b?x=1&y=2", {true, "Example.com", 8443, "/a/b?x=1&y=2"}},
      {"ws://127.0.0.1:9/?roomId=r&peerId=p", {false, "127.0.0.1", 9, "/?roomId=r&peerId=p"}},
      {"ws://h?q=1", {false, "h", 80, "/?q=1"}},
      {"wss://[::1]:4443/s", {true, "::1", 4443, "/s"}},
      {"ws://[2001:db8::7]", {false, "2001:db8::7", 80, "/"}},
      {"ws://h:65535/", {false, "h", 65535, "/"}},
  };
  for (const auto& c : cases) {
    auto got = parse_ws_url(c.url);
    // ASSERT rather than EXPECT, so that the next line never dereferences an error.
    ASSERT_TRUE(got.has_value()) << c.url << ": " << got.error().text;
    EXPECT_EQ(*got, c.want) << c.url;
  }
}

TEST(WsUrl, RefusesWhatItCannotUseQuotingTheUrl) {
  const std::vector<std::string> bad = {
      "",
      "http://h/",
      "ws:/h",
      "ws://",
      "ws:///path",
      "ws://:80/",
      "ws://h:/",
      "ws://h:0/",
      "ws://h:65536/",
      "ws://h:8x/",
      "ws://h:-1/",
      "ws://[::1/",
      "ws://[]/",
      "ws://[::1]x/",
      "ws://[zz::1]/",
      "ws://user:pw@h/",
      "ws://h/a b",
      "ws://h/\r\nX: y",
      "ws://h/#frag",
  };
  for (const auto& url : bad) {
    auto got = parse_ws_url(url);
    ASSERT_FALSE(got.has_value()) << url;
    // The quotes are part of the search, so for the empty URL the error must hold two adjacent
    // quote marks.
    EXPECT_NE(got.error().text.find("\"" + url + "\""), std::string::npos) << got.error().text;
  }
}

}  // namespace
}  // namespace teleop::rt
