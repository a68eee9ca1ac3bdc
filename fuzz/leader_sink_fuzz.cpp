// Drives the leader's transport sink with a script read from the input:
// announces with random robot ids, "vtracks" of any shape and epochs
// (absurd ones included), control messages, tracks coming and going, video
// frames with random NTP stamps, RTP timestamps, loss counts and I420 or
// JPEG pixels, state frames and raw bytes, the joiner being set and the
// clock moving; every input ends with an operator period (and some steps
// run one), so arbitrary queued work passes through the tick. After every
// step the park, the pixel store and every queue must be within their
// bounds, and after every period the runtime's lists too.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "control/leader.hpp"
#include "leader/runtime.hpp"
#include "leader/shared.hpp"
#include "protocol/wire.hpp"
#include "script_reader.hpp"

using teleop::control::LeaderCore;
using teleop::leader::LeaderCfg;
using teleop::leader::LeaderQueue;
using teleop::leader::LeaderRuntime;
using teleop::leader::LeaderShared;
using teleop::leader::OperatorSource;
using teleop::protocol::FrameKind;
using teleop::protocol::Group;
using teleop::protocol::JointMap;
using teleop::protocol::Lane;
using teleop::protocol::RobotDescriptor;
using teleop::protocol::Space;
using teleop::protocol::Units;
using teleop::image::FramePixels;
using teleop::transport::RemoteFrame;
using teleop::transport::RemoteTrack;
using teleop::transport::Transport;
using teleop::leader::kPerCamera;

namespace {

using namespace teleop;

using teleop_fuzz::Reader;

// Moved only by the script's clock step, starting at 10 s; the wall time is a fixed base plus the
// monotonic time in milliseconds, so both advance together.
class Clock final : public util::SessionClock {
 public:
  std::string debug_text() const override { return "fuzz"; }
  double mono_s() const override { return mono.load(); }
  // For example, mono 10.0 gives 1.7e12 + 10000 ms, which sits close to the vepoch_wall value
  // 1.7e12 that one announce case sends.
  double wall_ms() const override { return 1.7e12 + mono.load() * 1000.0; }
  std::atomic<double> mono{10.0};
};

// Names the broken bound on stderr before aborting, so a crashing input says which check failed.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "leader sink bound broken: %s\n", what);
  std::abort();
}

// A single position group of two joints in radians. Announces and state frames both use it, and
// the harness's own and operator descriptors are copies of it renamed "operator".
RobotDescriptor arm() {
  RobotDescriptor d;
  d.robot_id = "arm";
  d.groups = {Group{"arm", {"j0", "j1"}, Space::Position, Units::Rad}};
  return d;
}

// The pools are small, so steps keep hitting the same peers, tracks, labels and producer ids. A
// draw modulo 3 never reaches the last entry, which is empty or carries a high byte; a draw modulo
// 4 can.
const char* const kPeers[] = {"r1", "r2", "x", ""};
const char* const kTracks[] = {"T1", "T2", "T3", "T\xff"};
const char* const kLabels[] = {"front", "side", "", "w\xfe"};
const char* const kPids[] = {"p1", "p2", "p3", "p\xff"};

// Gives a value of a type the reader may not expect for a field: null, bool, unsigned, a
// non-positive integer, a fraction, a label string, or an empty array or object. Case 5 never
// picks the last label.
nlohmann::json any_value(Reader& r) {
  switch (r.byte() % 8) {
    case 0: return nullptr;
    case 1: return r.byte() % 2 == 0;
    case 2: return r.u32();
    case 3: return -static_cast<std::int64_t>(r.u16());
    case 4: return static_cast<double>(static_cast<std::int32_t>(r.u32())) / 7.0;
    case 5: return std::string(kLabels[r.byte() % 3]);
    case 6: return nlohmann::json::array();
    default: return nlohmann::json::object();
  }
}

// Starts from a well-formed descriptor frame (version, type, schema hash and fingerprint), then
// varies robot_id, vepoch_wall and vtracks independently.
std::string announce(Reader& r) {
  nlohmann::json body = arm().to_json();
  body["v"] = 2;
  body["t"] = "desc";
  body["schema_hash"] = arm().schema_hash();
  body["schema_fp"] = arm().schema_fp();
  switch (r.byte() % 4) {
    case 0: body["robot_id"] = "arm"; break;
    case 1: body["robot_id"] = "other"; break;
    case 2: body.erase("robot_id"); break;
    default: body["robot_id"] = any_value(r); break;
  }
  switch (r.byte() % 6) {
    case 0: break;
    case 1: body["vepoch_wall"] = 1.7e12; break;
    // Case 4 shifts right by 12, leaving a 52-bit integer that a double holds exactly.
    case 2: body["vepoch_wall"] = 1e300; break;
    case 3: body["vepoch_wall"] = -1e300; break;
    case 4: body["vepoch_wall"] = static_cast<double>(r.u64() >> 12); break;
    default: body["vepoch_wall"] = any_value(r); break;
  }
  // Three in four inputs get a vtracks array of 0 to 4 elements, a fifth of them not objects.
  // Otherwise half get a non-array vtracks and the rest none at all.
  if (r.byte() % 4 != 0) {
    nlohmann::json tracks = nlohmann::json::array();
    const int n = r.byte() % 5;
    for (int i = 0; i < n; ++i) {
      if (r.byte() % 5 == 0) {
        tracks.push_back(any_value(r));
        continue;
      }
      nlohmann::json t = nlohmann::json::object();
      if (r.byte() % 4 != 0) t["pid"] = kPids[r.byte() % 3];
      if (r.byte() % 4 != 0) t["label"] = r.byte() % 5 == 0 ? any_value(r) : nlohmann::json(kLabels[r.byte() % 3]);
      if (r.byte() % 3 != 0) t["fps"] = r.byte() % 3 == 0 ? any_value(r) : nlohmann::json(r.u16());
      tracks.push_back(t);
    }
    body["vtracks"] = tracks;
  } else if (r.byte() % 2 == 0) {
    body["vtracks"] = any_value(r);
  }
  return protocol::wire::encode_json(FrameKind::Descriptor, body);
}

