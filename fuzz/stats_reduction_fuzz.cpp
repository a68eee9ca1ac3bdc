// The two statistics reductions over a report built from the input: every
// round-trip time either answers is finite and within 0 to the ceiling,
// one record comes out per RTP stream, and the loss counts never go below 0.
//
// Input: repeated records of a type byte, a kind byte, an SSRC byte, a
// round-trip byte (absent, a special value, or the next eight bytes as a
// double), a flag byte (nominated, rid) and a packets-lost byte.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "media/stats.hpp"
#include "script_reader.hpp"

namespace {

using namespace teleop::media::stats;

std::optional<double> round_trip(teleop_fuzz::Reader& r) {
  static constexpr double kInf = std::numeric_limits<double>::infinity();
  static const double kSpecial[] = {std::nan(""), kInf, -kInf, 5.0, 5.0000001, 6.2, -0.001, 0.0003,
                                    0.0, 1e300, -1e300, 0.0125, 4294967.296, 0.040};
  const std::uint8_t pick = r.byte();
  if (pick == 0) return std::nullopt;
  if (pick <= std::size(kSpecial)) return kSpecial[pick - 1];
  const std::uint64_t bits = r.u64();
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

void check(const std::optional<double>& ms) {
  if (ms && !(std::isfinite(*ms) && *ms >= 0 && *ms <= kRttCeilingMs)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* const kKinds[] = {"audio", "video", ""};
  static const char* const kMimes[] = {"video/VP8", "audio/opus", "video/rtx", "VIDEO/RED", "nonsense", ""};
  teleop_fuzz::Reader r{data, size};
  Report report;
  std::size_t streams = 0;
  while (!r.done() && report.size() < 64) {
    Entry e;
    e.type = static_cast<EntryType>(r.byte() % 7);
    e.kind = kKinds[r.byte() % 3];
    e.ssrc = r.byte() % 8;
    e.track_id = "t" + std::to_string(e.ssrc);
    e.round_trip_time = round_trip(r);
    const std::uint8_t flags = r.byte();
    e.nominated = flags & 1;
    if (flags & 2) e.rid = "h";
    e.packets_lost = static_cast<std::int8_t>(r.byte());
    e.fraction_lost = (flags >> 2) / 63.0;
    e.bytes = (flags & 0x80) ? std::numeric_limits<std::uint64_t>::max() - flags : flags;
    e.packets = flags;
    e.mime_type = kMimes[flags % 6];
    if (e.type == EntryType::InboundRtp || e.type == EntryType::OutboundRtp) ++streams;
    report.push_back(std::move(e));
  }

  const auto summary = reduce_rtt(report);
  if (summary.rtt_ms && *summary.rtt_ms > kRttCeilingMs) std::abort();
  if (!(summary.video_fraction_lost >= 0)) std::abort();

  const auto stats = reduce_stats(report, 1.0);
  if (stats.size() != streams) std::abort();
  for (const auto& s : stats) {
    check(s.rtt_ms);
    if (s.direction == "inbound" && (s.rid || s.remote_packets_lost != 0)) std::abort();
  }
  return 0;
}
