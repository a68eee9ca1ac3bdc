// The follower's transport sink: the sender filter, the size limit, the
// bounded queues, and real transport threads against a draining host.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "follower/runtime_fixture.hpp"

namespace teleop::testing {

using control::FollowerEvent;
using control::Lease;
using protocol::CoreOutput;
using protocol::FrameKind;
using protocol::Lane;
using transport::RemoteFrame;
using transport::RemoteTrack;
namespace {

using follower::FollowerQueues;

// One row of the sender-filter table. It gives whether op1 holds a lease, who sends, the frame
// kind, and whether the frame must be refused.
struct FilterCase {
  const char* name;
  bool lease_held;
  const char* from;
  char kind;  // 'c' command, 'h' heartbeat, 'p' ping
  bool rejected;
};

// Commands and heartbeats pass only when a lease is held and they come from its holder. Pings pass
// from anyone, with or without a lease.
TEST(FollowerSink, OnlyTheLeaseHolderMayCommandAnyoneMayPing) {
  const FilterCase cases[] = {
      {"holder's command", true, "op1", 'c', false},
      {"non-holder's command", true, "op2", 'c', true},
      {"command without a lease", false, "op1", 'c', true},
      {"heartbeat without a lease", false, "op1", 'h', true},
      {"non-holder's heartbeat", true, "op2", 'h', true},
      {"holder's heartbeat", true, "op1", 'h', false},
      {"ping without a lease", false, "op2", 'p', false},
      {"non-holder's ping", true, "op2", 'p', false},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeFixture f;
    f.connect_core();
    std::optional<Lease> lease;
    if (c.lease_held) lease = f.claim("op1");
    (void)f.drain();
    std::string bytes;
    // value_or(1) gives the frame a lease value even when none was claimed, so refusals cover
    // frames that do carry a lease.
    if (c.kind == 'c') bytes = f.command(1, lease.value_or(1));
    if (c.kind == 'h') bytes = support::heartbeat(lease.value_or(1), true, support::us(f.clock->mono_s()));
    if (c.kind == 'p') bytes = protocol::wire::encode_ping({123});
    // received is read just before delivery. A refused frame must leave it unchanged and queue
    // neither events nor frames.
    const std::uint64_t received = f.frames_received();
    f.shared->on_frame(c.from, bytes, Lane::Reliable);
    FollowerQueues q = f.drain();
    EXPECT_EQ(q.rejected_sender, c.rejected ? 1u : 0u);
    if (c.rejected) {
      EXPECT_EQ(f.frames_received(), received);
      EXPECT_TRUE(q.pending.empty());
      EXPECT_TRUE(q.frames.empty());
    } else {
      EXPECT_EQ(f.frames_received(), received + 1);
    }
  }
}

// Even while op1 holds the lease, an empty frame and a frame of an unknown kind from op2 are not
// counted as rejected senders. Both go on to the core.
TEST(FollowerSink, EmptyFramesAndOtherKindsReachTheCoreFromAnyone) {
  RuntimeFixture f;
  f.connect_core();
  (void)f.claim("op1");
  f.shared->on_frame("op2", "", Lane::Reliable);
  f.shared->on_frame("op2", std::string(1, '\x63'), Lane::Reliable);  // a kind nobody knows
  EXPECT_EQ(f.drain().rejected_sender, 0u);
}

// A room's data channel carries at most 15360 bytes; a longer payload could
// hold "follower core" through a parse of megabytes and stall the tick.
TEST(FollowerSink, PayloadsLongerThanADataChannelMessageAreRefusedUndecoded) {
  // The limit itself (15360) is accepted, one byte more is refused, and the 3.2 MB case is refused
  // without being decoded.
  for (const std::size_t size : {std::size_t{15360}, std::size_t{15361}, std::size_t{3'200'000}}) {
    SCOPED_TRACE(size);
    RuntimeFixture f;
    f.connect_core();
    // Reserving 40 bytes for the envelope keeps the encoded frame under size. The resize below
    // then pads it with spaces to exactly size.
    std::string pad(size - 40, 'x');
    std::string frame = protocol::wire::encode_json(FrameKind::Stats, nlohmann::json{{"v", 2}, {"pad", pad}});
    frame.resize(size, ' ');  // JSON may end in white space
    ASSERT_EQ(frame.size(), size);
    const std::uint64_t received = f.frames_received();
    f.shared->on_frame("op2", frame, Lane::Reliable);
    FollowerQueues q = f.drain();
    const bool refused = size > follower::kMaxDataPayload;
    EXPECT_EQ(q.rejected_oversize, refused ? 1u : 0u);
    EXPECT_EQ(f.frames_received(), refused ? received : received + 1);
    auto metrics = f.rt->runtime_metrics();
    ASSERT_TRUE(metrics);
    EXPECT_EQ((*metrics)["rejectedOversize"], refused ? 1 : 0);
  }
}

// The link-change queue holds 64 entries. The 65th push drops "link 1", the oldest, and counts one
// drop.
TEST(FollowerSink, TheSixtyFifthLinkChangePushesOutTheOldest) {
  RuntimeFixture f;
  for (int i = 1; i <= 65; ++i) f.shared->on_link(i % 2, "link " + std::to_string(i));
  FollowerQueues q = f.drain();
  ASSERT_EQ(q.links.size(), 64u);
  EXPECT_EQ(q.links.front().text, "link 2");
  EXPECT_EQ(q.links.back(), (follower::LinkChange{1, "link 65"}));
  EXPECT_EQ(q.queue_dropped, 1u);
}

// Pushing 5000 items into a 4096 bound drops the oldest 5000-4096=904, so the front item is number
// 904. Core events and their frames are bounded separately, giving 2×904 drops and 2×4096 items
// held.
TEST(FollowerSink, ListsHoldAtMost4096AndCountEveryItemPushedOut) {
  RuntimeFixture f;
  for (int i = 0; i < 5000; ++i) f.shared->on_record("pod", nlohmann::json{{"op", "status"}, {"n", i}});
  {
    FollowerQueues q = f.drain();
    ASSERT_EQ(q.rec_inbox.size(), 4096u);
    EXPECT_EQ(q.rec_inbox.front()["n"], 904);
    EXPECT_EQ(q.queue_dropped, 904u);
  }
  FollowerQueues q;
  for (int i = 0; i < 5000; ++i) {
    std::vector<FollowerEvent> events{FollowerEvent::Observed{static_cast<std::uint64_t>(i)}};
    std::vector<CoreOutput> frames{CoreOutput{std::to_string(i), Lane::Unreliable}};
    q.enqueue_core_events(events, frames);
  }
  ASSERT_EQ(q.pending.size(), 4096u);
  ASSERT_EQ(q.frames.size(), 4096u);
  EXPECT_EQ(q.pending.front().event, FollowerEvent(FollowerEvent::Observed{904}));
  EXPECT_EQ(q.frames.front().bytes, "904");
  EXPECT_EQ(q.queue_dropped, 2 * 904u);
  EXPECT_EQ(q.held(), 2 * 4096u);
}

// The follower refuses every video track, and tracks, video frames and stats callbacks queue
// nothing.
TEST(FollowerSink, WantsNoVideo) {
  RuntimeFixture f;
  EXPECT_FALSE(f.shared->wants_track(RemoteTrack{"t1", "op1", "front", std::nullopt, true}));
  f.shared->on_track(RemoteTrack{});
  f.shared->on_video(RemoteFrame{});
  f.shared->on_stats("op1", nlohmann::json{{"op", "stats"}});
  EXPECT_EQ(f.drain().held(), 0u);
}

// Three transport threads deliver while the host drains: every record
// message and every stats frame's event is drained or counted as dropped
// exactly once, and every foreign command is counted as rejected.
TEST(FollowerSink, RealThreadsCountEveryFrameOnce) {
  RuntimeFixture f;
  f.connect_core();
  const Lease lease = f.claim("op1");
  (void)f.drain();
  const int n = support::long_suites() ? 20000 : 3000;
  std::atomic<int> running{3};
  std::uint64_t drained_rec = 0;
  std::uint64_t drained_events = 0;
  std::thread commands([&] {
    for (int i = 0; i < n; ++i) {
      const std::string own = f.command(static_cast<std::uint32_t>(i + 1), lease);
      f.shared->on_frame("op1", own, Lane::Unreliable);
      f.shared->on_frame("op2", own, Lane::Unreliable);
    }
    --running;
  });
  std::thread stats([&] {
    const std::string frame = protocol::wire::encode_json(FrameKind::Stats, nlohmann::json{{"v", 2}, {"stats", nlohmann::json::array()}});
    for (int i = 0; i < n; ++i) {
      f.shared->on_frame("op2", frame, Lane::Reliable);
      f.shared->on_frame("op3", protocol::wire::encode_ping({static_cast<std::uint64_t>(i)}), Lane::Reliable);
    }
    --running;
  });
  std::thread records([&] {
    for (int i = 0; i < n; ++i) f.shared->on_record("pod", nlohmann::json{{"op", "status"}, {"state", "running"}});
    --running;
  });
  FollowerQueues q;
  auto drain_once = [&] {
    // rec_inbox sizes are added up per drain, so each take is expected to hand over only what
    // arrived since the previous one. The counters in q are checked as totals after the last
    // drain.
    ASSERT_TRUE(f.shared->take(q));
    drained_rec += q.rec_inbox.size();
    for (const follower::InboundItem& item : q.pending) {
      drained_events += item.event.get<FollowerEvent::RemoteStats>() ? 1 : 0;
    }
  };
  // The host keeps draining until all three producers finish. The drain after the joins collects
  // whatever arrived last.
  while (running.load() > 0) {
    drain_once();
    std::this_thread::yield();
  }
  commands.join();
  stats.join();
  records.join();
  drain_once();
  EXPECT_EQ(q.rejected_sender, static_cast<std::uint64_t>(n));
  // Records and stats events are n each, so drained plus dropped must come to 2n.
  EXPECT_EQ(drained_rec + drained_events + q.queue_dropped, 2 * static_cast<std::uint64_t>(n));
  // At most four lists, each bounded at 4096, can be holding items.
  EXPECT_LE(q.held(), 4 * 4096u);
}

}  // namespace
}  // namespace teleop::testing

