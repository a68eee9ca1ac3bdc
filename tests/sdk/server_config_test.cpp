// The server initialisation configuration: its URL, the reading of the
// answer, and the ICE-server list decoder, with fixtures enciphered here
// under the deployment's key and IV as the service enciphers them.
#include "sdk/room_client/server_config.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/ice_cipher.hpp"
#include "support/log_capture.hpp"
#include "util/deployment.hpp"

namespace teleop {
namespace {

using json = nlohmann::json;
using media::IceServerConfig;
using sdk::SdkError;
using testsupport::encipher_ice;

const std::string kDefaultUrl = "https://api.tarnwick.live/infra/v1/meetings/server-init-config";

// The decoder's error text, or "" on success.
std::string error_of(std::string_view text) {
  // Every failure is expected to carry the DecryptionError kind, so base64, AES, UTF-8 and JSON
  // failures are told apart only by their text; a failure of any other kind still returns its text
  // but also fails the calling test.
  auto r = sdk::utils::decrypt_ice_servers(text);
  if (r) return "";
  EXPECT_EQ(r.error().kind(), SdkError::Kind::DecryptionError) << r.error().debug();
  return r.error().text();
}

TEST(ServerInitConfigUrl, NormalisedBaseElseTheDefaultHostThenThePath) {
  struct Case {
    std::string_view base;
    std::string want;
  };
  const Case cases[] = {
      {"", kDefaultUrl},
      {"   ", kDefaultUrl},
      {"https://", kDefaultUrl},
      {"///", kDefaultUrl},
      {"  https://room.example.com///  ", "https://room.example.com/infra/v1/meetings/server-init-config"},
      {"HTTP://127.0.0.1:8080/", "http://127.0.0.1:8080/infra/v1/meetings/server-init-config"},
      {"wss://sig.example", "https://sig.example/infra/v1/meetings/server-init-config"},
      {"host.example/a/b/", "https://host.example/a/b/infra/v1/meetings/server-init-config"},
  };
  for (const auto& c : cases) {
    const auto got = sdk::utils::server_init_config_url(c.base);
    ASSERT_TRUE(got.has_value()) << c.base;
    EXPECT_EQ(*got, c.want) << c.base;
  }
  // The call carries the room token: a refused scheme is an error, not a
  // quiet switch to the default host.
  const auto refused = sdk::utils::server_init_config_url("ftp://files.example");
  // A scheme outside the accepted ones yields no URL at all, and its error names the scheme that
  // was refused.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), SdkError::Kind::MeetingInitializationError) << refused.error().debug();
  EXPECT_NE(refused.error().text().find("ftp"), std::string::npos) << refused.error().debug();
}

// The defaults here are what the reader yields for a member that is missing or of the wrong type.
// Counts stand in for lists and maps, so each case states only the sizes that differ.
struct Expect {
  std::string baseUrl = std::string(util::kDefaultHost);
  std::size_t ice = 0;
  std::optional<std::string> signalingUrl = {};
  std::optional<std::string> jwt = {};
  std::size_t traces = 0, logs = 0, metaData = 0;
};

// Each case holds one member in a good or wrong JSON type. A wrong type never fails the read and
// only leaves that member at its default.
TEST(ServerInitConfigAnswer, EachMemberCountsOnlyInItsOwnTypeElseItsDefault) {
  const std::string one_server = encipher_ice(R"([{"urls":"stun:a"}])");
  struct Case {
    const char* name;
    json body;
    Expect want;
  };
  // baseUrl is kept byte for byte, blanks and case included, because normalising is the URL
  // builder's job. iceServers counts only as an enciphered text; a plain array or object is
  // ignored. In the observability case, traces has two members, logs one (a null member still
  // counts) and metaData, being an array, none.
  const Case cases[] = {
      {"no data", json::object(), {}},
      {"body not an object", json::array({1}), {}},
      {"data null", json{{"data", nullptr}}, {}},
      {"data not an object", json{{"data", json::array({json{{"baseUrl", "x"}}})}}, {}},
      {"baseUrl empty is kept", json{{"data", {{"baseUrl", ""}}}}, {.baseUrl = ""}},
      {"baseUrl a number", json{{"data", {{"baseUrl", 5}}}}, {}},
      {"baseUrl kept as given", json{{"data", {{"baseUrl", " HTTPS://x/ "}}}}, {.baseUrl = " HTTPS://x/ "}},
      {"iceServers null", json{{"data", {{"iceServers", nullptr}}}}, {}},
      {"iceServers an array", json{{"data", {{"iceServers", json::array({json{{"urls", "stun:a"}}})}}}}, {}},
      {"iceServers an object", json{{"data", {{"iceServers", json{{"urls", "stun:a"}}}}}}, {}},
      {"iceServers a text", json{{"data", {{"iceServers", one_server}}}}, {.ice = 1}},
      {"signalingUrl kept as it is", json{{"data", {{"signalingUrl", "wss://sig.example//"}}}},
       {.signalingUrl = "wss://sig.example//"}},
      {"signalingUrl not a text", json{{"data", {{"signalingUrl", true}}}}, {}},
      {"observability not an object", json{{"data", {{"observability", "x"}}}}, {}},
      {"observability members",
       json{{"data",
             {{"observability",
               {{"jwt", "j"}, {"traces", {{"endPoint", "http://127.0.0.1:9/t"}, {"x", 1}}}, {"logs", {{"a", nullptr}}},
                {"metaData", json::array()}}}}}},
       {.jwt = "j", .traces = 2, .logs = 1}},
      {"jwt not a text", json{{"data", {{"observability", {{"jwt", 7}, {"metaData", {{"k", {{"deep", 1}}}}}}}}}},
       {.metaData = 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = sdk::utils::read_server_init_config(c.body);
    // All these cases read successfully, so a wrong-typed member is never a reason to reject the
    // whole answer.
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    EXPECT_EQ(got->baseUrl, c.want.baseUrl);
    EXPECT_EQ(got->iceServers.size(), c.want.ice);
    EXPECT_EQ(got->signalingUrl, c.want.signalingUrl);
    EXPECT_EQ(got->observability.jwt, c.want.jwt);
    EXPECT_EQ(got->observability.traces.size(), c.want.traces);
    EXPECT_EQ(got->observability.logs.size(), c.want.logs);
    EXPECT_EQ(got->observability.metaData.size(), c.want.metaData);
  }
}

// Unlike the other members, an iceServers text that is present but fails to decode fails the whole
// read, and the error must equal the decoder's own for the same text.
TEST(ServerInitConfigAnswer, AnIceTextThatDoesNotDecodeFailsTheReadWithTheDecodersError) {
  // "" is a text: it decodes to no bytes, which is no cipher block.
  for (const json& ice : {json(""), json("QR=="), json(encipher_ice("[1]"))}) {
    const auto got = sdk::utils::read_server_init_config(json{{"data", {{"iceServers", ice}}}});
    ASSERT_FALSE(got.has_value()) << ice;
    EXPECT_EQ(got.error().kind(), SdkError::Kind::DecryptionError);
    EXPECT_EQ(got.error(), sdk::utils::decrypt_ice_servers(ice.get<std::string>()).error());
  }
}

TEST(ServerInitConfigAnswer, ObservabilityMapsAreDeepCopiesOfTheirMembers) {
  json body = json::parse(R"({"data":{"observability":{"traces":{"endPoint":"http://127.0.0.1:1/v1/traces",
      "nested":{"a":[1,2]}}}}})");
  const auto got = sdk::utils::read_server_init_config(body);
  ASSERT_TRUE(got.has_value());
  // The source is changed after the read. An unchanged result shows the map holds its own copy of
  // nested values rather than a view into the body.
  body["data"]["observability"]["traces"]["nested"]["a"].push_back(3);
  EXPECT_EQ(got->observability.traces.at("nested"), json::parse(R"({"a":[1,2]})"));
  EXPECT_EQ(got->observability.traces.at("endPoint"), "http://127.0.0.1:1/v1/traces");
}

