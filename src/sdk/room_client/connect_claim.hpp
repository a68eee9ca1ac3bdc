#pragma once
// The claim on a transport's connected flag, held while its one
// "connectWebRtcTransport" is under way, and the connect itself.
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "media/rtc/rtc.hpp"
#include "rt/cancellation.hpp"
#include "rt/runtime.hpp"
#include "sdk/signalling/sdk_error.hpp"
#include "sdk/signalling/signaling_client.hpp"

namespace teleop::sdk {

// Won by one compare-and-swap, so two callers never both connect. Unless
// kept, the claim is handed back when it goes out of scope: after a refused
// connect, and also when the task is cancelled while it waits for the answer
// (a time limit on the caller), so the next caller connects instead of every
// later one reporting success over a transport that carries nothing.
//
// A connect given up while its answer was awaited may still have reached the
// SFU, which then refuses every later connect of the transport as already
// done: `unsettled` remembers that an earlier connect's fate is unknown. The
// SFU's words for that refusal are its own and may be any, so a refusal after
// such a connect is neither taken as connected nor as failed: the claim is
// held unconfirmed until the transport shows whether DTLS came up.
class ConnectClaim {
 public:
  // Claims `flag` when it is still false; `won()` tells whether it did.
  ConnectClaim(std::atomic<bool>& flag, std::atomic<bool>& unsettled) : flag_(flag), unsettled_(unsettled) {
    bool unclaimed = false;
    won_ = flag_.compare_exchange_strong(unclaimed, true);
    if (won_) earlier_unsettled_ = unsettled_.load();
  }
  ~ConnectClaim() {
    if (!won_) return;
    if (kept_) {
      unsettled_.store(false);
      return;
    }
    if (in_flight_) unsettled_.store(true);
    flag_.store(false);
  }
  ConnectClaim(const ConnectClaim&) = delete;
  ConnectClaim& operator=(const ConnectClaim&) = delete;

  bool won() const { return won_; }
  // The transport is connected (or is to stay claimed): the flag stays set.
  void keep() { kept_ = true; }
  // The connect is on its way: until `answered`, its fate is unknown.
  void sent() { in_flight_ = true; }
  void answered() { in_flight_ = false; }
  // An earlier connect of this transport was given up unanswered.
  bool earlier_unsettled() const { return earlier_unsettled_; }
  // The SFU refused this connect after one of unknown fate.
  void refused_after_unsettled(SdkError refusal) { refusal_ = std::move(refusal); }
  // That refusal, while the transport has not yet shown the connect took.
  const std::optional<SdkError>& unconfirmed() const { return refusal_; }

 private:
  std::atomic<bool>& flag_;
  std::atomic<bool>& unsettled_;
  bool won_ = false;
  bool kept_ = false;
  bool in_flight_ = false;
  bool earlier_unsettled_ = false;
  std::optional<SdkError> refusal_;
};

// How long a connect's answer is awaited, and what else ends the wait.
struct ConnectWait {
  std::optional<rt::CancellationToken> stop;        // the client's shutdown
  std::optional<std::chrono::milliseconds> limit;  // none: as long as it takes
};

// Sends "connectWebRtcTransport" with `data` for a won `claim` and keeps the
// claim once the SFU has it. A refusal after an earlier connect of unknown
// fate succeeds here with the claim left unconfirmed: the caller hands it to
// confirm_connect once the transport can show its DTLS state. A stop gives
// ChannelClosed, running out of time Timeout; both leave the connect's fate
// unknown for the next claim.
[[nodiscard]] rt::Task<std::expected<void, SdkError>> send_connect(ConnectClaim& claim,
                                                                   std::shared_ptr<SignalingClient> client,
                                                                   nlohmann::json data, ConnectWait wait = {});

// For an unconfirmed claim, waits up to `bound` for `pc` to report
// connected, which it does only once DTLS is up, and so only when an
// earlier connect reached the SFU: then the claim is kept. Failed, closed or
// still short of connected at the bound, the transport is unusable as it
// stands: the SFU's refusal comes back, with what the transport showed, and
// the claim is handed back. A `stop` before the transport told gives
// ChannelClosed, the claim handed back too. Any other claim passes at once.
[[nodiscard]] rt::Task<std::expected<void, SdkError>> confirm_connect(
    ConnectClaim& claim, std::shared_ptr<media::RtcPeerConnection> pc, std::chrono::milliseconds bound,
    std::optional<rt::CancellationToken> stop = std::nullopt);

// The state `pc` settled in, waiting up to `limit` for connected: connected,
// failed or closed as soon as it reports one, else the state at the limit or
// at `stop`.
[[nodiscard]] rt::Task<media::PeerConnectionState> settled_state(
    std::shared_ptr<media::RtcPeerConnection> pc, std::chrono::milliseconds limit,
    std::optional<rt::CancellationToken> stop = std::nullopt);

}  // namespace teleop::sdk
