// The codec track on its own: construction, the encoder lock, the pending
// keyframe request and writing while unbound.
#include "media/codec_track.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <regex>
#include <set>
#include <thread>

#include "sim/moving_i420.hpp"

namespace teleop::media {
namespace {

using namespace std::chrono_literals;

TEST(CodecTrack, FrameDurationFollowsTheRateAndZeroIsRefused) {
  struct Case {
    std::uint32_t fps;
    std::chrono::milliseconds want;
  };
  // The duration is 1000 divided by fps in whole milliseconds, rounded down: 30 gives 33, 60 gives
  // 16, and 1001 gives 0.
  for (const auto& c : std::vector<Case>{{1, 1000ms}, {30, 33ms}, {60, 16ms}, {1001, 0ms}}) {
    SCOPED_TRACE(c.fps);
    auto t = CodecTrack::create(64, 48, c.fps);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ((*t)->frame_duration(), c.want);
  }
  auto zero = CodecTrack::create(64, 48, 0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().kind, CodecTrackError::Kind::EncoderInit);
  // The message joins the track's prefix with the codec's own prefix ahead of the reason.
  EXPECT_EQ(zero.error().message(), "Encoder init: codec init: frame rate must be at least 1");
}

TEST(CodecTrack, TwoTracksHaveFourDistinctVersionFourIds) {
  auto a = *CodecTrack::create(64, 48, 30);
  auto b = *CodecTrack::create(64, 48, 30);
  // Version-4 UUID form: the third group starts with 4 and the fourth with 8, 9, a or b.
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> ids;
  for (const auto& t : {a, b}) {
    const auto& s = *t->sample_track();
    EXPECT_EQ(s.mime_type, "video/VP8");
    EXPECT_EQ(s.clock_rate, 90000u);
    for (const auto& id : {s.id, s.stream_id}) {
      EXPECT_TRUE(std::regex_match(id, v4)) << id;
      ids.insert(id);
    }
    auto local = t->local_track();
    EXPECT_EQ(local->id(), s.id);
    EXPECT_EQ(local->kind(), MediaKind::Video);
  }
  // Two ids per track across two tracks, all four of them distinct.
  EXPECT_EQ(ids.size(), 4u);
}

TEST(CodecTrack, EncodeErrorsCarryBothPrefixesAndARateDropIsEmpty) {
  auto t = *CodecTrack::create(64, 48, 30);
  auto short_input = t->encode(std::vector<std::uint8_t>(10), 0, false);
  ASSERT_FALSE(short_input.has_value());
  // An I420 frame of 64 by 48 needs 64 * 48 * 3 / 2 = 4608 bytes, so 10 bytes are refused.
  EXPECT_EQ(short_input.error().message(), "Encode: encode: YUV too small: 10 < 4608");
  // Noise at a starved bitrate makes the rate control skip frames.
  auto big = *CodecTrack::create(640, 480, 30);
  ASSERT_TRUE(big->set_bitrate(10).has_value());
  std::size_t empty = 0;
  // The loop stops at the first empty result or after 30 frames, whichever comes first.
  for (std::uint32_t f = 0; f < 30 && empty == 0; ++f) {
    auto r = big->encode(sim::noise_i420(640, 480, f), f, false);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    if (r->empty()) ++empty;
  }
  EXPECT_GT(empty, 0u) << "no frame was skipped";
}

// An encoder that records what it is asked and can hold an encode.
class ScriptedEncoder final : public VideoEncoder {
 public:
  // Records the keyframe flag, marks itself inside, wakes any waiter, then blocks for as long as
  // hold is set. It returns one byte: 0 for a forced frame, 1 otherwise.
  std::expected<std::vector<std::uint8_t>, CodecError> encode(std::span<const std::uint8_t>, std::uint64_t,
                                                              bool force_keyframe) override {
    {
      std::unique_lock<std::mutex> lock(m);
      forced.push_back(force_keyframe);
      inside = true;
      // Wakes the test thread that waits for inside to become true.
      cv.notify_all();
      cv.wait(lock, [&] { return !hold; });
      inside = false;
      events.push_back("encode");
    }
    return std::vector<std::uint8_t>{force_keyframe ? std::uint8_t{0} : std::uint8_t{1}};
  }
  std::uint32_t width() const override { return 2; }
  std::uint32_t height() const override { return 2; }
  std::string_view mime_type() const override { return kVp8MimeType; }
  std::expected<void, CodecError> set_bitrate(std::uint32_t kbps) override {
    std::lock_guard<std::mutex> lock(m);
    events.push_back("bitrate " + std::to_string(kbps));
    return {};
  }
  std::int32_t last_quantizer() const override { return 0; }

