// The C interface through its header: records, their texts and last errors,
// a robot and an operator in a loopback meeting, containment of internal
// failures, frames by frame handle id and the REST helpers per thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cabi_fixture.hpp"
#include "ffi/cabi.hpp"
#include "support/rest_server.hpp"
#include "support/token_watch.hpp"
#include "util/text.hpp"

namespace teleop::util {
// The handle's test seam: its session's core lock left broken, as a failure
// while it was held would leave it. Nothing before connect().
template <>
struct TestSeam<binding::FollowerHandle> {
  // Takes the handle's guard the way an entry point does, so the lock is broken from a state the
  // handle itself reached. ASSERT_FALSE ends the helper if outside() reports true. The runtime
  // pointer is null-checked, so a slot without a runtime is left as it is.
  static void break_core_lock(binding::FollowerHandle& h) {
    binding::FollowerHandle::Guard g(h.state_);
    ASSERT_FALSE(g.outside());
    if (auto* rt = g.slot().runtime.get()) rt->shared()->core().poison();
  }
};
}  // namespace teleop::util

namespace teleop::ffi::cabi {
namespace {

using fixture::CArm;
using fixture::LogCapture;
using fixture::Pair;

// Scans the payloads at indices 0 to n-1 for a substring. n is the event count from the high 32
// bits of a packed tick, so every index below it must have a payload. With n of 0 the answer is
// false.
bool any_payload_has(const teleop_follower* f, std::uint32_t n, std::string_view word) {
  for (std::uint32_t i = 0; i < n; ++i) {
    if (std::string_view(teleop_follower_event_payload(f, i)).find(word) != std::string_view::npos) return true;
  }
  return false;
}

// The packed layout as these values fix it. The first flag is bit 0, the second is bit 8 and the
// third is bit 16. The count fills the high 32 bits. For example, (true, true, true, 3) gives 3 <<
// 32 | 1 << 16 | 1 << 8 | 1 = 0x0000000300010101, and a count of 0xFFFFFFFF with only the first
// flag gives 0xFFFFFFFF00000001.
TEST(CRecord, PackedTickValue) {
  EXPECT_EQ(pack_tick(true, true, true, 3), 0x0000000300010101u);
  EXPECT_EQ(pack_tick(false, false, false, 0), 0u);
  EXPECT_EQ(pack_tick(true, false, false, 0xFFFFFFFFu), 0xFFFFFFFF00000001u);
  EXPECT_EQ(teleop_abi_version(), 1u);
}

// Every entry point given a null record returns its failure value: nullptr for texts, 0 for counts
// and flags, -1 for applied_seq. The void ones simply return, and the test passes if none of them
// crashes.
TEST(CRecord, NullRecordsAndNullArguments) {
  teleop_follower* f = nullptr;
  teleop_leader* l = nullptr;
  EXPECT_EQ(teleop_follower_event_kind(f, 0), nullptr);
  EXPECT_EQ(teleop_follower_event_payload(f, 0), nullptr);
  EXPECT_EQ(teleop_follower_last_error(f), nullptr);
  EXPECT_EQ(teleop_follower_frame_handle(f), 0u);
  EXPECT_EQ(teleop_follower_connect(f), 0);
  EXPECT_EQ(teleop_follower_tick(f, 1), 0u);
  EXPECT_EQ(teleop_follower_run(f, 10, 1), 0u);
  EXPECT_EQ(teleop_follower_arm(f), 0);
  EXPECT_EQ(teleop_follower_state(f), nullptr);
  EXPECT_EQ(teleop_follower_stats_json(f), nullptr);
  EXPECT_EQ(teleop_follower_active_operator(f), nullptr);
  EXPECT_EQ(teleop_follower_start_recording(f, "/tmp"), 0);
  teleop_follower_estop(f, "x");
  teleop_follower_clear_estop(f);
  teleop_follower_set_active_operator(f, "x");
  teleop_follower_register_rpc(f, "m", nullptr, [](void*, const char*, const char*, char**) { return true; });
  teleop_follower_stop_recording(f);
  teleop_follower_free(f);
  EXPECT_EQ(teleop_leader_event_kind(l, 0), nullptr);
  EXPECT_EQ(teleop_leader_event_payload(l, 0), nullptr);
  EXPECT_EQ(teleop_leader_last_error(l), nullptr);
  EXPECT_EQ(teleop_leader_frame_handle(l), 0u);
  EXPECT_EQ(teleop_leader_connect(l), 0);
  EXPECT_EQ(teleop_leader_tick(l, 1), 0u);
  EXPECT_EQ(teleop_leader_claim_control(l, 0.0), 0);
  EXPECT_EQ(teleop_leader_hold_deadman(l, true), 0);
  EXPECT_EQ(teleop_leader_send_action_chunk(l, nullptr, 0, 1, 0), 0);
  EXPECT_EQ(teleop_leader_observation_json(l), nullptr);
  EXPECT_EQ(teleop_leader_perform_rpc(l, "p", "m", "{}", 0.1), nullptr);
  teleop_sync_quality q{};
  EXPECT_EQ(teleop_leader_quality(l, &q), 0);
  EXPECT_EQ(teleop_leader_applied_seq(l), -1);
  EXPECT_EQ(teleop_leader_commands_sent(l), 0u);
  EXPECT_EQ(teleop_leader_active_operator(l), nullptr);
  EXPECT_EQ(teleop_leader_peer_id(l), nullptr);
  EXPECT_EQ(teleop_leader_robot_peer(l), nullptr);
  EXPECT_EQ(teleop_leader_remote_stats_json(l), nullptr);
  teleop_leader_estop(l);
  teleop_leader_set_active_operator(l, "x");
  teleop_leader_free(l);

  // A complete, valid set of arguments, so each constructor call below fails only because of the
  // one null it is given.
  CArm arm;
  const teleop_session_config c{"m", nullptr, nullptr, nullptr, nullptr, true};
  const teleop_follower_settings fs = fixture::follower_settings();
  const teleop_leader_settings ls = fixture::leader_settings();
  const teleop_arm_driver d = arm.table();
  const teleop_operator_source s = arm.source();
  EXPECT_EQ(teleop_follower_new(nullptr, &fs, &d), nullptr);
  EXPECT_EQ(teleop_follower_new(&c, nullptr, &d), nullptr);
  EXPECT_EQ(teleop_follower_new(&c, &fs, nullptr), nullptr);
  EXPECT_EQ(teleop_leader_new(nullptr, &ls, &s), nullptr);
  EXPECT_EQ(teleop_leader_new(&c, nullptr, &s), nullptr);
  EXPECT_EQ(teleop_leader_new(&c, &ls, nullptr), nullptr);
}

// The C constructor has no error record yet: settings that cannot run give
// no record, and the refusal is logged with the field and its value.
TEST(CRecord, SettingsThatCannotRunGiveNoRecord) {
  // The session config is valid throughout, so each failure below comes only from the single
  // settings field that its case changes.
  CArm arm;
  const teleop_arm_driver d = arm.table();
  const std::string meeting = fixture::fresh_meeting();
  const teleop_session_config config{meeting.c_str(), nullptr, "robot", nullptr, "arm-1", true};
  const teleop_camera twice[] = {{"wrist", 64, 48, 30, true, nullptr, nullptr},
                                 {"wrist", 64, 48, 30, true, nullptr, nullptr}};
  const teleop_camera empty[] = {{"top", 0, 0, 30, true, nullptr, nullptr}};
  // `logged` is a substring searched for in the one captured line, not the whole line.
  struct Case {
    const char* name;
    teleop_follower_settings settings;
    std::string logged;
  };
  std::vector<Case> cases{{"control rate 0", fixture::follower_settings(), "control_hz is 0"},
                          {"one label twice", fixture::follower_settings(), "camera label wrist is declared twice"},
                          {"camera of 0x0", fixture::follower_settings(), "camera top is 0x0"}};
  // Each case starts from the default settings and breaks exactly one thing: a zero rate, a label
  // declared twice, or a 0x0 camera.
  cases[0].settings.control_hz = 0;
  cases[1].settings.cameras = twice;
  cases[1].settings.camera_count = 2;
  cases[2].settings.cameras = empty;
  cases[2].settings.camera_count = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Captured per case, so the count of one line belongs to that constructor call alone.
    LogCapture logs;
    EXPECT_EQ(teleop_follower_new(&config, &c.settings, &d), nullptr);
    const auto lines = logs.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find(c.logged), std::string::npos) << lines[0].text;
  }
  // The same config with untouched settings does build, which shows the refusals above came from
  // the changed fields.
  const teleop_follower_settings fine = fixture::follower_settings();
  teleop_follower* f = teleop_follower_new(&config, &fine, &d);
  EXPECT_NE(f, nullptr);
  teleop_follower_free(f);
}

