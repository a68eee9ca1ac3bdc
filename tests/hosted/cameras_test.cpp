// Publishing cameras on the hosted transport: the sink's bounded write queue
// (room looked for before encoding), its counters and texts, the refusals
// of publish_camera and set_bitrate, and a produce the room never answers.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "hosted/hosted_fixture.hpp"
#include "image/image.hpp"
#include "sim/moving_i420.hpp"
#include "support/env_guard.hpp"
#include "support/log_capture.hpp"

namespace teleop::hosted::testing {
namespace {

constexpr std::uint32_t kW = 320, kH = 240, kFps = 30;

image::SharedBytes shared_bytes(std::vector<std::uint8_t> v) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(v));
}

transport::PublishFrame i420_frame(std::uint32_t n, bool keyframe, std::uint32_t w = kW, std::uint32_t h = kH) {
  transport::PublishFrame f;
  f.pixels = image::FramePixels::i420(shared_bytes(sim::moving_i420(w, h, n)), w, h);
  f.capture_ntp = 0x1000000000ull + n;
  f.pts_us = 1000ull * n + 1;
  f.frame_id = n;
  f.keyframe = keyframe;
  return f;
}

transport::PublishFrame jpeg_frame(std::uint32_t w, std::uint32_t h) {
  auto jpeg = image::i420_to_jpeg(sim::moving_i420(w, h, 0), w, h, 80);
  EXPECT_TRUE(jpeg.has_value());
  transport::PublishFrame f;
  f.pixels = image::FramePixels::jpeg(shared_bytes(jpeg ? std::move(*jpeg) : std::vector<std::uint8_t>{}));
  f.pts_us = 1;
  return f;
}

// VP8's frame tag: the lowest bit of the first byte is clear on a keyframe.
bool is_keyframe(const CameraItem& item) { return !item.bytes.empty() && (item.bytes[0] & 1) == 0; }

// A sink over a queue whose receiving end the test keeps: what push queued
// can be looked at, and nothing writes it away. The test's own sender only
// reads the room left.
struct BareSink {
  std::shared_ptr<media::CodecTrack> track;
  std::optional<rt::MpscReceiver<CameraItem>> queue;
  std::optional<rt::MpscSender<CameraItem>> room;
  std::shared_ptr<TarnwickCameraSink> sink;

  BareSink() {
    track = media::CodecTrack::create(kW, kH, kFps).value();
    auto [tx, rx] = rt::mpsc<CameraItem>(kCameraQueue);
    queue.emplace(std::move(rx));
    room.emplace(tx);
    sink = std::make_shared<TarnwickCameraSink>("cam", track, std::move(tx), kW, kH);
  }
  std::vector<CameraItem> drain() {
    std::vector<CameraItem> out;
    while (auto item = queue->try_recv()) out.push_back(std::move(*item));
    return out;
  }
  bool keyframe_owed() const { return track->sample_track()->sinks->keyframe_requested.load(); }
};

// Frame n's number, from the stamp it was queued with.
std::uint32_t number_of(const CameraItem& item) { return static_cast<std::uint32_t>(item.capture_ntp - 0x1000000000ull); }

