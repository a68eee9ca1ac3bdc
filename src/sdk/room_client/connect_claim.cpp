#include "sdk/room_client/connect_claim.hpp"

#include <fmt/format.h>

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

}  // namespace

bool is_already_connected(const SdkError& error) {
  return error.kind() == SdkError::Kind::RtcError && error.text().find("already connected") != std::string::npos;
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
    if (!claim.earlier_unsettled() || !is_already_connected(answer->error())) {
      co_return std::unexpected(std::move(answer->error()));
    }
    // The connect given up earlier did reach the SFU.
    util::log::info(room_client::kLogTarget, "connectWebRtcTransport: {}; the earlier connect took effect",
                    answer->error().text());
  }
  claim.keep();
  co_return std::expected<void, SdkError>{};
}

}  // namespace teleop::sdk
