/*
 * Tests the C ring buffer of 16-bit samples through its create, push, pop, available and destroy
 * calls, and also reads its capacity, ring, read and write fields directly. The helpers below wrap
 * each handle in a unique_ptr whose deleter destroys it, build numbered sample streams, and pop
 * with an expected return code, so each test can compare exact runs of samples. The cases cover
 * how capacity is sized, null arguments, pops that take all or nothing, wrapping around the ring,
 * overruns that keep the newest half buffer, positions beyond 32 bits, and one producer thread
 * racing one consumer thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "media/buffer/audio.hpp"
#include "tarn_audio_buffer.h"

namespace teleop::media {
namespace {

// Deleter, so a buffer made by make() is destroyed even when an ASSERT leaves the test early.
struct Destroy {
  void operator()(tarn_audio_buffer* b) const { tarn_audio_buffer_destroy(b); }
};
using Buffer = std::unique_ptr<tarn_audio_buffer, Destroy>;

// With the defaults, 48000 * 1 * 20 ms is 960 samples, which is below the floor, so the buffer
// holds 4096; several tests below count on that figure.
Buffer make(std::uint32_t rate = 48000, std::uint32_t channels = 1, std::uint32_t ms = 20) {
  return Buffer(tarn_audio_buffer_create(rate, channels, ms));
}

// Samples first, first + 1, ... (wrapping in 16 bits).
std::vector<std::int16_t> counting(std::uint64_t first, std::size_t n) {
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>(first + i);
  return v;
}

void push(tarn_audio_buffer* b, const std::vector<std::int16_t>& v) {
  // The vector's size is narrowed to the 32-bit count that push takes.
  tarn_audio_buffer_push(b, v.data(), static_cast<std::uint32_t>(v.size()));
}

// want is the return code pop must give: 1 when it takes the samples, 0 when it refuses them. On a
// refusal the returned vector is still filled with -7.
std::vector<std::int16_t> pop(tarn_audio_buffer* b, std::uint32_t n, std::int32_t want = 1) {
  std::vector<std::int16_t> out(n + 1, -7);  // never a null pointer, even for 0
  EXPECT_EQ(tarn_audio_buffer_pop(b, out.data(), n), want) << "pop of " << n;
  // Dropping the spare element lets the result compare equal to counting(first, n).
  out.resize(n);
  return out;
}

TEST(AudioBuffer, CapacityIsTheDurationInSamplesAtLeast4096) {
  struct Case {
    std::uint32_t rate, channels, ms;
    std::uint64_t capacity;
  };
  // Capacity is rate * channels * ms / 1000, but never less than 4096, and it is not rounded up:
  // 48000 * 85 / 1000 = 4080 becomes 4096, 86 ms gives 4128, and 16000 * 333 / 1000 gives 5328.
  const std::vector<Case> cases = {
      {48000, 1, 20, 4096}, {48000, 2, 100, 9600}, {0, 0, 0, 4096},          {48000, 1, 85, 4096},
      {48000, 1, 86, 4128}, {44100, 2, 1000, 88200}, {16000, 1, 333, 5328}, {1, 1, 999, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " " << c.channels << " " << c.ms);
    auto b = make(c.rate, c.channels, c.ms);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->capacity, c.capacity);
    EXPECT_EQ(tarn_audio_buffer_available(b.get()), 0u);
    // A new ring must be zero-filled over its whole capacity.
    for (std::uint64_t i = 0; i < b->capacity; ++i) ASSERT_EQ(b->ring[i], 0) << i;
  }
}

TEST(AudioBuffer, SizesBeyondWhatCanExistGiveNull) {
  // The product overflows 64 bits.
  EXPECT_EQ(tarn_audio_buffer_create(0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu), nullptr);
  // (2^32 - 1)^2 lies just below 2^64, so a factor of 2 is enough to overflow the product.
  EXPECT_EQ(tarn_audio_buffer_create(0xFFFFFFFFu, 0xFFFFFFFFu, 2), nullptr);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Fits in 64 bits but not in memory (sanitizers abort on such a request
  // rather than answer it, so only plain builds ask).
  EXPECT_EQ(tarn_audio_buffer_create(0xFFFFFFFFu, 0xFFFFFFFFu, 1), nullptr);
#endif
}

// With a null buffer, pop returns 0, available returns 0, and push and destroy do nothing.
TEST(AudioBuffer, NullBuffersAndPointersAreHarmless) {
  std::int16_t s[4] = {1, 2, 3, 4};
  tarn_audio_buffer_push(nullptr, s, 4);
  EXPECT_EQ(tarn_audio_buffer_pop(nullptr, s, 4), 0);
  EXPECT_EQ(tarn_audio_buffer_pop(nullptr, s, 0), 0);
  EXPECT_EQ(tarn_audio_buffer_available(nullptr), 0u);
  tarn_audio_buffer_destroy(nullptr);

  auto b = make();
  push(b.get(), counting(0, 10));
  // A null sample pointer adds nothing, and a pop into a null pointer is refused without using up
  // any samples. The full run of 10 still pops intact afterwards.
  tarn_audio_buffer_push(b.get(), nullptr, 5);
  EXPECT_EQ(tarn_audio_buffer_available(b.get()), 10u);
  EXPECT_EQ(tarn_audio_buffer_pop(b.get(), nullptr, 5), 0);
  EXPECT_EQ(tarn_audio_buffer_available(b.get()), 10u);
  EXPECT_EQ(pop(b.get(), 10), counting(0, 10));
}

TEST(AudioBuffer, PopIsAllOrNothing) {
  auto b = make();
  push(b.get(), counting(100, 300));
  std::vector<std::int16_t> room(301, -7);
  // 301 is more than the 300 held. The refusal takes nothing, which the unchanged available count
  // confirms.
  EXPECT_EQ(tarn_audio_buffer_pop(b.get(), room.data(), 301), 0);
  EXPECT_EQ(tarn_audio_buffer_available(b.get()), 300u);
  // A zero-count pop succeeds and takes nothing.
  EXPECT_EQ(tarn_audio_buffer_pop(b.get(), room.data(), 0), 1);
  EXPECT_EQ(tarn_audio_buffer_available(b.get()), 300u);
  // The two pops continue one stream: 100 + 120 = 220 is where the second one starts.
  EXPECT_EQ(pop(b.get(), 120), counting(100, 120));
  EXPECT_EQ(pop(b.get(), 180), counting(220, 180));
  EXPECT_EQ(tarn_audio_buffer_available(b.get()), 0u);
  // An empty buffer refuses even a single sample.
  pop(b.get(), 1, 0);
}

// Push sizes are at most 1999. The backlog is drained whenever it goes above 2048, so it never
// exceeds 2048 + 1999 = 4047, which is below the 4096 capacity. No overrun happens, so every pop
// must continue the stream exactly.
TEST(AudioBuffer, WrapsAroundTheRingInOrder) {
  auto b = make();  // 4096
  std::uint64_t pushed = 0, popped = 0;
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    const auto n = static_cast<std::uint32_t>(rng() % 2000);
    push(b.get(), counting(pushed, n));
    pushed += n;
    const auto avail = tarn_audio_buffer_available(b.get());
    ASSERT_LE(avail, 4096u);
    // Keeping up, nothing is lost and every pop continues the last one.
    const auto take = avail == 0 ? 0 : static_cast<std::uint32_t>(1 + rng() % avail);
    ASSERT_EQ(pop(b.get(), take), counting(popped, take));
    popped += take;
    if (pushed - popped > 2048) {
      ASSERT_EQ(pop(b.get(), static_cast<std::uint32_t>(pushed - popped)), counting(popped, pushed - popped));
      popped = pushed;
    }
  }
}

// When a push leaves more than the capacity of 4096 unread, the reader jumps to write minus 2048.
// For example, 5000 samples leave 2048, starting at 5000 - 2048 = 2952. Exactly 4096 is not an
// overrun, but 4097 is, leaving samples from 2049 on. The sizes 1000 and 10000 end at 11000, so
// the first sample left is 8952.
TEST(AudioBuffer, OverrunKeepsTheNewestHalfBuffer) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> pushes;  // block sizes of one counting stream
    std::uint32_t available;
    std::uint64_t first;  // stream number of the first sample left
  };
  const std::vector<Case> cases = {
      {"5000 at once", {5000}, 2048, 2952},
      {"exactly capacity", {4096}, 4096, 0},
      {"capacity, then one more", {4096, 1}, 2048, 2049},
      {"in blocks past capacity", {1000, 1000, 1000, 1000, 1000}, 2048, 2952},
      {"a huge push after a small one", {1000, 10000}, 2048, 8952},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = make();
    std::uint64_t total = 0;
    for (auto n : c.pushes) {
      push(b.get(), counting(total, n));
      total += n;
    }
    ASSERT_EQ(tarn_audio_buffer_available(b.get()), c.available);
    EXPECT_EQ(pop(b.get(), c.available), counting(c.first, c.available));
  }
}

TEST(AudioBuffer, LaterPushesAddToWhatAnOverrunLeft) {
  auto b = make();
  push(b.get(), counting(0, 4000));
  push(b.get(), counting(4000, 200));  // 4200 ahead: the reader jumps to 4200 - 2048
  EXPECT_EQ(tarn_audio_buffer_available(b.get()), 2048u);
  push(b.get(), counting(4200, 1000));  // 3048 ahead: no overrun
  ASSERT_EQ(tarn_audio_buffer_available(b.get()), 3048u);
  // The run starts at 4200 - 2048 = 2152 and goes without a break through 5199, so the third push
  // was added after what the overrun kept.
  EXPECT_EQ(pop(b.get(), 3048), counting(2152, 3048));
}

TEST(AudioBuffer, PositionsCountPast32Bits) {
  // Starting 1000 below 2^32 makes the positions cross 2^32 partway through the first push. An
  // available count of 3000 after pushing 3000 shows that the read position starts at the same
  // place.
  const std::uint64_t start = (std::uint64_t{1} << 32) - 1000;
  auto b = make();
  audio_buffer_start_at(b.get(), start);
  push(b.get(), counting(0, 3000));
  EXPECT_EQ(b->write.load(), start + 3000);
  EXPECT_EQ(tarn_audio_buffer_available(b.get()), 3000u);
  EXPECT_EQ(pop(b.get(), 1500), counting(0, 1500));
  EXPECT_EQ(b->read.load(), start + 1500);
  push(b.get(), counting(3000, 5000));  // overrun across the 32-bit boundary
  // The write position is now start + 8000 and the backlog is 8000 - 1500 = 6500, which exceeds
  // 4096, so the reader moves to write minus 2048 even across the 32-bit boundary.
  EXPECT_EQ(b->read.load(), start + 8000 - 2048);
  EXPECT_EQ(tarn_audio_buffer_available(b.get()), 2048u);
  EXPECT_EQ(pop(b.get(), 2048), counting(8000 - 2048, 2048));
}

// One producer pushing a numbered stream in random block sizes, one consumer
// popping random counts and sometimes falling behind. Samples go in pairs
// that carry a 32-bit sequence number, so that the consumer can check each
// block is one contiguous run and that runs only ever skip forward.
TEST(AudioBuffer, ProducerAndConsumerThreadsNeverSeeTornOrRepeatedRuns) {
  // Each pair carries a sequence number: its high 16 bits in the first sample and its low 16 bits
  // in the second.
  constexpr std::uint32_t kPairs = 1500000;
  auto b = make();  // 4096: even, so overruns keep pairs aligned
  std::atomic<bool> done{false};
  std::thread producer([&] {
    std::mt19937 rng(1);
    std::vector<std::int16_t> block(4000);
    std::uint32_t next = 0, pushes = 0;
    while (next < kPairs) {
      // At most 1000 pairs, which is 2000 samples, so the 4000-sample block always has room.
      const std::uint32_t pairs = std::min<std::uint32_t>(1 + rng() % 1000, kPairs - next);
      for (std::uint32_t i = 0; i < pairs; ++i) {
        block[2 * i] = static_cast<std::int16_t>((next + i) >> 16);
        block[2 * i + 1] = static_cast<std::int16_t>((next + i) & 0xFFFF);
      }
      tarn_audio_buffer_push(b.get(), block.data(), 2 * pairs);
      next += pairs;
      // Bursts that outrun the consumer, then pauses that let it catch up.
      if (++pushes % 16 < 12) {
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
    done.store(true, std::memory_order_release);
  });

  std::mt19937 rng(2);
  std::vector<std::int16_t> out(3000);
  // Starting at -1 makes sequence 0 the expected first pair.
  std::int64_t last = -1;
  std::uint64_t pops = 0, skips = 0, refused = 0;
  bool contiguous = true, forward = true;
  for (;;) {
    // done is read before the pop. A refusal seen after done was already true cannot be waiting on
    // samples that are still to come.
    const bool finished = done.load(std::memory_order_acquire);
    // At most 700 pairs, which is 1400 samples, so out always has room.
    const std::uint32_t pairs = 1 + rng() % 700;
    if (tarn_audio_buffer_pop(b.get(), out.data(), 2 * pairs) == 1) {
      ++pops;
      for (std::uint32_t i = 0; i < pairs; ++i) {
        // Both halves go through uint16_t, so a negative sample does not sign-extend into the high
        // bits.
        const auto seq = static_cast<std::int64_t>(static_cast<std::uint16_t>(out[2 * i]) << 16 |
                                                   static_cast<std::uint16_t>(out[2 * i + 1]));
        if (i == 0) {
          // Only the first pair of a pop may jump forward, since an overrun can drop samples
          // between pops. skips counts those jumps.
          forward = forward && seq > last;
          if (seq != last + 1) ++skips;
        } else {
          // Within one pop, each pair must directly follow the one before it.
          contiguous = contiguous && seq == last + 1;
        }
        last = seq;
      }
      ASSERT_TRUE(contiguous && forward) << "after " << pops << " pops, at " << last;
    } else {
      ++refused;
      // Once the producer is done and fewer samples remain than were asked for, the loop keeps
      // trying random smaller counts, skipping the pause, until nothing is left.
      if (finished && tarn_audio_buffer_available(b.get()) < 2 * pairs) {
        // Drain what is left in smaller pops, then stop.
        if (tarn_audio_buffer_available(b.get()) == 0) break;
        continue;
      }
    }
    if (rng() % 512 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  producer.join();
  // Overruns keep the newest samples, so the last pair the producer pushed must always reach the
  // consumer.
  EXPECT_EQ(last, kPairs - 1) << "the end of the stream was lost";
  EXPECT_GT(pops, 0u);
  // The skip and refusal counts go into the test report as properties and are not checked.
  RecordProperty("skips", static_cast<int>(skips));
  RecordProperty("refused", static_cast<int>(refused));
}

}  // namespace
}  // namespace teleop::media
