// The operations between periods: the lease, e-stop, chunks, RPC, episode
// requests, the waits and their timeouts, and the readings.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "protocol/rpc.hpp"
#include "runtime_doubles.hpp"
#include "support/log_capture.hpp"
#include "util/thread.hpp"

namespace teleop {

using control::ChunkError;
using leader::LeaderCfg;
using leader::LeaderRuntime;
using protocol::JointMap;
using protocol::RpcOutcome;
using protocol::RpcError;
namespace {

using namespace leader_testing;
using Ms = std::chrono::milliseconds;

std::size_t count_of(const std::vector<std::string>& list, std::string_view needle) {
  std::size_t n = 0;
  for (const auto& s : list) n += s.find(needle) != std::string::npos;
  return n;
}

TEST(LeaderOperations, ClaimReleaseAndEstopPublishTwice) {
  Rig r;
  r.rt->connect();
  r.transport->controls.clear();

  r.rt->claim();
  EXPECT_TRUE(r.shared().wants_control().load());
  EXPECT_EQ(count_of(r.transport->controls, R"("op":"claim")"), 2u);

  // Without a lease a release sends nothing, but the wish is gone.
  r.transport->controls.clear();
  r.rt->release_control();
  EXPECT_FALSE(r.shared().wants_control().load());
  EXPECT_TRUE(r.transport->controls.empty());

  r.grant(0x2a);
  r.rt->release_control();
  EXPECT_EQ(count_of(r.transport->controls, R"("op":"release")"), 2u);
  EXPECT_EQ(r.transport->controls.back(), R"({"lease":"0000002a","op":"release"})");
  EXPECT_FALSE(r.rt->has_control());

  r.transport->controls.clear();
  r.rt->estop();
  EXPECT_EQ(count_of(r.transport->controls, R"("op":"estop")"), 2u);
}

// A lease this operator lets go is a debug line, worded as the robot's own
// ends of a lease are, so a run's log shows who ended it; letting go of no
// lease says nothing.
TEST(LeaderOperations, ItsOwnEndsOfALeaseAreLogged) {
  teleop::testing::LogLines logs("off,tarnwick_teleop=debug", util::log::kTeleop);
  Rig r;
  r.rt->connect();
  r.rt->release_control();
  r.rt->estop();
  r.grant(0x2a);
  r.rt->release_control();
  r.grant(0x2b);
  r.rt->estop();
  std::vector<std::string> said;
  for (const std::string& line : logs.matching("released")) {
    const auto at = line.find("leader: ");
    said.push_back(at == std::string::npos ? line : line.substr(at));
  }
  EXPECT_EQ(said, (std::vector<std::string>{"leader: lease 42 released (released)", "leader: lease 43 released (estop)"}));
}

std::vector<std::string> released_whys(std::vector<leader::OperatorEvent> events) {
  std::vector<std::string> whys;
  for (const auto& e : events) {
    const auto* core = e.get<leader::OperatorEvent::Core>();
    if (const auto* r = core ? core->event.get<control::LeaderEvent::Released>() : nullptr) whys.push_back(r->why);
  }
  return whys;
}

// The robot's record of a lease it ended, and the robot leaving the room,
// are read on the transport's thread: the lease is gone before the host's
// next tick, whose events say why, and a claim then waits for a fresh grant.
// Only the robot speaks for it.
TEST(LeaderOperations, TheRobotsEndOfTheLeaseIsHeardAtOnce) {
  Rig r;
  r.rt->connect();
  r.announce();  // r1 is the robot
  r.grant(0x2a);
  const nlohmann::json to_me{{"op", "ev"}, {"kind", "lease_granted"}, {"holder", "op"}};
  const nlohmann::json ended{{"op", "ev"}, {"kind", "lease_released"}, {"why", "holder_left"}};
  r.shared().on_record("r1", to_me);
  r.shared().on_record("intruder", ended);
  EXPECT_TRUE(r.rt->has_control());
  r.shared().on_record("r1", ended);
  EXPECT_FALSE(r.rt->has_control());
  r.rt->tick();
  EXPECT_EQ(released_whys(r.rt->take_events()), std::vector<std::string>{"holder_left"});
  const auto sent = r.command_count();
  EXPECT_FALSE(r.rt->claim_control(0.05));  // nobody grants
  EXPECT_EQ(r.command_count(), sent);

  // This operator's own e-stop ends its lease then and there.
  r.grant(0x2b);
  EXPECT_TRUE(r.rt->claim_control(0.0));
  r.rt->estop();
  EXPECT_FALSE(r.rt->has_control());
  EXPECT_EQ(released_whys(r.rt->take_events()), std::vector<std::string>{"estop"});

  // A robot that left the room took its lease with it; another peer
  // leaving changes nothing.
  r.grant(0x2c);
  EXPECT_TRUE(r.rt->claim_control(0.0));
  r.shared().on_control("intruder", {{"op", "_left"}});
  EXPECT_TRUE(r.rt->has_control());
  r.shared().on_control("r1", {{"op", "_left"}});
  EXPECT_FALSE(r.rt->has_control());
  r.rt->tick();
  EXPECT_EQ(released_whys(r.rt->take_events()), std::vector<std::string>{"robot_left"});
}

TEST(LeaderOperations, ClaimControlTimeoutsThatCannotWaitDoNotTick) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const double timeout : {0.0, -1.0, nan}) {
    Rig r;
    r.rt->connect();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(r.rt->claim_control(timeout));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, Ms(250));  // no wait, with room for a loaded machine
    EXPECT_EQ(r.reads->load(), 0) << timeout;  // no tick ran
    EXPECT_EQ(count_of(r.transport->controls, R"("op":"claim")"), 2u);  // the claim went out anyway
  }
}

