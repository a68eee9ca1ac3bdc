// A host may end a library thread inside host code (Python does, with
// pthread_exit, to a thread that asks for its lock while the interpreter
// finalises). The thread unwinds out as asked: a catch-all that swallowed the
// unwind would abort the whole process, and this test with it.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "util/blocking_pool.hpp"
#include "support/wait.hpp"
#include "util/thread.hpp"

namespace {

using namespace std::chrono_literals;
using teleop::util::BlockingPool;
using teleop::util::NamedThread;
using teleop::testsupport::wait_until;

// Set when the frame holding it is unwound, so a test sees the unwind pass
// through the code that ran it.
struct Unwound {
  std::atomic<bool>& flag;
  ~Unwound() { flag = true; }
};

// Stands for host code that ends its thread.
[[noreturn]] void host_ends_thread(std::atomic<bool>& unwound) {
  const Unwound mark{unwound};
  pthread_exit(nullptr);
}

TEST(ForcedUnwind, ANamedThreadEndedByItsHostUnwindsAndJoins) {
  std::atomic<bool> unwound{false};
  std::atomic<bool> after{false};
  NamedThread t = NamedThread::spawn("unwind-test", [&] {
    host_ends_thread(unwound);
    after = true;  // never reached
  });
  ASSERT_TRUE(t.joinable());
  t.join();
  EXPECT_TRUE(unwound);
  EXPECT_FALSE(after);
}

TEST(ForcedUnwind, APoolJobEndedByItsHostLeavesAPoolThatStillRunsJobs) {
  // One thread at most: the ended thread's place must come free, or the
  // next job would wait for ever behind it.
  BlockingPool pool("unwind-pool", 1, 10s);
  std::atomic<bool> unwound{false};
  BlockingPool::Job ending = [&] { host_ends_thread(unwound); };
  ASSERT_TRUE(pool.submit(ending));
  ASSERT_TRUE(wait_until([&] { return unwound.load(); }, 10s));

  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) {
    BlockingPool::Job job = [&] { ++ran; };
    ASSERT_TRUE(pool.submit(job));
  }
  EXPECT_TRUE(wait_until([&] { return ran.load() == 3; }, 10s)) << ran.load() << " of 3 jobs ran";
}

}  // namespace
