// The host's arm behind the runtime's driver interface.
#include <gtest/gtest.h>

#include <memory>

#include "binding/host_arm.hpp"
#include "sim/host_arm.hpp"

namespace teleop::binding {

using binding::InternalFailure;
using control::JointLimits;
using follower::CameraBank;
using follower::CameraSpec;
using follower::DriverResult;
using protocol::Group;
using protocol::JointMap;
using protocol::RobotDescriptor;
using protocol::Space;
using protocol::Units;
using follower::DriverError;
namespace {

using sim::SimHostArm;
using Call = SimHostArm::Call;

// The members are initialised in declaration order, so `shared` is built from `arm` and `clock`
// before `driver` is built from `shared`; reordering the fields at 253–256 would hand the driver
// an empty pointer. The simulated three-joint arm starts with only "a" set to 0.5, and the clock
// is driven (`true`), so time moves only through `advance`.
struct Rig {
  explicit Rig(bool torque_control = false)
      : arm(std::make_shared<SimHostArm>(sim::three_joint_arm(), JointMap{{"a", 0.5}})),
        clock(std::make_shared<HostClock>(true)),
        shared(std::make_shared<HostArmShared>(arm, clock, torque_control)),
        driver(shared) {}
  std::shared_ptr<SimHostArm> arm;
  std::shared_ptr<HostClock> clock;
  std::shared_ptr<HostArmShared> shared;
  HostArmDriver driver;
};

TEST(HostArmDriver, LimitsSortedWithTheLastEntryOfARepeatedJointWinning) {
  Rig rig;
  // "a" appears twice. The driver keeps the later {5, 6} and returns the joints in name order; an
  // empty list gives empty limits.
  rig.arm->set_limits({{"a", {0, 1}}, {"b", {-1, 1}}, {"a", {5, 6}}});
  EXPECT_EQ(rig.driver.limits(), (JointLimits{{"a", {5, 6}}, {"b", {-1, 1}}}));
  rig.arm->set_limits({});
  EXPECT_TRUE(rig.driver.limits().empty());
}

TEST(HostArmDriver, HostErrorsBecomeTheirDisplayTextAndAFailedReadReadsNoImages) {
  Rig rig;
  rig.arm->image_cameras = {{"front", 4, 2, 30, true, "", ""}};
  // `out` starts with a key the arm does not have. A successful read replaces the whole map, so
  // "stale" is gone and "b" and "c" come back at their start of 0.0.
  JointMap out{{"stale", 9.0}};
  ASSERT_TRUE(rig.driver.read(out).has_value());
  EXPECT_EQ(out, (JointMap{{"a", 0.5}, {"b", 0.0}, {"c", 0.0}}));
  EXPECT_EQ(rig.arm->count(Call::ReadImages), 1U);

  struct Case {
    Call call;
    TeleopError error;
    const char* text;
  };
  // Each host error maps to a fixed display text. Driver and transport errors carry their kind as
  // a prefix ("driver: m", "transport: no port"), while the State error keeps its bare message
  // "bus busy".
  const Case cases[] = {
      {Call::ReadJoints, TeleopError::driver("m"), "driver: m"},
      {Call::ReadJoints, TeleopError::state("bus busy"), "bus busy"},
      {Call::WriteJoints, TeleopError::driver("overload"), "driver: overload"},
      {Call::Connect, TeleopError::transport("no port"), "transport: no port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    rig.arm->fail_from_now(c.call, c.error);
    DriverResult r;
    if (c.call == Call::ReadJoints) r = rig.driver.read(out);
    if (c.call == Call::WriteJoints) r = rig.driver.write_joints(JointMap{{"a", 1.0}});
    if (c.call == Call::Connect) r = rig.driver.connect();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), DriverError::failed(c.text));
    // Clears this case's failure so it does not carry into the next case, two of which fail the
    // same call.
    rig.arm->fail_from_now(c.call, std::nullopt);
  }
  // Images are read only after a successful joint read, so the count stays at the 1 from the first
  // read, and the failed reads leave `out` as that read set it.
  EXPECT_EQ(rig.arm->count(Call::ReadImages), 1U) << "no images read after a failed joint read";
  EXPECT_EQ(out, (JointMap{{"a", 0.5}, {"b", 0.0}, {"c", 0.0}})) << "a failed read leaves the map";
}

// A host that fails other than by its declared error (a Python exception of
// another type, a broken reply) reaches the driver as an exception: once the
// session runs, for the bus calls it is that call's failure, with the text,
// never an exception through the runtime's period. While connecting there is
// no period to hold, and the failure goes on to the host's call as it is.
TEST(HostArmDriver, AnUndeclaredHostFailureIsTheCallsFailure) {
  Rig rig;
  const std::string text = "RuntimeError('servo bus melted')";
  // The connecting pass must run first. `session_running()` is called once on the second pass and
  // nothing here undoes it, so the order cannot be reversed.
  for (const bool running : {false, true}) {
    SCOPED_TRACE(running ? "running" : "connecting");
    if (running) rig.driver.session_running();
    for (const Call call : {Call::WriteJoints, Call::ReadJoints}) {
      rig.arm->on_call = [&](Call c) {
        if (c == call) throw InternalFailure(text);
      };
      JointMap out;
      DriverResult r;
      auto run = [&] {
        if (call == Call::WriteJoints) r = rig.driver.write_joints(JointMap{{"a", 1.0}});
        if (call == Call::ReadJoints) r = rig.driver.read(out);
      };
      // Before the session runs, the exception reaches the caller unchanged. Once it runs, the
      // same throw becomes `DriverError::failed` carrying the exception's text with no kind
      // prefix.
      if (!running) {
        EXPECT_THROW(run(), InternalFailure);
        continue;
      }
      ASSERT_NO_THROW(run());
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), DriverError::failed(text));
    }
  }
  // The hook captures the loop's `call` and `text` by reference. Clearing it means no hook refers
  // to them after the loop.
  rig.arm->on_call = nullptr;
}

