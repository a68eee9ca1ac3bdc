/*
 * Tests SyncBuffer, which stores joint samples sorted by capture instant and answers pose queries
 * at any microsecond instant, and VideoSync, which joins camera frames to those poses into synced
 * rows. sample_at interpolates between the samples around an instant with a cubic Hermite curve
 * whose tangents keep monotone data monotone, holds the edge pose for limited extrapolation, and
 * counts each failure. VideoSync queues triggers, which are master-camera frames or, with no
 * master, state samples. emit_rows turns a trigger into a row once the state and the other cameras
 * have reached its instant or it has waited long enough, and it reports each row through an
 * optional RowFigures.
 */
#include "protocol/sync.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

namespace teleop {

using protocol::CameraFrame;
using protocol::JointMap;
using protocol::JointSample;
using protocol::RowFigures;
using protocol::SyncBuffer;
using protocol::SyncedRow;
using protocol::SyncedRowSink;
using protocol::VideoSync;
namespace {

JointSample sample(std::uint64_t t_us, std::uint64_t oid, JointMap joints) {
  return JointSample{t_us, oid, std::move(joints)};
}

// Fills joint j and gives the samples observation ids 1, 2, 3… in list order.
SyncBuffer buffer_of(std::initializer_list<std::pair<std::uint64_t, double>> points) {
  SyncBuffer b;
  std::uint64_t oid = 1;
  for (const auto& [t, v] : points) b.insert(sample(t, oid++, {{"j", v}}));
  return b;
}

// Returns joint j at t; when the buffer gives nothing, it fails the test and returns 0.0.
double pose_at(SyncBuffer& b, std::uint64_t t) {
  auto s = b.sample_at(t);
  EXPECT_TRUE(s.has_value()) << "at " << t;
  return s ? s->joints.at("j") : 0.0;
}

// ------------------------------------------------------------ interpolation

TEST(SyncBufferInterpolate, LoneSegmentUsesSecantTangents) {
  // With only two samples, both tangents are the secant slope, so the curve is the straight line:
  // 10 over 0.1 s gives 5.0 at the midpoint.
  auto b = buffer_of({{0, 0.0}, {100'000, 10.0}});
  EXPECT_DOUBLE_EQ(pose_at(b, 50'000), 5.0);
  EXPECT_DOUBLE_EQ(pose_at(b, 25'000), 2.5);
  EXPECT_DOUBLE_EQ(pose_at(b, 100'000), 10.0);
}

TEST(SyncBufferInterpolate, FlatNeighbourForcesFlatTangent) {
  // The flat segment stays at 10.0 all the way along.
  auto b = buffer_of({{0, 0.0}, {100'000, 10.0}, {200'000, 10.0}});
  EXPECT_DOUBLE_EQ(pose_at(b, 150'000), 10.0);
  // On the rising segment the tangent at 100000 is flat, the one at 0 the
  // secant (no earlier sample): 0.125*0.1*100 + 0.5*10.
  EXPECT_DOUBLE_EQ(pose_at(b, 50'000), 6.25);
}

TEST(SyncBufferInterpolate, WeightedHarmonicTangentsOnUnevenSpacing) {
  // B=(0.1 s, 1), A=(0.3 s, 5), P=(0, 0), N=(0.35 s, 6): h=0.2, s=20,
  // hp=0.1, sp=10 -> m0 = 0.9/(0.4/20 + 0.5/10) = 90/7; hn=0.05, sn=20 -> m1=20.
  auto b = buffer_of({{0, 0.0}, {100'000, 1.0}, {300'000, 5.0}, {350'000, 6.0}});
  const double m0 = 90.0 / 7.0;
  // Hermite basis at the midpoint: 0.5 for each endpoint value and ±0.125 for each tangent, with
  // each tangent scaled by h = 0.2 s.
  const double expected = 0.5 * 1.0 + 0.125 * 0.2 * m0 + 0.5 * 5.0 - 0.125 * 0.2 * 20.0;
  EXPECT_NEAR(pose_at(b, 200'000), expected, 1e-12);
}

TEST(SyncBufferInterpolate, OppositeSlopesGiveFlatTangentAndNoOvershoot) {
  // A peak at 100000: tangent there is 0, so the curve on either side stays
  // within its endpoints.
  auto b = buffer_of({{0, 0.0}, {100'000, 10.0}, {200'000, 0.0}});
  // Sampled every 5 ms across the falling segment.
  for (std::uint64_t t = 100'000; t <= 200'000; t += 5'000) {
    const double v = pose_at(b, t);
    EXPECT_GE(v, 0.0);
    EXPECT_LE(v, 10.0);
  }
}

// A fixed seed makes the random spacing repeatable. Every fifth step is flat and the rest rise, so
// the curve, checked every 997 µs, must never fall by more than rounding.
TEST(SyncBufferInterpolate, MonotoneDataStaysMonotone) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> step_us(1, 200'000);
  std::uniform_real_distribution<double> rise(0.0, 5.0);
  SyncBuffer b;
  std::uint64_t t = 0;
  double v = 0.0;
  for (int i = 0; i < 40; ++i) {
    b.insert(sample(t, static_cast<std::uint64_t>(i), {{"j", v}}));
    t += static_cast<std::uint64_t>(step_us(rng));
    v += (i % 5 == 0) ? 0.0 : rise(rng);  // with flat stretches
  }
  double prev = -1.0;
  const std::uint64_t last = b.keys().back();
  for (std::uint64_t q = 0; q <= last; q += 997) {
    const double x = pose_at(b, q);
    EXPECT_GE(x, prev - 1e-9) << "at " << q;
    prev = x;
  }
}

// The result carries the joints of the earlier sample B: a joint also in A is interpolated, a
// joint missing from A is held at B's value, and a joint only in A is left out.
TEST(SyncBufferInterpolate, JointsMissingFromNeighbours) {
  SyncBuffer b;
  b.insert(sample(0, 1, {{"a", 0.0}}));                           // P lacks b
  b.insert(sample(100'000, 2, {{"a", 10.0}, {"b", 4.0}}));        // B
  b.insert(sample(200'000, 3, {{"a", 20.0}, {"c", 1.0}}));        // A lacks b, has c
  auto s = b.sample_at(150'000);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->joints.size(), 2u);  // c (only in A) is left out
  EXPECT_DOUBLE_EQ(s->joints.at("a"), 15.0);
  EXPECT_DOUBLE_EQ(s->joints.at("b"), 4.0);  // held constant

  // P without the joint: the tangent at B falls back to the secant.
  SyncBuffer c;
  c.insert(sample(0, 1, {{"x", 0.0}}));
  c.insert(sample(100'000, 2, {{"j", 0.0}}));
  c.insert(sample(200'000, 3, {{"j", 10.0}}));
  EXPECT_DOUBLE_EQ(pose_at(c, 150'000), 5.0);
}

// ---------------------------------------------------------- lookup and limits

TEST(SyncBufferLookup, NearestGapAndBracketing) {
  // sample_at reports the id of the nearer sample (the later one on a tie) and the gap to it in
  // µs. bracketed holds only when the instant is after the first sample and no later than the
  // last. Extrapolation reaches 250000 µs on either side.
  auto b = buffer_of({{100'000, 1.0}, {200'000, 2.0}, {300'000, 3.0}});
  struct Case {
    std::uint64_t t;
    std::uint64_t oid;
    std::uint64_t gap;
    bool bracketed;
  } cases[] = {
      {100'000, 1, 0, false},        // the first sample: exact, not bracketed
      {200'000, 2, 0, true},         // a later sample: bracketed and exact
      {140'000, 1, 40'000, true},    // f < 0.5: the earlier sample
      {150'000, 2, 50'000, true},    // f = 0.5: the later one
      {300'000, 3, 0, true},
      {500'000, 3, 200'000, false},  // extrapolated from the last
      {550'000, 3, 250'000, false},  // at the limit
      {0, 1, 100'000, false},        // before the first
  };
  for (const auto& c : cases) {
    auto s = b.sample_at(c.t);
    ASSERT_TRUE(s) << c.t;
    EXPECT_EQ(s->observation_id, c.oid) << c.t;
    EXPECT_EQ(s->gap_us, c.gap) << c.t;
    EXPECT_EQ(s->bracketed, c.bracketed) << c.t;
  }
  EXPECT_EQ(b.frames_extrapolation_dropped, 0u);
}

// An empty buffer counts frames_no_state. A buffer with samples counts
// frames_extrapolation_dropped for instants more than 250000 µs outside them: +300000, +250001 and
// -250001 here. In-range extrapolation holds the edge pose instead of following its slope.
TEST(SyncBufferLookup, FailuresAreCounted) {
  SyncBuffer empty;
  EXPECT_FALSE(empty.sample_at(5));
  EXPECT_EQ(empty.frames_no_state, 1u);
  EXPECT_EQ(empty.frames_extrapolation_dropped, 0u);

  auto b = buffer_of({{1'000'000, 1.0}, {1'100'000, 2.0}});
  auto late = b.sample_at(1'100'000 + 200'000);
  ASSERT_TRUE(late);
  EXPECT_DOUBLE_EQ(late->joints.at("j"), 2.0);  // the last pose unchanged
  EXPECT_FALSE(b.sample_at(1'100'000 + 300'000));
  EXPECT_FALSE(b.sample_at(1'100'000 + 250'001));
  EXPECT_FALSE(b.sample_at(1'000'000 - 250'001));
  EXPECT_EQ(b.frames_extrapolation_dropped, 3u);
  EXPECT_EQ(b.frames_no_state, 0u);
}

TEST(SyncBufferInsert, KeepsOrderAndNewestByInstant) {
  SyncBuffer b;
  b.insert(sample(500, 1, {}));
  b.insert(sample(500, 2, {}));
  b.insert(sample(900, 3, {}));
  b.insert(sample(500, 4, {}));  // late arrival with an equal instant goes after its equals
  b.insert(sample(100, 5, {}));
  std::vector<std::uint64_t> oids;
  for (const auto& s : b.samples()) oids.push_back(s.observation_id);
  EXPECT_EQ(oids, (std::vector<std::uint64_t>{5, 1, 2, 4, 3}));

  // 2049 samples in shuffled order: the earliest instant is the one dropped.
  std::vector<std::uint64_t> ts(2049);
  std::iota(ts.begin(), ts.end(), 1);
  std::shuffle(ts.begin(), ts.end(), std::mt19937(3));
  SyncBuffer full;
  for (auto t : ts) full.insert(sample(t * 1000, t, {}));
  ASSERT_EQ(full.size(), 2048u);
  EXPECT_EQ(full.oldest_key(), 2'000u);
  EXPECT_EQ(full.newest_key(), 2'049'000u);
  EXPECT_TRUE(std::is_sorted(full.keys().begin(), full.keys().end()));
  for (std::size_t i = 0; i < full.size(); ++i) EXPECT_EQ(full.keys()[i], full.samples()[i].t_capture_us);
}

// ------------------------------------------------------------------ joiner

struct Recorder final : SyncedRowSink {
  struct Call {
    std::uint64_t oid;
    std::optional<double> glass_ms;
    double gap_ms;
  };
  std::vector<Call> calls;
  // Keeps each row's observation id together with the glass and gap figures the sink was handed.
  void on_synced_row(const SyncedRow& row, std::optional<double> glass_ms, double gap_ms) override {
    calls.push_back({row.observation_id, glass_ms, gap_ms});
  }
};

// Join tolerance, maximum wait and hold in µs, passed to every VideoSync in that order.
constexpr std::uint64_t kTol = 20'000;
constexpr std::uint64_t kMaxWait = 500'000;
constexpr std::uint64_t kHold = 100'000;

// The master frame at 100000 waits until some state lies at or beyond it. The pose is then
// interpolated between 50000 and 150000 (giving 5.0), the row takes the later sample's id because
// of the 0.5 tie, and exact is false because no sample sits at 100000.
TEST(VideoSyncJoin, MasterOnlyEmitsOnceStateCoversTheInstant) {
  VideoSync vs({"front"}, std::string("front"), kTol, kMaxWait, kHold);
  vs.on_camera_frame("front", 100'000, 7, 1'000);
  vs.on_state(sample(50'000, 1, {{"j", 0.0}}), 1'000);
  EXPECT_TRUE(vs.emit_rows({}, 2'000, 0).empty());
  vs.on_state(sample(150'000, 2, {{"j", 10.0}}), 2'000);
  auto rows = vs.emit_rows({}, 3'000, 0);
  ASSERT_EQ(rows.size(), 1u);
  const auto& r = rows[0];
  EXPECT_EQ(r.t_us, 100'000u);
  EXPECT_DOUBLE_EQ(r.joints.at("j"), 5.0);
  EXPECT_TRUE(r.bracketed);
  EXPECT_EQ(r.gap_us, 50'000u);
  EXPECT_EQ(r.observation_id, 2u);
  EXPECT_FALSE(r.exact);
  EXPECT_EQ(r.frames, (std::map<std::string, CameraFrame>{{"front", {100'000, 7}}}));
  EXPECT_TRUE(r.missing.empty());
  EXPECT_EQ(r.skew_us, 0u);
  EXPECT_TRUE(vs.rows().empty());
  EXPECT_EQ(vs.rows_emitted, 1u);
}

TEST(VideoSyncJoin, CameraTriggerBeyondStateWaitsHoldThenExtrapolates) {
  // A trigger beyond the newest state waits min(max_wait, hold) of clock time from its arrival
  // (100000 or 60000 here). It then goes out holding the last pose, with a gap of 20000.
  for (std::uint64_t max_wait : {kMaxWait, std::uint64_t{60'000}}) {
    const std::uint64_t wait = std::min(max_wait, kHold);
    VideoSync vs({"front"}, std::string("front"), kTol, max_wait, kHold);
    vs.on_state(sample(80'000, 4, {{"j", 3.0}}), 0);
    vs.on_camera_frame("front", 100'000, 1, 10'000);
    EXPECT_TRUE(vs.emit_rows({}, 10'000 + wait - 1, 0).empty()) << max_wait;
    auto rows = vs.emit_rows({}, 10'000 + wait, 0);
    ASSERT_EQ(rows.size(), 1u) << max_wait;
    EXPECT_FALSE(rows[0].bracketed);
    EXPECT_EQ(rows[0].gap_us, 20'000u);
    EXPECT_DOUBLE_EQ(rows[0].joints.at("j"), 3.0);
  }
}

// With no state at all, the trigger is dropped after the hold and counted as no-state. With state
// only 900000 µs after it, beyond the 250000 limit, it is dropped as an extrapolation failure.
TEST(VideoSyncJoin, UnplaceableCameraTriggerIsDroppedAndCounted) {
  VideoSync vs({"front"}, std::string("front"), kTol, kMaxWait, kHold);
  vs.on_camera_frame("front", 100'000, 1, 0);
  EXPECT_TRUE(vs.emit_rows({}, kHold, 0).empty());
  EXPECT_TRUE(vs.rows().empty());
  EXPECT_EQ(vs.buffer().frames_no_state, 1u);

  vs.on_state(sample(1'000'000, 1, {}), 0);
  vs.on_camera_frame("front", 100'000, 2, 0);
  EXPECT_TRUE(vs.emit_rows({}, kMaxWait, 0).empty());
  EXPECT_EQ(vs.buffer().frames_extrapolation_dropped, 1u);
  EXPECT_EQ(vs.rows_emitted, 0u);
}

// For each other camera, the frame nearest the trigger within the tolerance is joined, the earlier
// one when distances tie. A camera with none in range is listed as missing and makes the row
// incomplete; skew_us is the joined frame's distance.
TEST(VideoSyncJoin, PicksNearerFrameWithinToleranceEarlierOnTie) {
  constexpr std::uint64_t t = 1'000'000;
  struct Case {
    std::vector<std::uint64_t> side;  // capture instants of the second camera
    std::optional<std::uint64_t> joined;
  } cases[] = {
      {{t - 20'000, t + 15'000}, t + 15'000},
      {{t - 15'000, t + 15'000}, t - 15'000},
      {{t - 10'000, t + 30'000}, t - 10'000},
      {{t - 25'000, t + 20'000}, t + 20'000},   // distance equal to the tolerance joins
      {{t - 25'000, t + 20'001}, std::nullopt},
      {{t + 0}, t},
  };
  for (const auto& c : cases) {
    VideoSync vs({"front", "wrist"}, std::string("front"), kTol, kMaxWait, kHold);
    vs.on_state(sample(t, 9, {{"j", 1.0}}), 0);
    vs.on_camera_frame("front", t, 1, 0);
    std::uint32_t id = 100;
    for (auto s : c.side) vs.on_camera_frame("wrist", s, id++, 0);
    auto rows = vs.emit_rows({}, kMaxWait, 0);  // every case has waited long enough
    ASSERT_EQ(rows.size(), 1u);
    const auto& r = rows[0];
    EXPECT_TRUE(r.exact);
    if (c.joined) {
      ASSERT_TRUE(r.frames.contains("wrist"));
      EXPECT_EQ(r.frames.at("wrist").capture_us, *c.joined);
      EXPECT_TRUE(r.missing.empty());
      EXPECT_EQ(r.skew_us, *c.joined > t ? *c.joined - t : t - *c.joined);
    } else {
      EXPECT_FALSE(r.frames.contains("wrist"));
      EXPECT_EQ(r.missing, std::vector<std::string>{"wrist"});
      EXPECT_EQ(vs.rows_incomplete, 1u);
    }
  }
}

// A trigger waits while any other camera's newest frame is still before its instant, until
// max_wait has passed since it arrived. Then wrist joins with 95000 (5000 away, nearer than
// 130000), and top, 30000 away, is listed as missing.
TEST(VideoSyncJoin, WaitsForOtherCamerasUntilMaxWait) {
  VideoSync vs({"front", "wrist", "top"}, std::string("front"), kTol, kMaxWait, kHold);
  vs.on_state(sample(0, 1, {}), 0);
  vs.on_state(sample(200'000, 2, {}), 0);
  vs.on_camera_frame("front", 100'000, 1, 1'000);
  vs.on_camera_frame("wrist", 95'000, 1, 1'000);
  vs.on_camera_frame("top", 70'000, 1, 1'000);
  EXPECT_TRUE(vs.emit_rows({}, 2'000, 0).empty());  // neither has reached 100000
  vs.on_camera_frame("wrist", 130'000, 2, 2'000);
  EXPECT_TRUE(vs.emit_rows({}, 3'000, 0).empty());  // top still behind
  auto rows = vs.emit_rows({}, 1'000 + kMaxWait, 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].missing, std::vector<std::string>{"top"});
  EXPECT_EQ(rows[0].frames.at("wrist").capture_us, 95'000u);
  EXPECT_EQ(vs.rows_incomplete, 1u);

  // Once every camera has caught up the row goes at once.
  vs.on_camera_frame("front", 300'000, 2, 10'000);
  vs.on_state(sample(400'000, 3, {}), 10'000);
  vs.on_camera_frame("wrist", 300'000, 3, 10'000);
  vs.on_camera_frame("top", 310'000, 2, 10'000);
  rows = vs.emit_rows({}, 10'000, 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].missing.empty());
  EXPECT_EQ(rows[0].skew_us, 10'000u);
  EXPECT_EQ(vs.rows_emitted, 2u);
}

// With no master and no cameras, each state sample is its own trigger. Rows come out sorted by
// instant, each with that sample's own pose, bracketed and exact.
TEST(VideoSyncJoin, StateTriggersWithoutMasterComeBackSorted) {
  VideoSync vs({}, std::nullopt, kTol, kMaxWait, kHold);
  vs.on_state(sample(300'000, 3, {{"j", 3.0}}), 0);
  vs.on_state(sample(100'000, 1, {{"j", 1.0}}), 0);
  vs.on_state(sample(200'000, 2, {{"j", 2.0}}), 0);
  auto rows = vs.emit_rows({}, 0, 0);
  ASSERT_EQ(rows.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i].t_us, (i + 1) * 100'000);
    EXPECT_EQ(rows[i].observation_id, i + 1);
    EXPECT_DOUBLE_EQ(rows[i].joints.at("j"), static_cast<double>(i + 1));  // its own pose
    EXPECT_TRUE(rows[i].bracketed);
    EXPECT_TRUE(rows[i].exact);
  }
}

// With a camera but no master, a state trigger waits until the camera reaches its instant: only
// 100000 is covered by the frame at 150000. The others stay queued in arrival order, 300000 before
// 200000.
TEST(VideoSyncJoin, KeptTriggersKeepTheirOrder) {
  VideoSync vs({"cam"}, std::nullopt, kTol, kMaxWait, kHold);
  vs.on_camera_frame("cam", 150'000, 1, 0);
  vs.on_state(sample(300'000, 3, {}), 0);
  vs.on_state(sample(100'000, 1, {}), 0);  // caught up: emitted
  vs.on_state(sample(200'000, 2, {}), 0);
  auto rows = vs.emit_rows({}, 0, 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].observation_id, 1u);
  ASSERT_EQ(vs.rows().size(), 2u);
  EXPECT_EQ(vs.rows()[0].t_us, 300'000u);
  EXPECT_EQ(vs.rows()[1].t_us, 200'000u);
}

// Each emitted row bumps synced and calls the sink in instant order with glass_ms = now -
// (vepoch_wall + t_us/1000): 1500 - (1000 + 100) for the first row.
TEST(VideoSyncJoin, UpdatesCoreFiguresAndNewestRow) {
  VideoSync vs({}, std::nullopt, kTol, kMaxWait, kHold);
  Recorder sink;
  std::uint64_t synced = 0;
  std::optional<SyncedRow> newest;
  RowFigures core{&synced, 1'000.0, std::nullopt, kMaxWait, &newest, &sink};

  vs.on_state(sample(200'000, 5, {}), 0);
  vs.on_state(sample(100'000, 6, {}), 0);
  auto rows = vs.emit_rows(core, 0, 1'500.0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(synced, 2u);
  ASSERT_EQ(sink.calls.size(), 2u);
  EXPECT_EQ(sink.calls[0].oid, 6u);  // in instant order
  EXPECT_DOUBLE_EQ(*sink.calls[0].glass_ms, 1'500.0 - (1'000.0 + 100.0));
  EXPECT_DOUBLE_EQ(*sink.calls[1].glass_ms, 1'500.0 - (1'000.0 + 200.0));
  EXPECT_EQ(sink.calls[0].gap_ms, 0.0);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->observation_id, 6u);  // the largest id, not the latest instant

  // A smaller id never replaces the stored row.
  vs.on_state(sample(300'000, 4, {}), 0);
  vs.emit_rows(core, 0, 0);
  EXPECT_EQ(newest->observation_id, 6u);

  // A row older than latest_capture - max_wait is not taken.
  core.latest_capture_us = 400'000 + kMaxWait;
  vs.on_state(sample(399'999, 8, {}), 0);
  vs.emit_rows(core, 0, 0);
  EXPECT_EQ(newest->observation_id, 6u);
  vs.on_state(sample(400'000, 7, {}), 0);
  vs.emit_rows(core, 0, 0);
  EXPECT_EQ(newest->observation_id, 7u);

  // Without the robot's epoch the rows are unstamped.
  core.vepoch_wall.reset();
  vs.on_state(sample(500'000, 9, {}), 0);
  vs.emit_rows(core, 0, 0);
  EXPECT_FALSE(sink.calls.back().glass_ms);
}

TEST(VideoSyncJoin, NewestRowAmongEqualIdsIsTheLaterInstant) {
  VideoSync vs({"front"}, std::string("front"), kTol, kMaxWait, kHold);
  std::optional<SyncedRow> newest;
  RowFigures core;
  core.newest_row = &newest;
  vs.on_state(sample(0, 1, {}), 0);
  vs.on_state(sample(100'000, 2, {}), 0);
  // Both frames are nearest to the sample at 100000; among rows with equal ids, the one with the
  // later instant, 80000, is kept.
  vs.on_camera_frame("front", 80'000, 8, 0);  // both nearest to observation 2
  vs.on_camera_frame("front", 60'000, 6, 0);
  ASSERT_EQ(vs.emit_rows(core, 0, 0).size(), 2u);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->observation_id, 2u);
  EXPECT_EQ(newest->t_us, 80'000u);
}

TEST(VideoSyncJoin, GapReachesSinkInMilliseconds) {
  VideoSync vs({"front"}, std::string("front"), kTol, kMaxWait, kHold);
  Recorder sink;
  RowFigures core;
  core.sink = &sink;
  vs.on_state(sample(0, 1, {}), 0);
  vs.on_state(sample(100'000, 2, {}), 0);
  // The 30000 µs gap reaches the sink as 30.0 ms; with no epoch set, the glass figure is empty.
  vs.on_camera_frame("front", 30'000, 1, 0);
  ASSERT_EQ(vs.emit_rows(core, 0, 0).size(), 1u);
  ASSERT_EQ(sink.calls.size(), 1u);
  EXPECT_DOUBLE_EQ(sink.calls[0].gap_ms, 30.0);
  EXPECT_FALSE(sink.calls[0].glass_ms);
}

// With no trigger waiting, nothing is trimmed. Once one waits, frames of other cameras older than
// the horizon are cut down to their newest 64: wrist's 0..149 keep 86..149, plus the 50 frames
// from 150000 on.
TEST(VideoSyncQueues, TrimsOldFramesOfOtherCamerasOnly) {
  VideoSync vs({"front", "wrist"}, std::string("front"), kTol, kMaxWait, kHold);
  vs.on_state(sample(0, 1, {}), 0);
  vs.on_state(sample(1'200'000, 2, {}), 0);
  for (std::uint32_t i = 0; i < 200; ++i) {
    vs.on_camera_frame("wrist", i * 1'000, i, 0);
    vs.on_camera_frame("front", i * 1'000, i, 0);
  }
  EXPECT_EQ(vs.emit_rows({}, kMaxWait, 0).size(), 200u);  // queue empty: nothing trimmed
  EXPECT_EQ(vs.cameras().at("wrist").frames.size(), 200u);

  // A waiting trigger at 1.15 s puts the horizon at 150000: 150 wrist frames
  // are older, 64 of them are kept. The master's own queue is left alone.
  vs.on_camera_frame("front", 1'150'000, 999, kMaxWait);
  EXPECT_TRUE(vs.emit_rows({}, kMaxWait, 0).empty());  // wrist is behind
  ASSERT_EQ(vs.rows().size(), 1u);
  const auto& wrist = vs.cameras().at("wrist").frames;
  EXPECT_EQ(wrist.size(), 64u + 50u);
  EXPECT_EQ(wrist.front().capture_us, 86'000u);
  EXPECT_EQ(vs.cameras().at("front").frames.size(), 201u);
}

// Each camera's frames stay sorted by capture instant, equal instants in arrival order, and are
// capped at 512 by dropping the earliest. Of 603 frames, 91 go, so the first kept is 1088, while
// frames_seen still counts all of them.
TEST(VideoSyncQueues, FrameQueueBoundAndInsertOrder) {
  VideoSync vs({"a"}, std::nullopt, kTol, kMaxWait, kHold);
  vs.on_camera_frame("a", 500, 1, 0);
  vs.on_camera_frame("a", 500, 2, 0);
  vs.on_camera_frame("a", 100, 3, 0);
  const auto& q = vs.cameras().at("a").frames;
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].frame_id, 3u);
  EXPECT_EQ(q[1].frame_id, 1u);
  EXPECT_EQ(q[2].frame_id, 2u);
  for (std::uint32_t i = 0; i < 600; ++i) vs.on_camera_frame("a", 1'000 + i, 10 + i, 0);
  EXPECT_EQ(q.size(), 512u);
  EXPECT_EQ(q.front().capture_us, 1'088u);
  EXPECT_EQ(vs.cameras().at("a").frames_seen, 603u);
}

TEST(VideoSyncQueues, TriggersAreBoundedWhenRowsAreNotEmitted) {
  // A host that stops ticking while the master camera keeps sending.
  VideoSync vs({"front"}, std::string("front"), kTol, kMaxWait, kHold);
  const std::size_t extra = 10;
  // Each frame past kMaxTriggers drops the oldest waiting trigger, so the queue starts at the 11th
  // frame's instant.
  for (std::uint32_t i = 0; i < VideoSync::kMaxTriggers + extra; ++i) vs.on_camera_frame("front", 1'000 + i, i, 0);
  ASSERT_EQ(vs.rows().size(), VideoSync::kMaxTriggers);
  EXPECT_EQ(vs.triggers_dropped, extra);
  EXPECT_EQ(vs.rows().front().t_us, 1'000u + extra);
}

TEST(VideoSyncQueues, LabelsCamerasAndReset) {
  // Labels keep first-seen order with no duplicates, and grow when an unknown camera sends a frame
  // or an unsynced frame is counted.
  VideoSync vs({"a", "b", "a"}, std::string("a"), kTol, kMaxWait, kHold);
  EXPECT_EQ(vs.labels(), (std::vector<std::string>{"a", "b"}));
  vs.on_camera_frame("late", 10, 1, 0);  // a camera not announced joins the rows
  vs.count_unsynced_frame("other");
  EXPECT_EQ(vs.labels(), (std::vector<std::string>{"a", "b", "late", "other"}));
  EXPECT_EQ(vs.cameras().at("other").frames_unsynced, 1u);

  vs.on_state(sample(0, 1, {}), 0);
  vs.on_camera_frame("a", 100, 1, 0);
  auto rows = vs.emit_rows({}, kMaxWait, 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].missing, (std::vector<std::string>{"b", "other"}));  // in label order
  EXPECT_TRUE(rows[0].frames.contains("late"));

  vs.on_camera_frame("a", 200, 2, 0);
  // clear_queues empties the triggers, the state buffer and every frame queue, but leaves the
  // counters and labels as they were.
  vs.clear_queues();
  EXPECT_TRUE(vs.rows().empty());
  EXPECT_TRUE(vs.buffer().empty());
  for (const auto& [label, q] : vs.cameras()) EXPECT_TRUE(q.frames.empty()) << label;
  EXPECT_EQ(vs.cameras().at("a").frames_seen, 2u);
  EXPECT_EQ(vs.rows_emitted, 1u);
  EXPECT_EQ(vs.labels().size(), 4u);
}

}  // namespace
}  // namespace teleop
