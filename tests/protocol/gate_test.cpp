/*
 * Tests ReceiveGate, which turns received bytes into a verdict. It decodes each frame against a
 * WireSchema, refuses commands and chunks whose lease does not match, runs commands and chunks
 * through one sequence window, samples one-way delay against a moving floor, and keeps
 * TransportCounters. Scripted steps feed accept and compare each verdict word and the final
 * counters. accept_into is then checked step by step against accept, and SeqWindow is also tested
 * on its own.
 */
#include "protocol/gate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "protocol/wire.hpp"
#include "support/builders.hpp"

namespace teleop {

using protocol::GateVerdict;
using protocol::ReceiveGate;
using protocol::SeqWindow;
using protocol::TransportCounters;
using protocol::WireSchema;
namespace {

// Every frame in this file is built for this one schema; the decode test copies it and changes
// only the fingerprint to force a schema refusal.
const WireSchema kSchema{6, 0xABCDEF01u};

// Joint values are fixed, so commands differ only in sequence number, lease and send instant; a
// send instant of 0 is the default.
std::string command(std::uint32_t seq, std::optional<std::uint32_t> lease = std::nullopt, std::uint64_t sent_us = 0) {
  return support::command(kSchema, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}, seq, sent_us, lease);
}

// Two six-joint rows with the same sequence, lease and send-instant parameters as command.
std::string chunk(std::uint32_t seq, std::optional<std::uint32_t> lease = std::nullopt, std::uint64_t sent_us = 0) {
  return support::chunk(kSchema, {std::vector<float>(6, 1.0f), std::vector<float>(6, 2.0f)}, 10000, seq, sent_us,
                        lease);
}

// Heartbeats carry a lease but no sequence number, so the window never sees them.
std::string heartbeat(std::optional<std::uint32_t> lease, std::uint64_t sent_us = 0) {
  return support::heartbeat(lease, true, sent_us);
}

// "command", "chunk", "other" or the reject word.
std::string verdict_word(const GateVerdict& v) {
  // Admitted kinds map to fixed words; any other alternative must be Rejected, and its reason's
  // word ("lease", "duplicate", "reorder", "schema", "unknown") is returned.
  if (std::holds_alternative<protocol::gate::Command>(v)) return "command";
  if (std::holds_alternative<protocol::gate::Chunk>(v)) return "chunk";
  if (std::holds_alternative<protocol::gate::Other>(v)) return "other";
  return std::string(word(std::get<protocol::gate::Rejected>(v).reason));
}

struct Step {
  std::string bytes;
  std::string verdict;
};

struct Expect {
  // Expected counter values in order: frames_lost_in, frames_recv_in, frames_rejected_duplicate,
  // frames_rejected_reorder, frames_rejected_lease.
  std::uint64_t lost, recv_in, duplicate, reorder, lease;
};

struct Script {
  const char* name;
  // Empty means the gate is left without a lease, which admits frames carrying any lease or none.
  std::optional<std::uint32_t> gate_lease;
  std::vector<Step> steps;
  Expect expect;
};

const std::vector<Script>& scripts() {
  // Built once and returned by reference; the accept_into test copies it and adds a script of its
  // own.
  static const std::vector<Script> all = {
      {"first frame at 7 counts nothing lost", {}, {{command(7), "command"}}, {0, 1, 0, 0, 0}},
      {"gap then late frame takes one loss back once",
       {},
       {{command(5), "command"}, {command(9), "command"}, {command(7), "reorder"}, {command(7), "reorder"}},
       {2, 2, 0, 2, 0}},
      {"duplicate of the newest", {}, {{command(10), "command"}, {command(10), "duplicate"}}, {0, 1, 1, 0, 0}},
      {"wide gap counts in full, late frame outside the marks keeps the loss",
       {},
       {{command(10), "command"}, {command(1000), "command"}, {command(500), "reorder"}},
       {989, 2, 0, 1, 0}},
      {"commands and chunks share one sequence",
       {},
       {{command(1), "command"}, {chunk(2), "chunk"}, {command(4), "command"}, {chunk(3), "reorder"}},
       {0, 3, 0, 1, 0}},
      {"heartbeats and pings skip the window",
       {},
       {{command(5), "command"},
        {heartbeat(77), "other"},
        {protocol::wire::encode_ping(protocol::wire::Ping{3}), "other"},
        {command(6), "command"}},
       {0, 2, 0, 0, 0}},
      {"lease refused before the sequence is looked at",
       0x1234u,
       {{command(1), "lease"},
        {command(2, 0x1235u), "lease"},
        {command(3, 0x1234u), "command"},
        {command(3, 0x1235u), "lease"},
        {command(3, 0x1234u), "duplicate"},
        {chunk(9), "lease"},
        {heartbeat(0x9999u), "other"},
        {heartbeat(std::nullopt), "other"}},
       {0, 1, 1, 0, 4}},
      {"no gate lease lets any lease through",
       {},
       {{command(1, 0x1u), "command"}, {chunk(2, 0x2u), "chunk"}, {command(3), "command"}},
       {0, 3, 0, 0, 0}},
      {"late frame whose number left the window",
       {},
       // 6, 7, 8 missing; 262 re-marks 10..261; 8 is still inside (262-8 = 254)
       // and comes back, 6 is 256 behind and is not.
       {{command(5), "command"},
        {command(9), "command"},
        {command(262), "command"},
        {command(8), "reorder"},
        {command(6), "reorder"}},
       {254, 3, 0, 2, 0}},
      {"the full 32-bit range without wrap-around",
       {},
       {{command(0), "command"}, {command(0xFFFFFFFFu), "command"}, {command(1), "reorder"}},
       {0xFFFFFFFEu, 2, 0, 1, 0}},
      {"gap of exactly 256 marks 255 numbers",
       {},
       {{command(0), "command"}, {command(257), "command"}, {command(2), "reorder"}, {command(1), "reorder"}},
       {255, 2, 0, 2, 0}},
  };
  // Worked example: in the 262 script, 5 then 9 loses 6..8 (3), and 262 loses 10..261 (252), for
  // 255. The late 8 takes one back (254), while 6 is 256 behind and is not marked.
  return all;
}

TEST(ReceiveGate, ScriptedSequences) {
  for (const Script& sc : scripts()) {
    SCOPED_TRACE(sc.name);
    ReceiveGate g;
    g.lease = sc.gate_lease;
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < sc.steps.size(); ++i) {
      SCOPED_TRACE(i);
      // Each step gets a distinct arrival instant of 1000 plus its index; every step's size is
      // summed because none of these scripts fails to decode.
      EXPECT_EQ(verdict_word(g.accept(kSchema, sc.steps[i].bytes, 1000 + i)), sc.steps[i].verdict);
      bytes += sc.steps[i].bytes.size();
    }
    const TransportCounters& c = g.counters;
    EXPECT_EQ(c.frames_lost_in, sc.expect.lost);
    EXPECT_EQ(c.frames_recv_in, sc.expect.recv_in);
    EXPECT_EQ(c.frames_rejected_duplicate, sc.expect.duplicate);
    EXPECT_EQ(c.frames_rejected_reorder, sc.expect.reorder);
    // The sequence refusal count is always the sum of the duplicate and reorder counts.
    EXPECT_EQ(c.frames_rejected_seq, sc.expect.duplicate + sc.expect.reorder);
    EXPECT_EQ(c.frames_rejected_lease, sc.expect.lease);
    // Every step is counted as received, even when refused for its lease or sequence.
    EXPECT_EQ(c.frames_received, sc.steps.size());
    EXPECT_EQ(c.bytes_received, bytes);
    EXPECT_EQ(c.frames_rejected_schema, 0u);
    EXPECT_EQ(c.frames_rejected_unknown, 0u);
  }
}

