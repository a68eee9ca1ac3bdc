// The follower handle's operations: what each answers without a session, the
// RPC adapters in both directions, recording and the hand-over of events.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "follower_handle_fixture.hpp"
#include "util/json_read.hpp"

namespace teleop::binding {

using control::LeaderEvent;
using protocol::RpcOutcome;
namespace {

using testing::HandleRig;
using testing::kinds;
using testing::members;
using Call = sim::SimHostArm::Call;

// Test RPC handler that returns the same stored answer, value or error, on every call, and records
// each call as method and payload joined by one space, along with the thread that made the call,
// so a test can check what the handle passed in and where it ran.
class ScriptedRpc final : public RpcCallback {
 public:
  explicit ScriptedRpc(std::expected<std::string, TeleopError> answer) : answer_(std::move(answer)) {}
  // For example, method "home" with payload {"speed":0.5} is recorded as `home {"speed":0.5}`;
  // thread is overwritten on each call, so it always holds the latest caller.
  std::expected<std::string, TeleopError> call(const std::string& method, const std::string& payload) override {
    calls.push_back(method + " " + payload);
    thread = std::this_thread::get_id();
    return answer_;
  }
  std::vector<std::string> calls;
  // Default-constructed id, meaning no thread, until the first call.
  std::thread::id thread;

