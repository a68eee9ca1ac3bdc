#pragma once
// A follower runtime over a transport double that logs every send and
// publish with its lane or topic, a driver holding a fixed pose, and a
// manual session clock.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "follower/runtime.hpp"
#include "protocol/wire.hpp"
#include "sim/arm.hpp"
#include "sim/follower_doubles.hpp"
#include "support/builders.hpp"
#include "support/manual_clock.hpp"
#include "support/log_capture.hpp"
#include "util/log.hpp"

namespace teleop::util {
// The runtime's test seam: what a session otherwise draws at random.
template <>
struct TestSeam<follower::FollowerRuntime> {
  static void set_episode_seed(follower::FollowerRuntime& rt, std::uint64_t seed) { rt.episode_seed_ = seed; }
};
}  // namespace teleop::util

namespace teleop::testing {

// Seconds of the steady clock since t.
inline double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Episode ids from a known seed instead of a random one.
inline void set_episode_seed(follower::FollowerRuntime& rt, std::uint64_t seed) {
  util::TestSeam<follower::FollowerRuntime>::set_episode_seed(rt, seed);
}

struct Sent {
  std::string where;  // "Reliable", "Unreliable", "ctl", "rec", "stats"
  std::string bytes;  // data lanes
  nlohmann::json message;  // topics
};

// Logs every send and publish with its lane or topic.
class LogTransport final : public sim::QuietTransport {
 public:
  transport::TransportResult send(protocol::Lane lane, std::string_view bytes) override {
    if (!transport::is_data_lane(lane)) return std::unexpected(transport::TransportError::other("not a data lane"));
    log({std::string(transport::lane_name(lane)), std::string(bytes), {}});
    return {};
  }
  transport::TransportResult publish_control(const nlohmann::json& message,
                                  const std::optional<std::vector<std::string>>&) override {
    log({"ctl", {}, message});
    return {};
  }
  transport::TransportResult publish_record(const nlohmann::json& message) override {
    log({"rec", {}, message});
    return {};
  }
  transport::TransportResult publish_stats(const nlohmann::json& message) override {
    log({"stats", {}, message});
    return {};
  }
  transport::LinkStats stats() const override {
    std::lock_guard g(m_);
    return link;
  }
  std::vector<Sent> take() {
    std::lock_guard g(m_);
    return std::exchange(sent_, {});
  }
  transport::LinkStats link;

 private:
  void log(Sent s) {
    std::lock_guard g(m_);
    sent_.push_back(std::move(s));
  }
  mutable std::mutex m_;
  std::vector<Sent> sent_;
};

inline protocol::RobotDescriptor arm3() {
  protocol::RobotDescriptor d = sim::three_joint_arm();
  d.caps = {"chunks"};
  return d;
}
inline const protocol::JointMap kPose{{"a", 0.0}, {"b", 0.0}, {"c", 0.0}};

// Warning and error lines written while it lives.
struct LogCapture : LogLines {
  LogCapture() : LogLines("warn") {}
};

inline constexpr double kWall0 = 1.7e12;

struct RuntimeFixture {
  explicit RuntimeFixture(follower::FollowerCfg cfg = {}) {
    clock = std::make_shared<ManualClock>(10.0, kWall0);
    transport = std::make_shared<LogTransport>();
    driver = sim::pose_driver(arm3(), kPose);
    auto made = follower::FollowerRuntime::create(std::move(cfg), transport, driver, clock);
    if (!made) throw std::runtime_error(made.error().message());
    rt = std::move(*made);
    shared = rt->shared();
  }

  // The core connected directly (no connect of the runtime), its output
  // dropped.
  void connect_core() {
    auto core = shared->core().lock();
    (void)(*core)->connect(driver->pose(), clock->mono_s(), clock->wall_ms());
  }
  // "op" claims the lease through the sink; returns the lease.
  control::Lease claim(std::string_view op) {
    shared->on_control(op, nlohmann::json{{"op", "claim"}});
    auto core = shared->core().lock();
    return *(*core)->lease();
  }
  follower::FollowerQueues drain() {
    follower::FollowerQueues q;
    (void)shared->take(q);
    return q;
  }
  std::uint64_t frames_received() {
    auto core = shared->core().lock();
    return (*core)->transport_counters().frames_received;
  }
  std::string command(std::uint32_t seq, std::optional<control::Lease> lease) {
    auto core = shared->core().lock();
    return support::command((*core)->wire_schema(), {0.f, 0.f, 0.f}, seq,
                            support::us(clock->mono_s()), lease);
  }
  // Opens a local recording under `dir`.
  void open_recorder(const std::filesystem::path& dir) {
    session_dir::RecorderCfg rc = session_dir::RecorderCfg::defaults();
    rc.root = dir;
    auto rec = session_dir::SessionRecorder::open(rc, driver->descriptor(), protocol::SafetyConfig{}, std::string("s1"), kWall0 / 1000.0);
    if (!rec) throw std::runtime_error(rec.error().message);
    rt->set_recorder(std::move(*rec));
  }

  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<LogTransport> transport;
  std::shared_ptr<sim::SimArmDriver> driver;
  std::unique_ptr<follower::FollowerRuntime> rt;
  std::shared_ptr<follower::FollowerShared> shared;
};

// A fresh folder under the system's temporary directory, removed at the end.
struct TempDir {
  TempDir() {
    static std::atomic<int> n{0};
    path = std::filesystem::temp_directory_path() /
           ("follower-runtime-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

}  // namespace teleop::testing
