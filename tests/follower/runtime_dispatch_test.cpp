// Dispatch of core output on the host's thread: publishing, the local
// recording's event stream, automatic episodes, RPC and the event list.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <stdexcept>

#include "follower/runtime_fixture.hpp"

namespace teleop::testing {

using control::Applied;
using control::FollowerCfgError;
using control::FollowerEvent;
using protocol::CoreOutput;
using protocol::FailsafeAction;
using protocol::FrameKind;
using protocol::Lane;
using protocol::RpcOutcome;
using protocol::SafeState;
using protocol::SafeStateReason;
namespace {

using follower::InboundItem;
using follower::RuntimeEvent;

std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> wheres(const std::vector<Sent>& sent) {
  std::vector<std::string> out;
  for (const Sent& s : sent) out.push_back(s.where);
  return out;
}

// The fixture's clock starts at 10.0 s, so 12.5000004 is 2.5000004 s into the session, yet the
// expected record carries "s":2.5, so the published session time is cut to fewer digits than the
// clock gives.
TEST(FollowerDispatch, ARecordFormEventGoesOutOnTheRecordTopicAndAsAReliableEventFrame) {
  RuntimeFixture f;
  f.clock->set(12.5000004);  // 2.5 s of session time, and a bit
  std::vector<FollowerEvent> events{FollowerEvent::Granted{"op1"}};
  std::vector<CoreOutput> frames{CoreOutput{"\x07" "abc", Lane::Unreliable}};
  ASSERT_TRUE(f.rt->handle_core_output(events, frames));
  // take empties the transport's log, so every later take in a test sees only what was sent after
  // this point.
  const std::vector<Sent> sent = f.transport->take();
  ASSERT_EQ(wheres(sent), (std::vector<std::string>{"Unreliable", "rec", "Reliable"}));  // frames first
  EXPECT_EQ(sent[1].message, nlohmann::json::parse(R"({"op":"ev","kind":"lease_granted","holder":"op1","s":2.5})"));
  // The reliable frame carries the same JSON object that went out on the record topic, encoded as
  // an Event frame.
  EXPECT_EQ(sent[2].bytes, protocol::wire::encode_json(FrameKind::Event, sent[1].message));
  ASSERT_EQ(f.rt->events().size(), 1u);
  // The event list keeps the follower event itself, wrapped as a RuntimeEvent, whether or not it
  // had a record form.
  EXPECT_EQ(f.rt->events()[0], RuntimeEvent{FollowerEvent{FollowerEvent::Granted{"op1"}}});
}

// Each InboundItem pairs an event with an optional message already published for it; an item that
// carries one is not published again but is still written to the local recording, and an Applied
// event is neither published nor recorded but is still listed.
TEST(FollowerDispatch, RecordedEventsAndTheWatchdogsItemsAndEventsWithoutARecordForm) {
  TempDir dir;
  RuntimeFixture f;
  f.open_recorder(dir.path);
  util::json::Map watchdog_msg = util::json::Map::parse(R"({"op":"ev","kind":"safe_state","state":"holding","reason":"stalled","s":1.0})");
  auto applied = std::make_shared<Applied>();
  std::vector<InboundItem> items;
  items.push_back({FollowerEvent::SafeState{SafeState::Holding, SafeStateReason::Stalled, std::nullopt}, watchdog_msg});
  items.push_back({FollowerEvent::Applied{applied}, std::nullopt});
  items.push_back({FollowerEvent::Released{"left"}, std::nullopt});
  std::vector<CoreOutput> frames;
  ASSERT_TRUE(f.rt->dispatch(items, frames));
  // Only the release is published: the watchdog published its own, and an
  // applied write has no record form.
  const std::vector<Sent> sent = f.transport->take();
  ASSERT_EQ(wheres(sent), (std::vector<std::string>{"rec", "Reliable"}));
  EXPECT_EQ(sent[0].message["kind"], "lease_released");
  // All three items are listed, the Applied one included, even though only one of them was
  // published.
  EXPECT_EQ(f.rt->events().size(), 3u);
  ASSERT_TRUE(f.rt->stop_recording());
  // The file is read only after stop_recording, and the session folder "s1" is the one named by
  // open_recorder.
  std::vector<std::string> lines = read_lines(dir.path / "s1" / "events.jsonl");
  std::vector<std::string> kinds;
  for (const std::string& l : lines) {
    auto j = nlohmann::json::parse(l);
    // Rows in events.jsonl drop the "op" field that the published message carries.
    EXPECT_FALSE(j.contains("op"));
    kinds.push_back(j["kind"]);
  }
  // At least two rows, not exactly two: the checks are on the order of the first two and on the
  // absence of "applied", not on the total.
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_EQ(kinds[0], "safe_state");
  EXPECT_EQ(kinds[1], "lease_released");
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "applied"), 0);
}

