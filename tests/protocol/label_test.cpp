#include "protocol/label.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace teleop {

using protocol::ActionLabeler;
using protocol::JointMap;
using protocol::LabelRow;
using protocol::assign_joint_map;
namespace {

JointMap j(double v) { return {{"j", v}}; }

TEST(ActionLabelerTolerance, DefaultsAndMedianGap) {
  struct Case {
    double rate;
    double expected;
  } defaults[] = {{0.0, 0.1}, {-5.0, 0.1}, {30.0, 0.1}, {6.0, 0.5}};
  for (const auto& c : defaults) EXPECT_DOUBLE_EQ(ActionLabeler(c.rate).tolerance(), c.expected) << c.rate;

  struct GapCase {
    std::vector<double> times;
    double expected;
  } gaps[] = {
      {{0.0, 0.25, 0.5}, 0.1},                    // fewer than 4 samples: the default
      {{0.0, 0.25, 0.5, 0.75}, 0.75},
      {{0.0, 1.0, 1.25, 1.75}, 1.5},              // gaps sorted before the median is taken
      {{0.0, 0.25, 0.75, 1.5, 2.5}, 2.25},        // even count: the upper middle gap
  };
  for (const auto& c : gaps) {
    ActionLabeler l(30.0);
    for (double t : c.times) l.add_sample(j(0.0), t);
    EXPECT_DOUBLE_EQ(l.tolerance(), c.expected) << c.times.size();
  }
}

TEST(ActionLabelerLabel, InterpolatedOrHeldByTolerance) {
  ActionLabeler slow(6.0);  // tolerance 0.5 s
  slow.add_sample(j(0.0), 2.0);
  slow.add_sample(j(2.0), 2.5);
  auto r = slow.interpolate_at(11, 2.25, slow.tolerance());
  EXPECT_EQ(r.observation_id, 11u);
  EXPECT_EQ(r.label_kind, LabelRow::kInterpolated);
  ASSERT_TRUE(r.action);
  EXPECT_DOUBLE_EQ(r.action->at("j"), 1.0);
  EXPECT_DOUBLE_EQ(r.dt_ms, -250.0);

  ActionLabeler fast(30.0);  // tolerance 0.1 s: 2.0 is too old to interpolate from
  fast.add_sample(j(0.0), 2.0);
  fast.add_sample(j(2.0), 2.5);
  r = fast.interpolate_at(11, 2.25, fast.tolerance());
  EXPECT_EQ(r.label_kind, LabelRow::kHeld);
  EXPECT_EQ(r.action, j(0.0));
  EXPECT_DOUBLE_EQ(r.dt_ms, -250.0);  // still measured to the later sample
}

TEST(ActionLabelerLabel, NoEarlierTarget) {
  ActionLabeler l(30.0);
  auto r = l.interpolate_at(1, 0.5, 0.1);
  EXPECT_EQ(r.label_kind, LabelRow::kNone);
  EXPECT_FALSE(r.action);
  EXPECT_EQ(r.dt_ms, 0.0);

  l.add_sample(j(1.0), 0.75);
  l.add_sample(j(2.0), 1.0);
  r = l.interpolate_at(1, 0.5, 0.1);
  EXPECT_EQ(r.label_kind, LabelRow::kNone);
  EXPECT_FALSE(r.action);
  EXPECT_DOUBLE_EQ(r.dt_ms, -250.0);
}

TEST(ActionLabelerLabel, JointsPresentInOneSampleOnly) {
  ActionLabeler l(1.0);
  l.add_sample({{"a", 0.0}, {"b", 5.0}}, 1.0);
  l.add_sample({{"a", 4.0}, {"c", 9.0}}, 2.0);
  auto r = l.interpolate_at(1, 1.25, l.tolerance());
  ASSERT_EQ(r.label_kind, LabelRow::kInterpolated);
  EXPECT_EQ(r.action, (JointMap{{"a", 1.0}, {"b", 5.0}}));

  // At a sample's own instant: that sample, interpolated toward the next.
  r = l.interpolate_at(2, 1.0, l.tolerance());
  EXPECT_EQ(r.label_kind, LabelRow::kInterpolated);
  EXPECT_EQ(r.action, (JointMap{{"a", 0.0}, {"b", 5.0}}));
  EXPECT_DOUBLE_EQ(r.dt_ms, -1000.0);

  // After the last sample: held, measured to it.
  r = l.interpolate_at(3, 2.5, l.tolerance());
  EXPECT_EQ(r.label_kind, LabelRow::kHeld);
  EXPECT_EQ(r.action, (JointMap{{"a", 4.0}, {"c", 9.0}}));
  EXPECT_DOUBLE_EQ(r.dt_ms, 500.0);
}

TEST(ActionLabelerDue, LaterTargetOrToleranceElapsed) {
  ActionLabeler l(30.0);
  l.add_sample(j(0.0), 2.0);
  l.add_pending(7, 2.25);
  EXPECT_TRUE(l.resolve_due(2.34).empty());
  EXPECT_EQ(l.pending().size(), 1u);
  auto rows = l.resolve_due(2.36);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].label_kind, LabelRow::kHeld);
  EXPECT_DOUBLE_EQ(rows[0].dt_ms, 250.0);
  EXPECT_TRUE(l.pending().empty());

  // A later target makes an observation due at once.
  l.add_pending(8, 2.25);
  l.add_sample(j(1.0), 2.3);
  rows = l.resolve_due(2.25);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].observation_id, 8u);
  EXPECT_EQ(rows[0].label_kind, LabelRow::kHeld);  // 2.0 is more than 0.1 s before
  EXPECT_NEAR(rows[0].dt_ms, -50.0, 1e-9);

  // Flushing labels what is not yet due.
  l.add_pending(9, 2.4);
  auto flushed = l.flush();
  ASSERT_EQ(flushed.size(), 1u);
  EXPECT_EQ(flushed[0].label_kind, LabelRow::kHeld);
  EXPECT_EQ(flushed[0].action, j(1.0));
  EXPECT_NEAR(flushed[0].dt_ms, 100.0, 1e-9);
  EXPECT_TRUE(l.pending().empty());
}