// 10 then 1000 counts 989 lost, but only the 255 numbers just below the new newest are marked
// missing: 745..999.
TEST(ReceiveGate, MarksOnlyTheLast255OfAWideGap) {
  ReceiveGate g;
  (void)g.accept(kSchema, command(10), 0);
  (void)g.accept(kSchema, command(1000), 0);
  EXPECT_FALSE(g.is_missing(744));
  EXPECT_TRUE(g.is_missing(745));
  EXPECT_TRUE(g.is_missing(999));
  EXPECT_FALSE(g.is_missing(1000));
  // last_seq is signed so that a fresh or reset gate can report -1.
  EXPECT_EQ(g.last_seq(), 1000);
}

TEST(ReceiveGate, DecodeFailuresAndUnknownKinds) {
  ReceiveGate g;
  // Cut to 20 bytes, the frame is too short to decode, so it is refused as a schema failure.
  std::string truncated = command(1).substr(0, 20);
  WireSchema foreign = kSchema;
  foreign.schema_fp = 0x11111111u;
  // A leading byte the gate does not take for a frame kind, followed by arbitrary bytes.
  const std::string unknown = std::string("\x0b", 1) + "whatever";
  const std::string zero_kind(3, '\0');

  EXPECT_EQ(verdict_word(g.accept(kSchema, unknown, 0)), "unknown");
  EXPECT_EQ(verdict_word(g.accept(kSchema, zero_kind, 0)), "unknown");
  EXPECT_EQ(verdict_word(g.accept(kSchema, truncated, 0)), "schema");
  EXPECT_EQ(verdict_word(g.accept(foreign, command(1), 0)), "schema");
  // Empty input is refused as a schema failure, not as an unknown kind.
  EXPECT_EQ(verdict_word(g.accept(kSchema, "", 0)), "schema");

  const TransportCounters& c = g.counters;
  // Only the two unknown-kind frames count as received, with their bytes; the three schema
  // failures are not counted as received at all.
  EXPECT_EQ(c.frames_received, 2u);
  EXPECT_EQ(c.bytes_received, unknown.size() + zero_kind.size());
  EXPECT_EQ(c.frames_rejected_unknown, 2u);
  EXPECT_EQ(c.frames_rejected_schema, 3u);
  EXPECT_EQ(c.frames_recv_in + c.frames_rejected_seq + c.frames_rejected_lease, 0u);
  // A rejected frame leaves the sequence alone: the next command is the first.
  EXPECT_EQ(verdict_word(g.accept(kSchema, command(40), 0)), "command");
  EXPECT_EQ(c.frames_lost_in, 0u);
}

