#pragma once
// Pieces of the room client's join that stand on their own: the server
// configuration call, the signalling URL and the transport requests.
#include <nlohmann/json.hpp>  // full type: results hold JSON values

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rt/cancellation.hpp"
#include "rt/runtime.hpp"
#include "sdk/room_client/room_client.hpp"
#include "sdk/room_client/server_config.hpp"
#include "sdk/signalling/sdk_error.hpp"

namespace teleop::sdk::room_client {

inline constexpr std::string_view kUtilsTarget = "tarnwick::room_client::utils";

// Every byte outside letters, digits, "-", ".", "_" and "~" as "%XX"
// (upper-case hex), so a value cannot end its query member early.
[[nodiscard]] std::string percent_encode(std::string_view value);

// `signalingUrl` as received, else "wss://" and `baseUrl`; then "/?roomId=",
// "&peerId=", "&secret=", "&mode=" and "&peerType=" ("normal" when empty),
// each value percent-encoded: a room id such as "r1&mode=VIEWER" must not
// change the mode the server reads. It carries the room token: log it only
// through signaling::redact_url.
[[nodiscard]] std::string signaling_url(const ServerInitConfig& config, const JoinTarget& target,
                                        std::string_view participant_id, std::string_view peer_type);

// The data of "createWebRtcTransport", keys in alphabetical order; forceTcp
// is true only for UdpOverTcp.
[[nodiscard]] nlohmann::json transport_request_data(bool producing, PreferredProtocol protocol);

// "404 Not Found"; the number alone for a status without a standard phrase.
[[nodiscard]] std::string status_text(long status);

// A longer server configuration answer is refused rather than held in
// memory, as every other answer of the service is.
inline constexpr std::size_t kMaxServerConfigBytes = 16u * 1024u * 1024u;

// POSTs {"roomId": room id} to `url` with the room token as it is in
// Authorization, on the blocking pool: no redirect followed, peer and host
// name checked (a set SSL_CERT_FILE is the CA file too). No time limit of
// its own, but the transfer ends soon after the awaiting operation is
// cancelled, so a caller's limit can abandon a stalled server. The parsed
// body of a 2xx answer, else MeetingInitializationError (also for an answer
// longer than kMaxServerConfigBytes).
[[nodiscard]] rt::Task<std::expected<nlohmann::json, SdkError>> fetch_server_config(std::string url,
                                                                                   std::string token,
                                                                                   std::string room_id);

// Logs a transport's connection and ICE states under `span` ("Send" or
// "Recieve" Media Transport State: ...). A Failed state writes no line: after
// the join it is a lost link, which ends the room for the client once,
// unless `join_token` (the join's own) is cancelled: a switched-away room's
// transports report nothing.
void watch_transport_state(const std::shared_ptr<media::RtcPeerConnection>& pc, TransportDirection direction,
                           std::optional<Span> span, std::weak_ptr<RoomClient> client,
                           std::optional<rt::CancellationToken> join_token = std::nullopt);

// The Failed report of a transport's state callbacks: a lost link unless the
// join that installed them has been left behind.
void report_transport_failed(const std::weak_ptr<RoomClient>& client,
                             const std::optional<rt::CancellationToken>& join_token, std::string_view label);

}  // namespace teleop::sdk::room_client
