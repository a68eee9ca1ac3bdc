// Video through a real SFU: a mini client publishes a codec track, another
// consumes it and decodes every frame with the capture stamp it was
// written with.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "media/codec_track.hpp"
#include "media/remote_video.hpp"
#include "media/webrtc/webrtc.hpp"
#include "mini_room.hpp"
#include "rt/runtime.hpp"
#include "sim/moving_i420.hpp"
#include "standin_suite.hpp"

namespace teleop::testsupport {
namespace {

#ifdef TELEOP_GST_REGISTRY
const bool kRegistrySet = [] { return ::setenv("GST_REGISTRY", TELEOP_GST_REGISTRY, 0) == 0; }();
#endif

using namespace std::chrono_literals;

constexpr std::uint32_t kW = 320, kH = 240, kFps = 30, kFrames = 60;
constexpr std::uint64_t kStampBase = 0x2000000000ull;

// Reads the consumer's packets until `count` frames came out or nothing came
// for a while.
rt::Task<std::vector<media::RemoteVideoFrame>> receive(MiniVideoConsumer c, std::size_t count) {
  std::vector<media::RemoteVideoFrame> out;
  while (out.size() < count) {
    if (auto f = c.video->pop_frames()) {
      out.push_back(std::move(*f));
      continue;
    }
    auto p = co_await rt::timeout(c.track->read_rtp(), 3s);
    if (!p || !*p) break;
    c.video->push_rtp(**p);
  }
  co_return out;
}

// Encodes and writes a moving pattern at the frame rate, stamped with
// kStampBase plus the frame's number, until stopped; keeps each picture.
class Sender {
 public:
  explicit Sender(std::shared_ptr<media::CodecTrack> track)
      : track_(std::move(track)), thread_([this] {
          for (std::uint32_t f = 0; !stop_ && f < 10 * kFrames; ++f) {
            auto picture = sim::moving_i420(kW, kH, f);
            auto bytes = track_->encode(picture, f, false);
            ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
            {
              std::lock_guard<std::mutex> g(m_);
              sources_.push_back(std::move(picture));
            }
            if (!bytes->empty()) {
              auto w = track_->write_sample(*bytes, kStampBase + f);
              ASSERT_TRUE(w.has_value()) << w.error().message();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1000 / kFps));
          }
        }) {}
  ~Sender() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // After stop().
  const std::vector<std::vector<std::uint8_t>>& sources() const { return sources_; }

 private:
  std::shared_ptr<media::CodecTrack> track_;
  std::mutex m_;
  std::vector<std::vector<std::uint8_t>> sources_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class VideoPath : public StandinSuite {
 protected:
  static void SetUpTestSuite() { start_suite(StandinOptions{.extra_args = {"--media"}}); }
  static void TearDownTestSuite() { stop_suite(); }
  void SetUp() override {
    take_room();
    if (HasFatalFailure()) return;
    runtime_ = *rt::Runtime::start("mini-video", 3);
  }
  void TearDown() override {
    clients_.clear();
    if (runtime_) runtime_->shutdown();
  }
  MiniClient& join(const std::string& peer) {
    auto c = MiniClient::join(runtime_, api_, server_->ws_url(room_, peer), peer);
    if (!c) {
      ADD_FAILURE() << c.error() << "\n" << server_->stderr_tail();
      throw std::runtime_error("join failed");
    }
    clients_.push_back(std::move(*c));
    return *clients_.back();
  }

  // `a` publishes `track`; `b` has its consumer set up and resumed.
  static void publish_and_consume(MiniClient& a, MiniClient& b, const std::shared_ptr<media::CodecTrack>& track,
                                  MiniVideoConsumer& consumer, std::string& producer) {
    auto produced = a.publish(track);
    ASSERT_TRUE(produced.has_value()) << produced.error();
    producer = *produced;
    ASSERT_TRUE(b.wait_video_consumers(1, 20s)) << ::testing::PrintToString(b.errors());
    consumer = b.video_consumers().front();
  }

  std::shared_ptr<rt::Runtime> runtime_;
  std::shared_ptr<media::RtcApi> api_ = std::make_shared<media::WebRtcApi>();
  std::vector<std::unique_ptr<MiniClient>> clients_;
};

TEST_F(VideoPath, PublishedFramesAreDecodedByTheConsumerEachWithItsStamp) {
  auto& a = join("a");
  auto& b = join("b");
  auto track = media::CodecTrack::create(kW, kH, kFps).value();
  MiniVideoConsumer consumer;
  std::string producer;
  ASSERT_NO_FATAL_FAILURE(publish_and_consume(a, b, track, consumer, producer));
  EXPECT_EQ(consumer.producer_id, producer);
  EXPECT_TRUE(consumer.stamped);

  // The sender runs until the receiver has its frames; none is sent before
  // the consumer is resumed, and the first one is a keyframe.
  Sender sender(track);
  auto frames = runtime_->block_on(receive(consumer, kFrames));
  sender.stop();
  const auto& sources = sender.sources();
  ASSERT_TRUE(frames.has_value());
  ASSERT_EQ(frames->size(), kFrames) << "lost " << consumer.video->packets_lost();
  EXPECT_TRUE(frames->front().keyframe);
  EXPECT_EQ(consumer.video->undecodable_frames(), 0u);
  for (std::size_t i = 0; i < frames->size(); ++i) {
    SCOPED_TRACE(i);
    const auto& fr = (*frames)[i];
    ASSERT_TRUE(fr.capture_ntp.has_value());
    const auto f = *fr.capture_ntp - kStampBase;
    ASSERT_LT(f, sources.size());
    if (i > 0) {
      EXPECT_EQ(f, *(*frames)[i - 1].capture_ntp - kStampBase + 1) << "in order, none skipped";
    }
    EXPECT_EQ(fr.width, kW);
    EXPECT_EQ(fr.height, kH);
    // The stamp names the very picture that was decoded.
    EXPECT_GT(sim::psnr(std::span(fr.i420).first(std::size_t{kW} * kH), std::span(sources[f]).first(std::size_t{kW} * kH)), 30.0);
  }
  EXPECT_TRUE(b.errors().empty()) << ::testing::PrintToString(b.errors());

  // Closing the producer closes its consumer.
  ASSERT_TRUE(a.close_producer(producer).has_value());
  EXPECT_TRUE(b.wait_notification(
                   "consumerClosed", [&](const nlohmann::json& d) { return d.value("consumerId", "") == consumer.id; },
                   5s)
                  .has_value());
}

class VideoPathWithoutCaptureTime : public VideoPath {
 protected:
  static void SetUpTestSuite() {
    start_suite(StandinOptions{
        .extra_args = {"--media", "--router", TELEOP_SOURCE_DIR "/tools/standin/router-without-abs-capture-time.json"}});
  }
};

TEST_F(VideoPathWithoutCaptureTime, FramesDecodeWithoutStamps) {
  auto& a = join("a");
  auto& b = join("b");
  auto track = media::CodecTrack::create(kW, kH, kFps).value();
  MiniVideoConsumer consumer;
  std::string producer;
  ASSERT_NO_FATAL_FAILURE(publish_and_consume(a, b, track, consumer, producer));
  EXPECT_FALSE(consumer.stamped);
  Sender sender(track);
  auto frames = runtime_->block_on(receive(consumer, 10));
  sender.stop();
  ASSERT_TRUE(frames.has_value());
  ASSERT_EQ(frames->size(), 10u);
  for (const auto& f : *frames) {
    EXPECT_EQ(f.width, kW);
    EXPECT_FALSE(f.capture_ntp.has_value());
  }
}

}  // namespace
}  // namespace teleop::testsupport