// make() builds both records without connecting them. The expectations below are the texts and
// values a record gives before connect().
TEST(CRecord, BeforeConnect) {
  Pair p;
  p.make();
  EXPECT_EQ(teleop_follower_event_kind(p.f, 0), nullptr);
  EXPECT_EQ(teleop_follower_last_error(p.f), nullptr);
  // The frame handle exists before connect(), is nonzero, and differs between the follower and the
  // leader.
  EXPECT_NE(teleop_follower_frame_handle(p.f), 0u);
  EXPECT_NE(teleop_follower_frame_handle(p.f), teleop_leader_frame_handle(p.l));
  EXPECT_STREQ(teleop_follower_state(p.f), "disconnected");
  EXPECT_STREQ(teleop_follower_active_operator(p.f), "");
  EXPECT_STREQ(teleop_follower_stats_json(p.f), "[]");

  // The last error: each failure a new pointer, successes never clear it.
  EXPECT_EQ(teleop_follower_tick(p.f, 1), 0u);
  // This pointer is compared with later ones, so it is kept rather than copied into a string.
  const char* first = teleop_follower_last_error(p.f);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first, "call connect() before tick()");
  // run() fails on the same check as tick(), with the same text, yet it gets a fresh pointer.
  EXPECT_EQ(teleop_follower_run(p.f, 50, 2), 0u);
  const char* second = teleop_follower_last_error(p.f);
  EXPECT_NE(second, first);
  EXPECT_STREQ(second, "call connect() before tick()");
  // Only the pointer is checked here: start_recording also fails before connect().
  EXPECT_EQ(teleop_follower_start_recording(p.f, "/tmp"), 0);
  const char* third = teleop_follower_last_error(p.f);
  EXPECT_NE(third, second);

  EXPECT_EQ(teleop_leader_tick(p.l, 1), 0u);
  EXPECT_STREQ(teleop_leader_last_error(p.l), "call connect() before tick()");
  EXPECT_STREQ(teleop_leader_observation_json(p.l), "null");
  EXPECT_EQ(teleop_leader_applied_seq(p.l), -1);
  EXPECT_EQ(teleop_leader_commands_sent(p.l), 0u);
  EXPECT_STREQ(teleop_leader_robot_peer(p.l), "");
  teleop_sync_quality q{};
  // A null out-pointer is refused. A real one is filled with rows of 0 and returns 1, even though
  // nothing is connected.
  EXPECT_EQ(teleop_leader_quality(p.l, nullptr), 0);
  EXPECT_EQ(teleop_leader_quality(p.l, &q), 1);
  EXPECT_EQ(q.rows, 0u);

  // An empty chunk never reaches the handle, which would name connect().
  const char* names[] = {"a", "b", "c"};
  const double values[] = {0, 0, 0};
  const teleop_joints row{names, values, 3};
  // A one-row chunk passes the row check and reaches the handle, which names connect(). A count of
  // 0, or null rows with a count of 3, are both taken as empty and stopped with the row text
  // first.
  EXPECT_EQ(teleop_leader_send_action_chunk(p.l, &row, 1, 20000, 0), 0);
  EXPECT_STREQ(teleop_leader_last_error(p.l), "call connect() before tick()");
  EXPECT_EQ(teleop_leader_send_action_chunk(p.l, &row, 0, 20000, 0), 0);
  EXPECT_STREQ(teleop_leader_last_error(p.l), "an action chunk needs at least one row");
  EXPECT_EQ(teleop_leader_send_action_chunk(p.l, nullptr, 3, 20000, 0), 0);
  EXPECT_STREQ(teleop_leader_last_error(p.l), "an action chunk needs at least one row");
}

TEST(CRecord, ConnectedPairTicksEventsAndTexts) {
  Pair p;
  // activate() connects both records and drives them until the robot is active, so writes,
  // commands and peer ids all exist by now.
  p.activate();
  EXPECT_STREQ(teleop_follower_state(p.f), "active");
  EXPECT_GT(p.arm.writes.load(), 0);
  EXPECT_GT(teleop_leader_commands_sent(p.l), 0u);
  EXPECT_GE(teleop_leader_applied_seq(p.l), 0);
  EXPECT_STRNE(teleop_leader_robot_peer(p.l), "");
  EXPECT_STRNE(teleop_leader_peer_id(p.l), "");
  // Only the first character is checked: the remote stats text is a JSON array.
  EXPECT_EQ(std::string(teleop_leader_remote_stats_json(p.l)).front(), '[');

  // Packed results agree with the list they installed; the last index is
  // readable, the next is not.
  bool saw_events = false;
  // Thirty periods of the active pair, each packed result checked against the event list it
  // installed.
  for (int i = 0; i < 30; ++i) {
    const std::uint64_t packed = p.step();
    const auto n = static_cast<std::uint32_t>(packed >> 32);
    // Bits 24 to 31 are never set by a tick.
    EXPECT_EQ(packed >> 24 & 0xFF, 0u);
    EXPECT_EQ(teleop_follower_event_kind(p.f, n), nullptr);
    if (n > 0) {
      saw_events = true;
      EXPECT_NE(teleop_follower_event_kind(p.f, n - 1), nullptr);
      // Each payload is a JSON object.
      EXPECT_EQ(teleop_follower_event_payload(p.f, n - 1)[0], '{');
    }
    EXPECT_EQ(packed & 0xFF, 1u);      // a target every period while active
    EXPECT_EQ(packed >> 8 & 0xFF, 1u);  // written
  }
  EXPECT_TRUE(saw_events);

  // A failed tick keeps the list; the next success replaces it.
  std::uint64_t packed = 0;
  while ((packed >> 32) == 0) packed = p.step();
  const auto n = static_cast<std::uint32_t>(packed >> 32);
  const char* kind = teleop_follower_event_kind(p.f, n - 1);
  // Makes the next entry call fail internally with the text "boom". The tick below is that call.
  testing::fail_next_call("boom");
  EXPECT_EQ(teleop_follower_tick(p.f, p.now_us + 1), 0u);
  // Same pointer: the failed tick left the earlier list in place rather than clearing it.
  EXPECT_EQ(teleop_follower_event_kind(p.f, n - 1), kind);
  EXPECT_STREQ(teleop_follower_state(p.f), "estopped");
  packed = p.step();
  // The next successful tick may report the containment as a payload mentioning "panic", or report
  // no events at all. Either is accepted.
  EXPECT_TRUE(any_payload_has(p.f, static_cast<std::uint32_t>(packed >> 32), "panic") || (packed >> 32) == 0);

  // run: the events of every period, readable by index.
  const std::uint64_t events = teleop_follower_run(p.f, 50, 10);
  for (std::uint32_t i = 0; i < events; ++i) EXPECT_NE(teleop_follower_event_kind(p.f, i), nullptr);
  EXPECT_EQ(teleop_follower_event_kind(p.f, static_cast<std::uint32_t>(events)), nullptr);
  // run() succeeded, yet the panic text from the failed tick is still there, because a success
  // does not clear the last error.
  EXPECT_STREQ(teleop_follower_last_error(p.f), "panic in the teleop C ABI: boom");
}

