/*
 * Simulates a room in memory: a shared net keeps its members by name, and each member sends and
 * publishes by calling the other members' sinks directly on the caller's thread. Membership,
 * links, damage settings and tracks share one lock. The list of live recipients is a snapshot
 * rebuilt on every change, so senders walk it and call sinks with no lock held. A member is
 * joined, then attached with a sink before it receives anything; leaving, or destroying the
 * member, releases its slot. Data payloads pass per sender-receiver link through route_payload,
 * which can drop, hold back or duplicate them.
 */
#include "transport/loopback.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "util/log.hpp"

namespace teleop::transport {

using protocol::Lane;

namespace {

// The first byte sorts a payload into a kind for holding and loss counts; an empty payload falls
// into kind 0.
std::uint8_t kind_byte(std::string_view bytes) {
  return bytes.empty() ? 0 : static_cast<std::uint8_t>(bytes.front());
}

// The error is flagged internal, so callers can tell a broken lock from a refusal by the room.
TransportError poisoned(const util::Poisoned& p) { return TransportError::poisoned(p.message); }

// An interval of 0 turns a damage rule off instead of dividing by zero; with every = 3, payloads
// 3, 6 and 9 match.
bool multiple_of(std::uint64_t n, std::uint32_t every) { return every != 0 && n % every == 0; }

// Microseconds on a 90 kHz clock, low 32 bits. Split so the product cannot
// overflow; equal to capture_us * 9 / 100 wherever that does not.
std::uint32_t rtp_from_us(std::uint64_t us) {
  // Example: 1234567 us gives 12345 * 9 + 67 * 9 / 100 = 111105 + 6 = 111111.
  return static_cast<std::uint32_t>((us / 100) * 9 + (us % 100) * 9 / 100);
}

// Appends, then trims from the front, so a log keeps only its newest kLogCapacity entries.
template <class T>
void push_bounded(std::deque<T>& list, T value) {
  list.push_back(std::move(value));
  while (list.size() > LoopbackNet::kLogCapacity) list.pop_front();
}

}  // namespace

// ------------------------------------------------------------------ net

std::shared_ptr<LoopbackNet> LoopbackNet::create() { return std::make_shared<LoopbackNet>(Private{}); }

// A new list replaces the old one rather than editing it, so a list a sender already holds stays
// unchanged while it iterates.
void LoopbackNet::rebuild_live(State& s) {
  auto live = std::make_shared<std::vector<Recipient>>();
  for (const auto& [name, slot] : s.members) {
    if (slot.sink && !slot.left) live->push_back({name, slot.sink});
  }
  s.live = std::move(live);
}

// Every join gets a fresh epoch, even under a taken name: the earlier holder's slot is reset, so
// its later attach fails and its release does nothing.
std::expected<std::shared_ptr<LoopbackMember>, TransportError> LoopbackNet::join(std::string name) {
  std::uint64_t epoch = 0;
  {
    auto g = state_.lock();
    if (!g) return std::unexpected(poisoned(g.error()));
    epoch = ++(*g)->next_epoch;
    auto it = (*g)->members.find(name);
    if (it == (*g)->members.end()) {
      (*g)->members.emplace(name, Slot{nullptr, false, epoch});
    } else {
      // A replaced member that was receiving must leave the recipient list at once, or it would
      // keep getting payloads meant for the new holder.
      const bool was_live = it->second.sink && !it->second.left;
      it->second = Slot{nullptr, false, epoch};
      if (was_live) rebuild_live(**g);
    }
  }
  return std::shared_ptr<LoopbackMember>(new LoopbackMember(shared_from_this(), std::move(name), epoch));
}

TransportResult LoopbackNet::set_damage(std::uint32_t drop_every, std::uint32_t dup_every,
                                        std::uint32_t reorder_every) {
  auto g = state_.lock();
  if (!g) return std::unexpected(poisoned(g.error()));
  (*g)->damage = Damage{drop_every, dup_every, reorder_every};
  return {};
}

std::expected<std::vector<std::pair<std::string, std::shared_ptr<TransportSink>>>, TransportError>
LoopbackNet::snapshot(std::string_view name) {
  auto live_list = live();
  if (!live_list) return std::unexpected(live_list.error());
  std::vector<std::pair<std::string, std::shared_ptr<TransportSink>>> out;
  for (const auto& r : **live_list) {
    if (r.name != name) out.emplace_back(r.name, r.sink);
  }
  return out;
}

// The caller walks the returned list unlocked, so a member joining or leaving meanwhile is seen
// only on the next call.
std::expected<LoopbackNet::Live, TransportError> LoopbackNet::live() {
  auto g = state_.lock();
  if (!g) return std::unexpected(poisoned(g.error()));
  return (*g)->live;
}

TransportResult LoopbackNet::route_payload(std::string_view from, std::string_view to, Lane lane,
                                           std::string_view bytes, Deliveries& out) {
  auto g = state_.lock();
  if (!g) return std::unexpected(poisoned(g.error()));
  State& s = **g;
  auto outer = s.links.find(from);
  // Link state is created on first use, so counting starts at 1 for each direction of each pair.
  if (outer == s.links.end()) outer = s.links.emplace(std::string(from), std::map<std::string, LinkState, std::less<>>{}).first;
  auto link_it = outer->second.find(to);
  if (link_it == outer->second.end()) link_it = outer->second.emplace(std::string(to), LinkState{}).first;
  LinkState& link = link_it->second;

  const Damage d = s.damage;
  // Example with drop_every 3 and reorder_every 2: payload 2 is held, 3 is dropped and frees 2, 4
  // is held and arrives after 5 if they share a kind, and 6 is dropped, not held.
  const std::uint64_t n = ++link.count;
  const std::uint8_t kind = kind_byte(bytes);

  // A drop lets every held payload out, all kinds, so none stays held behind a lost one.
  if (multiple_of(n, d.drop_every)) {
    ++link.dropped[kind];
    out.copies = 0;
    // std::map iterates kinds in ascending byte order.
    for (auto& [k, list] : link.held) {
      for (auto& p : list) out.released.push_back(std::move(p));
    }
    link.held.clear();
    link.held_total = 0;
    return {};
  }
  // The bytes are copied because they are only borrowed; a full link first gives up its oldest
  // held payload as a drop.
  if (multiple_of(n, d.reorder_every)) {
    if (link.held_total >= kHeldPerLink) drop_oldest_held(link);
    link.held[kind].push_back(HeldPayload{lane, std::string(bytes), n});
    ++link.held_total;
    out.copies = 0;
    return {};
  }
  // A delivered payload frees only the held payloads of its own kind, which then arrive after it,
  // out of order.
  out.copies = multiple_of(n, d.dup_every) ? 2 : 1;
  if (!link.held.empty()) {
    if (auto h = link.held.find(kind); h != link.held.end()) {
      out.released.assign(std::make_move_iterator(h->second.begin()), std::make_move_iterator(h->second.end()));
      link.held_total -= h->second.size();
      link.held.erase(h);
    }
  }
  return {};
}

// Each kind's list rises in number because payloads are pushed as the count grows, so comparing
// list fronts finds the link's oldest held payload.
void LoopbackNet::drop_oldest_held(LinkState& link) {
  auto oldest = link.held.end();
  for (auto it = link.held.begin(); it != link.held.end(); ++it) {
    if (!it->second.empty() && (oldest == link.held.end() || it->second.front().number < oldest->second.front().number)) {
      oldest = it;
    }
  }
  if (oldest == link.held.end()) return;
  ++link.dropped[oldest->first];
  oldest->second.pop_front();
  --link.held_total;
  if (oldest->second.empty()) link.held.erase(oldest);
}

// Gives the slot its sink only if no later join took the name, and returns the other members'
// tracks so the new member can catch up.
std::expected<std::vector<RemoteTrack>, TransportError> LoopbackNet::attach_slot(
    std::string_view name, std::uint64_t epoch, std::shared_ptr<TransportSink> sink) {
  auto g = state_.lock();
  if (!g) return std::unexpected(poisoned(g.error()));
  auto it = (*g)->members.find(name);
  if (it == (*g)->members.end() || it->second.epoch != epoch) {
    return std::unexpected(TransportError::other("loopback slot " + std::string(name) + " was taken by a later join"));
  }
  it->second.sink = std::move(sink);
  rebuild_live(**g);
  std::vector<RemoteTrack> tracks;
  for (const auto& t : (*g)->tracks) {
    if (t.peer_id != name) tracks.push_back(t);
  }
  return tracks;
}

// An unknown name or stale epoch changes nothing, so a replaced member cannot release its
// successor; the member's tracks are removed with it.
void LoopbackNet::release_slot(std::string_view name, std::uint64_t epoch) {
  std::shared_ptr<TransportSink> released;  // freed after the lock, in case its destructor is heavy
  auto g = state_.lock();
  if (!g) {
    util::log::error(util::log::kTeleop, "{}", g.error().message);
    return;
  }
  auto it = (*g)->members.find(name);
  if (it == (*g)->members.end() || it->second.epoch != epoch) return;
  const bool was_live = it->second.sink && !it->second.left;
  it->second.left = true;
  released = std::move(it->second.sink);
  std::erase_if((*g)->tracks, [&](const RemoteTrack& t) { return t.peer_id == name; });
  if (was_live) rebuild_live(**g);
  // Unlocking first means the sink, if this held its last reference, is destroyed after the lock
  // is free.
  g->unlock();
}

TransportResult LoopbackNet::add_track(const RemoteTrack& track) {
  auto g = state_.lock();
  if (!g) return std::unexpected(poisoned(g.error()));
  (*g)->tracks.push_back(track);
  return {};
}

TransportResult LoopbackNet::log_stats(std::string_view from, std::string_view to, const nlohmann::json& message) {
  auto g = stats_log_.lock();
  if (!g) return std::unexpected(poisoned(g.error()));
  push_bounded(**g, StatsLogEntry{std::string(from), std::string(to), message});
  return {};
}

void LoopbackNet::add_keyframe_request(std::string_view track_id) {
  auto g = keyframe_requests_.lock();
  if (!g) {
    util::log::error(util::log::kTeleop, "{}", g.error().message);
    return;
  }
  push_bounded(**g, std::string(track_id));
}

LoopbackNet::Damage LoopbackNet::damage() {
  auto g = state_.lock();
  return g ? (*g)->damage : Damage{};
}

std::vector<std::string> LoopbackNet::keyframe_requests() {
  auto g = keyframe_requests_.lock();
  if (!g) return {};
  return {(*g)->begin(), (*g)->end()};
}

std::vector<LoopbackNet::StatsLogEntry> LoopbackNet::stats_log() {
  auto g = stats_log_.lock();
  if (!g) return {};
  return {(*g)->begin(), (*g)->end()};
}

// Loss counts per kind byte for one direction of one pair; a link that never carried a payload has
// none.
std::map<std::uint8_t, std::uint64_t> LoopbackNet::dropped(std::string_view from, std::string_view to) {
  auto g = state_.lock();
  if (!g) return {};
  auto outer = (*g)->links.find(from);
  if (outer == (*g)->links.end()) return {};
  auto link = outer->second.find(to);
  if (link == outer->second.end()) return {};
  return link->second.dropped;
}

std::size_t LoopbackNet::held_count(std::string_view from, std::string_view to) {
  auto g = state_.lock();
  if (!g) return 0;
  auto outer = (*g)->links.find(from);
  if (outer == (*g)->links.end()) return 0;
  auto link = outer->second.find(to);
  if (link == outer->second.end()) return 0;
  return link->second.held_total;
}

std::vector<RemoteTrack> LoopbackNet::tracks() {
  auto g = state_.lock();
  if (!g) return {};
  return (*g)->tracks;
}

// ------------------------------------------------------------------ member

LoopbackMember::~LoopbackMember() {
  // Without this the net would keep the sink, and through it the runtime's
  // state, alive and delivering for as long as the net is registered.
  if (!left_.load()) net_->release_slot(name_, epoch_);
}

// On success the sink first gets each already published track it wants, then the joined link
// event.
void LoopbackMember::attach(std::shared_ptr<TransportSink> sink) {
  if (!sink) return;
  if (left_.load()) {
    util::log::debug(util::log::kTeleop, "loopback member {} attached after leaving; ignored", name_);
    return;
  }
  auto tracks = net_->attach_slot(name_, epoch_, sink);
  if (!tracks) {
    util::log::error(util::log::kTeleop, "loopback attach of {} failed: {}", name_, tracks.error().message());
    return;
  }
  for (auto& t : *tracks) {
    if (sink->wants_track(t)) sink->on_track(std::move(t));
  }
  sink->on_link(1, "joined");
}

// Counts the send before routing, so a send that later fails is still in the totals. An error on
// one link stops the loop with earlier recipients already served.
TransportResult LoopbackMember::send(Lane lane, std::string_view bytes) {
  if (left_.load(std::memory_order_acquire)) {
    return std::unexpected(TransportError::not_connected(TransportError::kLeftTheRoom));
  }
  {
    auto g = stats_.lock();
    if (!g) return std::unexpected(poisoned(g.error()));
    // The lane is checked after the lock, so a refused lane counts nothing.
    if (!is_data_lane(lane)) return std::unexpected(TransportError::not_connected(TransportError::kNotADataLane));
    if (lane == Lane::Unreliable) {
      ++(*g)->sent_unreliable;
    } else {
      ++(*g)->sent_reliable;
    }
    (*g)->bytes_sent += bytes.size();
  }
  auto live = net_->live();
  if (!live) return std::unexpected(live.error());
  for (const auto& r : **live) {
    if (r.name == name_) continue;
    LoopbackNet::Deliveries d;
    if (auto ok = net_->route_payload(name_, r.name, lane, bytes, d); !ok) return ok;
    // The payload itself needs no copy: the sink borrows it for the call.
    for (int i = 0; i < d.copies; ++i) r.sink->on_frame(name_, bytes, lane);
    // Held payloads released by this send follow the current one, in the order route_payload
    // listed them.
    for (const auto& p : d.released) r.sink->on_frame(name_, p.bytes, p.lane);
  }
  return {};
}

TransportResult LoopbackMember::publish_control(const nlohmann::json& message,
                                                 const std::optional<std::vector<std::string>>& targets) {
  auto live = net_->live();
  if (!live) return std::unexpected(live.error());
  for (const auto& r : **live) {
    if (r.name == name_) continue;
    // With no targets every other live member gets the message; an empty target list reaches
    // nobody.
    if (targets && std::find(targets->begin(), targets->end(), r.name) == targets->end()) continue;
    r.sink->on_control(name_, message);
  }
  return {};
}

TransportResult LoopbackMember::publish_record(const nlohmann::json& message) {
  auto live = net_->live();
  if (!live) return std::unexpected(live.error());
  for (const auto& r : **live) {
    if (r.name != name_) r.sink->on_record(name_, message);
  }
  return {};
}

TransportResult LoopbackMember::publish_stats(const nlohmann::json& message) {
  auto live = net_->live();
  if (!live) return std::unexpected(live.error());
  for (const auto& r : **live) {
    if (r.name == name_) continue;
    // Each message is logged once per recipient, just before that recipient gets it.
    if (auto ok = net_->log_stats(name_, r.name, message); !ok) return ok;
    r.sink->on_stats(name_, message);
  }
  return {};
}

std::expected<std::shared_ptr<CameraSink>, TransportError> LoopbackMember::publish_camera(std::string_view label,
                                                                                          std::uint32_t width,
                                                                                          std::uint32_t height,
                                                                                          std::uint32_t fps) {
  // The count gives each publish a new track id: member arm publishing cam twice gets arm/cam#0
  // then arm/cam#1, while the producer id stays pid-arm-cam.
  const std::uint64_t n = cameras_published_.fetch_add(1);
  RemoteTrack track{fmt::format("{}/{}#{}", name_, label, n), name_, std::string(label),
                    fmt::format("pid-{}-{}", name_, label), true};
  // Registering the track before notifying means members attaching later still learn of it through
  // attach_slot.
  if (auto ok = net_->add_track(track); !ok) return std::unexpected(ok.error());
  auto live = net_->live();
  if (!live) return std::unexpected(live.error());
  for (const auto& r : **live) {
    if (r.name == name_) continue;
    if (r.sink->wants_track(track)) r.sink->on_track(track);
  }
  return std::make_shared<LoopbackCameraSink>(LoopbackCameraSink::Private{}, name_, std::move(track),
                                              std::string(label), net_, width, height, fps);
}

// Keeps the last rate per label; every call counts as a change, even one repeating the stored
// rate.
TransportResult LoopbackMember::set_bitrate(std::string_view label, std::uint32_t kbps) {
  {
    auto g = bitrates_.lock();
    if (!g) return std::unexpected(poisoned(g.error()));
    auto it = (*g)->find(label);
    if (it == (*g)->end()) {
      (*g)->emplace(std::string(label), kbps);
    } else {
      it->second = kbps;
    }
  }
  bitrate_changes_.fetch_add(1);
  return {};
}

std::optional<std::uint32_t> LoopbackMember::bitrate(std::string_view label) const {
  auto g = bitrates_.lock();
  if (!g) return std::nullopt;
  auto it = (*g)->find(label);
  if (it == (*g)->end()) return std::nullopt;
  return it->second;
}

// Built from name and label alone, so it matches publish_camera's id whether or not that label was
// published.
std::optional<std::string> LoopbackMember::producer_id(std::string_view label) const {
  return fmt::format("pid-{}-{}", name_, label);
}

void LoopbackMember::request_keyframe(std::string_view track_id) { net_->add_keyframe_request(track_id); }

LinkStats LoopbackMember::stats() const {
  auto g = stats_.lock();
  if (!g) {
    util::log::error(util::log::kTeleop, "{}", g.error().message);
    return {};
  }
  return **g;
}

// The exchange lets only the first call act. The _left control goes out while the slot is still
// live, so others hear of the departure; its result is ignored.
void LoopbackMember::leave() {
  if (left_.exchange(true)) return;
  nlohmann::json left = nlohmann::json::object();
  left["op"] = "_left";
  (void)publish_control(left, std::nullopt);
  net_->release_slot(name_, epoch_);
}

// ------------------------------------------------------------------ camera sink

TransportResult LoopbackCameraSink::push(const PublishFrame& frame) {
  pushed_.fetch_add(1);
  const std::uint32_t rtp = rtp_from_us(frame.capture_us);
  auto live = net_->live();
  if (!live) return std::unexpected(live.error());
  for (const auto& r : **live) {
    if (r.name == owner_) continue;
    // Frames reach only other live members whose sink wants this track.
    if (!r.sink->wants_track(track_)) continue;
    r.sink->on_video(RemoteFrame{frame.capture_ntp, track_.track_id, frame.pixels, 0, rtp, frame.keyframe});
  }
  return {};
}

}  // namespace teleop::transport
