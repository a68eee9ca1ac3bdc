#pragma once
// Round-trip measurement over the data lanes with our own ping and pong
// frames: one ping per period, every received ping answered with a pong that
// says how long it was held back, returning pongs matched against the pings
// sent. No clock: every operation is handed the session time in seconds.
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_write.hpp"

namespace teleop::protocol {

namespace rtt {

inline constexpr std::size_t kSentCap = 8;      // pings remembered for matching
inline constexpr std::size_t kQueuedCap = 8;    // received pings awaiting a pong
inline constexpr std::size_t kWindowCap = 120;  // samples per window
inline constexpr std::size_t kPeerCap = 8;      // answering peers tracked
inline constexpr std::uint64_t kMaxRttUs = 10'000'000;  // longer is not a sample

// The nearest-rank q-th percentile of the samples (a sorted copy); nullopt
// for no samples. q = 0.5 is the median, 0.95 the 95th percentile.
std::optional<std::uint64_t> percentile(std::span<const std::uint64_t> samples, double q);

// Session seconds as whole microseconds: negative and NaN give 0, values
// beyond the range saturate.
std::uint64_t to_us(double seconds) noexcept;

}  // namespace rtt

struct PeerRtt {
  std::string peer;
  std::optional<std::uint64_t> last_echoed_us;  // echo of the newest pong accepted
  std::deque<std::uint64_t> window;             // at most 120, oldest first
  std::uint64_t last_rtt_us = 0;
  std::uint64_t pongs_matched = 0;  // "pongsMatched"
};

class RttProber {
 public:
  struct QueuedPing {
    std::uint64_t sent_us = 0;
    std::uint64_t receipt_us = 0;
  };

  // A rate of 0 (or below, or NaN) never pings but still answers pings.
  explicit RttProber(double ping_hz);

  // A ping arrived; it is answered at the next poll. The oldest queued ping
  // is dropped (never answered) when 8 are already waiting.
  void queue_ping(std::uint64_t sent_us, std::uint64_t receipt_us);

  // The frames to send now: a pong per queued ping, in arrival order, then
  // at most one ping. A late poll does not catch up on missed pings.
  std::vector<std::string> poll(double now_s);

  // A pong arrived from `peer`. Counted under "pongsUnmatched" and ignored
  // when it echoes none of the last 8 pings, gives a round trip over 10 s,
  // or is not newer than the last pong accepted from that peer.
  void on_pong(std::string_view peer, std::uint64_t echoed_us, std::uint32_t hold_us, double now_s);

  // The aggregate "teleop-rtt" record.
  util::json::Map stats_record(double timestamp) const;
  // One "teleop-rtt" record per peer, only when two or more peers answered.
  std::vector<util::json::Map> peer_records(double timestamp) const;

  std::optional<std::uint64_t> last_rtt_us() const noexcept { return last_rtt_us_; }
  const std::deque<std::uint64_t>& window() const noexcept { return window_; }
  const std::deque<std::uint64_t>& sent() const noexcept { return sent_; }
  const std::deque<QueuedPing>& queued_pings() const noexcept { return queued_; }
  const std::deque<PeerRtt>& peers() const noexcept { return peers_; }
  double period_s() const noexcept { return period_s_; }
  double next_ping_s() const noexcept { return next_ping_s_; }
  std::uint64_t pings_sent() const noexcept { return pings_sent_; }
  std::uint64_t pongs_matched() const noexcept { return pongs_matched_; }
  std::uint64_t pongs_unmatched() const noexcept { return pongs_unmatched_; }
  std::uint64_t pings_answered() const noexcept { return pings_answered_; }

 private:
  std::optional<std::uint64_t> last_rtt_us_;
  std::deque<std::uint64_t> sent_;
  std::deque<QueuedPing> queued_;
  std::deque<std::uint64_t> window_;
  std::deque<PeerRtt> peers_;
  double period_s_;
  double next_ping_s_ = 0.0;
  std::uint64_t pings_sent_ = 0;
  std::uint64_t pongs_matched_ = 0;
  std::uint64_t pongs_unmatched_ = 0;
  std::uint64_t pings_answered_ = 0;
};

}  // namespace teleop::protocol
