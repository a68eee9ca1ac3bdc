// In-memory sessions of a FollowerCore and a LeaderCore that hand each other
// their frames and control messages directly, driven by explicit instants,
// with a simulated arm that follows its written target with a first-order lag.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include "control/follower.hpp"
#include "control/leader.hpp"
#include "leader_fixture.hpp"
#include "sim/arm.hpp"
#include "sim/describe.hpp"
#include "protocol/stats_records.hpp"
#include "util/json_read.hpp"
#include "util/text.hpp"

namespace teleop {

using control::AnnounceInfo;
using control::AnnouncedTrack;
using control::CameraCapture;
using control::CoreSyncedObservation;
using control::FollowerCfg;
using control::FollowerControl;
using control::FollowerCore;
using control::FollowerEvent;
using control::JointLimits;
using control::LeaderControl;
using control::LeaderCore;
using control::LeaderCoreCfg;
using control::LeaderOutput;
using control::Lease;
using control::ObserveResult;
using control::TickOutput;
using control::WriteResult;
using protocol::CoreOutput;
using protocol::JointMap;
using protocol::Lane;
using protocol::RobotDescriptor;
using protocol::SafeState;
using protocol::SafetyConfig;
using protocol::Slew;
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using support::us;

constexpr double kDt = 0.005;  // 200 Hz on both sides
constexpr double kWall0 = 1.7e12;
constexpr const char* kOp = "op-1";
constexpr const char* kRobot = "robot";

RobotDescriptor robot_arm() { return leader_testing::op_arm(); }

// Events that recur every period or observation are counted, not listed.
bool periodic(std::string_view kind) {
  return kind == "applied" || kind == "observed" || kind == "observation" || kind == "synced" || kind == "limited" ||
         kind == "remote_stats" || kind == "stats";
}

struct CameraShot {
  double capture_s;  // robot session seconds
  std::uint32_t frame_id;
  double arrival_s;
};

// One robot, one operator and the wire between them.
class Session {
 public:
  explicit Session(SafetyConfig safety = {}, JointLimits limits = {}, LeaderCoreCfg lcfg = leader_cfg(),
                   RobotDescriptor op_descriptor = robot_arm(), JointMap arm = {{"a", 0}, {"b", 0}, {"c", 0}})
      : robot_(make_robot(std::move(safety), std::move(limits))),
        op_(leader_testing::make_leader(lcfg, std::move(op_descriptor))),
        arm_(std::move(arm), 0.02) {}

  static LeaderCoreCfg leader_cfg() {
    LeaderCoreCfg cfg;
    cfg.publish_hz = 200;
    cfg.heartbeat_hz = 10;
    cfg.stats_hz = 1.0;
    cfg.ping_hz = 1.0;
    return cfg;
  }
  static FollowerCfg follower_cfg() {
    FollowerCfg cfg;
    cfg.control_hz = 200;
    cfg.observation_hz = 50;
    cfg.telemetry_hz = 1;
    cfg.announce_hz = 0.5;
    cfg.stats_hz = 1;
    cfg.ping_hz = 1;
    return cfg;
  }
  static FollowerCore make_robot(SafetyConfig safety, JointLimits limits) {
    auto core = FollowerCore::create(robot_arm(), std::move(limits), std::move(safety), follower_cfg());
    if (!core) throw std::runtime_error(core.error().message());
    core->set_lease_seed(0x5eed);
    return std::move(*core);
  }

  double now() const { return static_cast<double>(tick_) * kDt; }
  double wall(double t) const { return kWall0 + t * 1000.0; }
  double robot_time(double t) const { return t - robot_origin_; }

  // The robot connects at the current instant (again after a restart).
  void connect_robot(bool with_announce = true) {
    robot_origin_ = now();
    auto out = robot_.connect(arm_.pose(), now(), wall(now()));
    from_robot(out.events, out.frames);
    if (with_announce) announce();
  }
  // The robot's process restarts: a fresh core and a fresh session clock.
  void restart_robot(SafetyConfig safety = {}, JointLimits limits = {}) {
    robot_ = make_robot(std::move(safety), std::move(limits));
    connect_robot();
  }
  void announce() {
    AnnounceInfo info;
    for (const auto& c : cameras_) info.tracks.push_back(AnnouncedTrack{c, std::nullopt, 640, 480, 30});
    to_op(robot_.announce(info, wall(now())));
  }

