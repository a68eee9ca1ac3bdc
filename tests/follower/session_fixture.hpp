/*
 * Builds a follower runtime test harness with no network or hardware. Session wires a manual
 * clock, the recording RoomDouble transport and a simulated arm into FollowerRuntime::create, and
 * keeps the runtime's shared sink so tests can inject control, record, link and frame traffic.
 * Tests construct a Session, optionally open_recording, call connect, feed messages through
 * `shared`, then tick. Each send or publish becomes one RoomEntry in the double's log; take()
 * drains it, and wheres and kinds_on reduce it to comparable lists. Runtime events reduce to short
 * text through describe and kinds.
 */
#pragma once
// A connected follower runtime for the tick, watchdog and operation tests:
// a room double that records every send and publish and can refuse cameras
// and bitrate pins, the simulated arm as the driver, and either a manual
// clock (deterministic tests) or the machine's (thread tests).
#include <dirent.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "follower/runtime.hpp"
#include "session_dir/session_recorder.hpp"
#include "protocol/wire.hpp"
#include "sim/arm_driver.hpp"
#include "sim/describe.hpp"
#include "support/builders.hpp"
#include "support/manual_clock.hpp"

namespace teleop::testing {

// A camera sink that counts what it is handed.
class CountingSink final : public transport::CameraSink {
 public:
  explicit CountingSink(std::string label) : label_(std::move(label)) {}
  std::string label() const override { return label_; }
  // Copies the frame under the lock and bumps `pushed` afterwards, so `pushed` can briefly lag
  // frames().size() for a reader on another thread; an empty result means the push succeeded.
  transport::TransportResult push(const transport::PublishFrame& frame) override {
    {
      std::lock_guard g(m_);
      frames_.push_back(frame);
    }
    ++pushed;
    return {};
  }
  double encode_ms() const override { return 0.0; }
  std::vector<transport::PublishFrame> frames() const {
    std::lock_guard g(m_);
    return frames_;
  }
  // Atomic so tests can poll it without taking the sink's mutex.
  std::atomic<std::uint64_t> pushed{0};

