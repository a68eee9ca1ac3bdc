// The transport side of the follower runtime: what other peers' traffic does
// before the host sees it. Every operation is short and bounded, takes
// "follower core" and, under it, "follower queue", and never calls host
// code or the transport. What a peer may flood (frames of no known kind, a
// non-holder's commands, heartbeats and chunks, oversized control messages,
// repeated claims) is refused before "follower core", so a flood from one
// thread cannot starve the host's control period of that lock.
#include <algorithm>
#include <iterator>
#include <utility>

#include "follower/runtime.hpp"
#include "protocol/types.hpp"
#include "util/json_size.hpp"
#include "util/log.hpp"

namespace teleop::follower {

using control::FollowerControl;
using control::FollowerCore;
using control::FollowerEvent;
using control::FollowerOutput;
using protocol::CoreOutput;
using protocol::FrameKind;
using protocol::Lane;
using transport::RemoteFrame;
using transport::RemoteTrack;

namespace {

// Drops the oldest entries until the list has room for one more item of
// `incoming` bytes within both bounds (an entry larger than the byte bound
// alone still goes in, onto an empty list).
template <class List>
void make_room(List& list, std::size_t keep, std::size_t& bytes, std::size_t incoming, std::uint64_t& dropped) {
  std::size_t n = 0;
  std::size_t freed = 0;
  while (n < list.size() && (list.size() - n > keep || bytes - freed + incoming > kQueueBytesKeep)) {
    freed += queued_bytes(list[n]);
    ++n;
  }
  if (n == 0) return;
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
  bytes -= freed;
  dropped += n;
}

template <class List>
void trim_front(List& list, std::size_t keep, std::uint64_t& dropped) {
  if (list.size() <= keep) return;
  const std::size_t excess = list.size() - keep;
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(excess));
  dropped += excess;
}

bool is(std::uint8_t byte, FrameKind kind) { return byte == static_cast<std::uint8_t>(kind); }

bool from_holder_only(std::uint8_t kind) {
  return is(kind, FrameKind::Command) || is(kind, FrameKind::Heartbeat) || is(kind, FrameKind::ActionChunk);
}

bool known_kind(std::uint8_t kind) {
  return kind >= static_cast<std::uint8_t>(FrameKind::Command) && kind <= static_cast<std::uint8_t>(FrameKind::Label);
}

void drop_delivery(const util::Poisoned& p) {
  util::log::error(util::log::kTeleop, "a delivery to the follower was dropped: {}", p.message);
}

// Generous enough that no real value is cut short: only the byte bound of
// the queue it is counted against matters.
constexpr std::size_t kMeasureLimit = kQueueBytesKeep;

std::size_t event_bytes(const FollowerEvent& e) {
  std::size_t n = 0;
  if (const auto* r = e.get<FollowerEvent::RpcRequest>()) {
    n += r->from.size() + r->method.size() + util::json::encoded_size_within(r->payload, kMeasureLimit);
  } else if (const auto* reply = e.get<FollowerEvent::RpcReply>()) {
    n += reply->result ? util::json::encoded_size_within(*reply->result, kMeasureLimit) : reply->result.error().size();
  }
  return n;
}

// Host-side code counts nothing: the tick drains every list each period.
void count(std::atomic<std::uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }

// The runtime whose write window this thread holds open: a host write
// callback that makes a peer release on this very thread (over the
// in-process room) must not wait for itself.
thread_local const FollowerShared* t_window_owner = nullptr;

// Controls after which the core may hold no lease. An e-stop is not one of
// them: it latches at once, whatever the host's write is doing, and the
// period's check before its write stops the next one.
bool may_end_lease(const FollowerControl& c) {
  if (std::holds_alternative<FollowerControl::Release>(c.value) || std::holds_alternative<FollowerControl::Left>(c.value) ||
      std::holds_alternative<FollowerControl::SetActiveOperator>(c.value)) {
    return true;
  }
  const auto* rpc = std::get_if<FollowerControl::Rpc>(&c.value);
  if (rpc == nullptr) return false;
  const auto* request = std::get_if<protocol::rpc::Request>(&rpc->message);
  return request != nullptr && request->method == "set_active_operator";
}

constexpr std::int64_t kWindowRetryNs = 200'000;

}  // namespace

