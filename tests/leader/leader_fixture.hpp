#pragma once
// A leader's shared state attached to nothing but a loopback member of its
// own, on a manual clock, with a watcher peer that records what the leader
// publishes on the control topic; builders of the robot's announce and of
// received frames.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "control/leader.hpp"
#include "leader/shared.hpp"
#include "sim/arm.hpp"
#include "support/builders.hpp"
#include "support/manual_clock.hpp"
#include "support/quiet_sink.hpp"
#include "transport/loopback.hpp"

namespace teleop::leader_testing {

// Records the control messages a peer receives.
class Watcher final : public support::QuietSink {
 public:
  void on_control(std::string_view from, const nlohmann::json& message) override {
    std::lock_guard g(mu_);
    controls_.push_back(std::string(from) + " " + message.dump());
  }
  std::vector<std::string> controls() {
    std::lock_guard g(mu_);
    return controls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> controls_;
};

inline constexpr double kEpochMs = 1'700'000'000'000.0;  // the robot's session epoch, wall ms
inline constexpr std::uint64_t kNtpUnixOffsetS = 2'208'988'800;

// The NTP form of a Unix instant in microseconds (fraction rounded).
inline std::uint64_t ntp_of_unix_us(std::uint64_t us) {
  const std::uint64_t s = us / 1'000'000 + kNtpUnixOffsetS;
  const std::uint64_t r = us % 1'000'000;
  return (s << 32) | (((r << 32) + 500'000) / 1'000'000);
}
// The NTP stamp of an instant `capture_us` into the robot's session.
inline std::uint64_t ntp_at(std::uint64_t capture_us, double epoch_ms = kEpochMs) {
  return ntp_of_unix_us(static_cast<std::uint64_t>(epoch_ms) * 1000 + capture_us);
}

inline protocol::RobotDescriptor robot_arm() {
  protocol::RobotDescriptor d = sim::three_joint_arm();
  d.robot_id = "arm";
  return d;
}

struct VTrack {
  std::optional<std::string> pid;
  std::string label;
  nlohmann::json fps = 30;
};

// The robot's announce frame: robot id (none leaves it out), epoch and tracks.
inline std::string announce_frame(std::optional<nlohmann::json> robot_id, std::optional<double> vepoch,
                                  const std::vector<VTrack>& tracks = {}) {
  nlohmann::json body = support::announce_body(robot_arm(), vepoch);
  if (robot_id) {
    body["robot_id"] = *robot_id;
  } else {
    body.erase("robot_id");
  }
  nlohmann::json vt = nlohmann::json::array();
  for (const auto& t : tracks) {
    nlohmann::json e{{"label", t.label}, {"w", 640}, {"h", 480}, {"fps", t.fps}};
    if (t.pid) e["pid"] = *t.pid;
    vt.push_back(e);
  }
  body["vtracks"] = vt;
  return support::announce(body);
}

inline std::string state_at(std::uint32_t seq, std::uint64_t t_capture_us) {
  return support::state_frame(robot_arm(), seq, seq, protocol::JointMap{{"a", 0.1}, {"b", 0.2}, {"c", 0.3}}, t_capture_us);
}

inline image::SharedBytes bytes_of(std::size_t n, std::uint8_t fill = 0) {
  return std::make_shared<const std::vector<std::uint8_t>>(n, fill);
}

inline transport::RemoteFrame frame(std::string track, std::optional<std::uint64_t> ntp, std::uint32_t rtp = 0,
                         std::uint64_t lost = 0) {
  return transport::RemoteFrame{ntp, std::move(track), image::FramePixels::i420(bytes_of(16 * 16 * 3 / 2), 16, 16), lost, rtp, false};
}

inline leader::LeaderCfg default_cfg() {
  leader::LeaderCfg cfg;
  cfg.stats_hz = 0;
  cfg.ping_hz = 0;
  cfg.publish_hz = 100;
  return cfg;
}

inline control::LeaderCore make_core(const leader::LeaderCfg& cfg) {
  protocol::RobotDescriptor d = sim::three_joint_arm();
  d.robot_id = "operator";
  auto core = control::LeaderCore::create(d, cfg.core_cfg());
  if (!core) throw std::runtime_error(core.error().message());
  return std::move(*core);
}

struct Fixture {
  explicit Fixture(leader::LeaderCfg c = default_cfg()) : cfg(std::move(c)) {
    net = transport::LoopbackNet::create();
    me = net->join("op").value();
    watcher_member = net->join("watcher").value();
    watcher_member->attach(watcher);
    shared = std::make_shared<leader::LeaderShared>(cfg, make_core(cfg), clock, me);
    me->attach(shared);
    drain();  // the "joined" link event
  }

  // Empties the queue and hands back what it held.
  leader::LeaderQueue drain() {
    auto q = shared->queue().lock().value();
    return std::exchange(*q, leader::LeaderQueue{});
  }

  // The robot "r1" announces with an epoch and one labelled camera "wrist";
  // with `set_cameras` the core's joiner is created.
  void robot_with_camera(bool set_cameras = true, std::string peer = "r1") {
    shared->on_frame(peer, announce_frame("arm", kEpochMs, {{std::nullopt, "wrist"}}), protocol::Lane::Reliable);
    if (set_cameras) {
      auto core = shared->core().lock().value();
      core->set_cameras({"wrist"}, "wrist", 20'000, 400'000, 250'000);
    }
    shared->on_track(transport::RemoteTrack{"T1", peer, "wrist", std::nullopt, true});
  }

  leader::LeaderCfg cfg;
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>(10.0, kEpochMs + 10'000.0);
  std::shared_ptr<transport::LoopbackNet> net;
  std::shared_ptr<transport::LoopbackMember> me;
  std::shared_ptr<transport::LoopbackMember> watcher_member;
  std::shared_ptr<Watcher> watcher = std::make_shared<Watcher>();
  std::shared_ptr<leader::LeaderShared> shared;
};

inline std::size_t count_unsynced(const leader::LeaderQueue& q) {
  std::size_t n = 0;
  for (const auto& e : q.operator_events) n += e.get<leader::OperatorEvent::FrameUnsynced>() != nullptr;
  return n;
}

}  // namespace teleop::leader_testing
