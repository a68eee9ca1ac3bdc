// Track statistics: how one refresh turns the participants' reports into the
// list the runtimes read (a table, no room), and the refresh itself against
// the stand-in: one at a time, never waited for, none after leave.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "hosted/track_stats_internal.hpp"
#include "hosted_fixture.hpp"
#include "rt/runtime.hpp"
#include "sdk/meeting/participant.hpp"
#include "sdk/meeting/stream.hpp"
#include "sdk/room_client/room_client.hpp"
#include "sdk/signalling/transport.hpp"
#include "support/rtc_double.hpp"

namespace teleop::hosted {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using tarnwick_transport::merge_track_stats;

json video(std::string direction, std::string track, json lost, json total) {
  return {{"bitrate", 0.0}, {"codec", nullptr},          {"direction", std::move(direction)},
          {"jitter", nullptr}, {"kind", "video"},        {"packetsLost", std::move(lost)},
          {"rtt", nullptr},   {"totalPackets", std::move(total)}, {"trackId", std::move(track)}};
}

// The same with the SSRC and the measured interval the figures belong to.
json measured(std::string direction, std::string track, std::uint64_t ssrc, std::uint64_t seq, std::uint64_t lost,
              std::uint64_t total) {
  json e = video(std::move(direction), std::move(track), lost, total);
  e["ssrc"] = ssrc;
  e["intervalSeq"] = seq;
  return e;
}

// One refresh of a table row: the local value and the remote values.
struct Refresh {
  json local;
  std::vector<json> remote;
};

struct MergeCase {
  const char* name;
  std::vector<Refresh> refreshes;  // run in order on one set of running sums
  // What the last refresh reports: stream key to (packetsLostTotal, packetsTotal).
  std::vector<std::pair<std::string, std::pair<std::uint64_t, std::uint64_t>>> reported;
};

TEST(TrackStatsMerge, WhatEachRefreshReports) {
  const std::vector<MergeCase> cases = {
      {"an outbound stream with no packets is reported",
       {{json::array({video("outbound", "cam", 0, 0)}), {}}},
       {{"outbound/cam", {0, 0}}}},
      {"an inbound stream with no packet yet is hidden",
       {{json::array(), {json::array({video("inbound", "far", 0, 0)})}}},
       {}},
      {"once counted, an inbound stream stays reported and its total never drops",
       {{json::array(), {json::array({video("inbound", "far", 0, 0)})}},
        {json::array(), {json::array({video("inbound", "far", 1, 5)})}},
        {json::array(), {json::array({video("inbound", "far", 0, 0)})}}},
       {{"inbound/far", {1, 5}}}},
      {"a remote participant's outbound elements are dropped, its inbound kept in participant order",
       {{json::array(),
         {json::array({video("outbound", "x", 0, 3), video("inbound", "b", 0, 2)}),
          json::array({video("inbound", "a", 0, 4)})}}},
       {{"inbound/b", {0, 2}}, {"inbound/a", {0, 4}}}},
      {"null adds nothing; a lone object is one element",
       {{nullptr, {nullptr, video("inbound", "solo", 0, 1)}}},
       {{"inbound/solo", {0, 1}}}},
      {"counts that are negative, fractional or text count as 0",
       {{json::array({video("outbound", "cam", -3, 2), video("outbound", "cam", 2.5, "7")}), {}}},
       {{"outbound/cam", {0, 2}}, {"outbound/cam", {0, 2}}}},
      {"the same track in two directions keeps two sums",
       {{json::array({video("outbound", "t", 1, 10)}), {json::array({video("inbound", "t", 2, 20)})}},
        {json::array({video("outbound", "t", 1, 10)}), {json::array({video("inbound", "t", 2, 20)})}}},
       {{"outbound/t", {2, 20}}, {"inbound/t", {4, 40}}}},
      {"an interval repeated by a later refresh is added once",
       {{json::array({measured("outbound", "cam", 7, 2, 1, 10)}), {json::array({measured("inbound", "far", 8, 4, 2, 20)})}},
        {json::array({measured("outbound", "cam", 7, 2, 1, 10)}), {json::array({measured("inbound", "far", 8, 4, 2, 20)})}},
        {json::array({measured("outbound", "cam", 7, 3, 1, 5)}), {json::array({measured("inbound", "far", 8, 4, 2, 20)})}}},
       {{"outbound/cam", {2, 15}}, {"inbound/far", {2, 20}}}},
      {"equal figures of a new interval are added again",
       {{json::array({measured("outbound", "cam", 7, 1, 1, 10)}), {}},
        {json::array({measured("outbound", "cam", 7, 2, 1, 10)}), {}}},
       {{"outbound/cam", {2, 20}}}},
      {"two SSRCs under one key keep their own intervals, and a restarted numbering counts",
       {{json::array({measured("outbound", "cam", 1, 5, 0, 10), measured("outbound", "cam", 2, 5, 0, 4)}), {}},
        {json::array({measured("outbound", "cam", 1, 5, 0, 10), measured("outbound", "cam", 2, 1, 0, 3)}), {}}},
       {{"outbound/cam", {0, 14}}, {"outbound/cam", {0, 17}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, PacketTotals> totals;
    std::vector<transport::TrackStats> list;
    for (const auto& r : c.refreshes) list = merge_track_stats(r.local, r.remote, totals);
    ASSERT_EQ(list.size(), c.reported.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(tarnwick_transport::stream_key(list[i]), c.reported[i].first);
      EXPECT_EQ(list[i]["packetsLostTotal"], c.reported[i].second.first);
      EXPECT_EQ(list[i]["packetsTotal"], c.reported[i].second.second);
      EXPECT_EQ(list[i]["codec"], "video/VP8");
      // The interval bookkeeping stays with the sums.
      EXPECT_FALSE(list[i].contains("ssrc") || list[i].contains("intervalSeq"));
    }
  }
}

// The whole road of a refresh over scripted peer connections, each sample
// at an instant the script gives: the room client's interval figures, the
// local and a remote participant's values, and the merge. A refresh 10 ms
// after a measured one repeats that interval's figures, which the totals
// must not add again; the next interval is measured from the last
// baseline, so every packet is counted exactly once.
TEST(TrackStatsMerge, RefreshesWithinTheShortestIntervalCountEachPacketOnce) {
  const std::shared_ptr<rt::Runtime> runtime = *rt::Runtime::start("track-stats-road", 1);
  sdk::ClientConfig config;
  config.meetingId = "room-1";
  config.participantId = "me";
  config.token = "tok";
  const auto client = sdk::RoomClient::create(config, std::make_shared<support::RtcDoubleApi>()).first;
  auto send_pc = std::make_shared<support::RtcDoublePeerConnection>();
  auto recv_pc = std::make_shared<support::RtcDoublePeerConnection>();
  *client->send_transport.try_lock().value() =
      sdk::WebRtcTransport::create("send-1", sdk::TransportDirection::Send, send_pc);
  *client->recv_transport.try_lock().value() =
      sdk::WebRtcTransport::create("recv-1", sdk::TransportDirection::Recv, recv_pc);

  const std::string sent_track = "track-stats-road-cam";
  const std::string received_track = "track-stats-road-far";
  const auto local = sdk::Participant::create_local("me", "Me", "CONFERENCE", std::nullopt, client, false);
  const auto robot = sdk::Participant::create("robot", "Robot", "CONFERENCE", std::nullopt, std::nullopt, client, false);
  {
    sdk::Stream stream = sdk::Stream::from_track(std::make_shared<support::RtcDoubleRemoteTrack>(
                                                     received_track, "ms", media::MediaKind::Video))
                             .with_consumer("consumer-1", client);
    ASSERT_TRUE(runtime->block_on(robot->add_stream("consumer-1", std::move(stream).into_shared())).has_value());
  }

  auto sample = [](const std::string& track, const char* direction, std::uint32_t ssrc, double t_ms,
                   std::uint64_t packets, std::uint64_t lost) {
    media::RtcStreamStats e;
    e.track_id = track;
    e.kind = "video";
    e.direction = direction;
    e.ssrc = ssrc;
    e.timestamp_ms = t_ms;
    e.bytes = packets * 1000;
    e.packets = packets;
    e.remote_packets_lost = lost;
    return e;
  };
  struct Step {
    double t_ms;
    std::uint64_t packets, lost;          // cumulative, both directions alike
    std::uint64_t want_total, want_lost;  // the running sums after the refresh
  };
  const Step steps[] = {
      {0, 0, 0, 0, 0},
      {1000, 100, 2, 100, 2},
      {1010, 101, 2, 100, 2},  // 10 ms later: the figures of 0..1000 again
      {1020, 102, 3, 100, 2},
      {2000, 200, 5, 200, 5},  // 1000..2000, taken from the last baseline
  };
  std::map<std::string, PacketTotals> totals;
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::Message() << "refresh at " << step.t_ms << " ms");
    send_pc->set_stats({{sample(sent_track, "outbound", 11, step.t_ms, step.packets, step.lost)}});
    recv_pc->set_stats({{sample(received_track, "inbound", 22, step.t_ms, step.packets, step.lost)}});
    auto local_value = runtime->block_on(local->stream_stats(media::MediaKind::Video, sdk::ShareSelection::CameraOnly));
    auto robot_value = runtime->block_on(robot->stream_stats(media::MediaKind::Video, sdk::ShareSelection::CameraOnly));
    ASSERT_TRUE(local_value && robot_value);
    const auto list = merge_track_stats(*local_value, {*robot_value}, totals);
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> got;
    for (const auto& e : list) got[tarnwick_transport::stream_key(e)] = {e["packetsTotal"], e["packetsLostTotal"]};
    const std::pair want{step.want_total, step.want_lost};
    EXPECT_EQ(got["outbound/" + sent_track], want);
    if (step.want_total != 0) {
      EXPECT_EQ(got["inbound/" + received_track], want);
    } else {
      EXPECT_FALSE(got.contains("inbound/" + received_track));  // no packet counted yet
    }
  }
  runtime->shutdown();
}

TEST(TrackStatsMerge, OnlyVideoGetsTheCodecAndOddElementsPassThrough) {
  std::map<std::string, PacketTotals> totals;
  json audio = video("outbound", "mic", 0, 4);
  audio["kind"] = "audio";
  audio["codec"] = "audio/opus";
  const auto list = merge_track_stats(json::array({audio, 7, "text"}), {json::array({7})}, totals);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["codec"], "audio/opus");
  EXPECT_EQ(list[0]["packetsTotal"], 4u);
  // Not objects: kept as they came (remote ones are not inbound, so dropped),
  // and counted under the empty key without gaining members.
  EXPECT_EQ(list[1], 7);
  EXPECT_EQ(list[2], "text");
  EXPECT_EQ(tarnwick_transport::stream_key(list[1]), "/");
  EXPECT_EQ(totals.at("/"), (PacketTotals{0, 0}));
}

class TrackStatsTest : public testing::HostedSuite {
 protected:
  static bool refreshing(TarnwickTransport& t) {
    auto g = lock_shared(*t.shared);
    return g && (*g)->track_stats_refreshing;
  }
};

// A refresh gathers the local streams first, under the send transport's
// slot lock; the test holds that lock to keep a refresh running.
TEST_F(TrackStatsTest, OneRefreshAtATimeNeverWaitedForAndNoneAfterLeave) {
  auto t = connect("follower", "robot", "r1");
  ASSERT_TRUE(t);
  auto& slot = t->meeting->room_client->send_transport;
  {
    auto held = slot.try_lock();
    ASSERT_TRUE(held.has_value());
    EXPECT_TRUE(t->track_stats().empty());
    EXPECT_TRUE(refreshing(*t));
    ASSERT_TRUE(testsupport::wait_until([&] { return slot.waiting() == 1; }, 5s));
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(t->track_stats().empty());
    // Anything those calls had spawned would have reached the lock by the
    // time tasks posted after them have run.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(t->runtime->block_on(rt::sleep(1ms)).has_value());
    EXPECT_EQ(slot.waiting(), 1u);
  }
  ASSERT_TRUE(testsupport::wait_until([&] { return !refreshing(*t); }, 5s));
  (void)t->track_stats();  // the next refresh starts and finishes
  ASSERT_TRUE(testsupport::wait_until([&] { return !refreshing(*t); }, 5s));
  std::vector<transport::TrackStats> last;
  {
    auto g = lock_shared(*t->shared);
    ASSERT_TRUE(g.has_value());
    last = (*g)->last_track_stats;
  }

  t->leave();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(t->track_stats(), last);
    EXPECT_FALSE(refreshing(*t));
  }
}

}  // namespace
}  // namespace teleop::hosted
