/*
 * Tests the stats report builders: the envelope's integer time, the network report that merges
 * per-track figures by direction with link figures, the link report's choice of round-trip source,
 * and the optional-insertion helpers. Dumped objects come out with keys in sorted order, so
 * whole-string comparisons pin both content and order. Fractional figures are checked after
 * rounding, two decimals in the network report and three in the link report.
 */
#include "transport/reports.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "util/json_read.hpp"

namespace teleop {

using transport::LinkStats;
using transport::TrackStats;
namespace {

// Dereferences the parse result without checking it, so every text passed here must be valid JSON.
TrackStats track(const char* text) { return *util::json::parse(text); }

TEST(StatsEnvelope, TruncatesTowardZeroAndSortsKeys) {
  EXPECT_EQ(util::json::dump(transport::stats::envelope("leader", "leader-1", 12.9)),
            R"({"op":"stats","peer":"leader-1","role":"leader","t":12,"v":1})");
  struct Case {
    double t;
    std::int64_t want;
  };
  // Time is truncated toward zero rather than floored: -2.5 gives -2, not -3. NaN becomes 0, and
  // values beyond the int64 range saturate at its limits.
  for (auto c : {Case{-0.5, 0}, Case{-2.5, -2}, Case{std::numeric_limits<double>::quiet_NaN(), 0},
                 Case{1e300, std::numeric_limits<std::int64_t>::max()},
                 Case{-1e300, std::numeric_limits<std::int64_t>::min()}}) {
    EXPECT_EQ(transport::stats::envelope("follower", "f", c.t)["t"].get<std::int64_t>(), c.want) << c.t;
  }
}

TEST(NetworkReport, LoopbackHasOnlyIdentity) {
  // With no tracks and a default LinkStats, only the identity fields and the timestamp are
  // written.
  EXPECT_EQ(util::json::dump(transport::stats::network_report({}, LinkStats{}, 1700.5)),
            R"({"id":"network","timestamp":1700.5,"type":"teleop-network"})");
}

TEST(NetworkReport, OutboundTrackWithoutLinkFigures) {
  auto r = transport::stats::network_report(
      {track(R"({"direction":"outbound","bitrate":250.456,"codec":"video/VP8","packetsTotal":1200})")}, LinkStats{},
      1.0);
  // The bitrate 250.456 is rounded to 250.46, and an outbound track's packetsTotal is reported as
  // packetsSentOut.
  EXPECT_EQ(util::json::dump(r),
            R"({"bitrateKbpsOutCurrent":250.46,"codecOutCurrent":"video/VP8","id":"network",)"
            R"("packetsSentOut":1200,"timestamp":1.0,"type":"teleop-network"})");
}

TEST(NetworkReport, InboundMaximaSumsAndLoss) {
  auto r = transport::stats::network_report(
      {
          track(R"({"direction":"inbound","rtt":20,"jitter":1.234,"bitrate":100,"packetsLost":5,"packetsTotal":40,)"
                R"("packetsLostTotal":7,"codec":""})"),
          track(R"({"direction":"inbound","rtt":35,"bitrate":0.5,"totalPackets":95,"packetsTotal":60,)"
                R"("packetsLostTotal":-3,"codec":"video/VP8"})"),
          track(R"({"direction":"Inbound","rtt":999,"packetsTotal":1000})"),  // other case: neither direction
          track(R"({"direction":"inbound","packetsLost":2.0,"totalPackets":"5"})"),  // not integers: absent
      },
      LinkStats{}, 2.0);
  // This is the maximum of 20 and 35; the 999 is ignored because "Inbound" does not match
  // "inbound" exactly.
  EXPECT_EQ(r["rttMsInCurrent"], 35.0);
  // 1.234 is rounded to two decimals.
  EXPECT_EQ(r["jitterMsInCurrent"], 1.23);
  // Inbound bitrates are summed: 100 + 0.5.
  EXPECT_EQ(r["bitrateKbpsInCurrent"], 100.5);
  EXPECT_EQ(r["codecInCurrent"], "video/VP8");  // first non-empty
  // Five packets lost against a total of 100 gives 5.0; the non-integer 2.0 from the last track
  // adds nothing.
  EXPECT_EQ(r["packetsLostPercentInCurrent"], 5.0);
  // The -3 from the second track does not pull this below 7.
  EXPECT_EQ(r["packetsLostIn"], 7u);
  // 40 + 60 from the two lowercase inbound tracks; the 1000 from the mismatched-case track is
  // excluded.
  EXPECT_EQ(r["packetsReceivedIn"], 100u);
  EXPECT_FALSE(r.contains("bitrateKbpsOutCurrent"));
  EXPECT_FALSE(r.contains("packetsSentOut"));
}

TEST(NetworkReport, InboundWithoutCountsWritesNoPercentButZeroTotals) {
  auto r = transport::stats::network_report({track(R"({"direction":"inbound","packetsLost":0})")}, LinkStats{}, 0.0);
  EXPECT_FALSE(r.contains("packetsLostPercentInCurrent"));
  EXPECT_EQ(r["packetsLostIn"], 0u);
  EXPECT_EQ(r["packetsReceivedIn"], 0u);
  EXPECT_FALSE(r.contains("rttMsInCurrent"));
  // The empty bitrate sum is negative zero.
  EXPECT_EQ(util::json::dump(r["bitrateKbpsInCurrent"]), "-0.0");
}

TEST(NetworkReport, LinkFigures) {
  LinkStats link;
  link.rtt_ms = 12.3456;
  link.loss_out = 0.01234;
  link.bytes_sent_wire = 1000;
  link.bytes_received_wire = 2000;
  auto r = transport::stats::network_report({}, link, 0.0);
  // 12.3456 is rounded to 12.35.
  EXPECT_EQ(r["rttMsTransportCurrent"], 12.35);
  // The hop figure is half the round trip: 6.1728 is rounded to 6.17.
  EXPECT_EQ(r["hopMsTransportCurrent"], 6.17);
  // loss_out is a fraction, so 0.01234 becomes 1.234 percent and is rounded to 1.23.
  EXPECT_EQ(r["packetsLostPercentOutCurrent"], 1.23);
  // Byte counts are written as integers, not as floats.
  EXPECT_EQ(util::json::dump(r["bytesSentWire"]), "1000");
  EXPECT_EQ(r["bytesReceivedWire"], 2000u);
}

TEST(LinkReport, RoundTripSourceRules) {
  LinkStats link;
  link.sent_unreliable = 10;
  link.sent_reliable = 2;
  link.bytes_sent = 300;
  // With no link rtt and no probe value, the source is "none" and the RTT field is present but
  // null.
  EXPECT_EQ(util::json::dump(transport::stats::link_report(link, std::nullopt, 5.0)),
            R"({"bytesSent":300,"droppedLocal":0,"rttSource":"none","sendErrors":0,"sentReliable":2,)"
            R"("sentUnreliable":10,"timestamp":5.0,"transportRttMs":null,"type":"teleopLink"})");
  auto probe = transport::stats::link_report(link, 4.56789, 5.0);
  EXPECT_EQ(probe["rttSource"], "probe");
  // The probe's 4.56789 is rounded to three decimals.
  EXPECT_EQ(probe["transportRttMs"], 4.568);
  link.rtt_ms = 12.3456;
  auto rtc = transport::stats::link_report(link, 4.0, 5.0);  // the link's own time wins
  EXPECT_EQ(rtc["rttSource"], "rtc");
  EXPECT_EQ(rtc["transportRttMs"], 12.346);
}

TEST(OptionalInsertion, InsertsReplacesOrLeavesAlone) {
  util::json::Map m = util::json::Map::object();
  m["a"] = 1;
  // A nullopt text leaves the existing "a" untouched, a false flag skips "b", and a nullopt number
  // skips "c".
  transport::insert_opt_text(m, "a", std::nullopt);
  transport::stats::insert_opt_number(m, "b", false, 2.0);
  transport::stats::insert_opt_number(m, "c", std::nullopt);
  EXPECT_EQ(util::json::dump(m), R"({"a":1})");
  transport::insert_opt_text(m, "a", std::string("x"));
  transport::stats::insert_opt_number(m, "b", true, 2.123456);  // not rounded
  // A non-finite number is written as JSON null.
  transport::stats::insert_opt_number(m, "c", std::numeric_limits<double>::infinity());
  EXPECT_EQ(util::json::dump(m), R"({"a":"x","b":2.123456,"c":null})");
}

}  // namespace
}  // namespace teleop
