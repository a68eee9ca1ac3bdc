// A robot and an operator core talking through the loopback net, driven by the
// session harness on explicit instants.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "demo/loopback_session.hpp"
#include "util/text.hpp"

namespace teleop::demo {

using control::FollowerCore;
using control::LeaderCore;
using protocol::FrameKind;
using protocol::SafeState;
using protocol::SafeStateReason;
using protocol::TransportCounters;
using transport::LoopbackNet;
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

std::unique_ptr<LoopbackSession> make(SessionOptions options = {}) {
  auto s = LoopbackSession::create(std::move(options));
  if (!s) ADD_FAILURE() << s.error();
  return s ? std::move(*s) : nullptr;
}

SafeState robot_state(const LoopbackSession& s) {
  return s.robot().inspect([](const FollowerCore& c) { return c.state(); });
}

// Claims, then runs until the robot is active (a few periods).
void take_control(LoopbackSession& s) {
  s.claim();
  for (int i = 0; i < 10 && robot_state(s) != SafeState::Active; ++i) s.step();
  ASSERT_EQ(robot_state(s), SafeState::Active);
}

const std::uint8_t kCommandKind = static_cast<std::uint8_t>(FrameKind::Command);

TEST(LoopbackSession, ReachesActiveAfterClaimGrantAndDeadman) {
  auto s = make();
  ASSERT_TRUE(s);
  s->run(0.1);
  // Connected and observing, but nobody holds the lease: no command moves it.
  EXPECT_EQ(robot_state(*s), SafeState::Holding);
  EXPECT_EQ(s->op().inspect([](const LeaderCore& c) { return c.counters().commands_sent; }), 0u);
  EXPECT_EQ(s->arm().write_count(), 0u);

  s->claim();
  const auto lease = s->robot().inspect([](const FollowerCore& c) { return c.lease(); });
  ASSERT_TRUE(lease.has_value());
  EXPECT_EQ(s->op().inspect([](const LeaderCore& c) { return c.lease(); }), lease);
  EXPECT_EQ(s->robot().inspect([](const FollowerCore& c) { return c.lease_holder(); }),
            std::optional<std::string>("operator"));

  s->run(0.05);
  EXPECT_EQ(robot_state(*s), SafeState::Active);
  EXPECT_EQ(s->robot().first_active(), std::optional<double>(0.1));
  const std::string hex = control::lease_text(*lease);
  EXPECT_THAT(s->robot().tally().log,
              ElementsAre("0.000 safe_state holding starvation", "0.000 ready", "0.100 granted operator",
                          "0.100 deadman held", "0.100 safe_state active -"));
  // Two announces at 0: the robot's own on connecting, and its answer to the
  // operator's descriptor request.
  const std::string desc =
      "0.000 descriptor " + s->robot().inspect([](const FollowerCore& c) { return c.descriptor().schema_hash(); });
  EXPECT_THAT(s->op().tally().log,
              ElementsAre("0.000 link 1 joined", desc, desc, "0.100 granted " + hex, "0.100 deadman squeezed"));
  // The robot told the room about its state changes on the record topic.
  EXPECT_EQ(s->op().tally().count("record message"), 3u);
}

TEST(LoopbackSession, CommandsStreamAndAreAppliedUnderTheClamps) {
  SessionOptions options;
  options.record_writes = true;
  auto s = make(options);
  ASSERT_TRUE(s);
  take_control(*s);
  s->run(2.0);

  const SessionReport r = s->report();
  // Undamaged: every command arrives once, in order, and drives one write.
  EXPECT_GT(r.commands_sent, 390u);
  EXPECT_EQ(r.commands_arrived, r.commands_sent);
  EXPECT_EQ(r.robot_rx.frames_recv_in, r.commands_sent);
  EXPECT_EQ(r.robot_rx.frames_lost_in + r.robot_rx.frames_rejected_seq + r.robot_rx.frames_rejected_lease, 0u);
  EXPECT_EQ(r.commands_applied, r.writes);
  EXPECT_EQ(s->robot().inspect([](const FollowerCore& c) { return c.applied_seq(); }),
            s->op().inspect([](const LeaderCore& c) { return c.seq(); }));

  // Every written target keeps within the position limit and moves at most
  // one slew step from the one before; the fast joints hit both.
  const auto& w = s->arm().writes();
  ASSERT_EQ(w.size(), r.writes);
  const double limit = options.position_limit;
  const double slew = 0.01;
  for (std::size_t i = 0; i < w.size(); ++i) {
    for (const auto& [j, v] : w[i]) {
      EXPECT_LE(std::fabs(v), limit + 1e-12) << i << " " << j;
      if (i > 0) {
        EXPECT_LE(std::fabs(v - w[i - 1].at(j)), slew + 1e-9) << i << " " << j;
      }
    }
  }
  EXPECT_GT(r.clamped_position, 0u);
  EXPECT_GT(r.clamped_slew, 0u);
  EXPECT_EQ(s->robot().tally().count("limited"), r.clamped_position + r.clamped_slew);

  // The slowest joint (peak 0.79 rad/s against a 2 rad/s slew limit) is not
  // slew-clamped: its last write is the operator's last command, as the
  // 32-bit float the wire carried.
  const double last_command_t = s->now() - 0.005 - *s->armed_at();
  const double j1 = trajectory(options, last_command_t).at("j1");
  ASSERT_LT(std::fabs(j1), limit);
  EXPECT_EQ(w.back().at("j1"), static_cast<double>(static_cast<float>(j1)));
  // The arm lags its target by little.
  EXPECT_LT(r.max_tracking_error, 0.12);

  // Pings were answered through the nested delivery path both ways.
  EXPECT_TRUE(r.rtt_operator_ms.has_value());
  EXPECT_TRUE(r.rtt_robot_ms.has_value());
  // The echo of each observation came back applied.
  ASSERT_TRUE(r.obs_to_applied_p95_ms.has_value());
  EXPECT_LE(*r.obs_to_applied_p95_ms, 20.0);
  EXPECT_EQ(r.final_state, SafeState::Active);
}

// What the robot's receive gate must report, worked out from the arrival
// order alone: a copy of the newest accepted number is a duplicate, an older
// one a reorder, and a number below the newest that never came is lost.
struct Expected {
  std::uint64_t accepted = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t reorders = 0;
  std::uint64_t lost = 0;
  std::uint64_t unique = 0;
};

Expected account(const std::vector<std::uint32_t>& arrivals) {
  Expected e;
  std::int64_t last = -1;
  std::set<std::uint32_t> seen;
  for (std::uint32_t seq : arrivals) {
    seen.insert(seq);
    if (seq == last) {
      ++e.duplicates;
    } else if (seq < last) {
      ++e.reorders;
    } else {
      ++e.accepted;
      last = seq;
    }
  }
  for (std::int64_t seq = 1; seq < last; ++seq) {
    if (!seen.contains(static_cast<std::uint32_t>(seq))) ++e.lost;
  }
  e.unique = seen.size();
  return e;
}

TEST(LoopbackSession, ReceiveAccountingMatchesWhatTheNetInjected) {
  SessionOptions options;
  options.damage = {7, 11, 13};
  options.trace_commands = true;
  auto s = make(options);
  ASSERT_TRUE(s);
  take_control(*s);
  s->run(3.0);
  // Undamaged periods release every command still held back.
  ASSERT_TRUE(s->set_damage(0, 0, 0));
  s->run(0.05);

  const SessionReport r = s->report();
  const std::vector<std::uint32_t> arrivals = s->robot().command_arrivals();
  const Expected e = account(arrivals);
  ASSERT_EQ(arrivals.size(), r.commands_arrived);

  // The net's own figures for commands on operator -> robot.
  const auto dropped = s->net().dropped(kOperatorPeer, kRobotPeer);
  ASSERT_TRUE(dropped.contains(kCommandKind));
  const std::uint64_t net_dropped = dropped.at(kCommandKind);
  EXPECT_EQ(r.net_dropped_commands, net_dropped);
  EXPECT_EQ(e.unique, r.commands_sent - net_dropped);                  // every command not dropped came
  const std::uint64_t net_copies = arrivals.size() - e.unique;         // the duplicates the net added
  EXPECT_GT(net_dropped, 0u);
  EXPECT_GT(net_copies, 0u);
  EXPECT_GT(e.reorders, 0u);

  const TransportCounters& rx = r.robot_rx;
  EXPECT_EQ(rx.frames_lost_in, net_dropped);
  EXPECT_EQ(rx.frames_lost_in, e.lost);
  EXPECT_EQ(rx.frames_rejected_duplicate, net_copies);
  EXPECT_EQ(rx.frames_rejected_duplicate, e.duplicates);
  EXPECT_EQ(rx.frames_rejected_reorder, e.reorders);
  EXPECT_EQ(rx.frames_rejected_seq, e.duplicates + e.reorders);
  EXPECT_EQ(rx.frames_recv_in, e.accepted);
  EXPECT_EQ(rx.frames_rejected_lease, 0u);

  // The statistics records say the same.
  const auto records = s->robot().inspect([&](const FollowerCore& c) { return c.stats_records(s->now(), 0.0); });
  int found = 0;
  for (const auto& rec : records) {
    if (rec["type"] == "teleop-transport") {
      ++found;
      EXPECT_EQ(rec["framesRejectedDuplicate"], e.duplicates);
      EXPECT_EQ(rec["framesRejectedReorder"], e.reorders);
    } else if (rec["type"] == "teleop-dataloss") {
      ++found;
      EXPECT_EQ(rec["framesLostIn"], net_dropped);
      EXPECT_EQ(rec["framesRecvIn"], e.accepted);
    }
  }
  EXPECT_EQ(found, 2);

  // A drop every 7th payload never starves the watchdog.
  EXPECT_EQ(r.watchdog_trips, 1u);  // the one of the connect
  EXPECT_EQ(r.final_state, SafeState::Active);
}

TEST(LoopbackSession, SilentOperatorTripsTheWatchdogAndResumingRecovers) {
  auto s = make();
  ASSERT_TRUE(s);
  take_control(*s);
  s->run(0.2);
  const double paused_at = s->now();
  s->pause_operator(true);
  s->run(0.6);
  EXPECT_EQ(robot_state(*s), SafeState::Holding);
  EXPECT_EQ(s->robot().inspect([](const FollowerCore& c) { return c.reason(); }),
            std::optional<SafeStateReason>(SafeStateReason::Starvation));
  EXPECT_EQ(s->robot().inspect([](const FollowerCore& c) { return c.counters().watchdog_trips; }), 2u);
  // The last feed came in the period before the pause; the hold comes in the
  // first period more than 0.5 s after it, and nothing is written since.
  const auto log = s->robot().tally().log;
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), fmt::format("{:.3f} safe_state holding starvation", paused_at - 0.005 + 0.505));
  const std::uint64_t writes_held = s->arm().write_count();
  s->run(0.05);
  EXPECT_EQ(s->arm().write_count(), writes_held);

  s->pause_operator(false);
  s->run(0.05);
  EXPECT_EQ(robot_state(*s), SafeState::Active);
  EXPECT_GT(s->arm().write_count(), writes_held);
  EXPECT_EQ(s->robot().tally().log.back(), fmt::format("{:.3f} safe_state active -", paused_at + 0.65));
}

