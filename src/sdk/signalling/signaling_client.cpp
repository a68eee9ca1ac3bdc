#include "sdk/signalling/signaling_client.hpp"

#include <random>
#include <utility>
#include <variant>

#include "rt/runtime.hpp"
#include "rt/ws_client.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace teleop::sdk {
namespace {

using protoo_ws::kLogTarget;
using Outcome = SignalingClient::Outcome;
using OutFrame = SignalingClient::OutFrame;
using PendingTable = SignalingClient::PendingTable;

constexpr int kIdDraws = 16;  // before an id clash is settled by counting

std::uint32_t random_id() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_int_distribution<std::uint32_t>{}(gen);
}

SdkError poisoned(const util::Poisoned& p) { return SdkError::other(p.message); }

// Nothing will be answered any more: every waiting request ends with
// ChannelClosed (its completion is dropped), and so does every later one.
void mark_lost(PendingTable& table, const rt::CancellationToken& lost) {
  {
    std::unordered_map<std::uint32_t, SignalingClient::Waiter> dropped;  // released outside the lock
    auto g = table.lock();
    if (g) {
      (*g)->lost = true;
      dropped.swap((*g)->waiting);
    }
  }
  lost.cancel();
}

void on_response(PendingTable& table, ProtoResponse r) {
  if (util::log::enabled(kLogTarget, util::log::Level::Debug)) {
    util::log::debug(kLogTarget, "← response id={} ok={} data={}", r.id, r.ok, protoo_ws::describe_data(r.data));
  }
  const std::uint32_t id = r.id;
  auto g = table.lock();
  if (!g) return;
  auto it = (*g)->waiting.find(id);
  if (it == (*g)->waiting.end()) {
    g->unlock();
    util::log::warn(kLogTarget, "← response id={} has no pending request (possibly timed out or duplicate)", id);
    return;
  }
  auto completion = std::move(it->second.completion);
  (*g)->waiting.erase(it);
  // A request that stopped waiting hands the value back; it is dropped.
  (void)std::move(completion).send(protoo_ws::outcome(std::move(r)));
}

void on_text(PendingTable& table, const rt::BroadcastSender<ProtoNotification>& notifications,
             const rt::BroadcastSender<ProtoServerRequest>& server_requests, const std::string& text) {
  if (util::log::enabled(kLogTarget, util::log::Level::Debug)) {
    util::log::debug(kLogTarget, "← WS frame: type=text len={} preview={}", text.size(),
               util::utf8_prefix(text, protoo_ws::kFramePreview));
    util::log::debug(kLogTarget, "← WS raw: {}", util::utf8_prefix(text, protoo_ws::kRawPreview));
  }
  auto m = protoo_ws::parse_message(text);
  if (!m) {
    util::log::warn(kLogTarget, "Unrecognized WebSocket message: {}", text);
    return;
  }
  if (auto* r = std::get_if<ProtoResponse>(&*m)) {
    on_response(table, std::move(*r));
  } else if (auto* n = std::get_if<ProtoNotification>(&*m)) {
    util::log::debug(kLogTarget, "← notification dispatch method={}", n->method);
    notifications.send(std::move(*n));
  } else {
    server_requests.send(std::get<ProtoServerRequest>(std::move(*m)));
  }
}

rt::Task<void> read_loop(rt::WsReader reader, std::shared_ptr<PendingTable> table, rt::CancellationToken lost,
                         rt::BroadcastSender<ProtoNotification> notifications,
                         rt::BroadcastSender<ProtoServerRequest> server_requests) {
  for (;;) {
    auto m = co_await reader.next();
    if (!m) {
      util::log::error(kLogTarget, "WebSocket receive error: {}", m.error().text);
      break;
    }
    if (m->kind == rt::WsMessage::Kind::End) break;
    switch (m->kind) {
      case rt::WsMessage::Kind::Text:
        on_text(*table, notifications, server_requests, m->data);
        break;
      case rt::WsMessage::Kind::Binary:
        util::log::warn(kLogTarget, "← WS frame: type=binary len={} (unexpected on Protoo)", m->data.size());
        break;
      case rt::WsMessage::Kind::Close:
        util::log::debug(kLogTarget, "WebSocket connection closed by server");
        break;
      case rt::WsMessage::Kind::End:
        break;
    }
  }
  mark_lost(*table, lost);
}

