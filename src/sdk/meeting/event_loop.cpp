// The meeting's event loop, the room-switch task it may start, and the two
// data-channel calls the hosted transport makes through the meeting.
#include <nlohmann/json.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "rt/runtime.hpp"
#include "sdk/meeting/meeting.hpp"
#include "sdk/meeting/room_events.hpp"
#include "util/forced_unwind.hpp"
#include "util/log.hpp"

namespace teleop::sdk {

namespace {

using namespace rt::asio::experimental::awaitable_operators;

// The text of whatever escaped a handler, for the log line that replaces it.
std::string describe_failure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    util::pass_forced_unwind();
    return "unknown exception";
  }
}

// One event, handled to its end. Every received frame passes through this
// one task: something escaping the handling would end it and leave the
// meeting deaf for good, so it is logged and the loop goes on.
rt::Task<void> handle_one(std::shared_ptr<Meeting> meeting, std::shared_ptr<const RoomEvent> event) {
  std::exception_ptr failure;
  try {
    auto handling = meeting::handle_room_event(std::move(meeting), std::move(event));
    co_await std::move(handling);
  } catch (...) {
    util::pass_forced_unwind();
    failure = std::current_exception();
  }
  if (failure) util::log::error(meeting::kLogTarget, "room event handling failed: {}", describe_failure(failure));
}

rt::Task<void> event_loop(std::shared_ptr<Meeting> meeting, rt::CancellationToken stop,
                          Meeting::EventReceiver events) {
  for (;;) {
    // Checked before each wait, so once MeetingLeft has cancelled the token
    // no event still waiting in the broadcast is handled.
    if (stop.is_cancelled()) co_return;
    // On a strand: a receive that finds the select decided takes nothing, so
    // no event is lost to the losing branch.
    auto race = events.recv() || stop.cancelled();
    auto r = co_await rt::on_strand(std::move(race));
    if (r.index() == 1) co_return;
    auto got = std::move(std::get<0>(r));
    if (!got) {
      if (const auto* lag = std::get_if<rt::Lagged>(&got.error())) {
        meeting->note_lag(lag->missed);
        continue;
      }
      co_return;  // closed: no sender is left
    }
    auto handling = handle_one(meeting, std::move(*got));
    co_await std::move(handling);
  }
}

}  // namespace

void Meeting::note_lag(std::uint64_t missed) {
  lagged_events_.fetch_add(missed, std::memory_order_relaxed);
  util::log::warn(meeting::kLogTarget, "Meeting event loop lagged by {} messages", missed);
}

void Meeting::spawn_event_loop(std::shared_ptr<Meeting> meeting, EventReceiver events,
                               const rt::asio::any_io_executor& executor) {
  rt::CancellationToken stop = meeting->shutdown;
  rt::asio::co_spawn(executor, event_loop(std::move(meeting), std::move(stop), std::move(events)),
                     rt::asio::detached);
}

rt::Task<void> Meeting::spawn_event_loop(std::shared_ptr<Meeting> meeting, EventReceiver events) {
  auto executor = co_await rt::asio::this_coro::executor;
  spawn_event_loop(std::move(meeting), std::move(events), executor);
}

rt::Task<bool> Meeting::start_event_loop(std::shared_ptr<Meeting> meeting) {
  std::optional<EventReceiver> events;
  {
    auto slot = co_await meeting->room_events.lock();
    if (slot->has_value()) {
      events.emplace(std::move(**slot));
      slot->reset();
    }
  }
  if (!events) co_return false;
  auto executor = co_await rt::asio::this_coro::executor;
  spawn_event_loop(std::move(meeting), std::move(*events), executor);
  co_return true;
}

RoomClient::Result Meeting::send_data(DataPayload payload, bool unreliable) const {
  return room_client->send_data(std::move(payload), unreliable);
}

DataSenderStats Meeting::data_producer_stats(bool unreliable) const {
  return room_client->data_producer_stats(unreliable);
}

namespace meeting {

rt::Task<void> switching_room_task(std::shared_ptr<RoomClient> room_client) {
  std::exception_ptr failure;
  try {
    // The consumers leave the table under its lock and are released after
    // it: a consumer's track may take time to let go.
    std::unordered_map<std::string, std::shared_ptr<Consumer>> dropped;
    {
      auto table = co_await room_client->consumers.write();
      dropped.swap(*table);
    }
    dropped.clear();
    room_client->emit_event(
        room_event::SwitchRoom{nlohmann::json{{"action", "remove_current_meeting_participants"}}});
    auto switching = room_client->switching_room();
    auto switched = co_await std::move(switching);
    if (!switched) util::log::error(kLogTarget, "switching_room failed: {}", switched.error().display());
  } catch (...) {
    util::pass_forced_unwind();
    failure = std::current_exception();
  }
  if (failure) util::log::error(kLogTarget, "switching_room failed: {}", describe_failure(failure));
}

void spawn_switching_room(std::shared_ptr<RoomClient> room_client, const rt::asio::any_io_executor& executor) {
  rt::asio::co_spawn(executor, switching_room_task(std::move(room_client)), rt::asio::detached);
}

rt::Task<void> spawn_switching_room(std::shared_ptr<RoomClient> room_client) {
  auto executor = co_await rt::asio::this_coro::executor;
  spawn_switching_room(std::move(room_client), executor);
}

}  // namespace meeting

}  // namespace teleop::sdk
