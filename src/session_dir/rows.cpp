#include "session_dir/rows.hpp"

#include "util/json_write.hpp"

namespace teleop::recorder {
namespace {

using json::append_double;
using json::append_int;
using json::append_string;
using json::append_uint;

// `,"key":` (or `{"key":` for the first key); keys are fixed ASCII words.
void key(std::string& out, std::string_view k, bool first = false) {
  out += first ? '{' : ',';
  out += '"';
  out += k;
  out += "\":";
}

template <class T>
void opt_uint(std::string& out, const std::optional<T>& v) {
  if (v) {
    append_uint(out, *v);
  } else {
    out += "null";
  }
}

void opt_double(std::string& out, const std::optional<double>& v) {
  if (v) {
    append_double(out, *v);
  } else {
    out += "null";
  }
}

void opt_string(std::string& out, const std::optional<std::string>& v) {
  if (v) {
    append_string(out, *v);
  } else {
    out += "null";
  }
}

void joint_map(std::string& out, const JointMap& m) {
  out += '{';
  bool first = true;
  for (const auto& [name, value] : m) {
    if (!first) out += ',';
    first = false;
    append_string(out, name);
    out += ':';
    append_double(out, value);
  }
  out += '}';
}

void signed_seq(std::string& out, std::uint32_t seq) { append_int(out, static_cast<std::int32_t>(seq)); }

}  // namespace

std::string_view stream_name(Stream s) {
  switch (s) {
    case Stream::Observations: return "observations";
    case Stream::Commands: return "commands";
    case Stream::Applied: return "applied";
    case Stream::Actions: return "actions";
    case Stream::States: return "states";
  }
  return "observations";
}

void append_line(std::string& out, const ObservationRow& row) {
  key(out, "oid", true);
  append_uint(out, row.oid);
  key(out, "capture_mono");
  append_double(out, row.capture_mono);
  key(out, "capture_ts");
  append_double(out, row.capture_ts);
  key(out, "state_seq");
  opt_uint(out, row.state_seq);
  key(out, "video_pts");
  opt_uint(out, row.video_pts);
  key(out, "joint_s");
  opt_double(out, row.joint_s);
  key(out, "skew_ms");
  append_double(out, row.skew_ms);
  key(out, "frames");
  out += '{';
  bool first = true;
  for (const auto& [label, cam] : row.frames) {
    if (!first) out += ',';
    first = false;
    append_string(out, label);
    out += ':';
    key(out, "frame_id", true);
    append_uint(out, cam.frame_id);
    key(out, "capture_mono");
    append_double(out, cam.capture_mono);
    key(out, "capture_ts");
    append_double(out, cam.capture_ts);
    out += '}';
  }
  out += "}}";
}

void append_line(std::string& out, const StateRow& row) {
  key(out, "state_seq", true);
  append_uint(out, row.state_seq);
  key(out, "ts");
  append_double(out, row.ts);
  key(out, "mono");
  append_double(out, row.mono);
  key(out, "safe_state");
  append_string(out, word(row.safe_state));
  key(out, "reason");
  if (row.reason) {
    append_string(out, word(*row.reason));
  } else {
    out += "null";
  }
  key(out, "lease_holder");
  opt_string(out, row.lease_holder);
  key(out, "applied_seq");
  signed_seq(out, row.applied_seq);
  key(out, "command_id");
  opt_uint(out, row.command_id);
  key(out, "joints");
  joint_map(out, row.joints);
  key(out, "load");
  joint_map(out, row.load);
  key(out, "temp_c");
  joint_map(out, row.temp_c);
  out += '}';
}

void append_line(std::string& out, const CommandRow& row) {
  key(out, "command_id", true);
  opt_uint(out, row.command_id);
  key(out, "seq");
  append_uint(out, row.seq);
  key(out, "observation_id");
  opt_uint(out, row.observation_id);
  key(out, "sent_ts");
  append_double(out, row.sent_ts);
  key(out, "recv_mono");
  append_double(out, row.recv_mono);
  key(out, "staleness_ms");
  append_double(out, row.staleness_ms);
  key(out, "one_way_ms");
  append_double(out, row.one_way_ms);
  key(out, "lease");
  opt_string(out, row.lease);
  out += '}';
}

void append_line(std::string& out, const AppliedRow& row) {
  key(out, "applied_seq", true);
  signed_seq(out, row.applied_seq);
  key(out, "applied_mono");
  append_double(out, row.applied_mono);
  key(out, "applied_ts");
  append_double(out, row.applied_ts);
  key(out, "command_id");
  opt_uint(out, row.command_id);
  key(out, "observation_id");
  opt_uint(out, row.observation_id);
  key(out, "observation_id_local");
  opt_uint(out, row.observation_id_local);
  key(out, "obs_to_applied_ms");
  opt_double(out, row.obs_to_applied_ms);
  key(out, "staleness_ms");
  append_double(out, row.staleness_ms);
  key(out, "write_ok");
  out += row.write_ok ? "true" : "false";
  if (row.chunk_row) {
    key(out, "chunk_row");
    append_uint(out, *row.chunk_row);
  }
  key(out, "action");
  joint_map(out, row.action);
  key(out, "target");
  joint_map(out, row.target);
  key(out, "limits");
  out += '[';
  bool first = true;
  for (const auto& l : row.limits) {
    if (!first) out += ',';
    first = false;
    key(out, "joint", true);
    append_string(out, l.joint);
    key(out, "requested");
    append_double(out, l.requested);
    key(out, "applied");
    append_double(out, l.applied);
    key(out, "rule");
    append_string(out, word(l.rule));
    out += '}';
  }
  out += "]}";
}

void append_line(std::string& out, const ActionRow& row) {
  key(out, "oid", true);
  append_uint(out, row.oid);
  key(out, "kind");
  append_string(out, row.kind);
  key(out, "dt_ms");
  append_double(out, row.dt_ms);
  if (row.action) {
    key(out, "action");
    joint_map(out, *row.action);
  }
  out += '}';
}

void append_line(std::string& out, const ShadowRow& row) {
  key(out, "sender", true);
  append_string(out, row.sender);
  key(out, "command_id");
  opt_uint(out, row.command_id);
  key(out, "seq");
  append_uint(out, row.seq);
  key(out, "observation_id");
  opt_uint(out, row.observation_id);
  key(out, "sent_ts");
  append_double(out, row.sent_ts);
  key(out, "recv_mono");
  append_double(out, row.recv_mono);
  key(out, "target");
  out += '[';
  bool first = true;
  for (float v : row.target) {
    if (!first) out += ',';
    first = false;
    append_double(out, static_cast<double>(v));
  }
  out += "]}";
}

}  // namespace teleop::recorder