TEST(JsonObjectToMap, OnlyAPresentObjectGivesMembers) {
  const json object = json::parse(R"({"b":{"c":[true]},"a":null})");
  const auto map = sdk::utils::json_object_to_map(&object);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("b"), object["b"]);
  EXPECT_TRUE(map.at("a").is_null());
  EXPECT_TRUE(sdk::utils::json_object_to_map(nullptr).empty());
  // json("{}") is a string holding braces, not an object, so it also yields an empty map.
  for (const json& other : {json(nullptr), json::array({json::object()}), json("{}"), json(3)}) {
    EXPECT_TRUE(sdk::utils::json_object_to_map(&other).empty()) << other;
  }
}

// Both element forms are covered: an object with urls as a string or an array, and a three-element
// array of urls, username and credential.
TEST(IceServers, RoundTripOfObjectAndArrayElementsWithStringAndArrayUrls) {
  const std::string plain = R"( [
    {"urls": "stun:stun.example:3478"},
    {"urls": ["turn:t.example:3478?transport=udp", "turns:t.example:443"], "username": "u1",
     "credential": "c1", "credentialType": "password", "extra": {"urls": 5}},
    {"urls": [], "username": null, "credential": null},
    ["turn:x.example", "u3", null]
  ] )";
  const auto got = sdk::utils::decrypt_ice_servers(encipher_ice(plain));
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  // Null username and credential become empty strings, and a single url string becomes a
  // one-element list. Members other than urls, username and credential, such as credentialType or
  // extra, have no effect on the compared result.
  const std::vector<IceServerConfig> want = {
      {{"stun:stun.example:3478"}, "", ""},
      {{"turn:t.example:3478?transport=udp", "turns:t.example:443"}, "u1", "c1"},
      {{}, "", ""},
      {{"turn:x.example"}, "u3", ""},
  };
  EXPECT_EQ(*got, want);
  // Cloning must give a list equal to the decoded one.
  EXPECT_EQ(sdk::utils::clone_ice_servers(*got), want);
}

