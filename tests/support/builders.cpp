/*
 * Builds the wire frames and control messages that tests hand to the cores. Each frame builder
 * fills the protocol's wire struct field by field and passes it to the matching protocol encoder,
 * and announce_body adds the announce members on top of the descriptor's own JSON. The control
 * helpers parse JSON text or wrap a lease in a leader grant. None of the functions keeps state, so
 * tests may call them in any order.
 */
#include "support/builders.hpp"

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "util/json_read.hpp"
#include "util/json_write.hpp"

namespace teleop::support {

using control::FollowerControl;
using control::LeaderControl;
using control::Lease;
using protocol::FrameKind;
using protocol::JointMap;
using protocol::RobotDescriptor;
using protocol::SafeState;
using protocol::WireSchema;

// llround rounds to the nearest microsecond, so 0.0000015 s gives 1.5 µs and then 2. Zero and
// negative inputs give 0 rather than reaching a cast of a negative value.
std::uint64_t us(double s) { return s <= 0 ? 0 : static_cast<std::uint64_t>(std::llround(s * 1e6)); }

std::string fmt_num(double v) { return util::json::format_double(v); }

std::string command(const WireSchema& schema, std::vector<float> joints, std::uint32_t seq, std::uint64_t sent_us,
                    std::optional<std::uint32_t> lease, std::optional<std::uint64_t> observation_id,
                    std::optional<std::uint64_t> command_id) {
  protocol::wire::Command c;
  c.seq = seq;
  c.sent_us = sent_us;
  c.lease = lease;
  c.observation_id = observation_id;
  c.command_id = command_id;
  c.joints = std::move(joints);
  return protocol::wire::encode_command(schema, c);
}

std::string chunk(const WireSchema& schema, std::vector<std::vector<float>> rows, std::uint32_t row_dt_us,
                  std::uint32_t seq, std::uint64_t sent_us, std::optional<std::uint32_t> lease) {
  protocol::wire::ActionChunk c;
  c.seq = seq;
  c.sent_us = sent_us;
  c.lease = lease;
  c.row_dt_us = row_dt_us;
  c.rows = std::move(rows);
  return protocol::wire::encode_chunk(schema, c);
}

std::string heartbeat(std::optional<std::uint32_t> lease, bool deadman, std::uint64_t sent_us) {
  return protocol::wire::encode_heartbeat(protocol::wire::Heartbeat{lease, deadman, sent_us});
}

std::string state_frame(const RobotDescriptor& d, std::uint32_t seq, std::optional<std::uint64_t> observation_id,
                        const JointMap& joints, std::uint64_t t_capture_us, SafeState state,
                        std::uint32_t applied_seq) {
  protocol::wire::StateFrame f;
  f.seq = seq;
  f.t_capture_us = t_capture_us;
  f.observation_id = observation_id;
  f.safe_state = state;
  f.applied_seq = applied_seq;
  // Joints are packed into the descriptor's wire order and encoded with that same descriptor's
  // schema, so the frame and the schema agree.
  f.joints = d.pack(joints);
  return protocol::wire::encode_state(d.wire_schema(), f);
}

nlohmann::json announce_body(const RobotDescriptor& d, std::optional<double> vepoch_wall,
                             std::vector<std::string> cameras, std::optional<std::string> lease_holder,
                             std::optional<std::string> active_operator) {
  nlohmann::json b = d.to_json();
  // Set after to_json, so these values overwrite any members of the same name.
  b["v"] = 2;
  b["t"] = "desc";
  b["schema_hash"] = d.schema_hash();
  b["schema_fp"] = d.schema_fp();
  if (vepoch_wall) b["vepoch_wall"] = *vepoch_wall;
  nlohmann::json tracks = nlohmann::json::array();
  // Every camera is given the same fixed track: 640 by 480 at 30 fps.
  for (const auto& c : cameras) tracks.push_back({{"label", c}, {"w", 640}, {"h", 480}, {"fps", 30}});
  b["vtracks"] = tracks;
  if (lease_holder) b["lh"] = *lease_holder;
  if (active_operator) b["ao"] = *active_operator;
  return b;
}

std::string announce(const nlohmann::json& body) { return protocol::wire::encode_json(FrameKind::Descriptor, body); }

nlohmann::json json_of(std::string_view text) {
  auto v = util::json::parse(text);
  // The util parser returns an empty result on bad text; throwing makes a malformed fixture fail
  // the test loudly.
  if (!v) throw std::runtime_error("bad test json");
  return std::move(*v);
}

FollowerControl follower_control(std::string_view json_text) { return control::follower::parse_control(json_of(json_text)); }

LeaderControl grant(Lease lease, std::optional<std::string> schema) {
  return LeaderControl{LeaderControl::Grant{lease, std::move(schema)}};
}

bool long_suites() {
  const char* v = std::getenv("TELEOP_LONG");
  // Only the exact text "1" turns on the long suites; values such as "true" leave them off.
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace teleop::support
