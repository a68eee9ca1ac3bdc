// Received video: keyframe recovery, track naming, frame acceptance on the
// robot's clock, parked frames, the join tolerance and the reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "leader/shared.hpp"
#include "leader_fixture.hpp"
#include "support/held_video.hpp"
#include "util/json_write.hpp"

namespace teleop {

using leader::KeyframeRecovery;
using leader::LeaderCfg;
using leader::LeaderQueue;
using leader::LeaderShared;
using leader::OperatorEvent;
using protocol::Lane;
using transport::RemoteFrame;
using transport::RemoteTrack;
namespace {

using namespace leader_testing;

// ------------------------------------------------------------ recovery

struct Step {
  std::int64_t gap;    // RTP ticks after the previous frame
  std::uint64_t lost;  // cumulative packets lost
  double at;           // session seconds
  // True when observe is expected to return true for this frame, meaning the recovery asks for a
  // keyframe at that moment.
  bool asks;
};
// Expected counter values once every step has run; requests leaves out the request made from
// scheduled_at, which the loop adds back as base, and gaps is the expected length of the interval
// history.
struct Counts {
  std::uint64_t requests, stalls, recoveries, skipped;
  std::size_t gaps;
};

// Nine frames 3000 ticks apart (30 fps): eight gaps, median 3000; the last at t = 10.
std::vector<Step> warm(std::uint64_t lost = 0, std::size_t gaps = 8) {
  // The first frame has a gap of 0 and only seeds the timestamp; frame i lands at 10.0 − 0.033 ×
  // (gaps − i), so with eight gaps the first comes at 9.736 and the last at exactly 10.0.
  std::vector<Step> s;
  for (std::size_t i = 0; i <= gaps; ++i) s.push_back({i == 0 ? 0 : 3000, lost, 10.0 - 0.033 * double(gaps - i), false});
  return s;
}
// a is taken by value, so the list returned by warm() is extended and handed back without touching
// the caller's copy.
std::vector<Step> then(std::vector<Step> a, std::vector<Step> b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(KeyframeRecovery, Cases) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::optional<double> scheduled_at;  // a subscription request before the steps
    Counts counts;
  };
  // In the second-stall case the 5000 gap also exceeds 4800 with loss rising to 2, so two stalls
  // share one recovery, and the 12.61 frame falls past the window end of 12.6. A gap of zero or
  // below clears the history, so the large gap after it becomes its only entry and, with fewer
  // than eight gaps, cannot stall.
  const Case cases[] = {
      {"4800 over a median of 3000 is no stall", then(warm(), {{4800, 1, 10.03, false}}), {}, {0, 0, 0, 0, 9}},
      {"4801 without new loss is skipped at capture", then(warm(), {{4801, 0, 10.03, false}}), {}, {0, 0, 0, 1, 8}},
      {"4801 with new loss asks at once", then(warm(), {{4801, 1, 10.03, true}}), {}, {1, 1, 1, 0, 8}},
      {"a request 0.3 s earlier holds the stall's request back",
       then(warm(), {{4801, 1, 10.03, false}, {3000, 1, 10.53, true}}), 9.73, {1, 1, 1, 0, 9}},
      {"inside the window: 0.3 s asks nothing, 0.6 s asks again",
       then(warm(), {{4801, 1, 10.0, true}, {3000, 1, 10.3, false}, {3000, 1, 10.6, true}}), {}, {2, 1, 1, 0, 10}},
      {"1.7 s after the last stall the window is closed",
       then(warm(), {{4801, 1, 10.0, true}, {3000, 1, 11.7, false}}), {}, {1, 1, 1, 0, 9}},
      {"a second stall extends the window without a new recovery",
       then(warm(), {{4801, 1, 10.0, true}, {5000, 2, 11.0, true}, {3000, 2, 12.5, true}, {3000, 2, 12.61, false}}),
       {}, {3, 2, 1, 0, 10}},
      {"a timestamp that does not advance empties the history",
       then(warm(), {{0, 0, 10.03, false}, {4801, 1, 10.06, false}}), {}, {0, 0, 0, 0, 1}},
      {"a timestamp that goes back empties the history",
       then(warm(), {{-10, 0, 10.03, false}, {90000, 1, 10.06, false}}), {}, {0, 0, 0, 0, 1}},
      {"fewer than 8 gaps never stall", then(warm(0, 7), {{90000, 1, 10.03, false}}), {}, {0, 0, 0, 0, 8}},
      {"the history keeps 30 gaps", then(warm(0, 40), {}), {}, {0, 0, 0, 0, 30}},
  };
  // Each case runs on a fresh KeyframeRecovery, so counters and window never carry over between
  // cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyframeRecovery r;
    // A request noted here counts in requests() and also sets the time from which the next request
    // is spaced, which is why the stall at 10.03 stays silent.
    if (c.scheduled_at) r.note_request(*c.scheduled_at);
    // 0xFFFF'F000 leaves 4096 ticks below 2^32, so the second 3000-tick gap wraps to 1904; the
    // table's counts match the unwrapped cases only if that gap still reads as 3000.
    std::uint32_t rtp = 0xFFFF'F000u;  // crosses the 32-bit wrap on the way
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      // A negative gap wraps through the unsigned cast, so −10 moves the stamp ten ticks back
      // modulo 2^32.
      rtp = static_cast<std::uint32_t>(rtp + static_cast<std::uint32_t>(s.gap));
      EXPECT_EQ(r.observe(rtp, s.lost, s.at), s.asks) << "step " << i;
    }
    // The request from scheduled_at is counted by requests(), so one is added to the expected
    // count.
    const std::uint64_t base = c.scheduled_at ? 1 : 0;
    EXPECT_EQ(r.requests(), c.counts.requests + base);
    EXPECT_EQ(r.stalls(), c.counts.stalls);
    EXPECT_EQ(r.recoveries(), c.counts.recoveries);
    EXPECT_EQ(r.skipped(), c.counts.skipped);
    EXPECT_EQ(r.gap_count(), c.counts.gaps);
  }
}

