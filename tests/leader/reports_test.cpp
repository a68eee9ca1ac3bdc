// The "leader" summary and the reports the handle asks for.
#include <gtest/gtest.h>

#include "runtime_doubles.hpp"

namespace teleop {

using protocol::Lane;
using protocol::SyncedRow;
using transport::RemoteTrack;
namespace {

using namespace leader_testing;

// A connected rig after one tick reports zero counts and the deadman down, with no synced-row
// fields yet.
TEST(LeaderReports, SummaryOfAFreshSession) {
  Rig r;
  r.rt->connect();
  r.rt->tick();
  // Before any synced row: no "interpMs" nor "coverPct", but "unsynced".
  EXPECT_EQ(r.rt->leader_report(11.0, kEpochMs + 11'000.0).dump(),
            R"({"dataBytesIn":0,"dataBytesOut":0,"deadman":"down","disconnects":0,"dropped":0,"droppedLocal":0,)"
            R"("framesSent":0,"framesUnstamped":0,"leadMsMax":0.0,"leadMsP95":0.0,"op":"stats","peer":"op",)"
            R"("readErrors":0,"refusedPartial":0,"role":"leader","sendErrors":0,"sentHz":0.0,"t":1700000011000,)"
            R"("unsynced":0,"v":1})");
  // No recorder report exists for this session.
  EXPECT_FALSE(r.rt->recorder_report(kEpochMs));
}

// The report at 20.0 sets the base for the command rate; 150 ticks 10 ms apart follow, so the
// report at 21.5 gives 150 / 1.5 s = 100 Hz, and the one at 22.5, with no further ticks, gives 0.
TEST(LeaderReports, SummaryOfARunningSession) {
  Rig r;
  r.rt->connect();
  r.shared().on_frame("r1", support::announce(support::announce_body(robot_arm(), kEpochMs, {"left"}, "op-7")),
                      Lane::Reliable);
  r.shared().on_frame("r1", state_at(1, 1000), Lane::Unreliable);
  r.shared().on_track(RemoteTrack{"T1", "r1", "left", std::nullopt, true});
  r.shared().on_video(frame("T1", ntp_at(5'000)));
  r.grant();
  ASSERT_TRUE(r.rt->hold_deadman(true));
  r.rt->tick();
  (void)r.rt->leader_report(20.0, kEpochMs);  // the base of the command rate
  for (int i = 0; i < 150; ++i) {
    r.clock->set(10.0 + 0.01 * i);
    r.rt->tick();
  }
  SyncedRow row;
  // A gap of 2500 µs shows as interpMs 2.5, and a row holding the left frame gives coverPct 100.
  row.gap_us = 2500;
  row.frames = {{"left", {1, 1}}};
  r.rt->deliver_rows({row});

  const util::json::Map report = r.rt->leader_report(21.5, kEpochMs);
  EXPECT_EQ(report.at("sentHz"), 100.0);  // 150 commands in 1.5 s
  EXPECT_EQ(report.at("safeState"), "active");
  EXPECT_EQ(report.at("lease"), "op-7");
  EXPECT_EQ(report.at("deadman"), "up");
  EXPECT_EQ(report.at("interpMs"), 2.5);
  EXPECT_EQ(report.at("coverPct"), 100.0);
  EXPECT_EQ(report.at("rxCameras").dump(), R"([{"frames":1,"h":16,"label":"left","w":16}])");
  EXPECT_FALSE(report.contains("rttMs"));  // no round trip known
  EXPECT_EQ(r.rt->leader_report(22.5, kEpochMs).at("sentHz"), 0.0);
}

}  // namespace
}  // namespace teleop
