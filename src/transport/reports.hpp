#pragma once
// The runtimes' reports on their link: the envelope of the summary message
// each runtime publishes on "teleop/v2/stats", and the "teleop-network" and
// "teleopLink" records of their statistics reports. Pure builders: they read
// only their arguments, and the objects are json::Map (keys in ascending byte
// order).
#include <nlohmann/json.hpp>  // full type: put_number writes into the object inline

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/transport.hpp"
#include "util/json_write.hpp"

namespace teleop::transport::stats {

// {"op":"stats","peer":peer,"role":role,"t":t,"v":1}; t truncated toward zero
// to a signed 64-bit integer, saturating, 0 for NaN.
util::json::Map envelope(std::string_view role, std::string_view peer, double t);

// "teleop-network" from the per-track RTP statistics and the link's wire
// figures. On the loopback net only "type", "id" and "timestamp".
util::json::Map network_report(const std::vector<TrackStats>& tracks, const LinkStats& link, double timestamp);

// "teleopLink": the link's five counters and the chosen round-trip time
// ("transportRttMs", 3 places, null when there is none; "rttSource" "rtc"
// when the link measures one, else "probe" when the prober has one, else
// "none").
util::json::Map link_report(const LinkStats& link, std::optional<double> probe_rtt_ms, double timestamp);

// Inserts key: value when `present` (null when the value is not finite),
// replacing an existing member; nothing otherwise. Does not round.
void insert_opt_number(util::json::Map& object, std::string_view key, bool present, double value);
inline void insert_opt_number(util::json::Map& object, std::string_view key, std::optional<double> value) {
  insert_opt_number(object, key, value.has_value(), value.value_or(0.0));
}

// Reading the records a summary is made of.
// The first object of `records` whose "type" is `type`, or null.
[[nodiscard]] const util::json::Map* pick(const std::vector<util::json::Map>& records, std::string_view type);
// The member `key` of a record (null record or missing key: null).
[[nodiscard]] const util::json::Map* member(const util::json::Map* rec, const char* key);
// A counter: an unsigned integer (a negative or fractional value is no
// counter), else none.
[[nodiscard]] std::optional<std::uint64_t> counter_of(const util::json::Map* rec, const char* key);
[[nodiscard]] inline std::uint64_t count(const util::json::Map* rec, const char* key) {
  return counter_of(rec, key).value_or(0);
}
// Any number, else none.
[[nodiscard]] std::optional<double> number(const util::json::Map* rec, const char* key);
inline void put_number(util::json::Map& out, const char* key, std::optional<double> v) {
  if (v) out[key] = *v;
}
// The summaries' "dropped": the saturating sum of the "teleop-transport"
// record's local drops, in-flight skips and rejections and the
// "teleop-control" record's stale commands, over those present as counters;
// none when none is.
[[nodiscard]] std::optional<std::uint64_t> dropped_sum(const util::json::Map* transport, const util::json::Map* control);

}  // namespace teleop::transport::stats

namespace teleop::transport {

// Inserts key: value as text when present, replacing an existing member;
// nothing otherwise.
void insert_opt_text(util::json::Map& object, std::string_view key, const std::optional<std::string>& value);

}  // namespace teleop::transport
