// The handles' session join reaching a hosted room (the stand-in's; no test
// may reach the service's default host).
#include "binding/session.hpp"
#include "hosted_fixture.hpp"
#include "support/env_guard.hpp"

namespace teleop::hosted::testing {
namespace {

using binding::SessionConfig;
using binding::TeleopError;
using ::teleop::testing::EnvGuard;

class HostedSessionJoin : public HostedSuite {};

TEST_F(HostedSessionJoin, ATokenJoinsTheRoomTheEnvironmentNames) {
  EnvGuard base("SIGNALING_BASE_URL", server_->http_base().c_str());
  const SessionConfig config{room_, "test", "arm", "", "arm-1", false};
  auto t = binding::session::join(config, "follower");
  ASSERT_TRUE(t.has_value()) << t.error().message() << "\n" << server_->stderr_tail();
  const std::string id = (*t)->peer_id();
  std::optional<nlohmann::json> seen;
  // Picks this peer's join request out of every join recorded; if there were several, the last
  // one's metadata wins.
  for (const auto& r : requests("join")) {
    if (r["peer"] == id) seen = r["data"]["deviceInfo"]["sdkMetadata"];
  }
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ((*seen)["robot_id"], "arm-1");
  EXPECT_EQ((*seen)["role"], "follower");
  (*t)->leave();
}

// Only a zero-length token is missing: white space is a token, handed to
// the room as it is.
TEST_F(HostedSessionJoin, AWhiteSpaceTokenIsNoMissingToken) {
  // Here the base is given directly, so the environment plays no part.
  const SessionConfig config{room_, " ", "op", server_->http_base(), "", false};
  auto t = binding::session::join(config, "leader");
  ASSERT_TRUE(t.has_value()) << t.error().message();
  (*t)->leave();
}

TEST_F(HostedSessionJoin, AFailedJoinIsATransportError) {
  // The expected message below quotes this limit as 0.5s.
  EnvGuard limit("TELEOP_JOIN_TIMEOUT_S", "0.5");
  command({{"cmd", "script"}, {"method", "join"}, {"answer", {{"kind", "never"}}}});
  const SessionConfig config{room_, "test", "op", server_->http_base(), "", false};
  auto t = binding::session::join(config, "leader");
  command({{"cmd", "unscript"}});
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error(), TeleopError::transport(
                           "join failed: joining the room did not complete within 0.5s. The room may be wedged (try a "
                           "fresh room id), the token expired, or the network blocked. Raise TELEOP_JOIN_TIMEOUT_S if "
                           "this link is just slow."));
  // The message carries the error kind as a prefix.
  EXPECT_TRUE(t.error().message().starts_with("transport: join failed: joining the room"));
}

}  // namespace
}  // namespace teleop::hosted::testing
