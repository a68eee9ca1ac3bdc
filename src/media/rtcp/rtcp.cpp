/*
 * Parses a compound RTCP buffer into a list of typed packets and renders each as a one-line text
 * summary. read_compound walks the buffer header by header, checks version, length and padding,
 * and passes each packet's body, with its 5-bit count and its type byte, to read_one. read_one
 * decodes sender and receiver reports, REMB and transport-wide feedback in full, and reduces every
 * other kind to a Named tag. Any failed check discards the whole compound. summary visits the
 * resulting variant; for transport-wide feedback it calls tally, which expands the chunks back
 * into per-packet statuses and derives received, lost and arrival-time jitter.
 */
#include "media/rtcp/rtcp.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace teleop::media::rtcp {
namespace {

constexpr std::uint8_t kSr = 200, kRr = 201, kSdes = 202, kBye = 203, kApp = 204, kRtpfb = 205, kPsfb = 206,
                       kXr = 207;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be24(const std::uint8_t* p) { return std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2]; }
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Reception report blocks: 24 bytes each.
std::optional<std::vector<ReceptionReport>> read_reports(std::span<const std::uint8_t> body, std::size_t count) {
  // count comes from a 5-bit field, so at most 31 blocks (744 bytes) are required; bytes after the
  // last block are ignored.
  if (body.size() < count * 24) return std::nullopt;
  std::vector<ReceptionReport> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = body.data() + i * 24;
    ReceptionReport r;
    r.ssrc = be32(p);
    r.fraction_lost = p[4];
    const std::uint32_t lost = be24(p + 5);
    // Sign-extends the 24-bit cumulative loss: 0xFFFFFF has bit 23 set and becomes 16777215 -
    // 16777216 = -1, while 0x000005 stays 5.
    r.total_lost = (lost & 0x800000u) != 0 ? static_cast<std::int32_t>(lost) - 0x1000000 : static_cast<std::int32_t>(lost);
    r.last_sequence = be32(p + 8);
    r.jitter = be32(p + 12);
    r.last_sender_report = be32(p + 16);
    r.delay = be32(p + 20);
    out.push_back(r);
  }
  return out;
}

std::optional<Packet> read_transport_cc(std::span<const std::uint8_t> body) {
  if (body.size() < 16) return std::nullopt;
  TransportCc f;
  f.sender_ssrc = be32(body.data());
  f.media_ssrc = be32(body.data() + 4);
  f.base_sequence = be16(body.data() + 8);
  f.status_count = be16(body.data() + 10);
  f.reference_time = be24(body.data() + 12);
  f.feedback_count = body[15];
  std::size_t i = 16;
  std::size_t covered = 0;
  std::vector<TransportCc::Symbol> received;  // the delta-bearing statuses, in order
  // Chunks are read until they cover status_count packets or fewer than two bytes remain; a
  // truncated chunk list is still accepted, and tally later counts the uncovered packets as lost.
  while (covered < f.status_count && body.size() - i >= 2) {
    const std::uint16_t c = be16(body.data() + i);
    i += 2;
    TransportCc::Chunk chunk;
    const std::size_t left = f.status_count - covered;
    if ((c & 0x8000) == 0) {
      chunk.run = true;
      chunk.symbol = static_cast<TransportCc::Symbol>((c >> 13) & 0x3);
      chunk.run_length = c & 0x1FFF;
      // Run lengths are clipped to the statuses still expected, so a run of 8191 against 3
      // remaining covers only 3 and queues no extra deltas.
      const std::size_t n = std::min<std::size_t>(chunk.run_length, left);
      if (chunk.symbol == TransportCc::SmallDelta || chunk.symbol == TransportCc::LargeDelta) {
        // Only small- and large-delta symbols carry a delta in the trailer, so only they are
        // queued; NotReceived and ReceivedNoDelta runs add coverage without expecting delta bytes.
        received.insert(received.end(), n, chunk.symbol);
      }
      covered += n;
    } else {
      chunk.run = false;
      const bool two_bit = (c & 0x4000) != 0;
      const int count = two_bit ? 7 : 14;
      for (int k = 0; k < count; ++k) {
        // Two-bit vectors hold 7 symbols at bit pairs 13-12 down to 1-0 (shifts 12, 10, ..., 0);
        // one-bit vectors hold 14 symbols at bits 13 to 0, where 1 maps to SmallDelta and 0 to
        // NotReceived.
        const auto s = two_bit ? static_cast<TransportCc::Symbol>((c >> (12 - 2 * k)) & 0x3)
                               : static_cast<TransportCc::Symbol>((c >> (13 - k)) & 0x1);
        chunk.symbols.push_back(s);
        if (covered < f.status_count) {
          if (s == TransportCc::SmallDelta || s == TransportCc::LargeDelta) received.push_back(s);
          ++covered;
        }
      }
    }
    f.chunks.push_back(std::move(chunk));
  }
  // The deltas, as many as the packet holds: a short one leaves the rest
  // without arrival times.
  for (auto s : received) {
    if (s == TransportCc::SmallDelta) {
      if (body.size() - i < 1) break;
      f.deltas.push_back(body[i]);
      i += 1;
    } else {
      if (body.size() - i < 2) break;
      // A large delta is a signed 16-bit value, so it can move the arrival time backwards, while a
      // small delta is one unsigned byte.
      f.deltas.push_back(static_cast<std::int16_t>(be16(body.data() + i)));
      i += 2;
    }
  }
  return f;
}

