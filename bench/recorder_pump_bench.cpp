// The recorder's pump, each figure beside an anchor measured in the same run:
// - observations per second through the pump (decode, store, join, queue and
//   the row written; no cameras) beside SessionRecorder::observation alone;
// - a sustained 10 s session paced in real time (1 kHz state frames, three
//   cameras at 30 fps with 50 KB JPEGs) through the pump into a scratch
//   folder: the pump's CPU time per second of session, beside the session
//   writer alone taking the same rows and images; every drop counter 0;
// - pairing one row with three cameras whose indexes hold 512 frames each,
//   beside three std::lower_bound calls over the same indexes.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol/wire.hpp"
#include "recorder/recorder_peer.hpp"
#include "sim/quiet_transport.hpp"
#include "support/alloc_count.hpp"

namespace teleop {

using protocol::FrameKind;
using protocol::JointMap;
using protocol::Lane;
using protocol::RobotDescriptor;
using protocol::SafeState;
using protocol::SafetyConfig;
using protocol::WireSchema;
using recorder::CameraIndex;
using recorder::PairedFrame;
using recorder::RecorderPeer;
using recorder::RecorderPeerCfg;
using recorder::RowJoiner;
using session_dir::RecorderCfg;
using session_dir::SessionRecorder;
using transport::RemoteFrame;
using transport::RemoteTrack;
namespace {

// Session epoch in Unix milliseconds, the same value the announce carries as vepoch_wall; the
// state path and the writer path both add capture offsets to it, and ntp_of converts from it.
constexpr double kEpochMs = 1'700'000'000'000.0;
const char* const kCameras[] = {"wrist", "top", "side"};

// Returns the announce body the rig and the anchors build their descriptor from. The six joint
// names (five arm, one grip) must match the six floats every observation carries. Both rates are
// set to 1000 to match the 1 kHz state stream.
nlohmann::json announce(bool cameras) {
  auto body = nlohmann::json::parse(R"({
    "robot_id": "arm-7", "profile": "so100", "control_hz": 1000, "caps": [], "sid": "bench", "lh": "op-1",
    "groups": [{"name": "arm", "names": ["j1","j2","j3","j4","j5"], "space": "position", "units": "deg"},
               {"name": "grip", "names": ["g"], "space": "position", "units": "norm"}],
    "vepoch_wall": 1700000000000.0, "obs_hz": 1000
  })");
  // With cameras, adds one vtrack per label. The label and pid built here are what the sink later
  // matches against the tracks announced in PumpRig.
  if (cameras) {
    body["vtracks"] = nlohmann::json::array();
    for (const char* c : kCameras) body["vtracks"].push_back({{"label", c}, {"pid", std::string("p-") + c}});
  }
  return body;
}

// A scratch root removed with the object.
struct ScratchRoot {
  std::filesystem::path path;
  explicit ScratchRoot(const char* tag)
      : path(std::filesystem::temp_directory_path() /
             (std::string("teleop-pump-bench-") + tag + "-" + std::to_string(::getpid()))) {
    // Clears anything left in the path before use, since the name only varies by tag and process
    // id.
    std::filesystem::remove_all(path);
  }
  // Uses the error_code overload so a failed removal cannot throw out of the destructor.
  ~ScratchRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Builds a state frame whose seq, applied_seq and observation id all come from oid, with the two
// 32-bit fields truncated. The six joints match the announce's six names, so encode_state against
// the rig's schema accepts it.
protocol::wire::StateFrame observation(std::uint64_t oid, std::uint64_t t_us) {
  protocol::wire::StateFrame f;
  f.seq = static_cast<std::uint32_t>(oid);
  f.t_capture_us = t_us;
  f.observation_id = oid;
  f.safe_state = SafeState::Active;
  f.applied_seq = static_cast<std::uint32_t>(oid);
  f.joints = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
  return f;
}

// Converts an offset in microseconds from the session epoch into a 64-bit NTP timestamp. The upper
// 32 bits hold seconds since the NTP epoch, and the lower 32 bits hold the fraction of a second.
std::uint64_t ntp_of(std::uint64_t t_us) {
  const auto unix_us = static_cast<std::uint64_t>(kEpochMs * 1000.0) + t_us;
  // Adds the fixed offset that moves a count of seconds from the Unix epoch to the NTP epoch.
  const std::uint64_t seconds = unix_us / 1'000'000 + 2'208'988'800;
  const std::uint64_t rest = unix_us % 1'000'000;
  // Because rest is below 10^6, shifting it left 32 bits stays under 2^52 and cannot overflow.
  // Adding half a million rounds to nearest. For example, rest = 500000 gives a fraction of 2^31,
  // which is half a second.
  return (seconds << 32) | (((rest << 32) + 500'000) / 1'000'000);
}

// Reads the CPU time of the calling thread only, so work done on any other thread is not counted.
double thread_cpu_s() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A peer that adopted the robot and opened an episode, fed through its sink.
struct PumpRig {
  // Declared first so it is built before the peer and destroyed after it. The destructor closes
  // the peer while the folder still exists.
  ScratchRoot root;
  std::shared_ptr<RecorderPeer> peer;
  RobotDescriptor descriptor;
  WireSchema schema;

  // The order is fixed: the descriptor frame first, then the three camera tracks, then the
  // episode_start event, and finally one pump. After that pump the peer has adopted the robot and
  // opened an episode before any benchmark feeds it.
  PumpRig(const char* tag, bool cameras) : root(tag) {
    RecorderPeerCfg cfg;
    cfg.root = root.path;
    peer = std::make_shared<RecorderPeer>(
        RecorderPeer::create(std::move(cfg), std::make_shared<sim::QuietTransport>("recorder")));
    const auto body = announce(cameras);
    // Built from the same body sent to the peer, so the schema used to encode frames matches the
    // one the peer decodes with.
    descriptor = *RobotDescriptor::from_json(body);
    schema = descriptor.wire_schema();
    auto& sink = *peer->sink();
    sink.on_frame("robot", protocol::wire::encode_json(FrameKind::Descriptor, body), Lane::Reliable);
    if (cameras) {
      for (const char* c : kCameras) sink.on_track(RemoteTrack{std::string("t-") + c, "robot", std::string(c), std::nullopt, true});
    }
    sink.on_frame("robot", protocol::wire::encode_json(FrameKind::Event, {{"op", "ev"}, {"kind", "episode_start"}}), Lane::Reliable);
    peer->pump();
  }
  ~PumpRig() { peer->close("closed"); }
};

// Feeds the writer directly with the same kind of row the pump would produce, one per iteration.
// Nothing is decoded, joined or queued, which gives the anchor for BM_PumpObservations.
void BM_SessionObservationAnchor(benchmark::State& state) {
  ScratchRoot root("writer");
  RecorderCfg cfg;
  cfg.root = root.path;
  const auto desc = *RobotDescriptor::from_json(announce(false));
  auto rec = SessionRecorder::open(cfg, desc, SafetyConfig{}, std::string("anchor"), 1.7e9);
  (void)rec->start_episode("", std::string("e"), 1, 1.7e9);
  std::uint64_t oid = 0;
  JointMap joints = *desc.unpack(std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f});
  const auto before = g_allocs.load();
  for (auto _ : state) {
    ++oid;
    session_dir::ObservationSource h;
    h.observation_id = oid;
    // The observation id stands for milliseconds. For example, oid 1500 gives a monotonic time of
    // 1.5 s and a wall time of 1500 ms past the epoch.
    h.capture_mono = static_cast<double>(oid) / 1000.0;
    h.capture_ts = kEpochMs + static_cast<double>(oid);
    h.t_capture_us = oid * 1000;
    h.seq = static_cast<std::uint32_t>(oid);
    session_dir::StateSource s;
    s.seq = h.seq;
    s.read_ts = h.capture_ts;
    s.read_mono = h.capture_mono;
    s.state = SafeState::Active;
    s.joints = joints;
    rec->observation(session_dir::observation_row(h), session_dir::state_row(s));
  }
  state.counters["allocs_per_obs"] = allocs_per_iteration(state, before);
  rec->close(1.7e9);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionObservationAnchor);

void BM_PumpObservations(benchmark::State& state) {
  constexpr std::uint64_t kBatch = 256;
  PumpRig rig("pump", false);
  std::vector<std::string> frames(kBatch);
  std::uint64_t oid = 0;
  const auto before = g_allocs.load();
  for (auto _ : state) {
    // Encoding the 256 frames happens outside the timed part. Only the sink's on_frame calls and
    // the pump that drains them are timed.
    state.PauseTiming();
    for (auto& f : frames) {
      ++oid;
      f = protocol::wire::encode_state(rig.schema, observation(oid, oid * 1000));
    }
    state.ResumeTiming();
    for (const auto& f : frames) rig.peer->sink()->on_frame("robot", f, Lane::Unreliable);
    rig.peer->pump();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
  state.counters["allocs_per_obs"] =
      benchmark::Counter(static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations() * kBatch));
  // Cumulative over all iterations, read from the peer's own counter.
  state.counters["written"] = static_cast<double>(rig.peer->counters().observations_written);
}
BENCHMARK(BM_PumpObservations);

// The sustained session: `through_pump` feeds the peer's sink and pumps
// every 10 ms; otherwise the same rows and images go to a SessionRecorder
// directly. Both paced in real time for 10 s; the host thread's CPU time is
// reported per second of session.
void sustained(benchmark::State& state, bool through_pump) {
  constexpr int kSeconds = 10;
  constexpr int kStepMs = 10;
  // One shared 50,000-byte buffer. Every camera frame in the pump path wraps it through pixels
  // rather than building a new image.
  auto jpeg = std::make_shared<std::vector<std::uint8_t>>(50'000, 0x5A);
  (*jpeg)[0] = 0xFF;
  (*jpeg)[1] = 0xD8;
  const image::FramePixels pixels = image::FramePixels::jpeg(jpeg);
  for (auto _ : state) {
    std::unique_ptr<PumpRig> rig;
    std::optional<SessionRecorder> writer;
    ScratchRoot root("writer-sustained");
    const auto desc = *RobotDescriptor::from_json(announce(true));
    if (through_pump) {
      rig = std::make_unique<PumpRig>("sustained", true);
    } else {
      RecorderCfg cfg;
      cfg.root = root.path;
      writer.emplace(std::move(*SessionRecorder::open(cfg, desc, SafetyConfig{}, std::string("anchor"), 1.7e9)));
      (void)writer->start_episode("", std::string("e"), 1, 1.7e9);
    }
    const JointMap joints = *desc.unpack(std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f});
    const auto start = std::chrono::steady_clock::now();
    double cpu = 0.0;
    std::uint64_t oid = 0;
    std::uint32_t frame_id = 0;
    std::string bytes;
    // 10 s in steps of 10 ms gives 1000 steps. Each step carries 10 state frames 1 ms apart, which
    // is the 1 kHz stream.
    for (int step = 0; step < kSeconds * 1000 / kStepMs; ++step) {
      // Sleeps until an absolute deadline measured from start, so a late step does not push back
      // every later one.
      std::this_thread::sleep_until(start + std::chrono::milliseconds(step * kStepMs));
      const double c0 = thread_cpu_s();
      const std::uint64_t step_us = static_cast<std::uint64_t>(step) * kStepMs * 1000;
      // Frames of this step's 10 ms: one per camera every 33.3 ms.
      const std::uint64_t first_frame = (step_us + 33'332) / 33'333;
      const std::uint64_t end_frame = (step_us + kStepMs * 1000 + 33'332) / 33'333;
      for (int ms = 0; ms < kStepMs; ++ms) {
        ++oid;
        const std::uint64_t t = step_us + static_cast<std::uint64_t>(ms) * 1000;
        if (through_pump) {
          bytes.clear();
          protocol::wire::append_state(bytes, rig->schema, observation(oid, t));
          rig->peer->sink()->on_frame("robot", bytes, Lane::Unreliable);
        } else {
          session_dir::ObservationSource h;
          h.observation_id = oid;
          h.capture_mono = static_cast<double>(t) / 1e6;
          h.capture_ts = kEpochMs + static_cast<double>(t) / 1000.0;
          h.t_capture_us = t;
          h.seq = static_cast<std::uint32_t>(oid);
          // Every row stamps each camera with the latest frame_id issued before this step's
          // frames.
          for (const char* c : kCameras) h.cameras[c] = session_dir::CameraStamp{frame_id, h.capture_mono, h.capture_ts};
          session_dir::StateSource s;
          s.seq = h.seq;
          s.read_ts = h.capture_ts;
          s.read_mono = h.capture_mono;
          s.joints = joints;
          writer->observation(session_dir::observation_row(h), session_dir::state_row(s));
        }
      }
      for (std::uint64_t n = first_frame; n < end_frame; ++n) {
        ++frame_id;
        for (const char* c : kCameras) {
          if (through_pump) {
            RemoteFrame f;
            // The pump path carries each frame's capture time in NTP form on the same session
            // epoch, which lets the joiner pair it with state rows.
            f.capture_ntp = ntp_of(n * 33'333);
            f.track_id = std::string("t-") + c;
            f.pixels = pixels;
            rig->peer->sink()->on_video(std::move(f));
          } else {
            writer->image(c, frame_id, *jpeg);
          }
        }
      }
      if (through_pump) rig->peer->pump();
      // Only the work done inside a step is added; time spent in sleep_until is excluded.
      cpu += thread_cpu_s() - c0;
    }
    // Divides by the session length, so 0.05 means 50 ms of this thread's CPU per second of
    // session.
    state.counters["cpu_s_per_session_s"] = cpu / kSeconds;
    if (through_pump) {
      const util::json::Map stats = rig->peer->stats_json();
      state.counters["observations"] = static_cast<double>(rig->peer->counters().observations_written);
      state.counters["inbox_dropped"] = static_cast<double>(rig->peer->counters().dropped);
      const auto snap = rig->peer->recorder()->snapshot();
      std::uint64_t lost = 0;
      // Adds up the drop count of every named stream in the writer's snapshot.
      for (const auto& [name, n] : snap->dropped) lost += n;
      state.counters["writer_dropped"] = static_cast<double>(lost);
      state.counters["incomplete"] = static_cast<double>(rig->peer->joiner()->incomplete);
    } else {
      const auto snap = writer->snapshot();
      std::uint64_t lost = 0;
      for (const auto& [name, n] : snap->dropped) lost += n;
      state.counters["writer_dropped"] = static_cast<double>(lost);
      writer->close(1.7e9);
    }
  }
}

void BM_SustainedWriterAnchor(benchmark::State& state) { sustained(state, false); }
// A single iteration, because each one runs 10 s of real time.
BENCHMARK(BM_SustainedWriterAnchor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_SustainedPump(benchmark::State& state) { sustained(state, true); }
BENCHMARK(BM_SustainedPump)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Fills each camera's index with kBound entries whose times are 101 µs after each 33,333 µs tick.
// Frame ids run on across cameras, from 1 to three times kBound.
RowJoiner full_joiner() {
  RowJoiner j = RowJoiner::create({"wrist", "top", "side"}, 50.0, 400.0);
  std::uint32_t id = 0;
  for (auto& [label, index] : j.frames) {
    for (std::uint64_t n = 0; n < CameraIndex::kBound; ++n) index.entries.emplace_back(n * 33'333 + 101, ++id);
  }
  return j;
}

void BM_LowerBoundAnchor(benchmark::State& state) {
  const RowJoiner j = full_joiner();
  std::uint64_t t = 0;
  for (auto _ : state) {
    // Steps the target by a fixed stride and wraps it within the indexed time span. Both pairing
    // benchmarks therefore look up the same sequence of times.
    t = (t + 7'919) % (CameraIndex::kBound * 33'333);
    for (const auto& label : j.labels) {
      const auto& e = j.frames.find(label)->second.entries;
      // Searches on the entry's time (first). That is one binary search per camera, with no
      // pairing logic.
      benchmark::DoNotOptimize(std::lower_bound(e.begin(), e.end(), t, [](const auto& x, std::uint64_t v) {
        return x.first < v;
      }));
    }
  }
}
BENCHMARK(BM_LowerBoundAnchor);

void BM_PairRowThreeCameras(benchmark::State& state) {
  const RowJoiner j = full_joiner();
  std::vector<PairedFrame> out;
  // Three slots, one per camera. Clearing before each pair call keeps the vector from reallocating
  // inside the loop.
  out.reserve(3);
  std::uint64_t t = 0;
  for (auto _ : state) {
    t = (t + 7'919) % (CameraIndex::kBound * 33'333);
    out.clear();
    benchmark::DoNotOptimize(j.pair(t, out));
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_PairRowThreeCameras);

}  // namespace
}  // namespace teleop

BENCHMARK_MAIN();
