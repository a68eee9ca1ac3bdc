/*
 * Tests `HostClock` in its two modes. In driven mode, monotonic time moves only when the host
 * feeds it, in microseconds through `advance` or seconds through `advance_to`, and it never moves
 * backwards. In free-running mode, feeds are ignored and time counts from construction. Wall time
 * always comes from the machine's system clock. The last test feeds one driven clock from several
 * threads while another reads, and checks that reads never decrease.
 */
#include "binding/host_clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "util/thread.hpp"

namespace teleop::binding {
namespace {

TEST(HostClock, DrivenKeepsTheLargestInstant) {
  HostClock c(true);
  EXPECT_EQ(c.mono_s(), 0.0);
  // Worked values: 5'000'000 µs gives 5.0 s. The later, smaller 4 s and the `advance_to(4.5)` are
  // both ignored, 5.25 s is taken, and 5'250'001 µs lands one microsecond past it.
  c.advance(5'000'000);
  c.advance(4'000'000);
  EXPECT_EQ(c.mono_s(), 5.0);
  c.advance_to(4.5);
  EXPECT_EQ(c.mono_s(), 5.0);
  c.advance_to(5.25);
  EXPECT_EQ(c.mono_s(), 5.25);
  c.advance(5'250'001);
  EXPECT_EQ(c.mono_s(), 5.250001);
  EXPECT_GT(c.wall_ms(), 1.6e12);  // the machine's, never the host's
  EXPECT_NE(c.debug_text().find("driven: true"), std::string::npos) << c.debug_text();
  EXPECT_NE(c.debug_text().find("mono: 5.250001"), std::string::npos) << c.debug_text();
  EXPECT_NE(c.debug_text().find("sys: SystemClock"), std::string::npos) << c.debug_text();
}

TEST(HostClock, FreeRunningIgnoresTheHost) {
  HostClock c(false);
  c.advance(7'000'000'000);
  c.advance_to(1e9);
  const double a = c.mono_s();
  EXPECT_GE(a, 0.0);
  EXPECT_LT(a, 5.0);  // counts from construction, not from what was fed
  EXPECT_GE(c.mono_s(), a);
  EXPECT_NE(c.debug_text().find("driven: false"), std::string::npos);
}

// Host, watchdog and camera threads all read while the host feeds.
TEST(HostClock, ConcurrentFeedsAndReadsNeverGoBack) {
  HostClock c(true);
  std::atomic<int> backwards{0};
  {
    std::vector<util::NamedThread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.push_back(util::NamedThread::spawn("feeder", [&c, t] {
        for (std::uint64_t i = 0; i < 2000; ++i) c.advance(i * 1000 + static_cast<std::uint64_t>(t));
      }));
    }
    threads.push_back(util::NamedThread::spawn("reader", [&] {
      double last = 0.0;
      for (int i = 0; i < 4000; ++i) {
        const double now = c.mono_s();
        if (now < last) ++backwards;
        last = now;
      }
    }));
  }
  EXPECT_EQ(backwards.load(), 0);
  // The largest instant fed is feeder 2's last, 1999 × 1000 + 2 = 1'999'002 µs, so the clock ends
  // at 1.999002 s whatever the interleaving.
  EXPECT_EQ(c.mono_s(), (1999.0 * 1000 + 2) / 1e6);
}

}  // namespace
}  // namespace teleop::binding
