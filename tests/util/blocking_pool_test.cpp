// The blocking pool's threads end when idle, and a later job starts anew.
#include "util/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <chrono>
#include <thread>

#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using teleop::util::BlockingPool;
using teleop::testsupport::wait_until;

TEST(BlockingPool, IdleThreadsEndAndTheNextJobStartsOneAgain) {
  // Idle threads must outlast the test thread's look at the count, however
  // late that comes; the waits below still see them end.
  BlockingPool pool("idle-test", 4, 1s);
  std::atomic<int> ran{0};
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 3; ++i) {
      BlockingPool::Job job = [&] {
        std::this_thread::sleep_for(5ms);
        ++ran;
      };
      ASSERT_TRUE(pool.submit(job));
    }
    ASSERT_TRUE(wait_until([&] { return ran.load() == 3 * (round + 1); }, 5s));
    EXPECT_GE(pool.threads(), 1u);
    EXPECT_TRUE(wait_until([&] { return pool.threads() == 0; }, 5s)) << "an idle thread stayed";
  }
}

TEST(BlockingPool, ARefusedStartWithNoThreadHandsTheJobBackWithTheReason) {
  BlockingPool pool("refused-test", 2, 50ms);
  teleop::util::set_spawn_fault_for_test([](const std::string& name) { return name == "refused-test" ? EAGAIN : 0; });
  bool ran = false;
  BlockingPool::Job job = [&] { ran = true; };
  std::string reason;
  EXPECT_FALSE(pool.submit(job, &reason));
  teleop::util::set_spawn_fault_for_test({});
  EXPECT_EQ(reason, std::strerror(EAGAIN));
  ASSERT_TRUE(job) << "the job was not handed back";
  EXPECT_FALSE(ran);
  EXPECT_TRUE(pool.submit(job));
}

}  // namespace
