// The room ends for this client when its link is lost: the signalling
// connection, or a transport that reports Failed. Without this the loops
// would wait for ever on a dead socket and nobody would hear of it.
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "sdk/room_client/join.hpp"
#include "sdk/room_client/message_loop.hpp"
#include "sdk/tracer/tracer.hpp"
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
  if (!client.joined.load() || client.shutdown.is_cancelled() || client.room_ended.load()) return;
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

namespace teleop::sdk::room_client {

namespace {

// "Connected" from "connected".
std::string state_name(std::string_view word) {
  std::string name(word);
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

// Each callback owns its copies; the client only weakly, as the peer
// connection that holds the callback is the client's own.
struct TransportStateLog {
  std::string label;
  std::optional<Span> span;
  std::weak_ptr<RoomClient> client;
  std::optional<rt::CancellationToken> join_token;

  void write(std::string_view what, std::string_view key, std::string_view word) const {
    Attributes attributes;
    attributes.emplace(std::string(key), AttributeValue::Text(std::string(word)));
    tracer::global().log(fmt::format("{} Media Transport {}: {}", label, what, state_name(word)),
                         std::move(attributes), span, LogComponent::Transport, CallLevel::Info);
  }
  void failed() const { report_transport_failed(client, join_token, label); }
};

}  // namespace

void report_transport_failed(const std::weak_ptr<RoomClient>& client,
                             const std::optional<rt::CancellationToken>& join_token, std::string_view label) {
  if (join_token && join_token->is_cancelled()) return;
  if (auto c = client.lock()) message_loop::on_link_lost(*c, fmt::format("{} transport failed", label));
}

void watch_transport_state(const std::shared_ptr<media::RtcPeerConnection>& pc, TransportDirection direction,
                           std::optional<Span> span, std::weak_ptr<RoomClient> client,
                           std::optional<rt::CancellationToken> join_token) {
  const TransportStateLog log{std::string(log_text(direction)), std::move(span), std::move(client),
                              std::move(join_token)};
  pc->on_peer_connection_state_change([log](media::PeerConnectionState s) {
    if (s == media::PeerConnectionState::Failed) {
      log.failed();
      return;
    }
    log.write("State", "state", media::to_text(s));
  });
  pc->on_ice_connection_state_change([log](media::IceConnectionState s) {
    if (s == media::IceConnectionState::Failed) {
      log.failed();
      return;
    }
    log.write("ICE State", "iceState", media::to_text(s));
  });
}

}  // namespace teleop::sdk::room_client
