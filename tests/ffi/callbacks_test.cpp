// Host callback objects through C++ host tables: every outcome the host can
// write, each handle given back exactly once, and the exports that call a
// host object through its own table.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "binding/follower_handle_fixture.hpp"
#include "binding/leader_handle_fixture.hpp"
#include "ffi/buffer.hpp"
#include "ffi/callbacks.hpp"
#include "ffi/codec.hpp"
#include "ffi/exports.hpp"
#include "ffi/objects.hpp"
#include "ffi/records.hpp"
#include "handle_host.hpp"
#include "sim/host_arm.hpp"
#include "support/env_guard.hpp"
#include "support/log_capture.hpp"

using teleop::binding::InternalFailure;

namespace {

using namespace teleop;
using namespace teleop::ffi;
using binding::TeleopError;
using Joints = std::map<std::string, double>;

// What one slot answers instead of the object behind the host.
struct Script {
  // 0 leaves the status as the library set it; any other value is written into the status together
  // with `error`.
  std::int8_t code = 0;
  std::optional<std::string> result;  // bytes for the result slot; none: untouched
  std::string error;                  // bytes for the error buffer when code != 0
};

// The host: slot calls counted per (slot, handle), scripted answers, and
// otherwise a simulated arm behind every handle.
struct FakeHost {
  // Guards the recorded state, because slots are called from test threads, a recorder runner and
  // the follower's watchdog thread.
  std::mutex mu;
  // Keyed by slot index within a table, so one key serves different tables: 2 is arm descriptor,
  // operator descriptor, RPC call or hooks start.
  std::map<int, Script> scripts;
  // Free (slot 0) and clone (slot 1) are recorded here too, which lets tests check that a release
  // came after a method call.
  std::vector<std::pair<int, std::uint64_t>> calls;  // (slot, handle) in order
  std::map<std::uint64_t, int> frees;
  std::vector<std::thread::id> free_threads;
  // h_clone adds 2 before returning, so clones start at 1003 and stay odd, the form the library
  // accepts as a host handle.
  std::uint64_t next_clone = 1001;
  // Every handle shares this one arm; reset() swaps in a fresh one so state from one test does not
  // leak into the next.
  std::shared_ptr<sim::SimHostArm> arm = std::make_shared<sim::SimHostArm>(sim::three_joint_arm());
  Joints last_write;
  std::optional<bool> last_torque;
  std::pair<std::string, std::string> last_call;
  std::optional<std::thread::id> torque_thread;  // of the last torque_enable

