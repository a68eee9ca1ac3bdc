// The statistics reductions over the neutral report.
#include "media/stats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>

#include "support/log_capture.hpp"
#include "util/log.hpp"

namespace teleop::media::stats {
namespace {

Entry outbound(std::uint32_t ssrc, std::string kind, std::uint64_t bytes, std::uint64_t packets,
               std::optional<std::string> rid = std::nullopt) {
  // A sent-stream entry whose track id is "t" followed by the SSRC, which GetStatsRecordsPerStream
  // checks.
  Entry e;
  e.type = EntryType::OutboundRtp;
  e.ssrc = ssrc;
  e.kind = std::move(kind);
  e.track_id = "t" + std::to_string(ssrc);
  e.bytes = bytes;
  e.packets = packets;
  e.rid = std::move(rid);
  return e;
}
Entry inbound(std::uint32_t ssrc, std::string kind, std::uint64_t bytes, std::uint64_t packets) {
  // Built as an outbound entry and then retyped, so it shares the track id rule.
  Entry e = outbound(ssrc, std::move(kind), bytes, packets);
  e.type = EntryType::InboundRtp;
  return e;
}
Entry remote_in(std::uint32_t ssrc, std::string kind, std::optional<double> rtt_s, std::int64_t lost = 0,
                double fraction = 0) {
  Entry e;
  e.type = EntryType::RemoteInboundRtp;
  e.ssrc = ssrc;
  e.kind = std::move(kind);
  e.round_trip_time = rtt_s;
  e.packets_lost = lost;
  e.fraction_lost = fraction;
  return e;
}
Entry remote_out(std::uint32_t ssrc, std::optional<double> rtt_s) {
  // Always of kind "video", with no loss figures.
  Entry e = remote_in(ssrc, "video", rtt_s);
  e.type = EntryType::RemoteOutboundRtp;
  return e;
}
Entry pair(double rtt_s, bool nominated) {
  Entry e;
  e.type = EntryType::CandidatePair;
  e.round_trip_time = rtt_s;
  e.nominated = nominated;
  return e;
}
Entry codec(std::string mime) {
  Entry e;
  e.type = EntryType::Codec;
  e.mime_type = std::move(mime);
  return e;
}

TEST(Stats, RoundTripTimeOfGetRttByTable) {
  struct Case {
    const char* name;
    Report report;
    std::optional<std::uint32_t> rtt;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, std::nullopt},
      {"the larger of two remote times", {remote_in(1, "video", 0.040), remote_in(2, "audio", 0.055)}, 55},
      {"exactly five seconds is kept", {remote_in(1, "video", 5.0)}, 5000},
      {"above five seconds is dropped, the pair stands in", {remote_in(1, "video", 6.2), pair(0.012, true)}, 12},
      {"a negative remote time is 0", {remote_in(1, "video", -0.5)}, 0},
      {"halves round away from zero", {remote_in(1, "video", 0.0125)}, 13},
      {"a pair rounding to 0 ms is ignored", {pair(0.0003, true)}, std::nullopt},
      {"a nominated pair wins over an earlier one", {pair(0.030, false), pair(0.020, true)}, 20},
      {"a later pair does not replace an earlier one unless nominated", {pair(0.030, false), pair(0.020, false)}, 30},
      {"remote times win over the pair", {pair(0.010, true), remote_in(1, "video", 0.090)}, 90},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reduce_rtt(c.report).rtt_ms, c.rtt);
  }
}