TEST(LeaderOperations, ClaimControlWaitsForTheGrantEvenWithoutALimit) {
  Rig r;
  r.rt->connect();
  auto shared = r.rt->shared();
  // Granted only once the wait has ticked twice, however late this thread
  // reaches it.
  auto granter = util::NamedThread::spawn("test-granter", [shared, reads = r.reads] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (reads->load() < 2 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(Ms(1));
    auto out = shared->core().lock().value()->on_control("r1", support::grant(7));
    (void)out;
  });
  EXPECT_TRUE(r.rt->claim_control(std::numeric_limits<double>::infinity()));
  EXPECT_GE(r.reads->load(), 2);  // it ticked while waiting
  granter.join();

  // A finite wait that no grant answers ends on time.
  Rig lone;
  lone.rt->connect();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(lone.rt->claim_control(0.05));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, Ms(50));
  EXPECT_LT(took, Ms(500));
}

TEST(LeaderOperations, RpcRepliesFailuresAndTimeouts) {
  Rig r;
  r.rt->connect();
  auto shared = r.rt->shared();
  // The robot answers every request at once, on the publishing thread.
  r.transport->on_control = [shared](const nlohmann::json& m) {
    if (m.value("op", "") != "rpc") return;
    const auto id = m.at("id").get<std::uint64_t>();
    const std::string method = m.at("method").get<std::string>();
    RpcOutcome outcome = method == "fail" ? RpcOutcome(std::unexpected(std::string("no such tool")))
                                          : RpcOutcome(util::json::Map{{"echo", m.at("payload")}});
    shared->on_control("r1", protocol::rpc::reply(id, "op", outcome));
  };
  auto ok = r.rt->perform_rpc("r1", "tool", util::json::Map{{"x", 1}}, 1.0);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->dump(), R"({"echo":{"x":1}})");
  EXPECT_TRUE(r.rt->replies().empty());  // taken, not kept

  auto failed = r.rt->perform_rpc("r1", "fail", util::json::Map::object(), 1.0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), RpcError::failed("fail", "no such tool"));

  r.transport->on_control = nullptr;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const double timeout : {-1.0, nan}) {
    const auto t0 = std::chrono::steady_clock::now();
    auto late = r.rt->perform_rpc("r1", "slow", util::json::Map::object(), timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, Ms(250));  // no wait, with room for a loaded machine
    ASSERT_FALSE(late);
    EXPECT_TRUE(std::holds_alternative<RpcError::Timeout>(late.error().value));
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto late = r.rt->perform_rpc("r1", "slow", util::json::Map::object(), 0.05);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, Ms(50));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), R"(rpc "slow" to "r1" timed out after 0.05s)");
}

