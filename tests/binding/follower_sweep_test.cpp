// Fails each fallible call of the arm in turn in one scripted session: a
// connect failure is refused with its variant and text, a later one becomes
// the event the runtime owes the host, and nothing crashes or goes missing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "follower_handle_fixture.hpp"

namespace teleop::binding {

using control::ServoTelemetry;
namespace {

using testing::HandleRig;
using Call = sim::SimHostArm::Call;

constexpr double kRateHz = 100.0;
constexpr int kPeriods = 300;  // three seconds

struct Outcome {
  std::optional<TeleopError> connect_error;
  std::vector<TeleopEvent> events;
  std::uint64_t fallible_after_connect = 0;
  std::uint64_t fallible_after_20 = 0;
  std::uint64_t fallible_total = 0;
  std::optional<Call> failed;
};

FollowerSettings sweep_settings() {
  FollowerSettings s = testing::test_settings();
  s.control_hz = 100;
  s.torque_control = true;
  s.safety.on_starvation = FailsafeActionFfi::TorqueOff;
  s.safety.watchdog_timeout_s = 1.0;  // past any stall of the test thread
  return s;
}

// Connect, an operator claims and streams a sine for 1.5 s, then falls
// silent, so the watchdog cuts torque; periods are ticked explicitly on the
// driven clock.
Outcome run_session(std::uint64_t fail_n) {
  HandleRig rig(sweep_settings());
  rig.arm->set_telemetry(ServoTelemetry{{{"a", 0.1}}, {{"a", 30.0}}});
  if (fail_n > 0) rig.arm->fail_nth(fail_n, TeleopError::driver("scripted"));
  Outcome out;
  if (auto c = rig.handle->connect(); !c) {
    out.connect_error = c.error();
    out.failed = rig.arm->failed_call();
    return out;
  }
  out.fallible_after_connect = rig.arm->fallible_calls();
  auto peer = rig.leader();
  peer->claim();
  for (int i = 1; i <= kPeriods; ++i) {
    const double t = i / kRateHz;
    auto plan = rig.handle->tick(static_cast<std::uint64_t>(std::llround(t * 1e6)));
    EXPECT_TRUE(plan.has_value());
    if (plan) out.events.insert(out.events.end(), plan->events.begin(), plan->events.end());
    if (t < 1.5 && peer->lease()) {
      const double x = 0.2 * std::sin(t * 3.0);
      peer->tick({{"a", x}, {"b", -x}, {"c", 0.5 * x}});
    }
    if (i == 20) out.fallible_after_20 = rig.arm->fallible_calls();
  }
  const auto rest = rig.handle->poll_events();
  out.events.insert(out.events.end(), rest.begin(), rest.end());
  out.fallible_total = rig.arm->fallible_calls();
  out.failed = rig.arm->failed_call();
  rig.handle->disconnect();
  return out;
}

bool has(const Outcome& o, std::string_view kind, std::string_view fragment = "") {
  for (const auto& e : o.events) {
    if (e.kind == kind && e.payload.find(fragment) != std::string::npos) return true;
  }
  return false;
}

TEST(FollowerHandleSweep, FailingEachFallibleCallInTurn) {
  const Outcome clean = run_session(0);
  ASSERT_FALSE(clean.connect_error.has_value());
  ASSERT_TRUE(has(clean, "torque_cut_failed") == false);
  ASSERT_TRUE(has(clean, "safe_state", R"("state":"torque_off")")) << "the script reaches the torque cut";
  ASSERT_GT(clean.fallible_total, clean.fallible_after_20);

  const char* full_env = std::getenv("TELEOP_FULL_SWEEP");
  const bool full = full_env && std::string_view(full_env) == "1";
  std::vector<std::uint64_t> picks;
  for (std::uint64_t n = 1; n <= clean.fallible_total; ++n) {
    if (full || n <= clean.fallible_after_20 || (n - clean.fallible_after_20) % 25 == 0) picks.push_back(n);
  }
  picks.push_back(clean.fallible_total);

  for (std::uint64_t n : picks) {
    SCOPED_TRACE("failing call " + std::to_string(n));
    const Outcome o = run_session(n);
    ASSERT_TRUE(o.failed.has_value()) << "the script made the same calls";
    if (n <= clean.fallible_after_connect) {
      ASSERT_TRUE(o.connect_error.has_value());
      EXPECT_EQ(o.connect_error->kind, TeleopError::Kind::Driver);
      // The bus refused to connect or to be read.
      EXPECT_TRUE(*o.failed == Call::Connect || *o.failed == Call::ReadJoints);
      EXPECT_EQ(o.connect_error->msg,
                std::string(*o.failed == Call::Connect ? "ArmCallbacks.connect" : "ArmCallbacks.read_joints") +
                    ": scripted");
      continue;
    }
    ASSERT_FALSE(o.connect_error.has_value());
    switch (*o.failed) {
      case Call::ReadJoints:
        EXPECT_TRUE(has(o, "joint_read_fault", "driver: scripted"));
        break;
      case Call::WriteJoints:
        EXPECT_TRUE(has(o, "safe_state", R"("reason":"robot_fault")"));
        break;
      case Call::TorqueEnable:
        EXPECT_TRUE(has(o, "torque_cut_failed"));
        break;
      default:
        ADD_FAILURE() << "unexpected failing call " << static_cast<int>(*o.failed);
    }
  }
}

}  // namespace
}  // namespace teleop::binding
