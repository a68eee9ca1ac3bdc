// The boundary every export goes through: the status it writes (and never
// writes on success), the forms of results, and arguments taken over and
// lifted with the declared names in the failure texts.
#include <gtest/gtest.h>

#include <expected>
#include <stdexcept>
#include <string>

#include "ffi/call.hpp"
#include "ffi/types.hpp"

namespace {

using namespace teleop;
using namespace teleop::ffi;
using binding::TeleopError;

// Status code preset before calls that should succeed: no outcome writes 42, so finding it
// unchanged afterwards shows that success left the status alone.
constexpr std::int8_t kMarker = 42;

// Copies the bytes out and frees the buffer, so every result and error buffer in these tests is
// released exactly once. A null data pointer reads from an empty literal instead of being
// dereferenced.
std::string take(ByteBuffer b) {
  std::string s(b.data ? reinterpret_cast<const char*>(b.data) : "", b.length);
  free_buffer(b);
  return s;
}
// Two lowercase hex digits per byte, high nibble first. For example, byte 0x4A gives c >> 4 = 4 →
// '4' and c & 15 = 10 → 'a', so "4a". Declared errors are binary, so they are compared in this
// form.
std::string hex(const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h += kHex[c >> 4];
    h += kHex[c & 15];
  }
  return h;
}

// A stand-in export: (config record, on bool, label string) -> u32, whose
// body does what `behaviour` says once the arguments are lifted.
int g_ran = 0;
// The three arguments are lifted in declared order (config, on, label), each under its own name.
// The first failing lift ends the call with that argument's text, so the later lifts, the g_ran
// increment and `behaviour` never run. Whatever `behaviour` returns or throws passes through
// call(), which decides the return value and the status.
std::uint32_t dummy_export(ByteBuffer config, std::int8_t on, ByteBuffer label, CallStatus* st,
                           const std::function<std::expected<std::uint32_t, TeleopError>(const std::string&)>& behaviour) {
  // The ArgBuffers are built before call() rather than inside the lambda, so both buffers are
  // owned even when an earlier lift throws and the other is never lifted.
  ArgBuffer config_arg(config), label_arg(label);
  return call(st, [&]() -> std::expected<std::uint32_t, TeleopError> {
    const auto cfg = config_arg.lift<binding::SessionConfig>("config");
    const bool flag = lift_bool(on, "on");
    const std::string text = label_arg.lift_string("label");
    // Counts bodies that got past every lift; the argument-failure test resets it and expects it
    // to stay 0.
    ++g_ran;
    (void)cfg;
    (void)flag;
    return behaviour(text);
  });
}

// Built fresh on each use because an export call takes over the buffer it is given.
ByteBuffer config_buffer() { return lower(binding::SessionConfig{"m", "", "n", "", "r", true}); }

