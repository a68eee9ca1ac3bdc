#include "session_dir/rows.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "util/json_write.hpp"
#include "util/round.hpp"

namespace teleop::session_dir {

using protocol::JointMap;
namespace {

using util::json::append_int;
using util::json::append_uint;

constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
constexpr unsigned kMaxPlaces = 9;
// Scaled magnitudes below 2^48 keep a double's spacing under a sixteenth of
// one unit in the last place asked for, which the shortcut in append_number
// relies on.
constexpr double kScaledLimit = 281474976710656.0;  // 2^48

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Decimal places of each rounded field.
constexpr unsigned kMono = 6;    // session seconds
constexpr unsigned kWall = 1;    // wall milliseconds
constexpr unsigned kMillis = 3;  // durations in milliseconds
constexpr unsigned kJoint = 4;   // positions and targets
constexpr unsigned kLoad = 3;
constexpr unsigned kTemp = 1;

// Every key and punctuation run below is a literal, appended in one go.
void lit(std::string& out, std::string_view s) { out.append(s); }

// A quoted string; names and labels are nearly always plain ASCII, which
// needs neither escaping nor the UTF-8 repair of json::append_string.
void append_text(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
      util::json::append_string(out, s);
      return;
    }
  }
  out += '"';
  out.append(s);
  out += '"';
}

template <class T>
void opt_uint(std::string& out, const std::optional<T>& v) {
  if (v) {
    append_uint(out, *v);
  } else {
    lit(out, "null");
  }
}

void opt_number(std::string& out, const std::optional<double>& v, unsigned places) {
  if (v) {
    append_number(out, *v, places);
  } else {
    lit(out, "null");
  }
}

void opt_text(std::string& out, const std::optional<std::string>& v) {
  if (v) {
    append_text(out, *v);
  } else {
    lit(out, "null");
  }
}

void joint_map(std::string& out, const JointMap& m, unsigned places) {
  out += '{';
  bool first = true;
  for (const auto& [name, value] : m) {
    if (!first) out += ',';
    first = false;
    append_text(out, name);
    out += ':';
    append_number(out, value, places);
  }
  out += '}';
}

void signed_seq(std::string& out, std::uint32_t seq) { append_int(out, static_cast<std::int32_t>(seq)); }

}  // namespace

// Why the shortcut writes what json::append_double writes. Let n be v x 10^p
// rounded to an integer, with |n| < 2^48, and s the decimal n / 10^p. Both n
// and 10^p are exact doubles, so n / 10^p is correctly rounded: when it
// equals v, the text of s reads back as v. The reals that read back as v
// lie within half a unit in the last place of v on either side, so any two
// are less than one unit apart, and a unit of v is under 10^-p / 16 here.
// Any other decimal with no more significant digits than s differs from s by
// at least 0.9 x 10^-(p+1) (those with at most p places by 10^-p), so none
// reads back as v: s is the one shortest text, and its digits are the ones
// the shortest-form writer finds. |s| >= 10^-5 (and |s| < 2^48) keeps it in
// the fixed notation (decimal exponents -5 to 15) that writer uses.
void append_number(std::string& out, double v, unsigned places) {
  if (places > kMaxPlaces) places = kMaxPlaces;
  const double scale = kPow10[places];
  const double scaled = v * scale;
  if (!(std::fabs(scaled) < kScaledLimit)) {  // also NaN and the infinities
    util::json::append_double(out, v);
    return;
  }
  // Halves round away from zero here, not to even; a value that lands on a
  // half is no decimal of `places` places and fails the check below anyway.
  const std::int64_t n = static_cast<std::int64_t>(scaled < 0 ? scaled - 0.5 : scaled + 0.5);
  if (static_cast<double>(n) / scale != v) {
    util::json::append_double(out, v);
    return;
  }
  std::uint64_t u = static_cast<std::uint64_t>(n < 0 ? -n : n);
  if (u == 0) {
    lit(out, std::signbit(v) ? "-0.0" : "0.0");
    return;
  }
  if (places > 5 && u < static_cast<std::uint64_t>(kPow10[places - 5])) {
    util::json::append_double(out, v);  // below 10^-5: exponent notation
    return;
  }
  while (places > 0 && u % 10 == 0) {
    u /= 10;
    --places;
  }
  char buf[40];
  char* const end = buf + sizeof buf;
  char* p = end;
  if (places == 0) {
    *--p = '0';
    *--p = '.';
  } else {
    for (; places >= 2; places -= 2) {
      p -= 2;
      std::memcpy(p, kDigitPairs + 2 * (u % 100), 2);
      u /= 100;
    }
    if (places == 1) {
      *--p = static_cast<char>('0' + u % 10);
      u /= 10;
    }
    *--p = '.';
  }
  while (u >= 100) {
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * (u % 100), 2);
    u /= 100;
  }
  if (u >= 10) {
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * u, 2);
  } else {
    *--p = static_cast<char>('0' + u);
  }
  if (v < 0) *--p = '-';
  out.append(p, static_cast<std::size_t>(end - p));
}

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
  lit(out, "{\"oid\":");
  append_uint(out, row.oid);
  lit(out, ",\"capture_mono\":");
  append_number(out, row.capture_mono, kMono);
  lit(out, ",\"capture_ts\":");
  append_number(out, row.capture_ts, kWall);
  lit(out, ",\"state_seq\":");
  opt_uint(out, row.state_seq);
  lit(out, ",\"video_pts\":");
  opt_uint(out, row.video_pts);
  lit(out, ",\"joint_s\":");
  opt_number(out, row.joint_s, kMono);
  lit(out, ",\"skew_ms\":");
  append_number(out, row.skew_ms, kMillis);
  lit(out, ",\"frames\":{");
  bool first = true;
  for (const auto& [label, cam] : row.frames) {
    if (!first) out += ',';
    first = false;
    append_text(out, label);
    lit(out, ":{\"frame_id\":");
    append_uint(out, cam.frame_id);
    lit(out, ",\"capture_mono\":");
    append_number(out, cam.capture_mono, kMono);
    lit(out, ",\"capture_ts\":");
    append_number(out, cam.capture_ts, kWall);
    out += '}';
  }
  lit(out, "}}");
}