TEST(IceServers, EveryStageRefusesWhatItMustWithItsOwnText) {
  const std::string unpad = "AES decrypt failed: Unpad Error";
  // 31 bytes plus one chosen last byte make exactly 32, two AES blocks, so that last byte is the
  // padding value the decoder checks.
  const std::string block31 = "[{\"urls\":\"stun:a\"}]            ";  // 31 bytes
  ASSERT_EQ(block31.size(), 31u);
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // "" for success
  };
  // Under PKCS#7 with 16-byte blocks, the cipher text must be a non-zero multiple of 16 bytes and
  // the padding value must lie between 1 and 16. Every padding byte must also equal that value, so
  // 0, 17 and the mixed run "\x04\x03\x04\x04" are refused. Sixteen bytes of 0x10 strip a full
  // block, leaving "[]" and spaces, which parse as an empty list. Base64 must be standard
  // alphabet, fully padded, with zero trailing bits and no white space. For example, "QUJDQ" has 5
  // symbols, which is 30 bits, or 3 bytes and 6 spare bits. For white space, 32 plain bytes pad to
  // 48 cipher bytes, which encode to 64 symbols, so the newline sits at offset 64.
  const Case cases[] = {
      // Cipher text lengths and padding.
      {"15 bytes", testsupport::base64(std::string(15, 'x')), unpad},
      {"no bytes", "", unpad},
      {"17 bytes", testsupport::base64(std::string(17, 'x')), unpad},
      {"last byte 0", encipher_ice(block31 + '\0', false), unpad},
      {"last byte 17", encipher_ice(block31 + '\x11', false), unpad},
      {"padding bytes differ", encipher_ice(block31.substr(0, 28) + "\x04\x03\x04\x04", false), unpad},
      {"a whole block of padding", encipher_ice(std::string("[]") + std::string(14, ' ') + std::string(16, '\x10'), false),
       ""},
      {"padding of one", encipher_ice(block31 + '\x01', false), ""},
      // Base64 variant.
      {"QQ== is one byte", "QQ==", unpad},
      {"trailing bits", "QR==", "Base64 decode failed: invalid last symbol 0x52 at offset 1: its trailing bits are not zero"},
      {"short padding", "QQ=", "Base64 decode failed: invalid padding"},
      {"no padding", "QQ", "Base64 decode failed: invalid padding"},
      {"too much padding", "QQ===", "Base64 decode failed: invalid padding"},
      {"six-bit remainder", "QUJDQ", "Base64 decode failed: invalid length 5: a 6-bit remainder"},
      {"padding inside", "QQ==QQ==", "Base64 decode failed: invalid byte 0x3D at offset 2"},
      {"white space", encipher_ice(std::string(32, ' ')) + "\n", "Base64 decode failed: invalid byte 0x0A at offset 64"},
      {"url-safe alphabet", "-_==", "Base64 decode failed: invalid byte 0x2D at offset 0"},
      // UTF-8 after decryption.
      {"invalid UTF-8", encipher_ice("[\"\xFF\"]"), "UTF-8 decode failed: invalid utf-8 sequence of 1 bytes from index 2"},
      {"surrogate", encipher_ice("[\"\xED\xA0\x80\"]"),
       "UTF-8 decode failed: invalid utf-8 sequence of 1 bytes from index 2"},
      {"cut sequence", encipher_ice("[]\xE2\x82"), "UTF-8 decode failed: incomplete utf-8 byte sequence from index 2"},
      // The list.
      {"empty array", encipher_ice("[]"), ""},
      {"one object, one url", encipher_ice(R"([{"urls":"stun:a"}])"), ""},
      {"username only", encipher_ice(R"([{"username":"u"}])"), "JSON parse failed: missing field `urls`"},
      {"duplicate urls", encipher_ice(R"([{"urls":"stun:a","urls":["stun:b"]}])"),
       "JSON parse failed: duplicate field `urls`"},
      {"duplicate credential", encipher_ice(R"([{"urls":"a","credential":"c","credential":null}])"),
       "JSON parse failed: duplicate field `credential`"},
      {"duplicate unknown member", encipher_ice(R"([{"urls":"a","x":1,"x":2}])"), ""},
      {"array of three", encipher_ice(R"([["stun:a","u","c"]])"), ""},
      {"array of two", encipher_ice(R"([["stun:a","u"]])"),
       "JSON parse failed: invalid length 2, expected struct IceServerConfig with 3 elements"},
      {"array of four", encipher_ice(R"([["stun:a","u","c",{}]])"),
       "JSON parse failed: invalid length 4, expected fewer elements in array"},
      {"urls a number", encipher_ice(R"([{"urls":5}])"), "JSON parse failed: expected string or array for urls"},
      {"urls holding a list", encipher_ice(R"([{"urls":["a",["b"]]}])"),
       "JSON parse failed: expected string in urls array"},
      {"urls an object", encipher_ice(R"([{"urls":{"a":"b"}}])"), "JSON parse failed: expected string or array for urls"},
      {"username a number", encipher_ice(R"([{"urls":"a","username":5}])"),
       "JSON parse failed: invalid type: integer, expected a string"},
      {"credential an object", encipher_ice(R"([{"urls":"a","credential":{}}])"),
       "JSON parse failed: invalid type: map, expected a string"},
      {"element a text", encipher_ice(R"(["stun:a"])"),
       "JSON parse failed: invalid type: string, expected struct IceServerConfig"},
      {"not an array", encipher_ice(R"({"urls":"a"})"), "JSON parse failed: invalid type: map, expected a sequence"},
      {"white space around", encipher_ice(" \n[]\t "), ""},
      {"byte-order mark", encipher_ice("\xEF\xBB\xBF[]"), "JSON parse failed: a byte-order mark is not JSON"},
  };
  // SCOPED_TRACE names the failing case, since the expected texts alone do not say which row they
  // belong to.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.text), c.want);
  }
}