// A host callback calling back into its own record during a tick is refused
// by the handle, and the list it can still read is the previous one.
struct Back {
  // Static members, because the C callback receives only the arm's self pointer. f is set once the
  // record exists. inner starts at 99, so a 0 shows the nested tick really ran and failed.
  static inline teleop_follower* f = nullptr;
  static inline std::uint64_t inner = 99;
  static inline std::string error;
  // Called by the outer tick. It ticks the same record again, saves what that nested call returned
  // and its error text, then delegates to CArm::write so the outer tick's write still happens.
  static bool write(void* self, const teleop_joints* j) {
    inner = teleop_follower_tick(f, 1);
    error = teleop_follower_last_error(f) ? teleop_follower_last_error(f) : "";
    return CArm::write(self, j);
  }
};

TEST(CRecord, ReentrantTickFromTheArmIsRefused) {
  Pair p;
  teleop_arm_driver d = p.arm.table();
  // The write callback is replaced before make(), so the record is built with it.
  d.write_joints = Back::write;
  p.make(d);
  // Set after make() and before activate(), whose ticks are what invoke the write.
  Back::f = p.f;
  p.activate();
  EXPECT_EQ(Back::inner, 0u);
  EXPECT_EQ(Back::error,
            "re-entrant call: this thread is already inside tick(); a driver callback must not call back into the "
            "handle");
}

// The write byte says a write happened and succeeded: a holding period has
// no target, so a quiet one packs to 0; a refused write is a target without it.
TEST(CRecord, WriteOkOnlyForATargetWritten) {
  Pair p;
  // Connected but not activated: the robot is holding, so no period should carry a target.
  p.connect();
  bool quiet = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Ticks 10 ms apart until one packs to exactly 0, meaning no target, no write, no other flag and
  // no events. It gives up after 10 s of wall time.
  while (!quiet && std::chrono::steady_clock::now() < give_up) {
    const std::uint64_t packed = teleop_follower_tick(p.f, p.now_us += 10'000);
    ASSERT_EQ(packed & 0xFF, 0u) << "holding: no target";
    ASSERT_EQ(packed >> 8 & 0xFF, 0u) << "nothing written";
    quiet = packed == 0;
  }
  EXPECT_TRUE(quiet) << "no period without an observation or events";

  p.activate();
  // The arm now refuses writes. The next period still has a target (byte 0 is 1), but the write
  // byte stays 0.
  p.arm.fail_write = true;
  const std::uint64_t refused = p.step();
  EXPECT_EQ(refused & 0xFF, 1u);
  EXPECT_EQ(refused >> 8 & 0xFF, 0u);
}

// The arm's connect is called through its declared type: true connects,
// false refuses with the driver's text.
struct ConnectAnswer {
  // A static, because the connect callback receives only a void* and cannot be told the answer any
  // other way.
  static inline bool value = true;
  static bool call(void*) { return value; }
};

TEST(CRecord, ArmConnectAnswersEitherWay) {
  // Each answer gets a fresh pair, so one run's state cannot leak into the other.
  for (const bool answer : {true, false}) {
    SCOPED_TRACE(answer);
    Pair p;
    teleop_arm_driver d = p.arm.table();
    d.connect = ConnectAnswer::call;
    ConnectAnswer::value = answer;
    p.make(d);
    EXPECT_EQ(teleop_follower_connect(p.f), answer ? 1 : 0);
    if (answer) {
      EXPECT_EQ(teleop_follower_last_error(p.f), nullptr);
      // A successful connect leaves the robot holding, not active.
      EXPECT_STREQ(teleop_follower_state(p.f), "holding");
    } else {
      ASSERT_NE(teleop_follower_last_error(p.f), nullptr);
      EXPECT_NE(std::string(teleop_follower_last_error(p.f)).find("connect failed"), std::string::npos)
          << teleop_follower_last_error(p.f);
      EXPECT_STREQ(teleop_follower_state(p.f), "disconnected");
    }
  }
}

// A refusal while connecting names the callback as a C host wrote it, a
// member of its teleop_arm_driver table; the C host has no ArmCallbacks.
struct Refusing {
  // Refusals matching the two callback signatures: connect takes only self, and read_joints also
  // takes the joints to fill.
  static bool no(void*) { return false; }
  static bool no_joints(void*, teleop_joints*) { return false; }
};

TEST(CRecord, AConnectRefusalNamesTheTableMember) {
  struct Case {
    const char* name;
    void (*change)(teleop_arm_driver&);
    const char* text;
  };
  // Each expected text has the form "driver: teleop_arm_driver.<member>: <detail>". A read_joints
  // that refuses, or is NULL, also makes connect() fail, so connect depends on read_joints.
  const Case cases[] = {
      {"connect false", [](teleop_arm_driver& d) { d.connect = Refusing::no; },
       "driver: teleop_arm_driver.connect: connect failed"},
      {"read_joints false", [](teleop_arm_driver& d) { d.read_joints = Refusing::no_joints; },
       "driver: teleop_arm_driver.read_joints: read_joints failed"},
      {"read_joints NULL", [](teleop_arm_driver& d) { d.read_joints = nullptr; },
       "driver: teleop_arm_driver.read_joints: no read_joints"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    teleop_arm_driver d = p.arm.table();
    c.change(d);
    p.make(d);
    // Every case fails connect() and leaves the robot disconnected.
    EXPECT_EQ(teleop_follower_connect(p.f), 0);
    ASSERT_NE(teleop_follower_last_error(p.f), nullptr);
    EXPECT_STREQ(teleop_follower_last_error(p.f), c.text);
    EXPECT_STREQ(teleop_follower_state(p.f), "disconnected");
  }
}

// An operator whose joints are not the robot's: the robot grants and gets
// the lease straight back, and the claim's last error names the joints,
// where it used to end as a wait that ran out.
TEST(CRecord, AClaimRefusedForItsSchemaNamesTheJoints) {
  Pair p;
  // The operator's joints become x, b, c while the robot's stay a, b, c, giving one name unique to
  // each side.
  p.op.names[0] = "x";  // the operator's "a" is "x"
  p.connect();
  // The claim returns 0 at once with no error: the refusal only arrives once the robot has
  // answered.
  EXPECT_EQ(teleop_leader_claim_control(p.l, 0.0), 0);
  EXPECT_EQ(teleop_leader_last_error(p.l), nullptr);  // nothing refused yet
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string error;
  // Steps both sides and keeps claiming until the last error mentions "joints only", for up to 20
  // s of wall time.
  while (error.find("joints only") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    p.step();  // the robot answers the claim
    EXPECT_EQ(teleop_leader_claim_control(p.l, 0.0), 0);
    if (const char* e = teleop_leader_last_error(p.l)) error = e;
  }
  // The text starts with "schema mismatch: follower " and lists the unmatched joints of each side,
  // quoted.
  EXPECT_TRUE(error.starts_with("schema mismatch: follower ")) << error;
  EXPECT_NE(error.find(": joints only the robot has: \"a\"; joints only the operator has: \"x\""), std::string::npos)
      << error;
}

// With a misalignment limit, a squeeze the leader cannot judge names why as
// the last error, bare: the operator's device that could not be read, or
// the robot that left the room (not the pose it had when it went). Between
// the two, squeezing and releasing work as ever.
TEST(CRecord, ADeadmanRefusalNamesWhatIsMissing) {
  Pair p;
  // Set before connect(), so the leader is built with the misalignment limit.
  p.ls.max_misalignment = 0.05;
  p.connect();
  // Presses the deadman until done(armed, last error) holds. Between tries it either steps both
  // records or advances only the leader's clock, the second mode being for when the robot is gone.
  // Gives false after 20 s of wall time.
  const auto squeeze_until = [&](auto&& done, bool tick_robot) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      const int armed = teleop_leader_hold_deadman(p.l, true);
      const char* e = teleop_leader_last_error(p.l);
      if (done(armed, e ? std::string(e) : std::string())) return true;
      if (tick_robot) {
        p.step();
      } else {
        p.now_us += 10'000;
        (void)teleop_leader_tick(p.l, p.now_us);
      }
    }
    return false;
  };
  // The robot's state arrives: both arms at rest, aligned.
  ASSERT_TRUE(squeeze_until([](int armed, const std::string&) { return armed == 1; }, true))
      << teleop_leader_last_error(p.l);
  // Releasing returns 1, and frees the deadman for the device-failure check below.
  ASSERT_EQ(teleop_leader_hold_deadman(p.l, false), 1);

  // The operator's source now fails its reads. Arming is refused at once, with the device text.
  p.op.fail_read = true;
  EXPECT_EQ(teleop_leader_hold_deadman(p.l, true), 0);
  EXPECT_STREQ(teleop_leader_last_error(p.l),
               "cannot arm: the operator's device could not be read, so the pose difference is unknown");
  p.op.fail_read = false;
  // Once reads work again, arming succeeds.
  EXPECT_EQ(teleop_leader_hold_deadman(p.l, true), 1) << teleop_leader_last_error(p.l);
  ASSERT_EQ(teleop_leader_hold_deadman(p.l, false), 1);

  {
    // The pose is written under op.mu. A difference of 1.0 is far over the 0.05 limit, so arming
    // would be refused on the pose if the robot's last pose were still used.
    std::lock_guard g(p.op.mu);
    p.op.pose[0] = 1.0;  // apart: the gone robot's last pose must not be measured against
  }
  // Freeing the follower takes the robot out of the meeting. p.f is cleared so the freed record is
  // not used again.
  teleop_follower_free(p.f);  // the robot leaves the room
  p.f = nullptr;
  const std::string left = "cannot arm: the robot has left the room, so the pose difference is unknown";
  // Only the leader ticks now. It waits for a refusal with exactly the "left the room" text, not a
  // pose refusal.
  EXPECT_TRUE(squeeze_until([&](int armed, const std::string& e) { return armed == 0 && e == left; }, false))
      << teleop_leader_last_error(p.l);
  EXPECT_EQ(teleop_leader_hold_deadman(p.l, false), 1);  // releasing never fails
}

