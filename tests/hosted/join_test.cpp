// The hosted join against the stand-in room.
#include "hosted_fixture.hpp"

namespace teleop::hosted::testing {
namespace {

class HostedJoin : public HostedSuite {};

TEST_F(HostedJoin, ConnectsAndAttaches) {
  auto [t, sink] = connect_attached("follower", "robot", "r1");
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->peer_id().empty());
  ASSERT_TRUE(sink->wait([](const RecordingSink& s) { return !s.links().empty(); }));
  EXPECT_EQ(sink->links().front().text, "joined");
}

}  // namespace
}  // namespace teleop::hosted::testing
