/*
 * Implements the sequence window and the receive gate. Bytes are decoded either into a new frame
 * (accept) or into the caller's per-kind slots (accept_into, or decode_into followed by
 * admit_decoded). Both routes end in refuse for bytes that did not decode, or in admit for bytes
 * that did. admit counts every decoded frame, then checks commands and chunks against the lease
 * and the shared sequence window, and feeds the delay estimator, whose sliding minimum over the
 * last 400 samples gives each admitted frame its excess delay. The missing-number bitmap is
 * indexed by sequence number modulo 256 and only means something for numbers within 255 below
 * last_seq.
 */
#include "protocol/gate.hpp"

namespace teleop::protocol {

namespace {

using Bits = std::array<std::uint64_t, 4>;

// Picks bit s mod 256: bits 6 and 7 of s choose the word and the low six bits choose the bit
// within it. For example, s = 300 is word 0, bit 44.
inline std::size_t word_of(std::int64_t s) { return static_cast<std::size_t>((s >> 6) & 3); }
inline std::uint64_t mask_of(std::int64_t s) { return std::uint64_t{1} << (s & 63); }

inline bool test_bit(const Bits& w, std::int64_t s) { return (w[word_of(s)] & mask_of(s)) != 0; }
inline void clear_bit(Bits& w, std::int64_t s) { w[word_of(s)] &= ~mask_of(s); }

// Marks every number from max(last + 1, seq - 255) to seq - 1 as missing and
// returns how many were skipped in all (the gap may be wider than the window).
inline std::uint64_t mark_gap(Bits& w, std::int64_t last, std::int64_t seq) {
  // Only the 255 numbers just below seq fit in the 256 bits beside seq itself, so older skipped
  // numbers are counted but not marked. For example, last 0 and seq 1000 marks 745..999 and
  // returns 999. Every slot written here belonged to a number now more than 255 below seq, so no
  // stale bit survives.
  const std::int64_t from = last + 1 > seq - 255 ? last + 1 : seq - 255;
  for (std::int64_t s = from; s < seq; ++s) w[word_of(s)] |= mask_of(s);
  return static_cast<std::uint64_t>(seq - last - 1);
}

}  // namespace

bool SeqWindow::observe(std::uint32_t seq_u32) noexcept {
  // Widened to signed 64 bits so that the initial last_seq of -1 lies below every uint32 number;
  // the first number, including 0, is then accepted without counting a gap.
  const std::int64_t seq = seq_u32;
  const std::int64_t last = last_seq;
  if (seq > last) {
    if (last >= 0 && seq > last + 1) lost += mark_gap(window, last, seq);
    ++received;
    clear_bit(window, seq);
    last_seq = seq;
    return true;
  }
  // Only an older number that is still inside the window and still marked is recovered. A repeat
  // of last_seq, or a number more than 255 below it, changes nothing.
  if (seq < last && last - seq <= 255 && test_bit(window, seq)) {
    clear_bit(window, seq);
    if (lost > 0) --lost;
  }
  return false;
}

namespace gate {

namespace {

template <class T>
T& held(wire::Frame& f) {
  // Reuses the frame already in the slot when it holds a T; otherwise the old alternative is
  // destroyed and a default T is built in its place.
  if (auto* p = std::get_if<T>(&f)) return *p;
  return f.emplace<T>();
}

}  // namespace

wire::Command& Slots::command() { return held<wire::Command>(command_slot); }
wire::ActionChunk& Slots::chunk() { return held<wire::ActionChunk>(chunk_slot); }

// Every kind byte other than command and chunk, including unknown kinds and the 0 used for empty
// bytes, decodes into the shared other slot.
wire::Frame& slot_of(std::uint8_t kind, Slots& slots) {
  return kind == static_cast<std::uint8_t>(FrameKind::Command)       ? slots.command_slot
         : kind == static_cast<std::uint8_t>(FrameKind::ActionChunk) ? slots.chunk_slot
                                                                      : slots.other;
}

Decoded decode_into(const WireSchema& schema, std::string_view bytes, Slots& slots) {
  Decoded d;
  d.kind = bytes.empty() ? std::uint8_t{0} : static_cast<std::uint8_t>(bytes[0]);
  d.size = bytes.size();
  // The error is only recorded here, because counting a refusal changes gate state, and that is
  // left to admit_decoded.
  if (auto r = wire::decode_into(schema, bytes, slot_of(d.kind, slots)); !r) d.error = std::move(r.error());
  return d;
}

}  // namespace gate

GateVerdict ReceiveGate::accept(const WireSchema& schema, std::string_view bytes, std::uint64_t now_us) {
  // Decodes into a new frame, so each call may allocate; the admitted frame is then moved out of
  // the variant into the verdict.
  auto decoded = wire::decode(schema, bytes);
  if (!decoded) return gate::Rejected{refuse(decoded.error(), bytes.size(), now_us).reason};
  const gate::Outcome o = admit(*decoded, bytes.size(), now_us);
  switch (o.what) {
    case gate::Admitted::Command:
      return gate::Command{std::move(std::get<wire::Command>(*decoded)), o.excess_ms, o.now_us};
    case gate::Admitted::Chunk:
      return gate::Chunk{std::move(std::get<wire::ActionChunk>(*decoded)), o.excess_ms, o.now_us};
    case gate::Admitted::Other: return gate::Other{std::move(*decoded), o.excess_ms};
    case gate::Admitted::Rejected: break;
  }
  return gate::Rejected{o.reason};
}

gate::Outcome ReceiveGate::accept_into(const WireSchema& schema, std::string_view bytes, std::uint64_t now_us,
                                       gate::Slots& slots) {
  return admit_decoded(gate::decode_into(schema, bytes, slots), now_us, slots);
}

gate::Outcome ReceiveGate::admit_decoded(const gate::Decoded& decoded, std::uint64_t now_us, gate::Slots& slots) {
  if (decoded.error) return refuse(*decoded.error, decoded.size, now_us);
  return admit(gate::slot_of(decoded.kind, slots), decoded.size, now_us);
}

gate::Outcome ReceiveGate::refuse(const wire::WireError& error, std::size_t size, std::uint64_t now_us) {
  if (error.unknown_kind() != nullptr) {
    ++counters.frames_received;
    counters.bytes_received += size;
    ++counters.frames_rejected_unknown;
    return {gate::Admitted::Rejected, RejectReason::Unknown, 0.0, now_us};
  }
  // Undecodable bytes are not counted as received at all.
  ++counters.frames_rejected_schema;
  return {gate::Admitted::Rejected, RejectReason::Schema, 0.0, now_us};
}

gate::Outcome ReceiveGate::admit(const wire::Frame& frame, std::size_t size, std::uint64_t now_us) {
  using gate::Admitted;
  // Counted before any check, so frames later refused for lease, duplicate or reorder are also
  // included in framesReceived.
  ++counters.frames_received;
  counters.bytes_received += size;

  std::uint32_t seq = 0;
  std::uint64_t sent_us = 0;
  std::optional<std::uint32_t> frame_lease;
  Admitted what = Admitted::Other;
  if (const auto* c = std::get_if<wire::Command>(&frame)) {
    seq = c->seq;
    sent_us = c->sent_us;
    frame_lease = c->lease;
    what = Admitted::Command;
  } else if (const auto* a = std::get_if<wire::ActionChunk>(&frame)) {
    seq = a->seq;
    sent_us = a->sent_us;
    frame_lease = a->lease;
    what = Admitted::Chunk;
  } else if (const auto* h = std::get_if<wire::Heartbeat>(&frame)) {
    // The follower core applies its own heartbeat rules; the gate only
    // learns the link delay from it.
    return {Admitted::Other, RejectReason::Schema, one_way_delay(h->sent_us, now_us), now_us};
  } else {
    return {Admitted::Other, RejectReason::Schema, 0.0, now_us};
  }

  // A frame with no lease also differs from a set gate lease, so it is refused too. A lease
  // refusal leaves the sequence window and the delay history untouched.
  if (lease && frame_lease != lease) {
    ++counters.frames_rejected_lease;
    return {Admitted::Rejected, RejectReason::Lease, 0.0, now_us};
  }

  // Commands and chunks share one sequence, so a chunk that carries the last command's number is
  // refused as a duplicate.
  const std::int64_t s = seq;
  const std::int64_t last = seq_.last_seq;
  if (s == last) {
    ++counters.frames_rejected_seq;
    ++counters.frames_rejected_duplicate;
    return {Admitted::Rejected, RejectReason::Duplicate, 0.0, now_us};
  }
  if (s < last) {
    ++counters.frames_rejected_seq;
    ++counters.frames_rejected_reorder;
    // A frame counted lost has turned up after all; it is still never
    // applied, since a newer target already went out.
    if (last - s <= 255 && test_bit(seq_.window, s)) {
      clear_bit(seq_.window, s);
      if (counters.frames_lost_in > 0) --counters.frames_lost_in;
    }
    return {Admitted::Rejected, RejectReason::Reorder, 0.0, now_us};
  }
  // Only frames accepted in sequence advance last_seq and take a delay sample. For example, last
  // 10 then 14 adds 3 to framesLostIn and marks 11 to 13.
  if (last >= 0 && s > last + 1) counters.frames_lost_in += mark_gap(seq_.window, last, s);
  clear_bit(seq_.window, s);
  ++counters.frames_recv_in;
  seq_.last_seq = s;
  return {what, RejectReason::Schema, one_way_delay(sent_us, now_us), now_us};
}

double ReceiveGate::one_way_delay(std::uint64_t sent_us, std::uint64_t now_us) noexcept {
  // Exact unsigned differences first: (now - sent) as a signed 64-bit value
  // could overflow for far-apart clocks.
  const double d = now_us >= sent_us ? static_cast<double>(now_us - sent_us) / 1000.0
                                     : -(static_cast<double>(sent_us - now_us) / 1000.0);
  const std::uint64_t ordinal = total_samples_++;
  // Drop the sample that just left the window, then every larger-or-equal
  // sample from the back: they can never be the minimum again.
  if (mono_count_ > 0 && total_samples_ > kDelayWindow && mono_[mono_head_].ordinal <= ordinal - kDelayWindow) {
    mono_head_ = (mono_head_ + 1) % kDelayWindow;
    --mono_count_;
  }
  while (mono_count_ > 0) {
    const std::size_t back = (mono_head_ + mono_count_ - 1) % kDelayWindow;
    // Equal values are popped too, which keeps the newer of two equal delays, since it stays in
    // the window longer.
    if (mono_[back].ms < d) break;
    --mono_count_;
  }
  mono_[(mono_head_ + mono_count_) % kDelayWindow] = Sample{ordinal, d};
  ++mono_count_;
  // Never negative, since the front is the minimum. For example, delays 5, 3, 4 leave the deque as
  // [3, 4] and return 0, 0, 1.
  return d - mono_[mono_head_].ms;
}

std::optional<double> ReceiveGate::delay_floor_ms() const noexcept {
  if (mono_count_ == 0) return std::nullopt;
  return mono_[mono_head_].ms;
}

bool ReceiveGate::is_missing(std::uint32_t seq) const noexcept {
  const std::int64_t s = seq;
  return s < seq_.last_seq && seq_.last_seq - s <= 255 && test_bit(seq_.window, s);
}

void ReceiveGate::reset() noexcept {
  // With last_seq back at -1, the next command or chunk is accepted whatever its number, and no
  // gap from the old holder's numbers is counted.
  seq_.last_seq = -1;
  seq_.window = {};
  mono_head_ = 0;
  mono_count_ = 0;
  total_samples_ = 0;
}

}  // namespace teleop::protocol