std::optional<Packet> read_one(std::uint8_t count, std::uint8_t type, std::span<const std::uint8_t> body) {
  switch (type) {
    case kSr: {
      if (body.size() < 24) return std::nullopt;
      SenderReport sr;
      sr.ssrc = be32(body.data());
      sr.ntp_time = std::uint64_t{be32(body.data() + 4)} << 32 | be32(body.data() + 8);
      sr.rtp_time = be32(body.data() + 12);
      sr.packet_count = be32(body.data() + 16);
      sr.octet_count = be32(body.data() + 20);
      auto reports = read_reports(body.subspan(24), count);
      if (!reports) return std::nullopt;
      sr.reports = std::move(*reports);
      return sr;
    }
    case kRr: {
      if (body.size() < 4) return std::nullopt;
      ReceiverReport rr;
      rr.ssrc = be32(body.data());
      auto reports = read_reports(body.subspan(4), count);
      if (!reports) return std::nullopt;
      rr.reports = std::move(*reports);
      return rr;
    }
    case kSdes: return Named::Sdes;
    case kBye: return Named::Bye;
    case kApp: return Named::App;
    case kXr: return Named::Xr;
    case kRtpfb:
      if (body.size() < 8) return std::nullopt;
      if (count == 1) return Named::Nack;
      if (count == 15) return read_transport_cc(body);
      return Named::Tsfb;
    case kPsfb: {
      if (body.size() < 8) return std::nullopt;
      if (count == 1) return Named::Pli;
      if (count == 4) return Named::Fir;
      // Application-layer feedback counts as REMB only when its payload begins with the ASCII tag
      // at bytes 8 to 11; otherwise it is reported as generic PSFB.
      if (count == 15 && body.size() >= 16 && body[8] == 'R' && body[9] == 'E' && body[10] == 'M' && body[11] == 'B') {
        Remb r;
        r.sender_ssrc = be32(body.data());
        const std::size_t n = body[12];
        const int exp = body[13] >> 2;
        // The bitrate is an 18-bit mantissa scaled by 2^exp, with a 6-bit exponent: byte 13 = 0x0C
        // gives exp 3, so mantissa 1000 yields 8000 bits per second.
        const std::uint32_t mantissa = (std::uint32_t{body[13]} & 0x3) << 16 | be16(body.data() + 14);
        r.bitrate = std::ldexp(static_cast<double>(mantissa), exp);
        if (body.size() - 16 < n * 4) return std::nullopt;
        for (std::size_t k = 0; k < n; ++k) r.ssrcs.push_back(be32(body.data() + 16 + 4 * k));
        return r;
      }
      return Named::Psfb;
    }
    default: return Named::Unsupported;
  }
}

std::string reports_text(const std::vector<ReceptionReport>& reports, bool with_loss) {
  std::string out;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const auto& r = reports[i];
    if (i > 0) out += "; ";
    out += fmt::format("ssrc={} lsr={} dlsr={} ({} ms) jitter={}", r.ssrc, r.last_sender_report, r.delay,
                       std::uint64_t{r.delay} * 1000 / 65536, r.jitter);
    if (with_loss) out += fmt::format(" loss={}/{}", r.fraction_lost, r.total_lost);
  }
  return out;
}

std::string_view name_of(Named n) {
  switch (n) {
    case Named::Nack: return "NACK";
    case Named::Pli: return "PLI";
    case Named::Fir: return "FIR";
    case Named::Sdes: return "SDES";
    case Named::Bye: return "BYE";
    case Named::App: return "APP";
    case Named::Tsfb: return "TSFB";
    case Named::Psfb: return "PSFB";
    case Named::Xr: return "XR";
    case Named::Unsupported: break;
  }
  return "Unsupported";
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return r;
}

}  // namespace

