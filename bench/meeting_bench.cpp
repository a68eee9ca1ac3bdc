// The meeting on the main road of a hosted frame: a received data-channel
// message sent on the room-event broadcast until the meeting's listener has
// it, and a publish/subscribe message until its topic's callback has it,
// each through the running event loop. Anchor: a direct call of the same
// listener in the same run. The event is built once outside the timed part
// (the room client builds it, not the meeting), so the allocation counter
// counts what the meeting allocates per message.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rt/runtime.hpp"
#include "sdk/meeting/dispatch.hpp"
#include "sdk/meeting/listener.hpp"
#include "sdk/meeting/meeting.hpp"
#include "sdk/meeting/pubsub.hpp"
#include "sdk/meeting/room_events.hpp"
#include "sdk/tracer/tracer.hpp"
#include "support/alloc_count.hpp"

namespace {

using namespace teleop;
using namespace teleop::sdk;
using json = nlohmann::json;

constexpr std::size_t kFrameBytes = 200;

class NoRtc final : public media::RtcApi {
 public:
  media::RtcTask<std::shared_ptr<media::RtcPeerConnection>> create_peer_connection(
      media::RtcPeerConnectionConfig) override {
    co_return std::unexpected(media::RtcAdapterError{media::RtcAdapterError::NotSupported, "no peer connections in this benchmark"});
  }
  std::optional<json> rtp_capabilities() const override { return std::nullopt; }
};

// What the hosted transport's listener does at least: look at the bytes.
class FrameCounter final : public MeetingEventListener {
 public:
  void on_data_channel_message(std::span<const std::uint8_t> bytes, std::string_view sender, bool is_binary,
                               std::string_view label) override {
    benchmark::DoNotOptimize(sender.size() + label.size() + (is_binary ? 1 : 0));
    bytes_.fetch_add(bytes.size(), std::memory_order_relaxed);
    frames.fetch_add(1, std::memory_order_release);
  }
  std::atomic<std::uint64_t> frames{0};

 private:
  std::atomic<std::uint64_t> bytes_{0};
};

struct Rig {
  std::shared_ptr<rt::Runtime> runtime;
  std::shared_ptr<Meeting> meeting;
  FrameCounter* listener = nullptr;

  Rig() {
    tracer::global().set_level(LogLevel::None);
    runtime = *rt::Runtime::start("meeting-bench", 1);
    MeetingConfig config;
    config.token = "token";
    config.meetingId = "bench-room";
    config.participantId = "operator";
    meeting = *meeting::init_meeting_with(std::move(config), std::make_shared<NoRtc>());
    auto l = std::make_unique<FrameCounter>();
    listener = l.get();
    (void)runtime->block_on(meeting::add_event_listener(*meeting, std::move(l)));
    (void)runtime->block_on(Meeting::start_event_loop(meeting));
  }
  ~Rig() {
    meeting->shutdown.cancel();
    runtime->shutdown();
  }
};

std::shared_ptr<const RoomEvent> frame_event() {
  return std::make_shared<const RoomEvent>(room_event::DataChannelMessage{
      std::vector<std::uint8_t>(kFrameBytes, 0x5a), std::make_shared<const std::string>("robot-1"), "UNRELIABLE", 0,
      true});
}

// Sends until the loop has handed `n` frames on; waits without sleeping, as
// the figure is the hand-off itself.
template <class Seen>
void wait_for(const Seen& seen, std::uint64_t n) {
  while (seen() < n) std::this_thread::yield();
}

// Sends `event` and waits for its arrival, once per iteration, after 64
// sends that warm the loop (its frames are recycled once they have been
// made); gives the allocations per iteration.
template <class Sender, class Seen>
double one_at_a_time(benchmark::State& state, Sender& tx, const std::shared_ptr<const RoomEvent>& event,
                     const Seen& seen) {
  for (int i = 0; i < 64; ++i) {
    tx.send(event);
    wait_for(seen, static_cast<std::uint64_t>(i + 1));
  }
  std::uint64_t expected = seen();
  const std::uint64_t before = g_allocs.load();
  for (auto _ : state) {
    tx.send(event);
    wait_for(seen, ++expected);
  }
  return allocs_per_iteration(state, before);
}

void BM_MeetingFrameToListener(benchmark::State& state) {
  Rig rig;
  auto tx = rig.meeting->room_client->event_sender();
  const auto event = frame_event();
  const auto seen = [&] { return rig.listener->frames.load(std::memory_order_acquire); };
  state.counters["allocs_per_frame"] = one_at_a_time(state, tx, event, seen);
  state.counters["lagged"] = static_cast<double>(rig.meeting->lagged_events());
}
BENCHMARK(BM_MeetingFrameToListener);

// Frames arriving faster than one per wake-up, as a camera-rate stream does
// on a busy machine: a burst of 16 sent at once, each then taken by the loop
// without parking. Figures per frame.
void BM_MeetingFrameBurstToListener(benchmark::State& state) {
  constexpr std::uint64_t kBurst = 16;
  Rig rig;
  auto tx = rig.meeting->room_client->event_sender();
  const auto event = frame_event();
  const auto seen = [&] { return rig.listener->frames.load(std::memory_order_acquire); };
  std::uint64_t expected = 0;
  for (int i = 0; i < 16; ++i) {
    for (std::uint64_t k = 0; k < kBurst; ++k) tx.send(event);
    wait_for(seen, expected += kBurst);
  }
  const std::uint64_t before = g_allocs.load();
  for (auto _ : state) {
    for (std::uint64_t k = 0; k < kBurst; ++k) tx.send(event);
    wait_for(seen, expected += kBurst);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBurst));
  state.counters["allocs_per_frame"] =
      static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations() * kBurst);
}
BENCHMARK(BM_MeetingFrameBurstToListener);

