// The buffer exports: sizes, ownership, every refusal as a status (never an
// abort), and the allocator's refusal through the layer's allocator hook.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "binding/teleop_error.hpp"
#include "ffi/buffer.hpp"
#include "ffi/exports.hpp"

namespace {

using namespace teleop::ffi;

// A code different from the 0 and 2 the exports write, so finding it unchanged after a run of
// successful calls shows that none of them wrote the status.
constexpr std::int8_t kMarker = 42;

// A preset status whose error buffer claims capacity and length 7 with no data; it is only
// compared, never passed to free_buffer, so a success that overwrote it would show as a changed
// code or capacity.
CallStatus marked() { return CallStatus{kMarker, ByteBuffer{7, 7, nullptr}}; }

// Copies exactly error_buf.length bytes, then releases the buffer, so each refusal's text is read
// once and st.error_buf must not be used afterwards.
std::string message(CallStatus& st) {
  std::string s(reinterpret_cast<const char*>(st.error_buf.data), st.error_buf.length);
  free_buffer(st.error_buf);
  return s;
}

// An allocator that refuses any block above a limit.
std::size_t g_limit = 0;
// Refuses any request above g_limit; with a limit of 1000, a request for 1001 bytes gets nullptr
// and 1000 gets a real block.
void* limited_malloc(std::size_t n) { return n > g_limit ? nullptr : std::malloc(n); }
// A refusal returns nullptr without calling realloc, so p stays allocated and the code under test
// must free the consumed buffer itself, which the reserve case below checks under
// AddressSanitizer.
void* limited_realloc(void* p, std::size_t n) { return n > g_limit ? nullptr : std::realloc(p, n); }
// Installs the limited functions for its scope and puts back the allocator that set_allocator
// returned; the limit lives in the global g_limit, so a second live instance would overwrite the
// first one's limit.
struct LimitedAllocator {
  explicit LimitedAllocator(std::size_t limit) {
    g_limit = limit;
    const Allocator a{&limited_malloc, &limited_realloc, &std::free};
    old = set_allocator(&a);
  }
  ~LimitedAllocator() { set_allocator(&old); }
  Allocator old;
};

// Each export here succeeds, and the status passed in must keep both its code and its error
// buffer.
TEST(BufferExports, SuccessesNeverTouchAPresetStatus) {
  CallStatus st = marked();
  ByteBuffer a = tarnwick_teleop_ffi_buffer_alloc(5, &st);
  ASSERT_EQ(a.length, 5u);
  EXPECT_EQ(a.capacity, 5u);
  // Allocation gives length equal to capacity, with every byte zero.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(a.data), 5), std::string(5, '\0'));
  const std::uint8_t bytes[] = {1, 2, 3};
  ByteBuffer b = tarnwick_teleop_ffi_buffer_from_bytes(ByteView{3, bytes}, &st);
  EXPECT_EQ(b.length, 3u);
  EXPECT_EQ(std::memcmp(b.data, bytes, 3), 0);
  // An empty view with null data is accepted and yields an ownerless buffer, unlike null data with
  // a positive length, which is refused below.
  ByteBuffer e = tarnwick_teleop_ffi_buffer_from_bytes(ByteView{0, nullptr}, &st);
  EXPECT_EQ(e.capacity, 0u);
  b = tarnwick_teleop_ffi_buffer_reserve(b, 0, &st);
  tarnwick_teleop_ffi_buffer_free(a, &st);
  tarnwick_teleop_ffi_buffer_free(b, &st);
  tarnwick_teleop_ffi_buffer_free(e, &st);
  // Capacity 0 is read as owning nothing, so the non-null pointer is neither checked nor freed.
  tarnwick_teleop_ffi_buffer_free(ByteBuffer{0, 0, reinterpret_cast<std::uint8_t*>(0x10)}, &st);  // owns nothing
  EXPECT_EQ(tarnwick_teleop_ffi_contract_version(), 30u);
  EXPECT_EQ(st.code, kMarker);
  EXPECT_EQ(st.error_buf.capacity, 7u);
}

TEST(BufferExports, ReserveKeepsTheBytesAndLeavesRoomForTheAdditional) {
  CallStatus st{};
  // Additional 0 on a buffer with memory: unchanged.
  ByteBuffer a = tarnwick_teleop_ffi_buffer_alloc(4, &st);
  // Length 4 plus 0 fits capacity 4, so the same block comes back untouched.
  const ByteBuffer same = tarnwick_teleop_ffi_buffer_reserve(a, 0, &st);
  EXPECT_EQ(same.data, a.data);
  EXPECT_EQ(same.capacity, 4u);
  EXPECT_EQ(same.length, 4u);
  tarnwick_teleop_ffi_buffer_free(same, &st);

  // Capacity 8, length 6, 5 more: the same 6 bytes, capacity at least 11.
  ByteBuffer b = tarnwick_teleop_ffi_buffer_alloc(8, &st);
  std::memcpy(b.data, "abcdef", 6);
  b.length = 6;
  // 6 + 5 = 11 exceeds capacity 8, so reserve must grow; the length stays 6 and the first 6 bytes
  // are carried over.
  b = tarnwick_teleop_ffi_buffer_reserve(b, 5, &st);
  EXPECT_EQ(b.length, 6u);
  EXPECT_GE(b.capacity, 11u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data), 6), "abcdef");
  tarnwick_teleop_ffi_buffer_free(b, &st);

  // A buffer with no memory grows from nothing.
  ByteBuffer c = tarnwick_teleop_ffi_buffer_reserve(ByteBuffer{0, 0, nullptr}, 3, &st);
  EXPECT_GE(c.capacity, 3u);
  EXPECT_EQ(c.length, 0u);
  tarnwick_teleop_ffi_buffer_free(c, &st);
  // Successes never write the status, so a refusal anywhere above would still show here as code 2.
  EXPECT_EQ(st.code, 0);
}

