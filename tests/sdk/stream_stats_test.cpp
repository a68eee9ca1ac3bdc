// A participant's stream statistics over scripted peer connections: which
// entries are reported for the local and for a remote participant, how each
// is written, and that the participant's streams stay free while the peer
// connections answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rt/runtime.hpp"
#include "sdk/meeting/participant.hpp"
#include "sdk/meeting/stream.hpp"
#include "sdk/room_client/room_client.hpp"
#include "sdk/signalling/transport.hpp"
#include "support/rtc_double.hpp"
#include "support/wait.hpp"

namespace teleop::sdk::stream_stats_test {
namespace {

using namespace std::chrono_literals;
using media::MediaKind;
using media::RtcStreamStats;
using support::RtcDoublePeerConnection;

// Started on first call by a function-local static and shared by every test in this file; block_on
// and spawn below both use it.
std::shared_ptr<rt::Runtime> runtime() {
  static const std::shared_ptr<rt::Runtime> r = *rt::Runtime::start("stream-stats-test", 2);
  return r;
}

// Track ids of their own, so that no track settings another test left in
// the process-wide registry complete these entries.
std::string track(const std::string& name) { return "stream-stats-" + name; }

// One stats entry with the file's track-id prefix; the fields not set here keep their defaults,
// which the writing test shows as null, zero or absent.
RtcStreamStats entry(const std::string& name, const std::string& kind, const std::string& direction,
                     std::uint32_t ssrc, bool share = false) {
  RtcStreamStats e;
  e.track_id = track(name);
  e.kind = kind;
  e.direction = direction;
  e.ssrc = ssrc;
  e.is_share = share;
  return e;
}

// A room client whose send and receive transports wrap two scripted peer connections, each of
// which answers get_stats with the entries given to the constructor.
struct Room {
  std::shared_ptr<RoomClient> client;
  std::shared_ptr<RtcDoublePeerConnection> send_pc = std::make_shared<RtcDoublePeerConnection>();
  std::shared_ptr<RtcDoublePeerConnection> recv_pc = std::make_shared<RtcDoublePeerConnection>();

  Room(std::vector<RtcStreamStats> sent, std::vector<RtcStreamStats> received) {
    ClientConfig c;
    c.meetingId = "room-1";
    c.participantId = "me";
    c.token = "tok";
    // Only the client of the returned pair is kept.
    client = RoomClient::create(c, std::make_shared<support::RtcDoubleApi>()).first;
    *client->send_transport.try_lock().value() = WebRtcTransport::create("send-1", TransportDirection::Send, send_pc);
    *client->recv_transport.try_lock().value() = WebRtcTransport::create("recv-1", TransportDirection::Recv, recv_pc);
    send_pc->set_stats({std::move(sent)});
    recv_pc->set_stats({std::move(received)});
  }

