#pragma once
// The three roles through their handles, each on a thread of its own, in one
// room: a loopback meeting of the process, or a room of a stand-in the test
// started. A follower at 200 Hz on the simulated arm, a leader at 100 Hz on
// the simulated operator and a recorder.
//
// The follower's thread keeps a ledger of every tick: the events the tick
// handed over and how many targets reached the arm during it, so a test can
// hold the arm's writes against the lease the follower's own events show.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "binding/follower_handle.hpp"
#include "binding/leader_handle.hpp"
#include "binding/recorder_handle.hpp"
#include "binding/session.hpp"
#include "demo/room.hpp"
#include "sim/arm.hpp"
#include "sim/host_arm.hpp"
#include "sim/operator.hpp"
#include "util/thread.hpp"

namespace teleop::demo::rig {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The follower's starvation and stall limit. The hosted room's is longer:
// its roles share a machine with a stand-in and a room client each, so a
// loaded machine must not trip it unasked.
inline constexpr double kWatchdogS = 0.3;
inline constexpr double kHostedWatchdogS = 1.0;

inline std::uint64_t mono_us() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
}

// True once `done` holds; false when `seconds` passed first.
template <class F>
bool eventually(F&& done, double seconds) {
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (!done() && Clock::now() < until) std::this_thread::sleep_for(2ms);
  return done();
}

inline double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

using teleop::demo::report_sum;

// Commands, chunks and heartbeats a follower refused before its gate for
// coming from a peer that does not hold its lease.
inline std::uint64_t frames_from_non_holder(const std::string& report) {
  return report_sum(report, "teleopRuntime", "rejectedSender");
}

// Commands and chunks a follower's gate took in, as its stats report counts
// them: accepted in sequence, or refused as a duplicate, a reorder or under
// another lease. Frames from a peer that does not hold the lease are
// refused before the gate and counted apart (frames_from_non_holder).
inline std::uint64_t commands_arrived(const std::string& report) {
  return report_sum(report, "teleop-dataloss", "framesRecvIn") +
         report_sum(report, "teleop-transport", "framesRejectedDuplicate") +
         report_sum(report, "teleop-transport", "framesRejectedReorder") +
         report_sum(report, "teleop-transport", "framesRejectedLease");
}

// Where the rig meets. A hosted room is a room of a stand-in on this machine:
// its HTTP base and a room id no other test uses.
struct RoomPlace {
  bool hosted = false;
  std::string room;       // the meeting id (loopback) or the room id (hosted)
  std::string http_base;  // hosted only
};

inline RoomPlace loopback_place(const std::string& name) {
  return {false, "room-fail-" + name + "-" + std::to_string(::getpid()), {}};
}

struct RigOptions {
  bool host_clock = false;
  bool auto_episode = false;
  // Whether the constructor connects the three handles (recorder, follower,
  // leader); a test that times or orders the joins itself says no.
  bool connect = true;
  // The follower's rates; its thread ticks at control_hz.
  std::uint32_t control_hz = 200;
  double observation_hz = 50;
  // The arm's joints, named j1, j2, ...
  std::size_t joints = 3;
  // The follower's cameras; the arm pushes a frame of each pushed one at
  // every read.
  std::vector<binding::CameraSpecFfi> cameras{};
};

// One role's thread: calls `body` each period until stopped; `paused`
// skips the body (a host that stops calling) without ending the thread.
struct RoleThread {
  RoleThread(const char* name, std::uint32_t hz, std::function<void()> body) : body_(std::move(body)) {
    thread_ = util::NamedThread::spawn(name, [this, hz] {
      paced(hz, stop_, [this] {
        if (!paused.load()) body_();
      });
    });
  }
  ~RoleThread() { join(); }
  void join() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::atomic<bool> paused{false};

 private:
  std::function<void()> body_;
  std::atomic<bool> stop_{false};
  util::NamedThread thread_;
};

