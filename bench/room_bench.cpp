// The whole room: a follower at 1 kHz, a leader at 200 Hz and a recorder at
// 50 Hz through their handles, each on its own thread, two cameras at 30 fps
// recorded as JPEG by the follower and the recorder. One iteration is one
// session; every figure is a counter beside its anchor from the same run.
//   cmd_p50_ms / cmd_p99_ms: the leader tick that sent a command to the
//     follower tick that first applied it, on the machine's clock, with
//     every role recording. Anchors: norec_cmd_p50_ms / norec_cmd_p99_ms,
//     the same room with recording off (no session kept by the follower or
//     the leader, no episode); rt_cmd_p50_ms / rt_cmd_p99_ms, the same path
//     through the two runtimes without handles (same settings, cameras and
//     rates, no recording); wake_late_p50_ms / wake_late_p99_ms, a bare
//     loop sleeping until each 1 ms deadline, late by what the machine
//     alone makes it (the library's share of a figure is what it adds to
//     that); and period_budget_ms (one follower period + 50 us).
//   g2g_p50_ms / g2g_p95_ms: the leader's wall time at observation() minus the
//     row's capture wall time; anchor g2g_bound_ms, one camera period plus
//     the joiner's maximum wait.
//   cpu_per_wall: process CPU time over wall time for the whole session;
//     anchor anchor_cpu_per_wall, the same three threads pacing at the same
//     rates with empty bodies. disk_bytes_per_s: what the three session
//     directories hold, per second.
//   drop_*: every drop counter of the run (each should be 0).
// BM_HostedRoom runs the follower and the leader runtimes and a recorder
// handle over the stand-in room (its media mode, started here) and, with the
// same code, over the loopback net, one after the other, each role on its own
// thread:
//   to_follower_*: a command from the leader's Transport::send to the
//     follower sink's on_frame. Anchors: the loopback net's; two mini
//     clients through the stand-in (mini_*) with the SFU's own share from
//     its stats (sfu_*); two adapter peers joined directly (direct_*).
//     own_share_p50_us is the hosted p50 less the mini clients' p50.
//   to_applied_*: the leader tick that sent a command to the follower tick
//     that applied it, hosted beside loopback.
//   join_ms: a hosted follower handle's connect(), call to return; anchor
//     bare_connect_ms, two adapter peers up to an open data channel.
//   video_*: a camera's capture instant to the leader sink's on_video, and
//     to the synced row observation() returns (row_*), hosted beside loopback.
//   cpu_*: process CPU seconds per second of each session; the role threads'
//     own CPU per second beside it (the transports' threads are shared).
//   drop_*: every counted drop of the hosted run.
// ROOM_BENCH_S sets the session's seconds (default 5; 30 for the cost
// figure). TELEOP_SOAK_S adds the soak: a session that long, resident memory
// read every 10 s; rss_last_mb against rss_anchor_mb, the reading at one
// minute (at 10 s for a soak shorter than two minutes).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <pthread.h>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "binding/follower_handle.hpp"
#include "binding/leader_handle.hpp"
#include "binding/recorder_handle.hpp"
#include "binding/session.hpp"
#include "demo/room.hpp"
#include "follower/camera_threads.hpp"
#include "follower/runtime.hpp"
#include "hosted/tarnwick_transport_internal.hpp"
#include "leader/runtime.hpp"
#include "media/webrtc/webrtc.hpp"
#include "mini_room.hpp"
#include "sim/arm_driver.hpp"
#include "sim/host_arm.hpp"
#include "standin.hpp"
#include "support/direct_pair.hpp"
#include "support/stamped.hpp"
#include "transport/loopback.hpp"
#include "util/clock.hpp"
#include "util/deployment.hpp"

using teleop::control::FollowerEvent;
using teleop::follower::CameraSource;
using teleop::follower::TestPatternSource;
using teleop::leader::LeaderRuntime;
using teleop::leader::OperatorSource;
using teleop::protocol::JointMap;
using teleop::protocol::RobotDescriptor;
using teleop::transport::LoopbackNet;

namespace {

using namespace teleop;
using Clock = std::chrono::steady_clock;

double env_seconds(const char* name, double fallback) {
  const char* s = std::getenv(name);
  const double v = s ? std::atof(s) : fallback;
  return v >= 0.5 ? v : fallback;
}

double cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double wall_s() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

std::uint64_t mono_us() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
}

// The follower's thread at 1 kHz until `stop`: each command, while
// `streaming`, is timed from the leader's send instant to the first tick
// that applied it (a chunk's rows are not commands).
void tick_timing_applied(follower::FollowerRuntime& f, const demo::SendTimes& send_times,
                         const std::atomic<bool>& stop, const std::atomic<bool>& streaming, std::vector<double>& out) {
  std::vector<follower::RuntimeEvent> events;
  std::uint32_t last = 0;
  demo::paced(1000, stop, [&] {
    (void)f.tick();
    const std::uint64_t now = mono_us();
    f.take_events_into(events);
    for (const auto& e : events) {
      const auto* core = e.get<FollowerEvent>();
      const auto* a = core ? core->get<FollowerEvent::Applied>() : nullptr;
      if (!a || a->record->from_chunk || a->record->applied_seq == last) continue;
      last = a->record->applied_seq;
      if (auto at = send_times.at(last); at && now >= *at && streaming.load()) {
        out.push_back(static_cast<double>(now - *at) / 1000.0);
      }
    }
    events.clear();
  });
}

std::uint64_t bytes_under(const std::filesystem::path& root) {
  std::uint64_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root, ec)) {
    if (e.is_regular_file(ec)) n += e.file_size(ec);
  }
  return n;
}

