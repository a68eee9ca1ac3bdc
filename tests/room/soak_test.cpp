// The whole room for half a minute (TELEOP_SOAK_S seconds when set), resident
// memory read every 10 s. At 10 s the bounded stores are still filling (on a
// loaded machine the heap in use grew about 4 MB every 10 s, levelling off
// near one minute), so a half-minute run allows 15% over the 10 s reading; a
// run longer than a minute also holds the last reading within 5% of the one
// at one minute, as the benchmark's soak does. Plain builds only: the
// sanitizers' allocators keep freed memory and distort the figure.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "binding/session.hpp"
#include "demo/room.hpp"

namespace teleop::demo {
namespace {

TEST(RoomSoak, ResidentMemoryStaysFlat) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators distort resident memory";
#endif
  const char* env = std::getenv("TELEOP_SOAK_S");
  const double seconds = env ? std::atof(env) : 30.0;
  ASSERT_GE(seconds, 25.0) << "TELEOP_SOAK_S must leave room for three readings";
  const auto out = std::filesystem::temp_directory_path() / ("teleop-room-soak-" + std::to_string(::getpid()));
  std::filesystem::remove_all(out);
  RoomOptions o;
  o.seconds = seconds;
  o.out = out;
  o.meeting = "room-soak";

  ResidentSampler sampler(std::chrono::seconds(10));
  const auto run = run_room(o);
  const auto rss = sampler.stop();
  std::filesystem::remove_all(out);
  binding::reset_loopback(o.meeting);
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->complete());
  // Memory is the subject here. Drops are the room tests' (Room.*, where
  // none is allowed in a plain build): over half a minute on a shared
  // machine a role's thread may miss its turn long enough for a bounded
  // queue to shed one, counted, which says nothing of memory. They are
  // printed for the log.
  std::cout << "drops: " << run->drops.total() << " (follower queue " << run->drops.follower_queue
            << ", leader queue " << run->drops.leader_queue << ", leader row triggers " << run->drops.leader_triggers
            << ", recorder inbox " << run->drops.recorder_inbox << ", writers " << run->drops.writers.size()
            << " streams)\n";
  ASSERT_GE(rss.size(), 3u);
  ASSERT_GT(rss.front(), 0u) << "resident memory cannot be read here";
  std::string readings;
  for (auto r : rss) readings += std::to_string(r / 1024) + " KiB ";
  readings += "; heap in use:";
  for (auto h : sampler.heap_in_use()) readings += " " + std::to_string(h / 1024) + " KiB";
  EXPECT_LE(static_cast<double>(rss.back()), 1.15 * static_cast<double>(rss.front())) << readings;
  // Past a minute the stores are full.
  if (rss.size() > 6) {
    EXPECT_LE(static_cast<double>(rss.back()), 1.05 * static_cast<double>(rss[5])) << readings;
  }
}

}  // namespace
}  // namespace teleop::demo
