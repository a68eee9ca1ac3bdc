// Random frame sequences through the receive gate, checked step by step
// against a plain model of the sequence window and the delay floor, and
// against the counters' own invariants: every call is counted exactly once,
// nothing but the loss count ever goes down, and the loss count only when a
// late frame fills a marked gap.
//
// Input: one byte of joint count, then records of an opcode byte followed
// by its operands; every record also advances the receipt instant.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "protocol/gate.hpp"
#include "protocol/wire.hpp"

using teleop::protocol::GateVerdict;
using teleop::protocol::ReceiveGate;
using teleop::protocol::RejectReason;
using teleop::protocol::TransportCounters;
using teleop::protocol::WireSchema;

namespace {

using namespace teleop;

// Schema fingerprint for every frame; case 6 writes its four bytes least significant first after a
// kind byte, so raw bodies sit behind the same fingerprint the schema carries.
constexpr std::uint32_t kFp = 0x5EC0FFEEu;

// Cursor over the fuzz input. Reads past the end yield zero bytes or a shorter string, so no input
// length can overrun.
struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  bool empty() const { return n == 0; }
  std::uint8_t u8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  // Little-endian: bytes 0x01 0x02 with bytes=2 give 0x0201 = 513; missing bytes count as zero.
  std::uint64_t uint(int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= std::uint64_t{u8()} << (8 * i);
    return v;
  }
  std::string bytes(std::size_t len) {
    len = std::min(len, n);
    std::string s(reinterpret_cast<const char*>(p), len);
    p += len;
    n -= len;
    return s;
  }
};

