// The follower runtime's operations: the blocking RPC and its wait, the arm's
// safe state from the host, and the re-announce of the active operator.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "follower/runtime_fixture.hpp"
#include "follower/session_fixture.hpp"
#include "transport/loopback.hpp"

namespace teleop::testing {

using control::FollowerEvent;
using protocol::CoreOutput;
using protocol::RpcOutcome;
using protocol::SafeState;
using transport::LoopbackNet;
using protocol::RpcError;
namespace {

using follower::FollowerCfg;
using follower::InboundItem;
using Clock = std::chrono::steady_clock;


std::string text_of(const std::expected<util::json::Map, follower::RpcFailure>& r) {
  return r ? r->dump() : follower::message(r.error());
}

// A 0.5 s call that nobody answers: perform_rpc keeps running control periods while it waits, so
// more than five ticks pass, the call returns no earlier than the timeout, and the failure text
// names the method, the target and the timeout.
TEST(FollowerRpc, AnUnansweredCallTimesOutAfterRunningPeriods) {
  Session s;
  s.connect();
  const auto start = Clock::now();
  // The timeout is given in seconds. RpcError::timeout below builds the expected message from the
  // same three values.
  auto r = s.rt->perform_rpc("robot-2", "home", util::json::Map::object(), 0.5);
  const double took = since(start);
  ASSERT_FALSE(r);
  EXPECT_EQ(follower::message(r.error()), RpcError::timeout("home", "robot-2", 0.5).message());
  EXPECT_NE(text_of(r).find("timed out after 0.5s"), std::string::npos);
  EXPECT_GE(took, 0.5);
  EXPECT_GT(s.room->ticks_seen(), 5u);  // whole periods ran meanwhile
  // The request went out on the control topic.
  const auto log = s.room->take();
  // The request must appear as a message on the "ctl" topic whose op is "rpc".
  EXPECT_NE(std::find_if(log.begin(), log.end(),
                         [](const RoomEntry& e) { return e.where == "ctl" && e.message.value("op", "") == "rpc"; }),
            log.end());
}

// A reply filed before the call is returned even with a zero timeout, and no period runs for it.
// Each call takes the next request id, so call 1 meets reply 1, call 2 meets reply 2, and call 3
// finds nothing.
TEST(FollowerRpc, AStoredReplyIsReturnedEvenWithNoTimeAndNoneFailsAtOnce) {
  Session s;
  s.connect();
  // Request ids count from 1: the reply to the first is already filed.
  std::vector<InboundItem> items;
  items.push_back({FollowerEvent::RpcReply{1, util::json::Map{{"done", true}}}, std::nullopt});
  std::vector<CoreOutput> frames;
  // Dispatching files the reply under its id before any call exists. The tick count is read
  // afterwards, so it shows that the calls themselves ran no period.
  ASSERT_TRUE(s.rt->dispatch(items, frames));
  const std::uint64_t ticks = s.room->ticks_seen();
  EXPECT_EQ(text_of(s.rt->perform_rpc("robot-2", "home", util::json::Map::object(), 0.0)), R"({"done":true})");
  EXPECT_EQ(s.room->ticks_seen(), ticks);
  // A filed failure comes back as the call's failure.
  items.push_back({FollowerEvent::RpcReply{2, std::unexpected(std::string("arm busy"))}, std::nullopt});
  ASSERT_TRUE(s.rt->dispatch(items, frames));
  EXPECT_EQ(text_of(s.rt->perform_rpc("robot-2", "home", util::json::Map::object(), 0.0)),
            RpcError::failed("home", "arm busy").message());
  // Nothing filed: no period runs.
  const auto start = Clock::now();
  // This is call 3, with nothing filed and a zero timeout. It fails at once instead of waiting out
  // a period.
  auto r = s.rt->perform_rpc("robot-2", "home", util::json::Map::object(), 0.0);
  ASSERT_FALSE(r);
  EXPECT_LT(since(start), 1.0);  // the unchanged tick count is what shows no wait
  EXPECT_EQ(s.room->ticks_seen(), ticks);
}

// A NaN timeout and a negative timeout are both treated as zero: the error reports 0s and no tick
// runs. An infinite timeout waits until the reply arrives.
TEST(FollowerRpc, NanAndNegativeTimeoutsWaitNotAtAllAndInfinityWaitsForTheReply) {
  Session s;
  s.connect();
  for (const double t : {std::numeric_limits<double>::quiet_NaN(), -1.0}) {
    SCOPED_TRACE(t);
    const std::uint64_t ticks = s.room->ticks_seen();
    auto r = s.rt->perform_rpc("robot-2", "home", util::json::Map::object(), t);
    ASSERT_FALSE(r);
    EXPECT_EQ(follower::message(r.error()), RpcError::timeout("home", "robot-2", 0.0).message());
    EXPECT_EQ(s.room->ticks_seen(), ticks);
  }
  // The far end answers as soon as the request is out; the answer arrives
  // through the sink and is filed by the next period.
  std::weak_ptr<follower::FollowerShared> sink = s.shared;
  s.room->on_control_sent = [sink](const nlohmann::json& m) {
    if (m.value("op", "") != "rpc") return;
    if (auto target = sink.lock()) {
      // The reply reuses the request's own id, so it matches whatever id the call was given, and
      // it carries the value 42.
      target->on_control("robot-2", protocol::rpc::reply(m["id"].get<std::uint64_t>(), "robot", RpcOutcome(util::json::Map(42))));
    }
  };
  // The infinite wait ends at the first period that files the hook's reply. The bare value 42
  // dumps as the text "42".
  EXPECT_EQ(text_of(s.rt->perform_rpc("robot-2", "home", util::json::Map::object(),
                                      std::numeric_limits<double>::infinity())),
            "42");
}

// A session clock that records what a wait feeds it.
class FedClock final : public util::SessionClock {
 public:
  std::string debug_text() const override { return "FedClock"; }
  double mono_s() const override { return 5.0; }
  double wall_ms() const override { return 1.7e12; }
  void advance_to(double v) override {
    std::lock_guard g(m);
    fed.push_back({v, Clock::now()});
  }
  mutable std::mutex m;
  std::vector<std::pair<double, Clock::time_point>> fed;
};

// One advance_to call comes per period, so the number of fed values equals the tick delta. Each
// value is the entry reading plus the real time elapsed. It never goes down and never runs ahead
// of the machine, and it lags by at most 0.15 s. Example: a value recorded 0.2 s after entry must
// lie between 5.05 and 5.2.
TEST(FollowerRpc, EveryPeriodOfTheWaitFeedsTheClockItsEntryReadingPlusTheMachinesElapsedTime) {
  auto clock = std::make_shared<FedClock>();
  Session s(Session::quiet_cfg(), clock);
  s.connect();
  const std::uint64_t ticks = s.room->ticks_seen();
  // entry is taken before the call starts, so elapsed is an upper bound on the time the runtime
  // itself measured. That is why the upper check allows only 1e-6 of slack.
  const auto entry = Clock::now();
  (void)s.rt->perform_rpc("robot-2", "home", util::json::Map::object(), 0.5);
  const double took = since(entry);
  std::lock_guard g(clock->m);
  EXPECT_EQ(clock->fed.size(), s.room->ticks_seen() - ticks);
  ASSERT_GT(clock->fed.size(), 5u);
  double previous = 5.0;
  for (const auto& [value, at] : clock->fed) {
    const double elapsed = std::chrono::duration<double>(at - entry).count();
    EXPECT_GE(value, previous);
    EXPECT_GE(value, 5.0);
    EXPECT_LE(value, 5.0 + elapsed + 1e-6);  // never ahead of the machine
    EXPECT_GE(value, 5.0 + elapsed - 0.15);  // nor far behind it
    previous = value;
  }
  EXPECT_LE(clock->fed.back().first, 5.0 + took);
}

// Two runtimes join one loopback net and share a system clock. The callee serves requests from a
// background thread while the caller blocks in perform_rpc.
TEST(FollowerRpc, AnotherRobotsHandlerAnswersOverTheLoopbackNet) {
  auto net = LoopbackNet::create();
  auto clock = std::make_shared<util::SystemClock>();
  auto make = [&](const std::string& name) {
    auto member = net->join(name);
    auto arm = std::make_shared<sim::SimArmDriver>(session_arm(), kSessionPose);
    auto rt = follower::FollowerRuntime::create(Session::quiet_cfg(), *member, arm, clock);
    return std::move(*rt);
  };
  auto caller = make("robot-1");
  auto callee = make("robot-2");
  // The handler echoes the payload's "speed" back, using 0 when it is missing.
  callee->register_rpc("home", [](std::string_view, const util::json::Map& payload) -> RpcOutcome {
    return util::json::Map{{"speed", payload.value("speed", 0)}};
  });
  ASSERT_TRUE(caller->connect());
  ASSERT_TRUE(callee->connect());
  // Only the lease holder may call a robot's methods.
  callee->shared()->on_control("robot-1", nlohmann::json{{"op", "claim"}});
  std::atomic<bool> done{false};
  std::thread far([&] {
    while (!done) (void)callee->run(200, 1);
  });
  auto r = caller->perform_rpc("robot-2", "home", util::json::Map{{"speed", 3}}, 5.0);
  // A method with no registered handler comes back as RpcError::failed, carrying the callee's "no
  // handler" text.
  auto missing = caller->perform_rpc("robot-2", "fly", util::json::Map::object(), 5.0);
  // done is set only after both calls have returned, so the callee's thread is still serving for
  // both of them.
  done = true;
  far.join();
  EXPECT_EQ(text_of(r), R"({"speed":3})");
  EXPECT_EQ(text_of(missing), RpcError::failed("fly", "no handler for rpc method fly").message());
}

// An e-stop from the host wins over arm(). arm() still returns success but leaves the state
// Estopped, and clear_estop moves to Holding rather than arming.
TEST(FollowerOperations, EstopClearArmAndTheActiveOperatorFromTheHost) {
  Session s;
  s.connect();
  (void)s.room->take();
  ASSERT_TRUE(s.rt->estop("host"));
  EXPECT_EQ(*s.rt->safe_state(), SafeState::Estopped);
  ASSERT_TRUE(s.rt->arm());  // nothing while e-stopped
  EXPECT_EQ(*s.rt->safe_state(), SafeState::Estopped);
  ASSERT_TRUE(s.rt->clear_estop());
  EXPECT_EQ(*s.rt->safe_state(), SafeState::Holding);
  (void)s.room->take();
  ASSERT_TRUE(s.rt->set_active_operator("op-9"));
  EXPECT_EQ(*s.rt->active_operator(), std::optional<std::string>("op-9"));
  EXPECT_EQ(kinds_on(s.room->take(), "Reliable").back(), 4);  // re-announced
  EXPECT_EQ(*s.rt->lease_holder(), std::optional<std::string>("op-9"));  // the lease follows the pointer
  // An empty name clears the active operator to nullopt. Changing the operator is also reported as
  // an "active_operator" event.
  ASSERT_TRUE(s.rt->set_active_operator(""));
  EXPECT_EQ(*s.rt->active_operator(), std::nullopt);
  const auto events = kinds(s.events());
  EXPECT_NE(std::find(events.begin(), events.end(), "active_operator"), events.end());
}

}  // namespace
}  // namespace teleop::testing
