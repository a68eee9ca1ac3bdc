/*
 * Tests the JSON writer: format_double's shortest text that reads back exactly, dump of a Map with
 * byte-ordered keys and exact 64-bit integers, Records that keep insertion order in compact and
 * pretty form, and string escaping with invalid UTF-8 replaced.
 */
#include "util/json_write.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <random>

namespace teleop::util::json {

namespace {

TEST(JsonDouble, ShortestFormWithFractionOrExponent) {
  // Plain decimals run from 0.00001 up to 1e15 and exponents take over outside that range, always
  // with a fraction or exponent; 9007199254740993 has no exact double and prints as its nearest,
  // 2^53, and non-finite values become null.
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {2.0, "2.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.001, "0.001"},
      {1e21, "1e21"},
      {1.5e-7, "1.5e-7"},
      {0.1, "0.1"},
      {100.0, "100.0"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.25e16, "1.25e16"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {-2.5e-300, "-2.5e-300"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {9007199254740993.0, "9007199254740992.0"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_double(c.v), c.text) << c.text;
}

TEST(JsonDouble, EveryFormReadsBackToTheSameDouble) {
  // A fixed seed makes the 20000 random bit patterns the same on every run.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // NaN and infinities are skipped because they are written as null.
    if (!std::isfinite(v)) continue;
    const std::string s = format_double(v);
    ASSERT_TRUE(s.find('.') != std::string::npos || s.find('e') != std::string::npos) << s;
    ASSERT_EQ(s.find('+'), std::string::npos) << s;
    double back = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), back);
    ASSERT_EQ(r.ptr, s.data() + s.size()) << s;
    // Compared bit for bit, so the sign of zero must survive too.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << s;
  }
}

TEST(JsonWrite, IntegersExactAndKeysInByteOrder) {
  Map m;
  // Both 64-bit extremes are written in full rather than through a double.
  m["b"] = std::numeric_limits<std::uint64_t>::max();
  m["a"] = std::numeric_limits<std::int64_t>::min();
  m["Z"] = 1.0;
  m["\xC3\xA9"] = true;  // sorts after ASCII by bytes
  m["c"] = nullptr;
  EXPECT_EQ(dump(m), "{\"Z\":1.0,\"a\":-9223372036854775808,\"b\":18446744073709551615,\"c\":null,\"\xC3\xA9\":true}");
}

TEST(JsonWrite, RecordsKeepDeclaredOrder) {
  Record r;
  r["zeta"] = 1;
  r["alpha"] = Record::array({1.5, "x"});
  r["mid"] = Record::object();
  EXPECT_EQ(dump(r), R"({"zeta":1,"alpha":[1.5,"x"],"mid":{}})");
  // Pretty output indents by two spaces and leaves empty containers on one line.
  EXPECT_EQ(dump_pretty(r), "{\n  \"zeta\": 1,\n  \"alpha\": [\n    1.5,\n    \"x\"\n  ],\n  \"mid\": {}\n}");
  EXPECT_EQ(dump_pretty(Record::array()), "[]");
}

TEST(JsonWrite, StringEscapesAndInvalidUtf8) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\x7f/", 4), "\"\\u0001\\u001f\x7f/\""},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xFFz", "\"bad\xEF\xBF\xBDz\""},
      {"cut\xE2\x82", "\"cut\xEF\xBF\xBD\""},                    // truncated sequence: one replacement
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate: each byte replaced
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  // Only bytes below 0x20 are escaped; DEL and the slash are written raw, and invalid UTF-8
  // becomes U+FFFD.
  for (const auto& c : cases) {
    Map m = c.in;  // nlohmann keeps the bytes as they are
    EXPECT_EQ(dump(m), c.out);
  }
}

}  // namespace
}  // namespace teleop::util::json
