// The operator side's periods and calls around the core, each beside the
// core call it wraps, measured in the same run:
// - the runtime's tick (queue drain, operator read, core period, routing)
//   against a quiet transport and over the loopback net to a robot's sink,
//   beside LeaderCore::tick_into alone; allocations per period counted;
// - observation() with three cameras beside LeaderCore::synced_observation;
// - deliver_rows per recorded row, with JPEG frames written as received and
//   with I420 frames encoded, beside SessionRecorder::observation alone;
// - LeaderHandle::tick beside LeaderRuntime::tick.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

#include "binding/leader_handle.hpp"
#include "binding/session.hpp"
#include "control/control_msg.hpp"
#include "leader/runtime.hpp"
#include "protocol/wire.hpp"
#include "sim/arm.hpp"
#include "sim/host_arm.hpp"
#include "sim/moving_i420.hpp"
#include "sim/quiet_transport.hpp"
#include "../tests/support/quiet_sink.hpp"
#include "support/alloc_count.hpp"
#include "transport/loopback.hpp"

using teleop::control::LeaderControl;
using teleop::control::LeaderCore;
using teleop::control::LeaderOutput;
using teleop::leader::LeaderCfg;
using teleop::leader::LeaderRuntime;
using teleop::leader::LeaderShared;
using teleop::leader::OperatorSource;
using teleop::leader::PixelEntry;
using teleop::protocol::CameraFrame;
using teleop::protocol::FrameKind;
using teleop::protocol::JointMap;
using teleop::protocol::Lane;
using teleop::protocol::RobotDescriptor;
using teleop::protocol::SafetyConfig;
using teleop::protocol::SyncedRow;
using teleop::session_dir::RecorderCfg;
using teleop::session_dir::SessionRecorder;
using teleop::transport::LoopbackNet;
using teleop::transport::RemoteFrame;
using teleop::transport::RemoteTrack;
using teleop::transport::Transport;
using teleop::transport::TransportResult;

namespace {

using namespace teleop;

// Benchmarks the leader runtime's periods, its observation call, its row recording and the host
// handle, each beside the narrower call it wraps. A hand-stepped BenchClock sets time, so each
// tick advances exactly 1 ms, and Operator7 and HostOperator7 stand in for the operator's device.
// Synced replays an announce, three camera tracks and a second of state and video frames into a
// runtime, so observation calls have a newest row. open_recorder gives the recording benchmarks an
// episode under a scratch directory that is removed at the end. kEpochMs is the origin of every
// wall time built here.
constexpr double kEpochMs = 1'700'000'000'000.0;

// Time moves only through step or a direct store to mono. At the starting mono of 10 s, wall_ms is
// kEpochMs plus 10'000.
class BenchClock final : public util::SessionClock {
 public:
  std::string debug_text() const override { return "bench"; }
  double mono_s() const override { return mono.load(std::memory_order_relaxed); }
  double wall_ms() const override { return kEpochMs + mono_s() * 1000.0; }
  void step(double s) { mono.store(mono.load(std::memory_order_relaxed) + s, std::memory_order_relaxed); }
  std::atomic<double> mono{10.0};
};

RobotDescriptor arm7() { return sim::seven_joint_arm(); }

// The operator's device: the pose is rewritten in place, as a host adapter
// that keeps its map would.
class Operator7 final : public OperatorSource {
 public:
  RobotDescriptor descriptor() const override { return arm7(); }
  std::expected<JointMap, std::string> read_joints() override { return pose_; }
  // A pose of a different size is first replaced by a copy of pose_, and then every value is
  // rewritten in place. t_ gains 0.001 per joint and k starts at 0.2 for the first joint, so the
  // first call sets that joint to 0.3 * sin(0.001 * 0.2).
  std::expected<void, std::string> read_into(JointMap& pose) override {
    if (pose.size() != pose_.size()) pose = pose_;
    double k = 0.1;
    for (auto& [name, v] : pose) v = 0.3 * std::sin((t_ += 0.001) * (k += 0.1));
    return {};
  }

