/*
 * Exercises CameraBank and CameraSlot, which keep only the newest frame per camera label. Each
 * stored frame shares the caller's pixel buffer and takes the next frame id and a wall-clock time
 * derived from an origin. The newest frames are read back into a map that is rewritten in place,
 * and frames a slot drops are freed only after its lock is released. Observations of the newest
 * frames accumulate per-camera stall, missing and skew counts, which camera_records reports as
 * JSON alongside publish and source counters. split_bitrate divides a bit rate among cameras by
 * picture area.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "follower/camera_bank.hpp"
#include "util/json_write.hpp"

using teleop::follower::CameraBank;
using teleop::follower::CameraFrames;
using teleop::follower::CameraSlot;
using teleop::follower::CameraSpec;
using teleop::follower::SourceCounters;
using teleop::image::FramePixels;
using teleop::image::SharedBytes;

namespace {

using namespace teleop;

// The I420 size is w*h*3/2, so the default 4x2 frame is 12 bytes (8 luma, 2 U, 2 V), all set to 1;
// widening to size_t before multiplying keeps large sizes from wrapping in 32 bits.
image::FramePixels frame(std::uint32_t w = 4, std::uint32_t h = 2) {
  return image::FramePixels::i420(std::make_shared<const std::vector<std::uint8_t>>(std::size_t{w} * h * 3 / 2, 1), w, h);
}

// The specs are label, width, height and nominal fps; the 5000.0 is the wall origin in ms that a
// frame's capture_us is added to, as the first test's 5002.7 shows.
CameraBank two_cameras() { return CameraBank({{"front", 640, 480, 30}, {"wrist", 320, 240, 15}}, 10.0, 5000.0); }

TEST(CameraBank, PushStoresSharedFramesWithCountingIds) {
  auto bank = two_cameras();
  const auto px = frame();
  // push answers false for a label with no slot, and that frame reaches no slot.
  ASSERT_EQ(bank.push("nope", px, 1).value(), false);
  EXPECT_EQ(bank.newest_frames().value().size(), 0u);
  // A use count of 1 shows the refused push kept no reference to the buffer.
  EXPECT_EQ(px.bytes.use_count(), 1);  // dropped, not kept

  ASSERT_TRUE(bank.push("front", px, 2500).value());
  ASSERT_TRUE(bank.push("front", frame(), 2600).value());
  // Pushing the same buffer again still takes a fresh id, so ids count stores, not distinct
  // buffers: three pushes give id 3.
  ASSERT_TRUE(bank.push("front", px, 2700).value());
  auto frames = bank.newest_frames().value();
  ASSERT_EQ(frames.size(), 1u);
  const auto& f = frames.at("front");
  EXPECT_EQ(f.label, "front");
  EXPECT_EQ(f.frame_id, 3u);
  EXPECT_EQ(f.capture_us, 2700u);
  // 5000.0 ms origin + 2700 µs / 1000 = 5002.7 ms.
  EXPECT_DOUBLE_EQ(f.capture_wall_ms, 5002.7);
  EXPECT_EQ(f.pixels.bytes.get(), px.bytes.get());  // the same buffer, not a copy
  EXPECT_EQ(bank.slot("front")->snapshot().value().captured, 3u);
}

// newest_frames_into drops keys that no longer have a frame ("stale" goes), and updates an
// existing key's entry rather than erasing and reinserting it.
TEST(CameraBank, NewestFramesIntoRewritesTheCallersMapInPlace) {
  auto bank = two_cameras();
  CameraFrames out;
  out["stale"] = follower::camera::CameraFrame{};
  ASSERT_TRUE(bank.newest_frames_into(out));
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(bank.push("wrist", frame(), 1).value());
  ASSERT_TRUE(bank.newest_frames_into(out));
  ASSERT_EQ(out.size(), 1u);
  const auto* node = &out.at("wrist");
  const auto px = frame();
  ASSERT_TRUE(bank.push("wrist", px, 2).value());
  ASSERT_TRUE(bank.newest_frames_into(out));
  // The entry's address is unchanged across calls, so references into the caller's map stay valid
  // between refreshes.
  EXPECT_EQ(&out.at("wrist"), node);
  EXPECT_EQ(out.at("wrist").frame_id, 2u);
  EXPECT_EQ(out.at("wrist").pixels.bytes.get(), px.bytes.get());
}

// Pixel bytes whose release asks another thread for the slot's lock: a
// release made while the slot is locked shows as a wait that times out.
struct ReleaseProbe {
  // The slot the deleter probes; the asker threads hold their own copy of this pointer.
  std::shared_ptr<CameraSlot> slot;
  // Threads started by the deleter, one per freed buffer; the destructor joins them.
  std::vector<std::thread> askers;
  int released = 0;
  // Counts frees whose asker could not get the slot's lock within the wait, meaning the free ran
  // while the slot was locked.
  int released_under_lock = 0;

  // The deleter frees the vector, then starts a thread that calls snapshot (which takes the slot's
  // lock) and waits for it. If the free ran under that lock, snapshot blocks until the free
  // returns and the lock drops, so the wait times out but the asker still finishes and can be
  // joined.
  image::FramePixels pixels() {
    image::SharedBytes bytes(new const std::vector<std::uint8_t>(6, 1), [this](const std::vector<std::uint8_t>* v) {
      delete v;
      auto answered = std::make_shared<std::promise<void>>();
      auto f = answered->get_future();
      askers.emplace_back([s = slot, answered] {
        (void)s->snapshot();
        answered->set_value();
      });
      // Ten seconds is long enough that a slow machine is not mistaken for a free made under the
      // lock.
      if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) ++released_under_lock;
      ++released;
    });
    return image::FramePixels::i420(std::move(bytes), 2, 2);
  }
  // Joining here keeps the asker threads from outliving the promises' futures and the slot they
  // use.
  ~ReleaseProbe() {
    for (auto& t : askers) t.join();
  }
};

TEST(CameraSlot, ReplacedFramesAreFreedOutsideTheSlotLock) {
  ReleaseProbe probe;
  probe.slot = std::make_shared<CameraSlot>("cam");
  CameraSlot& slot = *probe.slot;
  // store: the frame it replaces held the last reference.
  ASSERT_TRUE(slot.store(probe.pixels(), 1, 0.0));
  // Storing frame 2 drops the slot's only reference to the probe frame, so its deleter runs inside
  // store.
  ASSERT_TRUE(slot.store(frame(), 2, 0.0));
  EXPECT_EQ(probe.released, 1);

  // newest_into: the caller's previous frame held the last reference.
  ASSERT_TRUE(slot.store(probe.pixels(), 3, 0.0));
  follower::camera::CameraFrame out;
  ASSERT_TRUE(slot.newest_into(out).value());
  ASSERT_TRUE(slot.store(frame(), 4, 0.0));
  // newest_into gave `out` a second reference, so replacing the slot's frame does not free the
  // probe buffer yet.
  EXPECT_EQ(probe.released, 1);  // still held by `out`
  // Overwriting `out` with frame 4 drops the last reference, so the free happens inside
  // newest_into and must also be outside the lock.
  ASSERT_TRUE(slot.newest_into(out).value());
  EXPECT_EQ(probe.released, 2);
  EXPECT_EQ(probe.released_under_lock, 0);
}

// The table fits (captures - 1) / (last - first) seconds: four captures 0.5 s apart span 1.5 s,
// giving 3 / 1.5 = 2.0. Fewer than two captures, equal times, or a backward span all give 0.
TEST(CameraSlot, CaptureFpsOverTheWholeLife) {
  struct Case {
    std::vector<std::uint64_t> captures;
    double fps;
  };
  for (const auto& c : std::vector<Case>{{{}, 0.0},
                                         {{5'000'000}, 0.0},
                                         {{0, 1'000'000}, 1.0},
                                         {{7, 7}, 0.0},
                                         {{0, 500'000, 1'000'000, 1'500'000}, 2.0},
                                         {{2'000'000, 1'000'000}, 0.0}}) {
    CameraSlot slot("a");
    for (auto t : c.captures) ASSERT_TRUE(slot.store(frame(), t, 0));
    // Streaming the capture count names the failing case.
    EXPECT_DOUBLE_EQ(slot.snapshot().value().capture_fps, c.fps) << c.captures.size();
  }
}

// set_source_counters keeps the first pointer and returns whichever is installed;
// source_counters_or_new makes and installs one only when none is set.
TEST(CameraSlot, SourceCountersAreSetOnceFirstWins) {
  CameraSlot slot("a");
  EXPECT_EQ(slot.source_counters(), nullptr);
  auto first = std::make_shared<SourceCounters>();
  EXPECT_EQ(slot.set_source_counters(first), first);
  EXPECT_EQ(slot.set_source_counters(std::make_shared<SourceCounters>()), first);
  EXPECT_EQ(slot.source_counters_or_new(), first);
  CameraSlot fresh("b");
  auto made = fresh.source_counters_or_new();
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(fresh.source_counters(), made);
}

TEST(CameraBank, ObservationsCountStallsMissingAndSkew) {
  auto bank = two_cameras();
  ASSERT_TRUE(bank.push("front", frame(), 1'000'000).value());
  // wrist has no frame: missing; front seen for the first time.
  ASSERT_TRUE(bank.note_observation(bank.newest_frames().value()));
  // front unchanged: a stall.
  ASSERT_TRUE(bank.note_observation(bank.newest_frames().value()));
  // Records follow the order of the specs, so index 0 is front and 1 is wrist.
  auto recs = bank.camera_records(0).value();
  EXPECT_EQ(recs[0]["framesStalled"], 1u);
  EXPECT_EQ(recs[0]["frameIdCurrent"], 1);
  EXPECT_EQ(recs[0]["framesMissing"], 0u);
  // Wrist had no frame in either look, so both count as missing; frameIdCurrent is -1 while a
  // camera has no frame.
  EXPECT_EQ(recs[1]["framesMissing"], 2u);
  EXPECT_EQ(recs[1]["frameIdCurrent"], -1);
  // With only one camera holding a frame there is no spread of capture times to report.
  EXPECT_EQ(recs[0]["cameraSkewMsCurrent"], 0.0);  // one camera: no skew

  ASSERT_TRUE(bank.push("wrist", frame(), 1'012'345).value());
  // Pushing front again at the same capture time still gives id 2, so the next look sees a new id
  // and counts no stall.
  ASSERT_TRUE(bank.push("front", frame(), 1'000'000).value());
  ASSERT_TRUE(bank.note_observation(bank.newest_frames().value()));
  recs = bank.camera_records(0).value();
  EXPECT_EQ(recs[0]["framesStalled"], 1u);  // a new id, even at the same instant
  EXPECT_EQ(recs[1]["frameIdCurrent"], 1);
  // Skew is the spread of newest capture times: 1,012,345 − 1,000,000 µs = 12.345 ms.
  EXPECT_EQ(recs[1]["cameraSkewMsCurrent"], 12.345);
  // Every look counts as an observation, whether the camera was missing, stalled or fresh.
  EXPECT_EQ(recs[1]["observations"], 3u);
}

TEST(CameraBank, RecordsOfATwoCameraBank) {
  auto bank = two_cameras();
  // Before any observation a record has no cameraSkewMsCurrent key; it appears once
  // note_observation has run, as in the later records.
  EXPECT_EQ(util::json::dump(bank.camera_records(1234.5).value()[1]),
            R"({"blanks":0,"captureFpsCurrent":0.0,"captured":0,"decodeErrors":0,"fps":0.0,"frameIdCurrent":-1,)"
            R"("framesCaptured":0,"framesMissing":0,"framesStalled":0,"height":240,"id":"camera-wrist",)"
            R"("label":"wrist","missedReads":0,"missing":0,"nominalFps":15,"observations":0,"publishErrors":0,)"
            R"("publishFps":0.0,"published":0,"reopens":0,"stalls":0,"timestamp":1234.5,"type":"teleop-camera",)"
            R"("width":320})");

  auto front = bank.slot("front");
  ASSERT_TRUE(bank.push("front", frame(), 0).value());
  ASSERT_TRUE(bank.push("front", frame(), 500'000).value());
  // Three publishes with one flagged true give published 3 and blanks 1 in the record.
  ASSERT_TRUE(front->note_published(false));
  ASSERT_TRUE(front->note_published(true));
  ASSERT_TRUE(front->note_published(false));
  // Counters written straight into the source counters come out as missedReads, reopens,
  // decodeErrors and publishErrors.
  auto counters = front->source_counters_or_new();
  counters->missed_reads = 4;
  counters->reopens = 1;
  counters->decode_errors = 2;
  counters->publish_errors = 3;
  ASSERT_TRUE(bank.push("wrist", frame(), 250'000).value());
  ASSERT_TRUE(bank.note_observation(bank.newest_frames().value()));
  const auto recs = bank.camera_records(99.0).value();
  // Front's captures at 0 and 0.5 s give capture fps 1 / 0.5 = 2.0; skew is 500,000 − 250,000 µs =
  // 250 ms, shown on both records.
  EXPECT_EQ(util::json::dump(recs[0]),
            R"({"blanks":1,"cameraSkewMsCurrent":250.0,"captureFpsCurrent":2.0,"captured":2,"decodeErrors":2,)"
            R"("fps":2.0,"frameIdCurrent":2,"framesCaptured":2,"framesMissing":0,"framesStalled":0,"height":480,)"
            R"("id":"camera-front","label":"front","missedReads":4,"missing":0,"nominalFps":30,"observations":1,)"
            R"("publishErrors":3,"publishFps":3.0,"published":3,"reopens":1,"stalls":0,"timestamp":99.0,)"
            R"("type":"teleop-camera","width":640})");
  EXPECT_EQ(util::json::dump(recs[1]),
            R"({"blanks":0,"cameraSkewMsCurrent":250.0,"captureFpsCurrent":0.0,"captured":1,"decodeErrors":0,)"
            R"("fps":0.0,"frameIdCurrent":1,"framesCaptured":1,"framesMissing":0,"framesStalled":0,"height":240,)"
            R"("id":"camera-wrist","label":"wrist","missedReads":0,"missing":0,"nominalFps":15,"observations":1,)"
            R"("publishErrors":0,"publishFps":0.0,"published":0,"reopens":0,"stalls":0,"timestamp":99.0,)"
            R"("type":"teleop-camera","width":320})");
}

// Two specs with one label share a single slot, but each still yields its own record: both show
// the slot's count, each with its own width.
TEST(CameraBank, DuplicateLabelsShareTheLaterSlotAndReportTwice) {
  CameraBank bank({{"cam", 640, 480, 30}, {"cam", 320, 240, 10}}, 0, 0);
  EXPECT_EQ(bank.slots().size(), 1u);
  ASSERT_TRUE(bank.push("cam", frame(), 1).value());
  auto recs = bank.camera_records(0).value();
  ASSERT_EQ(recs.size(), 2u);
  for (auto& r : recs) EXPECT_EQ(r["captured"], 1u);
  EXPECT_EQ(recs[0]["width"], 640u);
  EXPECT_EQ(recs[1]["width"], 320u);
}

// A label declared twice must be observed once per look, or its counts would double.
TEST(CameraBank, ACameraDeclaredTwiceIsObservedOnce) {
  CameraBank bank({{"cam", 640, 480, 30}, {"other", 320, 240, 10}, {"cam", 320, 240, 10}}, 0, 0);
  // No frames yet, so every label is missing once.
  ASSERT_TRUE(bank.note_observation(bank.newest_frames().value()));  // nothing yet: one miss each
  // "other" never delivers; "cam" delivers a new frame before every look.
  for (std::uint64_t t = 1; t <= 3; ++t) {
    ASSERT_TRUE(bank.push("cam", frame(), t * 1000).value());
    ASSERT_TRUE(bank.note_observation(bank.newest_frames().value()));
  }
  // No new push since the last look: cam's id is unchanged, so this counts once as a stall.
  ASSERT_TRUE(bank.note_observation(bank.newest_frames().value()));  // unchanged: one stall
  const auto recs = bank.camera_records(0).value();
  ASSERT_EQ(recs.size(), 3u);
  for (std::size_t i : {0u, 2u}) {
    EXPECT_EQ(recs[i]["framesStalled"], 1u) << i;
    EXPECT_EQ(recs[i]["framesMissing"], 1u) << i;
    EXPECT_EQ(recs[i]["frameIdCurrent"], 3) << i;
  }
  // "other" never got a frame, so all five looks count as missing.
  EXPECT_EQ(recs[1]["framesMissing"], 5u);
  EXPECT_EQ(recs[1]["observations"], 5u);
}

// bps is taken as kbps (bps / 1000) and split by width × height: 640x480 and 320x240 are 4:1, so
// 2000 kbps splits 1600 / 400. If no camera has area the split is even (2000 / 3 = 666). A
// zero-area camera beside others, or a share under 1 kbps, gets 1. Zero bps or no cameras give an
// empty map. For a repeated label both areas enter the total, but only the later entry is kept:
// 1000 × 30000 / 40000 = 750.
TEST(SplitBitrate, Table) {
  using Split = std::map<std::string, std::uint32_t, std::less<>>;
  struct Case {
    const char* name;
    std::vector<CameraSpec> specs;
    std::uint32_t bps;
    Split expect;
  };
  const std::vector<Case> cases = {
      {"by area", {{"a", 640, 480, 30}, {"b", 320, 240, 30}}, 2'000'000, {{"a", 1600}, {"b", 400}}},
      {"one camera without area", {{"a", 0, 480, 30}}, 2'000'000, {{"a", 2000}}},
      {"no area at all", {{"a", 0, 0, 30}, {"b", 0, 5, 30}, {"c", 7, 0, 30}}, 2'000'000, {{"a", 666}, {"b", 666}, {"c", 666}}},
      {"0 kbps clamps to 1", {{"a", 640, 480, 30}, {"b", 320, 240, 30}}, 500, {{"a", 1}, {"b", 1}}},
      {"zero-area camera beside others", {{"a", 640, 480, 30}, {"z", 0, 0, 30}}, 1'000'000, {{"a", 1000}, {"z", 1}}},
      {"0 bps", {{"a", 640, 480, 30}}, 0, {}},
      {"no cameras", {}, 1'000'000, {}},
      {"repeated label keeps the later", {{"a", 100, 100, 30}, {"a", 300, 100, 30}}, 1'000'000, {{"a", 750}}},
  };
  // Streaming the case name identifies the failing row.
  for (const auto& c : cases) EXPECT_EQ(follower::camera::split_bitrate(c.specs, c.bps), c.expect) << c.name;
}

// kbps x area overflows 64 bits for large sizes; the split must not wrap.
TEST(SplitBitrate, HugeAreasAgainst128BitArithmetic) {
  // The expected shares are recomputed here in 128-bit arithmetic, since (2^32 − 1)^2 alone is
  // near 2^64 and the sum of areas and the product with kbps exceed 64 bits.
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  const std::vector<CameraSpec> specs = {{"a", kMax, kMax, 30}, {"b", kMax, 3, 30}, {"c", 65536, 65536, 30}};
  const std::uint32_t bps = kMax;
  unsigned __int128 total = 0;
  for (const auto& s : specs) total += static_cast<unsigned __int128>(s.width) * s.height;
  const auto got = follower::camera::split_bitrate(specs, bps);
  for (const auto& s : specs) {
    // The reference share is kbps × area / total, clamped to [1, 2^32 − 1].
    const unsigned __int128 share = static_cast<unsigned __int128>(bps / 1000) * s.width * s.height / total;
    const auto expect = static_cast<std::uint32_t>(std::max<unsigned __int128>(1, std::min<unsigned __int128>(share, kMax)));
    EXPECT_EQ(got.at(s.label), expect) << s.label;
  }
  // kbps is 4294967295 / 1000 = 4294967; b's and c's areas make the total slightly larger than
  // a's, so a's share floors to 4294966.
  EXPECT_EQ(got.at("a"), 4294966u);  // nearly all of it
}

}  // namespace