  // True once either peer connection was asked for statistics, which tells an answer built without
  // gathering apart from a gathered one.
  bool gathered() const { return send_pc->calls().contains("get_stats") || recv_pc->calls().contains("get_stats"); }
};

struct StreamSpec {
  std::string key;  // the consumer id as well
  std::string track_name;
  MediaKind kind;
  bool share;
};

// Adds one stream per spec, built from a scripted remote track with the prefixed track id and
// bound to the spec's key as consumer id; client may be null, as the describing test uses.
std::shared_ptr<Participant> remote_with(std::shared_ptr<RoomClient> client, const std::vector<StreamSpec>& streams) {
  auto p = Participant::create("robot", "Robot", "CONFERENCE", std::nullopt, std::nullopt, client, false);
  for (const StreamSpec& s : streams) {
    Stream built = Stream::from_track(std::make_shared<support::RtcDoubleRemoteTrack>(track(s.track_name), "ms", s.kind))
                       .with_consumer(s.key, client);
    // The share flag lives on the stream, not on the track, so a share and a camera differ only
    // here.
    built.is_share = s.share;
    EXPECT_TRUE(runtime()->block_on(p->add_stream(s.key, std::move(built).into_shared())).has_value());
  }
  return p;
}

nlohmann::json stats(Participant& p, MediaKind kind, ShareSelection share) {
  // block_on runs stream_stats to completion on the shared runtime; a failed result is reported
  // and returned as a null JSON, so the caller's comparison fails instead of reading an empty
  // result.
  auto r = runtime()->block_on(p.stream_stats(kind, share));
  EXPECT_TRUE(r.has_value());
  return r ? *r : nlohmann::json();
}

// "direction trackId" of each object, in order.
std::vector<std::string> reported(const nlohmann::json& v) {
  std::vector<std::string> out;
  EXPECT_TRUE(v.is_array());
  // value() falls back to "?" for a missing key, so a malformed object shows up in the failure
  // message instead of throwing.
  for (const auto& o : v) out.push_back(o.value("direction", "?") + " " + o.value("trackId", "?"));
  return out;
}

TEST(StreamStats, ARemoteParticipantWithoutASelectedStreamGivesNothingAndGathersNothing) {
  struct Row {
    const char* name;
    std::vector<StreamSpec> streams;
    MediaKind kind;
    ShareSelection share;
  };
  // In each row no stream has the asked kind and share choice, though the scripted lists hold
  // entries for cam and screen.
  const Row rows[] = {
      {"no streams", {}, MediaKind::Video, ShareSelection::Any},
      {"only audio, video asked", {{"c1", "mic", MediaKind::Audio, false}}, MediaKind::Video, ShareSelection::Any},
      {"only a share, cameras asked", {{"c1", "screen", MediaKind::Video, true}}, MediaKind::Video,
       ShareSelection::CameraOnly},
      {"only a camera, shares asked", {{"c1", "cam", MediaKind::Video, false}}, MediaKind::Video,
       ShareSelection::ShareOnly},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh room per row, so gathered() speaks for that row alone.
    Room room({entry("cam", "video", "inbound", 1)}, {entry("screen", "video", "inbound", 2)});
    const auto p = remote_with(room.client, row.streams);
    EXPECT_EQ(stats(*p, row.kind, row.share), nlohmann::json::array());
    // The participant answers from its streams alone and never asks the peer connections.
    EXPECT_FALSE(room.gathered());
  }
}

TEST(StreamStats, ARemoteParticipantsEntriesAreMatchedByTrackIdAndKindOnly) {
  // Direction and the entries' own share flags are not looked at; the kind
  // text and the track id are.
  Room room({entry("cam", "video", "outbound", 1), entry("cam", "audio", "outbound", 2)},
            {entry("elsewhere", "video", "inbound", 3), entry("screen", "video", "inbound", 4, false),
             entry("cam", "video", "inbound", 5, true), entry("mic", "audio", "inbound", 6)});
  // Entries match when a selected stream has their track id and kind: with cameras asked, ssrc 5
  // counts though flagged as a share; with audio asked, ssrc 2 does not, since cam is a video
  // stream.
  const auto p = remote_with(room.client, {{"c1", "cam", MediaKind::Video, false},
                                           {"c2", "screen", MediaKind::Video, true},
                                           {"c3", "mic", MediaKind::Audio, false}});
  struct Row {
    MediaKind kind;
    ShareSelection share;
    std::vector<std::string> expected;
  };
  // Results follow the entries, the send list first and each list in its own order, not the
  // streams: under Any the outbound cam entry (ssrc 1) comes before the receive list's screen
  // (ssrc 4) and cam (ssrc 5).
  const Row rows[] = {
      {MediaKind::Video,
       ShareSelection::CameraOnly,
       {"outbound " + track("cam"), "inbound " + track("cam")}},
      {MediaKind::Video, ShareSelection::ShareOnly, {"inbound " + track("screen")}},
      {MediaKind::Video,
       ShareSelection::Any,
       {"outbound " + track("cam"), "inbound " + track("screen"), "inbound " + track("cam")}},
      {MediaKind::Audio, ShareSelection::Any, {"inbound " + track("mic")}},
  };
  for (const Row& row : rows) {
    // The share choice shows as its enum number in the trace.
    SCOPED_TRACE(std::string(row.kind.text()) + " " + std::to_string(static_cast<int>(row.share)));
    EXPECT_EQ(reported(stats(*p, row.kind, row.share)), row.expected);
  }
}

TEST(StreamStats, ARemoteParticipantWithoutAMatchingEntryGetsItsStreamsDescribed) {
  const std::vector<StreamSpec> streams{{"c2", "cam-b", MediaKind::Video, false},
                                        {"c1", "cam-a", MediaKind::Video, false},
                                        {"c3", "screen", MediaKind::Video, true},
                                        {"c4", "mic", MediaKind::Audio, false}};
  // The streams come out as c1 then c2, the reverse of the order in which they were added.
  const nlohmann::json cameras = nlohmann::json::array(
      {{{"consumerId", "c1"}, {"isShare", false}, {"key", "c1"}, {"kind", "video"}, {"streamId", track("cam-a")}},
       {{"consumerId", "c2"}, {"isShare", false}, {"key", "c2"}, {"kind", "video"}, {"streamId", track("cam-b")}}});

  // Before the receive transport reports the streams, only other entries.
  Room room({entry("cam-a", "audio", "outbound", 1)}, {entry("someone-else", "video", "inbound", 2)});
  const auto p = remote_with(room.client, streams);
  EXPECT_EQ(stats(*p, MediaKind::Video, ShareSelection::CameraOnly), cameras);
  // The peer connections were asked; only finding no entry with a video stream's track id and kind
  // made it describe the streams.
  EXPECT_TRUE(room.gathered());

  // Without a room client nothing is gathered and the streams are described.
  const auto alone = remote_with(nullptr, streams);
  // A null client means there is nothing to gather from, so the description comes at once.
  EXPECT_EQ(stats(*alone, MediaKind::Video, ShareSelection::CameraOnly), cameras);
  EXPECT_EQ(stats(*alone, MediaKind::Video, ShareSelection::ShareOnly),
            nlohmann::json::array({{{"consumerId", "c3"},
                                    {"isShare", true},
                                    {"key", "c3"},
                                    {"kind", "video"},
                                    {"streamId", track("screen")}}}));
  // The audio stream is described the same way, with kind audio.
  EXPECT_EQ(stats(*alone, MediaKind::Audio, ShareSelection::Any)[0].at("kind"), "audio");

  // A stream built without a consumer id is described with a null one.
  auto bare = Participant::create("robot", "", "", std::nullopt, std::nullopt, nullptr, false);
  // This stream never got with_consumer; its streamId is the raw track id t, without the file's
  // prefix.
  ASSERT_TRUE(runtime()
                  ->block_on(bare->add_stream("k", Stream::from_track(std::make_shared<support::RtcDoubleRemoteTrack>(
                                                                         "t", "ms", MediaKind::Video))
                                                       .into_shared()))
                  .has_value());
  EXPECT_EQ(stats(*bare, MediaKind::Video, ShareSelection::Any),
            nlohmann::json::array(
                {{{"consumerId", nullptr}, {"isShare", false}, {"key", "k"}, {"kind", "video"}, {"streamId", "t"}}}));
}

TEST(StreamStats, TheLocalParticipantReportsItsOutboundEntriesOfTheKindPassingTheShareTest) {
  Room room({entry("cam", "video", "outbound", 1), entry("screen", "video", "outbound", 2, true),
             entry("mic", "audio", "outbound", 3), entry("cam", "video", "inbound", 4)},
            {entry("remote", "video", "inbound", 5), entry("remote-screen", "video", "inbound", 6, true)});
  // The local participant picks by entry: outbound, the asked kind, and the entry's own is_share
  // flag for the share choice; ssrc 4 is left out as inbound, though it sits in the send list.
  const auto local = Participant::create_local("me", "Me", "CONFERENCE", std::nullopt, room.client, false);
  // Streams a local participant happens to hold play no part.
  ASSERT_TRUE(runtime()
                  ->block_on(local->add_stream("c1", Stream::from_track(std::make_shared<support::RtcDoubleRemoteTrack>(
                                                                            track("remote"), "ms", MediaKind::Video))
                                                          .into_shared()))
                  .has_value());
  struct Row {
    MediaKind kind;
    ShareSelection share;
    std::vector<std::string> expected;
  };
  // The last row is empty because the one audio entry, mic, is not flagged as a share.
  const Row rows[] = {
      {MediaKind::Video, ShareSelection::CameraOnly, {"outbound " + track("cam")}},
      {MediaKind::Video, ShareSelection::ShareOnly, {"outbound " + track("screen")}},
      {MediaKind::Video, ShareSelection::Any, {"outbound " + track("cam"), "outbound " + track("screen")}},
      {MediaKind::Audio, ShareSelection::Any, {"outbound " + track("mic")}},
      {MediaKind::Audio, ShareSelection::ShareOnly, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.kind.text()) + " " + std::to_string(static_cast<int>(row.share)));
    EXPECT_EQ(reported(stats(*local, row.kind, row.share)), row.expected);
  }

