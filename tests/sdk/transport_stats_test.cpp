// The room client's per-stream statistics over scripted peer connections:
// every sample time comes from the script, so no figure depends on the
// machine's clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rt/runtime.hpp"
#include "sdk/room_client/room_client.hpp"
#include "sdk/vocabulary/track_settings.hpp"
#include "support/rtc_double.hpp"

namespace teleop::sdk::transport_stats_test {
namespace {

using media::RtcStreamStats;
using support::RtcDoublePeerConnection;

// Every test shares this one runtime, started the first time any caller asks; C++ guarantees the
// static is initialised once, even when the concurrent test's threads reach it together.
std::shared_ptr<rt::Runtime> runtime() {
  static const std::shared_ptr<rt::Runtime> r = *rt::Runtime::start("stats-test", 2);
  return r;
}

// A room client whose send and receive slots hold transports over scripted peer connections, so
// transport_stats reads only what each test scripts into send_pc and recv_pc.
struct Client {
  std::shared_ptr<RoomClient> room;
  std::shared_ptr<RtcDoublePeerConnection> send_pc = std::make_shared<RtcDoublePeerConnection>();
  std::shared_ptr<RtcDoublePeerConnection> recv_pc = std::make_shared<RtcDoublePeerConnection>();

  // `with_send` false leaves the send slot empty, as before the join made it.
  explicit Client(bool with_send = true) {
    ClientConfig c;
    c.meetingId = "room-1";
    c.participantId = "me";
    c.token = "tok";
    // create returns a pair, and only its first member, the client, is kept.
    room = RoomClient::create(c, std::make_shared<support::RtcDoubleApi>()).first;
    // The slots are filled with try_lock because nothing else can hold them on a client created a
    // line earlier.
    if (with_send) {
      *room->send_transport.try_lock().value() = WebRtcTransport::create("send-1", TransportDirection::Send, send_pc);
    }
    *room->recv_transport.try_lock().value() = WebRtcTransport::create("recv-1", TransportDirection::Recv, recv_pc);
  }

