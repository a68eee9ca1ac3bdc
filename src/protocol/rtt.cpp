/*
 * Measures round trips with this program's own ping and pong frames and reports them as stats
 * records. Received pings wait in `queued_` until `poll`, which turns each into a pong carrying
 * how long it was held, then may emit one ping whose send instant goes into `sent_`. `on_pong`
 * looks up the echoed instant in `sent_`, subtracts the peer's hold time, and feeds the sample
 * into the aggregate window and that peer's window. `stats_record` and `peer_records` read those
 * counters and windows. Every list is a deque bounded by the `rtt` caps, so memory stays fixed
 * however many frames arrive.
 */
#include "protocol/rtt.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "protocol/percentile.hpp"
#include "protocol/stats_records.hpp"
#include "protocol/wire.hpp"
#include "util/numeric.hpp"

namespace teleop::protocol {

namespace {

// a - b for instants that may be out of order: never below 0.
inline std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

// Keeps the list at most `cap` long by dropping the oldest entry first: with cap 8 and eight
// entries, a ninth push removes the first one.
template <class T>
void push_capped(std::deque<T>& list, T v, std::size_t cap) {
  if (list.size() >= cap) list.pop_front();
  list.push_back(std::move(v));
}

// Copies into a vector because the deque is not contiguous and `percentile` takes a span; an empty
// window gives nullopt.
std::optional<std::uint64_t> window_percentile(const std::deque<std::uint64_t>& w, double q) {
  const std::vector<std::uint64_t> copy(w.begin(), w.end());
  return rtt::percentile(copy, q);
}

}  // namespace

namespace rtt {

// Works on a copy, so the caller's samples keep their order.
std::optional<std::uint64_t> percentile(std::span<const std::uint64_t> samples, double q) {
  if (samples.empty()) return std::nullopt;
  std::vector<std::uint64_t> sorted(samples.begin(), samples.end());
  const std::size_t i = stats::nearest_rank_index(sorted.size(), q);
  // nth_element places at index i the value a full sort would put there, without sorting the rest.
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(i), sorted.end());
  return sorted[i];
}

// Example: 1.5 s becomes 1'500'000 us; the product goes through `util::saturating_cast` rather
// than a plain cast.
std::uint64_t to_us(double seconds) noexcept { return util::saturating_cast<std::uint64_t>(seconds * 1e6); }

}  // namespace rtt

// Both non-positive rates and NaN fail the `> 0.0` test and give an infinite period, which `poll`
// treats as never due; 20 Hz gives 0.05 s.
RttProber::RttProber(double ping_hz)
    : period_s_(ping_hz > 0.0 ? 1.0 / ping_hz : std::numeric_limits<double>::infinity()) {}

void RttProber::queue_ping(std::uint64_t sent_us, std::uint64_t receipt_us) {
  push_capped(queued_, QueuedPing{sent_us, receipt_us}, rtt::kQueuedCap);
}

