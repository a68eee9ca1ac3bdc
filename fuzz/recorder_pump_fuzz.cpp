// Arbitrary traffic pumped into a recorder that adopted a valid announce and
// writes under a scratch root: nothing may crash, every store stays within
// its bound, every counter only grows, and every file lies under the root.
//
// Input: a script of operation bytes, each followed by its operands (see
// run()); what the script leaves out reads as zeros.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "protocol/wire.hpp"
#include "recorder/recorder_peer.hpp"
#include "recorder_fuzz_support.hpp"
#include "script_reader.hpp"

using teleop::recorder::RecorderPeer;

namespace {

using recorder_fuzz::check;
using recorder_fuzz::check_files_stay_under;
using recorder_fuzz::NullTransport;

// A clock that moves only when script step 9 advances `mono`; wall time is derived from it as
// 1.7e12 plus mono in milliseconds, so at the starting mono of 1.0 `wall_ms` is 1.7e12 + 1000.
class StepClock final : public teleop::util::SessionClock {
 public:
  std::string debug_text() const override { return "StepClock"; }
  double mono_s() const override { return mono; }
  double wall_ms() const override { return 1.7e12 + mono * 1000.0; }
  double mono = 1.0;
};

// The announce is parsed once and kept. run() builds the descriptor and wire schema from it, sends
// it as the first Descriptor frame, and step 11 copies it to vary the epoch and labels. Its one
// group has three names, which is why every floats() call reads three values.
const nlohmann::json& announce() {
  static const nlohmann::json body = nlohmann::json::parse(R"({
    "robot_id": "arm", "profile": "p", "control_hz": 100, "caps": [], "sid": "s",
    "groups": [{"name": "arm", "names": ["a", "b", "c"], "space": "position", "units": "deg"}],
    "vepoch_wall": 1700000000000.0, "lh": "op", "vtracks": [{"label": "c0", "pid": "p0"}, {"label": "c1", "pid": "p1"}]
  })");
  return body;
}

// Record event kinds, chosen by a script byte modulo 8.
constexpr std::array<const char*, 8> kKinds = {"episode_start", "episode_end", "estop",        "watchdog",
                                               "safe_state",    "recording_start", "telemetry", "episode_adopted"};
constexpr std::array<const char*, 4> kLinks = {"joined", "meeting_left", "left", "lost"};

// Each value takes two script bytes, read as signed 16-bit and divided by 64, so 0xFF80 gives -128
// and then -2.0. The range is -512 to just under 512.
std::vector<float> floats(teleop_fuzz::Reader& in, std::size_t n) {
  std::vector<float> out(n);
  for (auto& v : out) v = static_cast<float>(static_cast<std::int16_t>(in.u16())) / 64.0f;
  return out;
}

// A snapshot of twelve recorder counters in a fixed order. check_bounds can then compare two
// snapshots element by element. The array starts zeroed, so the first comparison is against zeros.
struct Counters {
  std::array<std::uint64_t, 12> v{};
  static Counters of(const teleop::recorder::RecorderCounters& c) {
    return {{c.rec_duplicates, c.boundaries_late, c.dropped, c.observations_written, c.events_applied,
             c.events_immediate, c.obs_dropped_no_time, c.obs_dropped_between_episodes, c.state_undecodable,
             c.shadow_rows, c.shadow_undecodable, c.shadow_unlabelled}};
  }
};

// Runs after every step. It checks each store against its bound and that no counter has gone down,
// then stores this snapshot in `last` for the next call.
void check_bounds(const teleop::recorder::RecorderPeer& peer, Counters& last) {
  using teleop::recorder::RecorderPeer;
  check(peer.observations().size() <= RecorderPeer::kObservationBound);
  // Every stored observation must have exactly one entry in the order list.
  check(peer.observation_order().size() == peer.observations().size());
  check(peer.held_labels().size() <= RecorderPeer::kHeldLabelBound);
  check(peer.pending_events().size() <= RecorderPeer::kPendingEventBound);
  if (peer.joiner()) {
    check(peer.joiner()->pending.size() <= RecorderPeer::kPendingRowBound);
    check(peer.joiner()->incomplete <= peer.joiner()->emitted);
    for (const auto& [label, index] : peer.joiner()->frames) {
      check(index.entries.size() <= teleop::recorder::CameraIndex::kBound);
      // Camera index entries stay in ascending key order. Equal keys pass because the comparator
      // is strict.
      check(std::is_sorted(index.entries.begin(), index.entries.end(),
                           [](const auto& a, const auto& b) { return a.first < b.first; }));
    }
  }
  const Counters now = Counters::of(peer.counters());
  for (std::size_t i = 0; i < now.v.size(); ++i) check(now.v[i] >= last.v[i]);
  last = now;
}

