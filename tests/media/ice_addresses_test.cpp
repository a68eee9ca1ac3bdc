// Which local addresses the WebRTC adapter offers ICE: the factory's list,
// else TELEOP_ICE_ADDRESSES, else every interface that is up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <sstream>

#include "support/env_guard.hpp"
#include "webrtc_peer.hpp"

namespace teleop::media {
namespace {

using namespace std::chrono_literals;
using teleop::testing::EnvGuard;

// The address of each candidate one peer connection gathers for a data
// channel's offer, once gathering is complete.
std::vector<std::string> gathered_addresses(WebRtcApi& api) {
  // The runtime is shut down before the addresses are read back.
  auto runtime = *rt::Runtime::start("ice-test", 1);
  testing::Recorder rec;
  std::vector<std::string> addresses;
  bool complete = false;
  // A peer connection with default settings.
  auto pc = testing::PeerPair::expect_ok(*runtime->block_on(api.create_peer_connection({})));
  // An empty optional marks the end of gathering. Any other value is one candidate.
  pc->on_ice_candidate([&](std::optional<RtcIceCandidate> c) {
    // State changes go through the recorder, and rec.wait and rec.read below see them there.
    rec.update([&] {
      if (!c) {
        complete = true;
        return;
      }
      // foundation component transport priority address port "typ" type ...
      std::istringstream words(c->candidate);
      std::string w, address;
      // The address is the fifth word. A shorter line leaves whatever its last word was.
      for (int i = 0; i < 5 && (words >> w); ++i) address = w;
      addresses.push_back(address);
    });
  });
  RtcDataChannelInit init;
  init.negotiated = 0;
  // The data channel gives the offer something to gather candidates for.
  EXPECT_TRUE(runtime->block_on(pc->create_data_channel("x", init))->has_value());
  auto offer = testing::PeerPair::expect_ok(*runtime->block_on(pc->create_offer()));
  testing::PeerPair::expect_ok(*runtime->block_on(pc->set_local_description(offer)));
  // Gathering must end within 10 seconds.
  EXPECT_TRUE(rec.wait([&] { return complete; }, 10s)) << "gathering never completed";
  (void)runtime->block_on(pc->close());
  pc.reset();
  runtime->shutdown();
  return rec.read([&] { return addresses; });
}

bool in_loopback_range(const std::string& address) {
  in_addr a{};
  // Only IPv4 text that inet_pton accepts (return value 1) and whose first octet is 127 counts, so
  // an IPv6 address such as ::1 gives false.
  return inet_pton(AF_INET, address.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

TEST(WebRtcIceAddresses, UnderTheVariableOrTheFactorysListNoCandidateLeavesLoopback) {
  {
    SCOPED_TRACE("the environment");
    EnvGuard env("TELEOP_ICE_ADDRESSES", "127.0.0.1");
    WebRtcApi api;
    const auto addresses = gathered_addresses(api);
    EXPECT_FALSE(addresses.empty());
    for (const auto& a : addresses) EXPECT_TRUE(in_loopback_range(a)) << a;
  }
  {
    SCOPED_TRACE("the factory's list wins over the environment");
    // This value would make the connection fail, as the next test shows, so success here shows
    // that the factory's list took precedence.
    EnvGuard env("TELEOP_ICE_ADDRESSES", "not-an-address");
    WebRtcApi api({"127.0.0.1"});
    const auto addresses = gathered_addresses(api);
    EXPECT_FALSE(addresses.empty());
    for (const auto& a : addresses) EXPECT_TRUE(in_loopback_range(a)) << a;
  }
}

TEST(WebRtcIceAddresses, AListThatCannotBeReadIsRefusedByNameRatherThanWidened) {
  const auto rt = *rt::Runtime::start("ice-test", 1);
  {
    // One bad entry refuses the whole list; the readable entry is not kept on its own.
    EnvGuard env("TELEOP_ICE_ADDRESSES", "127.0.0.1, lo");
    auto made = *rt->block_on(WebRtcApi().create_peer_connection({}));
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().display(), "RTC error: TELEOP_ICE_ADDRESSES: \"lo\" is not an IP address");
  }
  {
    EnvGuard env("TELEOP_ICE_ADDRESSES", nullptr);
    // A bad entry in the factory's list is named without the variable's prefix.
    auto made = *rt->block_on(WebRtcApi({"127.0.0.1", "localhost"}).create_peer_connection({}));
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().display(), "RTC error: ICE address \"localhost\" is not an IP address");
  }
  rt->shutdown();

  struct Case {
    const char* list;
    std::vector<std::string> addresses;  // empty with `refused`
    const char* refused;
  };
  // Entries are separated by commas, trimmed of spaces, and empty ones are dropped, so an empty or
  // blank list parses to no addresses. A semicolon is not a separator, so the whole text counts as
  // one entry.
  const std::vector<Case> cases = {
      {"", {}, nullptr},
      {" , ,", {}, nullptr},
      {"127.0.0.1", {"127.0.0.1"}, nullptr},
      {" 127.0.0.1 ,::1,, 127.0.0.2", {"127.0.0.1", "::1", "127.0.0.2"}, nullptr},
      {"127.0.0.1,127.0.0", {}, "\"127.0.0\" is not an IP address"},
      {"127.0.0.1;127.0.0.2", {}, "\"127.0.0.1;127.0.0.2\" is not an IP address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    const auto parsed = parse_ice_addresses(c.list);
    if (c.refused != nullptr) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), c.refused);
    } else {
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(*parsed, c.addresses);
    }
  }
}

}  // namespace
}  // namespace teleop::media
