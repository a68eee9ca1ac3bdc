/*
 * Tests the JSON reading helpers: scalar readers that report type and range errors in one wording,
 * word readers that list the accepted choices, RecordIn for structs given as objects or positional
 * arrays, nullable i64 and timestamp readers, and parse and parse_or_error, which accept exactly
 * one JSON value within a depth limit. Every reader returns a Read, holding either the value or a
 * ReadError whose message is compared word for word.
 */
#include "util/json_read.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace teleop::util::json {
namespace {

// Dereferences the parse result, so only texts that parse are passed to it.
nlohmann::json j(std::string_view text) { return *parse(text); }

TEST(JsonRead, ScalarErrorsUseOneWording) {
  // A float is refused by type even when whole, while an integer out of range is refused by value;
  // 4294967296 is one past the u32 maximum.
  EXPECT_EQ(read_u32(j("30.0")).error().message, "invalid type: floating point `30.0`, expected u32");
  EXPECT_EQ(read_u32(j("-1")).error().message, "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(read_u32(j("4294967296")).error().message, "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(*read_u32(j("4294967295")), 4294967295u);
  EXPECT_EQ(read_bool(j("\"yes\"")).error().message, "invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(read_string(j("null")).error().message, "invalid type: null, expected a string");
  // Arrays are described as a sequence and objects as a map.
  EXPECT_EQ(read_f64(j("[1]")).error().message, "invalid type: sequence, expected f64");
  EXPECT_EQ(*read_f64(j("1")), 1.0);
  // A list error names the offending element, not the list.
  EXPECT_EQ(read_string_list(j("[\"a\",2]")).error().message, "invalid type: integer `2`, expected a string");
  EXPECT_EQ(read_i64(j("true")).error().message, "invalid type: boolean `true`, expected i64");
}

TEST(JsonRead, WordsListTheAcceptedOnes) {
  static constexpr std::string_view two[] = {"hold", "torque_off"};
  static constexpr std::string_view three[] = {"position", "velocity", "effort"};
  // Two choices are joined with or; three or more are listed after one of.
  EXPECT_EQ(read_word(j("\"off\""), two).error().message, "unknown variant `off`, expected `hold` or `torque_off`");
  EXPECT_EQ(read_word(j("\"x\""), three).error().message,
            "unknown variant `x`, expected one of `position`, `velocity`, `effort`");
  // A match yields the index of the word in the given list, here 2.
  EXPECT_EQ(*read_word(j("\"effort\""), three), 2u);
}

TEST(JsonRead, RecordsAsObjectsOrArrays) {
  auto field_count = [](const nlohmann::json& v) -> Read<std::pair<std::string, std::uint32_t>> {
    // The indexes passed to required and optional refer to this name list, and its length sets the
    // expected array size.
    auto r = RecordIn::open(v, "Pair", {"name", "hz"});
    if (!r) return std::unexpected(r.error());
    auto name = r->required(0, read_string);
    if (!name) return std::unexpected(name.error());
    auto hz = r->optional(1, read_u32, std::uint32_t{200});
    if (!hz) return std::unexpected(hz.error());
    return std::pair{*name, *hz};
  };
  // Unknown keys are ignored and a missing optional field takes the default of 200.
  EXPECT_EQ(*field_count(j(R"({"name":"a","extra":1})")), std::pair(std::string("a"), 200u));
  // Of two name keys the later, b, is the one read.
  EXPECT_EQ(*field_count(j(R"({"name":"a","name":"b","hz":5})")), std::pair(std::string("b"), 5u));
  // A short array leaves the trailing optional field at its default.
  EXPECT_EQ(*field_count(j(R"(["a"])")), std::pair(std::string("a"), 200u));
  EXPECT_EQ(*field_count(j(R"(["a",7])")), std::pair(std::string("a"), 7u));
  EXPECT_EQ(field_count(j(R"({"hz":5})")).error().message, "missing field `name`");
  // Both too few and too many elements are refused against the two declared fields.
  EXPECT_EQ(field_count(j("[]")).error().message, "invalid length 0, expected struct Pair with 2 elements");
  EXPECT_EQ(field_count(j(R"(["a",1,2])")).error().message, "invalid length 3, expected struct Pair with 2 elements");
  EXPECT_EQ(field_count(j("\"a\"")).error().message, "invalid type: string \"a\", expected struct Pair");
}

TEST(JsonRead, OptionalI64AndTimestampText) {
  const struct {
    std::string input;
    // Both i64 extremes pass; one above the maximum is refused by value and the other kinds by
    // type.
    Read<std::optional<std::int64_t>> want;
  } ints[] = {
      {"null", std::nullopt},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808",
       std::unexpected(ReadError{"invalid value: integer `9223372036854775808`, expected i64"})},
      {"1.5", std::unexpected(ReadError{"invalid type: floating point `1.5`, expected i64"})},
      {"\"x\"", std::unexpected(ReadError{"invalid type: string \"x\", expected i64"})},
      {"true", std::unexpected(ReadError{"invalid type: boolean `true`, expected i64"})},
  };
  for (const auto& c : ints) EXPECT_EQ(opt_i64_from_value(j(c.input)), c.want) << c.input;

  const std::string refused = ", expected a string or integer timestamp, or null";
  // Integers are kept as their decimal text at any width, including the u64 maximum beyond i64,
  // and strings keep their surrounding spaces.
  const struct {
    std::string input;
    Read<std::optional<std::string>> want;
  } stamps[] = {
      {"null", std::nullopt},
      {"-5", std::string("-5")},
      {"18446744073709551615", std::string("18446744073709551615")},
      {"\" 12:00 \"", std::string(" 12:00 ")},
      {"1.5", std::unexpected(ReadError{"invalid type: floating point `1.5`" + refused})},
      {"false", std::unexpected(ReadError{"invalid type: boolean `false`" + refused})},
      {"[]", std::unexpected(ReadError{"invalid type: sequence" + refused})},
      {"{}", std::unexpected(ReadError{"invalid type: map" + refused})},
  };
  for (const auto& c : stamps) EXPECT_EQ(timestamp_text_from_value(j(c.input)), c.want) << c.input;

  EXPECT_EQ(describe(nullptr), "null");
  // NullWord::Unit changes only how null is named in a message.
  EXPECT_EQ(describe(nullptr, NullWord::Unit), "unit value");
  EXPECT_EQ(invalid_type(nullptr, "a string", NullWord::Unit).message, "invalid type: unit value, expected a string");
}

TEST(JsonRead, ParseRefusesWhatIsNotOneValue) {
  EXPECT_TRUE(parse(" 42 \n").has_value());
  EXPECT_FALSE(parse("1 2").has_value());
  EXPECT_FALSE(parse("").has_value());
  EXPECT_FALSE(parse("{\"a\":\"\xFF\"}").has_value());
  // 200 nested arrays exceed the depth limit that parse_or_error reports as 128 levels; 100 stay
  // within it.
  EXPECT_FALSE(parse(std::string(200, '[') + std::string(200, ']')).has_value());
  EXPECT_TRUE(parse(std::string(100, '[') + std::string(100, ']')).has_value());
  // Brackets inside strings do not count toward the depth.
  EXPECT_TRUE(parse(R"(["[[[[","\"{{{"])").has_value());
  // A byte-order mark is not white space: the text is not one JSON value.
  EXPECT_FALSE(parse("\xEF\xBB\xBF" "42").has_value());
  EXPECT_FALSE(parse(" \xEF\xBB\xBF" "42").has_value());
}

TEST(JsonRead, ParseOrErrorRefusesTheSameTextsWithAReason) {
  for (std::string_view text : {" 42 \n", "{\"a\":[1,2.5,null]}", "\"x\""}) {
    // For accepted texts parse_or_error gives the same value as parse.
    EXPECT_EQ(parse_or_error(text).value(), *parse(text)) << text;
  }
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  for (std::string_view text : {std::string_view("1 2"), std::string_view(""), std::string_view("{\"a\":\"\xFF\"}"),
                                std::string_view("\xEF\xBB\xBF" "42"), std::string_view("{"), std::string_view(deep)}) {
    const auto r = parse_or_error(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_FALSE(r.error().message.empty());
    // The library's exception tag is not part of the reason.
    EXPECT_EQ(r.error().message.find("[json.exception"), std::string::npos) << r.error().message;
  }
  EXPECT_EQ(parse_or_error("\xEF\xBB\xBF" "42").error().message, "a byte-order mark is not JSON");
  // These two failures have fixed reasons of their own, while other syntax errors carry the
  // library's description.
  EXPECT_EQ(parse_or_error(deep).error().message, "nested deeper than 128 levels");
  EXPECT_NE(parse_or_error("{").error().message.find("syntax error"), std::string::npos);
}

}  // namespace
}  // namespace teleop::util::json
