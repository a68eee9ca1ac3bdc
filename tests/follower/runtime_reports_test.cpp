// The follower runtime's reports: the metrics record, the once-a-second
// summary and its presence rules, and the joint summaries.
#include <gtest/gtest.h>

#include "follower/runtime_fixture.hpp"
#include "image/image.hpp"

namespace teleop::testing {

using protocol::Lane;
namespace {

// op2's heartbeat arrives with no lease held, so it is counted as a rejected sender. The record
// message and the link change are both still queued, which gives queueHeld 2. One joint-read fault
// and two image faults are noted directly.
TEST(FollowerReports, RuntimeMetricsRecord) {
  RuntimeFixture f;
  f.shared->on_record("pod", nlohmann::json{{"op", "status"}});
  f.shared->on_link(1, "joined");
  f.shared->on_frame("op2", support::heartbeat(1, true, 0), Lane::Reliable);
  f.rt->note_joint_read_fault();
  f.rt->note_image_fault();
  f.rt->note_image_fault();
  auto m = f.rt->runtime_metrics();
  ASSERT_TRUE(m);
  util::json::Map expect = {{"type", "teleopRuntime"},      {"rejectedSender", 1}, {"rejectedOversize", 0},
                      {"rejectedUnknown", 0},         {"rejectedControl", 0}, {"claimsDropped", 0},
                      {"queueHeld", 2},               {"queueDropped", 0},   {"jointReadFaults", 1},
                      {"imageFaults", 2},             {"cloudRecordingState", "idle"},
                      {"jpegDecoder", std::string(image::jpeg_decoder())}};
  // The record message as counted against the queue's byte bound.
  expect["queueHeldBytes"] = follower::queued_bytes(nlohmann::json{{"op", "status"}});
  EXPECT_EQ(*m, expect);
}

// Runs the summary over `ticks` ticks `dt` apart; returns what it sent.
std::vector<util::json::Map> summaries(RuntimeFixture& f, int ticks, double dt) {
  std::vector<util::json::Map> out;
  for (int i = 0; i < ticks; ++i) {
    f.clock->advance(dt);
    if (i > 0) f.rt->note_tick_interval_ms(dt * 1000.0);
    auto s = f.rt->summary_report(f.clock->mono_s(), f.clock->wall_ms());
    EXPECT_TRUE(s);
    if (s && *s) out.push_back(**s);
  }
  return out;
}

// The first call, at t=0.01, only arms the summary. Over 102 ticks 10 ms apart, exactly one
// summary leaves, at the tick one second later. About 100 intervals of 10 ms give a controlHz near
// 100 and a max of 10 ms. No lease is held and no recorder is open, so lease is null and there are
// no camera or recording keys.
TEST(FollowerReports, TheFirstSummaryLeavesAtTheFirstTickASecondAfterTheFirst) {
  RuntimeFixture f;
  f.connect_core();
  const auto sent = summaries(f, 102, 0.01);
  ASSERT_EQ(sent.size(), 1u);
  const util::json::Map& s = sent[0];
  EXPECT_EQ(s["op"], "stats");
  EXPECT_EQ(s["role"], "follower");
  EXPECT_EQ(s["peer"], "robot");
  EXPECT_EQ(s["v"], 1);
  EXPECT_NEAR(s["controlHz"].get<double>(), 100.0, 1.0);
  EXPECT_EQ(s["tickMaxMs"], 10.0);
  EXPECT_EQ(s["lease"], nullptr);
  EXPECT_FALSE(s.contains("cameras"));
  EXPECT_FALSE(s.contains("recording"));
  EXPECT_TRUE(s.contains("dropped"));  // the transport record is there
  // It also went to everyone on the statistics topic.
  bool published = false;
  // The same map is also published on the "stats" topic of the transport.
  for (const Sent& x : f.transport->take()) published |= x.where == "stats" && x.message == s;
  EXPECT_TRUE(published);
}

// Intervals n..1 ms are noted across a 2 s span, so controlHz is n/2. The p95 uses index min(n-1,
// floor(0.95n)) into the sorted intervals: for n=20 that is min(19,19)=19, and for n=21 it is
// min(20,19)=19. Both pick the value 20.
TEST(FollowerReports, TickStatisticsTakeTheP95ByIndexAndEmptyTheQueue) {
  for (const int n : {20, 21}) {
    SCOPED_TRACE(n);
    RuntimeFixture f;
    ASSERT_TRUE(f.rt->summary_report(0.0, kWall0));  // arms it
    for (int i = n; i >= 1; --i) f.rt->note_tick_interval_ms(i);
    auto s = f.rt->summary_report(2.0, kWall0);
    ASSERT_TRUE(s && *s);
    EXPECT_EQ((**s)["controlHz"], n / 2.0);
    EXPECT_EQ((**s)["tickP95Ms"], 20.0);  // index min(n-1, floor(0.95 n)) = 19
    EXPECT_EQ((**s)["tickMaxMs"], static_cast<double>(n));
    // The previous report emptied the interval queue, so a summary with no new ticks has no
    // controlHz key.
    s = f.rt->summary_report(4.0, kWall0);
    ASSERT_TRUE(s && *s);
    EXPECT_FALSE((**s).contains("controlHz"));
  }
}

TEST(FollowerReports, ObservationRateOverTheSummaryInterval) {
  RuntimeFixture f;
  f.connect_core();
  ASSERT_TRUE(f.rt->summary_report(10.0, kWall0));
  {
    auto core = f.shared->core().lock();
    // 150 observations fall within the interval from 10.0 to 11.5. 150 divided by 1.5 s gives
    // obsHz 100, and the next interval has none, so it reports 0.
    for (int i = 0; i < 150; ++i) (void)(*core)->observe(f.driver->pose(), std::nullopt, {}, 10.0 + i * 0.01, kWall0);
  }
  auto s = f.rt->summary_report(11.5, kWall0);
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((**s)["obsHz"], 100.0);
  s = f.rt->summary_report(12.5, kWall0);
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((**s)["obsHz"], 0.0);
}

// lease shows the holder's name only while a claim is held. The recording object shows up once a
// recorder is open, and starting an episode switches its state and fills in the episode id.
TEST(FollowerReports, LeaseAndRecordingPresence) {
  TempDir dir;
  RuntimeFixture f;
  f.connect_core();
  (void)f.claim("op1");
  f.open_recorder(dir.path);
  ASSERT_TRUE(f.rt->summary_report(0.0, kWall0));
  auto s = f.rt->summary_report(1.0, kWall0);
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((**s)["lease"], "op1");
  EXPECT_EQ((**s)["recording"], (util::json::Map{{"state", "idle"}, {"episode", nullptr}, {"rows", 0}}));
  auto id = f.rt->start_episode("t");
  ASSERT_TRUE(id && *id);
  s = f.rt->summary_report(2.0, kWall0);
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((**s)["recording"], (util::json::Map{{"state", "recording"}, {"episode", **id}, {"rows", 0}}));
}

// With cloud recording on and no recorder open, a start request still gives a recording object. It
// has a state and an episode, but no rows key. The metrics report the same gate state.
TEST(FollowerReports, ACloudGateAloneGivesRecordingWithoutRows) {
  follower::FollowerCfg cfg;
  cfg.cloud_recording = true;
  RuntimeFixture f(cfg);
  std::vector<follower::RuntimeEvent> ignored;
  f.rt->gate().request_start(0.0, f.rt->cloud_event_sink(ignored));
  ASSERT_TRUE(f.rt->summary_report(0.0, kWall0));
  auto s = f.rt->summary_report(1.5, kWall0);
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((**s)["recording"], (util::json::Map{{"state", "requested"}, {"episode", nullptr}}));
  EXPECT_EQ(f.rt->runtime_metrics().value()["cloudRecordingState"], "requested");
}

// Records that are not of type teleop-joint are skipped, as are joints with zero samples. Fields
// missing from a kept joint come out as null, and input order is preserved.
TEST(FollowerReports, JointSummariesOnlyForMeasuredJoints) {
  std::vector<util::json::Map> records = {
      util::json::Map{{"type", "teleop-joint"}, {"joint", "a"}, {"samples", 3}, {"trackingErrorP95", 0.5},
                {"clampPositionCount", 1}, {"clampSlewCount", 2}},
      util::json::Map{{"type", "teleop-joint"}, {"joint", "b"}, {"samples", 0}},
      util::json::Map{{"type", "teleop-control"}, {"samples", 9}},
      util::json::Map{{"type", "teleop-joint"}, {"joint", "c"}, {"samples", 1}},
  };
  const auto out = follower::stats::joint_summaries(records);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], (util::json::Map{{"j", "a"}, {"errP95", 0.5}, {"clampPos", 1}, {"clampSlew", 2}}));
  EXPECT_EQ(out[1], (util::json::Map{{"j", "c"}, {"errP95", nullptr}, {"clampPos", nullptr}, {"clampSlew", nullptr}}));
}

// Until the transport has a round-trip time, rttSource is "none". Once rtt_ms is set, the report
// carries it as transportRttMs.
TEST(FollowerReports, LinkReportTakesTheProbeRoundTrip) {
  RuntimeFixture f;
  f.transport->link.sent_reliable = 3;
  f.transport->link.bytes_sent = 300;
  auto link = f.rt->link_report(kWall0);
  ASSERT_TRUE(link);
  EXPECT_EQ((*link)["sentReliable"], 3);
  EXPECT_EQ((*link)["rttSource"], "none");
  f.transport->link.rtt_ms = 12.5;
  EXPECT_EQ(f.rt->link_report(kWall0).value()["transportRttMs"], 12.5);
}

}  // namespace
}  // namespace teleop::testing
