// The hosted join: its time limit, the metadata the room sees, the three
// subscriptions, the refusals, and what a failed join leaves behind.
#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <limits>

#include "binding/records.hpp"
#include "binding/session.hpp"
#include "hosted_fixture.hpp"
#include "sdk/tracer/tracer.hpp"
#include "support/env_guard.hpp"
#include "support/log_capture.hpp"

namespace teleop::hosted::testing {
namespace {

using ::teleop::testing::EnvGuard;
using ::teleop::testing::LogLines;
using tarnwick_transport::join_timeout;

constexpr std::string_view kTimeoutTail =
    " did not complete within 0.5s. The room may be wedged (try a fresh room id), the token expired, or the network "
    "blocked. Raise TELEOP_JOIN_TIMEOUT_S if this link is just slow.";

// The names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (auto* e = ::readdir(dir)) {
    const std::string tid = e->d_name;
    if (tid == "." || tid == "..") continue;
    std::ifstream comm("/proc/self/task/" + tid + "/comm");
    std::string name;
    std::getline(comm, name);
    out.push_back(name);
  }
  ::closedir(dir);
  return out;
}
bool has_thread(std::string_view name) {
  const auto names = thread_names();
  return std::ranges::find(names, name) != names.end();
}

TEST(HostedJoinTimeout, TheVariableAndItsFallbacks) {
  using std::chrono::nanoseconds;
  struct Case {
    const char* value;  // null: unset
    nanoseconds expected;
  };
  const nanoseconds twenty = std::chrono::seconds(20);
  const Case cases[] = {
      {nullptr, twenty},
      {"", twenty},
      {"soon", twenty},
      {"0", twenty},
      {"-5", twenty},
      {"inf", twenty},
      {"-inf", twenty},
      {"NaN", twenty},
      {"5s", twenty},
      {"\xff" "5", twenty},  // not UTF-8
      {" 7.5 ", std::chrono::milliseconds(7500)},
      {"\t7.5\n", std::chrono::milliseconds(7500)},
      {"\u00a07.5\u3000", std::chrono::milliseconds(7500)},  // Unicode white space
      {"+2", std::chrono::seconds(2)},
      {"0.5", std::chrono::milliseconds(500)},
      {"1e-12", nanoseconds(0)},  // under half a nanosecond
      {"1.6e-9", nanoseconds(2)},
      {"1e300", nanoseconds::max()},  // past what a duration holds
  };
  for (const auto& c : cases) {
    std::optional<EnvGuard> env;
    if (c.value != nullptr) {
      env.emplace("TELEOP_JOIN_TIMEOUT_S", c.value);
    } else {
      env.emplace("TELEOP_JOIN_TIMEOUT_S", nullptr);
    }
    EXPECT_EQ(join_timeout(), c.expected) << (c.value ? c.value : "<unset>");
  }
}

TEST(HostedJoinTimeout, DeadlineTextsAndSlowness) {
  auto runtime = *rt::Runtime::start("deadline-test", 1);
  // A step that never finishes gives the time-out text with one decimal.
  auto never = [](rt::CancellationToken t) -> rt::Task<int> {
    co_await t.cancelled();
    co_return 1;
  };
  rt::CancellationToken token;
  auto timed = tarnwick_transport::with_deadline<int>("waiting", std::chrono::milliseconds(500), never(token));
  auto r = runtime->block_on(std::move(timed));
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().message(), "join failed: waiting" + std::string(kTimeoutTail));
  // A zero limit still lets a step that finishes at once win: it is polled first.
  auto at_once = []() -> rt::Task<int> { co_return 7; };
  auto zero = tarnwick_transport::with_deadline<int>("instant", std::chrono::nanoseconds(0), at_once());
  auto z = runtime->block_on(std::move(zero));
  ASSERT_TRUE(z.has_value() && z->has_value());
  EXPECT_EQ(**z, 7);
  runtime->shutdown();

  // A limit past what the clock holds waits 30 years instead.
  EXPECT_EQ(tarnwick_transport::deadline_span(std::chrono::nanoseconds::max()),
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::hours(24) * 365 * 30));
  EXPECT_EQ(tarnwick_transport::deadline_span(std::chrono::seconds(3)), std::chrono::seconds(3));

  LogLines logs("off,tarnwick_teleop::tarnwick_transport=warn", kLogTarget);
  tarnwick_transport::note_slow("joining the room", std::chrono::milliseconds(4999));
  tarnwick_transport::note_slow("joining the room", std::chrono::milliseconds(6000));
  EXPECT_EQ(logs.take(),
            (std::vector<std::string>{"[tarnwick] warning: joining the room is slow (6.0s) — the room or the network "
                                      "is not keeping up; still trying"}));
}

