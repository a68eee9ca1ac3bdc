// The age bound on received pictures: delays judged against the quickest
// delivery seen, whatever the offset between the two clocks.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/late_pictures.hpp"

namespace teleop {
namespace {

using protocol::LatePictures;

struct Picture {
  std::int64_t capture_us;
  std::int64_t arrival_us;
  bool late;
};

struct PictureCase {
  std::string name;
  std::vector<Picture> pictures;
};

TEST(LatePictures, JudgesEachDelayAgainstTheQuickestDeliverySeen) {
  // 30 fps; the clocks' offset is arbitrary (the receiver's clock reads
  // 5 s more, or 1000 s less, than the sender's).
  const std::vector<PictureCase> cases = {
      {"steady delivery is never late",
       {{0, 5'010'000, false}, {33'000, 5'043'000, false}, {66'000, 5'076'000, false}}},
      {"at the bound is kept, one microsecond past it dropped",
       {{0, 5'010'000, false}, {0, 5'260'000, false}, {0, 5'260'001, true}}},
      {"a queue that builds up is cut once it passes the bound, and recovers",
       {{0, 10'000, false},
        {33'000, 143'000, false},
        {66'000, 276'000, false},
        {99'000, 409'000, true},
        {132'000, 542'000, true},
        {165'000, 185'000, false}}},
      {"a receiver clock behind the sender's",
       {{1'000'000'000, 10'000, false}, {1'000'033'000, 43'000, false}, {1'000'066'000, 400'000, true}}},
      {"the first picture is the baseline however late: only a further delay counts",
       {{0, 3'000'000, false}, {33'000, 3'033'000, false}}},
      {"a quicker picture lowers the baseline for the ones after it",
       {{0, 400'000, false}, {33'000, 43'000, false}, {66'000, 330'000, true}}},
      {"an older picture arriving later is judged by its own delay",
       {{100'000, 110'000, false}, {33'000, 120'000, false}, {0, 300'000, true}}},
      {"instants at the ends of the range neither wrap nor crash",
       {{INT64_MIN, INT64_MAX, false}, {INT64_MAX, INT64_MIN, false}}},
  };
  for (const auto& c : cases) {
    LatePictures late;
    std::uint64_t dropped = 0;
    for (std::size_t i = 0; i < c.pictures.size(); ++i) {
      const Picture& p = c.pictures[i];
      EXPECT_EQ(late.late(p.capture_us, p.arrival_us), p.late) << c.name << ", picture " << i;
      dropped += p.late;
    }
    EXPECT_EQ(late.dropped(), dropped) << c.name;
  }
}

TEST(LatePictures, TheBaselineCreepsWithCaptureTimeSoThatClockDriftIsAbsorbed) {
  // The sender's clock runs 100 ppm slow against the receiver's: over an
  // hour the delay grows by 360 ms, which a fixed baseline would take for a
  // queue and then drop every picture.
  LatePictures late;
  std::uint64_t late_count = 0;
  for (std::int64_t s = 0; s <= 3600; ++s) {
    const std::int64_t capture = s * 1'000'000;
    const std::int64_t arrival = capture + 10'000 + s * 100;
    late_count += late.late(capture, arrival);
  }
  EXPECT_EQ(late_count, 0u);
  // A real queue of 400 ms still counts after the hour.
  EXPECT_TRUE(late.late(3601 * 1'000'000LL, 3601 * 1'000'000LL + 10'000 + 360'100 + 400'000));
}

// A baseline made wrong by one event (a clock stepped back, a host clock
// that paused, one forged stamp from far in the future) would otherwise
// drop every picture for minutes: a second of nothing but late pictures
// takes the new level as the baseline.
TEST(LatePictures, ASecondOfOnlyLatePicturesTakesTheNewLevelAsTheBaseline) {
  struct ClockStep {
    std::string name;
    std::int64_t outlier_capture_us;  // one picture before the step, or 0
    std::int64_t step_us;             // added to every later delay
    std::int64_t growth_per_s_us;     // a queue that keeps growing by this much a second
  };
  for (const auto& [name, outlier, step, growth] :
       {ClockStep{"the sender's clock steps back 5 s", 0, 5'000'000, 0},
        ClockStep{"the route gets 400 ms slower for good", 0, 400'000, 0},
        ClockStep{"one stamp from an hour in the future", 3'600'000'000LL, 0, 0},
        ClockStep{"a queue growing by 400 ms a second is never taken for the new level", 0, 300'000, 400'000}}) {
    LatePictures late;
    std::int64_t t = 0;
    for (; t < 2'000'000; t += 33'000) ASSERT_FALSE(late.late(t, t + 10'000)) << name;
    const std::int64_t from = t;
    if (outlier != 0) late.late(t + outlier, t + 10'000);
    auto delay = [&](std::int64_t at) { return 10'000 + step + (at - from) * growth / 1'000'000; };
    std::int64_t first_kept = -1;
    for (std::int64_t end = t + 5'000'000; t < end; t += 33'000) {
      if (!late.late(t, t + delay(t)) && first_kept < 0) first_kept = t;
      // Once kept again, the stream stays kept.
      if (first_kept >= 0) {
        EXPECT_FALSE(late.late(t + 1, t + 1 + delay(t))) << name << " at " << t;
      }
    }
    if (growth > 0) {
      EXPECT_LT(first_kept, 0) << name << ": kept a picture at " << first_kept;
      continue;
    }
    ASSERT_GE(first_kept, 0) << name << ": never recovered";
    EXPECT_LE(first_kept - from, 1'100'000) << name << ": recovered only after " << first_kept - from << " us";
  }
}

TEST(LatePictures, ARestartForgetsTheBaselineButKeepsTheCount) {
  LatePictures late;
  EXPECT_FALSE(late.late(0, 10'000));
  EXPECT_TRUE(late.late(33'000, 600'000));
  // A new sender whose clock starts afresh: its first picture is no queue.
  late.restart();
  EXPECT_FALSE(late.late(0, 900'000));
  EXPECT_FALSE(late.late(33'000, 933'000));
  EXPECT_EQ(late.dropped(), 1u);
}

}  // namespace
}  // namespace teleop
