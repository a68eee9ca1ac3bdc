#pragma once
// Frames reach a peer only through the data consumers the room announced to
// it for the sender's two producers; a frame sent before they are open is
// forwarded to nobody. Tests of the data path wait for them first.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "hosted/tarnwick_transport_internal.hpp"
#include "support/wait.hpp"

namespace teleop::hosted::testing {

inline rt::Task<std::size_t> open_consumers_from(std::shared_ptr<sdk::RoomClient> client, std::string peer) {
  auto map = co_await client->data_consumers.read();
  std::size_t n = 0;
  for (const auto& [id, dc] : *map) {
    n += dc->peerId == peer && dc->channel && dc->channel->ready_state() == media::DataChannelState::Open;
  }
  co_return n;
}

// True once `to` has an open data consumer for both of `from`'s data
// producers; false after `limit`.
inline bool data_linked(TarnwickTransport& to, const std::string& from, std::chrono::milliseconds limit) {
  return testsupport::wait_until(
      [&] {
        auto n = to.runtime->block_on(open_consumers_from(to.meeting->room_client, from));
        return n && *n >= 2;
      },
      limit);
}

}  // namespace teleop::hosted::testing
