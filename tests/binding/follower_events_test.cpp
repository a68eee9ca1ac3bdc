// The robot side's event vocabulary: exact payload texts per kind, and the
// hand-written text form against the value form on every kind.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "binding/events.hpp"
#include "util/json_write.hpp"

namespace teleop::binding {

using control::Applied;
using control::FollowerEvent;
using protocol::LimitRule;
using protocol::RpcOutcome;
using protocol::SafeState;
using protocol::SafeStateReason;
namespace {

using follower::RuntimeEvent;

// A quiet NaN, used to check that a non-finite `requested` value is written as null, both in a
// limit and in the record's `requested` map.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Wraps a core follower event in the runtime event, so the table can mix core kinds with the
// runtime-only ones (Episode, EpisodeRefused, CloudRecording, JointReadFault).
RuntimeEvent core(FollowerEvent e) { return RuntimeEvent{std::move(e)}; }

// Builds one shared Applied record in two forms. The bare form leaves every optional id, the chunk
// row and the limits unset, so the payload writes them as null or as an empty list; the full form
// sets them all.
std::shared_ptr<const Applied> applied_record(bool with_everything) {
  Applied a;
  // With no sequence, the bare record carries the largest uint32, and its expected payload shows
  // `"applied_seq":-1`.
  a.applied_seq = with_everything ? 7U : std::numeric_limits<std::uint32_t>::max();
  a.applied_mono = 1.25;
  // A thirteen-digit value with a fraction, checking that the writer keeps the .5: the payload
  // expects 1700000000000.5.
  a.applied_ts = 1.7e12 + 0.5;
  // The payload writes `target` under the key "action" and `requested` under "target". -0.0 keeps
  // its sign, and NaN becomes null.
  a.target = {{"a", 0.1}, {"b", -0.0}};
  a.requested = {{"a", kNaN}, {"b", 2.0}};
  a.staleness_ms = 3.0;
  a.write_ok = with_everything;
  if (with_everything) {
    a.command_id = 42;
    a.observation_id = 9;
    a.observation_id_local = 10;
    a.echo_resolved = true;
    a.obs_to_applied_ms = 12.5;
    a.from_chunk = true;
    a.chunk_row = 3;
    // Limits come out as a list in record order, each entry with sorted keys and its rule in
    // lowercase.
    a.limits = {{"a", 0.5, 0.1, LimitRule::Slew}, {"b", 9.0, 2.0, LimitRule::Position}};
  }
  return std::make_shared<const Applied>(a);
}

// One table row: a name for the trace, the input event, the kind expected, and the exact payload
// text, whose object keys are in alphabetical order.
struct EventCase {
  const char* name;
  RuntimeEvent event;
  const char* kind;
  const char* payload;
};

// Some absent optionals are written as null and others are left out. `episode_refused` without a
// reason has no "why" key, and `rpc_request` writes no params. The observed id at the uint64
// maximum prints all twenty digits. In the joint read fault, the lone 0xFF byte is not valid UTF-8
// and comes out as the three-byte replacement character.
std::vector<EventCase> cases() {
  using FE = FollowerEvent;
  return {
      {"ready", core(FE::Ready{}), "ready", "{}"},
      {"safe state without reason", core(FE::SafeState{SafeState::Active, std::nullopt, std::nullopt}), "safe_state",
       R"({"reason":null,"source":null,"state":"active"})"},
      {"safe state stalled", core(FE::SafeState{SafeState::Holding, SafeStateReason::Stalled, std::nullopt}),
       "safe_state", R"({"reason":"stalled","source":null,"state":"holding"})"},
      {"safe state e-stop", core(FE::SafeState{SafeState::Estopped, SafeStateReason::Estop, std::string("pedal")}),
       "safe_state", R"({"reason":"estop","source":"pedal","state":"estopped"})"},
      {"limited position", core(FE::Limited{{"j1", 2.5, 1.0, LimitRule::Position}}), "limited",
       R"({"applied":1.0,"joint":"j1","requested":2.5,"rule":"position"})"},
      {"limited slew", core(FE::Limited{{"j1", kNaN, 1.0, LimitRule::Slew}}), "limited",
       R"({"applied":1.0,"joint":"j1","requested":null,"rule":"slew"})"},
      {"applied, bare", core(FE::Applied{applied_record(false)}), "applied",
       R"({"action":{"a":0.1,"b":-0.0},"applied_mono":1.25,"applied_seq":-1,"applied_ts":1700000000000.5,)"
       R"("chunk_row":null,"command_id":null,"limits":[],"obs_to_applied_ms":null,"observation_id":null,)"
       R"("observation_id_local":null,"staleness_ms":3.0,"target":{"a":null,"b":2.0},"write_ok":false})"},
      {"applied, full", core(FE::Applied{applied_record(true)}), "applied",
       R"({"action":{"a":0.1,"b":-0.0},"applied_mono":1.25,"applied_seq":7,"applied_ts":1700000000000.5,)"
       R"("chunk_row":3,"command_id":42,"limits":[{"applied":0.1,"joint":"a","requested":0.5,"rule":"slew"},)"
       R"({"applied":2.0,"joint":"b","requested":9.0,"rule":"position"}],"obs_to_applied_ms":12.5,)"
       R"("observation_id":9,"observation_id_local":10,"staleness_ms":3.0,"target":{"a":null,"b":2.0},)"
       R"("write_ok":true})"},
      {"observed", core(FE::Observed{18446744073709551615ULL}), "observed", R"({"oid":18446744073709551615})"},
      {"rejected with seq", core(FE::Rejected{4U, "stale"}), "rejected", R"({"seq":4,"why":"stale"})"},
      {"rejected without seq", core(FE::Rejected{std::nullopt, "schema"}), "rejected",
       R"({"seq":null,"why":"schema"})"},
      {"granted", core(FE::Granted{"op-1"}), "granted", R"({"holder":"op-1"})"},
      {"released", core(FE::Released{"timeout"}), "released", R"({"why":"timeout"})"},
      {"rpc request", core(FE::RpcRequest{"op-1", "home", util::json::Map{{"x", 1}}, 5}), "rpc_request",
       R"({"from":"op-1","id":5,"method":"home"})"},
      {"rpc reply ok", core(FE::RpcReply{6, RpcOutcome(util::json::Map{{"b", {1, 2.5}}, {"a", nullptr}})}), "rpc_reply",
       R"({"id":6,"ok":true,"result":{"a":null,"b":[1,2.5]}})"},
      {"rpc reply failed", core(FE::RpcReply{7, RpcOutcome(std::unexpected(std::string("no such method")))}),
       "rpc_reply", R"({"error":"no such method","id":7,"ok":false})"},
      {"active operator", core(FE::ActiveOperator{std::string("op-2")}), "active_operator",
       R"({"identity":"op-2"})"},
      {"active operator cleared", core(FE::ActiveOperator{std::nullopt}), "active_operator", R"({"identity":null})"},
      {"deadman", core(FE::Deadman{true}), "deadman", R"({"held":true})"},
      {"disconnected", core(FE::Disconnected{"link \"lost\""}), "disconnected", R"({"why":"link \"lost\""})"},
      {"torque cut failed", core(FE::TorqueCutFailed{SafeStateReason::Stalled}), "torque_cut_failed",
       R"({"reason":"stalled"})"},
      {"torque restore failed", core(FE::TorqueRestoreFailed{}), "torque_restore_failed", "{}"},
      {"remote stats", core(FE::RemoteStats{}), "remote_stats", "{}"},
      {"episode start", RuntimeEvent{RuntimeEvent::Episode{"start", "ep-1", "pick", std::nullopt}}, "episode",
       R"({"action":"start","id":"ep-1","success":null,"task":"pick"})"},
      {"episode end", RuntimeEvent{RuntimeEvent::Episode{"end", "ep-1", "pick", false}}, "episode",
       R"({"action":"end","id":"ep-1","success":false,"task":"pick"})"},
      {"episode refused", RuntimeEvent{RuntimeEvent::EpisodeRefused{teleop::follower::CloudRecordingState::Starting, std::nullopt}},
       "episode_refused", R"({"state":"starting"})"},
      {"episode refused without a recording",
       RuntimeEvent{RuntimeEvent::EpisodeRefused{teleop::follower::CloudRecordingState::Idle, "no local recording is open"}},
       "episode_refused", R"({"state":"idle","why":"no local recording is open"})"},
      {"cloud recording", RuntimeEvent{RuntimeEvent::CloudRecording{teleop::follower::CloudRecordingState::Failed, "timeout"}},
       "cloud_recording", R"({"detail":"timeout","state":"failed"})"},
      {"cloud recording without detail",
       RuntimeEvent{RuntimeEvent::CloudRecording{teleop::follower::CloudRecordingState::Requested, std::nullopt}}, "cloud_recording",
       R"({"detail":null,"state":"requested"})"},
      {"joint read fault", RuntimeEvent{RuntimeEvent::JointReadFault{"driver: bus \xff"}}, "joint_read_fault",
       "{\"why\":\"driver: bus \xEF\xBF\xBD\"}"},
  };
}

// Each kind goes through two paths: from_runtime_event builds the text by hand, and payload_map
// builds a value that json::dump turns into text. The two texts must match byte for byte.
TEST(FollowerEvents, EveryKindWritesItsExactPayload) {
  for (const EventCase& c : cases()) {
    // Names the failing row, since every row shares the same assertions.
    SCOPED_TRACE(c.name);
    const auto event = events::from_runtime_event(c.event);
    // An ASSERT inside the loop returns from the whole test, so a kind that yields no event also
    // skips every later row.
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->kind, c.kind);
    EXPECT_EQ(event->payload, c.payload);
    // The text written by hand is the value form's text, key for key.
    const auto value = events::payload_map(c.event);
    ASSERT_TRUE(value.has_value());
    // This dump has to match the hand-written text exactly, so key order, number formatting and
    // escaping must agree between the two paths.
    EXPECT_EQ(util::json::dump(*value), event->payload);
  }
}

