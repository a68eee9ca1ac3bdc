// The follower's full statistics report for a 6-joint arm, every window full:
// the records, the report order, the Stats body, and its compact text.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "protocol/gate.hpp"
#include "protocol/rtt.hpp"
#include "protocol/stats.hpp"
#include "protocol/stats_records.hpp"
#include "util/json_write.hpp"

using teleop::protocol::ControlGlassStats;
using teleop::protocol::JointStats;
using teleop::protocol::LatencyStats;
using teleop::protocol::RttProber;
using teleop::protocol::SafeState;
using teleop::protocol::TransportCounters;

namespace {

using namespace teleop;

// Fills its statistics once in the constructor. Each benchmark then calls only the const records,
// so every iteration reads the same full windows.
struct Follower {
  // Must be declared before joints: members are built in declaration order, and joints is
  // constructed from names.
  std::vector<std::string> names{"shoulder_pan", "shoulder_lift", "elbow_flex", "wrist_flex", "wrist_roll", "gripper"};
  JointStats joints{names};
  LatencyStats latency;
  ControlGlassStats glass;
  TransportCounters counters;
  RttProber rtt{1.0};
  // These hold only the last sample after construction, and records passes them to joints.records.
  std::map<std::string, double> positions;
  std::map<std::string, double> targets;

  Follower() {
    // Windows filled past their capacity with varied values, so the
    // percentile selections do real work.
    for (int i = 0; i < 600; ++i) {
      // Gives a varied sequence in [0, 99.9]. For example, i=1 gives 7919 % 1000 = 919, so x =
      // 91.9; i=2 gives 838, so x = 83.8.
      const double x = static_cast<double>((i * 7919) % 1000) / 10.0;
      std::map<std::string, double> t, p;
      for (std::size_t j = 0; j < names.size(); ++j) {
        // Each joint is offset by its index, so the six joints hold different values. Positions
        // use a slightly larger factor than targets.
        t[names[j]] = x * 0.01 + static_cast<double>(j);
        p[names[j]] = x * 0.011 + static_cast<double>(j);
      }
      joints.record_state(t, p);
      joints.record_telemetry(p, p);
      latency.observe(true, true, x, x * 0.5, x * 0.1);
      glass.observe(x * 0.2, x * 0.1, x * 0.3, x * 0.4);
      positions = p;
      targets = t;
    }
    // Set directly to the number of samples recorded above.
    joints.tick = 600;
    counters.seq_counters_shown = true;
    counters.send_counters_shown = true;
    counters.frames_received = 12345;
    // Two answering peers, so per-peer records are built too.
    for (int i = 0; i < 130; ++i) {
      const double now = i * 1.0;
      rtt.poll(now);
      // Each pong echoes the newest entry of sent(), taken just after this poll.
      const auto sent = rtt.sent().back();
      // The two peers answer 0.03 and 0.05 after the poll time, so their per-peer records differ.
      rtt.on_pong("leader-a", sent, 100, now + 0.03);
      rtt.on_pong("recorder-b", sent, 200, now + 0.05);
    }
  }

  // Every record gets the same wall_ms. now_s is used only by the observation record.
  std::vector<util::json::Map> records(double now_s, double wall_ms) const {
    protocol::stats::FollowerRecords r;
    r.transport = protocol::stats::transport_record(counters, wall_ms);
    r.control = protocol::stats::control_record({600, 20, 580, 3, 1, 2}, SafeState::Active, 0.4, wall_ms, 30, 579);
    r.latency = latency.record(2, wall_ms);
    // Added to the latency record after it is built, so this key appears in the report.
    r.latency["obsToAppliedSaturated"] = std::uint64_t{0};
    r.control_glass = glass.record(wall_ms);
    r.dataloss = protocol::stats::dataloss_record(counters.frames_lost_in, counters.frames_recv_in, wall_ms);
    r.rtt = rtt.stats_record(wall_ms);
    r.session = protocol::stats::session_record({"arm", "arm", 1.7e12}, {1, 0, 2, 0, 0, 0}, std::string("leader-a"), wall_ms);
    r.rtt_peers = rtt.peer_records(wall_ms);
    r.joints = joints.records(positions, targets, wall_ms);
    // With now_s = 100.0, (100.0 - 99.98) * 1000 comes to about 20 ms.
    r.observation = protocol::stats::observation_record(20, 2, (now_s - 99.98) * 1000.0, 1.5, wall_ms);
    // r is moved in because it is local and not used again.
    return protocol::stats::follower_report(std::move(r));
  }
};

void BM_FollowerReportBuild(benchmark::State& state) {
  const Follower f;
  for (auto _ : state) {
    // The same wall-clock value goes to both the records and the body, so every record shares one
    // timestamp.
    auto body = protocol::stats::report_body(f.records(100.0, 1.7e12 + 12345.678), 1.7e12 + 12345.678);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_FollowerReportBuild);

void BM_FollowerReportBuildAndWrite(benchmark::State& state) {
  const Follower f;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto text = util::json::dump(protocol::stats::report_body(f.records(100.0, 1.7e12 + 12345.678), 1.7e12 + 12345.678));
    bytes = text.size();
    // Passing the pointer keeps the text alive without a copy.
    benchmark::DoNotOptimize(text.data());
  }
  // The length of the last iteration's text. Every iteration builds the same report, so this is
  // one report's size.
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FollowerReportBuildAndWrite);

void BM_WindowPercentile512(benchmark::State& state) {
  LatencyStats l;
  // Only the obs_to_applied window gets varied values; the other two arguments are zero.
  for (int i = 0; i < 512; ++i) l.observe(true, true, static_cast<double>((i * 7919) % 1000), 0, 0);
  for (auto _ : state) benchmark::DoNotOptimize(protocol::stats::window_percentile(l.obs_to_applied, 0.95));
}
BENCHMARK(BM_WindowPercentile512);

}  // namespace

// Supplies main for this program's four benchmarks.
BENCHMARK_MAIN();