  // Called from SetUp. next_clone and the last_* fields are not cleared, so tests read those only
  // after their own calls have set them.
  void reset() {
    std::lock_guard g(mu);
    scripts.clear();
    calls.clear();
    frees.clear();
    free_threads.clear();
    torque_thread.reset();
    arm = std::make_shared<sim::SimHostArm>(sim::three_joint_arm());
  }
  // Records the call; true when a script answered it.
  bool enter(int slot, std::uint64_t h, ByteBuffer* r, CallStatus* s) {
    std::lock_guard g(mu);
    calls.emplace_back(slot, h);
    auto it = scripts.find(slot);
    if (it == scripts.end()) return false;
    if (it->second.result) *r = buffer_of(*it->second.result);
    if (it->second.code != 0) {
      s->code = it->second.code;
      s->error_buf = buffer_of(it->second.error);
    }
    return true;
  }
  // Polled by the watchdog test to learn whether, and from which thread, the torque slot was
  // reached.
  std::optional<std::thread::id> torque_caller() {
    std::lock_guard g(mu);
    return torque_thread;
  }
  // operator[] inserts a zero count for an unseen handle, so a handle never released reads 0.
  int free_count(std::uint64_t h) {
    std::lock_guard g(mu);
    return frees[h];
  }
  // Slots in call order for one handle, with a release showing as 0 at the point it happened.
  std::vector<int> slots_for(std::uint64_t h) {
    std::lock_guard g(mu);
    std::vector<int> out;
    for (auto& [slot, handle] : calls)
      if (handle == h) out.push_back(slot);
    return out;
  }
};
// A function-local static, so the C slots, which receive only a handle, all reach the same host.
FakeHost& host() {
  static FakeHost h;
  return h;
}

using teleop::ffi::testing::answer;

extern "C" {
// Slot 0 of every table. It counts releases per handle and records the thread each one ran on.
void h_free(std::uint64_t h) {
  std::lock_guard g(host().mu);
  host().calls.emplace_back(0, h);
  ++host().frees[h];
  host().free_threads.push_back(std::this_thread::get_id());
}
// Returns a new odd handle rather than the one passed in.
std::uint64_t h_clone(std::uint64_t h) {
  std::lock_guard g(host().mu);
  host().calls.emplace_back(1, h);
  return host().next_clone += 2;
}
// The descriptor, limits, images and telemetry slots lower the arm's value straight into the
// result; read_joints, write_joints, torque_enable and connect pass theirs through answer().
void arm_descriptor(std::uint64_t h, ByteBuffer* r, CallStatus* s) {
  if (!host().enter(2, h, r, s)) *r = lower(host().arm->descriptor());
}
void arm_limits(std::uint64_t h, ByteBuffer* r, CallStatus* s) {
  if (!host().enter(3, h, r, s)) *r = lower(host().arm->limits());
}
void arm_read_joints(std::uint64_t h, ByteBuffer* r, CallStatus* s) {
  if (!host().enter(4, h, r, s)) answer(r, s, host().arm->read_joints());
}
void arm_read_images(std::uint64_t h, ByteBuffer* r, CallStatus* s) {
  if (!host().enter(5, h, r, s)) *r = lower(host().arm->read_images());
}
// The joints argument is lifted before the script check, so it is decoded even when a script
// answers, and last_write only changes on unscripted calls.
void arm_write_joints(std::uint64_t h, ByteBuffer joints, ByteBuffer* r, CallStatus* s) {
  const Joints target = lift<Joints>(joints);
  if (host().enter(6, h, r, s)) return;
  host().last_write = target;
  answer(r, s, host().arm->write_joints(target));
}
void arm_telemetry(std::uint64_t h, ByteBuffer* r, CallStatus* s) {
  if (!host().enter(7, h, r, s)) *r = lower(host().arm->telemetry());
}
// The calling thread is recorded under the lock before the script check, so a scripted failure
// still shows who called; the watchdog test depends on this.
void arm_torque_enable(std::uint64_t h, std::int8_t on, ByteBuffer* r, CallStatus* s) {
  {
    std::lock_guard g(host().mu);
    host().torque_thread = std::this_thread::get_id();
  }
  if (host().enter(8, h, r, s)) return;
  // Only the byte 1 counts as enabling; any other value disables.
  host().last_torque = on == 1;
  answer(r, s, host().arm->torque_enable(on == 1));
}
void arm_connect(std::uint64_t h, ByteBuffer* r, CallStatus* s) {
  if (!host().enter(9, h, r, s)) answer(r, s, host().arm->connect());
}
void arm_disconnect(std::uint64_t h, ByteBuffer* r, CallStatus* s) {
  // Unscripted, it writes neither a result nor a status.
  if (!host().enter(10, h, r, s)) host().arm->disconnect();
}
// The operator table numbers its methods from 2 as well, so descriptor and read_joints are slots 2
// and 3 here.
void op_descriptor(std::uint64_t h, ByteBuffer* r, CallStatus* s) {
  if (!host().enter(2, h, r, s)) *r = lower(host().arm->descriptor());
}
void op_read_joints(std::uint64_t h, ByteBuffer* r, CallStatus* s) {
  if (!host().enter(3, h, r, s)) answer(r, s, host().arm->read_joints());
}
// Takes over both argument buffers and frees them. method and payload are recorded before the
// script check, so a scripted answer still shows what was sent.
void rpc_call(std::uint64_t h, ByteBuffer method, ByteBuffer payload, ByteBuffer* r, CallStatus* s) {
  auto text = [](ByteBuffer b) {
    std::string t(b.data ? reinterpret_cast<const char*>(b.data) : "", b.length);
    free_buffer(b);
    return t;
  };
  host().last_call = {text(method), text(payload)};
  // Default answer when slot 2 is unscripted.
  if (!host().enter(2, h, r, s)) *r = buffer_of("{\"ok\":true}");
}
// With no script both hooks write nothing, which the library takes as success.
void hooks_start(std::uint64_t h, ByteBuffer* r, CallStatus* s) { host().enter(2, h, r, s); }
void hooks_stop(std::uint64_t h, ByteBuffer* r, CallStatus* s) { host().enter(3, h, r, s); }
}

// Positional initialisers, so the order must follow the table's declaration. The script keys are
// indices into it: 0 free, 1 clone, then descriptor 2 through disconnect 10.
const ArmCallbacksTable kArm{h_free,          h_clone,   arm_descriptor,    arm_limits,  arm_read_joints, arm_read_images,
                             arm_write_joints, arm_telemetry, arm_torque_enable, arm_connect, arm_disconnect};
const OperatorCallbacksTable kOperator{h_free, h_clone, op_descriptor, op_read_joints};
const RpcCallbackTable kRpc{h_free, h_clone, rpc_call};
const CloudHooksTable kHooks{h_free, h_clone, hooks_start, hooks_stop};

class Callbacks : public ::testing::Test {
 protected:
  // Reset the host and register all four tables before each test, so a test that unsets a table
  // leaves the next one unaffected.
  void SetUp() override {
    host().reset();
    tarnwick_teleop_ffi_fn_init_callback_vtable_armcallbacks(&kArm);
    tarnwick_teleop_ffi_fn_init_callback_vtable_operatorcallbacks(&kOperator);
    tarnwick_teleop_ffi_fn_init_callback_vtable_rpccallback(&kRpc);
    tarnwick_teleop_ffi_fn_init_callback_vtable_cloudhooks(&kHooks);
  }
};

std::string take(ByteBuffer b) {
  std::string s(b.data ? reinterpret_cast<const char*>(b.data) : "", b.length);
  free_buffer(b);
  return s;
}
// Kept as a separate name for buffers taken only for their bytes, such as values prepared for
// scripts.
std::string bytes_of(ByteBuffer b) { return take(b); }
constexpr std::int8_t kMarker() { return 42; }

// The failure text of `f`, or "" when it threw nothing.
template <class F>
std::string internal_failure(F&& f) {
  try {
    f();
  } catch (const InternalFailure& e) {
    return e.what();
  }
  return "";
}

// Both slots get the same scripted answer: read_joints (slot 4) declares TeleopError, limits (slot
// 3) declares nothing. The cases show that code 1 decodes as an error for the first and is an
// unexpected-error failure for the second, while the other answers fail the same way for both.
TEST_F(Callbacks, EveryOutcomeOfADeclaredAndAnUndeclaredMethod) {
  const std::string joints = bytes_of(lower(Joints{{"a", 1.5}}));
  const std::string driver_m = bytes_of(lower(TeleopError::driver("m")));
  const std::string not_enough = "not enough bytes remaining in buffer (0 < 4)";
  struct Case {
    const char* name;
    Script script;
    // limits' own bytes when the host writes a result
    std::optional<std::string> limits_result;
    // read_joints (declares TeleopError): a value, an error, or a failure text
    std::optional<Joints> value;
    std::optional<TeleopError> error;
    std::string failure;
    // limits (declares nothing): its failure text, "" for success
    std::string undeclared_failure;
  };
  const std::string empty_seq(4, '\0');
  const std::string bad_error("\x00\x00\x00\x09", 4);  // no such variant
  const std::vector<Case> cases = {
      {"success", {0, joints, ""}, empty_seq, Joints{{"a", 1.5}}, {}, "", ""},
      {"untouched result", {0, std::nullopt, ""}, {}, {}, {}, not_enough, "Callback interface failure: " + not_enough},
      {"junk after the value", {0, joints + "x", ""}, empty_seq + "x", {}, {},
       "junk data left in buffer after lifting (count: 1)",
       "Callback interface failure: junk data left in buffer after lifting (count: 1)"},
      {"declared error", {1, std::nullopt, driver_m}, {}, {}, TeleopError::driver("m"), "",
       "Callback interface method returned unexpected error"},
      {"undecodable error", {1, std::nullopt, bad_error}, {}, {}, {},
       "Failed to decode the callback's TeleopError: Invalid TeleopError enum value: 9",
       "Callback interface method returned unexpected error"},
      {"host failure", {2, std::nullopt, "boom"}, {}, {}, {}, "boom", "Callback interface failure: boom"},
      {"unknown code, bad UTF-8", {7, std::nullopt, "odd \xff"}, {}, {}, {}, "odd \xef\xbf\xbd",
       "Callback interface failure: odd \xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaced on every case; limits then gets its own bytes, since the joints bytes would not
    // decode as limits.
    host().scripts = {{4, c.script}, {3, c.script}};
    if (c.limits_result) host().scripts[3].result = c.limits_result;
    // Handle 3 is odd, so it is taken. The proxy is destroyed at the end of each iteration, giving
    // one release per case.
    auto proxy = lift_arm_callbacks(3, "driver");
    std::expected<Joints, TeleopError> got;
    // got keeps its default value whenever read_joints throws instead of returning.
    EXPECT_EQ(internal_failure([&] { got = proxy->read_joints(); }), c.failure);
    if (c.value) {
      EXPECT_EQ(got, *c.value);
    }
    if (c.error) {
      EXPECT_EQ(got, std::unexpected(*c.error));
    }
    EXPECT_EQ(internal_failure([&] { (void)proxy->limits(); }), c.undeclared_failure);
  }
  // One release per case: no path through the cases drops or repeats one.
  EXPECT_EQ(host().free_count(3), static_cast<int>(cases.size()));
}

TEST_F(Callbacks, EdgeCasesOfTheHostsAnswers) {
  // An untouched descriptor: not enough bytes, as a callback failure.
  host().scripts[2] = Script{0, std::nullopt, ""};
  // An odd handle, released once when `arm` is reset at the end of the test.
  auto arm = lift_arm_callbacks(5, "driver");
  EXPECT_EQ(internal_failure([&] { (void)arm->descriptor(); }),
            "Callback interface failure: not enough bytes remaining in buffer (0 < 4)");
  // disconnect declares nothing: code 1 is a failure.
  host().scripts[10] = Script{1, std::nullopt, bytes_of(lower(TeleopError::driver("x")))};
  EXPECT_EQ(internal_failure([&] { arm->disconnect(); }), "Callback interface method returned unexpected error");
  // Arguments cross as the host reads them.
  ASSERT_TRUE(arm->write_joints({{"j1", 0.25}}).has_value());
  EXPECT_EQ(host().last_write, (Joints{{"j1", 0.25}}));
  ASSERT_TRUE(arm->torque_enable(false).has_value());
  EXPECT_EQ(host().last_torque, false);
  // clone_handle goes through h_clone, whose handles are odd.
  EXPECT_EQ(arm->clone_handle() % 2, 1U);

  // Clears the scripts so the RPC slot falls back to its default JSON answer and records its
  // arguments.
  host().scripts.clear();
  // An untouched call answer is the empty text, which the follower's RPC
  // adapter refuses as non-JSON.
  auto rpc = lift_rpc_callback(7, "handler");
  auto ok = rpc->call("ping", "{\"n\":1}");
  EXPECT_EQ(ok, std::string("{\"ok\":true}"));
  EXPECT_EQ(host().last_call, (std::pair<std::string, std::string>{"ping", "{\"n\":1}"}));
  // Code 0 with no result: the RPC call gets an empty string back instead of a failure.
  host().scripts[2] = Script{0, std::nullopt, ""};
  EXPECT_EQ(rpc->call("ping", "{}"), std::string());
  // A bad UTF-8 answer is read lossily, like a top-level argument.
  host().scripts[2] = Script{0, std::string("\"a\xff\""), ""};
  EXPECT_EQ(rpc->call("ping", "{}"), std::string("\"a\xef\xbf\xbd\""));

  // start is unscripted and succeeds with nothing written; stop is scripted with code 1, and the
  // error bytes decode back to an equal TeleopError.
  auto hooks = lift_cloud_hooks(9, "hooks");
  host().scripts[3] = Script{1, std::nullopt, bytes_of(lower(TeleopError::api("no recorder")))};
  EXPECT_TRUE(hooks->start().has_value());
  EXPECT_EQ(hooks->stop(), std::unexpected(TeleopError::api("no recorder")));

  // Dropping each proxy releases its handle exactly once, checked for 5, 7 and 9 below.
  arm.reset();
  rpc.reset();
  hooks.reset();
  EXPECT_EQ(host().free_count(5), 1);
  EXPECT_EQ(host().free_count(7), 1);
  EXPECT_EQ(host().free_count(9), 1);
}

TEST_F(Callbacks, EvenHandlesAreRefusedAndNothingIsReleased) {
  // Handle 4 is even, and every lift refuses it before calling or releasing anything on the host.
  // The failure text uses each lift's argument name.
  for (auto [name, lift] : std::vector<std::pair<const char*, std::function<void()>>>{
           {"driver", [] { (void)lift_arm_callbacks(4, "driver"); }},
           {"source", [] { (void)lift_operator_callbacks(4, "source"); }},
           {"handler", [] { (void)lift_rpc_callback(4, "handler"); }},
           {"hooks", [] { (void)lift_cloud_hooks(4, "hooks"); }}}) {
    try {
      lift();
      ADD_FAILURE() << name << " was taken";
    } catch (const LiftError& e) {
      EXPECT_EQ(std::string(e.what()), fmt::format("Failed to convert arg '{}':\n4 is not a host callback handle", name));
    }
  }
  EXPECT_TRUE(host().calls.empty());

  // Clone and free exports for callback interfaces have no library-side object to act on, so
  // handle 3 is refused with kUnexpected and never reaches the host.
  CallStatus st{0, empty_buffer()};
  EXPECT_EQ(tarnwick_teleop_ffi_fn_clone_rpccallback(3, &st), 0U);
  EXPECT_EQ(st.code, kUnexpected);
  EXPECT_EQ(take(st.error_buf), "no library-side RpcCallback exists");
  st = {0, empty_buffer()};
  tarnwick_teleop_ffi_fn_free_armcallbacks(3, &st);
  EXPECT_EQ(st.code, kUnexpected);
  EXPECT_EQ(take(st.error_buf), "no library-side ArmCallbacks exists");
  EXPECT_TRUE(host().calls.empty());
}

// A method export takes over its receiver handle: it calls the slot, then releases the handle,
// giving slot 9 (connect) followed by 0.
TEST_F(Callbacks, MethodExportsCallTheSlotThenReleaseTheSameHandle) {
  CallStatus st{0, empty_buffer()};
  tarnwick_teleop_ffi_fn_method_armcallbacks_connect(11, &st);
  EXPECT_EQ(st.code, kSuccess);
  EXPECT_EQ(host().slots_for(11), (std::vector<int>{9, 0}));

  // A declared error comes back as code 1 with the host's error.
  host().scripts[4] = Script{1, std::nullopt, bytes_of(lower(TeleopError::driver("m")))};
  // With a declared error, the result buffer comes back empty and the error crosses as lowered
  // bytes.
  const ByteBuffer r = tarnwick_teleop_ffi_fn_method_armcallbacks_read_joints(13, &st);
  EXPECT_EQ(r.capacity, 0U);
  ASSERT_EQ(st.code, kDeclaredError);
  const TeleopError e = lift<TeleopError>(st.error_buf);
  EXPECT_EQ(e.message(), "driver: m");
  EXPECT_EQ(host().free_count(13), 1);

  // A lift failure names the argument, frees its buffer and still releases.
  st = {0, empty_buffer()};
  // The byte 2 fails the bool lift, so the slot is never called, yet the receiver is still
  // released ({0}).
  tarnwick_teleop_ffi_fn_method_armcallbacks_torque_enable(15, 2, &st);
  EXPECT_EQ(st.code, kUnexpected);
  EXPECT_EQ(take(st.error_buf), "Failed to convert arg 'on':\nunexpected byte for Boolean");
  EXPECT_EQ(host().slots_for(15), (std::vector<int>{0}));
  st = {0, empty_buffer()};
  // "xy" does not decode as a joints map; the receiver is released and the slot skipped, as in the
  // bool case.
  tarnwick_teleop_ffi_fn_method_armcallbacks_write_joints(17, buffer_of("xy"), &st);
  EXPECT_EQ(st.code, kUnexpected);
  EXPECT_TRUE(take(st.error_buf).starts_with("Failed to convert arg 'joints':\n"));
  EXPECT_EQ(host().slots_for(17), (std::vector<int>{0}));

  // Results cross in their serialised forms.
  st = {0, empty_buffer()};
  // Unscripted, the operator descriptor slot lowers a fresh simulated arm's descriptor, so lifting
  // the result must equal that.
  EXPECT_EQ(lift<binding::DescriptorFfi>(tarnwick_teleop_ffi_fn_method_operatorcallbacks_descriptor(19, &st)),
            sim::SimHostArm(sim::three_joint_arm()).descriptor());
  EXPECT_EQ(take(tarnwick_teleop_ffi_fn_method_rpccallback_call(21, buffer_of("m"), buffer_of("{}"), &st)),
            "{\"ok\":true}");
  tarnwick_teleop_ffi_fn_method_cloudhooks_start(23, &st);
  EXPECT_EQ(st.code, kSuccess);
  // Each of the three receivers was released exactly once.
  EXPECT_EQ(host().free_count(19) + host().free_count(21) + host().free_count(23), 3);

  // An even receiver never reaches the host.
  tarnwick_teleop_ffi_fn_method_armcallbacks_disconnect(22, &st);
  EXPECT_EQ(st.code, kUnexpected);
  EXPECT_EQ(take(st.error_buf), "Failed to convert arg 'self':\n22 is not a host callback handle");
  EXPECT_TRUE(host().slots_for(22).empty());
}

TEST_F(Callbacks, NoRegisteredTableIsAnInternalFailure) {
  // A null table makes the next method export fail as kUnexpected without reaching the host; SetUp
  // registers the table again for the next test.
  tarnwick_teleop_ffi_fn_init_callback_vtable_cloudhooks(nullptr);
  CallStatus st{0, empty_buffer()};
  tarnwick_teleop_ffi_fn_method_cloudhooks_stop(25, &st);
  EXPECT_EQ(st.code, kUnexpected);
  EXPECT_EQ(take(st.error_buf), "CloudHooks: the host's callback table pointer is not set");
}

TEST_F(Callbacks, AFollowerGivesBackItsArmAndReplacedRpcHandlersOnce) {
  using namespace teleop::binding::testing;
  const std::string meeting = fresh_meeting();
  {
    // The follower holds arm 31 for its whole life.
    auto handle = std::make_unique<binding::FollowerHandle>(
        binding::SessionConfig{meeting, "", "robot", "", "arm-7", true}, test_settings(),
        lift_arm_callbacks(31, "driver"));
    ASSERT_TRUE(handle->connect().has_value());
    // Registering a second handler under the same name releases the replaced one (33) at once; the
    // new one (35) and the arm are released only when the follower is destroyed, once each.
    handle->register_rpc("m", lift_rpc_callback(33, "handler"));
    EXPECT_EQ(host().free_count(33), 0);
    handle->register_rpc("m", lift_rpc_callback(35, "handler"));
    EXPECT_EQ(host().free_count(33), 1);
    EXPECT_EQ(host().free_count(35), 0);
    EXPECT_EQ(host().free_count(31), 0);
  }
  EXPECT_EQ(host().free_count(31), 1);
  EXPECT_EQ(host().free_count(35), 1);
  EXPECT_EQ(host().free_count(33), 1);
  binding::reset_loopback(meeting);
}

// The host stops ticking and the stall watchdog cuts torque on its own
// thread, outside every export; the host's table answers that call with an
// internal failure. The process goes on, the failure is logged, and the next
// tick reports the cut as failed.
TEST_F(Callbacks, AHostFailureInTheWatchdogsTorqueCutIsLoggedNotFatal) {
  using namespace teleop::binding::testing;
  // Every torque_enable call fails with kUnexpected and "bus gone".
  host().scripts[8] = {kUnexpected, std::nullopt, "bus gone"};
  binding::FollowerSettings settings = test_settings();
  // The follower cuts torque when commands starve for 0.2 s.
  settings.torque_control = true;
  settings.safety.on_starvation = binding::FailsafeActionFfi::TorqueOff;
  settings.safety.watchdog_timeout_s = 0.2;
  HandleRig rig(settings);
  rig.handle = std::make_unique<binding::FollowerHandle>(
      binding::SessionConfig{rig.meeting, "", "robot", "", "arm-7", true}, settings, lift_arm_callbacks(71, "driver"));
  // Collects error-level log lines from before connect on, so the watchdog's line is not missed.
  teleop::testing::LogLines errors("error");
  ASSERT_TRUE(rig.handle->connect());
  // The watchdog counts the silence from connect on, so the gaps are
  // measured from there, between one tick and the next.
  auto last = std::chrono::steady_clock::now();
  auto peer = rig.leader();
  peer->claim();
  auto widest_gap = std::chrono::steady_clock::duration::zero();
  // Twenty ticks, 10 ms of session time apart. The peer ticks only once it holds the lease.
  for (int i = 1; i <= 20; ++i) {
    rig.tick_at(i / 100.0);
    if (peer->lease()) peer->tick({{"a", 0.0}, {"b", 0.0}, {"c", 0.0}});
    const auto now = std::chrono::steady_clock::now();
    widest_gap = std::max(widest_gap, now - last);
    last = now;
  }
  // A real gap over 150 ms is close to the 0.2 s timeout, so the watchdog could have fired during
  // the ticking itself, and the test is skipped.
  if (widest_gap > std::chrono::milliseconds(150))
    GTEST_SKIP() << "the test thread was held off while it still ticked";
  // The lease must be held before the silence, so the starvation that follows is of a leased arm.
  ASSERT_TRUE(peer->lease());

  const auto silent = std::chrono::steady_clock::now();
  // Polls up to 3 s for the torque slot to be reached after ticking stops.
  while (!host().torque_caller() && std::chrono::steady_clock::now() - silent < std::chrono::seconds(3))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto caller = host().torque_caller();
  ASSERT_TRUE(caller.has_value()) << "the watchdog never cut torque";
  // The cut ran on a thread other than the test's own.
  EXPECT_NE(*caller, std::this_thread::get_id());
  const std::string expected = "stall watchdog: torque cut failed: bus gone";
  std::vector<std::string> lines;
  auto logged = [&] {
    return std::ranges::any_of(lines, [&](const std::string& l) { return l.find(expected) != std::string::npos; });
  };
  // Drains the captured error lines until the expected text appears, giving up after 3 s.
  while (!logged() && std::chrono::steady_clock::now() - silent < std::chrono::seconds(3)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (auto& l : errors.take()) lines.push_back(std::move(l));
  }
  EXPECT_TRUE(logged()) << ::testing::PrintToString(lines);

  // The log line comes before the watchdog hands the failed cut back to the
  // core, and until then the cut stays pending: a tick in between takes it
  // itself, and the host's failure is then the tick's own. Ticks go on, 0.1 ms
  // of session time apart so that no command starves, until the watchdog's
  // event arrives.
  bool failed = false;
  std::vector<std::string> tick_failures;
  const auto ticking = std::chrono::steady_clock::now();
  // Starts at 210,000 µs, just past the last tick at 0.20 s (i = 20 gives 200,000 µs), and steps
  // 100 µs.
  for (std::uint64_t us = 210'000; !failed && std::chrono::steady_clock::now() - ticking < std::chrono::seconds(3);
       us += 100) {
    try {
      const auto plan = rig.handle->tick(us);
      ASSERT_TRUE(plan.has_value()) << plan.error().message();
      failed = std::ranges::any_of(plan->events, [](const auto& e) { return e.kind == "torque_cut_failed"; });
    } catch (const std::exception& e) {
      tick_failures.emplace_back(e.what());
    }
    if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(failed) << "no tick reported the failed cut";
  for (const auto& f : tick_failures) EXPECT_NE(f.find("bus gone"), std::string::npos) << f;
  rig.handle->disconnect();
}

// ---- library objects and free functions

class Objects : public Callbacks {};

TEST_F(Objects, CloneTwiceFreeThreeTimesDestroysAtTheLastFree) {
  const std::string meeting = teleop::binding::testing::fresh_meeting();
  CallStatus st{0, empty_buffer()};
  // Host handle 51 becomes the follower's arm.
  const std::uint64_t h = tarnwick_teleop_ffi_fn_constructor_followerhandle_new(
      lower(binding::SessionConfig{meeting, "", "robot", "", "arm-7", true}),
      lower(teleop::binding::testing::test_settings()), 51, &st);
  ASSERT_EQ(st.code, kSuccess);
  ASSERT_NE(h, 0U);
  // Cloning a library object returns the same handle and adds a reference, so three frees in all
  // are needed.
  EXPECT_EQ(tarnwick_teleop_ffi_fn_clone_followerhandle(h, &st), h);
  EXPECT_EQ(tarnwick_teleop_ffi_fn_clone_followerhandle(h, &st), h);
  tarnwick_teleop_ffi_fn_free_followerhandle(h, &st);
  tarnwick_teleop_ffi_fn_free_followerhandle(h, &st);
  EXPECT_EQ(host().free_count(51), 0);  // the follower still holds its arm
  tarnwick_teleop_ffi_fn_free_followerhandle(h, &st);
  EXPECT_EQ(st.code, kSuccess);
  // Only the third free destroys the follower, which then releases its arm once.
  EXPECT_EQ(host().free_count(51), 1);
  binding::reset_loopback(meeting);
}

// A failed constructor frees every buffer it was given (AddressSanitizer
// watches) and gives back the host handle even when an argument before it
// failed, so the host's object is not kept for ever.
TEST_F(Objects, AFailedConstructorNamesTheArgumentReturnsZeroAndKeepsNothing) {
  // host_frees is 1 for an odd host handle even when an earlier argument failed, and 0 for an even
  // one, which is refused rather than taken.
  struct Case {
    const char* name;
    std::function<std::uint64_t(std::uint64_t, CallStatus*)> construct;
    std::uint64_t host_handle;
    std::string text;
    int host_frees;
  };
  const binding::SessionConfig cfg{"m", "", "robot", "", "arm-7", true};
  const std::string settings = take(lower(teleop::binding::testing::test_settings()));
  const std::string lsettings = take(lower(teleop::binding::testing::leader_settings()));
  // The settings bytes are captured by value, and a fresh buffer is made at call time, since each
  // constructor call takes over its buffers.
  auto follower = [&](ByteBuffer c, std::string set) {
    return [=](std::uint64_t driver, CallStatus* st) {
      return tarnwick_teleop_ffi_fn_constructor_followerhandle_new(c, buffer_of(set), driver, st);
    };
  };
  auto leader = [&](ByteBuffer c, std::string set) {
    return [=](std::uint64_t source, CallStatus* st) {
      return tarnwick_teleop_ffi_fn_constructor_leaderhandle_new(c, buffer_of(set), source, st);
    };
  };
  const std::vector<Case> cases = {
      {"junk after settings", follower(lower(cfg), settings + "x"), 53,
       "Failed to convert arg 'settings':\njunk data left in buffer after lifting (count: 1)", 1},
      {"short config", follower(buffer_of("ab"), settings), 55,
       "Failed to convert arg 'config':\nnot enough bytes remaining in buffer (2 < 4)", 1},
      {"even driver", follower(lower(cfg), settings), 54,
       "Failed to convert arg 'driver':\n54 is not a host callback handle", 0},
      {"leader: junk after settings", leader(lower(cfg), lsettings + "x"), 57,
       "Failed to convert arg 'settings':\njunk data left in buffer after lifting (count: 1)", 1},
      {"leader: even source", leader(lower(cfg), lsettings), 58,
       "Failed to convert arg 'source':\n58 is not a host callback handle", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallStatus st{0, empty_buffer()};
    EXPECT_EQ(c.construct(c.host_handle, &st), 0U);
    EXPECT_EQ(st.code, kUnexpected);
    EXPECT_EQ(take(st.error_buf), c.text);
    EXPECT_EQ(host().free_count(c.host_handle), c.host_frees);
  }
  CallStatus st{0, empty_buffer()};
  // The recorder takes no host handle; a settings buffer of "x" fails on the settings argument.
  EXPECT_EQ(tarnwick_teleop_ffi_fn_constructor_recorderhandle_new(lower(cfg), buffer_of("x"), &st), 0U);
  EXPECT_TRUE(take(st.error_buf).starts_with("Failed to convert arg 'settings':\n"));
}

TEST_F(Objects, HandleZeroIsRefusedAndWireVersionLeavesTheStatusAlone) {
  CallStatus st{0, empty_buffer()};
  // Handle 0 is refused for clone and for free with the same text.
  EXPECT_EQ(tarnwick_teleop_ffi_fn_clone_recorderhandle(0, &st), 0U);
  EXPECT_EQ(st.code, kUnexpected);
  EXPECT_EQ(take(st.error_buf), "object handle 0 is not a live object");
  st = {0, empty_buffer()};
  tarnwick_teleop_ffi_fn_free_followerhandle(0, &st);
  EXPECT_EQ(take(st.error_buf), "object handle 0 is not a live object");

  CallStatus preset{kMarker(), empty_buffer()};
  // wire_version succeeds without touching the preset status.
  EXPECT_EQ(tarnwick_teleop_ffi_fn_func_wire_version(&preset), 2U);
  EXPECT_EQ(preset.code, kMarker());
}

TEST_F(Objects, RestFunctionsCheckBeforeAnyRequest) {
  // No token, and a local API base, so each call must be refused by its checks before any request
  // is made.
  teleop::testing::EnvGuard no_token("TARNWICK_TOKEN", nullptr);
  teleop::testing::EnvGuard no_base("TARNWICK_API_BASE", "http://127.0.0.1:9");
  // Each of these dataset values is refused as a Config error, with an empty result buffer.
  for (const char* dataset : {"", "[]", "{}"}) {
    SCOPED_TRACE(dataset);
    CallStatus st{0, empty_buffer()};
    const ByteBuffer r = tarnwick_teleop_ffi_fn_func_start_conversion(buffer_of("t"), buffer_of(""), buffer_of("rec"),
                                                                      buffer_of(dataset), 1.0, &st);
    EXPECT_EQ(r.capacity, 0U);
    ASSERT_EQ(st.code, kDeclaredError);
    EXPECT_EQ(lift<TeleopError>(st.error_buf).kind, TeleopError::Kind::Config);
  }
  CallStatus st{0, empty_buffer()};
  // Malformed JSON here is refused as an Api error.
  const ByteBuffer r = tarnwick_teleop_ffi_fn_func_start_cloud_recording(buffer_of(""), buffer_of(""), buffer_of("room"),
                                                                         buffer_of("not json"), 1.0, &st);
  EXPECT_EQ(r.capacity, 0U);
  ASSERT_EQ(st.code, kDeclaredError);
  EXPECT_EQ(lift<TeleopError>(st.error_buf).kind, TeleopError::Kind::Api);
}

// Three connected objects in one room, each released only through the free
// export: the leader gives back the lease it held and leaves, the recorder
// leaves, and the follower leaves and gives its arm back once.
TEST_F(Objects, ConnectedObjectsLeaveTheRoomOnTheirLastFree) {
  using namespace teleop::binding::testing;
  const std::string meeting = fresh_meeting();
  auto cfg = [&](const char* name, const char* id) { return lower(binding::SessionConfig{meeting, "", name, "", id, true}); };
  CallStatus st{0, empty_buffer()};
  const std::uint64_t robot =
      tarnwick_teleop_ffi_fn_constructor_followerhandle_new(cfg("robot", "arm-7"), lower(test_settings()), 61, &st);
  const std::uint64_t op =
      tarnwick_teleop_ffi_fn_constructor_leaderhandle_new(cfg("operator", "op-1"), lower(leader_settings()), 63, &st);
  binding::RecorderSettings rec_settings;
  // A directory per process under the test temporary directory.
  rec_settings.root = ::testing::TempDir() + "ffi-leave-" + std::to_string(::getpid());
  const std::uint64_t rec =
      tarnwick_teleop_ffi_fn_constructor_recorderhandle_new(cfg("recorder", "rec"), lower(rec_settings), &st);
  ASSERT_EQ(st.code, kSuccess) << take(st.error_buf);
  ASSERT_TRUE(robot && op && rec);

  // References into the live objects, taken without a clone, so the free export still holds the
  // only reference.
  auto& follower = object_at<binding::FollowerHandle>(robot);
  auto& leader = object_at<binding::LeaderHandle>(op);
  ASSERT_TRUE(follower.connect());
  ASSERT_TRUE(leader.connect());
  CallStatus cs{0, empty_buffer()};
  // The connect export takes over its receiver, so it gets a clone and rec keeps its own
  // reference.
  tarnwick_teleop_ffi_fn_method_recorderhandle_connect(tarnwick_teleop_ffi_fn_clone_recorderhandle(rec, &st), &cs);
  ASSERT_EQ(cs.code, kSuccess) << take(cs.error_buf);
  ASSERT_EQ(members(meeting).size(), 3U);
  // Follower ticks at 1.00 s and 1.01 s of session time around the leader's claim; after
  // claim_control the follower holds the lease.
  ASSERT_TRUE(follower.tick(1'000'000));
  leader.claim();
  ASSERT_TRUE(follower.tick(1'010'000));
  ASSERT_TRUE(leader.claim_control(0.0));
  ASSERT_TRUE(follower.lease());

  // The leader's only reference: freeing it gives back the lease and leaves the room, so the next
  // follower tick reports "released" and two members remain.
  tarnwick_teleop_ffi_fn_free_leaderhandle(op, &st);
  const auto plan = follower.tick(1'020'000);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(std::ranges::any_of(plan->events, [](const auto& e) { return e.kind == "released"; }));
  EXPECT_FALSE(follower.lease());
  EXPECT_EQ(members(meeting).size(), 2U);
  EXPECT_EQ(host().free_count(63), 1);  // the operator's device went with it

  tarnwick_teleop_ffi_fn_free_recorderhandle(rec, &st);
  EXPECT_EQ(members(meeting).size(), 1U);

  EXPECT_EQ(host().free_count(61), 0);
  tarnwick_teleop_ffi_fn_free_followerhandle(robot, &st);
  EXPECT_EQ(st.code, kSuccess);
  EXPECT_TRUE(members(meeting).empty());
  const std::vector<int> arm_slots = host().slots_for(61);
  ASSERT_GE(arm_slots.size(), 2U);
  // On its last free, the follower calls disconnect (slot 10) and then releases the arm (slot 0),
  // in that order.
  EXPECT_EQ(arm_slots[arm_slots.size() - 2], 10);  // disconnect, then the release
  EXPECT_EQ(arm_slots.back(), 0);
  EXPECT_EQ(host().free_count(61), 1);
  binding::reset_loopback(meeting);
  std::filesystem::remove_all(rec_settings.root);
}

// ---- RecorderHandle's exports

// A recorder writing under the test's temporary directory, never the
// working directory.
std::uint64_t new_recorder(const std::string& meeting) {
  CallStatus st{0, empty_buffer()};
  // Each call writes under a directory per process inside the test temporary directory.
  binding::RecorderSettings settings;
  settings.root = ::testing::TempDir() + "ffi-recorder-" + std::to_string(::getpid());
  const std::uint64_t h = tarnwick_teleop_ffi_fn_constructor_recorderhandle_new(
      lower(binding::SessionConfig{meeting, "", "recorder", "", "rec", true}), lower(settings), &st);
  EXPECT_EQ(st.code, kSuccess);
  return h;
}
// A clone of `h` for one method call.
std::uint64_t ref(std::uint64_t h) {
  CallStatus st{0, empty_buffer()};
  // Method exports take over their receiver, so each call gets a fresh clone and `h` keeps its own
  // reference.
  return tarnwick_teleop_ffi_fn_clone_recorderhandle(h, &st);
}

TEST_F(Objects, RecorderMethodsBeforeConnect) {
  const std::uint64_t h = new_recorder(teleop::binding::testing::fresh_meeting());
  ASSERT_NE(h, 0U);
  const std::string none = take(lower(std::optional<std::string>{}));
  const std::string no_episodes = take(lower(std::vector<binding::ClosedEpisodeRecord>{}));
  struct Case {
    const char* name;
    std::function<ByteBuffer(std::uint64_t, CallStatus*)> call;
    std::int8_t code;
    std::string bytes;  // the result, or for code 1 the error's text
  };
  auto state_error = [](const char* text) { return text; };
  // Before connect, the getters return empty or default forms and close succeeds; pump and run
  // fail with state errors.
  const std::vector<Case> cases = {
      {"descriptor_json", tarnwick_teleop_ffi_fn_method_recorderhandle_descriptor_json, 0, none},
      {"safety_json", tarnwick_teleop_ffi_fn_method_recorderhandle_safety_json, 0, none},
      {"session_dir", tarnwick_teleop_ffi_fn_method_recorderhandle_session_dir, 0, none},
      {"session_id", tarnwick_teleop_ffi_fn_method_recorderhandle_session_id, 0, none},
      {"state", tarnwick_teleop_ffi_fn_method_recorderhandle_state, 0, std::string("\0\0\0\x01", 4)},
      {"stats", tarnwick_teleop_ffi_fn_method_recorderhandle_stats, 0, "{}"},
      {"take_closed_episodes", tarnwick_teleop_ffi_fn_method_recorderhandle_take_closed_episodes, 0, no_episodes},
      {"idle_seconds",
       [](std::uint64_t s, CallStatus* st) {
         const double v = tarnwick_teleop_ffi_fn_method_recorderhandle_idle_seconds(s, st);
         return buffer_of(v == 0.0 ? "0" : "not 0");
       },
       0, "0"},
      {"close",
       [](std::uint64_t s, CallStatus* st) {
         tarnwick_teleop_ffi_fn_method_recorderhandle_close(s, buffer_of("bye"), st);
         return empty_buffer();
       },
       0, ""},
      {"pump",
       [](std::uint64_t s, CallStatus* st) {
         tarnwick_teleop_ffi_fn_method_recorderhandle_pump(s, st);
         return empty_buffer();
       },
       1, state_error("call connect() before pump()")},
      {"run",
       [](std::uint64_t s, CallStatus* st) {
         tarnwick_teleop_ffi_fn_method_recorderhandle_run(s, 10, 3, st);
         return empty_buffer();
       },
       1, state_error("call connect() before run()")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallStatus st{0, empty_buffer()};
    // take() also frees the empty buffer that the void methods' wrappers return.
    const std::string got = take(c.call(ref(h), &st));
    ASSERT_EQ(st.code, c.code);
    if (c.code == kDeclaredError) {
      const TeleopError e = lift<TeleopError>(st.error_buf);
      // The declared error must equal a state error with the case's text.
      EXPECT_EQ(e, TeleopError::state(c.bytes));
    } else {
      EXPECT_EQ(got, c.bytes);
    }
  }
  CallStatus st{0, empty_buffer()};
  tarnwick_teleop_ffi_fn_free_recorderhandle(h, &st);
  EXPECT_EQ(st.code, kSuccess);
}

TEST_F(Objects, RecorderRunSleepsEveryPeriodWhileEpisodesStayTakeable) {
  const std::string meeting = teleop::binding::testing::fresh_meeting();
  const std::uint64_t h = new_recorder(meeting);
  CallStatus st{0, empty_buffer()};
  tarnwick_teleop_ffi_fn_method_recorderhandle_connect(ref(h), &st);
  ASSERT_EQ(st.code, kSuccess) << take(st.error_buf);

  const auto start = std::chrono::steady_clock::now();
  std::thread runner([&] {
    CallStatus s{0, empty_buffer()};
    // Two pumps at 1 Hz, sleeping each period, so the run lasts about 2 s.
    tarnwick_teleop_ffi_fn_method_recorderhandle_run(ref(h), 0, 2, &s);  // 1 Hz, two pumps
    EXPECT_EQ(s.code, kSuccess);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto asked = std::chrono::steady_clock::now();
  CallStatus s{0, empty_buffer()};
  // Asked 200 ms into the run, while its thread is asleep.
  const std::string episodes = take(tarnwick_teleop_ffi_fn_method_recorderhandle_take_closed_episodes(ref(h), &s));
  // A lock held across the run's sleep would block this for about 800 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(400));
  EXPECT_EQ(s.code, kSuccess);
  EXPECT_EQ(episodes, take(lower(std::vector<binding::ClosedEpisodeRecord>{})));
  runner.join();
  const auto took = std::chrono::steady_clock::now() - start;
  // At least 1,990 ms for the two one-second periods, and under 3 s in all.
  EXPECT_GE(took, std::chrono::milliseconds(1990));
  EXPECT_LT(took, std::chrono::milliseconds(3000));

  tarnwick_teleop_ffi_fn_free_recorderhandle(h, &st);
  binding::reset_loopback(meeting);
}

// A follower in the room opens and closes one episode; the recorder's copy
// is handed out by take_closed_episodes once, never again.
TEST_F(Objects, RecorderHandsOutAFollowersEpisodeOnce) {
  using namespace teleop::binding::testing;
  // The rig's follower shares a room with the recorder.
  HandleRig rig;
  const std::string root = ::testing::TempDir() + "ffi-rec-" + std::to_string(::getpid());
  std::filesystem::remove_all(root);
  binding::RecorderSettings settings;
  settings.root = root;
  CallStatus st{0, empty_buffer()};
  const std::uint64_t h = tarnwick_teleop_ffi_fn_constructor_recorderhandle_new(
      lower(binding::SessionConfig{rig.meeting, "", "recorder", "", "rec", true}), lower(settings), &st);
  ASSERT_NE(h, 0U);
  tarnwick_teleop_ffi_fn_method_recorderhandle_connect(ref(h), &st);
  ASSERT_EQ(st.code, kSuccess) << take(st.error_buf);
  ASSERT_TRUE(rig.handle->connect());

  // Shared across runs, so each period advances session time by another 10 ms.
  int period = 0;
  auto run = [&](int periods) {
    for (int i = 0; i < periods; ++i) {
      rig.tick_at(++period / 100.0);
      tarnwick_teleop_ffi_fn_method_recorderhandle_pump(ref(h), &st);
      ASSERT_EQ(st.code, kSuccess);
    }
  };
  auto take_episodes = [&] {
    return lift<std::vector<binding::ClosedEpisodeRecord>>(
        tarnwick_teleop_ffi_fn_method_recorderhandle_take_closed_episodes(ref(h), &st));
  };
  // The follower's episodes belong to its local recording, so recording starts before the episode.
  ASSERT_TRUE(rig.handle->start_recording(root + "/robot"));  // episodes are the local recording's
  run(20);
  ASSERT_TRUE(rig.handle->start_episode("pick").has_value());
  run(50);
  rig.handle->end_episode(true);
  std::vector<binding::ClosedEpisodeRecord> taken;
  // The hand-out waits for the writer, whose fsyncs a busy disk can hold.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (taken.empty() && std::chrono::steady_clock::now() < give_up) {
    run(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    taken = take_episodes();
  }
  // Exactly one episode was handed out.
  ASSERT_EQ(taken.size(), 1U);
  // The writer thread closes the episode's files after the hand-off.
  const auto summary = std::filesystem::path(taken[0].dir) / "episode.json";
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !std::filesystem::exists(summary) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(std::filesystem::exists(summary)) << taken[0].dir;
  EXPECT_EQ(nlohmann::json::parse(taken[0].meta_json).value("task", ""), "pick") << taken[0].meta_json;
  run(20);
  // Twenty more periods hand out nothing: the episode is given out only once.
  EXPECT_TRUE(take_episodes().empty());
  EXPECT_EQ(st.code, kSuccess);

  tarnwick_teleop_ffi_fn_free_recorderhandle(h, &st);
  std::filesystem::remove_all(root);
}

TEST_F(Objects, ThreadsCloneCallAndFreeOneObjectWhileAnotherPumpsIt) {
  const std::string meeting = teleop::binding::testing::fresh_meeting();
  const std::uint64_t h = new_recorder(meeting);
  CallStatus st{0, empty_buffer()};
  tarnwick_teleop_ffi_fn_method_recorderhandle_connect(ref(h), &st);
  ASSERT_EQ(st.code, kSuccess);
  std::atomic<bool> stop{false};
  std::thread pumper([&] {
    while (!stop.load()) {
      CallStatus s{0, empty_buffer()};
      tarnwick_teleop_ffi_fn_method_recorderhandle_pump(ref(h), &s);
      EXPECT_EQ(s.code, kSuccess);
    }
  });
  std::vector<std::thread> callers;
  // Eight threads, 200 rounds each, all on one recorder while it is being pumped. Each round holds
  // one clone across two method calls on other clones and then frees it.
  for (int t = 0; t < 8; ++t)
    callers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        CallStatus s{0, empty_buffer()};
        const std::uint64_t mine = ref(h);  // held across a call on another reference
        EXPECT_EQ(take(tarnwick_teleop_ffi_fn_method_recorderhandle_state(ref(h), &s)).size(), 4U);
        free_buffer(tarnwick_teleop_ffi_fn_method_recorderhandle_session_id(ref(h), &s));
        tarnwick_teleop_ffi_fn_free_recorderhandle(mine, &s);
        EXPECT_EQ(s.code, kSuccess);
      }
    });
  for (auto& c : callers) c.join();
  stop = true;
  pumper.join();
  // Every clone was taken over by a method export or freed, so only the test's own reference
  // remains.
  EXPECT_EQ(teleop::ffi::header_of(h)->strong.load(), 1);
  tarnwick_teleop_ffi_fn_free_recorderhandle(h, &st);
  binding::reset_loopback(meeting);
}

}  // namespace
