#pragma once
// The claim on a transport's connected flag, held while its one
// "connectWebRtcTransport" is under way, and the connect itself.
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>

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
// done: `unsettled` remembers that an earlier connect's fate is unknown, so
// the next claim can read such a refusal as the connect it is.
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

 private:
  std::atomic<bool>& flag_;
  std::atomic<bool>& unsettled_;
  bool won_ = false;
  bool kept_ = false;
  bool in_flight_ = false;
  bool earlier_unsettled_ = false;
};

// How long a connect's answer is awaited, and what else ends the wait.
struct ConnectWait {
  std::optional<rt::CancellationToken> stop;        // the client's shutdown
  std::optional<std::chrono::milliseconds> limit;  // none: as long as it takes
};

// Sends "connectWebRtcTransport" with `data` for a won `claim` and keeps the
// claim once the SFU has it. An answer that the transport is already
// connected counts as connected when an earlier connect of it was given up
// unanswered. A stop gives ChannelClosed, running out of time Timeout; both
// leave the connect's fate unknown for the next claim.
[[nodiscard]] rt::Task<std::expected<void, SdkError>> send_connect(ConnectClaim& claim,
                                                                   std::shared_ptr<SignalingClient> client,
                                                                   nlohmann::json data, ConnectWait wait = {});

// The SFU's refusal of a second connect of one transport.
[[nodiscard]] bool is_already_connected(const SdkError& error);

}  // namespace teleop::sdk