// What the follower's ticks showed, in order.
struct Ledger {
  struct Entry {
    std::uint64_t tick = 0;
    binding::TeleopEvent event;
  };
  struct Tick {
    std::uint64_t index = 0;
    std::uint64_t writes = 0;   // targets that reached the arm during the tick
    std::size_t applied = 0;    // "applied" events the tick handed over
  };
  std::vector<Entry> events;
  std::vector<Tick> writing_ticks;  // only the ticks that wrote or applied
  std::uint64_t ticks = 0;
  std::uint64_t writes = 0;
};

// What the safety check found: empty `faults` when every target the arm got
// came while the follower's events showed a lease held.
struct SafetyVerdict {
  std::uint64_t writes = 0;
  std::uint64_t writes_outside_ticks = 0;
  std::vector<std::string> faults;
  bool safe() const { return faults.empty() && writes_outside_ticks == 0; }
};

// The lease as the events tell it: "granted" opens it, "released" and
// "disconnected" close it. Every "applied" event (one per target that
// reached the arm) must fall while it is open, and each tick's applied
// events must account for the arm's writes during that tick.
inline SafetyVerdict check_safety(const Ledger& ledger, std::uint64_t arm_writes) {
  SafetyVerdict v;
  v.writes = arm_writes;
  v.writes_outside_ticks = arm_writes >= ledger.writes ? arm_writes - ledger.writes : 0;
  for (const auto& t : ledger.writing_ticks) {
    if (t.writes != t.applied) {
      v.faults.push_back("tick " + std::to_string(t.index) + ": " + std::to_string(t.writes) + " writes against " +
                         std::to_string(t.applied) + " applied events");
    }
  }
  bool held = false;
  std::string why = "before any grant";
  for (const auto& e : ledger.events) {
    const auto& k = e.event.kind;
    if (k == "granted") {
      held = true;
    } else if (k == "released" || k == "disconnected") {
      held = false;
      why = k + " " + e.event.payload;
    } else if (k == "applied" && !held) {
      if (v.faults.size() < 20) {
        // The events of the ticks around it tell how the lease ended.
        std::string around;
        for (const auto& o : ledger.events) {
          if (o.tick + 2 < e.tick || o.tick > e.tick) continue;
          around += "\n    tick " + std::to_string(o.tick) + ": " + o.event.kind;
          if (o.event.kind != "applied") around += " " + o.event.payload;
        }
        v.faults.push_back("tick " + std::to_string(e.tick) + ": a target applied with no lease held (" + why + ")" + around);
      }
    }
  }
  return v;
}

inline std::ostream& operator<<(std::ostream& os, const SafetyVerdict& v) {
  os << v.writes << " writes, " << v.writes_outside_ticks << " outside a tick";
  for (const auto& f : v.faults) os << "\n  " << f;
  return os;
}