TEST(LeaderOperations, ChunksEpisodesDeadmanAndReadings) {
  Rig r;
  r.rt->connect();
  const std::vector<JointMap> rows = {{{"a", 0.1}, {"b", 0.2}, {"c", 0.3}}};
  auto refused = r.rt->send_action_chunk(rows, 0.02, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ChunkError::Kind::NoLease);
  r.grant();
  r.transport->frames.clear();
  ASSERT_TRUE(r.rt->send_action_chunk(rows, 0.02, 5));
  EXPECT_EQ(r.transport->frames.size(), 1u);
  EXPECT_TRUE(r.shared().core().lock().value()->chunk_until());
  r.rt->cancel_chunk();
  EXPECT_FALSE(r.shared().core().lock().value()->chunk_until());

  r.rt->request_episode("start", "pick", std::nullopt);
  r.rt->request_episode("end", "pick", true);
  EXPECT_EQ(r.transport->records,
            (std::vector<std::string>{R"({"action":"start","op":"ep_req","success":null,"task":"pick"})",
                                      R"({"action":"end","op":"ep_req","success":true,"task":"pick"})"}));

  const int before = r.reads->load();
  EXPECT_TRUE(r.rt->hold_deadman(true));
  EXPECT_EQ(r.reads->load(), before + 1);  // the operator is read first

  const auto counters = r.rt->counters();
  std::vector<std::string> keys;
  for (const auto& [k, v] : counters) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"commands_sent", "frames_synced", "observations_reordered",
                                            "observations_seen", "read_errors", "refused_partial", "seq"}));
  EXPECT_EQ(r.rt->robot_peer(), "");
  EXPECT_TRUE(r.rt->start_episode("pick", std::nullopt));  // no recording: nothing to do
  r.rt->end_episode(true);
  r.rt->set_active_operator("alice");
  EXPECT_EQ(count_of(r.transport->controls, "alice"), 1u);
  EXPECT_EQ(r.rt->peer_id(), "op");
}

TEST(LeaderOperations, DisconnectReleasesTheLeaseAndLeaves) {
  Rig r;
  r.rt->connect();
  r.grant(3);
  r.rt->disconnect();
  EXPECT_EQ(r.transport->controls.back(), R"({"lease":"00000003","op":"release"})");
  EXPECT_EQ(r.transport->leaves, 1);
  const int reads = r.reads->load();
  r.rt->tick();  // disconnected: nothing
  r.rt->disconnect();
  EXPECT_EQ(r.reads->load(), reads);
  EXPECT_EQ(r.transport->leaves, 1);
}

}  // namespace
}  // namespace teleop

namespace teleop {
namespace {

using namespace leader_testing;

// A host that drives the clock and waits inside the library must not find
// it frozen: the waits feed the clock the machine time that passed, so the
// periods they run keep their heartbeat.
TEST(LeaderOperations, WaitsMoveADrivenClockOn) {
  auto clock = std::make_shared<DrivenClock>(5.0);
  auto transport = std::make_shared<RecordingTransport>();
  auto reads = std::make_shared<std::atomic<int>>(0);
  LeaderCfg cfg = default_cfg();
  cfg.heartbeat_hz = 20;
  auto rt = LeaderRuntime::create(cfg, transport, std::make_unique<CountingOperator>(reads), clock).value();
  rt.connect();

  // The driven clock must advance by the machine time each wait took: at
  // least its timeout, the last sleep included, and a loaded machine may
  // stretch a wait, so the upper bound is the measured wait.
  const auto machine_s = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  double before = clock->mono_s();
  double t0 = machine_s();
  auto late = rt.perform_rpc("r1", "slow", util::json::Map::object(), 0.3);
  double waited = machine_s() - t0;
  ASSERT_FALSE(late);
  EXPECT_GE(clock->mono_s() - before, 0.3 - 1e-9);
  EXPECT_LE(clock->mono_s() - before, waited + 0.05);
  before = clock->mono_s();
  t0 = machine_s();
  EXPECT_FALSE(rt.claim_control(0.3));
  waited = machine_s() - t0;
  EXPECT_GE(clock->mono_s() - before, 0.3 - 1e-9);
  EXPECT_LE(clock->mono_s() - before, waited + 0.05);
  // A paced run of five 50 ms periods ends after its fifth period's sleep.
  before = clock->mono_s();
  t0 = machine_s();
  rt.run(20, 5);
  waited = machine_s() - t0;
  EXPECT_GE(clock->mono_s() - before, 0.25 - 1e-3);
  EXPECT_LE(clock->mono_s() - before, waited + 0.05);
  // About one heartbeat per 50 ms of the waits (the frames are the heartbeats).
  EXPECT_GE(transport->frames.size(), 8u);
}

}  // namespace
}  // namespace teleop
