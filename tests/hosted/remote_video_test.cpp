// Remote cameras on the hosted transport: a follower publishes a moving
// pattern, a leader's sink is offered the track and receives the decoded
// frames with their capture stamps; declined tracks, tracks that came before
// the sink, a router without capture times, a decoder that cannot start,
// keyframe requests and the ends of the readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hosted/hosted_fixture.hpp"
#include "sim/moving_i420.hpp"
#include "support/log_capture.hpp"

namespace teleop::hosted::testing {
namespace {

constexpr std::uint32_t kW = 640, kH = 480, kFps = 30;
constexpr std::uint64_t kStampBase = 0x3000000000ull;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kFrames = 6;
#else
constexpr std::size_t kFrames = 20;
#endif

// Pushes a moving pattern into a camera sink at the frame rate, each frame
// stamped kStampBase plus its number, every one a keyframe until told the
// receiver has the track (a receiver can only start from one).
class Pusher {
 public:
  explicit Pusher(std::shared_ptr<transport::CameraSink> sink)
      : sink_(std::move(sink)), thread_([this] {
          for (std::uint32_t n = 0; !stop_.load(); ++n) {
            transport::PublishFrame f;
            f.pixels = image::FramePixels::i420(
                std::make_shared<const std::vector<std::uint8_t>>(sim::moving_i420(kW, kH, n)), kW, kH);
            f.capture_ntp = kStampBase + n;
            f.pts_us = 1000000ull * n / kFps + 1;
            f.frame_id = n;
            f.keyframe = !seen_.load();
            (void)sink_->push(f);  // a full queue only costs a frame
            pushed_.store(n + 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1000 / kFps));
          }
        }) {}
  ~Pusher() { stop(); }
  void seen() { seen_.store(true); }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  std::uint64_t pushed() const { return pushed_.load(); }

 private:
  std::shared_ptr<transport::CameraSink> sink_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> seen_{false};
  std::atomic<std::uint64_t> pushed_{0};
  std::thread thread_;
};

class HostedRemoteVideo : public HostedSuite {
 protected:
  // A follower that publishes "front" and pushes into it.
  struct Robot {
    std::shared_ptr<TarnwickTransport> transport;
    std::shared_ptr<transport::CameraSink> camera;
    std::unique_ptr<Pusher> pusher;
    std::string producer_id;
  };
  void robot_publishes(Robot& r, const std::string& name = "robot", const std::string& label = "front") {
    r.transport = connect("follower", name, "r1");
    ASSERT_TRUE(r.transport);
    auto cam = r.transport->publish_camera(label, kW, kH, kFps);
    ASSERT_TRUE(cam.has_value()) << cam.error().message();
    r.camera = *cam;
    auto g = lock_shared(*r.transport->shared);
    ASSERT_TRUE(g.has_value());
    r.producer_id = (*g)->camera_producers.at(label);
    g->unlock();
    r.pusher = std::make_unique<Pusher>(r.camera);
  }
  static std::size_t count(const std::vector<std::string>& v, const std::string& x) {
    return static_cast<std::size_t>(std::count(v.begin(), v.end(), x));
  }
};

TEST_F(HostedRemoteVideo, AMovingPatternReachesTheOtherPeerInOrderWithItsStamps) {
  auto [leader, sink] = connect_attached("leader", "op");
  ASSERT_TRUE(leader);
  Robot robot;
  ASSERT_NO_FATAL_FAILURE(robot_publishes(robot));

  ASSERT_TRUE(sink->wait([](const RecordingSink& s) { return !s.tracks().empty(); }, 20s));
  robot.pusher->seen();
  const auto track = sink->tracks().front();
  EXPECT_EQ(track.peer_id, robot.transport->local_id);
  EXPECT_EQ(track.label, std::optional<std::string>("front"));
  EXPECT_EQ(track.producer_id, std::optional<std::string>(robot.producer_id));
  EXPECT_TRUE(track.timestamped);
  EXPECT_EQ(sink->asked(), std::vector<transport::RemoteTrack>{track}) << "asked once, then announced";

  ASSERT_TRUE(sink->wait([](const RecordingSink& s) { return s.videos().size() >= kFrames; }, 20s))
      << sink->videos().size() << " frames";
  const auto videos = sink->videos();
  EXPECT_TRUE(videos.front().keyframe);
  for (std::size_t i = 0; i < videos.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& v = videos[i];
    EXPECT_EQ(v.track_id, track.track_id);
    ASSERT_EQ(v.pixels.kind, image::PixelKind::I420);
    EXPECT_EQ(v.pixels.width, kW);
    EXPECT_EQ(v.pixels.height, kH);
    ASSERT_TRUE(v.pixels.bytes);
    EXPECT_EQ(v.pixels.bytes->size(), std::size_t{kW} * kH * 3 / 2);
    ASSERT_TRUE(v.capture_ntp.has_value());
    EXPECT_GE(*v.capture_ntp, kStampBase);
    EXPECT_LT(*v.capture_ntp, kStampBase + robot.pusher->pushed());
    if (i > 0) {
      EXPECT_GT(*v.capture_ntp, *videos[i - 1].capture_ntp) << "in order";
      EXPECT_NE(v.rtp_timestamp, videos[i - 1].rtp_timestamp);
    }
  }
  // The decoded picture is the one its stamp names.
  const auto& last = videos.back();
  const auto source = sim::moving_i420(kW, kH, static_cast<std::uint32_t>(*last.capture_ntp - kStampBase));
  EXPECT_GT(sim::psnr(std::span(*last.pixels.bytes).first(std::size_t{kW} * kH),
                      std::span(source).first(std::size_t{kW} * kH)),
            25.0);

  // A keyframe request for an id no stream has sends nothing; for the
  // track, one request names its consumer.
  leader->request_keyframe("no-such-track");
  leader->request_keyframe(track.track_id);
  ASSERT_TRUE(testsupport::wait_until([&] { return !requests("requestConsumerKeyFrame").empty(); }, 5s));
  const auto asked = requests("requestConsumerKeyFrame");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["peer"], leader->local_id);
  EXPECT_TRUE(asked[0]["data"]["consumerId"].is_string());