// Prints the failed expression and line, then aborts so the fuzzer keeps the input; the do-while
// makes it one statement inside an unbraced if.
#define CHECK(cond)                                                     \
  do {                                                                  \
    if (!(cond)) {                                                      \
      std::fprintf(stderr, "gate_fuzz: check failed: %s (line %d)\n", #cond, __LINE__); \
      std::abort();                                                     \
    }                                                                   \
  } while (0)

// What the window should say, kept the obvious way.
struct Model {
  // -1 means nothing seen yet, so the first sequence number, any value from 0, counts as newer.
  std::int64_t last = -1;
  // Gap sequence numbers no more than 255 behind the newest; only these can be filled by a late
  // frame.
  std::set<std::int64_t> missing;
  std::uint64_t lost = 0;
  std::deque<double> delays;

  // "command", "duplicate" or "reorder".
  int observe(std::int64_t s) {
    if (s > last) {
      if (last >= 0 && s > last + 1) {
        lost += static_cast<std::uint64_t>(s - last - 1);
        // Only the newest 255 gap numbers are marked: last 0, s 1000 adds 999 to lost but marks
        // only 745..999.
        for (std::int64_t k = std::max(last + 1, s - 255); k < s; ++k) missing.insert(k);
      }
      last = s;
      // Slides the window forward, dropping marks older than s - 255.
      missing.erase(missing.begin(), missing.lower_bound(s - 255));
      return 0;
    }
    if (s == last) return 1;
    // Any older frame is a reorder, but the loss is taken back only once, and only if the frame is
    // in the window and was marked missing.
    if (last - s <= 255 && missing.erase(s) == 1 && lost > 0) --lost;
    return 2;
  }
  double delay(std::uint64_t sent, std::uint64_t now) {
    // Signed milliseconds from microsecond stamps without unsigned wraparound: sent 3000, now 1000
    // gives -2.0.
    const double d = now >= sent ? double(now - sent) / 1000.0 : -(double(sent - now) / 1000.0);
    delays.push_back(d);
    if (delays.size() > 400) delays.pop_front();
    // Excess over the smallest of the last 400 delays, so never negative: window {5, 3, 7} with 7
    // newest gives 4.
    return d - *std::min_element(delays.begin(), delays.end());
  }
  // lost is kept, so losses stay cumulative across lease holders.
  void reset() {
    last = -1;
    missing.clear();
    delays.clear();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in{data, size};
  // The first byte picks 0 to 7 joints.
  const WireSchema schema{static_cast<std::size_t>(in.u8() % 8), kFp};
  ReceiveGate g;
  Model m;
  std::uint64_t now = 1'000'000;
  // Follows the last generated sequence number, so small steps of -40 to +87 yield duplicates,
  // reorders and short gaps.
  std::uint32_t seq_hint = 0;

  // Tallies kept beside the gate, to check its counters.
  std::uint64_t calls = 0, schema_rejects = 0, bytes_ok = 0, seq_frames = 0, accepted = 0;
  // Snapshot for the monotonic checks.
  TransportCounters prev = g.counters;

  while (!in.empty()) {
    const std::uint8_t op = in.u8();
    // The instant moves by a small step, or occasionally jumps anywhere.
    now = (op & 0x80) ? in.uint(8) : now + in.uint(2);

    std::optional<std::string> frame;
    bool expect_seq = false;  // set from the frame's own decoding below
    std::uint32_t seq = 0;
    std::uint64_t sent = 0;
    std::optional<std::uint32_t> lease;
    switch (op & 7) {
      case 0:  // raw bytes
        frame = in.bytes(in.u8());
        break;
      case 1:    // command
      case 2: {  // action chunk
        const std::uint8_t s = in.u8();
        // High bit set takes any 32-bit value; otherwise the step is clamped at zero: hint 10, s 5
        // gives max(0, -25) = 0.
        seq = (s & 0x80) ? static_cast<std::uint32_t>(in.uint(4))
                         : static_cast<std::uint32_t>(std::max<std::int64_t>(0, std::int64_t{seq_hint} + (s & 0x7F) - 40));
        seq_hint = seq;
        const std::uint8_t l = in.u8() % 4;
        // Zero means the frame carries no lease.
        if (l != 0) lease = l;
        // Bit 6 takes any send instant, possibly in the future; otherwise up to 65535 µs before
        // now, never below zero.
        sent = (op & 0x40) ? in.uint(8) : now - std::min<std::uint64_t>(now, in.uint(2));
        std::vector<float> joints(schema.joint_count, 0.25f);
        if ((op & 7) == 1) {
          protocol::wire::Command c;
          c.seq = seq;
          c.sent_us = sent;
          c.lease = lease;
          c.joints = joints;
          frame = protocol::wire::encode_command(schema, c);
        } else {
          protocol::wire::ActionChunk a;
          a.seq = seq;
          a.sent_us = sent;
          a.lease = lease;
          a.row_dt_us = 1000;
          a.rows.assign(1 + in.u8() % 3, joints);
          frame = protocol::wire::encode_chunk(schema, a);
        }
        break;
      }
      case 3: {  // heartbeat
        const std::uint8_t l = in.u8() % 4;
        if (l != 0) lease = l;
        sent = (op & 0x40) ? in.uint(8) : now - std::min<std::uint64_t>(now, in.uint(2));
        frame = protocol::wire::encode_heartbeat(protocol::wire::Heartbeat{lease, true, sent});
        break;
      }
      case 4: {  // lease change
        const std::uint8_t l = in.u8() % 4;
        // Changes the lease without a reset, so later frames with a different lease must be
        // rejected.
        g.lease = l == 0 ? std::nullopt : std::optional<std::uint32_t>(l);
        break;
      }
      case 5:  // new lease holder
        // Gate and model reset together so their windows stay in step.
        g.reset();
        m.reset();
        break;
      case 6: {  // raw body behind our own fingerprint
        // Kind bytes 0 to 11, so unknown kinds are reached too.
        std::string f(1, static_cast<char>(in.u8() % 12));
        for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>((kFp >> (8 * i)) & 0xFF));
        f += in.bytes(in.u8());
        frame = f;
        break;
      }
      default:
        frame = protocol::wire::encode_ping(protocol::wire::Ping{in.uint(8)});
        break;
    }
    // Lease changes and resets make no frame, so no call is counted.
    if (!frame) continue;

    // What the frame is, read independently of the gate, so raw bytes that
    // happen to form a valid frame are modelled too.
    const auto decoded = protocol::wire::decode(schema, *frame);
    std::optional<std::uint64_t> heartbeat_sent;
    expect_seq = false;
    if (decoded) {
      if (const auto* c = std::get_if<protocol::wire::Command>(&*decoded)) {
        expect_seq = true;
        seq = c->seq;
        sent = c->sent_us;
        lease = c->lease;
      } else if (const auto* a = std::get_if<protocol::wire::ActionChunk>(&*decoded)) {
        expect_seq = true;
        seq = a->seq;
        sent = a->sent_us;
        lease = a->lease;
      } else if (const auto* h = std::get_if<protocol::wire::Heartbeat>(&*decoded)) {
        heartbeat_sent = h->sent_us;
      }
    }

    // Taken before accept so the lease check uses the value in force for this frame.
    const std::optional<std::uint32_t> gate_lease = g.lease;
    const GateVerdict v = g.accept(schema, *frame, now);
    ++calls;
    const auto* rej = std::get_if<protocol::gate::Rejected>(&v);
    // Schema rejects carry no byte count; every other outcome adds the frame size.
    if (rej != nullptr && rej->reason == RejectReason::Schema) {
      ++schema_rejects;
    } else {
      bytes_ok += frame->size();
    }
    if (std::holds_alternative<protocol::gate::Command>(v) || std::holds_alternative<protocol::gate::Chunk>(v)) ++accepted;
    // Lease, duplicate and reorder rejects are all from the sequence stage.
    if (rej != nullptr && (rej->reason == RejectReason::Lease || rej->reason == RejectReason::Duplicate ||
                           rej->reason == RejectReason::Reorder)) {
      ++seq_frames;
    }

    if (expect_seq) {
      // With a gate lease set, a frame carrying none also mismatches; the model is not advanced
      // for it.
      if (gate_lease && lease != gate_lease) {
        CHECK(rej != nullptr && rej->reason == RejectReason::Lease);
      } else {
        const int want = m.observe(seq);
        if (want == 0) {
          const double excess = m.delay(sent, now);
          const double got = std::holds_alternative<protocol::gate::Command>(v) ? std::get<protocol::gate::Command>(v).excess_ms
                                                                      : std::get<protocol::gate::Chunk>(v).excess_ms;
          // Exact equality holds because both sides do the same arithmetic on the same samples.
          CHECK(got == excess && got >= 0 && std::isfinite(got));
        } else {
          CHECK(rej != nullptr && rej->reason == (want == 1 ? RejectReason::Duplicate : RejectReason::Reorder));
        }
        CHECK(g.counters.frames_lost_in == m.lost);
        CHECK(g.last_seq() == m.last);
      }
    }
    // Heartbeats feed the same delay window but skip sequence checks.
    if (heartbeat_sent) {
      CHECK(std::holds_alternative<protocol::gate::Other>(v));
      CHECK(std::get<protocol::gate::Other>(v).excess_ms == m.delay(*heartbeat_sent, now));
    } else if (std::holds_alternative<protocol::gate::Other>(v)) {
      CHECK(std::get<protocol::gate::Other>(v).excess_ms == 0.0);
    }
    // A frame is counted if it decodes or fails only on an unknown kind.
    const bool counted = decoded.has_value() || decoded.error().unknown_kind() != nullptr;
    CHECK(counted == (rej == nullptr || rej->reason != RejectReason::Schema));
    CHECK(!decoded.has_value() == (rej != nullptr && (rej->reason == RejectReason::Schema ||
                                                      rej->reason == RejectReason::Unknown)));
    CHECK(g.delay_samples() == m.delays.size());

    const TransportCounters& c = g.counters;
    // Each call lands in exactly one of received or schema-rejected.
    CHECK(c.frames_received + c.frames_rejected_schema == calls);
    CHECK(c.frames_rejected_schema == schema_rejects);
    CHECK(c.bytes_received == bytes_ok);
    CHECK(c.frames_rejected_seq == c.frames_rejected_duplicate + c.frames_rejected_reorder);
    CHECK(c.frames_recv_in == accepted);
    // With recv_in equal to accepted, this says sequence and lease rejects together match
    // seq_frames.
    CHECK(c.frames_recv_in + c.frames_rejected_seq + c.frames_rejected_lease == accepted + seq_frames);
    // Monotonic, except a loss taken back by one late frame.
    CHECK(c.frames_received >= prev.frames_received && c.bytes_received >= prev.bytes_received);
    CHECK(c.frames_rejected_seq >= prev.frames_rejected_seq && c.frames_recv_in >= prev.frames_recv_in);
    CHECK(c.frames_rejected_lease >= prev.frames_rejected_lease);
    CHECK(c.frames_rejected_unknown >= prev.frames_rejected_unknown);
    // A loss count may fall only by one, and only on a reorder verdict.
    if (c.frames_lost_in < prev.frames_lost_in) {
      CHECK(prev.frames_lost_in - c.frames_lost_in == 1);
      CHECK(rej != nullptr && rej->reason == RejectReason::Reorder);
    }
    CHECK(c.seq_counters_shown && !c.send_counters_shown);
    prev = c;
  }
  return 0;
}