TEST(HostedJoinCallback, WhatReachesTheSink) {
  auto shared = std::make_shared<SharedState>(std::string(kSharedLockName));
  auto sink = std::make_shared<RecordingSink>();
  auto message = [](std::optional<std::string> from, std::string text) {
    sdk::PubSubMessage m;
    m.topic = "t";
    m.message = std::move(text);
    m.sender_id = std::move(from);
    return m;
  };
  auto control = tarnwick_transport::topic_callback(TopicIndex::Control, "me", shared);
  auto record = tarnwick_transport::topic_callback(TopicIndex::Record, "me", shared);
  auto stats = tarnwick_transport::topic_callback(TopicIndex::Stats, "me", shared);
  control(message("peer", R"({"op":"early"})"));  // no sink yet: gone for good
  (*shared->lock())->sink = sink;
  control(message("me", R"({"op":"own"})"));      // this peer's own
  control(message("peer", "{not json"));          // not JSON
  control(message(std::nullopt, R"({"op":"anonymous"})"));
  control(message("peer", R"({"op":"hello"})"));
  record(message("peer", R"({"op":"ev"})"));
  stats(message("peer", "42"));
  record(message("mee", "[]"));  // only an exact match is this peer
  const auto controls = sink->controls();
  ASSERT_EQ(controls.size(), 2u);
  EXPECT_EQ(controls[0].from, "");
  EXPECT_EQ(controls[0].value, nlohmann::json({{"op", "anonymous"}}));
  EXPECT_EQ(controls[1].from, "peer");
  EXPECT_EQ(controls[1].value, nlohmann::json({{"op", "hello"}}));
  const auto records = sink->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].value, nlohmann::json({{"op", "ev"}}));
  EXPECT_EQ(records[1].from, "mee");
  ASSERT_EQ(sink->stats().size(), 1u);
  EXPECT_EQ(sink->stats()[0].value, nlohmann::json(42));
}

class HostedJoin : public HostedSuite {
 protected:
  // How the room stack shows the stand-in's 403 "not for you".
  const std::string refusal_text_ = "RTC error: not for you";
};

TEST_F(HostedJoin, ConnectsSubscribesAndAttaches) {
  auto [t, sink] = connect_attached("follower", "robot", "r1");
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->peer_id().empty());
  EXPECT_EQ(t->peer_id(), t->meeting->local_participant->id);
  ASSERT_TRUE(sink->wait([](const RecordingSink& s) { return !s.links().empty(); }));
  EXPECT_EQ(sink->links().front().text, "joined");
  // The stand-in's report of each request reaches the test through its own
  // pipe, which may trail the room's answers on a busy machine.
  std::set<std::string> topics;
  const auto subscribed = [&] {
    topics.clear();
    for (const auto& r : requests("pubsubSubscribe")) topics.insert(r["data"].value("topic", ""));
    return topics.size() >= 3;
  };
  EXPECT_TRUE(testsupport::wait_until(subscribed, 5s));
  EXPECT_EQ(topics, (std::set<std::string>{"teleop/v2/ctl", "teleop/v2/rec", "teleop/v2/stats"}));
}

TEST_F(HostedJoin, TheMeetingsJoinRunsOnceAndTakesTheSessionId) {
  auto t = connect("recorder", "rec");
  ASSERT_TRUE(t);
  auto ids = [](std::shared_ptr<sdk::Meeting> m) -> rt::Task<std::pair<std::optional<std::string>, std::optional<std::string>>> {
    auto mine = co_await m->session_id.lock();
    auto client = co_await m->room_client->session_id.lock();
    co_return std::pair{*mine, *client};
  };
  auto first = t->runtime->block_on(ids(t->meeting));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->first, first->second);
  // A second join answers at once from the room client's guard and starts no
  // second event loop: the receiver's slot stays empty.
  auto again = t->runtime->block_on(sdk::Meeting::join(t->meeting));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->has_value());
  auto slot = t->runtime->block_on([](std::shared_ptr<sdk::Meeting> m) -> rt::Task<bool> {
    auto held = co_await m->room_events.lock();
    co_return held->has_value();
  }(t->meeting));
  ASSERT_TRUE(slot.has_value());
  EXPECT_FALSE(*slot);
  EXPECT_EQ(requests("join").size(), 1u);
}