std::vector<std::string> RttProber::poll(double now_s) {
  std::vector<std::string> out;
  const std::uint64_t now_us = rtt::to_us(now_s);
  for (const QueuedPing& q : queued_) {
    // Hold time is now minus receipt, floored at 0 and capped to fit the 32-bit pong field:
    // received at 1'000'000 us and polled at 1'003'000 us gives 3000.
    const std::uint64_t held = std::min<std::uint64_t>(sat_sub(now_us, q.receipt_us), 0xFFFF'FFFFu);
    out.push_back(wire::encode_pong(wire::Pong{q.sent_us, static_cast<std::uint32_t>(held)}));
    ++pings_answered_;
  }
  // Cleared after the loop so each queued ping is answered exactly once.
  queued_.clear();
  // One ping at most: a poll that comes late restarts the period from now
  // rather than sending a burst of missed pings.
  if (now_s >= next_ping_s_ && std::isfinite(period_s_)) {
    // `next_ping_s_` starts at 0.0, so the first poll pings at once. With a 0.05 s period, a poll
    // at 1.23 s when the ping was due at 1.10 s sets the next one for 1.28 s.
    next_ping_s_ = now_s + period_s_;
    // Only the last `kSentCap` send instants are kept, so a pong echoing an older ping finds no
    // match.
    push_capped(sent_, now_us, rtt::kSentCap);
    ++pings_sent_;
    out.push_back(wire::encode_ping(wire::Ping{now_us}));
  }
  return out;
}

void RttProber::on_pong(std::string_view peer, std::uint64_t echoed_us, std::uint32_t hold_us, double now_s) {
  if (std::find(sent_.begin(), sent_.end(), echoed_us) == sent_.end()) {
    ++pongs_unmatched_;
    return;
  }
  // Round trip is now minus the echoed send instant minus the peer's hold, each step floored at 0:
  // now 2'010'000, echoed 2'000'000, hold 3000 gives 7000 us.
  const std::uint64_t rtt = sat_sub(sat_sub(rtt::to_us(now_s), echoed_us), hold_us);
  if (rtt > rtt::kMaxRttUs) {
    ++pongs_unmatched_;
    return;
  }
  auto it = std::find_if(peers_.begin(), peers_.end(), [&](const PeerRtt& p) { return p.peer == peer; });
  if (it != peers_.end()) {
    // A duplicated pong, or one overtaken by a newer ping's answer.
    if (it->last_echoed_us && *it->last_echoed_us >= echoed_us) {
      ++pongs_unmatched_;
      return;
    }
  } else {
    // At the peer cap, the peer added earliest is evicted along with its window and counts.
    if (peers_.size() >= rtt::kPeerCap) peers_.pop_front();
    // A new peer has no last echo, so its first pong always passes the newness check.
    peers_.push_back(PeerRtt{std::string(peer), std::nullopt, {}, 0, 0});
    it = std::prev(peers_.end());
  }
  // The per-peer entry is updated first, then the same sample goes into the aggregate counters and
  // window.
  it->last_echoed_us = echoed_us;
  it->last_rtt_us = rtt;
  ++it->pongs_matched;
  push_capped(it->window, rtt, rtt::kWindowCap);

  ++pongs_matched_;
  last_rtt_us_ = rtt;
  push_capped(window_, rtt, rtt::kWindowCap);
}

util::json::Map RttProber::stats_record(double timestamp) const {
  util::json::Map r = stats::head("teleop-rtt", "rtt", timestamp);
  r["pingsSent"] = pings_sent_;
  r["pongsMatched"] = pongs_matched_;
  r["pongsUnmatched"] = pongs_unmatched_;
  r["pingsAnswered"] = pings_answered_;
  r["rttPeers"] = static_cast<std::uint64_t>(peers_.size());
  if (last_rtt_us_) r["rttUsLast"] = *last_rtt_us_;
  // The dereferences below rely on this check, since `percentile` returns nullopt only when there
  // are no samples.
  if (!window_.empty()) {
    r["rttUsP50"] = *window_percentile(window_, 0.5);
    r["rttUsP95"] = *window_percentile(window_, 0.95);
  }
  return r;
}

std::vector<util::json::Map> RttProber::peer_records(double timestamp) const {
  std::vector<util::json::Map> out;
  // With one peer or none the aggregate record already says everything, so no per-peer records are
  // made.
  if (peers_.size() < 2) return out;
  out.reserve(peers_.size());
  for (const PeerRtt& p : peers_) {
    util::json::Map r = stats::head("teleop-rtt", "rtt:" + p.peer, timestamp);
    r["peer"] = p.peer;
    r["pongsMatched"] = p.pongs_matched;
    r["rttUsLast"] = p.last_rtt_us;
    const auto p50 = window_percentile(p.window, 0.5);
    const auto p95 = window_percentile(p.window, 0.95);
    // A peer whose window is empty reports JSON null rather than omitting the key.
    r["rttUsP50"] = p50 ? util::json::Map(*p50) : util::json::Map();
    r["rttUsP95"] = p95 ? util::json::Map(*p95) : util::json::Map();
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace teleop::protocol