TEST(HostArmDriver, TorqueWithoutTorqueControlNeverReachesTheHost) {
  Rig without;
  // Without torque control, both `true` and `false` are refused locally as unsupported. The call
  // count below shows the arm was never asked.
  for (bool on : {false, true}) {
    const auto r = without.driver.torque_enable(on);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), DriverError::unsupported("torque_enable"));
    EXPECT_EQ(r.error().message(), "unsupported: torque_enable");
  }
  EXPECT_EQ(without.arm->count(Call::TorqueEnable), 0U);

  Rig with(true);
  ASSERT_TRUE(with.driver.torque_enable(false).has_value());
  EXPECT_EQ(with.arm->torque(), false);
  // With torque control, a host failure reaches the caller under the same display-text rule as the
  // bus calls: "driver: stuck".
  with.arm->fail_from_now(Call::TorqueEnable, TeleopError::driver("stuck"));
  EXPECT_EQ(with.driver.torque_enable(true).error(), DriverError::failed("driver: stuck"));
}

TEST(HostArmDriver, ImagesReadWithTheJointsLandInTheBankWithTheirAges) {
  Rig rig;
  rig.arm->image_cameras = {{"front", 4, 2, 30, false, "", ""}, {"nobody", 4, 2, 30, false, "", ""}};
  // Each image is reported as 100'000 µs (0.1 s) old when it is read.
  rig.arm->image_age_us = 100'000;
  JointMap out;
  ASSERT_TRUE(rig.driver.read(out).has_value()) << "dropped before connect: no bank yet";

  // The bank knows only "front". The epoch pairs monotonic 0.5 s with wall 1.7e12 ms, so a capture
  // instant is counted from 0.5 s.
  auto bank = std::make_shared<CameraBank>(std::vector<CameraSpec>{{"front", 4, 2, 30}}, 0.5, 1.7e12);
  rig.shared->bind(bank, Epoch{0.5, 1.7e12});
  // Worked value: the clock moves to 2.0 s. The capture is 2.0 − 0.1 = 1.9 s monotonic, and 1.9 −
  // 0.5 = 1.4 s after the epoch, which is 1'400'000 µs.
  rig.clock->advance(2'000'000);
  ASSERT_TRUE(rig.driver.read(out).has_value());
  auto frame = bank->slot("front")->newest();
  ASSERT_TRUE(frame.has_value() && frame->has_value());
  EXPECT_EQ((*frame)->capture_us, 1'400'000U);  // (2.0 - 0.5) s less the 0.1 s age
  EXPECT_EQ((*frame)->frame_id, 1U);
  // An image from a camera the bank was not built with has no slot to land in, yet the read still
  // succeeds.
  EXPECT_EQ(bank->slot("nobody"), nullptr);
}

TEST(HostArmDriver, DescriptorFieldForField) {
  DescriptorFfi d{"r1", "p", {{"arm", {"x", "y"}, SpaceFfi::Velocity, UnitsFfi::Meters},
                               {"hand", {"x"}, SpaceFfi::Effort, UnitsFfi::Normalized}},
                  0, {"cap"}};
  const RobotDescriptor r = d.to_descriptor();  // a repeated joint is the runtime's to refuse
  EXPECT_EQ(r.robot_id, "r1");
  EXPECT_EQ(r.profile, "p");
  // A `control_hz` of 0 passes through as 0; no rate is filled in. Each Ffi enum maps to the
  // runtime enum of the same name.
  EXPECT_EQ(r.control_hz, 0U);
  EXPECT_EQ(r.caps, std::vector<std::string>{"cap"});
  ASSERT_EQ(r.groups.size(), 2U);
  EXPECT_EQ(r.groups[0], (Group{"arm", {"x", "y"}, Space::Velocity, Units::Meters}));
  EXPECT_EQ(r.groups[1], (Group{"hand", {"x"}, Space::Effort, Units::Normalized}));
  // Converting back with `sim::descriptor_ffi` gives the original record field for field.
  EXPECT_EQ(sim::descriptor_ffi(r), d);
}

}  // namespace
}  // namespace teleop::binding
