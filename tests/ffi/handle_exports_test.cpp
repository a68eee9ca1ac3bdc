// The FollowerHandle and LeaderHandle method exports: every method on an
// unconnected handle, the argument lifts that fail, and the paced batches.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "binding/follower_handle_fixture.hpp"
#include "ffi/enums.hpp"
#include "ffi/future_exports.hpp"
#include "ffi/method_exports.hpp"
#include "ffi/objects.hpp"
#include "handle_host.hpp"
#include "util/thread.hpp"

using teleop::protocol::JointMap;

namespace {

using namespace teleop;
using namespace teleop::ffi;
using namespace teleop::ffi::testing;
using binding::TeleopError;
using namespace std::chrono_literals;

// Runs register_handle_host before each test body, so every test below can rely on it having been
// called. The tests then add arms, operators and plain handles through HandleHost::get().
class HandleExports : public ::testing::Test {
 protected:
  void SetUp() override { register_handle_host(); }
};

// Registers a fresh simulated three-joint arm with HandleHost and builds a follower on it, from
// the lowered session config (role "follower") and the shared test settings. The arm's handle is
// written out only when the caller passes a pointer. A failing constructor is reported through
// EXPECT_EQ rather than ASSERT, so the caller still receives whatever handle came back.
std::uint64_t new_follower(const std::string& meeting, std::uint64_t* arm_handle = nullptr) {
  const std::uint64_t arm = HandleHost::get().add_arm(std::make_shared<sim::SimHostArm>(sim::three_joint_arm()));
  if (arm_handle) *arm_handle = arm;
  CallStatus st = fresh_status();
  const std::uint64_t h = tarnwick_teleop_ffi_fn_constructor_followerhandle_new(
      lower(binding::SessionConfig{meeting, "", "follower", "", "rob", true}),
      lower(binding::testing::test_settings()), arm, &st);
  EXPECT_EQ(st.code, kSuccess);
  return h;
}
// Each method call is handed a new reference from clone rather than h itself. check_rows later
// expects the strong count back at 1, so every export must take over and release the reference it
// receives.
std::uint64_t fref(std::uint64_t h) {
  CallStatus st = fresh_status();
  return tarnwick_teleop_ffi_fn_clone_followerhandle(h, &st);
}
// Drops the test's own reference. The status is not inspected, so a failed free goes unnoticed
// here.
void free_follower(std::uint64_t h) {
  CallStatus st = fresh_status();
  tarnwick_teleop_ffi_fn_free_followerhandle(h, &st);
}

// Registers a simulated operator with an empty JointMap and builds a leader publishing at 100 Hz
// with a 10 Hz heartbeat. On a constructor failure the error text is printed next to the failed
// expectation.
std::uint64_t new_leader(const std::string& meeting) {
  const std::uint64_t source =
      HandleHost::get().add_operator(std::make_shared<sim::SimOperator>(sim::three_joint_arm(), JointMap{}));
  CallStatus st = fresh_status();
  binding::LeaderSettings settings;
  settings.publish_hz = 100;
  settings.heartbeat_hz = 10;
  const std::uint64_t h = tarnwick_teleop_ffi_fn_constructor_leaderhandle_new(
      lower(binding::SessionConfig{meeting, "", "operator", "", "rob", true}), lower(settings), source, &st);
  EXPECT_EQ(st.code, kSuccess) << take(st.error_buf);
  return h;
}
std::uint64_t lref(std::uint64_t h) {
  CallStatus st = fresh_status();
  return tarnwick_teleop_ffi_fn_clone_leaderhandle(h, &st);
}
void free_leader(std::uint64_t h) {
  CallStatus st = fresh_status();
  tarnwick_teleop_ffi_fn_free_leaderhandle(h, &st);
}

// One export called on a fresh reference: its result as bytes (a plain
// value as its decimal text), or for a declared error its message.
using Export = std::function<std::string(std::uint64_t, CallStatus*)>;
// A row names one export for SCOPED_TRACE, the code it must set, and what it must give. When code
// is kDeclaredError, expected is compared as the message of a State error. Otherwise it is
// compared byte for byte with the text that call returned.
struct Row {
  const char* name;
  Export call;
  std::int8_t code;
  std::string expected;
};

// Adapts an export of any of three shapes, chosen at compile time so only the matching branch is
// instantiated. A ByteBuffer result is taken into a string, a void export gives empty text, and
// any other value becomes decimal text. For example, applied_seq returning -1 yields "-1".
template <class R>
Export bytes(R (*fn)(std::uint64_t, CallStatus*)) {
  return [fn](std::uint64_t s, CallStatus* st) {
    if constexpr (std::is_same_v<R, ByteBuffer>) {
      return take(fn(s, st));
    } else if constexpr (std::is_void_v<R>) {
      fn(s, st);
      return std::string();
    } else {
      return std::to_string(fn(s, st));
    }
  };
}

// Polls a future to its end with a continuation that blocks nothing, then
// completes and frees it: the status of the completion.
CallStatus await_future(std::uint64_t f) {
  // This state is shared with the continuation through its data word. The mutex and condition
  // variable let the continuation run on any thread while this thread blocks rather than spins.
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    int last = -1;
  } w;
  // Polls until the future reports kReady. A kPollAgain answer starts another round with a new
  // poll.
  for (;;) {
    {
      // Reset before the poll, not after it: a continuation that fires inside the poll call would
      // otherwise have its code erased.
      std::lock_guard g(w.mu);
      w.last = -1;
    }
    tarnwick_teleop_ffi_future_poll_void(
        f,
        [](std::uint64_t d, std::int8_t code) {
          auto* wait = reinterpret_cast<Wait*>(static_cast<std::uintptr_t>(d));
          // Storing and notifying under the lock means the waiter cannot miss the notification
          // between its predicate check and its sleep.
          std::lock_guard g(wait->mu);
          wait->last = code;
          wait->cv.notify_all();
        },
        reinterpret_cast<std::uintptr_t>(&w));
    std::unique_lock lock(w.mu);
    // The predicate covers both a continuation that already ran before the wait began and a
    // spurious wakeup.
    w.cv.wait(lock, [&] { return w.last >= 0; });
    if (w.last == kReady) break;
  }
  // The outcome is taken exactly once, after kReady, and only then is the future freed. The
  // returned status still owns its error_buf, so the caller must take or free it.
  CallStatus st = fresh_status();
  tarnwick_teleop_ffi_future_complete_void(f, &st);
  tarnwick_teleop_ffi_future_free_void(f);
  return st;
}
// Starts the future from the receiver reference and awaits it. The completion's status replaces
// the caller's status, and the text result is always empty.
Export async(std::uint64_t (*start)(std::uint64_t)) {
  return [start](std::uint64_t s, CallStatus* st) {
    *st = await_future(start(s));
    return std::string();
  };
}

