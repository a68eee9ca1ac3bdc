/*
 * Binds a recorder peer to the host. The handle state holds an optional RecorderPeer that connect
 * fills once; pump, run and close then drive it and the getters read it, each under the handle
 * guard. Finished episodes leave by a separate path: the peer's closed-episode sink pushes into a
 * shared bounded queue, and take_closed_episodes drains it without the guard. A root failure the
 * peer reports after a pump becomes an Io error, so a recorder that cannot write halts the host's
 * pumping loop.
 */
#include "binding/recorder_handle.hpp"

#include "binding/logging.hpp"
#include "binding/session.hpp"
#include "util/json_write.hpp"
#include "util/pacer.hpp"

namespace teleop::binding {

using recorder::ClosedEpisode;
using recorder::RecorderPeer;
using recorder::RecorderPeerCfg;
using recorder::RecorderState;

// The return after the switch only covers a value outside the four listed states.
RecorderStateFfi to_ffi(RecorderState state) {
  switch (state) {
    case RecorderState::Idle: return RecorderStateFfi::Idle;
    case RecorderState::Running: return RecorderStateFfi::Running;
    case RecorderState::Completed: return RecorderStateFfi::Completed;
    case RecorderState::Failed: return RecorderStateFfi::Failed;
  }
  return RecorderStateFfi::Idle;
}

void ClosedEpisodeQueue::push(ClosedEpisodeRecord episode) {
  auto list = list_.lock();
  // push returns nothing, so a broken lock can only surface as an exception.
  if (!list) throw InternalFailure(list.error().message);
  // At kBound the oldest is dropped before the push, so the queue never exceeds 4096: the 4097th
  // push evicts the first episode.
  if ((*list)->size() >= kBound) (*list)->pop_front();
  (*list)->push_back(std::move(episode));
}

std::vector<ClosedEpisodeRecord> ClosedEpisodeQueue::take() {
  std::deque<ClosedEpisodeRecord> taken;
  {
    auto list = list_.lock();
    if (!list) throw InternalFailure(list.error().message);
    // Swapping with an empty deque keeps the lock only for the swap; the records are moved into
    // the vector after it is released, and a push meanwhile goes to the next take.
    std::swap(**list, taken);
  }
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

RecorderHandle::RecorderHandle(SessionConfig config, RecorderSettings settings)
    : config_(std::move(config)), settings_(std::move(settings)) {
  logging::init();
}

std::expected<void, TeleopError> RecorderHandle::connect() {
  HandleGuard guard(state_);
  std::optional<RecorderPeer>& slot = guard.slot();
  // A connected or already closed handle succeeds here without joining again.
  if (slot) return {};
  // Before the join: a recorder that can write nothing should not enter the
  // room and report itself as recording.
  if (auto problem = RecorderPeer::root_problem(settings_.root)) {
    return std::unexpected(TeleopError::io(std::move(*problem)));
  }
  auto transport = session::join(config_, "recorder");
  // A failed join leaves the slot empty, so a later connect tries again from the root check.
  if (!transport) return std::unexpected(transport.error());
  RecorderPeerCfg cfg;
  cfg.root = settings_.root;
  cfg.recording_id = settings_.recording_id;
  cfg.tol_ms = settings_.tol_ms;
  cfg.max_wait_ms = settings_.max_wait_ms;
  cfg.obs_hold_s = settings_.obs_hold_s;
  cfg.status_period_s = settings_.status_period_s;
  RecorderPeer peer = RecorderPeer::create(std::move(cfg), std::move(*transport));
  // The sink holds its own shared pointer to the queue, so pushes still have somewhere to go for
  // as long as the peer keeps the sink.
  peer.set_closed_episode_sink([queue = closed_](ClosedEpisode e) {
    queue->push(ClosedEpisodeRecord{e.dir.string(), std::move(e.meta_json)});
  });
  peer.start();
  slot.emplace(std::move(peer));
  return {};
}

std::expected<void, TeleopError> RecorderHandle::pump() {
  HandleGuard guard(state_);
  // Pumping before connect is a State error, not an empty success.
  if (!guard.slot()) return std::unexpected(TeleopError::state(std::string(kPumpBeforeConnect)));
  guard.slot()->pump();
  // Recording nothing is not a success the host may be left to assume.
  if (auto failure = guard.slot()->take_root_failure()) return std::unexpected(TeleopError::io(std::move(*failure)));
  return {};
}

std::expected<void, TeleopError> RecorderHandle::run(std::uint32_t hz, std::uint64_t n) {
  HandleGuard guard(state_);
  if (!guard.slot()) return std::unexpected(TeleopError::state(std::string(kRunBeforeConnect)));
  util::Pacer pacer(hz);
  // n of 0 returns at once without pumping; the first root failure ends the loop with the
  // remaining pumps undone. At hz 50 and n 100 the guard is held for about two seconds.
  for (std::uint64_t i = 0; i < n; ++i) {
    guard.slot()->pump();
    if (auto failure = guard.slot()->take_root_failure()) return std::unexpected(TeleopError::io(std::move(*failure)));
    pacer.rest();
  }
  return {};
}

void RecorderHandle::close(std::string_view reason) {
  HandleGuard guard(state_);
  // On a handle never connected this does nothing; a closed peer stays in the slot.
  if (guard.slot()) guard.slot()->close(reason);
}

RecorderStateFfi RecorderHandle::state() {
  HandleGuard guard(state_);
  // Before connect the state reads Idle and stats below read "{}".
  return guard.slot() ? to_ffi(guard.slot()->state()) : RecorderStateFfi::Idle;
}

std::string RecorderHandle::stats() {
  HandleGuard guard(state_);
  return guard.slot() ? util::json::dump(guard.slot()->stats_json()) : std::string("{}");
}

double RecorderHandle::idle_seconds() {
  HandleGuard guard(state_);
  return guard.slot() ? guard.slot()->idle_seconds() : 0.0;
}

std::optional<std::string> RecorderHandle::session_id() {
  HandleGuard guard(state_);
  return guard.slot() ? guard.slot()->session_id() : std::nullopt;
}

std::optional<std::string> RecorderHandle::session_dir() {
  HandleGuard guard(state_);
  // Only while a session is open.
  if (!guard.slot() || !guard.slot()->recorder()) return std::nullopt;
  return guard.slot()->session_dir();
}

std::optional<std::string> RecorderHandle::safety_json() {
  HandleGuard guard(state_);
  if (!guard.slot()) return std::nullopt;
  auto j = guard.slot()->safety_json();
  // Empty when the peer has no safety document; otherwise its JSON serialised to a string.
  return j ? std::optional<std::string>(util::json::dump(*j)) : std::nullopt;
}

std::optional<std::string> RecorderHandle::descriptor_json() {
  HandleGuard guard(state_);
  if (!guard.slot()) return std::nullopt;
  auto j = guard.slot()->descriptor_json();
  return j ? std::optional<std::string>(util::json::dump(*j)) : std::nullopt;
}

std::vector<ClosedEpisodeRecord> RecorderHandle::take_closed_episodes() { return closed_->take(); }

}  // namespace teleop::binding
