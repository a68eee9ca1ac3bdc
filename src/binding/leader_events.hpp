#pragma once
// The operator side's events as hosts see them: a kind word and a payload,
// one JSON object written compactly (keys in byte order, an absent optional
// as null with its key present, a non-finite number as null). Only an
// observation's staleness is rounded (3 places), and its key is left out
// when the staleness is unknown.
#include <vector>

#include "binding/records.hpp"
#include "leader/shared.hpp"
#include "util/json_write.hpp"

namespace teleop::binding::events {

[[nodiscard]] util::json::Map payload_map(const leader::OperatorEvent& event);
[[nodiscard]] TeleopEvent from_operator_event(const leader::OperatorEvent& event);
// One event per input event, in the same order.
[[nodiscard]] std::vector<TeleopEvent> from_operator_events(const std::vector<leader::OperatorEvent>& list);

}  // namespace teleop::binding::events