// Each case's body takes one path: a plain value comes back with the status untouched, a
// std::runtime_error becomes code 2 with its what(), a thrown non-std value becomes code 2 with a
// fixed text, and std::unexpected becomes code 1 with the lowered error in error_buf.
TEST(Call, FailuresBecomeStatusesAndSuccessLeavesTheStatusAlone) {
  struct Case {
    const char* name;
    std::function<std::expected<std::uint32_t, TeleopError>(const std::string&)> body;
    std::int8_t code;
    std::string error_hex_or_text;
    std::uint32_t result;
  };
  const Case cases[] = {
      {"success", [](const std::string&) { return 7u; }, kMarker, "", 7},
      {"runtime_error", [](const std::string&) -> std::expected<std::uint32_t, TeleopError> {
         // Thrown inside call()'s lambda; call() catches it and returns the zero result that the
         // case expects.
         throw std::runtime_error("follower core poisoned");
       }, 2, "follower core poisoned", 0},
      {"thrown int", [](const std::string&) -> std::expected<std::uint32_t, TeleopError> { throw 5; }, 2,
       "Unknown panic!", 0},
      {"declared", [](const std::string&) -> std::expected<std::uint32_t, TeleopError> {
         return std::unexpected(TeleopError::api("x"));
       }, 1, "000000070000000178", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The marker and an empty error buffer: if the status is untouched, the code stays 42 and
    // take() reads "".
    CallStatus st{kMarker, {}};
    const std::uint32_t r = dummy_export(config_buffer(), 1, buffer_of("cam"), &st, c.body);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(st.code, c.code);
    const std::string err = take(st.error_buf);
    // Only code 1 carries binary bytes, so only that case is compared in hex; the other cases'
    // error buffers hold UTF-8 text.
    EXPECT_EQ(c.code == 1 ? hex(err) : err, c.error_hex_or_text);
  }
}

TEST(Call, AnArgumentThatFailsNamesItselfAndNothingRuns) {
  auto* bogus = reinterpret_cast<std::uint8_t*>(0x1000);  // a freed or read bogus pointer would crash
  // One byte after a complete config, so the lift reports junk with count 1.
  std::string junk_config = take(config_buffer()) + "x";
  struct Case {
    const char* name;
    ByteBuffer config;
    std::int8_t on;
    ByteBuffer label;
    std::string text;
  };
  // The malformed cases break the buffer's shape (capacity 0 with length 3, capacity 4 with null
  // data, length 3 over capacity 2). They are refused from capacity and length alone, so the bogus
  // pointer is neither read nor freed.
  const Case cases[] = {
      {"junk", buffer_of(junk_config), 1, buffer_of("cam"),
       "Failed to convert arg 'config':\njunk data left in buffer after lifting (count: 1)"},
      {"bool 2", config_buffer(), 2, buffer_of("cam"), "Failed to convert arg 'on':\nunexpected byte for Boolean"},
      {"malformed config", ByteBuffer{0, 3, bogus}, 1, buffer_of("cam"),
       "Failed to convert arg 'config':\nmalformed buffer (capacity 0, length 3)"},
      {"null data with capacity", ByteBuffer{4, 0, nullptr}, 1, buffer_of("cam"),
       "Failed to convert arg 'config':\nmalformed buffer (capacity 4, length 0)"},
      {"malformed label", config_buffer(), 1, ByteBuffer{2, 3, bogus},
       "Failed to convert arg 'label':\nmalformed buffer (capacity 2, length 3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset per case so that each case proves on its own that nothing ran.
    g_ran = 0;
    CallStatus st{};
    // Every well-formed buffer is freed on the way out, lifted or not; the
    // leak check under AddressSanitizer holds this.
    EXPECT_EQ(dummy_export(c.config, c.on, c.label, &st, [](const std::string&) { return 1u; }), 0u);
    // Every argument failure is code 2, whichever argument it names.
    EXPECT_EQ(st.code, 2);
    EXPECT_EQ(take(st.error_buf), c.text);
    EXPECT_EQ(g_ran, 0);
  }
}

TEST(Call, ATopLevelStringIsItsBareBytesReadLossily) {
  std::string seen;
  CallStatus st{};
  // The literal is split so the hex escape stops after FF; "\xFFb" would read b as another hex
  // digit.
  const std::string bad = "a\xFF" "b";
  dummy_export(config_buffer(), 0, buffer_of(bad), &st, [&](const std::string& s) {
    seen = s;
    return 0u;
  });
  EXPECT_EQ(st.code, 0);
  // The invalid 0xFF byte becomes the three UTF-8 bytes of U+FFFD and the call still succeeds with
  // code 0.
  EXPECT_EQ(seen, "a\xEF\xBF\xBD" "b");
  // Null data with zero capacity and zero length is a well-formed empty buffer and lifts as "".
  dummy_export(config_buffer(), 0, ByteBuffer{0, 0, nullptr}, &st, [&](const std::string& s) {
    seen = s;
    return 0u;
  });
  EXPECT_EQ(seen, "");
}

// One preset status is shared across six successful calls of different result types, and the
// marker must survive all of them.
TEST(Call, ResultsTakeTheirBoundaryForms) {
  CallStatus st{kMarker, {}};
  // A string result crosses as its UTF-8 bytes with no length prefix.
  EXPECT_EQ(take(call(&st, [] { return std::string("h\xC3\xA9"); })), "h\xC3\xA9");  // bare bytes
  // An enum result becomes a four-byte buffer.
  EXPECT_EQ(hex(take(call(&st, [] { return binding::SafeStateFfi::Estopped; }))), "00000004");
  // The optional adds one byte in front of the same four-byte enum form.
  EXPECT_EQ(hex(take(call(&st, [] { return std::optional<binding::SafeStateReasonFfi>(binding::SafeStateReasonFfi::Stalled); }))),
            "0100000007");
  EXPECT_EQ(call(&st, [] { return true; }), std::int8_t{1});
  EXPECT_EQ(call(&st, [] { return 2.5; }), 2.5);
  call(&st, []() -> std::expected<void, TeleopError> { return {}; });
  EXPECT_EQ(st.code, kMarker);

  // A buffer result on failure is empty; a void call with a declared error.
  CallStatus failed{};
  // A body that throws while returning a buffer type gives an empty buffer (capacity 0) along with
  // code 2.
  const ByteBuffer none = call(&failed, []() -> std::vector<std::string> { throw std::runtime_error("x"); });
  EXPECT_EQ(none.capacity, 0u);
  EXPECT_EQ(failed.code, 2);
  // Frees the error text; the test only needs the code here.
  take(failed.error_buf);
  CallStatus declared{};
  // expected<void> with a declared error sets code 1 and lowers the error exactly as a valued
  // result does.
  call(&declared, []() -> std::expected<void, TeleopError> { return std::unexpected(TeleopError::state("s")); });
  EXPECT_EQ(declared.code, 1);
  EXPECT_EQ(hex(take(declared.error_buf)), "000000050000000173");
}

}  // namespace