// The lowered bytes of a safe state, compared directly with a state export's raw result.
std::string state_of(binding::SafeStateFfi s) { return take(lower(s)); }

// Every row gets a fresh status and a fresh reference. ASSERT_EQ stops at the first row whose code
// differs and prints the error text.
void check_rows(std::uint64_t h, const std::vector<Row>& rows, std::uint64_t (*ref)(std::uint64_t) = fref) {
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CallStatus st = fresh_status();
    // The call runs before its code is checked, so a declared error's buffer is still in st when
    // it is lifted or printed.
    const std::string got = r.call(ref(h), &st);
    ASSERT_EQ(st.code, r.code) << take(st.error_buf);
    if (r.code == kDeclaredError) {
      EXPECT_EQ(lift<TeleopError>(st.error_buf), TeleopError::state(r.expected));
    } else {
      EXPECT_EQ(got, r.expected);
    }
  }
  // Once all rows have run, only the test's own reference should remain. A count of 2 means some
  // export kept its clone, and 0 means one released a reference it did not own.
  EXPECT_EQ(header_of(h)->strong.load(), 1) << "a method kept or dropped a reference";
}

TEST_F(HandleExports, EveryFollowerMethodBeforeConnect) {
  // A fresh meeting keeps one test's loopback peers out of another. reset_loopback clears the
  // meeting at the end.
  const std::string meeting = binding::testing::fresh_meeting();
  const std::uint64_t h = new_follower(meeting);
  // The encoding of an absent optional string. It serves as the expected result for every empty
  // optional text answer before connect.
  const std::string absent = take(lower(std::optional<std::string>{}));
  const std::string no_events = take(lower(std::vector<binding::TeleopEvent>{}));
  const std::string not_connected(binding::kNotConnected);
  CallStatus st = fresh_status();
  // The frame id is read once before the rows run, so the frame_handle row checks that a second
  // call returns the same nonzero id.
  const std::uint64_t frame_id = tarnwick_teleop_ffi_fn_method_followerhandle_frame_handle(fref(h), &st);
  ASSERT_NE(frame_id, 0U);

  // Before connect, most calls succeed with empty or default values. perform_rpc, start_recording,
  // tick and ticks are refused with the not-connected message.
  const std::vector<Row> rows = {
      {"active_operator", bytes(tarnwick_teleop_ffi_fn_method_followerhandle_active_operator), 0, absent},
      {"arm", bytes(tarnwick_teleop_ffi_fn_method_followerhandle_arm), 0, ""},
      {"clear_estop", bytes(tarnwick_teleop_ffi_fn_method_followerhandle_clear_estop), 0, ""},
      {"cloud_recording_id", bytes(tarnwick_teleop_ffi_fn_method_followerhandle_cloud_recording_id), 0, absent},
      {"cloud_state", bytes(tarnwick_teleop_ffi_fn_method_followerhandle_cloud_state), 0,
       take(lower(binding::CloudRecordingState::Idle))},
      {"disconnect", bytes(tarnwick_teleop_ffi_fn_method_followerhandle_disconnect), 0, ""},
      {"disconnect_async", async(tarnwick_teleop_ffi_fn_method_followerhandle_disconnect_async), 0, ""},
      {"end_episode",
       [](std::uint64_t s, CallStatus* c) {
         // end_episode is given a present true; the leader's variant later passes an absent value.
         tarnwick_teleop_ffi_fn_method_followerhandle_end_episode(s, lower(std::optional<bool>(true)), c);
         return std::string();
       },
       0, ""},
      {"estop",
       [](std::uint64_t s, CallStatus* c) {
         tarnwick_teleop_ffi_fn_method_followerhandle_estop(s, buffer_of("host"), c);
         return std::string();
       },
       0, ""},
      {"frame_handle", bytes(tarnwick_teleop_ffi_fn_method_followerhandle_frame_handle), 0, std::to_string(frame_id)},
      {"last_rows", bytes(tarnwick_teleop_ffi_fn_method_followerhandle_last_rows), 0, absent},
      {"lease", bytes(tarnwick_teleop_ffi_fn_method_followerhandle_lease), 0,
       take(lower(std::optional<std::uint32_t>{}))},
      {"lease_holder", bytes(tarnwick_teleop_ffi_fn_method_followerhandle_lease_holder), 0, absent},
      {"metrics", bytes(tarnwick_teleop_ffi_fn_method_followerhandle_metrics), 0, "{}"},
      {"now_capture_us", bytes(tarnwick_teleop_ffi_fn_method_followerhandle_now_capture_us), 0, "0"},
      {"observation", bytes(tarnwick_teleop_ffi_fn_method_followerhandle_observation), 0,
       take(lower(std::optional<binding::Observation>{}))},
      {"perform_rpc",
       [](std::uint64_t s, CallStatus* c) {
         return take(tarnwick_teleop_ffi_fn_method_followerhandle_perform_rpc(s, buffer_of("p"), buffer_of("m"),
                                                                              buffer_of("{}"), 0.1, c));
       },
       1, not_connected},
      {"poll_events", bytes(tarnwick_teleop_ffi_fn_method_followerhandle_poll_events), 0, no_events},
      {"push_frame",
       [](std::uint64_t s, CallStatus* c) {
         // A 2x2 I420 frame takes 2*2*3/2 = 6 bytes: four luma bytes and one byte for each chroma
         // plane.
         tarnwick_teleop_ffi_fn_method_followerhandle_push_frame(
             s, lower(binding::PushedFrame{"cam", std::vector<std::uint8_t>(6, 0), 2, 2, binding::PixelFormat::I420, 0}),
             c);
         return std::string();
       },
       0, ""},
      {"reason", bytes(tarnwick_teleop_ffi_fn_method_followerhandle_reason), 0,
       take(lower(std::optional<binding::SafeStateReasonFfi>{}))},
      {"session_id", bytes(tarnwick_teleop_ffi_fn_method_followerhandle_session_id), 0, absent},
      {"set_active_operator",
       [](std::uint64_t s, CallStatus* c) {
         tarnwick_teleop_ffi_fn_method_followerhandle_set_active_operator(s, buffer_of("op"), c);
         return std::string();
       },
       0, ""},
      {"start_episode",
       [](std::uint64_t s, CallStatus* c) {
         // Before connect, start_episode succeeds and returns no episode id.
         return take(tarnwick_teleop_ffi_fn_method_followerhandle_start_episode(s, buffer_of("pick"), c));
       },
       0, absent},
      {"start_recording",
       [](std::uint64_t s, CallStatus* c) {
         tarnwick_teleop_ffi_fn_method_followerhandle_start_recording(s, buffer_of("/tmp"), c);
         return std::string();
       },
       1, not_connected},
      {"state", bytes(tarnwick_teleop_ffi_fn_method_followerhandle_state), 0,
       state_of(binding::SafeStateFfi::Disconnected)},
      {"stats", bytes(tarnwick_teleop_ffi_fn_method_followerhandle_stats), 0,
       take(lower(binding::StatsReport{"[]"}))},
      {"stop_recording", bytes(tarnwick_teleop_ffi_fn_method_followerhandle_stop_recording), 0, ""},
      {"tick",
       [](std::uint64_t s, CallStatus* c) { return take(tarnwick_teleop_ffi_fn_method_followerhandle_tick(s, 5, c)); },
       1, not_connected},
      {"ticks",
       [](std::uint64_t s, CallStatus* c) {
         // A batch of 2 periods at 100 Hz, refused because nothing is connected.
         return take(tarnwick_teleop_ffi_fn_method_followerhandle_ticks(s, 100, 2, c));
       },
       1, not_connected},
  };
  // Reuses st from the frame_handle call without resetting it.
  check_rows(h, rows);

  // Handlers and hooks given before connect are released during the call.
  const std::uint64_t rpc = HandleHost::get().new_handle(), hooks = HandleHost::get().new_handle();
  // The handle from new_handle is freed exactly once while the call runs, even though nothing is
  // connected to use it.
  tarnwick_teleop_ffi_fn_method_followerhandle_register_rpc(fref(h), buffer_of("echo"), rpc, &st);
  EXPECT_EQ(st.code, kSuccess);
  EXPECT_EQ(HandleHost::get().freed(rpc), 1);
  // The hooks handle is likewise released during the call, checked through its freed count.
  tarnwick_teleop_ffi_fn_method_followerhandle_set_cloud_hooks(fref(h), hooks, &st);
  EXPECT_EQ(st.code, kSuccess);
  EXPECT_EQ(HandleHost::get().freed(hooks), 1);

  // The e-stop before connect latched nothing: connecting leaves it holding.
  const std::vector<Row> joins = {
      {"connect_async", async(tarnwick_teleop_ffi_fn_method_followerhandle_connect_async), 0, ""},
      {"connect", bytes(tarnwick_teleop_ffi_fn_method_followerhandle_connect), 0, ""},
      {"state", bytes(tarnwick_teleop_ffi_fn_method_followerhandle_state), 0, state_of(binding::SafeStateFfi::Holding)},
  };
  // connect_async and then connect both succeed, the second finding the handle already connected.
  // The Holding state shows the earlier e-stop was not latched.
  check_rows(h, joins);
  free_follower(h);
  binding::reset_loopback(meeting);
}

