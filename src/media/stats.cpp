/*
 * Reduces a WebRTC stats report into a transport summary and into per-stream records. The
 * transport summary holds byte, packet and loss totals per kind, plus one round-trip time. Both
 * reducers filter round-trip times through plausible_rtt_ms against kRttCeilingMs; reduce_rtt
 * warns about the first implausible value through a process-wide flag and logs later ones at debug
 * level. reduce_stats makes two passes: the first gathers codecs by kind and times by SSRC, and
 * the second builds one record per inbound or outbound RTP entry from them.
 */
#include "media/stats.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>

#include "util/log.hpp"

namespace teleop::media::stats {
namespace {

void add_sat(std::uint64_t& sum, std::uint64_t v) {
  // On overflow the builtin still writes the wrapped sum, so it is replaced by the maximum rather
  // than left wrapped.
  if (__builtin_add_overflow(sum, v, &sum)) sum = std::numeric_limits<std::uint64_t>::max();
}

bool is_audio(const std::string& kind) { return kind == "audio"; }

// Seconds to whole milliseconds, halves away from zero; not-a-number as 0,
// saturating at the 32-bit range.
double rounded_ms(double seconds) {
  if (std::isnan(seconds)) return 0;
  return std::round(seconds * 1000.0);
}

std::uint32_t to_u32_sat(double ms) {
  // NaN, zero and negatives give 0; the upper check avoids converting an out-of-range double,
  // whose result would be undefined.
  if (!(ms > 0)) return 0;
  if (ms >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(ms);
}

}  // namespace

std::optional<double> plausible_rtt_ms(double ms) {
  // Values above the ceiling and NaN are rejected, while negatives clamp to 0 rather than being
  // dropped.
  if (std::isnan(ms) || ms > kRttCeilingMs) return std::nullopt;
  return ms < 0 ? 0.0 : ms;
}

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool secondary_codec(const std::string& mime) {
  const auto l = lower(mime);
  return l == "audio/cn" || l == "video/rtx" || l == "video/red" || l == "video/ulpfec" || l == "video/flexfec-03" ||
         l == "audio/telephone-event";
}

}  // namespace

std::atomic<bool>& implausible_rtt_seen() {
  static std::atomic<bool> flag{false};
  return flag;
}

RtcTransportSummary reduce_rtt(const Report& report) {
  RtcTransportSummary s;
  std::optional<std::uint32_t> remote;
  std::optional<std::uint32_t> pair;
  for (const auto& e : report) {
    switch (e.type) {
      case EntryType::OutboundRtp:
        // Any kind other than exactly "audio" is tallied as video.
        add_sat(is_audio(e.kind) ? s.audio_bytes_sent : s.video_bytes_sent, e.bytes);
        add_sat(is_audio(e.kind) ? s.audio_packets_sent : s.video_packets_sent, e.packets);
        break;
      case EntryType::InboundRtp:
        add_sat(is_audio(e.kind) ? s.audio_bytes_received : s.video_bytes_received, e.bytes);
        add_sat(is_audio(e.kind) ? s.audio_packets_received : s.video_packets_received, e.packets);
        break;
      case EntryType::RemoteInboundRtp: {
        const bool video = !is_audio(e.kind);
        if (video && e.packets_lost > 0) add_sat(s.video_packets_lost, static_cast<std::uint64_t>(e.packets_lost));
        if (e.round_trip_time) {
          const double rounded = rounded_ms(*e.round_trip_time);
          if (const auto ok = plausible_rtt_ms(rounded)) {
            const auto ms = static_cast<std::uint32_t>(*ok);
            // When there are several remote-inbound entries, the largest plausible round-trip time
            // is kept.
            remote = remote ? std::max(*remote, ms) : ms;
          } else {
            const std::uint32_t ms = to_u32_sat(rounded);
            // exchange(true) returns the previous value of the shared flag, so across threads only
            // the first implausible time is warned about.
            if (!implausible_rtt_seen().exchange(true)) {
              util::log::warn(kWebrtcTarget,
                        "[stats] dropping implausible rtt_ms={} ms (ceiling {} ms); ssrc={} — likely SFU "
                        "LSR-staleness or SR-sender ntp_time skew. Suppressing further occurrences (will only "
                        "appear at debug-level).",
                        ms, kRttCeilingMs, e.ssrc);
            } else {
              util::log::debug(kWebrtcTarget, "[stats] dropped implausible rtt_ms={} ms; ssrc={}", ms, e.ssrc);
            }
          }
        }
        if (video) s.video_fraction_lost = std::max(s.video_fraction_lost, static_cast<float>(e.fraction_lost));
        break;
      }
      case EntryType::CandidatePair: {
        if (!e.round_trip_time) break;
        const double rounded = rounded_ms(*e.round_trip_time);
        const auto ms = plausible_rtt_ms(rounded);
        // Candidate pairs that round below 1 ms are skipped; a nominated pair replaces any earlier
        // choice, and otherwise only the first usable pair is kept.
        if (!ms || rounded < 1) break;
        if (e.nominated || !pair) pair = static_cast<std::uint32_t>(*ms);
        break;
      }
      default: break;
    }
  }
  // Remote-inbound times win over the candidate pair's; with neither, rtt_ms stays empty.
  s.rtt_ms = remote ? remote : pair;
  return s;
}

std::vector<RtcStreamStats> reduce_stats(const Report& report, double now_ms) {
  std::map<std::string, std::string> codec_by_kind;
  std::map<std::uint32_t, double> remote_inbound_rtt;
  std::map<std::uint32_t, std::uint64_t> remote_inbound_lost;
  std::map<std::uint32_t, double> remote_outbound_rtt;
  std::optional<double> transport_rtt;
  // Per-stream times stay unrounded; the ceiling is the summary's.
  auto plausible = [](const std::optional<double>& seconds) -> std::optional<double> {
    if (!seconds) return std::nullopt;
    return plausible_rtt_ms(*seconds * 1000.0);
  };
  for (const auto& e : report) {
    switch (e.type) {
      case EntryType::Codec: {
        if (secondary_codec(e.mime_type)) break;
        const auto slash = e.mime_type.find('/');
        if (slash == std::string::npos) break;
        // The key is the mime prefix before the slash, and emplace keeps the first primary codec
        // per prefix, so "video/VP8" is stored under "video".
        codec_by_kind.emplace(e.mime_type.substr(0, slash), e.mime_type);
        break;
      }
      case EntryType::RemoteInboundRtp:
        if (auto ms = plausible(e.round_trip_time)) remote_inbound_rtt[e.ssrc] = *ms;
        // Loss is recorded even when the time is missing or implausible; negative counts become 0.
        remote_inbound_lost[e.ssrc] = e.packets_lost > 0 ? static_cast<std::uint64_t>(e.packets_lost) : 0;
        break;
      case EntryType::RemoteOutboundRtp:
        if (auto ms = plausible(e.round_trip_time)) remote_outbound_rtt[e.ssrc] = *ms;
        break;
      case EntryType::CandidatePair: {
        // A pair's time must be above 0 before the ceiling applies, so a
        // pair of 0 or less never stands in for a stream.
        if (!e.round_trip_time || !(*e.round_trip_time > 0)) break;
        const auto ms = plausible(e.round_trip_time);
        if (!ms) break;
        if (e.nominated || !transport_rtt) transport_rtt = *ms;
        break;
      }
      default: break;
    }
  }
  std::vector<RtcStreamStats> out;
  for (const auto& e : report) {
    const bool inbound = e.type == EntryType::InboundRtp;
    if (!inbound && e.type != EntryType::OutboundRtp) continue;
    RtcStreamStats s;
    // Inbound streams take their time from remote-outbound entries and outbound streams from
    // remote-inbound ones, matched by SSRC; otherwise the candidate-pair time fills in.
    const auto& rtts = inbound ? remote_outbound_rtt : remote_inbound_rtt;
    if (auto it = rtts.find(e.ssrc); it != rtts.end()) {
      s.rtt_ms = it->second;
    } else {
      s.rtt_ms = transport_rtt;
    }
    s.track_id = e.track_id;
    s.kind = e.kind;
    s.direction = inbound ? "inbound" : "outbound";
    // Codecs match by exact, case-sensitive equality between the stream kind and the mime prefix.
    if (auto it = codec_by_kind.find(e.kind); it != codec_by_kind.end()) s.codec = it->second;
    if (!inbound) s.rid = e.rid;
    s.bytes = e.bytes;
    s.packets = e.packets;
    if (!inbound) {
      if (auto it = remote_inbound_lost.find(e.ssrc); it != remote_inbound_lost.end()) s.remote_packets_lost = it->second;
    }
    s.timestamp_ms = now_ms;
    s.ssrc = e.ssrc;
    out.push_back(std::move(s));
  }
  return out;
}

double epoch_ms_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const double ms = std::chrono::duration<double, std::milli>(since).count();
  // A clock reading at or before the epoch yields 0.
  return ms > 0 ? ms : 0;
}

}  // namespace teleop::media::stats