// The handling alone, on the loop's worker, without the broadcast's wait:
// what the meeting's own handling of a frame costs and allocates.
rt::Task<void> handle_frames(benchmark::State& state, std::shared_ptr<Meeting> meeting,
                             std::shared_ptr<const RoomEvent> event) {
  for (int i = 0; i < 64; ++i) co_await meeting::handle_room_event(meeting, event);
  const std::uint64_t before = g_allocs.load();
  for (auto _ : state) co_await meeting::handle_room_event(meeting, event);
  state.counters["allocs_per_frame"] = allocs_per_iteration(state, before);
}

void BM_MeetingHandleFrame(benchmark::State& state) {
  Rig rig;
  (void)rig.runtime->block_on(handle_frames(state, rig.meeting, frame_event()));
}
BENCHMARK(BM_MeetingHandleFrame);

// The anchor: the same listener called directly with the same views.
void BM_DirectListenerCall(benchmark::State& state) {
  FrameCounter listener;
  const auto event = frame_event();
  const auto& m = std::get<room_event::DataChannelMessage>(*event);
  const std::uint64_t before = g_allocs.load();
  for (auto _ : state) {
    listener.on_data_channel_message(m.payload, m.sender_id(), m.is_binary, m.reliability);
  }
  state.counters["allocs_per_frame"] = allocs_per_iteration(state, before);
}
BENCHMARK(BM_DirectListenerCall);

void BM_MeetingPubSubToCallback(benchmark::State& state) {
  Rig rig;
  auto received = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Without signalling the server subscription fails; the callback stays.
  (void)rig.runtime->block_on(rig.meeting->pubsub->subscribe(
      "teleop/v2/ctl", [received](PubSubMessage m) {
        benchmark::DoNotOptimize(m.message.size());
        received->fetch_add(1, std::memory_order_release);
      }));
  PubSubMessage message;
  message.topic = "teleop/v2/ctl";
  message.message = std::string(120, 'c');
  message.sender_id = "operator";
  const auto event = std::make_shared<const RoomEvent>(room_event::PubSubMessage{message});
  auto tx = rig.meeting->room_client->event_sender();
  const auto seen = [&] { return received->load(std::memory_order_acquire); };
  state.counters["allocs_per_message"] = one_at_a_time(state, tx, event, seen);
}
BENCHMARK(BM_MeetingPubSubToCallback);

}  // namespace

BENCHMARK_MAIN();