  // Drives transport_stats to completion on the shared runtime. A failed call is recorded as a
  // non-fatal expectation and turned into an empty list, so the caller's size assertion stops that
  // row.
  std::vector<RtcStreamStats> stats() {
    auto r = runtime()->block_on(room->transport_stats());
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::vector<RtcStreamStats>{};
  }
};

// One stream's cumulative counters at one sample time, as the adapter
// reports them; `frames` is what the local encoder's settings say.
struct Sample {
  // Sample time in milliseconds, used as the entry's timestamp_ms.
  double t_ms;
  std::uint64_t bytes;
  std::uint64_t packets;
  std::uint64_t lost;
  std::uint64_t frames;
};

// Builds an outbound VP8 video entry from a sample. The sample's frames are left out here; the
// tests write them into the track's settings before each call, and the result's aux_value is
// checked against them.
RtcStreamStats entry(const std::string& track, std::uint32_t ssrc, const Sample& s) {
  RtcStreamStats e;
  e.track_id = track;
  e.kind = "video";
  e.direction = "outbound";
  e.codec = "video/VP8";
  e.ssrc = ssrc;
  e.timestamp_ms = s.t_ms;
  e.bytes = s.bytes;
  e.packets = s.packets;
  e.remote_packets_lost = s.lost;
  return e;
}

// A track's own settings, as the meeting's encoder would leave them: the
// frame count and size of the track, the fields nothing else writes yet.
std::shared_ptr<TrackSettings> own_settings(const std::string& track, std::uint32_t width, std::uint32_t height) {
  // Fetches the registry entry by name, so later lookups by the same track name see the size
  // written here.
  auto s = track_settings::entry(track);
  s->reserved32_a = width;
  s->reserved32_b = height;
  return s;
}

// The interval figures expected after one call. bitrate is in kbit/s: 125000 bytes over 1000 ms is
// 1,000,000 bits per second, which is 1000. interval_seq rises by one each time a new interval is
// measured.
struct Expect {
  double bitrate;
  std::uint64_t total_packets;
  std::uint64_t packets_lost;
  std::optional<double> framerate;
  std::uint64_t interval_seq;  // the same number again for repeated figures
};

TEST(TransportStats, IntervalFiguresByTable) {
  struct Row {
    const char* name;
    // A width of 0 stands for a track with no size.
    std::uint32_t width, height;  // the track's settings; 0 gives no size
    std::vector<Sample> samples;
    std::vector<Expect> expected;  // one per sample
  };
  const Row rows[] = {
      {"first call has the adapter's zeros, one 1000 ms later the differences",
       1280,
       720,
       {{5000, 1000, 10, 1, 100}, {6000, 126000, 110, 4, 130}},
       {{0, 0, 0, std::nullopt, 1}, {1000, 100, 3, 30.0, 2}}},
      {"a call 100 ms after a measured one repeats its figures",
       1280,
       720,
       {{0, 0, 0, 0, 0}, {1000, 125000, 100, 2, 30}, {1100, 130000, 104, 9, 33}},
       {{0, 0, 0, std::nullopt, 1}, {1000, 100, 2, 30.0, 2}, {1000, 100, 2, 30.0, 2}}},
      {"calls every 200 ms keep the baseline: the interval after them is measured from it",
       1280,
       720,
       {{0, 0, 0, 0, 0},
        {200, 25000, 20, 0, 6},
        {400, 50000, 40, 2, 12},
        {600, 75000, 60, 3, 18},
        {800, 100000, 80, 3, 24},
        {1000, 125000, 100, 4, 30}},
       // Were every sample the next baseline, no interval would reach 250 ms
       // and every call would repeat the first one's zeros.
       {{0, 0, 0, std::nullopt, 1},
        {0, 0, 0, std::nullopt, 1},  // the first sample's figures, framerate absent
        {1000, 40, 2, 30.0, 2},       // 0 .. 400
        {1000, 40, 2, 30.0, 2},       // 200 ms after 400: repeated
        {1000, 40, 1, 30.0, 3},       // 400 .. 800
        {1000, 40, 1, 30.0, 3}}},
      {"a counter that went backwards gives 0 for its interval, not a wrapped value",
       1280,
       720,
       {{0, 500000, 400, 50, 900}, {1000, 125000, 100, 2, 30}, {2000, 250000, 200, 5, 60}},
       {{0, 0, 0, std::nullopt, 1}, {0, 0, 0, 0.0, 2}, {1000, 100, 3, 30.0, 3}}},
      {"without a size no framerate is measured",
       0,
       0,
       {{0, 0, 0, 0, 0}, {1000, 125000, 100, 2, 30}, {1100, 125000, 100, 2, 33}},
       {{0, 0, 0, std::nullopt, 1}, {1000, 100, 2, std::nullopt, 2}, {1000, 100, 2, std::nullopt, 2}}},
      {"a sample older than the baseline starts a new one",
       1280,
       720,
       {{10000, 0, 0, 0, 0}, {11000, 125000, 100, 2, 30}, {500, 125000, 100, 2, 30}, {1500, 250000, 200, 3, 60}},
       {{0, 0, 0, std::nullopt, 1}, {1000, 100, 2, 30.0, 2}, {1000, 100, 2, 30.0, 2}, {1000, 100, 1, 30.0, 3}}},
  };
  // Each row gets its own ssrc and track name, and below its own Client. No row then sees another
  // row's registry entry or baseline.
  std::uint32_t ssrc = 1000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(row.samples.size(), row.expected.size());
    const std::string track = "interval-" + std::to_string(++ssrc);
    auto settings = own_settings(track, row.width, row.height);
    Client c;
    std::vector<std::vector<RtcStreamStats>> script;
    // One scripted list per call, in the order of the calls, each holding this row's single entry.
    for (const Sample& s : row.samples) script.push_back({entry(track, ssrc, s)});
    c.send_pc->set_stats(script);
    for (std::size_t i = 0; i < row.samples.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "call " << i);
      // Frames travel through the settings, not the entry. In row one the second call reads 130
      // after 100 one second earlier, which gives framerate 30.0.
      settings->reserved64 = row.samples[i].frames;
      const auto got = c.stats();
      ASSERT_EQ(got.size(), 1u);
      const Expect& want = row.expected[i];
      EXPECT_DOUBLE_EQ(got[0].bitrate, want.bitrate);
      EXPECT_EQ(got[0].total_packets, want.total_packets);
      EXPECT_EQ(got[0].packets_lost, want.packets_lost);
      EXPECT_EQ(got[0].interval_seq, want.interval_seq);
      // The cumulative figures pass through untouched.
      EXPECT_EQ(got[0].bytes, row.samples[i].bytes);
      EXPECT_EQ(got[0].aux_value, row.samples[i].frames);
      // A size is expected only when the row gave the track one, and framerate is only checked
      // inside a present size.
      if (row.width == 0) {
        EXPECT_FALSE(got[0].size);
      } else {
        ASSERT_TRUE(got[0].size);
        EXPECT_EQ(got[0].size->width, row.width);
        EXPECT_EQ(got[0].size->height, row.height);
        EXPECT_EQ(got[0].size->framerate, want.framerate);
      }
    }
  }
}