struct Rig {
  Rig(RoomPlace where, const std::string& name, RigOptions opts = {})
      : place(std::move(where)),
        meeting(place.room),
        out(std::filesystem::temp_directory_path() / ("room-fail-" + name + "-" + std::to_string(::getpid()))),
        descriptor(sim::numbered_arm(opts.joints, opts.control_hz)),
        arm(std::make_shared<sim::SimHostArm>(descriptor)),
        op(std::make_shared<sim::SimOperator>(descriptor, protocol::JointMap{})),
        options(opts) {
    std::filesystem::remove_all(out);
    if (!place.hosted) binding::reset_loopback(meeting);
    arm->record_writes(false);
    binding::FollowerSettings fs;
    fs.control_hz = options.control_hz;
    fs.observation_hz = options.observation_hz;
    fs.announce_hz = 1;
    fs.host_clock = options.host_clock;
    fs.auto_episode = options.auto_episode;
    fs.cameras = options.cameras;
    for (const auto& cam : options.cameras) {
      if (cam.pushed) arm->image_cameras.push_back(cam);
    }
    fs.safety = {watchdog_s(), 1000, 0.05, {}, true, binding::FailsafeActionFfi::Hold, false};
    follower = std::make_unique<binding::FollowerHandle>(config("robot", "arm"), fs, arm);
    leader = make_leader("operator");
    recorder = make_recorder();
    if (options.connect) {
      EXPECT_TRUE(recorder->connect());
      EXPECT_TRUE(follower->connect());
      EXPECT_TRUE(leader->connect());
    }
  }
  Rig(const std::string& name, bool host_clock = false, bool auto_episode = false)
      : Rig(loopback_place(name), name, RigOptions{.host_clock = host_clock, .auto_episode = auto_episode}) {}
  ~Rig() {
    // The safety verdict however the test ended: a liveness step that failed
    // first (a claim, a reconnect, a join) is the very run where it matters.
    // The test's threads are gone by now, so the ledger is complete.
    if (ledger_kept) {
      const auto verdict = safety();
      EXPECT_TRUE(verdict.safe()) << "a target reached the arm without a lease held: " << verdict;
    }
    leader.reset();
    follower.reset();
    recorder.reset();
    if (!place.hosted) binding::reset_loopback(meeting);
    std::filesystem::remove_all(out);
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  bool hosted() const { return place.hosted; }
  double watchdog_s() const { return place.hosted ? kHostedWatchdogS : kWatchdogS; }

  // A peer's session configuration in this rig's room.
  binding::SessionConfig config(const std::string& name, const std::string& robot_id) const {
    if (place.hosted) return {meeting, "test", name, place.http_base, robot_id, false};
    return {meeting, "", name, "", robot_id, true};
  }

  std::unique_ptr<binding::LeaderHandle> make_leader(const std::string& name) {
    binding::LeaderSettings ls;
    ls.publish_hz = 100;
    ls.heartbeat_hz = 10;
    ls.max_misalignment = 0.05;
    ls.tol_ms = 20;
    ls.max_wait_ms = 100;
    ls.hold_ms = 50;
    return std::make_unique<binding::LeaderHandle>(config(name, name), ls, op);
  }
  // A recorder writing under out/recorder; a used handle does not connect
  // again, so a host that needs a new session takes a new one.
  std::unique_ptr<binding::RecorderHandle> make_recorder() {
    binding::RecorderSettings rs;
    rs.root = (out / "recorder").string();
    return std::make_unique<binding::RecorderHandle>(config("recorder", "arm"), rs);
  }

  // The follower's thread, keeping every event it was handed and the arm's
  // writes of each tick in the ledger.
  std::unique_ptr<RoleThread> follower_thread() {
    ledger_kept = true;
    return std::make_unique<RoleThread>("test-follower", options.control_hz, [this] {
      tick_started.store(Clock::now().time_since_epoch().count());
      const std::uint64_t before = arm->write_count();
      auto plan = follower->tick(mono_us());
      const std::uint64_t wrote = arm->write_count() - before;
      std::lock_guard g(mu);
      const std::uint64_t index = ledger.ticks++;
      ledger.writes += wrote;
      if (!plan) {
        if (wrote > 0) ledger.writing_ticks.push_back({index, wrote, 0});
        return;
      }
      std::size_t applied = 0;
      for (auto& e : plan->events) {
        applied += e.kind == "applied";
        ledger.events.push_back({index, e});
        follower_events.push_back(std::move(e));
      }
      if (wrote > 0 || applied > 0) ledger.writing_ticks.push_back({index, wrote, applied});
      state.store(follower->state());
    });
  }
  std::unique_ptr<RoleThread> leader_thread(binding::LeaderHandle& h) {
    return std::make_unique<RoleThread>("test-leader", 100, [this, &h] {
      auto events = h.tick(mono_us());
      robot_holding.store(h.robot_safe_state() == "holding");
      if (!events || events->empty()) return;
      std::lock_guard g(mu);
      for (auto& e : *events) leader_events.push_back(std::move(e));
    });
  }
  std::unique_ptr<RoleThread> recorder_thread() {
    return std::make_unique<RoleThread>("test-recorder", 50, [this] {
      std::lock_guard g(recorder_mu);
      if (recorder) (void)recorder->pump();
    });
  }
  std::size_t follower_events_like(std::string_view kind, std::string_view text) {
    std::lock_guard g(mu);
    std::size_t n = 0;
    for (const auto& e : follower_events) n += e.kind == kind && e.payload.find(text) != std::string::npos;
    return n;
  }
  void clear_follower_events() {
    std::lock_guard g(mu);
    follower_events.clear();
  }
  // The safety check over everything the follower's thread saw so far; the
  // rig asserts it when it goes, once a follower thread kept the ledger.
  SafetyVerdict safety() {
    std::lock_guard g(mu);
    return check_safety(ledger, arm->write_count());
  }
  // Lines of the recorder's "events.jsonl" with this kind and text.
  std::size_t recorder_events_like(std::string_view kind, std::string_view text) {
    std::optional<std::string> dir;
    {
      std::lock_guard g(recorder_mu);
      if (recorder) dir = recorder->session_dir();
    }
    if (!dir) return 0;
    std::ifstream in(std::filesystem::path(*dir) / "events.jsonl");
    std::string line;
    std::size_t n = 0;
    while (std::getline(in, line)) {
      const auto j = nlohmann::json::parse(line, nullptr, false);
      n += j.is_object() && j.value("kind", "") == kind && line.find(text) != std::string::npos;
    }
    return n;
  }
  // How long a wait for an outcome of the room may take: the loopback
  // meeting is in-process, the hosted room crosses the stand-in.
  double patience(double loopback_s) const { return place.hosted ? loopback_s * 4 + 5 : loopback_s; }

  // The leader claims and squeezes once aligned, then streams on its own
  // thread until the robot is active; the follower's thread must run.
  std::unique_ptr<RoleThread> take_control(binding::LeaderHandle& h) {
    EXPECT_TRUE(h.claim_control(place.hosted ? 15.0 : 5.0));
    // A failure prints what each side's links and counters showed, so a
    // miss that does not come again still says which leg lost what.
    const auto sides = [&] {
      return "\nleader: " + h.stats().json + "\nfollower: " + (follower ? follower->stats().json : "none");
    };
    std::string refusal;
    EXPECT_TRUE(eventually(
        [&] {
          auto armed = h.hold_deadman(true);
          if (!armed) refusal = armed.error().msg;
          return armed.has_value();
        },
        patience(3.0)))
        << "the leader would not arm: " << refusal << sides();
    auto t = leader_thread(h);
    EXPECT_TRUE(eventually([&] { return state.load() == binding::SafeStateFfi::Active; }, patience(3.0))) << sides();
    return t;
  }

  // The three threads with the robot active under the first leader.
  struct Threads {
    std::unique_ptr<RoleThread> rec, robot, op;
  };
  Threads start_active() {
    Threads t;
    t.rec = recorder_thread();
    t.robot = follower_thread();
    t.op = take_control(*leader);
    return t;
  }

  RoomPlace place;
  std::string meeting;
  std::filesystem::path out;
  protocol::RobotDescriptor descriptor;
  std::shared_ptr<sim::SimHostArm> arm;
  std::shared_ptr<sim::SimOperator> op;
  RigOptions options;
  std::unique_ptr<binding::FollowerHandle> follower;
  std::unique_ptr<binding::LeaderHandle> leader;
  // Guarded by recorder_mu when a test swaps it while the recorder's thread
  // runs.
  std::unique_ptr<binding::RecorderHandle> recorder;
  std::mutex recorder_mu;
  std::mutex mu;
  std::vector<binding::TeleopEvent> follower_events;
  std::vector<binding::TeleopEvent> leader_events;  // of every leader thread
  Ledger ledger;
  // Set once a follower thread keeps the ledger (on the test's thread).
  bool ledger_kept = false;
  std::atomic<binding::SafeStateFfi> state{binding::SafeStateFfi::Disconnected};
  // When the follower's thread last entered a tick: the host's silence runs
  // from there, not from when the test paused the thread.
  std::atomic<Clock::rep> tick_started{0};
  std::atomic<bool> robot_holding{false};
};

}  // namespace teleop::demo::rig
