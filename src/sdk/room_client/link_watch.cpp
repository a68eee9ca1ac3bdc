// The room ends for this client when its link is lost: the signalling
// connection, or a transport that reports Failed. Without this the loops
// would wait for ever on a dead socket and nobody would hear of it.
#include <utility>

#include "sdk/room_client/message_loop.hpp"
#include "util/log.hpp"

namespace teleop::sdk::message_loop {

bool end_room(RoomClient& client) {
  bool expected = false;
  const bool first = client.room_ended.compare_exchange_strong(expected, true);
  client.shutdown.cancel();
  if (first) client.emit_event(room_event::MeetingLeft{});
  return first;
}

void on_link_lost(RoomClient& client, std::string_view reason) {
  // A leave or a "close" cancels the token before it closes anything, so
  // what it closes is not reported as a loss.
  if (client.shutdown.is_cancelled() || client.room_ended.load()) return;
  util::log::warn(kLogTarget, "room link lost: {}", reason);
  (void)end_room(client);
}

rt::Task<void> watch_link(std::shared_ptr<RoomClient> client, rt::CancellationToken join_token,
                          std::shared_ptr<SignalingClient> signaling) {
  using namespace rt::asio::experimental::awaitable_operators;
  auto race = signaling->lost() || join_token.cancelled();
  auto r = co_await rt::on_strand(std::move(race));
  if (r.index() == 1 || join_token.is_cancelled()) co_return;
  on_link_lost(*client, "signalling connection lost");
}

}  // namespace teleop::sdk::message_loop
