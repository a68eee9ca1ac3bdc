// A connected follower runtime's transport sink fed random data frames,
// control and record messages, link changes and sender ids, with the queues
// drained and dispatched now and then, and a control period after every
// round with a local recording open, so record-topic messages reach the
// cloud gate and the episode requests; now and then the arm starts or stops
// throwing from its writes and failing or throwing from its reads. Checks: no
// crash or undefined behaviour, no period failing over what the arm did,
// every queue and the event list within its bound, and "rejectedSender"
// grows only for commands, heartbeats and action chunks.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <filesystem>
#include <string>
#include <string_view>

#include "follower/runtime.hpp"
#include "protocol/wire.hpp"
#include "sim/arm.hpp"
#include "sim/follower_doubles.hpp"

using teleop::follower::DriverError;
using teleop::protocol::FrameKind;
using teleop::protocol::JointMap;
using teleop::protocol::Lane;
using teleop::protocol::RobotDescriptor;
using teleop::protocol::SafetyConfig;
using teleop::session_dir::RecorderCfg;
using teleop::session_dir::SessionRecorder;

namespace {

using namespace teleop;

RobotDescriptor arm() {
  RobotDescriptor d = sim::three_joint_arm();
  d.caps = {"chunks"};
  return d;
}

const JointMap kPose{{"a", 0.0}, {"b", 0.0}, {"c", 0.0}};

struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::uint8_t byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  std::string_view take(std::size_t n) {
    n = n < size ? n : size;
    std::string_view out(reinterpret_cast<const char*>(data), n);
    data += n;
    size -= n;
    return out;
  }
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto clock = std::make_shared<sim::StepClock>();
  follower::FollowerCfg cfg;
  cfg.cloud_recording = true;
  cfg.stall_period_s = 3600;  // the watchdog stays out of the way
  cfg.safety.watchdog_timeout_s = 1e6;
  auto driver = sim::pose_driver(arm(), kPose);
  // Scripted by the input below; read on this thread only (the watchdog,
  // the one other thread that calls the arm, never wakes).
  bool throw_on_write = false;
  bool throw_on_read = false;
  driver->on_call = [&](sim::SimArm::Call call) {
    if (call == sim::SimArm::Call::ReadJoints && throw_on_read) throw std::runtime_error("read threw");
  };
  driver->on_write([&](const JointMap&) {
    if (throw_on_write) throw std::runtime_error("write threw");
  });
  auto made = follower::FollowerRuntime::create(cfg, std::make_shared<sim::QuietTransport>(), driver, clock);
  check(made.has_value());
  follower::FollowerRuntime& rt = **made;
  follower::FollowerShared& sink = *rt.shared();
  check(rt.connect().has_value());
  const auto root = std::filesystem::temp_directory_path() / ("follower-runtime-fuzz-" + std::to_string(::getpid()));
  RecorderCfg rc = RecorderCfg::defaults();
  rc.root = root;
  auto rec = SessionRecorder::open(rc, arm(), SafetyConfig{}, std::string("fuzz"), clock->wall_ms() / 1000.0);
  check(rec.has_value());
  rt.set_recorder(std::move(*rec));
  static const char* const kSenders[] = {"op1", "op2", "", "op1\xff"};
  follower::FollowerQueues drained;
  std::uint64_t rejected = 0;
  Input in{data, size};
  while (in.size > 0) {
    const std::uint8_t op = in.byte();
    if ((op & 0xF0) == 0xF0) {
      // The arm changes how it fails.
      throw_on_write = (op & 1) != 0;
      throw_on_read = (op & 2) != 0;
      driver->fail_from_now(sim::SimArm::Call::ReadJoints,
                            op & 4 ? std::optional(DriverError::failed("bus timeout")) : std::nullopt);
      driver->set_reading(op & 8 ? std::optional(JointMap{{"a", 0.0}, {"b", std::nan("")}}) : std::nullopt);
    }
    const std::string_view from = kSenders[in.byte() % 4];
    clock->now += in.byte() * 0.001;
    switch (op % 6) {
      case 0:
      case 1: {
        const std::string_view bytes = in.take(in.byte() * 2u);
        sink.on_frame(from, bytes, op & 8 ? Lane::Reliable : Lane::Unreliable);
        auto q = sink.queues().lock();
        check(q.has_value());
        const std::uint64_t now_rejected = (*q)->rejected_sender;
        if (now_rejected != rejected) {
          const auto kind = bytes.empty() ? 0 : static_cast<std::uint8_t>(bytes[0]);
          const auto is = [kind](FrameKind k) { return kind == static_cast<std::uint8_t>(k); };
          check(now_rejected == rejected + 1 &&
                (is(FrameKind::Command) || is(FrameKind::Heartbeat) || is(FrameKind::ActionChunk)));
          rejected = now_rejected;
        }
        break;
      }
      case 2: {
        const nlohmann::json msg = nlohmann::json::parse(in.take(in.byte()), nullptr, false);
        if (!msg.is_discarded()) sink.on_control(from, msg);
        break;
      }
      case 3: {
        const nlohmann::json msg = nlohmann::json::parse(in.take(in.byte()), nullptr, false);
        if (!msg.is_discarded()) sink.on_record(from, msg);
        break;
      }
      case 4: sink.on_link(in.byte() & 1, from); break;
      case 5: {
        check(sink.take(drained).has_value());
        check(drained.pending.size() <= 4096 && drained.frames.size() <= 4096 && drained.rec_inbox.size() <= 4096 &&
              drained.links.size() <= 64);
        check(rt.dispatch(drained.pending, drained.frames).has_value());
        check(rt.events().size() <= 4096);
        break;
      }
    }
    check(rt.tick().has_value());
    check(rt.events().size() <= 4096);
  }
  check(rt.disconnect().has_value());
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
