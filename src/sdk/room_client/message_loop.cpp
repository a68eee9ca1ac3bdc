#include "sdk/room_client/message_loop.hpp"

#include <exception>
#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include "rt/mpsc.hpp"
#include "rt/runtime.hpp"
#include "util/log.hpp"

namespace teleop::sdk::message_loop {

namespace {

using namespace rt::asio::experimental::awaitable_operators;

// A lag is counted and logged, and the loop goes on: ending it would leave
// the peer deaf to every later control message without a word.
void note_lag(RoomClient& client, std::uint64_t missed) {
  client.lagged_messages.fetch_add(missed, std::memory_order_relaxed);
  util::log::warn(kLogTarget, "message loop lagged by {} messages", missed);
}

// The next message, or none once `stop` is cancelled or the channel closed;
// a lag on the way is noted and the wait goes on. A receive that finds the
// select decided takes nothing.
template <class T>
rt::Task<std::optional<T>> next_message(RoomClient& client, rt::BroadcastReceiver<T>& rx,
                                        rt::CancellationToken stop) {
  for (;;) {
    if (stop.is_cancelled()) co_return std::nullopt;
    auto race = rx.recv() || stop.cancelled();
    auto r = co_await rt::on_strand(std::move(race));
    if (r.index() == 1) co_return std::nullopt;
    auto got = std::move(std::get<0>(r));
    if (got) co_return T(**got);
    if (const auto* lag = std::get_if<rt::Lagged>(&got.error())) {
      note_lag(client, lag->missed);
      continue;
    }
    co_return std::nullopt;
  }
}

// Handles the queued server requests one at a time, in order; ends at the
// token (between two requests) or once the queue is closed and drained.
rt::Task<void> serve_queue(std::shared_ptr<RoomClient> client, rt::CancellationToken stop,
                           std::shared_ptr<SignalingClient> signaling, rt::MpscReceiver<ProtoServerRequest> queue) {
  for (;;) {
    // A request and the token ready together: the token wins, so nothing
    // is handled once the loop is told to end.
    if (stop.is_cancelled()) co_return;
    auto race = queue.recv() || stop.cancelled();
    auto r = co_await rt::on_strand(std::move(race));
    if (r.index() == 1) co_return;
    auto& item = std::get<0>(r);
    if (!item) co_return;
    auto handling = handle_server_request(client, std::move(*item), signaling);
    co_await std::move(handling);
  }
}

// serve_queue, then `served` cancelled, whether it returned or threw. Not
// from a destructor: a frame destroyed while suspended is the runtime's
// teardown, where waking another task's wait reaches a channel whose
// pending receive is already gone.
rt::Task<void> serve_queued_requests(std::shared_ptr<RoomClient> client, rt::CancellationToken stop,
                                     std::shared_ptr<SignalingClient> signaling,
                                     rt::MpscReceiver<ProtoServerRequest> queue, rt::CancellationToken served) {
  std::exception_ptr failure;
  try {
    auto serving = serve_queue(std::move(client), std::move(stop), std::move(signaling), std::move(queue));
    co_await std::move(serving);
  } catch (...) {
    failure = std::current_exception();
  }
  served.cancel();
  if (failure) std::rethrow_exception(failure);
}

// Moves each server request into the queue as soon as it is published; the
// queue closes when this ends, and what it holds is still handled.
rt::Task<void> queue_server_requests(std::shared_ptr<RoomClient> client, rt::CancellationToken stop,
                                     rt::BroadcastReceiver<ProtoServerRequest> rx,
                                     rt::MpscSender<ProtoServerRequest> queue) {
  for (;;) {
    auto next = next_message(*client, rx, stop);
    auto got = co_await std::move(next);
    if (!got) co_return;
    const std::uint32_t id = got->id;
    const std::string method = got->method;
    auto queued = queue.try_send(std::move(*got));
    if (queued) continue;
    // Closed only once the handling side ended at the token.
    if (std::holds_alternative<rt::Closed>(queued.error())) co_return;
    // Full: a server that keeps asking faster than the handler answers
    // must not grow the client's memory without end. Left unanswered, as a
    // request lost to a lag is.
    const auto dropped = client->dropped_server_requests.fetch_add(1, std::memory_order_relaxed) + 1;
    util::log::warn(kLogTarget, "server request queue full; dropped method={} id={} ({} dropped so far)", method, id,
                    dropped);
  }
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return a > kMax - b ? kMax : a + b;
}

std::uint32_t rate_kbps(std::uint64_t current, std::uint64_t previous, std::uint64_t elapsed_ms) {
  const std::uint64_t diff = current > previous ? current - previous : 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t bits = diff > kMax / 8 ? kMax : diff * 8;
  return static_cast<std::uint32_t>(bits / elapsed_ms);
}

// The peer connection in a transport slot, the lock held only for the copy.
rt::Task<std::shared_ptr<media::RtcPeerConnection>> peer_connection_of(
    rt::AsyncMutex<std::shared_ptr<WebRtcTransport>>& slot) {
  auto held = co_await slot.lock();
  if (!*held) co_return nullptr;
  co_return (*held)->peer_connection();
}

rt::Task<TickSide> sample(std::shared_ptr<media::RtcPeerConnection> pc) {
  TickSide side;
  if (!pc) co_return side;
  auto query = pc->get_rtt();
  auto summary = co_await std::move(query);
  if (!summary) {
    side.state = TickSide::State::QueryFailed;
    co_return side;
  }
  side.state = TickSide::State::Read;
  side.summary = *summary;
  co_return side;
}

}  // namespace

rt::Task<void> notification_loop(std::shared_ptr<RoomClient> client, rt::CancellationToken stop,
                                 std::shared_ptr<SignalingClient> signaling,
                                 rt::BroadcastReceiver<ProtoNotification> rx) {
  for (;;) {
    auto next = next_message(*client, rx, stop);
    auto got = co_await std::move(next);
    if (!got) co_return;
    auto handling = handle_notification(client, std::move(*got), signaling);
    co_await std::move(handling);
  }
}

rt::Task<void> server_request_loop(std::shared_ptr<RoomClient> client, rt::CancellationToken stop,
                                   std::shared_ptr<SignalingClient> signaling,
                                   rt::BroadcastReceiver<ProtoServerRequest> rx, std::size_t queue_limit) {
  auto [queue, queued] = rt::mpsc<ProtoServerRequest>(queue_limit);
  rt::CancellationToken served;
  {
    auto ex = co_await rt::asio::this_coro::executor;
    rt::spawn_detached(ex, serve_queued_requests(client, stop, std::move(signaling), std::move(queued), served));
  }
  auto feeding = queue_server_requests(client, stop, std::move(rx), std::move(queue));
  co_await std::move(feeding);
  // The loop has ended once the request in hand is handled too.
  co_await served.cancelled();
}

TickFigures tick_figures(const TickTotals& previous, const TickSide& send, const TickSide& recv,
                         std::chrono::steady_clock::duration elapsed) {
  TickFigures out;
  auto& stats = out.stats;
  auto& totals = out.totals;
  stats.loss_measured = send.state == TickSide::State::Read;
  switch (send.state) {
    case TickSide::State::NoTransport:
      break;
    case TickSide::State::QueryFailed:
      totals.audio_sent = previous.audio_sent;
      totals.video_sent = previous.video_sent;
      break;
    case TickSide::State::Read:
      stats.rtt_ms = send.summary.rtt_ms;
      totals.audio_sent = send.summary.audio_bytes_sent;
      totals.video_sent = send.summary.video_bytes_sent;
      stats.packets_lost = send.summary.video_packets_lost;
      stats.fraction_lost = send.summary.video_fraction_lost;
      break;
  }
  switch (recv.state) {
    case TickSide::State::NoTransport:
      break;
    case TickSide::State::QueryFailed:
      totals.audio_received = previous.audio_received;
      totals.video_received = previous.video_received;
      break;
    case TickSide::State::Read:
      totals.audio_received = recv.summary.audio_bytes_received;
      totals.video_received = recv.summary.video_bytes_received;
      break;
  }
  stats.audio_bytes_sent = totals.audio_sent;
  stats.video_bytes_sent = totals.video_sent;
  stats.audio_bytes_received = totals.audio_received;
  stats.video_bytes_received = totals.video_received;

  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  const std::uint64_t elapsed_ms = ms < 1 ? 1 : static_cast<std::uint64_t>(ms);
  // A failed side repeats its previous totals, so its rate comes out 0.
  stats.outgoing_kbps = rate_kbps(saturating_add(totals.audio_sent, totals.video_sent),
                                  saturating_add(previous.audio_sent, previous.video_sent), elapsed_ms);
  stats.incoming_kbps = rate_kbps(saturating_add(totals.audio_received, totals.video_received),
                                  saturating_add(previous.audio_received, previous.video_received), elapsed_ms);
  return out;
}

rt::Task<void> tick_loop(std::shared_ptr<RoomClient> client, rt::CancellationToken stop, TickTiming timing) {
  TickTotals previous;
  auto last = timing.now();
  for (;;) {
    {
      auto race = timing.wait(timing.period) || stop.cancelled();
      auto r = co_await rt::on_strand(std::move(race));
      if (r.index() == 1) co_return;
    }
    // One slot at a time; neither lock is held while querying.
    auto copying_send = peer_connection_of(client->send_transport);
    auto send_pc = co_await std::move(copying_send);
    auto copying_recv = peer_connection_of(client->recv_transport);
    auto recv_pc = co_await std::move(copying_recv);
    if (!send_pc && !recv_pc) continue;
    auto sending = sample(std::move(send_pc));
    const TickSide send = co_await std::move(sending);
    auto receiving = sample(std::move(recv_pc));
    const TickSide recv = co_await std::move(receiving);
    const auto now = timing.now();
    const auto elapsed = now > last ? now - last : std::chrono::steady_clock::duration::zero();
    TickFigures figures = tick_figures(previous, send, recv, elapsed);
    previous = figures.totals;
    last = now;
    client->emit_event(std::move(figures.stats));
  }
}

}  // namespace teleop::sdk::message_loop