// Half the frames are well-formed I420 of even sides from 2 to 8, filled with one byte value; for
// example w=4, h=6 gives 4*6*3/2 = 36 bytes. The rest are a JPEG start marker followed by up to 31
// arbitrary bytes.
image::FramePixels pixels(Reader& r) {
  if (r.byte() % 2 == 0) {
    const std::uint32_t w = 2 + 2 * (r.byte() % 4);
    const std::uint32_t h = 2 + 2 * (r.byte() % 4);
    return image::FramePixels::i420(std::make_shared<const std::vector<std::uint8_t>>(w * h * 3 / 2, r.byte()), w, h);
  }
  const std::string raw = r.bytes(r.byte() % 32);
  std::vector<std::uint8_t> b(raw.size() + 2);
  b[0] = 0xFF;  // a JPEG's start marker, then anything
  b[1] = 0xD8;
  for (std::size_t i = 0; i < raw.size(); ++i) b[i + 2] = static_cast<std::uint8_t>(raw[i]);
  return image::FramePixels::jpeg(std::make_shared<const std::vector<std::uint8_t>>(std::move(b)));
}

// Checked after every step: for each label, the pixel store and the park hold at most kPerCamera
// frames. Each queue list is held to kCapacity, except links, which are held to kLinkCapacity.
void check_bounds(LeaderShared& s) {
  for (const char* label : kLabels) {
    if (s.pixels(label).size() > kPerCamera) fail("pixel store");
    if (s.parked(label).size() > kPerCamera) fail("park");
  }
  auto q = s.queue().lock();
  // An empty lock result counts as a broken bound too.
  if (!q) fail("queue lock");
  const auto& v = **q;
  if (v.core_events.size() > LeaderQueue::kCapacity || v.core_frames.size() > LeaderQueue::kCapacity ||
      v.operator_events.size() > LeaderQueue::kCapacity || v.records.size() > LeaderQueue::kCapacity ||
      v.rows.size() > LeaderQueue::kCapacity || v.links.size() > LeaderQueue::kLinkCapacity) {
    fail("queue");
  }
}

// The operator's device: a pose, a partial pose, a non-finite one or a failure.
class Operator final : public OperatorSource {
 public:
  RobotDescriptor descriptor() const override {
    RobotDescriptor d = arm();
    d.robot_id = "operator";
    return d;
  }
  // The script sets mode before each tick: a full pose, a pose missing j1, non-finite and huge
  // values, or a read error.
  std::expected<JointMap, std::string> read_joints() override {
    switch (mode % 4) {
      case 0: return JointMap{{"j0", 0.1}, {"j1", 0.2}};
      case 1: return JointMap{{"j0", 0.1}};
      case 2: return JointMap{{"j0", std::numeric_limits<double>::quiet_NaN()}, {"j1", 1e300}};
      default: return std::unexpected(std::string("unplugged"));
    }
  }
  unsigned mode = 0;
};