rt::Task<void> write_loop(rt::WsWriter writer, rt::MpscReceiver<OutFrame> queue, std::shared_ptr<PendingTable> table,
                          rt::CancellationToken lost) {
  while (auto frame = co_await queue.recv()) {
    // Not one conditional expression with a co_await in each arm: GCC 12
    // destroys its result before it is read, so a failure's text was read
    // after it was freed and then freed again.
    std::expected<void, rt::Error> sent;
    if (frame->close) {
      sent = co_await writer.close();
    } else {
      sent = co_await writer.send_text(std::move(frame->text));
    }
    if (!sent) {
      util::log::error(kLogTarget, "WebSocket send error: {}", sent.error().text);
      // Later queueing fails before the waiting requests are ended, so none
      // can slip in behind them.
      { auto gone = std::move(queue); }
      mark_lost(*table, lost);
      co_return;
    }
  }
}

}  // namespace

SignalingClient::SignalingClient(std::shared_ptr<PendingTable> pending, rt::MpscSender<OutFrame> outgoing,
                                 rt::BroadcastSender<ProtoNotification> notifications,
                                 rt::BroadcastSender<ProtoServerRequest> server_requests, RequestIdSource ids,
                                 rt::CancellationToken lost)
    : pending_(std::move(pending)),
      outgoing_("signalling outgoing", std::optional<rt::MpscSender<OutFrame>>(std::move(outgoing))),
      notifications_(std::move(notifications)),
      server_requests_(std::move(server_requests)),
      ids_(ids ? std::move(ids) : RequestIdSource(random_id)),
      lost_(std::move(lost)) {}

namespace {
// The token travels in the frame: the task may outlive the client.
rt::Task<void> wait_cancelled(rt::CancellationToken token) { co_await token.cancelled(); }
}  // namespace

rt::Task<void> SignalingClient::lost() const { return wait_cancelled(lost_); }

rt::Task<std::expected<std::shared_ptr<SignalingClient>, SdkError>> SignalingClient::connect(std::string url,
                                                                                             SignalingOptions options) {
  using Result = std::expected<std::shared_ptr<SignalingClient>, SdkError>;
  // Named, not temporaries inside the co_await: GCC 12 may destroy those
  // twice.
  rt::WsHeaders headers{{"Sec-WebSocket-Protocol", "protoo"}};
  auto ws = co_await rt::WsClient::connect(url, std::move(headers));
  if (!ws) co_return Result(std::unexpected(SdkError::websocket(signaling::redact_url(ws.error().text))));
  if (options.tcp_no_delay) ws->set_tcp_no_delay(true);
  auto halves = std::move(*ws).split();

  auto pending = std::make_shared<PendingTable>("signalling pending");
  auto queue = rt::mpsc<OutFrame>();
  auto notifications = rt::broadcast<ProtoNotification>(kNotificationSlots).first;
  auto server_requests = rt::broadcast<ProtoServerRequest>(kServerRequestSlots).first;
  rt::CancellationToken lost;
  auto client = std::make_shared<SignalingClient>(pending, std::move(queue.first), notifications, server_requests,
                                                  std::move(options.ids), lost);

  auto ex = co_await rt::asio::this_coro::executor;
  rt::spawn_detached(ex, write_loop(std::move(halves.second), std::move(queue.second), pending, lost));
  rt::spawn_detached(ex,
                     read_loop(std::move(halves.first), pending, lost, std::move(notifications), std::move(server_requests)));
  co_return Result(std::move(client));
}