  std::mutex m;
  std::condition_variable cv;
  bool hold = false;
  bool inside = false;
  std::vector<bool> forced;
  std::vector<std::string> events;
};

TEST(CodecTrack, SetBitrateDuringAnEncodeWaitsForIt) {
  auto enc = std::make_unique<ScriptedEncoder>();
  auto* e = enc.get();
  // The track is built directly around the scripted encoder, with a 33 ms frame duration.
  auto t = std::make_shared<CodecTrack>(std::move(enc), 33ms);
  e->hold = true;
  std::thread encoder([&] { (void)t->encode({}, 0, false); });
  {
    std::unique_lock<std::mutex> lock(e->m);
    // Waiting until the encoder is inside encode ensures that set_bitrate starts while an encode
    // is in progress.
    ASSERT_TRUE(e->cv.wait_for(lock, 5s, [&] { return e->inside; }));
  }
  std::atomic<bool> returned{false};
  std::thread control([&] {
    EXPECT_TRUE(t->set_bitrate(300).has_value());
    returned = true;
  });
  // If set_bitrate were not held back by the encode, 50 ms would be ample time for it to return.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load()) << "set_bitrate ran while the encoder was busy";
  {
    std::lock_guard<std::mutex> lock(e->m);
    // hold is cleared under the encoder's mutex so the waiting encode sees the change when it is
    // notified.
    e->hold = false;
  }
  e->cv.notify_all();
  encoder.join();
  control.join();
  EXPECT_TRUE(returned.load());
  // The bitrate change is recorded after the encode it waited for.
  EXPECT_EQ(e->events, (std::vector<std::string>{"encode", "bitrate 300"}));
}

TEST(CodecTrack, APendingKeyframeRequestForcesTheNextFrameOnce) {
  auto enc = std::make_unique<ScriptedEncoder>();
  auto* e = enc.get();
  auto t = std::make_shared<CodecTrack>(std::move(enc), 33ms);
  // This is the request flag that encode consults, and it is set directly here.
  auto& pending = t->sample_track()->sinks->keyframe_requested;
  (void)t->encode({}, 0, false);
  pending = true;
  (void)t->encode({}, 1, false);  // takes the request
  (void)t->encode({}, 2, false);
  pending = true;
  (void)t->encode({}, 3, true);   // forced anyway: the request stays
  (void)t->encode({}, 4, false);  // and is taken here
  (void)t->encode({}, 5, false);
  // Traced: frame 0 is not forced. Frame 1 takes the request. Frame 2 is not forced. Frame 3 is
  // forced by its caller and leaves the request pending. Frame 4 takes that request. Frame 5 is
  // not forced.
  EXPECT_EQ(e->forced, (std::vector<bool>{false, true, false, true, true, false}));
  EXPECT_FALSE(pending.load());
}

TEST(CodecTrack, WritingWhileBoundToNoSenderSucceedsAndWritesNothing) {
  auto t = *CodecTrack::create(64, 48, 30);
  auto frame = t->encode(sim::moving_i420(64, 48, 0), 0, true);
  ASSERT_TRUE(frame.has_value());
  // With no sender bound, the write reports success. The written count, read under the sinks'
  // mutex, stays 0.
  EXPECT_TRUE(t->write_sample(*frame, 42).has_value());
  std::lock_guard<std::mutex> lock(t->sample_track()->sinks->m);
  EXPECT_EQ(t->sample_track()->sinks->written, 0u);
}

}  // namespace
}  // namespace teleop::media
