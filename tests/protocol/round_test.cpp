/*
 * Checks round_to and rounded_map: decimal rounding decided by the exact binary value a double
 * holds, with true ties going to the even digit. It also covers negative results that round to
 * zero keeping their sign, and non-finite or huge values passing through untouched. format_double
 * is used to confirm how some of these results are written as JSON text.
 */
#include "util/round.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "util/json_write.hpp"

namespace teleop::util {

namespace {

// Expected values are compared with ==, so each must be exactly the double nearest the decimal
// written.
struct RoundCase {
  double value;
  std::uint32_t places;
  double expected;
};

// 2.675 is stored slightly below 2.675, so it is not a tie and rounds down to 2.67; 0.125 is
// stored exactly and ties to the even 0.12.
TEST(RoundTo, RoundsTheExactBinaryValueHalfToEven) {
  const RoundCase cases[] = {
      // Exact ties go to the even digit.
      {0.125, 2, 0.12},
      {0.375, 2, 0.38},
      {2.5, 0, 2.0},
      {3.5, 0, 4.0},
      {0.5, 0, 0.0},
      {-2.5, 0, -2.0},
      {30.0 / 12.0, 0, 2.0},
      // Near-ties are decided by the value the double really holds.
      {1.005, 2, 1.0},
      {2.675, 2, 2.67},
      {0.0015, 3, 0.002},
      {0.0005, 3, 0.001},
      {123.456789, 3, 123.457},
      {1e-20, 17, 0.0},
      {0.1, 17, 0.1},
      // Counts above 17 act as 17.
      {1234.5678, 100, 1234.5678},
      {1234.5678, 17, 1234.5678},
      {-1.23456, 4, -1.2346},
      {7.0, 0, 7.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(round_to(c.value, c.places), c.expected) << c.value << " at " << c.places;
  }
}

// -0.0004 at 3 places becomes a zero that keeps its minus sign, which format_double writes as
// "-0.0"; the positive input gives +0.
TEST(RoundTo, NegativeValuesRoundingToZeroKeepTheirSign) {
  for (double v : {-0.0004, -0.0}) {
    const double r = round_to(v, 3);
    EXPECT_EQ(r, 0.0);
    EXPECT_TRUE(std::signbit(r)) << v;
    EXPECT_EQ(util::json::format_double(r), "-0.0");
  }
  EXPECT_FALSE(std::signbit(round_to(0.0004, 3)));
}

// 9007199254740992 is 2^53, where every double is already whole, so no digits are dropped;
// infinity serializes as JSON null.
TEST(RoundTo, NonFiniteAndHugeValuesPassUnchanged) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(round_to(9007199254740992.0, 0), 9007199254740992.0);
  EXPECT_EQ(round_to(-9007199254740992.0, 2), -9007199254740992.0);
  EXPECT_EQ(round_to(1e300, 2), 1e300);
  EXPECT_EQ(round_to(-1e300, 17), -1e300);
  EXPECT_EQ(round_to(inf, 3), inf);
  EXPECT_EQ(round_to(-inf, 3), -inf);
  EXPECT_TRUE(std::isnan(round_to(std::nan(""), 3)));
  EXPECT_EQ(util::json::format_double(round_to(inf, 3)), "null");
  // Just under 2^53 still rounds, and the biggest text fits.
  EXPECT_EQ(round_to(9007199254740991.0, 17), 9007199254740991.0);
  EXPECT_EQ(round_to(-9007199254740991.0, 17), -9007199254740991.0);
}

// A new map is returned with each value rounded, and the source map keeps its original values.
TEST(RoundedMap, RoundsEveryValueAndKeepsTheInput) {
  const std::map<std::string, double> in{{"elbow", 0.123456}, {"wrist", -1.00005}};
  const auto out = rounded_map(in, 4);
  EXPECT_EQ(out, (std::map<std::string, double>{{"elbow", 0.1235}, {"wrist", -1.0001}}));
  EXPECT_EQ(in.at("elbow"), 0.123456);
  EXPECT_TRUE(rounded_map({}, 4).empty());
}

}  // namespace
}  // namespace teleop::util
