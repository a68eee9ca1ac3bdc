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

// At exit the pool waits for its jobs, but no longer than its limit: a job
// wedged past it (a pipeline that never stops) must not keep the process
// from ending. The jobs queued behind a running one still run.
TEST(BlockingPool, ADrainRunsTheQueuedJobsAndGivesUpOnAWedgedOneAtItsLimit) {
  BlockingPool pool("drain-test", 1, 10s);
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  BlockingPool::Job wedged = [&] {
    while (!release.load()) std::this_thread::sleep_for(1ms);
    ++ran;
  };
  ASSERT_TRUE(pool.submit(wedged));
  BlockingPool::Job queued = [&] { ++ran; };
  ASSERT_TRUE(pool.submit(queued));

  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(pool.drain(50ms)) << "a drain said a wedged job had ended";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the drain waited past its limit";
  BlockingPool::Job late = [&] { ++ran; };
  std::string reason;
  EXPECT_FALSE(pool.submit(late, &reason)) << "a draining pool took a job";
  EXPECT_EQ(reason, "the pool is shutting down");

  release = true;
  EXPECT_TRUE(pool.drain(10s)) << "the released job's thread did not end";
  EXPECT_EQ(ran.load(), 2) << "the job queued behind the wedged one did not run";
}

// Exit may begin inside a job (a host that ends its process from a call the
// pool runs): the drain then cannot wait for its own thread.
TEST(BlockingPool, ADrainInsideOneOfItsJobsDoesNotWaitForItself) {
  BlockingPool pool("self-drain-test", 2, 10s);
  std::atomic<int> outcome{-1};
  BlockingPool::Job job = [&] { outcome = pool.drain(10s) ? 1 : 0; };
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(pool.submit(job));
  ASSERT_TRUE(wait_until([&] { return outcome.load() != -1; }, 30s)) << "the drain inside a job never returned";
  EXPECT_EQ(outcome.load(), 1) << "the drain waited for its own thread and gave up";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