namespace teleop::testing {
namespace {

// A lock left broken drops the delivery with one error line; nothing is
// thrown into the transport's thread.
TEST(FollowerSink, ABrokenLockDropsTheDeliveryWithOneLine) {
  // With the core lock poisoned, only the stats frame fails, since the record message needs just
  // the queue: one line, and the metrics still read. With the queue lock poisoned, both deliveries
  // fail: two lines, and the metrics fail too.
  for (const bool core_lock : {true, false}) {
    SCOPED_TRACE(core_lock ? "follower core" : "follower queue");
    RuntimeFixture f;
    f.connect_core();
    if (core_lock) {
      f.shared->core().poison();
    } else {
      f.shared->queues().poison();
    }
    LogCapture logs;
    // A stats frame reaches the core and queues an event: frames the sink
    // refuses before the core's lock never see either lock.
    const std::string stats = protocol::wire::encode_json(FrameKind::Stats, nlohmann::json{{"v", 2}, {"stats", nlohmann::json::array()}});
    EXPECT_NO_THROW(f.shared->on_frame("op2", stats, Lane::Reliable));
    EXPECT_NO_THROW(f.shared->on_record("pod", nlohmann::json{{"op", "status"}}));
    const auto lines = logs.take();
    ASSERT_EQ(lines.size(), core_lock ? 1u : 2u);  // the record message needs only the queue
    EXPECT_NE(lines[0].find(core_lock ? "follower core poisoned" : "follower queue poisoned"), std::string::npos);
    // runtime_metrics succeeds only when the queue lock is intact.
    EXPECT_EQ(f.rt->runtime_metrics().has_value(), core_lock);
  }
}

}  // namespace
}  // namespace teleop::testing
