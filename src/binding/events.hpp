#pragma once
// The robot side's events as hosts see them: a kind word and a payload, one
// JSON object written compactly (keys in byte order, an absent optional as
// null with its key present, a non-finite number as null, invalid UTF-8 as
// U+FFFD). Numbers are written as held; nothing is rounded here.
//
// Two forms of every payload: `payload_map` builds the value, and the
// converters write the same text straight into a string, which a control
// period can afford for its "applied" event.
#include <optional>
#include <string>
#include <vector>

#include "binding/records.hpp"
#include "control/follower_records.hpp"
#include "follower/runtime.hpp"
#include "util/json_write.hpp"

namespace teleop::binding::events {

// An RPC reply's fields into `m`: "id", "ok", and "result" or "error".
void put_rpc_reply(util::json::Map& m, std::uint64_t id, const protocol::RpcOutcome& result);
// A text, or null where there is none.
[[nodiscard]] util::json::Map opt_text(const std::optional<std::string>& v);
// Joint name to number, null where not finite.
[[nodiscard]] util::json::Map joint_map_json(const std::map<std::string, double>& joints);

// The payload as a value: none for the events that yield no TeleopEvent.
[[nodiscard]] std::optional<util::json::Map> payload_map(const follower::RuntimeEvent& event);
[[nodiscard]] util::json::Map payload_map(const control::FollowerEvent& event);

[[nodiscard]] TeleopEvent from_follower_event(const control::FollowerEvent& event);
// None for Rejoined.
[[nodiscard]] std::optional<TeleopEvent> from_runtime_event(const follower::RuntimeEvent& event);
// In the order given, skipping those that yield nothing.
[[nodiscard]] std::vector<TeleopEvent> from_runtime_events(const std::vector<follower::RuntimeEvent>& list);
// The same, appended to `out`.
void append_runtime_events(const std::vector<follower::RuntimeEvent>& list, std::vector<TeleopEvent>& out);

}  // namespace teleop::binding::events