TEST_F(HostedJoin, MetadataTheRoomSees) {
  struct Case {
    std::string role;
    std::string robot_id;
    nlohmann::json expected;
  };
  const nlohmann::json sdk = {{"sdk", "teleop"}, {"sdk_version", "0.1.8"}};
  auto with = [&](nlohmann::json extra) {
    extra.update(sdk);
    return extra;
  };
  const Case cases[] = {
      {"follower", "arm-7", with({{"robot_id", "arm-7"}, {"role", "follower"}})},
      {"leader", "arm-7", with({{"role", "leader"}})},
      {"follower", "", with({{"role", "follower"}})},
      {"Follower", "arm-7", with({{"role", "Follower"}})},  // byte for byte
      {"", "arm-7", sdk},
  };
  for (const auto& c : cases) {
    const std::string name = "meta-" + c.role + "-" + c.robot_id;
    auto t = connect(c.role, name, c.robot_id);
    ASSERT_TRUE(t) << name;
    std::optional<nlohmann::json> seen;
    for (const auto& r : requests("join")) {
      if (r["peer"] == t->peer_id()) seen = r["data"]["deviceInfo"]["sdkMetadata"];
    }
    ASSERT_TRUE(seen.has_value()) << name;
    EXPECT_EQ(*seen, c.expected) << name;
    // Keys in alphabetical order on the wire.
    EXPECT_EQ(seen->dump(), c.expected.dump()) << name;
  }
}

TEST_F(HostedJoin, AJoinNeverAnsweredTimesOutAndLeavesNothing) {
  EnvGuard limit("TELEOP_JOIN_TIMEOUT_S", " 0.5 ");
  command({{"cmd", "script"}, {"method", "join"}, {"answer", {{"kind", "never"}}}});
  auto t = try_connect(params("follower", "unanswered"));
  command({{"cmd", "unscript"}});
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().kind, TransportError::Kind::Join);
  EXPECT_FALSE(t.error().internal);
  EXPECT_EQ(t.error().message(), "join failed: joining the room" + std::string(kTimeoutTail));
  // Every "teleop-rt" thread is gone (a shutdown on a worker leaves its join
  // to a short-lived thread, hence the wait).
  EXPECT_TRUE(testsupport::wait_until([] { return !has_thread(kRuntimeName); }, 5s));
}

TEST_F(HostedJoin, ARefusedControlTopicFailsTheJoin) {
  command({{"cmd", "script"},
           {"method", "pubsubSubscribe"},
           {"topic", "teleop/v2/ctl"},
           {"answer", {{"kind", "error"}, {"code", 403}, {"reason", "not for you"}}}});
  auto t = try_connect(params("leader", "refused"));
  command({{"cmd", "unscript"}});
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().kind, TransportError::Kind::Join);
  EXPECT_EQ(t.error().message(), "join failed: could not subscribe to teleop/v2/ctl: " + refusal_text_);
  EXPECT_TRUE(testsupport::wait_until([] { return !has_thread(kRuntimeName); }, 5s));
}

TEST_F(HostedJoin, AnUnansweredControlTopicNestsTheTimeOut) {
  // The room join must fit in the same limit: a first join of the process
  // (the media engine starting) goes before, and the limit leaves room for a
  // loaded machine.
  ASSERT_TRUE(connect("leader", "warm-up"));
  EnvGuard limit("TELEOP_JOIN_TIMEOUT_S", "3");
  command({{"cmd", "script"},
           {"method", "pubsubSubscribe"},
           {"topic", "teleop/v2/ctl"},
           {"answer", {{"kind", "never"}}}});
  auto t = try_connect(params("leader", "unanswered-ctl"));
  command({{"cmd", "unscript"}});
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(),
            "join failed: could not subscribe to teleop/v2/ctl: join failed: subscribing to teleop/v2/ctl did not "
            "complete within 3.0s. The room may be wedged (try a fresh room id), the token expired, or the network "
            "blocked. Raise TELEOP_JOIN_TIMEOUT_S if this link is just slow.");
}

