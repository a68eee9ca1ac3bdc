// Leaving the room: the publishes already under way, then this transport's
// cameras by producer id, then the meeting leave, in a fixed order. Nothing
// is reported back; a step that fails is logged or ignored and the next one
// runs.
//
// A publish the caller was told had succeeded is still only a task when a
// host leaves right after it (an episode's end, a lease's release); closing
// the link under it would lose the message. So the leave first waits, within
// kLeavePublishesLimit, for those tasks to be answered.
//
// A leave never hangs the host: it runs on the host's thread during a
// disconnect, and a wedged room would otherwise hold it for ever. Each
// request waits at most kLeaveRequestLimit for its answer and all of them
// together at most kLeaveLimit; once that is spent the remaining requests
// still go out, in order, without their answers being awaited.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hosted/tarnwick_transport_internal.hpp"
#include "sdk/room_client/room_client.hpp"
#include "sdk/signalling/sdk_error.hpp"
#include "sdk/tracer/tracer.hpp"
#include "sdk/vocabulary/vocabulary.hpp"
#include "util/log.hpp"

namespace teleop::hosted {

namespace {

using Clock = std::chrono::steady_clock;

// What remains of the whole leave's time for waiting on answers.
class LeaveBudget {
 public:
  explicit LeaveBudget(Clock::duration whole) : end_(Clock::now() + whole) {}
  // The wait allowed for the next answer: at most `cap`, one request's limit
  // unless said otherwise, and nothing once the whole is spent (the request
  // is still sent).
  Clock::duration next(Clock::duration cap = kLeaveRequestLimit) const {
    const auto left = end_ - Clock::now();
    return std::clamp<Clock::duration>(left, Clock::duration::zero(), cap);
  }