TEST(Stats, GetRttSumsByKindAndSaturates) {
  // Each remote_in matches an outbound entry by SSRC. Their loss figures feed the video totals,
  // and the audio one does not.
  const Report r = {outbound(1, "audio", 10, 1),
                    outbound(2, "video", 100, 10),
                    outbound(3, "", 5, 1),  // any kind but "audio" is video
                    inbound(4, "audio", 20, 2),
                    inbound(5, "video", 200, 20),
                    remote_in(2, "video", std::nullopt, 4, 0.25),
                    remote_in(3, "video", std::nullopt, -3, 0.5),
                    remote_in(1, "audio", std::nullopt, 9, 0.9)};
  const auto s = reduce_rtt(r);
  EXPECT_EQ(s.audio_bytes_sent, 10u);
  // 100 + 5: the entry with an empty kind counts as video.
  EXPECT_EQ(s.video_bytes_sent, 105u);
  EXPECT_EQ(s.video_packets_sent, 11u);
  EXPECT_EQ(s.audio_bytes_received, 20u);
  EXPECT_EQ(s.video_packets_received, 20u);
  EXPECT_EQ(s.video_packets_lost, 4u) << "-3 counts as 0, audio not at all";
  // The larger of the video fractions, 0.25 and 0.5, not their sum.
  EXPECT_FLOAT_EQ(s.video_fraction_lost, 0.5f);
  // UINT64_MAX - 1 plus 5 stops at UINT64_MAX rather than wrapping.
  const auto big = reduce_rtt({outbound(1, "video", UINT64_MAX - 1, 0), outbound(2, "video", 5, 0)});
  EXPECT_EQ(big.video_bytes_sent, UINT64_MAX);
  const auto none = reduce_rtt({});
  EXPECT_EQ(none.video_bytes_sent, 0u);
  EXPECT_EQ(none.video_fraction_lost, 0.0f);
}

TEST(Stats, AnImplausibleTimeWarnsOncePerProcessThenOnlyAtDebug) {
  // The flag is process-wide, so it is cleared first: the first-warning path then does not depend
  // on which test ran before.
  implausible_rtt_seen().store(false);
  // Only kWebrtcTarget is let through, at debug, so the two lines are all the capture holds.
  teleop::testing::LogLines capture("off,tarnwick_webrtc=debug", kWebrtcTarget);
  (void)reduce_rtt({remote_in(77, "video", 6.2)});
  (void)reduce_rtt({remote_in(78, "video", 7.0)});
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, util::log::Level::Warn);
  EXPECT_NE(lines[0].text.find("[stats] dropping implausible rtt_ms=6200 ms (ceiling 5000 ms); ssrc=77 — "
                                             "likely SFU LSR-staleness"),
            std::string::npos);
  EXPECT_EQ(lines[1].level, util::log::Level::Debug);
  EXPECT_NE(lines[1].text.find("[stats] dropped implausible rtt_ms=7000 ms; ssrc=78"), std::string::npos);
  EXPECT_TRUE(implausible_rtt_seen().load());
}

TEST(Stats, GetStatsRecordsPerStream) {
  // Only the four RTP entries become streams. The codec list shows the matching by kind: the rtx
  // and RED entries (any case) and the entry with no kind prefix are skipped, leaving VP8 for
  // video and opus for audio.
  const Report r = {codec("video/rtx"), codec("VIDEO/RED"), codec("video/VP8"), codec("audio/opus"), codec("nonsense"),
                    outbound(1, "video", 100, 10, "h"), outbound(2, "video", 50, 5), inbound(3, "video", 70, 7),
                    inbound(4, "audio", 30, 3),
                    remote_in(1, "video", 0.040, 6), remote_in(2, "video", 6.2, -3),
                    remote_out(3, 0.025),
                    pair(0.0003, true)};
  const auto out = reduce_stats(r, 1234.5);
  ASSERT_EQ(out.size(), 4u);
  std::map<std::uint32_t, RtcStreamStats> by;
  // Keyed by SSRC, so the checks below do not depend on output order.
  for (const auto& s : out) by[s.ssrc] = s;
  EXPECT_EQ(by[1].direction, "outbound");
  EXPECT_EQ(by[1].codec, "video/VP8");
  EXPECT_EQ(by[1].rid, "h");
  EXPECT_DOUBLE_EQ(*by[1].rtt_ms, 40.0);
  EXPECT_EQ(by[1].remote_packets_lost, 6u);
  EXPECT_EQ(by[1].bytes, 100u);
  EXPECT_EQ(by[1].track_id, "t1");
  // 6.2 s is not recorded: the stream falls back to the pair, unrounded.
  EXPECT_NEAR(*by[2].rtt_ms, 0.3, 1e-9);
  EXPECT_EQ(by[2].remote_packets_lost, 0u) << "-3 counts as 0";
  EXPECT_EQ(by[2].rid, std::nullopt);
  EXPECT_EQ(by[3].direction, "inbound");
  // An inbound stream takes its time from the matching remote-outbound entry (25 ms), not a
  // remote-inbound one.
  EXPECT_DOUBLE_EQ(*by[3].rtt_ms, 25.0);
  EXPECT_EQ(by[3].rid, std::nullopt);
  EXPECT_EQ(by[3].remote_packets_lost, 0u);
  EXPECT_EQ(by[4].codec, "audio/opus");
  for (const auto& s : out) {
    // The reduction passes the given timestamp through and leaves jitter, local loss and picture
    // size unset.
    EXPECT_EQ(s.timestamp_ms, 1234.5);
    EXPECT_EQ(s.jitter, std::nullopt);
    EXPECT_EQ(s.packets_lost, 0u);
    EXPECT_FALSE(s.size.has_value());
  }
  EXPECT_TRUE(reduce_stats({}, 1).empty());
  // Without any remote report, the nominated pair.
  const auto fallback = reduce_stats({pair(0.010, false), pair(0.020, true), outbound(9, "video", 1, 1)}, 1);
  // The non-nominated 10 ms pair comes first, yet the nominated 20 ms one is taken.
  EXPECT_DOUBLE_EQ(*fallback[0].rtt_ms, 20.0);
  // Exactly five seconds is recorded; a negative time is recorded as 0, as
  // the summary raises it.
  const auto edge = reduce_stats({remote_in(5, "video", 5.0), remote_in(6, "video", -0.001), outbound(5, "video", 1, 1),
                                  outbound(6, "video", 1, 1)},
                                 1);
  // Indexing by position relies on streams coming out in the order of their outbound entries: SSRC
  // 5, then 6.
  EXPECT_DOUBLE_EQ(*edge[0].rtt_ms, 5000.0);
  EXPECT_DOUBLE_EQ(*edge[1].rtt_ms, 0.0);
  EXPECT_EQ(reduce_stats({codec("video/rtx"), outbound(1, "video", 1, 1)}, 1)[0].codec, std::nullopt);
}

