#include <optional>
#include <string>
#include <utility>

#include "sdk/meeting/meeting.hpp"

namespace teleop::sdk {

rt::Task<RoomClient::Result> Meeting::join(std::shared_ptr<Meeting> meeting) {
  // The loop first, so that no event of the join is lost; a second join
  // finds the receiver taken and starts no second loop.
  auto loop = start_event_loop(meeting);
  (void)co_await std::move(loop);
  auto joined = meeting->room_client->join_meeting();
  auto result = co_await std::move(joined);
  if (!result) co_return result;
  std::optional<std::string> id;
  {
    auto from = co_await meeting->room_client->session_id.lock();
    id = *from;
  }
  {
    auto to = co_await meeting->session_id.lock();
    *to = std::move(id);
  }
  co_return result;
}

}  // namespace teleop::sdk