TEST(ActionLabelerDue, ResolvesInPendingOrderAndKeepsTheRest) {
  ActionLabeler l(30.0);
  l.add_sample(j(0.0), 1.0);
  l.add_pending(1, 0.5);   // a later sample exists
  l.add_pending(2, 1.5);   // waits
  l.add_pending(3, 0.9);   // a later sample exists
  l.add_pending(4, 1.55);  // waits
  auto rows = l.resolve_due(1.55);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].observation_id, 1u);
  EXPECT_EQ(rows[1].observation_id, 3u);
  EXPECT_EQ(rows[0].label_kind, LabelRow::kNone);
  ASSERT_EQ(l.pending().size(), 2u);
  EXPECT_EQ(l.pending()[0].observation_id, 2u);
  EXPECT_EQ(l.pending()[1].observation_id, 4u);

  // With no samples only the elapsed time counts.
  l.clear_samples();
  EXPECT_TRUE(l.resolve_due(1.59).empty());
  rows = l.resolve_due(1.7);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].label_kind, LabelRow::kNone);
  EXPECT_EQ(rows[0].dt_ms, 0.0);
}

TEST(ActionLabelerBounds, SamplesAndPendingStayBounded) {
  ActionLabeler l(30.0);
  l.add_sample(j(1.0), std::nan(""));
  l.add_sample(j(1.0), std::numeric_limits<double>::infinity());
  l.add_sample(j(1.0), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(l.samples().empty());

  // 65 samples, the earliest by time arriving last: it is the one dropped.
  for (int i = 1; i <= 64; ++i) l.add_sample(j(i), i * 0.01);
  l.add_sample(j(0.0), 0.0);
  ASSERT_EQ(l.samples().size(), 64u);
  EXPECT_DOUBLE_EQ(l.samples().front().t, 0.01);
  l.add_sample(j(99.0), 0.005);  // earlier than everything kept: drops itself
  EXPECT_DOUBLE_EQ(l.samples().front().t, 0.01);
  l.add_sample(j(1.5), 0.01);    // an equal instant goes after its equal
  EXPECT_EQ(l.samples()[0].target, j(1.5));
  EXPECT_DOUBLE_EQ(l.samples()[0].t, 0.01);
  EXPECT_DOUBLE_EQ(l.samples()[1].t, 0.02);

  for (std::uint64_t id = 0; id < 66; ++id) l.add_pending(id, 5.0);
  EXPECT_EQ(l.pending().size(), 64u);
  EXPECT_EQ(l.pending().front().observation_id, 2u);
  EXPECT_EQ(l.pending_dropped, 2u);
}

TEST(AssignJointMap, CopiesAndKeepsTheNodesOnlyForTheSameJoints) {
  const std::string long_a = "shoulder_pan_joint_with_a_long_name";
  struct Case {
    const char* name;
    JointMap dst;
    JointMap src;
    bool nodes_kept;
  } cases[] = {
      {"same joints", {{"a", 1.0}, {long_a, 2.0}}, {{"a", -1.0}, {long_a, std::nan("")}}, true},
      {"one more joint", {{"a", 1.0}}, {{"a", 3.0}, {"b", 4.0}}, false},
      {"one fewer joint", {{"a", 1.0}, {"b", 2.0}}, {{"b", 4.0}}, false},
      {"same count, other names", {{"a", 1.0}, {"b", 2.0}}, {{"a", 1.0}, {"c", 2.0}}, false},
      {"a name that only shares a prefix", {{"a", 1.0}}, {{"ab", 1.0}}, false},
      {"into empty", {}, {{"a", 1.0}}, false},
      {"to empty", {{"a", 1.0}}, {}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const void* first_node = c.dst.empty() ? nullptr : &*c.dst.begin();
    const char* first_key = c.dst.empty() ? nullptr : c.dst.rbegin()->first.data();
    assign_joint_map(c.dst, c.src);
    ASSERT_EQ(c.dst.size(), c.src.size());
    for (auto d = c.dst.begin(), s = c.src.begin(); s != c.src.end(); ++d, ++s) {
      EXPECT_EQ(d->first, s->first);
      EXPECT_TRUE(d->second == s->second || (std::isnan(d->second) && std::isnan(s->second)));
    }
    if (c.nodes_kept) {
      EXPECT_EQ(&*c.dst.begin(), first_node);
      EXPECT_EQ(c.dst.rbegin()->first.data(), first_key);  // a long key is not copied either
    }
  }
}

// Once the window is full, the copying form writes each new target into the
// map of the sample that left on the add before, and labels are unchanged by the reuse.
TEST(ActionLabelerBounds, CopiedTargetsReuseTheDepartedSamplesMap) {
  const auto pose = [](double v) { return JointMap{{"elbow_flex_joint_long_name", v}, {"wrist", -v}}; };
  ActionLabeler copied(30.0);
  ActionLabeler moved(30.0);
  for (int i = 0; i < 64; ++i) {
    const JointMap target = pose(i);
    copied.add_sample(target, i * 0.01);
    moved.add_sample(pose(i), i * 0.01);
  }
  const void* departed = nullptr;
  for (int i = 64; i < 70; ++i) {
    const void* departing = &*copied.samples().front().target.begin();
    const JointMap target = pose(i);
    copied.add_sample(target, i * 0.01);
    moved.add_sample(pose(i), i * 0.01);
    if (departed != nullptr) {
      EXPECT_EQ(&*copied.samples().back().target.begin(), departed) << i;
    }
    EXPECT_EQ(copied.samples().back().target, target);
    departed = departing;
  }
  ASSERT_EQ(copied.samples().size(), moved.samples().size());
  for (std::size_t k = 0; k < copied.samples().size(); ++k) {
    EXPECT_EQ(copied.samples()[k].t, moved.samples()[k].t);
    EXPECT_EQ(copied.samples()[k].target, moved.samples()[k].target);
  }
  EXPECT_EQ(copied.interpolate_at(1, 0.655, 1.0), moved.interpolate_at(1, 0.655, 1.0));
}

}  // namespace
}  // namespace teleop