// Checked after every tick: the event, reply and skew lists stay within their capacities, and a
// route time, when present, does not exceed kRouteUsMax.
void check_runtime(const LeaderRuntime& rt) {
  if (rt.events().size() > LeaderRuntime::kEventCapacity) fail("event list");
  if (rt.replies().size() > LeaderRuntime::kReplyCapacity) fail("replies");
  if (rt.sync_stats().skew_window_ms.size() > LeaderRuntime::kSkewCapacity) fail("skew window");
  if (rt.session().route_us && *rt.session().route_us > LeaderRuntime::kRouteUsMax) fail("route time");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader r{data, size};
  auto clock = std::make_shared<Clock>();
  LeaderCfg cfg;
  cfg.stats_hz = 0;
  cfg.ping_hz = 0;
  // Half the runs set no robot id, so announces naming "arm" or "other" are tried both with and
  // without one configured.
  if (r.byte() % 2 == 0) cfg.robot_id = "arm";
  RobotDescriptor own = arm();
  own.robot_id = "operator";
  auto core = LeaderCore::create(own, cfg.core_cfg());
  // If the core cannot be built, the input ends quietly.
  if (!core) return 0;
  // The transport pointer is empty, so no transport stands behind the shared state.
  auto shared = std::make_shared<LeaderShared>(cfg, std::move(*core), clock, std::weak_ptr<Transport>{});
  LeaderShared& s = *shared;
  s.wants_control() = r.byte() % 2 == 0;
  auto source = std::make_unique<Operator>();
  Operator& op = *source;
  LeaderRuntime rt(cfg, shared, nullptr, std::move(source), clock);
  rt.connect();

  int steps = 0;
  // Stops after 400 steps or when the bytes run out; the peer byte is read before the opcode on
  // every step.
  while (!r.done() && steps++ < 400) {
    const char* peer = kPeers[r.byte() % 4];
    switch (r.byte() % 11) {
      case 0: s.on_frame(peer, announce(r), Lane::Reliable); break;
      case 1: {
        protocol::wire::StateFrame f;
        f.seq = r.u32();
        f.t_capture_us = r.u32();
        f.observation_id = r.u16();
        f.joints = {static_cast<float>(r.u16()), 0.5f};
        s.on_frame(peer, protocol::wire::encode_state(arm().wire_schema(), f), Lane::Unreliable);
        break;
      }
      case 2: s.on_frame(peer, r.bytes(r.byte() % 24), Lane::Unreliable); break;
      case 3: {
        nlohmann::json m = nlohmann::json::object();
        switch (r.byte() % 4) {
          case 0: m["op"] = "_left"; break;
          case 1: m = {{"op", "grant"}, {"lease", r.u32()}}; break;
          case 2: m = {{"op", "deny"}, {"reason", "x"}}; break;
          default: m["op"] = any_value(r); break;
        }
        if (r.byte() % 4 == 0) m["participant"] = peer;
        s.on_control(peer, m);
        break;
      }
      case 4: {
        RemoteTrack t;
        t.track_id = kTracks[r.byte() % 4];
        t.peer_id = peer;
        if (r.byte() % 2 == 0) t.label = kLabels[r.byte() % 4];
        if (r.byte() % 2 == 0) t.producer_id = kPids[r.byte() % 4];
        // Only tracks the shared state accepts are handed on, as a transport would.
        if (s.wants_track(t)) s.on_track(t);
        break;
      }
      case 5:
      case 6: {
        RemoteFrame f;
        f.track_id = kTracks[r.byte() % 4];
        switch (r.byte() % 4) {
          case 0: break;
          case 1: f.capture_ntp = r.u64(); break;
          default: {
            // Near the announced epoch: 1.7e12 ms after 1970, in NTP.
            const std::uint64_t us = 1'700'000'000'000'000ull + r.u32();
            // Seconds since 1900 go in the high 32 bits and a random fraction in the low 32. For
            // example, 1.7e15 us is 1,700,000,000 s; adding 2,208,988,800 gives 3,908,988,800,
            // which still fits in 32 bits.
            f.capture_ntp = ((us / 1'000'000 + 2'208'988'800ull) << 32) | r.u32();
          }
        }
        // One in three timestamps is arbitrary; the rest rise steadily by 3000 per step.
        f.rtp_timestamp = r.byte() % 3 == 0 ? r.u32() : static_cast<std::uint32_t>(steps * 3000);
        // One in four loss counts is any 64-bit value; the others are 0 to 3.
        f.packets_lost = r.byte() % 4 == 0 ? r.u64() : r.byte() % 4;
        f.pixels = pixels(r);
        s.on_video(std::move(f));
        break;
      }
      case 7: s.on_track_removed(kTracks[r.byte() % 4]); break;
      case 8: {
        // Sets the camera list only while the core lock is held, with arguments reduced into fixed
        // ranges, then drains the park against the new settings.
        if (auto c = s.core().lock()) {
          (*c)->set_cameras({"front", "side"}, "front", r.u32() % 100'000, r.u32() % 1'000'000, r.u32() % 500'000);
        }
        s.drain_park();
        break;
      }
      // Moves the clock forward by 0 to 65.535 s; it never goes back.
      case 9: clock->mono = clock->mono.load() + static_cast<double>(r.u16()) / 1000.0; break;
      default: {
        (void)s.video_track_reports();
        (void)s.received_video_reports(clock->wall_ms());
        switch (r.byte() % 4) {
          case 0:
            // Empties every queue, as if all queued work had been taken.
            if (auto q = s.queue().lock()) **q = LeaderQueue{};
            break;
          case 1:
            op.mode = r.byte();
            rt.tick();
            check_runtime(rt);
            break;
          case 2:
            (void)rt.observation();
            (void)rt.sync_quality();
            break;
          default:
            if (r.byte() % 8 == 0) (void)rt.take_events();
            break;
        }
        break;
      }
    }
    check_bounds(s);
  }
  // A final tick with a fresh operator mode, so queued work passes through it on every input.
  op.mode = r.byte();
  rt.tick();
  check_bounds(s);
  check_runtime(rt);
  return 0;
}