// Resuming after a starvation trip that asks for an explicit re-arm, with
// either failsafe: only teleop_follower_arm brings the arm back.
TEST(CRecord, ArmResumesAfterAStarvationTrip) {
  // Runs once per failsafe value: 1 ends in torque_off, 0 in holding.
  for (std::int32_t failsafe : {0, 1}) {
    SCOPED_TRACE(failsafe);
    Pair p;
    p.fs.resume_requires_reclaim = true;
    p.fs.on_starvation = failsafe;
    p.activate();
    ASSERT_STREQ(teleop_follower_state(p.f), "active");
    // Only the follower ticks, 80 periods of 10 ms. That is 800 ms with no command from the
    // operator, enough to trip starvation.
    for (int i = 0; i < 80; ++i) {  // the operator falls silent
      p.now_us += 10'000;
      (void)teleop_follower_tick(p.f, p.now_us);
    }
    EXPECT_STREQ(teleop_follower_state(p.f), failsafe == 1 ? "torque_off" : "holding");
    if (failsafe == 1) {
      EXPECT_FALSE(p.arm.torque.load());
    }
    // Twenty steps bring commands back, but with resume_requires_reclaim the robot stays out of
    // active.
    for (int i = 0; i < 20; ++i) p.step();  // commands again, yet no resume
    EXPECT_STRNE(teleop_follower_state(p.f), "active");
    // After teleop_follower_arm returns 1, the same steps reach active again, with torque on.
    EXPECT_EQ(teleop_follower_arm(p.f), 1);
    for (int i = 0; i < 20; ++i) p.step();
    EXPECT_STREQ(teleop_follower_state(p.f), "active");
    EXPECT_TRUE(p.arm.torque.load());
  }
}

// The newest chunk row the robot applied in its latest tick, or -1.
int applied_chunk_row(const teleop_follower* f, std::uint32_t n) {
  // Parses each payload with exceptions off, so a text that is not JSON becomes a discarded value
  // and fails is_object(). A later event's chunk_row replaces an earlier one, so the last in list
  // order wins.
  int row = -1;
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto j = nlohmann::json::parse(teleop_follower_event_payload(f, i), nullptr, false);
    if (j.is_object() && j.contains("chunk_row") && j["chunk_row"].is_number()) row = j["chunk_row"].get<int>();
  }
  return row;
}

// Row spacing: 0 and 1 both mean one microsecond, so ten milliseconds after
// the chunk starts its last row is due; at 20 ms the first row still is.
TEST(CRecord, ActionChunkRowSpacing) {
  const struct {
    std::uint32_t dt_us;
    int row;
  } cases[] = {{0, 4}, {1, 4}, {20000, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dt_us);
    Pair p;
    p.activate();
    const char* names[] = {"a", "b", "c"};
    double values[5][3];
    teleop_joints rows[5];
    for (int i = 0; i < 5; ++i) {
      // Row i sets all three joints to 0.01 * i, so each row differs from the others.
      values[i][0] = values[i][1] = values[i][2] = 0.01 * i;
      rows[i] = {names, values[i], 3};
    }
    ASSERT_EQ(teleop_leader_send_action_chunk(p.l, rows, 5, c.dt_us, 0), 1) << teleop_leader_last_error(p.l);
    // The first tick starts the chunk at row 0; the second finds the rows
    // due 10 ms after it.
    p.now_us += 10'000;
    std::uint64_t packed = teleop_follower_tick(p.f, p.now_us);
    EXPECT_EQ(applied_chunk_row(p.f, static_cast<std::uint32_t>(packed >> 32)), 0);
    p.now_us += 10'000;
    packed = teleop_follower_tick(p.f, p.now_us);
    EXPECT_EQ(applied_chunk_row(p.f, static_cast<std::uint32_t>(packed >> 32)), c.row);
  }
}