// Three threads pacing at the session's rates with nothing to do.
double anchor_cpu_per_wall(double secs) {
  std::atomic<bool> stop{false};
  const double cpu0 = cpu_s();
  const double wall0 = wall_s();
  std::thread a([&] { demo::paced(1000, stop, [] {}); });
  std::thread b([&] { demo::paced(200, stop, [] {}); });
  std::thread c([&] { demo::paced(50, stop, [] {}); });
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  stop = true;
  a.join();
  b.join();
  c.join();
  return (cpu_s() - cpu0) / (wall_s() - wall0);
}

// The operator resting at the arm's pose: the path's cost does not depend
// on what the command says.
class RestingOperator final : public OperatorSource {
 public:
  explicit RestingOperator(RobotDescriptor d) : d_(std::move(d)), pose_(sim::full_pose(d_)) {}
  RobotDescriptor descriptor() const override { return d_; }
  std::expected<JointMap, std::string> read_joints() override { return pose_; }

 private:
  RobotDescriptor d_;
  JointMap pose_;
};

struct PathFigures {
  std::optional<double> p50_ms;
  std::optional<double> p99_ms;
};

// How late a bare 1 kHz loop wakes: each period sleeps until its deadline
// and measures how far past it the thread ran again. A late wake moves the
// deadline to now, as the pacer does, rather than bursting to catch up.
PathFigures wake_lateness(double secs) {
  constexpr auto kPeriod = std::chrono::microseconds(1000);
  std::vector<double> late_ms;
  late_ms.reserve(static_cast<std::size_t>(secs * 1000) + 16);
  auto deadline = Clock::now();
  const auto end = deadline + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
  while (deadline < end) {
    deadline += kPeriod;
    std::this_thread::sleep_until(deadline);
    const auto now = Clock::now();
    late_ms.push_back(std::chrono::duration<double, std::milli>(now - deadline).count());
    deadline = std::max(deadline, now);
  }
  return {demo::percentile(late_ms, 0.50), demo::percentile(late_ms, 0.99)};
}

// Command to applied through the two runtimes alone: the room's settings and
// cameras, one thread per runtime at the room's rates, no handle, no
// recording.
PathFigures runtime_path(double secs) {
  auto net = LoopbackNet::create();
  auto robot_t = net->join("robot-anchor");
  auto op_t = net->join("operator-anchor");
  if (!robot_t || !op_t) return {};

  const RobotDescriptor d = demo::room_descriptor();
  const binding::FollowerSettings fs = demo::room_follower_settings(false);
  auto clock = std::make_shared<util::SystemClock>();
  auto arm = std::make_shared<sim::SimArmDriver>(d, sim::full_pose(d));
  auto follower = follower::FollowerRuntime::create(binding::follower_cfg(fs, d), *robot_t, arm, clock);
  if (!follower) return {};
  follower::FollowerRuntime& f = **follower;
  if (!f.connect()) return {};
  std::vector<std::shared_ptr<CameraSource>> sources;
  for (const auto& c : fs.cameras) {
    sources.push_back(std::make_shared<TestPatternSource>(c.label, c.width, c.height, c.fps, clock));
  }
  f.start_cameras(std::move(sources));

  auto created = LeaderRuntime::create(binding::leader_cfg(demo::room_leader_settings(false)), *op_t,
                                       std::make_unique<RestingOperator>(d), std::make_shared<util::SystemClock>());
  if (!created) return {};
  LeaderRuntime& l = *created;
  l.connect();

  demo::SendTimes send_times;
  std::vector<double> latency_ms;
  latency_ms.reserve(static_cast<std::size_t>(secs * 200) + 1024);
  std::atomic<bool> stop_f{false};
  std::atomic<bool> stop_l{false};
  std::atomic<bool> streaming{false};
  std::thread robot([&] { tick_timing_applied(f, send_times, stop_f, streaming, latency_ms); });
  std::thread op([&] {
    if (!l.claim_control(5.0)) return;
    const auto until = Clock::now() + std::chrono::seconds(3);
    while (!l.hold_deadman(true) && Clock::now() < until) l.tick();
    streaming = true;
    std::uint32_t last_seq = 0;
    demo::paced(200, stop_l, [&] {
      const std::uint64_t at = mono_us();
      l.tick();
      const auto seq = static_cast<std::uint32_t>(l.counters()["seq"]);
      if (seq != last_seq) send_times.sent(seq, at);
      last_seq = seq;
    });
  });
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  stop_l = true;
  op.join();
  stop_f = true;
  robot.join();
  l.disconnect();
  (void)f.disconnect();
  return {demo::percentile(latency_ms, 0.50), demo::percentile(latency_ms, 0.99)};
}

