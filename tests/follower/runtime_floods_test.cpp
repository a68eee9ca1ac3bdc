// What a hostile or broken peer can do to the follower through its sink: a
// flood refused before "follower core", a lease that moves under the
// sender check, a storm of claims, oversized control messages and big RPCs
// that must not grow the queues without bound.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "follower/runtime_fixture.hpp"
#include "util/json_write.hpp"

namespace teleop::testing {

using control::FollowerControl;
using control::FollowerEvent;
using control::Lease;
using protocol::CoreOutput;
using protocol::Lane;
namespace {

using follower::FollowerQueues;
using namespace std::chrono_literals;

std::size_t reply_count(const FollowerQueues& q, std::string_view op) {
  std::size_t n = 0;
  for (const CoreOutput& f : q.frames) n += f.bytes.find(op) != std::string::npos ? 1 : 0;
  return n;
}
std::size_t deny_count(const FollowerQueues& q) { return reply_count(q, "\"deny\""); }

nlohmann::json set_task(std::uint64_t id, std::size_t payload_bytes) {
  // {"task":"xxx..."} is 11 bytes of JSON around the text.
  return {{"op", "rpc"},
          {"id", id},
          {"participant", "robot"},
          {"method", "set_task"},
          {"payload", {{"task", std::string(payload_bytes - 11, 'x')}}}};
}

// The frames a peer without the lease can flood: none may wait for the
// core's lock, which the host's tick holds for its period.
TEST(FollowerFloods, UnknownKindsAndANonHoldersFramesAreRefusedWithoutTheCoreLock) {
  RuntimeFixture f;
  f.connect_core();
  const Lease lease = f.claim("op1");
  (void)f.drain();
  std::string chunk;
  {
    auto core = f.shared->core().lock();
    chunk = support::chunk((*core)->wire_schema(), {{0.f, 0.f, 0.f}}, 1, 0, lease);
  }
  const std::string frames[] = {
      std::string(1, '\x63'), std::string("\x00\x01\x02", 3), std::string(40, '\x0b'),  // kinds nobody has
      f.command(1, lease), support::heartbeat(lease, true, 0), chunk,                   // op1's, sent by op2
  };
  auto core = f.shared->core().lock();  // the tick, mid-period
  ASSERT_TRUE(core);
  auto flood = std::async(std::launch::async, [&] {
    for (int i = 0; i < 100; ++i) {
      for (const std::string& bytes : frames) f.shared->on_frame("op2", bytes, Lane::Unreliable);
    }
  });
  const bool done = flood.wait_for(10s) == std::future_status::ready;
  core->unlock();
  flood.get();
  ASSERT_TRUE(done) << "the sink waited for \"follower core\"";
  const FollowerQueues q = f.drain();
  EXPECT_EQ(q.rejected_unknown, 300u);
  EXPECT_EQ(q.rejected_sender, 300u);
  EXPECT_TRUE(q.pending.empty());
  EXPECT_EQ(f.frames_received(), 0u);
  auto m = f.rt->runtime_metrics();
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["rejectedUnknown"], 300);
}

// The sink's view of the holder can be a moment old; the core's own check
// keeps a frame of the old holder out after every way the lease moves.
TEST(FollowerFloods, AFrameFromTheOldHolderAfterTheLeaseMovedNeverPasses) {
  struct Case {
    const char* name;
    FollowerControl change;  // applied straight to the core: the sink has not seen it
  };
  const Case cases[] = {
      {"released", {FollowerControl::Release{}}},
      {"holder left", {FollowerControl::Left{}}},
      {"e-stop", {FollowerControl::Estop{}}},
      {"reassigned", {FollowerControl::SetActiveOperator{"op3"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeFixture f;
    f.connect_core();
    const Lease lease = f.claim("op1");
    (void)f.drain();
    ASSERT_EQ(*f.shared->published_holder(), "op1");
    {
      auto core = f.shared->core().lock();
      FollowerControl change = c.change;
      if (auto* r = std::get_if<FollowerControl::Release>(&change.value)) r->lease = lease;
      (void)(*core)->on_control("op1", change);
      ASSERT_NE((*core)->lease_holder(), std::optional<std::string>("op1"));
    }
    const std::uint64_t received = f.frames_received();
    f.shared->on_frame("op1", f.command(1, lease), Lane::Unreliable);
    f.shared->on_frame("op1", support::heartbeat(lease, true, 0), Lane::Unreliable);
    const FollowerQueues q = f.drain();
    EXPECT_EQ(q.rejected_sender, 2u);
    EXPECT_EQ(f.frames_received(), received);
    // The next call that takes the core's lock publishes the change.
    f.shared->on_control("op2", nlohmann::json{{"op", "desc_req"}});
    const auto holder = f.shared->published_holder();
    EXPECT_TRUE(!holder || *holder != "op1");
  }
}

// A thousand claims in one period from a peer that cannot have the lease get
// one answer; the next period gets the next one.
TEST(FollowerFloods, AStormOfClaimsIsAnsweredWithOneDenyPerPeriod) {
  RuntimeFixture f;
  f.connect_core();
  (void)f.claim("op1");
  (void)f.drain();
  for (int period = 0; period < 3; ++period) {
    SCOPED_TRACE(period);
    for (int i = 0; i < 1000; ++i) f.shared->on_control("op2", nlohmann::json{{"op", "claim"}});
    f.shared->on_control("op3", nlohmann::json{{"op", "claim"}});
    const FollowerQueues q = f.drain();
    EXPECT_EQ(deny_count(q), 2u);  // op2's first, and op3's
    EXPECT_EQ(q.claims_dropped, 999u * static_cast<std::uint64_t>(period + 1));
  }
  // The holder's own claims in one period are each answered with a grant,
  // as before: a leader re-claiming must not be left unanswered.
  for (int i = 0; i < 3; ++i) f.shared->on_control("op1", nlohmann::json{{"op", "claim"}});
  const FollowerQueues q = f.drain();
  EXPECT_EQ(reply_count(q, "\"grant\""), 3u);
  EXPECT_EQ(q.claims_dropped, 999u * 3u);
  auto core = f.shared->core().lock();
  EXPECT_EQ((*core)->lease_holder(), std::optional<std::string>("op1"));
}

// One record past the bound would otherwise evict every request queued
// before it from the byte-bounded inbox.
TEST(FollowerFloods, ARecordTooBigForTheInboxIsRefusedAndWhatWasQueuedStays) {
  RuntimeFixture f;
  f.connect_core();
  (void)f.drain();
  const nlohmann::json request{{"op", "ep_req"}, {"action", "start"}, {"task", "pick"}};
  f.shared->on_record("op1", request);
  f.shared->on_record("op2", {{"op", "status"}, {"pad", std::string(control::kMaxMessageBytes, ' ')}});
  const FollowerQueues q = f.drain();
  ASSERT_EQ(q.rec_inbox.size(), 1u);
  EXPECT_EQ(q.rec_inbox.front(), request);
  EXPECT_EQ(q.rejected_control, 1u);
}

TEST(FollowerFloods, ControlMessagesAndRpcPayloadsOverTheirBoundsAreRefusedCountedAndWarnedOncePerPeer) {
  struct Case {
    const char* name;
    nlohmann::json message;
    bool refused;
  };
  const std::size_t p = protocol::rpc::kMaxPayloadBytes;
  const Case cases[] = {
      {"set_task at the payload bound", set_task(1, p), false},
      {"set_task one byte over", set_task(2, p + 1), true},
      {"set_task of 3 MB", set_task(3, 3'000'000), true},
      {"a reply whose result is over", {{"op", "rpc_reply"}, {"id", 1}, {"ok", true}, {"result", std::string(p, 'r')}}, true},
      {"a claim padded past the message bound",
       {{"op", "claim"}, {"pad", std::string(control::kMaxMessageBytes, ' ')}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeFixture f;
    f.connect_core();
    LogCapture logs;
    f.shared->on_control("op2", c.message);
    f.shared->on_control("op2", c.message);
    const FollowerQueues q = f.drain();
    EXPECT_EQ(q.rejected_control, c.refused ? 2u : 0u);
    EXPECT_EQ(q.pending.size(), c.refused ? 0u : 1u);  // the RpcRequest (the duplicate is answered)
    const auto lines = logs.take();
    ASSERT_EQ(lines.size(), c.refused ? 1u : 0u);
    if (c.refused) {
      EXPECT_NE(lines[0].find("op2"), std::string::npos);
    }
  }
}

// Two hundred big set_task requests between two periods: what the queue holds
// stays within its byte bound, and every request it let go is counted.
TEST(FollowerFloods, AFloodOfBigRpcsHoldsNoMoreThanTheQueuesByteBound) {
  RuntimeFixture f;
  f.connect_core();
  const int n = 200;
  for (int i = 0; i < n; ++i) {
    f.shared->on_control("op2", set_task(static_cast<std::uint64_t>(i + 1), protocol::rpc::kMaxPayloadBytes));
  }
  const FollowerQueues q = f.drain();
  std::size_t payload_bytes = 0;
  for (const follower::InboundItem& item : q.pending) {
    if (const auto* r = item.event.get<FollowerEvent::RpcRequest>()) payload_bytes += util::json::dump(r->payload).size();
  }
  EXPECT_LE(payload_bytes, follower::kQueueBytesKeep);
  EXPECT_GT(q.pending.size(), 0u);
  EXPECT_LE(q.pending_bytes, follower::kQueueBytesKeep);
  EXPECT_EQ(q.pending.size() + q.queue_dropped, static_cast<std::size_t>(n));
  // The newest survive.
  const auto* last = q.pending.back().event.get<FollowerEvent::RpcRequest>();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->id, static_cast<std::uint64_t>(n));
}

TEST(FollowerFloods, EveryListKeepsItsByteBound) {
  FollowerQueues q;
  const std::string big(300'000, 'b');
  for (int i = 0; i < 40; ++i) {
    q.push_frame(CoreOutput{big, Lane::Reliable});
    q.push_record(nlohmann::json{{"op", "status"}, {"pad", big}});
  }
  EXPECT_LE(q.frames_bytes, follower::kQueueBytesKeep);
  EXPECT_LE(q.rec_bytes, follower::kQueueBytesKeep);
  EXPECT_EQ(q.frames.size() + q.rec_inbox.size() + q.queue_dropped, 80u);
  EXPECT_GT(q.queue_dropped, 0u);
  // A lone entry larger than the whole bound still goes through.
  FollowerQueues one;
  one.push_frame(CoreOutput{std::string(follower::kQueueBytesKeep + 1, 'x'), Lane::Reliable});
  one.push_frame(CoreOutput{"y", Lane::Reliable});
  ASSERT_EQ(one.frames.size(), 1u);
  EXPECT_EQ(one.frames[0].bytes, "y");
  EXPECT_EQ(one.queue_dropped, 1u);
}

}  // namespace
}  // namespace teleop::testing