FollowerShared::WriteWindow::WriteWindow(FollowerShared& shared) : shared_(shared) {
  shared_.write_window_.lock();
  t_window_owner = &shared_;
}

FollowerShared::WriteWindow::~WriteWindow() {
  t_window_owner = nullptr;
  shared_.write_window_.unlock();
}

std::size_t queued_bytes(const InboundItem& item) {
  std::size_t n = sizeof(InboundItem) + event_bytes(item.event);
  if (item.rec) n += util::json::encoded_size_within(*item.rec, kMeasureLimit);
  return n;
}
std::size_t queued_bytes(const CoreOutput& frame) { return sizeof(CoreOutput) + frame.bytes.size(); }
std::size_t queued_bytes(const nlohmann::json& message) {
  return sizeof(nlohmann::json) + util::json::encoded_size_within(message, kMeasureLimit);
}

void FollowerQueues::push_item(InboundItem item) {
  const std::size_t n = queued_bytes(item);
  make_room(pending, kQueueKeep, pending_bytes, n, queue_dropped);
  pending.push_back(std::move(item));
  pending_bytes += n;
}

void FollowerQueues::push_frame(CoreOutput frame) {
  const std::size_t n = queued_bytes(frame);
  make_room(frames, kQueueKeep, frames_bytes, n, queue_dropped);
  frames.push_back(std::move(frame));
  frames_bytes += n;
}

void FollowerQueues::push_record(const nlohmann::json& message) {
  const std::size_t n = queued_bytes(message);
  // push_capped_json's own bound is 4096 (down to 4095 before a push).
  make_room(rec_inbox, kQueueKeep, rec_bytes, n, queue_dropped);
  rec_inbox.push_back(message);
  rec_bytes += n;
}

void FollowerQueues::push_link(LinkChange change) {
  trim_front(links, kLinksKeep, queue_dropped);
  links.push_back(std::move(change));
}

void FollowerQueues::enqueue_core_events(std::vector<FollowerEvent>& events, std::vector<CoreOutput>& frames_in) {
  for (FollowerEvent& e : events) push_item(InboundItem{std::move(e), std::nullopt});
  for (CoreOutput& f : frames_in) push_frame(std::move(f));
  events.clear();
  frames_in.clear();
}

// Nothing thrown here may reach the transport's thread (it would end a room
// worker, or unwind through a peer's send on the loopback net): the delivery
// is dropped, counted and logged. A lock it broke stays broken, so the host
// learns of it at its next call.
template <class F>
void FollowerShared::contained(std::string_view what, F&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    sink_faults_.fetch_add(1, std::memory_order_relaxed);
    util::log::error(util::log::kTeleop, "a {} delivery to the follower failed: {}", what, e.what());
  } catch (...) {
    sink_faults_.fetch_add(1, std::memory_order_relaxed);
    util::log::error(util::log::kTeleop, "a {} delivery to the follower failed", what);
  }
}

// Called with "follower core" held: a period that sees what the output's
// call changed finds its events queued (take_core_output), so the host
// never hears of a write under a lease before it hears of the grant.
void FollowerShared::enqueue(FollowerOutput& out) noexcept {
  if (out.empty()) return;
  // Thrown out of here, a failure would break "follower core" for the
  // watchdog too; the delivery is dropped instead.
  contained("queue", [&] {
    auto q = queues_.lock();
    if (!q) return drop_delivery(q.error());
    (*q)->enqueue_core_events(out.events, out.frames);
  });
}

void FollowerShared::publish_holder(const FollowerCore& core) {
  const std::optional<std::string>& holder = core.lease_holder();
  // Only the core's lock holder publishes, so the holder read here stays
  // current until the store below.
  const std::shared_ptr<const std::string> current = published_holder();
  std::shared_ptr<const std::string> next;
  if (core.lease() && holder) {
    if (current && *current == *holder) return;
    next = std::make_shared<const std::string>(*holder);
  } else if (!current) {
    return;
  }
  std::shared_ptr<const std::string> old;
  {
    std::lock_guard<std::mutex> lock(holder_mutex_);
    old = std::exchange(holder_, std::move(next));
  }
}