TEST(LoopbackSession, OperatorLeavingReleasesTheLease) {
  auto s = make();
  ASSERT_TRUE(s);
  take_control(*s);
  s->run(0.2);
  const std::uint64_t writes = s->arm().write_count();
  s->operator_leave();
  EXPECT_EQ(s->robot().inspect([](const FollowerCore& c) { return c.lease(); }), std::nullopt);
  EXPECT_EQ(s->robot().inspect([](const FollowerCore& c) { return c.lease_holder(); }), std::nullopt);
  EXPECT_THAT(s->robot().tally().log, Contains(fmt::format("{:.3f} released holder_left", s->now())));
  EXPECT_NE(robot_state(*s), SafeState::Active);
  s->run(0.2);
  EXPECT_EQ(robot_state(*s), SafeState::Holding);
  EXPECT_EQ(s->arm().write_count(), writes);
  // The departing peer is gone from the net: nobody is left to deliver to.
  EXPECT_TRUE(s->net().snapshot(kRobotPeer)->empty());
}

// One scripted session through damage, a silent operator, recovery and a
// departure.
std::pair<std::uint32_t, std::vector<std::string>> scripted(LoopbackNet::Damage damage) {
  SessionOptions options;
  options.damage = damage;
  auto s = make(options);
  if (!s) return {};
  s->run(0.05);
  s->claim();
  s->run(1.0);
  s->pause_operator(true);
  s->run(0.6);
  s->pause_operator(false);
  s->run(0.5);
  s->operator_leave();
  s->run(0.1);
  std::vector<std::string> log = s->robot().tally().log;
  for (const auto& line : s->op().tally().log) log.push_back("op " + line);
  return {s->digest(), log};
}

TEST(LoopbackSession, ScriptedRunIsByteIdentical) {
  const auto a = scripted({7, 11, 13});
  const auto b = scripted({7, 11, 13});
  EXPECT_GT(a.second.size(), 8u);
  EXPECT_EQ(a.first, b.first);
  EXPECT_EQ(a.second, b.second);
  // The digest covers the payloads: other damage, other bytes delivered.
  EXPECT_NE(scripted({7, 11, 0}).first, a.first);
}

}  // namespace
}  // namespace teleop::demo