TEST(CameraSinkPush, AFullQueueDropsTheFrameUnencodedAndTheNextEncodedFrameIsAKeyframe) {
  BareSink s;
  EXPECT_EQ(s.sink->encode_ms(), 0.0) << "before any frame";

  // Frames 0 and 3 ask for a keyframe. The queue fills after four queued
  // frames (the rate control may skip one, which is encoded, not queued).
  const auto flagged = [](std::uint32_t n) { return n == 0 || n == 3; };
  std::uint32_t n = 0;
  for (; s.room->free_slots() > 0 && n < 40; ++n) {
    auto r = s.sink->push(i420_frame(n, flagged(n)));
    ASSERT_TRUE(r.has_value()) << n << ": " << r.error().message();
  }
  ASSERT_EQ(s.room->free_slots(), 0u);
  const double mean = s.sink->encode_ms();
  EXPECT_GT(mean, 0.0);

  // The next asks for a keyframe and finds no room: dropped before it is
  // encoded (the mean is untouched) and its keyframe is owed to the next.
  auto fifth = s.sink->push(i420_frame(n++, true));
  ASSERT_FALSE(fifth.has_value());
  EXPECT_EQ(fifth.error().kind, TransportError::Kind::Failed);
  EXPECT_EQ(fifth.error().message(), "cam: write queue full (1 dropped)");
  EXPECT_EQ(s.sink->encode_ms(), mean);
  EXPECT_TRUE(s.keyframe_owed());
  auto sixth = s.sink->push(i420_frame(n++, false));
  ASSERT_FALSE(sixth.has_value());
  EXPECT_EQ(sixth.error().message(), "cam: write queue full (2 dropped)");
  EXPECT_EQ(s.sink->dropped(), 2u);

  auto queued = s.drain();
  ASSERT_EQ(queued.size(), kCameraQueue);
  EXPECT_EQ(number_of(queued[0]), 0u);
  for (const auto& item : queued) EXPECT_EQ(is_keyframe(item), flagged(number_of(item))) << number_of(item);

  // Room again: the next frame, not flagged, is the owed keyframe.
  std::vector<CameraItem> next;
  for (std::uint32_t tries = 0; next.empty() && tries < 10; ++tries) {
    ASSERT_TRUE(s.sink->push(i420_frame(n++, false)).has_value());
    next = s.drain();
  }
  ASSERT_EQ(next.size(), 1u);
  EXPECT_TRUE(is_keyframe(next[0]));
  EXPECT_FALSE(s.keyframe_owed());

  // A writer that is gone counts as a full queue.
  s.queue.reset();
  auto gone = s.sink->push(i420_frame(n++, false));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "cam: write queue full (3 dropped)");
}

TEST(CameraSinkPush, PixelsThatCannotBeEncodedLeaveTheCountersAlone) {
  struct Row {
    const char* what;
    transport::PublishFrame frame;
    TransportError::Kind kind;
    std::string text;  // the whole message, or its beginning for the decoder's words
    bool prefix;
  };
  const std::vector<std::uint8_t> garbage = {'n', 'o', 't', ' ', 'a', ' ', 'j', 'p', 'e', 'g'};
  transport::PublishFrame bad_jpeg;
  bad_jpeg.pixels = image::FramePixels::jpeg(shared_bytes(garbage));
  const Row rows[] = {
      {"small I420", i420_frame(0, true, 160, 120), TransportError::Kind::Failed,
       "cam: frame is 160x120 but the camera was published as 320x240", false},
      {"small JPEG", jpeg_frame(160, 120), TransportError::Kind::Failed,
       "cam: frame is 160x120 but the camera was published as 320x240", false},
      {"not a JPEG", bad_jpeg, TransportError::Kind::Decode, "decode: ", true},
  };
  BareSink s;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto r = s.sink->push(row.frame);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, row.kind);
    if (row.prefix) {
      EXPECT_TRUE(r.error().message().starts_with(row.text)) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), row.text);
    }
    EXPECT_EQ(s.sink->encode_ms(), 0.0);
    EXPECT_EQ(s.sink->dropped(), 0u);
    EXPECT_TRUE(s.drain().empty());
  }
  // A JPEG of the published size is decoded and queued.
  ASSERT_TRUE(s.sink->push(jpeg_frame(kW, kH)).has_value());
  EXPECT_GT(s.sink->encode_ms(), 0.0);
  EXPECT_EQ(s.drain().size(), 1u);
}

// Releases the writers even when a test fails half-way.
struct HeldWriters {
  HeldWriters() { hold_camera_writers(true); }
  ~HeldWriters() { hold_camera_writers(false); }
};

class HostedCameras : public HostedSuite {
 protected:
  std::optional<std::string> stored_producer(const std::shared_ptr<TarnwickTransport>& t, const std::string& label) {
    auto g = lock_shared(*t->shared);
    if (!g) return std::nullopt;
    auto it = (*g)->camera_producers.find(label);
    if (it == (*g)->camera_producers.end()) return std::nullopt;
    return it->second;
  }
};

