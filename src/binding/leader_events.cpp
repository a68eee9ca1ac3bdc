/*
 * Turns operator-side events into the kind word and the compact JSON payload that hosts receive.
 * core_payload dispatches the leader core's events on their variant type, and each alternative
 * contributes at most two fields. payload_map tests the operator runtime's own event types one by
 * one. from_operator_event pairs that payload with a kind: the core event's own kind word, or a
 * fixed word for each operator event type.
 */
#include "binding/leader_events.hpp"

#include <type_traits>

#include "binding/events.hpp"
#include "util/round.hpp"

namespace teleop::binding::events {

using control::LeaderEvent;
using leader::OperatorEvent;

namespace {

util::json::Map core_payload(const LeaderEvent& event) {
  util::json::Map m = util::json::Map::object();
  // The visit with if constexpr picks the fields for each alternative at compile time; an
  // alternative with no branch leaves m an empty object, which is written as {}.
  std::visit(
      [&m](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, LeaderEvent::Granted>) {
          m["lease"] = e.lease;
        } else if constexpr (std::is_same_v<E, LeaderEvent::Denied>) {
          m["reason"] = e.reason;
        } else if constexpr (std::is_same_v<E, LeaderEvent::RpcReply>) {
          put_rpc_reply(m, e.id, e.result);
        } else if constexpr (std::is_same_v<E, LeaderEvent::ActiveOperator>) {
          m["identity"] = opt_text(e.operator_id);
        } else if constexpr (std::is_same_v<E, LeaderEvent::RefusedPartial>) {
          m["missing"] = e.missing;
        } else if constexpr (std::is_same_v<E, LeaderEvent::Descriptor>) {
          m["schema_hash"] = e.schema_hash;
        } else if constexpr (std::is_same_v<E, LeaderEvent::Rejected>) {
          m["why"] = std::string(e.why);
        } else if constexpr (std::is_same_v<E, LeaderEvent::Synced>) {
          m["oid"] = e.observation_id;
        } else if constexpr (std::is_same_v<E, LeaderEvent::Released>) {
          m["why"] = e.why;
        } else if constexpr (std::is_same_v<E, LeaderEvent::Observation>) {
          m["oid"] = e.observation_id;
          // The key is written only when the staleness is known; 12.34567 ms is written as 12.346.
          if (e.staleness_ms) m["staleness_ms"] = util::round_to(*e.staleness_ms, 3);
        }
        // ReadError, Reordered, Stats: no field.
      },
      event.value);
  return m;
}

}  // namespace

util::json::Map payload_map(const OperatorEvent& event) {
  using OE = OperatorEvent;
  // A core event takes its whole payload from core_payload and none of the fields below.
  if (const auto* core = event.get<OE::Core>()) return core_payload(core->event);
  util::json::Map m = util::json::Map::object();
  if (const auto* e = event.get<OE::TrackNamed>()) {
    m["how"] = std::string(e->how);
    m["label"] = e->label;
  } else if (const auto* unnamed = event.get<OE::TrackUnnamed>()) {
    m["track"] = unnamed->track.track_id;
  } else if (const auto* unsynced = event.get<OE::FrameUnsynced>()) {
    m["label"] = opt_text(unsynced->label);
  } else if (const auto* keyframe = event.get<OE::Keyframe>()) {
    m["label"] = opt_text(keyframe->label);
    m["why"] = std::string(keyframe->why);
  } else if (const auto* episode = event.get<OE::Episode>()) {
    m["action"] = episode->action;
    m["id"] = episode->id;
    // An unknown outcome stays in the payload as null under "success" rather than being dropped.
    m["success"] = episode->success ? util::json::Map(*episode->success) : util::json::Map(nullptr);
    m["task"] = episode->task;
  } else if (const auto* refused = event.get<OE::EpisodeRefused>()) {
    m["state"] = refused->state;
    m["task"] = refused->task;
    m["why"] = opt_text(refused->why);
  }
  return m;
}

TeleopEvent from_operator_event(const OperatorEvent& event) {
  using OE = OperatorEvent;
  std::string kind;
  if (const auto* core = event.get<OE::Core>()) {
    kind = std::string(core->event.kind());
  } else if (event.get<OE::TrackNamed>()) {
    kind = "track_named";
  } else if (event.get<OE::TrackUnnamed>()) {
    kind = "track_unnamed";
  } else if (event.get<OE::FrameUnsynced>()) {
    kind = "frame_unsynced";
  } else if (event.get<OE::Episode>()) {
    kind = "episode";
  } else if (event.get<OE::EpisodeRefused>()) {
    kind = "episode_refused";
  } else {
    // Any type that passed none of the tests above is reported as keyframe. payload_map fills
    // fields only for the types it tests, so such an event's payload holds only what its keyframe
    // branch finds.
    kind = "keyframe";
  }
  return TeleopEvent{std::move(kind), util::json::dump(payload_map(event))};
}

std::vector<TeleopEvent> from_operator_events(const std::vector<OperatorEvent>& list) {
  std::vector<TeleopEvent> out;
  // Exactly one output per input, so the final size is known in advance.
  out.reserve(list.size());
  for (const OperatorEvent& e : list) out.push_back(from_operator_event(e));
  return out;
}

}  // namespace teleop::binding::events