void BM_RoomSession(benchmark::State& state) {
  const double secs = env_seconds("ROOM_BENCH_S", 5.0);
  const auto out = std::filesystem::temp_directory_path() / ("teleop-room-bench-" + std::to_string(::getpid()));
  double cpu_ratio = 0;
  double anchor = 0;
  double disk = 0;
  PathFigures runtimes;
  PathFigures wake;
  demo::RoomSummary last;
  demo::RoomSummary unrecorded;
  for (auto _ : state) {
    std::filesystem::remove_all(out);
    demo::RoomOptions o;
    o.seconds = secs;
    o.out = out;
    o.meeting = "room-bench";
    const double cpu0 = cpu_s();
    const double wall0 = wall_s();
    auto run = demo::run_room(o);
    const double wall = wall_s() - wall0;
    cpu_ratio = (cpu_s() - cpu0) / wall;
    state.SetIterationTime(wall);
    if (!run) {
      state.SkipWithError(run.error().c_str());
      return;
    }
    last = *run;
    disk = static_cast<double>(bytes_under(out)) / wall;
    binding::reset_loopback(o.meeting);
    std::filesystem::remove_all(out);
    o.record = false;
    o.meeting = "room-bench-unrecorded";
    auto bare = demo::run_room(o);
    if (!bare) {
      state.SkipWithError(bare.error().c_str());
      return;
    }
    unrecorded = *bare;
    binding::reset_loopback(o.meeting);
    std::filesystem::remove_all(out);
    anchor = anchor_cpu_per_wall(secs);
    runtimes = runtime_path(secs);
    wake = wake_lateness(secs);
  }
  const auto c = [&](const char* name, double v) { state.counters[name] = v; };
  const double budget = last.latency_budget_ms;  // one 1 kHz period + 50 us
  c("cmd_p50_ms", last.latency_p50_ms.value_or(-1));
  c("cmd_p99_ms", last.latency_p99_ms.value_or(-1));
  c("period_budget_ms", budget);
  c("cmd_p99_to_budget", budget > 0 ? last.latency_p99_ms.value_or(-1) / budget : -1);
  c("norec_cmd_p50_ms", unrecorded.latency_p50_ms.value_or(-1));
  c("norec_cmd_p99_ms", unrecorded.latency_p99_ms.value_or(-1));
  c("cmd_p99_to_norec", unrecorded.latency_p99_ms && *unrecorded.latency_p99_ms > 0
                            ? last.latency_p99_ms.value_or(-1) / *unrecorded.latency_p99_ms
                            : -1);
  c("wake_late_p50_ms", wake.p50_ms.value_or(-1));
  c("wake_late_p99_ms", wake.p99_ms.value_or(-1));
  c("rt_cmd_p50_ms", runtimes.p50_ms.value_or(-1));
  c("rt_cmd_p99_ms", runtimes.p99_ms.value_or(-1));
  c("cmd_p99_to_rt", runtimes.p99_ms && *runtimes.p99_ms > 0 ? last.latency_p99_ms.value_or(-1) / *runtimes.p99_ms
                                                             : -1);
  c("g2g_p50_ms", last.glass_p50_ms.value_or(-1));
  c("g2g_p95_ms", last.glass_p95_ms.value_or(-1));
  c("g2g_bound_ms", last.glass_bound_ms);
  c("g2g_p95_to_bound", last.glass_bound_ms > 0 ? last.glass_p95_ms.value_or(-1) / last.glass_bound_ms : -1);
  c("cpu_per_wall", cpu_ratio);
  c("anchor_cpu_per_wall", anchor);
  c("cpu_to_anchor", anchor > 0 ? cpu_ratio / anchor : 0);
  c("disk_bytes_per_s", disk);
  c("drop_follower_queue", static_cast<double>(last.drops.follower_queue));
  c("drop_leader_queue", static_cast<double>(last.drops.leader_queue));
  c("drop_leader_triggers", static_cast<double>(last.drops.leader_triggers));
  c("drop_recorder_inbox", static_cast<double>(last.drops.recorder_inbox));
  std::uint64_t writers = 0;
  for (const auto& [key, n] : last.drops.writers) writers += n;
  c("drop_writers", static_cast<double>(writers));
  c("commands_lost", static_cast<double>(last.commands_lost));
  c("complete", last.complete() && unrecorded.complete() ? 1 : 0);
}
BENCHMARK(BM_RoomSession)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// The long session with resident memory read every 10 s.
void BM_RoomSoak(benchmark::State& state) {
  const double secs = env_seconds("TELEOP_SOAK_S", 600.0);
  const auto out = std::filesystem::temp_directory_path() / ("teleop-room-soak-" + std::to_string(::getpid()));
  std::vector<std::uint64_t> rss;
  bool complete = false;
  for (auto _ : state) {
    std::filesystem::remove_all(out);
    demo::RoomOptions o;
    o.seconds = secs;
    o.out = out;
    o.meeting = "room-soak";
    const double wall0 = wall_s();
    demo::ResidentSampler sampler(std::chrono::seconds(10));
    auto run = demo::run_room(o);
    rss = sampler.stop();
    state.SetIterationTime(wall_s() - wall0);
    complete = run && run->complete();
    binding::reset_loopback(o.meeting);
    std::filesystem::remove_all(out);
  }
  if (rss.size() < 2) {
    state.SkipWithError("the soak was too short for two readings");
    return;
  }
  const std::size_t anchor_at = rss.size() > 6 ? 5 : 0;  // the reading at one minute, else at 10 s
  const double anchor = static_cast<double>(rss[anchor_at]) / 1048576.0;
  const double last = static_cast<double>(rss.back()) / 1048576.0;
  state.counters["rss_anchor_mb"] = anchor;
  state.counters["rss_last_mb"] = last;
  state.counters["rss_last_to_anchor"] = anchor > 0 ? last / anchor : -1;
  state.counters["readings"] = static_cast<double>(rss.size());
  state.counters["complete"] = complete ? 1 : 0;
}


// ---- the hosted room beside the loopback net ----

double wall_ms_now() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Capture NTP (seconds since 1900 in the high half) as Unix wall ms.
double ntp_to_wall_ms(std::uint64_t ntp) {
  constexpr double kNtpToUnix = 2208988800.0;
  const double secs = static_cast<double>(ntp >> 32) - kNtpToUnix;
  const double frac = static_cast<double>(ntp & 0xffffffffu) / 4294967296.0;
  return (secs + frac) * 1000.0;
}

