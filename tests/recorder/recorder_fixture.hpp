#pragma once
// A transport that records what the recorder publishes, announce bodies, and
// a peer over a manual clock in a scratch root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/wire.hpp"
#include "recorder/recorder_peer.hpp"
#include "sim/quiet_transport.hpp"
#include "support/manual_clock.hpp"
#include "util/json_write.hpp"
#include "support/log_capture.hpp"
#include "util/log.hpp"

namespace teleop::testing {

// An episode event of the given kind, as the follower sends it.
inline nlohmann::json ev(std::string kind) { return {{"op", "ev"}, {"kind", std::move(kind)}}; }

class RecordingTransport final : public sim::QuietTransport {
 public:
  std::vector<std::string> control;  // compact texts
  std::vector<std::string> records;
  bool fail = false;
  int attached = 0;
  int leaves = 0;

  RecordingTransport() : QuietTransport("recorder-1") {}
  transport::TransportResult send(protocol::Lane, std::string_view) override { return {}; }
  transport::TransportResult publish_control(const nlohmann::json& m, const std::optional<std::vector<std::string>>&) override {
    control.push_back(util::json::dump(util::json::Map(m)));
    return result();
  }
  transport::TransportResult publish_record(const nlohmann::json& m) override {
    records.push_back(util::json::dump(util::json::Map(m)));
    return result();
  }
  void attach(std::shared_ptr<transport::TransportSink>) override { ++attached; }
  void leave() override { ++leaves; }

 private:
  transport::TransportResult result() const {
    if (fail) return std::unexpected(transport::TransportError::other("link down"));
    return {};
  }
};

// A fresh scratch folder per test: `base` holds only `root` (made lazily by
// the writer), so anything created beside the root is visible.
struct Scratch {
  std::filesystem::path base;
  std::filesystem::path root;
  Scratch() {
    static int n = 0;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    base = std::filesystem::temp_directory_path() /
           ("teleop-rec-" + std::to_string(::getpid()) + "-" + info->name() + "-" + std::to_string(++n));
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    root = base / "root";
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }
  // One parsed JSON value per line.
  static std::vector<nlohmann::json> lines(const std::filesystem::path& p) {
    std::vector<nlohmann::json> out;
    std::istringstream in(read(p));
    for (std::string l; std::getline(in, l);) out.push_back(nlohmann::json::parse(l));
    return out;
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Every entry of `base` other than the root.
  std::vector<std::string> outside_root() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(base)) {
      if (e.path() != root) out.push_back(e.path().filename().string());
    }
    return out;
  }
};

// A six-joint announce with three cameras, as a follower sends it.
inline nlohmann::json announce_body() {
  return nlohmann::json::parse(R"({
    "v": 2, "t": "desc", "robot_id": "arm-7", "profile": "so100",
    "groups": [{"name": "arm", "names": ["j1","j2","j3","j4","j5"], "space": "position", "units": "deg"},
               {"name": "grip", "names": ["g"], "space": "position", "units": "norm"}],
    "control_hz": 200, "caps": ["torque"], "schema_hash": "00000000",
    "vepoch_wall": 1700000000000.5, "obs_hz": 30, "lh": "op-1",
    "safety": {"watchdog_timeout_s": 0.25},
    "vtracks": [{"label": "wrist", "pid": "p-wrist"}, {"label": "top", "pid": "p-top"},
                {"label": "side", "pid": "p-side"}]
  })");
}

// What a robot sends a recorder's sink, built with the wire codec: frames
// from `id`, and video of its cameras stamped on its clock.
struct RobotFeed {
  std::shared_ptr<recorder::RecorderSink> sink;
  std::string id = "robot-1";
  protocol::RobotDescriptor descriptor;
  protocol::WireSchema schema;
  double vepoch_wall_ms = 0.0;

  RobotFeed(std::shared_ptr<recorder::RecorderSink> s, const nlohmann::json& body) : sink(std::move(s)) {
    descriptor = *protocol::RobotDescriptor::from_json(body);
    schema = descriptor.wire_schema();
    if (body.contains("vepoch_wall")) vepoch_wall_ms = body["vepoch_wall"].get<double>();
  }