std::optional<std::vector<Packet>> read_compound(std::span<const std::uint8_t> buffer) {
  std::vector<Packet> out;
  std::size_t i = 0;
  while (i < buffer.size()) {
    if (buffer.size() - i < 4) return std::nullopt;
    const std::uint8_t b0 = buffer[i];
    if ((b0 >> 6) != 2) return std::nullopt;
    // The length field counts 32-bit words minus one, including the header: a value of 6 means (6
    // + 1) * 4 = 28 bytes, leaving a 24-byte body.
    const std::size_t len = (std::size_t{be16(buffer.data() + i + 2)} + 1) * 4;
    if (len > buffer.size() - i) return std::nullopt;
    auto body = buffer.subspan(i + 4, len - 4);
    if ((b0 & 0x20) != 0) {  // padding, counted by the packet's last byte
      const std::size_t pad = buffer[i + len - 1];
      // A padding count of zero, or one larger than the body, rejects the compound; a valid count
      // is stripped, so read_one never sees padding bytes.
      if (pad == 0 || pad > body.size()) return std::nullopt;
      body = body.first(body.size() - pad);
    }
    auto p = read_one(b0 & 0x1F, buffer[i + 1], body);
    if (!p) return std::nullopt;
    out.push_back(std::move(*p));
    i += len;
  }
  return out;
}

TransportCcTally tally(const TransportCc& f) {
  // One status per reported packet, in order; packets no chunk covers count
  // as not received.
  std::vector<TransportCc::Symbol> statuses;
  statuses.reserve(f.status_count);
  for (const auto& c : f.chunks) {
    if (statuses.size() >= f.status_count) break;
    if (c.run) {
      const std::size_t n = std::min<std::size_t>(c.run_length, f.status_count - statuses.size());
      statuses.insert(statuses.end(), n, c.symbol);
    } else {
      for (auto s : c.symbols) {
        if (statuses.size() >= f.status_count) break;
        statuses.push_back(s);
      }
    }
  }
  TransportCcTally t;
  t.lost = static_cast<std::uint32_t>(f.status_count - statuses.size());
  // Arrival times start at the reference time in microseconds, 64 ms per unit: reference_time 2
  // starts at 128000 us, and a small delta of 4 then adds 1000 us.
  std::int64_t now_us = static_cast<std::int64_t>(f.reference_time) * 64000;
  std::size_t next_delta = 0;
  std::vector<double> arrivals_ms;
  for (auto s : statuses) {
    if (s == TransportCc::NotReceived) {
      ++t.lost;
      continue;
    }
    ++t.received;
    if (s == TransportCc::SmallDelta || s == TransportCc::LargeDelta) {
      // A received packet whose delta is missing counts as received but gets no arrival time, so
      // it stays out of the jitter.
      if (next_delta >= f.deltas.size()) continue;  // no delta left: no arrival time
      now_us = saturating_add(now_us, std::int64_t{f.deltas[next_delta++]} * 250);
    }
    arrivals_ms.push_back(static_cast<double>(now_us) / 1000.0);
  }
  // Jitter is the population standard deviation of the gaps between consecutive arrivals; it needs
  // three arrivals, that is two gaps, and otherwise stays 0.
  if (arrivals_ms.size() >= 3) {
    std::vector<double> diffs;
    for (std::size_t k = 1; k < arrivals_ms.size(); ++k) diffs.push_back(arrivals_ms[k] - arrivals_ms[k - 1]);
    double mean = 0;
    for (double d : diffs) mean += d;
    mean /= static_cast<double>(diffs.size());
    double var = 0;
    for (double d : diffs) var += (d - mean) * (d - mean);
    t.jitter_ms = std::sqrt(var / static_cast<double>(diffs.size()));
  }
  return t;
}

std::string summary(const Packet& packet) {
  struct Visit {
    std::string operator()(const ReceiverReport& rr) const {
      return fmt::format("RR{{sender_ssrc={} reports=[{}]}}", rr.ssrc, reports_text(rr.reports, true));
    }
    std::string operator()(const SenderReport& sr) const {
      return fmt::format("SR{{ssrc={} ntp={} rtp={} pkts_sent={} bytes_sent={} reports=[{}]}}", sr.ssrc, sr.ntp_time,
                         sr.rtp_time, sr.packet_count, sr.octet_count, reports_text(sr.reports, false));
    }
    std::string operator()(const Remb& r) const {
      const double kbps = r.bitrate / 1000.0;
      std::uint64_t shown = 0;
      // The comparison is written so that NaN, zero and negative rates all show 0; values at or
      // above the uint64 maximum saturate, since converting an out-of-range double to an integer
      // is undefined.
      if (!(kbps > 0)) {
        shown = 0;  // negative or not a number
      } else if (kbps >= 18446744073709551615.0) {
        shown = std::numeric_limits<std::uint64_t>::max();
      } else {
        shown = static_cast<std::uint64_t>(kbps);
      }
      return fmt::format("REMB(ssrc={} bitrate={} kbps targets=[{}])", r.sender_ssrc, shown,
                         fmt::join(r.ssrcs, ", "));
    }
    std::string operator()(const TransportCc& f) const {
      const auto t = tally(f);
      return fmt::format("TWCC(seq={} count={} ref_time={} rcv={} lost={} jitter={:.1f}ms)", f.base_sequence,
                         f.status_count, f.reference_time, t.received, t.lost, t.jitter_ms);
    }
    std::string operator()(Named n) const { return std::string(name_of(n)); }
  };
  return std::visit(Visit{}, packet);
}

}  // namespace teleop::media::rtcp
