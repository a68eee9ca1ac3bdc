// The room's script: the main thread's part, which lets the roles in, lets
// them stream, ends and stops them.
#include <chrono>
#include <string_view>
#include <thread>

#include "demo/room_parts.hpp"

namespace teleop::demo {

namespace {

using Clock = std::chrono::steady_clock;

// Asks every role for its figures and waits, a second at most, for the
// answers; a role that does not answer in time (or has stopped) gives what
// it stored last.
Progress ask(Cues& cues, Clock::time_point streaming_since) {
  const std::uint64_t asked = cues.live.asked.fetch_add(1, std::memory_order_acq_rel) + 1;
  const auto until = Clock::now() + std::chrono::seconds(1);
  const auto all = [&] {
    for (const auto& a : cues.live.answered) {
      if (a.load(std::memory_order_acquire) != asked) return false;
    }
    return true;
  };
  while (!all() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Progress p;
  p.elapsed_s = std::chrono::duration<double>(Clock::now() - streaming_since).count();
  p.commands_sent = cues.live.commands_sent.load(std::memory_order_relaxed);
  p.commands_applied = cues.live.commands_applied.load(std::memory_order_relaxed);
  p.rows_written = cues.live.rows_written.load(std::memory_order_relaxed);
  for (const auto& d : cues.live.dropped) p.dropped += d.load(std::memory_order_relaxed);
  return p;
}

}  // namespace

bool play_script(const RoomOptions& o, Cues& cues, RoleThreads& threads, binding::RecorderHandle& recorder,
                 RoomSummary& sum, std::vector<binding::ClosedEpisodeRecord>& closed) {
  const auto wait_for = [](auto&& done, double seconds) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return done();
  };
  const auto take_closed = [&] {
    for (auto& e : recorder.take_closed_episodes()) closed.push_back(std::move(e));
  };
  // A hosted join is bounded by its own time limit and ends either way; the
  // waits on the room are longer there (a real link, a sanitizer build).
  const bool hosted = o.room == RoomKind::hosted;
  const double join_s = hosted ? 120.0 : 10.0;
  const double see_s = hosted ? 30.0 : 15.0;
  bool up = true;
  for (std::size_t k = 0; k < o.connect_order.size() && up; ++k) {
    const std::size_t role = std::string_view("flr").find(o.connect_order[k]);
    cues.phase.store(kConnect + static_cast<int>(k) + 1);
    up = wait_for([&] { return cues.connected[role].load() || cues.failed[role].load(); }, join_s) &&
         !cues.failed[role].load();
  }
  // Rows the robot sends before the recorder adopted it cannot be read, so
  // the episode waits for that. The robot announces itself every
  // control-rate count of ticks: once a second when it keeps its rate, far
  // less often on a machine too loaded to, and a damaged net can drop one.
  if (up && !wait_for([&] { return cues.adopted.load(); }, see_s)) {
    up = false;
    sum.problems.push_back("the recorder never adopted the robot");
  }
  // The leader's deadman arms only against a known pose of the robot, so
  // the streaming waits for the robot's first state to reach it as well.
  if (up && !wait_for([&] { return cues.leader_sees_robot.load(); }, see_s)) {
    up = false;
    sum.problems.push_back("the leader never had the robot's state");
  }
  // A hosted room's camera tracks come up after the robot's state: the
  // streaming waits for a row with every camera to reach the leader, so
  // that the episode has its pictures; past the wait it goes on, and the
  // checks say so.
  if (up && hosted) (void)wait_for([&] { return cues.leader_sees_cameras.load(); }, see_s);
  if (up) {
    // The peers' names, for the link accounting of the checks.
    name_peers(o, sum);
    if (hosted && o.hosted.link_stats) {
      // What the robot has sent so far and what the room has seen of it:
      // the episode's losses before the room are counted from here. The
      // follower's figure is read first (see lost_before_room); one it did
      // not give in time reads as none sent, which only widens the bound.
      (void)ask(cues, Clock::now());
      sum.follower_sent_at_stream = cues.live.follower_sent.load(std::memory_order_relaxed);
      sum.link_stats_at_stream = o.hosted.link_stats();
    }
    cues.phase.store(kStream);
    const auto since = Clock::now();
    const auto until = since + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    if (progress_wanted(o)) {
      const auto every = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.progress_every_s));
      for (auto next = since + every; next < until; next += every) {
        std::this_thread::sleep_until(next);
        o.progress(ask(cues, since));
      }
    }
    std::this_thread::sleep_until(until);
    cues.phase.store(kEnd);
    (void)wait_for([&] { return cues.leader_done.load(); }, hosted ? 10.0 : 5.0);
    // A loaded machine takes longer than any fixed pause for the end to
    // reach the follower. Without recording no episode was opened.
    if (o.record) (void)wait_for([&] { return cues.follower_ended.load(); }, hosted ? 20.0 : 10.0);
  }
  cues.phase.store(kStop);
  cues.stop_leader = true;
  threads.leader.join();
  // The recorder closes its copy once the robot's rows pass the end, so the
  // robot keeps ticking until it has. The leader has gone by now: a command
  // the net still holds stays held and counted as such, rather than
  // arriving after the release, where no count takes it.
  if (up && o.record) {
    (void)wait_for(
        [&] {
          take_closed();
          return !closed.empty();
        },
        hosted ? 20.0 : 10.0);
  }
  cues.stop_follower = true;
  threads.follower.join();
  (void)wait_for(
      [&] {
        take_closed();
        return closed.size() >= sum.follower_episodes.size();
      },
      hosted ? 5.0 : 2.0);
  cues.stop_recorder = true;
  threads.recorder.join();
  take_closed();
  return up;
}

}  // namespace teleop::demo