std::shared_ptr<const std::string> FollowerShared::published_holder() const {
  std::lock_guard<std::mutex> lock(holder_mutex_);
  return holder_;
}

SinkCounters FollowerShared::sink_counters() const {
  SinkCounters c;
  c.rejected_sender = rejected_sender_.load(std::memory_order_relaxed);
  c.rejected_oversize = rejected_oversize_.load(std::memory_order_relaxed);
  c.rejected_unknown = rejected_unknown_.load(std::memory_order_relaxed);
  c.rejected_control = rejected_control_.load(std::memory_order_relaxed);
  c.claims_dropped = claims_dropped_.load(std::memory_order_relaxed);
  return c;
}

void FollowerShared::on_frame(std::string_view from, std::string_view bytes, Lane /*lane*/) {
  contained("frame", [&] {
    const double arrival = clock_->mono_s();
    if (bytes.size() > kMaxDataPayload) return count(rejected_oversize_);
    const auto kind = bytes.empty() ? std::uint8_t{0} : static_cast<std::uint8_t>(bytes.front());
    // An empty frame still reaches the core, which counts it as undecodable.
    if (!bytes.empty() && !known_kind(kind)) return count(rejected_unknown_);
    if (from_holder_only(kind)) {
      const std::shared_ptr<const std::string> holder = published_holder();
      if (!holder || *holder != from) return count(rejected_sender_);
    }
    // Decoded on this thread into its own buffers, which stay warm across
    // frames, so the core's lock covers only the admission.
    thread_local protocol::gate::Slots slots;
    const protocol::gate::Decoded decoded = protocol::gate::decode_into(schema_, bytes, slots);
    FollowerOutput out;
    {
      auto core = core_.lock();
      if (!core) return drop_delivery(core.error());
      if (from_holder_only(kind)) {
        // The lease may have moved since the holder was published.
        const auto& holder = (*core)->lease_holder();
        if (!(*core)->lease() || !holder || *holder != from) {
          core->unlock();
          return count(rejected_sender_);
        }
      }
      out = (*core)->on_decoded_frame(from, decoded, slots, arrival);
      enqueue(out);
    }
  });
}

bool FollowerShared::is_published_holder(std::string_view from) const {
  const std::shared_ptr<const std::string> holder = published_holder();
  return holder && *holder == from;
}

bool FollowerShared::first_claim_this_period(std::string_view from) {
  const std::uint64_t period = period_.load(std::memory_order_acquire);
  std::lock_guard<std::mutex> g(peers_lock_);
  for (auto& [peer, last] : claim_period_) {
    if (peer != from) continue;
    if (last == period) return false;
    last = period;
    return true;
  }
  if (claim_period_.size() >= kPeersKept) claim_period_.clear();
  claim_period_.emplace_back(std::string(from), period);
  return true;
}

void FollowerShared::warn_oversize_once(std::string_view from, std::string_view what, std::size_t limit) {
  {
    std::lock_guard<std::mutex> g(peers_lock_);
    if (std::find(warned_.begin(), warned_.end(), from) != warned_.end()) return;
    if (warned_.size() >= kPeersKept) return;  // enough said: the count goes on
    warned_.emplace_back(from);
  }
  util::log::warn(util::log::kTeleop, "a {} from {} was refused: larger than {} bytes (further ones from this peer are only counted)",
            what, from, limit);
}

void FollowerShared::on_control(std::string_view from, const nlohmann::json& message) {
  contained("control", [&] {
    if (const auto big = control::oversize(message)) {
      count(rejected_control_);
      return warn_oversize_once(from, big->what, big->limit);
    }
    const FollowerControl control = control::follower::parse_control(message);
    if (control.unknown()) return;
    // One denial per peer and period is all a claimer can use; a storm of
    // claims must not turn into a storm of denials under the core's lock.
    // The holder's own claims are answered as ever: each is a grant.
    if (std::holds_alternative<FollowerControl::Claim>(control.value) && !is_published_holder(from) &&
        !first_claim_this_period(from)) {
      return count(claims_dropped_);
    }
    // A write already on its way to the arm finishes and is recorded under
    // the lease it went out under; the next period sees the lease gone
    // before it writes. Tried rather than waited on: a host write that
    // never returns must not keep the lease alive.
    std::unique_lock<std::mutex> window(write_window_, std::defer_lock);
    if (may_end_lease(control) && t_window_owner != this) {
      const std::int64_t deadline = machine_ns() + static_cast<std::int64_t>(kWriteWaitS * 1e9);
      while (!window.try_lock() && machine_ns() < deadline) sleep_until_machine_ns(machine_ns() + kWindowRetryNs);
    }
    FollowerOutput out;
    {
      auto core = core_.lock();
      if (!core) return drop_delivery(core.error());
      out = (*core)->on_control(from, control);
      publish_holder(**core);
      enqueue(out);
    }
    if (window.owns_lock()) window.unlock();
  });
}