  const auto alone = Participant::create_local("me", "Me", "CONFERENCE", std::nullopt, nullptr, false);
  // Without a room client the local participant reports an empty array, unlike a remote one, which
  // falls back to describing its streams.
  EXPECT_EQ(stats(*alone, MediaKind::Video, ShareSelection::Any), nlohmann::json::array());
}

TEST(StreamStats, ObjectsAreWrittenWithSortedKeysAndOnlyWhatIsKnown) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Only the four fields that entry() sets, so its object shows the keys written when nothing else
  // is known.
  RtcStreamStats bare = entry("bare", "video", "outbound", 1);

  RtcStreamStats full = entry("full", "video", "outbound", 2);
  full.codec = "video/VP8";
  full.jitter = 0.5;
  full.rtt_ms = 12.25;
  full.size = media::RtcStreamSize{30.0, 640, 480};
  full.rid = "h";
  // Each layer is rid, width, height and maximum bitrate in kbps, going by the written object.
  full.preferred_layers = std::vector<media::RtcPreferredLayer>{{"l", 320, 240, 150}, {"h", 640, 480, 900}};
  full.bitrate = 812.5;
  full.packets_lost = 3;
  full.total_packets = 100;

  RtcStreamStats odd = entry("odd", "video", "outbound", 3);
  odd.jitter = nan;
  odd.rtt_ms = inf;
  odd.bitrate = nan;
  // RtcStreamSize takes framerate, width, height: {inf, 2, 1} is written as width 2 and height 1,
  // with framerate null.
  odd.size = media::RtcStreamSize{inf, 2, 1};
  // An empty layer list is still written, as an empty array.
  odd.preferred_layers = std::vector<media::RtcPreferredLayer>{};