// Streams are measured each against their own baseline, and each client
// keeps its own: a second client's first call reports zeros.
TEST(TransportStats, BaselinesArePerStreamAndPerClient) {
  const std::string track = "baselines-cam";
  // The returned pointer is dropped; the registry keeps the 640x480 entry under the track name for
  // the calls below.
  own_settings(track, 640, 480);
  Client a;
  a.send_pc->set_stats({{entry(track, 1, {0, 0, 0, 0, 0}), entry(track, 2, {0, 0, 0, 0, 0})},
                        {entry(track, 1, {1000, 125000, 10, 0, 0}), entry(track, 2, {500, 62500, 5, 0, 0})}});
  (void)a.stats();
  // ssrc 1 moved 125000 bytes in 1000 ms, giving 1000. ssrc 2 moved 62500 bytes in 500 ms, which
  // is 62500*8/500, also 1000, with 5 packets.
  const auto got = a.stats();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_DOUBLE_EQ(got[0].bitrate, 1000);
  EXPECT_DOUBLE_EQ(got[1].bitrate, 1000);
  EXPECT_EQ(got[1].total_packets, 5u);

  // Client b reuses the same track and ssrc 1. Were baselines shared with a, its sample at 2000 ms
  // would be measured against a's; instead its first call reports zeros.
  Client b;
  b.send_pc->set_stats({{entry(track, 1, {2000, 250000, 20, 0, 0})}});
  const auto fresh = b.stats();
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_DOUBLE_EQ(fresh[0].bitrate, 0);
  EXPECT_EQ(fresh[0].total_packets, 0u);
}

TEST(TransportStats, SendEntriesFirstAndAMissingOrFailingTransportAddsNothing) {
  // A sample at time 0, so each call is a first call with zero interval figures; only order and
  // presence matter here.
  const Sample s{0, 10, 1, 0, 0};
  auto names = [](const std::vector<RtcStreamStats>& got) {
    std::vector<std::string> out;
    for (const auto& e : got) out.push_back(e.track_id);
    return out;
  };
  {
    Client c;
    c.send_pc->set_stats({{entry("order-s1", 1, s), entry("order-s2", 2, s)}});
    c.recv_pc->set_stats({{entry("order-r1", 3, s)}});
    // Send entries come first in their scripted order, then receive entries.
    EXPECT_EQ(names(c.stats()), (std::vector<std::string>{"order-s1", "order-s2", "order-r1"}));
    EXPECT_TRUE(c.send_pc->calls().contains("get_stats"));
  }
  {
    // With no send transport only the receive entries come back, and the call still succeeds.
    Client c(false);
    c.recv_pc->set_stats({{entry("order-r1", 3, s)}});
    EXPECT_EQ(names(c.stats()), (std::vector<std::string>{"order-r1"}));
  }
  {
    Client c;
    c.send_pc->set_stats({{entry("order-s1", 1, s)}});
    // A failing send get_stats drops just that transport's entries, and the receive entries still
    // arrive.
    c.send_pc->script().failures["get_stats"] = media::RtcAdapterError{media::RtcAdapterError::Rtc, "stats gone"};
    c.recv_pc->set_stats({{entry("order-r1", 3, s)}});
    EXPECT_EQ(names(c.stats()), (std::vector<std::string>{"order-r1"}));
    c.recv_pc->script().failures["get_stats"] = media::RtcAdapterError{media::RtcAdapterError::Other, "gone too"};
    // With both transports failing the call still returns a value, only an empty one, since
    // stats() expects has_value.
    EXPECT_TRUE(c.stats().empty());
  }
}

