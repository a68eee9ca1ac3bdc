#include "binding/session.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/env_guard.hpp"
#include "support/quiet_sink.hpp"
#include "transport/loopback.hpp"
#include "util/deployment.hpp"

namespace teleop::binding {

using protocol::Lane;
using transport::LoopbackNet;
using transport::Transport;
namespace {

using teleop::testing::EnvGuard;

// What a peer received on the data lanes.
using Inbox = support::FrameInbox;

struct Peer {
  std::shared_ptr<Transport> transport;
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
};

Peer join_loopback(const std::string& meeting, const std::string& name, std::string token = "") {
  SessionConfig config{meeting, std::move(token), name, "", "", true};
  auto t = session::join(config, "follower");
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().message());
  Peer p;
  if (!t) return p;
  p.transport = std::move(*t);
  p.transport->attach(p.inbox);
  return p;
}

void send(const Peer& p, const std::string& bytes) {
  ASSERT_TRUE(p.transport->send(Lane::Reliable, bytes).has_value());
}

std::uint64_t number_of(const std::string& peer_id, const std::string& name) {
  EXPECT_TRUE(peer_id.starts_with(name + "-")) << peer_id;
  return std::stoull(peer_id.substr(name.size() + 1));
}

TEST(LoopbackJoin, OneMeetingOneNet) {
  Peer a = join_loopback("join-m1", "robot");
  Peer b = join_loopback("join-m1", "robot");  // same display name: still two peers
  Peer c = join_loopback("join-m2", "operator");
  send(a, "x");
  send(c, "y");
  EXPECT_EQ(b.inbox->frames(), std::vector<std::string>{a.transport->peer_id() + ":x"});
  EXPECT_TRUE(a.inbox->frames().empty());
  EXPECT_TRUE(c.inbox->frames().empty());
  // Peer ids: the display name, a hyphen and a growing number; no role.
  const std::uint64_t na = number_of(a.transport->peer_id(), "robot");
  const std::uint64_t nb = number_of(b.transport->peer_id(), "robot");
  const std::uint64_t nc = number_of(c.transport->peer_id(), "operator");
  EXPECT_GE(na, 1u);
  EXPECT_LT(na, nb);
  EXPECT_LT(nb, nc);
}

TEST(LoopbackJoin, ResetStartsAFreshNetWhileOldMembersTalkOn) {
  Peer a = join_loopback("join-reset", "a");
  Peer b = join_loopback("join-reset", "b");
  const auto old_net = session::registered_net("join-reset");
  reset_loopback("join-reset");
  reset_loopback("join-reset");          // nothing left: no effect
  reset_loopback("join-never-created");  // likewise
  EXPECT_EQ(session::registered_net("join-reset"), nullptr);
  Peer c = join_loopback("join-reset", "c");
  EXPECT_NE(session::registered_net("join-reset"), old_net);
  send(a, "old");
  send(c, "new");
  EXPECT_EQ(b.inbox->frames(), std::vector<std::string>{a.transport->peer_id() + ":old"});
  EXPECT_TRUE(c.inbox->frames().empty());
  Peer d = join_loopback("join-reset", "d");
  send(c, "new again");
  EXPECT_EQ(d.inbox->frames(), std::vector<std::string>{c.transport->peer_id() + ":new again"});
}

TEST(LoopbackJoin, DamageBeforeAnyJoinCreatesTheDamagedNet) {
  EXPECT_EQ(session::registered_net("join-damaged"), nullptr);
  damage_loopback("join-damaged", 3, 0, 0);
  const auto net = session::registered_net("join-damaged");
  ASSERT_NE(net, nullptr);
  EXPECT_EQ(net->damage(), (LoopbackNet::Damage{3, 0, 0}));
  Peer a = join_loopback("join-damaged", "a");
  Peer b = join_loopback("join-damaged", "b");
  for (int i = 1; i <= 9; ++i) send(a, std::to_string(i));
  for (int i = 1; i <= 3; ++i) send(b, "b" + std::to_string(i));
  const std::string pa = a.transport->peer_id() + ":";
  const std::string pb = b.transport->peer_id() + ":";
  EXPECT_EQ(b.inbox->frames(), (std::vector<std::string>{pa + "1", pa + "2", pa + "4", pa + "5", pa + "7", pa + "8"}));
  EXPECT_EQ(a.inbox->frames(), (std::vector<std::string>{pb + "b1", pb + "b2"}));  // counted per link
  reset_loopback("join-damaged");
}

TEST(HostedJoin, TokenFirst) {
  // Not trimmed: only a zero-length token is missing. The environment's
  // token is the host's fallback, never the join's. A join with a token goes
  // to the room: the hosted tests make it against the stand-in.
  EnvGuard token("TARNWICK_TOKEN", "from-env");
  SessionConfig config{"room", "", "robot", "", "", false};
  EXPECT_EQ(session::join(config, "follower").error(), TeleopError::config(std::string(kNoToken)));
  EXPECT_EQ(session::join(config, "follower").error().message(),
            "config: no token: pass token= or set TARNWICK_TOKEN");
  // A loopback join needs no token.
  config.loopback = true;
  EXPECT_TRUE(session::join(config, "recorder").has_value());
  reset_loopback("room");
}

// A configuration the room client refuses before it touches the network is
// the host's to mend: Config, with the client's own words.
TEST(HostedJoin, AnEmptyMeetingIdIsAConfigurationError) {
  SessionConfig config{"", "a-token", "robot", "http://127.0.0.1:9", "", false};
  const auto r = session::join(config, "follower");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TeleopError::Kind::Config) << r.error().message();
  EXPECT_TRUE(r.error().msg.starts_with("join failed: Invalid meeting configuration: ")) << r.error().msg;
}

TEST(HostedJoin, SignallingBase) {
  struct Case {
    std::string_view configured;
    std::optional<std::string_view> env;
    std::string expected;
  };
  const Case cases[] = {
      {"wss://mine.example", "wss://env.example", "wss://mine.example"},
      {"", "wss://env.example", "wss://env.example"},
      {"", "", ""},  // set but empty: used as it is
      {"", std::nullopt, std::string(util::kDefaultHost)},
      {" ", std::nullopt, " "},  // not trimmed: a configured value
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session::signaling_base(c.configured, c.env), c.expected) << c.configured << "|" << c.env.value_or("<unset>");
  }
  {
    EnvGuard env("SIGNALING_BASE_URL", "");
    EXPECT_EQ(session::signaling_base(""), "");
  }
  {
    EnvGuard env("SIGNALING_BASE_URL", nullptr);
    EXPECT_EQ(session::signaling_base(""), util::kDefaultHost);
    EXPECT_EQ(session::signaling_base("host.example"), "host.example");
  }
}

}  // namespace
}  // namespace teleop::binding
