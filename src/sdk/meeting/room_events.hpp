#pragma once
// The meeting's reaction to one room event: what the meeting keeps (the
// participants and their streams, the presenter, the speaker, the status
// texts, the local media flags) is brought up to date, then the listeners
// hear of it. The event loop awaits one event at a time, so listeners see
// the room's events in the order the room client sent them.
//
// Locks are always taken in one order: the participant map, then one
// participant's own locks, then the listener list's read lock. The state
// cells are each locked alone, for one read or write, and released before
// any listener is called.
#include <memory>

#include "rt/asio.hpp"
#include "sdk/room_client/room_event.hpp"

namespace teleop::sdk {

struct Meeting;

namespace meeting {

// Handles one event as the broadcast delivered it: shared, never copied, so a
// received data-channel message reaches the listeners as views of the
// event's own bytes. Never fails; a listener that throws is reported and
// does not keep the others from their call.
[[nodiscard]] rt::Task<void> handle_room_event(std::shared_ptr<Meeting> meeting,
                                               std::shared_ptr<const RoomEvent> event);
// The same for an event the caller owns.
[[nodiscard]] rt::Task<void> handle_room_event(std::shared_ptr<Meeting> meeting, RoomEvent event);

}  // namespace meeting
}  // namespace teleop::sdk