// Rejoined has no event form: both single-event functions return nothing for it. The list form
// drops it while the remaining events keep their input order.
TEST(FollowerEvents, RejoinedYieldsNothingAndTheOthersKeepTheirOrder) {
  const std::vector<RuntimeEvent> list = {core(FollowerEvent::Deadman{false}), RuntimeEvent{RuntimeEvent::Rejoined{}},
                                          core(FollowerEvent::Ready{})};
  EXPECT_FALSE(events::from_runtime_event(list[1]).has_value());
  EXPECT_FALSE(events::payload_map(list[1]).has_value());
  // From three inputs, two events come out: deadman first, then ready.
  const auto out = events::from_runtime_events(list);
  ASSERT_EQ(out.size(), 2U);
  EXPECT_EQ(out[0], (TeleopEvent{"deadman", R"({"held":false})"}));
  EXPECT_EQ(out[1], (TeleopEvent{"ready", "{}"}));
}

// The std::map already sorts the keys a, b, c. Both infinities are written as null, and finite
// values are written as given.
TEST(FollowerEvents, JointMapWritesNonFiniteAsNull) {
  const std::map<std::string, double> joints = {{"b", INFINITY}, {"a", 1.5}, {"c", -INFINITY}};
  EXPECT_EQ(util::json::dump(events::joint_map_json(joints)), R"({"a":1.5,"b":null,"c":null})");
}

}  // namespace
}  // namespace teleop::binding
