#pragma once
// The rows of an episode's JSON-lines streams, and their line form.
//
// Row records hold their numbers already rounded (the builders below and the
// cores' own row builders round with util::round_to); the line writers
// write them as they are: one compact JSON object per row, keys in the
// declared order of each record (not sorted), nested joint and camera maps in
// name order, non-finite numbers as null, invalid UTF-8 as U+FFFD. An
// std::optional that is empty is written as null, except where a comment
// says the key is left out.
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/descriptor.hpp"
#include "protocol/types.hpp"
#include "util/round.hpp"

namespace teleop::session_dir {

// The five row streams of an episode; each has the file "<name>.jsonl".
enum class Stream : std::uint8_t { Observations = 0, Commands = 1, Applied = 2, Actions = 3, States = 4 };
inline constexpr std::size_t kStreamCount = 5;
// "observations", "commands", "applied", "actions", "states".
[[nodiscard]] std::string_view stream_name(Stream s);

// One camera's frame in an observation.
struct CameraStamp {
  std::uint32_t frame_id = 0;
  double capture_mono = 0.0;  // seconds on the follower's session clock
  double capture_ts = 0.0;    // milliseconds on the follower's wall clock
  friend bool operator==(const CameraStamp&, const CameraStamp&) = default;
};
using CameraStamps = std::map<std::string, CameraStamp>;

// Stream "observations".
struct ObservationRow {
  std::uint64_t oid = 0;
  double capture_mono = 0.0;                // 6 decimals
  double capture_ts = 0.0;                  // 1 decimal
  std::optional<std::uint32_t> state_seq;   // null when absent
  std::optional<std::uint64_t> video_pts;   // null when absent
  std::optional<double> joint_s;            // 6 decimals; null when absent
  double skew_ms = 0.0;                     // 3 decimals
  CameraStamps frames;                      // frame_id, capture_mono (6), capture_ts (1)
};

// Stream "states".
struct StateRow {
  std::uint32_t state_seq = 0;
  double ts = 0.0;    // wall milliseconds, 1 decimal
  double mono = 0.0;  // session seconds, 6 decimals
  protocol::SafeState safe_state = protocol::SafeState::Disconnected;
  std::optional<protocol::SafeStateReason> reason;      // null when none
  std::optional<std::string> lease_holder;    // null when none
  // Written as a signed 32-bit integer: the all-ones "none yet" value is -1.
  std::uint32_t applied_seq = std::numeric_limits<std::uint32_t>::max();
  std::optional<std::uint64_t> command_id;
  protocol::JointMap joints;  // 4 decimals
  protocol::JointMap load;    // 3 decimals
  protocol::JointMap temp_c;  // 1 decimal
};

// Stream "commands".
struct CommandRow {
  std::optional<std::uint64_t> command_id;
  std::uint32_t seq = 0;
  std::optional<std::uint64_t> observation_id;
  double sent_ts = 0.0;       // 1 decimal
  double recv_mono = 0.0;     // 6 decimals
  double staleness_ms = 0.0;  // 3 decimals
  double one_way_ms = 0.0;    // 3 decimals
  std::optional<std::string> lease;  // 8-digit lease text; null when none
};

// One clamp that fired on an applied target.
struct LimitRow {
  std::string joint;
  double requested = 0.0;  // 4 decimals
  double applied = 0.0;    // 4 decimals
  protocol::LimitRule rule = protocol::LimitRule::Position;
};

// Stream "applied".
struct AppliedRow {
  std::uint32_t applied_seq = std::numeric_limits<std::uint32_t>::max();  // written signed (-1 = none)
  double applied_mono = 0.0;  // 6 decimals
  double applied_ts = 0.0;    // 1 decimal
  std::optional<std::uint64_t> command_id;
  std::optional<std::uint64_t> observation_id;
  std::optional<std::uint64_t> observation_id_local;
  std::optional<double> obs_to_applied_ms;  // 3 decimals; null when the echo was not resolved
  double staleness_ms = 0.0;                // 3 decimals
  bool write_ok = false;
  std::optional<std::uint32_t> chunk_row;   // the key is left out when empty (not from a chunk)
  protocol::JointMap action;  // the target written, after the clamps; 4 decimals
  protocol::JointMap target;  // the target asked for, before the clamps; 4 decimals
  std::vector<LimitRow> limits;
};

// Stream "actions".
struct ActionRow {
  std::uint64_t oid = 0;
  std::string kind;
  double dt_ms = 0.0;               // 3 decimals, never negative: see label_interval_ms
  std::optional<protocol::JointMap> action;   // 4 decimals; the key is left out when empty
};

// The "dt_ms" of an actions row: how far, in milliseconds, the observation
// lies from the target sample its label was taken from, 3 decimals. A label
// carries the signed difference, observation minus sample, which is negative
// whenever that sample came after the observation (every interpolated label
// does); a dataset row keeps the interval, whose side the "kind" tells.
[[nodiscard]] double label_interval_ms(double signed_dt_ms);

// "shadow-commands.jsonl": a command a passive recorder saw on the wire.
struct ShadowRow {
  std::string sender;
  std::optional<std::uint64_t> command_id;
  std::uint32_t seq = 0;
  std::optional<std::uint64_t> observation_id;
  double sent_ts = 0.0;     // 1 decimal
  double recv_mono = 0.0;   // 6 decimals
  std::vector<float> target;  // wire order, unrounded, widened to 64 bits when written
};

// Line writers: append the row's compact JSON (no line feed) to `out`.
void append_line(std::string& out, const ObservationRow& row);
void append_line(std::string& out, const StateRow& row);
void append_line(std::string& out, const CommandRow& row);
void append_line(std::string& out, const AppliedRow& row);
void append_line(std::string& out, const ActionRow& row);
void append_line(std::string& out, const ShadowRow& row);

template <class Row>
[[nodiscard]] std::string line_of(const Row& row) {
  std::string out;
  out.reserve(256);
  append_line(out, row);
  return out;
}

// Appends exactly the text json::append_double gives for `v`, quickly when
// `v` is a decimal of at most `places` places (as round_to leaves it; places
// above 9 act as 9) of moderate size, and through json::append_double
// otherwise. The row writers use it for every rounded field, since the
// recorder's owner formats every row on its own thread.
void append_number(std::string& out, double v, unsigned places);

// ---- Row builders ----------------------------------------------------------
//
// They take any record with the fields named below, so the follower core's
// observation header and observation, the leader's synced rows and the
// recorder peer's stored state frames can all be fed without this layer
// knowing their types. ObservationSource and StateSource are plain records
// of exactly those fields.

// What an observation header holds.
struct ObservationSource {
  std::uint64_t observation_id = 0;
  double capture_mono = 0.0;
  double capture_ts = 0.0;
  // label -> camera frame: members frame_id, capture_mono, capture_ts.
  CameraStamps cameras;
  std::uint64_t t_capture_us = 0;
  std::uint32_t seq = 0;
};

// What an observation record holds for the state row.
struct StateSource {
  std::uint32_t seq = 0;
  double read_ts = 0.0;
  double read_mono = 0.0;
  protocol::SafeState state = protocol::SafeState::Disconnected;
  std::optional<protocol::SafeStateReason> reason;
  std::optional<std::string> lease_holder;
  std::uint32_t applied_seq = std::numeric_limits<std::uint32_t>::max();
  std::optional<std::uint64_t> command_id;
  protocol::JointMap joints;
  protocol::JointMap load;
  protocol::JointMap temp_c;
};

// (latest - earliest camera capture_mono) x 1000, unrounded; 0 with fewer
// than two cameras. `cameras` maps labels to records with `capture_mono`.
template <class Cameras>
[[nodiscard]] double camera_skew_ms(const Cameras& cameras) {
  if (cameras.size() < 2) return 0.0;
  double lo = 0.0;
  double hi = 0.0;
  bool first = true;
  for (const auto& [label, cam] : cameras) {
    (void)label;
    if (first || cam.capture_mono < lo) lo = cam.capture_mono;
    if (first || cam.capture_mono > hi) hi = cam.capture_mono;
    first = false;
  }
  return (hi - lo) * 1000.0;
}

template <class Header>
[[nodiscard]] ObservationRow observation_row(const Header& h) {
  ObservationRow row;
  row.oid = h.observation_id;
  row.capture_mono = util::round_to(h.capture_mono, 6);
  row.capture_ts = util::round_to(h.capture_ts, 1);
  row.state_seq = h.seq;
  row.joint_s = util::round_to(static_cast<double>(h.t_capture_us) / 1'000'000.0, 6);
  row.skew_ms = util::round_to(camera_skew_ms(h.cameras), 3);
  for (const auto& [label, cam] : h.cameras) {
    row.frames.emplace(label, CameraStamp{cam.frame_id, util::round_to(cam.capture_mono, 6), util::round_to(cam.capture_ts, 1)});
  }
  return row;
}

template <class Observation>
[[nodiscard]] StateRow state_row(const Observation& o) {
  StateRow row;
  row.state_seq = o.seq;
  row.ts = util::round_to(o.read_ts, 1);
  row.mono = util::round_to(o.read_mono, 6);
  row.safe_state = o.state;
  row.reason = o.reason;
  row.lease_holder = o.lease_holder;
  row.applied_seq = o.applied_seq;
  row.command_id = o.command_id;
  row.joints = util::rounded_map(o.joints, 4);
  row.load = util::rounded_map(o.load, 3);
  row.temp_c = util::rounded_map(o.temp_c, 1);
  return row;
}

}  // namespace teleop::session_dir
