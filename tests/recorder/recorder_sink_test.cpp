// The recorder's transport sink: whom it follows, what it queues, what full
// queues lose, and the same under real transport threads.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "recorder/recorder_sink.hpp"
#include "util/thread.hpp"

using teleop::protocol::Lane;
using teleop::recorder::RecorderInbox;
using teleop::recorder::RecorderSink;
using teleop::transport::RemoteFrame;
using teleop::transport::RemoteTrack;
using teleop::recorder::kRecorderQueueBytes;

using namespace teleop;

namespace {

// Builds a frame whose first byte is the kind the sink sorts on; in these tests kind 4 makes its
// sender the followed robot, 2 is state, and 1 is the leader's command.
std::string frame(std::uint8_t kind, std::string rest = "{}") { return std::string(1, static_cast<char>(kind)) + rest; }

// Lists each queued frame as "sender:first byte", using -1 for an empty frame, so both the order
// and the origin of what the sink kept can be compared as strings.
std::vector<std::string> senders(const RecorderInbox& in) {
  std::vector<std::string> out;
  for (const auto& f : in.frames) out.push_back(f.from + ":" + std::to_string(static_cast<int>(f.bytes.empty() ? -1 : f.bytes[0])));
  return out;
}

// Every test track comes from the sender "robot"; the label and the producer id are optional, so a
// track can be labelled directly or later through relabel.
RemoteTrack track(std::string id, std::optional<std::string> label, std::optional<std::string> pid = std::nullopt) {
  return RemoteTrack{std::move(id), "robot", std::move(label), std::move(pid)};
}

// The pixels sit behind a shared pointer, so a test can check that the sink passes on the same
// buffer rather than a copy.
RemoteFrame video_of(std::string track_id) {
  RemoteFrame f;
  f.track_id = std::move(track_id);
  f.pixels = image::FramePixels::jpeg(std::make_shared<const std::vector<std::uint8_t>>(16, 0xAB));
  return f;
}

// Only a non-empty frame of kind 4 adopts a robot, and only the first such sender is adopted;
// frames from anyone else are refused afterwards.
TEST(RecorderSink, FollowsTheFirstDescriptorSenderOnly) {
  RecorderSink sink(false);
  sink.on_frame("robot", frame(2), Lane::Unreliable);  // state before any descriptor
  sink.on_frame("robot", "", Lane::Reliable);          // zero-length never adopts
  EXPECT_EQ(*sink.robot_peer(), std::nullopt);
  sink.on_frame("robot", frame(4), Lane::Reliable);
  sink.on_frame("robot", frame(2), Lane::Unreliable);
  sink.on_frame("robot", "", Lane::Unreliable);       // from the robot: queued, the pump skips it
  sink.on_frame("other", frame(4), Lane::Reliable);   // a second robot is not followed
  sink.on_frame("other", frame(2), Lane::Unreliable);
  EXPECT_EQ(*sink.robot_peer(), std::optional<std::string>("robot"));

  auto in = sink.drain();
  ASSERT_TRUE(in);
  // Holds the adopting frame itself, then the state and the empty frame from the robot; nothing
  // from "other" appears.
  EXPECT_EQ(senders(*in), (std::vector<std::string>{"robot:4", "robot:2", "robot:-1"}));
  EXPECT_EQ(in->dropped_total(), 0u);  // refusals are not losses
}

// A foreign sender's kind-1 frame is queued only when the sink records in shadow mode; its kinds 2
// and 4 are refused either way.
TEST(RecorderSink, ForeignCommandsOnlyWithShadowRecording) {
  struct Case {
    bool shadow;
    std::uint8_t kind;
    bool queued;
  };
  for (Case c : {Case{false, 1, false}, Case{true, 1, true}, Case{true, 2, false}, Case{true, 4, false}}) {
    RecorderSink sink(c.shadow);
    sink.on_frame("robot", frame(4), Lane::Reliable);
    sink.on_frame("leader", frame(c.kind), Lane::Unreliable);
    // The leader's empty frame is never queued, so the count is 1 (the robot's descriptor) or 2
    // (plus the kind-1 frame).
    sink.on_frame("leader", "", Lane::Unreliable);
    auto in = sink.drain();
    ASSERT_TRUE(in);
    EXPECT_EQ(in->frames.size(), c.queued ? 2u : 1u) << "shadow " << c.shadow << " kind " << int(c.kind);
  }
}

// Before a robot is adopted any sender's record is kept; afterwards only the robot's and unnamed
// ones, so n = 4 from the leader is refused.
TEST(RecorderSink, RecordsFromOtherPeersAreDroppedOnceTheRobotIsKnown) {
  RecorderSink sink(false);
  sink.on_record("leader", {{"n", 1}});  // before a robot: anyone
  sink.on_frame("robot", frame(4), Lane::Reliable);
  sink.on_record("robot", {{"n", 2}});
  sink.on_record("", {{"n", 3}});        // no sender named: accepted
  sink.on_record("leader", {{"n", 4}});
  auto in = sink.drain();
  ASSERT_TRUE(in);
  std::vector<int> ns;
  for (const auto& r : in->records) ns.push_back(r["n"].get<int>());
  EXPECT_EQ(ns, (std::vector<int>{1, 2, 3}));
}

// Caps by item count: 4096 frames or records, 32 video frames, 64 tracks or links; dropped =
// pushes - cap, e.g. 5000 - 4096 = 904.
TEST(RecorderSink, FullQueuesKeepTheNewestAndCountTheRest) {
  struct Case {
    const char* queue;
    int pushes;
    std::size_t kept;
    std::uint64_t dropped;
  };
  const Case cases[] = {{"frames", 5000, 4096, 904}, {"records", 5000, 4096, 904}, {"video", 40, 32, 8},
                        {"tracks", 70, 64, 6},       {"links", 70, 64, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queue);
    RecorderSink sink(false);
    sink.on_frame("robot", frame(4), Lane::Reliable);
    sink.on_track(track("t0", "wrist"));
    // Draining here empties the queues of the adopting frame and the track, so the pushes below
    // start from zero.
    ASSERT_TRUE(sink.drain());
    const std::string q = c.queue;
    for (int i = 0; i < c.pushes; ++i) {
      if (q == "frames") sink.on_frame("robot", frame(2, std::to_string(i)), Lane::Unreliable);
      if (q == "records") sink.on_record("robot", {{"i", i}});
      if (q == "video") sink.on_video(video_of("t0"));
      if (q == "tracks") sink.on_track(track("t0", "wrist"));
      if (q == "links") sink.on_link(1, "joined");
    }
    auto levels = sink.levels();
    ASSERT_TRUE(levels);
    // levels reports the drop count while the items are still queued.
    EXPECT_EQ(levels->dropped, c.dropped);  // live, before any drain
    auto in = sink.drain();
    ASSERT_TRUE(in);
    const std::size_t sizes = in->frames.size() + in->records.size() + in->video.size() + in->tracks.size() + in->links.size();
    EXPECT_EQ(sizes, c.kept);
    EXPECT_EQ(in->dropped_total(), c.dropped);
    if (q == "frames") {
      // The oldest kept frame is push 5000 - 4096 = 904, so the overflow discards the oldest
      // items.
      EXPECT_EQ(in->frames.front().bytes, frame(2, std::to_string(c.pushes - 4096)));
      EXPECT_EQ(in->frames_dropped, c.dropped);
    }
    auto again = sink.drain();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->dropped_total(), 0u);  // counters reset by the drain
  }
}