TEST_F(HandleExports, FollowerLiftFailuresNameTheArgumentAndLeaveTheReference) {
  const std::string meeting = binding::testing::fresh_meeting();
  const std::uint64_t h = new_follower(meeting);
  // Lowers a valid JPEG frame and overwrites its 4-byte format index, found 12 bytes from the end.
  // For example, format 5 is written as 00 00 00 05.
  auto frame_of_format = [](std::int32_t format) {
    std::string b = take(lower(binding::PushedFrame{"cam", {1, 2, 3}, 1, 1, binding::PixelFormat::Jpeg, 0}));
    // The format index sits before the last field (captured_us_ago, 8 bytes).
    const std::size_t at = b.size() - 8 - 4;
    // Big-endian order: i = 0 writes bits 24 to 31, and i = 3 writes bits 0 to 7.
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((format >> (8 * (3 - i))) & 0xFF);
    return buffer_of(b);
  };
  struct Case {
    const char* arg;
    std::function<void(std::uint64_t, CallStatus*)> call;
  };
  // Each case passes one malformed argument. Format 5 is out of range, a lone byte 2 is not a
  // valid optional bool, and a trailing byte follows a valid value. Handle values 2 and 4 are ones
  // the handler and hooks lifts refuse.
  const std::vector<Case> cases = {
      {"frame",
       [&](std::uint64_t s, CallStatus* c) { tarnwick_teleop_ffi_fn_method_followerhandle_push_frame(s, frame_of_format(5), c); }},
      {"success",
       [](std::uint64_t s, CallStatus* c) {
         tarnwick_teleop_ffi_fn_method_followerhandle_end_episode(s, buffer_of(std::string("\x02", 1)), c);
       }},
      {"success",  // a byte left over after the value
       [](std::uint64_t s, CallStatus* c) {
         tarnwick_teleop_ffi_fn_method_followerhandle_end_episode(s, buffer_of(std::string("\x01\x01\x00", 3)), c);
       }},
      {"handler",
       [](std::uint64_t s, CallStatus* c) {
         tarnwick_teleop_ffi_fn_method_followerhandle_register_rpc(s, buffer_of("m"), 2, c);
       }},
      {"hooks", [](std::uint64_t s, CallStatus* c) { tarnwick_teleop_ffi_fn_method_followerhandle_set_cloud_hooks(s, 4, c); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    CallStatus st = fresh_status();
    c.call(fref(h), &st);
    // A lift failure is kUnexpected, not a declared error. Its message begins with the argument's
    // name and a newline.
    ASSERT_EQ(st.code, kUnexpected);
    EXPECT_TRUE(take(st.error_buf).starts_with(std::string("Failed to convert arg '") + c.arg + "':\n"));
  }
  // A format in range goes through.
  CallStatus st = fresh_status();
  // Format 2 is accepted, which shows the patched offset is the format field. The strong count
  // check after it shows that failed lifts still released their references.
  tarnwick_teleop_ffi_fn_method_followerhandle_push_frame(fref(h), frame_of_format(2), &st);
  EXPECT_EQ(st.code, kSuccess);
  EXPECT_EQ(header_of(h)->strong.load(), 1);
  free_follower(h);
}

// Settings no follower can run with are refused by the constructor, as the
// declared error naming the field and its value, and no handle is made.
TEST_F(HandleExports, FollowerSettingsThatCannotRunAreRefusedAtConstruction) {
  // Copies the shared test settings with only the camera list replaced.
  const auto with_cameras = [](std::vector<binding::CameraSpecFfi> cameras) {
    binding::FollowerSettings s = binding::testing::test_settings();
    s.cameras = std::move(cameras);
    return s;
  };
  const auto cam = [](std::string label, std::uint32_t w, std::uint32_t h) {
    // Only the label and the size vary; every other field is the same for each camera.
    return binding::CameraSpecFfi{std::move(label), w, h, 30, true, "", ""};
  };
  binding::FollowerSettings no_rate = binding::testing::test_settings();
  no_rate.control_hz = 0;
  struct Case {
    const char* name;
    binding::FollowerSettings settings;
    std::string message;  // the start of the Config error; empty: accepted
  };
  // An empty message marks settings that must be accepted. The duplicate case is refused by label
  // even though the two wrist entries differ in size.
  const std::vector<Case> cases = {
      {"control rate 0", no_rate, "control_hz is 0"},
      {"camera without width", with_cameras({cam("wrist", 0, 480)}), "camera wrist is 0x480"},
      {"camera without height", with_cameras({cam("front", 640, 0)}), "camera front is 640x0"},
      {"camera of 0x0", with_cameras({cam("top", 0, 0)}), "camera top is 0x0"},
      {"one label twice", with_cameras({cam("wrist", 64, 48), cam("front", 64, 48), cam("wrist", 32, 24)}),
       "camera label wrist is declared twice"},
      {"distinct cameras", with_cameras({cam("wrist", 64, 48), cam("front", 64, 48)}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own arm and meeting, so an accepted handle cannot affect the next case.
    const std::uint64_t arm = HandleHost::get().add_arm(std::make_shared<sim::SimHostArm>(sim::three_joint_arm()));
    CallStatus st = fresh_status();
    const std::uint64_t h = tarnwick_teleop_ffi_fn_constructor_followerhandle_new(
        lower(binding::SessionConfig{binding::testing::fresh_meeting(), "", "follower", "", "rob", true}),
        lower(c.settings), arm, &st);
    if (c.message.empty()) {
      EXPECT_EQ(st.code, kSuccess);
      EXPECT_NE(h, 0u);
      free_follower(h);
      continue;
    }
    // A refusal returns handle 0 and a Config declared error. starts_with allows the message to
    // carry more text after the named field and value.
    EXPECT_EQ(h, 0u);
    ASSERT_EQ(st.code, kDeclaredError);
    const TeleopError e = lift<TeleopError>(st.error_buf);
    EXPECT_EQ(e.kind, TeleopError::Kind::Config);
    EXPECT_TRUE(e.msg.starts_with(c.message)) << e.msg;
  }
}

TEST_F(HandleExports, FollowerBatchesAndTheCaptureClock) {
  const std::string meeting = binding::testing::fresh_meeting();
  const std::uint64_t h = new_follower(meeting);
  CallStatus st = fresh_status();
  tarnwick_teleop_ffi_fn_method_followerhandle_connect(fref(h), &st);
  ASSERT_EQ(st.code, kSuccess) << take(st.error_buf);

  // Events produced outside a period come back from ticks(hz, 0) alone.
  tarnwick_teleop_ffi_fn_method_followerhandle_estop(fref(h), buffer_of("test"), &st);
  auto t0 = std::chrono::steady_clock::now();
  auto events = lift<std::vector<binding::TeleopEvent>>(tarnwick_teleop_ffi_fn_method_followerhandle_ticks(fref(h), 50, 0, &st));
  ASSERT_EQ(st.code, kSuccess);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);  // no period is waited for, nor a hang
  EXPECT_FALSE(events.empty()) << "the e-stop's events were left pending";
  EXPECT_EQ(take(tarnwick_teleop_ffi_fn_method_followerhandle_state(fref(h), &st)),
            state_of(binding::SafeStateFfi::Estopped));
  // Clears the e-stop so that the timed batch below runs on a follower that is not e-stopped; the
  // status is not checked.
  tarnwick_teleop_ffi_fn_method_followerhandle_clear_estop(fref(h), &st);

  // hz 0 counts as 1 Hz: three periods take two whole periods of sleep.
  t0 = std::chrono::steady_clock::now();
  // At hz 0 a period is 1 s. Three periods leave two 1 s gaps, about 2 s in all; the 1.9 s to 3.5
  // s bounds allow for scheduling slack.
  free_buffer(tarnwick_teleop_ffi_fn_method_followerhandle_ticks(fref(h), 0, 3, &st));
  ASSERT_EQ(st.code, kSuccess);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3500ms);

  // The capture clock runs on the host clock this follower is driven by.
  const auto plan = lift<binding::TickPlan>(tarnwick_teleop_ffi_fn_method_followerhandle_tick(fref(h), 5'000'000, &st));
  ASSERT_EQ(st.code, kSuccess);
  const std::uint64_t now = tarnwick_teleop_ffi_fn_method_followerhandle_now_capture_us(fref(h), &st);
  EXPECT_GT(now, 0U);
  // A negative signed reading cast to an unsigned 64-bit value lands at or above 2^63, so the 2^62
  // bound catches it.
  EXPECT_LT(now, std::uint64_t{1} << 62) << "a negative reading wrapped";
  (void)plan;
  free_follower(h);
  binding::reset_loopback(meeting);
}

TEST_F(HandleExports, EveryLeaderMethodBeforeConnect) {
  const std::string meeting = binding::testing::fresh_meeting();
  const std::uint64_t h = new_leader(meeting);
  ASSERT_NE(h, 0U);
  const std::string absent = take(lower(std::optional<std::string>{}));
  const std::string no_events = take(lower(std::vector<binding::TeleopEvent>{}));
  const std::string not_connected(binding::kNotConnected);
  CallStatus st = fresh_status();
  const std::uint64_t frame_id = tarnwick_teleop_ffi_fn_method_leaderhandle_frame_handle(lref(h), &st);
  ASSERT_NE(frame_id, 0U);
  // Wraps an export that needs extra arguments and returns nothing into an Export with empty text.
  auto with = [](std::function<void(std::uint64_t, CallStatus*)> f) -> Export {
    return [f](std::uint64_t s, CallStatus* c) {
      f(s, c);
      return std::string();
    };
  };
  const std::vector<Row> rows = {
      {"active_operator", bytes(tarnwick_teleop_ffi_fn_method_leaderhandle_active_operator), 0, absent},
      {"alignment", bytes(tarnwick_teleop_ffi_fn_method_leaderhandle_alignment), 0,
       take(lower(std::optional<JointMap>{}))},
      {"applied_seq", bytes(tarnwick_teleop_ffi_fn_method_leaderhandle_applied_seq), 0, "-1"},
      {"camera_sizes", bytes(tarnwick_teleop_ffi_fn_method_leaderhandle_camera_sizes), 0,
       take(lower(std::map<std::string, std::vector<std::uint32_t>>{}))},
      {"cameras", bytes(tarnwick_teleop_ffi_fn_method_leaderhandle_cameras), 0,
       take(lower(std::vector<std::string>{}))},
      {"cancel_chunk", bytes(tarnwick_teleop_ffi_fn_method_leaderhandle_cancel_chunk), 0, ""},
      {"claim", bytes(tarnwick_teleop_ffi_fn_method_leaderhandle_claim), 0, ""},
      {"claim_control",
       [](std::uint64_t s, CallStatus* c) {
         // A claim with a 0.05 timeout before connect returns 0 and no error.
         return std::to_string(tarnwick_teleop_ffi_fn_method_leaderhandle_claim_control(s, 0.05, c));
       },
       0, "0"},
      {"counters", bytes(tarnwick_teleop_ffi_fn_method_leaderhandle_counters), 0,
       take(lower(std::map<std::string, std::uint64_t>{}))},
      {"disconnect", bytes(tarnwick_teleop_ffi_fn_method_leaderhandle_disconnect), 0, ""},
      {"disconnect_async", async(tarnwick_teleop_ffi_fn_method_leaderhandle_disconnect_async), 0, ""},
      {"end_episode", with([](std::uint64_t s, CallStatus* c) {
         tarnwick_teleop_ffi_fn_method_leaderhandle_end_episode(s, lower(std::optional<bool>{}), c);
       }),
       0, ""},
      {"estop", bytes(tarnwick_teleop_ffi_fn_method_leaderhandle_estop), 0, ""},
      {"frame_handle", bytes(tarnwick_teleop_ffi_fn_method_leaderhandle_frame_handle), 0, std::to_string(frame_id)},
      {"has_control", bytes(tarnwick_teleop_ffi_fn_method_leaderhandle_has_control), 0, "0"},
      {"hold_deadman", with([](std::uint64_t s, CallStatus* c) {
         // held = 1 passes the lift and is then refused for lack of a connection. The lift-failure
         // test uses 2, which the lift rejects.
         tarnwick_teleop_ffi_fn_method_leaderhandle_hold_deadman(s, 1, c);
       }),
       1, not_connected},
      {"observation", bytes(tarnwick_teleop_ffi_fn_method_leaderhandle_observation), 1, not_connected},
      {"peek", bytes(tarnwick_teleop_ffi_fn_method_leaderhandle_peek), 1, not_connected},
      {"peer_id", bytes(tarnwick_teleop_ffi_fn_method_leaderhandle_peer_id), 0, ""},
      {"perform_rpc",
       [](std::uint64_t s, CallStatus* c) {
         return take(tarnwick_teleop_ffi_fn_method_leaderhandle_perform_rpc(s, buffer_of("p"), buffer_of("m"),
                                                                            buffer_of("{}"), 0.1, c));
       },
       1, not_connected},
      {"poll_events", bytes(tarnwick_teleop_ffi_fn_method_leaderhandle_poll_events), 0, no_events},
      {"quality", bytes(tarnwick_teleop_ffi_fn_method_leaderhandle_quality), 0, take(lower(binding::SyncQuality{}))},
      {"release_control", bytes(tarnwick_teleop_ffi_fn_method_leaderhandle_release_control), 0, ""},
      {"remote_stats", bytes(tarnwick_teleop_ffi_fn_method_leaderhandle_remote_stats), 0, "[]"},
      {"request_episode", with([](std::uint64_t s, CallStatus* c) {
         tarnwick_teleop_ffi_fn_method_leaderhandle_request_episode(s, buffer_of("start"), buffer_of("pick"),
                                                                    lower(std::optional<bool>{}), c);
       }),
       0, ""},
      {"robot_peer", bytes(tarnwick_teleop_ffi_fn_method_leaderhandle_robot_peer), 0, ""},
      {"robot_safe_state", bytes(tarnwick_teleop_ffi_fn_method_leaderhandle_robot_safe_state), 0, ""},
      {"schema", bytes(tarnwick_teleop_ffi_fn_method_leaderhandle_schema), 0, ""},
      {"send_action_chunk", with([](std::uint64_t s, CallStatus* c) {
         // A one-row chunk setting joint "a" to 0.1, with no in_reply_to.
         tarnwick_teleop_ffi_fn_method_leaderhandle_send_action_chunk(
             s, lower(std::vector<JointMap>{{{"a", 0.1}}}), 0.01, lower(std::optional<std::uint64_t>{}), c);
       }),
       1, not_connected},
      {"set_active_operator", with([](std::uint64_t s, CallStatus* c) {
         // An empty operator name is accepted before connect.
         tarnwick_teleop_ffi_fn_method_leaderhandle_set_active_operator(s, buffer_of(""), c);
       }),
       0, ""},
      {"start_episode", with([](std::uint64_t s, CallStatus* c) {
         tarnwick_teleop_ffi_fn_method_leaderhandle_start_episode(s, buffer_of("pick"),
                                                                  lower(std::optional<std::string>("e1")), c);
       }),
       1, not_connected},
      {"start_recording", with([](std::uint64_t s, CallStatus* c) {
         tarnwick_teleop_ffi_fn_method_leaderhandle_start_recording(s, buffer_of("/tmp"), c);
       }),
       1, not_connected},
      {"stats", bytes(tarnwick_teleop_ffi_fn_method_leaderhandle_stats), 0, take(lower(binding::StatsReport{"[]"}))},
      {"stop_recording", bytes(tarnwick_teleop_ffi_fn_method_leaderhandle_stop_recording), 0, ""},
      {"tick",
       [](std::uint64_t s, CallStatus* c) { return take(tarnwick_teleop_ffi_fn_method_leaderhandle_tick(s, 5, c)); },
       1, not_connected},
      {"ticks",
       [](std::uint64_t s, CallStatus* c) { return take(tarnwick_teleop_ffi_fn_method_leaderhandle_ticks(s, 0, 2, c)); },
       1, not_connected},
      // Joining last: both succeed, the second finding the handle connected.
      {"connect_async", async(tarnwick_teleop_ffi_fn_method_leaderhandle_connect_async), 0, ""},
      {"connect", bytes(tarnwick_teleop_ffi_fn_method_leaderhandle_connect), 0, ""},
  };
  // The leader rows need leader references, so lref replaces the default fref.
  check_rows(h, rows, lref);

  // Connected: an empty chunk is the runtime's refusal, as State.
  tarnwick_teleop_ffi_fn_method_leaderhandle_send_action_chunk(lref(h), lower(std::vector<JointMap>{}), 0.01,
                                                               lower(std::optional<std::uint64_t>{}), &st);
  // Once connected, an empty chunk passes the lift but the runtime refuses it as a State declared
  // error.
  ASSERT_EQ(st.code, kDeclaredError);
  EXPECT_EQ(lift<TeleopError>(st.error_buf).kind, TeleopError::Kind::State);
  free_leader(h);
  binding::reset_loopback(meeting);
}

TEST_F(HandleExports, LeaderLiftFailuresNameTheArgumentAndLeaveTheReference) {
  const std::string meeting = binding::testing::fresh_meeting();
  const std::uint64_t h = new_leader(meeting);
  // A valid absent in_reply_to, so only the rows argument is at fault in those cases.
  const std::string no_reply = take(lower(std::optional<std::uint64_t>{}));
  struct Case {
    const char* arg;
    std::function<void(std::uint64_t, CallStatus*)> call;
  };
  // Each case corrupts exactly one argument. held is 2; the row count is all-ones, which reads as
  // negative; bytes trail the rows or the optional id; the optional tag is 2.
  const std::vector<Case> cases = {
      {"held", [](std::uint64_t s, CallStatus* c) { tarnwick_teleop_ffi_fn_method_leaderhandle_hold_deadman(s, 2, c); }},
      {"rows",  // a negative row count
       [&](std::uint64_t s, CallStatus* c) {
         tarnwick_teleop_ffi_fn_method_leaderhandle_send_action_chunk(s, buffer_of(std::string("\xff\xff\xff\xff", 4)),
                                                                      0.01, buffer_of(no_reply), c);
       }},
      {"rows",  // bytes left over after the rows
       [&](std::uint64_t s, CallStatus* c) {
         tarnwick_teleop_ffi_fn_method_leaderhandle_send_action_chunk(
             s, buffer_of(take(lower(std::vector<JointMap>{})) + "x"), 0.01, buffer_of(no_reply), c);
       }},
      {"in_reply_to",
       [](std::uint64_t s, CallStatus* c) {
         tarnwick_teleop_ffi_fn_method_leaderhandle_send_action_chunk(s, lower(std::vector<JointMap>{}), 0.01,
                                                                      buffer_of(std::string("\x02", 1)), c);
       }},
      {"id",  // junk after the optional string
       [](std::uint64_t s, CallStatus* c) {
         tarnwick_teleop_ffi_fn_method_leaderhandle_start_episode(
             s, buffer_of("t"), buffer_of(take(lower(std::optional<std::string>("e1"))) + "junk"), c);
       }},
      {"success",
       [](std::uint64_t s, CallStatus* c) {
         tarnwick_teleop_ffi_fn_method_leaderhandle_request_episode(s, buffer_of("start"), buffer_of("t"),
                                                                    buffer_of(std::string("\x02", 1)), c);
       }},
      {"success",
       [](std::uint64_t s, CallStatus* c) {
         tarnwick_teleop_ffi_fn_method_leaderhandle_end_episode(s, buffer_of(std::string("\x02", 1)), c);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    CallStatus st = fresh_status();
    c.call(lref(h), &st);
    ASSERT_EQ(st.code, kUnexpected);
    EXPECT_TRUE(take(st.error_buf).starts_with(std::string("Failed to convert arg '") + c.arg + "':\n"));
  }
  // Every failed lift still released the reference it was given.
  EXPECT_EQ(header_of(h)->strong.load(), 1);
  free_leader(h);
}

TEST_F(HandleExports, AsyncConnectRunsOnThePoolAndACancelLetsItFinish) {
  const std::string meeting = binding::testing::fresh_meeting();
  std::uint64_t arm_handle = 0;
  const std::uint64_t h = new_follower(meeting, &arm_handle);
  // The arm is the same object the handle drives, so on_call observes the handle's calls to it.
  auto arm = HandleHost::get().arm(arm_handle);
  std::mutex mu;
  std::string connect_thread;
  std::atomic<bool> slow{true};
  // A slow connect is held until the test lets it go: the cancel below must
  // come while it runs, however the machine schedules the two threads.
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  // Records the thread of every Connect. While slow is set, the hook marks entry and waits for
  // release, giving up after 10 s so that a failed assertion cannot hang the run.
  arm->on_call = [&](sim::SimHostArm::Call c) {
    if (c != sim::SimHostArm::Call::Connect) return;
    {
      std::lock_guard g(mu);
      connect_thread = util::current_thread_name();
    }
    if (!slow) return;
    entered = true;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!release && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  };

  // Cancelled before its first poll: the blocking connect never starts.
  std::uint64_t f = tarnwick_teleop_ffi_fn_method_followerhandle_connect_async(fref(h));
  // Cancelling before the first poll means the connect never starts, so the arm sees no Connect
  // and the meeting stays empty.
  tarnwick_teleop_ffi_future_cancel_void(f);
  CallStatus st = await_future(f);
  EXPECT_EQ(st.code, kCancelled);
  EXPECT_EQ(arm->count(sim::SimHostArm::Call::Connect), 0U);
  EXPECT_TRUE(binding::testing::members(meeting).empty());

  // Cancelled while the arm's connect sleeps: code 3, yet it ends connected.
  f = tarnwick_teleop_ffi_fn_method_followerhandle_connect_async(fref(h));
  std::atomic<int> first{-1};
  // The continuation stores its code into first. It must stay -1 while the blocking connect is
  // held.
  tarnwick_teleop_ffi_future_poll_void(
      f, [](std::uint64_t d, std::int8_t c) { reinterpret_cast<std::atomic<int>*>(d)->store(c); },
      reinterpret_cast<std::uintptr_t>(&first));
  for (const auto until = std::chrono::steady_clock::now() + 10s; !entered && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(entered) << "the arm's connect never started";
  // A 20 ms grace period shows that the poll is really waiting, not just slow to answer.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(first.load(), -1) << "the poll did not wait for the connect";
  // The cancel hands the stored continuation kReady at once, while the pool task keeps running.
  tarnwick_teleop_ffi_future_cancel_void(f);
  EXPECT_EQ(first.load(), kReady);
  // Releasing the connect lets the task finish; its completion is still reported as kCancelled.
  release = true;
  st = await_future(f);
  EXPECT_EQ(st.code, kCancelled);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  std::string state;
  // The state is polled for up to 5 s because the connect finishes on the pool after the cancelled
  // call has already answered.
  while (std::chrono::steady_clock::now() < deadline) {
    state = take(tarnwick_teleop_ffi_fn_method_followerhandle_state(fref(h), &st));
    if (state != state_of(binding::SafeStateFfi::Disconnected)) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(state, state_of(binding::SafeStateFfi::Holding));
  {
    std::lock_guard g(mu);
    // The connect ran on the pool thread named teleop-blocking, not on the test's thread.
    EXPECT_EQ(connect_thread, "teleop-blocking");
  }
  // The cancelled call's task holds the object until its connect has
  // returned, a moment after the state shows it connected.
  while (header_of(h)->strong.load() != 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  // Shares the 5 s deadline with the state loop above.
  EXPECT_EQ(header_of(h)->strong.load(), 1) << "the cancelled call's task kept the object";

  // A connect_async on a connected handle ends 0, and so does a
  // disconnect_async whose arm throws out of its disconnect.
  slow = false;
  // With slow cleared, a second connect_async on a connected handle succeeds immediately.
  EXPECT_EQ(await_future(tarnwick_teleop_ffi_fn_method_followerhandle_connect_async(fref(h))).code, kSuccess);
  arm->on_call = [](sim::SimHostArm::Call c) {
    if (c == sim::SimHostArm::Call::Disconnect) throw std::runtime_error("bus gone");
  };
  // The arm's thrown disconnect error is not surfaced: the call ends 0 and the state becomes
  // Disconnected.
  EXPECT_EQ(await_future(tarnwick_teleop_ffi_fn_method_followerhandle_disconnect_async(fref(h))).code, kSuccess);
  // Removes the throwing hook so later calls reach the arm normally.
  arm->on_call = nullptr;
  EXPECT_EQ(take(tarnwick_teleop_ffi_fn_method_followerhandle_state(fref(h), &st)),
            state_of(binding::SafeStateFfi::Disconnected));
  EXPECT_EQ(header_of(h)->strong.load(), 1) << "a call kept the object";

  // A receiver of another kind fails the call, not the process.
  const std::uint64_t wrong = tarnwick_teleop_ffi_fn_method_recorderhandle_connect_async(h);  // not taken over
  // h itself is passed rather than a clone, because this export does not take the reference over.
  // The unchanged count of 1 below confirms it.
  st = await_future(wrong);
  EXPECT_EQ(st.code, kUnexpected);
  // The message names the handle number and the kind it was expected to be.
  EXPECT_EQ(take(st.error_buf), "object handle " + std::to_string(h) + " is not a RecorderHandle");
  EXPECT_EQ(header_of(h)->strong.load(), 1);
  free_follower(h);
  // Clears the loopback meeting so later tests start without its members.
  binding::reset_loopback(meeting);
}

}  // namespace