struct Echo {
  static inline std::string payload;
  static inline std::string method;
  // A static buffer, because the text handed out through *out is read after call() returns. A
  // local array would no longer exist by then.
  static inline char answer[64];
  // Records the method and payload it was given, and answers {"n":<the int at user>}, which for 7
  // is {"n":7}.
  static bool call(void* user, const char* m, const char* p, char** out) {
    method = m;
    payload = p;
    std::snprintf(answer, sizeof answer, "{\"n\":%d}", *static_cast<int*>(user));
    *out = answer;
    return true;
  }
};

// An RPC is served from the tick of the robot's own thread; a NULL payload
// goes as JSON null, and a NULL handler leaves the earlier one in place.
TEST(CRecord, RpcServedFromTheRobotsTick) {
  Pair p;
  p.activate();  // an RPC needs the lease
  int seven = 7;
  // The handler is registered with a pointer to `seven`, which stays alive for the whole test.
  teleop_follower_register_rpc(p.f, "status", &seven, Echo::call);
  teleop_follower_register_rpc(p.f, "status", nullptr, nullptr);
  // A few steps between registration and the first RPC.
  for (int i = 0; i < 3; ++i) p.step();
  std::atomic<bool> stop{false};
  // A robot thread ticks about every millisecond, its clock advancing 1000 µs a tick. That lets
  // the blocking perform_rpc calls below be served while the main thread waits.
  std::thread robot([&] {
    std::uint64_t now = p.now_us;
    while (!stop.load()) {
      now += 1000;
      (void)teleop_follower_tick(p.f, now);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // The robot's peer id names the target of both RPCs.
  const std::string peer = teleop_leader_robot_peer(p.l);
  const char* answer = teleop_leader_perform_rpc(p.l, peer.c_str(), "status", nullptr, 5.0);
  // Copied now, because the second RPC below overwrites the last error.
  const std::string error = teleop_leader_last_error(p.l) ? teleop_leader_last_error(p.l) : "";
  // A method with no handler gives nullptr and sets a last error.
  const char* missing = teleop_leader_perform_rpc(p.l, peer.c_str(), "nothing", "{}", 5.0);
  // The thread is stopped and joined before any ASSERT can leave the test with it still ticking p.
  stop = true;
  robot.join();
  ASSERT_NE(answer, nullptr) << error << " peer=" << peer;
  EXPECT_STREQ(answer, R"({"n":7})");
  EXPECT_EQ(Echo::method, "status");
  EXPECT_EQ(Echo::payload, "null");
  EXPECT_EQ(missing, nullptr);
  EXPECT_NE(teleop_leader_last_error(p.l), nullptr);
}

// ---- containment

struct Entry {
  const char* name;
  std::function<bool(Pair&)> call;  // true when the result is the failure value
};

// For each follower entry point: a fresh connected pair, one step, then an injected failure in
// that call. The call must return its failure value, set the panic text, log exactly an Error line
// and a Debug line, and leave the robot estopped.
TEST(CContainment, FollowerEntryPointsStopTheirOwnArm) {
  // The void entry points use the comma operator to return true, so only their effects are
  // checked.
  const Entry entries[] = {
      {"active_operator", [](Pair& p) { return teleop_follower_active_operator(p.f) == nullptr; }},
      {"clear_estop", [](Pair& p) { return teleop_follower_clear_estop(p.f), true; }},
      {"connect", [](Pair& p) { return teleop_follower_connect(p.f) == 0; }},
      {"estop", [](Pair& p) { return teleop_follower_estop(p.f, "x"), true; }},
      {"register_rpc",
       [](Pair& p) {
         return teleop_follower_register_rpc(p.f, "m", nullptr,
                                             [](void*, const char*, const char*, char**) { return false; }),
                true;
       }},
      {"run", [](Pair& p) { return teleop_follower_run(p.f, 50, 1) == 0; }},
      {"set_active_operator", [](Pair& p) { return teleop_follower_set_active_operator(p.f, "x"), true; }},
      {"start_recording", [](Pair& p) { return teleop_follower_start_recording(p.f, "/tmp") == 0; }},
      {"state", [](Pair& p) { return teleop_follower_state(p.f) == nullptr; }},
      {"stats_json", [](Pair& p) { return teleop_follower_stats_json(p.f) == nullptr; }},
      {"stop_recording", [](Pair& p) { return teleop_follower_stop_recording(p.f), true; }},
      {"tick", [](Pair& p) { return teleop_follower_tick(p.f, p.now_us) == 0; }},
      {"arm", [](Pair& p) { return teleop_follower_arm(p.f) == 0; }},
  };
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.name);
    Pair p;
    p.make();
    // Connected and stepped once, so the failure hits a record with a session to stop.
    ASSERT_EQ(teleop_follower_connect(p.f), 1);
    p.step();
    LogCapture logs;
    testing::fail_next_call("boom " + std::string(e.name));
    EXPECT_TRUE(e.call(p));
    // The injected text carries the entry's name, so each case checks the text of its own call.
    EXPECT_EQ(std::string(teleop_follower_last_error(p.f)), "panic in the teleop C ABI: boom " + std::string(e.name));
    const auto lines = logs.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, util::log::Level::Error);
    EXPECT_NE(lines[0].text.find("something went wrong inside the teleop library (boom " + std::string(e.name) +
                                 "); the session has been stopped"),
              std::string::npos)
        << lines[0].text;
    EXPECT_EQ(lines[1].level, util::log::Level::Debug);
    EXPECT_NE(lines[1].text.find("panic in the teleop C ABI: boom"), std::string::npos);
    // The record still answers after the containment: state() works and reports the latched
    // e-stop.
    EXPECT_STREQ(teleop_follower_state(p.f), "estopped");
  }
}

