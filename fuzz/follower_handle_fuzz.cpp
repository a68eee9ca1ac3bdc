// A follower handle built from random host records (descriptor, limits,
// settings, readings: repeated and empty names, NaN and infinite values,
// invalid UTF-8) connects on the loopback net and runs a few periods. Every
// refusal must be a Config or Transport error with one of the texts the
// handle and the runtime give; nothing may crash.
//
// Input, byte by byte: flags (bit 0 empty robot id, 1 torque control, 2
// torque-off failsafe, 3 host clock, 4 reading override); group count (0-3),
// then per group a name count (0-4) and name picks; limit count (0-4) and per
// limit a name pick and two number picks; control rate pick, keyframe pick,
// slew pick, per-joint slew count (0-3) with name and number picks; camera
// count (0-2) with label, device, pushed flag, width, height and fps; the
// reading (0-4 name and number picks); then the number of periods (0-7).
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "binding/follower_handle.hpp"
#include "binding/session.hpp"
#include "script_reader.hpp"
#include "sim/host_arm.hpp"

using teleop::protocol::JointMap;
using teleop::control::kTorqueOffWithoutTorqueControlText;

namespace {

using namespace teleop;
using namespace teleop::binding;

const char* const kNames[] = {"a", "b", "c", "", "\xff\xfe", "a", "elbow", "\xc3\xa9", "wrist"};
const double kNumbers[] = {0.0,
                           1.0,
                           -1.0,
                           0.5,
                           1e300,
                           -0.0,
                           std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           1e-9};
const char* const kDevices[] = {"", "   ", "/dev/video0", " \t"};

std::string name(teleop_fuzz::Reader& r) { return kNames[r.byte() % std::size(kNames)]; }
double number(teleop_fuzz::Reader& r) { return kNumbers[r.byte() % std::size(kNumbers)]; }

bool known_config_text(std::string_view m) {
  return m.starts_with("duplicate joint name ") || m == "descriptor declares no joints" ||
         m == kTorqueOffWithoutTorqueControlText || m.starts_with("position limit of joint ") ||
         m.starts_with("robot_id is empty: ") ||
         (m.starts_with("camera ") && (m.find("but this build has no V4L2 capture") != std::string_view::npos ||
                                       m.find("larger than the") != std::string_view::npos));
}

bool known_transport_text(std::string_view m) {
  return m.starts_with("arm driver: ") || m.starts_with("joint read: ") || m.starts_with("transport: ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  teleop_fuzz::Reader r{data, size};
  const std::uint8_t flags = r.byte();

  DescriptorFfi d{(flags & 1) ? "" : "fuzz-arm", "fuzz", {}, 100, {}};
  for (int g = 0, groups = r.byte() % 4; g < groups; ++g) {
    GroupFfi group{name(r), {}, static_cast<SpaceFfi>(1 + r.byte() % 3), static_cast<UnitsFfi>(1 + r.byte() % 4)};
    for (int n = 0, names = r.byte() % 5; n < names; ++n) group.names.push_back(name(r));
    d.groups.push_back(std::move(group));
  }
  auto arm = std::make_shared<sim::SimHostArm>(d.to_descriptor());
  arm->descriptor_value = d;
  sim::SimArm::LimitList limits;
  for (int i = 0, n = r.byte() % 5; i < n; ++i) {
    std::string joint = name(r);
    const double lo = number(r);
    limits.emplace_back(std::move(joint), std::pair{lo, number(r)});
  }
  arm->set_limits(std::move(limits));

  FollowerSettings s;
  s.control_hz = std::array<std::uint32_t, 4>{0, 1, 100, 1000}[r.byte() % 4];
  s.observation_hz = 10;
  s.telemetry_hz = 1;
  s.announce_hz = 0.5;
  s.stats_hz = 1;
  s.torque_control = flags & 2;
  s.host_clock = flags & 8;
  s.keyframe_interval_s = number(r);
  s.safety = {0.5, 100, number(r), {}, false, (flags & 4) ? FailsafeActionFfi::TorqueOff : FailsafeActionFfi::Hold,
              false};
  for (int i = 0, n = r.byte() % 4; i < n; ++i) s.safety.slew_per_joint[name(r)] = number(r);
  for (int i = 0, n = r.byte() % 3; i < n; ++i) {
    CameraSpecFfi c;
    c.label = name(r);
    c.device = kDevices[r.byte() % std::size(kDevices)];
    c.pushed = r.byte() & 1;
    c.width = r.byte() % 40;
    c.height = r.byte() % 40;
    c.fps = r.byte() % 4;
    s.cameras.push_back(std::move(c));
  }
  if (flags & 16) {
    JointMap reading;
    for (int i = 0, n = r.byte() % 5; i < n; ++i) reading[name(r)] = number(r);
    arm->set_reading(std::move(reading));
  }
  const int periods = r.byte() % 8;

  static int run = 0;
  const std::string meeting = "fuzz-follower-" + std::to_string(run++);
  {
    FollowerHandle handle(SessionConfig{meeting, "", "robot", "", "", true}, s, arm);
    auto c = handle.connect();
    if (!c) {
      const TeleopError& e = c.error();
      const bool ok = (e.kind == TeleopError::Kind::Config && known_config_text(e.msg)) ||
                      (e.kind == TeleopError::Kind::Transport && known_transport_text(e.msg));
      if (!ok) std::abort();
    } else {
      for (int i = 1; i <= periods; ++i) {
        auto plan = handle.tick(static_cast<std::uint64_t>(i) * 10'000);
        if (!plan) std::abort();
      }
      (void)handle.last_rows();
      (void)handle.observation();
      (void)handle.stats();
    }
  }
  reset_loopback(meeting);
  return 0;
}