// Video is kept only for a known track that has a label; the frames refused for lacking one are
// not counted as drops.
TEST(RecorderSink, VideoNeedsALabelledTrackAndKeepsPixelsShared) {
  RecorderSink sink(false);
  sink.on_video(video_of("t1"));  // unknown track
  sink.on_track(track("t1", std::nullopt, "p1"));
  sink.on_video(video_of("t1"));  // known, no label yet
  ASSERT_TRUE(sink.relabel({{"p1", "wrist"}}));
  RemoteFrame f = video_of("t1");
  const image::SharedBytes pixels = f.pixels.bytes;
  sink.on_video(std::move(f));
  auto in = sink.drain();
  ASSERT_TRUE(in);
  ASSERT_EQ(in->video.size(), 1u);
  EXPECT_EQ(in->video[0].label, "wrist");
  // Equal shared pointers, so the pixels were handed on without a copy.
  EXPECT_EQ(in->video[0].frame.pixels.bytes, pixels);  // the same buffer
  EXPECT_EQ(in->dropped_total(), 0u);

  // Once its track is removed, that track's video is refused again.
  sink.on_track_removed("t1");
  sink.on_video(video_of("t1"));
  EXPECT_EQ(sink.drain()->video.size(), 0u);
}

// A mapping made before the track arrives labels it through its producer id; a later announcement
// of the same id leaves the entry alone but is still queued.
TEST(RecorderSink, ATrackIsEnteredOnceButEveryAnnouncementIsQueued) {
  RecorderSink sink(false);
  ASSERT_TRUE(sink.relabel({{"p2", "top"}}));
  sink.on_track(track("t2", std::nullopt, "p2"));  // labelled through its producer
  sink.on_track(track("t2", "other", "p9"));
  sink.on_track(track("t1", "wrist"));
  auto tracks = sink.tracks();
  ASSERT_TRUE(tracks);
  ASSERT_EQ(tracks->size(), 2u);
  EXPECT_EQ(tracks->at("t2").label, std::optional<std::string>("top"));
  EXPECT_EQ(tracks->at("t2").track.producer_id, std::optional<std::string>("p2"));
  // Sorted by track id, so t1 ("wrist") comes before t2 ("top").
  EXPECT_EQ(*sink.track_labels(), (std::vector<std::string>{"wrist", "top"}));  // track-id order
  EXPECT_TRUE(sink.wants_track(track("t3", std::nullopt)));
  EXPECT_EQ(sink.drain()->tracks.size(), 3u);
}

