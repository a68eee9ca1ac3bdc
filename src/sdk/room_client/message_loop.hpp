#pragma once
// The tasks a joined room client runs beside its signalling connection: the
// notification loop, the server-request loop and the tick loop that turns
// the transports' statistics into TransportStats events. Each holds the
// client and a token; the receiving loops also their own receiver, which
// the join subscribes before it starts them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "media/rtc/rtc.hpp"
#include "rt/broadcast.hpp"
#include "rt/cancellation.hpp"
#include "rt/runtime.hpp"
#include "sdk/room_client/room_client.hpp"
#include "sdk/room_client/room_event.hpp"
#include "sdk/signalling/protoo.hpp"
#include "sdk/signalling/records.hpp"
#include "sdk/signalling/signaling_client.hpp"

namespace teleop::sdk::message_loop {

inline constexpr std::string_view kLogTarget = "tarnwick::room_client::message_loop";

// Hands every notification to handle_notification, one at a time and in
// order. A lag is logged and counted and the loop goes on; a closed channel
// or the token ends it, the token only between two notifications.
[[nodiscard]] rt::Task<void> notification_loop(std::shared_ptr<RoomClient> client, rt::CancellationToken stop,
                                               std::shared_ptr<SignalingClient> signaling,
                                               rt::BroadcastReceiver<ProtoNotification> rx);

// Server requests awaiting the handler at most: a full room's burst of
// consumers and data consumers (five a peer) fits many times over.
inline constexpr std::size_t kServerRequestQueueLimit = 1024;

// Takes every server request off the 16-slot channel as soon as it is
// published and queues it, so a consume that waits seconds for its track
// loses none of a burst; a second task of its own handles the queue in
// order, one request at a time. A request that finds `queue_limit` waiting
// is dropped unanswered, counted in `dropped_server_requests` and logged.
// The token ends both at their waits; a closed channel lets the queue drain
// first.
[[nodiscard]] rt::Task<void> server_request_loop(std::shared_ptr<RoomClient> client, rt::CancellationToken stop,
                                                 std::shared_ptr<SignalingClient> signaling,
                                                 rt::BroadcastReceiver<ProtoServerRequest> rx,
                                                 std::size_t queue_limit = kServerRequestQueueLimit);

// Handles one notification (notifications.cpp): updates the client's tables
// and spans, traces, and emits the room events the meeting acts on. Never
// fails and never answers the server; data of any shape is read leniently.
[[nodiscard]] rt::Task<void> handle_notification(std::shared_ptr<RoomClient> client, ProtoNotification notification,
                                                 std::shared_ptr<SignalingClient> signaling);

// Answers one server request (see the reply texts in server_requests.cpp).
[[nodiscard]] rt::Task<void> handle_server_request(std::shared_ptr<RoomClient> client, ProtoServerRequest request,
                                                   std::shared_ptr<SignalingClient> signaling);

// ---- the end of the room

// Ends the room for this client once: the first caller (a "close" request,
// a lost link) cancels `shutdown` and emits MeetingLeft; later ones only
// cancel. Returns whether this call ended it.
bool end_room(RoomClient& client);

// A lost link after the join, while no leave and no "close" is under way:
// logs "room link lost: {}" and ends the room as the server's "close" does.
// There is no automatic rejoin: the hosted transport reports the link down
// and the follower holds.
void on_link_lost(RoomClient& client, std::string_view reason);

// Waits for the signalling connection's loss under the join's own token
// (a child of `shutdown`): a leave, a "close" or a room switch cancels it
// first, so their own close of the socket is no loss.
[[nodiscard]] rt::Task<void> watch_link(std::shared_ptr<RoomClient> client, rt::CancellationToken join_token,
                                        std::shared_ptr<SignalingClient> signaling);

// ---- the tick loop

// The four byte totals one cycle leaves for the next.
struct TickTotals {
  std::uint64_t audio_sent = 0;
  std::uint64_t video_sent = 0;
  std::uint64_t audio_received = 0;
  std::uint64_t video_received = 0;
  friend bool operator==(const TickTotals&, const TickTotals&) = default;
};

// What one side of a cycle found.
struct TickSide {
  enum class State : std::uint8_t { NoTransport, QueryFailed, Read };
  State state = State::NoTransport;
  media::RtcTransportSummary summary{};
};

struct TickFigures {
  room_event::TransportStats stats;
  TickTotals totals;  // the previous totals of the next cycle
};

// One cycle's event from the previous totals, the two sides and the time
// since the last event. A missing transport counts zeros; a failed query
// keeps that side's previous totals and reports them at a rate of 0, so the
// next good cycle does not report the whole history as one interval; the
// loss is marked unmeasured unless the send side was read. Below
// 1 ms counts as 1 ms; sums and bits saturate, the rate keeps its low 32 bits.
[[nodiscard]] TickFigures tick_figures(const TickTotals& previous, const TickSide& send, const TickSide& recv,
                                       std::chrono::steady_clock::duration elapsed);

// The tick loop's time: its period, its clock and the wait of one cycle.
// Tests drive both instead of waiting for real time.
struct TickTiming {
  std::chrono::milliseconds period{500};
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // A fresh timer per cycle: the period is the wait plus the cycle's work.
  std::function<rt::Task<void>(std::chrono::milliseconds)> wait = [](std::chrono::milliseconds d) {
    return rt::sleep(d);
  };
};

// Every cycle after the wait: copies the two transports out of their slots
// (one lock at a time, none held while querying), does nothing while both
// are missing, else emits TransportStats. The token ends it at the wait.
[[nodiscard]] rt::Task<void> tick_loop(std::shared_ptr<RoomClient> client, rt::CancellationToken stop,
                                       TickTiming timing = {});

}  // namespace teleop::sdk::message_loop
