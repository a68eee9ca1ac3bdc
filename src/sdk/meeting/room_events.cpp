#include "sdk/meeting/room_events.hpp"

#include <utility>

namespace teleop::sdk::meeting {

rt::Task<void> handle_room_event(std::shared_ptr<Meeting> meeting, std::shared_ptr<const RoomEvent> event) {
  (void)meeting;
  (void)event;
  co_return;
}

rt::Task<void> handle_room_event(std::shared_ptr<Meeting> meeting, RoomEvent event) {
  co_await handle_room_event(std::move(meeting), std::make_shared<const RoomEvent>(std::move(event)));
}

}  // namespace teleop::sdk::meeting
