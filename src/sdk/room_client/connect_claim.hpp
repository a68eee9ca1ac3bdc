#pragma once
// The claim on a transport's connected flag, held while its one
// "connectWebRtcTransport" is under way.
#include <atomic>

namespace teleop::sdk {

// Won by one compare-and-swap, so two callers never both connect. Unless
// kept, the claim is handed back when it goes out of scope: after a refused
// connect, and also when the task is cancelled while it waits for the answer
// (a time limit on the caller), so the next caller connects instead of every
// later one reporting success over a transport that carries nothing.
class ConnectClaim {
 public:
  // Claims `flag` when it is still false; `won()` tells whether it did.
  explicit ConnectClaim(std::atomic<bool>& flag) : flag_(flag) {
    bool unclaimed = false;
    won_ = flag_.compare_exchange_strong(unclaimed, true);
  }
  ~ConnectClaim() {
    if (won_ && !kept_) flag_.store(false);
  }
  ConnectClaim(const ConnectClaim&) = delete;
  ConnectClaim& operator=(const ConnectClaim&) = delete;

  bool won() const { return won_; }
  // The transport is connected (or is to stay claimed): the flag stays set.
  void keep() { kept_ = true; }

 private:
  std::atomic<bool>& flag_;
  bool won_ = false;
  bool kept_ = false;
};

}  // namespace teleop::sdk