// Nine frames at one session time give eight 3000-tick gaps; the stall at 10.0 sets the window end
// to 11.6, and the second stall at 11.0 pushes it to 12.6 while recoveries stays at 1 because the
// window was still open.
TEST(KeyframeRecovery, SecondStallMovesTheWindowEnd) {
  KeyframeRecovery k;
  std::uint32_t rtp = 0;
  for (int i = 0; i < 9; ++i) (void)k.observe(rtp += 3000, 0, 9.0);
  EXPECT_TRUE(k.observe(rtp += 4801, 1, 10.0));
  EXPECT_DOUBLE_EQ(k.window_end(), 11.6);
  EXPECT_TRUE(k.observe(rtp += 5000, 2, 11.0));
  EXPECT_DOUBLE_EQ(k.window_end(), 12.6);  // 2.6 s after the first stall
  EXPECT_EQ(k.recoveries(), 1u);
}

// ------------------------------------------------------------ tracks

TEST(ReceivedTracks, UnknownTrackIsDroppedUncounted) {
  // A frame for a track id never passed to on_track touches no track, received-video record, pixel
  // store or unsynced count, and emits no event.
  Fixture f;
  f.robot_with_camera();
  f.drain();
  f.shared->on_video(frame("nope", ntp_at(1000)));
  EXPECT_EQ(f.shared->track("T1")->frames, 0u);
  EXPECT_FALSE(f.shared->rxvideo("wrist"));
  EXPECT_TRUE(f.shared->pixels("wrist").empty());
  EXPECT_EQ(f.shared->frames_unsynced(), 0u);
  EXPECT_TRUE(f.drain().operator_events.empty());
}

