// The leader's transport sink: robot adoption, control messages, the queue
// the host thread drains, and the requests the sink publishes itself.
#include "leader/shared.hpp"
#include "leader/take.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "util/json_size.hpp"

#include "util/json_read.hpp"
#include "util/log.hpp"
#include "util/numeric.hpp"
#include "util/text.hpp"

namespace teleop::leader {

using control::LeaderControl;
using control::LeaderCore;
using control::LeaderCoreCfg;
using control::LeaderEvent;
using control::LeaderOutput;
using protocol::FrameKind;
using protocol::Lane;
using transport::RemoteFrame;
using transport::RemoteTrack;
using transport::Transport;

using detail::take;

namespace {

// Returns a pointer into `v` to the string member `key`. It is null when `v` is not an object or
// the member is absent or not a string, and it stays valid only while `v` lives.
const std::string* text_member(const nlohmann::json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

// Only the rates and the misalignment bound go to the core; the peer, id, tolerance, wait, hold
// and JPEG settings stay with the leader side.
LeaderCoreCfg LeaderCfg::core_cfg() const {
  LeaderCoreCfg c;
  c.publish_hz = publish_hz;
  c.heartbeat_hz = heartbeat_hz;
  c.stats_hz = stats_hz;
  c.ping_hz = ping_hz;
  c.max_misalignment = max_misalignment;
  return c;
}

// An empty configured robot_id is treated as no filter, so any announcing robot may be adopted.
// Last heard starts at construction time, so a robot_peer given in the configuration counts as
// heard at startup.
LeaderShared::LeaderShared(const LeaderCfg& cfg, LeaderCore core, std::shared_ptr<const util::SessionClock> clock,
                           std::weak_ptr<Transport> transport)
    : robot_filter_(cfg.robot_id && !cfg.robot_id->empty() ? cfg.robot_id : std::nullopt),
      clock_(std::move(clock)),
      tol_ms_(cfg.tol_ms),
      tol_periods_(cfg.tol_periods),
      sync_video_(cfg.sync_video),
      core_("leader core", std::move(core)),
      robot_peer_("leader peer", cfg.robot_peer),
      last_heard_("leader robot last heard", clock_->mono_s()),
      transport_("leader transport", std::move(transport)) {}

// ------------------------------------------------------------ queueing

std::size_t LeaderQueue::queued_bytes(const LeaderEvent& e) {
  // Counts the fixed size plus the variable part. A reply adds its result's encoded size, measured
  // against kBytesCapacity, or its error text. A release adds its reason. Every other event counts
  // as sizeof alone.
  std::size_t n = sizeof(LeaderEvent);
  if (const auto* r = std::get_if<LeaderEvent::RpcReply>(&e.value)) {
    n += r->result ? util::json::encoded_size_within(*r->result, kBytesCapacity) : r->result.error().size();
  } else if (const auto* released = std::get_if<LeaderEvent::Released>(&e.value)) {
    n += released->why.size();
  }
  return n;
}

// A record's JSON is sized with the same capped measure the replies use.
std::size_t LeaderQueue::queued_bytes(const nlohmann::json& r) {
  return sizeof(nlohmann::json) + util::json::encoded_size_within(r, kBytesCapacity);
}

// Grants, denials and releases are logged as they are queued, and the denial reason is made valid
// UTF-8 first. Events go in before frames. The caller already holds "leader queue".
void LeaderShared::enqueue_core_output(LeaderQueue& q, LeaderOutput out) {
  for (auto& e : out.events) {
    if (const auto* g = std::get_if<LeaderEvent::Granted>(&e.value)) {
      util::log::debug(util::log::kTeleop, "leader: lease {} granted", g->lease);
    } else if (const auto* d = std::get_if<LeaderEvent::Denied>(&e.value)) {
      util::log::debug(util::log::kTeleop, "leader: lease denied: {}", util::lossy_utf8(d->reason));
    } else if (const auto* r = std::get_if<LeaderEvent::Released>(&e.value)) {
      util::log::info(util::log::kTeleop, "leader: the robot no longer grants this operator's lease ({})", r->why);
    }
    q.push_event(std::move(e));
  }
  for (auto& f : out.frames) q.push_frame(std::move(f));
}

void LeaderShared::enqueue_locked(LeaderOutput out) {
  // An empty output returns before the queue lock is taken. A poisoned queue drops the output
  // without a word.
  if (out.empty()) return;
  auto q = take(queue_);
  if (!q) return;
  enqueue_core_output(**q, std::move(out));
}

void LeaderShared::push_event(OperatorEvent event) {
  auto q = take(queue_);
  // Operator events are bounded by count alone (kCapacity), not by bytes.
  if (!q) return;
  (*q)->push((*q)->operator_events, std::move(event));
}

std::uint64_t LeaderShared::queue_dropped() {
  // The runtime's drops are read from an atomic, so they are still reported when the queue lock is
  // poisoned.
  std::uint64_t n = events_dropped_.load();
  if (auto q = take(queue_)) n += (*q)->queue_dropped;
  return n;
}

// ------------------------------------------------------------ publishing

// Only the reference is taken under "leader transport": a loopback publish
// delivers to other members' sinks on this thread, and theirs take their own
// "leader transport", so calling out while holding it can deadlock two leaders.
std::shared_ptr<Transport> LeaderShared::current_transport() {
  // Null when the lock is poisoned or the transport has expired. The strong reference lives only
  // in the caller, after the guard is released.
  auto t = take(transport_);
  if (!t) return nullptr;
  return (*t)->lock();
}

void LeaderShared::publish_control(const nlohmann::json& message) {
  // The publish result is discarded. With no transport, nothing is sent.
  if (auto transport = current_transport()) (void)transport->publish_control(message, std::nullopt);
}

void LeaderShared::request_descriptor() {
  {
    auto core = take(core_);
    if (!core) return;
    // Once the core knows the robot's video epoch, no descriptor is asked for. The core lock is
    // released before publishing.
    if ((*core)->vepoch_wall()) return;
  }
  publish_control(nlohmann::json{{"op", "desc_req"}});
}

void LeaderShared::request_keyframe(std::string_view track_id, std::optional<std::string_view> label,
                                    std::string_view why) {
  // The operator event is pushed even when there is no transport to carry the request.
  if (auto transport = current_transport()) transport->request_keyframe(track_id);
  std::optional<std::string> printable_label;
  if (label) printable_label = util::lossy_utf8(*label);
  push_event(OperatorEvent{OperatorEvent::Keyframe{why, std::move(printable_label)}});
}

// ------------------------------------------------------------ data frames

void LeaderShared::on_frame(std::string_view from, std::string_view bytes, Lane /*lane*/) {
  std::optional<nlohmann::json> announce;
  // Only a frame whose first byte is the descriptor kind is parsed, and only the bytes after that
  // byte are parsed as JSON. Every other frame leaves `announce` empty.
  if (!bytes.empty() && static_cast<std::uint8_t>(bytes[0]) == static_cast<std::uint8_t>(FrameKind::Descriptor)) {
    announce = util::json::parse(bytes.substr(1));
  }
  // Null unless the frame is an announce carrying a string robot_id.
  const std::string* announced_id = announce ? text_member(*announce, "robot_id") : nullptr;
  const double now = clock_->mono_s();

  bool adopted = false;
  std::optional<std::string> old_peer;
  // A second peer announcing the adopted robot's id while the robot is
  // still heard: the line that says so, written once the locks are gone.
  std::optional<std::string> twin_warning;
  {
    // Decides adoption under "leader peer". The known robot's frames refresh last heard. Another
    // peer is considered only if it announces the adopted id. With no robot yet, only an announce
    // that passes the filter adopts.
    auto peer = take(robot_peer_);
    // A poisoned lock drops the frame, here and at every early return below.
    if (!peer) return;
    std::optional<std::string>& robot = **peer;
    if (robot) {
      if (*robot == from) {
        auto heard = take(last_heard_);
        if (!heard) return;
        **heard = now;
      } else {
        // Non-announce frames from peers other than the robot stop here and never reach the core.
        if (announced_id == nullptr) return;
        {
          auto id = take(adopted_id_);
          // A robot set from the configuration has no adopted id, so no other peer can take it
          // over.
          if (!id || !**id || ***id != *announced_id) return;
        }
        bool still_heard = false;
        {
          auto heard = take(last_heard_);
          if (!heard) return;
          // Example: robot heard at 10.0 s and a twin announce at 12.5 s gives a gap of 2.5 < 3,
          // so it is a twin. At 13.0 s it is readopted. After `_left` sets last heard to -inf, the
          // gap is infinite, so readoption is immediate.
          still_heard = !(now - **heard >= kReadoptAfterS);
          if (!still_heard) **heard = now;
        }
        if (still_heard) {
          // The warning text is built under the lock and logged after all locks are released.
          if (twins_warned_.first(from)) twin_warning = twin_text(*robot, from, *announced_id);
        } else {
          // The old peer is kept so its video can be purged once the locks are gone.
          old_peer = std::exchange(*robot, std::string(from));
          // Cleared so that twins of the newly adopted peer are warned afresh.
          twins_warned_.clear();
          adopted = true;
        }
      }
    } else {
      if (announced_id == nullptr) return;
      if (robot_filter_ && *robot_filter_ != *announced_id) return;
      {
        auto id = take(adopted_id_);
        if (!id) return;
        **id = *announced_id;
      }
      auto heard = take(last_heard_);
      if (!heard) return;
      // The id is set first, then peer and last heard, all under "leader peer" as the lock order
      // requires.
      robot = std::string(from);
      **heard = now;
      twins_warned_.clear();
      adopted = true;
    }
  }
  // A twin's frame is dropped after the warning and never reaches the core.
  if (twin_warning) {
    util::log::warn(util::log::kTeleop, "{}", *twin_warning);
    return;
  }

  // Purges and track marking run with no adoption lock held. Each takes its own lock alone.
  if (old_peer) forget_old_video(*old_peer);
  if (adopted) mark_foreign_tracks(from);
  if (announce && announce->is_object()) {
    if (const auto it = announce->find("vtracks"); it != announce->end() && it->is_array()) name_tracks(*it);
  }

  const double wall = clock_->wall_ms();
  // An announce says who holds the lease, which the core reads against this
  // operator's own id.
  std::string own_id;
  // The peer id is fetched before "leader core" is taken, because it calls the transport.
  if (announce) own_id = own_peer_id();
  LeaderOutput out;
  // A new observation's capture instant: its delay is what a picture's is
  // judged against.
  std::optional<std::uint64_t> observed_us;
  bool restarted = false;
  {
    auto core = take(core_);
    if (!core) return;
    if (announce) (*core)->set_own_id(own_id);
    // The id and epoch are snapshotted so that after on_frame a new observation, or a changed
    // epoch, can be detected. A first epoch, where none was known before, does not count as a
    // restart.
    const std::optional<std::uint64_t> before = (*core)->latest_observation_id();
    const std::optional<double> epoch = (*core)->vepoch_wall();
    out = (*core)->on_frame(from, bytes, now, wall);
    if ((*core)->latest_observation_id() != before) observed_us = (*core)->latest_capture_us();
    restarted = epoch && (*core)->vepoch_wall() != epoch;
  }
  if (observed_us || restarted) {
    // "leader late pictures" is taken only after the core is released.
    if (auto late = take(late_)) {
      // A robot that restarted its session under the same peer: its clock
      // starts afresh, as a new robot's.
      if (restarted) **late = Late{};
      // Capture µs is made signed with saturation. Arrival is session seconds in µs, so now = 12.5
      // s gives 12 500 000.
      if (observed_us) {
        (*late)->states.observe(util::saturating_signed(*observed_us),
                                util::saturating_cast<std::int64_t>(now * 1e6));
      }
    }
  }
  enqueue_locked(std::move(out));

  // Claims the lease after an adoption when the host wants control and the core holds none. A
  // poisoned core lock leaves lease_held true, so no claim is sent.
  if (adopted && wants_control_.load()) {
    bool lease_held = true;
    if (auto core = take(core_)) lease_held = (*core)->lease().has_value();
    if (!lease_held) publish_control(nlohmann::json{{"op", "claim"}});
  }
  // Runs after every data frame, including frames from the robot that announce nothing.
  drain_park();
}

// Returns false for a peer already noted. It also returns false for any new peer once `kept_` are
// noted. Example: with 16 kept, a 17th distinct twin is never warned until clear().
bool LeaderShared::WarnedPeers::first(std::string_view peer) {
  std::lock_guard<std::mutex> g(lock_);
  if (peers_.size() >= kept_) return false;  // enough said
  if (std::find(peers_.begin(), peers_.end(), peer) != peers_.end()) return false;
  peers_.emplace_back(peer);
  return true;
}

void LeaderShared::WarnedPeers::clear() {
  std::lock_guard<std::mutex> g(lock_);
  peers_.clear();
}

// Both robots then run, both grant, and the one announced second holds for
// want of commands while nothing on this side says why.
std::string LeaderShared::twin_text(std::string_view robot, std::string_view other, std::string_view robot_id) {
  const std::string r = util::lossy_utf8(robot);
  const std::string o = util::lossy_utf8(other);
  // Peer ids and the robot id come from the network, so each is made valid UTF-8 before
  // formatting.
  return fmt::format(
      "leader: peers {} and {} both announce robot id \"{}\"; this operator drives {}, adopted first, and "
      "ignores {} while {} is heard. Give each robot its own robot_id",
      r, o, util::lossy_utf8(robot_id), r, o, r);
}

void LeaderShared::forget_old_video(std::string_view old_peer) {
  // Only the old peer's tracks are erased. The per-camera stores below are emptied wholesale,
  // because labels are not tied to a peer.
  if (auto g = take(tracks_)) std::erase_if(**g, [&](const auto& kv) { return kv.second.track.peer_id == old_peer; });
  if (auto g = take(pixels_)) (*g)->clear();
  if (auto g = take(park_)) {
    **g = Park{};
    // Cleared under "leader park", as the flag's rule requires.
    parked_any_.store(false, std::memory_order_release);
  }
  if (auto g = take(periods_)) (*g)->clear();
  if (auto g = take(late_)) **g = Late{};  // a new robot's clock
  if (auto g = take(rxvideo_)) (*g)->clear();
  if (auto g = take(join_tolerance_ms_)) **g = 0.0;
  if (auto g = take(labels_)) (*g)->clear();
  if (auto g = take(fps_bound_)) (*g)->reset();
}

// The first pass records labels and folds announced rates into the fps bound, taking "leader
// labels" before "leader fps bound".
void LeaderShared::name_tracks(const nlohmann::json& vtracks) {
  {
    auto labels = take(labels_);
    if (!labels) return;
    auto bound = take(fps_bound_);
    if (!bound) return;
    for (const auto& entry : vtracks) {
      const std::string* pid = text_member(entry, "pid");
      const std::string* label = text_member(entry, "label");
      // An entry without both pid and label still contributes its fps below.
      if (pid != nullptr && label != nullptr) (**labels).insert_or_assign(*pid, *label);
      if (!entry.is_object()) continue;
      const auto fps = entry.find("fps");
      if (fps == entry.end() || !fps->is_number_unsigned()) continue;
      const std::uint64_t raw = fps->get<std::uint64_t>();
      // Example: fps 0 becomes 1 and 5000 becomes 1000. Entries of 30 and 15 leave a bound of 15.
      // The bound only falls across announces until it is reset.
      const auto f = static_cast<std::uint32_t>(raw == 0 ? 1 : std::min<std::uint64_t>(raw, 1000));
      **bound = **bound ? std::min(***bound, f) : f;
    }
  }

  struct Named {
    std::string label;
    std::optional<RemoteFrame> pending;
    double arrival_s;
  };
  // Gathered under the locks and acted on after them, because push_event and accept_frame take
  // locks of their own.
  std::vector<Named> named;
  {
    auto labels = take(labels_);
    if (!labels) return;
    auto tracks = take(tracks_);
    if (!tracks) return;
    for (auto& [id, st] : **tracks) {
      // Tracks already labelled, or without a producer id, are skipped.
      if (st.label || !st.track.producer_id) continue;
      const auto it = (*labels)->find(*st.track.producer_id);
      if (it == (*labels)->end()) continue;
      st.label = std::make_shared<const std::string>(it->second);
      // The pending frame is moved out so it is fed exactly once, with its original arrival time.
      named.push_back(Named{it->second, std::exchange(st.pending, std::nullopt), st.pending_arrival_s});
    }
  }
  for (auto& n : named) {
    push_event(OperatorEvent{OperatorEvent::TrackNamed{"producer_id", util::lossy_utf8(n.label)}});
    if (n.pending) accept_frame(n.label, *n.pending, n.arrival_s);
  }
}

// ------------------------------------------------------------ topics and links

std::string LeaderShared::own_peer_id() {
  // Empty when there is no transport. The core then compares against an empty id.
  auto transport = current_transport();
  return transport ? transport->peer_id() : std::string();
}

void LeaderShared::on_control(std::string_view from, const nlohmann::json& message) {
  const std::string own_id = own_peer_id();
  // A `_left` is acted on only when the robot sent it. From any other peer it falls through to
  // ordinary handling.
  if (const std::string* op = text_member(message, "op"); op != nullptr && *op == "_left") {
    bool robot_left = false;
    {
      auto peer = take(robot_peer_);
      if (!peer) return;
      robot_left = **peer && ***peer == from;
    }
    if (robot_left) {
      // Minus infinity makes the next announce of the same id by another peer readopt at once.
      if (auto heard = take(last_heard_)) **heard = -std::numeric_limits<double>::infinity();
      LeaderOutput out;
      {
        auto core = take(core_);
        if (!core) return;
        out = (*core)->on_robot_left();
      }
      enqueue_locked(std::move(out));
      return;
    }
  }
  // The size check comes before parsing, so an oversized message is never copied into a
  // LeaderControl.
  if (const auto big = control::oversize(message)) {
    // Refused before anything copies it; one line per peer, the rest counted.
    control_refused_.fetch_add(1, std::memory_order_relaxed);
    // One warning per peer, for up to 256 peers. Every refusal is still counted.
    if (oversized_warned_.first(from)) {
      util::log::warn(util::log::kTeleop, "a {} from {} was refused: larger than {} bytes (further ones from this peer are only counted)",
                big->what, from, big->limit);
    }
    return;
  }
  const LeaderControl control = control::leader::parse_control(message, own_id);
  if (control.other()) return;
  {
    auto peer = take(robot_peer_);
    if (!peer) return;
    // Once a robot is known, only its control reaches the core. Before that, any peer's does.
    if (**peer && ***peer != from) return;
  }
  LeaderOutput out;
  std::optional<std::string> mismatch;
  {
    auto core = take(core_);
    if (!core) return;
    (*core)->set_own_id(own_id);
    out = (*core)->on_control(from, control);
    // The schema warning is taken under the core lock and logged after it is released.
    mismatch = (*core)->take_schema_mismatch_warning();
  }
  if (mismatch) util::log::warn(util::log::kTeleop, "{}", *mismatch);
  enqueue_locked(std::move(out));
}

namespace {

const std::string* text_at(const nlohmann::json& message, const char* key) {
  auto it = message.find(key);
  // Pointer into `message`; null when the key is absent or not a string.
  return it != message.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::string printable(const nlohmann::json& message, const char* key) {
  const std::string* t = text_at(message, key);
  return t ? util::lossy_utf8(*t) : std::string();
}

}  // namespace

// Non-objects are rejected before any key lookup.
bool is_episode_answer(const nlohmann::json& message) {
  if (!message.is_object()) return false;
  const std::string* op = text_at(message, "op");
  const std::string* kind = text_at(message, "kind");
  return op && *op == "ev" && kind &&
         (*kind == "episode_start" || *kind == "episode_end" || *kind == "episode_refused");
}

std::optional<OperatorEvent> episode_answer(const nlohmann::json& message) {
  if (!is_episode_answer(message)) return std::nullopt;
  // Dereferencing is safe because is_episode_answer already found a string kind.
  const std::string kind = *text_at(message, "kind");
  if (kind == "episode_refused") {
    std::optional<std::string> why;
    // `why` is present only when the message has a string why. Missing state or task become empty
    // strings.
    if (text_at(message, "why")) why = printable(message, "why");
    return OperatorEvent{OperatorEvent::EpisodeRefused{printable(message, "state"), printable(message, "task"),
                                                       std::move(why)}};
  }
  std::optional<bool> success;
  // `success` is set only when the message holds a JSON boolean.
  if (auto it = message.find("success"); it != message.end() && it->is_boolean()) success = it->get<bool>();
  return OperatorEvent{OperatorEvent::Episode{kind == "episode_start" ? "start" : "end",
                                              printable(message, "episode_id"), printable(message, "task"), success}};
}

void LeaderShared::on_record(std::string_view from, const nlohmann::json& message) {
  // An episode answer counts only from the robot: another peer could
  // otherwise tell this operator that its request was refused.
  if (leader::is_episode_answer(message)) {
    // Episode answers from anyone but the robot are dropped whole, not queued.
    auto peer = take(robot_peer_);
    if (!peer) return;
    if (!**peer || ***peer != from) return;  // before the robot is known, nobody speaks for it
    util::log::debug(util::log::kTeleop, "leader: the robot answered an episode request: {}",
                     util::lossy_utf8(*leader::text_at(message, "kind")));
  }
  // A lease record also goes to the queue after the core has seen it.
  if (control::leader::is_lease_record(message)) lease_record(from, message);
  auto q = take(queue_);
  if (!q) return;
  (*q)->push_record(message);
}

// Read on the transport's thread, as the grants are: a lease the robot
// ended is dropped before the host's next tick could command under it.
void LeaderShared::lease_record(std::string_view from, const nlohmann::json& message) {
  {
    // Lease records from peers other than the robot never reach the core, though on_record still
    // queues them.
    auto peer = take(robot_peer_);
    if (!peer || !**peer || ***peer != from) return;
  }
  const std::string own_id = own_peer_id();
  LeaderOutput out;
  {
    auto core = take(core_);
    if (!core) return;
    (*core)->set_own_id(own_id);
    out = (*core)->on_record(message);
  }
  enqueue_locked(std::move(out));
}

// Stats messages are ignored.
void LeaderShared::on_stats(std::string_view /*from*/, const nlohmann::json& /*message*/) {}

void LeaderShared::on_link(std::uint32_t code, std::string_view text) {
  auto q = take(queue_);
  if (!q) return;
  (*q)->push((*q)->links, LinkEvent{code, std::string(text)}, LeaderQueue::kLinkCapacity);
}

// Every track is accepted or none, depending only on sync_video.
bool LeaderShared::wants_track(const RemoteTrack& /*track*/) { return sync_video_; }

void LeaderShared::on_track_removed(std::string_view track_id) {
  auto g = take(tracks_);
  if (!g) return;
  // An unknown id is ignored.
  if (const auto it = (*g)->find(track_id); it != (*g)->end()) (*g)->erase(it);
}

// ------------------------------------------------------------ readings

std::optional<std::string> LeaderShared::robot_peer() {
  auto g = take(robot_peer_);
  // A copy; nullopt when no robot is adopted or the lock is poisoned.
  return g ? **g : std::nullopt;
}

std::optional<std::string> LeaderShared::adopted_robot_id() {
  auto g = take(adopted_id_);
  return g ? **g : std::nullopt;
}

std::optional<double> LeaderShared::robot_last_heard() {
  auto g = take(last_heard_);
  // Nullopt only when the lock is poisoned. After a robot's `_left` it reads minus infinity.
  if (!g) return std::nullopt;
  return **g;
}

}  // namespace teleop::leader
