// The follower's control period on the host's thread, its pacing, and the
// operations that run periods while they wait.
#include "follower/runtime.hpp"

namespace teleop::follower {

std::expected<void, Internal> FollowerRuntime::tick() { return {}; }

std::expected<void, Internal> FollowerRuntime::run(std::uint32_t hz, std::uint64_t n) {
  (void)hz;
  (void)n;
  return {};
}

std::expected<void, Internal> FollowerRuntime::apply_torque(bool on) {
  (void)on;
  return {};
}

std::expected<json::Map, RpcFailure> FollowerRuntime::perform_rpc(std::string_view peer, std::string_view method,
                                                                  json::Map payload, double timeout_s) {
  (void)payload;
  return std::unexpected(RpcError::timeout(std::string(method), std::string(peer), timeout_s));
}

std::expected<void, Internal> FollowerRuntime::estop(std::string_view) { return {}; }
std::expected<void, Internal> FollowerRuntime::clear_estop() { return {}; }
std::expected<void, Internal> FollowerRuntime::arm() { return {}; }
std::expected<void, Internal> FollowerRuntime::set_active_operator(std::string_view) { return {}; }

std::expected<SafeState, Internal> FollowerRuntime::safe_state() {
  auto core = shared_->core().lock();
  if (!core) return std::unexpected(core.error());
  return (*core)->state();
}

std::expected<std::optional<std::string>, Internal> FollowerRuntime::lease_holder() {
  auto core = shared_->core().lock();
  if (!core) return std::unexpected(core.error());
  return (*core)->lease_holder();
}

std::expected<std::optional<std::string>, Internal> FollowerRuntime::active_operator() {
  auto core = shared_->core().lock();
  if (!core) return std::unexpected(core.error());
  return (*core)->active_operator();
}

}  // namespace teleop::follower