 private:
  std::string label_;
  mutable std::mutex m_;
  std::vector<transport::PublishFrame> frames_;
};

// One logged call on the room; which fields are filled depends on `where`, e.g.
// set_bitrate("front", 500) gives where "bitrate", bytes "500", label "front".
struct RoomEntry {
  std::string where;  // "Reliable", "Unreliable", "ctl", "rec", "stats", "camera", "bitrate", "leave"
  std::string bytes;  // data lanes
  nlohmann::json message;
  std::string label;  // camera, bitrate
};

// Records everything; refuses what the test says.
class RoomDouble final : public transport::Transport {
 public:
  std::string peer_id() const override { return "robot"; }
  // The sink is stored under the lock but told "joined" after the lock is released, so a sink that
  // calls straight back into send or publish does not deadlock on the non-recursive mutex.
  void attach(std::shared_ptr<transport::TransportSink> sink) override {
    {
      std::lock_guard g(m_);
      sink_ = sink;
      ++attaches;
    }
    sink->on_link(1, "joined");
  }
  transport::TransportResult send(protocol::Lane lane, std::string_view bytes) override {
    // A non-data lane is refused before logging, so the log holds only data-lane sends, named by
    // lane_name (e.g. "Reliable", "Unreliable").
    if (!transport::is_data_lane(lane)) return std::unexpected(transport::TransportError::not_connected(transport::TransportError::kNotADataLane));
    log({std::string(transport::lane_name(lane)), std::string(bytes), {}, {}});
    return {};
  }
  transport::TransportResult publish_control(const nlohmann::json& message,
                                  const std::optional<std::vector<std::string>>&) override {
    // The entry is logged before the hook runs, so a hook that peeks sees its own message.
    log({"ctl", {}, message, {}});
    // The hook is copied under the lock and called outside it, so it may publish again or reassign
    // hooks without deadlocking.
    std::function<void(const nlohmann::json&)> hook;
    {
      std::lock_guard g(m_);
      hook = on_control_sent;
    }
    if (hook) hook(message);
    return {};
  }
  transport::TransportResult publish_record(const nlohmann::json& message) override {
    log({"rec", {}, message, {}});
    std::function<void(const nlohmann::json&)> hook;
    {
      std::lock_guard g(m_);
      hook = on_record_sent;
    }
    if (hook) hook(message);
    return {};
  }
  transport::TransportResult publish_stats(const nlohmann::json& message) override {
    log({"stats", {}, message, {}});
    return {};
  }
  std::expected<std::shared_ptr<transport::CameraSink>, transport::TransportError> publish_camera(std::string_view label, std::uint32_t,
                                                                            std::uint32_t, std::uint32_t) override {
    // Every attempt is logged and the hook runs before the refusal check, so a refused camera
    // still shows as "camera:<label>" in wheres; it gets no new sink, and sinks[label] keeps only
    // the earlier ones.
    log({"camera", {}, {}, std::string(label)});
    std::function<void(std::string_view)> hook;
    {
      std::lock_guard g(m_);
      hook = on_camera_published;
    }
    if (hook) hook(label);
    std::lock_guard g(m_);
    if (refuse_cameras.count(std::string(label))) return std::unexpected(transport::TransportError::failed("camera refused"));
    auto sink = std::make_shared<CountingSink>(std::string(label));
    sinks[std::string(label)].push_back(sink);
    return sink;
  }
  transport::TransportResult set_bitrate(std::string_view label, std::uint32_t kbps) override {
    // Logged before the refusal check, as for cameras, so refused bitrate pins still appear in the
    // log.
    log({"bitrate", std::to_string(kbps), {}, std::string(label)});
    std::lock_guard g(m_);
    if (refuse_bitrate.count(std::string(label))) return std::unexpected(transport::TransportError::failed("no encoder"));
    return {};
  }
  std::optional<std::string> producer_id(std::string_view label) const override {
    return "prod-" + std::string(label);
  }
  void request_keyframe(std::string_view) override {}
  transport::LinkStats stats() const override {
    std::lock_guard g(m_);
    // The counter is mutable because stats() is const; ticks_seen reads it back.
    ++stats_calls;  // once per tick
    return link;
  }
  void leave() override {
    log({"leave", {}, {}, {}});
    std::lock_guard g(m_);
    // After leave, sink() returns null and the runtime can no longer be reached through this
    // double.
    sink_.reset();
  }

  std::shared_ptr<transport::TransportSink> sink() const {
    std::lock_guard g(m_);
    return sink_;
  }
  // Swaps the log out, so each entry is returned once; peek copies without clearing.
  std::vector<RoomEntry> take() {
    std::lock_guard g(m_);
    return std::exchange(log_, {});
  }
  std::uint64_t ticks_seen() const {
    std::lock_guard g(m_);
    return stats_calls;
  }
  std::vector<RoomEntry> peek() const {
    std::lock_guard g(m_);
    return log_;
  }

  // Set before use.
  std::set<std::string> refuse_cameras;
  std::set<std::string> refuse_bitrate;
  transport::LinkStats link;
  std::function<void(const nlohmann::json&)> on_control_sent;
  std::function<void(const nlohmann::json&)> on_record_sent;  // after the entry is logged
  std::function<void(std::string_view)> on_camera_published;     // while the camera is being published
  std::map<std::string, std::vector<std::shared_ptr<CountingSink>>> sinks;
  // Counts attach calls, one per connect or reconnect that attaches.
  int attaches = 0;
  mutable std::uint64_t stats_calls = 0;

