// The meeting's event loop, the room-switch task it may start, and the two
// data-channel calls the hosted transport makes through the meeting.
#include <nlohmann/json.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/system_error.hpp>

#include "rt/runtime.hpp"
#include "sdk/meeting/meeting.hpp"
#include "sdk/meeting/room_events.hpp"
#include "util/forced_unwind.hpp"
#include "util/log.hpp"

namespace teleop::sdk {

namespace {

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

// What the loop and its shutdown watcher share. Both run on the loop's own
// strand, so neither field needs a lock.
struct LoopWait {
  // Bound to the loop task: emitting it cancels the receive the loop is
  // parked in, and nothing else.
  rt::asio::cancellation_signal signal;
  bool parked = false;  // the loop waits in a receive
  bool ended = false;   // the loop returned; the signal's handler is stale
};

// Wakes the loop out of its receive once the meeting's token is cancelled
// while it waits there; a loop busy with an event finds the token cancelled
// at its next wait. `watch` is a child of the meeting's token that the loop
// also cancels when it ends, so this task never outlives the loop for long.
rt::Task<void> watch_shutdown(std::shared_ptr<LoopWait> wait, rt::CancellationToken watch) {
  auto cancelled = watch.cancelled();
  co_await std::move(cancelled);
  if (!wait->ended && wait->parked) wait->signal.emit(rt::asio::cancellation_type::terminal);
}

// The loop in one frame: every received frame passes through it, and a
// frame of its own per step would cost allocations per event.
//
// The wait for the next event is its select: an event already waiting is
// taken without parking; a parked receive is cancelled by the watcher once
// the token is, and a receive cancelled before it took an event takes none,
// so nothing is lost to the losing side.
rt::Task<void> event_loop(std::shared_ptr<Meeting> meeting, rt::CancellationToken stop,
                          Meeting::EventReceiver events, std::shared_ptr<LoopWait> wait,
                          rt::CancellationToken watch) {
  using Received = Meeting::EventReceiver::Result;
  for (;;) {
    // Checked before each wait, so once MeetingLeft has cancelled the token
    // no event still waiting in the broadcast is handled.
    if (stop.is_cancelled()) break;
    std::optional<Received> got = events.try_recv();
    if (!got) {
      wait->parked = true;
      bool aborted = false;
      try {
        auto receiving = events.recv();
        got.emplace(co_await std::move(receiving));
      } catch (const boost::system::system_error&) {
        aborted = true;  // the watcher's cancellation
      }
      wait->parked = false;
      if (aborted) break;
    }
    if (!*got) {
      if (const auto* lag = std::get_if<rt::Lagged>(&got->error())) {
        meeting->note_lag(lag->missed);
        continue;
      }
      break;  // closed: no sender is left
    }
    // Handled to its end, listener calls included. Something escaping the
    // handling would end this task and leave the meeting deaf for good, so
    // it is logged and the loop goes on.
    std::exception_ptr failure;
    try {
      auto handling = meeting::handle_room_event(meeting, std::move(**got));
      co_await std::move(handling);
    } catch (...) {
      util::pass_forced_unwind();
      failure = std::current_exception();
    }
    if (failure) util::log::error(meeting::kLogTarget, "room event handling failed: {}", describe_failure(failure));
  }
  // Not from a destructor: a frame destroyed while suspended is the
  // runtime's teardown, where waking another task reaches a wait already
  // gone.
  wait->ended = true;
  watch.cancel();
}

}  // namespace

void Meeting::note_lag(std::uint64_t missed) {
  lagged_events_.fetch_add(missed, std::memory_order_relaxed);
  util::log::warn(meeting::kLogTarget, "Meeting event loop lagged by {} messages", missed);
}

void Meeting::spawn_event_loop(std::shared_ptr<Meeting> meeting, EventReceiver events,
                               const rt::asio::any_io_executor& executor) {
  // The loop, its handling and its watcher share one strand: the watcher's
  // cancellation reaches the loop's receive on the thread that runs it.
  const rt::asio::any_io_executor strand = rt::asio::make_strand(executor);
  rt::CancellationToken stop = meeting->shutdown;
  rt::CancellationToken watch = stop.child();
  auto wait = std::make_shared<LoopWait>();
  auto slot = wait->signal.slot();
  rt::spawn_detached(strand, event_loop(std::move(meeting), std::move(stop), std::move(events), wait, watch), slot);
  rt::spawn_detached(strand, watch_shutdown(std::move(wait), std::move(watch)));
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
  rt::spawn_detached(executor, switching_room_task(std::move(room_client)));
}

rt::Task<void> spawn_switching_room(std::shared_ptr<RoomClient> room_client) {
  auto executor = co_await rt::asio::this_coro::executor;
  spawn_switching_room(std::move(room_client), executor);
}

}  // namespace meeting

}  // namespace teleop::sdk
