// Redaction of tracer attributes.
#include <gtest/gtest.h>

#include <limits>

#include "sdk/tracer/redact.hpp"
#include "util/text.hpp"

namespace teleop::sdk {
namespace {

using V = AttributeValue;

// Runs format_attributes with the default mask and drop key sets and a default MaskStyle. The
// cases show that style keeping three characters at each end and redacting values of eight
// characters or fewer outright, so "12345678" gives "[REDACTED]" and "123456789" gives
// "123***789".
Attributes redact_defaults(const Attributes& a) {
  return redact::format_attributes(a, redact::default_mask_keys(), redact::default_drop_keys(), MaskStyle{});
}

// Non-text values are masked through their text form, so Int 123456789 gives "123***789". Key
// matching ignores case yet is no plain substring test: "accessToken" is masked while
// "access_token", "participantId" and "tokens" pass through.
TEST(Redact, MasksSecretLikeKeysDropsObjectNames) {
  const std::string nine_two_byte = "\xC3\xA9\xC3\xA8\xC3\xAA\xC3\xAB\xC3\xA0\xC3\xA2\xC3\xAE\xC3\xB4\xC3\xBB";
  const struct {
    std::string key;
    V in;
    // std::nullopt means the key is expected to be dropped from the result altogether, not masked.
    std::optional<V> out;  // absent: left out
  } cases[] = {
      {"id", V::Text("participant-0001"), V::Text("par***001")},
      {"token", V::Text("12345678"), V::Text("[REDACTED]")},
      {"token", V::Text("123456789"), V::Text("123***789")},
      {"Token", V::Text("123456789"), V::Text("123***789")},
      {"TOKEN", V::Text("123456789"), V::Text("123***789")},
      {"accessToken", V::Text("123456789"), V::Text("123***789")},
      {"ID", V::Int(123456789), V::Text("123***789")},
      {"id", V::Int(42), V::Text("[REDACTED]")},
      {"id", V::Int(-1234567890), V::Text("-12***890")},
      {"secret", V::Bool(true), V::Text("[REDACTED]")},
      {"password", V::Float(0.000000015), V::Text("0.0***015")},
      {"password", V::Text(""), V::Text("[REDACTED]")},
      {"secret", V::Text(nine_two_byte), V::Text("\xC3\xA9\xC3\xA8\xC3\xAA***\xC3\xAE\xC3\xB4\xC3\xBB")},
      // Invalid bytes count as one character each and come out as U+FFFD.
      {"secret", V::Text("ab\xFF" "defghij"), V::Text("ab\xEF\xBF\xBD***hij")},
      {"signalingUrl", V::Json("wss://h/?secret=x&y=1"), V::Json("wss***y=1")},
      {"token", V::Json("{\"a\":1}"), V::Json("[REDACTED]")},
      {"access_token", V::Text("123456789"), V::Text("123456789")},
      {"participantId", V::Text("123456789"), V::Text("123456789")},
      {"tokens", V::Text("123456789"), V::Text("123456789")},
      // Full Unicode lower-casing: KELVIN SIGN lowers to "k", other non-ASCII
      // letters match nothing.
      {"to\xE2\x84\xAA" "en", V::Text("123456789"), V::Text("123***789")},
      {"\xC4\xB0" "d", V::Text("123456789"), V::Text("123456789")},
      {"method", V::Text("join"), std::nullopt},
      {"producerId", V::Text("p"), std::nullopt},
      {"ConsumerId", V::Text("c"), std::nullopt},
      {"transportID", V::Int(1), std::nullopt},
      {"payload", V::Json(R"({"consumerId":"c1","x":{"producerId":"p"},"list":[{"transportId":"t","k":1}]})"),
       V::Json(R"({"list":[{"k":1}],"x":{}})")},
      {"payload", V::Json(R"({"token":"abcdefghijkl","b": [1, 2.5]})"), V::Json(R"({"b":[1,2.5],"token":"abcdefghijkl"})")},
      {"payload", V::Json("{not json"), V::Json("{not json")},
      {"n", V::Float(std::numeric_limits<double>::quiet_NaN()), V::Float(std::numeric_limits<double>::quiet_NaN())},
  };
  for (const auto& c : cases) {
    const Attributes in{{c.key, c.in}};
    // For Json values the drop keys apply at every depth, and the result is rewritten compact with
    // sorted keys, as the payload cases show. A nested "token" member is left unmasked, and text
    // that does not parse comes back as given.
    const Attributes got = redact_defaults(in);
    if (!c.out) {
      EXPECT_TRUE(got.empty()) << c.key;
      continue;
    }
    // ASSERT rather than EXPECT because begin() below is only valid on a non-empty map; a failure
    // here ends the whole test and skips the remaining cases.
    ASSERT_EQ(got.size(), 1u) << c.key;
    EXPECT_EQ(got.begin()->first, c.key);  // the key stays as written
    EXPECT_EQ(got.begin()->second, *c.out) << c.key << " = " << attribute_value_text(c.in) << " gave "
                                           << attribute_value_text(got.begin()->second);
  }
}

// A value is shown in part only when it is longer than twice keep: with keep 3, "abcdef" (6) is
// fully redacted but "abcdefg" (7) gives "abc***efg", and keep 0 on "a" leaves just "***". Auto
// also redacts anything not longer than threshold ("abcdefgh", 8), and with keep 5 a
// nine-character value is still fully redacted.
TEST(Redact, MaskStylesAndModes) {
  const struct {
    MaskMode mode;
    std::uint32_t keep, threshold;
    std::string text, want;
  } cases[] = {
      {MaskMode::Partial, 3, 8, "abcdef", "[REDACTED]"},
      {MaskMode::Partial, 3, 8, "abcdefg", "abc***efg"},
      {MaskMode::Partial, 0, 8, "a", "***"},
      {MaskMode::Partial, 3, 8, "", "[REDACTED]"},
      {MaskMode::Full, 3, 8, "abcdefghijklmnop", "[REDACTED]"},
      {MaskMode::Auto, 3, 8, "abcdefgh", "[REDACTED]"},
      {MaskMode::Auto, 3, 8, "abcdefghi", "abc***ghi"},
      {MaskMode::Auto, 5, 8, "abcdefghi", "[REDACTED]"},
      {static_cast<MaskMode>(7), 3, 8, "abcdefg", "abc***efg"},
      {MaskMode::Partial, std::numeric_limits<std::uint32_t>::max(), 8, "abcdefg", "[REDACTED]"},
  };
  // A fresh MaskStyle per row. An unknown mode value 7 is expected to act like Partial, and keep
  // at the uint32 maximum must still give full redaction for a seven-character value.
  for (const auto& c : cases) {
    MaskStyle style;
    style.mode = c.mode;
    style.keep = c.keep;
    style.threshold = c.threshold;
    EXPECT_EQ(redact::mask_value(c.text, style), c.want) << c.text;
  }
}

// With empty mask and drop sets, format_attributes returns the input unchanged, so "token"
// survives. The discarded default run must leave the caller's map equal to the copy taken before
// it.
TEST(Redact, CallersAttributesAreNotChangedAndEmptySetsDoNothing) {
  const Attributes in{{"token", V::Text("abcdefghijk")}, {"method", V::Text("join")}};
  const Attributes copy = in;
  EXPECT_EQ(redact::format_attributes(in, {}, {}, MaskStyle{}), in);
  (void)redact_defaults(in);
  EXPECT_EQ(in, copy);
}

}  // namespace
}  // namespace teleop::sdk