// A stream's time falls back to the candidate pair's, which used to pass
// unbounded: every per-stream time now keeps to the summary's rule, finite
// and within 0 to the ceiling, or the stream has none.
TEST(Stats, EveryStreamTimeIsFiniteAndWithinTheCeiling) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double kNaN = std::nan("");
  struct Case {
    const char* name;
    Report report;
    std::optional<double> rtt;
  };
  const std::vector<Case> cases = {
      {"a pair above five seconds is ignored", {pair(6.2, true)}, std::nullopt},
      {"an infinite pair is ignored", {pair(kInf, true)}, std::nullopt},
      {"an implausible nominated pair leaves an earlier plausible one", {pair(0.030, false), pair(9.0, true)}, 30.0},
      {"a plausible pair after an implausible one is taken", {pair(9.0, false), pair(0.040, false)}, 40.0},
      {"a pair of exactly five seconds is kept", {pair(5.0, true)}, 5000.0},
      {"a pair of NaN or below 0 is ignored", {pair(kNaN, true), pair(-1.0, true)}, std::nullopt},
      {"a remote time of minus infinity is 0", {remote_in(1, "video", -kInf)}, 0.0},
      {"a remote time of infinity falls back to the pair", {remote_in(1, "video", kInf), pair(0.012, true)}, 12.0},
      {"a remote NaN falls back to the pair", {remote_in(1, "video", kNaN), pair(0.012, true)}, 12.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets one outbound SSRC 1 stream. The remote entries in the table use SSRC 1 so
    // that they match it.
    Report r = c.report;
    r.push_back(outbound(1, "video", 1, 1));
    const auto out = reduce_stats(r, 1);
    ASSERT_EQ(out.size(), 1u);
    // Pairs are stricter than remote times: a negative or NaN pair is skipped outright, while a
    // remote time of minus infinity is raised to 0.
    EXPECT_EQ(out[0].rtt_ms, c.rtt);
  }
  // The same bounds, straight from the shared rule.
  EXPECT_EQ(plausible_rtt_ms(5000.0), 5000.0);
  EXPECT_EQ(plausible_rtt_ms(5000.001), std::nullopt);
  EXPECT_EQ(plausible_rtt_ms(-0.5), 0.0);
  EXPECT_EQ(plausible_rtt_ms(kNaN), std::nullopt);
}

}  // namespace
}  // namespace teleop::media::stats