rt::Task<SignalingClient::Outcome> SignalingClient::request(std::string method, nlohmann::json data) {
  auto self = shared_from_this();  // a waiting request holds the client
  auto slot = rt::oneshot<Outcome>();
  auto& completion = slot.first;
  auto& answer = slot.second;
  std::uint32_t id = 0;
  std::uint64_t serial = 0;
  bool lost = false;
  {
    auto g = pending_->lock();
    if (!g) co_return std::unexpected(poisoned(g.error()));
    lost = (*g)->lost;
    if (!lost) {
      // A clash would hand this request another's answer: draw again. A
      // source that keeps repeating itself gives way to counting on from
      // its last draw, so this ends however the ids are drawn.
      id = ids_();
      for (int draws = 1; (*g)->waiting.contains(id); ++draws) id = draws < kIdDraws ? ids_() : id + 1;
      serial = (*g)->next_serial++;
      (*g)->waiting.emplace(id, Waiter{serial, std::move(completion)});
    }
  }
  if (lost) co_return std::unexpected(lost_error());

  std::string frame = protoo_ws::write_request(id, method, data);
  if (util::log::enabled(kLogTarget, util::log::Level::Debug)) {
    util::log::debug(kLogTarget, "→ WS request method={} id={} payload={}", method, id,
               util::utf8_prefix(frame, protoo_ws::kRequestPreview));
  }
  std::optional<SdkError> refused;
  {
    auto g = outgoing_.lock();
    if (!g) {
      refused = poisoned(g.error());
    } else if (!**g) {
      refused = SdkError::websocket("Not connected");
    } else if (!(**g)->send(OutFrame{false, std::move(frame)})) {
      refused = SdkError::channel_closed();
    }
  }
  if (refused) {
    forget(id, serial);
    co_return std::unexpected(std::move(*refused));
  }
  // A caller's time limit may end this wait (the frame unwinds or is
  // destroyed); the entry goes with it, or a server that never answers, or
  // one that cuts off regularly, would leave one behind each time, and a
  // late answer is then only warned about as one nobody waits for.
  struct ForgetUnlessAnswered {
    SignalingClient* client;
    std::uint32_t id;
    std::uint64_t serial;
    ~ForgetUnlessAnswered() {
      if (client) client->forget(id, serial);
    }
  } unanswered{this, id, serial};
  auto r = co_await answer.recv();
  // Answered or dropped: the reader or a loss already took the entry out.
  unanswered.client = nullptr;
  if (!r) co_return std::unexpected(SdkError::channel_closed());
  co_return std::move(*r);
}

std::expected<void, SdkError> SignalingClient::respond_ok(std::uint32_t id, const nlohmann::json& data) {
  return queue_reply(protoo_ws::write_response_ok(id, data));
}

std::expected<void, SdkError> SignalingClient::respond_error(std::uint32_t id, std::int32_t code,
                                                             std::string_view reason) {
  return queue_reply(protoo_ws::write_response_error(id, code, reason));
}

std::expected<void, SdkError> SignalingClient::queue_reply(std::string text) {
  auto g = outgoing_.lock();
  if (!g) return std::unexpected(poisoned(g.error()));
  if (!**g) return {};  // closed: nothing is sent
  if (!(**g)->send(OutFrame{false, std::move(text)})) return std::unexpected(SdkError::channel_closed());
  return {};
}

void SignalingClient::close() {
  std::optional<rt::MpscSender<OutFrame>> sender;  // dropped outside the lock
  auto g = outgoing_.lock();
  if (!g || !**g) return;
  (void)(**g)->send(OutFrame{true, {}});
  sender = std::move(**g);
  (*g)->reset();
}

SdkError SignalingClient::lost_error() {
  // After close() the caller asked for it: say so, as before the loss.
  auto g = outgoing_.lock();
  if (g && !**g) return SdkError::websocket("Not connected");
  return SdkError::channel_closed();
}

void SignalingClient::forget(std::uint32_t id, std::uint64_t serial) {
  std::optional<rt::OneshotSender<Outcome>> dropped;  // released outside the lock
  auto g = pending_->lock();
  if (!g) return;
  auto it = (*g)->waiting.find(id);
  // Answered meanwhile, and the id drawn again by a later request: that
  // entry is not ours.
  if (it == (*g)->waiting.end() || it->second.serial != serial) return;
  dropped.emplace(std::move(it->second.completion));
  (*g)->waiting.erase(it);
}

}  // namespace teleop::sdk