TEST(CContainment, LeaderEntryPointsStopTheFarArm) {
  const char* names[] = {"a", "b", "c"};
  // Static, so the captureless lambdas below can refer to row without capturing it.
  static const double values[] = {0, 0, 0};
  static const teleop_joints row{names, values, 3};
  // For applied_seq and commands_sent, the failure values -1 and 0 are also ordinary results, so
  // for those two the log lines and the far e-stop are what show the containment.
  const std::vector<std::pair<const char*, std::function<bool(Pair&)>>> entries = {
      {"active_operator", [](Pair& p) { return teleop_leader_active_operator(p.l) == nullptr; }},
      {"applied_seq", [](Pair& p) { return teleop_leader_applied_seq(p.l) == -1; }},
      {"claim_control", [](Pair& p) { return teleop_leader_claim_control(p.l, 0.0) == 0; }},
      {"commands_sent", [](Pair& p) { return teleop_leader_commands_sent(p.l) == 0; }},
      {"connect", [](Pair& p) { return teleop_leader_connect(p.l) == 0; }},
      {"estop", [](Pair& p) { return teleop_leader_estop(p.l), true; }},
      {"hold_deadman", [](Pair& p) { return teleop_leader_hold_deadman(p.l, true) == 0; }},
      {"observation_json", [](Pair& p) { return teleop_leader_observation_json(p.l) == nullptr; }},
      {"peer_id", [](Pair& p) { return teleop_leader_peer_id(p.l) == nullptr; }},
      {"perform_rpc", [](Pair& p) { return teleop_leader_perform_rpc(p.l, "", "m", nullptr, 0.1) == nullptr; }},
      {"quality",
       [](Pair& p) {
         teleop_sync_quality q{};
         return teleop_leader_quality(p.l, &q) == 0;
       }},
      {"remote_stats_json", [](Pair& p) { return teleop_leader_remote_stats_json(p.l) == nullptr; }},
      {"robot_peer", [](Pair& p) { return teleop_leader_robot_peer(p.l) == nullptr; }},
      {"send_action_chunk", [](Pair& p) { return teleop_leader_send_action_chunk(p.l, &row, 1, 20000, 0) == 0; }},
      {"set_active_operator", [](Pair& p) { return teleop_leader_set_active_operator(p.l, "x"), true; }},
      {"tick", [](Pair& p) { return teleop_leader_tick(p.l, p.now_us) == 0; }},
  };
  for (const auto& [name, call] : entries) {
    SCOPED_TRACE(name);
    Pair p;
    // Connected and stepped, with the robot checked as not yet estopped, so any e-stop seen
    // afterwards comes from the failure.
    p.connect();
    for (int i = 0; i < 3; ++i) p.step();
    ASSERT_STRNE(teleop_follower_state(p.f), "estopped");
    LogCapture logs;
    testing::fail_next_call(std::string("boom"));
    EXPECT_TRUE(call(p));
    EXPECT_STREQ(teleop_leader_last_error(p.l), "panic in the teleop C ABI: boom");
    const auto lines = logs.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, util::log::Level::Error);
    EXPECT_NE(lines[0].text.find("(boom); the session has been stopped"), std::string::npos);
    EXPECT_EQ(lines[1].level, util::log::Level::Debug);
    // Three more steps carry the leader's e-stop to the robot.
    for (int i = 0; i < 3; ++i) p.step();
    EXPECT_STREQ(teleop_follower_state(p.f), "estopped");
  }
}

// A broken "leader core" is an internal failure, contained as any other: the
// record keeps the text, and the e-stop reaches the robot.
TEST(CContainment, ABrokenLeaderCoreStopsTheFarArm) {
  const char* names[] = {"a", "b", "c"};
  static const double values[] = {0, 0, 0};
  static const teleop_joints row{names, values, 3};
  const std::vector<std::pair<const char*, std::function<bool(Pair&)>>> entries = {
      {"send_action_chunk", [](Pair& p) { return teleop_leader_send_action_chunk(p.l, &row, 1, 20000, 0) == 0; }},
      {"hold_deadman", [](Pair& p) { return teleop_leader_hold_deadman(p.l, true) == 0; }},
      {"perform_rpc", [](Pair& p) { return teleop_leader_perform_rpc(p.l, "", "m", "{}", 0.0) == nullptr; }},
      {"tick", [](Pair& p) { return teleop_leader_tick(p.l, p.now_us += 10'000) == 0; }},
      {"claim_control", [](Pair& p) { return teleop_leader_claim_control(p.l, 0.0) == 0; }},
      {"observation_json", [](Pair& p) { return teleop_leader_observation_json(p.l) == nullptr; }},
  };
  for (const auto& [name, call] : entries) {
    SCOPED_TRACE(name);
    Pair p;
    p.make();
    // The same record over a handle that hands its session to the test.
    std::shared_ptr<leader::LeaderShared> shared;
    const teleop_session_config lc{p.meeting.c_str(), nullptr, "operator", nullptr, "op-1", true};
    // Built from the same config, settings and source the record would use, but passing the
    // session out. It is swapped in before activate(), so every later call goes through it.
    p.l->handle = std::make_shared<binding::LeaderHandle>(
        session_config_from_c(lc), leader_settings_from_c(p.ls), std::make_shared<COperatorSource>(p.op.source()),
        [&](const std::shared_ptr<leader::LeaderShared>& s) { shared = s; });
    p.activate();
    ASSERT_STREQ(teleop_follower_state(p.f), "active");
    ASSERT_NE(shared, nullptr);
    // Every listed call now fails on the poisoned core, with the "leader core poisoned" text.
    shared->core().poison();
    LogCapture logs;
    EXPECT_TRUE(call(p));
    EXPECT_STREQ(teleop_leader_last_error(p.l), "panic in the teleop C ABI: leader core poisoned");
    const auto lines = logs.take();
    // At least one line, led by the Error line. Unlike the injected failures above, the count is
    // not fixed.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].level, util::log::Level::Error);
    EXPECT_NE(lines[0].text.find("(leader core poisoned); the session has been stopped"), std::string::npos)
        << lines[0].text;
    // Ticks the robot until the e-stop arrives, for up to 10 s of wall time.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (p.state() != "estopped" && std::chrono::steady_clock::now() < give_up) {
      p.now_us += 10'000;
      (void)teleop_follower_tick(p.f, p.now_us);
    }
    EXPECT_EQ(p.state(), "estopped");
  }
}

// Entry points with no session record to stop: each failure is logged once at Error with no word
// of stopping, and the follower record is left untouched.
TEST(CContainment, OtherEntryPointsOnlyLog) {
  Pair p;
  p.connect();
  const std::uint64_t id = teleop_follower_frame_handle(p.f);
  const std::uint8_t px[4] = {1, 2, 3, 4};
  teleop_frame frame{};
  // A guard the failed release below must leave in place. The real release after the loop nulls
  // it.
  frame.guard = new image::SharedBytes(std::make_shared<const std::vector<std::uint8_t>>(4, 0));
  const std::vector<std::pair<const char*, std::function<bool()>>> entries = {
      {"push_frame", [&] { return teleop_follower_push_frame(id, "front", px, 4, 2, 2, 0, 0) == 0; }},
      {"frame_acquire", [&] {
         teleop_frame out{};
         return teleop_frame_acquire(id, "front", &out) == 0;
       }},
      {"frame_release", [&] { return teleop_frame_release(&frame), frame.guard != nullptr; }},
      {"reset_loopback", [&] { return teleop_reset_loopback("nothing"), true; }},
      {"create_room", [] { return teleop_api_create_room("t", "http://127.0.0.1:1", 1) == nullptr; }},
      {"start_cloud_recording", [] { return teleop_api_start_cloud_recording("", "", "", "", 1) == nullptr; }},
      {"end_cloud_recording", [] { return teleop_api_end_cloud_recording("", "", "", 1) == nullptr; }},
      {"start_conversion", [] { return teleop_api_start_conversion("", "", "", "", 1) == nullptr; }},
      {"list_conversions", [] { return teleop_api_list_conversions("", "", "", 1) == nullptr; }},
      {"last_error", [] { return teleop_api_last_error() == nullptr; }},
      {"follower_new", [&] {
         const teleop_session_config c{"x", nullptr, nullptr, nullptr, nullptr, true};
         // Empty driver and source tables: these constructors fail whatever the injection does,
         // and the test checks only for nullptr.
         const teleop_arm_driver d{};
         return teleop_follower_new(&c, &p.fs, &d) == nullptr;
       }},
      {"leader_new", [&] {
         const teleop_session_config c{"x", nullptr, nullptr, nullptr, nullptr, true};
         const teleop_operator_source s{};
         return teleop_leader_new(&c, &p.ls, &s) == nullptr;
       }},
  };
  for (const auto& [name, call] : entries) {
    SCOPED_TRACE(name);
    LogCapture logs;
    testing::fail_next_call(std::string("boom"));
    EXPECT_TRUE(call());
    const auto lines = logs.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, util::log::Level::Error);
    EXPECT_NE(lines[0].text.find("something went wrong inside the teleop library (boom)"), std::string::npos);
    EXPECT_EQ(lines[0].text.find("stopped"), std::string::npos);
  }
  // Without a failure injected, the release nulls the guard.
  teleop_frame_release(&frame);
  EXPECT_EQ(frame.guard, nullptr);
  // None of the failures above set the follower's last error or e-stopped its robot.
  EXPECT_EQ(teleop_follower_last_error(p.f), nullptr);
  EXPECT_STRNE(teleop_follower_state(p.f), "estopped");

  // A failure without a text; the frees log and still destroy the records.
  for (int which = 0; which < 2; ++which) {
    LogCapture logs;
    // A failure with no text. The log then shows "(<non-string payload>)" in place of a message.
    testing::fail_next_call(std::nullopt);
    if (which == 0) {
      // Frees still destroy the record even when they fail. std::exchange nulls p.f so the freed
      // pointer is not used again.
      teleop_follower_free(std::exchange(p.f, nullptr));
    } else {
      teleop_leader_free(std::exchange(p.l, nullptr));
    }
    const auto lines = logs.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find("(<non-string payload>)"), std::string::npos);
  }
}

