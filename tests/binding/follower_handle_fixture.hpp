#pragma once
// A follower handle over the simulated arm on a loopback net of its own, and
// an operator's core on the same net driven by hand from the test thread.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "binding/follower_handle.hpp"
#include "binding/session.hpp"
#include "control/control_msg.hpp"
#include "control/leader.hpp"
#include "sim/host_arm.hpp"
#include "support/quiet_sink.hpp"
#include "transport/loopback.hpp"

namespace teleop::binding::testing {

// A meeting id no other test of the process uses.
inline std::string fresh_meeting() {
  static std::atomic<int> n{0};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("fh-") + (info ? info->name() : "x") + "-" + std::to_string(n.fetch_add(1));
}

// The stock settings of these tests: a driven clock, 100 Hz, observations at
// 10 Hz, no deadman, no cameras.
inline FollowerSettings test_settings() { return sim::follower_settings(100, 10, true); }

// Every peer of the meeting's net that has a sink and has not left.
inline std::vector<std::string> members(const std::string& meeting) {
  std::vector<std::string> out;
  auto net = session::registered_net(meeting);
  if (!net) return out;
  auto snap = net->snapshot("");
  if (!snap) return out;
  for (auto& [name, sink] : *snap) out.push_back(name);
  return out;
}

// An operator's core on the loopback net. Its clock is the follower's, so the
// two sides agree on time without pings.
class LeaderPeer final : public support::QuietSink {
 public:
  static std::shared_ptr<LeaderPeer> join(const std::string& meeting, std::shared_ptr<const util::SessionClock> clock,
                                          protocol::RobotDescriptor descriptor = sim::three_joint_arm()) {
    control::LeaderCoreCfg cfg;
    cfg.publish_hz = 100;
    cfg.heartbeat_hz = 10;
    cfg.stats_hz = 0;
    cfg.ping_hz = 0;
    auto core = control::LeaderCore::create(std::move(descriptor), cfg);
    EXPECT_TRUE(core.has_value());
    auto transport = session::join(SessionConfig{meeting, "", "operator", "", "op", true}, "leader");
    EXPECT_TRUE(transport.has_value());
    auto peer = std::shared_ptr<LeaderPeer>(new LeaderPeer(std::move(*core), *transport, std::move(clock)));
    peer->transport_->attach(peer);
    return peer;
  }
  ~LeaderPeer() override = default;

  std::string id() const { return transport_->peer_id(); }
  void claim() {
    run([](control::LeaderCore& c) { return c.claim(); });
  }
  void estop() {
    run([](control::LeaderCore& c) { return c.estop(); });
  }
  std::uint64_t request_rpc(const std::string& callee, const std::string& method, util::json::Map payload) {
    std::uint64_t id = 0;
    run([&](control::LeaderCore& c) {
      auto [rid, out] = c.request_rpc(callee, method, std::move(payload));
      id = rid;
      return std::move(out);
    });
    return id;
  }
  // One operator period sending `pose`, the deadman squeezed once the lease
  // is held.
  void tick(const protocol::JointMap& pose) {
    run([&](control::LeaderCore& c) {
      if (c.lease() && !c.deadman()) (void)c.hold_deadman(true, &pose);
      return c.tick(&pose, clock_->mono_s());
    });
  }
  std::vector<control::LeaderEvent> take_events() {
    std::lock_guard g(mu_);
    return std::exchange(events_, {});
  }
  std::vector<nlohmann::json> take_control() {
    std::lock_guard g(mu_);
    return std::exchange(control_, {});
  }
  std::optional<control::Lease> lease() {
    std::lock_guard g(mu_);
    return core_.lease();
  }
  void leave() { transport_->leave(); }
  void publish_record(const nlohmann::json& message) { (void)transport_->publish_record(message); }

  void on_frame(std::string_view from, std::string_view bytes, protocol::Lane) override {
    run([&](control::LeaderCore& c) { return c.on_frame(from, bytes, clock_->mono_s(), clock_->wall_ms()); });
  }
  void on_control(std::string_view from, const nlohmann::json& message) override {
    {
      std::lock_guard g(mu_);
      control_.push_back(message);
    }
    const control::LeaderControl control = control::leader::parse_control(message, id());
    if (control.other()) return;
    run([&](control::LeaderCore& c) { return c.on_control(from, control); });
  }

 private:
  LeaderPeer(control::LeaderCore core, std::shared_ptr<transport::Transport> transport, std::shared_ptr<const util::SessionClock> clock)
      : core_(std::move(core)), transport_(std::move(transport)), clock_(std::move(clock)) {}

  // Runs `f` on the core under the lock, then routes what it produced with
  // the lock released (loopback delivery is synchronous).
  template <class F>
  void run(F&& f) {
    std::vector<protocol::CoreOutput> frames;
    {
      std::lock_guard g(mu_);
      control::LeaderOutput out = f(core_);
      for (auto& e : out.events) events_.push_back(std::move(e));
      frames = std::move(out.frames);
    }
    for (const protocol::CoreOutput& o : frames) transport::route_output(*transport_, o);
  }

  std::mutex mu_;
  control::LeaderCore core_;
  std::vector<control::LeaderEvent> events_;
  std::vector<nlohmann::json> control_;
  std::shared_ptr<transport::Transport> transport_;
  std::shared_ptr<const util::SessionClock> clock_;
};

// A follower handle over a simulated three-joint arm, on a meeting of its own.
struct HandleRig {
  explicit HandleRig(FollowerSettings settings = test_settings(), std::string robot_id = "arm-7")
      : meeting(fresh_meeting()),
        arm(std::make_shared<sim::SimHostArm>(sim::three_joint_arm())),
        handle(std::make_unique<FollowerHandle>(SessionConfig{meeting, "", "robot", "", std::move(robot_id), true},
                                                std::move(settings), arm)) {}
  ~HandleRig() {
    handle.reset();
    // A peer and its transport hold each other until it leaves.
    for (auto& p : peers) p->leave();
    reset_loopback(meeting);
  }
  HandleRig(const HandleRig&) = delete;
  HandleRig& operator=(const HandleRig&) = delete;

  std::shared_ptr<LeaderPeer> leader() {
    peers.push_back(LeaderPeer::join(meeting, handle->clock()));
    return peers.back();
  }

  // `tick` at `t` seconds, which must succeed.
  TickPlan tick_at(double t) {
    auto plan = handle->tick(static_cast<std::uint64_t>(std::llround(t * 1e6)));
    EXPECT_TRUE(plan.has_value()) << (plan ? "" : plan.error().message());
    return plan ? std::move(*plan) : TickPlan{};
  }

  std::string meeting;
  std::shared_ptr<sim::SimHostArm> arm;
  std::unique_ptr<FollowerHandle> handle;
  std::vector<std::shared_ptr<LeaderPeer>> peers;
};

inline std::vector<std::string> kinds(const std::vector<TeleopEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.kind);
  return out;
}

// Claims control from `peer` and ticks both sides until the robot is Active;
// the next follower period applies what the operator sends.
inline double activate(HandleRig& rig, LeaderPeer& peer, double t = 0.0) {
  peer.claim();
  for (int i = 0; i < 50 && rig.handle->state() != SafeStateFfi::Active; ++i) {
    t += 0.01;
    (void)rig.tick_at(t);
    if (peer.lease()) peer.tick(rig.arm->pose());
  }
  EXPECT_EQ(rig.handle->state(), SafeStateFfi::Active);
  return t;
}

}  // namespace teleop::binding::testing
