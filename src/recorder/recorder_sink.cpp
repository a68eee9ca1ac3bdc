/*
 * Transport-thread callbacks filter what arrives and queue it in one locked inbox, which the host
 * thread takes whole through drain or drain_into. The robot peer is fixed by the first sender of a
 * Descriptor-kind frame. After that, only its frames pass, plus other peers' Command frames when
 * shadow commands are recorded. Frames and records are bounded by count and by a shared byte
 * budget, while links, tracks and video are bounded by count alone, and every eviction is counted.
 * A video frame is kept only if its track already has a label, taken from the track itself or from
 * a producer label supplied through relabel.
 */
#include "recorder/recorder_sink.hpp"

#include <algorithm>

#include "protocol/types.hpp"
#include "util/json_size.hpp"

namespace teleop::recorder {

using protocol::FrameKind;
using protocol::Lane;
using transport::RemoteFrame;
using transport::RemoteTrack;
using transport::kInboxCapacity;

namespace {

// Removes the oldest items until at most `keep` remain, counting each.
template <class Q>
void trim_to(Q& queue, std::size_t keep, std::uint64_t& dropped) {
  while (queue.size() > keep) {
    queue.pop_front();
    ++dropped;
  }
}

// Drops the oldest entries until one more of `incoming` bytes fits within
// both bounds (a lone entry larger than the byte bound still goes in).
template <class Q>
void make_room(Q& queue, std::size_t bound, std::size_t& bytes, std::size_t incoming, std::uint64_t& dropped) {
  // The running byte total must equal the sum of inbox_bytes over the queued entries, or this
  // subtraction underflows. For example, if the budget were 1000 and 900 bytes were held, a
  // 200-byte item would pop the front entries until at most 800 bytes remained.
  while (!queue.empty() && (queue.size() >= bound || bytes + incoming > kRecorderQueueBytes)) {
    bytes -= inbox_bytes(queue.front());
    queue.pop_front();
    ++dropped;
  }
}

// The first byte is the frame-kind tag, and an empty frame never matches any kind.
bool first_byte_is(std::string_view bytes, FrameKind kind) {
  return !bytes.empty() && static_cast<std::uint8_t>(bytes.front()) == static_cast<std::uint8_t>(kind);
}

}  // namespace

// Computes the same value at push and at eviction, so the queue's byte total stays balanced.
std::size_t inbox_bytes(const InboxFrame& frame) { return sizeof(InboxFrame) + frame.from.size() + frame.bytes.size(); }
std::size_t inbox_bytes(const nlohmann::json& record) {
  return sizeof(nlohmann::json) + util::json::encoded_size_within(record, kRecorderQueueBytes);
}

// A lock found broken here cannot be reported to anyone on a transport
// thread; the item is dropped and the host thread meets the broken lock at
// its next drain.

RecorderSink::RecorderSink(bool record_shadow_commands, std::shared_ptr<const util::SessionClock> clock)
    : record_shadow_commands_(record_shadow_commands),
      clock_(std::move(clock)),
      peer_("recorder peer", PeerState{}) {}

void RecorderSink::on_frame(std::string_view from, std::string_view bytes, Lane) {
  // Once the robot is known, this pointer skips the peer lock. Acquire pairs with the release
  // store below, so the string it points to is fully built when read.
  const std::string* robot = robot_.load(std::memory_order_acquire);
  if (robot == nullptr) {
    auto peer = peer_.lock();
    if (!peer) return;
    auto& p = **peer;
    if (!p.robot_peer) {
      // Until some peer sends a Descriptor-kind frame, every frame is dropped. The first such
      // sender becomes the robot for good.
      if (!first_byte_is(bytes, FrameKind::Descriptor)) return;
      p.robot_peer.emplace(from);
      robot_.store(&*p.robot_peer, std::memory_order_release);
    }
    robot = &*p.robot_peer;
  }
  // A frame from any other peer passes only when shadow commands are recorded and it is a
  // Command-kind frame.
  if (std::string_view(*robot) != from && !(record_shadow_commands_ && first_byte_is(bytes, FrameKind::Command))) {
    return;
  }
  InboxFrame item{std::string(from), std::string(bytes),
                  clock_ ? std::optional<double>(clock_->mono_s()) : std::nullopt};
  // The size is measured before the lock, so the critical section only evicts and moves.
  const std::size_t n = inbox_bytes(item);
  auto inbox = inbox_.lock();
  if (!inbox) return;
  auto& in = **inbox;
  make_room(in.frames, kRecorderFrameBound, in.frames_bytes, n, in.frames_dropped);
  in.frames.push_back(std::move(item));
  in.frames_bytes += n;
}

void RecorderSink::on_control(std::string_view, const nlohmann::json&) {}

void RecorderSink::on_record(std::string_view from, const nlohmann::json& message) {
  // A record with an empty sender always passes. Before the robot is known, records from any
  // sender pass as well.
  if (!from.empty()) {
    auto peer = peer_.lock();
    if (!peer) return;
    const auto& robot = (*peer)->robot_peer;
    if (robot && std::string_view(*robot) != from) return;
  }
  nlohmann::json copy = message;  // copied and measured before the lock, only moved under it
  const std::size_t n = inbox_bytes(copy);
  auto inbox = inbox_.lock();
  if (!inbox) return;
  auto& in = **inbox;
  // push_capped_json's bound: 4096, down to 4095 before a push.
  make_room(in.records, kInboxCapacity, in.records_bytes, n, in.records_dropped);
  in.records.push_back(std::move(copy));
  in.records_bytes += n;
}

void RecorderSink::on_stats(std::string_view, const nlohmann::json&) {}

void RecorderSink::on_link(std::uint32_t code, std::string_view text) {
  InboxLink item{code, std::string(text)};
  auto inbox = inbox_.lock();
  if (!inbox) return;
  auto& in = **inbox;
  // Trimming to one below the bound leaves room for this push, so the queue never exceeds
  // kRecorderLinkBound.
  trim_to(in.links, kRecorderLinkBound - 1, in.links_dropped);
  in.links.push_back(std::move(item));
}

bool RecorderSink::wants_track(const RemoteTrack&) { return true; }

void RecorderSink::on_track(RemoteTrack track) {
  // The entry goes in first and takes its producer's label after, each step
  // under its own lock: an announce that maps the producer in between finds
  // the entry and labels it itself, so a track never stays unlabelled once
  // its producer is mapped.
  RemoteTrack copy = track;
  // Set only for a track id not yet in the map that arrives without a label but with a producer. A
  // repeated announce is not re-entered, yet it is still queued below.
  bool needs_label = false;
  {
    auto tracks = tracks_.lock();
    if (!tracks) return;
    if (!(*tracks)->contains(track.track_id)) {
      needs_label = !track.label && track.producer_id;
      (*tracks)->emplace(track.track_id, TrackEntry{track, track.label});
    }
  }
  if (needs_label) {
    std::optional<std::string> label;
    {
      auto labels = labels_.lock();
      if (!labels) return;
      if (auto it = (*labels)->find(*track.producer_id); it != (*labels)->end()) label = it->second;
    }
    if (label) {
      auto tracks = tracks_.lock();
      if (!tracks) return;
      // Only the entry made above, and only while nothing labelled it.
      if (auto it = (*tracks)->find(track.track_id);
          it != (*tracks)->end() && !it->second.label && it->second.track == track) {
        it->second.label = std::move(label);
      }
    }
  }
  auto inbox = inbox_.lock();
  if (!inbox) return;
  auto& in = **inbox;
  trim_to(in.tracks, kRecorderTrackBound - 1, in.tracks_dropped);
  in.tracks.push_back(std::move(copy));
}

void RecorderSink::on_video(RemoteFrame frame) {
  // Arrival is stamped before any lock, so waiting on a lock does not shift it.
  const std::optional<double> arrival = clock_ ? std::optional<double>(clock_->mono_s()) : std::nullopt;
  std::string label;
  {
    auto tracks = tracks_.lock();
    if (!tracks) return;
    auto it = (*tracks)->find(frame.track_id);
    // Video for an unknown or still-unlabelled track is discarded, and no drop counter records it.
    if (it == (*tracks)->end() || !it->second.label) return;
    label = *it->second.label;
  }
  auto inbox = inbox_.lock();
  if (!inbox) return;
  auto& in = **inbox;
  trim_to(in.video, kRecorderVideoBound - 1, in.video_dropped);
  in.video.push_back(InboxVideo{std::move(label), std::move(frame), arrival});
}

void RecorderSink::on_track_removed(std::string_view track_id) {
  auto tracks = tracks_.lock();
  if (!tracks) return;
  // Once the entry is erased, on_video drops any later frames for this id.
  if (auto it = (*tracks)->find(track_id); it != (*tracks)->end()) (*tracks)->erase(it);
}

std::expected<RecorderInbox, util::Poisoned> RecorderSink::drain() {
  // Because out starts empty, the swap leaves the sink with empty queues and zeroed drop counters.
  RecorderInbox out;
  if (auto r = drain_into(out); !r) return std::unexpected(r.error());
  return out;
}

std::expected<void, util::Poisoned> RecorderSink::drain_into(RecorderInbox& out) {
  auto inbox = inbox_.lock();
  if (!inbox) return std::unexpected(inbox.error());
  // Queues and drop counters move to the caller together, and the caller's previous contents
  // become the inbox.
  std::swap(**inbox, out);
  // The caller's emptied queues now hold nothing, whatever it left counted.
  (*inbox)->frames_bytes = 0;
  (*inbox)->records_bytes = 0;
  return {};
}

std::expected<InboxLevels, util::Poisoned> RecorderSink::levels() {
  auto inbox = inbox_.lock();
  if (!inbox) return std::unexpected(inbox.error());
  const auto& in = **inbox;
  // The first figure counts all non-video items together, and video is reported on its own.
  return InboxLevels{in.frames.size() + in.records.size() + in.tracks.size() + in.links.size(), in.video.size(),
                     in.dropped_total()};
}

std::expected<std::optional<std::string>, util::Poisoned> RecorderSink::robot_peer() {
  auto peer = peer_.lock();
  if (!peer) return std::unexpected(peer.error());
  return (*peer)->robot_peer;
}

std::expected<bool, util::Poisoned> RecorderSink::is_robot(std::string_view from) {
  auto peer = peer_.lock();
  if (!peer) return std::unexpected(peer.error());
  const auto& robot = (*peer)->robot_peer;
  // Returns false while no robot has been identified.
  return robot.has_value() && std::string_view(*robot) == from;
}

std::expected<void, util::Poisoned> RecorderSink::relabel(
    const std::vector<std::pair<std::string, std::string>>& producer_labels) {
  auto labels = labels_.lock();
  if (!labels) return std::unexpected(labels.error());
  // A later label for the same producer replaces the earlier one. This lock stays held while
  // tracks_ is taken below.
  for (const auto& [pid, label] : producer_labels) (**labels)[pid] = label;
  auto tracks = tracks_.lock();
  if (!tracks) return std::unexpected(tracks.error());
  for (auto& [id, entry] : **tracks) {
    if (entry.label) continue;
    // A track's own announced label wins over its producer's mapped label, and entries that
    // already have a label are never changed.
    if (entry.track.label) {
      entry.label = entry.track.label;
    } else if (entry.track.producer_id) {
      if (auto it = (*labels)->find(*entry.track.producer_id); it != (*labels)->end()) entry.label = it->second;
    }
  }
  return {};
}

std::expected<std::vector<std::string>, util::Poisoned> RecorderSink::track_labels() {
  auto tracks = tracks_.lock();
  if (!tracks) return std::unexpected(tracks.error());
  std::vector<std::string> out;
  for (const auto& [id, entry] : **tracks) {
    // Gives one string per labelled track, so two tracks sharing a label show it twice.
    if (entry.label) out.push_back(*entry.label);
  }
  return out;
}

std::expected<std::map<std::string, TrackEntry, std::less<>>, util::Poisoned> RecorderSink::tracks() {
  auto tracks = tracks_.lock();
  if (!tracks) return std::unexpected(tracks.error());
  // Returns a copy made under the lock, so later changes do not reach the caller.
  return **tracks;
}

}  // namespace teleop::recorder
