// The age bound on received pictures: delays judged against the quickest
// delivery seen, whatever the offset between the two clocks, and against the
// robot's state frames once they are heard.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "protocol/late_pictures.hpp"

namespace teleop {
namespace {

using protocol::LatePictures;
using protocol::StateDelays;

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

// Without a state frame heard, the pictures are judged on their own delays.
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

// One robot whose state frames (every 10 ms, 5 ms on their lane) and 30 fps
// pictures (40 ms through encoder, room and decoder) carry instants of the
// same robot clock; the receiver's clock reads 7 s more. Two seconds on
// time, then each course's event.
constexpr std::int64_t kEventUs = 2'000'000;
constexpr std::int64_t kStatePeriodUs = 10'000;
constexpr std::int64_t kStateTransitUs = 5'000;
constexpr std::int64_t kPicturePeriodUs = 33'333;
constexpr std::int64_t kPictureTransitUs = 40'000;
constexpr std::int64_t kClockOffsetUs = 7'000'000;

struct Course {
  std::string name;
  std::int64_t end_us;  // the last capture instant
  // Extra delay of the picture captured at an instant: a video queue.
  std::function<std::int64_t(std::int64_t)> queue = [](std::int64_t) { return std::int64_t{0}; };
  // From the event the video is held this long, then its backlog sent at
  // `speed` times real time.
  std::int64_t stall_us = 0;
  double speed = 1.0;
  bool stall_states = false;  // the state frames held and let go with the video (a receiver that stalled)
  std::int64_t picture_period_us = kPicturePeriodUs;
  std::int64_t clock_step_us = 0;  // the robot's clock from the event on, both lanes
  std::int64_t route_us = 0;       // both lanes slower (or quicker) from the event on
  // The state lane alone slower, for the frame captured at an instant.
  std::function<std::int64_t(std::int64_t)> state_lane = [](std::int64_t) { return std::int64_t{0}; };
  std::optional<std::int64_t> forged_stamp_us = std::nullopt;  // carried by the first picture of the event
  std::int64_t slow_ppm = 0;                    // the robot's clock against the receiver's
  std::int64_t states_from_us = 0;              // no state frame captured before
  // On-time pictures captured in [event + from, event + to) may be lost.
  std::int64_t may_lose_from_us = 0;
  std::int64_t may_lose_to_us = 0;
};

struct Delivery {
  std::int64_t at_us;  // receiver's clock
  bool picture;
  std::int64_t stamp_us;  // robot's clock
  std::int64_t capture_us = 0;  // the true instant, for the verdict
  std::int64_t excess_us = 0;   // beyond the quickest path the picture could have come on
  bool forged = false;
};

std::vector<Delivery> deliveries(const Course& c) {
  auto robot_clock = [&](std::int64_t t) {
    return t - t / 1'000'000 * c.slow_ppm + (t >= kEventUs ? c.clock_step_us : 0);
  };
  auto route = [&](std::int64_t t) { return t >= kEventUs ? c.route_us : 0; };
  // What came in the stall leaves after it, each lane's backlog at `speed`.
  auto stalled = [&](std::int64_t at, std::int64_t& sent, std::int64_t period_us) {
    if (c.stall_us > 0 && at >= kEventUs) {
      at = std::max({at, kEventUs + c.stall_us, sent + static_cast<std::int64_t>(static_cast<double>(period_us) / c.speed)});
    }
    return sent = at;
  };
  std::vector<Delivery> out;
  std::int64_t state_sent = INT64_MIN;
  for (std::int64_t t = c.states_from_us; t <= c.end_us; t += kStatePeriodUs) {
    std::int64_t at = t + kStateTransitUs + route(t) + c.state_lane(t);
    if (c.stall_states) at = stalled(at, state_sent, kStatePeriodUs);
    out.push_back(Delivery{at + kClockOffsetUs, false, robot_clock(t)});
  }
  std::int64_t sent = INT64_MIN;
  bool forged = false;
  for (std::int64_t t = 0; t <= c.end_us; t += c.picture_period_us) {
    const std::int64_t quickest = t + kPictureTransitUs + route(t);
    const std::int64_t at = stalled(quickest + c.queue(t), sent, c.picture_period_us);
    Delivery d{at + kClockOffsetUs, true, robot_clock(t), t, at - quickest};
    if (c.forged_stamp_us && t >= kEventUs && !forged) {
      d.stamp_us = *c.forged_stamp_us;
      d.forged = forged = true;
    }
    out.push_back(d);
  }
  std::stable_sort(out.begin(), out.end(), [](const Delivery& a, const Delivery& b) { return a.at_us < b.at_us; });
  return out;
}

// A picture is kept exactly when it came no more than the bound later than
// the quickest path would have brought it: whether a backlog grows, stands
// or drains, while the robot's clock or the route changes under both lanes.
TEST(LatePictures, AgainstTheStateFramesNoPictureLaterThanTheBoundIsKept) {
  auto ramp = [](std::int64_t per_s, std::int64_t for_us, std::int64_t stand_us, std::int64_t drain_per_s) {
    return [=](std::int64_t t) -> std::int64_t {
      const std::int64_t since = t - kEventUs;
      if (since < 0) return 0;
      const std::int64_t top = for_us / 1'000 * per_s / 1'000;
      if (since < for_us) return since / 1'000 * per_s / 1'000;
      if (since < for_us + stand_us) return top;
      return std::max<std::int64_t>(0, top - (since - for_us - stand_us) / 1'000 * drain_per_s / 1'000);
    };
  };
  const std::vector<Course> courses = {
      {.name = "a 2 s stall drained at 1.1x real time", .end_us = kEventUs + 25'000'000, .stall_us = 2'000'000,
       .speed = 1.1},
      {.name = "a 2 s stall drained at 1.5x real time", .end_us = kEventUs + 8'000'000, .stall_us = 2'000'000,
       .speed = 1.5},
      {.name = "a 2 s stall drained at 3x real time", .end_us = kEventUs + 5'000'000, .stall_us = 2'000'000,
       .speed = 3.0},
      {.name = "a backlog growing 0.5 s a second for 6 s, then draining as fast",
       .end_us = kEventUs + 14'000'000,
       .queue = ramp(500'000, 6'000'000, 0, 500'000)},
      {.name = "a backlog grown to 3 s that stands for 10 s",
       .end_us = kEventUs + 16'000'000,
       .queue = ramp(500'000, 6'000'000, 10'000'000, 0)},
      {.name = "the robot's clock steps 5 s ahead",
       .end_us = kEventUs + 5'000'000,
       .clock_step_us = 5'000'000,
       .may_lose_from_us = -100'000},
      {.name = "the robot's clock steps 5 s back",
       .end_us = kEventUs + 5'000'000,
       .clock_step_us = -5'000'000,
       .may_lose_to_us = 1'100'000},
      {.name = "the route 400 ms slower for good", .end_us = kEventUs + 5'000'000, .route_us = 400'000,
       .may_lose_to_us = 1'100'000},
      // What was sent in the 400 ms before is overtaken: older than pictures already shown.
      {.name = "the route 400 ms quicker for good", .end_us = kEventUs + 5'000'000, .route_us = -400'000,
       .may_lose_from_us = -500'000},
      {.name = "one stamp an hour ahead", .end_us = kEventUs + 5'000'000, .forged_stamp_us = 3'600'000'000LL},
      {.name = "one stamp an hour behind", .end_us = kEventUs + 5'000'000, .forged_stamp_us = -3'600'000'000LL},
      {.name = "the robot's clock 100 ppm slow for an hour", .end_us = 3'600'000'000LL, .slow_ppm = 100},
      {.name = "the state lane's first 0.6 s of frames 300 ms late, then a stall",
       .end_us = kEventUs + 8'000'000,
       .stall_us = 2'000'000,
       .speed = 1.5,
       .state_lane = [](std::int64_t t) -> std::int64_t { return t < 600'000 ? 300'000 : 0; }},
      {.name = "the state lane alone 400 ms slower for 1.6 s, then a stall",
       .end_us = kEventUs + 8'000'000,
       .stall_us = 2'000'000,
       .speed = 1.5,
       .state_lane = [](std::int64_t t) -> std::int64_t { return t >= 200'000 && t < 1'800'000 ? 400'000 : 0; }},
      {.name = "a 4 fps camera, one stamp an hour ahead",
       .end_us = kEventUs + 5'000'000,
       .picture_period_us = 250'000,
       .forged_stamp_us = 3'600'000'000LL},
      {.name = "a 4 fps camera, a 2 s stall drained at 1.5x real time",
       .end_us = kEventUs + 8'000'000,
       .stall_us = 2'000'000,
       .speed = 1.5,
       .picture_period_us = 250'000},
      // The receiver's own thread stalled: both lanes come late, then at once.
      {.name = "both lanes held 2 s, then let go at 20x real time",
       .end_us = kEventUs + 5'000'000,
       .stall_us = 2'000'000,
       .speed = 20.0,
       .stall_states = true},
      {.name = "state frames heard only after a second of pictures, then a stall",
       .end_us = kEventUs + 8'000'000,
       .stall_us = 2'000'000,
       .speed = 1.5,
       .states_from_us = 1'000'000},
  };
  for (const Course& c : courses) {
    LatePictures late;
    StateDelays reference;
    std::uint64_t wrong = 0;
    std::uint64_t late_seen = 0;
    std::string first_wrong;
    for (const Delivery& d : deliveries(c)) {
      if (!d.picture) {
        reference.observe(d.stamp_us, d.at_us);
        continue;
      }
      const bool judged_late = late.late(d.stamp_us, d.at_us, reference);
      late_seen += judged_late;
      if (d.forged) continue;
      const bool is_late = d.excess_us > protocol::kPictureLateBoundUs;
      const std::int64_t since = d.capture_us - kEventUs;
      if (judged_late == is_late || (!is_late && since >= c.may_lose_from_us && since < c.may_lose_to_us)) continue;
      if (wrong++ == 0) {
        first_wrong = (judged_late ? "dropped the picture captured at " : "kept the picture captured at ") +
                      std::to_string(d.capture_us) + " us, " + std::to_string(d.excess_us) + " us late";
      }
    }
    EXPECT_EQ(wrong, 0u) << c.name << ": first " << first_wrong;
    EXPECT_EQ(late.dropped(), late_seen) << c.name;
  }
}

TEST(LatePictures, TheStateDelayIsTheQuickestOfTheLastOneToTwoWindows) {
  StateDelays reference;
  EXPECT_FALSE(reference.delay_us());
  reference.observe(0, 30'000);        // window 0
  reference.observe(10'000, 20'000);   // window 0, quicker: at once
  EXPECT_EQ(reference.delay_us(), 10'000);
  reference.observe(600'000, 650'000);  // window 1: the quicker one still counts
  EXPECT_EQ(reference.delay_us(), 10'000);
  reference.observe(1'000'000, 1'050'000);  // window 2: only windows 1 and 2
  EXPECT_EQ(reference.delay_us(), 50'000);
  reference.observe(0, 1'010'000);  // stamped late by another thread: still this window
  EXPECT_EQ(reference.delay_us(), 50'000);
  // After a silence the last delay stands until a whole window has passed at
  // the new one.
  reference.observe(5'000'000, 5'900'000);  // window 11
  EXPECT_EQ(reference.delay_us(), 50'000);
  reference.observe(5'500'000, 6'400'000);  // window 12
  EXPECT_EQ(reference.delay_us(), 50'000);
  reference.observe(6'000'000, 6'900'000);  // window 13: only windows 12 and 13
  EXPECT_EQ(reference.delay_us(), 900'000);
  reference.observe(INT64_MAX, INT64_MIN);  // ends of the range: saturated, no wrap
  EXPECT_EQ(reference.delay_us(), INT64_MIN);
  reference.restart();
  EXPECT_FALSE(reference.delay_us());
}

}  // namespace
}  // namespace teleop
