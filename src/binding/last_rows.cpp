/*
 * Builds one JSON text from the follower core's newest observation header and robot-state frame,
 * and returns none until both exist. Every floating time and measurement goes through number(), so
 * a NaN or infinity is written as null rather than as an invalid JSON number. An absent optional
 * is written as null with its key kept. Camera entries are keyed by their label, and joint maps
 * use the shared events encoder.
 */
#include "binding/last_rows.hpp"

#include <cmath>
#include <cstdint>

#include "binding/events.hpp"
#include "session_dir/rows.hpp"
#include "util/json_write.hpp"

namespace teleop::binding {

using control::FollowerCore;
using control::ObservationHeader;
using protocol::word;

namespace {

util::json::Map number(double v) { return std::isfinite(v) ? util::json::Map(v) : util::json::Map(nullptr); }

util::json::Map opt_number(const std::optional<double>& v) { return v ? number(*v) : util::json::Map(nullptr); }

}  // namespace

std::optional<std::string> last_rows_json(const FollowerCore& core) {
  const ObservationHeader* h = core.latest_header();
  const control::Observation* s = core.latest_observation();
  if (!h || !s) return std::nullopt;
  using binding::events::joint_map_json;

  util::json::Map frames = util::json::Map::object();
  for (const auto& [label, cam] : h->cameras) {
    frames[label] = util::json::Map{{"capture_mono", number(cam.capture_mono)},
                              {"capture_ts", number(cam.capture_ts)},
                              {"frame_id", cam.frame_id},
                              {"label", cam.label}};
  }
  util::json::Map obs = util::json::Map::object();
  obs["observation_id"] = h->observation_id;
  obs["capture_mono"] = number(h->capture_mono);
  obs["capture_ts"] = number(h->capture_ts);
  obs["state_seq"] = h->seq;
  // t_capture_us is whole microseconds, so 2500000 becomes joint_s 2.5; a converted integer is
  // always finite, so it skips number().
  obs["joint_s"] = static_cast<double>(h->t_capture_us) / 1e6;
  // The skew is computed from the header's cameras and guarded by number() in case it is not
  // finite.
  obs["skew_ms"] = number(session_dir::camera_skew_ms(h->cameras));
  obs["frames"] = std::move(frames);

  util::json::Map state = util::json::Map::object();
  state["state_seq"] = s->seq;
  state["ts"] = number(s->read_ts);
  state["mono"] = number(s->read_mono);
  state["joints"] = joint_map_json(s->joints);
  state["safe_state"] = std::string(word(s->state));
  // A state with no reason, holder or command id writes null under that key, so every call
  // produces the same set of keys.
  state["reason"] = s->reason ? util::json::Map(std::string(word(*s->reason))) : util::json::Map(nullptr);
  state["lease_holder"] = s->lease_holder ? util::json::Map(*s->lease_holder) : util::json::Map(nullptr);
  state["applied_seq"] = static_cast<std::int32_t>(s->applied_seq);
  state["command_id"] = s->command_id ? util::json::Map(*s->command_id) : util::json::Map(nullptr);
  state["load"] = joint_map_json(s->load);
  state["temp_c"] = joint_map_json(s->temp_c);
  state["control_g2g_ms"] = opt_number(s->control_g2g_ms);
  state["teleop_latency_ms"] = opt_number(s->teleop_latency_ms);
  state["wire_ms"] = opt_number(s->wire_ms);

  return util::json::dump(util::json::Map{{"observation", std::move(obs)}, {"state", std::move(state)}});
}

}  // namespace teleop::binding