TEST_F(HostedCameras, WithTheWriterHeldFourFramesQueueAndTheFifthIsDropped) {
  auto t = connect("follower", "robot", "r1");
  ASSERT_TRUE(t);
  std::shared_ptr<transport::CameraSink> sink;
  {
    HeldWriters held;
    auto published = t->publish_camera("front", kW, kH, kFps);
    ASSERT_TRUE(published.has_value()) << published.error().message();
    sink = *published;
    EXPECT_EQ(sink->label(), "front");
    for (std::uint32_t n = 0; n < 4; ++n) {
      auto r = sink->push(i420_frame(n, n == 0));
      ASSERT_TRUE(r.has_value()) << n << ": " << r.error().message();
    }
    auto fifth = sink->push(i420_frame(4, false));
    ASSERT_FALSE(fifth.has_value());
    EXPECT_EQ(fifth.error().message(), "front: write queue full (1 dropped)");
    auto sixth = sink->push(i420_frame(5, false));
    ASSERT_FALSE(sixth.has_value());
    EXPECT_EQ(sixth.error().message(), "front: write queue full (2 dropped)");
  }
  // Released, the writer drains the queue and pushes fit again.
  std::uint32_t n = 6;
  EXPECT_TRUE(testsupport::wait_until([&] { return sink->push(i420_frame(n++, false)).has_value(); }, 5s));

  // The producer is the room's, announced with the label.
  const auto produces = requests("produce");
  ASSERT_EQ(produces.size(), 1u);
  EXPECT_EQ(produces[0]["data"]["appData"], (nlohmann::json{{"label", "front"}}));
  EXPECT_TRUE(stored_producer(t, "front").has_value());
}

TEST_F(HostedCameras, RefusalsAndPinnedBitrates) {
  auto t = connect("follower", "robot", "r1");
  ASSERT_TRUE(t);

  // A frame rate of 0 cannot build the encoder: refused before any request.
  auto zero = t->publish_camera("front", kW, kH, 0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().kind, TransportError::Kind::Failed);
  EXPECT_EQ(zero.error().message(), "Encoder init: codec init: frame rate must be at least 1");

  // On a worker of a runtime the publication cannot block: an internal failure.
  auto on_worker = runtime_->block_on([](std::shared_ptr<TarnwickTransport> tr) -> rt::Task<bool> {
    auto r = tr->publish_camera("front", kW, kH, kFps);
    co_return !r.has_value() && r.error().internal;
  }(t));
  ASSERT_TRUE(on_worker.has_value());
  EXPECT_TRUE(*on_worker);
  EXPECT_TRUE(requests("produce").empty());

  // No camera of that label: no encoder to pin.
  auto unknown = t->set_bitrate("nope", 300);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind, TransportError::Kind::NoProducer);
  EXPECT_EQ(unknown.error().message(), "publishing camera nope produced no producer");

  // A label published twice answers with its second producer and track.
  auto first = t->publish_camera("front", kW, kH, kFps);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  const auto first_id = stored_producer(t, "front");
  auto second = t->publish_camera("front", kW, kH, kFps);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  const auto second_id = stored_producer(t, "front");
  ASSERT_TRUE(first_id && second_id);
  EXPECT_NE(*first_id, *second_id);
  EXPECT_EQ(requests("produce").size(), 2u);
  {
    teleop::testing::LogLines logs("off,tarnwick_teleop::tarnwick_transport=info", kLogTarget);
    EXPECT_TRUE(t->set_bitrate("front", 300).has_value());
    EXPECT_EQ(logs.count("camera front: encoder pinned to 300 kbps"), 1u);
  }
  // The earlier sink keeps working.
  EXPECT_TRUE((*first)->push(i420_frame(0, true)).has_value());
  EXPECT_TRUE((*second)->push(i420_frame(0, true)).has_value());
}

TEST_F(HostedCameras, AProduceNeverAnsweredTimesOutNamingTheStep) {
  auto t = connect("follower", "robot", "r1");
  ASSERT_TRUE(t);
  // The limit is read anew for every publication.
  teleop::testing::EnvGuard limit("TELEOP_JOIN_TIMEOUT_S", "0.5");
  command({{"cmd", "script"}, {"method", "produce"}, {"answer", {{"kind", "never"}}}});
  struct Unscript {
    ~Unscript() { (void)server_->command({{"cmd", "unscript"}, {"method", "produce"}}); }
  } unscript;

  auto r = t->publish_camera("front", kW, kH, kFps);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TransportError::Kind::Join);
  EXPECT_TRUE(r.error().message().starts_with("join failed: publishing camera front did not complete within 0.5s."))
      << r.error().message();
  EXPECT_FALSE(stored_producer(t, "front").has_value());
}

}  // namespace
}  // namespace teleop::hosted::testing