 private:
  void log(RoomEntry e) {
    std::lock_guard g(m_);
    log_.push_back(std::move(e));
  }
  mutable std::mutex m_;
  std::shared_ptr<transport::TransportSink> sink_;
  std::vector<RoomEntry> log_;
};

// An entry with a label prints as where:label, e.g. "camera:wrist"; without one just its where,
// e.g. "Reliable".
inline std::vector<std::string> wheres(const std::vector<RoomEntry>& log) {
  std::vector<std::string> out;
  for (const RoomEntry& e : log) out.push_back(e.label.empty() ? e.where : e.where + ":" + e.label);
  return out;
}
// The frame kinds sent on a lane, in order.
inline std::vector<int> kinds_on(const std::vector<RoomEntry>& log, std::string_view lane) {
  std::vector<int> out;
  for (const RoomEntry& e : log) {
    // The first byte is the frame kind; the cast through uint8_t keeps bytes of 0x80 and above
    // positive. Entries without bytes (publishes) are skipped.
    if (e.where == lane && !e.bytes.empty()) out.push_back(static_cast<std::uint8_t>(e.bytes[0]));
  }
  return out;
}

// A runtime event as short text.
inline std::string describe(const follower::RuntimeEvent& e) {
  using follower::RuntimeEvent;
  // Core events are described by sim::describe; the runtime's own kinds follow, and anything
  // unmatched becomes "?".
  if (const auto* c = e.get<control::FollowerEvent>()) return sim::describe(*c);
  if (const auto* ep = e.get<RuntimeEvent::Episode>()) return "episode " + ep->action;
  if (const auto* r = e.get<RuntimeEvent::EpisodeRefused>()) return "episode_refused " + std::string(word(r->state));
  if (const auto* c = e.get<RuntimeEvent::CloudRecording>()) return "cloud " + std::string(word(c->state));
  if (e.get<RuntimeEvent::Rejoined>()) return "rejoined";
  if (const auto* j = e.get<RuntimeEvent::JointReadFault>()) return "joint_read_fault " + j->why;
  if (const auto* w = e.get<RuntimeEvent::JointWriteFault>()) return "joint_write_fault " + w->why;
  return "?";
}
inline std::vector<std::string> describe(const std::vector<follower::RuntimeEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}
// The kind words only ("safe_state", "applied", "rejoined", ...).
inline std::vector<std::string> kinds(const std::vector<follower::RuntimeEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    const std::string d = describe(e);
    // find returns npos for a one-word description such as "rejoined", and substr(0, npos) keeps
    // the whole string; "safe_state active -" gives "safe_state".
    out.push_back(d.substr(0, d.find(' ')));
  }
  return out;
}

// Names of this process's threads.
inline std::multiset<std::string> thread_names() {
  std::multiset<std::string> out;
  // Reads Linux's per-thread comm files; where /proc is not available the result is empty.
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* ent = readdir(d)) {
    // Skips "." and "..".
    if (ent->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + ent->d_name + "/comm");
    std::string name;
    std::getline(in, name);
    out.insert(name);
  }
  closedir(d);
  return out;
}

// The number of threads named `name` once it reaches `n` (threads name
// themselves as they start), or what it is after 2 s.
inline std::size_t threads_named(const std::string& name, std::size_t n) {
  // Polls every 2 ms until the count equals `n` exactly, not at least `n`, so it also waits for
  // surplus threads to exit.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::size_t have = thread_names().count(name);
  while (have != n && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    have = thread_names().count(name);
  }
  return have;
}

inline protocol::RobotDescriptor session_arm() {
  protocol::RobotDescriptor d = sim::three_joint_arm();
  // Replaces the three-joint arm's caps with "chunks" alone.
  d.caps = {"chunks"};
  return d;
}
inline const protocol::JointMap kSessionPose{{"a", 0.0}, {"b", 0.0}, {"c", 0.0}};
inline constexpr double kSessionWall0 = 1.7e12;