  RtcStreamStats no_rate = entry("no-rate", "video", "outbound", 4);
  // A missing framerate drops the key, while a non-finite one stays as null; compare got[3] with
  // got[2].
  no_rate.size = media::RtcStreamSize{std::nullopt, 1280, 720};

  // All four are outbound video entries on the send list, so the local participant reports them in
  // this order.
  Room room({bare, full, odd, no_rate}, {});
  const auto local = Participant::create_local("me", "Me", "CONFERENCE", std::nullopt, room.client, false);
  const nlohmann::json got = stats(*local, MediaKind::Video, ShareSelection::Any);
  ASSERT_EQ(got.size(), 4u);
  // dump() writes nlohmann's default sorted keys; codec, jitter and rtt are null when unset,
  // bitrate, packetsLost and totalPackets are zero, and size, rid and preferredLayers are absent.
  EXPECT_EQ(got[0].dump(),
            R"({"bitrate":0.0,"codec":null,"direction":"outbound","intervalSeq":1,"jitter":null,"kind":"video",)"
            R"("packetsLost":0,"rtt":null,"ssrc":1,"totalPackets":0,"trackId":")" +
                track("bare") + R"("})");
  // rtt_ms is written as rtt, and size and the layers are written as nested objects with sorted
  // keys.
  EXPECT_EQ(got[1].dump(),
            R"({"bitrate":812.5,"codec":"video/VP8","direction":"outbound","intervalSeq":1,"jitter":0.5,)"
            R"("kind":"video","packetsLost":3,"preferredLayers":[{"height":240,"maxBitrateKbps":150,"rid":"l",)"
            R"("width":320},{"height":480,"maxBitrateKbps":900,"rid":"h","width":640}],"rid":"h","rtt":12.25,)"
            R"("size":{"framerate":30.0,"height":480,"width":640},"ssrc":2,"totalPackets":100,"trackId":")" +
                track("full") + R"("})");
  // Non-finite figures are held as null, not only written so.
  EXPECT_TRUE(got[2].at("bitrate").is_null());
  EXPECT_TRUE(got[2].at("jitter").is_null());
  EXPECT_TRUE(got[2].at("rtt").is_null());
  EXPECT_EQ(got[2].at("size"), (nlohmann::json{{"framerate", nullptr}, {"height", 1}, {"width", 2}}));
  EXPECT_EQ(got[2].at("preferredLayers"), nlohmann::json::array());
  EXPECT_EQ(got[3].at("size"), (nlohmann::json{{"height", 720}, {"width", 1280}}));
}