 private:
  std::expected<std::string, TeleopError> answer_;
};

// Cloud hooks that count their runs; start always succeeds and stop always fails with an API
// error, so a test can show that a failing stop still ran once.
class CountingHooks final : public CloudHooks {
 public:
  std::expected<void, TeleopError> start() override {
    ++starts;
    return {};
  }
  std::expected<void, TeleopError> stop() override {
    ++stops;
    return std::unexpected(TeleopError::api("pod gone"));
  }
  int starts = 0;
  int stops = 0;
};

// What every operation answers when it finds no session: before connect(),
// and from inside a callback of the same handle.
void expect_no_session(FollowerHandle& h) {
  EXPECT_TRUE(h.poll_events().empty());
  // These calls return nothing, so with no session the only check is that each one returns.
  h.estop("x");
  h.clear_estop();
  h.arm();
  h.set_active_operator("op");
  EXPECT_EQ(h.active_operator(), std::nullopt);
  EXPECT_EQ(h.lease_holder(), std::nullopt);
  EXPECT_EQ(h.lease(), std::nullopt);
  EXPECT_EQ(h.state(), SafeStateFfi::Disconnected);
  EXPECT_EQ(h.reason(), std::nullopt);
  EXPECT_EQ(h.start_episode("t"), std::nullopt);
  h.end_episode(true);
  // Both a recording and an RPC with a well-formed payload report the same State error that a tick
  // before connect() reports.
  EXPECT_EQ(h.start_recording("/nonexistent/x").error(), TeleopError::state("call connect() before tick()"));
  h.stop_recording();
  EXPECT_EQ(h.session_id(), std::nullopt);
  EXPECT_EQ(h.cloud_state(), CloudRecordingState::Idle);
  EXPECT_EQ(h.cloud_recording_id(), std::nullopt);
  // Both calls are accepted without a session; the host RPC test shows that a handler registered
  // before connect() is not kept.
  h.set_cloud_hooks(std::make_shared<CountingHooks>());
  h.register_rpc("home", std::make_shared<ScriptedRpc>("1"));
  EXPECT_EQ(h.perform_rpc("p", "m", "{}", 1.0).error(), TeleopError::state("call connect() before tick()"));
  // The payload "{" is not JSON, so the error is Config rather than State, because the payload is
  // checked before the session is looked up.
  EXPECT_EQ(h.perform_rpc("p", "m", "{", 1.0).error().kind, TeleopError::Kind::Config);
  EXPECT_EQ(h.observation(), std::nullopt);
  // With no session, stats is an empty JSON array and metrics an empty object.
  EXPECT_EQ(h.stats(), StatsReport{"[]"});
  EXPECT_EQ(h.metrics(), "{}");
  EXPECT_EQ(h.last_rows(), std::nullopt);
}

TEST(FollowerHandleOperations, NoSessionAnswers) {
  HandleRig rig;
  expect_no_session(*rig.handle);
  // These values exist before connect(), and zero arm calls shows that none of the checks above
  // touched the arm.
  EXPECT_GT(rig.handle->frame_handle(), 0U);
  EXPECT_EQ(rig.handle->now_capture_us(), 0U);
  EXPECT_EQ(rig.arm->total_calls(), 0U);

  ASSERT_TRUE(rig.handle->connect().has_value());
  bool checked = false;
  // on_call fires for every arm call; checked limits the nested checks to the first ReadJoints of
  // the tick and skips later reads.
  rig.arm->on_call = [&](Call c) {
    if (c != Call::ReadJoints || checked) return;
    checked = true;
    expect_no_session(*rig.handle);
  };
  (void)rig.tick_at(0.2);
  // Proves the tick really read the joints, so the nested checks ran inside it.
  EXPECT_TRUE(checked);
  // The nested e-stop was latched and taken by the tick it ran inside.
  EXPECT_EQ(rig.handle->state(), SafeStateFfi::Estopped);
}

TEST(FollowerHandleOperations, HostRpcMethodsRunOnTheTickingThread) {
  HandleRig rig;
  auto lost = std::make_shared<ScriptedRpc>("0");
  // Registered before a session exists, so the handle drops its reference.
  rig.handle->register_rpc("home", lost);  // before connect: released
  ASSERT_TRUE(rig.handle->connect().has_value());
  const std::string robot = members(rig.meeting).at(0);
  auto peer = rig.leader();

  auto home = std::make_shared<ScriptedRpc>(R"({"done":true})");
  auto chatty = std::make_shared<ScriptedRpc>("ok");
  auto refusing = std::make_shared<ScriptedRpc>(std::unexpected(TeleopError::driver("busy")));
  rig.handle->register_rpc("home", home);
  rig.handle->register_rpc("chat", chatty);
  rig.handle->register_rpc("move", refusing);
  // A result the caller's side would drop unread is answered with why.
  rig.handle->register_rpc("dump", std::make_shared<ScriptedRpc>("\"" + std::string(49152, 'x') + "\""));
  // A count of 1 means only this test still holds the handler.
  EXPECT_EQ(lost.use_count(), 1) << "a handler given before connect() is not kept";

  // The lease is granted on the following tick, which the assertion below waits for.
  peer->claim();  // methods other than set_task need the lease
  (void)rig.tick_at(0.005);
  ASSERT_TRUE(peer->lease().has_value());
  const auto id_home = peer->request_rpc(robot, "home", util::json::Map{{"speed", 0.5}});
  const auto id_chat = peer->request_rpc(robot, "chat", nullptr);
  const auto id_move = peer->request_rpc(robot, "move", util::json::Map::object());
  const auto id_dump = peer->request_rpc(robot, "dump", util::json::Map::object());
  (void)rig.tick_at(0.01);
  // One tick both delivers the four requests and produces the four replies; the dropped handler is
  // never called.
  EXPECT_TRUE(lost->calls.empty());
  EXPECT_EQ(home->calls, std::vector<std::string>{R"(home {"speed":0.5})"});
  // The handler ran on this thread, the same thread that called tick_at.
  EXPECT_EQ(home->thread, std::this_thread::get_id());

  std::map<std::uint64_t, RpcOutcome> replies;
  for (const auto& e : peer->take_events()) {
    if (const auto* r = std::get_if<LeaderEvent::RpcReply>(&e.value)) replies.emplace(r->id, r->result);
  }
  // One reply per request id, matched by id rather than by arrival order.
  ASSERT_EQ(replies.size(), 4U);
  EXPECT_EQ(replies.at(id_home), RpcOutcome(util::json::Map{{"done", true}}));
  ASSERT_FALSE(replies.at(id_chat).has_value());
  EXPECT_TRUE(replies.at(id_chat).error().starts_with("handler returned non-JSON: ")) << replies.at(id_chat).error();
  // The error text is the fixed prefix followed by the JSON parser's own message for "ok".
  EXPECT_EQ(replies.at(id_chat).error(), "handler returned non-JSON: " + util::json::parse_or_error("ok").error().message);
  // The handler's TeleopError reaches the leader only as its text.
  EXPECT_EQ(replies.at(id_move), RpcOutcome(std::unexpected(std::string("driver: busy"))));
  // The dump result is 49152 x's plus two quotes, 49154 bytes, which is over the 49152-byte bound,
  // so the leader gets an error instead of the result.
  EXPECT_EQ(replies.at(id_dump),
            RpcOutcome(std::unexpected(std::string("the result of rpc method dump is larger than the 49152 bytes an RPC carries"))));
}

// perform_rpc rejects a payload that is not JSON, or that is too large, before anything is sent.
TEST(FollowerHandleOperations, PerformRpcChecksThePayloadFirst) {
  HandleRig rig;
  ASSERT_TRUE(rig.handle->connect().has_value());
  auto peer = rig.leader();
  // An empty string is not JSON, so the call fails with Config and nothing reaches the peer.
  const auto empty = rig.handle->perform_rpc(peer->id(), "m", "", 0.05);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind, TeleopError::Kind::Config);
  EXPECT_TRUE(empty.error().msg.starts_with("payload is not JSON: ")) << empty.error().msg;
  EXPECT_TRUE(peer->take_control().empty()) << "nothing sent";

