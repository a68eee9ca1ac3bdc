/*
 * Builds the JSON for a statistics report: an envelope, a "teleop-network" record that folds
 * per-track figures into one set per direction and adds link-wide figures, and a "teleopLink"
 * record of send counters with one chosen round-trip time. Non-finite numbers are written as null,
 * and counts add with saturation at the uint64 maximum instead of wrapping. The second half reads
 * typed values back out of a list of records. Those readers answer empty or null whenever a record
 * or field is missing or has the wrong type.
 */
#include "transport/reports.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "util/numeric.hpp"
#include "util/round.hpp"

namespace teleop::transport::stats {

namespace {

nlohmann::json number_or_null(double v) {
  // JSON cannot represent NaN or infinity, so these become null rather than an invalid number.
  if (!std::isfinite(v)) return nullptr;
  return v;
}

double round2(double v) { return util::round_to(v, 2); }

// A non-negative JSON integer, else absent.
std::optional<std::uint64_t> count_of(const nlohmann::json& v) {
  // Unsigned is tested first because is_number_integer is also true for unsigned values, and a
  // value above the int64 range must not go through get<int64_t>. Negative numbers and floats such
  // as -1 or 3.0 yield nullopt.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // For example, a = max-1 and b = 5: since 5 > 1 the result is max, not a wrapped 3.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

struct DirectionSums {
  // `any` records that at least one track matched the direction, and only then is the direction
  // written at all.
  bool any = false;
  std::optional<double> rtt;
  std::optional<double> jitter;
  // Since -0.0 + x == x for every x, the first bitrate added, even 0.0, replaces the start value
  // exactly.
  double bitrate = -0.0;  // the empty sum
  std::optional<std::string> codec;
  std::uint64_t packets_lost = 0;
  std::uint64_t total_packets = 0;
  std::uint64_t packets_total = 0;
  std::uint64_t packets_lost_total = 0;
};

void add_count(const nlohmann::json& track, const char* key, std::uint64_t& sum) {
  auto it = track.find(key);
  if (it == track.end()) return;
  // A missing, negative or non-integer value adds nothing.
  if (auto c = count_of(*it)) sum = saturating_add(sum, *c);
}

void take_max(const nlohmann::json& track, const char* key, std::optional<double>& best) {
  auto it = track.find(key);
  if (it == track.end() || !it->is_number()) return;
  const double v = it->get<double>();
  // The first numeric value seeds the result and later values keep the larger one, so a direction
  // reports its worst rtt or jitter.
  best = best ? util::max_ignoring_nan(*best, v) : v;
}

DirectionSums sum_direction(const std::vector<TrackStats>& tracks, std::string_view direction) {
  DirectionSums s;
  for (const auto& t : tracks) {
    if (!t.is_object()) continue;
    auto dir = t.find("direction");
    // Tracks that are not objects, or whose direction is not exactly the requested string, are
    // skipped.
    if (dir == t.end() || !dir->is_string() || dir->get_ref<const std::string&>() != direction) continue;
    s.any = true;
    take_max(t, "rtt", s.rtt);
    take_max(t, "jitter", s.jitter);
    if (auto b = t.find("bitrate"); b != t.end() && b->is_number()) s.bitrate += b->get<double>();
    // The codec comes from the first matching track with a non-empty codec string; later codecs
    // are ignored.
    if (!s.codec) {
      if (auto c = t.find("codec"); c != t.end() && c->is_string() && !c->get_ref<const std::string&>().empty()) {
        s.codec = c->get<std::string>();
      }
    }
    add_count(t, "packetsLost", s.packets_lost);
    add_count(t, "totalPackets", s.total_packets);
    add_count(t, "packetsTotal", s.packets_total);
    add_count(t, "packetsLostTotal", s.packets_lost_total);
  }
  return s;
}

// With suffix "Out" the keys become e.g. "rttMsOutCurrent". rtt, jitter and codec appear only if
// some track supplied them, but bitrate is always written.
void write_direction(util::json::Map& out, const DirectionSums& s, std::string_view suffix) {
  const std::string d(suffix);
  if (s.rtt) out["rttMs" + d + "Current"] = number_or_null(round2(*s.rtt));
  if (s.jitter) out["jitterMs" + d + "Current"] = number_or_null(round2(*s.jitter));
  out["bitrateKbps" + d + "Current"] = number_or_null(round2(s.bitrate));
  if (s.codec) out["codec" + d + "Current"] = *s.codec;
}

}  // namespace

util::json::Map envelope(std::string_view role, std::string_view peer, double t) {
  util::json::Map m = util::json::Map::object();
  m["op"] = "stats";
  m["v"] = 1;
  m["role"] = std::string(role);
  m["peer"] = std::string(peer);
  m["t"] = util::saturating_cast<std::int64_t>(t);
  return m;
}

util::json::Map network_report(const std::vector<TrackStats>& tracks, const LinkStats& link, double timestamp) {
  util::json::Map m = util::json::Map::object();
  m["type"] = "teleop-network";
  m["id"] = "network";
  m["timestamp"] = number_or_null(timestamp);

  if (auto out = sum_direction(tracks, "outbound"); out.any) {
    write_direction(m, out, "Out");
    m["packetsSentOut"] = out.packets_total;
  }
  if (auto in = sum_direction(tracks, "inbound"); in.any) {
    write_direction(m, in, "In");
    // Loss percent is lost / (lost + totalPackets); packetsLost 5 and totalPackets 95 give 5.0.
    // The key is omitted when both are zero, avoiding a division by zero.
    const double lost = static_cast<double>(in.packets_lost);
    const double total = lost + static_cast<double>(in.total_packets);
    if (total != 0.0) m["packetsLostPercentInCurrent"] = number_or_null(round2(100.0 * lost / total));
    // These totals come from packetsLostTotal and packetsTotal, not from the keys used for the
    // percentage.
    m["packetsLostIn"] = in.packets_lost_total;
    m["packetsReceivedIn"] = in.packets_total;
  }

  // loss_out is a fraction: 0.025 is written as 2.5.
  if (link.loss_out) m["packetsLostPercentOutCurrent"] = number_or_null(round2(*link.loss_out * 100.0));
  if (link.bytes_sent_wire) m["bytesSentWire"] = *link.bytes_sent_wire;
  if (link.bytes_received_wire) m["bytesReceivedWire"] = *link.bytes_received_wire;
  if (link.rtt_ms) {
    m["rttMsTransportCurrent"] = number_or_null(round2(*link.rtt_ms));
    // One hop is taken as half the round trip: 41.0 gives 20.5.
    m["hopMsTransportCurrent"] = number_or_null(round2(*link.rtt_ms / 2.0));
  }
  return m;
}

util::json::Map link_report(const LinkStats& link, std::optional<double> probe_rtt_ms, double timestamp) {
  util::json::Map m = util::json::Map::object();
  m["type"] = "teleopLink";
  m["timestamp"] = number_or_null(timestamp);
  m["sentUnreliable"] = link.sent_unreliable;
  m["sentReliable"] = link.sent_reliable;
  m["droppedLocal"] = link.dropped_local;
  m["sendErrors"] = link.send_errors;
  m["bytesSent"] = link.bytes_sent;
  std::optional<double> chosen;
  const char* source = "none";
  // The link's own rtt wins over the probe value. With neither present, transportRttMs is null and
  // the source is "none".
  if (link.rtt_ms) {
    chosen = link.rtt_ms;
    source = "rtc";
  } else if (probe_rtt_ms) {
    chosen = probe_rtt_ms;
    source = "probe";
  }
  m["transportRttMs"] = chosen ? number_or_null(util::round_to(*chosen, 3)) : nlohmann::json(nullptr);
  m["rttSource"] = source;
  return m;
}

void insert_opt_number(util::json::Map& object, std::string_view key, bool present, double value) {
  // When present is false the object is left untouched, so an existing key stays.
  if (present) object[std::string(key)] = number_or_null(value);
}

}  // namespace teleop::transport::stats

namespace teleop::transport {

void insert_opt_text(util::json::Map& object, std::string_view key, const std::optional<std::string>& value) {
  if (value) object[std::string(key)] = *value;
}

}  // namespace teleop::transport

namespace teleop::transport::stats {

// Returns the first object record whose "type" equals `type`, or null. The pointer points into
// `records` and is valid only while that vector is unchanged.
const util::json::Map* pick(const std::vector<util::json::Map>& records, std::string_view type) {
  for (const util::json::Map& r : records) {
    if (!r.is_object()) continue;
    auto t = r.find("type");
    if (t != r.end() && t->is_string() && t->get_ref<const std::string&>() == type) return &r;
  }
  return nullptr;
}

const util::json::Map* member(const util::json::Map* rec, const char* key) {
  // Yields null for a null record, a non-object record or a missing key, so callers can chain
  // lookups without checks.
  if (rec == nullptr || !rec->is_object()) return nullptr;
  auto it = rec->find(key);
  return it == rec->end() ? nullptr : &*it;
}

std::optional<std::uint64_t> counter_of(const util::json::Map* rec, const char* key) {
  const util::json::Map* v = member(rec, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

std::optional<double> number(const util::json::Map* rec, const char* key) {
  const util::json::Map* v = member(rec, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// The sum stays empty when none of the counters is present, which keeps "absent" apart from zero.
// For example, framesDroppedLocal 3 and commandsRejectedStale 2 give 5.
std::optional<std::uint64_t> dropped_sum(const util::json::Map* transport, const util::json::Map* control) {
  std::optional<std::uint64_t> sum;
  const auto add = [&sum](std::optional<std::uint64_t> v) {
    if (!v) return;
    const std::uint64_t a = sum.value_or(0);
    sum = *v > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + *v;
  };
  for (const char* key : {"framesDroppedLocal", "framesSkippedInflight", "framesRejectedSeq", "framesRejectedLease",
                          "framesRejectedSchema", "framesRejectedUnknown"}) {
    add(counter_of(transport, key));
  }
  add(counter_of(control, "commandsRejectedStale"));
  return sum;
}

}  // namespace teleop::transport::stats