// Calls from several threads at once, while the meeting writes the track's
// settings and the receive transport comes and goes: each call completes
// with the send stream and, when the transport was there, the received one,
// and every figure is a real difference. Run under ThreadSanitizer in CI.
TEST(TransportStats, ConcurrentCallsWhileSettingsAndTransportsChange) {
  // Four threads of sixteen calls make 64 calls, so each peer connection gets 64 scripted lists.
  constexpr int kThreads = 4;
  constexpr int kCallsEach = 16;
  const std::string track = "concurrent-cam";
  own_settings(track, 640, 480);
  Client c;
  std::vector<std::vector<RtcStreamStats>> sent, received;
  for (int i = 0; i < kThreads * kCallsEach; ++i) {
    const auto k = static_cast<std::uint64_t>(i);
    // Steps are 300 ms apart and the counters only grow. The largest cumulative packet count is
    // 630, so any real difference stays under 640.
    sent.push_back({entry(track, 1, {300.0 * i, k * 1000, k * 10, k, 0})});
    received.push_back({entry("concurrent-remote", 2, {300.0 * i, k * 2000, k * 20, 0, 0})});
  }
  c.send_pc->set_stats(sent);
  c.recv_pc->set_stats(received);
  // A single receive transport over recv_pc, swapped in and out of the slot by the loop below.
  const auto recv = WebRtcTransport::create("recv-1", TransportDirection::Recv, c.recv_pc);

  std::atomic<int> running{kThreads};
  std::atomic<int> bad{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < kCallsEach; ++i) {
        auto got = runtime()->block_on(c.room->transport_stats());
        // A call counts as bad if it failed, came back empty or with more than two entries, or
        // lacks the send stream (ssrc 1) in first place.
        if (!got || got->empty() || got->size() > 2 || (*got)[0].ssrc != 1) ++bad;
        // A total_packets above 640 could only be a wrapped difference from a counter read as
        // going backwards.
        if (got && !got->empty() && (*got)[0].total_packets > 10 * kThreads * kCallsEach) ++bad;
      }
      --running;
    });
  }
  bool present = true;
  // Until every caller is done, the main thread keeps alternating the track's rid, its share flag
  // and the receive slot.
  while (running.load() > 0) {
    track_settings::set_encodings(track, present ? "h" : "f", {{"h", 0, 300}});
    track_settings::set_share(track, present);
    // The slot is swapped through lock() in a coroutine, so it waits its turn with the callers.
    // present true clears the slot, so the first pass removes the transport that Client installed.
    auto slot = runtime()->block_on([](RoomClient& room, std::shared_ptr<WebRtcTransport> next) -> rt::Task<void> {
      auto held = co_await room.recv_transport.lock();
      *held = std::move(next);
    }(*c.room, present ? nullptr : recv));
    EXPECT_TRUE(slot);
    present = !present;
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(bad.load(), 0);
  // try_lock succeeds only if no call left the history locked; the history is keyed by ssrc and
  // holds the send stream's baseline.
  auto history = c.room->stats_history.try_lock();
  ASSERT_TRUE(history);  // no call left it held
  EXPECT_TRUE((*history)->contains(1));
}

