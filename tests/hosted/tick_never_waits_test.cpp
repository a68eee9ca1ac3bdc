// The host's tick calls the transport every period, so no call it makes may
// wait on the network. With the room wedged (nothing answered) and every
// forwarded message between the two peers dropped, one thread makes the
// tick's calls many times over: a call that waited on the room would never
// come back, so they must all be back well before a generous deadline. How
// long each takes is the benchmark's business.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "hosted_fixture.hpp"

namespace teleop::hosted {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int kRounds = 10'000;

class TickNeverWaitsTest : public testing::HostedSuite {
 protected:
  void TearDown() override {
    if (server_) {
      (void)server_->command({{"cmd", "unwedge"}});
      for (const auto& [from, to] : damaged_) {
        (void)server_->command({{"cmd", "damage"}, {"from", from}, {"to", to}, {"drop_every", 0}});
      }
    }
    HostedSuite::TearDown();
  }
  void damage(const std::string& from, const std::string& to) {
    command({{"cmd", "damage"}, {"from", from}, {"to", to}, {"drop_every", 1}});
    damaged_.emplace_back(from, to);
  }
  std::vector<std::pair<std::string, std::string>> damaged_;
};

TEST_F(TickNeverWaitsTest, EveryTickCallReturnsWithTheRoomWedged) {
  auto [robot, robot_sink] = connect_attached("follower", "robot", "r1");
  auto [op, op_sink] = connect_attached("leader", "operator");
  ASSERT_TRUE(robot && op);
  damage(robot->local_id, op->local_id);
  damage(op->local_id, robot->local_id);
  command({{"cmd", "wedge"}});

  const std::string frame(64, 'x');
  const json control = {{"op", "ping"}};
  std::atomic<int> rounds{0};
  std::atomic<int> refused{0};
  std::thread tick([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (!robot->send(protocol::Lane::Unreliable, frame)) refused.fetch_add(1);
      if (!robot->publish_control(control, std::nullopt)) refused.fetch_add(1);
      (void)robot->stats();
      (void)robot->track_stats();
      rounds.store(i + 1);
    }
  });
  const bool back = testsupport::wait_until([&] { return rounds.load() == kRounds; }, 60s);
  tick.join();  // a call that waits for ever hangs here, past the test's time-out
  EXPECT_TRUE(back) << rounds.load() << " of " << kRounds << " rounds before the deadline";
  // Nothing the wedged room did (or did not do) reached the caller.
  EXPECT_EQ(refused.load(), 0);
}

}  // namespace
}  // namespace teleop::hosted