// The containment's own e-stop fails: the record says so and refuses every
// further call, keeping the containment's text.
TEST(CContainment, AnEStopThatCannotBeLatchedRetiresTheRecord) {
  Pair p;
  // Active first, so breaking the core lock leaves the containment's e-stop with a live core it
  // cannot lock.
  p.activate();
  util::TestSeam<binding::FollowerHandle>::break_core_lock(*p.f->handle);
  LogCapture logs;
  testing::fail_next_call(std::string("boom"));
  // Fails on "boom", and the containment's e-stop then fails on the broken core. That gives three
  // log lines, the third at Error saying the record is retired.
  EXPECT_EQ(teleop_follower_tick(p.f, p.now_us + 10'000), 0u);
  const char* error = teleop_follower_last_error(p.f);
  EXPECT_STREQ(error, "panic in the teleop C ABI: boom");
  const auto lines = logs.take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[2].text.find("the e-stop after an internal failure could not be latched (follower core poisoned); "
                               "this record refuses further calls"),
            std::string::npos)
      << lines[2].text;
  EXPECT_EQ(lines[2].level, util::log::Level::Error);

  // The write count is taken here. Every later call must return its failure value without reaching
  // the arm.
  const int writes = p.arm.writes.load();
  EXPECT_EQ(teleop_follower_tick(p.f, p.now_us + 20'000), 0u);
  EXPECT_EQ(teleop_follower_run(p.f, 100, 2), 0u);
  EXPECT_EQ(teleop_follower_connect(p.f), 0);
  EXPECT_EQ(teleop_follower_arm(p.f), 0);
  EXPECT_EQ(teleop_follower_state(p.f), nullptr);
  EXPECT_EQ(teleop_follower_stats_json(p.f), nullptr);
  teleop_follower_clear_estop(p.f);
  EXPECT_EQ(p.arm.writes.load(), writes);
  // The same pointer as before: the retired record keeps the containment's text and sets no new
  // one.
  EXPECT_EQ(teleop_follower_last_error(p.f), error);
  // The frame handle is still readable after retirement.
  EXPECT_NE(teleop_follower_frame_handle(p.f), 0u);
  // Refused calls on a retired record log nothing.
  EXPECT_TRUE(logs.take().empty());
}

// ---- frames

std::vector<std::uint8_t> i420(std::uint32_t w, std::uint32_t h, std::uint8_t fill) {
  // A buffer of w * h * 3 / 2 bytes. 64x48 gives 3072 * 3 / 2 = 4608, and 32x16 gives 768.
  return std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3 / 2, fill);
}

// Ticks until the camera's slot holds a frame newer than `after`.
bool acquire_newer(Pair& p, const char* label, std::uint32_t after, teleop_frame& out) {
  // Up to 50 ticks of 10 ms. A borrowed frame no newer than `after` is released at once. With
  // `after` of 0 any frame is taken. On true, out holds a borrow the caller must release.
  for (int i = 0; i < 50; ++i) {
    p.now_us += 10'000;
    (void)teleop_follower_tick(p.f, p.now_us);
    teleop_frame f{};
    if (teleop_frame_acquire(teleop_follower_frame_handle(p.f), label, &f) == 1) {
      if (f.frame_id > after || after == 0) {
        out = f;
        return true;
      }
      teleop_frame_release(&f);
    }
  }
  return false;
}

TEST(CFrames, PushAcquireAndRelease) {
  Pair p;
  const teleop_camera cam{"front", 64, 48, 30, true, nullptr, nullptr};
  p.fs.cameras = &cam;
  p.fs.camera_count = 1;
  p.make();
  const std::uint64_t id = teleop_follower_frame_handle(p.f);
  const auto px = i420(64, 48, 7);
  // Refused before connect(): an unknown frame handle, a null label, null data, zero length, and a
  // label with a 0xFF byte. A well-formed label that no camera declares, "nobody", is accepted
  // with 1.
  EXPECT_EQ(teleop_follower_push_frame(id + 1000, "front", px.data(), px.size(), 64, 48, 1, 0), 0);
  EXPECT_EQ(teleop_follower_push_frame(id, nullptr, px.data(), px.size(), 64, 48, 1, 0), 0);
  EXPECT_EQ(teleop_follower_push_frame(id, "front", nullptr, px.size(), 64, 48, 1, 0), 0);
  EXPECT_EQ(teleop_follower_push_frame(id, "front", px.data(), 0, 64, 48, 1, 0), 0);
  EXPECT_EQ(teleop_follower_push_frame(id, "fr\xFFont", px.data(), px.size(), 64, 48, 1, 0), 0);
  EXPECT_EQ(teleop_follower_push_frame(id, "nobody", px.data(), px.size(), 64, 48, 1, 0), 1);
  // Connected after the refused pushes, which gave the "front" slot no frame.
  ASSERT_EQ(teleop_follower_connect(p.f), 1);

  // A refused acquire leaves out untouched: frame_id 77 survives.
  teleop_frame untouched{};
  untouched.frame_id = 77;
  EXPECT_EQ(teleop_frame_acquire(id, "front", &untouched), 0);
  EXPECT_EQ(untouched.frame_id, 77u);
  EXPECT_EQ(teleop_frame_acquire(id, "fr\xFFont", &untouched), 0);
  EXPECT_EQ(teleop_frame_acquire(id, "front", nullptr), 0);
  EXPECT_EQ(teleop_frame_acquire(id + 1000, "front", &untouched), 0);

  ASSERT_EQ(teleop_follower_push_frame(id, "front", px.data(), px.size(), 64, 48, 1, 0), 1);
  teleop_frame held{};
  ASSERT_TRUE(acquire_newer(p, "front", 0, held));
  // Pushed format 1 comes back as format 1, with a stride equal to the 64-pixel width.
  EXPECT_EQ(held.format, 1u);
  EXPECT_EQ(held.stride, 64u);
  EXPECT_EQ(held.width, 64u);
  EXPECT_EQ(held.height, 48u);
  EXPECT_EQ(held.len, px.size());
  ASSERT_NE(held.guard, nullptr);
  const std::vector<std::uint8_t> seen(held.data, held.data + held.len);
  EXPECT_EQ(seen, px);

  // Ten newer frames replace it in the slot, and the record is freed: the
  // borrowed bytes stay as they were.
  std::uint32_t newest = held.frame_id;
  // Each of the ten frames is filled with 100 + k, and is acquired only once its frame_id passes
  // the previous one, so the first byte shows which push it came from.
  for (std::uint8_t k = 1; k <= 10; ++k) {
    const auto next = i420(64, 48, static_cast<std::uint8_t>(100 + k));
    ASSERT_EQ(teleop_follower_push_frame(id, "front", next.data(), next.size(), 64, 48, 1, 0), 1);
    teleop_frame f{};
    ASSERT_TRUE(acquire_newer(p, "front", newest, f));
    EXPECT_EQ(f.data[0], 100 + k);
    newest = f.frame_id;
    teleop_frame_release(&f);
  }
  // Format 7 is JPEG: the bytes are kept as they are, with no stride.
  const std::uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0xD9};
  ASSERT_EQ(teleop_follower_push_frame(id, "front", jpeg, sizeof jpeg, 64, 48, 7, 0), 1);
  teleop_frame j{};
  ASSERT_TRUE(acquire_newer(p, "front", newest, j));
  EXPECT_EQ(j.format, 0u);
  EXPECT_EQ(j.stride, 0u);
  EXPECT_EQ(j.len, sizeof jpeg);
  teleop_frame_release(&j);

  // After the free, the handle id finds nothing, yet `held`, borrowed earlier, still shows the
  // first frame's bytes.
  teleop_follower_free(std::exchange(p.f, nullptr));
  EXPECT_EQ(teleop_frame_acquire(id, "front", &untouched), 0);
  EXPECT_EQ(std::vector<std::uint8_t>(held.data, held.data + held.len), px);
  teleop_frame_release(&held);
  EXPECT_EQ(held.guard, nullptr);
  // Release is idempotent. A zeroed frame and a null pointer are accepted too.
  teleop_frame_release(&held);  // a second release does nothing
  teleop_frame zeroed{};
  teleop_frame_release(&zeroed);
  teleop_frame_release(nullptr);
}

// Four threads push and borrow while the owner ticks.
TEST(CFrames, PushersAndReadersBesideTheTicker) {
  Pair p;
  const teleop_camera cams[2] = {{"front", 32, 16, 30, true, nullptr, nullptr},
                                 {"side", 32, 16, 30, true, nullptr, nullptr}};
  p.fs.cameras = cams;
  p.fs.camera_count = 2;
  p.make();
  ASSERT_EQ(teleop_follower_connect(p.f), 1);
  const std::uint64_t id = teleop_follower_frame_handle(p.f);
  std::atomic<bool> stop{false};
  std::atomic<int> borrowed{0};
  std::vector<std::thread> threads;
  // Threads 0 and 1 push "front" and "side". Threads 2 and 3 borrow from the same two labels.
  // Every frame is 32x16, so a reader can check the length against its own 768-byte buffer.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const char* label = t % 2 ? "side" : "front";
      std::vector<std::uint8_t> px = i420(32, 16, static_cast<std::uint8_t>(t));
      while (!stop.load()) {
        if (t < 2) {
          EXPECT_EQ(teleop_follower_push_frame(id, label, px.data(), px.size(), 32, 16, 1, 0), 1);
        } else {
          teleop_frame f{};
          if (teleop_frame_acquire(id, label, &f) == 1) {
            EXPECT_EQ(f.len, px.size());
            // Reads the last byte through volatile, so the end of the borrowed buffer is really
            // touched.
            volatile std::uint8_t sink = f.data[f.len - 1];
            (void)sink;
            teleop_frame_release(&f);
            ++borrowed;
          }
        }
        std::this_thread::yield();
      }
    });
  }
  // At least 200 periods, and on until the readers have borrowed a few.
  for (int i = 0; (i < 200 || borrowed.load() < 10) && i < 20'000; ++i) {
    p.now_us += 10'000;
    (void)teleop_follower_tick(p.f, p.now_us);
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_GT(borrowed.load(), 0);
}

