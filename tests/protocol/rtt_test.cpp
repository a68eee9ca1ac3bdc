#include "protocol/rtt.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "protocol/wire.hpp"
#include "util/json_write.hpp"

namespace teleop {

using protocol::RttProber;
using protocol::WireSchema;
namespace {

const WireSchema kSchema{6, 1};

// The frames of one poll, decoded: "ping@<sent>" or "pong@<echoed>+<hold>".
std::vector<std::string> describe(const std::vector<std::string>& frames) {
  std::vector<std::string> out;
  for (const std::string& f : frames) {
    auto d = protocol::wire::decode(kSchema, f);
    if (!d) {
      out.push_back("undecodable");
    } else if (auto* p = std::get_if<protocol::wire::Ping>(&*d)) {
      out.push_back("ping@" + std::to_string(p->sent_us));
    } else if (auto* q = std::get_if<protocol::wire::Pong>(&*d)) {
      out.push_back("pong@" + std::to_string(q->echoed_us) + "+" + std::to_string(q->hold_us));
    } else {
      out.push_back("other");
    }
  }
  return out;
}

using V = std::vector<std::string>;

TEST(RttProber, PingCadenceWithoutCatchUp) {
  RttProber p(1.0);
  EXPECT_EQ(describe(p.poll(0.0)), V{"ping@0"});
  EXPECT_EQ(describe(p.poll(0.5)), V{});
  EXPECT_EQ(describe(p.poll(0.999999)), V{});
  EXPECT_EQ(describe(p.poll(1.0)), V{"ping@1000000"});
  EXPECT_EQ(describe(p.poll(2.7)), V{"ping@2700000"});
  EXPECT_DOUBLE_EQ(p.next_ping_s(), 3.7);
  EXPECT_EQ(describe(p.poll(3.0)), V{});
  EXPECT_EQ(p.pings_sent(), 3u);
  // Negative and NaN times clamp to 0 µs; NaN never pings.
  RttProber q(10.0);
  EXPECT_EQ(describe(q.poll(-5.0)), V{});
  RttProber r(10.0);
  EXPECT_EQ(describe(r.poll(std::numeric_limits<double>::quiet_NaN())), V{});
}

TEST(RttProber, AnswersBeforePingingAndRateZeroOnlyAnswers) {
  for (double rate : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    RttProber p(rate);
    EXPECT_EQ(describe(p.poll(0.0)), V{});
    p.queue_ping(111, 1'000'000);
    EXPECT_EQ(describe(p.poll(1.0)), V{"pong@111+0"});
    EXPECT_EQ(p.pings_sent(), 0u);
  }
  RttProber p(1.0);
  p.queue_ping(5, 1'000'000);
  p.queue_ping(6, 2'000'000);
  // Held 3 s and 2 s; pongs in arrival order, then the ping.
  EXPECT_EQ(describe(p.poll(4.0)), (V{"pong@5+3000000", "pong@6+2000000", "ping@4000000"}));
  EXPECT_EQ(p.pings_answered(), 2u);
  EXPECT_TRUE(p.queued_pings().empty());
  // A receipt later than the poll holds 0; a very long hold saturates.
  p.queue_ping(7, 9'000'000);
  p.queue_ping(8, 0);
  EXPECT_EQ(describe(p.poll(4.5)), (V{"pong@7+0", "pong@8+4500000"}));
  p.queue_ping(9, 0);
  EXPECT_EQ(describe(p.poll(5000.0)), (V{"pong@9+4294967295", "ping@5000000000"}));
}

TEST(RttProber, NinthQueuedPingDropsTheOldest) {
  RttProber p(0.0);
  for (std::uint64_t i = 1; i <= 9; ++i) p.queue_ping(i, 0);
  const V got = describe(p.poll(0.0));
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got.front(), "pong@2+0");
  EXPECT_EQ(got.back(), "pong@9+0");
  EXPECT_EQ(p.pings_answered(), 8u);
}

TEST(RttProber, PongMatchingRules) {
  RttProber p(1.0);
  p.poll(1.0);  // ping at 1000000
  // 1.05 s with 20 ms held: 30 ms.
  p.on_pong("robot", 1'000'000, 20'000, 1.05);
  EXPECT_EQ(p.last_rtt_us(), 30'000u);
  EXPECT_EQ(p.pongs_matched(), 1u);
  // The same pong again from the same peer: not newer, unmatched.
  p.on_pong("robot", 1'000'000, 20'000, 1.06);
  EXPECT_EQ(p.pongs_unmatched(), 1u);
  // The same ping answered by another peer is a sample for that peer.
  p.on_pong("recorder", 1'000'000, 0, 1.07);
  EXPECT_EQ(p.pongs_matched(), 2u);
  EXPECT_EQ(p.last_rtt_us(), 70'000u);
  // An echo of no ping sent.
  p.on_pong("robot", 1'000'001, 0, 1.1);
  EXPECT_EQ(p.pongs_unmatched(), 2u);
  // 12 s after the ping with 1 s held: 11 s, over the limit.
  p.poll(2.0);
  p.on_pong("robot", 2'000'000, 1'000'000, 14.0);
  EXPECT_EQ(p.pongs_unmatched(), 3u);
  // Exactly 10 s is still a sample; a hold longer than the round trip gives 0.
  p.on_pong("robot", 2'000'000, 0, 12.0);
  EXPECT_EQ(p.last_rtt_us(), 10'000'000u);
  p.poll(3.0);
  p.on_pong("robot", 3'000'000, 4'000'000'000u, 3.5);
  EXPECT_EQ(p.last_rtt_us(), 0u);
  // A pong overtaken by a newer ping's answer is refused.
  p.on_pong("robot", 1'000'000, 0, 3.6);
  EXPECT_EQ(p.pongs_unmatched(), 4u);
  EXPECT_EQ(p.pongs_matched(), 4u);
  ASSERT_EQ(p.peers().size(), 2u);
  EXPECT_EQ(p.peers()[0].pongs_matched, 3u);
  EXPECT_EQ(p.peers()[0].last_echoed_us, 3'000'000u);
  EXPECT_EQ(p.peers()[1].pongs_matched, 1u);
}

TEST(RttProber, OnlyTheLastEightPingsMatch) {
  RttProber p(1.0);
  for (int i = 0; i < 9; ++i) p.poll(double(i));
  ASSERT_EQ(p.sent().size(), 8u);
  p.on_pong("robot", 0, 0, 9.0);
  EXPECT_EQ(p.pongs_unmatched(), 1u);
  p.on_pong("robot", 1'000'000, 0, 9.0);
  EXPECT_EQ(p.pongs_matched(), 1u);
}

TEST(RttProber, NinthPeerPushesTheFirstOut) {
  RttProber p(1.0);
  p.poll(0.0);
  for (int i = 0; i < 9; ++i) p.on_pong("peer" + std::to_string(i), 0, 0, 0.001 * (i + 1));
  ASSERT_EQ(p.peers().size(), 8u);
  EXPECT_EQ(p.peers().front().peer, "peer1");
  EXPECT_EQ(p.peers().back().peer, "peer8");
  EXPECT_EQ(p.pongs_matched(), 9u);
  // The evicted peer starts afresh, so its repeated pong counts again.
  p.on_pong("peer0", 0, 0, 0.02);
  EXPECT_EQ(p.pongs_matched(), 10u);
  EXPECT_EQ(p.peers().front().peer, "peer2");
}

TEST(RttProber, WindowsKeep120Samples) {
  RttProber p(1.0);
  for (int i = 0; i < 130; ++i) {
    const double t = i;
    p.poll(t);
    // Half a microsecond keeps the truncation to whole µs away from the edge.
    p.on_pong("robot", protocol::rtt::to_us(t), 0, t + (i + 1.5) * 1e-6);
  }
  EXPECT_EQ(p.pongs_matched(), 130u);
  ASSERT_EQ(p.window().size(), 120u);
  EXPECT_EQ(p.peers()[0].window.size(), 120u);
  // Samples 11..130 µs remain: the 60th and the 114th smallest.
  const auto rec = p.stats_record(0.0);
  EXPECT_EQ(rec.at("rttUsP50"), 70u);
  EXPECT_EQ(rec.at("rttUsP95"), 124u);
}

TEST(RttProber, PercentileRule) {
  using U = std::vector<std::uint64_t>;
  EXPECT_EQ(protocol::rtt::percentile(U{5}, 0.95), 5u);
  EXPECT_EQ(protocol::rtt::percentile(U{4, 1, 3, 2}, 0.5), 2u);
  EXPECT_EQ(protocol::rtt::percentile(U{}, 0.5), std::nullopt);
  EXPECT_EQ(protocol::rtt::percentile(U{4, 1, 3, 2}, 0.0), 1u);
  EXPECT_EQ(protocol::rtt::percentile(U{4, 1, 3, 2}, -1.0), 1u);
  EXPECT_EQ(protocol::rtt::percentile(U{4, 1, 3, 2}, 1.0), 4u);
  EXPECT_EQ(protocol::rtt::percentile(U{4, 1, 3, 2}, 7.0), 4u);
  EXPECT_EQ(protocol::rtt::percentile(U{4, 1, 3, 2}, std::numeric_limits<double>::quiet_NaN()), 1u);
  U hundred;
  for (std::uint64_t i = 100; i >= 1; --i) hundred.push_back(i);
  EXPECT_EQ(protocol::rtt::percentile(hundred, 0.95), 95u);
}

TEST(RttProber, RecordTexts) {
  RttProber p(1.0);
  EXPECT_EQ(util::json::dump(p.stats_record(1000.5)),
            R"({"id":"rtt","pingsAnswered":0,"pingsSent":0,"pongsMatched":0,"pongsUnmatched":0,)"
            R"("rttPeers":0,"timestamp":1000.5,"type":"teleop-rtt"})");
  EXPECT_TRUE(p.peer_records(1000.5).empty());

  p.queue_ping(42, 0);
  p.poll(1.0);
  p.on_pong("robot", 1'000'000, 20'000, 1.05);
  EXPECT_TRUE(p.peer_records(2.0).empty());  // one peer: no per-peer records
  p.on_pong("rec", 1'000'000, 0, 1.01);
  p.on_pong("rec", 999, 0, 1.01);
  EXPECT_EQ(util::json::dump(p.stats_record(2000.0)),
            R"({"id":"rtt","pingsAnswered":1,"pingsSent":1,"pongsMatched":2,"pongsUnmatched":1,)"
            R"("rttPeers":2,"rttUsLast":10000,"rttUsP50":10000,"rttUsP95":30000,"timestamp":2000.0,)"
            R"("type":"teleop-rtt"})");
  const auto per = p.peer_records(2000.0);
  ASSERT_EQ(per.size(), 2u);
  EXPECT_EQ(util::json::dump(per[0]),
            R"({"id":"rtt:robot","peer":"robot","pongsMatched":1,"rttUsLast":30000,"rttUsP50":30000,)"
            R"("rttUsP95":30000,"timestamp":2000.0,"type":"teleop-rtt"})");
  EXPECT_EQ(util::json::dump(per[1]),
            R"({"id":"rtt:rec","peer":"rec","pongsMatched":1,"rttUsLast":10000,"rttUsP50":10000,)"
            R"("rttUsP95":10000,"timestamp":2000.0,"type":"teleop-rtt"})");
}

}  // namespace
}  // namespace teleop
