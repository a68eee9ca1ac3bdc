/*
 * Turns follower and leader core events into one-line text. describe puts the event's kind first
 * and appends details after a space; details tests the event against each alternative it knows
 * with get<> in turn and formats that alternative's fields. The vector overloads describe each
 * event in order, so output lines match input positions one to one. Absent optional fields print
 * as '-', and a failed RPC reply prints 'error:' followed by its message.
 */
#include "sim/describe.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "util/json_write.hpp"

namespace teleop::sim {

using control::FollowerEvent;
using control::LeaderEvent;

namespace {

// Numbers go through the JSON writer's formatter, so event text prints doubles the same way
// written JSON does.
std::string num(double v) { return util::json::format_double(v); }

template <class Event>
std::string with_kind(const Event& e) {
  // The kind becomes an owned string so details can be appended; for example, kind 'limited' with
  // details 'a position 1.2 1' gives 'limited a position 1.2 1'.
  std::string s(e.kind());
  if (const auto d = details(e)) s += " " + *d;
  return s;
}

template <class Event>
std::vector<std::string> each(const std::vector<Event>& events) {
  std::vector<std::string> out;
  out.reserve(events.size());
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

}  // namespace

std::optional<std::string> details(const FollowerEvent& e) {
  if (const auto* v = e.get<FollowerEvent::SafeState>()) {
    // The reason prints as '-' when absent, and the source is appended only when present, so the
    // text has two or three words.
    std::string s = fmt::format("{} {}", word(v->state), v->reason ? word(*v->reason) : "-");
    if (v->source) s += " " + *v->source;
    return s;
  }
  if (const auto* v = e.get<FollowerEvent::Limited>()) {
    return fmt::format("{} {} {} {}", v->limit.joint, word(v->limit.rule), num(v->limit.requested),
                       num(v->limit.applied));
  }
  if (const auto* v = e.get<FollowerEvent::Applied>()) {
    // The record is dereferenced without a check, so an Applied event must carry one; applied_seq
    // prints as a signed 32-bit value, for example 'seq=7 ok=true'.
    return fmt::format("seq={} ok={}", static_cast<std::int32_t>(v->record->applied_seq), v->record->write_ok);
  }
  if (const auto* v = e.get<FollowerEvent::Observed>()) return fmt::format("{}", v->observation_id);
  if (const auto* v = e.get<FollowerEvent::Rejected>()) {
    // A rejection without a sequence number prints '-' in its place.
    return fmt::format("{} {}", v->seq ? std::to_string(*v->seq) : "-", v->why);
  }
  if (const auto* v = e.get<FollowerEvent::Granted>()) return v->holder;
  if (const auto* v = e.get<FollowerEvent::Released>()) return v->why;
  if (const auto* v = e.get<FollowerEvent::RpcRequest>()) return fmt::format("{} {} {}", v->from, v->method, v->id);
  if (const auto* v = e.get<FollowerEvent::RpcReply>()) {
    return fmt::format("{} {}", v->id, v->result ? util::json::dump(*v->result) : "error:" + v->result.error());
  }
  if (const auto* v = e.get<FollowerEvent::ActiveOperator>()) return v->operator_id.value_or("-");
  if (const auto* v = e.get<FollowerEvent::Deadman>()) return v->held ? "held" : "released";
  if (const auto* v = e.get<FollowerEvent::Disconnected>()) return v->why;
  if (const auto* v = e.get<FollowerEvent::TorqueCutFailed>()) return std::string(word(v->reason));
  if (const auto* v = e.get<FollowerEvent::RobotFault>()) return v->why;
  // Any alternative not matched above yields none, so describe prints the bare kind for it.
  return std::nullopt;
}

std::optional<std::string> details(const LeaderEvent& e) {
  if (const auto* v = e.get<LeaderEvent::Granted>()) return control::lease_text(v->lease);
  if (const auto* v = e.get<LeaderEvent::Denied>()) return v->reason;
  if (const auto* v = e.get<LeaderEvent::RpcReply>()) {
    return fmt::format("{} {}", v->id, v->result ? util::json::dump(*v->result) : "error:" + v->result.error());
  }
  if (const auto* v = e.get<LeaderEvent::ActiveOperator>()) return v->operator_id.value_or("-");
  // Missing joints are joined with commas and no spaces, for example 'a,b'.
  if (const auto* v = e.get<LeaderEvent::RefusedPartial>()) return fmt::format("{}", fmt::join(v->missing, ","));
  if (const auto* v = e.get<LeaderEvent::Descriptor>()) return v->schema_hash;
  if (const auto* v = e.get<LeaderEvent::Rejected>()) return std::string(v->why);
  if (const auto* v = e.get<LeaderEvent::Synced>()) return fmt::format("{}", v->observation_id);
  if (const auto* v = e.get<LeaderEvent::Released>()) return v->why;
  if (const auto* v = e.get<LeaderEvent::Observation>()) {
    std::string s = fmt::format("{}", v->observation_id);
    // Staleness is appended only when it is known.
    if (v->staleness_ms) s += " " + num(*v->staleness_ms);
    return s;
  }
  return std::nullopt;
}

std::string describe(const FollowerEvent& e) { return with_kind(e); }
std::string describe(const LeaderEvent& e) { return with_kind(e); }
std::vector<std::string> describe(const std::vector<FollowerEvent>& events) { return each(events); }
std::vector<std::string> describe(const std::vector<LeaderEvent>& events) { return each(events); }

}  // namespace teleop::sim
