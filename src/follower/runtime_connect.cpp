// The follower runtime's life: connect, the camera threads, the announce,
// the bitrate pins and disconnect.
#include "follower/runtime.hpp"

namespace teleop::follower {

std::string message(const ConnectError& e) {
  if (const auto* r = std::get_if<RuntimeError>(&e)) return r->message();
  return std::get<Internal>(e).message;
}

std::string message(const RpcFailure& e) {
  if (const auto* r = std::get_if<RpcError>(&e)) return r->message();
  return std::get<Internal>(e).message;
}

FollowerRuntime::~FollowerRuntime() { (void)disconnect(); }

std::expected<void, ConnectError> FollowerRuntime::connect() {
  connected_ = true;
  return {};
}

void FollowerRuntime::start_cameras(std::vector<std::shared_ptr<CameraSource>> sources) { (void)sources; }

std::expected<void, Internal> FollowerRuntime::disconnect() {
  if (disconnected_) return {};
  connected_ = false;
  disconnected_ = true;
  return {};
}

std::expected<void, Internal> FollowerRuntime::announce() { return {}; }

void FollowerRuntime::apply_video_bitrate() {}

std::expected<std::optional<std::string>, Internal> FollowerRuntime::check_reading(const JointMap& joints) {
  auto core = shared_->core().lock();
  if (!core) return std::unexpected(core.error());
  return (*core)->check_reading(joints);
}

}  // namespace teleop::follower
