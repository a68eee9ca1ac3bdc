#include "sdk/room_client/connect_claim.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "sdk/room_client/room_client.hpp"
#include "util/log.hpp"

// GCC 12 pairs Asio's recycling frame allocator with the wrong delete once it
// inlines a coroutine frame with a select: a false positive of its coroutine
// lowering, as the allocation and the release both go through
// awaitable_frame_base.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace teleop::sdk {

namespace {

using json = nlohmann::json;
using Outcome = SignalingClient::Outcome;

// The answer, else nothing when `stop` came first or `limit` ran out
// (`timed_out` tells which).
rt::Task<std::optional<Outcome>> answer_of(rt::Task<Outcome> request, ConnectWait wait, bool& timed_out) {
  using namespace rt::asio::experimental::awaitable_operators;
  // A token that is never cancelled and a wait that never ends stand in
  // for what the caller did not ask for, so the select has one shape.
  rt::CancellationToken stop = wait.stop ? *wait.stop : rt::CancellationToken();
  const auto limit = wait.limit ? std::chrono::steady_clock::duration(*wait.limit)
                                : std::chrono::steady_clock::duration(std::chrono::hours(24 * 365));
  auto raced = co_await (std::move(request) || stop.cancelled() || rt::sleep(limit));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  timed_out = raced.index() == 2;
  co_return std::nullopt;
}

// The pauses between looks at a transport's state: short at first, never
// more than 50 ms.
std::chrono::milliseconds state_check_pause(std::size_t check) {
  return std::chrono::milliseconds(check < 4 ? (5 << check) : 50);
}

}  // namespace

rt::Task<media::PeerConnectionState> settled_state(std::shared_ptr<media::RtcPeerConnection> pc,
                                                   std::chrono::milliseconds limit,
                                                   std::optional<rt::CancellationToken> stop) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (std::size_t check = 0;; ++check) {
    const media::PeerConnectionState state = pc->connection_state();
    if (state == media::PeerConnectionState::Connected || state == media::PeerConnectionState::Failed ||
        state == media::PeerConnectionState::Closed) {
      co_return state;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || (stop && stop->is_cancelled())) co_return state;
    // A named call: no temporary may live inside the co_await (GCC 12).
    auto pause = rt::sleep(std::min<std::chrono::steady_clock::duration>(state_check_pause(check), deadline - now));
    co_await std::move(pause);
  }
}

rt::Task<std::expected<void, SdkError>> confirm_connect(ConnectClaim& claim,
                                                        std::shared_ptr<media::RtcPeerConnection> pc,
                                                        std::chrono::milliseconds bound,
                                                        std::optional<rt::CancellationToken> stop) {
  if (!claim.unconfirmed()) co_return std::expected<void, SdkError>{};
  auto settling = settled_state(std::move(pc), bound, stop);
  const media::PeerConnectionState state = co_await std::move(settling);
  const SdkError& refusal = *claim.unconfirmed();
  if (state == media::PeerConnectionState::Connected) {
    util::log::info(room_client::kLogTarget,
                    "connectWebRtcTransport: {}; the transport connected, so the earlier connect took effect",
                    refusal.text());
    claim.keep();
    co_return std::expected<void, SdkError>{};
  }
  // Stopped before the transport told: as with a connect stopped before its
  // answer, whether one took stays unknown for the next claim.
  if (stop && stop->is_cancelled()) co_return std::unexpected(SdkError::channel_closed());
  const std::string text =
      fmt::format("connectWebRtcTransport refused after a connect of unknown fate ({}), and the transport did not "
                  "connect within {} ms (state {})",
                  refusal.text(), bound.count(), media::to_text(state));
  util::log::warn(room_client::kLogTarget, "{}", text);
  co_return std::unexpected(SdkError::rtc(text));
}

rt::Task<std::expected<void, SdkError>> send_connect(ConnectClaim& claim, std::shared_ptr<SignalingClient> client,
                                                     json data, ConnectWait wait) {
  const std::optional<std::chrono::milliseconds> limit = wait.limit;
  auto requesting =
      client->request(std::string(RequestMethod(RequestMethod::ConnectWebRtcTransport).as_str()), std::move(data));
  claim.sent();
  bool timed_out = false;
  auto waiting = answer_of(std::move(requesting), std::move(wait), timed_out);
  auto answer = co_await rt::on_strand(std::move(waiting));
  if (!answer) {
    if (!timed_out) co_return std::unexpected(SdkError::channel_closed());
    util::log::warn(room_client::kLogTarget, "connectWebRtcTransport got no answer within {} ms", limit->count());
    co_return std::unexpected(
        SdkError::timeout(fmt::format("connectWebRtcTransport got no answer within {} ms", limit->count())));
  }
  claim.answered();
  if (!*answer) {
    SdkError& error = answer->error();
    // Anything but the SFU's own refusal is a link that went before the
    // answer, and no connect can be made over it.
    if (error.kind() != SdkError::Kind::RtcError || !claim.earlier_unsettled()) {
      co_return std::unexpected(std::move(error));
    }
    // The SFU may be refusing a second connect, in words of its own, or this
    // one for a reason of its own: only the transport can tell which.
    util::log::info(room_client::kLogTarget,
                    "connectWebRtcTransport: {}; an earlier connect's fate is unknown, so the transport decides",
                    error.text());
    claim.refused_after_unsettled(std::move(error));
    co_return std::expected<void, SdkError>{};
  }
  claim.keep();
  co_return std::expected<void, SdkError>{};
}

}  // namespace teleop::sdk