 private:
  Clock::time_point end_;
};

// Until no publish task is in flight, or `limit` has passed. With `left`
// set no publish is accepted any more, so once none is in flight none
// will be.
rt::Task<void> await_publishes(std::shared_ptr<PublishBudget> publishes, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  // Set before the count is read: the last task to end then sees it and wakes
  // this wait, or it ended before the read, which finds none in flight.
  publishes->draining.store(true, std::memory_order_seq_cst);
  while (publishes->in_flight.load(std::memory_order_seq_cst) != 0) {
    const auto left = end - Clock::now();
    if (left <= Clock::duration::zero()) co_return;
    auto woken = rt::timeout(publishes->drained.notified(), left);
    if (!co_await std::move(woken)) co_return;
  }
}

rt::Task<void> close_producer_within(std::shared_ptr<sdk::RoomClient> client, std::string producer_id,
                                     const LeaveBudget& budget) {
  auto closing = client->close_producer(std::move(producer_id));
  auto bounded = rt::timeout(std::move(closing), budget.next());
  (void)co_await std::move(bounded);
}

// Part 1: the cameras this transport published, one after the other.
rt::Task<void> close_cameras(std::shared_ptr<sdk::RoomClient> client, std::vector<std::string> ids,
                             const LeaveBudget& budget) {
  for (auto& id : ids) {
    std::shared_ptr<sdk::Producer> producer;
    {
      auto map = co_await client->producers.lock();
      if (auto it = map->find(id); it != map->end()) {
        producer = std::move(it->second);
        map->erase(it);
      }
    }
    if (!producer) {
      const auto error = sdk::SdkError::rtc(fmt::format("close_producer: no published producer {}", id));
      util::log::debug(kLogTarget, "close_producer({}) failed: {}", id, error.display());
      continue;
    }
    auto closing = close_producer_within(client, producer->id, budget);
    co_await std::move(closing);
    client->emit_event(sdk::room_event::RemoveProducer{producer->id, producer->kind});
  }
}

// Every producer left in the map (with its own kind), then those of the
// three slots (with the slot's name), each taken out.
rt::Task<std::vector<std::pair<std::shared_ptr<sdk::Producer>, std::string>>> take_producers(
    std::shared_ptr<sdk::RoomClient> client) {
  std::vector<std::pair<std::shared_ptr<sdk::Producer>, std::string>> out;
  {
    auto map = co_await client->producers.lock();
    for (auto& [id, producer] : *map) {
      if (producer) out.emplace_back(producer, producer->kind);
    }
    map->clear();
  }
  const std::pair<rt::AsyncMutex<std::shared_ptr<sdk::Producer>>*, const char*> slots[] = {
      {&client->audio_producer, "audio"}, {&client->video_producer, "video"}, {&client->share_producer, "share"}};
  for (const auto& [slot, name] : slots) {
    std::shared_ptr<sdk::Producer> producer;
    {
      auto held = co_await slot->lock();
      producer = std::exchange(*held, nullptr);
    }
    if (producer) out.emplace_back(std::move(producer), name);
  }
  co_return out;
}

// The "close" request, then the close frame, under the signalling slot's
// lock; the signalling client stays in the slot.
rt::Task<void> close_signalling(std::shared_ptr<sdk::RoomClient> client, const LeaveBudget& budget) {
  auto slot = co_await client->signaling.lock();
  const std::shared_ptr<sdk::SignalingClient> signaling = *slot;
  if (!signaling) co_return;
  auto request = signaling->request(std::string(sdk::RequestMethod(sdk::RequestMethod::Close).as_str()),
                                    nlohmann::json::object());
  auto bounded = rt::timeout(std::move(request), budget.next());
  (void)co_await std::move(bounded);
  signaling->close();
}

template <class T>
void empty_slot(util::NamedMutex<T>& slot) {
  T dropped;  // the spans go without being ended, outside the lock
  if (auto g = slot.lock()) dropped = std::exchange(**g, T{});
}

rt::Task<void> drop_spans(std::shared_ptr<sdk::RoomClient> client) {
  {
    auto held = co_await client->join_span.lock();
    held->reset();
  }
  {
    auto held = co_await client->entry_span.lock();
    held->reset();
  }
  empty_slot(client->send_transport_span);
  empty_slot(client->recv_transport_span);
  empty_slot(client->current_span);
  empty_slot(client->participant_spans);
  empty_slot(client->stream_spans);
}

}  // namespace

void TarnwickTransport::leave() {
  // A worker of some runtime cannot wait for the leave: refused there, the
  // transport stays as it was, still joined, and a later leave from a plain
  // thread does the whole of it.
  if (rt::Runtime::on_worker()) {
    util::log::error(kLogTarget, "leave: called on a runtime worker, where it cannot wait; the room is not left");
    return;
  }
  if (left.exchange(true)) return;
  left_shared->store(true);
  // Readers and discard tasks end now rather than with the runtime.
  stop.cancel();

  std::vector<std::string> cameras;
  if (auto g = lock_shared(*shared)) {
    for (const auto& [label, id] : (*g)->camera_producers) cameras.push_back(id);
  } else {
    // The room is still left: every camera producer is also in the room
    // client's map, which the meeting leave empties.
    util::log::error(kLogTarget, "leave: {}", g.error().message());
  }

  auto sequence = tarnwick_transport::leave_sequence(meeting, publish_budget, std::move(cameras));
  auto done = runtime->block_on(std::move(sequence));
  if (!done) util::log::error(kLogTarget, "leave: {}", done.error().text);
}

namespace tarnwick_transport {

rt::Task<void> leave_sequence(std::shared_ptr<sdk::Meeting> meeting, std::shared_ptr<PublishBudget> publishes,
                              std::vector<std::string> camera_producer_ids) {
  const std::shared_ptr<sdk::RoomClient> client = meeting->room_client;
  const LeaveBudget budget(kLeaveLimit);

  // Before any request of the leave, while the room client is whole.
  auto publishing = await_publishes(std::move(publishes), budget.next(kLeavePublishesLimit));
  co_await std::move(publishing);

  auto cameras = close_cameras(client, std::move(camera_producer_ids), budget);
  co_await std::move(cameras);

  sdk::Tracer& tracer = sdk::tracer::global();
  const sdk::Span span = tracer.start_span("Leaving the meeting", std::nullopt, sdk::ParentRef{},
                                           sdk::LogComponent::Meeting, sdk::CallLevel::Info);
  client->emit_event(sdk::room_event::MeetingStateChanged{"CLOSING"});

  auto taking = take_producers(client);
  auto producers = co_await std::move(taking);
  for (auto& [producer, kind] : producers) {
    auto closing = close_producer_within(client, producer->id, budget);
    co_await std::move(closing);
    client->emit_event(sdk::room_event::RemoveProducer{producer->id, kind});
  }

  client->close_data_producers();
  // Cancelled before the link is closed, so the close is not taken for a
  // lost link.
  client->shutdown.cancel();
  client->left.store(true, std::memory_order_release);

  auto closing = close_signalling(client, budget);
  co_await std::move(closing);

  client->emit_event(sdk::room_event::MeetingStateChanged{"CLOSED"});
  // A room that already ended (the server's "close", a lost link) has had
  // its MeetingLeft: the room's end goes out once.
  if (!client->room_ended.exchange(true)) client->emit_event(sdk::room_event::MeetingLeft{});
  tracer.end_span(span, span.level, std::nullopt, true, "Meeting left");

  auto dropping = drop_spans(client);
  co_await std::move(dropping);
  tracer.flush();
}

}  // namespace tarnwick_transport

}  // namespace teleop::hosted
