#pragma once
// Stand-ins a follower runtime is built over outside a room: a transport that
// accepts everything and delivers nothing, an arm that always reads one pose,
// and a session clock that moves only when told.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "follower/driver.hpp"
#include "transport/transport.hpp"
#include "util/clock.hpp"

namespace teleop::sim {

class QuietTransport : public Transport {
 public:
  std::string peer_id() const override { return "robot"; }
  void attach(std::shared_ptr<TransportSink>) override {}
  TransportResult send(Lane lane, std::string_view) override {
    if (!is_data_lane(lane)) return std::unexpected(TransportError::other("not a data lane"));
    return {};
  }
  TransportResult publish_control(const nlohmann::json&, const std::optional<std::vector<std::string>>&) override {
    return {};
  }
  TransportResult publish_record(const nlohmann::json&) override { return {}; }
  TransportResult publish_stats(const nlohmann::json&) override { return {}; }
  std::expected<std::shared_ptr<CameraSink>, TransportError> publish_camera(std::string_view, std::uint32_t,
                                                                            std::uint32_t, std::uint32_t) override {
    return std::unexpected(TransportError::other("no cameras here"));
  }
  TransportResult set_bitrate(std::string_view, std::uint32_t) override { return {}; }
  std::optional<std::string> producer_id(std::string_view) const override { return std::nullopt; }
  void request_keyframe(std::string_view) override {}
  LinkStats stats() const override { return {}; }
  void leave() override {}
};

// Reads `pose` every time; every other operation succeeds.
class PoseDriver final : public RobotDriver {
 public:
  PoseDriver(RobotDescriptor descriptor, JointMap pose) : descriptor_(std::move(descriptor)), pose(std::move(pose)) {}
  RobotDescriptor descriptor() override { return descriptor_; }
  JointLimits limits() override { return {}; }
  DriverResult read(JointMap& out) override {
    assign_joint_map(out, pose);
    return {};
  }
  DriverResult write_joints(const JointMap&) override { return {}; }
  std::optional<ServoTelemetry> telemetry() override { return std::nullopt; }
  DriverResult torque_enable(bool) override { return {}; }
  DriverResult connect() override { return {}; }
  void disconnect() override {}

 private:
  RobotDescriptor descriptor_;

 public:
  JointMap pose;
};

class StepClock final : public util::SessionClock {
 public:
  std::string debug_text() const override { return "StepClock"; }
  double mono_s() const override { return now; }
  double wall_ms() const override { return 1.7e12 + now * 1000.0; }
  double now = 1.0;
};

}  // namespace teleop::sim