  // Closing the producer disables the stream: one removal from the
  // listener, one more from the reader as it ends.
  auto closing = robot.transport->meeting->room_client->close_producer(robot.producer_id);
  ASSERT_TRUE(robot.transport->runtime->block_on(std::move(closing)).has_value());
  EXPECT_TRUE(sink->wait([&](const RecordingSink& s) { return count(s.removed(), track.track_id) == 2; }, 10s))
      << ::testing::PrintToString(sink->removed());
  robot.pusher->stop();
}

TEST_F(HostedRemoteVideo, ADeclinedTrackGetsNothing) {
  auto [declining, declined] = connect_attached("leader", "op1");
  auto [wanting, wanted] = connect_attached("leader", "op2");
  ASSERT_TRUE(declining && wanting);
  declined->set_want([](const transport::RemoteTrack&) { return false; });
  Robot robot;
  ASSERT_NO_FATAL_FAILURE(robot_publishes(robot));
  // The peer that wants the track is the witness: once it has frames, the
  // declining one has had every chance to get some.
  ASSERT_TRUE(wanted->wait([](const RecordingSink& s) { return !s.tracks().empty(); }, 20s));
  robot.pusher->seen();
  ASSERT_TRUE(wanted->wait([](const RecordingSink& s) { return s.videos().size() >= kFrames; }, 20s));
  EXPECT_EQ(declined->asked().size(), 1u);
  EXPECT_TRUE(declined->tracks().empty());
  EXPECT_TRUE(declined->videos().empty());
  declining->leave();
  EXPECT_TRUE(declined->removed().empty());
  robot.pusher->stop();
}

TEST_F(HostedRemoteVideo, ATrackPendingBeforeAttachIsAnnouncedBeforeJoined) {
  Robot robot;
  ASSERT_NO_FATAL_FAILURE(robot_publishes(robot));
  auto leader = connect("leader", "op");
  ASSERT_TRUE(leader);
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        auto g = lock_shared(*leader->shared);
        return g && (*g)->pending_streams.size() == 1;
      },
      20s));
  auto sink = std::make_shared<RecordingSink>();
  leader->attach(sink);
  const auto events = sink->events();
  ASSERT_EQ(sink->tracks().size(), 1u);
  const std::string id = sink->tracks().front().track_id;
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], "track:" + id);
  EXPECT_EQ(events[1], "link:joined");
  {
    auto g = lock_shared(*leader->shared);
    ASSERT_TRUE(g.has_value());
    EXPECT_TRUE((*g)->pending_streams.empty());
  }
  robot.pusher->seen();
  EXPECT_TRUE(sink->wait([](const RecordingSink& s) { return !s.videos().empty(); }, 20s));
  robot.pusher->stop();
}

