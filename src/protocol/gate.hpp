#pragma once
// Admission of inbound data-lane frames: decode, count, lease and sequence
// checks, and the one-way delay estimate. No clock: the receipt instant is an
// argument. Callers hold the lock of the core that owns the gate or window.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "protocol/wire.hpp"
#include "protocol/wire_schema.hpp"

namespace teleop::protocol {

// Cumulative receive and send counters of one peer's data lanes. Each field
// is named after its statistics key ("framesReceived" -> frames_received).
// Reported by "teleop-transport" and "teleop-dataloss"; the two flags decide
// which optional key groups the transport record carries.
struct TransportCounters {
  // The four send counters are reported; set by the follower runtime when it
  // copies the transport's link counters into the block.
  bool send_counters_shown = false;
  std::uint64_t frames_sent = 0;             // "framesSent"
  std::uint64_t bytes_sent = 0;              // "bytesSent"
  std::uint64_t frames_dropped_local = 0;    // "framesDroppedLocal"
  std::uint64_t send_errors = 0;             // "sendErrors"
  std::uint64_t frames_received = 0;         // "framesReceived": decoded, plus unknown kinds
  std::uint64_t bytes_received = 0;          // "bytesReceived": their total length
  std::uint64_t frames_rejected_seq = 0;     // "framesRejectedSeq": duplicates + reorders
  std::uint64_t frames_rejected_duplicate = 0;  // "framesRejectedDuplicate"
  std::uint64_t frames_rejected_reorder = 0;    // "framesRejectedReorder"
  std::uint64_t frames_lost_in = 0;          // "framesLostIn": skipped and not seen since
  std::uint64_t frames_recv_in = 0;          // "framesRecvIn": commands/chunks accepted in sequence
  std::uint64_t frames_rejected_lease = 0;   // "framesRejectedLease"
  std::uint64_t frames_rejected_schema = 0;  // "framesRejectedSchema": decode failures but unknown kind
  std::uint64_t frames_rejected_unknown = 0; // "framesRejectedUnknown"
  std::uint64_t disconnects = 0;             // "disconnects": counted by the follower core
  // The sequence and lease rejection counters are reported; set by a gate
  // at construction.
  bool seq_counters_shown = false;

  friend bool operator==(const TransportCounters&, const TransportCounters&) = default;
};

// Sequence accounting over a 256-wide window of missing numbers. Sequence
// numbers are compared as plain integers (no wrap-around).
struct SeqWindow {
  std::array<std::uint64_t, 4> window{};  // bit s%256 set: s skipped and not yet seen
  std::int64_t last_seq = -1;             // newest accepted; -1 before the first
  std::uint64_t lost = 0;                 // "framesLostIn"
  std::uint64_t received = 0;             // "framesRecvIn"

  // Accounts `seq`; true when it is newer than every earlier one.
  bool observe(std::uint32_t seq) noexcept;
};

// g++ 12 says the scoped enumerator `Lease` shadows a `Lease` type of an
// enclosing namespace; a scoped enumerator hides nothing.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
// Why the gate refused a frame; the word goes into the cores' "rejected"
// events.
enum class RejectReason : std::uint8_t { Schema = 0, Unknown = 1, Lease = 2, Duplicate = 3, Reorder = 4 };
#pragma GCC diagnostic pop

constexpr std::string_view word(RejectReason r) {
  switch (r) {
    case RejectReason::Schema: return "schema";
    case RejectReason::Unknown: return "unknown";
    case RejectReason::Lease: return "lease";
    case RejectReason::Duplicate: return "duplicate";
    case RejectReason::Reorder: return "reorder";
  }
  return "schema";
}

namespace gate {

// A command accepted in sequence, with its one-way delay above the recent
// floor (ms) and the receipt instant (µs).
struct Command {
  wire::Command frame;
  double excess_ms = 0;
  std::uint64_t now_us = 0;
};
struct Chunk {
  wire::ActionChunk frame;
  double excess_ms = 0;
  std::uint64_t now_us = 0;
};
// Any other decoded frame; the excess is 0 except for a heartbeat.
struct Other {
  wire::Frame frame;
  double excess_ms = 0;
};
struct Rejected {
  RejectReason reason = RejectReason::Schema;
};

// Decode targets for ReceiveGate::accept_into, kept by the caller across
// frames. Commands and chunks each have a frame of their own, so a heartbeat
// or ping arriving in between does not throw away their vectors. A caller
// may swap a slot's command or chunk with one of its own (same kind) to take
// the frame without copying and hand the old buffers back for reuse.
struct Slots {
  wire::Frame command_slot{std::in_place_type<wire::Command>};
  wire::Frame chunk_slot{std::in_place_type<wire::ActionChunk>};
  wire::Frame other;  // every other kind