  // ---- operator actions (each routed at once)
  void claim() { from_op(op_.claim()); }
  void estop() { from_op(op_.estop()); }
  void release() { from_op(op_.release()); }
  // ---- the robot host's own actions
  void robot_estop(std::string_view source) {
    auto out = robot_.estop(source);
    from_robot(out.events, out.frames);
  }
  void robot_clear_estop() {
    auto out = robot_.clear_estop();
    from_robot(out.events, out.frames);
  }
  std::string squeeze(const JointMap* pose) {
    auto r = op_.hold_deadman(true, pose);
    return r ? "ok" : r.error().message();
  }
  std::string chunk(const std::vector<JointMap>& rows, double row_dt_s) {
    auto r = op_.send_action_chunk(rows, std::nullopt, row_dt_s, now());
    if (!r) return r.error().message();
    from_op(std::move(*r));
    return "ok";
  }

  // ---- one 5 ms period of both sides at now(), then the clock moves on
  void period(const JointMap* pose) {
    const double t = now();
    op_.note_read_time(true, 0.4);
    op_.set_send_us(120);
    from_op(op_.tick(pose, t));

    TickOutput tk = robot_.control_step(t);
    from_robot(tk.events, tk.frames);
    if (tk.target) {
      arm_.write(*tk.target);
      written_.push_back(*tk.target);
      WriteResult w = robot_.on_write_result(true, t, wall(t));
      if (w.applied) applied_limits_ += w.applied->limits.size();
      from_robot(w.events, w.frames);
    }
    if (tk.observe_due) {
      std::vector<CameraCapture> caps;
      ObserveResult r = robot_.observe(arm_.pose(), std::nullopt, caps, t, wall(t));
      arm_at_.emplace(r.header.t_capture_us, arm_.pose());
      to_op(r.frame);
      from_robot(r.events, r.frames);
    }
    if (tk.announce_due) announce();
    if (tk.stats_due) {
      // The robot's runtime publishes its report as a Stats frame.
      const double ts = wall(t);
      to_op(protocol::stats::report_frame(robot_.stats_records(t, ts), ts));
    }

    // Cameras: a shot every 6th period, delivered 10 ms later.
    if (!cameras_.empty() && tick_ % 6 == 0) shots_.push_back({robot_time(t), next_frame_id_++, t + 0.010});
    while (!shots_.empty() && shots_.front().arrival_s <= t + 1e-9) {
      const CameraShot s = shots_.front();
      shots_.pop_front();
      for (const auto& c : cameras_) op_.on_camera_frame(c, us(s.capture_s), s.frame_id, us(t));
    }

    // The arm moves toward the last written target over the period.
    arm_.advance(kDt);
    ++tick_;
  }
  void run(double seconds, const std::function<JointMap(double)>& pose) {
    const std::uint64_t n = static_cast<std::uint64_t>(std::llround(seconds / kDt));
    for (std::uint64_t i = 0; i < n; ++i) {
      const JointMap p = pose(now());
      period(&p);
    }
  }

  // ---- what happened
  std::vector<std::string> take_log() { return std::exchange(log_, {}); }
  int count(const std::string& kind) const {
    const auto it = counts_.find(kind);
    return it == counts_.end() ? 0 : it->second;
  }
  std::uint32_t digest() const { return digest_; }
  const std::vector<std::string>& transcript() const { return transcript_; }

  FollowerCore& robot() { return robot_; }
  LeaderCore& op() { return op_; }
  JointMap arm() const { return arm_.pose(); }
  std::vector<JointMap>& written() { return written_; }
  std::size_t applied_limits() const { return applied_limits_; }
  const std::map<std::uint64_t, JointMap>& arm_at() const { return arm_at_; }
  void set_cameras(std::vector<std::string> labels) { cameras_ = std::move(labels); }
  // While set, the operator's data frames never reach the robot.
  bool drop_to_robot = false;

