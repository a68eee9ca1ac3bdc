#pragma once
// A transport that records what the recorder publishes, announce bodies, and
// a peer over a manual clock in a scratch root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "recorder/recorder_peer.hpp"
#include "sim/quiet_transport.hpp"
#include "support/manual_clock.hpp"
#include "util/json_write.hpp"
#include "util/log.hpp"

namespace teleop::testing {

class RecordingTransport final : public sim::QuietTransport {
 public:
  std::vector<std::string> control;  // compact texts
  std::vector<std::string> records;
  bool fail = false;

  RecordingTransport() : QuietTransport("recorder-1") {}
  TransportResult send(Lane, std::string_view) override { return {}; }
  TransportResult publish_control(const nlohmann::json& m, const std::optional<std::vector<std::string>>&) override {
    control.push_back(json::dump(json::Map(m)));
    return result();
  }
  TransportResult publish_record(const nlohmann::json& m) override {
    records.push_back(json::dump(json::Map(m)));
    return result();
  }

 private:
  TransportResult result() const {
    if (fail) return std::unexpected(TransportError::other("link down"));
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

struct PeerRig {
  Scratch scratch;
  std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(5.0, 1'700'000'000'000.0);

  RecorderPeer make(RecorderPeerCfg cfg = {}) {
    cfg.root = scratch.root;
    return RecorderPeer::with_clock(std::move(cfg), transport, clock);
  }
};

// Captures warning and error lines of the teleoperation targets.
class LogCapture {
 public:
  LogCapture() {
    lines().clear();
    log::set_filter("off,tarnwick_teleop=warn,tarnwick_teleop_core=warn");
    log::set_sink([](std::string_view, log::Level level, std::string_view line) {
      std::lock_guard g(mutex());
      lines().emplace_back(std::string(level == log::Level::Error ? "E " : "W ") + std::string(line));
    });
  }
  ~LogCapture() {
    log::set_sink(nullptr);
    log::clear_filter();
  }
  std::vector<std::string> take() {
    std::lock_guard g(mutex());
    return std::exchange(lines(), {});
  }

 private:
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
};

}  // namespace teleop::testing