// One row of the deadman table: whether a local recording is open, the auto_episode setting,
// whether an episode is started by hand first, the deadman state sent, whether an episode is
// expected open afterwards, and how many Episode events that edge should list.
struct DeadmanCase {
  const char* name;
  bool recording;
  bool auto_episode;
  bool episode_open;
  bool held;
  bool open_after;
  int episode_events;
};

// A held edge opens an episode only when a recording is open, auto_episode is on and none is open
// yet; a released edge closes one only when one is open; every row gets a fresh fixture and
// temporary folder.
TEST(FollowerDispatch, DeadmanEdgesOpenAndCloseEpisodesOnlyWithAnOpenRecording) {
  const DeadmanCase cases[] = {
      {"squeeze opens", true, true, false, true, true, 1},
      {"release closes", true, true, true, false, false, 1},
      {"squeeze while open opens no second", true, true, true, true, true, 0},
      {"release with none open closes nothing", true, true, false, false, false, 0},
      {"no recording", false, true, false, true, false, 0},
      {"auto_episode off", true, false, false, true, false, 0},
  };
  for (const DeadmanCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    follower::FollowerCfg cfg;
    cfg.auto_episode = c.auto_episode;
    RuntimeFixture f(cfg);
    if (c.recording) f.open_recorder(dir.path);
    if (c.episode_open) {
      // value() throws on an error, and the engaged optional inside means an episode really
      // opened.
      ASSERT_TRUE(f.rt->start_episode("pick").value());
    }
    (void)f.rt->take_events();
    std::vector<FollowerEvent> events{FollowerEvent::Deadman{c.held}};
    std::vector<CoreOutput> frames;
    ASSERT_TRUE(f.rt->handle_core_output(events, frames));
    // An episode counts as open only when a recorder exists and it holds an episode id.
    const bool open = f.rt->recorder() && f.rt->recorder()->episode_id();
    EXPECT_EQ(open, c.open_after);
    int episode_events = 0;
    for (const RuntimeEvent& e : f.rt->events()) episode_events += e.get<RuntimeEvent::Episode>() ? 1 : 0;
    EXPECT_EQ(episode_events, c.episode_events);
    EXPECT_TRUE(f.rt->events().back().get<FollowerEvent>());  // the deadman event itself, last
  }
}

// Consumes the whole send log and returns the first rpc_reply published on the control topic, or
// JSON null when there is none, so each case starts from an empty log.
nlohmann::json reply_sent(RuntimeFixture& f) {
  for (const Sent& s : f.transport->take()) {
    if (s.where == "ctl" && s.message.value("op", "") == "rpc_reply") return s.message;
  }
  return nullptr;
}

// A handler's map becomes ok true with the map as result; a missing handler or a thrown exception
// becomes ok false with an error text, the exception's message taken as it is; a method name that
// is not UTF-8 appears in the error with U+FFFD in place of the bad byte; the id and participant
// are echoed back from the request.
TEST(FollowerDispatch, RpcRequestsAreAnsweredByTheHandlerOrWithAFailure) {
  RuntimeFixture f;
  f.rt->register_rpc("get_pose", [](std::string_view, const util::json::Map& payload) -> RpcOutcome {
    return util::json::Map{{"echo", payload}};
  });
  f.rt->register_rpc("explode", [](std::string_view, const util::json::Map&) -> RpcOutcome {
    throw std::runtime_error("gripper jammed");
  });
  struct Case {
    const char* method;
    nlohmann::json expect;
  };
  const Case cases[] = {
      {"get_pose", R"({"id":7,"ok":true,"op":"rpc_reply","participant":"op1","result":{"echo":{"x":1}}})"_json},
      {"set_speed",
       R"({"error":"no handler for rpc method set_speed","id":7,"ok":false,"op":"rpc_reply","participant":"op1"})"_json},
      {"explode", R"({"error":"gripper jammed","id":7,"ok":false,"op":"rpc_reply","participant":"op1"})"_json},
      {"bad\xff", R"({"error":"no handler for rpc method bad\ufffd","id":7,"ok":false,"op":"rpc_reply","participant":"op1"})"_json},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    std::vector<FollowerEvent> events{FollowerEvent::RpcRequest{"op1", c.method, util::json::Map{{"x", 1}}, 7}};
    std::vector<CoreOutput> frames;
    ASSERT_TRUE(f.rt->handle_core_output(events, frames));
    EXPECT_EQ(reply_sent(f), c.expect);
    // Whatever the outcome, the request itself is listed once as an RpcRequest event.
    auto listed = f.rt->take_events();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0].get<FollowerEvent>()->get<FollowerEvent::RpcRequest>());
  }
}