// ---- REST helpers

TEST(CRest, ResultAndLastErrorPerThread) {
  using teleop::testing::RestServer;
  using teleop::testing::Step;
  // The server answers in order: room r1, then two 401s, then room r2. Each call below consumes
  // the next answer.
  RestServer server({Step::json(200, R"({"roomId":"r1"})"), Step::json(401, R"({"message":"unauthorized"})"),
                     Step::json(401, R"({"message":"unauthorized"})"), Step::json(200, R"({"roomId":"r2"})")});
  const std::string base = server.base();
  const std::string token(teleop::testing::kToken);
  const char* ok = teleop_api_create_room(token.c_str(), base.c_str(), 5);
  ASSERT_NE(ok, nullptr);
  EXPECT_STREQ(ok, "r1");
  // A success leaves this thread's REST last error null.
  EXPECT_EQ(teleop_api_last_error(), nullptr);
  EXPECT_EQ(teleop_api_create_room(token.c_str(), base.c_str(), 5), nullptr);
  const char* error = teleop_api_last_error();
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error, "create room failed: HTTP 401 unauthorized -- the API token is invalid or expired");
  // The pointer from the first success still reads "r1" after the failure that followed it.
  EXPECT_STREQ(ok, "r1");  // the earlier result is still readable

  // Another thread has slots of its own.
  std::thread([&] {
    EXPECT_EQ(teleop_api_last_error(), nullptr);
    EXPECT_EQ(teleop_api_create_room(token.c_str(), base.c_str(), 5), nullptr);
    EXPECT_NE(teleop_api_last_error(), nullptr);
  }).join();
  // The other thread's failure did not change this thread's text.
  EXPECT_STREQ(teleop_api_last_error(), error);
  EXPECT_STREQ(teleop_api_create_room(token.c_str(), base.c_str(), 5), "r2");
  // Unlike a record's last error, the REST one is cleared by the next success.
  EXPECT_EQ(teleop_api_last_error(), nullptr);
  // A dataset that is not JSON fails before any request.
  EXPECT_EQ(teleop_api_start_conversion(token.c_str(), base.c_str(), "c1", "{", 5), nullptr);
  EXPECT_TRUE(std::string_view(teleop_api_last_error()).starts_with("config: dataset is not JSON: "));
  server.stop();
}

TEST(CRest, TwoThreadsCallingAtOnce) {
  using teleop::testing::RestServer;
  using teleop::testing::Step;
  std::vector<Step> script;
  // Eight answers for two threads making four calls each.
  for (int i = 0; i < 8; ++i) script.push_back(Step::json(200, R"({"roomId":"r"})"));
  RestServer server(std::move(script));
  const std::string base = server.base();
  const std::string token(teleop::testing::kToken);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        // Each thread reads its own result and error slots, even while the other thread calls at
        // the same time.
        const char* r = teleop_api_create_room(token.c_str(), base.c_str(), 5);
        EXPECT_STREQ(r, "r");
        EXPECT_EQ(teleop_api_last_error(), nullptr);
      }
    });
  }
  for (auto& t : threads) t.join();
  server.stop();
}

}  // namespace
}  // namespace teleop::ffi::cabi