TEST(IceServers, WhatTheParserRefusesIsAJsonErrorAndNothingElse) {
  // Two hundred nested brackets inside one member test a depth the parser must refuse as JSON and
  // not by crashing.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::vector<std::string> plains = {"[] x", "[][]", "[", "", "[{\"urls\":\"a\"},]", "[{\"urls\":\"a\" \"b\"}]",
                                  "[{\"urls\":\"a\",\"n\":1e99999}]", "[{\"urls\":\"a\",\"d\":" + deep + "}]"};
  for (const auto& plain : plains) {
    const std::string e = error_of(encipher_ice(plain));
    // 19 is the length of "JSON parse failed: ", so the size check also demands some detail after
    // the prefix.
    EXPECT_TRUE(e.starts_with("JSON parse failed: ") && e.size() > 19) << plain << " -> " << e;
  }
}

// The list is the service's TURN credentials: a credential planted in every
// kind of refused text appears in no error text and no log line.
TEST(IceServers, NothingOfThePlainTextReachesAnErrorOrALogLine) {
  // Both "SECRET" and "Zq7" are searched for later, so an error that echoes only part of the
  // credential is still caught.
  const std::string secret = "Zq7-cred-SECRET-91x";
  // Each plain text fails at a different point: trailing text, a cut string, a bare token, a
  // control byte, a bad escape, a lone surrogate, a wrong type or bad UTF-8. This covers every
  // place a parser might quote the input.
  const std::vector<std::string> plains = {
      R"([{"urls":"turn:a","credential":")" + secret + R"("}] trailing)",
      R"([{"urls":"turn:a","credential":")" + secret,
      R"([{"urls":"turn:a","credential":)" + secret + "}]",
      R"([{"urls":"turn:a","credential":")" + secret + "\x01\"}]",
      R"([{"urls":"turn:a","credential":")" + secret + "\\q\"}]",
      R"([{"urls":"turn:a","credential":")" + secret + "\\ud800\"}]",
      R"([")" + secret + R"("])",
      R"([{"urls":["turn:a",")" + secret + R"(", 5]}])",
      R"([{"urls":[")" + secret + R"(",{"x":1}]}])",
      R"([{"urls":")" + secret + R"(","username":{")" + secret + R"(":1}}])",
      R"([{"urls":")" + secret + R"(","username":1e999999}])",
      R"([{"urls":")" + secret + R"(","username":-)" + secret + "}]",
      R"([{"credential":")" + secret + R"("}])",
      R"([[")" + secret + R"(",")" + secret + "\"]]",
      R"({")" + secret + R"(":1})",
      "\"" + secret + "\"",
      "[\"" + secret + "\xFF\"]",
      secret,
  };
  // Log lines are collected across the whole loop and the final decode, and checked only at the
  // end.
  testing::LogLines logs("trace");
  for (const auto& plain : plains) {
    // The same plain text is also sent as bare base64, which fails at decryption rather than
    // parsing, so that path is checked as well.
    for (const std::string& text : {encipher_ice(plain), testsupport::base64(plain)}) {
      auto r = sdk::utils::decrypt_ice_servers(text);
      ASSERT_FALSE(r.has_value()) << plain;
      // The plain text, display and debug forms of each error are all searched, since any one of
      // them might reach a user or a log.
      for (const std::string& shown : {r.error().text(), r.error().display(), r.error().debug()}) {
        EXPECT_EQ(shown.find("SECRET"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("Zq7"), std::string::npos) << shown;
      }
      // The same text read as part of the server answer must fail too, and must not leak the
      // credential through the wrapping error.
      const auto read = sdk::utils::read_server_init_config(json{{"data", {{"iceServers", text}}}});
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().text().find("SECRET"), std::string::npos) << read.error().text();
    }
  }
  // A list that decodes logs nothing of itself either.
  ASSERT_TRUE(sdk::utils::decrypt_ice_servers(encipher_ice(R"([{"urls":"turn:a","credential":")" + secret + "\"}]")));
  for (const auto& line : logs.take()) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
}

}  // namespace
}  // namespace teleop
