// Rows a camera frame emits on a transport thread reach the leader's queue
// in the same hold of the core that counts them: whoever sees the count
// (the reports, the demo's check) and then drains the queue gets every row
// counted. Run under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "leader/shared.hpp"
#include "leader_fixture.hpp"

namespace teleop {

using protocol::Lane;
namespace {

using namespace leader_testing;

std::uint64_t rows_emitted(control::LeaderCore& core) {
  return core.video_sync() ? core.video_sync()->rows_emitted : 0;
}

// What one round found: looks at the core while holding the queue, looks
// that found a row counted but not queued, rows drained, rows counted.
struct Round {
  std::uint64_t looks = 0;
  std::uint64_t mismatches = 0;
  std::uint64_t drained = 0;
  std::uint64_t emitted = 0;
};

// A camera thread delivers frames that each emit a row while this thread
// drains the queue. Holding the queue, every look at the core must find each
// row it counts already drained or waiting in the queue: a camera thread
// that counted a row and let the core go before queueing it is caught here,
// waiting for the queue this thread holds.
Round run_round() {
  constexpr std::uint32_t kStates = 1000;  // 10 s of joint state, 10 ms apart
  constexpr std::uint32_t kFrames = 200;
  // How often a look may find the core held before it lets the queue go:
  // bounded tries, not a time.
  constexpr int kTries = 50;

  Fixture f;
  f.robot_with_camera();
  for (std::uint32_t i = 1; i <= kStates; ++i) f.shared->on_frame("r1", state_at(i, i * 10'000ull), Lane::Unreliable);
  f.clock->set(11.0);
  f.drain();

  std::atomic<bool> done{false};
  std::thread camera([&] {
    for (std::uint32_t k = 0; k < kFrames; ++k) f.shared->on_video(frame("T1", ntp_at(5'000ull + k * 20'000ull)));
    done.store(true);
  });

  Round r;
  auto look = [&] {
    bool seen = false;
    {
      auto q = f.shared->queue().lock().value();
      for (int t = 0; t < kTries && !seen; ++t) {
        auto core = f.shared->core().try_lock();
        if (!core) {
          std::this_thread::yield();
          continue;
        }
        seen = true;
        ++r.looks;
        if (rows_emitted(**core) != r.drained + q->rows.size()) ++r.mismatches;
      }
      r.drained += q->rows.size();
      q->rows.clear();
    }
    // The core's holder may be waiting for the queue: let it have it, and
    // wait for the hold to end before the next look.
    if (!seen) (void)f.shared->core().lock();
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done.load() && std::chrono::steady_clock::now() < deadline && r.mismatches == 0) look();
  camera.join();
  look();
  r.emitted = rows_emitted(*f.shared->core().lock().value());
  return r;
}

TEST(LeaderRowHandover, NoRowIsCountedBeforeItIsQueued) {
  // The window is narrow: a few rounds make a miss of it unlikely.
  constexpr int kRounds = 10;
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(::testing::Message() << "round " << i);
    const Round r = run_round();
    ASSERT_EQ(r.mismatches, 0u) << "a row was counted while not yet in the queue";
    EXPECT_GT(r.looks, 0u);
    EXPECT_GT(r.drained, 0u);
    EXPECT_EQ(r.emitted, r.drained);
  }
}

}  // namespace
}  // namespace teleop