 private:
  void record(char side, const std::string& text, std::string_view kind) {
    transcript_.push_back(fmt::format("{:.3f} {} {}", now(), side, text));
    if (periodic(kind)) {
      ++counts_[std::string(kind)];
    } else {
      log_.push_back(fmt::format("{:.3f} {} {}", now(), side, text));
    }
  }
  void hash(const CoreOutput& f) {
    digest_ = util::fnv1a_byte(digest_, static_cast<unsigned char>(f.lane));
    digest_ = util::fnv1a_feed(digest_, f.bytes);
  }

  void to_op(const std::string& bytes) {
    hash(CoreOutput{bytes, Lane::Unreliable});
    from_op(op_.on_frame(kRobot, bytes, now(), wall(now())));
  }

  void from_op(LeaderOutput out) {
    for (const auto& e : out.events) record('L', leader_testing::describe(e), e.kind());
    for (const auto& f : out.frames) {
      hash(f);
      if (f.lane == Lane::Control) {
        transcript_.push_back(fmt::format("{:.3f} L> {}", now(), f.bytes));
        log_.push_back(fmt::format("{:.3f} L> {}", now(), f.bytes));
        auto msg = util::json::parse(f.bytes);
        const FollowerControl c = control::follower::parse_control(*msg);
        if (c.unknown()) continue;
        auto r = robot_.on_control(kOp, c);
        from_robot(r.events, r.frames);
      } else if (!drop_to_robot) {
        auto r = robot_.on_frame(kOp, f.bytes, now());
        from_robot(r.events, r.frames);
      }
    }
  }

  void from_robot(std::vector<FollowerEvent>& events, std::vector<CoreOutput>& frames) {
    for (const auto& e : events) record('F', sim::describe(e), e.kind());
    for (const auto& f : frames) {
      hash(f);
      if (f.lane == Lane::Control) {
        transcript_.push_back(fmt::format("{:.3f} F> {}", now(), f.bytes));
        log_.push_back(fmt::format("{:.3f} F> {}", now(), f.bytes));
        auto msg = util::json::parse(f.bytes);
        const LeaderControl c = control::leader::parse_control(*msg, kOp);
        if (c.other()) continue;
        from_op(op_.on_control(kRobot, c));
      } else if (f.lane == Lane::Rec) {
        transcript_.push_back(fmt::format("{:.3f} F>rec {}", now(), f.bytes));
      } else {
        from_op(op_.on_frame(kRobot, f.bytes, now(), wall(now())));
      }
    }
  }

  FollowerCore robot_;
  LeaderCore op_;
  sim::SimArm arm_;
  double robot_origin_ = 0.0;
  std::uint64_t tick_ = 0;
  std::vector<std::string> cameras_;
  std::deque<CameraShot> shots_;
  std::uint32_t next_frame_id_ = 1;
  std::vector<JointMap> written_;
  std::size_t applied_limits_ = 0;
  std::map<std::uint64_t, JointMap> arm_at_;  // robot µs -> arm pose at each observation