// The peer connections answer in their own time; meanwhile the event loop
// must be able to add and remove the participant's streams.
TEST(StreamStats, TheStreamsAreNotHeldWhileStatisticsAreGathered) {
  Room room({}, {entry("cam", "video", "inbound", 1)});
  const auto p = remote_with(room.client, {{"c1", "cam", MediaKind::Video, false}});

  // Written on a runtime thread and read on this one, so the value sits behind a mutex.
  struct Outcome {
    std::mutex m;
    std::optional<nlohmann::json> value;
  };
  auto outcome = std::make_shared<Outcome>();
  // Holding the send transport's lock parks stream_stats on it, which keeps the gathering in
  // progress until slot is reset.
  std::optional<rt::AsyncMutex<std::shared_ptr<WebRtcTransport>>::Guard> slot = room.client->send_transport.try_lock();
  ASSERT_TRUE(slot.has_value());
  // The coroutine takes participant and outcome as parameters, which are copied into its frame and
  // outlive this statement; captures of the temporary lambda would not.
  runtime()->spawn([](std::shared_ptr<Participant> who, std::shared_ptr<Outcome> out) -> rt::Task<void> {
    auto asking = who->stream_stats(MediaKind::Video, ShareSelection::CameraOnly);
    nlohmann::json v = co_await std::move(asking);
    std::lock_guard g(out->m);
    out->value = std::move(v);
  }(p, outcome));

  // One waiter on the lock means the task has reached the transports and is blocked there.
  ASSERT_TRUE(testsupport::wait_until([&] { return room.client->send_transport.waiting() == 1; }, 5s));
  // A write lock on the streams succeeds while the task waits, so stream_stats does not hold the
  // streams across the transport wait.
  EXPECT_TRUE(p->streams.try_write().has_value());
  // Releasing the lock lets the gathering finish.
  slot.reset();
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        std::lock_guard g(outcome->m);
        return outcome->value.has_value();
      },
      5s));
  std::lock_guard g(outcome->m);
  // Only the receive list's cam entry matches the one camera stream.
  EXPECT_EQ(reported(*outcome->value), (std::vector<std::string>{"inbound " + track("cam")}));
}

}  // namespace
}  // namespace teleop::sdk::stream_stats_test