namespace teleop {
namespace {

// Two labelers fed the same script: one answers through resolve_due, the
// other through resolve_due_into with one vector kept across calls. The rows
// must match at every step, through joint sets that change, rows with and
// without actions, and calls that resolve nothing.
TEST(ActionLabelerInto, SameRowsAsResolveDueAcrossAScript) {
  ActionLabeler fresh(10.0);
  ActionLabeler reused(10.0);
  std::vector<LabelRow> kept;
  const JointMap two{{"a", 1.0}, {"b", -1.0}};
  const JointMap three{{"a", 2.0}, {"b", 0.5}, {"c", 4.0}};
  std::uint64_t id = 0;
  std::size_t rows_seen = 0;
  for (int step = 0; step < 200; ++step) {
    const double t = 1.0 + 0.01 * step;
    if (step % 3 == 0 || step == 1) {
      // Gaps in the targets, so some labels are held, and joints that come
      // and go, so some kept maps must be rebuilt.
      JointMap target = (step / 30) % 2 == 0 ? two : three;
      for (auto& [name, v] : target) v += 0.001 * step;
      if (step < 60 || step > 90) {
        fresh.add_sample(target, t);
        reused.add_sample(target, t);
      }
    }
    if (step % 2 == 0) {  // the first ones precede every target: kNone
      fresh.add_pending(++id, t - 0.004);
      reused.add_pending(id, t - 0.004);
    }
    const std::vector<LabelRow> expected = fresh.resolve_due(t);
    reused.resolve_due_into(t, kept);
    ASSERT_EQ(kept, expected) << "step " << step;
    rows_seen += kept.size();
  }
  EXPECT_GT(rows_seen, 50u);
  // Whatever is still pending comes out the same both ways.
  std::vector<LabelRow> rest;
  reused.resolve_due_into(1e9, rest);
  EXPECT_EQ(rest, fresh.resolve_due(1e9));
}

TEST(ActionLabelerInto, SettledRowsKeepTheirMapNodes) {
  ActionLabeler l(10.0);
  std::vector<LabelRow> rows;
  const JointMap target{{"a", 0.0}, {"b", 0.0}};
  l.add_sample(target, 0.0);
  l.add_pending(1, 0.05);
  l.add_sample(target, 0.1);
  l.resolve_due_into(0.1, rows);
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(rows[0].action);
  const auto* node = &*rows[0].action->begin();
  // A call that resolves nothing hands the map back to the labeler, and the
  // next row is written into it.
  l.resolve_due_into(0.11, rows);
  EXPECT_TRUE(rows.empty());
  l.add_pending(2, 0.15);
  l.add_sample(target, 0.2);
  l.resolve_due_into(0.2, rows);
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(rows[0].action);
  EXPECT_EQ(&*rows[0].action->begin(), node);
  EXPECT_EQ(rows[0], l.interpolate_at(2, 0.15, l.tolerance()));
}

}  // namespace
}  // namespace teleop