void run(teleop_fuzz::Reader in, const std::filesystem::path& base) {
  const auto root = base / "root";
  teleop::recorder::RecorderPeerCfg cfg;
  cfg.root = root;
  cfg.record_shadow_commands = true;
  // The first script byte sets the longest wait at four times its value: 25 gives 100 ms, and the
  // range is 0 to 1020 ms.
  cfg.max_wait_ms = static_cast<double>(in.byte()) * 4.0;
  auto clock = std::make_shared<StepClock>();
  auto peer = std::make_unique<teleop::recorder::RecorderPeer>(
      teleop::recorder::RecorderPeer::with_clock(std::move(cfg), std::make_shared<NullTransport>(), clock));
  auto& sink = *peer->sink();
  const auto descriptor = *teleop::protocol::RobotDescriptor::from_json(announce());
  const auto schema = descriptor.wire_schema();
  // The descriptor and both video tracks are delivered and pumped before the script runs. This way
  // the recorder has already adopted the announce, and track ids "tc0" and "tc1" exist for step 5.
  sink.on_frame("robot", teleop::protocol::wire::encode_json(teleop::protocol::FrameKind::Descriptor, announce()), teleop::protocol::Lane::Reliable);
  for (const char* label : {"c0", "c1"}) {
    sink.on_track(teleop::transport::RemoteTrack{std::string("t") + label, "robot", std::string(label), std::nullopt, true});
  }
  peer->pump();
  Counters last;
  // At most 2000 steps, stopping early when the script runs out. The operation is a byte modulo
  // 12, so events (3, 4) and pumps (7, 8) each get twice the weight of the other steps.
  for (int step = 0; step < 2000 && !in.done(); ++step) {
    switch (in.byte() % 12) {
      case 0: {  // a state frame
        teleop::protocol::wire::StateFrame f;
        f.seq = in.u16();
        f.t_capture_us = in.u32();
        const std::uint16_t oid = in.u16();
        // An id of 0 stands for "no observation id", so the field is left unset.
        if (oid != 0) f.observation_id = oid;
        f.joints = floats(in, 3);
        const std::uint8_t blocks = in.byte();
        // Bits 0, 1 and 2 of one byte each add their own block, so any mix of cameras, telemetry
        // and applied can occur.
        if (blocks & 1) f.cameras = std::vector<teleop::protocol::wire::CameraStamp>{{0, in.u16(), in.u32()}};
        if (blocks & 2) f.telemetry = teleop::protocol::wire::Telemetry{floats(in, 3), floats(in, 3)};
        if (blocks & 4) {
          teleop::protocol::wire::AppliedBlock a;
          a.obs_to_applied = in.u16();
          a.action = floats(in, 3);
          a.requested = floats(in, 3);
          a.limits = {teleop::protocol::wire::LimitEntry{in.byte(), 1.0f, teleop::protocol::LimitRule::Slew}};
          f.applied = a;
        }
        sink.on_frame("robot", teleop::protocol::wire::encode_state(schema, f), teleop::protocol::Lane::Unreliable);
        break;
      }
      case 1: {  // a label frame
        // The label kind is 0 to 2. Only kinds 1 and 2 carry an action.
        teleop::protocol::wire::Label l{in.u16(), static_cast<std::uint8_t>(in.byte() % 3), 1.5f, {}};
        if (l.label_kind != 0) l.action = floats(in, 3);
        sink.on_frame("robot", teleop::protocol::wire::encode_label(schema, l), teleop::protocol::Lane::Reliable);
        break;
      }
      // Up to 255 raw bytes go in as a reliable robot frame without any encoding.
      case 2: sink.on_frame("robot", in.bytes(in.byte()), teleop::protocol::Lane::Reliable); break;
      case 3:
      case 4: {  // a record event, on the topic or as an event frame
        nlohmann::json e = {{"op", "ev"}, {"kind", kKinds[in.byte() % kKinds.size()]}};
        const std::uint8_t shape = in.byte();
        // Each bit of `shape` adds one optional field. `s` is the u16 divided by 100, so 1234
        // gives 12.34.
        if (shape & 1) e["s"] = static_cast<double>(in.u16()) / 100.0;
        if (shape & 2) e["oid"] = in.u16();
        if (shape & 4) e["success"] = (shape & 8) != 0;
        if (shape & 16) e["episode_id"] = in.bytes(in.byte() % 12);
        if (shape & 32) e["task"] = in.bytes(in.byte() % 12);
        // The low bit decides whether the same event goes through the record topic or as an
        // encoded Event frame.
        if (in.byte() & 1) {
          sink.on_record("robot", e);
        } else {
          sink.on_frame("robot", teleop::protocol::wire::encode_json(teleop::protocol::FrameKind::Event, e), teleop::protocol::Lane::Reliable);
        }
        break;
      }
      case 5: {  // video
        teleop::transport::RemoteFrame f;
        f.track_id = (in.byte() & 1) ? "tc1" : "tc0";
        const std::uint8_t shape = in.byte();
        if (shape & 1) {
          const std::uint64_t at_epoch = (std::uint64_t{2'208'988'800 + 1'700'000'000} << 32);
          // If bit 1 is set, the capture time is any u64. Otherwise it is a fixed base in the
          // upper 32 bits plus a u32 shifted left by 10, which moves the upper word by less than
          // 2^10.
          f.capture_ntp = (shape & 2) ? in.u64() : at_epoch + (static_cast<std::uint64_t>(in.u32()) << 10);
        }
        // Width and height are 0 to 16. With bit 2 the buffer is w*h*3/2 bytes (16×16 gives 384);
        // otherwise its length is 0 to 255 and need not fit the size. Every byte holds the same
        // value.
        const std::uint32_t w = in.byte() % 17, h = in.byte() % 17;
        const std::size_t n = (shape & 4) ? static_cast<std::size_t>(w) * h * 3 / 2 : in.byte();
        auto bytes = std::make_shared<const std::vector<std::uint8_t>>(n, in.byte());
        f.pixels = (shape & 8) ? teleop::image::FramePixels::i420(bytes, w, h) : teleop::image::FramePixels::jpeg(bytes);
        // Bit 4 drops the buffer, so the sink also sees frames with no pixel bytes.
        if (shape & 16) f.pixels.bytes.reset();
        sink.on_video(std::move(f));
        break;
      }
      case 6: {
        const std::uint8_t b = in.byte();
        // The state is 1 only when b is a multiple of 3. The reason is b modulo 4, so the same
        // reason can come with either state.
        sink.on_link(b % 3 == 0 ? 1u : 0u, kLinks[b % kLinks.size()]);
        break;
      }
      case 7:
      case 8: peer->pump(); break;
      // Time moves forward 0 to 65.535 s and never back.
      case 9: clock->mono += static_cast<double>(in.u16()) / 1000.0; break;
      case 10: {  // a command of another peer
        teleop::protocol::wire::Command c;
        c.seq = in.u16();
        c.sent_us = in.u32();
        c.joints = floats(in, 3);
        // The sender is either "op", the announce's `lh` value, or a peer the announce does not
        // name.
        sink.on_frame((in.byte() & 1) ? "op" : "other", teleop::protocol::wire::encode_command(schema, c), teleop::protocol::Lane::Unreliable);
        break;
      }
      case 11: {  // the announce again, with another epoch or labels
        nlohmann::json body = announce();
        // A u64 shifted right by 0 to 63 bits gives epochs from tiny to near 2^64.
        body["vepoch_wall"] = static_cast<double>(in.u64() >> (in.byte() % 64));
        // Half the time the tracks are replaced by one entry with a label of 0 to 7 bytes and no
        // `pid`.
        if (in.byte() & 1) body["vtracks"] = nlohmann::json::array({{{"label", in.bytes(in.byte() % 8)}}});
        sink.on_frame("robot", teleop::protocol::wire::encode_json(teleop::protocol::FrameKind::Descriptor, body), teleop::protocol::Lane::Reliable);
        break;
      }
    }
    check_bounds(*peer, last);
  }
  // After closing, the bounds and counters must still hold. The peer must report closed with no
  // recorder, and it is destroyed before the file check so its writer has finished.
  peer->close("closed");
  check_bounds(*peer, last);
  check(peer->closed() && !peer->recorder());
  peer.reset();

  check_files_stay_under(base, root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Each input runs in its own freshly emptied scratch folder, which is removed afterwards.
  recorder_fuzz::in_scratch("recorder-pump-fuzz", [&](const std::filesystem::path& base) {
    run(teleop_fuzz::Reader{data, size}, base);
  });
  return 0;
}
