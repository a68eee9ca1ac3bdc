#pragma once
// A reader of compound RTCP packets, as much as the diagnostic summaries
// need. Every length is checked: a packet that does not fit its own length
// fields makes the whole compound unreadable.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace teleop::media::rtcp {

struct ReceptionReport {
  std::uint32_t ssrc = 0;
  std::uint8_t fraction_lost = 0;
  std::int32_t total_lost = 0;  // signed 24-bit on the wire
  std::uint32_t last_sequence = 0;
  std::uint32_t jitter = 0;
  std::uint32_t last_sender_report = 0;
  std::uint32_t delay = 0;  // since the last sender report, in 1/65536 s
};

struct ReceiverReport {
  std::uint32_t ssrc = 0;
  std::vector<ReceptionReport> reports;
};

struct SenderReport {
  std::uint32_t ssrc = 0;
  std::uint64_t ntp_time = 0;
  std::uint32_t rtp_time = 0;
  std::uint32_t packet_count = 0;
  std::uint32_t octet_count = 0;
  std::vector<ReceptionReport> reports;
};

struct Remb {
  std::uint32_t sender_ssrc = 0;
  double bitrate = 0;  // bits per second
  std::vector<std::uint32_t> ssrcs;
};

// Transport-wide congestion-control feedback.
struct TransportCc {
  enum Symbol : std::uint8_t { NotReceived = 0, SmallDelta = 1, LargeDelta = 2, ReceivedNoDelta = 3 };
  struct Chunk {
    bool run = true;               // run length, else status vector
    Symbol symbol = NotReceived;   // a run's symbol
    std::uint16_t run_length = 0;  // 13 bits
    std::vector<Symbol> symbols;   // a vector's 14 one-bit or 7 two-bit symbols
  };
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::uint16_t base_sequence = 0;
  std::uint16_t status_count = 0;
  std::uint32_t reference_time = 0;  // 24 bits, in 64 ms units
  std::uint8_t feedback_count = 0;
  std::vector<Chunk> chunks;
  std::vector<std::int32_t> deltas;  // in 250 us units, for received packets in order
};

// Packets the summaries name only by kind.
enum class Named : std::uint8_t { Nack, Pli, Fir, Sdes, Bye, App, Tsfb, Psfb, Xr, Unsupported };

using Packet = std::variant<ReceiverReport, SenderReport, Remb, TransportCc, Named>;

// The packets of a compound RTCP buffer in order; none when it is malformed
// (any packet, not only the first). An empty buffer reads as no packets.
std::optional<std::vector<Packet>> read_compound(std::span<const std::uint8_t> buffer);

// The values the summary of a transport-wide feedback prints.
struct TransportCcTally {
  std::uint32_t received = 0;
  std::uint32_t lost = 0;
  double jitter_ms = 0;
};
TransportCcTally tally(const TransportCc& feedback);

std::string summary(const Packet& packet);

}  // namespace teleop::media::rtcp