void append_line(std::string& out, const StateRow& row) {
  lit(out, "{\"state_seq\":");
  append_uint(out, row.state_seq);
  lit(out, ",\"ts\":");
  append_number(out, row.ts, kWall);
  lit(out, ",\"mono\":");
  append_number(out, row.mono, kMono);
  lit(out, ",\"safe_state\":");
  append_text(out, word(row.safe_state));
  lit(out, ",\"reason\":");
  if (row.reason) {
    append_text(out, word(*row.reason));
  } else {
    lit(out, "null");
  }
  lit(out, ",\"lease_holder\":");
  opt_text(out, row.lease_holder);
  lit(out, ",\"applied_seq\":");
  signed_seq(out, row.applied_seq);
  lit(out, ",\"command_id\":");
  opt_uint(out, row.command_id);
  lit(out, ",\"joints\":");
  joint_map(out, row.joints, kJoint);
  lit(out, ",\"load\":");
  joint_map(out, row.load, kLoad);
  lit(out, ",\"temp_c\":");
  joint_map(out, row.temp_c, kTemp);
  out += '}';
}

// The run of fields a received command and its shadow line share, from the
// command id's value to the receipt instant, in that order.
template <class Row>
void command_fields(std::string& out, const Row& row) {
  opt_uint(out, row.command_id);
  lit(out, ",\"seq\":");
  append_uint(out, row.seq);
  lit(out, ",\"observation_id\":");
  opt_uint(out, row.observation_id);
  lit(out, ",\"sent_ts\":");
  append_number(out, row.sent_ts, kWall);
  lit(out, ",\"recv_mono\":");
  append_number(out, row.recv_mono, kMono);
}

void append_line(std::string& out, const CommandRow& row) {
  lit(out, "{\"command_id\":");
  command_fields(out, row);
  lit(out, ",\"staleness_ms\":");
  append_number(out, row.staleness_ms, kMillis);
  lit(out, ",\"one_way_ms\":");
  append_number(out, row.one_way_ms, kMillis);
  lit(out, ",\"lease\":");
  opt_text(out, row.lease);
  out += '}';
}

void append_line(std::string& out, const AppliedRow& row) {
  lit(out, "{\"applied_seq\":");
  signed_seq(out, row.applied_seq);
  lit(out, ",\"applied_mono\":");
  append_number(out, row.applied_mono, kMono);
  lit(out, ",\"applied_ts\":");
  append_number(out, row.applied_ts, kWall);
  lit(out, ",\"command_id\":");
  opt_uint(out, row.command_id);
  lit(out, ",\"observation_id\":");
  opt_uint(out, row.observation_id);
  lit(out, ",\"observation_id_local\":");
  opt_uint(out, row.observation_id_local);
  lit(out, ",\"obs_to_applied_ms\":");
  opt_number(out, row.obs_to_applied_ms, kMillis);
  lit(out, ",\"staleness_ms\":");
  append_number(out, row.staleness_ms, kMillis);
  lit(out, row.write_ok ? ",\"write_ok\":true" : ",\"write_ok\":false");
  if (row.chunk_row) {
    lit(out, ",\"chunk_row\":");
    append_uint(out, *row.chunk_row);
  }
  lit(out, ",\"action\":");
  joint_map(out, row.action, kJoint);
  lit(out, ",\"target\":");
  joint_map(out, row.target, kJoint);
  lit(out, ",\"limits\":[");
  bool first = true;
  for (const auto& l : row.limits) {
    lit(out, first ? "{\"joint\":" : ",{\"joint\":");
    first = false;
    append_text(out, l.joint);
    lit(out, ",\"requested\":");
    append_number(out, l.requested, kJoint);
    lit(out, ",\"applied\":");
    append_number(out, l.applied, kJoint);
    lit(out, ",\"rule\":");
    append_text(out, word(l.rule));
    out += '}';
  }
  lit(out, "]}");
}

void append_line(std::string& out, const ActionRow& row) {
  lit(out, "{\"oid\":");
  append_uint(out, row.oid);
  lit(out, ",\"kind\":");
  append_text(out, row.kind);
  lit(out, ",\"dt_ms\":");
  append_number(out, row.dt_ms, kMillis);
  if (row.action) {
    lit(out, ",\"action\":");
    joint_map(out, *row.action, kJoint);
  }
  out += '}';
}

void append_line(std::string& out, const ShadowRow& row) {
  lit(out, "{\"sender\":");
  append_text(out, row.sender);
  lit(out, ",\"command_id\":");
  command_fields(out, row);
  lit(out, ",\"target\":[");
  bool first = true;
  for (float v : row.target) {
    if (!first) out += ',';
    first = false;
    util::json::append_double(out, static_cast<double>(v));  // unrounded: the shortcut would not apply
  }
  lit(out, "]}");
}

double label_interval_ms(double signed_dt_ms) { return util::round_to(std::fabs(signed_dt_ms), 3); }

}  // namespace teleop::session_dir
