// Video through a real SFU: a mini client publishes a codec track, another
// consumes it and decodes every frame with the capture stamp it was
// written with.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "media/codec_track.hpp"
#include "media/remote_video.hpp"
#include "media/webrtc/webrtc.hpp"
#include "mini_room.hpp"
#include "mini_room_suite.hpp"
#include "rt/runtime.hpp"
#include "sim/moving_i420.hpp"

namespace teleop::testsupport {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kW = 320, kH = 240, kFps = 30, kFrames = 60;
constexpr std::uint64_t kStampBase = 0x2000000000ull;

// The frame number a frame was stamped with.
std::uint64_t number_of(const media::RemoteVideoFrame& f) { return f.capture_ntp.value_or(0) - kStampBase; }

// Reads the consumer's packets until `done` holds for the frames so far or
// nothing came for a while.
rt::Task<std::vector<media::RemoteVideoFrame>> receive_until(
    MiniVideoConsumer c, std::function<bool(const std::vector<media::RemoteVideoFrame>&)> done) {
  std::vector<media::RemoteVideoFrame> out;
  while (!done(out)) {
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

// Reads the consumer's packets until `count` frames came out or nothing came
// for a while.
rt::Task<std::vector<media::RemoteVideoFrame>> receive(MiniVideoConsumer c, std::size_t count) {
  return receive_until(std::move(c), [count](const auto& frames) { return frames.size() >= count; });
}

// Drains the consumer's track: true when it ends within `limit`, false when
// a packet is still awaited then.
rt::Task<bool> ends_within(std::shared_ptr<media::RemoteRtpTrack> track, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return false;
    auto p = co_await rt::timeout(track->read_rtp(), left);
    if (!p) co_return false;
    if (!*p) co_return true;
  }
}

// Encodes and writes a moving pattern at the frame rate, stamped with
// kStampBase plus the frame's number, until stopped; keeps each picture.
class Sender {
 public:
  explicit Sender(std::shared_ptr<media::CodecTrack> track)
      : track_(std::move(track)), thread_([this] {
          for (std::uint32_t f = 0; !stop_ && f < 10 * kFrames; ++f) {
            started_ = f + 1;
            auto picture = sim::moving_i420(kW, kH, f);
            auto bytes = track_->encode(picture, f, false);
            encoded_ = f + 1;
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
  // Frames whose encoding has begun: the next one is numbered this.
  std::uint32_t started() const { return started_; }
  // Frames whose encoding has ended. A frame counted in started() but not
  // here may still be about to take a pending keyframe request, so this is
  // the earliest frame that can answer a request made now.
  std::uint32_t encoded() const { return encoded_; }

 private:
  std::shared_ptr<media::CodecTrack> track_;
  std::mutex m_;
  std::vector<std::vector<std::uint8_t>> sources_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint32_t> started_{0};
  std::atomic<std::uint32_t> encoded_{0};
  std::thread thread_;
};

class VideoPath : public MiniRoomSuite {
 protected:
  // A new codec track that "a" publishes and "b" consumes, set up and resumed.
  struct Published {
    MiniClient* a = nullptr;
    MiniClient* b = nullptr;
    std::shared_ptr<media::CodecTrack> track;
    std::string producer;
    MiniVideoConsumer consumer;
  };
  void a_publishes_b_consumes(Published& p) {
    p.a = &join("a");
    p.b = &join("b");
    p.track = media::CodecTrack::create(kW, kH, kFps).value();
    auto produced = p.a->publish(p.track);
    ASSERT_TRUE(produced.has_value()) << produced.error();
    p.producer = *produced;
    ASSERT_TRUE(p.b->wait_video_consumers(1, 20s)) << ::testing::PrintToString(p.b->errors());
    p.consumer = p.b->video_consumers().front();
  }

  // Exactly `n` frames of the consumer, into `out`.
  bool receives(const MiniVideoConsumer& c, std::size_t n, std::vector<media::RemoteVideoFrame>& out) {
    auto r = runtime_->block_on(receive(c, n));
    if (r) out = std::move(*r);
    EXPECT_EQ(out.size(), n) << "lost " << c.video->packets_lost();
    return out.size() == n;
  }

  static bool told_closed(const MiniClient& c, const std::string& consumer_id) {
    return c.wait_notification(
                "consumerClosed", [&](const nlohmann::json& d) { return d.value("consumerId", "") == consumer_id; }, 5s)
        .has_value();
  }
};

TEST_F(VideoPath, PublishedFramesAreDecodedByTheConsumerEachWithItsStamp) {
  Published p;
  ASSERT_NO_FATAL_FAILURE(a_publishes_b_consumes(p));
  auto& [a, b, track, producer, consumer] = p;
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
  EXPECT_TRUE(b->errors().empty()) << ::testing::PrintToString(b->errors());

  // Closing the producer closes its consumer.
  a->close_producer(producer);
  EXPECT_TRUE(told_closed(*b, consumer.id));
}

// The receiver asks for a keyframe through the SFU, which sends the producer
// a PLI: the sender's next encode after it makes one, and only one. Frames
// are watched up to the encoder's own next keyframe, so that one cannot stand
// in for the answer; how many frames the answer took depends on how loaded
// the machine is, and is recorded, not asserted. The answer is looked for
// from the frame that was being encoded when the request went out: on a
// loaded machine the request can reach the sender before that frame's
// encoder call, which then takes it.
TEST_F(VideoPath, AKeyframeRequestBringsOneKeyframeBeforeTheEncodersOwn) {
  constexpr std::uint32_t kEncoderInterval = 5 * kFps;  // the encoder's own keyframes
  Published p;
  ASSERT_NO_FATAL_FAILURE(a_publishes_b_consumes(p));
  auto& [a, b, track, producer, consumer] = p;
  Sender sender(track);
  std::vector<media::RemoteVideoFrame> before;
  ASSERT_TRUE(receives(consumer, 20, before));
  ASSERT_TRUE(before.front().keyframe);

  const std::uint32_t asked = sender.encoded();
  auto reply = b->request("requestConsumerKeyFrame", {{"consumerId", consumer.id}});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  const std::uint32_t answered = sender.started();
  // Room after the answer to see that the request is not kept.
  ASSERT_LT(answered + kFps, kEncoderInterval);

  const std::uint64_t last = kEncoderInterval - 1;
  auto after = runtime_->block_on(receive_until(consumer, [&](const auto& frames) {
    return !frames.empty() && number_of(frames.back()) >= last;
  }));
  sender.stop();
  ASSERT_TRUE(after.has_value());
  ASSERT_FALSE(after->empty());
  ASSERT_GE(number_of(after->back()), last) << "lost " << consumer.video->packets_lost();
  std::vector<std::uint64_t> keyframes;
  for (const auto& f : *after)
    if (f.keyframe && number_of(f) >= asked && number_of(f) < kEncoderInterval) keyframes.push_back(number_of(f));
  // One keyframe: the request is taken and cleared, not kept.
  ASSERT_EQ(keyframes.size(), 1u) << ::testing::PrintToString(keyframes) << " asked at " << asked
                                  << ", answered at " << answered;
  RecordProperty("frames_from_request_to_keyframe", static_cast<int>(keyframes[0] - asked));
  EXPECT_TRUE(b->errors().empty()) << ::testing::PrintToString(b->errors());
}

// A client that joins after the producer exists is told of it and decodes
// its frames, each with its stamp, from a keyframe on.
TEST_F(VideoPath, AClientJoiningLaterConsumesTheExistingProducer) {
  auto& a = join("a");
  auto track = media::CodecTrack::create(kW, kH, kFps).value();
  auto produced = a.publish(track);
  ASSERT_TRUE(produced.has_value()) << produced.error();
  Sender sender(track);
  auto& c = join("c");
  ASSERT_TRUE(c.wait_video_consumers(1, 20s)) << ::testing::PrintToString(c.errors());
  const auto consumers = c.video_consumers();
  ASSERT_EQ(consumers.size(), 1u);
  const auto& consumer = consumers.front();
  EXPECT_EQ(consumer.producer_id, *produced);
  EXPECT_TRUE(consumer.stamped);
  auto frames = runtime_->block_on(receive(consumer, 15));
  sender.stop();
  ASSERT_TRUE(frames.has_value());
  ASSERT_EQ(frames->size(), 15u) << "lost " << consumer.video->packets_lost();
  EXPECT_TRUE(frames->front().keyframe);
  for (std::size_t i = 0; i < frames->size(); ++i) {
    SCOPED_TRACE(i);
    const auto& f = (*frames)[i];
    ASSERT_TRUE(f.capture_ntp.has_value());
    EXPECT_LT(number_of(f), sender.sources().size());
    if (i > 0) {
      EXPECT_EQ(number_of(f), number_of((*frames)[i - 1]) + 1) << "in order, none skipped";
    }
    EXPECT_EQ(f.width, kW);
  }
  EXPECT_TRUE(c.errors().empty()) << ::testing::PrintToString(c.errors());
}

// Closing the producer while it sends closes its consumer, and the
// consumer's reader ends instead of waiting for packets that never come.
TEST_F(VideoPath, ClosingTheProducerEndsTheConsumersReader) {
  Published p;
  ASSERT_NO_FATAL_FAILURE(a_publishes_b_consumes(p));
  auto& [a, b, track, producer, consumer] = p;
  Sender sender(track);
  std::vector<media::RemoteVideoFrame> frames;
  ASSERT_TRUE(receives(consumer, 5, frames));

  a->close_producer(producer);
  ASSERT_TRUE(told_closed(*b, consumer.id));
  auto ended = runtime_->block_on(ends_within(consumer.track, 5000ms));
  sender.stop();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(*ended) << "the reader still waits for packets";
  EXPECT_TRUE(b->errors().empty()) << ::testing::PrintToString(b->errors());
}

class VideoPathWithoutCaptureTime : public VideoPath {
 protected:
  static void SetUpTestSuite() {
    start_media_suite({"--router", TELEOP_SOURCE_DIR "/tools/standin/router-without-abs-capture-time.json"});
  }
};

TEST_F(VideoPathWithoutCaptureTime, FramesDecodeWithoutStamps) {
  Published p;
  ASSERT_NO_FATAL_FAILURE(a_publishes_b_consumes(p));
  auto& [a, b, track, producer, consumer] = p;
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
