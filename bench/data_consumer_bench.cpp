// A received data-channel message of 200 bytes handed on as a room event, up
// to the event in a receiver's hand, beside its anchor: the same bytes moved
// through a plain mutex-and-deque hand-off. The adapter hands each message
// over as bytes of its own, so building them is outside the timed part and
// the allocation counter counts what the hand-off itself allocates.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/room_client/services.hpp"
#include "support/alloc_count.hpp"

namespace {

using namespace teleop;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMessageBytes = 200;
constexpr std::size_t kBatch = 64;

std::vector<media::RtcDataChannelMessage> fresh_messages() {
  std::vector<media::RtcDataChannelMessage> out(kBatch);
  for (auto& m : out) m.data.assign(kMessageBytes, 0x5a);
  return out;
}

void report(benchmark::State& state, std::uint64_t allocs, std::size_t messages) {
  state.counters["allocs_per_message"] = static_cast<double>(allocs) / static_cast<double>(messages);
  state.SetItemsProcessed(static_cast<std::int64_t>(messages));
  state.SetBytesProcessed(static_cast<std::int64_t>(messages * kMessageBytes));
}

// Times `hand_off` over fresh batches of messages, outside the batches'
// building, with what the hand-offs allocated; `hand_off` says whether the
// message came out whole on the far side.
template <class HandOff>
void time_hand_offs(benchmark::State& state, HandOff&& hand_off, const char* lost) {
  std::uint64_t allocs = 0;
  std::size_t messages = 0;
  std::size_t seen = 0;
  for (auto _ : state) {
    auto batch = fresh_messages();
    const std::uint64_t before = g_allocs.load();
    const auto t0 = Clock::now();
    for (auto& m : batch) seen += hand_off(m) ? 1 : 0;
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    allocs += g_allocs.load() - before;
    messages += kBatch;
  }
  if (seen != messages) state.SkipWithError(lost);
  report(state, allocs, messages);
}

void BM_DataConsumerMessageToReceiver(benchmark::State& state) {
  auto [tx, rx] = rt::broadcast<sdk::RoomEvent>(sdk::kRoomEventSlots);
  const auto on_message = sdk::services::on_data_consumer_message(
      "3f2c9a4e-5b1d-4c8e-9a7f-1d2e3f4a5b6c", "7e6d5c4b-3a29-4187-9f6e-5d4c3b2a1908",
      std::string(sdk::services::kReliable), tx);
  time_hand_offs(
      state,
      [&](media::RtcDataChannelMessage& m) {
        on_message(std::move(m));
        auto got = rx.try_recv();
        benchmark::DoNotOptimize(got);
        return got && got->has_value();
      },
      "an event did not reach the receiver");
}
BENCHMARK(BM_DataConsumerMessageToReceiver)->UseManualTime();

// The anchor: the same bytes moved into a deque under a mutex and taken out.
void BM_MutexDequeHandOff(benchmark::State& state) {
  std::mutex mu;
  std::deque<std::vector<std::uint8_t>> queue;
  time_hand_offs(
      state,
      [&](media::RtcDataChannelMessage& msg) {
        {
          std::lock_guard lock(mu);
          queue.push_back(std::move(msg.data));
        }
        std::vector<std::uint8_t> got;
        {
          std::lock_guard lock(mu);
          got = std::move(queue.front());
          queue.pop_front();
        }
        benchmark::DoNotOptimize(got);
        return got.size() == kMessageBytes;
      },
      "a message was lost");
}
BENCHMARK(BM_MutexDequeHandOff)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
