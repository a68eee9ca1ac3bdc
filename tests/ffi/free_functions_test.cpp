// The free functions through their exports: REST calls against a scripted
// server on 127.0.0.1 (the text in a result buffer, a failure in the status
// with an empty buffer), and the loopback damage forwarded to the meeting's
// net, before and after its peers joined.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "binding/rest.hpp"
#include "binding/session.hpp"
#include "binding/teleop_error.hpp"
#include "ffi/buffer.hpp"
#include "ffi/codec.hpp"
#include "ffi/exports.hpp"
#include "ffi/records.hpp"
#include "support/env_guard.hpp"
#include "support/quiet_sink.hpp"
#include "support/token_watch.hpp"
#include "transport/loopback.hpp"

using teleop::protocol::Lane;

namespace {

using namespace teleop;
using namespace teleop::ffi;
using binding::TeleopError;
using teleop::testing::kToken;
using teleop::testing::Step;

// Copies the buffer's bytes into a string and then frees the buffer, so the buffer must not be
// touched afterwards; a buffer with null data gives an empty string of its length.
std::string take(ByteBuffer b) {
  std::string s(b.data ? reinterpret_cast<const char*>(b.data) : "", b.length);
  free_buffer(b);
  return s;
}
// Every argument passed to an export below is built through this helper, so each call gets its own
// freshly built buffer.
ByteBuffer text(std::string_view s) { return buffer_of(std::string(s)); }

// A REST export's outcome: the result text and its buffer's capacity, or the
// declared error (its text noted for the token watch).
struct Outcome {
  std::string result;
  std::uint64_t capacity = 0;
  // The raw status code the export left; error is filled only when that code is kDeclaredError.
  std::int8_t code = 0;
  std::optional<TeleopError> error;
};
template <class F>
Outcome outcome(F&& export_call) {
  // The status starts at code 0 with an empty error buffer, and the export reports into it through
  // the pointer.
  CallStatus st{0, empty_buffer()};
  const ByteBuffer r = export_call(&st);
  Outcome o;
  // Capacity must be read here, because take below frees the buffer it came from.
  o.capacity = r.capacity;
  o.code = st.code;
  o.result = take(r);
  // A declared error is lifted into a TeleopError and its message handed to the token watch. Any
  // other non-success code fails the test, showing the error buffer's text.
  if (st.code == kDeclaredError) {
    o.error = lift<TeleopError>(st.error_buf);
    teleop::testing::seen(o.error->message());
  } else if (st.code != kSuccess) {
    ADD_FAILURE() << take(st.error_buf);
  }
  return o;
}

using RestExports = teleop::testing::ScriptedServerTest;

TEST_F(RestExports, TextsComeBackInBuffersAndFailuresAsApiErrors) {
  // The five scripted replies answer the five calls below in order, so the second create_room
  // meets the 401 and reports it as an API error.
  serve({Step::json(200, R"({"roomId":"r1"})"), Step::json(401, R"({"message":"unauthorized"})"),
         Step::json(200, R"({"recordingId":"c1"})"), Step::json(200, R"({"id":"c1"})"),
         Step::json(200, R"({"conversions":[{"id":"v1"}]})")});
  const std::string base = server_->base();
  Outcome o = outcome([&](CallStatus* st) {
    return tarnwick_teleop_ffi_fn_func_create_room(text(kToken), text(base), 5.0, st);
  });
  EXPECT_EQ(o.code, kSuccess);
  EXPECT_EQ(o.result, "r1");

  o = outcome([&](CallStatus* st) { return tarnwick_teleop_ffi_fn_func_create_room(text(kToken), text(base), 5.0, st); });
  // A failed call hands back an empty result buffer, so its capacity is 0.
  EXPECT_EQ(o.capacity, 0U);
  EXPECT_EQ(o.error,
            TeleopError::api("create room failed: HTTP 401 unauthorized -- the API token is invalid or expired"));

  o = outcome([&](CallStatus* st) {
    return tarnwick_teleop_ffi_fn_func_start_cloud_recording(text(kToken), text(base), text("r1"), text(""), 5.0, st);
  });
  EXPECT_EQ(o.result, "c1");
  o = outcome([&](CallStatus* st) {
    return tarnwick_teleop_ffi_fn_func_end_cloud_recording(text(kToken), text(base), text("r1"), 5.0, st);
  });
  EXPECT_EQ(o.result, "c1");
  o = outcome([&](CallStatus* st) {
    return tarnwick_teleop_ffi_fn_func_list_conversions(text(kToken), text(base), text("c1"), 5.0, st);
  });
  EXPECT_EQ(o.result, R"([{"id":"v1"}])");

  // The requests come back in the order they were made, so index 2 is the start_cloud_recording
  // request and index 4 is list_conversions.
  const auto requests = finish();
  ASSERT_EQ(requests.size(), 5U);
  EXPECT_EQ(requests[0].target, "/v2/rooms");
  EXPECT_EQ(requests[2].body, R"({"roomId":"r1"})");  // an empty dataset sends no "dataset" key
  EXPECT_EQ(requests[4].target, "/ai/v1/teleop-recordings/c1/conversions");
}

// The checks that come before any request: the server is given no step, so
// a request would show as one recorded.
TEST_F(RestExports, BadDatasetsAndAMissingTokenFailBeforeAnyRequest) {
  // TARNWICK_TOKEN is cleared for this test, so the empty token argument has no fallback and the
  // expected message can name the variable.
  teleop::testing::EnvGuard no_token("TARNWICK_TOKEN", nullptr);
  serve({});
  const std::string base = server_->base();
  // An empty string, an empty array and an empty object each fail with the same config error.
  for (const char* dataset : {"", "[]", "{}"}) {
    SCOPED_TRACE(dataset);
    const Outcome o = outcome([&](CallStatus* st) {
      return tarnwick_teleop_ffi_fn_func_start_conversion(text(kToken), text(base), text("rec"), text(dataset), 5.0,
                                                          st);
    });
    EXPECT_EQ(o.capacity, 0U);
    EXPECT_EQ(o.error, TeleopError::config(std::string(binding::kConversionNeedsDataset)));
  }
  const Outcome o = outcome([&](CallStatus* st) {
    return tarnwick_teleop_ffi_fn_func_start_cloud_recording(text(""), text(base), text("room"), text("not json"),
                                                             5.0, st);
  });
  EXPECT_EQ(o.error, TeleopError::api("authorize failed: no API token: pass one or set TARNWICK_TOKEN"));
  // With no steps served, an empty request list shows that every failure above came before any
  // request.
  EXPECT_TRUE(finish().empty());
}

// ---- loopback damage

void damage(const std::string& meeting, std::uint32_t drop, std::uint32_t dup, std::uint32_t reorder) {
  // The status lives on this stack frame, and ASSERT_EQ inside a void helper only ends this
  // helper, not the calling test.
  CallStatus st{0, empty_buffer()};
  tarnwick_teleop_ffi_fn_func_damage_loopback(text(meeting), drop, dup, reorder, &st);
  ASSERT_EQ(st.code, kSuccess) << take(st.error_buf);
}

TEST(LoopbackExports, DamageSetBeforeAnyJoinAppliesAndZerosTurnItOff) {
  const std::string meeting = "ffi-damage";
  damage(meeting, 2, 0, 0);  // no net yet: it is made, damaged
  auto join = [&](const char* name, std::shared_ptr<support::FrameInbox> inbox) {
    auto t = binding::session::join(binding::SessionConfig{meeting, "", name, "", "", true}, "follower");
    EXPECT_TRUE(t.has_value());
    (*t)->attach(inbox);
    return *t;
  };
  auto inbox = std::make_shared<support::FrameInbox>();
  auto a = join("a", std::make_shared<support::FrameInbox>());
  auto b = join("b", inbox);
  // Each received frame is prefixed with the sender's peer id and a colon.
  const std::string from = a->peer_id() + ":";
  for (const char* m : {"1", "2", "3", "4"}) ASSERT_TRUE(a->send(Lane::Reliable, m));
  // With drop set to 2, of the four sends "2" and "4" never arrive, while "1" and "3" do.
  EXPECT_EQ(inbox->frames(), (std::vector<std::string>{from + "1", from + "3"}));

  // All zeros turn the damage off, so "5" to "8" all arrive; the inbox keeps its earlier frames,
  // and the new ones follow them.
  damage(meeting, 0, 0, 0);
  for (const char* m : {"5", "6", "7", "8"}) ASSERT_TRUE(a->send(Lane::Reliable, m));
  EXPECT_EQ(inbox->frames(),
            (std::vector<std::string>{from + "1", from + "3", from + "5", from + "6", from + "7", from + "8"}));

  // Both peers leave first; after that, one reset removes the meeting's registered net.
  a->leave();
  b->leave();
  // The same status is reused for both resets, so only the second reset's code is checked below.
  CallStatus st{0, empty_buffer()};
  tarnwick_teleop_ffi_fn_func_reset_loopback(text(meeting), &st);
  EXPECT_EQ(binding::session::registered_net(meeting), nullptr);
  tarnwick_teleop_ffi_fn_func_reset_loopback(text(meeting), &st);  // an unknown meeting: nothing to do
  EXPECT_EQ(st.code, kSuccess);
}

}  // namespace