double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::uint64_t fnv(std::string_view bytes) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Send instants of command frames by their bytes' hash, written by the
// sending thread, read by the receiving one without a lock.
class FrameStamps {
 public:
  void sent(std::string_view bytes) {
    const std::uint64_t h = fnv(bytes);
    Slot& s = slots_[h % kSlots];
    s.ns.store(now_ns(), std::memory_order_relaxed);
    s.hash.store(h, std::memory_order_release);
  }
  std::optional<std::int64_t> at(std::string_view bytes) const {
    const std::uint64_t h = fnv(bytes);
    const Slot& s = slots_[h % kSlots];
    if (s.hash.load(std::memory_order_acquire) != h) return std::nullopt;
    return s.ns.load(std::memory_order_relaxed);
  }
  static std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  }

 private:
  static constexpr std::size_t kSlots = 4096;
  struct Slot {
    std::atomic<std::uint64_t> hash{0};
    std::atomic<std::int64_t> ns{0};
  };
  std::array<Slot, kSlots> slots_{};
};

bool is_command(std::string_view bytes) {
  return !bytes.empty() &&
         static_cast<std::uint8_t>(bytes[0]) == static_cast<std::uint8_t>(protocol::FrameKind::Command);
}

// Samples taken on the transports' threads.
struct Samples {
  std::mutex m;
  std::vector<double> to_follower_us;
  std::vector<double> video_ms;
  void add(std::vector<double>& v, double x) {
    std::lock_guard<std::mutex> lock(m);
    v.push_back(x);
  }
  std::vector<double> take(std::vector<double>& v) {
    std::lock_guard<std::mutex> lock(m);
    return v;
  }
};

// Forwards everything to the runtime's sink, timing command frames on
// arrival and video frames against their capture instant.
class TimedSink final : public transport::TransportSink {
 public:
  TimedSink(std::shared_ptr<transport::TransportSink> inner, const FrameStamps* stamps, Samples* samples)
      : inner_(std::move(inner)), stamps_(stamps), samples_(samples) {}
  void on_frame(std::string_view from, std::string_view bytes, protocol::Lane lane) override {
    if (stamps_ && is_command(bytes)) {
      if (auto at = stamps_->at(bytes)) {
        samples_->add(samples_->to_follower_us, static_cast<double>(FrameStamps::now_ns() - *at) / 1000.0);
      }
    }
    inner_->on_frame(from, bytes, lane);
  }
  void on_control(std::string_view from, const nlohmann::json& m) override { inner_->on_control(from, m); }
  void on_record(std::string_view from, const nlohmann::json& m) override { inner_->on_record(from, m); }
  void on_stats(std::string_view from, const nlohmann::json& m) override { inner_->on_stats(from, m); }
  void on_link(std::uint32_t code, std::string_view text) override { inner_->on_link(code, text); }
  bool wants_track(const transport::RemoteTrack& t) override { return inner_->wants_track(t); }
  void on_track(transport::RemoteTrack t) override { inner_->on_track(std::move(t)); }
  void on_video(transport::RemoteFrame f) override {
    if (f.capture_ntp && *f.capture_ntp != 0) {
      samples_->add(samples_->video_ms, wall_ms_now() - ntp_to_wall_ms(*f.capture_ntp));
    }
    inner_->on_video(std::move(f));
  }
  void on_track_removed(std::string_view id) override { inner_->on_track_removed(id); }

 private:
  std::shared_ptr<transport::TransportSink> inner_;
  const FrameStamps* stamps_;
  Samples* samples_;
};

// A transport that stamps the command frames it sends (`out`) and wraps the
// sink attached to it (timing what `in` stamped).
class TimedTransport final : public transport::Transport {
 public:
  TimedTransport(std::shared_ptr<transport::Transport> inner, FrameStamps* out, const FrameStamps* in,
                 Samples* samples)
      : inner_(std::move(inner)), out_(out), in_(in), samples_(samples) {}
  std::string peer_id() const override { return inner_->peer_id(); }
  void attach(std::shared_ptr<transport::TransportSink> sink) override {
    inner_->attach(std::make_shared<TimedSink>(std::move(sink), in_, samples_));
  }
  transport::TransportResult send(protocol::Lane lane, std::string_view bytes) override {
    if (out_ && is_command(bytes)) out_->sent(bytes);
    return inner_->send(lane, bytes);
  }
  transport::TransportResult publish_control(const nlohmann::json& m,
                                             const std::optional<std::vector<std::string>>& targets) override {
    return inner_->publish_control(m, targets);
  }
  transport::TransportResult publish_record(const nlohmann::json& m) override { return inner_->publish_record(m); }
  transport::TransportResult publish_stats(const nlohmann::json& m) override { return inner_->publish_stats(m); }
  std::expected<std::shared_ptr<transport::CameraSink>, transport::TransportError> publish_camera(
      std::string_view label, std::uint32_t w, std::uint32_t h, std::uint32_t fps) override {
    auto r = inner_->publish_camera(label, w, h, fps);
    if (r) {
      std::lock_guard<std::mutex> lock(m_);
      cameras_.push_back(*r);
    }
    return r;
  }
  transport::TransportResult set_bitrate(std::string_view label, std::uint32_t kbps) override {
    return inner_->set_bitrate(label, kbps);
  }
  std::optional<std::string> producer_id(std::string_view label) const override { return inner_->producer_id(label); }
  void request_keyframe(std::string_view id) override { inner_->request_keyframe(id); }
  transport::LinkStats stats() const override { return inner_->stats(); }
  std::vector<transport::TrackStats> track_stats() const override { return inner_->track_stats(); }
  void leave() override { inner_->leave(); }