// The handler calls back into the runtime while handle_core_output is running it; the call runs on
// another thread with a 10 s limit, so a deadlock fails the test instead of hanging it.
TEST(FollowerDispatch, AHandlerMayCallTheRuntimeWithoutDeadlock) {
  RuntimeFixture f;
  follower::FollowerRuntime* rt = f.rt.get();
  f.rt->register_rpc("status", [rt](std::string_view, const util::json::Map&) -> RpcOutcome {
    auto metrics = rt->runtime_metrics();
    auto link = rt->link_report(0.0);
    // If either call returns an error, the reply carries the error "internal" and the result check
    // below fails.
    if (!metrics || !link) return std::unexpected(std::string("internal"));
    return util::json::Map{{"held", (*metrics)["queueHeld"]}};
  });
  auto done = std::async(std::launch::async, [&] {
    std::vector<FollowerEvent> events{FollowerEvent::RpcRequest{"op1", "status", util::json::Map::object(), 1}};
    std::vector<CoreOutput> frames;
    return f.rt->handle_core_output(events, frames).has_value();
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(done.get());
  // Nothing was queued, so queueHeld reads 0.
  EXPECT_EQ(reply_sent(f)["result"], (nlohmann::json{{"held", 0}}));
}

// Replies are stored by id: a second reply for id 5 replaces the first, and take_rpc_reply removes
// what it returns. With ids 1 to 100 and 64 kept, the oldest kept is 100 − 64 + 1 = 37, so 36 is
// gone.
TEST(FollowerDispatch, RpcRepliesKeepTheLaterOfOneIdAndOnlyTheNewest64) {
  RuntimeFixture f;
  auto reply = [&](std::uint64_t id, RpcOutcome r) {
    std::vector<FollowerEvent> events{FollowerEvent::RpcReply{id, std::move(r)}};
    std::vector<CoreOutput> frames;
    ASSERT_TRUE(f.rt->handle_core_output(events, frames));
  };
  reply(5, util::json::Map{{"v", 1}});
  reply(5, std::unexpected(std::string("second")));
  EXPECT_EQ(f.rt->take_rpc_reply(5), (RpcOutcome{std::unexpected(std::string("second"))}));
  EXPECT_FALSE(f.rt->take_rpc_reply(5).has_value());
  for (std::uint64_t id = 1; id <= 100; ++id) reply(id, util::json::Map{{"v", id}});
  EXPECT_EQ(f.rt->rpc_replies_held(), 64u);
  EXPECT_FALSE(f.rt->take_rpc_reply(36).has_value());
  EXPECT_EQ(f.rt->take_rpc_reply(37), (RpcOutcome{util::json::Map{{"v", 37}}}));
  EXPECT_EQ(f.rt->take_rpc_reply(100), (RpcOutcome{util::json::Map{{"v", 100}}}));
}

// Reaching 4097 entries trims the list once to the newest 2049: 4097 − 2049 = 2048 are dropped, so
// the front is Observed{2049}.
TEST(FollowerDispatch, TheEventListKeepsTheNewest2049OnceItPasses4096) {
  RuntimeFixture f;
  for (std::uint64_t i = 1; i <= 4097; ++i) f.rt->push_event(RuntimeEvent{FollowerEvent{FollowerEvent::Observed{i}}});
  const auto& events = f.rt->events();
  ASSERT_EQ(events.size(), 2049u);
  EXPECT_EQ(events.front(), RuntimeEvent{FollowerEvent{FollowerEvent::Observed{2049}}});
  EXPECT_EQ(events.back(), RuntimeEvent{FollowerEvent{FollowerEvent::Observed{4097}}});
}

// create refuses a config whose starvation failsafe is TorqueOff while torque_control is off; the
// same config with torque_control on is accepted.
TEST(FollowerRuntimeCreate, ATorqueOffFailsafeWithoutTorqueControlIsRefused) {
  follower::FollowerCfg cfg;
  cfg.safety.on_starvation = FailsafeAction::TorqueOff;
  auto transport = std::make_shared<LogTransport>();
  auto made = follower::FollowerRuntime::create(cfg, transport, sim::pose_driver(arm3(), kPose),
                                                std::make_shared<ManualClock>());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, FollowerCfgError::Kind::TorqueOffWithoutTorqueControl);
  cfg.torque_control = true;
  EXPECT_TRUE(follower::FollowerRuntime::create(cfg, transport, sim::pose_driver(arm3(), kPose),
                                                std::make_shared<ManualClock>()));
}

// The fixture's clock reads 10.0 s monotonic and kWall0 wall time at construction, and those
// become the runtime's origin; the two rates reach the core's cfg unchanged.
TEST(FollowerRuntimeCreate, TheCoreGetsTheConfiguredRatesAndTheOriginIsTheClockAtConstruction) {
  follower::FollowerCfg cfg;
  cfg.control_hz = 50;
  cfg.observation_hz = 5.0;
  RuntimeFixture f(cfg);
  EXPECT_EQ(f.rt->start_mono_s(), 10.0);
  EXPECT_EQ(f.rt->start_wall_ms(), kWall0);
  auto core = f.shared->core().lock();
  EXPECT_EQ((*core)->cfg().control_hz, 50u);
  EXPECT_EQ((*core)->cfg().observation_hz, 5.0);
}

}  // namespace
}  // namespace teleop::testing