TEST_F(HostedRemoteVideo, ADecoderThatCannotStartIsNeverAnnounced) {
  teleop::testing::LogLines logs("off,tarnwick_teleop::tarnwick_transport=debug", kLogTarget);
  auto [leader, sink] = connect_attached("leader", "op");
  ASSERT_TRUE(leader);
  fail_next_decoder();
  Robot robot;
  ASSERT_NO_FATAL_FAILURE(robot_publishes(robot));
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return logs.count("could not start the video decoder for \"front\"; that camera will not appear") == 1; },
      20s));
  ASSERT_EQ(sink->asked().size(), 1u);
  const auto id = sink->asked().front().track_id;
  // The track's own line follows the error on the decoding thread: waited
  // for, not taken as already written.
  EXPECT_TRUE(testsupport::wait_until([&] { return logs.count("VP8 decoder init failed for track " + id) == 1; }, 20s));
  EXPECT_EQ(logs.count("VP8 decoder init failed for track " + id), 1u);
  EXPECT_TRUE(sink->tracks().empty());
  EXPECT_TRUE(sink->videos().empty());
  robot.pusher->stop();
}

TEST_F(HostedRemoteVideo, LeaveEndsEveryReaderWithOneRemovalEach) {
  auto [leader, sink] = connect_attached("leader", "op");
  ASSERT_TRUE(leader);
  Robot a, b;
  ASSERT_NO_FATAL_FAILURE(robot_publishes(a, "robot-a"));
  ASSERT_NO_FATAL_FAILURE(robot_publishes(b, "robot-b"));
  ASSERT_TRUE(sink->wait([](const RecordingSink& s) { return s.tracks().size() == 2; }, 20s));
  a.pusher->seen();
  b.pusher->seen();
  ASSERT_TRUE(sink->wait([](const RecordingSink& s) { return !s.videos().empty(); }, 20s));
  leader->leave();
  for (const auto& t : sink->tracks()) {
    EXPECT_TRUE(sink->wait([&](const RecordingSink& s) { return count(s.removed(), t.track_id) == 1; }, 10s))
        << t.track_id << ": " << ::testing::PrintToString(sink->removed());
  }
  a.pusher->stop();
  b.pusher->stop();
}

class HostedRemoteVideoWithoutCaptureTime : public HostedRemoteVideo {
 protected:
  static void SetUpTestSuite() {
    start_media_suite({"--router", TELEOP_SOURCE_DIR "/tools/standin/router-without-abs-capture-time.json"});
  }
};

TEST_F(HostedRemoteVideoWithoutCaptureTime, OneWarningAndUnstampedFrames) {
  teleop::testing::LogLines logs("off,tarnwick_teleop::tarnwick_transport=warn", kLogTarget);
  auto [leader, sink] = connect_attached("leader", "op");
  ASSERT_TRUE(leader);
  Robot robot;
  ASSERT_NO_FATAL_FAILURE(robot_publishes(robot));
  ASSERT_TRUE(sink->wait([](const RecordingSink& s) { return !s.tracks().empty(); }, 20s));
  robot.pusher->seen();
  EXPECT_FALSE(sink->tracks().front().timestamped);
  ASSERT_TRUE(sink->wait([](const RecordingSink& s) { return s.videos().size() >= 3; }, 20s));
  for (const auto& v : sink->videos()) EXPECT_FALSE(v.capture_ntp.has_value());
  EXPECT_EQ(logs.count("video from \"front\" carries no capture timestamps, so its frames cannot be lined up with "
                       "the robot's joint readings"),
            1u);
  robot.pusher->stop();
}

}  // namespace
}  // namespace teleop::hosted::testing