void FollowerShared::on_record(std::string_view from, const nlohmann::json& message) {
  contained("record", [&] {
    // What the robot reads on this topic (episode requests, the cloud
    // recorder's status) is small; one huge record would otherwise empty the
    // byte-bounded inbox of everything queued before it.
    if (util::json::encoded_size_within(message, control::kMaxMessageBytes) > control::kMaxMessageBytes) {
      count(rejected_control_);
      return warn_oversize_once(from, "record", control::kMaxMessageBytes);
    }
    auto q = queues_.lock();
    if (!q) return drop_delivery(q.error());
    (*q)->push_record(message);
  });
}

void FollowerShared::on_stats(std::string_view /*from*/, const nlohmann::json& /*message*/) {}

void FollowerShared::on_link(std::uint32_t code, std::string_view text) {
  contained("link", [&] {
    auto q = queues_.lock();
    if (!q) return drop_delivery(q.error());
    (*q)->push_link(LinkChange{code, std::string(text)});
  });
}

bool FollowerShared::wants_track(const RemoteTrack& /*track*/) { return false; }
void FollowerShared::on_track(RemoteTrack /*track*/) {}
void FollowerShared::on_video(RemoteFrame /*frame*/) {}
void FollowerShared::on_track_removed(std::string_view /*track_id*/) {}

std::expected<void, util::Poisoned> FollowerShared::take_core_output(std::vector<InboundItem>& pending,
                                                                     std::vector<CoreOutput>& frames) {
  auto q = queues_.lock();
  if (!q) return std::unexpected(q.error());
  if ((*q)->pending.empty() && (*q)->frames.empty()) return {};
  if (pending.empty() && frames.empty()) {
    // Swapped, so the kept buffers go round without allocating.
    std::swap(pending, (*q)->pending);
    std::swap(frames, (*q)->frames);
  } else {
    // What a failed tick took and never handed over stays ahead.
    std::move((*q)->pending.begin(), (*q)->pending.end(), std::back_inserter(pending));
    std::move((*q)->frames.begin(), (*q)->frames.end(), std::back_inserter(frames));
    (*q)->pending.clear();
    (*q)->frames.clear();
  }
  (*q)->pending_bytes = 0;
  (*q)->frames_bytes = 0;
  return {};
}

std::expected<void, util::Poisoned> FollowerShared::take(FollowerQueues& into) {
  // A new period: every peer may claim once more.
  period_.fetch_add(1, std::memory_order_acq_rel);
  auto q = queues_.lock();
  if (!q) return std::unexpected(q.error());
  into.pending.clear();
  into.frames.clear();
  into.rec_inbox.clear();
  into.links.clear();
  std::swap(into.pending, (*q)->pending);
  std::swap(into.frames, (*q)->frames);
  std::swap(into.rec_inbox, (*q)->rec_inbox);
  std::swap(into.links, (*q)->links);
  into.pending_bytes = std::exchange((*q)->pending_bytes, 0);
  into.frames_bytes = std::exchange((*q)->frames_bytes, 0);
  into.rec_bytes = std::exchange((*q)->rec_bytes, 0);
  into.queue_dropped = (*q)->queue_dropped;
  q->unlock();
  const SinkCounters c = sink_counters();
  into.rejected_sender = c.rejected_sender;
  into.rejected_oversize = c.rejected_oversize;
  into.rejected_unknown = c.rejected_unknown;
  into.rejected_control = c.rejected_control;
  into.claims_dropped = c.claims_dropped;
  return {};
}

}  // namespace teleop::follower