TEST(ReceiveGate, FreshGateShowsSequenceCountersOnly) {
  ReceiveGate g;
  TransportCounters expected;
  // A fresh gate differs from default-built counters only in this flag.
  expected.seq_counters_shown = true;
  EXPECT_EQ(g.counters, expected);
  EXPECT_FALSE(g.lease.has_value());
  EXPECT_FALSE(g.delay_floor_ms().has_value());
  EXPECT_EQ(g.last_seq(), -1);
}

TEST(ReceiveGate, VerdictCarriesFrameExcessAndInstant) {
  ReceiveGate g;
  // Sent at 1.000 s and arriving at 1.050 s gives 50 ms; the first sample is the floor, so the
  // excess is 0.
  auto v = g.accept(kSchema, command(3, 0x42u, 1'000'000), 1'050'000);
  ASSERT_TRUE(std::holds_alternative<protocol::gate::Command>(v));
  const auto& c = std::get<protocol::gate::Command>(v);
  EXPECT_EQ(c.frame.seq, 3u);
  EXPECT_EQ(c.frame.lease, 0x42u);
  EXPECT_EQ(c.frame.joints.size(), 6u);
  EXPECT_EQ(c.now_us, 1'050'000u);
  EXPECT_EQ(c.excess_ms, 0.0);
  EXPECT_EQ(g.delay_floor_ms(), 50.0);

  // 40 ms: a new floor. A chunk then 45 ms: 5 above it.
  (void)g.accept(kSchema, command(4, std::nullopt, 2'000'000), 2'040'000);
  // Command 4 took 40 ms and lowered the floor, so this 45 ms chunk reports 5 ms of excess.
  auto v2 = g.accept(kSchema, chunk(5, std::nullopt, 3'000'000), 3'045'000);
  ASSERT_TRUE(std::holds_alternative<protocol::gate::Chunk>(v2));
  EXPECT_DOUBLE_EQ(std::get<protocol::gate::Chunk>(v2).excess_ms, 5.0);
  EXPECT_EQ(std::get<protocol::gate::Chunk>(v2).now_us, 3'045'000u);

  // A heartbeat takes a sample; a ping does not and reports 0.
  auto hb = g.accept(kSchema, heartbeat(std::nullopt, 4'000'000), 4'060'000);
  ASSERT_TRUE(std::holds_alternative<protocol::gate::Other>(hb));
  // A 60 ms heartbeat against the 40 ms floor gives 20 ms; the samples so far are commands 3 and
  // 4, chunk 5 and this heartbeat.
  EXPECT_DOUBLE_EQ(std::get<protocol::gate::Other>(hb).excess_ms, 20.0);
  EXPECT_EQ(g.delay_samples(), 4u);
  // The arrival instant is huge, yet a ping takes no delay sample, so the floor and sample count
  // stay put.
  auto ping = g.accept(kSchema, protocol::wire::encode_ping(protocol::wire::Ping{1}), 9'999'999'999);
  ASSERT_TRUE(std::holds_alternative<protocol::gate::Other>(ping));
  EXPECT_EQ(std::get<protocol::gate::Other>(ping).excess_ms, 0.0);
  EXPECT_TRUE(std::holds_alternative<protocol::wire::Ping>(std::get<protocol::gate::Other>(ping).frame));
  EXPECT_EQ(g.delay_samples(), 4u);

  // Refused commands take no sample.
  (void)g.accept(kSchema, command(5, std::nullopt, 0), 0);
  // Sequence 5 was already taken by the chunk, so this command is refused as a duplicate before
  // any delay sample is taken.
  EXPECT_EQ(g.delay_samples(), 4u);
}

TEST(ReceiveGate, DelaysWithClocksFarApartOrAhead) {
  ReceiveGate g;
  // The sender's clock ahead by 10 ms: a negative delay, the new floor.
  EXPECT_EQ(g.one_way_delay(1'010'000, 1'000'000), 0.0);
  EXPECT_EQ(g.delay_floor_ms(), -10.0);
  // A delay of 0 ms against the -10 ms floor reports 10 ms above it.
  EXPECT_DOUBLE_EQ(g.one_way_delay(1'000'000, 1'000'000), 10.0);
  // Extremes of the unsigned range must not wrap.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_GT(g.one_way_delay(0, kMax), 1e16);
  // now 0 against sent at the maximum gives a hugely negative delay, a new floor and an excess of
  // 0, with no unsigned wraparound.
  EXPECT_EQ(g.one_way_delay(kMax, 0), 0.0);
  EXPECT_LT(*g.delay_floor_ms(), -1e16);
}

TEST(ReceiveGate, DelayFloorIsTheMinimumOfTheLast400) {
  ReceiveGate g;
  // Oldest sample alone holds the floor; the 401st sample pushes it out.
  EXPECT_EQ(g.one_way_delay(0, 10'000), 0.0);
  // 399 samples of 20 ms each sit 10 ms above the 10 ms floor, which fills the window to 400.
  for (int i = 0; i < 399; ++i) EXPECT_DOUBLE_EQ(g.one_way_delay(0, 20'000), 10.0);
  EXPECT_EQ(g.delay_samples(), 400u);
  EXPECT_EQ(g.delay_floor_ms(), 10.0);
  // The 401st sample evicts the oldest 10 ms sample, so the floor rises to 20 ms; the new 30 ms
  // sample is 10 ms above that.
  EXPECT_DOUBLE_EQ(g.one_way_delay(0, 30'000), 10.0);
  EXPECT_EQ(g.delay_floor_ms(), 20.0);
  EXPECT_EQ(g.delay_samples(), 400u);

  // Against a plain recomputation over pseudo-random delays, resets included.
  ReceiveGate h;
  std::deque<double> naive;
  // A xorshift64 generator (shifts 13, 7, 17) gives a repeatable sequence of delays.
  std::uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 6000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Midway both the gate and the reference deque are cleared, so the window restarts from empty.
    if (i == 2500) {
      h.reset();
      naive.clear();
    }
    // Arrivals fall within 400 ms and sends within 100 ms of the same base, so delays range from
    // about -100 ms to +400 ms.
    const std::uint64_t now = 1'000'000'000 + (x % 400'000);
    const std::uint64_t sent = 1'000'000'000 + ((x >> 20) % 100'000);
    // The sign is taken before subtracting, so unsigned subtraction never wraps.
    const double d = now >= sent ? double(now - sent) / 1000.0 : -(double(sent - now) / 1000.0);
    naive.push_back(d);
    if (naive.size() > 400) naive.pop_front();
    const double floor = *std::min_element(naive.begin(), naive.end());
    ASSERT_DOUBLE_EQ(h.one_way_delay(sent, now), d - floor) << i;
    ASSERT_EQ(h.delay_floor_ms(), floor) << i;
  }
}

TEST(ReceiveGate, ResetKeepsCountersAndLease) {
  ReceiveGate g;
  g.lease = 7;
  // Odd numbers 1..4999 make 2500 frames, each skipping one number, so 2499 are lost.
  for (std::uint32_t s = 1; s <= 5000; s += 2) (void)g.accept(kSchema, command(s, 7u, 0), 1000);
  const TransportCounters before = g.counters;
  ASSERT_EQ(before.frames_lost_in, 2499u);
  // Reset clears the window and delay samples but leaves the counters and lease untouched.
  g.reset();
  EXPECT_EQ(g.counters, before);
  EXPECT_EQ(g.lease, 7u);
  EXPECT_EQ(g.last_seq(), -1);
  EXPECT_FALSE(g.delay_floor_ms().has_value());
  EXPECT_EQ(g.delay_samples(), 0u);
  EXPECT_FALSE(g.is_missing(4998));
  // A new holder starts over at 1; nothing counted lost for the jump back.
  EXPECT_EQ(verdict_word(g.accept(kSchema, command(1, 7u, 0), 1000)), "command");
  EXPECT_EQ(verdict_word(g.accept(kSchema, command(3, 7u, 0), 1000)), "command");
  // After the reset, 1 then 3 loses only 2, bringing the total from 2499 to 2500.
  EXPECT_EQ(g.counters.frames_lost_in, 2500u);
}

TEST(SeqWindow, ScriptedSequences) {
  struct Case {
    const char* name;
    // observe returns true only when the number becomes the new newest.
    std::vector<std::pair<std::uint32_t, bool>> steps;  // seq, expected result
    std::uint64_t lost, received;
    std::int64_t last;
  };
  const std::vector<Case> cases = {
      {"first", {{7, true}}, 0, 1, 7},
      {"in order", {{1, true}, {2, true}, {3, true}}, 0, 3, 3},
      {"gap and late fill once", {{5, true}, {9, true}, {7, false}, {7, false}}, 2, 2, 9},
      {"duplicate changes nothing", {{4, true}, {4, false}}, 0, 1, 4},
      {"wide gap, late frame outside the marks", {{10, true}, {1000, true}, {500, false}, {745, false}}, 988, 2, 1000},
      {"more than 255 older", {{0, true}, {2, true}, {258, true}, {1, false}}, 256, 3, 258},
      {"starting at 0", {{0, true}, {1, true}}, 0, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SeqWindow w;
    // Each case starts from a fresh window.
    for (auto [seq, newer] : c.steps) EXPECT_EQ(w.observe(seq), newer) << seq;
    EXPECT_EQ(w.lost, c.lost);
    EXPECT_EQ(w.received, c.received);
    EXPECT_EQ(w.last_seq, c.last);
  }
}

// ------------------------------------------------------------ accept_into

std::string outcome_word(const protocol::gate::Outcome& o) {
  switch (o.what) {
    case protocol::gate::Admitted::Command: return "command";
    case protocol::gate::Admitted::Chunk: return "chunk";
    case protocol::gate::Admitted::Other: return "other";
    case protocol::gate::Admitted::Rejected: break;
  }
  // Only Rejected leaves the switch, so its reason supplies the word.
  return std::string(word(o.reason));
}

// Two gates, one fed through accept and one through accept_into with one set
// of slots for the whole script: same verdicts, frames, delays and counters.
TEST(ReceiveGateInto, AgreesWithAcceptOnEveryScript) {
  std::vector<Script> all = scripts();
  // Expected: sequences 1, 3, 4 and 5 are admitted and 2 is lost; the cut-off copy of command 2
  // fails to decode and never reaches the window.
  all.push_back({"decode failures, heartbeats and chunks between commands",
                 {},
                 {{command(1, std::nullopt, 500), "command"},
                  {std::string("\x0b", 1), "unknown"},
                  {command(2).substr(0, 20), "schema"},
                  {heartbeat(5, 900), "other"},
                  {chunk(3, std::nullopt, 700), "chunk"},
                  {command(4, std::nullopt, 100), "command"},
                  {protocol::wire::encode_ping(protocol::wire::Ping{8}), "other"},
                  {command(5, std::nullopt, 2000), "command"}},
                 {1, 4, 0, 0, 0}});
  for (const Script& sc : all) {
    SCOPED_TRACE(sc.name);
    ReceiveGate a;
    ReceiveGate b;
    a.lease = b.lease = sc.gate_lease;
    // One set of slots serves the whole script, so each admitted frame overwrites what the
    // previous one left there.
    protocol::gate::Slots slots;
    for (std::size_t i = 0; i < sc.steps.size(); ++i) {
      SCOPED_TRACE(i);
      // Arrival instants step 37 µs apart so the two gates see the same varying delays.
      const std::uint64_t now = 1000 + 37 * i;
      const GateVerdict v = a.accept(kSchema, sc.steps[i].bytes, now);
      const protocol::gate::Outcome o = b.accept_into(kSchema, sc.steps[i].bytes, now, slots);
      EXPECT_EQ(outcome_word(o), verdict_word(v));
      if (const auto* c = std::get_if<protocol::gate::Command>(&v)) {
        EXPECT_TRUE(slots.command() == c->frame);
        EXPECT_EQ(o.excess_ms, c->excess_ms);
        EXPECT_EQ(o.now_us, c->now_us);
      } else if (const auto* k = std::get_if<protocol::gate::Chunk>(&v)) {
        EXPECT_TRUE(slots.chunk() == k->frame);
        EXPECT_EQ(o.excess_ms, k->excess_ms);
        EXPECT_EQ(o.now_us, k->now_us);
      } else if (const auto* other = std::get_if<protocol::gate::Other>(&v)) {
        // Other verdicts carry no arrival instant to compare.
        EXPECT_TRUE(slots.other == other->frame);
        EXPECT_EQ(o.excess_ms, other->excess_ms);
      }
      EXPECT_EQ(b.counters, a.counters);
      EXPECT_EQ(b.last_seq(), a.last_seq());
      EXPECT_EQ(b.delay_floor_ms(), a.delay_floor_ms());
    }
  }
}

// A caller that swaps each admitted command out of the slots and its
// previous one back in keeps two joint buffers circulating; heartbeats in
// between do not disturb them.
TEST(ReceiveGateInto, CommandBuffersCirculateThroughTheSlots) {
  ReceiveGate g;
  protocol::gate::Slots slots;
  // Starts empty; after each swap the slots hold the command received the time before, whose joint
  // buffer the next decode reuses.
  protocol::wire::Command mine;
  std::vector<const float*> seen;
  for (std::uint32_t seq = 1; seq <= 6; ++seq) {
    ASSERT_EQ(g.accept_into(kSchema, command(seq), 0, slots).what, protocol::gate::Admitted::Command);
    std::swap(mine, slots.command());
    EXPECT_EQ(mine.seq, seq);
    seen.push_back(mine.joints.data());
    // The heartbeat lands in the other slot and leaves the command slot's buffer alone.
    EXPECT_EQ(g.accept_into(kSchema, heartbeat(std::nullopt), 0, slots).what, protocol::gate::Admitted::Other);
  }
  // Two buffers in all, alternating.
  for (std::size_t i = 2; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i - 2]) << i;
  // The first swap hands over a fresh buffer, so the two buffers differ from the start.
  EXPECT_NE(seen[0], seen[1]);
}

}  // namespace
}  // namespace teleop
