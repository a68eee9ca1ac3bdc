// One "pubsubMessage" notification carrying a 200-byte control message, from
// the handler's entry to the event on the room-event broadcast, beside its
// anchor: parsing the same notification text with nlohmann-json. The
// handler runs inside one task on the runtime, so the timing holds no thread
// hop; the notifications are built before the timed part, as the signalling
// client hands each over already parsed.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rt/runtime.hpp"
#include "sdk/room_client/message_loop.hpp"
#include "sdk/room_client/room_client.hpp"
#include "support/alloc_count.hpp"

namespace {

using namespace teleop;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr std::size_t kBatch = 64;

// A control message of exactly 200 bytes, as the leader publishes them.
std::string control_message() {
  std::string text = R"({"t":"claim","seq":41,"leader":"7e6d5c4b-3a29-4187-9f6e-5d4c3b2a1908","pad":")";
  const std::string tail = R"("})";
  text.append(200 - text.size() - tail.size(), 'x');
  text += tail;
  return text;
}

json notification_data() {
  return json{{"topic", "teleop/v2/ctl"},
              {"message", control_message()},
              {"senderId", "7e6d5c4b-3a29-4187-9f6e-5d4c3b2a1908"},
              {"senderName", "leader"},
              {"timestamp", 1765700000000}};
}

std::string notification_text() {
  return json{{"notification", true}, {"method", "pubsubMessage"}, {"data", notification_data()}}.dump();
}

struct Timed {
  double seconds = 0;
  std::uint64_t allocs = 0;
  std::size_t delivered = 0;
};

rt::Task<Timed> handle_batch(std::shared_ptr<sdk::RoomClient> client, sdk::RoomClient::EventReceiver* rx,
                             std::vector<sdk::ProtoNotification> batch) {
  Timed out;
  for (auto& n : batch) {
    const std::uint64_t before = g_allocs.load();
    const auto t0 = Clock::now();
    auto handling = sdk::message_loop::handle_notification(client, std::move(n), nullptr);
    co_await std::move(handling);
    auto got = rx->try_recv();
    out.seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    out.allocs += g_allocs.load() - before;
    if (got && got->has_value() && std::holds_alternative<sdk::room_event::PubSubMessage>(*got->value())) {
      ++out.delivered;
    }
  }
  co_return out;
}

void BM_PubSubNotificationToEvent(benchmark::State& state) {
  auto runtime = *rt::Runtime::start("notify-bench", 1);
  auto [client, rx] = sdk::RoomClient::create(sdk::ClientConfig{}, nullptr);
  const json data = notification_data();
  std::uint64_t allocs = 0;
  std::size_t handled = 0;
  std::size_t delivered = 0;
  for (auto _ : state) {
    std::vector<sdk::ProtoNotification> batch(kBatch, sdk::ProtoNotification{"pubsubMessage", data});
    auto timed = runtime->block_on(handle_batch(client, &rx, std::move(batch)));
    if (!timed) {
      state.SkipWithError("the runtime refused the batch");
      break;
    }
    state.SetIterationTime(timed->seconds);
    allocs += timed->allocs;
    delivered += timed->delivered;
    handled += kBatch;
  }
  if (delivered != handled) state.SkipWithError("a notification did not reach the broadcast as PubSubMessage");
  state.counters["allocs_per_message"] = static_cast<double>(allocs) / static_cast<double>(handled ? handled : 1);
  state.SetItemsProcessed(static_cast<std::int64_t>(handled));
  runtime->shutdown();
}
BENCHMARK(BM_PubSubNotificationToEvent)->UseManualTime();

// The anchor: the notification's whole text parsed by nlohmann-json.
void BM_NlohmannParseOfTheSameText(benchmark::State& state) {
  const std::string text = notification_text();
  std::uint64_t allocs = 0;
  std::size_t parsed = 0;
  for (auto _ : state) {
    const std::uint64_t before = g_allocs.load();
    const auto t0 = Clock::now();
    auto v = json::parse(text);
    benchmark::DoNotOptimize(v);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    allocs += g_allocs.load() - before;
    ++parsed;
  }
  state.counters["allocs_per_message"] = static_cast<double>(allocs) / static_cast<double>(parsed ? parsed : 1);
  state.SetItemsProcessed(static_cast<std::int64_t>(parsed));
  state.SetBytesProcessed(static_cast<std::int64_t>(parsed * text.size()));
}
BENCHMARK(BM_NlohmannParseOfTheSameText)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