  // Frames the published cameras dropped for want of room (the hosted
  // transport's camera queues).
  std::uint64_t camera_drops() const {
    std::lock_guard<std::mutex> lock(m_);
    std::uint64_t n = 0;
    for (const auto& c : cameras_) {
      if (auto* t = dynamic_cast<hosted::TarnwickCameraSink*>(c.get())) n += t->dropped();
    }
    return n;
  }
  hosted::TarnwickTransport* hosted() const { return dynamic_cast<hosted::TarnwickTransport*>(inner_.get()); }

 private:
  std::shared_ptr<transport::Transport> inner_;
  FrameStamps* out_;
  const FrameStamps* in_;
  Samples* samples_;
  mutable std::mutex m_;
  std::vector<std::shared_ptr<transport::CameraSink>> cameras_;
};

struct Where {
  bool hosted = false;
  std::string meeting;
  std::string signaling;  // hosted
};

binding::SessionConfig session_config(const Where& w, std::string name, std::string robot_id) {
  return {w.meeting, w.hosted ? "bench" : "", std::move(name), w.hosted ? w.signaling : "", std::move(robot_id),
          !w.hosted};
}

struct RoomRun {
  std::string error;
  std::vector<double> to_follower_us;
  std::vector<double> to_applied_ms;
  std::vector<double> video_ms;
  std::vector<double> row_ms;
  double seconds = 0;
  double cpu_per_s = 0;
  double follower_thread_cpu = 0, leader_thread_cpu = 0, recorder_thread_cpu = 0;  // per second
  std::uint64_t sent = 0;
  // Drops.
  std::uint64_t follower_queue = 0, leader_queue = 0, camera_queues = 0, dropped_publishes = 0, lagged_events = 0,
                data_senders = 0, recorder_inbox = 0;
  // Soak readings: resident bytes and live tasks on the transports' runtimes.
  std::vector<std::uint64_t> rss;
  std::vector<std::uint64_t> live_tasks;
  // malloc's bytes in use: resident memory that grows while these stay flat
  // is the allocator keeping pages.
  std::vector<std::uint64_t> heap;
};

std::uint64_t json_u64(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<std::uint64_t>() : 0;
}

