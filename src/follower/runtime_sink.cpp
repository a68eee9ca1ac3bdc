// The transport side of the follower runtime: what other peers' traffic does
// before the host sees it. Every operation is short and bounded, takes
// "follower core" and then, released, "follower queue", and never calls host
// code or the transport.
#include <algorithm>

#include "follower/runtime.hpp"
#include "util/log.hpp"

namespace teleop::follower {

namespace {

template <class List>
void trim_front(List& list, std::size_t keep, std::uint64_t& dropped) {
  if (list.size() <= keep) return;
  const std::size_t excess = list.size() - keep;
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(excess));
  dropped += excess;
}

bool from_holder_only(std::string_view bytes) {
  if (bytes.empty()) return false;
  const auto kind = static_cast<std::uint8_t>(bytes.front());
  return kind == 1 || kind == 3 || kind == 9;  // command, heartbeat, action chunk
}

void drop_delivery(const util::Poisoned& p) {
  log::error(log::kTeleop, "a delivery to the follower was dropped: {}", p.message);
}

}  // namespace

void FollowerQueues::push_item(InboundItem item) {
  trim_front(pending, kQueueKeep, queue_dropped);
  pending.push_back(std::move(item));
}

void FollowerQueues::push_frame(CoreOutput frame) {
  trim_front(frames, kQueueKeep, queue_dropped);
  frames.push_back(std::move(frame));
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
    log::error(log::kTeleop, "a {} delivery to the follower failed: {}", what, e.what());
  } catch (...) {
    sink_faults_.fetch_add(1, std::memory_order_relaxed);
    log::error(log::kTeleop, "a {} delivery to the follower failed", what);
  }
}

void FollowerShared::enqueue(FollowerOutput& out) {
  if (out.empty()) return;
  auto q = queues_.lock();
  if (!q) return drop_delivery(q.error());
  (*q)->enqueue_core_events(out.events, out.frames);
}

void FollowerShared::on_frame(std::string_view from, std::string_view bytes, Lane /*lane*/) {
  contained("frame", [&] {
    const double arrival = clock_->mono_s();
    if (bytes.size() > kMaxDataPayload) {
      auto q = queues_.lock();
      if (!q) return drop_delivery(q.error());
      ++(*q)->rejected_oversize;
      return;
    }
    FollowerOutput out;
    {
      auto core = core_.lock();
      if (!core) return drop_delivery(core.error());
      if (from_holder_only(bytes)) {
        const auto& holder = (*core)->lease_holder();
        if (!(*core)->lease() || !holder || *holder != from) {
          core->unlock();
          auto q = queues_.lock();
          if (!q) return drop_delivery(q.error());
          ++(*q)->rejected_sender;
          return;
        }
      }
      out = (*core)->on_frame(from, bytes, arrival);
    }
    enqueue(out);
  });
}

void FollowerShared::on_control(std::string_view from, const nlohmann::json& message) {
  contained("control", [&] {
    const FollowerControl control = follower::parse_control(message);
    if (control.unknown()) return;
    FollowerOutput out;
    {
      auto core = core_.lock();
      if (!core) return drop_delivery(core.error());
      out = (*core)->on_control(from, control);
    }
    enqueue(out);
  });
}

void FollowerShared::on_record(std::string_view /*from*/, const nlohmann::json& message) {
  contained("record", [&] {
    auto q = queues_.lock();
    if (!q) return drop_delivery(q.error());
    push_capped_json((*q)->rec_inbox, message, (*q)->queue_dropped);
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

std::expected<void, util::Poisoned> FollowerShared::take(FollowerQueues& into) {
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
  into.rejected_sender = (*q)->rejected_sender;
  into.rejected_oversize = (*q)->rejected_oversize;
  into.queue_dropped = (*q)->queue_dropped;
  return {};
}

}  // namespace teleop::follower