// Every bad input gives code 2 with its exact text and an empty result (capacity 0, null data)
// rather than aborting.
TEST(BufferExports, EachRefusalIsCodeTwoWithItsText) {
  auto* bogus = reinterpret_cast<std::uint8_t*>(0x1000);  // never dereferenced or freed
  ByteBuffer owned{};
  struct Case {
    const char* name;
    std::function<ByteBuffer(CallStatus*)> call;
    std::string text;
  };
  const std::uint8_t one = 1;
  const Case cases[] = {
      {"negative view length", [&](CallStatus* s) { return tarnwick_teleop_ffi_buffer_from_bytes({-1, &one}, s); },
       "negative view length -1"},
      {"null view data",
       [&](CallStatus* s) { return tarnwick_teleop_ffi_buffer_from_bytes({4, nullptr}, s); },
       "null view data with length 4"},
      {"overflowing reserve",
       [&](CallStatus* s) {
         // owned is captured by reference, so this case can allocate the 2-byte buffer that
         // reserve then consumes.
         owned = tarnwick_teleop_ffi_buffer_alloc(2, s);
         // Length 2 plus max - 1 equals 2^64, one past the largest uint64 value, so the sum cannot
         // be represented.
         return tarnwick_teleop_ffi_buffer_reserve(owned, std::numeric_limits<std::uint64_t>::max() - 1, s);
       },
       "buffer length 2 + additional 18446744073709551614 overflows"},
      {"huge alloc",
       [&](CallStatus* s) { return tarnwick_teleop_ffi_buffer_alloc(std::numeric_limits<std::uint64_t>::max(), s); },
       "cannot allocate 18446744073709551615 bytes"},
      {"malformed reserve", [&](CallStatus* s) { return tarnwick_teleop_ffi_buffer_reserve({0, 5, bogus}, 1, s); },
       "malformed buffer (capacity 0, length 5)"},
      {"malformed free",
       [&](CallStatus* s) {
         // Capacity 8 with null data is malformed; free only reports that, and the lambda returns
         // an empty buffer so the loop's checks on r still hold.
         tarnwick_teleop_ffi_buffer_free({8, 0, nullptr}, s);
         return ByteBuffer{};
       },
       "malformed buffer (capacity 8, length 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh status for each case, so a code left by an earlier case cannot satisfy the check.
    CallStatus st{};
    const ByteBuffer r = c.call(&st);
    EXPECT_EQ(st.code, 2);
    EXPECT_EQ(message(st), c.text);
    EXPECT_EQ(r.capacity, 0u);
    EXPECT_EQ(r.data, nullptr);
  }
}

TEST(BufferExports, TheAllocatorsRefusalIsReportedWithTheSize) {
  LimitedAllocator limit(1000);
  CallStatus st{};
  (void)tarnwick_teleop_ffi_buffer_alloc(1001, &st);
  // 1001 > 1000, so the allocator's nullptr becomes code 2 with the requested size.
  EXPECT_EQ(st.code, 2);
  EXPECT_EQ(message(st), "cannot allocate 1001 bytes");

  // Growing past the limit: refused, and the consumed buffer freed (no leak
  // under AddressSanitizer).
  CallStatus st2{};
  ByteBuffer b = tarnwick_teleop_ffi_buffer_alloc(10, &st2);
  (void)tarnwick_teleop_ffi_buffer_reserve(b, 2000, &st2);
  EXPECT_EQ(st2.code, 2);
  // The text carries the total the allocator was asked for, length 10 plus additional 2000, not
  // the additional alone.
  EXPECT_EQ(message(st2), "cannot allocate 2010 bytes");

  // The writer refuses the same way, and frees what it held.
  BufferWriter w;
  std::string chunk(300, 'x');  // 512 bytes fit, doubling to 1024 does not
  w.bytes(chunk.data(), chunk.size());
  // The second 300 bytes bring the total to 600 > 512; growing means asking for 1024, which the
  // limit refuses, and the writer throws instead of setting a status.
  EXPECT_THROW(w.bytes(chunk.data(), chunk.size()), teleop::binding::InternalFailure);
}

TEST(BufferExports, AFailedStatusMessageAllocationLeavesTheCodeWithAnEmptyMessage) {
  // A limit of 0 also refuses the block for the status text, so the host gets code 2 with an empty
  // message and must not depend on the text.
  LimitedAllocator limit(0);
  CallStatus st{};
  (void)tarnwick_teleop_ffi_buffer_alloc(1, &st);
  EXPECT_EQ(st.code, 2);
  EXPECT_EQ(st.error_buf.capacity, 0u);
}

TEST(BufferExports, AnyThreadMayCallThemAtAnyTime) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        CallStatus st{};
        const std::uint8_t bytes[] = {static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(i)};
        ByteBuffer b = tarnwick_teleop_ffi_buffer_from_bytes(ByteView{2, bytes}, &st);
        // Additional values cycle from 0 to 63, so some calls keep the block and others grow it.
        b = tarnwick_teleop_ffi_buffer_reserve(b, static_cast<std::uint64_t>(i % 64), &st);
        // std::abort fails the run at once; checking byte 0 after reserve shows that the thread's
        // own data survived any growth.
        if (st.code != 0 || b.data[0] != t) std::abort();
        tarnwick_teleop_ffi_buffer_free(b, &st);
      }
    });
  }
  for (auto& th : threads) th.join();
}

TEST(BufferWriter, GrowsByDoublingAndHandsOverItsBlock) {
  BufferWriter w;
  for (int i = 0; i < 100; ++i) w.u32(static_cast<std::uint32_t>(i));
  EXPECT_EQ(w.length(), 400u);
  // 400 bytes written through doubling growth leave capacity 512.
  EXPECT_EQ(w.capacity(), 512u);
  // take hands the block to the caller, who frees it with free_buffer, and leaves the writer
  // empty.
  const ByteBuffer b = w.take();
  EXPECT_EQ(b.length, 400u);
  // 99 is stored at offsets 396 to 399 with its low byte last, so byte 399 is 99.
  EXPECT_EQ(b.data[399], 99);
  EXPECT_EQ(w.length(), 0u);
  free_buffer(b);
}

}  // namespace