// One session of `secs` seconds of streaming; `sample_every` > 0 reads
// resident memory and live tasks that often while it streams.
RoomRun room_session(const Where& where, double secs, std::chrono::seconds sample_every = std::chrono::seconds(0)) {
  RoomRun out;
  FrameStamps stamps;
  Samples samples;
  const RobotDescriptor d = demo::room_descriptor();
  const binding::FollowerSettings fs = demo::room_follower_settings(false);

  auto robot_inner = binding::session::join(session_config(where, "robot", "bench-arm"), "follower");
  if (!robot_inner) return out.error = "robot join: " + robot_inner.error().message(), out;
  auto robot_t = std::make_shared<TimedTransport>(*robot_inner, nullptr, &stamps, &samples);
  auto op_inner = binding::session::join(session_config(where, "operator", "operator-1"), "leader");
  if (!op_inner) return out.error = "operator join: " + op_inner.error().message(), out;
  auto op_t = std::make_shared<TimedTransport>(*op_inner, &stamps, nullptr, &samples);

  auto clock = std::make_shared<util::SystemClock>();
  auto arm = std::make_shared<sim::SimArmDriver>(d, sim::full_pose(d));
  auto follower = follower::FollowerRuntime::create(binding::follower_cfg(fs, d), robot_t, arm, clock);
  if (!follower) return out.error = "follower create", out;
  follower::FollowerRuntime& f = **follower;
  if (!f.connect()) return out.error = "follower connect", out;
  std::vector<std::shared_ptr<CameraSource>> sources;
  for (const auto& c : fs.cameras) {
    sources.push_back(std::make_shared<TestPatternSource>(c.label, c.width, c.height, c.fps, clock));
  }
  f.start_cameras(std::move(sources));

  auto created = LeaderRuntime::create(binding::leader_cfg(demo::room_leader_settings(false)), op_t,
                                       std::make_unique<RestingOperator>(d), std::make_shared<util::SystemClock>());
  if (!created) return out.error = "leader create", out;
  LeaderRuntime& l = *created;
  l.connect();

  binding::RecorderSettings rs;
  const auto rec_root =
      std::filesystem::temp_directory_path() / ("teleop-room-bench-rec-" + std::to_string(::getpid()));
  rs.root = rec_root.string();
  binding::RecorderHandle recorder(session_config(where, "recorder", "bench-arm"), rs);
  if (auto r = recorder.connect(); !r) return out.error = "recorder connect: " + r.error().message(), out;

  demo::SendTimes send_times;
  // Every sample's room is taken before the session: a soak reads this
  // process's heap, and samples growing with the session (an hour's are
  // some 10 MB) would read as the room's own creep.
  std::uint32_t frames_per_s = 0;
  for (const auto& c : fs.cameras) frames_per_s += c.fps;
  const auto room_for = [secs](double per_s) { return static_cast<std::size_t>(secs * per_s * 1.1) + 1024; };
  std::vector<double> applied_ms;
  applied_ms.reserve(room_for(200));
  std::vector<double> row_ms;
  row_ms.reserve(room_for(frames_per_s));
  {
    std::lock_guard<std::mutex> lock(samples.m);
    samples.to_follower_us.reserve(room_for(200));
    samples.video_ms.reserve(room_for(frames_per_s));
  }
  std::atomic<bool> stop_f{false}, stop_l{false}, stop_r{false}, streaming{false};
  double f_cpu = 0, l_cpu = 0, r_cpu = 0;
  std::thread robot([&] {
    const double c0 = thread_cpu_s();
    tick_timing_applied(f, send_times, stop_f, streaming, applied_ms);
    f_cpu = thread_cpu_s() - c0;
  });
  std::thread op([&] {
    const double c0 = thread_cpu_s();
    if (!l.claim_control(10.0)) return;
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (!l.hold_deadman(true) && Clock::now() < until) {
      l.tick();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    streaming = true;
    std::uint32_t last_seq = 0;
    std::optional<std::uint64_t> last_row;
    demo::paced(200, stop_l, [&] {
      const std::uint64_t at = mono_us();
      l.tick();
      const auto seq = static_cast<std::uint32_t>(l.counters()["seq"]);
      if (seq != last_seq) send_times.sent(seq, at);
      last_seq = seq;
      auto row = l.observation();
      if (row.core.capture_ts_ms && row.core.t_capture_us != last_row) {
        last_row = row.core.t_capture_us;
        row_ms.push_back(l.clock()->wall_ms() - *row.core.capture_ts_ms);
      }
    });
    l_cpu = thread_cpu_s() - c0;
  });
  std::thread rec([&] {
    const double c0 = thread_cpu_s();
    demo::paced(50, stop_r, [&] { (void)recorder.pump(); });
    r_cpu = thread_cpu_s() - c0;
  });

  // Streaming starts once the leader holds the deadman; the figures count
  // from there.
  const auto ready_by = Clock::now() + std::chrono::seconds(30);
  while (!streaming.load() && Clock::now() < ready_by) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  {
    std::lock_guard<std::mutex> lock(samples.m);
    samples.to_follower_us.clear();
    samples.video_ms.clear();
  }
  const auto live_now = [&] {
    std::uint64_t n = 0;
    for (auto* t : {robot_t->hosted(), op_t->hosted()}) {
      if (t) n += t->runtime->live_tasks();
    }
    return n;
  };
  const double cpu0 = cpu_s();
  const auto wall0 = Clock::now();
  if (sample_every.count() > 0) {
    auto next = wall0;
    while (Clock::now() - wall0 < std::chrono::duration<double>(secs)) {
      next += sample_every;
      std::this_thread::sleep_until(next);
      out.rss.push_back(demo::resident_bytes());
      out.live_tasks.push_back(live_now());
      const struct mallinfo2 mi = mallinfo2();
      out.heap.push_back(mi.uordblks + mi.hblkhd);
    }
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  }
  const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  out.cpu_per_s = (cpu_s() - cpu0) / wall;
  out.seconds = wall;
  stop_l = true;
  op.join();
  stop_f = true;
  robot.join();
  stop_r = true;
  rec.join();
  if (!streaming.load()) out.error = "the leader never held the deadman";

  // Drops, read before anyone leaves.
  if (auto m = f.runtime_metrics()) out.follower_queue = json_u64(*m, "queueDropped");
  {
    auto c = l.counters();
    for (const char* k : {"queueDropped", "eventsDropped", "triggersDropped"}) out.leader_queue += c[k];
    out.sent = c["seq"];
  }
  out.camera_queues = robot_t->camera_drops() + op_t->camera_drops();
  for (auto* t : {robot_t->hosted(), op_t->hosted()}) {
    if (!t) continue;
    out.dropped_publishes += t->dropped_publishes();
    out.lagged_events += t->meeting->lagged_events();
  }
  for (auto* t : {robot_t.get(), op_t.get()}) out.data_senders += t->stats().dropped_local;
  {
    const auto st = nlohmann::json::parse(recorder.stats(), nullptr, false);
    if (st.is_object()) out.recorder_inbox = json_u64(st, "dropped");
  }

  l.disconnect();
  (void)f.disconnect();
  recorder.close("bench done");
  std::filesystem::remove_all(rec_root);

  out.to_follower_us = samples.take(samples.to_follower_us);
  out.video_ms = samples.take(samples.video_ms);
  out.to_applied_ms = std::move(applied_ms);
  out.row_ms = std::move(row_ms);
  out.follower_thread_cpu = f_cpu / wall;
  out.leader_thread_cpu = l_cpu / wall;
  out.recorder_thread_cpu = r_cpu / wall;
  return out;
}

double pct(const std::vector<double>& v, double p) { return demo::percentile(v, p).value_or(-1); }

// The machine's one-minute load: a shared machine's figures need it beside them.
double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

// Calls `send` once a millisecond for 2 s, then lets the last ones arrive.
template <class F>
void at_1khz(F send) {
  const auto start = Clock::now();
  auto next = start;
  while (Clock::now() - start < std::chrono::seconds(2)) {
    (void)send();
    next += std::chrono::milliseconds(1);
    std::this_thread::sleep_until(next);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

std::vector<double> direct_pair_us(const std::shared_ptr<rt::Runtime>& runtime) {
  media::WebRtcApi api;
  media::RtcDataChannelInit init;
  init.ordered = false;
  init.max_retransmits = 0;
  auto pair = teleop_bench::open_channel_pair(runtime, api, init);
  teleop_bench::StampedLatencies lat;
  pair.cb->on_message([&](media::RtcDataChannelMessage m) { lat.note(m.data); });
  (void)pair.wait_open(std::chrono::seconds(5));
  at_1khz([&] { return static_cast<bool>(runtime->block_on(pair.ca->send(teleop_bench::stamped_message()))); });
  pair.close();
  return lat.take();
}

struct MiniPath {
  std::vector<double> us;
  double sfu_p50_us = -1, sfu_p99_us = -1;
};

std::expected<MiniPath, std::string> mini_clients_us(const std::shared_ptr<rt::Runtime>& runtime,
                                                     testsupport::StandinServer& server) {
  auto api = std::make_shared<media::WebRtcApi>();
  const auto room = testsupport::fresh_room_id();
  teleop_bench::StampedLatencies through;
  testsupport::MiniOptions ob;
  ob.on_message = [&](const testsupport::MiniConsumer& c, const media::RtcDataChannelMessage& m) {
    if (c.peer_id == "a" && c.label == sdk::kUnreliableLabel) through.note(m.data);
  };
  auto a = testsupport::MiniClient::join(runtime, api, server.http_base(), room, "a");
  if (!a) return std::unexpected(a.error());
  auto b = testsupport::MiniClient::join(runtime, api, server.http_base(), room, "b", std::move(ob));
  if (!b) return std::unexpected(b.error());
  if (!(*b)->wait_consumers(2, std::chrono::seconds(20)) || !(*a)->wait_producers_open(std::chrono::seconds(20))) {
    return std::unexpected("no data path");
  }
  (void)server.command({{"cmd", "stats"}, {"reset", true}});
  at_1khz([&] { return (*a)->send(true, teleop_bench::stamped_message()).has_value(); });
  auto stats = server.command({{"cmd", "stats"}});
  (*b)->leave();
  (*a)->leave();
  MiniPath out;
  out.us = through.take();
  if (stats) {
    out.sfu_p50_us = (*stats).value("forward_p50_us", -1.0);
    out.sfu_p99_us = (*stats).value("forward_p99_us", -1.0);
  }
  return out;
}


// A hosted follower handle's connect(), call to return.
std::expected<double, std::string> handle_join_ms(const Where& where) {
  const RobotDescriptor d = demo::room_descriptor();
  protocol::JointMap rest;
  for (std::string_view name : d.joint_names()) rest.emplace(std::string(name), 0.0);
  auto arm = std::make_shared<sim::SimHostArm>(d, rest);
  arm->record_writes(false);
  binding::FollowerHandle follower(session_config(where, "robot-join", "join-arm"), demo::room_follower_settings(false),
                                   arm);
  const auto start = Clock::now();
  auto r = follower.connect();
  const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!r) return std::unexpected(r.error().message());
  follower.disconnect();
  return took;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

testsupport::StandinOptions standin_options(int max_life_s) {
  testsupport::StandinOptions o{.ice_key = std::string(util::kIceKey), .ice_iv = std::string(util::kIceIv),
                                .extra_args = {"--media"}};
  o.max_life_s = max_life_s;
  return o;
}

void BM_HostedRoom(benchmark::State& state) {
  const double secs = env_seconds("ROOM_BENCH_S", 5.0);
  testsupport::StandinServer server;
  if (auto r = server.start(standin_options(600)); !r) return state.SkipWithError(r.error().c_str());
  auto runtime = *rt::Runtime::start("bench-rt", 2);
  RoomRun hosted, loop;
  std::vector<double> direct, joins, bares;
  MiniPath mini;
  double load_before = 0;
  for (auto _ : state) {
    load_before = load_average();
    hosted = room_session({true, testsupport::fresh_room_id(), server.http_base()}, secs);
    if (!hosted.error.empty()) return state.SkipWithError(("hosted: " + hosted.error).c_str());
    loop = room_session({false, "room-bench-loop-" + std::to_string(::getpid()), ""}, secs);
    if (!loop.error.empty()) return state.SkipWithError(("loopback: " + loop.error).c_str());
    auto m = mini_clients_us(runtime, server);
    if (!m) return state.SkipWithError(("mini clients: " + m.error()).c_str());
    mini = *m;
    direct = direct_pair_us(runtime);
    media::WebRtcApi bare_api;
    for (int i = 0; i < 5; ++i) {
      auto j = handle_join_ms({true, testsupport::fresh_room_id(), server.http_base()});
      if (!j) return state.SkipWithError(("join: " + j.error()).c_str());
      joins.push_back(*j);
      if (auto b = teleop_bench::bare_connect_ms(runtime, bare_api)) bares.push_back(*b);
    }
  }
  runtime->shutdown();
  const auto c = [&](const std::string& name, double v) { state.counters[name] = v; };
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : -1; };
  c("to_follower_p50_us", pct(hosted.to_follower_us, 0.5));
  c("to_follower_p99_us", pct(hosted.to_follower_us, 0.99));
  c("to_follower_samples", static_cast<double>(hosted.to_follower_us.size()));
  c("loop_to_follower_p50_us", pct(loop.to_follower_us, 0.5));
  c("loop_to_follower_p99_us", pct(loop.to_follower_us, 0.99));
  c("mini_p50_us", pct(mini.us, 0.5));
  c("mini_p99_us", pct(mini.us, 0.99));
  c("sfu_p50_us", mini.sfu_p50_us);
  c("sfu_p99_us", mini.sfu_p99_us);
  c("direct_p50_us", pct(direct, 0.5));
  c("direct_p99_us", pct(direct, 0.99));
  c("own_share_p50_us", pct(hosted.to_follower_us, 0.5) - pct(mini.us, 0.5));
  c("own_share_p99_us", pct(hosted.to_follower_us, 0.99) - pct(mini.us, 0.99));
  c("to_follower_p50_to_mini", ratio(pct(hosted.to_follower_us, 0.5), pct(mini.us, 0.5)));
  c("to_applied_p50_ms", pct(hosted.to_applied_ms, 0.5));
  c("to_applied_p99_ms", pct(hosted.to_applied_ms, 0.99));
  c("loop_to_applied_p50_ms", pct(loop.to_applied_ms, 0.5));
  c("loop_to_applied_p99_ms", pct(loop.to_applied_ms, 0.99));
  c("to_applied_p50_to_loop", ratio(pct(hosted.to_applied_ms, 0.5), pct(loop.to_applied_ms, 0.5)));
  c("to_applied_p99_to_loop", ratio(pct(hosted.to_applied_ms, 0.99), pct(loop.to_applied_ms, 0.99)));
  c("join_ms", median(joins));
  c("bare_connect_ms", median(bares));
  c("join_to_bare", ratio(median(joins), median(bares)));
  c("video_p50_ms", pct(hosted.video_ms, 0.5));
  c("video_p95_ms", pct(hosted.video_ms, 0.95));
  c("video_frames", static_cast<double>(hosted.video_ms.size()));
  c("row_p50_ms", pct(hosted.row_ms, 0.5));
  c("row_p95_ms", pct(hosted.row_ms, 0.95));
  c("loop_video_p50_ms", pct(loop.video_ms, 0.5));
  c("loop_video_p95_ms", pct(loop.video_ms, 0.95));
  c("loop_row_p50_ms", pct(loop.row_ms, 0.5));
  c("loop_row_p95_ms", pct(loop.row_ms, 0.95));
  c("cpu_per_s", hosted.cpu_per_s);
  c("loop_cpu_per_s", loop.cpu_per_s);
  c("cpu_to_loop", ratio(hosted.cpu_per_s, loop.cpu_per_s));
  c("follower_thread_cpu", hosted.follower_thread_cpu);
  c("leader_thread_cpu", hosted.leader_thread_cpu);
  c("recorder_thread_cpu", hosted.recorder_thread_cpu);
  c("loop_follower_thread_cpu", loop.follower_thread_cpu);
  c("loop_leader_thread_cpu", loop.leader_thread_cpu);
  c("loop_recorder_thread_cpu", loop.recorder_thread_cpu);
  c("drop_follower_queue", static_cast<double>(hosted.follower_queue));
  c("drop_leader_queue", static_cast<double>(hosted.leader_queue));
  c("drop_camera_queues", static_cast<double>(hosted.camera_queues));
  c("drop_publishes", static_cast<double>(hosted.dropped_publishes));
  c("drop_lagged_events", static_cast<double>(hosted.lagged_events));
  c("drop_data_senders", static_cast<double>(hosted.data_senders));
  c("drop_recorder_inbox", static_cast<double>(hosted.recorder_inbox));
  c("loadavg_1m_before", load_before);
  c("loadavg_1m_after", load_average());
  c("commands_sent", static_cast<double>(hosted.sent));
}
BENCHMARK(BM_HostedRoom)->UseRealTime()->Iterations(1)->Unit(benchmark::kSecond);

// The hosted room for TELEOP_SOAK_S seconds, readings every 10 s.
void BM_HostedRoomSoak(benchmark::State& state) {
  const double secs = env_seconds("TELEOP_SOAK_S", 600.0);
  testsupport::StandinServer server;
  auto options = standin_options(static_cast<int>(secs) + 300);
  options.keep_frames = false;  // nothing here reads them, and they would grow with the session
  if (auto r = server.start(std::move(options)); !r) {
    return state.SkipWithError(r.error().c_str());
  }
  RoomRun run;
  for (auto _ : state) {
    run = room_session({true, testsupport::fresh_room_id(), server.http_base()}, secs, std::chrono::seconds(10));
    if (!run.error.empty()) return state.SkipWithError(run.error.c_str());
  }
  if (run.rss.size() < 2) return state.SkipWithError("the soak was too short for two readings");
  const std::size_t anchor_at = run.rss.size() > 6 ? 5 : 0;  // the reading at one minute, else at 10 s
  std::uint64_t rss_max = 0, live_max = 0;
  for (std::size_t i = anchor_at; i < run.rss.size(); ++i) {
    rss_max = std::max(rss_max, run.rss[i]);
    live_max = std::max(live_max, run.live_tasks[i]);
  }
  const double anchor_mb = static_cast<double>(run.rss[anchor_at]) / 1048576.0;
  state.counters["rss_anchor_mb"] = anchor_mb;
  state.counters["rss_max_after_mb"] = static_cast<double>(rss_max) / 1048576.0;
  state.counters["rss_last_mb"] = static_cast<double>(run.rss.back()) / 1048576.0;
  state.counters["rss_max_to_anchor"] = anchor_mb > 0 ? static_cast<double>(rss_max) / 1048576.0 / anchor_mb : -1;
  state.counters["live_tasks_anchor"] = static_cast<double>(run.live_tasks[anchor_at]);
  state.counters["live_tasks_max_after"] = static_cast<double>(live_max);
  state.counters["live_tasks_last"] = static_cast<double>(run.live_tasks.back());
  state.counters["readings"] = static_cast<double>(run.rss.size());
  state.counters["heap_anchor_mb"] = static_cast<double>(run.heap[anchor_at]) / 1048576.0;
  state.counters["heap_last_mb"] = static_cast<double>(run.heap.back()) / 1048576.0;
  std::string trail;
  for (std::size_t i = 0; i < run.rss.size(); ++i) {
    trail += std::to_string(run.rss[i] / 1048576) + "MB/" + std::to_string(run.heap[i] / 1048576) + "MB/" +
             std::to_string(run.live_tasks[i]) + " ";
  }
  state.SetLabel(trail);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (std::getenv("TELEOP_SOAK_S")) {
    benchmark::RegisterBenchmark("BM_RoomSoak", BM_RoomSoak)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("BM_HostedRoomSoak", BM_HostedRoomSoak)
        ->UseRealTime()
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