// Three transport threads fill every queue while the host drains: nothing is
// lost unaccounted.
TEST(RecorderSink, TransportThreadsAndADrainingHostAccountForEveryItem) {
  // Shadow mode is on, so the leader's kind-1 frames are queued; sent_frames starts at 1 for the
  // adopting frame, which is still queued when the threads start.
  RecorderSink sink(true);
  sink.on_frame("robot", frame(4), Lane::Reliable);
  sink.on_track(track("t0", "wrist"));
  constexpr int kPerThread = 6000;
  std::atomic<int> running{3};
  std::atomic<std::uint64_t> sent_frames{1}, sent_records{0}, sent_video{0};

  auto robot = [&] {
    for (int i = 0; i < kPerThread; ++i) {
      sink.on_frame("robot", frame(2), Lane::Unreliable);
      ++sent_frames;
      if (i % 3 == 0) {
        sink.on_record("robot", {{"i", i}});
        ++sent_records;
      }
    }
    --running;
  };
  auto leader = [&] {
    for (int i = 0; i < kPerThread; ++i) {
      sink.on_frame("leader", frame(1), Lane::Unreliable);
      ++sent_frames;
      sink.on_frame("leader", frame(2), Lane::Unreliable);  // refused, not counted
    }
    --running;
  };
  auto camera = [&] {
    for (int i = 0; i < kPerThread; ++i) {
      sink.on_video(video_of("t0"));
      ++sent_video;
      // Links are sent at i = 0, 100, ..., 5900: 60 in all, which is kPerThread / 100.
      if (i % 100 == 0) sink.on_link(1, "joined");
    }
    --running;
  };
  std::uint64_t frames = 0, records = 0, video = 0, links = 0, dropped_frames = 0, dropped_records = 0,
                dropped_video = 0, dropped_links = 0;
  // Adds up what one drain holds and what it reports as dropped, so that across all drains every
  // item sent is either kept or counted as dropped.
  auto take = [&] {
    auto in = sink.drain();
    ASSERT_TRUE(in);
    frames += in->frames.size();
    records += in->records.size();
    video += in->video.size();
    links += in->links.size();
    dropped_frames += in->frames_dropped;
    dropped_records += in->records_dropped;
    dropped_video += in->video_dropped;
    dropped_links += in->links_dropped;
  };
  {
    auto a = util::NamedThread::spawn("rec-robot", robot);
    auto b = util::NamedThread::spawn("rec-leader", leader);
    auto c = util::NamedThread::spawn("rec-camera", camera);
    ASSERT_TRUE(a.joinable() && b.joinable() && c.joinable());
    // The host keeps draining while any thread still sends, so the queues fill and empty many
    // times during the run.
    while (running.load() > 0) {
      take();
      std::this_thread::yield();
    }
  }
  // A last drain after the block picks up whatever arrived after the loop's final take.
  take();
  EXPECT_EQ(frames + dropped_frames, sent_frames.load());
  EXPECT_EQ(records + dropped_records, sent_records.load());
  EXPECT_EQ(video + dropped_video, sent_video.load());
  EXPECT_EQ(links + dropped_links, static_cast<std::uint64_t>(kPerThread / 100));
}

}  // namespace