// Before any announce the track carries only a producer id, so each frame counts both as a frame
// and as a frame before identity, and only the newest is held as pending.
TEST(ReceivedTracks, UnlabelledFramesKeepOnlyTheNewestUntilTheAnnounceNamesThem) {
  Fixture f;
  f.shared->on_track(RemoteTrack{"T1", "r1", std::nullopt, "pid-1", true});
  RemoteFrame last;
  for (std::uint64_t i = 1; i <= 3; ++i) {
    last = frame("T1", ntp_at(i * 33'000), static_cast<std::uint32_t>(i * 3000));
    f.shared->on_video(last);
  }
  auto st = f.shared->track("T1");
  EXPECT_EQ(st->frames, 3u);
  EXPECT_EQ(st->frames_before_identity, 3u);
  ASSERT_TRUE(st->pending);
  EXPECT_EQ(st->pending->pixels, last.pixels);  // the same buffer
  EXPECT_FALSE(f.shared->rxvideo("wrist"));
  EXPECT_TRUE(f.shared->pixels("wrist").empty());
  f.drain();

  // The announce maps producer pid-1 to the camera wrist, which names T1, clears its pending frame
  // and queues TrackNamed with "producer_id" as the source of the name.
  f.shared->on_frame("r1", announce_frame("arm", kEpochMs, {{"pid-1", "wrist"}}), Lane::Reliable);
  st = f.shared->track("T1");
  ASSERT_TRUE(st->label);
  EXPECT_EQ(*st->label, "wrist");
  EXPECT_FALSE(st->pending);
  // The pending frame went to acceptance ahead of the announce's own core
  // call, so it waits in the park for the epoch and the joiner.
  const auto parked = f.shared->parked("wrist");
  ASSERT_EQ(parked.size(), 1u);
  EXPECT_EQ(parked[0].pixels, last.pixels);
  // set_cameras gives the joiner the wrist camera, and only with it in place does drain_park move
  // the parked frame into the pixel store.
  f.shared->core().lock().value()->set_cameras({"wrist"}, "wrist", 20'000, 400'000, 250'000);
  f.shared->drain_park();
  const auto px = f.shared->pixels("wrist");
  ASSERT_EQ(px.size(), 1u);
  EXPECT_EQ(px[0].pixels, last.pixels);
  const LeaderQueue q = f.drain();
  ASSERT_FALSE(q.operator_events.empty());
  EXPECT_EQ(q.operator_events.front(), (OperatorEvent{OperatorEvent::TrackNamed{"producer_id", "wrist"}}));
}

// Here the announce comes first, so each track is named as it arrives: T1 through its producer id,
// T2 by its own label with "meta_data" as the source, while producer pid-9 is in no announce and
// T3 yields TrackUnnamed.
TEST(ReceivedTracks, AnnouncedTrackNamesItselfAtArrival) {
  Fixture f;
  f.shared->on_frame("r1", announce_frame("arm", kEpochMs, {{"pid-1", "wrist"}}), Lane::Reliable);
  f.drain();
  f.shared->on_track(RemoteTrack{"T1", "r1", std::nullopt, "pid-1", true});
  f.shared->on_track(RemoteTrack{"T2", "r1", "own", "pid-1", true});  // its own label wins
  f.shared->on_track(RemoteTrack{"T3", "r1", std::nullopt, "pid-9", true});
  EXPECT_EQ(*f.shared->track("T1")->label, "wrist");
  EXPECT_EQ(*f.shared->track("T2")->label, "own");
  EXPECT_FALSE(f.shared->track("T3")->label);
  const LeaderQueue q = f.drain();
  ASSERT_EQ(q.operator_events.size(), 3u);
  EXPECT_EQ(q.operator_events[0], (OperatorEvent{OperatorEvent::TrackNamed{"producer_id", "wrist"}}));
  EXPECT_EQ(q.operator_events[1], (OperatorEvent{OperatorEvent::TrackNamed{"meta_data", "own"}}));
  EXPECT_NE(q.operator_events[2].get<OperatorEvent::TrackUnnamed>(), nullptr);
}

// A second on_track for T1 replaces its state: frame count, subscribe requests and recovery
// history restart, and armed_at takes the clock time of the new arrival, 20.0.
TEST(ReceivedTracks, TrackArrivingAgainStartsOver) {
  Fixture f;
  f.robot_with_camera();
  for (int i = 0; i < 3; ++i) f.shared->on_video(frame("T1", ntp_at(1000 + i), 3000 * i));
  f.clock->set(20.0);
  f.shared->on_track(RemoteTrack{"T1", "r1", "wrist", std::nullopt, true});
  const auto st = f.shared->track("T1");
  EXPECT_EQ(st->frames, 0u);
  EXPECT_EQ(st->armed_at, 20.0);
  EXPECT_EQ(st->subscribe_requests, 0u);
  EXPECT_EQ(st->recovery.gap_count(), 0u);
}

// Nine frames 3000 ticks apart fill the eight gaps the recovery needs; the 9000-tick gap with a
// raised loss count is then a stall that asks at once.
TEST(ReceivedTracks, RecoveryRequestGoesToTheTransportAndTheQueue) {
  Fixture f;
  f.robot_with_camera();
  std::uint32_t rtp = 0;
  for (int i = 0; i < 9; ++i) {
    f.clock->advance(0.033);
    f.shared->on_video(frame("T1", ntp_at(1000), rtp += 3000));
  }
  f.drain();
  f.clock->advance(0.1);
  f.shared->on_video(frame("T1", ntp_at(1000), rtp += 9000, 4));
  // The request reaches the transport under the track id and the queue as a Keyframe event under
  // the camera label, tagged "recovery".
  EXPECT_EQ(f.net->keyframe_requests(), (std::vector<std::string>{"T1"}));
  const LeaderQueue q = f.drain();
  EXPECT_EQ(q.operator_events.front(), (OperatorEvent{OperatorEvent::Keyframe{"recovery", "wrist"}}));
}

// ------------------------------------------------------------ acceptance

TEST(CaptureInstant, EpochAndBadInput) {
  const std::uint64_t epoch_us = static_cast<std::uint64_t>(kEpochMs) * 1000;
  struct Case {
    const char* name;
    std::uint64_t ntp;
    double vepoch;
    std::optional<std::uint64_t> us;
  };
  const Case cases[] = {
      {"the epoch itself", ntp_of_unix_us(epoch_us), kEpochMs, 0u},
      {"one microsecond earlier", ntp_of_unix_us(epoch_us - 1), kEpochMs, std::nullopt},
      {"33.3 ms in", ntp_of_unix_us(epoch_us + 33'300), kEpochMs, 33'300u},
      {"a fractional epoch is truncated", ntp_of_unix_us(1'000'001), 1000.0009, 1u},
      {"NTP 0", 0, kEpochMs, std::nullopt},
      {"NTP 2^64 - 1", std::numeric_limits<std::uint64_t>::max(), kEpochMs, std::nullopt},
      {"epoch 1e300", ntp_of_unix_us(epoch_us), 1e300, std::nullopt},
      {"epoch -1e300", ntp_of_unix_us(epoch_us), -1e300, std::nullopt},
      {"epoch -9.2e15 ms", std::numeric_limits<std::uint64_t>::max(), -9.2e15, std::nullopt},
      {"epoch infinite", ntp_of_unix_us(epoch_us), std::numeric_limits<double>::infinity(), std::nullopt},
      {"epoch NaN", ntp_of_unix_us(epoch_us), std::nan(""), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(LeaderShared::capture_us(c.ntp, c.vepoch), c.us) << c.name;
}

// Each bad stamp yields one unsynced frame: counted, reported once as FrameUnsynced, and neither
// stored nor parked.
TEST(FrameAcceptance, BadStampsAreUnsynced) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> ntp;
    double vepoch;
  };
  const Case cases[] = {
      {"no capture time", std::nullopt, kEpochMs},
      {"NTP 0", 0, kEpochMs},
      {"NTP 2^64 - 1", std::numeric_limits<std::uint64_t>::max(), kEpochMs},
      {"epoch 1e300", ntp_at(1000), 1e300},
      {"epoch -1e300", ntp_at(1000), -1e300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.shared->on_frame("r1", announce_frame("arm", c.vepoch, {{std::nullopt, "wrist"}}), Lane::Reliable);
    f.shared->on_track(RemoteTrack{"T1", "r1", "wrist", std::nullopt, true});
    f.drain();
    f.shared->on_video(frame("T1", c.ntp));
    EXPECT_EQ(f.shared->frames_unsynced(), 1u);
    EXPECT_TRUE(f.shared->pixels("wrist").empty());
    EXPECT_TRUE(f.shared->parked("wrist").empty());
    const LeaderQueue q = f.drain();
    ASSERT_EQ(q.operator_events.size(), 1u);
    EXPECT_EQ(q.operator_events[0], (OperatorEvent{OperatorEvent::FrameUnsynced{"wrist"}}));
  }
}

TEST(FrameAcceptance, FramesBeforeTheAnnounceAreParkedThenRefedInCaptureOrder) {
  Fixture f;
  f.shared->on_track(RemoteTrack{"T1", "r1", "wrist", std::nullopt, true});
  std::vector<RemoteFrame> sent;
  // Each comes as quickly as the one before: none waited in a queue.
  for (std::uint64_t i = 1; i <= 40; ++i) {
    f.clock->set(10.0 + static_cast<double>(i) * 0.033);
    sent.push_back(frame("T1", ntp_at(i * 33'000), static_cast<std::uint32_t>(i * 3000)));
    f.shared->on_video(sent.back());
  }
  // The park holds 32 frames per label, so of 40 arrivals the eight oldest are pushed out and
  // counted as unsynced.
  EXPECT_EQ(f.shared->parked("wrist").size(), 32u);
  EXPECT_EQ(f.shared->parked_labels(), 1u);
  EXPECT_EQ(f.shared->frames_unsynced(), 8u);
  EXPECT_EQ(count_unsynced(f.drain()), 8u);

  // The epoch alone lets new frames through while the parked ones wait.
  f.shared->on_frame("r1", announce_frame("arm", kEpochMs, {{std::nullopt, "wrist"}}), Lane::Reliable);
  // With an epoch but no joiner cameras, drain_park leaves every parked frame where it is.
  f.shared->drain_park();
  EXPECT_EQ(f.shared->parked("wrist").size(), 32u);
  f.clock->set(10.0 + 41 * 0.033);
  // Frame 41 goes straight to the store and takes id 1.
  f.shared->on_video(frame("T1", ntp_at(41 * 33'000), 41 * 3000));
  EXPECT_EQ(f.shared->pixels("wrist").size(), 1u);

  // With the joiner as well, the whole park is re-fed, oldest first.
  f.shared->core().lock().value()->set_cameras({"wrist"}, "wrist", 20'000, 400'000, 250'000);
  // Re-fed oldest first, the parked frames 9 to 40 get ids 2 to 33, after frame 41's id 1.
  f.shared->drain_park();
  EXPECT_TRUE(f.shared->parked("wrist").empty());
  EXPECT_EQ(f.shared->parked_labels(), 0u);
  const auto px = f.shared->pixels("wrist");
  ASSERT_EQ(px.size(), 32u);
  for (std::size_t i = 0; i < 32; ++i) {
    EXPECT_EQ(px[i].id, i + 2);
    EXPECT_EQ(px[i].pixels, sent[8 + i].pixels) << i;
  }
  // The re-fed frames update the period last, so it ends at frame 40's capture rather than frame
  // 41's.
  EXPECT_EQ(f.shared->period("wrist")->last_capture_us, 40u * 33'000);
}

// An announce without an epoch keeps every frame parked even with the joiner set: 33 frames
// overflow the 32-place park by one, which becomes unsynced.
TEST(FrameAcceptance, WithoutAnEpochEveryFrameWaits) {
  Fixture f;
  f.shared->on_frame("r1", announce_frame("arm", std::nullopt, {{std::nullopt, "wrist"}}), Lane::Reliable);
  f.shared->core().lock().value()->set_cameras({"wrist"}, "wrist", 20'000, 400'000, 250'000);
  f.shared->on_track(RemoteTrack{"T1", "r1", "wrist", std::nullopt, true});
  for (std::uint64_t i = 1; i <= 33; ++i) f.shared->on_video(frame("T1", ntp_at(i * 1000)));
  f.shared->on_frame("r1", state_at(1, 1000), Lane::Unreliable);  // drains nothing
  EXPECT_EQ(f.shared->parked("wrist").size(), 32u);
  EXPECT_EQ(f.shared->frames_unsynced(), 1u);
  EXPECT_TRUE(f.shared->pixels("wrist").empty());
}

// Ids count from 1; the 33rd frame evicts the first from the 32-frame store, leaving ids 2 to 33.
TEST(FrameAcceptance, FrameIdsCountFromOneAndTheStoreKeeps32) {
  Fixture f;
  f.robot_with_camera();
  std::vector<RemoteFrame> sent;
  for (std::uint64_t i = 1; i <= 33; ++i) {
    sent.push_back(frame("T1", ntp_at(i * 33'000)));
    f.shared->on_video(sent.back());
  }
  const auto px = f.shared->pixels("wrist");
  ASSERT_EQ(px.size(), 32u);
  EXPECT_EQ(px.front().id, 2u);
  EXPECT_EQ(px.back().id, 33u);
  EXPECT_EQ(px.front().pixels, sent[1].pixels);
  EXPECT_EQ(sent[0].pixels.bytes.use_count(), 1);  // the first frame's pixels are released
}

TEST(FrameAcceptance, AFrameArrivingTooLongAfterItsCaptureIsDroppedAndCounted) {
  Fixture f;
  f.robot_with_camera();
  // The robot's clock and the leader's are 9 s apart; only the delay beyond
  // the quickest delivery counts.
  struct Arrival {
    std::uint64_t capture_us;
    double now_s;
  };
  const std::vector<Arrival> arrivals = {
      {1'000'000, 10.010},  // 10 ms: the baseline
      {1'033'000, 10.300},  // 267 ms in transit: 257 ms past the baseline, dropped
      {1'066'000, 10.310},  // 244 ms in transit: 234 ms past it, kept
      {1'099'000, 10.109},  // the room caught up
  };
  std::vector<RemoteFrame> sent;
  for (const auto& a : arrivals) {
    f.clock->set(a.now_s);
    // The RTP stamp rises with the capture time, so the recovery only ever sees forward gaps.
    sent.push_back(frame("T1", ntp_at(a.capture_us), static_cast<std::uint32_t>(a.capture_us / 11)));
    f.shared->on_video(sent.back());
  }
  EXPECT_EQ(f.shared->frames_late(), 1u);
  const auto px = f.shared->pixels("wrist");
  ASSERT_EQ(px.size(), 3u);
  EXPECT_EQ(px[0].pixels, sent[0].pixels);
  EXPECT_EQ(px[1].pixels, sent[2].pixels);
  EXPECT_EQ(px[2].pixels, sent[3].pixels);
  // The joiner never saw the late frame, nor does it count as unsynced.
  EXPECT_EQ(f.shared->frames_unsynced(), 0u);
  EXPECT_EQ(count_unsynced(f.drain()), 0u);
  EXPECT_EQ(f.shared->rxvideo("wrist")->frames, 4u);  // received all the same

  // A re-adopted robot's clock starts afresh: its first frame is no queue.
  f.shared->on_control("r1", {{"op", "_left"}});
  f.shared->on_frame("r2", announce_frame("arm", kEpochMs + 5'000.0, {{std::nullopt, "wrist"}}), Lane::Reliable);
  f.shared->core().lock().value()->set_cameras({"wrist"}, "wrist", 20'000, 400'000, 250'000);
  f.shared->on_track(RemoteTrack{"T2", "r2", "wrist", std::nullopt, true});
  f.clock->set(20.0);
  // Judged on r2's fresh clock, this first frame leaves the drop count at 1 and is stored.
  f.shared->on_video(frame("T2", ntp_at(10'000, kEpochMs + 5'000.0), 900));
  EXPECT_EQ(f.shared->frames_late(), 1u);
  EXPECT_EQ(f.shared->pixels("wrist").size(), 1u);
}

// Frames parked before the announce are judged on the instant they came,
// not when they are re-fed; once the robot's state frames are heard, a
// backlog is cut however it drains, since their delay does not move with it.
TEST(FrameAcceptance, ParkedFramesAndADrainingBacklogAreJudgedOnTheirArrival) {
  Fixture f;
  f.shared->on_track(RemoteTrack{"T1", "r1", "wrist", std::nullopt, true});
  constexpr std::uint64_t kPeriodUs = 33'333;
  // Sets the clock to 10 s plus capture, plus 40 ms in transit, plus any queueing; frames 11 and
  // 12 get a full second of queueing.
  auto at = [&](std::uint64_t capture_us, std::uint64_t queue_us) {
    f.clock->set(10.0 + static_cast<double>(capture_us + 40'000 + queue_us) / 1e6);
  };
  std::uint32_t rtp = 0;
  auto picture = [&](std::uint64_t capture_us) { f.shared->on_video(frame("T1", ntp_at(capture_us), rtp += 3000)); };
  // Ten on time, then two that came a second late; the announce two seconds on.
  for (std::uint64_t i = 1; i <= 12; ++i) {
    at(i * kPeriodUs, i > 10 ? 1'000'000 : 0);
    picture(i * kPeriodUs);
  }
  // The announce comes at 13.0, yet drain_park judges the parked frames on their recorded
  // arrivals, so only the two queued ones are dropped and ten are kept.
  f.clock->set(13.0);
  f.robot_with_camera();
  f.shared->drain_park();
  EXPECT_TRUE(f.shared->parked("wrist").empty());
  EXPECT_EQ(f.shared->frames_late(), 2u);
  EXPECT_EQ(f.shared->pixels("wrist").size(), 10u);

  // Pictures held 2 s from capture 5 s on, then sent at 1.5 times real time.
  std::uint32_t seq = 0;
  std::uint64_t expected_late = 0;
  // Each item is either a picture with its capture, arrival and late flag or a state frame; the
  // check runs per picture, so a backlog must be cut at the picture's own arrival.
  for (const auto& item : testsupport::held_video(3'000'000, 11'000'000, 5'000'000, 2'000'000, 1.5)) {
    f.clock->set(10.0 + static_cast<double>(item.arrival_us) / 1e6);
    if (item.picture) {
      const std::uint64_t before = f.shared->frames_late();
      picture(item.capture_us);
      EXPECT_EQ(f.shared->frames_late() - before, item.late ? 1u : 0u) << "picture captured at " << item.capture_us;
      expected_late += item.late;
    } else {
      // These state frames are what lets the leader cut the backlog however it drains.
      f.shared->on_frame("r1", state_at(++seq, item.capture_us), Lane::Unreliable);
    }
  }
  // Guards that the scenario produces late pictures, so the total below cannot match by both sides
  // being zero.
  EXPECT_GT(expected_late, 0u);
  EXPECT_EQ(f.shared->frames_late(), 2u + expected_late);
}

// A robot that restarts its session under the same peer starts its clock
// afresh: after the silence of its restart both lanes' delays jumped, and its
// first pictures are no queue.
TEST(FrameAcceptance, ARobotRestartedUnderTheSamePeerIsJudgedAfresh) {
  Fixture f;
  f.robot_with_camera();
  std::uint32_t rtp = 0;
  // Every 10 ms a state frame, every 30 ms a picture, 5 ms and 40 ms on their ways.
  auto run = [&](double from_s, double epoch_ms, std::uint32_t& seq, std::uint64_t from_us, std::uint64_t to_us) {
    for (std::uint64_t t = from_us; t < to_us; t += 10'000) {
      f.clock->set(from_s + static_cast<double>(t - from_us + 5'000) / 1e6);
      f.shared->on_frame("r1", state_at(++seq, t), Lane::Unreliable);
      if (t % 30'000 != 0) continue;
      f.clock->set(from_s + static_cast<double>(t - from_us + 40'000) / 1e6);
      f.shared->on_video(frame("T1", ntp_at(t, epoch_ms), rtp += 2700));
    }
  };
  std::uint32_t seq = 0;
  // Two seconds of captures, from 100 s to 102 s on the robot's clock.
  run(10.0, kEpochMs, seq, 100'000'000, 102'000'000);
  EXPECT_EQ(f.shared->frames_late(), 0u);
  // Restarted 3 s later, its clock at 0 again.
  f.clock->set(15.0);
  // A new announce at 15.0 with an epoch 104 s later; sequence numbers and capture times then
  // restart from 0.
  f.shared->on_frame("r1", announce_frame("arm", kEpochMs + 104'000.0, {{std::nullopt, "wrist"}}), Lane::Reliable);
  seq = 0;
  run(15.0, kEpochMs + 104'000.0, seq, 0, 2'000'000);
  EXPECT_EQ(f.shared->frames_late(), 0u);
  EXPECT_EQ(f.shared->frames_unsynced(), 0u);
}

// With tol_periods 1.0 the tolerance follows the measured period, which moves a tenth of the way
// toward each new interval: 33.3 + 0.1 × (38.3 − 33.3) = 33.8, then 33.8 + 0.1 × 4.5 = 34.25, and
// 34.25 + 0.1 × 6.05 = 34.855.
TEST(JoinTolerance, FollowsTheFramePeriod) {
  LeaderCfg cfg = default_cfg();
  cfg.tol_ms = 20;
  cfg.tol_periods = 1.0;
  Fixture f(cfg);
  // No frame rate announced: the measured period alone widens the tolerance.
  f.shared->on_frame("r1", announce_frame("arm", kEpochMs, {{std::nullopt, "wrist", nullptr}}), Lane::Reliable);
  f.shared->core().lock().value()->set_cameras({"wrist"}, "wrist", 20'000, 400'000, 250'000);
  f.shared->on_track(RemoteTrack{"T1", "r1", "wrist", std::nullopt, true});
  auto core_tolerance = [&] { return f.shared->core().lock().value()->join_tolerance_us(); };
  struct Interval {
    std::uint64_t interval_us;
    double period_ms;
    double tolerance_ms;
  };
  const Interval steps[] = {
      {0, 0.0, 0.0},              // the first frame: no interval
      {33'300, 33.3, 33.3},       // the first interval sets both
      {38'300, 33.8, 33.3},       // moved by 0.5: not handed on
      {38'300, 34.25, 33.3},      // 0.95
      {40'300, 34.855, 34.855},   // 1.555: handed on
      {0, 34.855, 34.855},        // same instant: nothing
      {1'000'000, 34.855, 34.855} // a second or more: nothing
  };
  std::uint64_t t = 1000;
  for (const auto& s : steps) {
    t += s.interval_us;
    f.shared->on_video(frame("T1", ntp_at(t)));
    // The period record exists from the first frame, holding 0 until an interval has been seen.
    const auto p = f.shared->period("wrist");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->last_capture_us, t);
    EXPECT_NEAR(p->period_ms, s.period_ms, 1e-9) << t;
    EXPECT_NEAR(f.shared->join_tolerance_ms(), s.tolerance_ms, 1e-9) << t;
    if (s.tolerance_ms > 0) {
      // The joiner receives the same tolerance in whole microseconds, so 34.855 ms becomes 34855.
      EXPECT_EQ(core_tolerance(), static_cast<std::uint64_t>(f.shared->join_tolerance_ms() * 1000)) << t;
    }
  }
  EXPECT_NEAR(f.shared->sync_tolerance_ms(), 34.855, 1e-9);
}

// An announced rate of 10 gives 1000 / 10 = 100 ms, and the 33.3 ms measured interval does not
// lower it.
TEST(JoinTolerance, AnnouncedBoundWidensIt) {
  Fixture f;
  f.shared->on_frame("r1", announce_frame("arm", kEpochMs, {{"p", "wrist", 10}}), Lane::Reliable);
  EXPECT_DOUBLE_EQ(f.shared->sync_tolerance_ms(), 100.0);
  f.shared->core().lock().value()->set_cameras({"wrist"}, "wrist", 20'000, 400'000, 250'000);
  f.shared->on_track(RemoteTrack{"T1", "r1", "wrist", std::nullopt, true});
  f.shared->on_video(frame("T1", ntp_at(1000)));
  f.shared->on_video(frame("T1", ntp_at(34'300)));
  EXPECT_DOUBLE_EQ(f.shared->join_tolerance_ms(), 100.0);
  EXPECT_EQ(f.shared->core().lock().value()->join_tolerance_us(), 100'000u);
}

// Five state frames 10 ms apart with pictures captured at 25 ms and 35 ms between them give the
// joiner rows, and with the clock at 11.0 a row carrying the wrist frame reaches the queue.
TEST(FrameAcceptance, RowsReachTheQueue) {
  Fixture f;
  f.robot_with_camera();
  for (std::uint32_t i = 1; i <= 5; ++i) f.shared->on_frame("r1", state_at(i, i * 10'000), Lane::Unreliable);
  f.clock->set(11.0);  // well past the joiner's wait
  f.shared->on_video(frame("T1", ntp_at(25'000)));
  f.shared->on_video(frame("T1", ntp_at(35'000)));
  const LeaderQueue q = f.drain();
  ASSERT_FALSE(q.rows.empty());
  EXPECT_EQ(q.rows.front().frames.count("wrist"), 1u);
}

// ------------------------------------------------------------ reports

TEST(ReceivedVideoReports, ExactRecords) {
  Fixture f;
  EXPECT_TRUE(f.shared->video_track_reports().empty());
  EXPECT_TRUE(f.shared->received_video_reports(1.0).empty());

  f.shared->on_frame("r1", announce_frame("arm", kEpochMs), Lane::Reliable);
  f.shared->on_track(RemoteTrack{"T1", "r1", "wrist", std::nullopt, true});
  f.shared->on_track(RemoteTrack{"T2", "r1", std::nullopt, std::nullopt, true});
  f.shared->on_track(RemoteTrack{"T3", "r1", "side", std::nullopt, true});
  f.shared->on_video(frame("T1", ntp_at(1000)));
  f.clock->advance(0.0333);
  f.shared->on_video(frame("T1", ntp_at(34'300)));
  f.shared->on_video(frame("T2", ntp_at(1000)));
  RemoteFrame junk = frame("T3", ntp_at(1000));
  junk.pixels = image::FramePixels::jpeg(bytes_of(10, 7));
  f.shared->on_video(junk);

  std::vector<std::string> tracks;
  for (const auto& r : f.shared->video_track_reports()) tracks.push_back(util::json::dump(r));
  EXPECT_EQ(tracks, (std::vector<std::string>{
                        R"({"frames":2,"framesBeforeIdentity":0,"framesMissing":0,"framesSkippedAtCapture":0,"id":"vtrack-wrist","keyframeRecoveries":0,"keyframesRequested":0,"label":"wrist","track":"T1","type":"videoTrack"})",
                        R"({"frames":1,"framesBeforeIdentity":1,"framesMissing":0,"framesSkippedAtCapture":0,"id":"vtrack-T2","keyframeRecoveries":0,"keyframesRequested":0,"label":null,"track":"T2","type":"videoTrack"})",
                        R"({"frames":1,"framesBeforeIdentity":0,"framesMissing":0,"framesSkippedAtCapture":0,"id":"vtrack-side","keyframeRecoveries":0,"keyframesRequested":0,"label":"side","track":"T3","type":"videoTrack"})",
                    }));
  std::vector<std::string> rx;
  for (const auto& r : f.shared->received_video_reports(1234.5)) rx.push_back(util::json::dump(r));
  EXPECT_EQ(rx, (std::vector<std::string>{
                    R"({"framesReceived":1,"id":"rxvideo-side","label":"side","timestamp":1234.5,"type":"teleop-received-video"})",
                    R"({"frameHeightCurrent":16,"frameWidthCurrent":16,"framesReceived":2,"id":"rxvideo-wrist","label":"wrist","receivedFpsCurrent":30.03,"timestamp":1234.5,"type":"teleop-received-video"})",
                }));
}

TEST(ReceivedVideoReports, ArrivalIntervals) {
  Fixture f;
  f.robot_with_camera();
  struct Arrival {
    double after_s;
    std::optional<double> interval_ms;
  };
  const Arrival steps[] = {{0.0, std::nullopt}, {0.0, std::nullopt}, {0.0333, 33.3}, {1.5, 33.3}, {0.0433, 34.3}};
  for (const auto& s : steps) {
    f.clock->advance(s.after_s);
    f.shared->on_video(frame("T1", ntp_at(1000)));
    const auto rx = f.shared->rxvideo("wrist");
    ASSERT_EQ(rx->interval_ms.has_value(), s.interval_ms.has_value());
    if (s.interval_ms) {
      EXPECT_NEAR(*rx->interval_ms, *s.interval_ms, 1e-6);
    }
  }
}

}  // namespace
}  // namespace teleop
