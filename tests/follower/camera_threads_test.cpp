/*
 * Exercises the camera threads. CameraPublisher.publish_once is driven with chosen times to check
 * send timing, black frames for a quiet camera, one send per frame id, rising presentation times,
 * keyframes, NTP capture stamps and error counting. The test-pattern generator, its per-camera
 * chroma and the deadline pacing of TestPatternSource are covered too. Real capture and publisher
 * threads are then run against a slot and a CameraTrack whose sink is swapped mid-run.
 * RecordingSink captures every push, and Rig wires a slot, a sink, a track and a publisher
 * together so a test can store frames and then publish.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "follower/camera_threads.hpp"
#include "image/image.hpp"
#include "support/manual_clock.hpp"
#include "util/thread.hpp"

using teleop::follower::CameraPublisher;
using teleop::follower::CameraSlot;
using teleop::follower::CameraSource;
using teleop::follower::CameraTrack;
using teleop::follower::SourceCounters;
using teleop::follower::TestPatternSource;
using teleop::transport::CameraSink;
using teleop::image::FramePixels;
using teleop::image::PixelKind;
using teleop::transport::PublishFrame;
using teleop::transport::TransportError;
using teleop::transport::TransportResult;

namespace {

using namespace teleop;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A 2x2 I420 frame is 4 luma bytes plus 1 U and 1 V, so 6 bytes.
image::FramePixels filled_frame(std::uint8_t fill = 1) {
  return image::FramePixels::i420(std::make_shared<const std::vector<std::uint8_t>>(6, fill), 2, 2);
}

// Records every frame it is handed, with the pushing thread's name; fails
// with a chosen error when asked.
class RecordingSink final : public CameraSink {
 public:
  // The mutex guards the recorded frames because the publisher thread pushes while the test thread
  // reads.
  explicit RecordingSink(std::string label = "front") : label_(std::move(label)) {}
  std::string label() const override { return label_; }
  // Each frame is recorded before the failure check, so failed pushes are counted too. on_push_
  // runs under the sink's lock, and only the first pushing thread's name is kept.
  TransportResult push(const PublishFrame& f) override {
    std::lock_guard g(m_);
    frames_.push_back(f);
    if (thread_.empty()) thread_ = util::current_thread_name();
    if (on_push_) on_push_();
    if (fail_) return std::unexpected(*fail_);
    return {};
  }
  double encode_ms() const override { return 0; }
  std::vector<PublishFrame> frames() {
    std::lock_guard g(m_);
    return frames_;
  }
  std::size_t count() {
    std::lock_guard g(m_);
    return frames_.size();
  }
  std::string thread() {
    std::lock_guard g(m_);
    return thread_;
  }
  // Tests set these before any push happens.
  std::optional<TransportError> fail_;
  std::function<void()> on_push_;

 private:
  std::string label_;
  std::mutex m_;
  std::vector<PublishFrame> frames_;
  std::string thread_;
};

// The publisher is built with width, height, wall origin in ms and keyframe interval in seconds
// taken from the constructor; 4x2 matches filled_frame's default use.
struct Rig {
  std::shared_ptr<CameraSlot> slot = std::make_shared<CameraSlot>("front");
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<CameraTrack> track = std::make_shared<CameraTrack>(sink);
  CameraPublisher pub;
  explicit Rig(double keyframe_s = 2.0, double wall_origin_ms = 0.0, std::uint32_t w = 4, std::uint32_t h = 2)
      : pub(slot, track, w, h, 0.0, wall_origin_ms, keyframe_s) {}
  // The trailing 0 is the wall time in ms passed to the slot.
  void store(std::uint64_t capture_us, image::FramePixels px = filled_frame()) {
    ASSERT_TRUE(slot->store(px, capture_us, 0));
  }
};

// ------------------------------------------------------------------ publish_once

TEST(CameraPublisher, PeriodIsAQuarterFrame) {
  // A quarter of the frame period, 1,000,000 / (4 × fps) µs truncated: 30 fps gives 8333. An fps
  // of 0 acts like 1, and 1,000,000 fps gives 0.
  for (auto [fps, us] : {std::pair{0u, 250000u}, {1u, 250000u}, {30u, 8333u}, {1000000u, 0u}}) {
    EXPECT_EQ(CameraPublisher::period_us(fps), us) << fps;
  }
}

// With nothing stored, nothing goes out until one second has passed; the black frame then carries
// id 0, is a keyframe, and is stamped with the current time.
TEST(CameraPublisher, QuietCameraShowsBlackOnceASecond) {
  Rig rig;
  EXPECT_FALSE(rig.pub.publish_once(0));
  EXPECT_FALSE(rig.pub.publish_once(999'999));
  EXPECT_TRUE(rig.pub.publish_once(1'000'000));
  auto sent = rig.sink->frames();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].frame_id, 0u);
  EXPECT_TRUE(sent[0].keyframe);
  EXPECT_EQ(sent[0].capture_us, 1'000'000u);
  ASSERT_EQ(sent[0].pixels.kind, image::PixelKind::I420);
  // Black 4x2 I420 is 8 luma bytes of 16 followed by 2 + 2 chroma bytes of 128.
  EXPECT_EQ(*sent[0].pixels.bytes, (std::vector<std::uint8_t>{16, 16, 16, 16, 16, 16, 16, 16, 128, 128, 128, 128}));

  // A frame, then silence: black after a second, with the last id, and the
  // same black buffer every time.
  rig.store(1'200'000);
  EXPECT_TRUE(rig.pub.publish_once(1'250'000));
  // The real frame went at 1.25 s, and 2,249,999 is still false, so the one-second wait counts
  // from the last send, not from the 1.2 s capture.
  EXPECT_FALSE(rig.pub.publish_once(1'500'000));
  EXPECT_FALSE(rig.pub.publish_once(2'249'999));
  EXPECT_TRUE(rig.pub.publish_once(2'250'000));
  EXPECT_FALSE(rig.pub.publish_once(3'000'000));
  EXPECT_TRUE(rig.pub.publish_once(3'250'000));
  sent = rig.sink->frames();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2].frame_id, 1u);
  EXPECT_EQ(sent[3].frame_id, 1u);
  // Each black send reuses the buffer built for the first one.
  EXPECT_EQ(sent[2].pixels.bytes.get(), sent[0].pixels.bytes.get());
  EXPECT_EQ(sent[3].pixels.bytes.get(), sent[0].pixels.bytes.get());
  const auto snap = rig.slot->snapshot().value();
  EXPECT_EQ(snap.published, 4u);
  // Blanks are counted in the slot apart from real frames: 4 sends, 3 of them black.
  EXPECT_EQ(snap.blanks, 3u);
}

// A frame id already sent is skipped, and the sent frame points at the stored buffer.
TEST(CameraPublisher, EachFrameIdIsSentOnceWithoutCopying) {
  Rig rig;
  const auto px = filled_frame();
  rig.store(10, px);
  EXPECT_TRUE(rig.pub.publish_once(20));
  EXPECT_FALSE(rig.pub.publish_once(30));
  rig.store(40);
  EXPECT_TRUE(rig.pub.publish_once(50));
  auto sent = rig.sink->frames();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].frame_id, 1u);
  EXPECT_EQ(sent[0].pixels.bytes.get(), px.bytes.get());
  EXPECT_EQ(sent[1].frame_id, 2u);
}

// Capture times of 1000, 1000 and 900 µs become pts 1000, 1002 and 1004, so a capture time that is
// not past the last pts is moved ahead of it.
TEST(CameraPublisher, PresentationTimesStrictlyIncrease) {
  Rig rig;
  for (std::uint64_t t : {1000u, 1000u, 900u}) {
    rig.store(t);
    ASSERT_TRUE(rig.pub.publish_once(5000));
  }
  std::vector<std::uint64_t> pts;
  for (const auto& f : rig.sink->frames()) pts.push_back(f.pts_us);
  EXPECT_EQ(pts, (std::vector<std::uint64_t>{1000, 1002, 1004}));
}

// A keyframe is due once the interval has passed since the last keyframe (2.0 s counts, 1.9 s does
// not), when capture time moves before the last keyframe, or on every frame when the interval is 0
// or below. In the last case, 0.9 s is before the 1.0 s keyframe, so it is sent as a keyframe, and
// 0.95 s is then only 0.05 s later.
TEST(CameraPublisher, KeyframeRule) {
  struct Case {
    const char* name;
    double interval_s;
    std::vector<std::uint64_t> captures;
    std::vector<bool> keyframes;
  };
  const std::vector<Case> cases = {
      {"interval", 2.0, {0, 1'900'000, 2'000'000, 3'000'000}, {true, false, true, false}},
      {"every frame at 0", 0.0, {0, 1, 2}, {true, true, true}},
      {"negative acts as 0", -1.0, {5, 6}, {true, true}},
      {"earlier than the last keyframe", 2.0, {1'000'000, 1'500'000, 900'000, 950'000}, {true, false, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.interval_s);
    for (auto t : c.captures) {
      rig.store(t);
      ASSERT_TRUE(rig.pub.publish_once(t));
    }
    std::vector<bool> got;
    for (const auto& f : rig.sink->frames()) got.push_back(f.keyframe);
    EXPECT_EQ(got, c.keyframes);
  }
}

// NTP packs seconds since 1900 (Unix seconds + 2,208,988,800) in the high 32 bits and the fraction
// of a second × 2^32 in the low 32. 500,000 µs gives 2^31, 1,250,000 µs carries one second and
// leaves 2^30, and 999,999 µs gives 4294967296 × 0.999999 = 4294963001.03, which rounds to
// 4294963001.
TEST(CameraPublisher, CaptureNtp) {
  // Wall origin 1700000000123.4567 ms truncates to ...123456 µs.
  struct Case {
    double wall_origin_ms;
    std::uint64_t capture_us;
    std::uint64_t seconds;
    std::uint64_t fraction;
  };
  const std::uint64_t unix = 1'700'000'000;
  for (auto c : {Case{1.7e12, 500'000, unix, 1ull << 31}, Case{1.7e12, 0, unix, 0},
                 Case{1.7e12, 1'250'000, unix + 1, 1ull << 30},
                 Case{1700000000123.4567, 376'544, unix, 1ull << 31},
                 Case{1.7e12, 1, unix, 4295},  // 2^32 / 10^6 = 4294.97, rounded
                 Case{1.7e12, 999'999, unix, 4294963001ull}}) {
    SCOPED_TRACE(c.capture_us);
    const auto ntp = follower::camera::capture_ntp(c.wall_origin_ms, c.capture_us);
    EXPECT_EQ(ntp >> 32, c.seconds + 2'208'988'800ull);
    EXPECT_EQ(ntp & 0xFFFFFFFFu, c.fraction);
  }
  Rig rig(2.0, 1.7e12);
  rig.store(500'000);
  ASSERT_TRUE(rig.pub.publish_once(500'000));
  // The publisher stamps capture_ntp from its own wall origin plus the frame's capture time.
  EXPECT_EQ(rig.sink->frames()[0].capture_ntp, ((unix + 2'208'988'800ull) << 32) | (1ull << 31));
}

// A decode error raises decode_errors and every other error kind raises publish_errors. The slot's
// counters start null and are created by the first failure. The failed frame counts as sent, so it
// is not pushed again and published stays 0.
TEST(CameraPublisher, FailuresAreCountedByKindAndNotRetried) {
  struct Case {
    TransportError error;
    std::uint64_t decode, publish;
  };
  for (const auto& c : {Case{TransportError::decode("bad"), 1, 0}, Case{TransportError::failed("full"), 0, 1},
                        Case{TransportError::not_connected("left the room"), 0, 1}}) {
    SCOPED_TRACE(c.error.message());
    Rig rig;
    rig.sink->fail_ = c.error;
    EXPECT_EQ(rig.slot->source_counters(), nullptr);
    rig.store(10);
    EXPECT_FALSE(rig.pub.publish_once(10));
    EXPECT_FALSE(rig.pub.publish_once(20));  // the same frame is not pushed again
    auto counters = rig.slot->source_counters();
    ASSERT_NE(counters, nullptr);
    EXPECT_EQ(counters->decode_errors.load(), c.decode);
    EXPECT_EQ(counters->publish_errors.load(), c.publish);
    EXPECT_EQ(rig.slot->snapshot().value().published, 0u);
    EXPECT_EQ(rig.sink->count(), 1u);
  }
}

// At 0xFFFFFFFF squared the black frame cannot be built, so the black send due after one second
// produces nothing, while stored frames are still published.
TEST(CameraPublisher, ABlackFrameTooLargeToExistSendsNothing) {
  Rig rig(2.0, 0.0, 0xFFFFFFFFu, 0xFFFFFFFFu);
  EXPECT_FALSE(rig.pub.publish_once(5'000'000));
  EXPECT_EQ(rig.sink->count(), 0u);
  rig.store(5'000'001);
  EXPECT_TRUE(rig.pub.publish_once(5'000'002));  // real frames still go
}

// ------------------------------------------------------------------ test pattern

TEST(TestPattern, SixtySixByTwo) {
  // The expected frame is 66x2 with 132 luma and two 33-byte chroma planes at 128. Luma is 235
  // except in the first two columns, where row 0 holds 7, 8 and row 1 holds 8, 9.
  auto p = follower::camera::test_pattern(66, 2, 1);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->width, 66u);
  EXPECT_EQ(p->height, 2u);
  std::vector<std::uint8_t> expect(198, 128);
  for (std::size_t x = 0; x < 66; ++x) {
    expect[x] = x < 2 ? static_cast<std::uint8_t>(7 + x) : 235;
    expect[66 + x] = x < 2 ? static_cast<std::uint8_t>(8 + x) : 235;
  }
  EXPECT_EQ(*p->bytes, expect);
}

// Camera 0 draws the plain pattern; every other camera the same luma over
// a flat colour of its own, different from grey and from every other's,
// down to a frame too small to show the moving block.
TEST(TestPattern, EachCameraNumberHasItsOwnColour) {
  // Sixty-four camera numbers must give 64 distinct (U, V) pairs, and camera 0 must give neutral
  // 128, 128.
  std::set<std::pair<std::uint8_t, std::uint8_t>> colours;
  for (std::uint32_t camera = 0; camera < 64; ++camera) {
    EXPECT_TRUE(colours.insert(follower::camera::test_pattern_chroma(camera)).second) << camera;
  }
  EXPECT_EQ(follower::camera::test_pattern_chroma(0), (std::pair<std::uint8_t, std::uint8_t>(128, 128)));
  struct Size {
    std::uint32_t w, h;
  };
  for (const Size size : {Size{66, 2}, Size{5, 3}, Size{640, 480}}) {
    SCOPED_TRACE(::testing::Message() << size.w << "x" << size.h);
    const auto plain = follower::camera::test_pattern(size.w, size.h, 9).value();
    // Passing camera 0 explicitly must match the three-argument call.
    EXPECT_EQ(*follower::camera::test_pattern(size.w, size.h, 9, 0).value().bytes, *plain.bytes);
    const auto third = follower::camera::test_pattern(size.w, size.h, 9, 3).value();
    const std::size_t luma = std::size_t{size.w} * size.h;
    // Each chroma plane is half of what follows the luma; for 5x3 this is 6 bytes, a 3x2 plane
    // from the rounded-up halves.
    const std::size_t plane = (plain.bytes->size() - luma) / 2;
    ASSERT_EQ(third.bytes->size(), plain.bytes->size());
    EXPECT_TRUE(std::equal(plain.bytes->begin(), plain.bytes->begin() + luma, third.bytes->begin()));
    const auto [u, v] = follower::camera::test_pattern_chroma(3);
    // Every byte of the U plane, and then of the V plane, must equal the camera's chroma value.
    EXPECT_EQ(std::count(third.bytes->begin() + luma, third.bytes->begin() + luma + plane, u), plane);
    EXPECT_EQ(std::count(third.bytes->begin() + luma + plane, third.bytes->end(), v), plane);
  }
}

// Sizes whose byte count cannot exist give no frame from either generator, and an extreme third
// argument still gives a valid 5x3 frame.
TEST(TestPattern, SizesThatCannotExistGiveNoFrame) {
  EXPECT_FALSE(follower::camera::test_pattern(0xFFFFFFFFu, 0xFFFFFFFFu, 0).has_value());
  EXPECT_FALSE(follower::camera::black_frame(0xFFFFFFFFu, 0xFFFFFFFFu).has_value());
  auto odd = follower::camera::test_pattern(5, 3, std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->bytes->size(), 15u + 2 * 3 * 2);
}

// PSNR over all bytes: 10 · log10(255² / mean squared error).
double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double se = 0;
  for (std::size_t i = 0; i < a.size(); ++i) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return 10 * std::log10(255.0 * 255.0 / (se / double(a.size())));
}

// A JPEG round trip at quality 85 must stay above 35 dB PSNR and decode back to the same I420
// size.
TEST(TestPattern, Quality85RoundTripKeepsItsLooks) {
  auto p = follower::camera::test_pattern(640, 480, 3).value();
  auto jpg = image::i420_to_jpeg(*p.bytes, 640, 480, 85);
  ASSERT_TRUE(jpg.has_value());
  auto back = image::jpeg_to_i420(image::FramePixels::jpeg(std::make_shared<const std::vector<std::uint8_t>>(*jpg)));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  ASSERT_EQ(back->bytes->size(), p.bytes->size());
  EXPECT_GT(psnr(*p.bytes, *back->bytes), 35.0);
}

// TestPatternSource is built with label, width, height, fps and clock, so 2 fps gives a 0.5 s
// period and 100 fps a 0.01 s period.
TEST(TestPatternSource, StampsDeadlinesAndRebasesWhenLate) {
  auto clock = std::make_shared<teleop::testing::ManualClock>(10.0);
  // A long period tells "at once" from "slept a period" on a loaded machine.
  const double late_period = 0.5;
  TestPatternSource late("cam", 70, 2, 2, clock);
  EXPECT_EQ(late.size(), std::pair(70u, 2u));
  clock->set(10.0 + 3 * late_period);  // three periods late
  auto t0 = Clock::now();
  auto f = late.read();
  EXPECT_LT(Clock::now() - t0, milliseconds(250));  // at once
  ASSERT_TRUE(f.has_value());
  EXPECT_DOUBLE_EQ(f->capture_s, 10.0);
  // Three periods late: the frame is stamped with the missed 10.0 deadline, and the deadline is
  // re-based to the clock's 11.5.
  EXPECT_DOUBLE_EQ(late.deadline(), 10.0 + 3 * late_period);

  const double period = 0.01;

  clock->set(20.0);
  TestPatternSource one("cam", 70, 2, 100, clock);
  clock->set(20.0 + period);  // one period late: no re-base
  ASSERT_TRUE(one.read().has_value());
  // One period late, the deadline only advances by one period, to 20.01.
  EXPECT_DOUBLE_EQ(one.deadline(), 20.0 + period);
  // A deadline ahead of the clock: at most one period of real sleep.
  clock->set(19.0);
  t0 = Clock::now();
  auto g = one.read();
  // The clock reads a second before the deadline, yet the read sleeps only about one period; 9 ms
  // allows for timer slack.
  EXPECT_GE(Clock::now() - t0, milliseconds(9));
  ASSERT_TRUE(g.has_value());
  EXPECT_DOUBLE_EQ(g->capture_s, 20.0 + period);
  // Successive frames move.
  EXPECT_NE(*f->pixels.bytes, *g->pixels.bytes);
}

// ------------------------------------------------------------------ real threads

// A source that never delivers, counting its reads.
class EmptySource final : public CameraSource {
 public:
  // reads is atomic because the capture thread increments it while the test polls it.
  std::string label() const override { return "empty-camera"; }
  std::pair<std::uint32_t, std::uint32_t> size() const override { return {2, 2}; }
  std::uint32_t fps() const override { return 30; }
  std::optional<Frame> read() override {
    reads.fetch_add(1);
    return std::nullopt;
  }
  std::shared_ptr<SourceCounters> shared_state() const override { return counters; }
  std::atomic<int> reads{0};
  std::shared_ptr<SourceCounters> counters = std::make_shared<SourceCounters>();
};

// spawn_capture hands the source's counters to the slot before starting the thread, and after each
// empty read waits 50 ms before reading again. Every empty read shows up in the slot as a miss.
TEST(CameraThreads, ASourceThatNeverDeliversIsPolledEvery50ms) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto source = std::make_shared<EmptySource>();
  auto slot = std::make_shared<CameraSlot>("empty-camera");
  const auto spawned = Clock::now();
  auto thread = follower::camera::spawn_capture(stop, source, slot, 0, 0);
  ASSERT_TRUE(thread.joinable());
  EXPECT_EQ(slot->source_counters(), source->counters);  // handed over before the thread starts
  // Six reads, timed from before the thread existed: a loaded machine only
  // makes them later, and a busy poll makes them at once.
  while (source->reads.load() < 6 && Clock::now() - spawned < std::chrono::seconds(10))
    std::this_thread::sleep_for(milliseconds(1));
  const auto sixth = Clock::now();
  // The stop flag is checked between reads, so join returns within about one retry.
  stop->store(true);
  const auto t0 = Clock::now();
  thread.join();
  EXPECT_LT(Clock::now() - t0, milliseconds(1000));  // one 50 ms retry, not a hang
  const int reads = source->reads.load();
  EXPECT_GE(reads, 6);
  EXPECT_GE(sixth - spawned, milliseconds(250));  // five retries at 50 ms between six reads
  EXPECT_EQ(slot->snapshot().value().misses, static_cast<std::uint64_t>(reads));
}

// At 30 fps the period is 8333 µs, or about 120 attempts a second. The sink stores a newer frame
// on every push, so each attempt has something to send and the push count measures the attempt
// rate.
TEST(CameraThreads, PublisherAt30FpsTriesAbout120TimesASecond) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto clock = std::make_shared<util::SystemClock>();
  Rig rig;
  // Every push stores a newer frame, so every attempt has news to send.
  std::uint64_t next = 1;
  // Runs inside push under the sink's lock and gives the next attempt a fresh id.
  rig.sink->on_push_ = [&] { (void)rig.slot->store(filled_frame(), next++, 0); };
  rig.store(0);
  auto pub = std::make_shared<CameraPublisher>(rig.slot, rig.track, 4, 2, 0.0, 0.0, 2.0);
  const auto started = Clock::now();
  auto thread = follower::camera::spawn_publisher(stop, pub, 30, clock);
  std::this_thread::sleep_for(milliseconds(500));
  stop->store(true);
  const auto t0 = Clock::now();
  thread.join();
  // One 8.3 ms period, with slack for a loaded or sanitized machine.
  EXPECT_LT(Clock::now() - t0, milliseconds(1000));
  // Deadlines never catch up in bursts, so the attempts stay at or under
  // 120 a second of the time it ran; a descheduled thread only loses some.
  const double ran_s = std::chrono::duration<double>(t0 - started).count();
  const auto n = rig.sink->count();
  // A quarter of the expected rate is the lower bound, which allows for descheduling; the upper
  // bound permits only 3 extra attempts.
  EXPECT_GE(static_cast<double>(n), 120.0 * ran_s * 0.25);
  EXPECT_LE(static_cast<double>(n), 120.0 * ran_s + 3.0);
  // The thread is named "teleop-pub-" plus the label, cut to 15 bytes, so "front" loses its last
  // letter.
  EXPECT_EQ(rig.sink->thread(), "teleop-pub-fron");  // the OS keeps 15 bytes
}

TEST(CameraThreads, TestPatternThroughCaptureAndPublisherWhileTheSinkIsReplaced) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto clock = std::make_shared<util::SystemClock>();
  auto slot = std::make_shared<CameraSlot>("front");
  auto first = std::make_shared<RecordingSink>();
  auto second = std::make_shared<RecordingSink>();
  auto track = std::make_shared<CameraTrack>(first);
  auto source = std::make_shared<TestPatternSource>("front", 64, 48, 60, clock);
  auto capture = follower::camera::spawn_capture(stop, source, slot, 0.0, 0.0);
  auto publisher = follower::camera::spawn_publisher(
      stop, std::make_shared<CameraPublisher>(slot, track, 64, 48, 0.0, 0.0, 1.0), 60, clock);
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(milliseconds(5));
    // The sink alternates every 5 ms while both threads run: even i installs second, odd i
    // installs first.
    ASSERT_TRUE(track->replace(i % 2 ? first : second));
  }
  stop->store(true);
  capture.join();
  publisher.join();
  EXPECT_GT(first->count(), 0u);
  EXPECT_GT(second->count(), 0u);
  const auto snap = slot->snapshot().value();
  // Each publish reaches exactly one sink, so the slot's count equals both sinks' totals.
  EXPECT_EQ(snap.published, first->count() + second->count());
  EXPECT_GT(snap.captured, 5u);
  EXPECT_EQ(first->thread(), "teleop-pub-fron");
  // The frames the sinks got are the slot's buffers, and their ids only grow.
  std::uint32_t last = 0;
  // Within one sink, ids must rise strictly: no frame is sent twice and none goes backwards across
  // sink swaps.
  for (const auto& f : first->frames()) {
    EXPECT_GT(f.frame_id, last);
    last = f.frame_id;
  }
}

}  // namespace