  // A payload the far end would drop unread is refused here, not left to
  // time out: one byte of text past the bound.
  const std::string big = "\"" + std::string(49152 - 1, 'x') + "\"";
  // 49151 x's plus two quotes is 49153 bytes, one byte over the bound; the 5 s timeout shows the
  // refusal comes at once rather than after waiting.
  const auto over = rig.handle->perform_rpc(peer->id(), "m", big, 5.0);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), TeleopError::config("payload is larger than the 49152 bytes an RPC carries"));
  EXPECT_TRUE(peer->take_control().empty()) << "nothing sent";

  // "null" is valid JSON, so it is sent; the call still fails with a State error because the
  // leader answers no RPC.
  const auto null = rig.handle->perform_rpc(peer->id(), "m", "null", 0.05);
  ASSERT_FALSE(null.has_value()) << "the operator's core answers no RPC";
  EXPECT_EQ(null.error().kind, TeleopError::Kind::State);
  bool sent = false;
  // Checks that a JSON null payload goes out as an explicit null field rather than being left out.
  for (const auto& m : peer->take_control()) {
    if (m.value("op", "") != "rpc") continue;
    sent = true;
    ASSERT_TRUE(m.contains("payload"));
    EXPECT_TRUE(m["payload"].is_null());
  }
  EXPECT_TRUE(sent);
}

// A second start_recording succeeds but keeps the first session and creates no second directory.
TEST(FollowerHandleOperations, RecordingKeepsTheFirstAndCloudRecordingReportsAtTheNextHandOver) {
  const auto base = std::filesystem::temp_directory_path() / testing::fresh_meeting();
  FollowerSettings s = testing::test_settings();
  s.cloud_recording = true;
  s.observation_hz = 7.9;
  HandleRig rig(s);
  ASSERT_TRUE(rig.handle->connect().has_value());
  (void)rig.tick_at(0.01);
  // One tick runs before recording starts, so the session is live.
  ASSERT_TRUE(rig.handle->start_recording((base / "first").string()).has_value());
  const auto id = rig.handle->session_id();
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(rig.handle->start_recording((base / "second").string()).has_value());
  EXPECT_EQ(rig.handle->session_id(), id);
  EXPECT_FALSE(std::filesystem::exists(base / "second"));
  // The manifest is written under the first path, in a folder named after the session id.
  EXPECT_TRUE(std::filesystem::exists(base / "first" / *id / "manifest.json"));

  // The cloud recording request is handed to the host on the next poll, as the last event, and the
  // cloud state becomes Requested.
  const auto events = rig.handle->poll_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, "cloud_recording");
  EXPECT_EQ(rig.handle->cloud_state(), CloudRecordingState::Requested);
  rig.handle->stop_recording();
  // stop_recording does not clear the session id.
  EXPECT_EQ(rig.handle->session_id(), id) << "left in place";
  rig.handle.reset();
  std::filesystem::remove_all(base);
}

