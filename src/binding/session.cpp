/*
 * Routes a session join either to an in-process LoopbackNet or to the hosted room through
 * hosted::connect. Each LoopbackNet is kept per meeting id in a locked, process-wide map.
 * get_or_create, registered_net, reset_loopback and damage_loopback all reach that map through
 * registry(), locking only for the map step. The map's shared_ptr keeps a net alive between joins.
 * Failures flagged internal are thrown as InternalFailure. Other join failures become Transport
 * errors, or Config errors when the room client refuses a meeting configuration up front.
 */
#include "binding/session.hpp"

#include <atomic>
#include <cstdlib>
#include <map>

#include "binding/logging.hpp"
#include "hosted/hosted.hpp"
#include "transport/loopback.hpp"
#include "util/deployment.hpp"
#include "util/named_mutex.hpp"

namespace teleop::binding {

using transport::LoopbackNet;
using transport::Transport;
using transport::TransportError;
namespace {

using Registry = std::map<std::string, std::shared_ptr<LoopbackNet>, std::less<>>;

// A function-local static, so the map is built on first use and shared by every thread and handle
// in the process.
util::NamedMutex<Registry>& registry() {
  static util::NamedMutex<Registry> r{"loopback registry"};
  return r;
}

// Relaxed ordering is enough: fetch_add still hands each caller a distinct value, and nothing else
// is ordered by it.
std::atomic<std::uint64_t> g_peer_counter{1};

// How the room client words a meeting configuration it refuses up front.
constexpr std::string_view kInvalidMeetingConfig = "Invalid meeting configuration: ";

// Inserts a fresh LoopbackNet the first time a meeting id is seen, so either a join or a damage
// call can create it. The shared_ptr is copied out before the lock guard is destroyed.
std::shared_ptr<LoopbackNet> get_or_create(std::string_view meeting_id) {
  auto r = registry().lock();
  if (!r) throw InternalFailure("loopback registry");
  auto it = (*r)->find(meeting_id);
  if (it == (*r)->end()) it = (*r)->emplace(std::string(meeting_id), LoopbackNet::create()).first;
  return it->second;
}

// Marked noreturn so callers can use it in a branch without writing a return after it.
[[noreturn]] void internal(const TransportError& e) { throw InternalFailure(e.message()); }

// The switch covers every level; the final return only maps values outside the enum to None.
hosted::LogLevel hosted_level(logging::TracerLevel level) {
  switch (level) {
    case logging::TracerLevel::None: return hosted::LogLevel::None;
    case logging::TracerLevel::Error: return hosted::LogLevel::Error;
    case logging::TracerLevel::Warn: return hosted::LogLevel::Warn;
    case logging::TracerLevel::Info: return hosted::LogLevel::Info;
    case logging::TracerLevel::Debug: return hosted::LogLevel::Debug;
    case logging::TracerLevel::All: return hosted::LogLevel::All;
  }
  return hosted::LogLevel::None;
}

}  // namespace

namespace session {

std::string signaling_base(std::string_view configured, std::optional<std::string_view> env) {
  if (!configured.empty()) return std::string(configured);
  if (env) return std::string(*env);
  return std::string(util::kDefaultHost);
}

// std::getenv returns null for an unset variable, which becomes nullopt and so selects the default
// host.
std::string signaling_base(std::string_view configured) {
  const char* env = std::getenv("SIGNALING_BASE_URL");
  return signaling_base(configured, env != nullptr ? std::optional<std::string_view>(env) : std::nullopt);
}

// Unlike get_or_create, this never inserts, so asking about an unknown id leaves the registry
// unchanged.
std::shared_ptr<LoopbackNet> registered_net(std::string_view meeting_id) {
  auto r = registry().lock();
  if (!r) throw InternalFailure("loopback registry");
  auto it = (*r)->find(meeting_id);
  return it == (*r)->end() ? nullptr : it->second;
}

std::expected<std::shared_ptr<Transport>, TeleopError> join(const SessionConfig& config, std::string_view role) {
  if (config.loopback) {
    std::shared_ptr<LoopbackNet> net = get_or_create(config.meeting_id);
    // Because the counter is process-wide, two handles named arm in one meeting still get distinct
    // peer names, such as arm-1 and arm-2.
    const std::uint64_t n = g_peer_counter.fetch_add(1, std::memory_order_relaxed);
    auto member = net->join(config.name + "-" + std::to_string(n));
    if (!member) {
      // An internal failure is thrown as InternalFailure; any other loopback refusal is returned
      // as a Transport error.
      if (member.error().internal) internal(member.error());
      return std::unexpected(TeleopError::transport(member.error().message()));
    }
    return std::shared_ptr<Transport>(std::move(*member));
  }
  // The token is checked only on the hosted path; loopback sessions join without one.
  if (config.token.empty()) return std::unexpected(TeleopError::config(std::string(kNoToken)));
  // participant_id is left unset. The hosted log level follows the binding's environment-selected
  // tracer level through hosted_level.
  hosted::JoinParams params{
      .token = config.token,
      .meeting_id = config.meeting_id,
      .name = config.name,
      .signaling_base_url = signaling_base(config.signaling_base_url),
      .role = std::string(role),
      .robot_id = config.robot_id,
      .participant_id = std::nullopt,
      .log_level = hosted_level(logging::env_level()),
  };
  auto joined = hosted::connect(std::move(params));
  if (!joined) {
    if (joined.error().internal) internal(joined.error());
    // Refused before anything went on the network (an empty meeting id, say):
    // the host's configuration to mend, not the room.
    if (joined.error().kind == TransportError::Kind::Join && joined.error().text.starts_with(kInvalidMeetingConfig)) {
      return std::unexpected(TeleopError::config(joined.error().message()));
    }
    return std::unexpected(TeleopError::transport(joined.error().message()));
  }
  return std::move(*joined);
}

}  // namespace session

void reset_loopback(std::string_view meeting_id) {
  std::shared_ptr<LoopbackNet> dropped;  // released after the registry lock
  auto r = registry().lock();
  if (!r) throw InternalFailure("loopback registry");
  auto it = (*r)->find(meeting_id);
  if (it == (*r)->end()) return;
  // Moving the net out before erasing lets its last reference drop after the registry unlocks:
  // dropped was declared before r, so it is destroyed after it.
  dropped = std::move(it->second);
  (*r)->erase(it);
}

void damage_loopback(std::string_view meeting_id, std::uint32_t drop_every, std::uint32_t dup_every,
                     std::uint32_t reorder_every) {
  // The net is fetched, and the registry lock released, before set_damage takes the net's own
  // lock.
  std::shared_ptr<LoopbackNet> net = get_or_create(meeting_id);
  auto set = net->set_damage(drop_every, dup_every, reorder_every);
  // A refusal that is not internal is ignored, so this call reports no error to its caller.
  if (!set && set.error().internal) internal(set.error());
}

}  // namespace teleop::binding
