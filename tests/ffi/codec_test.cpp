// The serialised form against the shared cases (the Python host's tests read
// the same file), the lift failures with their exact texts, and the limits a
// hostile count or length meets.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <string>

#include "ffi/call.hpp"
#include "ffi/codec.hpp"
#include "ffi/types.hpp"
#include "value_json.hpp"

using teleop::binding::InternalFailure;
using teleop::protocol::JointMap;

// The largest single operator new of this program while armed: a hostile
// count must not reserve room for what the bytes cannot hold. (The malloc
// memory it hands out is freed by the matching delete; once both are inlined
// GCC wrongly sees new paired with free.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
namespace {
std::atomic<bool> g_watch{false};
std::atomic<std::size_t> g_largest{0};
}  // namespace
void* operator new(std::size_t n) {
  if (g_watch.load(std::memory_order_relaxed)) {
    std::size_t seen = g_largest.load();
    while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {
    }
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The nothrow forms too (std::stable_sort's buffer), or their blocks would
// come from the sanitizer's allocator and go back to free above.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using namespace teleop;
using namespace teleop::ffi;
using values::Json;

std::vector<std::uint8_t> unhex(const std::string& s) {
  std::vector<std::uint8_t> v;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    v.push_back(static_cast<std::uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return v;
}
std::string hex(const std::uint8_t* p, std::size_t n) {
  return values::to_json(std::vector<std::uint8_t>(p, p + n)).get<std::string>();
}

// What a case does with one type: encode a JSON value, decode bytes back to
// JSON, or decode and report the failure's text.
struct TypeOps {
  std::function<std::string(const Json&)> encode;
  std::function<Json(const std::vector<std::uint8_t>&)> decode;
  std::function<Json(const Json&)> normalise;  // the value as the C++ side reads and writes it
};

template <class T>
TypeOps ops_for() {
  return {[](const Json& j) {
            const ByteBuffer b = lower(values::from_json<T>(j));
            std::string h = hex(b.data, b.length);
            free_buffer(b);
            return h;
          },
          [](const std::vector<std::uint8_t>& bytes) {
            return values::to_json(lift_bytes<T>(bytes.data(), bytes.size()));
          },
          [](const Json& j) { return values::to_json(values::from_json<T>(j)); }};
}

template <class... T>
std::map<std::string, TypeOps> registry(TypeList<T...>) {
  return {{type_text<T>(), ops_for<T>()}...};
}

// Every type the shared cases name.
const std::map<std::string, TypeOps>& types() {
  static const auto all = registry(AllDecodedTypes{});
  return all;
}

Json load_cases() {
  std::ifstream in(TELEOP_SOURCE_DIR "/tests/ffi/codec_cases.json");
  return Json::parse(in);
}

const TypeOps& ops(const Json& c) {
  const auto name = c.at("type").get<std::string>();
  auto it = types().find(name);
  if (it == types().end()) throw std::runtime_error("no codec registered for " + name);
  return it->second;
}

TEST(Codec, SharedCasesEncodeAndDecodeToExactlyTheirBytes) {
  const Json cases = load_cases();
  for (const Json& c : cases.at("encode")) {
    SCOPED_TRACE(c.dump());
    EXPECT_EQ(ops(c).encode(c.at("value")), c.at("hex").get<std::string>());
    EXPECT_EQ(ops(c).decode(unhex(c.at("hex"))), ops(c).normalise(c.at("value")));
  }
  for (const Json& c : cases.at("decode")) {
    SCOPED_TRACE(c.dump());
    EXPECT_EQ(ops(c).decode(unhex(c.at("hex"))), ops(c).normalise(c.at("value")));
  }
}

TEST(Codec, SharedFailuresCarryTheirExactText) {
  const Json cases = load_cases();
  for (const Json& c : cases.at("failures")) {
    SCOPED_TRACE(c.dump());
    try {
      ops(c).decode(unhex(c.at("hex")));
      ADD_FAILURE() << "decoded";
    } catch (const LiftError& e) {
      EXPECT_EQ(e.what(), c.at("error").get<std::string>());
    }
  }
}

TEST(Codec, AHostileCountReservesNoMoreThanTheBytesCouldHold) {
  // 2^31 - 1 strings claimed, one empty string behind.
  const auto bytes = unhex("7fffffff00000000");
  g_largest = 0;
  g_watch = true;
  EXPECT_THROW((void)lift_bytes<std::vector<std::string>>(bytes.data(), bytes.size()), LiftError);
  EXPECT_THROW((void)lift_bytes<JointMap>(bytes.data(), bytes.size()), LiftError);
  g_watch = false;
  EXPECT_LT(g_largest.load(), 1024u);
}

TEST(Codec, InvalidUtf8IsFoundAtTheStartOfTheBadSequence) {
  struct Case {
    std::string text;
    std::optional<std::size_t> at;
  };
  const Case cases[] = {
      {"plain", std::nullopt},      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt},
      {"a\xFF", 1},                 {"ab\xC0\x80", 2},  // overlong
      {"\xED\xA0\x80", 0},          // a surrogate
      {"\xF4\x90\x80\x80", 0},      // above U+10FFFF
      {"x\xE2\x82", 1},             // truncated at the end
      {"\xE2\x28\xA1", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_error_at(c.text), c.at) << values::to_json(c.text);
}

TEST(Codec, ALengthBeyondTheSigned32BitRangeIsAnInternalFailureNotAWrappedCount) {
  // Every string, sequence and map length passes this check while its size
  // is computed, before anything is allocated (a 2 GiB string is no test
  // fixture).
  EXPECT_EQ(checked_count(2147483647u, "a string length"), 2147483647u);
  try {
    (void)checked_count(2147483648u, "a string length");
    ADD_FAILURE() << "accepted";
  } catch (const InternalFailure& e) {
    EXPECT_STREQ(e.what(), "a string length of 2147483648 exceeds the interface's limit of 2147483647");
  }
}

TEST(Codec, LowerAllocatesOnceAtTheExactSize) {
  const std::map<std::string, double> joints{{"a", 1}, {"b", 2}};
  const ByteBuffer b = lower(std::vector<std::map<std::string, double>>{joints, joints});
  EXPECT_EQ(b.capacity, b.length);
  EXPECT_EQ(b.length, 4u + 2 * (4 + 2 * (5 + 8)));
  free_buffer(b);
}

}  // namespace