  // The command or chunk last admitted (empty until one decodes).
  wire::Command& command();
  wire::ActionChunk& chunk();
};
// The slot a frame of this kind byte decodes into.
wire::Frame& slot_of(std::uint8_t kind, Slots& slots);

enum class Admitted : std::uint8_t { Command, Chunk, Other, Rejected };

// Bytes decoded into the slot of their kind, not yet admitted: decoding needs
// no gate state, so a receiver may decode before it takes the lock its gate
// lives under and admit the result under that lock.
struct Decoded {
  std::uint8_t kind = 0;  // the first byte, 0 for an empty frame
  std::size_t size = 0;
  std::optional<wire::WireError> error;  // why the bytes did not decode
};
[[nodiscard]] Decoded decode_into(const WireSchema& schema, std::string_view bytes, Slots& slots);

// What accept_into decided. The frame itself stays in the slots: `command()`
// for Command, `chunk()` for Chunk, `other` for Other.
struct Outcome {
  Admitted what = Admitted::Rejected;
  RejectReason reason = RejectReason::Schema;  // Rejected only
  double excess_ms = 0;                        // as in Command, Chunk and Other
  std::uint64_t now_us = 0;                    // the receipt instant
};

}  // namespace gate

using GateVerdict = std::variant<gate::Command, gate::Chunk, gate::Other, gate::Rejected>;

// The follower's admission of inbound frames. Checks, in order: decoding
// (foreign schema or malformed bytes: "schema"; unknown kind: "unknown"),
// then for commands and action chunks only, the lease and then the sequence
// window. Heartbeats take a delay sample but skip both checks.
class ReceiveGate {
 public:
  static constexpr std::size_t kDelayWindow = 400;

  ReceiveGate() { counters.seq_counters_shown = true; }

  // Never fails: every input yields a verdict and is counted.
  [[nodiscard]] GateVerdict accept(const WireSchema& schema, std::string_view bytes, std::uint64_t now_us);

  // accept() without moving the frame out: the bytes are decoded into the
  // caller's slots (reusing their buffers) and the outcome says which slot
  // holds the admitted frame. Same checks, counters and verdicts as accept();
  // allocates nothing once the slots have seen a frame of each size.
  gate::Outcome accept_into(const WireSchema& schema, std::string_view bytes, std::uint64_t now_us,
                            gate::Slots& slots);
  // The admission half of accept_into, for bytes gate::decode_into already
  // decoded into `slots`.
  gate::Outcome admit_decoded(const gate::Decoded& decoded, std::uint64_t now_us, gate::Slots& slots);

  // Records one delay sample (ms; negative when the sender's clock is ahead)
  // and returns how far it lies above the smallest of the last 400 samples.
  double one_way_delay(std::uint64_t sent_us, std::uint64_t now_us) noexcept;

  // A fresh sequence and delay history for a new lease holder. The counters
  // and the lease are kept.
  void reset() noexcept;

  std::optional<double> delay_floor_ms() const noexcept;
  std::size_t delay_samples() const noexcept { return samples_in_window(); }
  std::int64_t last_seq() const noexcept { return seq_.last_seq; }
  // True when `seq` is currently marked missing.
  bool is_missing(std::uint32_t seq) const noexcept;

  // What the gate counts; the follower core adds "disconnects" and the
  // runtime the send counters.
  TransportCounters counters;
  // When present, every command and action chunk must carry exactly this
  // lease. Set and cleared by the follower core as the lease changes hands.
  std::optional<std::uint32_t> lease;

 private:
  struct Sample {
    std::uint64_t ordinal;
    double ms;
  };
  std::size_t samples_in_window() const noexcept {
    return total_samples_ < kDelayWindow ? static_cast<std::size_t>(total_samples_) : kDelayWindow;
  }

  // Counts bytes that did not decode and says why they are refused.
  gate::Outcome refuse(const wire::WireError& error, std::size_t size, std::uint64_t now_us);
  // Counts a decoded frame and runs the lease, sequence and delay steps.
  gate::Outcome admit(const wire::Frame& frame, std::size_t size, std::uint64_t now_us);

  // Sequence state; its lost/received fields stay 0, the counters carry them.
  SeqWindow seq_;
  // Sliding minimum over the last 400 delays: ascending values, oldest first,
  // so the front is the floor. Delays are finite (integer differences), so
  // the order is total.
  std::array<Sample, kDelayWindow> mono_{};
  std::size_t mono_head_ = 0;
  std::size_t mono_count_ = 0;
  std::uint64_t total_samples_ = 0;
};

}  // namespace teleop::protocol