  void frame(const std::string& bytes) { sink->on_frame(id, bytes, protocol::Lane::Reliable); }
  void announce(const nlohmann::json& body) { frame(protocol::wire::encode_json(protocol::FrameKind::Descriptor, body)); }
  void event(const nlohmann::json& ev) { frame(protocol::wire::encode_json(protocol::FrameKind::Event, ev)); }

  // An observation at `t_us` on the robot's clock; joint i holds oid + i / 10.
  protocol::wire::StateFrame observation(std::uint64_t oid, std::uint64_t t_us) const {
    protocol::wire::StateFrame f;
    f.seq = static_cast<std::uint32_t>(oid);
    f.t_capture_us = t_us;
    f.observation_id = oid;
    f.safe_state = protocol::SafeState::Active;
    for (std::size_t i = 0; i < descriptor.joint_count(); ++i) {
      f.joints.push_back(static_cast<float>(oid) + static_cast<float>(i) / 10.0f);
    }
    return f;
  }
  void state(const protocol::wire::StateFrame& f) { frame(protocol::wire::encode_state(schema, f)); }
  void state(std::uint64_t oid, std::uint64_t t_us) { state(observation(oid, t_us)); }
  void label(std::uint64_t oid, std::uint8_t kind, float dt_ms, std::vector<float> action = {}) {
    if (kind != protocol::wire::kLabelNone && action.empty()) action.assign(descriptor.joint_count(), 0.5f);
    frame(protocol::wire::encode_label(schema, protocol::wire::Label{oid, kind, dt_ms, std::move(action)}));
  }

  // The NTP stamp of robot instant `t_us` (negative: before its epoch).
  std::uint64_t ntp_of(std::int64_t t_us) const {
    const std::int64_t unix_us = static_cast<std::int64_t>(std::trunc(vepoch_wall_ms * 1000.0)) + t_us;
    const auto seconds = static_cast<std::uint64_t>(unix_us / 1'000'000 + 2'208'988'800);
    const auto rest = static_cast<std::uint64_t>(unix_us % 1'000'000);
    return (seconds << 32) | (((rest << 32) + 500'000) / 1'000'000);
  }
  // Announces a track for `label`; its frames then reach the video queue.
  void camera(const std::string& label) { sink->on_track(transport::RemoteTrack{"t-" + label, id, label, std::nullopt, true}); }
  void video(const std::string& label, std::optional<std::int64_t> t_us, image::FramePixels pixels = {}) {
    transport::RemoteFrame f;
    if (t_us) f.capture_ntp = ntp_of(*t_us);
    f.track_id = "t-" + label;
    f.pixels = std::move(pixels);
    sink->on_video(std::move(f));
  }
};

// The fixture's announce without cameras.
inline nlohmann::json announce_without_cameras() {
  auto b = announce_body();
  b.erase("vtracks");
  return b;
}

struct PeerRig {
  Scratch scratch;
  std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(5.0, 1'700'000'000'000.0);

  recorder::RecorderPeer make(recorder::RecorderPeerCfg cfg = {}) {
    cfg.root = scratch.root;
    return recorder::RecorderPeer::with_clock(std::move(cfg), transport, clock);
  }
};

// The writer finishes an ended episode's folder on its own thread, and a
// pump after that hands the episode on: pumps (bounded) until `n` are handed.
inline bool pump_until_handed(recorder::RecorderPeer& peer, const std::vector<recorder::ClosedEpisode>& closed, std::size_t n) {
  for (int i = 0; i < 500 && closed.size() < n; ++i) {
    peer.pump();
    if (closed.size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return closed.size() == n;
}

// Captures warning and error lines of the teleoperation targets, each
// marked "E " or "W ".
struct LogCapture : LogLines {
  LogCapture() : LogLines("off,tarnwick_teleop=warn,tarnwick_teleop_core=warn") {}
  std::vector<std::string> take() {
    std::vector<std::string> out;
    for (auto& l : take_lines()) out.push_back((l.level == util::log::Level::Error ? "E " : "W ") + std::move(l.text));
    return out;
  }
};

}  // namespace teleop::testing