// Hook counts are read straight after each call, with no tick in between, so the hooks run inside
// start_recording and stop_recording; stops is 1 even though stop returns an error.
TEST(FollowerHandleOperations, CloudHooksRunOnTheCallingThread) {
  const auto base = std::filesystem::temp_directory_path() / testing::fresh_meeting();
  FollowerSettings s = testing::test_settings();
  s.cloud_recording = true;
  HandleRig rig(s);
  ASSERT_TRUE(rig.handle->connect().has_value());
  auto hooks = std::make_shared<CountingHooks>();
  rig.handle->set_cloud_hooks(hooks);
  ASSERT_TRUE(rig.handle->start_recording(base.string()).has_value());
  EXPECT_EQ(hooks->starts, 1);
  rig.handle->stop_recording();
  EXPECT_EQ(hooks->stops, 1);
  rig.handle.reset();
  std::filesystem::remove_all(base);
}

TEST(FollowerHandleOperations, RemoteEstopWaitsForTheNextTick) {
  HandleRig rig;
  ASSERT_TRUE(rig.handle->connect().has_value());
  auto peer = rig.leader();
  (void)rig.tick_at(0.01);
  peer->estop();
  // A leader's e-stop is not visible on a poll before the handle ticks again.
  EXPECT_EQ(std::ranges::count(kinds(rig.handle->poll_events()), std::string("safe_state")), 0);
  const TickPlan plan = rig.tick_at(0.02);
  EXPECT_NE(std::ranges::find_if(plan.events,
                                 [](const TeleopEvent& e) {
                                   return e.kind == "safe_state" &&
                                          e.payload.find(R"("state":"estopped")") != std::string::npos;
                                 }),
            plan.events.end());
  EXPECT_EQ(rig.handle->state(), SafeStateFfi::Estopped);
  // Clearing takes effect through the next tick.
  rig.handle->clear_estop();
  (void)rig.tick_at(0.03);
  EXPECT_NE(rig.handle->state(), SafeStateFfi::Estopped);
}

