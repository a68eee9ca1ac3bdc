#pragma once
// Where a handle's session lands. A loopback session joins the in-process
// net the process-wide registry keeps for its meeting id, so every handle of
// the process with that id meets in one net; any other session joins the
// hosted room.
//
// Locks: "loopback registry" is held only for the map lookup or change, and
// released before the net's own "loopback" lock is taken or its damage set.
// A broken lock throws InternalFailure.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "binding/records.hpp"
#include "binding/teleop_error.hpp"
#include "transport/transport.hpp"

namespace teleop::transport {
class LoopbackNet;
}

namespace teleop::binding {

inline constexpr std::string_view kNoToken = "no token: pass token= or set TARNWICK_TOKEN";

namespace session {

// `role` is "follower", "leader" or "recorder". A loopback peer is named
// "{name}-{n}" with n from a process-wide counter starting at 1.
[[nodiscard]] std::expected<std::shared_ptr<transport::Transport>, TeleopError> join(const SessionConfig& config,
                                                                          std::string_view role);

// The hosted join's signalling host: the configuration's when not empty,
// else the variable's value when set (even empty), else the default host.
[[nodiscard]] std::string signaling_base(std::string_view configured, std::optional<std::string_view> env);
// The same with SIGNALING_BASE_URL read from the environment.
[[nodiscard]] std::string signaling_base(std::string_view configured);

// The registry's net for the meeting id, none when there is none.
[[nodiscard]] std::shared_ptr<transport::LoopbackNet> registered_net(std::string_view meeting_id);

}  // namespace session

// Drops the registry's reference to the meeting's net: later joins start a
// fresh one, while members already joined keep talking in the old.
void reset_loopback(std::string_view meeting_id);
// Damages every link of the meeting's net (created and registered when
// there is none yet): every n-th data payload dropped, duplicated or held
// back, counted from 1 per link; 0 switches that kind off.
void damage_loopback(std::string_view meeting_id, std::uint32_t drop_every, std::uint32_t dup_every,
                     std::uint32_t reorder_every);

}  // namespace teleop::binding
