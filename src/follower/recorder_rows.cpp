/*
 * Converts the control core's applied-write, command and label records into the session
 * directory's row types, with one plain function per row kind and no shared state.
 */
#include "follower/recorder_rows.hpp"

#include "util/round.hpp"

namespace teleop::follower {

using control::AppliedLimitRow;
using control::AppliedRow;
using control::CommandRecord;
using protocol::LabelRow;
using protocol::LimitRule;

session_dir::AppliedRow applied_row(const AppliedRow& row) {
  session_dir::AppliedRow out;
  out.applied_seq = row.applied_seq;
  out.applied_mono = row.applied_mono;
  out.applied_ts = row.applied_ts;
  out.command_id = row.command_id;
  out.observation_id = row.observation_id;
  out.observation_id_local = row.observation_id_local;
  out.obs_to_applied_ms = row.obs_to_applied_ms;
  out.staleness_ms = row.staleness_ms;
  out.write_ok = row.write_ok;
  // chunk_row stays unset for writes that did not come from a chunk, whatever value the core row
  // holds.
  if (row.from_chunk) out.chunk_row = row.chunk_row;
  // The names cross over here: the row's action is the clamped target that was written, and its
  // target is the requested one.
  out.action = row.target;
  out.target = row.requested;
  out.limits.reserve(row.limits.size());
  for (const AppliedLimitRow& l : row.limits) {
    out.limits.push_back(session_dir::LimitRow{l.joint, l.requested, l.applied,
                                            l.rule == word(LimitRule::Slew) ? LimitRule::Slew : LimitRule::Position});
  }
  return out;
}

session_dir::CommandRow command_row(const CommandRecord& r) {
  return session_dir::CommandRow{r.command_id, r.seq,          r.observation_id, r.sent_ts,
                              r.recv_mono,  r.staleness_ms, r.one_way_ms,     r.lease};
}

// Forwards to the protocol's function of the same name.
std::string_view label_kind_word(std::uint8_t kind) { return teleop::protocol::label_kind_word(kind); }

session_dir::ActionRow action_row(const LabelRow& label) {
  session_dir::ActionRow row;
  row.oid = label.observation_id;
  row.kind = std::string(label_kind_word(label.label_kind));
  row.dt_ms = session_dir::label_interval_ms(label.dt_ms);
  // Joint values are rounded to 4 places; a label without an action leaves the row's action unset.
  if (label.action) row.action = util::rounded_map(*label.action, 4);
  return row;
}

}  // namespace teleop::follower
