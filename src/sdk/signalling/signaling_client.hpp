#pragma once
// The room client's protoo client over one WebSocket. Requests are matched to
// responses by a random 32-bit id; notifications and the server's own
// requests go to broadcast channels (64 and 16 slots) that subscribers join.
// A reader and a writer task, detached on the executor that ran `connect`,
// serve the socket. No time limits and no reconnection of its own; when the
// connection is lost every waiting request ends with ChannelClosed, and so
// does every later one.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "rt/broadcast.hpp"
#include "rt/cancellation.hpp"
#include "rt/mpsc.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "sdk/signalling/protoo.hpp"
#include "sdk/signalling/sdk_error.hpp"
#include "util/named_mutex.hpp"

namespace teleop::sdk {

namespace protoo_ws {
// The target of the client's log lines.
inline constexpr std::string_view kLogTarget = "tarnwick::signaling::protoo_ws::native";
// Log previews, in bytes at most.
inline constexpr std::size_t kRequestPreview = 500;
inline constexpr std::size_t kFramePreview = 160;
inline constexpr std::size_t kRawPreview = 1000;
}  // namespace protoo_ws

// Draws request ids; called under the client's pending lock.
using RequestIdSource = std::function<std::uint32_t()>;

struct SignalingOptions {
  // Empty: a uniformly random u32 from a per-thread generator seeded by the
  // operating system.
  RequestIdSource ids = {};
  // TCP_NODELAY on the socket; for measurements only (the client leaves
  // Nagle's algorithm on).
  bool tcp_no_delay = false;
};

class SignalingClient : public std::enable_shared_from_this<SignalingClient> {
 public:
  using Outcome = std::expected<nlohmann::json, SdkError>;

  // Opens `url` with "Sec-WebSocket-Protocol: protoo" and starts the writer,
  // then the reader. A failure is WebSocketError with the secret redacted.
  [[nodiscard]] static rt::Task<std::expected<std::shared_ptr<SignalingClient>, SdkError>> connect(
      std::string url, SignalingOptions options = {});

  // Sends one request and waits for its response's data (null when it has
  // none). RtcError for an error response; WebSocketError "Not connected"
  // after close(); ChannelClosed once the connection is lost. A request
  // whose caller stops waiting (a time limit) leaves nothing waiting behind:
  // its late answer is warned about as one nobody waits for.
  [[nodiscard]] rt::Task<Outcome> request(std::string method, nlohmann::json data);

  // Answer a server request. After close() they succeed and send nothing;
  // ChannelClosed once the writer has stopped.
  [[nodiscard]] std::expected<void, SdkError> respond_ok(std::uint32_t id, const nlohmann::json& data);
  [[nodiscard]] std::expected<void, SdkError> respond_error(std::uint32_t id, std::int32_t code, std::string_view reason);

  // Queues a Close frame and gives up the sending side for good; a second
  // call does nothing.
  void close();

  // Completes once the reader or the writer has stopped: from then on
  // nothing is answered. Nobody else is told of a loss (the receivers see
  // Closed only once this object is gone), so a room that must end on one
  // waits here. A close() ends the reader too, once the server closes. The
  // task may be awaited after this object is gone.
  [[nodiscard]] rt::Task<void> lost() const;

  // A receiver of what is published from now on.
  rt::BroadcastReceiver<ProtoNotification> subscribe_notifications() const { return notifications_.subscribe(); }
  rt::BroadcastReceiver<ProtoServerRequest> subscribe_server_requests() const { return server_requests_.subscribe(); }

  static constexpr std::size_t kNotificationSlots = 64;
  static constexpr std::size_t kServerRequestSlots = 16;

  struct OutFrame {
    bool close = false;  // a Close frame without code or reason; else `text`
    std::string text;
  };
  struct Waiter {
    std::uint64_t serial;  // tells this request from a later one that drew the same id
    rt::OneshotSender<Outcome> completion;
  };
  struct Pending {
    std::unordered_map<std::uint32_t, Waiter> waiting;
    std::uint64_t next_serial = 0;
    bool lost = false;  // the reader or the writer has stopped: nothing will be answered
  };
  using PendingTable = util::NamedMutex<Pending>;

  SignalingClient(std::shared_ptr<PendingTable> pending, rt::MpscSender<OutFrame> outgoing,
                  rt::BroadcastSender<ProtoNotification> notifications,
                  rt::BroadcastSender<ProtoServerRequest> server_requests, RequestIdSource ids,
                  rt::CancellationToken lost = {});

 private:
  std::expected<void, SdkError> queue_reply(std::string text);
  SdkError lost_error();
  // Removes the entry of request `serial` under `id`, if it is still there.
  void forget(std::uint32_t id, std::uint64_t serial);

  std::shared_ptr<PendingTable> pending_;
  util::NamedMutex<std::optional<rt::MpscSender<OutFrame>>> outgoing_;
  rt::BroadcastSender<ProtoNotification> notifications_;
  rt::BroadcastSender<ProtoServerRequest> server_requests_;
  RequestIdSource ids_;
  rt::CancellationToken lost_;
};

}  // namespace teleop::sdk
