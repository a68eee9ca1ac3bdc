#pragma once
// The follower's view of the cloud recorder pod: asked for when recording
// starts, followed through the pod's status heartbeats, failed loudly after a
// time limit, released when recording stops. While the pod is being created
// the gate is closed and episodes are refused. Whatever the pod does,
// teleoperation and the local recording go on. Host thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace teleop::follower {

enum class CloudRecordingState : std::uint8_t { Idle, Requested, Starting, Ready, Failed, Stopping };

constexpr std::string_view word(CloudRecordingState s) {
  switch (s) {
    case CloudRecordingState::Idle: return "idle";
    case CloudRecordingState::Requested: return "requested";
    case CloudRecordingState::Starting: return "starting";
    case CloudRecordingState::Ready: return "ready";
    case CloudRecordingState::Failed: return "failed";
    case CloudRecordingState::Stopping: return "stopping";
  }
  return "idle";
}

// Asks the platform for the pod, or releases it: none on success, else the
// failure text.
using CloudHook = std::function<std::optional<std::string>()>;
// Receives every transition: the new state and its reason, if any.
using CloudEventSink = std::function<void(CloudRecordingState, std::optional<std::string>)>;

class CloudGate {
 public:
  CloudGate(bool enabled, double timeout_s) : enabled_(enabled), timeout_s_(timeout_s) {}

  bool enabled() const { return enabled_; }
  CloudRecordingState state() const { return state_; }
  std::optional<double> deadline() const { return deadline_; }
  const std::optional<std::string>& recording_id() const { return recording_id_; }
  void set_hooks(std::shared_ptr<CloudHook> start, std::shared_ptr<CloudHook> stop) {
    start_hook_ = std::move(start);
    stop_hook_ = std::move(stop);
  }
  // Whether an episode must wait: the pod was asked for and does not record yet.
  bool refuses_episodes() const {
    return enabled_ && (state_ == CloudRecordingState::Requested || state_ == CloudRecordingState::Starting);
  }

  // `now` in wall-clock seconds.
  void request_start(double now, const CloudEventSink& sink);
  void on_status(const std::optional<std::string>& word, const std::optional<std::string>& recording_id,
                 const std::optional<std::string>& detail, const CloudEventSink& sink);
  // Fails the gate with "timeout" once `now` is past the deadline while the
  // pod is still being created.
  void check_deadline(double now, const CloudEventSink& sink);
  void stop(const CloudEventSink& sink);
  void set_state(CloudRecordingState next, std::optional<std::string> reason, const CloudEventSink& sink);

 private:
  bool enabled_ = false;
  double timeout_s_ = 90.0;
  CloudRecordingState state_ = CloudRecordingState::Idle;
  std::optional<double> deadline_;
  std::optional<std::string> recording_id_;
  std::shared_ptr<CloudHook> start_hook_;
  std::shared_ptr<CloudHook> stop_hook_;
};

}  // namespace teleop::follower