 private:
  // Seven zeros keyed by the arm's joint names; read_joints returns this map unchanged.
  JointMap pose_ = [] {
    JointMap m;
    for (auto n : arm7().joint_names()) m.emplace(std::string(n), 0.0);
    return m;
  }();
  double t_ = 0.0;
};

LeaderCfg bench_cfg() {
  LeaderCfg cfg;
  cfg.publish_hz = 1000;
  cfg.heartbeat_hz = 4'000'000'000u;  // a heartbeat on every period
  cfg.stats_hz = 0;
  cfg.ping_hz = 0;
  return cfg;
}

// A runtime holding the lease with the deadman squeezed, so every period
// sends a command and a heartbeat.
LeaderRuntime armed_runtime(std::shared_ptr<Transport> transport, std::shared_ptr<BenchClock> clock) {
  auto rt = LeaderRuntime::create(bench_cfg(), std::move(transport), std::make_unique<Operator7>(), clock);
  if (!rt) throw std::runtime_error(rt.error().message());
  rt->connect();
  {
    // The core's lock guard lives only for this block, so it is released before hold_deadman runs.
    auto core = rt->shared()->core().lock().value();
    (void)core->on_control("robot", LeaderControl{LeaderControl::Grant{0x2a, std::nullopt}});
  }
  if (!rt->hold_deadman(true)) throw std::runtime_error("deadman refused");
  return std::move(*rt);
}

void BM_CoreTickInto(benchmark::State& state) {
  // The bare core gets the same core settings as the runtime, with the grant and the deadman
  // applied to it directly. Its figure is the one BM_RuntimeTickQuiet is set beside.
  auto core = LeaderCore::create(arm7(), bench_cfg().core_cfg()).value();
  (void)core.on_control("robot", LeaderControl{LeaderControl::Grant{0x2a, std::nullopt}});
  (void)core.hold_deadman(true, nullptr);
  Operator7 op;
  JointMap pose;
  LeaderOutput out;
  double t = 10.0;
  // The warm ticks run while pose is still empty; read_into fills it on the first timed iteration.
  // t starts at the same 10 s as BenchClock's mono.
  for (int i = 0; i < 100; ++i) core.tick_into(&pose, t += 0.001, out);
  const auto before = g_allocs.load();
  for (auto _ : state) {
    (void)op.read_into(pose);
    core.tick_into(&pose, t += 0.001, out);
    benchmark::DoNotOptimize(out.frames.data());
  }
  state.counters["allocs"] = allocs_per_iteration(state, before);
}
BENCHMARK(BM_CoreTickInto);

// Counts the once-a-second summaries.
class CountingQuiet final : public sim::QuietTransport {
 public:
  CountingQuiet() : QuietTransport("op") {}
  TransportResult publish_stats(const nlohmann::json&) override {
    ++reports;
    return {};
  }
  std::uint64_t reports = 0;
};

void BM_RuntimeTickQuiet(benchmark::State& state) {
  auto clock = std::make_shared<BenchClock>();
  auto transport = std::make_shared<CountingQuiet>();
  LeaderRuntime rt = armed_runtime(transport, clock);
  // Allocations of the 900 periods after a summary: the summary itself (once
  // a second) builds its JSON; the periods between allocate nothing.
  while (transport->reports == 0) {
    // Steps period by period until the first summary has been published, so the count below starts
    // right after one.
    clock->step(0.001);
    rt.tick();
  }
  // The 900 periods at 1 ms each stay short of the next once-a-second summary, so this average
  // covers only the periods between summaries.
  const auto quiet_before = g_allocs.load();
  for (int i = 0; i < 900; ++i) {
    clock->step(0.001);
    rt.tick();
  }
  state.counters["allocs_between_reports"] = static_cast<double>(g_allocs.load() - quiet_before) / 900.0;
  const auto before = g_allocs.load();
  for (auto _ : state) {
    clock->step(0.001);
    rt.tick();
  }
  state.counters["allocs"] = allocs_per_iteration(state, before);
  // commands_sent also counts the warm periods above, and it must be at least the number of timed
  // iterations.
  if (rt.counters().at("commands_sent") < static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("a period sent no command");
}
BENCHMARK(BM_RuntimeTickQuiet);

// A robot's sink that counts what reaches it.
class RobotSink final : public support::QuietSink {
 public:
  void on_frame(std::string_view, std::string_view bytes, Lane) override { bytes_ += bytes.size(); }
  std::uint64_t bytes_ = 0;
};

void BM_RuntimeTickLoopback(benchmark::State& state) {
  // Two peers join one loopback net: the runtime publishes as "op", and the robot's sink adds up
  // the bytes that reach it.
  auto net = LoopbackNet::create();
  auto me = net->join("op").value();
  auto robot = net->join("robot").value();
  auto sink = std::make_shared<RobotSink>();
  robot->attach(sink);
  auto clock = std::make_shared<BenchClock>();
  LeaderRuntime rt = armed_runtime(me, clock);
  for (int i = 0; i < 100; ++i) {
    clock->step(0.001);
    rt.tick();
  }
  const auto before = g_allocs.load();
  for (auto _ : state) {
    clock->step(0.001);
    rt.tick();
  }
  state.counters["allocs"] = allocs_per_iteration(state, before);
  // A run in which no bytes arrived is reported as an error rather than as a figure.
  if (sink->bytes_ == 0) state.SkipWithError("nothing reached the robot");
}
BENCHMARK(BM_RuntimeTickLoopback);

// ------------------------------------------------------------ observations

// A runtime fed an announce with three cameras, a second of joint states and
// camera frames through its sink, so the joiner holds a newest row.
struct Synced {
  std::shared_ptr<BenchClock> clock = std::make_shared<BenchClock>();
  std::optional<LeaderRuntime> rt;
  Synced() {
    // The announce declares three 64x48 tracks at 30 fps. on_track binds T0, T1 and T2 to those
    // labels in the same order, and the tick that follows sets the cameras.
    auto made = LeaderRuntime::create(bench_cfg(), std::make_shared<sim::QuietTransport>("op"),
                                      std::make_unique<Operator7>(), clock);
    rt.emplace(std::move(*made));
    rt->connect();
    LeaderShared& s = *rt->shared();
    nlohmann::json body = arm7().to_json();
    body["v"] = 2;
    body["t"] = "desc";
    body["robot_id"] = "arm";
    body["schema_hash"] = arm7().schema_hash();
    body["schema_fp"] = arm7().schema_fp();
    body["vepoch_wall"] = kEpochMs;
    nlohmann::json tracks = nlohmann::json::array();
    for (const char* label : {"front", "side", "wrist"}) {
      tracks.push_back({{"label", label}, {"w", 64}, {"h", 48}, {"fps", 30}});
    }
    body["vtracks"] = tracks;
    s.on_frame("robot", protocol::wire::encode_json(FrameKind::Descriptor, body), Lane::Reliable);
    int n = 0;
    for (const char* label : {"front", "side", "wrist"}) {
      s.on_track(RemoteTrack{"T" + std::to_string(n++), "robot", label, std::nullopt, true});
    }
    rt->tick();  // the cameras are set
    const auto i420 = std::make_shared<const std::vector<std::uint8_t>>(sim::moving_i420(64, 48, 0));
    std::uint32_t seq = 0;
    // Sends 101 state frames 10 ms apart, from 0 to 1 s, moving the clock to each frame's time
    // first. Every 30 ms, 34 times in all (0 to 990'000 µs), one video frame per camera follows,
    // and a tick comes after each step.
    for (std::uint64_t t_us = 0; t_us <= 1'000'000; t_us += 10'000) {
      clock->mono.store(10.0 + static_cast<double>(t_us) / 1e6);
      protocol::wire::StateFrame f;
      f.seq = ++seq;
      f.t_capture_us = t_us;
      f.observation_id = seq;
      f.joints = std::vector<float>(7, 0.25f);
      s.on_frame("robot", protocol::wire::encode_state(arm7().wire_schema(), f), Lane::Unreliable);
      if (t_us % 30'000 == 0) {
        for (int k = 0; k < 3; ++k) {
          const std::uint64_t unix_us = static_cast<std::uint64_t>(kEpochMs) * 1000 + t_us;
          // The upper 32 bits hold whole seconds plus 2'208'988'800. The lower 32 bits hold the
          // leftover microseconds scaled to a fraction of 2^32, truncated.
          const std::uint64_t ntp = ((unix_us / 1'000'000 + 2'208'988'800ull) << 32) |
                                    (((unix_us % 1'000'000) << 32) / 1'000'000);
          // The RTP time t_us * 9 / 100 counts 90'000 ticks per second; for example, 30'000 µs
          // gives 2700.
          s.on_video(RemoteFrame{ntp, "T" + std::to_string(k), image::FramePixels::i420(i420, 64, 48), 0,
                                 static_cast<std::uint32_t>(t_us * 9 / 100), false});
        }
      }
      rt->tick();
    }
  }
};

void BM_CoreSyncedObservation(benchmark::State& state) {
  Synced s;
  for (auto _ : state) {
    // The lock is taken inside the timed loop, so its cost is counted in every iteration.
    auto core = s.rt->shared()->core().lock().value();
    benchmark::DoNotOptimize(core->synced_observation());
  }
}
BENCHMARK(BM_CoreSyncedObservation);

void BM_RuntimeObservation3Cameras(benchmark::State& state) {
  Synced s;
  std::size_t images = 0;
  for (auto _ : state) {
    auto o = s.rt->observation();
    images = o.images.size();
    benchmark::DoNotOptimize(o);
  }
  // Only the last iteration's image count is checked; a count of three means the row carried every
  // camera.
  if (images != 3) state.SkipWithError("the row lacks its three images");
}
BENCHMARK(BM_RuntimeObservation3Cameras);

// ------------------------------------------------------------ recorded rows

std::filesystem::path scratch(const char* name) {
  // Removes whatever an earlier run left at the path but does not create the directory.
  auto p = std::filesystem::temp_directory_path() / (std::string("teleop-bench-") + name);
  std::filesystem::remove_all(p);
  return p;
}

SessionRecorder open_recorder(const std::filesystem::path& root) {
  RecorderCfg rc = RecorderCfg::defaults();
  rc.root = root;
  // Rows and images each get a queue of 1 << 20 (1'048'576) entries.
  rc.row_queue_capacity = 1 << 20;
  rc.image_queue_capacity = 1 << 20;
  auto rec = SessionRecorder::open(rc, arm7(), SafetyConfig{}, "bench", 1.0);
  if (!rec) throw std::runtime_error("recorder");
  if (!rec->start_episode("bench", std::string("ep"), std::nullopt, 1.0)) throw std::runtime_error("episode");
  return std::move(*rec);
}

// Hands the same three-camera row straight to the recorder, with no pixel store or runtime in
// between. This is the figure the recorded-row benchmarks are set beside.
void BM_RecorderObservationAlone(benchmark::State& state) {
  const auto root = scratch("alone");
  SessionRecorder rec = open_recorder(root);
  session_dir::ObservationSource o;
  o.cameras = {{"front", {1, 0.1, 1.0}}, {"side", {1, 0.1, 1.0}}, {"wrist", {1, 0.1, 1.0}}};
  session_dir::StateSource st;
  for (auto n : arm7().joint_names()) st.joints.emplace(std::string(n), 0.25);
  std::uint32_t seq = 0;
  for (auto _ : state) {
    // State and observation share one seq, which rises by one per row.
    o.seq = st.seq = ++seq;
    o.observation_id = seq;
    rec.observation(session_dir::observation_row(o), session_dir::state_row(st));
  }
  // The episode is closed before its directory is removed.
  rec.close(2.0);
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_RecorderObservationAlone);

// One recorded row with three cameras whose pixels are in the store.
void deliver_recorded(benchmark::State& state, bool jpeg) {
  // The store entries and the row are prepared with timing paused. Each timed call is therefore
  // deliver_rows alone, on a row whose three frames carry the fresh id.
  Synced s;
  const auto root = scratch(jpeg ? "jpeg" : "i420");
  s.rt->set_recorder(open_recorder(root));
  const auto jpeg_bytes = std::make_shared<const std::vector<std::uint8_t>>(4096, 0xAB);
  SyncedRow row;
  for (auto n : arm7().joint_names()) row.joints.emplace(std::string(n), 0.25);
  std::uint32_t id = 1000;
  for (auto _ : state) {
    state.PauseTiming();
    ++id;
    // The I420 image changes with id, while the JPEG path reuses one 4096-byte buffer of 0xAB
    // bytes.
    const auto i420 = std::make_shared<const std::vector<std::uint8_t>>(sim::moving_i420(64, 48, id));
    {
      auto store = s.rt->shared()->pixel_store().lock().value();
      for (const char* label : {"front", "side", "wrist"}) {
        (*store)[label].push_with([&](PixelEntry& e) {
          e.id = id;
          e.pixels = jpeg ? image::FramePixels::jpeg(jpeg_bytes) : image::FramePixels::i420(i420, 64, 48);
        });
        // Each label's CameraFrame carries id * 1000 and id, the same id given to the store
        // entries and to the row's observation_id.
        row.frames[label] = CameraFrame{id * 1000ull, id};
      }
    }
    row.t_us = id * 1000ull;
    row.observation_id = id;
    state.ResumeTiming();
    s.rt->deliver_rows({row});
  }
  // Recording is stopped before the scratch directory is removed.
  s.rt->stop_recording();
  std::filesystem::remove_all(root);
}
void BM_DeliverRowRecordedJpeg(benchmark::State& state) { deliver_recorded(state, true); }
void BM_DeliverRowRecordedI420Encoded(benchmark::State& state) { deliver_recorded(state, false); }
BENCHMARK(BM_DeliverRowRecordedJpeg);
BENCHMARK(BM_DeliverRowRecordedI420Encoded);

// ------------------------------------------------------------ the handle

class HostOperator7 final : public binding::OperatorCallbacks {
 public:
  binding::DescriptorFfi descriptor() override { return sim::descriptor_ffi(arm7()); }
  // The same seven values of 0.1 on every read, served through the binding's callback interface.
  std::expected<std::map<std::string, double>, binding::TeleopError> read_joints() override { return pose_; }

 private:
  std::map<std::string, double> pose_ = [] {
    std::map<std::string, double> m;
    for (auto n : arm7().joint_names()) m.emplace(std::string(n), 0.1);
    return m;
  }();
};

// Ticks the runtime with the operator read through binding::HostOperatorSource and HostOperator7's
// callbacks. Unlike armed_runtime, no grant and no deadman are set up here.
void BM_RuntimeTickHostOperator(benchmark::State& state) {
  auto clock = std::make_shared<BenchClock>();
  auto rt = LeaderRuntime::create(bench_cfg(), std::make_shared<sim::QuietTransport>("op"),
                                  std::make_unique<binding::HostOperatorSource>(std::make_shared<HostOperator7>()),
                                  clock)
                .value();
  rt.connect();
  for (auto _ : state) {
    clock->step(0.001);
    rt.tick();
  }
}
BENCHMARK(BM_RuntimeTickHostOperator);

// host_clock is set, so each tick is given the host's time: 1000 µs after the last one, starting
// at 10 s.
void BM_HandleTick(benchmark::State& state) {
  binding::LeaderSettings s;
  s.publish_hz = 1000;
  s.heartbeat_hz = 1;
  s.host_clock = true;
  const std::string meeting = "bench-leader-handle";
  binding::LeaderHandle h(binding::SessionConfig{meeting, "", "op", "", "op", true}, s,
                          std::make_shared<HostOperator7>());
  if (!h.connect()) state.SkipWithError("connect");
  std::uint64_t now_us = 10'000'000;
  for (auto _ : state) {
    auto events = h.tick(now_us += 1000);
    benchmark::DoNotOptimize(events);
  }
  h.disconnect();
  binding::reset_loopback(meeting);
}
BENCHMARK(BM_HandleTick);

}  // namespace

BENCHMARK_MAIN();