  std::vector<std::string> log_;
  std::vector<std::string> transcript_;
  std::map<std::string, int> counts_;
  std::uint32_t digest_ = util::kFnvBasis;
};

JointMap wave(double t) {
  const double w = 2.0 * std::numbers::pi * 0.5;
  return {{"a", 0.5 * std::sin(w * t)}, {"b", 0.2 * std::cos(w * t) - 0.2}, {"c", 0.1 * t}};
}

JointMap still(double) { return {{"a", 0.0}, {"b", 0.0}, {"c", 0.0}}; }

// Claims and arms; returns the lease the robot minted.
Lease take_control(Session& s) {
  s.claim();
  EXPECT_EQ(s.squeeze(nullptr), "ok");
  return s.robot().lease().value_or(0);
}

// What every take-over at `t` logs: the claim, the grant both ways, then the
// robot seeing the deadman and going active on the first period.
std::vector<std::string> takeover(const std::string& t, Lease lease) {
  const std::string hex = control::lease_text(lease);
  const RobotDescriptor d = robot_arm();
  return {t + " L> {\"op\":\"claim\"}",
          t + " F granted op-1",
          fmt::format("{} F> {{\"fp\":{},\"lease\":\"{}\",\"op\":\"grant\",\"participant\":\"op-1\",\"schema\":\"{}\"}}",
                      t, d.schema_fp(), hex, d.schema_hash()),
          t + " L granted " + hex};
}

std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const std::vector<std::string> kConnect = {"0.000 F safe_state holding starvation", "0.000 F ready",
                                           "0.000 L descriptor " + robot_arm().schema_hash()};

TEST(Session, CommandsFollowATrajectoryUnderTheClamps) {
  SafetyConfig safety;
  safety.slew = Slew::uniform(0.004);  // per period: 0.8 rad/s at 200 Hz
  Session s(safety, JointLimits{{"a", {-0.4, 0.4}}});
  s.connect_robot();
  const Lease lease = take_control(s);
  s.run(2.0, wave);
  EXPECT_EQ(s.take_log(), concat({kConnect, takeover("0.000", lease),
                                  {"0.000 F deadman held", "0.000 F safe_state active -",
                                   // the periodic announce; nothing else happens on the way
                                   "1.995 L descriptor " + robot_arm().schema_hash()}}));

  // One command and one write per period, one observation per 20 ms.
  EXPECT_EQ(s.op().counters().commands_sent, 400u);
  EXPECT_EQ(s.count("applied"), 400);
  EXPECT_EQ(s.count("observed"), 100);
  EXPECT_EQ(s.count("observation"), 100);
  EXPECT_EQ(s.op().counters().observations_reordered, 0u);
  EXPECT_EQ(s.robot().applied_seq(), 400u);
  EXPECT_EQ(s.robot().counters().commands_rejected_stale, 0u);

  // Every written target honours the position limit and the slew limit.
  const auto& w = s.written();
  ASSERT_EQ(w.size(), 400u);
  bool hit_position = false;
  bool hit_slew = false;
  for (std::size_t i = 0; i < w.size(); ++i) {
    EXPECT_LE(std::fabs(w[i].at("a")), 0.4 + 1e-12) << i;
    hit_position = hit_position || std::fabs(w[i].at("a")) == 0.4;
    if (i == 0) continue;
    for (const auto& [j, v] : w[i]) {
      const double step = std::fabs(v - w[i - 1].at(j));
      EXPECT_LE(step, 0.004 + 1e-9) << i << " " << j;
      hit_slew = hit_slew || std::fabs(step - 0.004) < 1e-12;
    }
  }
  EXPECT_TRUE(hit_position);
  EXPECT_TRUE(hit_slew);
  EXPECT_GT(s.count("limited"), 0);
  EXPECT_EQ(static_cast<std::size_t>(s.count("limited")), s.applied_limits());

  // The operator's view of the robot is the last observed arm pose (as 32-bit floats).
  const JointMap& last = s.arm_at().rbegin()->second;
  for (const auto& [j, v] : last) EXPECT_NEAR(s.op().follower_joints().at(j), v, 1e-6) << j;
  EXPECT_EQ(s.op().robot_safe_state(), "active");
  // The arm lags its clamped target by little.
  for (const auto& [j, v] : s.arm()) EXPECT_NEAR(v, w.back().at(j), 0.02) << j;
  // Round trips were measured both ways over the data lanes.
  EXPECT_TRUE(s.op().rtt_ms().has_value());
  EXPECT_TRUE(s.robot().last_rtt_us().has_value());
  EXPECT_EQ(s.count("remote_stats"), 2);  // the operator's statistics frames at 1 Hz
  EXPECT_EQ(s.count("stats"), 2);         // and the robot's
}

TEST(Session, HeartbeatsFeedTheWatchdogAndTheirAbsenceTripsIt) {
  Session s;
  s.connect_robot();
  const Lease lease = take_control(s);
  s.run(0.1, still);
  // A chunk whose horizon (0.975 s) outlasts the 0.5 s watchdog: commands
  // pause, heartbeats alone keep the robot fed.
  std::vector<JointMap> rows(40, JointMap{{"a", 0.1}, {"b", 0.1}, {"c", 0.1}});
  ASSERT_EQ(s.chunk(rows, 0.025), "ok");
  const auto sent_before = s.op().counters().commands_sent;
  s.run(0.975, still);
  EXPECT_EQ(s.op().counters().commands_sent, sent_before);  // paused until 1.075
  EXPECT_TRUE(s.robot().chunk_playing());
  s.run(0.025, still);
  // Commands resume at 1.075 (or one period later when the sum of the
  // spacing lands an ulp above the period grid).
  EXPECT_GE(s.op().counters().commands_sent, sent_before + 4);
  EXPECT_LE(s.op().counters().commands_sent, sent_before + 5);
  EXPECT_FALSE(s.robot().chunk_playing());                      // a command ends the chunk

  // Nothing of the operator's reaches the robot: the watchdog trips just
  // after 0.5 s without a feed (the last command came at 1.095).
  s.drop_to_robot = true;
  s.run(0.6, still);
  s.drop_to_robot = false;
  s.run(0.1, still);
  EXPECT_EQ(s.take_log(), concat({kConnect, takeover("0.000", lease),
                                  {"0.000 F deadman held", "0.000 F safe_state active -",
                                   "1.600 F safe_state holding starvation", "1.700 F safe_state active -"}}));
  EXPECT_EQ(s.robot().counters().watchdog_trips, 2u);  // connect + this one
}

TEST(Session, ChunksPlayAndACancelResumesCommands) {
  Session s;
  s.connect_robot();
  take_control(s);
  s.run(0.05, still);
  std::vector<JointMap> rows;
  for (int k = 0; k < 10; ++k) rows.push_back({{"a", 0.01 * k}, {"b", -0.01 * k}, {"c", 0.0}});
  ASSERT_EQ(s.chunk(rows, 0.05), "ok");  // horizon 0.45 s
  ASSERT_TRUE(s.op().chunk_until().has_value());
  EXPECT_NEAR(*s.op().chunk_until(), 0.5, 1e-12);
  s.run(0.1, still);
  EXPECT_TRUE(s.robot().chunk_playing());
  // The robot interpolates the rows at its own rate: at 0.145 it is 1.9 rows in.
  EXPECT_NEAR(s.written().back().at("a"), 0.019, 1e-9);
  EXPECT_NEAR(s.written().back().at("b"), -0.019, 1e-9);

  s.op().cancel_chunk();
  const auto sent = s.op().counters().commands_sent;
  s.run(0.005, still);
  EXPECT_EQ(s.op().counters().commands_sent, sent + 1);
  EXPECT_FALSE(s.robot().chunk_playing());
  EXPECT_EQ(s.written().back(), still(0));
  // Chunks need the lease.
  const Lease lease = s.op().lease().value();
  s.release();
  EXPECT_EQ(s.chunk(rows, 0.05), "no lease: claim control first");
  const auto log = s.take_log();
  ASSERT_GE(log.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(log.end() - 4, log.end()),
              ElementsAre(fmt::format("0.155 L> {{\"lease\":\"{}\",\"op\":\"release\"}}", control::lease_text(lease)),
                          "0.155 F released released", "0.155 F deadman released",
                          "0.155 F safe_state holding lease_lost"));
}

TEST(Session, EstopFromTheOperatorLatchesTheRobot) {
  Session s;
  s.connect_robot();
  const Lease lease = take_control(s);
  s.run(0.1, still);
  const std::size_t writes = s.written().size();
  s.estop();
  // The robot drops every lease on an e-stop: so does the operator, at once.
  EXPECT_EQ(s.op().lease(), std::nullopt);
  EXPECT_FALSE(s.op().deadman());
  const auto sent = s.op().counters().commands_sent;
  s.run(0.1, still);
  EXPECT_EQ(s.op().counters().commands_sent, sent);
  EXPECT_EQ(s.written().size(), writes);  // no target is written once latched
  EXPECT_EQ(s.robot().state(), SafeState::Estopped);
  EXPECT_EQ(s.op().robot_safe_state(), "estopped");
  // Its heartbeats carry the deadman released from then on: no squeeze reaches the robot.
  EXPECT_EQ(s.take_log(), concat({kConnect, takeover("0.000", lease),
                                  {"0.000 F deadman held", "0.000 F safe_state active -", "0.100 L released estop",
                                   "0.100 L> {\"op\":\"estop\"}", "0.100 F safe_state estopped estop remote:op-1",
                                   "0.100 F released estop", "0.100 F deadman released"}}));
}

// The robot's own e-stop reaches the operator with its next state frame:
// the lease and the deadman go and no command follows; a claim once the
// robot's host cleared it takes a fresh lease under which commands flow.
TEST(Session, EstopAtTheRobotEndsTheOperatorsLease) {
  Session s;
  s.connect_robot();
  const Lease first = take_control(s);
  s.run(0.1, still);
  (void)s.take_log();
  s.robot_estop("button");
  s.run(0.02, still);  // one observation period
  EXPECT_EQ(s.op().lease(), std::nullopt);
  EXPECT_FALSE(s.op().deadman());
  EXPECT_THAT(s.take_log(), ElementsAre("0.100 F safe_state estopped estop button", "0.100 F released estop",
                                        "0.100 F deadman released",
                                        "0.100 F deadman held",  // a heartbeat sent before the operator heard
                                        "0.100 L released estop"));
  const auto sent = s.op().counters().commands_sent;
  s.run(0.1, still);
  EXPECT_EQ(s.op().counters().commands_sent, sent);

  s.robot_clear_estop();
  const Lease second = take_control(s);
  EXPECT_NE(second, first);
  EXPECT_EQ(s.op().lease(), std::optional<Lease>(second));
  s.run(0.1, still);
  EXPECT_EQ(s.robot().state(), SafeState::Active);
  EXPECT_GT(s.op().counters().commands_sent, sent);
  EXPECT_EQ(s.op().lease(), std::optional<Lease>(second));  // the latch's old frames end nothing now
}

TEST(Session, SchemaMismatchIsRefusedAndTheLeaseHandedBack) {
  Session s({}, {}, Session::leader_cfg(), leader_testing::other_arm());
  s.connect_robot(/*with_announce=*/false);
  s.run(0.1, still);  // state frames of a foreign schema before the announce
  EXPECT_EQ(s.op().transport_counters().frames_rejected_schema, 5u);
  EXPECT_EQ(s.op().counters().observations_seen, 0u);
  s.announce();
  s.run(0.1, still);  // adopted: the robot's frames are read now
  EXPECT_EQ(s.op().counters().observations_seen, 5u);
  s.claim();
  EXPECT_EQ(s.op().lease(), std::nullopt);
  EXPECT_EQ(s.robot().lease(), std::nullopt);
  const RobotDescriptor robot = robot_arm();
  const std::string ours = leader_testing::other_arm().schema_hash();
  EXPECT_EQ(s.op().last_refusal(),
            std::optional<std::string>("schema mismatch: follower " + robot.schema_hash() + ", we derived " + ours));
  const std::string grant_line = fmt::format(
      "0.200 F> {{\"fp\":{},\"lease\":\"8c15c390\",\"op\":\"grant\",\"participant\":\"op-1\",\"schema\":\"{}\"}}",
      robot.schema_fp(), robot.schema_hash());
  EXPECT_EQ(s.take_log(),
            (std::vector<std::string>{"0.000 F safe_state holding starvation", "0.000 F ready",
                                      "0.000 L rejected schema", "0.020 L rejected schema", "0.040 L rejected schema",
                                      "0.060 L rejected schema", "0.080 L rejected schema",
                                      "0.100 L descriptor " + robot.schema_hash(), "0.200 L> {\"op\":\"claim\"}",
                                      "0.200 F granted op-1", grant_line,
                                      "0.200 L denied schema mismatch: follower " + robot.schema_hash() +
                                          ", we derived " + ours,
                                      "0.200 L> {\"lease\":\"8c15c390\",\"op\":\"release\"}",
                                      "0.200 F released released"}));
}

TEST(Session, ARestartedRobotResetsTheOperatorsEpoch) {
  Session s;
  s.connect_robot();
  const Lease first = take_control(s);
  s.run(0.2, still);
  const double old_epoch = s.op().vepoch_wall().value();
  EXPECT_GT(s.op().latest_observation_id().value(), 5u);

  s.restart_robot();  // at 0.2: a fresh session clock and fresh observation ids
  EXPECT_EQ(s.op().vepoch_wall(), std::optional<double>(old_epoch + 200.0));
  EXPECT_EQ(s.op().lease(), std::nullopt);
  EXPECT_FALSE(s.op().deadman());
  EXPECT_EQ(s.op().applied_seq(), -1);
  EXPECT_EQ(s.op().latest_observation_id(), std::nullopt);
  const auto sent = s.op().counters().commands_sent;
  s.run(0.1, still);
  EXPECT_EQ(s.op().counters().commands_sent, sent);  // no lease, no commands
  // The new robot's low sequence numbers and ids are taken again.
  EXPECT_EQ(s.op().latest_observation_id(), std::optional<std::uint64_t>(s.robot().last_observation_id()));
  EXPECT_LE(s.robot().last_observation_id(), 6u);
  EXPECT_EQ(s.op().counters().observations_reordered, 0u);

  const Lease second = take_control(s);
  s.run(0.1, still);
  EXPECT_EQ(s.robot().state(), SafeState::Active);
  EXPECT_EQ(s.op().seq(), 20u);  // numbered from 1 again under the new lease
  EXPECT_EQ(s.take_log(),
            concat({kConnect, takeover("0.000", first),
                    {"0.000 F deadman held", "0.000 F safe_state active -", "0.200 F safe_state holding starvation",
                     "0.200 F ready", "0.200 L descriptor " + robot_arm().schema_hash(), "0.200 L released restart"},
                    takeover("0.300", second),
                    {"0.300 F safe_state active -", "0.305 F deadman held"}}));
}

TEST(Session, DeadmanRefusedUntilTheOperatorIsAligned) {
  LeaderCoreCfg cfg = Session::leader_cfg();
  cfg.max_misalignment = 0.1;
  Session s({}, {}, cfg, robot_arm(), JointMap{{"a", 0.3}, {"b", 0.0}, {"c", 0.0}});
  s.connect_robot();
  s.claim();
  const JointMap far{{"a", 0.0}, {"b", 0.0}, {"c", 0.0}};
  EXPECT_EQ(s.squeeze(&far), "cannot arm: no follower state received yet, so the pose difference is unknown");
  s.run(0.05, still);  // observations arrive; no command without the deadman
  EXPECT_EQ(s.op().counters().commands_sent, 0u);
  EXPECT_EQ(s.squeeze(&far), "cannot arm: a differs by -0.3 (limit 0.1). Move the leader to match the follower first.");
  const JointMap near{{"a", 0.25}, {"b", 0.05}, {"c", -0.1}};
  EXPECT_EQ(s.squeeze(&near), "ok");
  s.run(0.05, [&](double) { return near; });
  EXPECT_EQ(s.op().counters().commands_sent, 10u);
  EXPECT_EQ(s.robot().state(), SafeState::Active);
  EXPECT_EQ(s.take_log(), concat({kConnect, takeover("0.000", s.robot().lease().value()),
                                  // the command feeds the robot; the next heartbeat is due at 0.1
                                  {"0.050 F safe_state active -"}}));
}

TEST(Session, SyncedObservationsJoinCameraFramesWithInterpolatedJoints) {
  Session s;
  s.set_cameras({"front", "wrist"});
  s.connect_robot();
  EXPECT_THAT(s.op().cameras(), ElementsAre("front", "wrist"));
  s.op().set_cameras(s.op().cameras(), s.op().cameras().front(), 20000, 100000, 50000);
  take_control(s);

  std::map<std::uint64_t, CoreSyncedObservation> seen;  // by capture instant
  for (int i = 0; i < 200; ++i) {
    const JointMap p = wave(s.now());
    s.period(&p);
    const auto o = s.op().observation(static_cast<std::uint64_t>(std::llround(s.now() * 1e6)), s.wall(s.now()));
    if (!o.frames.empty()) seen.emplace(*o.t_capture_us, o);
  }
  // A row per camera shot once its joint state was in: shots every 30 ms.
  ASSERT_GE(seen.size(), 30u);
  EXPECT_GE(s.count("synced"), 30);
  const auto& samples = s.arm_at();  // observations every 20 ms
  int exact = 0;
  for (const auto& [t, o] : seen) {
    EXPECT_EQ(o.frames.size(), 2u) << t;
    EXPECT_EQ(o.frames.at("front"), o.frames.at("wrist")) << t;
    EXPECT_THAT(o.missing, IsEmpty());
    EXPECT_EQ(o.skew_us, 0u);
    EXPECT_TRUE(o.bracketed || o.exact) << t;
    EXPECT_EQ(o.exact, o.gap_us == 0) << t;
    ASSERT_TRUE(o.capture_ts_ms.has_value());
    EXPECT_DOUBLE_EQ(*o.capture_ts_ms, s.op().vepoch_wall().value() + static_cast<double>(t) / 1000.0);
    // Monotone interpolation: every joint lies between the two samples that
    // bracket the shot (as the 32-bit floats the state frames carried).
    auto after = samples.lower_bound(t);
    ASSERT_NE(after, samples.end());
    if (after->first == t) {
      ++exact;
      EXPECT_EQ(o.gap_us, 0u);
      for (const auto& [j, v] : after->second) EXPECT_EQ(o.joints.at(j), static_cast<double>(static_cast<float>(v)));
      continue;
    }
    ASSERT_NE(after, samples.begin());
    // The gap is the distance to the nearer real sample.
    EXPECT_EQ(o.gap_us, std::min(after->first - t, t - std::prev(after)->first)) << t;
    auto before = std::prev(after);
    for (const auto& [j, v0] : before->second) {
      const double lo = std::min<double>(static_cast<float>(v0), static_cast<float>(after->second.at(j)));
      const double hi = std::max<double>(static_cast<float>(v0), static_cast<float>(after->second.at(j)));
      EXPECT_GE(o.joints.at(j), lo - 1e-12) << t << " " << j;
      EXPECT_LE(o.joints.at(j), hi + 1e-12) << t << " " << j;
    }
  }
  EXPECT_GE(exact, 3);                                     // shots on a sample instant
  EXPECT_GE(seen.size() - static_cast<std::size_t>(exact), 20u);  // and shots between two
  // The armed echo travels with the next command and comes back applied.
  const auto armed = s.op().armed_echo();
  ASSERT_TRUE(armed.has_value());
  const JointMap p = wave(s.now());
  s.period(&p);
  ASSERT_NE(s.robot().last_applied(), nullptr);
  EXPECT_EQ(s.robot().last_applied()->observation_id, armed);

  const auto records = s.op().stats_records(0.0);
  const auto& vs = records.back();
  EXPECT_EQ(vs["type"], "teleop-videosync");
  EXPECT_EQ(vs["rowsIncomplete"], 0);
}

// One scripted session touching every path, run twice: the same bytes both
// ways and the same events, in the same order.
std::pair<std::uint32_t, std::vector<std::string>> scripted() {
  SafetyConfig safety;
  safety.slew = Slew::uniform(0.004);
  Session s(safety, JointLimits{{"a", {-0.4, 0.4}}});
  s.set_cameras({"front"});
  s.connect_robot();
  s.op().set_cameras(s.op().cameras(), "front", 20000, 100000, 50000);
  take_control(s);
  s.run(0.5, wave);
  (void)s.op().observation(500000, s.wall(0.5));
  std::vector<JointMap> rows(10, wave(0.5));
  (void)s.chunk(rows, 0.02);
  s.run(0.1, wave);
  s.drop_to_robot = true;
  s.run(0.6, wave);
  s.drop_to_robot = false;
  s.run(0.2, wave);
  s.estop();
  s.run(0.1, wave);
  s.restart_robot(safety, JointLimits{{"a", {-0.4, 0.4}}});
  take_control(s);
  s.run(0.3, wave);
  return {s.digest(), s.transcript()};
}

TEST(Session, ScriptedSessionIsByteIdentical) {
  const auto a = scripted();
  const auto b = scripted();
  EXPECT_GT(a.second.size(), 1000u);
  EXPECT_EQ(a.first, b.first);
  EXPECT_EQ(a.second, b.second);
}

}  // namespace
}  // namespace teleop