// The stall watchdog cuts torque through the host's callback on its own
// thread, holding the driver lock. A host that raises the e-stop from there
// while its own thread sits in a tick waiting for that lock (holding the
// handle) must hang neither: the e-stop is latched and that tick takes it.
TEST(FollowerHandleOperations, AnEstopFromTheStallTorqueCutNeverWaitsForTheTickingThread) {
  FollowerSettings s = testing::test_settings();
  s.torque_control = true;
  s.safety.watchdog_timeout_s = 1.0;  // a loaded machine never trips it before the arm is active
  s.safety.on_starvation = FailsafeActionFfi::TorqueOff;
  HandleRig rig(s);
  // Used to ignore TorqueEnable calls made on the test's own thread; only the stall watchdog's cut
  // from another thread counts.
  const auto host = std::this_thread::get_id();
  std::atomic<bool> cut_started{false};
  std::atomic<bool> host_ticking{false};
  std::atomic<bool> estop_returned{false};
  rig.arm->on_call = [&](Call c) {
    // exchange(true) lets only the first cut from another thread run the body.
    if (c != Call::TorqueEnable || std::this_thread::get_id() == host || cut_started.exchange(true)) return;
    // Give the host's thread the time to block on the driver lock.
    while (!host_ticking.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The extra 50 ms gives the host thread time to enter tick_at and block on the driver lock
    // before the e-stop is raised.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rig.handle->estop("torque cut");
    estop_returned = true;
  };
  ASSERT_TRUE(rig.handle->connect().has_value());
  // An operator takes the arm, so there is torque to cut.
  auto peer = rig.leader();
  peer->claim();
  double t = 0.0;
  // Ticks up to 50 times, 10 ms apart; once the lease is held, the peer streams the arm's current
  // pose, until the handle becomes Active.
  for (int i = 0; i < 50 && rig.handle->state() != SafeStateFfi::Active; ++i) {
    (void)rig.tick_at(t += 0.01);
    if (peer->lease()) peer->tick(rig.arm->pose());
  }
  ASSERT_EQ(rig.handle->state(), SafeStateFfi::Active);

  // A hang is the fault under test: end the program rather than wait for ever.
  std::atomic<bool> done{false};
  // Checks done every 10 ms, up to 1000 times or about 10 s, then aborts so a deadlock fails
  // loudly.
  std::thread alarm([&] {
    for (int i = 0; i < 1000 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done.load()) return;
    std::fputs("the stall watchdog's e-stop and the ticking thread wait for each other\n", stderr);
    std::abort();
  });
  // The host falls silent past the watchdog time; the stall thread cuts.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Waits up to 5 s without ticking, which makes this thread the silent host that trips the 1 s
  // watchdog.
  while (!cut_started.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Set just before the tick, so the callback's 50 ms sleep overlaps the tick's wait for the lock.
  host_ticking = true;
  const bool cut = cut_started.load();
  // 1.5 s past the last tick is still past the 1 s timeout; if no cut happened, the tick is
  // skipped and the assertion below reports it.
  const TickPlan plan = cut ? rig.tick_at(t + 1.5) : TickPlan{};  // still past the timeout
  // Set before join so the alarm thread exits instead of aborting.
  done = true;
  alarm.join();
  ASSERT_TRUE(cut) << "the stall watchdog never cut torque";
  EXPECT_TRUE(estop_returned.load());
  EXPECT_NE(std::ranges::find_if(plan.events,
                                 [](const TeleopEvent& e) {
                                   // The source "torque cut" identifies this as the e-stop raised
                                   // from the callback.
                                   return e.kind == "safe_state" &&
                                          e.payload.find(R"("source":"torque cut")") != std::string::npos;
                                 }),
            plan.events.end())
      << "the tick in progress takes the latched e-stop";
  EXPECT_EQ(rig.handle->state(), SafeStateFfi::Estopped);
}

TEST(FollowerHandleOperations, ObservationStatsAndLastRows) {
  HandleRig rig;
  ASSERT_TRUE(rig.handle->connect().has_value());
  EXPECT_EQ(rig.handle->observation(), std::nullopt);
  TickPlan plan;
  // Ticks up to 20 times, 10 ms apart, and stops at the first tick that produced an observation.
  for (int i = 1; i <= 20 && !plan.observed; ++i) plan = rig.tick_at(i * 0.01);
  ASSERT_TRUE(plan.observed);
  const auto obs = rig.handle->observation();
  ASSERT_TRUE(obs.has_value());
  EXPECT_EQ(obs->joints, rig.arm->pose());
  EXPECT_TRUE(obs->frames.empty());
  // A nonzero id shows an observation was actually taken.
  EXPECT_GT(obs->observation_id, 0U);
  ASSERT_TRUE(rig.handle->last_rows().has_value());
  // The last rows are JSON that begins with the observation object.
  EXPECT_TRUE(rig.handle->last_rows()->starts_with(R"({"observation":{)"));

  const auto stats = util::json::parse(rig.handle->stats().json);
  ASSERT_TRUE(stats.has_value() && stats->is_array() && !stats->empty());
  const auto metrics = util::json::parse(rig.handle->metrics());
  ASSERT_TRUE(metrics.has_value());
  // The runtime metrics object is the last element of the stats array, matched by its "type"
  // field.
  EXPECT_EQ(stats->back()["type"], (*metrics)["type"]) << "runtime metrics last";
}

}  // namespace
}  // namespace teleop::binding
