// RoomClient::send_data on the calling thread, beside its anchor: the same
// payloads pushed into a deque under a plain mutex. Two cases of the send:
// with no sender task (each send past the third drops the oldest), and with
// the task running over a channel that accepts every message, so each send
// also wakes a parked task. Payloads are built outside the timed part; the
// allocation counter counts what the send itself allocates.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rt/runtime.hpp"
#include "sdk/room_client/data_services.hpp"
#include "sdk/room_client/room_client.hpp"
#include "support/alloc_count.hpp"

namespace {

using namespace teleop;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPayloadBytes = 200;
constexpr std::size_t kBatch = 64;

// Accepts every message at once.
class SinkChannel final : public media::RtcDataChannel {
 public:
  std::string label() const override { return std::string(sdk::kUnreliableLabel); }
  media::DataChannelState ready_state() const override { return media::DataChannelState::Open; }
  media::RtcTask<void> send(std::vector<std::uint8_t>) override { co_return media::RtcResult<void>{}; }
  media::RtcTask<void> send_text(std::string) override { co_return media::RtcResult<void>{}; }
  void on_message(std::function<void(media::RtcDataChannelMessage)>) override {}
  void on_open(std::function<void()>) override {}
  void on_close(std::function<void()>) override {}
};

std::vector<sdk::DataPayload> fresh_payloads() {
  std::vector<sdk::DataPayload> out(kBatch);
  for (auto& p : out) p.bytes.assign(kPayloadBytes, 0x5a);
  return out;
}

void report(benchmark::State& state, std::uint64_t allocs, std::size_t sends) {
  state.counters["allocs_per_send"] = static_cast<double>(allocs) / static_cast<double>(sends);
  state.SetItemsProcessed(static_cast<std::int64_t>(sends));
}

void time_sends(benchmark::State& state, sdk::RoomClient& client) {
  std::uint64_t allocs = 0;
  std::size_t sends = 0;
  std::size_t refused = 0;
  for (auto _ : state) {
    auto batch = fresh_payloads();
    const std::uint64_t before = g_allocs.load();
    const auto t0 = Clock::now();
    for (auto& p : batch) refused += client.send_data(std::move(p), true) ? 0 : 1;
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    allocs += g_allocs.load() - before;
    sends += kBatch;
  }
  if (refused != 0) state.SkipWithError("a send was refused");
  report(state, allocs, sends);
}

void BM_SendDataNoTask(benchmark::State& state) {
  auto [client, events] = sdk::RoomClient::create(sdk::ClientConfig{}, nullptr);
  time_sends(state, *client);
  state.counters["dropped_oldest"] = static_cast<double>(client->data_producer_stats(true).dropped_oldest);
}
BENCHMARK(BM_SendDataNoTask)->UseManualTime();

void BM_SendDataWithTask(benchmark::State& state) {
  auto runtime = rt::Runtime::start("bench-rt", 2);
  if (!runtime) {
    state.SkipWithError("no runtime");
    return;
  }
  auto [client, events] = sdk::RoomClient::create(sdk::ClientConfig{}, nullptr);
  *client->unreliable_producer.try_lock().value() =
      sdk::DataProducer::create("dp", sdk::kUnreliableLabel, std::make_shared<SinkChannel>());
  sdk::services::start_data_sender(client, true, (*runtime)->executor());
  time_sends(state, *client);
  client->close_data_producers();
  const auto stats = client->data_producer_stats(true);
  state.counters["sent_share"] = static_cast<double>(stats.messages_sent) /
                                 static_cast<double>(stats.messages_sent + stats.dropped_oldest + stats.discarded_on_close);
  (*runtime)->shutdown();
}
BENCHMARK(BM_SendDataWithTask)->UseManualTime();

// The anchor: the same payloads pushed into a deque under a mutex, kept to
// three as the sender keeps its queue.
void BM_MutexDequePush(benchmark::State& state) {
  std::mutex m;
  std::deque<sdk::DataPayload> queue;
  std::uint64_t allocs = 0;
  std::size_t sends = 0;
  for (auto _ : state) {
    auto batch = fresh_payloads();
    const std::uint64_t before = g_allocs.load();
    const auto t0 = Clock::now();
    for (auto& p : batch) {
      std::lock_guard lock(m);
      while (queue.size() >= 3) queue.pop_front();
      queue.push_back(std::move(p));
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    allocs += g_allocs.load() - before;
    sends += kBatch;
  }
  report(state, allocs, sends);
}
BENCHMARK(BM_MutexDequePush)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