// What the entry gets from the two settings lookups: the track's own, then
// the one kept for its layer ("<track>:<rid>", or the track's own without a
// rid).
TEST(TransportStats, CompletionFromTrackSettingsByTable) {
  // Own settings with 900 frames, a 1280x720 size and a layer table. Its entry for rid "h" gives
  // 300 frames and 640x360, and the table is written under layers_mutex.
  auto layered = [](const std::string& track) {
    auto own = own_settings(track, 1280, 720);
    own->reserved64 = 900;
    std::unique_lock lock(own->layers_mutex);
    own->layers["h"] = LayerSetting{300, 640, 360};
    return own;
  };
  // A separate registry entry under "<track>:<rid>" with its own frames, a 320x180 size and the
  // label "VP8". The label replaces the adapter's codec "video/VP8" in the rows that find this
  // entry.
  auto layer_entry = [](const std::string& key, std::uint64_t frames) {
    auto s = track_settings::entry(key);
    s->reserved64 = frames;
    s->reserved32_a = 320;
    s->reserved32_b = 180;
    {
      std::unique_lock lock(s->label_mutex);
      s->label = "VP8";
    }
    return s;
  };

  struct Row {
    const char* name;
    std::function<void(const std::string& track)> arrange;
    // The rid the adapter reports, copied onto the scripted entry.
    std::optional<std::string> rid;  // the adapter's
    // Expected after completion.
    std::uint64_t frames;
    std::optional<std::string> codec;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
    std::optional<std::string> rid_after;
    // Expected preferred_layers in order, each with its kbit/s ceiling.
    std::vector<std::pair<std::string, std::uint32_t>> layers;  // rid, max kbit/s; empty: none
    bool share;
  };
  const Row rows[] = {
      {"no settings: the adapter's entry unchanged", [](const std::string&) {}, std::nullopt, 0, "video/VP8",
       std::nullopt, std::nullopt, {}, false},
      {"own settings without a rid: size, rid and layers from them",
       [](const std::string& track) {
         // Own settings without a rid take the size, the encodings' active rid "f", both encodings
         // and the share flag.
         own_settings(track, 1280, 720)->reserved64 = 42;
         track_settings::set_encodings(track, "f", {{"f", 0, 900}, {"h", 0, 300}});
         track_settings::set_share(track, true);
       },
       std::nullopt, 42, "video/VP8", std::pair{1280u, 720u}, "f", {{"f", 900}, {"h", 300}}, true},
      {"a rid in the layer table with a layer entry: the layer's size, the layer entry's frames and codec",
       [&](const std::string& track) {
         layered(track);
         layer_entry(track + ":h", 310);
       },
       "h", 310, "VP8", std::pair{640u, 360u}, "h", {}, false},
      {"a rid the table lacks, with a layer entry: that entry's own size",
       [&](const std::string& track) {
         layered(track);
         layer_entry(track + ":q", 77);
       },
       "q", 77, "VP8", std::pair{320u, 180u}, "q", {}, false},
      {"a rid in the table without a layer entry: only the layer's frames",
       [&](const std::string& track) { layered(track); }, "h", 300, "video/VP8", std::nullopt, "h", {}, false},
      {"a rid neither lookup knows: the track's own frames, nothing else",
       [&](const std::string& track) { layered(track); }, "z", 900, "video/VP8", std::nullopt, "z", {}, false},
      {"a zero side gives no size",
       [](const std::string& track) { own_settings(track, 1280, 0)->reserved64 = 5; }, std::nullopt, 5, "video/VP8",
       std::nullopt, std::nullopt, {}, false},
  };
  // A fresh track name per row, since settings written for one row would otherwise reach the next.
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string track = "complete-" + std::to_string(++n);
    row.arrange(track);
    Client c;
    // Time 0 on a first call, so interval figures are zero and no framerate is measured; only the
    // completion from settings is checked.
    RtcStreamStats e = entry(track, 7, {0, 0, 0, 0, 0});
    e.rid = row.rid;
    c.send_pc->set_stats({{e}});
    const auto got = c.stats();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].aux_value, row.frames);
    EXPECT_EQ(got[0].codec, row.codec);
    if (row.size) {
      ASSERT_TRUE(got[0].size);
      EXPECT_EQ(got[0].size->width, row.size->first);
      EXPECT_EQ(got[0].size->height, row.size->second);
      EXPECT_FALSE(got[0].size->framerate);
    } else {
      EXPECT_FALSE(got[0].size);
    }
    EXPECT_EQ(got[0].rid, row.rid_after);
    if (row.layers.empty()) {
      EXPECT_FALSE(got[0].preferred_layers);
    } else {
      ASSERT_TRUE(got[0].preferred_layers);
      ASSERT_EQ(got[0].preferred_layers->size(), row.layers.size());
      for (std::size_t i = 0; i < row.layers.size(); ++i) {
        const auto& l = (*got[0].preferred_layers)[i];
        EXPECT_EQ(l.rid, row.layers[i].first);
        EXPECT_EQ(l.max_bitrate_kbps, row.layers[i].second);
        // Preferred layers carry only rid and kbit/s; their width and height stay 0.
        EXPECT_EQ(l.width, 0u);
        EXPECT_EQ(l.height, 0u);
      }
    }
    EXPECT_EQ(got[0].is_share, row.share);
  }
}

}  // namespace
}  // namespace teleop::sdk::transport_stats_test