struct Session {
  explicit Session(follower::FollowerCfg cfg = quiet_cfg(), std::shared_ptr<util::SessionClock> clock_in = nullptr,
                   protocol::RobotDescriptor descriptor = session_arm(), protocol::JointMap pose = kSessionPose) {
    // A manual clock is always made, starting at monotonic 10.0 s; when a clock is passed in, the
    // runtime reads that one and advancing `manual` has no effect on it.
    manual = std::make_shared<ManualClock>(10.0, kSessionWall0);
    clock = clock_in ? std::move(clock_in) : manual;
    room = std::make_shared<RoomDouble>();
    arm = std::make_shared<sim::SimArmDriver>(std::move(descriptor), std::move(pose));
    auto made = follower::FollowerRuntime::create(std::move(cfg), room, arm, clock);
    // Construction failure throws, so a test never holds a half-built Session.
    if (!made) throw std::runtime_error(made.error().message());
    rt = std::move(*made);
    shared = rt->shared();
  }

  // Only what a test asks for happens on its own: no statistics, summary
  // pings or announces, an observation only when asked for, a watchdog that
  // sleeps through the test.
  static follower::FollowerCfg quiet_cfg() {
    follower::FollowerCfg cfg;
    cfg.stats_hz = 0;
    cfg.ping_hz = 0;
    cfg.announce_hz = 1e-9;
    cfg.observation_hz = 1e-9;
    cfg.telemetry_hz = 1e-9;
    cfg.stall_period_s = 3600;
    // A watchdog timeout of 1e6 s lies far beyond any time the tests advance the manual clock.
    cfg.safety.watchdog_timeout_s = 1e6;
    return cfg;
  }

  void connect() {
    auto r = rt->connect();
    if (!r) throw std::runtime_error(follower::message(r.error()));
  }
  // `op` claims the lease through the sink; returns the lease.
  control::Lease claim(std::string_view op) {
    // The claim goes through the sink like an operator's message; the dereference assumes the core
    // granted a lease, and the core lock is held only to read it.
    shared->on_control(op, nlohmann::json{{"op", "claim"}});
    auto core = shared->core().lock();
    return *(*core)->lease();
  }
  std::string command(std::uint32_t seq, control::Lease lease, float v = 0.0f) {
    auto core = shared->core().lock();
    // Encodes with the core's current wire schema, the same value for all three joints, stamped
    // from the session clock's monotonic time.
    return support::command((*core)->wire_schema(), {v, v, v}, seq, support::us(clock->mono_s()), lease);
  }
  std::vector<follower::RuntimeEvent> events() {
    std::vector<follower::RuntimeEvent> out;
    // Drains the runtime's pending events, so a second call right after returns nothing new.
    rt->take_events_into(out);
    return out;
  }
  void tick() {
    auto r = rt->tick();
    // A tick error becomes an exception carrying its message, failing the test at that call.
    if (!r) throw std::runtime_error(r.error().message);
  }

  std::shared_ptr<ManualClock> manual;
  std::shared_ptr<util::SessionClock> clock;
  std::shared_ptr<RoomDouble> room;
  std::shared_ptr<sim::SimArmDriver> arm;
  std::unique_ptr<follower::FollowerRuntime> rt;
  std::shared_ptr<follower::FollowerShared> shared;
};

// Records the session under `dir`, as session "s1".
inline void open_recording(Session& s, const std::filesystem::path& dir) {
  // Default recorder settings with only the root changed; the session is always named "s1" and
  // starts at kSessionWall0 divided by 1000.
  session_dir::RecorderCfg rc = session_dir::RecorderCfg::defaults();
  rc.root = dir;
  auto rec = session_dir::SessionRecorder::open(rc, session_arm(), protocol::SafetyConfig{}, std::string("s1"),
                                                kSessionWall0 / 1000.0);
  if (!rec) throw std::runtime_error(rec.error().message);
  // The recorder is moved into the runtime, so the test reaches it afterwards only through
  // rt->recorder().
  s.rt->set_recorder(std::move(*rec));
}

}  // namespace teleop::testing