TEST_F(HostedJoin, ARefusedRecordTopicOnlyWarns) {
  LogLines logs("off,tarnwick_teleop::tarnwick_transport=debug", kLogTarget);
  command({{"cmd", "script"},
           {"method", "pubsubSubscribe"},
           {"topic", "teleop/v2/rec"},
           {"answer", {{"kind", "error"}, {"code", 403}, {"reason", "not for you"}}}});
  auto t = connect("follower", "no-records");
  command({{"cmd", "unscript"}});
  ASSERT_TRUE(t);
  EXPECT_EQ(logs.matching("message channels"),
            (std::vector<std::string>{"[tarnwick] warning: could not join one of the room's message channels, so "
                                      "recording events will not be reported; teleoperation is unaffected"}));
  EXPECT_EQ(logs.matching("subscribe to"),
            (std::vector<std::string>{"[tarnwick] note: subscribe to teleop/v2/rec failed: " + refusal_text_}));
}

TEST_F(HostedJoin, RefusedOnAWorkerAsAnInternalFailure) {
  auto runtime = *rt::Runtime::start("host-worker", 1);
  auto on_worker = [](JoinParams p) -> rt::Task<std::optional<TransportError>> {
    auto t = hosted::connect(std::move(p));
    if (t) co_return std::nullopt;
    co_return t.error();
  };
  auto r = runtime->block_on(on_worker(params("follower", "on-a-worker")));
  runtime->shutdown();
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value()) << "joined on a runtime worker";
  EXPECT_TRUE((*r)->internal) << (*r)->message();
  EXPECT_TRUE(testsupport::wait_until([] { return !has_thread(kRuntimeName); }, 5s));
}

TEST_F(HostedJoin, TheTracerLevelIsSetOnceAJoinHasRun) {
  auto first = params("follower", "level-1");
  first.log_level = LogLevel::Error;
  ASSERT_TRUE(try_connect(first).has_value());
  // Whatever the host (or the first join of this process) set stays.
  sdk::tracer::global().set_level(sdk::LogLevel::Warn);
  auto second = params("leader", "level-2");
  second.log_level = LogLevel::All;
  ASSERT_TRUE(try_connect(second).has_value());
  EXPECT_EQ(sdk::tracer::global().level(), sdk::LogLevel::Warn);
  sdk::tracer::global().set_level(sdk::LogLevel::None);
}

// The tracer's level comes from TARNWICK_LOG, which a process reads once,
// through the session join a handle makes: so the join runs in a fresh
// child process, where nothing has read the variable or set the level yet.
TEST_F(HostedJoin, TarnwickLogSetsTheTracerLevelThroughTheSessionJoin) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const binding::SessionConfig config{
      .meeting_id = room_,
      .token = "test",
      .name = "level-env",
      .signaling_base_url = server_->http_base(),
      .robot_id = "r1",
      .loopback = false,
  };
  auto in_child = [&config]() -> int {
    ::setenv("TARNWICK_LOG", " Debug ", 1);
    if (sdk::tracer::global().level() != sdk::LogLevel::Info) return 2;  // the level before any join
    auto joined = binding::session::join(config, "follower");
    if (!joined) return 3;
    const bool set = sdk::tracer::global().level() == sdk::LogLevel::Debug;
    (*joined)->leave();
    return set ? 0 : 1;
  };
  // _Exit: the child's runtimes and pools are not torn down by exit handlers.
  EXPECT_EXIT(std::_Exit(in_child()), ::testing::ExitedWithCode(0), "");
}

TEST_F(HostedJoin, TwoTransportsEachHaveTheirOwnRuntimeAndMeeting) {
  auto a = connect("follower", "a", "r");
  auto b = connect("leader", "b");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->runtime, b->runtime);
  EXPECT_NE(a->meeting, b->meeting);
  EXPECT_NE(a->peer_id(), b->peer_id());
  // Each sees the other join the room.
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        auto p = a->runtime->block_on([](std::shared_ptr<sdk::Meeting> m, std::string id) -> rt::Task<bool> {
          auto map = co_await m->participants.read();
          co_return map->contains(id);
        }(a->meeting, b->peer_id()));
        return p && *p;
      },
      10s));
}

}  // namespace
}  // namespace teleop::hosted::testing
