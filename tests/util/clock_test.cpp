/*
 * Checks that SystemClock counts monotonic seconds from its creation, ignores advance_to and reads
 * the wall clock in epoch milliseconds.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "util/clock.hpp"

namespace {

using namespace teleop::util;

TEST(SystemClock, CountsFromItsCreationAndReadsTheWallClock) {
  const double wall_before = std::chrono::duration<double, std::milli>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
  SystemClock clock;
  const double t0 = clock.mono_s();
  EXPECT_GE(t0, 0.0);
  EXPECT_LT(t0, 0.5);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  clock.advance_to(1000.0);  // only a host-driven clock takes it
  const double t1 = clock.mono_s();
  // The 20 ms sleep shows as at least 0.019 s, and t1 under 10 shows the jump to 1000 was not
  // taken.
  EXPECT_GE(t1 - t0, 0.019);
  EXPECT_LT(t1, 10.0);
  EXPECT_GE(clock.wall_ms(), wall_before);
  EXPECT_LT(clock.wall_ms() - wall_before, 5000.0);
  EXPECT_NE(clock.debug_text().find("SystemClock"), std::string::npos);
}

}  // namespace