namespace {

// An announce mapping a producer while that producer's track is being
// entered: whichever comes second labels the track, so none stays without.
TEST(RecorderSink, ATrackAnnouncedWhileItsProducerIsMappedEndsLabelled) {
  // Each track i is entered by one thread while another maps its producer p_i to cam_i; whichever
  // of the two runs second must label the track.
  constexpr int kTracks = 3000;
  RecorderSink sink(false);
  // Both sides reach track i together.
  std::atomic<int> at{-1};
  // Publishes i before entering the track, then waits until the announcing thread resets the
  // marker, so the two calls for each track overlap.
  std::thread tracks([&] {
    for (int i = 0; i < kTracks; ++i) {
      auto t = track("t" + std::to_string(i), std::nullopt, "p" + std::to_string(i));
      at.store(i);
      sink.on_track(std::move(t));
      while (at.load() == i) std::this_thread::yield();
    }
  });
  std::thread announces([&] {
    for (int i = 0; i < kTracks; ++i) {
      while (at.load() != i) std::this_thread::yield();
      ASSERT_TRUE(sink.relabel({{"p" + std::to_string(i), "cam" + std::to_string(i)}}));
      at.store(-1);
    }
  });
  tracks.join();
  announces.join();
  auto entries = sink.tracks();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), static_cast<std::size_t>(kTracks));
  for (const auto& [id, entry] : *entries) {
    ASSERT_TRUE(entry.label) << id;
    // The label must match the track's own index, e.g. t42 gets cam42.
    EXPECT_EQ(*entry.label, "cam" + id.substr(1));
  }
}

}  // namespace

namespace {

// A peer that floods full-size data-channel messages and big records between
// two pumps: the inbox keeps each queue within its byte bound.
TEST(RecorderSink, FramesAndRecordsKeepTheirByteBound) {
  // Each frame is 1 + 15359 = 15360 bytes, and each record carries 60000 bytes of padding, so the
  // byte bound is reached before the count cap.
  RecorderSink sink(false);
  sink.on_frame("robot", frame(4), Lane::Reliable);  // adopts the robot
  const std::string big = frame(2, std::string(15359, 's'));
  for (int i = 0; i < 1000; ++i) sink.on_frame("robot", big, Lane::Unreliable);
  for (int i = 0; i < 200; ++i) sink.on_record("robot", nlohmann::json{{"n", i}, {"pad", std::string(60'000, 'p')}});
  auto in = sink.drain();
  ASSERT_TRUE(in);
  std::size_t frame_bytes = 0;
  for (const auto& f : in->frames) frame_bytes += f.bytes.size();
  EXPECT_LE(frame_bytes, kRecorderQueueBytes);
  EXPECT_LE(in->records_bytes, kRecorderQueueBytes);
  // 1001 includes the adopting frame.
  EXPECT_EQ(in->frames.size() + in->frames_dropped, 1001u);
  EXPECT_EQ(in->records.size() + in->records_dropped, 200u);
  // The newest record survives, since the overflow drops from the oldest end.
  EXPECT_EQ(in->records.back()["n"], 199);
  // The next drain starts from an empty count.
  sink.on_frame("robot", big, Lane::Unreliable);
  auto next = sink.drain();
  ASSERT_TRUE(next);
  // After a drain the byte total restarts, so it equals the size of the single frame sent since
  // then, as inbox_bytes measures it.
  EXPECT_EQ(next->frames_bytes, inbox_bytes(next->frames.front()));
}

}  // namespace
