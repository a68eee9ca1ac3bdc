#pragma once
// The statistics reductions of a peer connection, over a neutral report that
// the adapter builds from its stack's statistics: pure functions, so that
// every rule can be checked by table.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media/rtc/rtc.hpp"

namespace teleop::media::stats {

enum class EntryType : std::uint8_t { Codec, InboundRtp, OutboundRtp, RemoteInboundRtp, RemoteOutboundRtp, CandidatePair, Other };

// One statistic; each type reads only its own fields.
struct Entry {
  EntryType type = EntryType::Other;
  std::string kind;       // RTP streams: "audio", "video", ...
  std::string track_id;   // inbound and outbound
  std::uint32_t ssrc = 0;
  std::optional<std::string> rid;  // outbound
  std::uint64_t bytes = 0;         // received (inbound) or sent (outbound)
  std::uint64_t packets = 0;
  std::optional<double> round_trip_time;  // seconds: remote streams, and a pair's current one
  std::int64_t packets_lost = 0;          // remote-inbound, signed
  double fraction_lost = 0;               // remote-inbound
  bool nominated = false;                 // candidate pair
  std::string mime_type;                  // codec
};
using Report = std::vector<Entry>;

inline constexpr std::uint32_t kRttCeilingMs = 5000;

// A round-trip time in milliseconds as both reductions accept it: not a
// number, or above the ceiling (infinity included), is none; a negative time
// is raised to 0. Every `rtt_ms` either reduction answers went through it.
[[nodiscard]] std::optional<double> plausible_rtt_ms(double ms);

// Set by the first implausible remote round-trip time in the process, so that
// only that one is warned about.
std::atomic<bool>& implausible_rtt_seen();

RtcTransportSummary reduce_rtt(const Report& report);
std::vector<RtcStreamStats> reduce_stats(const Report& report, double now_ms);

// Milliseconds since the Unix epoch, with fraction; 0 before the epoch.
double epoch_ms_now();

}  // namespace teleop::media::stats
