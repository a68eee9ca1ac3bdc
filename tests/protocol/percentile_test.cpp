#include "protocol/percentile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace teleop::protocol::stats {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> one_to(std::size_t n) {
  std::vector<double> v(n);
  std::iota(v.begin(), v.end(), 1.0);
  return v;
}

// The two rules at the sizes where they agree and where they part: they
// differ only when 0.95 x n is whole (20 and 100 here).
TEST(PercentileRules, TruncatingAndNearestRankBySize) {
  struct Case {
    std::size_t n;
    double truncating;    // p95 of 1..n
    double nearest_rank;  // window_percentile(1..n, 0.95)
  };
  const Case cases[] = {
      {1, 1, 1}, {19, 19, 19}, {20, 20, 19}, {21, 20, 20}, {100, 96, 95}, {512, 487, 487},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    auto sorted = one_to(c.n);
    EXPECT_EQ(p95(sorted), c.truncating);
    EXPECT_EQ(p95_index(c.n), static_cast<std::size_t>(c.truncating - 1));
    EXPECT_EQ(window_percentile(sorted, 0.95), c.nearest_rank);
    EXPECT_EQ(nearest_rank_index(c.n, 0.95), static_cast<std::size_t>(c.nearest_rank - 1));

    // Unsorted input gives the same answers and is left as it was.
    auto shuffled = sorted;
    std::mt19937 rng(static_cast<unsigned>(c.n));
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    const auto before = shuffled;
    EXPECT_EQ(p95_of(shuffled), c.truncating);
    EXPECT_EQ(window_percentile(shuffled, 0.95), c.nearest_rank);
    EXPECT_EQ(shuffled, before);
  }
}

TEST(PercentileRules, NearestRankFractions) {
  const std::vector<double> four{4, 1, 3, 2};
  EXPECT_EQ(window_percentile(four, 0.5), 2.0);
  EXPECT_EQ(window_percentile(four, 0.95), 4.0);
  EXPECT_EQ(window_percentile(four, 0.0), 1.0);
  EXPECT_EQ(window_percentile(four, -3.0), 1.0);
  EXPECT_EQ(window_percentile(four, kNaN), 1.0);
  EXPECT_EQ(window_percentile(four, 7.0), 4.0);
  EXPECT_EQ(window_percentile(four, std::numeric_limits<double>::infinity()), 4.0);
  // The prober's figures: with 120 samples, the 60th and 114th smallest.
  EXPECT_EQ(nearest_rank_index(120, 0.5), 59u);
  EXPECT_EQ(nearest_rank_index(120, 0.95), 113u);
}

TEST(PercentileRules, EmptyGivesZero) {
  const std::vector<double> none;
  EXPECT_EQ(p95(none), 0.0);
  EXPECT_EQ(p95_of(none), 0.0);
  EXPECT_EQ(window_percentile(none, 0.5), 0.0);
  EXPECT_EQ(window_percentile(SampleWindow(8), 0.95), 0.0);
}

// NaN samples rank above every number, so the lower ranks stay meaningful and
// a NaN surfaces only where the rank reaches it.
TEST(PercentileRules, NaNSamplesOrderLast) {
  std::vector<double> v = one_to(19);
  v.insert(v.begin() + 7, kNaN);  // 20 samples, one NaN in the middle
  EXPECT_EQ(window_percentile(v, 0.5), 10.0);
  EXPECT_EQ(window_percentile(v, 0.95), 19.0);  // index 18
  EXPECT_TRUE(std::isnan(p95_of(v)));           // index 19, the NaN

  // Many NaNs mixed in do not disturb the finite ranks (a plain < sort
  // would leave them in arbitrary places).
  std::vector<double> mixed;
  for (int i = 1; i <= 100; ++i) {
    mixed.push_back(i);
    if (i % 3 == 0) mixed.push_back(kNaN);
  }
  std::mt19937 rng(7);
  std::shuffle(mixed.begin(), mixed.end(), rng);
  // 133 samples: nearest rank 0.5 -> index 66 -> 67; 0.95 -> index 126 -> NaN.
  EXPECT_EQ(window_percentile(mixed, 0.5), 67.0);
  EXPECT_TRUE(std::isnan(window_percentile(mixed, 0.95)));

  const std::vector<double> all_nan(5, kNaN);
  EXPECT_TRUE(std::isnan(window_percentile(all_nan, 0.5)));
}

TEST(SampleWindow, KeepsTheMostRecentSamples) {
  SampleWindow w(3);
  EXPECT_TRUE(w.empty());
  for (double x : {1.0, 2.0, 3.0, 4.0, 5.0}) w.push(x);
  EXPECT_EQ(w.size(), 3u);
  EXPECT_EQ(w.in_order(), (std::vector<double>{3, 4, 5}));
  std::vector<double> set(w.samples().begin(), w.samples().end());
  std::sort(set.begin(), set.end());
  EXPECT_EQ(set, (std::vector<double>{3, 4, 5}));

  SampleWindow copy = w;
  copy.push(6.0);
  EXPECT_EQ(copy.in_order(), (std::vector<double>{4, 5, 6}));
  EXPECT_EQ(w.in_order(), (std::vector<double>{3, 4, 5}));

  SampleWindow zero(0);
  zero.push(1.0);
  EXPECT_TRUE(zero.empty());
}

TEST(SampleWindow, PercentileOverAWrappedWindow) {
  SampleWindow w(20);
  for (int i = 1; i <= 45; ++i) w.push(i);  // holds 26..45
  EXPECT_EQ(p95_of(w), 45.0);
  EXPECT_EQ(window_percentile(w, 0.95), 44.0);
  EXPECT_EQ(window_percentile(w, 0.5), 35.0);
}

}  // namespace
}  // namespace teleop::protocol::stats
