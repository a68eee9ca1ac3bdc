// Per-track RTP statistics for the session runtimes' network report. The
// caller never waits: it gets what the previous refresh gathered and, when
// none runs, starts the next one on "teleop-rt", so what it sees is one call
// behind.
#include <memory>
#include <utility>
#include <vector>

#include "hosted/tarnwick_transport_internal.hpp"
#include "hosted/track_stats_internal.hpp"
#include "sdk/meeting/participant.hpp"
#include "util/log.hpp"

namespace teleop::hosted {

namespace {

// Clears track_stats_refreshing however the refresh ends: a refresh that
// threw or was destroyed unfinished must not stop every later one.
struct RefreshDone {
  std::shared_ptr<SharedState> shared;
  ~RefreshDone() {
    if (!shared) return;
    if (auto g = shared->lock()) (*g)->track_stats_refreshing = false;
  }
};

}  // namespace

std::vector<transport::TrackStats> TarnwickTransport::track_stats() const {
  bool start = false;
  std::vector<transport::TrackStats> copy;
  {
    auto g = lock_shared(*shared);
    if (!g) {
      if (shared->note_broken_call() == 0) util::log::error(kLogTarget, "track_stats: {}", g.error().message());
      return {};
    }
    if (!(*g)->track_stats_refreshing && !left.load()) {
      (*g)->track_stats_refreshing = true;
      start = true;
    }
    copy = (*g)->last_track_stats;
  }
  if (start) runtime->spawn(tarnwick_transport::track_rtp_stats(meeting, shared));
  return copy;
}

namespace tarnwick_transport {

rt::Task<void> track_rtp_stats(std::shared_ptr<sdk::Meeting> meeting, std::shared_ptr<SharedState> shared) {
  RefreshDone done{shared};

  auto gathering = meeting->local_participant->stream_stats(media::MediaKind::Video, sdk::ShareSelection::CameraOnly);
  const nlohmann::json local = co_await std::move(gathering);

  std::vector<std::shared_ptr<sdk::Participant>> participants;
  {
    auto map = co_await meeting->participants.read();
    participants.reserve(map->size());
    for (const auto& [id, participant] : *map) participants.push_back(participant);
  }
  std::vector<nlohmann::json> remote;
  remote.reserve(participants.size());
  for (const auto& participant : participants) {
    auto asking = participant->stream_stats(media::MediaKind::Video, sdk::ShareSelection::CameraOnly);
    remote.push_back(co_await std::move(asking));
  }

  auto g = lock_shared(*shared);
  if (!g) {
    if (shared->note_broken_call() == 0) util::log::error(kLogTarget, "track statistics: {}", g.error().message());
    done.shared.reset();  // the flag cannot be cleared under a broken lock
    co_return;
  }
  (*g)->last_track_stats = merge_track_stats(local, remote, (*g)->packet_totals);
  (*g)->track_stats_refreshing = false;
  done.shared.reset();
}

}  // namespace tarnwick_transport

}  // namespace teleop::hosted
