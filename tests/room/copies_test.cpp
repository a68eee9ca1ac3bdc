// The robot's own copy of an episode and the recorder's, for each kind of
// robot a host builds: one without cameras, one with the library's
// test-pattern cameras and one whose host pushes its camera's frames. Each
// row's capture instants and joint time are the same text in both.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "rig.hpp"
#include "three_roles.hpp"

namespace teleop::demo {
namespace {

using rig::eventually;
using rig::Rig;
using rig::RigOptions;

// Complete rows in the recorder's observation files so far; the writer may
// be creating them while this reads, and a line it has not ended yet is
// not counted.
std::size_t recorder_rows(const std::filesystem::path& root) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != "observations.jsonl") continue;
    std::ifstream in(it->path(), std::ios::binary);
    for (char c; in.get(c);) n += c == '\n';
  }
  return n;
}

TEST(RoomCopies, EveryRowOfTheRecordersCopyIsTheRobotsToTheLastDigitWhateverItsCameras) {
  struct Kind {
    const char* name;
    std::vector<binding::CameraSpecFfi> cameras;
    bool host_clock;
  };
  const binding::CameraSpecFfi front{"front", 64, 48, 30, false, "", ""};
  const binding::CameraSpecFfi wrist{"wrist", 64, 48, 30, false, "", ""};
  const binding::CameraSpecFfi hand{"hand", 64, 48, 30, true, "", ""};
  const Kind kinds[] = {
      {"no-cameras", {}, false},
      {"no-cameras-host-clock", {}, true},
      {"test-pattern-cameras", {front, wrist}, false},
      {"pushed-camera", {hand}, true},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    const std::string name = std::string("copies-") + k.name;
    Rig rig(rig::loopback_place(name), name,
            RigOptions{.host_clock = k.host_clock, .connect = false, .observation_hz = 100, .cameras = k.cameras});
    // A host clock gets its first instant before connect, as a host must
    // hand it, for the robot to pair it with the wall clock there; the tick
    // itself is refused.
    if (k.host_clock) {
      EXPECT_FALSE(rig.follower->tick(rig::mono_us()));
    }
    ASSERT_TRUE(rig.recorder->connect());
    ASSERT_TRUE(rig.follower->connect());
    ASSERT_TRUE(rig.follower->start_recording((rig.out / "follower").string()));
    auto rec = rig.recorder_thread();
    auto robot = rig.follower_thread();
    ASSERT_TRUE(rig.follower->start_episode("copies"));
    // Most of a second of rows: a truncated stamp put many of a cameraless
    // robot's rows a microsecond apart.
    ASSERT_TRUE(eventually([&] { return recorder_rows(rig.out / "recorder") >= 80; }, 20.0))
        << "recorder rows: " << recorder_rows(rig.out / "recorder");
    rig.follower->end_episode(true);
    // The recorder closes its copy once the robot's rows pass the end.
    bool closed = false;
    ASSERT_TRUE(eventually(
        [&] {
          std::lock_guard g(rig.recorder_mu);
          closed = closed || !rig.recorder->take_closed_episodes().empty();
          return closed;
        },
        10.0));
    robot->join();
    rec->join();
    rig.follower->stop_recording();
    three_roles::expect_copies_on_the_robots_clock(rig.out, false, !k.cameras.empty());
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace teleop::demo
